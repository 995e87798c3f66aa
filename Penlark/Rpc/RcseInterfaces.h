#pragma once
// The three interfaces between the service and the phone applications, their
// procedure numbers, the client calls and the server-side parameter readers.
// A client call returns the procedure's result (error_status_t) when the call
// completed, and the RPC status of the failure otherwise.
#include <cstdint>
#include <string>

#include "Penlark/Rpc/LocalRpc.h"

namespace penlark::rpc {

extern const InterfaceId kRcseUplink;       // served by the bridge
extern const InterfaceId kRcseDownlink;     // served by the application
extern const InterfaceId kRcseObaDownlink;  // served by its background agent

// RcseUplink
constexpr uint32_t kUplinkCommand = 0;
constexpr uint32_t kUplinkCommandSimple = 1;
constexpr uint32_t kUplinkMedia = 2;
constexpr uint32_t kUplinkConnect = 3;
constexpr uint32_t kUplinkDisconnect = 4;
constexpr uint32_t kUplinkForeground = 5;
constexpr uint32_t kUplinkBackground = 6;
// RcseDownlink
constexpr uint32_t kDownlinkCommand = 0;
constexpr uint32_t kDownlinkCommandSimple = 1;
constexpr uint32_t kDownlinkMedia = 2;
constexpr uint32_t kDownlinkConnect = 3;
constexpr uint32_t kDownlinkDisconnect = 4;
// RcseObaDownlink
constexpr uint32_t kObaCommand = 0;
constexpr uint32_t kObaCommandSimple = 1;
constexpr uint32_t kObaMedia = 2;
constexpr uint32_t kObaIsAppInstalled = 3;

// ---- client calls ----
// (long code, bytes sized by length, long length): procedure 0 of each interface.
uint32_t CallCommand(Binding& b, uint32_t procedure, int32_t code, const uint8_t* bytes, int32_t length);
uint32_t CallCommandSimple(Binding& b, uint32_t procedure, int32_t code, const char16_t* text);
// Downlink media: (long length, bytes).
uint32_t CallDownlinkMedia(Binding& b, uint32_t procedure, const uint8_t* bytes, int32_t length);
// Uplink media: (long length, bytes, long extra).
uint32_t CallUplinkMedia(Binding& b, const uint8_t* bytes, int32_t length, int32_t extra);
// Opens a context; context receives its handle.
uint32_t CallConnect(Binding& b, uint32_t procedure, int32_t value, uint32_t& context);
// Closes a context; context becomes 0 on success.
uint32_t CallDisconnect(Binding& b, uint32_t procedure, uint32_t& context);
// A procedure without parameters that returns an error_status_t.
uint32_t CallPlain(Binding& b, uint32_t procedure);
uint32_t CallIsAppInstalled(Binding& b, const char16_t* appId, int32_t& result);

// ---- server-side readers ----
// Each returns RPC_S_OK, RPC_X_BAD_STUB_DATA for malformed parameters, or
// Server::kCloseConnection for a byte array beyond the limits.
struct CommandParams {
  int32_t code = 0;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
};
uint32_t ReadCommand(Reader& r, CommandParams& out);

struct MediaParams {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  int32_t extra = 0;
};
uint32_t ReadMedia(Reader& r, bool withExtra, MediaParams& out);

// Converts UTF-16 to UTF-8 for printing (unpaired surrogates become U+FFFD).
std::string ToUtf8(const std::u16string& text);

}  // namespace penlark::rpc
