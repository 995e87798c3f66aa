// fuzz-links: sipstack
// Fuzzes the receive path of the SIP stack: every input is one datagram that
// the UDP transport parses and dispatches into the transaction manager
// (matching, server transactions, unclaimed-request answers, ACKs of stray
// responses). Answers are written but never leave the process, and the
// virtual clock then moves on so that every transaction of the input ends.
#include <cstddef>
#include <cstdint>

#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPTransportLoopback.h"
#include "SIP/Stack/SIPTransportUDP.h"

namespace {

using namespace SIP;

// The real UDP transport, whose sends stay in the process.
class FuzzUdp : public SIPTransportUDP {
 public:
  FuzzUdp() : SIPTransportUDP(nullptr, nullptr, nullptr, 0, nullptr) {}
  bool sendMessage(const MessagePtr& message) override {
    aString text;
    message->toString(text);
    return true;
  }
};

struct World {
  SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(1000000);
  SAL::SmartPtr<LoopbackNetwork> network;
  SAL::SmartPtr<SIPStack> stack;
  FuzzUdp* udp = nullptr;

  static SAL::SmartPtr<SIPTransport> make(void* context, int kind, int) {
    World* world = static_cast<World*>(context);
    SAL::SmartPtr<SIPTransport> transport;
    if (kind == 0) {
      world->udp = new FuzzUdp;
      transport.attach(world->udp);
    } else {
      transport.attach(new SIPTransportLoopback(world->network.get(), kind, SAL::Host("127.0.0.1")));
    }
    return transport;
  }

  World() {
    network.attach(new LoopbackNetwork);
    stack = SIPStackImpl::create(timers.get());
    SIPStackImpl* impl = dynamic_cast<SIPStackImpl*>(stack.get());
    impl->setTransportFactory(&World::make, this);
    impl->forceLocalAddress(SAL::Host("127.0.0.1", 5060));
    SAL::Host bind("127.0.0.1", 0);
    stack->initializeTransport(bind, 1, 0);
    stack->setProxy(SipUri("sip:127.0.0.1:5070"));
    stack->createIdentity(SipUri("sip:alice@example.com"))->setRegistered(true);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;  // lives for the whole run
  if (size > 32768) return 0;
  world->udp->handleDatagram(SAL::Host("127.0.0.1", 5070), reinterpret_cast<const char*>(data), int(size));
  world->network->deliverAll();
  world->timers->fireDueTimers(world->timers->now() + 40000);
  world->network->deliverAll();
  world->network->clearLog();  // the run keeps no history of its packets
  return 0;
}
