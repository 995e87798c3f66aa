// File transfer over HTTP: the upload (digest challenge, streamed multipart
// body, retries, the file-info document) against apache2 with a python3 CGI
// and against a scripted python3 server; the progressive download (Range
// resume against apache's static files, a 206 from the wrong byte, retries);
// the manager's side (file-info documents in chat, the database rows, the
// deferred download with its token, "displayed", thumbnails, link expiry on
// the virtual clock); quit racing upload and download events.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/RCS/impl/FileProgressiveDownload.h"
#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "Enablers/RCS/impl/FtHttpUploader.h"
#include "Platform/DataRoot.h"
#include "SAL/OS/File.h"
#include "SAL/OS/Time.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Protocols/HTTPTransport.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/CpimMessage.h"
#include "SIP/Types/Imdn.h"
#include "SIP/Types/Multipart.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "support/DigestPeer.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/SqliteRows.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "tests/Enablers/Client/FakeCapabilities.h"
#include "tests/Enablers/RCS/FtHttpPeers.h"

namespace {

using SAL::aString;
using namespace SIP;
using fthttptest::FtHttpApache;
using fthttptest::FtHttpScript;

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = char(random());
  return out;
}

std::vector<std::vector<std::string>> queryRows(const std::string& path, const std::string& sql) {
  return testsupport::sqliteRows(path, sql);
}

// An xmllint --xpath answer for a document.
std::string xpath(const std::string& document, const std::string& expression) {
  testsupport::TempDir dir("ft-xpath");
  const std::string path = dir.write("doc.xml", document);
  std::string output;
  testsupport::runProgram({"xmllint", "--xpath", expression, path}, &output);
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return output;
}

// Events as texts, waited for by prefix.
class Events {
 public:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(e);
  }
  int count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const auto& x : m_events) n += x.rfind(prefix, 0) == 0;
    return n;
  }
  bool wait(const std::string& prefix, int n = 1, int ms = 30000) {
    return testsupport::waitUntil([&] { return count(prefix) >= n; }, ms);
  }
  std::string last(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_events.rbegin(); it != m_events.rend(); ++it)
      if (it->rfind(prefix, 0) == 0) return *it;
    return "";
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string s;
    for (const auto& x : m_events) s += x + "; ";
    return s;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

class UploadEvents : public RCS::FtHttpUploadListener, public Events {
 public:
  void onUploadFailed(const aString& id, int32_t code) override {
    add("failed " + std::string(id.c_str()) + " " + std::to_string(code));
  }
  void onUploadStart(const aString& id) override { add("start " + std::string(id.c_str())); }
  void onUploadProgress(const aString&, uint64_t bytes, uint64_t size) override {
    add("progress " + std::to_string(bytes) + "/" + std::to_string(size));
  }
  void onUploadCompleted(const aString& id) override { add("completed " + std::string(id.c_str())); }
};

class FtEvents : public RCS::FileTransferListener, public RCS::FtHttpDownloadListener, public Events {
 public:
  bool onIncomingFT(const RCS::FileTransferRecordPtr& record) override {
    add("incoming " + std::string(record->getSessionId().c_str()));
    std::lock_guard<std::mutex> lock(m_recordLock);
    m_last = record;
    return true;
  }
  bool onIncomingGroupFT(const RCS::FileTransferRecordPtr&) override { return false; }
  void onFTStart(const RCS::FileTransferRecordPtr&) override { add("start"); }
  void onFTStartDeferred(const RCS::FileTransferRecordPtr&) override { add("start deferred"); }
  void onFTEstablished(const RCS::FileTransferRecordPtr&) override { add("established"); }
  void onFTProgress(const RCS::FileTransferRecordPtr&, uint64_t bytes) override {
    add("progress " + std::to_string(bytes));
  }
  void onFTSuccessful(const RCS::FileTransferRecordPtr& record) override {
    add("successful " + std::string(record->getSessionId().c_str()));
  }
  void onFTFailed(const RCS::FileTransferRecordPtr&, int32_t reason) override {
    add("failed " + std::to_string(reason));
  }
  void onFTDeferredAvailable(const RCS::FileTransferRecordPtr&) override { add("deferred"); }
  void onThumbLoaded(const RCS::FileTransferRecordPtr& record) override {
    add("thumb " + std::to_string(record->getThumbnail().getLength()));
  }
  void onThumbLoadFailed(const RCS::FileTransferRecordPtr&) override { add("thumb failed"); }
  bool onIncomingFTPull(const RCS::FileTransferRecordPtr&) override { return false; }
  void onDownloadCompleted(const aString& id) override { add("download ended " + std::string(id.c_str())); }
  RCS::FileTransferRecordPtr last() {
    std::lock_guard<std::mutex> lock(m_recordLock);
    return m_last;
  }

 private:
  std::mutex m_recordLock;
  RCS::FileTransferRecordPtr m_last;
};

class FakeImdnSender : public RCS::ImdnSender, public Events {
 public:
  void sendImdn(const SIP::Uri& remote, const char* instance, const SIP::CPIMMessage& cpim) override {
    aString id;
    const SIP::ImdnDisposition disposition = SIP::IMDN::parseImdnNotification(cpim, id);
    add("imdn " + std::string(remote.getAddress(true).c_str()) + " " + (instance ? instance : "") + " " +
        std::to_string(disposition) + " " + id.c_str());
  }
};

// The one-to-one chat as far as file transfer over HTTP uses it: the
// file-info document is kept, an id is answered.
class FakeChat : public RCS::Chat, public RCS::ImdnSender, public Events {
 public:
  void quit() override {}
  void setListener(RCS::ChatListener*) override {}
  aString sendMessage(aString& messageId, const SIP::Uri& remote, const SIP::SimpleMessage& message, uint32_t*,
                      uint32_t*, const char* requestedId) override {
    messageId = requestedId ? requestedId : "chat-id";
    {
      std::lock_guard<std::mutex> lock(m_docLock);
      m_type = message.getHeader("Content-Type").c_str();
      m_document = message.getDecodedBody().c_str();
    }
    add("message " + std::string(remote.getAddress(true).c_str()) + " " + messageId.c_str());
    return messageId;
  }
  int32_t setReceivedMessageDisposition(const SIP::Uri&, const char*, uint32_t) override { return 0; }
  void setIsComposing(const SIP::Uri&, bool) override {}
  void chatOpened(const SIP::Uri&) override {}
  void endChat(const SIP::Uri&, bool) override {}
  bool cancelQueuedMessage(const SIP::Uri&, const char*) override { return false; }
  bool getBlockedList(SAL::Array<SIP::Uri>&) override { return false; }
  bool getChatList(SAL::Array<SIP::Uri>&) override { return false; }
  bool isBlocked(const SIP::Uri&) override { return false; }
  bool addToBlockedList(const SIP::Uri&) override { return false; }
  bool removeFromBlockedList(const SIP::Uri&) override { return false; }
  bool extendToRcsGroupChat(aString&, const SIP::Uri&, const SAL::Array<SIP::Uri>&, const char*) override {
    return false;
  }
  void setServices(RCS::RcsServices*) override {}
  bool isContentTypeAccepted(const SIP::Uri&, const char*) override { return true; }
  void sendImdn(const SIP::Uri& remote, const char*, const SIP::CPIMMessage& cpim) override {
    aString id;
    const SIP::ImdnDisposition disposition = SIP::IMDN::parseImdnNotification(cpim, id);
    add("imdn " + std::string(remote.getAddress(true).c_str()) + " " + std::to_string(disposition) + " " + id.c_str());
  }
  std::string document() {
    std::lock_guard<std::mutex> lock(m_docLock);
    return m_document;
  }
  std::string type() {
    std::lock_guard<std::mutex> lock(m_docLock);
    return m_type;
  }

 private:
  std::mutex m_docLock;
  std::string m_document, m_type;
};

// The CPIM wrapper of a file-info document as a chat delivers it.
SIP::CPIMMessage cpimFor(const std::string& document, const char* messageId, SIP::SimpleMessage& content) {
  content.clear();
  content.setHeader("Content-Type", RCS::kFtHttpContentType);
  content.setBody(aString(document.c_str()), true);
  SIP::CPIMMessage cpim;
  cpim.setFrom("<sip:+15550001@rcs.test>");
  cpim.setTo("<sip:+15550002@rcs.test>");
  SIP::IMDN::addNamespaceHeader(cpim);
  cpim.setHeader("imdn.Message-ID", messageId);
  SIP::IMDN::setDateTime(cpim, 1000000);
  cpim.setHeader("imdn.Disposition-Notification", "positive-delivery, display");
  return cpim;
}

// ============================================================ uploads

class FtHttpUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    m_events.attach(new UploadEvents);
  }
  void TearDown() override {
    if (m_uploader) m_uploader->quit();
    m_uploader.clear();
    if (m_timers) m_timers->quit();
    SAL::ConfigurationStore::clear();
  }
  void make(SAL::TimerManager* timers, const std::string& url, const char* user = "alice",
            const char* password = "secret") {
    if (m_uploader) m_uploader->quit();
    m_uploader.attach(new RCS::FtHttpUploader(timers, RCS::kClientRegistered));
    m_uploader->configure(HttpUri(url.c_str()), aString(user), aString(password));
    m_uploader->setHandler(m_events.get());
  }

  testsupport::TempDir m_files{"ft-upload"};
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<UploadEvents> m_events;
  SAL::SmartPtr<RCS::FtHttpUploader> m_uploader;
};

