/*
 * Serves two downlink interfaces over local RPC, turns the calls it accepts into Event values, and
 * sends calls the other way over an uplink binding. A downlink call enters Dispatch, which reads
 * its arguments and hands an Event to Record; that runs the callback, stores the event and wakes
 * WaitForEvents. The text functions decode a stored command again whenever a line is wanted, so an
 * Event holds just the raw bytes. Downlink state is guarded by m_lock and the uplink by
 * m_uplinkLock, so a slow uplink call does not hold up the recording of events.
 */
#include "tools/phoneapp/PhoneApp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "Penlark/IpcArg/IpcArg.h"
#include "Penlark/Rpc/RcseInterfaces.h"

namespace rpc = penlark::rpc;

namespace phoneapp {
namespace {

// Wraps the text in double quotes and escapes what would break a one-line output: a quote or
// backslash gets a backslash in front, a control byte becomes hex, so a tab prints as \x09. The
// pointer must not be null.
std::string quote(const char* text) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass through unchanged. Where
  // char is signed they would be negative, compare below 0x20 and be escaped.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += char(*p);
    } else if (*p < 0x20 || *p == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", *p);
      out += hex;
    } else {
      out += char(*p);
    }
  }
  return out + "\"";
}

// A text field: quoted, or a list ["a","b"] when it holds 0x03-ended items.
std::string formatText(const char* text) {
  if (!std::strchr(text, kIpcArgListEnd)) return quote(text);
  std::string out = "[";
  const char* cursor = text;
  // Sized for the longest text a field may hold plus its terminating zero, so one item filling the
  // whole field still fits.
  char item[IpcArgRecord::kMaxText + 1];
  bool first = true;
  while (IpcArgNextListItem(&cursor, item, sizeof item)) {
    if (!first) out += ",";
    out += quote(item);
    first = false;
  }
  return out + "]";
}


}  // namespace

// Starts with source and kind, then adds what the kind carries. Kinds without a branch, such as
// "disconnect" and "rundown", print as those two words alone.
std::string Event::Format() const {
  std::string line = source + " " + kind;
  char buf[64];
  if (kind == "command") {
    IpcArgRecord record;
    record.LoadText(bytes.data(), uint32_t(bytes.size()));
    record.Decode();
    std::snprintf(buf, sizeof buf, " code=%d len=%zu", code, bytes.size());
    line += buf;
    // Fields start at 2 here; the record's own code is handled after the loop. A text field is
    // left out when the record gives null for it and a number field when it is 0, so an explicit 0
    // and an absent number look the same in the output.
    for (int field = 2; field <= IpcArgRecord::kFieldCount; ++field) {
      if (IpcArgRecord::IsTextField(field)) {
        if (const char* text = record.TextField(field)) line += " " + std::to_string(field) + "=" + formatText(text);
      } else if (int32_t value = record.NumberField(field)) {
        line += " " + std::to_string(field) + "=" + std::to_string(value);
      }
    }
    // The code arrives twice, as a call argument and inside the record. The inner one is printed
    // just when the two differ, which makes a mismatch stand out.
    if (record.GetCode() != code) line += " record-code=" + std::to_string(record.GetCode());
  } else if (kind == "media") {
    std::snprintf(buf, sizeof buf, " len=%zu", bytes.size());
    line += buf;
  } else if (kind == "connect") {
    line += " value=" + std::to_string(code);
  } else if (kind == "simple") {
    line += " code=" + std::to_string(code) + " text=" + quote(text.c_str());
  } else if (kind == "isappinstalled") {
    line += " id=" + quote(text.c_str()) + " result=" + std::to_string(code);
  }
  return line;
}

