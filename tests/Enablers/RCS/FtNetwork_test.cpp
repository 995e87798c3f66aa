// File transfer through the network rather than between two managers:
// - over HTTP end to end: A and B registered at kamailio, each with its chat
//   enabler; A uploads to apache and its chat carries the file-info document
//   to B through kamailio; B's chat hands it to B's manager, B downloads the
//   file with the token, and B's "displayed" ends A's transfer;
// - store and forward with a silent sipp peer: the peer-to-peer INVITE is not
//   answered, and 20 s later a second INVITE goes to "ftPsiURI" (the same
//   sipp) under a new Call-ID with "*;+oddwyn" and the external-body part.
#include <fstream>
#include <iostream>
#include <regex>
#include <set>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/RCS/impl/RcsServicesApi.h"
#include "Enablers/RCS/impl/RcsServicesImpl.h"
#include "support/ExternalProgram.h"
#include "tests/Enablers/RCS/FileTransferPeersFixture.h"
#include "tests/Enablers/RCS/FtHttpPeers.h"

namespace {

using namespace fttest;
using SAL::aString;
using namespace SIP;

// What the facade hands the chat: its end's file-transfer manager.
class FtOnlyServices : public RCS::RcsServices {
 public:
  SAL::SmartPtr<RCS::Chat> getChat() override { return nullptr; }
  SAL::SmartPtr<RCS::GroupChat> getGroupChat() override { return nullptr; }
  SAL::SmartPtr<RCS::FileTransferManager> getFileTransfer() override { return fileTransfer; }
  SAL::SmartPtr<RCS::RcsLocationShare> getLocationShare() override { return nullptr; }
  SAL::SmartPtr<RCS::BlockedList> getBlockedList() override { return nullptr; }
  SAL::SmartPtr<RCS::EndUserConfirmationManager> getEndUserConfirmation() override { return nullptr; }
  void quit() override {}

  SAL::SmartPtr<RCS::FileTransferManager> fileTransfer;
};

// An xmllint --xpath answer for a document.
std::string xpath(const std::string& document, const std::string& expression) {
  testsupport::TempDir dir("ft-net-xpath");
  const std::string path = dir.write("doc.xml", document);
  std::string output;
  testsupport::runProgram({"xmllint", "--xpath", expression, path}, &output);
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return output;
}

// The body of the MIME part of a given content type in a message ("" when
// there is none).
std::string partBody(const std::string& message, const std::string& contentType) {
  const size_t at = message.find("Content-Type: " + contentType);
  if (at == std::string::npos) return "";
  const size_t start = message.find("\r\n\r\n", at);
  if (start == std::string::npos) return "";
  const size_t end = message.find("\r\n--", start + 4);
  return message.substr(start + 4, end == std::string::npos ? std::string::npos : end - start - 4);
}

class FtHttpThroughChat : public FileTransferPeers {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "A: " << a.listener->all() << "\nB: " << b.listener->all() << "\n"
                                << m_apache.describe();
    for (FtEnd* end : {&a, &b})
      if (end->chat) end->chat->setServices(nullptr);
    FileTransferPeers::TearDown();
  }
  void attachServices(FtEnd& end, SAL::SmartPtr<FtOnlyServices>& services) {
    services.attach(new FtOnlyServices);
    services->fileTransfer = end.ft.get();
    end.chat->setServices(services.get());
  }

  fthttptest::FtHttpApache m_apache;
  SAL::SmartPtr<FtOnlyServices> m_aServices, m_bServices;
};