// The empty POST is challenged, the multipart POST carries a Digest answer,
// the CGI stores the file and the answer becomes the patched document.
TEST_F(FtHttpUpload, DigestUploadToApacheGivesThePatchedFileInfoDocument) {
  FtHttpApache apache;
  ASSERT_TRUE(apache.start("alice", "secret"));
  m_timers.attach(new SAL::TimerManager());
  const std::string bytes = randomBytes(5000, 7), thumb = randomBytes(1536, 8);
  const std::string path = m_files.write("doc.pdf", bytes);
  make(m_timers.get(), apache.url("/cgi-bin/upload.py"));
  m_uploader->beginUpload(aString(thumb.data(), int(thumb.size())), aString(path.c_str()), aString("t1"));
  ASSERT_TRUE(m_events->wait("completed t1")) << m_events->all() << apache.describe();
  EXPECT_EQ(1, m_events->count("start t1"));
  EXPECT_EQ("progress 5000/5000", m_events->last("progress"));
  EXPECT_EQ(bytes, testsupport::readFile(apache.filePath("up-doc.pdf")));
  EXPECT_EQ(thumb, testsupport::readFile(apache.filePath("thumb-doc.pdf")));
  // apache writes its access log after the answer has gone.
  const std::regex answered("\nPOST /cgi-bin/upload.py HTTP/1.1 200 [0-9]+ -\n");
  EXPECT_TRUE(testsupport::waitUntil([&] { return std::regex_search(apache.accessLog(), answered); }, 10000))
      << apache.accessLog();
  const std::string log = apache.accessLog();
  EXPECT_TRUE(std::regex_search(log, std::regex("^POST /cgi-bin/upload.py HTTP/1.1 401 0 -\n"))) << log;
  const std::string cgi = apache.cgiLog();
  EXPECT_TRUE(std::regex_search(
      cgi, std::regex("auth=Digest user=alice type=multipart/form-data; boundary=-------[a-zA-Z0-9]{8} ")))
      << cgi;
  const SIP::SimpleMessage summary = m_uploader->getSummaryMessage();
  EXPECT_STREQ(RCS::kFtHttpContentType, summary.getHeader("Content-Type").c_str());
  const std::string document = summary.getDecodedBody().c_str();
  EXPECT_EQ(RCS::kFtHttpNamespace, xpath(document, "namespace-uri(/*)"));
  EXPECT_EQ("doc.pdf", xpath(document, "string(//*[local-name()='file-info'][@type='file']/@filename)"));
  EXPECT_EQ(SIP::Mime::getContentTypeForFile("doc.pdf"),
            xpath(document, "string(//*[local-name()='file-info'][@type='file']/@mimetype)"));
  EXPECT_EQ("image/jpeg", xpath(document, "string(//*[local-name()='file-info'][@type='thumbnail']/@mimetype)"));
  EXPECT_EQ(RCS::FtHttpUploader::StateCompleted, m_uploader->getState());
}

// A 503 with Retry-After 1 to the challenge request waits 3 s; a 204 lets
// the upload go without Authorization; without tid and thumbnail the body
// is the file part and the end part, as long as its Content-Length says;
// a quote in the local name goes as "_".
TEST_F(FtHttpUpload, RetryAfterAndNoChallengeWith204) {
  FtHttpScript server;
  const std::string doc = "<file><file-info type=\"file\"><file-size>3</file-size><file-name>a b.txt</file-name>"
                          "<data url=\"http://x/y\"/></file-info></file>";
  server.answer("/up", 1, "HTTP/1.1 503 Busy\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n");
  server.answer("/up", 2, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  server.answer("/up", 3, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc);
  ASSERT_GT(server.start(), 0);
  m_timers = SAL::TimerManager::createVirtual(1000000);
  const std::string path = m_files.write("q\"x.txt", "abc");
  make(m_timers.get(), server.url("/up"));
  m_uploader->beginUpload(aString(), aString(path.c_str()), aString("t2"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_uploader->getRetryCount() == 1; }, 15000)) << server.describe();
  m_timers->fireDueTimers(1000000 + 2999);
  EXPECT_EQ(1, server.requestCount());
  m_timers->fireDueTimers(1000000 + 3000);
  ASSERT_TRUE(m_events->wait("completed t2", 1, 15000)) << m_events->all() << server.describe();
  ASSERT_EQ(3, server.requestCount());
  const std::string upload = server.request(3);
  EXPECT_EQ(std::string::npos, upload.find("Authorization")) << upload;
  const std::string boundary = m_uploader->getBoundary().c_str();
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"File\"; filename=\"q_x.txt\"\r\nContent-Type: " +
                           SIP::Mime::getContentTypeForFile("x.txt") + "\r\n\r\nabc\r\n--" + boundary + "--\r\n";
  ASSERT_NE(std::string::npos, upload.find("\r\n\r\n")) << upload;
  EXPECT_EQ(body, upload.substr(upload.find("\r\n\r\n") + 4));
  EXPECT_NE(std::string::npos, upload.find("Content-Length: " + std::to_string(body.size()) + "\r\n")) << upload;
  // A file-name child keeps the name out of the attributes.
  const std::string document = m_uploader->getSummaryMessage().getDecodedBody().c_str();
  EXPECT_EQ("", xpath(document, "string(//*[local-name()='file-info']/@filename)"));
}

// Answers that end the upload: a document that is not <file> at once, and
// failing challenge requests after the fourth attempt (3 s apart).
TEST_F(FtHttpUpload, WrongDocumentFailsAtOnceAndTheFourthFailedAttemptEndsIt) {
  FtHttpScript server;
  server.answer("/wrong", 1, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  server.answer("/wrong", 2, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n<foo/>");
  server.answer("/busy", 1, "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n");
  ASSERT_GT(server.start(), 0);
  m_timers = SAL::TimerManager::createVirtual(1000000);
  const std::string path = m_files.write("f.bin", randomBytes(100, 3));
  make(m_timers.get(), server.url("/wrong"));
  m_uploader->beginUpload(aString(), aString(path.c_str()), aString("w"));
  ASSERT_TRUE(m_events->wait("failed w 8", 1, 15000)) << m_events->all();
  EXPECT_EQ(0, m_uploader->getRetryCount());
  EXPECT_EQ(2, server.requestCount());

  make(m_timers.get(), server.url("/busy"));
  m_uploader->beginUpload(aString(), aString(path.c_str()), aString("b"));
  int64_t now = 1000000;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_uploader->getRetryCount() == attempt; }, 15000));
    now += 3000;
    m_timers->fireDueTimers(now);
  }
  ASSERT_TRUE(m_events->wait("failed b 8", 1, 15000)) << m_events->all();
  EXPECT_EQ(2 + 4, server.requestCount());
  // A cancel after the end is ignored.
  m_uploader->sendAbortedCallback();
  EXPECT_EQ(1, m_events->count("failed b"));
}

// A server's file-info document under a prefix of its own is the same
// document: the upload completes and the summary is the patched document in
// the file-info namespace, with the link's validity read (elements of
// another namespace are not taken for it). Another root under the prefix
// still fails at once.
TEST_F(FtHttpUpload, FileInfoAnswerUnderAPrefixIsReadByItsNamespace) {
  struct Case {
    std::string document;
    bool completes;
  };
  const Case cases[] = {
      {"<x:file xmlns:x=\"urn:gsma:params:xml:ns:rcs:rcs:fthttp\"><x:file-info type=\"file\">"
       "<x:file-size>3</x:file-size><x:data url=\"http://x/y\" until=\"2030-01-01T00:00:00Z\"/></x:file-info>"
       "<x:file-info type=\"thumbnail\"><x:file-size>1</x:file-size><x:data url=\"http://x/t\"/></x:file-info>"
       "</x:file>",
       true},
      {"<x:file xmlns:x=\"urn:gsma:params:xml:ns:rcs:rcs:fthttp\" xmlns=\"urn:example:other\">"
       "<file-info type=\"file\"><data url=\"http://other/z\" until=\"2031-01-01T00:00:00Z\"/></file-info>"
       "<x:file-info type=\"file\"><x:file-size>3</x:file-size>"
       "<x:data url=\"http://x/y\" until=\"2030-01-01T00:00:00Z\"/></x:file-info>"
       "<x:file-info type=\"thumbnail\"><x:data url=\"http://x/t\"/></x:file-info></x:file>",
       true},
      {"<x:info xmlns:x=\"urn:gsma:params:xml:ns:rcs:rcs:fthttp\"><x:file-info type=\"file\">"
       "<x:file-size>3</x:file-size><x:data url=\"http://x/y\"/></x:file-info></x:info>",
       false},
  };
  m_timers = SAL::TimerManager::createVirtual(1000000);
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "/p" + std::to_string(++n), id = "p" + std::to_string(n);
    FtHttpScript server;
    server.answer(path, 1, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    server.answer(path, 2, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.document.size()) + "\r\n\r\n" +
                               c.document);
    ASSERT_GT(server.start(), 0);
    const std::string file = m_files.write("a.txt", "abc");
    make(m_timers.get(), server.url(path));
    m_uploader->beginUpload(aString(), aString(file.c_str()), aString(id.c_str()));
    if (!c.completes) {
      ASSERT_TRUE(m_events->wait("failed " + id + " 8", 1, 15000)) << c.document << "\n" << m_events->all();
      EXPECT_EQ(0, m_uploader->getRetryCount());
      continue;
    }
    ASSERT_TRUE(m_events->wait("completed " + id, 1, 15000)) << c.document << "\n" << m_events->all();
    const std::string document = m_uploader->getSummaryMessage().getDecodedBody().c_str();
    EXPECT_EQ(RCS::kFtHttpNamespace, xpath(document, "namespace-uri(/*)")) << document;
    EXPECT_EQ("file", xpath(document, "local-name(/*)")) << document;
    const std::string fileInfo = "//*[local-name()='file-info'][namespace-uri()='" +
                                 std::string(RCS::kFtHttpNamespace) + "']";
    EXPECT_EQ("a.txt", xpath(document, "string(" + fileInfo + "[@type='file']/@filename)")) << document;
    EXPECT_EQ("image/jpeg", xpath(document, "string(" + fileInfo + "[@type='thumbnail']/@mimetype)")) << document;
    EXPECT_EQ("http://x/y", xpath(document, "string(" + fileInfo + "[@type='file']/*[local-name()='data']/@url)"))
        << document;
    // 2030-01-01T00:00:00Z.
    EXPECT_EQ(int64_t(1893456000000), m_uploader->getValidUntil()) << document;
    m_uploader->quit();
    m_uploader.clear();
  }
}

