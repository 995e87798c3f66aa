#pragma once
// A SIP stack with a media dialog manager for fuzz targets: on a virtual
// clock, at 10.0.0.1 on an in-process loopback network whose peer at
// 10.0.0.2 (also its proxy) hands what the stack sends to the target.
#include <string>

#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPTransportLoopback.h"
#include "SIP/UA/MediaSessions/MediaDialogManagerImpl.h"

namespace fuzzsupport {

struct MediaFuzzStack {
  SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(1000000);
  SAL::SmartPtr<SIP::LoopbackNetwork> network;
  SAL::SmartPtr<SIP::SIPStack> stack;
  SAL::SmartPtr<SIP::MediaDialogManagerImpl> manager;
  SAL::Host local{"10.0.0.1", 5060};
  SAL::Host peer{"10.0.0.2", 5060};

  static SAL::SmartPtr<SIP::SIPTransport> make(void* context, int kind, int) {
    MediaFuzzStack* self = static_cast<MediaFuzzStack*>(context);
    SAL::SmartPtr<SIP::SIPTransport> transport;
    transport.attach(new SIP::SIPTransportLoopback(self->network.get(), kind, self->local));
    return transport;
  }

  // Builds the network, the stack with alice's registered identity and the
  // manager; the target's configuration is set before.
  void start(SIP::LoopbackNetwork::Receiver peerSide) {
    network.attach(new SIP::LoopbackNetwork);
    network->attachPeer(peer, peerSide);
    stack = SIP::SIPStackImpl::create(timers.get());
    SIP::SIPStackImpl* impl = dynamic_cast<SIP::SIPStackImpl*>(stack.get());
    impl->setTransportFactory(&MediaFuzzStack::make, this);
    impl->forceLocalAddress(local);
    stack->initializeTransport(5060, 1, 0, 0);
    stack->setProxy(SIP::SipUri("sip:10.0.0.2:5060"));
    SAL::SmartPtr<SIP::SIPStackIdentity> identity = stack->createIdentity(SIP::SipUri("sip:alice@example.com"));
    identity->setRegistered(true);
    SIP::MediaDialogManagerImpl::create(manager, stack.get(), nullptr, identity.get());
  }

  // The peer sends text to the stack, and the network delivers it.
  void inject(const std::string& text) {
    network->send(peer, local, 0, SIP::aString(text.c_str(), int(text.size())));
    network->deliverAll();
  }
};

}  // namespace fuzzsupport
