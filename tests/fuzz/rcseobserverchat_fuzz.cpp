// fuzz-links: rcseservice
// Feeds one input to the observer's chat, block list and contact slots: the
// first byte picks an uplink command (chat, block list, contacts, window
// status, capability query), the rest is its record, dispatched by a real
// service to a real observer; the same bytes, as a remote party's text and
// message id, go through the chat events into a record that is encoded and
// read back, whose text fields must come back without the record's
// delimiter bytes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Platform/DataRoot.h"
#include "RcseService/RcseChatApplication.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseIpcEventSender.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseService.h"
#include "RcseService/RcseVsApplication.h"
#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/Uri.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int32_t kCodes[] = {1, 3, 4, 5, 112, 2062, 21, 22, 13, 14, 9, 34, 35, 38, 41, 10, 11, 12, 30, 25, 26, 27, 28,
                              2055};

// Encodes each event and reads it back.
struct RoundTrip : RcseIpcEventSender, RcseIpcMediaPath {
  bool WriteMedia(const uint8_t*, uint32_t) override { return false; }
  bool SetMediaObserver(IPenlarkUplinkMediaObserver*) override { return false; }
  bool ClearMediaObserver(IPenlarkUplinkMediaObserver*) override { return false; }
  bool Enqueue(IpcArgRecord& record) override {
    if (record.Encode() < 0) return false;
    IpcArgRecord back;
    if (!back.LoadText(record.Text(), static_cast<uint32_t>(record.TextLength()))) return false;
    back.Decode();
    if (back.GetCode() != record.GetCode()) abort();
    for (int field = 2; field <= IpcArgRecord::kFieldCount; ++field) {
      if (!IpcArgRecord::IsTextField(field) || field == 25) continue;
      if (const char* text = back.TextField(field))
        if (std::strchr(text, 0x01)) abort();
    }
    return true;
  }
  bool IsAppRunning() override { return true; }
};

struct Setup {
  Setup() {
    setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
    Platform::ensureFolder(Platform::Folder::Shared);
    RcseService::SetObserverFactory([this](const RcseObserverParts& parts) {
      RcseObserver* made = new RcseObserver(parts.listener, parts.chat, parts.vs, parts.capabilityMonitor,
                                            parts.configuration);
      observer = made;
      return SAL::SmartPtr<RcseObserverControl>(SAL::adopt(static_cast<RcseObserverControl*>(made)));
    });
    service = std::make_unique<RcseService>(nullptr);
    service->OnCapabilityMonitorReady(true);
    chat = std::make_unique<RcseChatApplication>(sender);
    vs = std::make_unique<RcseVsApplication>(nullptr, sender, sender);
    // A second observer whose chat events go through the round trip.
    events = SAL::adopt(new RcseObserver(service.get(), chat.get(), vs.get(), &monitor, &configuration));
  }
  testsupport::TempDir root{"rcse-observer-chat-fuzz"};
  RcseObserver* observer = nullptr;
  std::unique_ptr<RcseService> service;
  RoundTrip sender;
  std::unique_ptr<RcseChatApplication> chat;
  std::unique_ptr<RcseVsApplication> vs;
  RcseCapabilityMonitor monitor;
  RcseConfigurationMonitor configuration;
  SAL::SmartPtr<RcseObserver> events;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();
  if (size < 1) return 0;
  const int32_t code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  // An argument record names its own command; the restart command (111)
  // ends the process by design, so an input that decodes to it is left out.
  CRcseRpcData probe(nullptr, static_cast<uint32_t>(code), data + 1, static_cast<uint32_t>(size - 1));
  if (probe.DecodeArgument() == 1 && probe.CommandName() == 111) return 0;
  CRcseRpcData command(nullptr, static_cast<uint32_t>(code), data + 1, static_cast<uint32_t>(size - 1));
  setup->service->DataReceived(command);

  // The list form of the contact commands, straight.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  int32_t changed = 0;
  setup->events->OnContactAdded(text.c_str(), &changed, true);

  // Remote texts through the chat events.
  const size_t half = text.size() / 2;
  SIP::Uri remote;
  remote.parseAddress(SAL::aString(text.substr(0, half).c_str()));
  SIP::SimpleMessage message;
  message.setBody(SAL::aString(text.substr(half).c_str()), true);
  message.addHeader("DateTime", text.substr(half).c_str());
  const SAL::aString id(text.substr(half).c_str());
  setup->events->onMessage(remote, id, message, data[0], false);
  setup->events->onDispositionNotification(remote, id, static_cast<uint32_t>(data[0]) << (data[0] % 21));
  setup->events->onIsComposing(remote, data[0] & 1);
  setup->events->onSessionEstablished(remote);
  return 0;
}