// A server that checks the digest itself, qop auth-int included (over the
// body as received): the answer to its challenge covers the multipart body
// as streamed (tid, thumbnail and file parts), so the first upload is taken;
// with "auth_int" 0 the answer is auth.
TEST_F(FtHttpUpload, DigestAnswerCoversTheStreamedBody) {
  struct Case {
    const char* offered;
    int authInt;
    const char* answered;
  };
  const Case cases[] = {{"auth,auth-int", 1, "auth-int"}, {"auth-int", 1, "auth-int"}, {"auth,auth-int", 0, "auth"}};
  const std::string bytes = randomBytes(70000, 11), thumb = randomBytes(3000, 12);
  const std::string path = m_files.write("clip.mp4", bytes);
  const std::string doc = "<file><file-info type=\"file\"><file-size>70000</file-size><data url=\"http://x/y\"/>"
                          "</file-info></file>";
  m_timers = SAL::TimerManager::createVirtual(1000000);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + ", auth_int " + std::to_string(c.authInt));
    SAL::ConfigurationStore::setInt("auth_int", c.authInt);
    testsupport::DigestPeer peer;
    ASSERT_TRUE(peer.start(c.offered, 0, doc)) << peer.describe();
    make(m_timers.get(), "http://127.0.0.1:" + std::to_string(peer.port()) + "/up");
    m_uploader->setResumable(true);
    const std::string id = "d" + std::to_string(++n);
    m_uploader->beginUpload(aString(thumb.data(), int(thumb.size())), aString(path.c_str()), aString(id.c_str()));
    ASSERT_TRUE(m_events->wait("completed " + id, 1, 15000)) << m_events->all() << peer.describe();
    const std::vector<std::string> expected = {"POST /up none qop=- nc=-",
                                               std::string("POST /up ok qop=") + c.answered + " nc=00000001"};
    EXPECT_EQ(expected, peer.lines()) << peer.describe();
    EXPECT_EQ(0, m_uploader->getRetryCount());
    EXPECT_EQ("progress 70000/70000", m_events->last("progress"));
  }
}

// The client's state told on another thread while the retry timer fires:
// the uploader asks whether its retry is armed, which the timer thread
// clears as it fires. The counter between the threads is relaxed, so only
// the uploader's and the timer manager's own locking may order the two sides.
TEST_F(FtHttpUpload, ClientStateOnAnotherThreadWhileTheRetryFires) {
  constexpr int kRetries = 3;
  FtHttpScript server;
  server.answer("/busy", 1, "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n");
  ASSERT_GT(server.start(), 0);
  m_timers = SAL::TimerManager::createVirtual(1000000);
  const std::string path = m_files.write("f.bin", randomBytes(100, 3));
  make(m_timers.get(), server.url("/busy"));
  std::atomic<bool> stop{false};
  std::atomic<int> told{0};
  std::thread other([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      m_uploader->onClientState(RCS::kClientRegistered);
      told.fetch_add(1, std::memory_order_relaxed);
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop.store(true, std::memory_order_relaxed);
      thread.join();
    }
  } joiner{stop, other};
  m_uploader->beginUpload(aString(), aString(path.c_str()), aString("b"));
  int64_t now = 1000000;
  for (int attempt = 1; attempt <= kRetries; ++attempt) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_uploader->getRetryCount() == attempt; }, 15000));
    ASSERT_EQ(1, m_timers->getTimerCount());
    const int seen = told.load(std::memory_order_relaxed);
    while (told.load(std::memory_order_relaxed) < seen + 3) std::this_thread::yield();
    now += 3000;
    m_timers->fireDueTimers(now);
  }
  EXPECT_TRUE(m_events->wait("failed b 8", 1, 15000)) << m_events->all();
  EXPECT_EQ(kRetries + 1, server.requestCount());
  EXPECT_EQ(1, m_events->count("failed b"));
}

// ============================================================ downloads

class FtHttpDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    m_events.attach(new FtEvents);
    m_sender.attach(new FakeImdnSender);
  }
  void TearDown() override {
    if (m_download) m_download->quit();
    m_download.clear();
    if (m_transport) {
      testsupport::waitUntil([&] { return m_transport->getActiveCount() == 0; }, 10000);
      m_transport->quit();
    }
    m_transport.clear();
    if (m_timers) m_timers->quit();
    SAL::ConfigurationStore::clear();
  }
  void make(const std::string& url, uint64_t size, bool withListener = true) {
    m_transport.attach(new SIP::HTTPTransport(nullptr, m_timers.get()));
    m_record = SAL::adopt(new RCS::FileTransferRecord(aString("dl-1"), 0, aString("doc.bin"),
                                                      SipUri("sip:+15550001@rcs.test"), aString("x/y"), aString()));
    m_record->setFileSize(size);
    m_download.attach(new RCS::FileProgressiveDownload(
        nullptr, m_transport.get(), m_timers.get(), m_sender.get(), HttpUri(url.c_str()),
        aString(m_destination.c_str()), SipUri("sip:+15550001@rcs.test"), aString("<urn:uuid:1>"), aString("abc"),
        m_record.get(), withListener ? m_events.get() : nullptr, m_events.get()));
    m_record->setWork(RCS::FileTransferRecord::WorkDownload, m_download.get());
  }
  // With the first 1,000 of the 5,000 bytes stored, one download from the
  // started server asks for the rest and ends with the whole file, in one
  // request; the test goes on from a fresh fixture.
  void resumeFromAThousandInOneRequest(FtHttpScript& server, const std::string& bytes) {
    testsupport::writeFile(m_destination, bytes.substr(0, 1000));
    m_events.attach(new FtEvents);
    m_timers.attach(new SAL::TimerManager());
    make(server.url("/f"), 5000);
    m_download->runNextRequest();
    ASSERT_TRUE(m_events->wait("download ended dl-1")) << m_events->all();
    EXPECT_EQ(1, m_events->count("successful")) << m_events->all();
    const std::string stored = testsupport::readFile(m_destination);
    EXPECT_EQ(bytes.size(), stored.size());
    EXPECT_TRUE(stored == bytes) << "the stored file differs from the one served";
    EXPECT_EQ(5000u, m_record->getTransferred());
    ASSERT_EQ(1, server.requestCount());
    EXPECT_NE(std::string::npos, server.request(1).find("Range: bytes=1000-"));
    TearDown();
    m_timers.clear();
  }

  testsupport::TempDir m_files{"ft-download"};
  std::string m_destination = m_files.file("doc.bin");
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<SIP::HTTPTransport> m_transport;
  SAL::SmartPtr<FtEvents> m_events;
  SAL::SmartPtr<FakeImdnSender> m_sender;
  RCS::FileTransferRecordPtr m_record;
  SAL::SmartPtr<RCS::FileProgressiveDownload> m_download;
};

