// Presence subscriptions of the capabilities enabler whose answers are
// handled while the SUBSCRIBE is still leaving: the enabler has let its lock
// go for the send and has not stored the subscription's pending record yet.
// The client runs on loopback transports of an in-process network and a
// virtual clock; the presence server's 200 and NOTIFY are handled on the
// sending thread from the transport's before-send hook, which is the order a
// sender preempted right after its send meets on a real network.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/RCS/impl/RcseCapabilitiesImpl.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/Stack/SIPTransportLoopback.h"
#include "tests/Enablers/RCS/CapabilitiesPeers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using RCS::RcseCapabilitiesImpl;
using SAL::aString;
using SAL::ConfigurationStore;

constexpr int64_t kStart = 1000000;

// The value of the first header line of that name ("" when there is none).
std::string headerValue(const std::string& message, const std::string& name) {
  const std::string key = "\r\n" + name + ":";
  const size_t at = message.find(key);
  if (at == std::string::npos) return "";
  size_t from = at + key.size();
  while (from < message.size() && message[from] == ' ') ++from;
  return message.substr(from, message.find("\r\n", from) - from);
}

// A NOTIFY body for the entities asked: a single PIDF document for one, an
// RLMI list with a PIDF part per entity for more.
void notifyBody(const std::vector<std::string>& entities, std::string& type, std::string& body) {
  if (entities.size() == 1) {
    type = "application/pidf+xml";
    body = capspeers::pidfDocument(entities[0]);
    return;
  }
  type = "multipart/related;type=\"application/rlmi+xml\";start=\"<rlmi@rcs.test>\";boundary=\"rlmi-boundary\"";
  body = "--rlmi-boundary\r\nContent-Transfer-Encoding: binary\r\nContent-ID: <rlmi@rcs.test>\r\n"
         "Content-Type: application/rlmi+xml;charset=\"UTF-8\"\r\n\r\n"
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<list xmlns=\"urn:ietf:params:xml:ns:rlmi\" "
         "uri=\"sip:+15550001@rcs.test\" version=\"0\" fullState=\"true\">\n";
  for (const std::string& uri : entities)
    body += "<resource uri=\"" + uri + "\"><instance id=\"i-" + uri.substr(4, 12) + "\" state=\"active\" cid=\"" +
            uri.substr(4) + "\"/></resource>\n";
  body += "</list>\r\n";
  for (const std::string& entity : entities)
    body += "--rlmi-boundary\r\nContent-Transfer-Encoding: binary\r\nContent-ID: <" + entity +
            ">\r\nContent-Type: application/pidf+xml;charset=\"UTF-8\"\r\n\r\n" + capspeers::pidfDocument(entity) + "\r\n";
  body += "--rlmi-boundary--\r\n";
}

// What the enabler reports.
class CapsEvents : public RCS::RcseCapabilitiesListener {
 public:
  void onCapsChanged(const SIP::Uri&, uint32_t, uint32_t) override {}
  void onCapsReceived(const SIP::Uri& uri, bool success) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.push_back(std::string(uri.getAddress(true).c_str()) + (success ? " true" : " false"));
  }
  void onMyCapsChanged(uint32_t) override {}
  int receivedCount(const std::string& item) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const std::string& line : m_received) n += line == item;
    return n;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_received;
};

// A transport's before-send hook that hands each message to a function.
class BeforeSend : public SIP::TransportPlatformHandler {
 public:
  explicit BeforeSend(std::function<void(const SIP::MessagePtr&)> action) : m_action(std::move(action)) {}
  void onBeforeSendMessage(const SIP::MessagePtr& message) override { m_action(message); }

 private:
  std::function<void(const SIP::MessagePtr&)> m_action;
};