TEST_F(FtHttpThroughChat, DocumentInChatThroughKamailioDownloadAndDisplayed) {
  ASSERT_TRUE(m_apache.start("alice", "secret"));
  SAL::ConfigurationStore::setInt("autAccept", 1);
  SAL::ConfigurationStore::setInt("Client.FtHttp", 1);
  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftHTTPCSURI]",
                                     m_apache.url("/cgi-bin/upload.py").c_str());
  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftHTTPCSUser]", "alice");
  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftHTTPCSPwd]", "secret");
  ASSERT_NO_FATAL_FAILURE(startNetwork(nullptr, true));
  attachServices(a, m_aServices);
  attachServices(b, m_bServices);
  a.ft->configureStandFw();
  ASSERT_TRUE(a.ft->isFtHttpAvailable());
  // B's FT-over-HTTP tag is known from OPTIONS.
  a.capabilities->setCachedCapabilities(bUri, RCS::FileTransferManagerImpl::kCapFtHttp |
                                                  RCS::FileTransferManagerImpl::kCapFtMsrp);
  const std::string path = source("doc.pdf", 20000, 39);

  RCS::FileTransferRecordPtr sent;
  a.ft->addFile(sent, aString(path.c_str()), bUri, 0, aString(), aString(), false);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(a.listener->wait("successful")) << m_apache.describe();
  EXPECT_EQ(1, a.listener->countPrefix("start deferred"));
  EXPECT_EQ(RCS::FileTransferSuccessfulNotRecv, sent->getState());
  const std::string dbA = a.ft->databasePath().c_str();
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"5"}}),
            queryRows(dbA, "SELECT flags FROM fileTransfers WHERE incoming=0;"));

  // The document went in A's chat: the first message, inside the INVITE
  // that kamailio relayed to B.
  ASSERT_TRUE(a.wire->waitSent("INVITE "));
  const std::string invite = a.wire->lastSent("INVITE ");
  EXPECT_NE(std::string::npos, invite.find("INVITE sip:+15550002@rcs.test")) << invite;
  const std::string document = partBody(invite, RCS::kFtHttpContentType);
  ASSERT_FALSE(document.empty()) << invite;
  EXPECT_EQ(RCS::kFtHttpNamespace, xpath(document, "namespace-uri(/*)"));
  EXPECT_EQ("doc.pdf", xpath(document, "string(//*[local-name()='file-info'][@type='file']/@filename)"));
  EXPECT_EQ(SIP::Mime::getContentTypeForFile("doc.pdf"),
            xpath(document, "string(//*[local-name()='file-info'][@type='file']/@mimetype)"));

  // B's chat handed it to B's manager: a deferred record from A.
  ASSERT_TRUE(b.listener->wait("incoming doc.pdf 20000 sip:+15550001@rcs.test")) << b.listener->all();
  RCS::FileTransferRecordPtr offered = b.listener->lastIncoming();
  ASSERT_TRUE(offered);
  const std::string imdn = sent->getImdnMessageId().c_str();
  EXPECT_EQ("up-doc.pdf-" + imdn, std::string(offered->getSessionId().c_str()));
  EXPECT_EQ(RCS::FileTransferDeferred, offered->getState());
  const std::string dbB = b.ft->databasePath().c_str();
  // The row is written once the listener took the offer.
  const std::vector<std::vector<std::string>> deferredRow{{"1", m_apache.url("/files/up-doc.pdf")}};
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return queryRows(dbB, "SELECT flags, external_url FROM fileTransfers WHERE incoming=1;") == deferredRow; },
      10000));

  ASSERT_TRUE(b.ft->downloadDeferredFile(offered->getSessionId(), offered->getRemoteUri(), aString(),
                                         offered->getExternalUrl(), offered->getImdnMessageId(), false));
  ASSERT_TRUE(b.listener->wait("successful")) << b.listener->all();
  EXPECT_EQ(testsupport::readFile(path), testsupport::readFile(offered->getFilePath().c_str()));
  EXPECT_EQ(0u, std::string(offered->getFilePath().c_str()).find(tempFolder())) << offered->getFilePath().c_str();
  // apache writes its access log after the answer has gone.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        return m_apache.accessLog().find("GET /files/up-doc.pdf?token=" + imdn + " HTTP/1.1 200") != std::string::npos;
      },
      10000))
      << m_apache.accessLog();
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return queryRows(dbB, "SELECT 1 FROM fileTransfers WHERE incoming=1;").empty(); }, 10000));

  // B's "displayed" travels back through the chat and ends A's transfer.
  ASSERT_TRUE(a.listener->wait("successful", 2)) << a.listener->all();
  EXPECT_EQ(RCS::FileTransferSuccessful, sent->getState());
  EXPECT_TRUE(queryRows(dbA, "SELECT 1 FROM fileTransfers WHERE incoming=0;").empty());
}