// A destination holding 1000 of 5000 bytes asks for the rest; apache's 206
// continues it at byte 1000; the sender gets one "displayed".
TEST_F(FtHttpDownload, PartialFileIsResumedByApachesRangeAnswer) {
  FtHttpApache apache;
  ASSERT_TRUE(apache.start("alice", "secret"));
  const std::string bytes = randomBytes(5000, 11);
  apache.putFile("doc.bin", bytes);
  testsupport::writeFile(m_destination, bytes.substr(0, 1000));
  m_timers.attach(new SAL::TimerManager());
  make(apache.url("/files/doc.bin?token=abc"), 5000);
  m_download->runNextRequest();
  ASSERT_TRUE(m_events->wait("download ended dl-1")) << m_events->all() << apache.describe();
  ASSERT_EQ(1, m_events->count("successful dl-1")) << m_events->all() << apache.describe();
  EXPECT_EQ(bytes, testsupport::readFile(m_destination));
  // apache writes its access log after the answer has gone.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        return apache.accessLog().find("GET /files/doc.bin?token=abc HTTP/1.1 206 - bytes=1000-") != std::string::npos;
      },
      10000))
      << apache.accessLog();
  EXPECT_EQ(1, m_sender->count("imdn sip:+15550001@rcs.test <urn:uuid:1> 128 abc")) << m_sender->all();
  EXPECT_EQ(RCS::FileTransferSuccessful, m_record->getState());
  EXPECT_EQ(5000u, m_record->getTransferred());
  EXPECT_FALSE(m_record->getWork(RCS::FileTransferRecord::WorkDownload));
}

// A 206 from another byte than the one asked for is not written there: the
// download starts over from byte 0 without a range.
TEST_F(FtHttpDownload, RangeAnswerFromTheWrongByteStartsOverFromZero) {
  FtHttpScript server;
  const std::string bytes = randomBytes(5000, 12);
  server.answer("/f", 1,
                "HTTP/1.1 206 Partial\r\nContent-Range: bytes 500-4999/5000\r\nContent-Length: 4500\r\n\r\n" +
                    bytes.substr(500));
  server.answer("/f", 2, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + bytes);
  ASSERT_GT(server.start(), 0);
  testsupport::writeFile(m_destination, bytes.substr(0, 1000));
  m_timers.attach(new SAL::TimerManager());
  make(server.url("/f"), 5000);
  m_download->runNextRequest();
  ASSERT_TRUE(m_events->wait("download ended dl-1")) << m_events->all();
  EXPECT_EQ(1, m_events->count("successful")) << m_events->all();
  EXPECT_EQ(bytes, testsupport::readFile(m_destination));
  ASSERT_EQ(2, server.requestCount());
  EXPECT_NE(std::string::npos, server.request(1).find("Range: bytes=1000-"));
  EXPECT_EQ(std::string::npos, server.request(2).find("Range:")) << server.request(2);
}

// Interim answers (a 103 Early Hints with a Link, a 100 Continue with a
// header field, two of them) before the 206 are passed over: the 206 still
// continues the stored bytes, in the one request.
TEST_F(FtHttpDownload, InterimAnswersBeforeTheRangeAnswerKeepTheResume) {
  const std::string bytes = randomBytes(5000, 18);
  const std::string partial =
      "HTTP/1.1 206 Partial\r\nContent-Range: bytes 1000-4999/5000\r\nContent-Length: 4000\r\n\r\n" +
      bytes.substr(1000);
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  for (const std::string& interim :
       {hints, std::string("HTTP/1.1 100 Continue\r\nServer: t\r\n\r\n"), hints + "HTTP/1.1 103 Early Hints\r\n\r\n"}) {
    SCOPED_TRACE(interim);
    FtHttpScript server;
    server.answer("/f", 1, interim + partial);
    server.answer("/f", 2, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + bytes);
    ASSERT_GT(server.start(), 0);
    ASSERT_NO_FATAL_FAILURE(resumeFromAThousandInOneRequest(server, bytes));
  }
}

// A 200 is the whole file whatever Content-Range it carries (the header
// means nothing in a 200): the file is replaced from byte 0, never written
// at the range's start after the bytes already there.
TEST_F(FtHttpDownload, WholeAnswerToARangeIsWrittenFromByteZero) {
  const std::string bytes = randomBytes(5000, 14);
  for (const char* range : {"bytes 1000-4999/5000", "bytes 0-4999/5000", "bytes */5000"}) {
    SCOPED_TRACE(range);
    FtHttpScript server;
    server.answer("/f", 1,
                  std::string("HTTP/1.1 200 OK\r\nContent-Range: ") + range + "\r\nContent-Length: 5000\r\n\r\n" +
                      bytes);
    ASSERT_GT(server.start(), 0);
    ASSERT_NO_FATAL_FAILURE(resumeFromAThousandInOneRequest(server, bytes));
  }
}

// An answer that ends before the file's last byte (a 206 whose own
// Content-Range stops short of its length, a body cut by the connection's
// close) is not the whole file: it is not reported downloaded, and the next
// attempt asks for the bytes after those stored. A record that does not know
// the file's size learns it from the length after the range's "/", not from
// the part's Content-Length.
TEST_F(FtHttpDownload, AnswerEndingBeforeTheLastByteIsRetriedFromWhatWasStored) {
  const std::string bytes = randomBytes(5000, 15);
  const std::string shortRange =
      "HTTP/1.1 206 Partial\r\nContent-Range: bytes 1000-1999/5000\r\nContent-Length: 1000\r\n\r\n" +
      bytes.substr(1000, 1000);
  const std::string cutByClose =
      "HTTP/1.0 206 Partial\r\nContent-Range: bytes 1000-4999/5000\r\n\r\n" + bytes.substr(1000, 1000);
  struct Case {
    const char* name;
    std::string first;
    uint64_t recordSize;
  } cases[] = {
      {"short range", shortRange, 5000},
      {"cut by close", cutByClose, 5000},
      {"short range, size not known", shortRange, 0},
      {"cut by close, size not known", cutByClose, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FtHttpScript server;
    server.answer("/f", 1, c.first);
    server.answer("/f", 2,
                  "HTTP/1.1 206 Partial\r\nContent-Range: bytes 2000-4999/5000\r\nContent-Length: 3000\r\n\r\n" +
                      bytes.substr(2000));
    ASSERT_GT(server.start(), 0);
    testsupport::writeFile(m_destination, bytes.substr(0, 1000));
    m_events.attach(new FtEvents);
    m_timers = SAL::TimerManager::createVirtual(1000000);
    make(server.url("/f"), c.recordSize);
    m_download->runNextRequest();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return m_download->getAttemptCount() == 1 || m_events->count("download ended dl-1") > 0; }, 15000))
        << m_events->all();
    EXPECT_EQ(0, m_events->count("successful")) << m_events->all();
    EXPECT_NE(RCS::FileTransferSuccessful, m_record->getState());
    EXPECT_EQ(5000u, m_record->getFileSize());
    m_timers->fireDueTimers(1000000 + 15000);
    ASSERT_TRUE(m_events->wait("download ended dl-1")) << m_events->all();
    EXPECT_EQ(1, m_events->count("successful")) << m_events->all();
    const std::string stored = testsupport::readFile(m_destination);
    EXPECT_EQ(bytes.size(), stored.size());
    EXPECT_TRUE(stored == bytes) << "the stored file differs from the one served";
    ASSERT_EQ(2, server.requestCount());
    EXPECT_NE(std::string::npos, server.request(1).find("Range: bytes=1000-"));
    EXPECT_NE(std::string::npos, server.request(2).find("Range: bytes=2000-")) << server.request(2);
    TearDown();
    m_timers.clear();
  }
}

// A 206 whose Content-Range gives another length than the file's is a part
// of another file (it changed on the server): it is not joined to the bytes
// already stored; the download starts over from byte 0 without a range.
TEST_F(FtHttpDownload, RangeOfAFileOfAnotherLengthStartsOverFromZero) {
  FtHttpScript server;
  const std::string old = randomBytes(5000, 16);
  const std::string now = randomBytes(6000, 17);
  server.answer("/f", 1,
                "HTTP/1.1 206 Partial\r\nContent-Range: bytes 1000-5999/6000\r\nContent-Length: 5000\r\n\r\n" +
                    now.substr(1000));
  server.answer("/f", 2, "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n" + now);
  ASSERT_GT(server.start(), 0);
  testsupport::writeFile(m_destination, old.substr(0, 1000));
  m_timers.attach(new SAL::TimerManager());
  make(server.url("/f"), 5000);
  m_download->runNextRequest();
  ASSERT_TRUE(m_events->wait("download ended dl-1")) << m_events->all();
  EXPECT_EQ(1, m_events->count("successful")) << m_events->all();
  const std::string stored = testsupport::readFile(m_destination);
  EXPECT_EQ(now.size(), stored.size());
  EXPECT_TRUE(stored == now) << "the stored file is not the one served";
  ASSERT_EQ(2, server.requestCount());
  EXPECT_NE(std::string::npos, server.request(1).find("Range: bytes=1000-"));
  EXPECT_EQ(std::string::npos, server.request(2).find("Range:")) << server.request(2);
}

