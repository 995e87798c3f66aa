// fuzz-links: sipua
// Fuzzes the readers of message/sipfrag NOTIFY bodies through the dialog
// events: the input's parts (separated by a NUL byte) are the bodies of
// NOTIFYs for a REFER sent inside a call (and its Content-Type), and of
// NOTIFYs in the dialog of a group REFER sent in a dialog of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPTransportLoopback.h"
#include "SIP/UA/MediaSessions/MediaDialogManagerImpl.h"
#include "tests/SIP/UA/MediaSessions/TestMediaSession.h"

namespace {

using namespace SIP;

// Plays a whole call on a loopback stack under a virtual clock. One World is built once and shared
// by every input; its peer address only records what the stack sends, and the fuzzer answers as
// bob by building messages out of those records. The steps depend on each other: the INVITE gives
// the headers for the 200, the ACK those for the in-call NOTIFYs, and the REFER those for the last
// two. A step whose message was not sent is skipped, and each input ends by hanging up and running
// the clock on.
class Taker : public MediaDialogHandler {
 public:
  bool onDialogStart(MediaDialog* dialog, MessagePtr&) override {
    taken = dialog;
    return true;
  }
  SAL::SmartPtr<MediaDialog> taken;
};

class Progress : public ReferProgressHandler {
 public:
  void onReferProgress(MediaDialog*, MessagePtr& m) override { touch(m); }
  void onReferSucceeded(MediaDialog*, MessagePtr& m) override { touch(m); }
  void onReferFailed(MediaDialog*, MessagePtr& m) override { touch(m); }
  // Reading the status code makes each callback use the message it was handed; a null one is
  // passed over.
  void touch(MessagePtr& m) {
    if (m) codes += m->getStatusCode();
  }
  long codes = 0;
};

struct World {
  SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(1000000);
  SAL::SmartPtr<LoopbackNetwork> network;
  SAL::SmartPtr<SIPStack> stack;
  SAL::SmartPtr<MediaDialogManagerImpl> manager;
  SAL::SmartPtr<mediatest::TestMaker> maker;
  SAL::SmartPtr<Taker> taker;
  std::vector<std::string> sent;
  SAL::Host local{"10.0.0.1", 5060};
  SAL::Host peer{"10.0.0.2", 5060};

  // A static function with a context pointer, which must be the World given to
  // setTransportFactory. It reads network and local, so both have to be set before a transport is
  // made.
  static SAL::SmartPtr<SIPTransport> make(void* context, int kind, int) {
    World* world = static_cast<World*>(context);
    SAL::SmartPtr<SIPTransport> transport;
    transport.attach(new SIPTransportLoopback(world->network.get(), kind, world->local));
    return transport;
  }

  World() {
    SAL::ConfigurationStore::setInt("SIP.Transport.LogMessages", 0);
    network.attach(new LoopbackNetwork);
    // Going through c_str() cuts a recorded packet at its first NUL byte.
    network->attachPeer(peer, [this](const LoopbackNetwork::Packet& p) { sent.push_back(p.bytes.c_str()); });
    stack = SIPStackImpl::create(timers.get());
    SIPStackImpl* impl = dynamic_cast<SIPStackImpl*>(stack.get());
    impl->setTransportFactory(&World::make, this);
    impl->forceLocalAddress(local);
    stack->initializeTransport(5060, 1, 0, 0);
    stack->setProxy(SipUri("sip:10.0.0.2:5060"));
    SAL::SmartPtr<SIPStackIdentity> identity = stack->createIdentity(SipUri("sip:alice@example.com"));
    identity->setRegistered(true);
    MediaDialogManagerImpl::create(manager, stack.get(), nullptr, identity.get());
    maker.attach(new mediatest::TestMaker);
    manager->setMediaSessionMaker("audio", maker.get());
    taker.attach(new Taker);
    manager->addHandler(taker.get(), false);
  }

  void inject(const std::string& text) {
    network->send(peer, local, 0, aString(text.c_str(), int(text.size())));
    network->deliverAll();
  }
  // Searches from the newest packet back, so a later request wins over an earlier one of the same
  // method. rfind with position 0 matches only at the start of the text; a match that does not
  // parse is passed over for an older one. The result is null when nothing fits.
  MessagePtr last(const char* start) {
    network->deliverAll();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->rfind(start, 0) != 0) continue;
      MessagePtr message(nullptr);
      if (message.parse(it->c_str(), int(it->size()))) return message;
    }
    return MessagePtr(nullptr);
  }
};

// Despite the name, this is sent as the answer, in the 200 to our INVITE.
const char kOffer[] = "v=0\r\no=bob 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\nm=audio 5004 RTP/AVP 0\r\n";