class CapsSubscribeAnsweredWhileSending : public ::testing::Test {
 protected:
  void SetUp() override {
    capspeers::setUpListSubscriptions(m_root.path());
    m_clock = SAL::TimerManager::createVirtual(kStart);
    m_hook.attach(new BeforeSend([this](const SIP::MessagePtr& message) { answerSubscribe(message); }));
    m_network.attach(new SIP::LoopbackNetwork);
    SAL::TimerManager* clock = m_clock.get();
    m_network->setClock([clock] { return clock->now(); });
    // The server's answers are sent from the before-send hook.
    m_network->attachPeer(m_proxy, [](const SIP::LoopbackNetwork::Packet&) {});
    m_client = SIP::SIPClientImpl::create("", m_clock.get());
    SAL::SmartPtr<SIP::SIPStack> stack = m_client->getStack();
    auto* stackImpl = dynamic_cast<SIP::SIPStackImpl*>(stack.get());
    ASSERT_NE(stackImpl, nullptr);
    stackImpl->setTransportFactory(&CapsSubscribeAnsweredWhileSending::makeTransport, this);
    stackImpl->forceLocalAddress(m_local);
    ASSERT_TRUE(stack->initializeTransport(5060, 1, 0, 0));
    ASSERT_TRUE(stack->setProxy(SIP::SipUri("sip:10.0.0.2:5060")));
    m_identity = stack->createIdentity(SIP::SipUri("sip:+15550001@rcs.test"));
    m_identity->setRegistered(true);
    m_client->setIdentity(m_identity);
    m_caps = dynamic_cast<RcseCapabilitiesImpl*>(m_client->getCapabilities().get());
    ASSERT_NE(m_caps, nullptr);
    m_events.attach(new CapsEvents);
    m_caps->setListener(m_events.get());
    m_caps->init(nullptr);
    static_cast<SIP::SIPClientImpl*>(m_client.get())->setState(SIP::CLIENT_REGISTERED);
  }
  void TearDown() override {
    for (const SAL::SmartPtr<SIP::SIPTransport>& transport : m_transports)
      transport->removeBeforeSendListener(m_hook.get());
    if (m_client) m_client->quit();
    m_client.clear();
    m_transports.clear();
    if (m_clock) m_clock->quit();
    RCS::RcseCapabilities::setFactory(nullptr);
    ConfigurationStore::clear();
  }

  static SAL::SmartPtr<SIP::SIPTransport> makeTransport(void* context, int kind, int) {
    auto* self = static_cast<CapsSubscribeAnsweredWhileSending*>(context);
    SAL::SmartPtr<SIP::SIPTransport> transport;
    transport.attach(new SIP::SIPTransportLoopback(self->m_network.get(), kind, self->m_local));
    transport->addBeforeSendListener(self->m_hook.get());
    self->m_transports.push_back(transport);
    return transport;
  }

  // The presence server answers the SUBSCRIBE 200 and sends the NOTIFY with
  // the documents of m_documents, or refuses it, before the send goes on.
  void answerSubscribe(const SIP::MessagePtr& message) {
    aString raw;
    message->toString(raw);
    const std::string text(raw.c_str());
    if (text.rfind("SUBSCRIBE ", 0) != 0 || m_answered) return;
    m_answered = true;
    const std::string to = headerValue(text, "To");
    const std::string from = headerValue(text, "From");
    const std::string callId = headerValue(text, "Call-ID");
    const std::string contact = headerValue(text, "Contact");
    const std::string target = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
    const std::string ok = std::string(m_refuse ? "SIP/2.0 404 Not Found" : "SIP/2.0 200 OK") +
                           "\r\nVia: " + headerValue(text, "Via") + "\r\nFrom: " + from +
                           "\r\nTo: " + to + ";tag=ps1\r\nCall-ID: " + callId + "\r\nCSeq: " +
                           headerValue(text, "CSeq") +
                           "\r\nContact: <sip:ps@10.0.0.2:5060>\r\nExpires: 60\r\nContent-Length: 0\r\n\r\n";
    std::string type, body;
    notifyBody(m_documents, type, body);
    const std::string notify =
        "NOTIFY " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKnotify" +
        std::to_string(m_documents.size()) + "\r\nFrom: " + to +
        ";tag=ps1\r\nTo: " + from + "\r\nCall-ID: " + callId +
        "\r\nCSeq: 1 NOTIFY\r\nContact: <sip:ps@10.0.0.2:5060>\r\nMax-Forwards: 70\r\nEvent: presence\r\n" +
        (m_documents.size() > 1 ? "Require: eventlist\r\n" : "") +
        "Subscription-State: active;expires=60\r\nContent-Type: " + type +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    m_network->send(m_proxy, m_local, 0, aString(ok.c_str()));
    if (!m_refuse) m_network->send(m_proxy, m_local, 0, aString(notify.c_str()));
    m_network->deliverAll();
  }