// The manager may have no transfer listener set: the body is still written
// to the file it reports as downloaded.
TEST_F(FtHttpDownload, BodyIsWrittenWithoutATransferListener) {
  FtHttpScript server;
  const std::string bytes = randomBytes(3000, 13);
  server.answer("/f", 1, "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + bytes);
  ASSERT_GT(server.start(), 0);
  m_timers.attach(new SAL::TimerManager());
  make(server.url("/f"), 3000, false);
  m_download->runNextRequest();
  ASSERT_TRUE(m_events->wait("download ended dl-1")) << m_events->all();
  EXPECT_EQ(RCS::FileTransferSuccessful, m_record->getState());
  EXPECT_EQ(bytes, testsupport::readFile(m_destination));
  EXPECT_EQ(3000u, m_record->getTransferred());
}

// A record that does not know the file's size learns it from the answer
// that carries the file, not from the body of a failure before it.
TEST_F(FtHttpDownload, AFailureAnswersLengthIsNotTakenAsTheFileSize) {
  FtHttpScript server;
  const std::string bytes = randomBytes(3000, 24);
  server.answer("/f", 1, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
  server.answer("/f", 2, "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + bytes);
  ASSERT_GT(server.start(), 0);
  m_timers = SAL::TimerManager::createVirtual(1000000);
  make(server.url("/f"), 0);
  m_download->runNextRequest();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_download->getAttemptCount() == 1; }, 15000));
  EXPECT_EQ(0u, m_record->getFileSize());
  m_timers->fireDueTimers(1000000 + 15000);
  ASSERT_TRUE(m_events->wait("download ended dl-1")) << m_events->all();
  EXPECT_EQ(1, m_events->count("successful")) << m_events->all();
  EXPECT_EQ(bytes, testsupport::readFile(m_destination));
  EXPECT_EQ(3000u, m_record->getFileSize());
  EXPECT_EQ(3000u, m_record->getTransferred());
}

// A 503 with Retry-After 60 waits 60 s, a 404 15 s; the third failure
// fails the transfer with 8.
TEST_F(FtHttpDownload, FailedAnswersAreRetriedTwice) {
  FtHttpScript server;
  server.answer("/busy", 1, "HTTP/1.1 503 Busy\r\nRetry-After: 60\r\nContent-Length: 0\r\n\r\n");
  server.answer("/busy", 2, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  ASSERT_GT(server.start(), 0);
  m_timers = SAL::TimerManager::createVirtual(1000000);
  make(server.url("/busy"), 10);
  m_download->runNextRequest();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_download->getAttemptCount() == 1; }, 15000));
  m_timers->fireDueTimers(1000000 + 59999);
  EXPECT_EQ(1, server.requestCount());
  m_timers->fireDueTimers(1000000 + 60000);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_download->getAttemptCount() == 2; }, 15000));
  m_timers->fireDueTimers(1000000 + 75000);
  ASSERT_TRUE(m_events->wait("failed 8", 1, 15000)) << m_events->all();
  EXPECT_EQ(3, server.requestCount());
  EXPECT_TRUE(m_events->wait("download ended", 1, 10000));
  EXPECT_EQ(RCS::FileTransferFailed, m_record->getState());
}

// ============================================================ the manager

class FtHttpManager : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    m_timers = SAL::TimerManager::createVirtual(1000000);
    for (int i = 0; i < 2; ++i) {
      m_stack[i] = SIPStackImpl::create(m_timers.get());
      const char* uri = i == 0 ? "sip:+15550001@rcs.test" : "sip:+15550002@rcs.test";
      m_stack[i]->setDefaultIdentityUri(m_stack[i]->createIdentity(SipUri(uri))->getUri());
      m_events[i].attach(new FtEvents);
    }
    m_chat.attach(new FakeChat);
  }
  void TearDown() override {
    for (int i = 0; i < 2; ++i) {
      if (m_ft[i]) m_ft[i]->quit();
      m_ft[i].clear();
      m_stack[i]->quit();
      m_stack[i].clear();
    }
    m_timers->quit();
    MediaSessionTrackerImpl::releaseInstance();
    SAL::ConfigurationStore::clear();
  }
  void start(int i) {
    RCS::FileTransferManagerImpl::create(m_ft[i], nullptr, nullptr, i == 0 ? m_chat.get() : nullptr,
                                         m_stack[i].get());
    m_ft[i]->setListener(m_events[i].get());
  }
  RCS::FileTransferRecordPtr receive(const std::string& document, const char* messageId) {
    SIP::SimpleMessage content;
    const SIP::CPIMMessage cpim = cpimFor(document, messageId, content);
    m_ft[1]->handleFtChatMessage(SipUri("sip:+15550001@rcs.test"), aString("<urn:uuid:a>"), cpim, content, aString());
    return m_events[1]->last();
  }

  testsupport::TempDir m_root{"ft-http-root"};
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<SIPStack> m_stack[2];
  SAL::SmartPtr<FtEvents> m_events[2];
  SAL::SmartPtr<FakeChat> m_chat;
  SAL::SmartPtr<RCS::FileTransferManagerImpl> m_ft[2];
};

// A uploads to apache and sends the document in chat (state 9, row flags
// 5); B makes a deferred record of it (state 8, row flags 1 with the link
// and its expiry), downloads it with the token (file equal, row gone) and
// A's "displayed" ends A's transfer (state 4, row gone).
TEST_F(FtHttpManager, UploadDocumentInChatDeferredDownloadAndDisplayed) {
  FtHttpApache apache;
  ASSERT_TRUE(apache.start("alice", "secret"));
  SAL::ConfigurationStore::setInt("Client.FtHttp", 1);
  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftHTTPCSURI]",
                                     apache.url("/cgi-bin/upload.py").c_str());
  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftHTTPCSUser]", "alice");
  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftHTTPCSPwd]", "secret");
  start(0);
  start(1);
  m_ft[0]->configureStandFw();
  EXPECT_TRUE(m_ft[0]->isFtHttpAvailable());
  const std::string bytes = randomBytes(20000, 21);
  testsupport::TempDir files("ft-http-files");
  const std::string path = files.write("doc.pdf", bytes);
  // B's FT-over-HTTP tag is known (from OPTIONS): the file goes over HTTP.
  SAL::SmartPtr<clienttest::FakeCapabilities> capabilities = SAL::adopt(new clienttest::FakeCapabilities);
  capabilities->setCachedCapabilities(SipUri("sip:+15550002@rcs.test"),
                                      RCS::FileTransferManagerImpl::kCapFtHttp | RCS::FileTransferManagerImpl::kCapFtMsrp);
  m_ft[0]->setCapabilities(capabilities.get());
  RCS::FileTransferRecordPtr sent;
  m_ft[0]->addFile(sent, aString(path.c_str()), SipUri("sip:+15550002@rcs.test"), 0, aString(), aString(), false);
  ASSERT_TRUE(sent);
  EXPECT_EQ(1, m_events[0]->count("start deferred"));
  ASSERT_TRUE(m_events[0]->wait("successful")) << m_events[0]->all() << apache.describe();
  EXPECT_EQ(1, m_chat->count("message sip:+15550002@rcs.test"));
  EXPECT_EQ(RCS::FileTransferSuccessfulNotRecv, sent->getState());
  const std::string dbA = m_ft[0]->databasePath().c_str();
  const auto rowsA = queryRows(dbA, "SELECT flags, incoming FROM fileTransfers WHERE incoming=0;");
  ASSERT_EQ(1u, rowsA.size());
  EXPECT_EQ((std::vector<std::string>{"5", "0"}), rowsA[0]);
  EXPECT_EQ(RCS::kFtHttpContentType, m_chat->type());
  const std::string document = m_chat->document();
  EXPECT_EQ(RCS::kFtHttpNamespace, xpath(document, "namespace-uri(/*)"));
  EXPECT_EQ("doc.pdf", xpath(document, "string(//*[local-name()='file-info'][@type='file']/@filename)"));

  const std::string imdn = sent->getImdnMessageId().c_str();
  RCS::FileTransferRecordPtr received = receive(document, imdn.c_str());
  ASSERT_TRUE(received) << m_events[1]->all();
  EXPECT_EQ("up-doc.pdf-" + imdn, std::string(received->getSessionId().c_str()));
  EXPECT_EQ(RCS::FileTransferDeferred, received->getState());
  EXPECT_EQ(20000u, received->getFileSize());
  EXPECT_EQ("doc.pdf", std::string(received->getFileName().c_str()));
  const std::string dbB = m_ft[1]->databasePath().c_str();
  const auto rowsB = queryRows(dbB, "SELECT flags, incoming, external_url, expiry FROM fileTransfers WHERE sessionId='up-doc.pdf-" + imdn + "';");
  ASSERT_EQ(1u, rowsB.size());
  EXPECT_EQ((std::vector<std::string>{"1", "1", apache.url("/files/up-doc.pdf"), "1893456000000"}), rowsB[0]);
  // The same message again makes no second record.
  receive(document, imdn.c_str());
  EXPECT_EQ(1, m_events[1]->count("incoming"));

  ASSERT_TRUE(m_ft[1]->downloadDeferredFile(received->getSessionId(), received->getRemoteUri(), aString(),
                                            received->getExternalUrl(), received->getImdnMessageId(), false));
  ASSERT_TRUE(m_events[1]->wait("successful")) << m_events[1]->all() << apache.describe();
  EXPECT_EQ(bytes, testsupport::readFile(received->getFilePath().c_str()));
  EXPECT_EQ(0u, std::string(received->getFilePath().c_str()).find(m_root.path() + "/local/Temp/"))
      << received->getFilePath().c_str();
  // apache writes its access log after the answer has gone.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        return apache.accessLog().find("GET /files/up-doc.pdf?token=" + imdn + " HTTP/1.1 200") != std::string::npos;
      },
      10000))
      << apache.accessLog();
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return queryRows(dbB, "SELECT 1 FROM fileTransfers WHERE incoming=1;").empty(); }, 10000));

  m_ft[0]->onReceivedImdn(SipUri("sip:+15550002@rcs.test"), aString(imdn.c_str()), SIP::IMDN_DELIVERED);
  EXPECT_EQ(RCS::FileTransferSuccessfulNotRecv, sent->getState());
  m_ft[0]->onReceivedImdn(SipUri("sip:+15550002@rcs.test"), aString(imdn.c_str()), SIP::IMDN_DISPLAYED);
  EXPECT_EQ(RCS::FileTransferSuccessful, sent->getState());
  EXPECT_TRUE(queryRows(dbA, "SELECT 1 FROM fileTransfers WHERE incoming=0;").empty());
  EXPECT_EQ(2, m_events[0]->count("successful"));
}