// ------------------------------------------------------------ store and forward

// Takes every INVITE with a 100 and never answers it.
// Starts `sipp` with the scenario file on a free UDP port, `extra` after its
// own arguments: the port, or 0 when it did not start.
int startSipp(testsupport::ExternalProgram& sipp, const std::string& scenario, const std::vector<std::string>& extra) {
  return sipp.startWithPort(
      [&](int p) {
        std::vector<std::string> args{"sipp", "-sf", scenario, "-i", "127.0.0.1", "-p", std::to_string(p)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
      },
      [&](int p) { return testsupport::processHoldsUdpPort(sipp.pid(), p); }, testsupport::PORT_UDP);
}

// The arguments that have `sipp` play its scenario once towards A's port.
std::vector<std::string> onceTo(int port) { return {"-m", "1", "-nostdin", "127.0.0.1:" + std::to_string(port)}; }

const char* const kSilentPeer = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="silent">
  <recv request="INVITE"/>
  <send><![CDATA[
SIP/2.0 100 Trying
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <pause milliseconds="120000"/>
</scenario>
)";

class FtStoreAndForwardSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    SAL::ConfigurationStore::setString("ftPsiURI", "sip:ft-store@rcs.test");
    SAL::ConfigurationStore::setString("ftRootUrl", "http://ft.rcs.test/store/");
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
  }
  void TearDown() override {
    if (HasFailure() && a.wire)
      for (const auto& packet : a.wire->packets())
        std::cerr << (packet.outgoing ? ">> " : "<< ") << packet.text.substr(0, 2000) << "\n";
    a.stop();
    MediaSessionTrackerImpl::releaseInstance();
    m_sipp.stop();
    SAL::ConfigurationStore::clear();
  }
  // True once the peer has taken A's offer (its 100 came back).
  bool waitOfferTaken() {
    return testsupport::waitUntil(
        [&] {
          for (const auto& packet : a.wire->packets())
            if (!packet.outgoing && packet.text.rfind("SIP/2.0 100", 0) == 0) return true;
          return false;
        },
        15000);
  }
  // The INVITEs sent, one per Call-ID (a slow peer sees retransmissions).
  std::vector<std::string> sentInvites() {
    std::vector<std::string> out;
    std::set<std::string> callIds;
    for (const auto& packet : a.wire->packets())
      if (packet.outgoing && packet.text.rfind("INVITE ", 0) == 0 && callIds.insert(header(packet.text, "Call-ID")).second)
        out.push_back(packet.text);
    return out;
  }
  static std::string header(const std::string& message, const std::string& name) {
    std::smatch match;
    if (std::regex_search(message, match, std::regex("\r\n" + name + ": ([^\r]*)\r\n"))) return match[1].str();
    return "";
  }

  testsupport::TempDir m_root{"ft-standfw"};
  testsupport::TempDir m_files{"ft-standfw-files"};
  testsupport::ExternalProgram m_sipp;
  FtEnd a;
  const Uri bUri = SipUri("sip:+15550002@rcs.test");
};