// Splits the status code into its last three digits, the bearer, and the thousands digit, the
// connection. 1100 gives bearer 100 and a thousands digit of 1, so "Wi-Fi, connected"; 40 gives
// "LTE, not connected".
std::string BearerText(int32_t statusCode) {
  const int32_t bearer = statusCode % 1000;
  // The remainder by 10000 drops higher digits first, so 10040 counts as not connected, while any
  // thousands digit from 1 to 9 counts as connected.
  const bool connected = statusCode % 10000 >= 1000;
  const char* name = nullptr;
  switch (bearer) {
    case 0: name = "no bearer"; break;
    case 20: name = "2G"; break;
    case 25: name = "2G EDGE"; break;
    case 30: name = "3G"; break;
    case 35: name = "3G+"; break;
    case 40: name = "LTE"; break;
    case 100: name = "Wi-Fi"; break;
  }
  // An unlisted bearer keeps its number: 1007 reads "bearer 7, connected".
  const std::string bearerName = name ? name : "bearer " + std::to_string(bearer);
  return bearerName + (connected ? ", connected" : ", not connected");
}

std::string SignInFailureName(int32_t reason) {
  static const std::map<int32_t, const char*> kNames = {
      {1, "REASON_STACK_INITIALIZE_FAILED"},     {2, "REASON_ANOTHER_INSTANCE_RUNNING"},
      {3, "REASON_NOT_AUTHENTICATED"},           {4, "REASON_NO_CONNECTIVITY"},
      {5, "REASON_DNS_FAILURE"},                 {6, "REASON_DNS_FAILURE_NAPTR"},
      {7, "REASON_DNS_FAILURE_SRV"},             {8, "REASON_DNS_FAILURE_A"},
      {64, "REASON_REGISTER_FAILED"},            {65, "REASON_REGISTER_UNAUTHORIZED"},
      {66, "REASON_REGISTER_FORBIDDEN"},         {67, "REASON_REGISTER_NOT_FOUND"},
      {68, "REASON_REGISTER_SSL_CERT_MISMATCH"}, {80, "REASON_AUTOCONFIG_FAILED"},
      {81, "REASON_AUTOCONFIG_NO_RESPONSE"},     {82, "REASON_AUTOCONFIG_INVALID_RESPONSE"},
      {83, "REASON_AUTOCONFIG_NO_SIMCARD"},      {84, "REASON_AUTOCONFIG_DEPROVISIONED"},
      {85, "REASON_AUTOCONFIG_CHANGED_IDENTITY"}, {128, "REASON_AUTOCONFIG_NO_RETRY"},
      {255, "REASON_FAILED_UNKNOWN"},
  };
  // A reason outside the table is still reported by number, so 9 gives "reason 9".
  const auto it = kNames.find(reason);
  return it != kNames.end() ? it->second : "reason " + std::to_string(reason);
}

std::string Event::StateText() const {
  if (kind != "command") return "";
  // Filters before decoding, so other commands cost no record work. The switch below relies on
  // this list: its default stands for 1015, and a code added here without its own case would be
  // reported as a failed sign-in.
  if (code != 1051 && code != 1050 && code != 83 && code != 84 && code != 1015) return "";
  IpcArgRecord record;
  record.LoadText(bytes.data(), uint32_t(bytes.size()));
  record.Decode();
  const int32_t field7 = record.NumberField(7);
  switch (code) {
    case 1051: return "provisioning";
    case 1050: return "registering";
    case 83: return "registered (" + BearerText(field7) + ")";
    case 84: return "not registered (" + BearerText(field7) + ")";
    default: return "sign-in failed (" + SignInFailureName(field7) + ")";
  }
}