// A deferred file whose download cannot start (no file can be made in the
// temporary folder to receive it into) stays deferred, to be asked for
// again, instead of being left pending where every later request for it is
// refused as in the wrong state.
TEST_F(FtHttpManager, DeferredFileWhoseDownloadCannotStartStaysDeferred) {
  start(1);
  RCS::FileTransferRecordPtr received = receive(
      "<file><file-info type=\"file\"><file-size>10</file-size><data url=\"http://127.0.0.1:9/x.bin\"/>"
      "</file-info></file>",
      "d1");
  ASSERT_TRUE(received) << m_events[1]->all();
  ASSERT_EQ(RCS::FileTransferDeferred, received->getState());
  std::string temp = SAL::File::getAppTempFolderUTF8().c_str();
  temp.pop_back();
  std::filesystem::remove_all(temp);
  testsupport::writeFile(temp, "in the way");
  EXPECT_FALSE(m_ft[1]->downloadDeferredFile(received->getSessionId(), received->getRemoteUri(), aString(),
                                             received->getExternalUrl(), received->getImdnMessageId(), false));
  EXPECT_EQ(RCS::FileTransferDeferred, received->getState());
  EXPECT_FALSE(received->getWork(RCS::FileTransferRecord::WorkDownload));
}

// With "Db3.SubFolder" set and no identity known when the manager starts,
// its table is made in the base folder only; a deferred file that arrives
// once the identity is known is written under the identity's sub-folder,
// and is there again after a restart (the clock at today's date, so the row
// is not taken as too old when loaded).
TEST_F(FtHttpManager, DeferredFileIsKeptInTheIdentitySubFolderMadeAfterStart) {
  m_timers->fireDueTimers(SAL::Time::currentTimeMs());
  SAL::ConfigurationStore::setInt("Db3.SubFolder", 1);
  m_stack[1]->setDefaultIdentityUri(SipUri());
  start(1);
  const std::string base = m_ft[1]->databasePath().c_str();
  m_stack[1]->setDefaultIdentityUri(SipUri("sip:+15550002@rcs.test"));
  const std::string db = m_ft[1]->databasePath().c_str();
  ASSERT_NE(base, db);
  RCS::FileTransferRecordPtr received = receive(
      "<file><file-info type=\"file\"><file-size>10</file-size><data url=\"http://127.0.0.1:9/x.bin\"/>"
      "</file-info></file>",
      "s1");
  ASSERT_TRUE(received) << m_events[1]->all();
  const std::string sessionId = received->getSessionId().c_str();
  EXPECT_EQ((std::vector<std::vector<std::string>>{{sessionId, "1", "1"}}),
            queryRows(db, "SELECT sessionId, flags, incoming FROM fileTransfers;"));
  m_ft[1]->quit();
  m_ft[1].clear();
  start(1);
  RCS::FileTransferRecordPtr restored = m_ft[1]->getTransfer(aString(sessionId.c_str()));
  ASSERT_TRUE(restored);
  EXPECT_EQ(RCS::FileTransferDeferred, restored->getState());
  EXPECT_EQ(10u, restored->getFileSize());
}

// A thumbnail of 10240 bytes is fetched, one of 10241 is not; a document
// without a usable file element makes no record.
TEST_F(FtHttpManager, ThumbnailsUpToTheCapAreFetched) {
  FtHttpApache apache;
  ASSERT_TRUE(apache.start("alice", "secret"));
  apache.putFile("small.jpg", randomBytes(10240, 1));
  apache.putFile("big.jpg", randomBytes(10241, 2));
  start(1);
  auto document = [&](const std::string& thumb, int size, const std::string& file) {
    return "<?xml version=\"1.0\"?><file xmlns=\"urn:gsma:params:xml:ns:rcs:rcs:fthttp\">"
           "<file-info type=\"thumbnail\"><file-size>" +
           std::to_string(size) + "</file-size><data url=\"" + apache.url("/files/" + thumb) +
           "\" until=\"2030-01-01T00:00:00Z\"/></file-info>"
           "<file-info type=\"File\"><file-size>10</file-size><data url=\"" +
           apache.url("/files/" + file) + "\"/></file-info></file>";
  };
  receive(document("small.jpg", 10240, "a.bin"), "m1");
  ASSERT_TRUE(m_events[1]->wait("thumb 10240")) << m_events[1]->all() << apache.describe();
  receive(document("big.jpg", 10241, "b.bin"), "m2");
  EXPECT_EQ(2, m_events[1]->count("incoming"));
  EXPECT_EQ(std::string::npos, apache.accessLog().find("big.jpg"));
  // Only a thumbnail: no record.
  receive("<file><file-info type=\"thumbnail\"><file-size>5</file-size><data url=\"http://x/t\"/></file-info></file>",
          "m3");
  EXPECT_EQ(2, m_events[1]->count("incoming"));
}

// A sender may bind the file-info namespace to a prefix of its choosing and
// make another namespace the default one: the file is read by namespace,
// not by the prefix, and a "file-info" of that other namespace is no
// description of the file.
TEST_F(FtHttpManager, FileInfoUnderAPrefixIsReadByItsNamespace) {
  start(1);
  const std::string layouts[] = {
      "<?xml version=\"1.0\"?><f:file xmlns:f=\"urn:gsma:params:xml:ns:rcs:rcs:fthttp\" "
      "xmlns=\"urn:example:other\"><file-info type=\"file\"><file-size>7</file-size>"
      "<data url=\"https://other.example.com/x/wrong.bin\"/></file-info>"
      "<f:file-info type=\"file\"><f:file-size>1234</f:file-size><f:file-name>report.pdf</f:file-name>"
      "<f:content-type>application/pdf</f:content-type>"
      "<f:data url=\"https://ft.example.com/d/abc\" until=\"2030-01-01T00:00:00Z\"/></f:file-info></f:file>",
      "<?xml version=\"1.0\"?><file xmlns=\"urn:gsma:params:xml:ns:rcs:rcs:fthttp\">"
      "<file-info type=\"file\"><file-size>1234</file-size><file-name>report.pdf</file-name>"
      "<content-type>application/pdf</content-type>"
      "<data url=\"https://ft.example.com/d/abc\" until=\"2030-01-01T00:00:00Z\"/></file-info></file>",
  };
  int n = 0;
  for (const std::string& layout : layouts) {
    const std::string id = "p" + std::to_string(++n);
    RCS::FileTransferRecordPtr record = receive(layout, id.c_str());
    ASSERT_TRUE(record) << layout << "\n" << m_events[1]->all();
    EXPECT_EQ(n, m_events[1]->count("incoming")) << layout;
    EXPECT_EQ("report.pdf", std::string(record->getFileName().c_str())) << layout;
    EXPECT_EQ("application/pdf", std::string(record->getContentType().c_str())) << layout;
    EXPECT_EQ(1234u, record->getFileSize()) << layout;
    EXPECT_EQ("https://ft.example.com/d/abc", std::string(record->getExternalUrl().getUriText().c_str())) << layout;
    EXPECT_EQ(id, std::string(record->getImdnMessageId().c_str())) << layout;
  }
}

// Link expiry on the virtual clock: 60 days ahead is waited for in steps
// (still deferred after 11 days, failed with 11 at the end); 3 s ahead arms
// 10 s.
TEST_F(FtHttpManager, LinkExpiryIsArmedInStepsAndAtLeastTenSeconds) {
  SAL::ConfigurationStore::setInt("RCS.FtHttp.Expires", 1);
  start(1);
  auto document = [](const char* name, const char* until) {
    return std::string("<file><file-info type=\"file\"><file-size>10</file-size><data url=\"http://127.0.0.1:9/") +
           name + "\" until=\"" + until + "\"/></file-info></file>";
  };
  // The virtual clock stands at 1970-01-01T00:16:40Z.
  RCS::FileTransferRecordPtr far = receive(document("far", "1970-03-02T00:16:40Z"), "f1");
  ASSERT_TRUE(far);
  RCS::FileTransferRecordPtr near = receive(document("near", "1970-01-01T00:16:43Z"), "f2");
  ASSERT_TRUE(near && near.get() != far.get());
  m_timers->fireDueTimers(1000000 + 9999);
  EXPECT_EQ(RCS::FileTransferDeferred, near->getState());
  m_timers->fireDueTimers(1000000 + 10000);
  EXPECT_EQ(RCS::FileTransferFailed, near->getState());
  EXPECT_EQ(RCS::FailTimeout, near->getFailReason());
  m_timers->fireDueTimers(1000000 + 11LL * 86400000);
  EXPECT_EQ(RCS::FileTransferDeferred, far->getState());
  m_timers->fireDueTimers(1000000 + 60LL * 86400000 + 10000);
  EXPECT_EQ(RCS::FileTransferFailed, far->getState());
  EXPECT_EQ(RCS::FailTimeout, far->getFailReason());
}