// Without CR and LF the value cannot end its header line and start another: "a\r\nb" becomes "ab".
// The cut to 100 characters comes after the removal.
std::string clean(const std::string& value) {
  std::string out;
  for (char c : value)
    if (c != '\r' && c != '\n' && c != 0) out += c;
  return out.substr(0, 100);
}

// A NOTIFY of bob in the dialog of one of our requests.
std::string notify(const MessagePtr& ours, int cseq, const std::string& type, const std::string& body) {
  // Bob is the sender here, so the To of our request becomes his From, and our From becomes the
  // To.
  std::string from = ours->getHeader("To").c_str();
  // A request that opens a dialog has no To tag yet; n1 is also the tag the 200 gives.
  if (from.find(";tag=") == std::string::npos) from += ";tag=n1";
  std::string text = "NOTIFY sip:alice@10.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKn" +
                     std::to_string(cseq) + "\r\nFrom: " + from + "\r\nTo: " + ours->getFrom().c_str() +
                     "\r\nCall-ID: " + ours->getCallID().c_str() + "\r\nCSeq: " + std::to_string(cseq) +
                     " NOTIFY\r\nContact: <sip:bob@10.0.0.2:5060>\r\nEvent: refer\r\nSubscription-State: active\r\n";
  if (!type.empty()) text += "Content-Type: " + type + "\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;  // lives for the whole run
  static SAL::SmartPtr<Progress> progress;
  static int counter = 0;
  if (!progress) progress.attach(new Progress);
  if (size > 4096) return 0;
  std::vector<std::string> parts(4);
  size_t part = 0;
  // A NUL moves on to the next part, and a fourth one ends the loop before parts[4] could be
  // written. The bytes "a", NUL, "b" give "a", "b" and two empty parts.
  for (size_t i = 0; i < size && part < parts.size(); ++i) {
    if (data[i] == 0) ++part;
    else parts[part] += char(data[i]);
  }
  // Otherwise last() could return a message that an earlier input left behind.
  world->sent.clear();
  const std::string callId = "frag-" + std::to_string(++counter);

  // A call of ours with bob, answered.
  SAL::SmartPtr<MediaDialog> call;
  world->manager->createDialog(call, SipUri("sip:bob@example.com"), false);
  call->setIsGroupCall(true);
  call->addMedia("audio", MediaDialog::Attributes(17));
  call->sendOffer();
  MessagePtr invite = world->last("INVITE ");
  if (invite) {
    std::string to = std::string(invite->getHeader("To").c_str()) + ";tag=n1";
    // Via, From, Call-ID and CSeq are copied from the INVITE, because the stack matches a response
    // to its request by them.
    std::string ok = "SIP/2.0 200 OK\r\nVia: " + std::string(invite->getHeader("Via").c_str()) + "\r\nFrom: " +
                     invite->getFrom().c_str() + "\r\nTo: " + to + "\r\nCall-ID: " + invite->getCallID().c_str() +
                     "\r\nCSeq: " + invite->getCSeq().c_str() + "\r\nContact: <sip:bob@10.0.0.2:5060>\r\n"
                     "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sizeof kOffer - 1) +
                     "\r\n\r\n" + kOffer;
    world->inject(ok);
  }
  if (call->getSDPState() == MediaDialog::SDPStateActive) {
    // NOTIFYs for a REFER inside the call.
    call->setOutgoingReferHandler(progress.get());
    MessagePtr ack = world->last("ACK ");
    if (ack) {
      // The first NOTIFY takes both type and body from the input, the second has a fixed type.
      // CSeq rises from 10 to 11, as requests within one dialog must.
      world->inject(notify(ack, 10, clean(parts[0]), parts[1]));
      world->inject(notify(ack, 11, "message/sipfrag", parts[2]));
    }
    // NOTIFYs in the dialog of a group REFER of its own.
    SAL::Array<Uri> recipients;
    recipients.add(SipUri("sip:carol@example.com"));
    call->sendGroupRefer(SipUri("sip:focus@example.com"), recipients, 0x8, nullptr);
    MessagePtr refer = world->last("REFER ");
    if (refer) {
      world->inject(notify(refer, 1, "message/sipfrag", parts[3]));
      // parts[2] is used again, so the same body is read both in the call and in the REFER's own
      // dialog.
      world->inject(notify(refer, 2, "message/sipfrag", parts[2]));
    }
  }
  call->hangUp(0, nullptr);
  world->network->deliverAll();
  // Moves the clock on by 120 s so that timers due by then fire now; what they send is delivered
  // next.
  world->timers->fireDueTimers(world->timers->now() + 120000);
  world->network->deliverAll();
  // The network outlives the input, so its log would otherwise keep growing.
  world->network->clearLog();
  return 0;
}
