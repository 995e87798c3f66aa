/*
 * Logs each transport callback as a short text event, so a test can wait on what a session
 * transport did by matching an event prefix. Received messages are kept beside the log and can be
 * looked up by transaction identifier. After answerWith() the handler also replies to SENDs
 * itself, until stopAnswering(). One mutex guards the log, the messages and the answering
 * transport, because callbacks and the test may run on different threads. The free functions build
 * and read the SDP media lines that such sessions exchange.
 */
#pragma once
// Helpers of the session-transport tests: a recording session handler, a SIP
// stack with a fixed local address, and SDP media lines.
#include <mutex>
#include <string>
#include <vector>

#include "Enablers/MSRP/MSRPMediaSessionTransport.h"
#include "MsrpTestSupport.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "support/WaitUntil.h"

namespace msrptest {

// Records what a session transport reports; answers every SEND with 200 OK
// when asked to.
class SessionEvents : public SIP::MSRPTransportHandler {
 public:
  void onRelayPathReady(SIP::MSRPMediaSessionTransport* transport) override {
    (void)transport;
    add("relay ready");
  }
  void onConnection(bool incoming) override { add(incoming ? "connected in" : "connected out"); }
  void onMessage(SIP::MSRPMessage& message) override {
    std::string event;
    // Dropping the five characters of "MSRP " turns the start line "MSRP t1 SEND" into the event
    // "request t1 SEND".
    if (message.isRequest())
      event = std::string("request ") + std::string(message.getStartLine().c_str()).substr(5);
    else
      event = "response " + std::to_string(message.getStatusCode()) + " " + message.getTransactionId().c_str();
    SAL::SmartPtr<SIP::MSRPMediaSessionTransport> answerer;
    {
      // Message and event are stored under one lock, so a test that has seen the event also finds
      // the message. The transport is only copied here and used after the lock ends: std::mutex is
      // not recursive, and a callback during the send would deadlock.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_messages.push_back(message);
      m_events.push_back(event);
      if (m_answer && message.getMethod() == SIP::MSRPMessage::MSRP_METHOD_SEND) answerer = m_transport;
    }
    if (answerer) answerer->sendMSRPResponse(message, 200, "OK");
  }
  void onTransportError(int32_t code) override { add("error " + std::to_string(code)); }
  void onWriteReady() override {}

  // Answer SENDs through this transport (cleared by stopAnswering()).
  void answerWith(SIP::MSRPMediaSessionTransport* transport) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_transport = transport;
    m_answer = true;
  }
  void stopAnswering() {
    // Declared before the lock, so it is destroyed after the unlock and the reference is dropped
    // outside the mutex. m_answer stays true; the null m_transport is what ends the replies.
    SAL::SmartPtr<SIP::MSRPMediaSessionTransport> former;
    std::lock_guard<std::mutex> lock(m_mutex);
    former.swap(m_transport);
  }

  int count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const std::string& e : m_events) n += e.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  // Counts from the start of the log, so events that arrived before the call satisfy it too.
  bool waitFor(const std::string& prefix, int times = 1, int timeoutMs = 10000) {
    return testsupport::waitUntil([&] { return count(prefix) >= times; }, timeoutMs);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  std::string all() { return joined(events()); }
  std::vector<SIP::MSRPMessage> messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }
  // The request received with the transaction identifier (empty when none).
  SIP::MSRPMessage request(const SAL::aString& tid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const SIP::MSRPMessage& m : m_messages)
      if (m.isRequest() && m.getTransactionId() == tid) return m;
    return SIP::MSRPMessage();
  }

 private:
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
  }

  std::mutex m_mutex;
  std::vector<std::string> m_events;
  std::vector<SIP::MSRPMessage> m_messages;
  SAL::SmartPtr<SIP::MSRPMediaSessionTransport> m_transport;
  bool m_answer = false;
};

// A message media line of a peer.
inline SIP::SDPMediaDescription mediaLine(const std::string& path, const char* address, uint16_t port,
                                          const char* setup = "passive", const char* fingerprint = nullptr) {
  SIP::SDPMediaDescription media;
  media.setMediaType("message");
  media.setPort(port);
  media.setTransport(path.compare(0, 6, "msrps:") == 0 ? "TCP/TLS/MSRP" : "TCP/MSRP");
  media.addAnyFormat();
  if (address) {
    const std::string line = std::string(std::string(address).find(':') != std::string::npos ? "IN IP6 " : "IN IP4 ") + address;
    media.getConnection().parse(line.c_str());
  }
  if (setup) media.addAttribute("setup", setup);
  if (!path.empty()) media.addAttribute("path", path.c_str());
  if (fingerprint) media.addAttribute("fingerprint", fingerprint);
  return media;
}

inline std::string attribute(const SIP::SDPMediaDescription& media, const char* name) {
  SAL::aString value;
  return media.getAttribute(name, value) ? std::string(value.c_str()) : std::string("<none>");
}

}  // namespace msrptest