// A group file goes over HTTP only when FT over HTTP is available; without
// a group chat to carry the document it fails with 18 once uploaded.
TEST_F(FtHttpManager, GroupFileNeedsFtOverHttp) {
  FtHttpApache apache;
  ASSERT_TRUE(apache.start("alice", "secret"));
  start(0);
  testsupport::TempDir files("ft-http-group");
  const std::string path = files.write("g.txt", "group file");
  EXPECT_TRUE(m_ft[0]->sendGroupFile(aString("cid-1"), aString(path.c_str()), aString()).isEmpty());
  SAL::ConfigurationStore::setInt("Client.FtHttp", 1);
  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftHTTPCSURI]",
                                     apache.url("/cgi-bin/upload.py").c_str());
  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftHTTPCSUser]", "alice");
  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftHTTPCSPwd]", "secret");
  m_ft[0]->configureStandFw();
  const std::string id = m_ft[0]->sendGroupFile(aString("cid-1"), aString(path.c_str()), aString()).c_str();
  EXPECT_TRUE(std::regex_match(id, std::regex("grch-[a-zA-Z0-9]{8}"))) << id;
  ASSERT_TRUE(m_events[0]->wait("failed 18")) << m_events[0]->all() << apache.describe();
  EXPECT_EQ("group file", testsupport::readFile(apache.filePath("up-g.txt")));
}

// The FT-over-HTTP clean-up looks only at uploaded links waiting for the
// peer (outgoing, store and forward, state 9): one whose link has expired
// fails with 11 and is told; one without an expiry that was uploaded
// "RCS.FTHTTP.Cleanup.Timeout" (3000 s) ago or more fails with 11 quietly;
// both leave the list and their rows. Everything else stays.
TEST_F(FtHttpManager, CleanupEndsOnlyUploadedLinksThatExpiredOrWaitedTooLong) {
  start(0);
  testsupport::LogCapture log("rcs.filetransfer");
  const int64_t now = m_timers->now();
  auto record = [&](const char* id, int32_t state, bool storeAndForward, int64_t expiry, int64_t completed,
                    bool incoming = false) {
    RCS::FileTransferRecordPtr r = SAL::adopt(new RCS::FileTransferRecord(
        aString(id), 0, aString("/tmp/doc.pdf"), SipUri("sip:+15550002@rcs.test"), aString("application/pdf"),
        aString()));
    r->setIncoming(incoming);
    r->setState(state);
    r->setStoreAndForward(storeAndForward);
    r->setExpiry(expiry);
    r->setUploadCompletionTime(completed);
    r->setImdnMessageId(aString(id));
    m_ft[0]->addFile(r);
    m_ft[0]->storeDeferredFt(r);
    return r;
  };
  const int32_t waiting = RCS::FileTransferSuccessfulNotRecv;
  const int64_t timeout = 3000000;
  RCS::FileTransferRecordPtr idleOld = record("idle-old", waiting, true, -1, now - timeout);
  RCS::FileTransferRecordPtr idleYoung = record("idle-young", waiting, true, -1, now - timeout + 1);
  RCS::FileTransferRecordPtr expired = record("expired", waiting, true, now - 1, now);
  RCS::FileTransferRecordPtr valid = record("valid", waiting, true, now + 1, now - timeout);
  RCS::FileTransferRecordPtr msrp = record("msrp", waiting, false, now - 1, now - timeout);
  RCS::FileTransferRecordPtr uploading = record("uploading", RCS::FileTransferPending, true, now - 1, now - timeout);
  RCS::FileTransferRecordPtr incoming = record("incoming", waiting, true, now - 1, now - timeout, true);
  ASSERT_EQ(7, m_ft[0]->getRecordCount());

  m_ft[0]->doFtHttpCleanup();

  for (const RCS::FileTransferRecordPtr& gone : {idleOld, expired}) {
    EXPECT_FALSE(m_ft[0]->getTransfer(gone->getSessionId())) << gone->getSessionId().c_str();
    EXPECT_EQ(RCS::FileTransferFailed, gone->getState());
    EXPECT_EQ(RCS::FailTimeout, gone->getFailReason());
  }
  for (const RCS::FileTransferRecordPtr& kept : {idleYoung, valid, msrp, uploading, incoming}) {
    EXPECT_TRUE(m_ft[0]->getTransfer(kept->getSessionId())) << kept->getSessionId().c_str();
    EXPECT_NE(RCS::FileTransferFailed, kept->getState()) << kept->getSessionId().c_str();
  }
  // Only the one with an expiry is told.
  EXPECT_EQ(1, m_events[0]->count("failed"));
  EXPECT_EQ(1, m_events[0]->count("failed 11"));
  EXPECT_TRUE(log->contains(SAL::LOG_INFO, "doFtHttpCleanup(): Invite time is more than 3000 seconds"));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"idle-young", "5"}, {"incoming", "5"}, {"msrp", "5"},
                                                   {"uploading", "1"}, {"valid", "5"}}),
            queryRows(m_ft[0]->databasePath().c_str(), "SELECT sessionId, flags FROM fileTransfers ORDER BY sessionId;"));
}

// A transfer over HTTP that the user hangs up while it waits in the
// database leaves its row whatever flags it was stored with: the uploaded
// link waiting for the peer (state 9, flags 5) as well as the received link
// waiting to be downloaded (state 8, flags 1). After a restart neither comes
// back. (The clock at today's date, so a kept row would not be taken as too
// old when loaded.)
TEST_F(FtHttpManager, HungUpWaitingTransferLeavesItsRowAndStaysGoneAfterRestart) {
  m_timers->fireDueTimers(SAL::Time::currentTimeMs());
  struct Case {
    const char* id;
    bool incoming;
    int32_t state;
    const char* flags;
  };
  const Case cases[] = {
      {"uploaded", false, RCS::FileTransferSuccessfulNotRecv, "5"},
      {"received", true, RCS::FileTransferDeferred, "1"},
  };
  start(0);
  const std::string db = m_ft[0]->databasePath().c_str();
  const int64_t now = m_timers->now();
  for (const Case& c : cases) {
    RCS::FileTransferRecordPtr r = SAL::adopt(new RCS::FileTransferRecord(
        aString(c.id), 0, aString("/tmp/doc.pdf"), SipUri("sip:+15550002@rcs.test"), aString("application/pdf"),
        aString()));
    r->setIncoming(c.incoming);
    r->setDirection(c.incoming ? 2 : 1);
    r->setState(c.state);
    r->setStoreAndForward(true);
    r->setExpiry(-1);
    r->setStartTime(now);
    r->setUploadCompletionTime(now);
    r->setImdnMessageId(aString(c.id));
    m_ft[0]->addFile(r);
    m_ft[0]->storeDeferredFt(r);
    ASSERT_EQ((std::vector<std::vector<std::string>>{{c.flags}}),
              queryRows(db, std::string("SELECT flags FROM fileTransfers WHERE sessionId='") + c.id + "';"))
        << c.id;
    m_ft[0]->hangupTransfer(aString(c.id));
    EXPECT_EQ(RCS::FileTransferFailed, r->getState()) << c.id;
    EXPECT_TRUE(queryRows(db, std::string("SELECT flags FROM fileTransfers WHERE sessionId='") + c.id + "';").empty())
        << c.id;
  }
  m_ft[0]->quit();
  m_ft[0].clear();
  start(0);
  for (const Case& c : cases) EXPECT_FALSE(m_ft[0]->getTransfer(aString(c.id))) << c.id;
  EXPECT_EQ(0, m_ft[0]->getRecordCount());
}

// The file name a sender gives is a name, not a path: a transfer refused at
// first (its link already expired here) and then asked for again is
// downloaded into the temporary folder under that name, whatever folders
// the name carries, and no file elsewhere under the data root is replaced.
TEST_F(FtHttpManager, OfferedNameStaysInTheDownloadFolderWhenTheDownloadIsAskedForAgain) {
  SAL::ConfigurationStore::setInt("RCS.FT.Resume", 1);
  FtHttpScript server;
  const std::string bytes = randomBytes(10, 31);
  server.answer("/f", 1, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + bytes);
  ASSERT_GT(server.start(), 0);
  start(1);
  const std::string victim = m_root.path() + "/local/victim.txt";
  const std::string names[] = {"local/victim.txt", victim, "local/Temp/../victim.txt"};
  int n = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    testsupport::writeFile(victim, "kept");
    const std::string id = "v" + std::to_string(++n);
    // The virtual clock stands at 1970-01-01T00:16:40Z: the link has expired.
    receive("<file><file-info type=\"file\"><file-size>10</file-size><file-name>" + name +
                "</file-name><data url=\"" + server.url("/f") +
                "\" until=\"1970-01-01T00:00:01Z\"/></file-info></file>",
            id.c_str());
    RCS::FileTransferRecordPtr record = m_ft[1]->getTransfer(aString(("f-" + id).c_str()));
    ASSERT_TRUE(record) << m_events[1]->all();
    ASSERT_EQ(RCS::FileTransferFailed, record->getState());
    EXPECT_EQ("victim.txt", std::string(record->getFileName().c_str()));
    ASSERT_TRUE(m_ft[1]->resumeFileTransfer(record->getSessionId(), aString()));
    ASSERT_TRUE(m_events[1]->wait("successful", n)) << m_events[1]->all();
    EXPECT_EQ("kept", testsupport::readFile(victim));
    const std::string stored = record->getFilePath().c_str();
    EXPECT_EQ(0u, stored.find(m_root.path() + "/local/Temp/")) << stored;
    EXPECT_EQ(std::string::npos, stored.find("..")) << stored;
    EXPECT_EQ(bytes, testsupport::readFile(stored));
  }
}

