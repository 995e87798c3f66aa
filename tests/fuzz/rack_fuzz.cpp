// fuzz-links: sipstack
// Fuzzes the RAck reader of the transaction manager: an incoming INVITE is
// answered with a reliable 183 whose PRACK is awaited, then a PRACK in that
// dialog carries the input as its RAck value (each input line one RAck
// header). The virtual clock then runs past the retransmission timers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SAL/OS/TimerManager.h"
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
    return true;
  }

 private:
  DialogManager* m_manager;
};

std::string clean(const std::string& value) {
  std::string out;
  for (char c : value)
    if (c != '\r' && c != '\n' && c != 0) out += c;
  return out.substr(0, 300);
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
  if (size > 2048) return 0;
  std::vector<std::string> values(1);
  for (size_t i = 0; i < size && values.size() <= 4; ++i) {
    if (data[i] == '\n')
      values.emplace_back();
    else
      values.back() += char(data[i]);
  }
  const std::string callId = "rack-" + std::to_string(++counter);
  const std::string invite = "INVITE sip:alice@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" +
                             callId + "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\n"
                             "Call-ID: " + callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@127.0.0.1:5070>\r\n"
                             "Supported: 100rel\r\nContent-Length: 0\r\n\r\n";
  world->udp->handleDatagram(SAL::Host("127.0.0.1", 5070), invite.c_str(), int(invite.size()));
  SAL::SmartPtr<DialogManager> manager = world->stack->getDialogManager();
  DialogPtr dialog = manager->getDialog(aString(callId.c_str()));
  const std::string localTag = dialog ? dialog->getLocalTag().c_str() : "x";
  std::string prack = "PRACK sip:alice@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKp" +
                      callId + "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>;tag=" +
                      localTag + "\r\nCall-ID: " + callId + "\r\nCSeq: 2 PRACK\r\n";
  for (const std::string& value : values) prack += "RAck: " + clean(value) + "\r\n";
  prack += "Content-Length: 0\r\n\r\n";
  world->udp->handleDatagram(SAL::Host("127.0.0.1", 5070), prack.c_str(), int(prack.size()));
  // The call is refused once its PRACK is in, so that its transaction and
  // dialog end with the timers below instead of waiting for an answer for
  // the rest of the run.
  if (dialog) manager->rejectDialog(dialog, 486, nullptr);
  world->network->deliverAll();
  world->timers->fireDueTimers(world->timers->now() + 40000);
  world->network->deliverAll();
  world->network->clearLog();
  return 0;
}
