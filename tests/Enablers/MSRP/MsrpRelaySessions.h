#pragma once
// MSRP sessions of two endpoints of ours through kamailio's MSRP relay: the
// events a transfer reports, and a fixture whose sessions authenticate to
// the relay, offer the path it granted and leave a capture for tshark.
#include <mutex>
#include <string>
#include <vector>

#include "KamailioMsrpRelay.h"
#include "MsrpChatTestSupport.h"
#include "SAL/OS/PcapFile.h"
#include "support/Tshark.h"

namespace msrptest {

using namespace SIP;
using SAL::aString;

class TransferEvents : public MSRPHandler {
 public:
  void onMSRPSendProgress(MSRPMediaSession*, const aString&, uint64_t, uint64_t) override {}
  void onMSRPSendComplete(MSRPMediaSession*, const aString&, const aString&, uint64_t size) override {
    add("sent " + std::to_string(size));
  }
  void onMSRPReceiveComplete(MSRPMediaSession*, const aString&, const aString&, const aString&,
                             const aString& path) override {
    add("received " + std::string(path.c_str()));
  }
  void onMSRPTransferAborted(MSRPMediaSession*, const aString&, int32_t reason) override {
    add("aborted " + std::to_string(reason));
  }
  bool waitFor(const std::string& prefix) {
    return testsupport::waitUntil([&] { return !with(prefix).empty(); }, 30000);
  }
  std::vector<std::string> with(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const std::string& e : m_events)
      if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    return out;
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    for (const std::string& e : m_events) out += e + "\n";
    return out;
  }

 private:
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_events;
};


class RelaySessionsFixture : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    SAL::ConfigurationStore::setInt("sdump", 0);
    SAL::PcapFile::create(m_capture, "msrp-relay-transfers.pcap", MSRPTcpTransport::kTraceClass);
    SAL::PcapFile::setGlobal(m_capture.get());
  }
  void TearDown() override {
    for (MSRPMediaSessionPtr& session : m_sessions) session->quit();
    m_sessions.clear();
    m_timers->clear();
    ChatFixture::TearDown();
    SAL::PcapFile::setGlobal(nullptr);
    m_capture.clear();
    m_relay.stop();
  }
  // An endpoint whose transports authenticate to the relay as the user.
  End& relayEnd(const char* user) {
    End& end = makeEnd(user);
    end.identity->setCredentials(user, "xyz123", "myrealm");
    return end;
  }
  template <class T>
  T* keep(const SAL::SmartPtr<T>& session, TransferEvents* events) {
    session->setMSRPHandler(events);
    m_sessions.push_back(MSRPMediaSessionPtr(session.get()));
    return session.get();
  }
  // The offer of sender answered by receiver once both hold the relay's
  // path; both started.
  void connectThroughRelay(MSRPMediaSession* sender, MSRPMediaSession* receiver, const std::string& relayPrefix) {
    // The relay's path reaches the offer after the transport reports ready
    // (the session takes it on its own event): wait for the offer too.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          return sender->isTransportReady() && receiver->isTransportReady() &&
                 attribute(sender->copyLocalSDPOffer(), "path").find(relayPrefix) == 0 &&
                 attribute(receiver->copyLocalSDPOffer(), "path").find(relayPrefix) == 0;
        },
        20000))
        << attribute(sender->copyLocalSDPOffer(), "path") << "\n"
        << m_relay.log();
    ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, receiver->handleOffer(sender->copyLocalSDPOffer()));
    receiver->acceptPendingChange();
    EXPECT_EQ(0u, attribute(receiver->copyLocalSDPAnswer(), "path").find(relayPrefix));
    ASSERT_TRUE(sender->handleAnswer(receiver->copyLocalSDPAnswer()));
    receiver->startMedia();
    sender->startMedia();
  }
  // The Use-Path values and Byte-Ranges tshark reads from the capture.
  std::string dissect() {
    for (MSRPMediaSessionPtr& session : m_sessions) session->teardownMedia();
    SAL::PcapFile::setGlobal(nullptr);
    const std::string path = m_capture->getPath();
    m_capture.clear();
    std::string output;
    const std::string decode = "tcp.port==" + std::to_string(m_relay.port()) + ",msrp";
    EXPECT_EQ(0, testsupport::runTshark(path, {"-d", decode, "-T", "fields", "-e", "msrp.use.path", "-e",
                                               "msrp.byte.range", "-Y", "msrp"},
                                        &output))
        << output;
    return output;
  }

  KamailioMsrpRelay m_relay;
  SAL::SmartPtr<SAL::PcapFile> m_capture;
  std::vector<MSRPMediaSessionPtr> m_sessions;
};

}  // namespace msrptest