TEST_F(FtStoreAndForwardSipp, UnansweredOfferGoesToTheServiceTwentySecondsLater) {
  ASSERT_TRUE(a.start("+15550001"));
  const std::string scenario = m_sipp.dir().file("silent.xml");
  std::ofstream(scenario) << kSilentPeer;
  const int port = startSipp(m_sipp, scenario, {"-nostdin"});
  ASSERT_GT(port, 0) << m_sipp.describe();
  ASSERT_TRUE(a.stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d", port))));
  // The peer can take files through the network's store.
  a.capabilities->setCachedCapabilities(bUri, RCS::FileTransferManagerImpl::kCapFtMsrp |
                                                  RCS::FileTransferManagerImpl::kCapStoreAndForward);
  const std::string path = m_files.write("photo.jpg", randomBytes(4096, 5));

  RCS::FileTransferRecordPtr sent;
  a.ft->addFile(sent, aString(path.c_str()), bUri, 0, aString(), aString(), false);
  ASSERT_TRUE(sent);
  EXPECT_EQ(1, a.listener->countPrefix("start"));
  // The offer is taken (100) and left unanswered; its "EXPIRY" was armed
  // when it was sent.
  ASSERT_TRUE(waitOfferTaken()) << m_sipp.describe();
  std::vector<std::string> invites = sentInvites();
  ASSERT_EQ(1u, invites.size());
  const std::string first = invites[0];
  EXPECT_EQ(0u, first.find("INVITE sip:+15550002@rcs.test")) << first;
  EXPECT_EQ("*;+oddwyn", header(first, "Accept-Contact")) << first;
  const std::string external = "Content-Type: message/external-body; access-type=\"URL\"; "
                               "URL=\"http://ft.rcs.test/store/photo";
  EXPECT_NE(std::string::npos, first.find(external)) << first;

  a.timers->fireDueTimers(1000000 + 19999);
  EXPECT_EQ(1u, sentInvites().size());
  EXPECT_EQ(0, a.listener->countPrefix("start deferred"));
  a.timers->fireDueTimers(1000000 + 20000);
  ASSERT_TRUE(testsupport::waitUntil([&] { return sentInvites().size() >= 2; }, 10000)) << a.listener->all();
  invites = sentInvites();
  ASSERT_EQ(2u, invites.size());
  const std::string second = invites[1];
  EXPECT_EQ(0u, second.find("INVITE sip:ft-store@rcs.test")) << second;
  EXPECT_FALSE(header(second, "Call-ID").empty());
  EXPECT_NE(header(first, "Call-ID"), header(second, "Call-ID"));
  EXPECT_EQ("*;+oddwyn", header(second, "Accept-Contact")) << second;
  // The same link under "ftRootUrl" as in the first offer.
  const size_t at = first.find(external);
  ASSERT_NE(std::string::npos, at);
  const std::string link = first.substr(at, first.find("\r\n", at) - at);
  EXPECT_TRUE(std::regex_search(link, std::regex("URL=\"http://ft\\.rcs\\.test/store/photo__[a-zA-Z0-9]{8}\\.jpg\"$")))
      << link;
  EXPECT_NE(std::string::npos, second.find(link)) << second;
  EXPECT_EQ(1, a.listener->countPrefix("start deferred"));
  EXPECT_TRUE(sent->isStoreAndForward());
}


// A sipp peer's file INVITE to the client under test: a push whose SDP
// carries the file-selector and file-transfer-id given, then the MIME parts
// given (each beginning with its head) after the SDP part.
std::string fileOfferScenario(const std::string& selector, const std::string& transferId,
                              const std::string& parts) {
  return std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="file offer">
  <send><![CDATA[
INVITE sip:+15550001@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:+15550002@rcs.test>;tag=[pid]s[call_number]
To: <sip:+15550001@rcs.test>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:store@[local_ip]:[local_port]>;+g.oma.sip-im
Accept-Contact: *;+g.oma.sip-im
Max-Forwards: 70
Content-Type: multipart/mixed;boundary=b0undary
Content-Length: [len]

--b0undary
Content-Type: application/sdp

v=0
o=- 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=message 7777 TCP/MSRP *
a=accept-types:image/jpeg
a=path:msrp://[local_ip]:7777/store1;tcp
a=file-selector:)") + selector + R"(
a=file-transfer-id:)" + transferId + R"(
a=sendonly
a=setup:active
)" + parts + R"(
--b0undary--
]]></send>
  <pause milliseconds="120000"/>
</scenario>
)";
}