// Decodes the record once and builds the line from the fields that matter for the event code. The
// same field number serves different events, so each case picks its own: field 7 is a result for
// 50, a command number for 1055 and an error for 68.
std::string Event::NameText() const {
  if (kind != "command") return "";
  IpcArgRecord record;
  record.LoadText(bytes.data(), uint32_t(bytes.size()));
  record.Decode();
  // Turns a null field into an empty string, since building a std::string from a null pointer is
  // undefined.
  auto text = [&](int field) -> std::string {
    const char* value = record.TextField(field);
    return value ? value : "";
  };
  auto number = [&](int field) { return std::to_string(record.NumberField(field)); };
  // Joins the items of a list field with commas. Each 0x03 closes an item, so "a", 0x03, "b", 0x03
  // gives "a,b"; a field without any 0x03 gives "(none)".
  auto items = [&](int field) {
    const std::string list = text(field);
    std::string out;
    size_t start = 0;
    for (size_t end; (end = list.find('\x03', start)) != std::string::npos; start = end + 1)
      out += (out.empty() ? "" : ",") + list.substr(start, end - start);
    return out.empty() ? std::string("(none)") : out;
  };
  const std::string c = std::to_string(code);
  const std::string remote = text(3);
  const std::string id = text(5);
  // Field 7 equal to 0 means success, so events 50 and 51 each cover both outcomes and differ in
  // the word printed.
  auto outcome = [&](const char* good, const char* bad) { return record.NumberField(7) == 0 ? good : bad; };
  switch (code) {
    // The message body is quoted because it may hold line breaks, which would split the one-line
    // output.
    case 53: return c + " message-received from " + remote + ": " + quote(text(4).c_str());
    case 66: return c + " message-stored to " + remote + " local " + number(22) + " id " + id;
    case 1057: return c + " message-sending to " + remote + " id " + id;
    case 1048: return c + " message-queued to " + remote + " id " + id;
    case 50: return c + " message-" + outcome("delivered", "failed") + " to " + remote + " id " + id;
    case 51: return c + " message-" + outcome("read", "read-failed") + " by " + remote + " id " + id;
    case 52: return c + " typing " + remote;
    case 1013: return c + " typing-stopped " + remote;
    case 69: return c + " chat-online " + remote;
    case 54: return c + " chat-offline " + remote;
    case 1055: return c + " local-id-not-mapped " + number(22) + " command " + number(7);
    case 55: return c + " file-offered " + text(6) + " " + number(19) + " bytes";
    case 67: return c + " file-completed";
    case 64: return c + " caps-changed " + remote + " number " + text(11) + " caps " + number(16);
    case 1016: return c + " caps-new " + remote + " number " + text(11) + " caps " + number(16);
    case 94: return c + " caps-received " + remote + " caps " + number(16) + " result " + number(7);
    case 65: return c + " own-caps " + number(15);
    case 96: return c + " poll-started";
    case 97: return c + " poll-ended";
    case 1024:
      return c + " file-offered-deferred " + text(6) + " " + number(19) + " bytes from " + text(3) +
             (record.NumberField(7) ? " (no space)" : "");
    case 1010: return c + " file-refused " + text(6) + " " + number(19) + " bytes (" + number(7) + ")";
    case 1011: return c + " image-refused " + text(6) + " " + number(19) + " bytes (" + number(7) + ")";
    case 56: return c + " file-started " + text(23);
    case 57: return c + " file-progress " + text(23) + " " + number(17) + "%";
    case 1020: return c + " file-uploaded " + text(23);
    case 68: return c + " file-canceled " + text(23) + " error " + number(7);
    case 70: return c + " file-queued " + text(23) + " for local id " + number(22);
    case 1022: return c + " file-thumbnail " + text(6);
    case 58: return c + " image-offered " + text(6) + " " + number(19) + " bytes from " + text(3);
    case 73: return c + " group-created " + text(23) + " for local id " + number(22);
    case 74: return c + " group-invited " + text(23) + " by " + text(3) + " with " + items(25);
    case 75: return c + " group-connected " + text(23) + " with " + items(25);
    case 76: return c + " group-joined " + text(23) + " " + items(25);
    case 78: return c + " group-left " + text(23) + " " + items(25);
    case 1006: return c + " group-dropped " + text(23) + " " + items(25);
    case 77: return c + " group-ended " + text(23);
    case 79: return c + " group-failed " + text(23) + " (" + number(7) + ")";
    case 1007: return c + " group-message-stored " + text(5) + " for local id " + number(22);
    case 1008: return c + " group-message-failed " + text(5) + " (" + number(7) + ")";
    case 1009: return c + " group-message-sent " + text(5);
    case 1045: return c + " group-list " + items(25);
    case 1040: return c + " location-received from " + text(3) + " " + text(6);
    case 1043: return c + " location-shared for local id " + number(22);
    case 1054: return c + " location-offered by " + text(3);
    // An empty result tells the caller that there is no line to print for this code.
    default: return "";
  }
}