  SIP::Uri contact(const std::string& uri) { return m_client->formatUri(SIP::SipUri(uri.c_str())); }
  std::string contactText(const std::string& uri) { return contact(uri).getAddress(true).c_str(); }

  testsupport::TempDir m_root{"rcse-caps-subscribe-race"};
  testsupport::LogCapture m_log{"rcse.capabilities", SAL::LOG_DEBUG};
  SAL::SmartPtr<SAL::TimerManager> m_clock;
  SAL::SmartPtr<BeforeSend> m_hook;
  SAL::SmartPtr<SIP::LoopbackNetwork> m_network;
  SAL::Host m_local{"10.0.0.1", 5060};
  SAL::Host m_proxy{"10.0.0.2", 5060};
  std::vector<SAL::SmartPtr<SIP::SIPTransport>> m_transports;
  SAL::SmartPtr<SIP::SIPClient> m_client;
  SAL::SmartPtr<SIP::SIPStackIdentity> m_identity;
  RcseCapabilitiesImpl* m_caps = nullptr;
  SAL::SmartPtr<CapsEvents> m_events;
  std::vector<std::string> m_documents;
  bool m_refuse = false;  // 404 instead of 200 and NOTIFY
  bool m_answered = false;
};

// A NOTIFY or refusal handled before the subscription's record is stored
// keeps what it brought: the contacts are answered (a refusal: unreachable)
// and told once, nothing of them stays pending, and the record's "NOTIFY
// TIMEOUT" neither reports them again nor takes their capabilities away.
// One contact (a single subscription with a record) and two (a list
// subscription whose NOTIFY carries both documents).
TEST_F(CapsSubscribeAnsweredWhileSending, AnswersHandledBeforeTheRecordIsStoredAreKept) {
  const struct {
    std::vector<std::string> asked;
    bool refuse;
    uint32_t caps;  // the cached capabilities & 0x840 afterwards
  } cases[] = {
      {{"sip:+15550011@rcs.test"}, false, 0x840},
      {{"sip:+15550021@rcs.test", "sip:+15550022@rcs.test"}, false, 0x840},
      {{"sip:+15550031@rcs.test", "sip:+15550032@rcs.test"}, true, 0},
  };
  int64_t clock = kStart;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked[0]);
    m_documents = c.asked;
    m_refuse = c.refuse;
    m_answered = false;
    SAL::Array<SIP::Uri> uris;
    for (const std::string& uri : c.asked) uris.add(SIP::SipUri(uri.c_str()));
    m_caps->queryUris(uris);
    ASSERT_TRUE(m_answered);
    m_network->deliverAll();  // the SUBSCRIBE (and our 200 to the NOTIFY) reach the server
    for (const std::string& uri : c.asked) {
      EXPECT_EQ(m_caps->getCachedCapabilities(contact(uri)) & 0x840u, c.caps) << uri << "\n" << m_log.all();
      EXPECT_EQ(m_events->receivedCount(contactText(uri) + " false"), 1) << uri;
    }
    EXPECT_EQ(m_caps->pendingCount(), 0);
    // The record's time-out, had it been left armed, fires 10 s after the 200.
    clock += 10000;
    m_clock->fireDueTimers(clock);
    m_network->deliverAll();
    for (const std::string& uri : c.asked) {
      EXPECT_EQ(m_caps->getCachedCapabilities(contact(uri)) & 0x840u, c.caps) << uri << "\n" << m_log.all();
      EXPECT_EQ(m_events->receivedCount(contactText(uri) + " false"), 1) << uri;
    }
    EXPECT_EQ(m_caps->pendingCount(), 0);
    EXPECT_EQ(m_caps->pollQueueSize(), 0);
  }
}

}  // namespace
