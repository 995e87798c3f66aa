#pragma once
// The stand-in phone application: serves the two downlink interfaces
// (RcseDownlink for the application, RcseObaDownlink for its background
// agent), records every call it receives as an Event, and calls the uplink
// (RcseUplink) with commands, camera frames and connection changes, as the
// real applications do. Used by the rcse-phoneapp program and by tests.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Penlark/Rpc/LocalRpc.h"

namespace phoneapp {

struct Event {
  std::string source;  // "app" (RcseDownlink) or "oba" (RcseObaDownlink)
  // "command", "simple", "media", "connect", "disconnect", "rundown",
  // "isappinstalled"
  std::string kind;
  int32_t code = 0;            // command: the event code; connect: the value
  std::vector<uint8_t> bytes;  // command: the record text; media: the frame
  std::string text;            // simple: the text; isappinstalled: the id (UTF-8)

  // One line: "<source> <kind> ..." with the decoded fields of a command
  // (see tools/README.md).
  std::string Format() const;
  // For the application's state events (1051, 1050, 83, 84, 1015), what they
  // say: "provisioning", "registering", "registered (Wi-Fi, connected)",
  // "not registered (...)", "sign-in failed (REASON_...)"; empty for others.
  std::string StateText() const;
  // For the chat, capability, file, group chat and location events, one
  // line a person reads, such as `53 message-received from +491701110001:
  // "hello"`, `66 message-stored local 7 id Ab3dE9fG` or `55 file-offered
  // photo.jpg 61440 bytes`; empty for others.
  std::string NameText() const;
};

// The bearer and connection that the status code of events 83 and 84 carries
// (bearer, plus 1000 when connected): "Wi-Fi, connected", "LTE, not connected".
std::string BearerText(int32_t statusCode);
// The name of a sign-in failure reason (event 1015), or its number.
std::string SignInFailureName(int32_t reason);

// Fields of a command by number (2..25): text fields take the text as it is,
// number fields a decimal number. A list value is given as its items
// (see ListText).
using Fields = std::map<int, std::string>;
// The text of a list field: every item followed by 0x03.
std::string ListText(const std::vector<std::string>& items);
// Parses "N=VALUE" (a list as "N=@item,item,..."); false when malformed.
bool ParseField(const std::string& arg, Fields& fields, std::string& error);

class PhoneApp {
 public:
  PhoneApp();
  ~PhoneApp();
  PhoneApp(const PhoneApp&) = delete;
  PhoneApp& operator=(const PhoneApp&) = delete;

  // ---- the downlink side ----
  bool StartDownlinks(bool app = true, bool oba = true);
  void StopDownlinks();
  // Called for every event, on the serving thread, before it is recorded.
  void SetEventCallback(std::function<void(const Event&)> callback);
  // The status the application answers downlink commands with (default 0).
  void SetCommandStatus(uint32_t status);
  // Application ids that IsAppInstalled answers 1 for.
  void SetInstalled(const std::string& appId, bool installed);
  std::vector<Event> Events();
  size_t EventCount();
  // Waits until at least count events were received; false on time-out.
  bool WaitForEvents(size_t count, int timeoutMs);
  void ClearEvents();

  // ---- the uplink side ---- (each returns the RPC status or the result)
  uint32_t BindUplink();
  // Binds when needed and opens the uplink context (the service sees
  // ClientConnected and the application at the foreground).
  uint32_t ConnectUplink(int32_t value = 0);
  uint32_t DisconnectUplink();
  // Closes the uplink socket without disconnecting, as a killed application.
  void DropUplink();
  uint32_t SendCommand(int32_t code, const Fields& fields);
  uint32_t SendRawCommand(int32_t code, const uint8_t* bytes, uint32_t length);
  uint32_t SendCommandSimple(int32_t code, const std::u16string& text);
  uint32_t SendMedia(const uint8_t* bytes, uint32_t length, int32_t extra);
  uint32_t Foreground();
  uint32_t Background();

 private:
  uint32_t Dispatch(bool oba, penlark::rpc::Connection& conn, uint32_t procedure, penlark::rpc::Reader& in,
                    penlark::rpc::Writer& out);
  void Closed(bool oba, penlark::rpc::Connection& conn);
  void Record(Event event);

  std::unique_ptr<penlark::rpc::Server> m_app;
  std::unique_ptr<penlark::rpc::Server> m_oba;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
  std::function<void(const Event&)> m_callback;
  uint32_t m_commandStatus = 0;
  std::set<std::string> m_installed;
  uint32_t m_nextContext = 1;

  std::mutex m_uplinkLock;
  std::unique_ptr<penlark::rpc::Binding> m_uplink;
  uint32_t m_uplinkContext = 0;
};

}  // namespace phoneapp