// Builds the list in a buffer as large as a text field allows. Adding stops at the first item that
// is turned down, so that item and those after it are left out and the result is made of whole
// items.
std::string ListText(const std::vector<std::string>& items) {
  std::vector<char> buf(IpcArgRecord::kMaxText + 1, '\0');
  size_t length = 0;
  for (const std::string& item : items)
    if (!IpcArgAppendListItem(buf.data(), length, buf.size(), item.c_str())) break;
  return std::string(buf.data(), length);
}

// Splits at the first "=", so "4=a=b" sets field 4 to "a=b". On failure error is filled and fields
// stays as it was; when a field is given twice, the later value replaces the earlier one.
bool ParseField(const std::string& arg, Fields& fields, std::string& error) {
  size_t eq = arg.find('=');
  char* end = nullptr;
  std::string name = eq == std::string::npos ? std::string() : arg.substr(0, eq);
  long field = name.empty() ? 0 : std::strtol(name.c_str(), &end, 10);
  // end is still null when the name is empty, hence the test before it is read. A character left
  // over after the digits, as in "6x=1", is refused, and so is field 1, because the code is given
  // separately.
  if (eq == std::string::npos || eq == 0 || !end || *end || field < 2 || field > IpcArgRecord::kFieldCount) {
    error = "expected FIELD=VALUE with FIELD 2..25: " + arg;
    return false;
  }
  std::string value = arg.substr(eq + 1);
  if (IpcArgRecord::IsNumberField(int(field))) {
    long number = std::strtol(value.c_str(), &end, 10);
    // The range is checked while the number is still a long, because SendCommand later narrows it
    // to 32 bits.
    if (value.empty() || *end || number < INT32_MIN || number > INT32_MAX) {
      error = "field " + std::to_string(field) + " takes a number: " + value;
      return false;
    }
  } else if (!value.empty() && value[0] == '@') {
    // A leading "@" marks a list in a text field. Empty items are skipped, so "@a,,b" yields a and
    // b, and "@" alone yields an empty value.
    std::vector<std::string> items;
    size_t start = 1;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      // Treating the end of the text as a last comma lets the final item go through the same path;
      // start then moves past the size and ends the loop.
      if (comma == std::string::npos) comma = value.size();
      if (comma > start) items.push_back(value.substr(start, comma - start));
      start = comma + 1;
    }
    value = ListText(items);
  }
  fields[int(field)] = value;
  return true;
}

PhoneApp::PhoneApp() = default;

// The servers are stopped here and not left to member destruction. m_lock, m_events and m_callback
// are declared after m_app and m_oba, so they would be destroyed before the servers whose handlers
// use them.
PhoneApp::~PhoneApp() {
  StopDownlinks();
  std::lock_guard<std::mutex> lock(m_uplinkLock);
  m_uplink.reset();
}

