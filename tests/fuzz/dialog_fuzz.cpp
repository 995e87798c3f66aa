// fuzz-links: sipstack
// Fuzzes the dialog layer's readers of session-timer and PRACK values: the
// input's lines are the Session-Expires and Min-SE of an incoming INVITE,
// the RAck of a PRACK in its dialog, and the Session-Expires and Min-SE of a
// 200 and a 422 to an INVITE the stack sends. The virtual clock then runs
// past every timer, so refreshes, expiries and retries run too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/DialogManagerImpl.h"
#include "SIP/Stack/SIPStack.h"
#include "tests/fuzz/FuzzStack.h"

namespace {

using namespace SIP;

struct World : fuzzsupport::FuzzStack {
  World() {
    stack->createIdentity(SipUri("sip:alice@example.com"))->setRegistered(true);
  }
};



// Takes every incoming dialog and accepts it.
class Taker : public DialogHandler {
 public:
  explicit Taker(DialogManager* manager) : m_manager(manager) {}
  bool onDialogStart(MessagePtr& request, DialogPtr dialog) override {
    (void)request;
    dialog->setReliableProvisional(true);
    m_manager->acceptDialog(dialog, 183);
    m_manager->acceptDialog(dialog, 200);
    return true;
  }

 private:
  DialogManager* m_manager;
};

std::string clean(const std::string& value) {
  std::string out;
  for (char c : value)
    if (c != '\r' && c != '\n' && c != 0) out += c;
  return out.substr(0, 200);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;  // lives for the whole run
  static SAL::SmartPtr<Taker> taker;
  static int counter = 0;
  if (!taker) {
    taker.attach(new Taker(world->stack->getDialogManager().get()));
    world->stack->getDialogManager()->addHandler(taker.get(), false);
  }
  if (size > 4096) return 0;
  std::vector<std::string> lines(6);
  size_t line = 0;
  for (size_t i = 0; i < size && line < lines.size(); ++i) {
    if (data[i] == '\n') ++line;
    else lines[line] += char(data[i]);
  }
  for (auto& l : lines) l = clean(l);
  const std::string callId = "fuzz-" + std::to_string(++counter);
  const std::string invite = "INVITE sip:alice@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" +
                             callId + "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\n"
                             "Call-ID: " + callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@127.0.0.1:5070>\r\n"
                             "Supported: timer, 100rel\r\nSession-Expires: " + lines[0] + "\r\nMin-SE: " + lines[1] +
                             "\r\nContent-Length: 0\r\n\r\n";
  world->udp->handleDatagram(SAL::Host("127.0.0.1", 5070), invite.c_str(), int(invite.size()));
  SAL::SmartPtr<DialogManager> manager = world->stack->getDialogManager();
  DialogPtr dialog = manager->getDialog(aString(callId.c_str()));
  const std::string localTag = dialog ? dialog->getLocalTag().c_str() : "x";
  const std::string prack = "PRACK sip:alice@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKp" +
                            callId + "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>;tag=" +
                            localTag + "\r\nCall-ID: " + callId + "\r\nCSeq: 2 PRACK\r\nRAck: " + lines[2] +
                            "\r\nContent-Length: 0\r\n\r\n";
  world->udp->handleDatagram(SAL::Host("127.0.0.1", 5070), prack.c_str(), int(prack.size()));

  // An outgoing INVITE answered 422 and then 200 with the fuzzed values.
  DialogPtr out;
  SAL::SmartPtr<SIPStackIdentity> identity = world->stack->getDefaultIdentity();
  if (!identity) identity = world->stack->getIdentity(SipUri("sip:alice@example.com"));
  MessagePtr request = manager->createOutDialog(identity, Method::INVITE, SipUri("sip:bob@example.com"), nullptr, out,
                                                nullptr, 0);
  if (request && out) {
    manager->setSessionExpires(out, request, 1000, -1);
    manager->send(request);
    for (int status : {422, 200}) {
      MessagePtr sent = out->getInitialRequest();
      if (!sent) break;
      const std::string response = "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " +
                                   std::string(sent->getHeader("Via").c_str()) + "\r\nFrom: " +
                                   sent->getFrom().c_str() + "\r\nTo: " + sent->getHeader("To").c_str() +
                                   ";tag=f1\r\nCall-ID: " + sent->getCallID().c_str() + "\r\nCSeq: " +
                                   sent->getCSeq().c_str() + "\r\nContact: <sip:bob@127.0.0.1:5070>\r\n"
                                   "Session-Expires: " + lines[3] + "\r\nMin-SE: " + lines[status == 422 ? 4 : 5] +
                                   "\r\nContent-Length: 0\r\n\r\n";
      world->udp->handleDatagram(SAL::Host("127.0.0.1", 5070), response.c_str(), int(response.size()));
    }
  }
  world->network->deliverAll();
  world->timers->fireDueTimers(world->timers->now() + 4000000);
  world->timers->fireDueTimers(world->timers->now() + 40000);
  world->network->deliverAll();
  world->network->clearLog();
  return 0;
}