// A first download into a destination the user chose, which already holds
// an unrelated shorter file, fetches the whole file from byte 0: nothing of
// the old file is kept in front of the download. Asked for again after a
// failure, the transfer's own partly written file is resumed.
TEST_F(FtHttpManager, FirstDownloadIntoAnExistingFileStartsFromByteZero) {
  FtHttpApache apache;
  ASSERT_TRUE(apache.start("alice", "secret"));
  const std::string bytes = randomBytes(5000, 41);
  apache.putFile("doc.bin", bytes);
  start(1);
  RCS::FileTransferRecordPtr received =
      receive("<file><file-info type=\"file\"><file-size>5000</file-size><file-name>doc.bin</file-name>"
              "<data url=\"" + apache.url("/files/doc.bin") + "\"/></file-info></file>",
              "e1");
  ASSERT_TRUE(received) << m_events[1]->all();
  ASSERT_EQ(RCS::FileTransferDeferred, received->getState());
  const std::string chosen = m_root.path() + "/local/chosen.bin";
  testsupport::writeFile(chosen, "an unrelated file");
  ASSERT_TRUE(m_ft[1]->downloadDeferredFile(received->getSessionId(), received->getRemoteUri(),
                                            aString(chosen.c_str()), received->getExternalUrl(),
                                            received->getImdnMessageId(), false));
  ASSERT_TRUE(m_events[1]->wait("successful")) << m_events[1]->all() << apache.describe();
  EXPECT_EQ(chosen, std::string(received->getFilePath().c_str()));
  EXPECT_TRUE(testsupport::readFile(chosen) == bytes) << "the stored file differs from the one served";
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return apache.accessLog().find("GET /files/doc.bin?token=e1 HTTP/1.1 200") != std::string::npos; },
      10000))
      << apache.accessLog();
  EXPECT_EQ(std::string::npos, apache.accessLog().find("bytes=")) << apache.accessLog();

  // The same transfer, failed with 1000 bytes of its own file stored.
  testsupport::writeFile(chosen, bytes.substr(0, 1000));
  received->setState(RCS::FileTransferFailed);
  ASSERT_TRUE(m_ft[1]->downloadDeferredFile(received->getSessionId(), received->getRemoteUri(),
                                            received->getFilePath(), received->getExternalUrl(),
                                            received->getImdnMessageId(), true));
  ASSERT_TRUE(m_events[1]->wait("successful", 2)) << m_events[1]->all() << apache.describe();
  EXPECT_TRUE(testsupport::readFile(chosen) == bytes) << "the resumed file differs from the one served";
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        return apache.accessLog().find("GET /files/doc.bin?token=e1 HTTP/1.1 206 - bytes=1000-") != std::string::npos;
      },
      10000))
      << apache.accessLog();
}

// A received link whose validity ends while its file is being downloaded
// ends the transfer once: failed with 11, the download stopped and its row
// gone; no success follows when the server goes on with the body.
TEST_F(FtHttpManager, LinkExpiringDuringItsDownloadEndsTheTransferOnce) {
  SAL::ConfigurationStore::setInt("RCS.FtHttp.Expires", 1);
  FtHttpScript server;
  const std::string bytes = randomBytes(10000, 32);
  server.answer("/f", 1,
                "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + bytes.substr(0, 4000) + FtHttpScript::hold() +
                    bytes.substr(4000));
  ASSERT_GT(server.start(), 0);
  start(1);
  // The virtual clock stands at 1970-01-01T00:16:40Z: the link ends in 15 s.
  RCS::FileTransferRecordPtr record =
      receive("<file><file-info type=\"file\"><file-size>10000</file-size><data url=\"" + server.url("/f") +
                  "\" until=\"1970-01-01T00:16:55Z\"/></file-info></file>",
              "x1");
  ASSERT_TRUE(record) << m_events[1]->all();
  const std::string db = m_ft[1]->databasePath().c_str();
  ASSERT_EQ(1u, queryRows(db, "SELECT 1 FROM fileTransfers WHERE incoming=1;").size());
  ASSERT_TRUE(m_ft[1]->downloadDeferredFile(record->getSessionId(), record->getRemoteUri(), aString(),
                                            record->getExternalUrl(), record->getImdnMessageId(), false));
  ASSERT_TRUE(testsupport::waitUntil([&] { return record->getTransferred() >= 4000; }, 15000)) << m_events[1]->all();
  m_timers->fireDueTimers(1000000 + 15000);
  server.release();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !record->getWork(RCS::FileTransferRecord::WorkDownload); }, 15000))
      << m_events[1]->all();
  // Anything the download still had to tell has been told.
  testsupport::waitUntil([&] { return m_events[1]->count("successful") > 0; }, 1000);
  EXPECT_EQ(1, m_events[1]->count("failed")) << m_events[1]->all();
  EXPECT_EQ(1, m_events[1]->count("failed 11")) << m_events[1]->all();
  EXPECT_EQ(0, m_events[1]->count("successful")) << m_events[1]->all();
  EXPECT_EQ(RCS::FileTransferFailed, record->getState());
  EXPECT_EQ(RCS::FailTimeout, record->getFailReason());
  EXPECT_FALSE(record->getWork(RCS::FileTransferRecord::WorkDownload));
  EXPECT_TRUE(queryRows(db, "SELECT 1 FROM fileTransfers WHERE incoming=1;").empty());
}

// ============================================================ races

// quit racing the events of running uploads and downloads: each ends once,
// the record lets go of its download, nothing leaks, no race.
TEST_F(FtHttpUpload, QuitRacesUploadAndDownloadEvents) {
  FtHttpScript server;
  const std::string big = randomBytes(300000, 5);
  const std::string doc =
      "<file><file-info type=\"file\"><file-size>1</file-size><data url=\"http://x/y\"/></file-info></file>";
  server.answer("/up", 1, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  server.answer("/up", 2, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc);
  server.answer("/dl", 1, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  ASSERT_GT(server.start(), 0);
  m_timers.attach(new SAL::TimerManager());
  const std::string path = m_files.write("big.bin", big);
  SAL::SmartPtr<SIP::HTTPTransport> transport;
  transport.attach(new SIP::HTTPTransport(nullptr, m_timers.get()));
  SAL::SmartPtr<FtEvents> events;
  events.attach(new FtEvents);
  for (int round = 0; round < 6; ++round) {
    make(m_timers.get(), server.url("/up"));
    RCS::FileTransferRecordPtr record = SAL::adopt(new RCS::FileTransferRecord(
        aString("r"), 0, aString("x"), SipUri("sip:+15550001@rcs.test"), aString("x/y"), aString()));
    SAL::SmartPtr<RCS::FileProgressiveDownload> download;
    download.attach(new RCS::FileProgressiveDownload(
        nullptr, transport.get(), m_timers.get(), nullptr, HttpUri(server.url("/dl").c_str()),
        aString(m_files.file("out" + std::to_string(round)).c_str()), SipUri("sip:+15550001@rcs.test"), aString(),
        aString("m"), record.get(), events.get(), events.get()));
    record->setWork(RCS::FileTransferRecord::WorkDownload, download.get());
    m_uploader->beginUpload(aString(), aString(path.c_str()), aString("q"));
    download->runNextRequest();
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 15));
    SAL::SmartPtr<RCS::FtHttpUploader> uploader = m_uploader;
    std::thread a([uploader] { uploader->quit(); });
    std::thread b([download] { download->quit(); });
    std::thread c([uploader] { uploader->sendAbortedCallback(); });
    a.join();
    b.join();
    c.join();
    // An end reached on the socket thread may still be reporting.
    EXPECT_TRUE(testsupport::waitUntil([&] { return events->count("download ended") >= round + 1; }, 10000));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return m_events->count("failed q") + m_events->count("completed q") >= round + 1; }, 10000));
    EXPECT_FALSE(record->getWork(RCS::FileTransferRecord::WorkDownload));
    EXPECT_EQ(round + 1, events->count("download ended"));
    EXPECT_EQ(round + 1, m_events->count("failed q") + m_events->count("completed q")) << m_events->all();
  }
  testsupport::waitUntil([&] { return transport->getActiveCount() == 0; }, 10000);
  transport->quit();
}

}  // namespace