// Starts each requested interface that is not yet running, so a repeated call leaves a running
// server alone. If the second one fails, the first stays up until StopDownlinks.
bool PhoneApp::StartDownlinks(bool app, bool oba) {
  if (app && !m_app) {
    // The handlers capture this, so the object must stay at its address while a server runs. The
    // bool they pass on tells Dispatch and Closed which interface the call came from.
    m_app = std::make_unique<rpc::Server>(
        rpc::kRcseDownlink, [this](rpc::Connection& c, uint32_t p, rpc::Reader& r, rpc::Writer& w) {
          return Dispatch(false, c, p, r, w);
        },
        [this](rpc::Connection& c) { Closed(false, c); });
    if (!m_app->Start()) {
      // Dropping the server keeps the rule that a non-null pointer means a started server, and
      // lets a later call try again.
      m_app.reset();
      return false;
    }
  }
  if (oba && !m_oba) {
    m_oba = std::make_unique<rpc::Server>(
        rpc::kRcseObaDownlink, [this](rpc::Connection& c, uint32_t p, rpc::Reader& r, rpc::Writer& w) {
          return Dispatch(true, c, p, r, w);
        },
        [this](rpc::Connection& c) { Closed(true, c); });
    if (!m_oba->Start()) {
      m_oba.reset();
      return false;
    }
  }
  return true;
}

// May be called when nothing is running. The two pointers are not guarded by m_lock, so this and
// StartDownlinks must not run at the same time.
void PhoneApp::StopDownlinks() {
  if (m_app) m_app->Stop();
  if (m_oba) m_oba->Stop();
  m_app.reset();
  m_oba.reset();
}

// Record copies the callback before it runs it, so an event already being handled may still reach
// the old callback after this returns.
void PhoneApp::SetEventCallback(std::function<void(const Event&)> callback) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_callback = std::move(callback);
}

void PhoneApp::SetCommandStatus(uint32_t status) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_commandStatus = status;
}

void PhoneApp::SetInstalled(const std::string& appId, bool installed) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (installed) m_installed.insert(appId);
  else m_installed.erase(appId);
}

// Returns a copy, so the caller can walk through it while new events keep arriving.
std::vector<Event> PhoneApp::Events() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_events;
}

size_t PhoneApp::EventCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_events.size();
}

bool PhoneApp::WaitForEvents(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_lock);
  // The condition is tested on the list's current size, so events that came before the call count
  // and the wait may end at once. After ClearEvents the count starts again from zero.
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_events.size() >= count; });
}

void PhoneApp::ClearEvents() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_events.clear();
}

// The callback runs first, so that an event is printed before a waiter
// learns of it.
void PhoneApp::Record(Event event) {
  std::function<void(const Event&)> callback;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Copied so that it can run without m_lock. The mutex is not recursive, and a callback that
    // called Events or SetCommandStatus would otherwise block on itself.
    callback = m_callback;
  }
  if (callback) callback(event);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The lock was free while the callback ran, so when two threads record at once, the list order
    // may differ from the order of the callbacks.
    m_events.push_back(std::move(event));
  }
  m_changed.notify_all();
}

