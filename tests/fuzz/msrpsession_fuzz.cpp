// fuzz-links: rcs
// Fuzzes what the MSRP sessions do with the frames that arrive: the input's
// first byte picks the session (chat, group chat, receiving file, receiving
// large message), the rest is a byte stream cut into MSRP messages as the
// transport cuts it; every message that parses goes to the session (chunks
// placed by their Byte-Range, limits, reports, responses, CPIM and
// is-composing bodies, file writes, large-message assembly). The sessions
// have no dialog and no transport, so nothing leaves them; what is checked
// is that no input reads or writes outside its bytes, leaks, leaves more
// incomplete chat messages than the session keeps, stores more of a file
// than its declared size, or makes a large message whole that is not.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Enablers/MSRP/MSRPChatSession.h"
#include "Enablers/MSRP/MSRPFileSession.h"
#include "Enablers/RCS/impl/cpm/CpmSessions.h"
#include "SAL/Log/Logger.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace {

// Declared size of the received file and large message.
constexpr uint64_t kDeclaredSize = 4096;

// A file session that takes its answer and opens its destination without a
// dialog or a media start.
class FuzzFileSession : public SIP::MSRPFileSession {
 public:
  explicit FuzzFileSession(const Parameters& parameters) : MSRPFileSession(nullptr, 0, parameters) {}
  bool open() {
    m_LocalSDPActive = m_LocalSDPAnswer;
    m_LocalSDPActive.setDirection(SIP::SDP_DIRECTION_RECVONLY);
    if (m_nFileSize == 0) m_nFileSize = kDeclaredSize;
    return receives() && prepareMedia();
  }
};

// A large-message session that takes its answer without a dialog.
class FuzzLargeSession : public SIP::CpmLargeSession {
 public:
  explicit FuzzLargeSession(SAL::SmartPtr<SIP::CpmLargeSession>& out)
      : CpmLargeSession(out, nullptr, 0, SAL::aString(), SAL::aString()) {}
  void activate() {
    m_LocalSDPActive = m_LocalSDPAnswer;
    m_LocalSDPActive.setDirection(SIP::SDP_DIRECTION_RECVONLY);
    if (m_nFileSize == 0) m_nFileSize = kDeclaredSize;
  }
};

// The offer of a peer that sends a body of kDeclaredSize bytes.
SIP::SDPMediaDescription sendOnlyOffer(bool file) {
  SIP::SDPMediaDescription offer;
  offer.setMediaType("message");
  offer.setPort(9);
  offer.setTransport("TCP/MSRP");
  offer.addAnyFormat();
  offer.getConnection().parse("IN IP4 127.0.0.1");
  offer.addAttribute("setup", "active");
  offer.addAttribute("path", "msrp://127.0.0.1:9/fuzzpeer;tcp");
  offer.addAttribute("accept-types", file ? "application/octet-stream" : "message/cpim");
  if (!file) offer.addAttribute("accept-wrapped-types", "*");
  offer.addAttribute("file-selector", file ? "name:\"fuzz.bin\" type:application/octet-stream size:4096"
                                           : "size:4096");
  offer.setDirection(SIP::SDP_DIRECTION_SENDONLY);
  return offer;
}

const std::string& destPath() {
  static const std::string path = [] {
    char folder[] = "/tmp/msrpsession-fuzz-XXXXXX";
    const char* made = mkdtemp(folder);
    return std::string(made ? made : "/tmp") + "/received.bin";
  }();
  return path;
}

void feed(SIP::MSRPMediaSession* session, const uint8_t* data, size_t size) {
  std::string stream(reinterpret_cast<const char*>(data), size);
  while (!stream.empty()) {
    bool corrupt = false;
    const int n = SIP::MSRPMessage::getNextMessagePos(stream.data(), int(stream.size()), &corrupt);
    if (n <= 0 || corrupt) break;
    SIP::MSRPMessage message;
    if (message.parse(stream.data(), n)) session->onMessage(message);
    stream.erase(0, size_t(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    SAL::Logger::shutdown();  // no log output while fuzzing
    // Small limits, so that inputs reach them.
    SAL::ConfigurationStore::setString("MSRP.Chat.MaxMessageSize", "4096");
    return true;
  }();
  (void)ready;
  if (size < 1 || size > 65536) return 0;
  const int kind = data[0] & 3;
  if (kind < 2) {
    SIP::MSRPChatSession::Parameters parameters;
    if (kind == 1) parameters.setAt(SAL::aString("GroupChat"), SAL::aString("1"));
    SAL::SmartPtr<SIP::MSRPChatSession> session;
    SIP::MSRPChatSession::create(session, nullptr, 0, 0, parameters);
    feed(session.get(), data + 1, size - 1);
    if (session->getIncompleteMessageCount() > SIP::MSRPChatSession::kMaxIncompleteMessages) abort();
    session->quit();
  } else if (kind == 2) {
    SAL::SmartPtr<FuzzFileSession> session;
    session.attach(new FuzzFileSession(SIP::MSRPFileSession::Parameters()));
    session->handleOffer(sendOnlyOffer(true));
    if (!session->setDestFile(destPath().c_str()) || !session->open()) abort();
    feed(session.get(), data + 1, size - 1);
    session->quit();
    int64_t stored = 0;
    if (SAL::File::getSize(destPath().c_str(), stored) && uint64_t(stored) > kDeclaredSize) abort();
    if (session->getBytesTransferred() > kDeclaredSize) abort();
  } else {
    SAL::SmartPtr<SIP::CpmLargeSession> session;
    FuzzLargeSession* large = new FuzzLargeSession(session);
    session->generateOffer(0);
    session->handleOffer(sendOnlyOffer(false));
    large->activate();
    feed(session.get(), data + 1, size - 1);
    const SAL::aString whole = session->getReceivedMessage();
    if (whole.getLength() != 0 && uint64_t(whole.getLength()) != kDeclaredSize) abort();
    session->quit();
  }
  return 0;
}
