#pragma once
// A SIP stack for fuzz targets: on a virtual clock, with the real UDP
// transport (its messages are written but stay in the process) and
// in-process loopback transports for TCP and TLS, bound to 127.0.0.1 with
// 127.0.0.1:5070 as its proxy.
#include <cstdio>
#include <cstdlib>

#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPTransportLoopback.h"
#include "SIP/Stack/SIPTransportUDP.h"

namespace fuzzsupport {

class FuzzUdp : public SIP::SIPTransportUDP {
 public:
  FuzzUdp() : SIPTransportUDP(nullptr, nullptr, nullptr, 0, nullptr) {}
  bool sendMessage(const SIP::MessagePtr& message) override {
    SIP::aString text;
    message->toString(text);
    return true;
  }
  // The socket is bound to a port the stack picks at random; the messages
  // name a fixed one, so that an input replays the same way in every run.
  uint16_t getLocalPort() const override { return kPort; }
  SAL::Host getLocal(const SAL::Host& remote) override {
    SAL::Host local = SIPTransportUDP::getLocal(remote);
    if (local.isValid()) local.setPort(kPort);
    return local;
  }
  static constexpr uint16_t kPort = 5060;
};

struct FuzzStack {
  SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(1000000);
  SAL::SmartPtr<SIP::LoopbackNetwork> network;
  SAL::SmartPtr<SIP::SIPStack> stack;
  FuzzUdp* udp = nullptr;

  static SAL::SmartPtr<SIP::SIPTransport> make(void* context, int kind, int) {
    FuzzStack* self = static_cast<FuzzStack*>(context);
    SAL::SmartPtr<SIP::SIPTransport> transport;
    if (kind == 0) {
      self->udp = new FuzzUdp;
      transport.attach(self->udp);
    } else {
      transport.attach(new SIP::SIPTransportLoopback(self->network.get(), kind, SAL::Host("127.0.0.1")));
    }
    return transport;
  }

  FuzzStack() {
    network.attach(new SIP::LoopbackNetwork);
    stack = SIP::SIPStackImpl::create(timers.get());
    SIP::SIPStackImpl* impl = dynamic_cast<SIP::SIPStackImpl*>(stack.get());
    impl->setTransportFactory(&FuzzStack::make, this);
    impl->forceLocalAddress(SAL::Host("127.0.0.1", 5060));
    // Another process may hold the port picked at random, so several are
    // tried. A stack that binds none shuts its transports down and lets them
    // go: the run ends here rather than hand its inputs to a released one.
    // (std::_Exit: libFuzzer takes an exit during an input for a crash of it.)
    SAL::Host bind("127.0.0.1", 0);
    if (!stack->initializeTransport(bind, kBindAttempts, 0)) {
      std::fprintf(stderr, "FuzzStack: no UDP port on 127.0.0.1 could be bound in %d attempts; stopping\n",
                   kBindAttempts);
      std::fflush(stderr);
      std::_Exit(1);
    }
    stack->setProxy(SIP::SipUri("sip:127.0.0.1:5070"));
  }

  static constexpr int kBindAttempts = 50;
};

}  // namespace fuzzsupport