// Handles one downlink call. The return value is the RPC status, while what goes into out is the
// application's own answer, so a rejected command still returns RPC_S_OK. Each malformed call
// returns before Record and leaves neither an event nor output.
uint32_t PhoneApp::Dispatch(bool oba, rpc::Connection& conn, uint32_t procedure, rpc::Reader& in,
                            rpc::Writer& out) {
  Event event;
  event.source = oba ? "oba" : "app";
  switch (procedure) {
    case 0: {  // RcseDownlinkCommand / RcseObaCommand
      rpc::CommandParams p;
      uint32_t status = rpc::ReadCommand(in, p);
      if (status != rpc::RPC_S_OK) return status;
      event.kind = "command";
      event.code = p.code;
      // Copies the bytes, because the event is kept in the list long after this call has ended.
      event.bytes.assign(p.bytes, p.bytes + p.length);
      uint32_t answer;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // Read before Record, so a callback that changes the status affects the next command and
        // not this one.
        answer = m_commandStatus;
      }
      Record(std::move(event));
      out.U32(answer);
      return rpc::RPC_S_OK;
    }
    case 1: {  // CommandSimple
      event.code = in.I32();
      std::u16string text;
      if (!in.Text(text) || !in.AtEnd()) return rpc::RPC_X_BAD_STUB_DATA;
      event.kind = "simple";
      event.text = rpc::ToUtf8(text);
      Record(std::move(event));
      out.U32(0);
      return rpc::RPC_S_OK;
    }
    case 2: {  // Media
      rpc::MediaParams p;
      uint32_t status = rpc::ReadMedia(in, false, p);
      if (status != rpc::RPC_S_OK) return status;
      event.kind = "media";
      event.bytes.assign(p.bytes, p.bytes + p.length);
      Record(std::move(event));
      out.U32(0);
      return rpc::RPC_S_OK;
    }
    // Procedure 3 differs between the interfaces: on the application's it opens a context, on the
    // agent's it asks about an installed application.
    case 3: {
      if (!oba) {  // RcseDownlinkConnect
        event.code = in.I32();
        if (!in.AtEnd()) return rpc::RPC_X_BAD_STUB_DATA;
        uint32_t context;
        {
          std::lock_guard<std::mutex> lock(m_lock);
          // Connections share one counter that starts at 1, so contexts opened on different
          // connections get different numbers.
          context = m_nextContext++;
        }
        // Kept on the connection so that a disconnect can be checked against it and Closed can
        // tell what was left open.
        conn.contexts.push_back(context);
        event.kind = "connect";
        Record(std::move(event));
        out.U32(context);
        return rpc::RPC_S_OK;
      }
      // RcseObaIsAppInstalled
      std::u16string id;
      if (!in.Text(id)) return rpc::RPC_X_BAD_STUB_DATA;
      // The value is not used, but it has to be read for the AtEnd check to pass.
      in.I32();
      if (!in.AtEnd()) return rpc::RPC_X_BAD_STUB_DATA;
      event.kind = "isappinstalled";
      event.text = rpc::ToUtf8(id);
      {
        std::lock_guard<std::mutex> lock(m_lock);
        event.code = m_installed.count(event.text) ? 1 : 0;
      }
      // Taken out before the event is moved into Record.
      int32_t result = event.code;
      Record(std::move(event));
      out.U32(0);
      out.I32(result);
      return rpc::RPC_S_OK;
    }
    case 4: {
      if (oba) break;
      uint32_t context = in.U32();  // RcseDownlinkDisconnect
      if (!in.AtEnd()) return rpc::RPC_X_BAD_STUB_DATA;
      // The context must have been opened on this same connection; a number that belongs to
      // another one is a mismatch.
      auto it = std::find(conn.contexts.begin(), conn.contexts.end(), context);
      if (it == conn.contexts.end()) return rpc::RPC_X_SS_CONTEXT_MISMATCH;
      // Once removed, the context no longer causes a "rundown" event when the connection closes.
      conn.contexts.erase(it);
      event.kind = "disconnect";
      Record(std::move(event));
      out.U32(0);
      return rpc::RPC_S_OK;
    }
    default:
      break;
  }
  return rpc::RPC_S_PROCNUM_OUT_OF_RANGE;
}

// Records one "rundown" for each context still open, so a client that vanishes with two open
// contexts leaves two events and one that disconnected properly leaves none.
void PhoneApp::Closed(bool oba, rpc::Connection& conn) {
  for (size_t i = 0; i < conn.contexts.size(); ++i) {
    Event event;
    event.source = oba ? "oba" : "app";
    event.kind = "rundown";
    Record(std::move(event));
  }
  conn.contexts.clear();
}

// Creates the binding on first use and keeps it, so the senders can call this every time.
uint32_t PhoneApp::BindUplink() {
  std::lock_guard<std::mutex> lock(m_uplinkLock);
  if (m_uplink) return rpc::RPC_S_OK;
  return rpc::Binding::Create(rpc::kRcseUplink, m_uplink);
}