// An offer from the network's store: a sipp peer sends B a file INVITE that
// carries the external-body link and the CPIM part with the message id. The
// CPIM "NS" header binds the IMDN namespace to a prefix of the sender's
// choosing: the id is read under that prefix as under "imdn".
std::string storedOfferScenario(const std::string& prefix, const std::string& messageId) {
  const std::string cpim = "From: <sip:anonymous@anonymous.invalid>\n"
                           "To: <sip:anonymous@anonymous.invalid>\n"
                           "NS: " + prefix + " <urn:ietf:params:imdn>\n" +
                           prefix + ".Message-ID: " + messageId + "\n"
                           "DateTime: 2026-12-17T10:00:00.000+01:00\n" +
                           prefix + ".Disposition-Notification: negative-delivery, positive-delivery\n";
  return fileOfferScenario("name:\"photo.jpg\" type:image/jpeg size:4096", "store" + messageId,
                           "\n--b0undary\n"
                           "Content-Type: message/external-body; access-type=\"URL\"; "
                           "URL=\"http://ft.rcs.test/store/photo.jpg\"\n"
                           "\n--b0undary\n"
                           "Content-Type: message/cpim\n\n" +
                               cpim);
}

TEST_F(FtStoreAndForwardSipp, StoredOfferKeepsItsMessageIdUnderAnyImdnPrefix) {
  ASSERT_TRUE(a.start("+15550001"));
  const int ourPort = a.stack->getLocalPort();
  const std::pair<std::string, std::string> cases[] = {{"imdn", "Kq1"}, {"foo", "Kq2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    a.listener->clearRecords();
    const std::string scenario = m_sipp.dir().file("stored-" + c.first + ".xml");
    std::ofstream(scenario) << storedOfferScenario(c.first, c.second);
    const int port = startSipp(m_sipp, scenario, onceTo(ourPort));
    ASSERT_GT(port, 0) << m_sipp.describe();
    ASSERT_TRUE(testsupport::waitUntil([&] { return bool(a.listener->lastIncoming()); }, 15000))
        << a.listener->all() << m_sipp.describe();
    const RCS::FileTransferRecordPtr offered = a.listener->lastIncoming();
    EXPECT_TRUE(offered->isStoreAndForward());
    EXPECT_EQ("http://ft.rcs.test/store/photo.jpg", std::string(offered->getExternalUrl().getUriText().c_str()));
    EXPECT_EQ(c.second, std::string(offered->getImdnMessageId().c_str()));
    m_sipp.stop();
  }
}

// The size of an offered file is the size its offer gives, whatever file of
// this device its name would name as a path: a name of a local file (given
// whole, or as the working folder would resolve it) never lends its size to
// the offer, which the size limits and the free-space check read.
TEST_F(FtStoreAndForwardSipp, OfferedSizeIsTheOffersWhateverLocalFileTheNameNames) {
  ASSERT_TRUE(a.start("+15550001"));
  const int ourPort = a.stack->getLocalPort();
  const std::string local = m_files.write("local.bin", std::string(123, 'x'));
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  const std::string relative = std::string("./") + SAL::File::getFileName(local.c_str());
  ASSERT_EQ(0, ::chdir(m_files.path().c_str()));
  const std::string names[] = {local, relative};
  int n = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ++n;
    a.listener->clearRecords();
    const std::string scenario = m_sipp.dir().file("offer" + std::to_string(n) + ".xml");
    std::ofstream(scenario) << fileOfferScenario("name:\"" + name + "\" type:application/octet-stream size:4096",
                                                 "plain" + std::to_string(n), "");
    const int port = startSipp(m_sipp, scenario, onceTo(ourPort));
    EXPECT_GT(port, 0) << m_sipp.describe();
    EXPECT_TRUE(testsupport::waitUntil([&] { return bool(a.listener->lastIncoming()); }, 15000))
        << a.listener->all() << m_sipp.describe();
    if (const RCS::FileTransferRecordPtr offered = a.listener->lastIncoming()) {
      EXPECT_EQ(4096u, offered->getFileSize());
      a.ft->rejectTransfer(offered->getSessionId());
    }
    m_sipp.stop();
  }
  ASSERT_EQ(0, ::chdir(cwd));
}

