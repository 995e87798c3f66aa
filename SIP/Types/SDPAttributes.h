#pragma once
// The text tables of the typed media attributes whose records are declared
// in SDPRecords.h (SDPExtMap, SDPRtcpFeedback, SDPCapabilityNegotiation,
// SDPPreconditions). The records' parse and toString bodies live in
// SDPAttributes.cpp; these helpers are shared with the generator and tests.
#include <cstdint>

#include "SIP/Types/SDPRecords.h"

namespace SIP {

// Precondition tokens (RFC 3312). The readers answer -1 for a text that is
// not in the table (the comparison is case-sensitive, as on the wire); the
// writers answer "unknown" for a value outside the table.
const char* sdpPreconditionDirectionToString(int32_t direction);
int32_t sdpPreconditionDirectionFromString(const char* text);
const char* sdpPreconditionStrengthToString(int32_t strength);
int32_t sdpPreconditionStrengthFromString(const char* text);
// "local" (0) and "remote" (1); -1 otherwise.
int32_t sdpPreconditionStatusFromString(const char* text);

// The direction token written after "a=extmap:<id>/" for directions 0 to 3,
// null for any other value (no direction is written then).
const char* sdpExtMapDirectionToString(int32_t direction);

// The feedback text of one RTCP feedback bit ("nack pli" for 0x10), null
// for a value that is not exactly one known bit.
const char* sdpRtcpFeedbackBitText(uint32_t bit);

}  // namespace SIP