uint32_t PhoneApp::ConnectUplink(int32_t value) {
  // BindUplink takes m_uplinkLock itself, so it has to be called before the lock is taken here.
  // The other senders follow the same order.
  uint32_t status = BindUplink();
  if (status != rpc::RPC_S_OK) return status;
  std::lock_guard<std::mutex> lock(m_uplinkLock);
  return rpc::CallConnect(*m_uplink, rpc::kUplinkConnect, value, m_uplinkContext);
}

uint32_t PhoneApp::DisconnectUplink() {
  std::lock_guard<std::mutex> lock(m_uplinkLock);
  // Does not bind on demand, since without a binding there is no context to close. The binding
  // itself is kept afterwards for later calls.
  if (!m_uplink) return rpc::RPC_S_INVALID_BINDING;
  return rpc::CallDisconnect(*m_uplink, rpc::kUplinkDisconnect, m_uplinkContext);
}

void PhoneApp::DropUplink() {
  std::lock_guard<std::mutex> lock(m_uplinkLock);
  m_uplink.reset();
  // The context belonged to the dropped binding. A later send binds again, but a context is opened
  // again only by ConnectUplink.
  m_uplinkContext = 0;
}

// Fills a record from the fields, encodes it and sends the text through SendRawCommand. Values
// from ParseField are already checked; for a caller that fills Fields directly, a number field
// without leading digits becomes 0.
uint32_t PhoneApp::SendCommand(int32_t code, const Fields& fields) {
  auto record = std::make_unique<IpcArgRecord>();
  record->SetCode(code);
  for (const auto& [field, value] : fields) {
    if (IpcArgRecord::IsTextField(field)) record->SetTextField(field, value.c_str());
    else record->SetNumberField(field, int32_t(std::strtol(value.c_str(), nullptr, 10)));
  }
  int32_t length = record->Encode();
  // An encoding that yields no bytes is reported as bad data, and nothing is sent.
  if (length <= 0) return rpc::RPC_X_BAD_STUB_DATA;
  return SendRawCommand(code, reinterpret_cast<const uint8_t*>(record->Text()), uint32_t(length));
}

// Sends the bytes as given, without comparing code with the one inside them, so a test can send a
// record that disagrees with its call.
uint32_t PhoneApp::SendRawCommand(int32_t code, const uint8_t* bytes, uint32_t length) {
  uint32_t status = BindUplink();
  if (status != rpc::RPC_S_OK) return status;
  std::lock_guard<std::mutex> lock(m_uplinkLock);
  return rpc::CallCommand(*m_uplink, rpc::kUplinkCommand, code, bytes, int32_t(length));
}

uint32_t PhoneApp::SendCommandSimple(int32_t code, const std::u16string& text) {
  uint32_t status = BindUplink();
  if (status != rpc::RPC_S_OK) return status;
  std::lock_guard<std::mutex> lock(m_uplinkLock);
  return rpc::CallCommandSimple(*m_uplink, rpc::kUplinkCommandSimple, code, text.c_str());
}

uint32_t PhoneApp::SendMedia(const uint8_t* bytes, uint32_t length, int32_t extra) {
  uint32_t status = BindUplink();
  if (status != rpc::RPC_S_OK) return status;
  std::lock_guard<std::mutex> lock(m_uplinkLock);
  return rpc::CallUplinkMedia(*m_uplink, bytes, int32_t(length), extra);
}

uint32_t PhoneApp::Foreground() {
  uint32_t status = BindUplink();
  if (status != rpc::RPC_S_OK) return status;
  std::lock_guard<std::mutex> lock(m_uplinkLock);
  return rpc::CallPlain(*m_uplink, rpc::kUplinkForeground);
}

uint32_t PhoneApp::Background() {
  uint32_t status = BindUplink();
  if (status != rpc::RPC_S_OK) return status;
  std::lock_guard<std::mutex> lock(m_uplinkLock);
  return rpc::CallPlain(*m_uplink, rpc::kUplinkBackground);
}

}  // namespace phoneapp