// Both sides offering one file at once (each resuming the same transfer)
// is a clash between the two parties of that transfer: an offer from one
// contact whose file-transfer-id happens to be that of the file going to
// another contact leaves that file going (neither cancelled nor silently
// dropped from its turn).
TEST_F(FtStoreAndForwardSipp, OfferFromAnotherContactWithTheSameTransferIdLeavesTheOutgoingFile) {
  ASSERT_TRUE(a.start("+15550001"));
  const std::string silent = m_sipp.dir().file("silent.xml");
  std::ofstream(silent) << kSilentPeer;
  const int proxyPort = startSipp(m_sipp, silent, {"-nostdin"});
  ASSERT_GT(proxyPort, 0) << m_sipp.describe();
  ASSERT_TRUE(a.stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d", proxyPort))));
  // A's file to C waits for C's answer.
  const std::string path = m_files.write("photo.jpg", randomBytes(4096, 6));
  RCS::FileTransferRecordPtr toC;
  a.ft->addFile(toC, aString(path.c_str()), SipUri("sip:+15550003@rcs.test"), 0, aString(), aString(), false);
  ASSERT_TRUE(toC);
  ASSERT_TRUE(waitOfferTaken()) << m_sipp.describe();
  const std::string transferId = toC->getFileTransferId().c_str();
  ASSERT_FALSE(transferId.empty());

  // B (+15550002) offers A a file under the same file-transfer-id.
  testsupport::ExternalProgram offerer;
  const std::string scenario = offerer.dir().file("offer.xml");
  std::ofstream(scenario) << fileOfferScenario("name:\"other.jpg\" type:image/jpeg size:4096", transferId, "");
  const int ourPort = a.stack->getLocalPort();
  const int port = startSipp(offerer, scenario, onceTo(ourPort));
  ASSERT_GT(port, 0) << offerer.describe();
  ASSERT_TRUE(testsupport::waitUntil([&] { return bool(a.listener->lastIncoming()); }, 15000))
      << a.listener->all() << offerer.describe();
  EXPECT_EQ("incoming other.jpg 4096 sip:+15550002@rcs.test", a.listener->with("incoming").back());
  // (The offering sipp, whose scenario expects no answer, cancels its offer
  // once A answers it: the one transfer end A is told.)
  EXPECT_EQ(0, a.wire->sent("CANCEL ")) << a.listener->all();
  EXPECT_EQ(RCS::FileTransferPending, toC->getState());
  EXPECT_EQ(0, toC->getFailReason());
  // A's file to C still holds its turn: a second file to C waits behind it.
  RCS::FileTransferRecordPtr next;
  a.ft->addFile(next, aString(path.c_str()), SipUri("sip:+15550003@rcs.test"), 0, aString(), aString(), false);
  ASSERT_TRUE(next);
  EXPECT_EQ(RCS::FileTransferQueued, next->getState());
  offerer.stop();
}

// A file offered by a contact the user blocked, whom the network asserts in
// another form (a tel URI) than the client gives the numbers of the block
// list: refused with 603 and never offered to the user. B is a whole set of
// services on its client (the facade's block list and file transfer); a
// sipp peer sends the offer straight to B's stack.
class FtBlockedThroughFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    RcseStack::StoreIMSI("001010000000001");
  }
  void TearDown() override {
    if (HasFailure() && m_wire)
      for (const auto& packet : m_wire->packets())
        std::cerr << (packet.outgoing ? ">> " : "<< ") << packet.text.substr(0, 2000) << "\n";
    m_sipp.stop();
    if (m_services) m_services->quit();
    m_services.clear();
    if (m_msrp) m_msrp->quit();
    m_msrp.clear();
    if (m_client) m_client->quit();
    m_client.clear();
    if (m_timers) {
      m_timers->fireDueTimers(m_timers->now() + 60000);
      m_timers->quit();
    }
    MediaSessionTrackerImpl::releaseInstance();
    SAL::ConfigurationStore::clear();
  }
  bool startB() {
    m_timers = SAL::TimerManager::createVirtual(1000000);
    m_client = SIP::SIPClientImpl::create("001010000000001", m_timers.get());
    if (!m_client) return false;
    SAL::SmartPtr<SIP::SIPStack> stack = m_client->getStack();
    m_wire.attach(new mediatest::WireRecorder(0));
    dynamic_cast<SIP::SIPStackImpl*>(stack.get())->setPacketTrace(m_wire.get());
    if (!stack->initializeTransport(0, 5, 0, 0)) return false;
    m_wire->setOwnPort(stack->getLocalPort());
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    SAL::SmartPtr<SIP::SIPStackIdentity> identity = stack->createIdentity(SIP::SipUri("sip:+15550002@rcs.test"));
    identity->setRegistered(true);
    stack->setDefaultIdentityUri(identity->getUri());
    m_client->setIdentity(identity);
    SIP::MSRPDialogManager::create(m_msrp, stack.get(), nullptr, identity.get());
    new RCS::RcsServicesImpl(m_services, m_client.get(), m_msrp.get());
    if (!m_services || !m_services->getFileTransfer() || !m_services->getBlockedList()) return false;
    m_listener.attach(new RecordingFtListener);
    m_services->getFileTransfer()->setListener(m_listener.get());
    return true;
  }

  testsupport::TempDir m_root{"ft-blocked-facade"};
  testsupport::ExternalProgram m_sipp;
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<SIP::SIPClient> m_client;
  SAL::SmartPtr<SIP::MSRPDialogManager> m_msrp;
  SAL::SmartPtr<mediatest::WireRecorder> m_wire;
  SAL::SmartPtr<RCS::RcsServicesImpl> m_services;
  SAL::SmartPtr<RecordingFtListener> m_listener;
};

