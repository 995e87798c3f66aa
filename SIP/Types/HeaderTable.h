#pragma once
// The one table of the header names the message model knows: each name's
// spelling, compact letter, comma rule, place in the fixed writing order and
// whether its value is secret. The parser, the writer, the masking of logs and
// the named accessors all read it, so these facts live in one place.
//
// A known name has a small id (HeaderId); the parser interns names to their
// id so that later lookups compare ids instead of texts.
#include <cstdint>

#include "SAL/Containers/aString.h"

namespace SIP {

enum HeaderId : uint8_t {
  HDR_UNKNOWN = 0,
  HDR_ACCEPT,
  HDR_ACCEPT_CONTACT,
  HDR_ACCEPT_ENCODING,
  HDR_ACCEPT_LANGUAGE,
  HDR_ALERT_INFO,
  HDR_ALLOW,
  HDR_ALLOW_EVENTS,
  HDR_AUTHORIZATION,
  HDR_CALL_ID,
  HDR_CALL_INFO,
  HDR_CONTACT,
  HDR_CONTENT_ENCODING,
  HDR_CONTENT_LANGUAGE,
  HDR_CONTENT_LENGTH,
  HDR_CONTENT_TYPE,
  HDR_CSEQ,
  HDR_ERROR_INFO,
  HDR_EVENT,
  HDR_EXPIRES,
  HDR_FROM,
  HDR_IDENTITY,
  HDR_IDENTITY_INFO,
  HDR_IN_REPLY_TO,
  HDR_MAX_FORWARDS,
  HDR_NS,
  HDR_P_ASSOCIATED_URI,
  HDR_PATH,
  HDR_PROXY_AUTHORIZATION,
  HDR_PROXY_REQUIRE,
  HDR_RECORD_ROUTE,
  HDR_REFER_TO,
  HDR_REFERRED_BY,
  HDR_REJECT_CONTACT,
  HDR_REPLY_TO,
  HDR_REQUEST_DISPOSITION,
  HDR_REQUIRE,
  HDR_ROUTE,
  HDR_SERVICE_ROUTE,
  HDR_SESSION_EXPIRES,
  HDR_SUBJECT,
  HDR_SUPPORTED,
  HDR_TO,
  HDR_UNSUPPORTED,
  HDR_USER_AGENT,
  HDR_VIA,
  HDR_WARNING,
  HDR_COUNT
};

struct HeaderInfo {
  enum Flags : uint16_t {
    // Comma lists split into one value per element after a SIP message is read.
    SPLIT_LIST = 1 << 0,
    // Written comma-joined on one line by the SIP message writer.
    WRITE_JOINED = 1 << 1,
    // Joined into one value before a SIP message is sent.
    JOIN_BEFORE_SEND = 1 << 2,
    // The value is a secret: never logged or traced in clear.
    SECRET = 1 << 3,
    // A SIP message may not carry the header with an empty value.
    VALUE_REQUIRED = 1 << 4,
    // The value is a name-addr or addr-spec (checked when a SIP message is read).
    ADDRESS = 1 << 5,
  };
  const char* name;  // the spelling the system writes
  uint8_t length;
  char compact;        // the compact letter, 0 when none
  int8_t writeOrder;   // index in the fixed writing order, -1 for none
  uint16_t flags;
};

namespace detail {
// The table indexed by id, and the static name texts (one 48-byte block per id,
// the text 16 bytes into its block).
extern const HeaderInfo* const g_headerTable;
extern const char* const g_headerNameBase;
extern const uint32_t* const g_headerNameHashes;
constexpr unsigned kHeaderNameBlock = 48;
}  // namespace detail

// The entry of an id (HDR_UNKNOWN has an empty name and no flags).
inline const HeaderInfo& headerInfo(int id) {
  return detail::g_headerTable[(id > 0 && id < HDR_COUNT) ? id : 0];
}
inline bool headerHas(int id, uint16_t flag) { return (headerInfo(id).flags & flag) != 0; }

// The id of a long name compared without case; HDR_UNKNOWN when not known.
HeaderId findHeaderId(const char* name, int length);
// The same for a name whose SAL::hashKeyNoCase the caller already has.
HeaderId findHeaderId(const char* name, int length, uint32_t hash);
// The name of a known id as a string that shares one static text (no
// allocation; a write makes an owned copy). Empty for HDR_UNKNOWN.
SAL::aString headerNameString(HeaderId id);
// The id whose compact letter this is (compared without case).
HeaderId findCompactHeaderId(char letter);
// The id of a name that is the table's own text (headerInfo(id).name, or a
// string made by headerNameString), found from its address alone; HDR_UNKNOWN
// for any other pointer.
inline HeaderId staticHeaderId(const char* name) {
  const uintptr_t offset = reinterpret_cast<uintptr_t>(name) - reinterpret_cast<uintptr_t>(detail::g_headerNameBase);
  if (offset >= uintptr_t(detail::kHeaderNameBlock) * HDR_COUNT || offset % detail::kHeaderNameBlock != 0)
    return HDR_UNKNOWN;
  return HeaderId(offset / detail::kHeaderNameBlock);
}
// The case-insensitive map hash (SAL::hashKeyNoCase) of a known id's name,
// computed once for the table.
inline uint32_t headerNameHash(HeaderId id) { return detail::g_headerNameHashes[(id > 0 && id < HDR_COUNT) ? id : 0]; }

// The fixed writing order: the ids written first, in this order.
constexpr int kFixedOrderCount = 16;
extern const HeaderId kFixedWriteOrder[kFixedOrderCount];

}  // namespace SIP
