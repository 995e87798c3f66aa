// fuzz-links: sipua
// Fuzzes the media dialogs' offer/answer with arbitrary SDP: the input's
// parts (separated by a NUL byte) are the SDP of an incoming INVITE, of a
// re-INVITE, of an UPDATE and of an ACK in that call, and the answer to an
// INVITE of ours (in a reliable 183 and then in the 200). The owner accepts
// every pending offer; the calls are hung up and the clock runs past every
// timer, so the whole state machine runs on each input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/UA/MediaSessions/MediaDialogManagerImpl.h"
#include "tests/fuzz/MediaFuzzStack.h"
#include "tests/SIP/UA/MediaSessions/TestMediaSession.h"

namespace {

using namespace SIP;

// Takes every incoming dialog.
class Taker : public MediaDialogHandler {
 public:
  bool onDialogStart(MediaDialog* dialog, MessagePtr&) override {
    taken = dialog;
    return true;
  }
  SAL::SmartPtr<MediaDialog> taken;
};

struct World : fuzzsupport::MediaFuzzStack {
  SAL::SmartPtr<mediatest::TestMaker> maker;
  SAL::SmartPtr<Taker> taker;
  std::vector<std::string> sent;  // what the stack sent, since the last clear

  World() {
    SAL::ConfigurationStore::setInt("SIP.Transport.LogMessages", 0);
    start([this](const LoopbackNetwork::Packet& p) { sent.push_back(p.bytes.c_str()); });
    maker.attach(new mediatest::TestMaker);
    manager->setMediaSessionMaker("audio", maker.get());
    manager->setMediaSessionMaker("video", maker.get());
    taker.attach(new Taker);
    manager->addHandler(taker.get(), false);
  }

  MessagePtr last(const char* start) {
    network->deliverAll();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->rfind(start, 0) != 0) continue;
      MessagePtr message(nullptr);
      if (message.parse(it->c_str(), int(it->size()))) return message;
    }
    return MessagePtr(nullptr);
  }
  std::string localTag(const std::string& callId) {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      MessagePtr message(nullptr);
      if (!message.parse(it->c_str(), int(it->size())) || !message->isResponse()) continue;
      if (!(message->getCallID() == callId.c_str())) continue;
      aString tag;
      if (SipUri(message->getHeader("To")).getTag(tag)) return tag.c_str();
    }
    return "";
  }
};

std::string request(const std::string& method, const std::string& callId, int cseq, const std::string& toTag,
                    const std::string& body, const std::string& extra = "") {
  static int branch = 0;
  std::string text = method + " sip:alice@10.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKf" +
                     std::to_string(++branch) + "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>" +
                     (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + callId + "\r\nCSeq: " +
                     std::to_string(cseq) + " " + method + "\r\nContact: <sip:bob@10.0.0.2:5060>\r\n" + extra;
  if (!body.empty()) text += "Content-Type: application/sdp\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string response(const MessagePtr& request, int code, const std::string& body, const std::string& extra = "") {
  std::string to = request->getHeader("To").c_str();
  if (to.find(";tag=") == std::string::npos) to += ";tag=f1";
  std::string text = "SIP/2.0 " + std::to_string(code) + " X\r\n";
  for (int i = 0; i < request->getHeaderCount("Via"); ++i)
    text += std::string("Via: ") + request->getHeader("Via", i).c_str() + "\r\n";
  text += std::string("From: ") + request->getFrom().c_str() + "\r\nTo: " + to + "\r\nCall-ID: " +
          request->getCallID().c_str() + "\r\nCSeq: " + request->getCSeq().c_str() +
          "\r\nContact: <sip:bob@10.0.0.2:5060>\r\n" + extra;
  if (!body.empty()) text += "Content-Type: application/sdp\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void acceptPending(const SAL::SmartPtr<MediaDialog>& dialog) {
  const int32_t state = dialog->getSDPState();
  if (state == MediaDialog::SDPStateOfferRecvd || state == MediaDialog::SDPStateActiveOfferRecvd)
    dialog->acceptPendingChange();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;  // lives for the whole run
  static int counter = 0;
  if (size > 8192) return 0;
  std::vector<std::string> parts(5);
  size_t part = 0;
  for (size_t i = 0; i < size && part < parts.size(); ++i) {
    if (data[i] == 0) ++part;
    else parts[part] += char(data[i]);
  }
  world->sent.clear();
  const std::string callId = "offer-" + std::to_string(++counter);

  // Their call: the offer, a re-offer, an UPDATE and an ACK with SDP.
  world->taker->taken.clear();
  world->inject(request("INVITE", callId, 1, "", parts[0], "Supported: 100rel\r\n"));
  SAL::SmartPtr<MediaDialog> theirs = world->taker->taken;
  world->taker->taken.clear();
  if (theirs) {
    acceptPending(theirs);
    const std::string tag = world->localTag(callId);
    world->inject(request("ACK", callId, 1, tag, ""));
    world->inject(request("INVITE", callId, 2, tag, parts[1]));
    acceptPending(theirs);
    world->inject(request("ACK", callId, 2, tag, ""));
    world->inject(request("UPDATE", callId, 3, tag, parts[2]));
    acceptPending(theirs);
    world->inject(request("INVITE", callId, 4, tag, ""));
    world->inject(request("ACK", callId, 4, tag, parts[3]));
    acceptPending(theirs);
    theirs->hangUp(0, nullptr);
  }

  // Our call: the answer in a reliable 183, then in the 200.
  SAL::SmartPtr<MediaDialog> ours;
  world->manager->createDialog(ours, SipUri("sip:bob@example.com"), false);
  ours->addMedia("audio", MediaDialog::Attributes(17));
  ours->addMedia("video", MediaDialog::Attributes(17));
  ours->sendOffer();
  MessagePtr invite = world->last("INVITE ");
  if (invite) {
    world->inject(response(invite, 183, parts[4], "Require: 100rel\r\nRSeq: 1\r\n"));
    world->inject(response(invite, 200, parts[4]));
    if (ours->getSDPState() == MediaDialog::SDPStateActive) {
      ours->sendOffer();
      MessagePtr reinvite = world->last("INVITE ");
      if (reinvite) world->inject(response(reinvite, 200, parts[4]));
    }
  }
  ours->hangUp(0, nullptr);
  world->network->deliverAll();
  world->timers->fireDueTimers(world->timers->now() + 120000);
  world->network->deliverAll();
  world->network->clearLog();
  return 0;
}