TEST_F(FtBlockedThroughFacade, FileFromABlockedContactAssertedAsTelUriIsRefused) {
  ASSERT_TRUE(startB());
  // As the block command adds a number: formatted by the client.
  ASSERT_TRUE(m_services->getBlockedList()->addToList(m_client->formatSipUriFromPhoneNumber("+15550001")));
  const std::string scenario = m_sipp.dir().file("blocked-offer.xml");
  std::ofstream(scenario) << R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="offer from a blocked contact">
  <send><![CDATA[
INVITE sip:+15550002@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:+15550001@rcs.test>;tag=[pid]b[call_number]
To: <sip:+15550002@rcs.test>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:+15550001@[local_ip]:[local_port]>;+g.oma.sip-im
P-Asserted-Identity: <tel:+15550001>
Accept-Contact: *;+g.oma.sip-im
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=- 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=message 7777 TCP/MSRP *
a=accept-types:image/jpeg
a=path:msrp://[local_ip]:7777/blocked1;tcp
a=file-selector:name:"photo.jpg" type:image/jpeg size:4096
a=file-transfer-id:blocked1
a=sendonly
a=setup:active
]]></send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="603" timeout="15000"/>
  <send><![CDATA[
ACK sip:+15550002@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:+15550001@rcs.test>;tag=[pid]b[call_number]
To: <sip:+15550002@rcs.test>[peer_tag_param]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
</scenario>
)";
  const int ourPort = m_client->getStack()->getLocalPort();
  const int port = startSipp(m_sipp, scenario, onceTo(ourPort));
  ASSERT_GT(port, 0) << m_sipp.describe();
  EXPECT_EQ(m_sipp.wait(30000), 0) << m_sipp.describe() << m_listener->all();
  // The refusal goes out before the listener is told: sipp can have ended
  // before the stack's thread reports the failure.
  EXPECT_TRUE(m_listener->wait("failed 10")) << m_listener->all();
  EXPECT_EQ(0, m_listener->countPrefix("incoming")) << m_listener->all();
  EXPECT_EQ(1, m_listener->countPrefix("failed 10")) << m_listener->all();
}

}  // namespace
