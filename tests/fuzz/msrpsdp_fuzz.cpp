// fuzz-links: msrp
// Fuzzes the message media lines of SDP through a chat session: every media
// line of the input (parsed as a whole session description) is answered
// with handleOffer by a new session, and taken as the answer to that
// session's own offer with handleAnswer. Both sessions share one bound
// transport that never connects. Checks that the result codes stay in
// range and that an accepted offer's answer carries a path and a setup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Enablers/MSRP/MSRPChatSession.h"
#include "Enablers/MSRP/MSRPMediaSessionTransport.h"
#include "SAL/Log/Logger.h"
#include "SAL/OS/SocketQueue.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/SDPSession.h"

namespace {

// The transport's events; none arrive (nothing connects).
class NoEvents : public SIP::MSRPTransportHandler {
 public:
  void onRelayPathReady(SIP::MSRPMediaSessionTransport*) override {}
  void onConnection(bool) override {}
  void onMessage(SIP::MSRPMessage&) override {}
  void onTransportError(int32_t) override {}
  void onWriteReady() override {}
};

SIP::MSRPMediaSessionTransport* sharedTransport() {
  static SAL::SmartPtr<SIP::MSRPMediaSessionTransport> transport = [] {
    SAL::SmartPtr<SIP::SIPStack> stack = SIP::SIPStackImpl::create(nullptr);
    stack->forceLocalAddress(SAL::Host("127.0.0.1"));
    SAL::SmartPtr<NoEvents> events = SAL::adopt(new NoEvents());
    SAL::SmartPtr<SIP::MSRPMediaSessionTransport> made =
        SAL::adopt(new SIP::MSRPMediaSessionTransport(events.get(), nullptr));
    if (!made->bindLocal(SAL::Host::IPv4, stack.get(), SAL::SocketQueueManager::getDefault().get())) abort();
    made->clearHandler();
    stack->quit();
    return made;
  }();
  return transport.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SAL::Logger::shutdown();  // no log output while fuzzing
    return true;
  }();
  (void)quiet;
  if (size > 65536) return 0;
  SIP::SDP sdp;
  if (!sdp.Parse(SAL::aString(reinterpret_cast<const char*>(data), int(size)))) return 0;
  for (int i = 0; i < sdp.getMediaCount() && i < 8; ++i) {
    const SIP::SDPMediaDescription& media = sdp.getMediaAt(i);
    SIP::MSRPChatSession::Parameters parameters;
    SAL::SmartPtr<SIP::MSRPChatSession> answerer;
    SIP::MSRPChatSession::create(answerer, nullptr, 0, i, parameters);
    answerer->setTransport(sharedTransport());
    const int32_t result = answerer->handleOffer(media);
    if (result < SIP::MEDIA_OFFER_ADD_ACCEPTABLE || result > SIP::MEDIA_OFFER_UPDATE_NOT_ACCEPTABLE) abort();
    if (result == SIP::MEDIA_OFFER_ADD_ACCEPTABLE) {
      SAL::aString value;
      if (!answerer->getLocalSDPAnswer().getAttribute("path", value) ||
          !answerer->getLocalSDPAnswer().getAttribute("setup", value))
        abort();
      answerer->acceptPendingChange();
      (void)answerer->handleOffer(media);  // a re-offer
    }
    (void)SIP::MSRPMediaSession::getOfferSessionType(media, nullptr);
    answerer->setTransport(nullptr);
    answerer->quit();

    SAL::SmartPtr<SIP::MSRPChatSession> offerer;
    SIP::MSRPChatSession::create(offerer, nullptr, 0, i, parameters);
    offerer->setTransport(sharedTransport());
    if (!offerer->handleAnswer(media)) abort();
    (void)offerer->remoteAcceptsCpim();
    offerer->setTransport(nullptr);
    offerer->quit();
  }
  return 0;
}
