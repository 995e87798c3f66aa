// A file between two endpoints of ours through kamailio's MSRP relay: each
// side authenticates to the relay (found from its URI), offers the path the
// relay granted, and the body arrives whole despite the relay's own 200s.
// tshark reads the Use-Path and the chunks' ranges from our capture.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "KamailioMsrpRelay.h"
#include "Enablers/MSRP/MSRPFileSession.h"
#include "MsrpChatTestSupport.h"
#include "SAL/OS/File.h"
#include "SAL/OS/PcapFile.h"
#include "support/Tshark.h"

namespace {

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

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = char(random());
  return out;
}

class MsrpRelayTransfers : public msrptest::ChatFixture {
 protected:
  void SetUp() override {
    msrptest::ChatFixture::SetUp();
    SAL::ConfigurationStore::setInt("sdump", 0);
    SAL::PcapFile::create(m_capture, "msrp-relay-transfers.pcap", MSRPTcpTransport::kTraceClass);
    SAL::PcapFile::setGlobal(m_capture.get());
  }
  void TearDown() override {
    for (MSRPMediaSessionPtr& session : m_sessions) session->quit();
    m_sessions.clear();
    m_timers->clear();
    msrptest::ChatFixture::TearDown();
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
    ASSERT_TRUE(testsupport::waitUntil([&] { return sender->isTransportReady() && receiver->isTransportReady(); },
                                       20000))
        << m_relay.log();
    EXPECT_EQ(0u, msrptest::attribute(sender->getLocalSDPOffer(), "path").find(relayPrefix));
    ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, receiver->handleOffer(sender->getLocalSDPOffer()));
    receiver->acceptPendingChange();
    EXPECT_EQ(0u, msrptest::attribute(receiver->getLocalSDPAnswer(), "path").find(relayPrefix));
    ASSERT_TRUE(sender->handleAnswer(receiver->getLocalSDPAnswer()));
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

  msrptest::KamailioMsrpRelay m_relay;
  SAL::SmartPtr<SAL::PcapFile> m_capture;
  std::vector<MSRPMediaSessionPtr> m_sessions;
};

TEST_F(MsrpRelayTransfers, FileThroughTheRelayFromItsUri) {
  ASSERT_NE(0, m_relay.start()) << m_relay.describe();
  End& a = relayEnd("alice");
  End& b = relayEnd("bob");
  SAL::ConfigurationStore::setInt("MSRP.Relay.Enable", 1);
  SAL::ConfigurationStore::setString("MSRP.Relay.URI", m_relay.uri().c_str());
  testsupport::TempDir files("msrp-relay-file");
  const std::string content = randomBytes(52000, 11);
  const std::string source = files.file("photo.jpg");
  testsupport::writeFile(source, content);

  SAL::SmartPtr<TransferEvents> sent = SAL::adopt(new TransferEvents());
  SAL::SmartPtr<TransferEvents> received = SAL::adopt(new TransferEvents());
  MSRPFileSession::Parameters parameters;
  parameters.setAt(aString("file"), aString(source.c_str()));
  MSRPFileSessionPtr alice, bob;
  MSRPFileSession::create(alice, a.dialog.get(), 0, 1, parameters);
  MSRPFileSession::create(bob, b.dialog.get(), 0, 1, MSRPFileSession::Parameters());
  const std::string relayPrefix = "msrp://127.0.0.1:" + std::to_string(m_relay.port()) + "/";
  connectThroughRelay(keep(alice, sent.get()), keep(bob, received.get()), relayPrefix);

  ASSERT_TRUE(received->waitFor("received")) << received->all() << m_relay.log();
  ASSERT_TRUE(sent->waitFor("sent")) << sent->all() << m_relay.log();
  const std::string stored = std::string(SAL::File::getAppTempFolderUTF8().c_str()) + "photo.jpg";
  EXPECT_EQ("received " + stored, received->with("received")[0]);
  EXPECT_EQ(content, testsupport::readFile(stored));
  EXPECT_EQ("sent 52000", sent->with("sent")[0]);
  EXPECT_TRUE(received->with("aborted").empty() && sent->with("aborted").empty());

  const std::string output = dissect();
  EXPECT_NE(std::string::npos, output.find(relayPrefix)) << output;
  for (const char* range : {"1-10240/52000", "10241-20480/52000", "40961-51200/52000", "51201-52000/52000"})
    EXPECT_NE(std::string::npos, output.find(range)) << range << "\n" << output;
}

}  // namespace
