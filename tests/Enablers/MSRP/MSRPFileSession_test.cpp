// File sessions between two endpoints of ours on loopback (push, resume,
// chunking, reports on and off), and received names, sizes and chunks a
// hostile peer may send.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "Enablers/MSRP/MSRPFileSession.h"
#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "MsrpChatTestSupport.h"
#include "SAL/OS/File.h"
#include "support/LogCapture.h"
#include "support/RacingThread.h"

using namespace SIP;
using SAL::aString;

namespace {

// Records the file events of a session as text.
class FileEvents : public MSRPHandler {
 public:
  void onMSRPSendProgress(MSRPMediaSession*, const aString&, uint64_t sent, uint64_t total) override {
    add("send " + std::to_string(sent) + "/" + std::to_string(total));
  }
  void onMSRPSendComplete(MSRPMediaSession*, const aString& messageId, const aString& name, uint64_t size) override {
    add("sent " + std::string(messageId.c_str()) + " " + name.c_str() + " " + std::to_string(size));
  }
  void onMSRPReceiveProgress(MSRPMediaSession*, const aString&, uint64_t received, uint64_t total) override {
    add("recv " + std::to_string(received) + "/" + std::to_string(total));
  }
  void onMSRPReceiveComplete(MSRPMediaSession*, const aString&, const aString&, const aString& name,
                             const aString& path) override {
    add("received " + std::string(name.c_str()) + " " + path.c_str());
  }
  void onMSRPTransferAborted(MSRPMediaSession*, const aString&, int32_t reason) override {
    add("aborted " + std::to_string(reason));
  }
  int count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const std::string& e : m_events) n += e.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  bool waitFor(const std::string& prefix, int times = 1) {
    return testsupport::waitUntil([&] { return count(prefix) >= times; }, 20000);
  }
  std::vector<std::string> with(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const std::string& e : m_events)
      if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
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

// A media dialog whose SDP state a test sets.
class FileDialog : public MSRPMediaDialog {
 public:
  static SAL::SmartPtr<FileDialog> make(MediaDialogManager* manager) {
    SAL::SmartPtr<FileDialog> created;
    created.attach(new FileDialog(manager));
    return created;
  }
  void setSdpState(int32_t state) { m_nSDPState = state; }
  void hangUp(int32_t code, const char* text, int32_t byeOptions) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_hangups.push_back(code);
    }
    MSRPMediaDialog::hangUp(code, text, byeOptions);
    if (onHangUp) onHangUp();
  }
  std::function<void()> onHangUp;
  bool hungUpWith(int32_t code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::find(m_hangups.begin(), m_hangups.end(), code) != m_hangups.end();
  }

 private:
  explicit FileDialog(MediaDialogManager* manager) : MSRPMediaDialog(manager, SipUri("sip:bob@example.com")) {}
  std::mutex m_mutex;
  std::vector<int32_t> m_hangups;
};

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = char(random());
  return out;
}

// Holds the thread that stores the first chunk inside the progress it tells,
// the chunk written and its handling not yet over, until the test lets it
// go. The flags are relaxed: they order nothing between the threads.
class HoldingFileEvents : public FileEvents {
 public:
  void onMSRPReceiveProgress(MSRPMediaSession* session, const aString& id, uint64_t received,
                             uint64_t total) override {
    if (!m_release.load(std::memory_order_relaxed)) {
      m_inside.store(true, std::memory_order_relaxed);
      while (!m_release.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    FileEvents::onMSRPReceiveProgress(session, id, received, total);
  }
  bool waitInside() {
    return testsupport::waitUntil([&] { return m_inside.load(std::memory_order_relaxed); }, 20000);
  }
  void letGo() { m_release.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> m_inside{false};
  std::atomic<bool> m_release{false};
};

// A sending session that holds the thread cutting its first chunk (the first
// from the byte holdFrom on) once the chunk is named (its Message-ID chosen)
// and before its bytes are read, until the test lets it go. The flags are
// relaxed: they order nothing.
class HeldSendSession : public MSRPFileSession {
 public:
  static SAL::SmartPtr<HeldSendSession> make(MediaDialog* dialog, const Parameters& parameters,
                                             uint64_t holdFrom = 0) {
    SAL::SmartPtr<HeldSendSession> out;
    out.attach(new HeldSendSession(dialog, parameters));
    out->m_holdFrom = holdFrom;
    out->generateOffer(0);
    return out;
  }
  bool waitInside() {
    return testsupport::waitUntil([&] { return m_inside.load(std::memory_order_relaxed); }, 20000);
  }
  void letGo() { m_release.store(true, std::memory_order_relaxed); }

 protected:
  bool readChunk(uint64_t from, uint64_t length, aString& body) override {
    if (from >= m_holdFrom && !m_release.load(std::memory_order_relaxed)) {
      m_inside.store(true, std::memory_order_relaxed);
      while (!m_release.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    return MSRPFileSession::readChunk(from, length, body);
  }

 private:
  HeldSendSession(MediaDialog* dialog, const Parameters& parameters) : MSRPFileSession(dialog, 0, parameters) {}
  uint64_t m_holdFrom = 0;
  std::atomic<bool> m_inside{false};
  std::atomic<bool> m_release{false};
};

class MsrpFile : public msrptest::ChatFixture {
 protected:
  struct FileEnd {
    SAL::SmartPtr<FileDialog> dialog;
    MSRPFileSessionPtr session;
    SAL::SmartPtr<FileEvents> events;
    MSRPFileSession* operator->() const { return session.get(); }
  };

  void TearDown() override {
    for (FileEnd& end : m_files) {
      end.session->quit();
      end.dialog->quit();
    }
    m_timers->clear();
    m_files.clear();
    msrptest::ChatFixture::TearDown();
  }

  // An endpoint with a file session; a sending one when path is given.
  FileEnd& makeFileEnd(const char* user, const std::string& path = std::string()) {
    End& end = makeEnd(user);
    FileEnd file;
    file.dialog = FileDialog::make(end.manager.get());
    MSRPFileSession::Parameters parameters;
    if (!path.empty()) parameters.setAt(aString("file"), aString(path.c_str()));
    MSRPFileSession::create(file.session, file.dialog.get(), 0, 0, parameters);
    file.events = SAL::adopt(new FileEvents());
    file.session->setMSRPHandler(file.events.get());
    m_files.push_back(file);
    return m_files.back();
  }

  // The sender's offer answered by the receiver, neither started.
  void negotiateFiles(FileEnd& sender, FileEnd& receiver) {
    ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, receiver->handleOffer(sender->getLocalSDPOffer()));
    receiver->acceptPendingChange();
    sender.dialog->setSdpState(MediaDialog::SDPStateActive);
    ASSERT_TRUE(sender->handleAnswer(receiver->getLocalSDPAnswer()));
  }

  // The same, both started.
  void connectFiles(FileEnd& sender, FileEnd& receiver) {
    ASSERT_NO_FATAL_FAILURE(negotiateFiles(sender, receiver));
    receiver->startMedia();
    sender->startMedia();
  }

  // A sender of the 52,000-byte image/jpeg "photo.jpg" answered by a raw
  // peer listening on loopback ("passive", recvonly) and started: the
  // peer's side of the connection, or -1; peerPath (when given) gets the
  // peer's MSRP path.
  int sendToRawPeer(FileEnd& sender, const std::string& sessionName, std::string* peerPath = nullptr) {
    uint16_t port = 0;
    const int listener = keep(testsupport::loopbackListen(port));
    const std::string path = "msrp://127.0.0.1:" + std::to_string(port) + "/" + sessionName + ";tcp";
    if (peerPath) *peerPath = path;
    SDPMediaDescription answer = msrptest::mediaLine(path, "127.0.0.1", port, "passive");
    answer.setDirection(SDP_DIRECTION_RECVONLY);
    answer.addAttribute("accept-types", "image/jpeg");
    answer.addAttribute("file-selector", "name:\"photo.jpg\" type:image/jpeg size:52000");
    sender.dialog->setSdpState(MediaDialog::SDPStateActive);
    if (!sender->handleAnswer(answer)) return -1;
    sender->startMedia();
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return -1;
    return keep(::accept(listener, nullptr, nullptr));
  }

  // A raw peer on loopback offering the file named by selector to
  // receiver ("active", sendonly), the offer accepted and the receiver
  // started, the peer connected: its side of the connection in fd, its MSRP
  // path in peerPath and the receiver's in to.
  // Sends the raw peer's chunk `tid` of message m1 (its Byte-Range, header
  // lines to add, body and end flag) on fd and returns the receiver's answer
  // (empty when the chunk could not be written).
  std::string sendRawChunk(int fd, const std::string& tid, const std::string& to, const std::string& from,
                           const std::string& range, const std::string& body, char flag,
                           const std::string& headers = std::string()) {
    const std::string head = "Message-ID: m1\r\nByte-Range: " + range + "\r\n" + headers +
                             (body.empty() ? "" : "Content-Type: text/plain\r\n");
    if (!msrptest::writeAll(fd, msrptest::frame(tid, to, from, head, body, flag))) return std::string();
    return msrptest::readUntil(fd, "-------" + tid + "$\r\n");
  }
  void receiveFromRawPeer(FileEnd& receiver, const std::string& sessionName, const char* selector, int& fd,
                          std::string& peerPath, std::string& to) {
    uint16_t unused = 0;
    keep(testsupport::loopbackListen(unused));
    peerPath = "msrp://127.0.0.1:" + std::to_string(unused) + "/" + sessionName + ";tcp";
    SDPMediaDescription offer = msrptest::mediaLine(peerPath, "127.0.0.1", unused, "active");
    offer.setDirection(SDP_DIRECTION_SENDONLY);
    offer.addAttribute("file-selector", selector);
    ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, receiver->handleOffer(offer));
    receiver->acceptPendingChange();
    receiver->startMedia();
    fd = keep(testsupport::loopbackConnect(receiver->getTransport()->getLocalPort()));
    ASSERT_GE(fd, 0);
    SAL::Array<MsrpUri> path = receiver->getTransport()->getLocalPath();
    to = path[path.size() - 1].getUriText().c_str();
  }

  std::string tempFolder() { return SAL::File::getAppTempFolderUTF8().c_str(); }

  testsupport::TempDir m_files_dir{"msrp-file"};
  std::deque<FileEnd> m_files;
};

TEST_F(MsrpFile, OfferAndAnswerCarryTheFileAttributes) {
  const std::string path = m_files_dir.file("photo.jpg");
  testsupport::writeFile(path, randomBytes(52000, 1));
  FileEnd& alice = makeFileEnd("alice", path);
  const SDPMediaDescription& offer = alice->getLocalSDPOffer();
  EXPECT_EQ("TCP/MSRP", std::string(offer.getTransport().c_str()));
  EXPECT_EQ("active", msrptest::attribute(offer, "setup"));
  EXPECT_TRUE(offer.isSendOnly());
  EXPECT_EQ("image/jpeg", msrptest::attribute(offer, "accept-types"));
  EXPECT_EQ("name:\"photo.jpg\" type:image/jpeg size:52000", msrptest::attribute(offer, "file-selector"));
  EXPECT_TRUE(std::regex_match(msrptest::attribute(offer, "file-transfer-id"), std::regex("MSRP[0-9a-f]{16}")));
  EXPECT_EQ("attachment", msrptest::attribute(offer, "file-disposition"));
  EXPECT_TRUE(std::regex_match(msrptest::attribute(offer, "path"),
                               std::regex("msrp://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{16};tcp")));
  EXPECT_EQ("*;+g.oma.sip-im", std::string(alice->getAcceptContact().c_str()));

  // The hash is written as sha-1 pairs; the peer's selector is echoed.
  const aString hash = MSRPFileSession::computeFileHash(path.c_str());
  EXPECT_EQ(59, hash.getLength());
  alice->setLocalFileHash(hash.c_str());
  EXPECT_EQ("name:\"photo.jpg\" type:image/jpeg size:52000 hash:sha-1:" + std::string(hash.c_str()),
            msrptest::attribute(alice->getLocalSDPOffer(), "file-selector"));
  FileEnd& bob = makeFileEnd("bob");
  ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, bob->handleOffer(alice->getLocalSDPOffer()));
  const SDPMediaDescription& answer = bob->getLocalSDPAnswer();
  EXPECT_TRUE(answer.isRecvOnly());
  EXPECT_EQ(msrptest::attribute(alice->getLocalSDPOffer(), "file-selector"), msrptest::attribute(answer, "file-selector"));
  EXPECT_EQ(msrptest::attribute(alice->getLocalSDPOffer(), "file-transfer-id"),
            msrptest::attribute(answer, "file-transfer-id"));
  aString remote, algorithm;
  EXPECT_TRUE(bob->getRemoteFileHash(remote, algorithm));
  EXPECT_EQ(hash, remote);
  EXPECT_EQ(52000u, bob->getFileSize());
  EXPECT_EQ("photo.jpg", std::string(bob->getFileName().c_str()));
  EXPECT_EQ("image/jpeg", std::string(bob->getFileContentType().c_str()));
}

// A file name travels in the file-selector with its double quotes, percent
// signs and line breaks percent-encoded (RFC 5547 section 10: the name is a
// quoted string of any bytes but those, and "%" HEXDIG HEXDIG): a name of
// ours goes out so, and a peer's name is read back to the bytes it named. A
// "%" not followed by two hex digits (a sender that wrote it raw) stays.
TEST_F(MsrpFile, NamesWithQuotesAndPercentSignsCrossTheSelectorIntact) {
  const std::string name = "50% \"off\" caf\xC3\xA9+.jpg";
  const std::string path = m_files_dir.file(name);
  testsupport::writeFile(path, randomBytes(100, 3));
  FileEnd& alice = makeFileEnd("alice", path);
  EXPECT_EQ("name:\"50%25 %22off%22 caf\xC3\xA9+.jpg\" type:image/jpeg size:100",
            msrptest::attribute(alice->getLocalSDPOffer(), "file-selector"));
  FileEnd& bob = makeFileEnd("bob");
  ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, bob->handleOffer(alice->getLocalSDPOffer()));
  EXPECT_EQ(name, std::string(bob->getFileName().c_str()));
  EXPECT_EQ(100u, bob->getFileSize());

  const struct {
    const char* offered;
    const char* read;
  } cases[] = {
      {"caf%C3%A9 100%25.txt", "caf\xC3\xA9 100%.txt"},
      {"say %22hi%22.txt", "say \"hi\".txt"},
      {"old 50% off.txt", "old 50% off.txt"},
      {"a%2", "a%2"},
      {"plus+sign.txt", "plus+sign.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    FileEnd& peer = makeFileEnd("carol");
    SDPMediaDescription offer = msrptest::mediaLine("msrp://127.0.0.1:9/peer;tcp", "127.0.0.1", 9, "active");
    offer.setDirection(SDP_DIRECTION_SENDONLY);
    offer.addAttribute("file-selector", (std::string("name:\"") + c.offered + "\" size:4").c_str());
    ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, peer->handleOffer(offer));
    EXPECT_EQ(c.read, std::string(peer->getFileName().c_str()));
  }
}

TEST_F(MsrpFile, PushTransfersArriveByteExact) {
  struct Case {
    size_t size;
    const char* reports;    // "MSRP.FileTransferReports"
    const char* chunkSize;  // "MSRP.ChunkSize", nullptr: default
    int chunks;
  } cases[] = {
      {52000, "1", nullptr, 6}, {52000, "0", nullptr, 6}, {10240, "1", nullptr, 1},
      {30001, "1", "4096", 8},  {1, "1", nullptr, 1},        {0, "1", nullptr, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " reports " + c.reports);
    SAL::ConfigurationStore::setString("MSRP.FileTransferReports", c.reports);
    if (c.chunkSize) SAL::ConfigurationStore::setString("MSRP.ChunkSize", c.chunkSize);
    else SAL::ConfigurationStore::remove("MSRP.ChunkSize");
    const std::string name = "f" + std::to_string(n++) + ".bin";
    const std::string content = randomBytes(c.size, unsigned(n));
    const std::string path = m_files_dir.file(name);
    testsupport::writeFile(path, content);
    FileEnd& alice = makeFileEnd("alice", path);
    FileEnd& bob = makeFileEnd("bob");
    connectFiles(alice, bob);
    ASSERT_TRUE(bob.events->waitFor("received"));
    ASSERT_TRUE(alice.events->waitFor("sent"));
    EXPECT_EQ("received " + name + " " + tempFolder() + name, bob.events->with("received")[0]);
    EXPECT_EQ(content, testsupport::readFile(tempFolder() + name));
    EXPECT_EQ(c.chunks, int(alice.events->with("send ").size()));
    EXPECT_EQ("send " + std::to_string(c.size) + "/" + std::to_string(c.size), alice.events->with("send ").back());
    const std::string sent = alice.events->with("sent")[0];
    if (std::string(c.reports) == "1")
      EXPECT_TRUE(std::regex_match(sent, std::regex("sent [0-9a-f]{24} " + name + " " + std::to_string(c.size))))
          << sent;
    else
      EXPECT_EQ("sent  " + name + " " + std::to_string(c.size), sent);
    EXPECT_EQ(0, alice->getPendingChunkCount());
    EXPECT_EQ(1, alice.events->count("sent"));
    EXPECT_EQ(1, bob.events->count("received"));
    if (c.size == 0) EXPECT_EQ(0, bob.events->count("recv "));
  }
}

TEST_F(MsrpFile, ChunksBeforeTheStartAreReceived) {
  // The sender starts on our 200 OK: its chunks, an empty file's one
  // chunk too, may all come before the ACK starts the media here.
  const size_t sizes[] = {52000, 0};
  int n = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "early" + std::to_string(n++) + ".bin";
    const std::string content = randomBytes(size, 9);
    const std::string path = m_files_dir.file(name);
    testsupport::writeFile(path, content);
    FileEnd& alice = makeFileEnd("alice", path);
    FileEnd& bob = makeFileEnd("bob");
    ASSERT_NO_FATAL_FAILURE(negotiateFiles(alice, bob));
    alice->startMedia();
    ASSERT_TRUE(alice.events->waitFor("sent"));
    bob->startMedia();
    ASSERT_TRUE(bob.events->waitFor("received"));
    EXPECT_EQ("received " + name + " " + tempFolder() + name, bob.events->with("received")[0]);
    EXPECT_EQ(content, testsupport::readFile(tempFolder() + name));
  }
}

// The application asks where a received file is stored (a transfer's
// record does, for its path) on its thread while the first chunk, come
// before the start, creates the file on the socket-queue thread. The flags
// are relaxed: only the session's own locking may order the two sides.
TEST_F(MsrpFile, StoredPathAskedOnAnotherThreadWhileTheFirstChunkCreatesIt) {
  const std::string name = "asked.bin";
  const std::string content = randomBytes(30000, 11);
  const std::string path = m_files_dir.file(name);
  testsupport::writeFile(path, content);
  FileEnd& alice = makeFileEnd("alice", path);
  FileEnd& bob = makeFileEnd("bob");
  ASSERT_NO_FATAL_FAILURE(negotiateFiles(alice, bob));
  testsupport::RacingThread asker([&] {
    const aString stored = bob->getDestFile();
    (void)stored;
  });
  alice->startMedia();
  const bool sent = alice.events->waitFor("sent");
  asker.finish();
  ASSERT_TRUE(sent);
  bob->startMedia();
  ASSERT_TRUE(bob.events->waitFor("received"));
  EXPECT_EQ(tempFolder() + name, std::string(bob->getDestFile().c_str()));
  EXPECT_EQ(tempFolder() + name, std::string(bob->getFilePath().c_str()));
  EXPECT_EQ(content, testsupport::readFile(tempFolder() + name));
}

// The application quits a transfer (its user cancels) on its thread while
// the socket-queue thread is still handling a chunk it has just stored. The
// file must not be closed under the chunk's write: a descriptor closed there
// may already name another file when the write goes on. Only the session's
// own locking may order the two sides.
TEST_F(MsrpFile, QuitOnAnotherThreadWhileAChunkIsStored) {
  SAL::ConfigurationStore::setString("MSRP.ChunkSize", "4096");
  const std::string name = "cancelled.bin";
  const std::string path = m_files_dir.file(name);
  testsupport::writeFile(path, randomBytes(30000, 13));
  FileEnd& alice = makeFileEnd("alice", path);
  FileEnd& bob = makeFileEnd("bob");
  SAL::SmartPtr<HoldingFileEvents> held = SAL::adopt(new HoldingFileEvents());
  bob.events = held;
  bob->setMSRPHandler(held.get());
  connectFiles(alice, bob);
  const bool inside = held->waitInside();
  if (inside) bob->quit();
  held->letGo();
  ASSERT_TRUE(inside) << "no chunk was stored";
  ASSERT_TRUE(bob.events->waitFor("recv 4096/30000"));
  EXPECT_EQ(0, bob.events->count("received"));
  EXPECT_EQ(randomBytes(30000, 13).substr(0, 4096), testsupport::readFile(tempFolder() + name));
}

// The application aborts a send (reports off, so before any byte is
// acknowledged) on its thread while the socket-queue thread names the first
// chunk. The abort tells the transfer's Message-ID: only the session's own
// locking may order its read with the chunk's choice of it.
TEST_F(MsrpFile, AbortOnAnotherThreadWhileTheFirstChunkIsNamed) {
  SAL::ConfigurationStore::setString("MSRP.FileTransferReports", "0");
  const std::string path = m_files_dir.file("aborted.bin");
  testsupport::writeFile(path, randomBytes(30000, 19));
  End& end = makeEnd("alice");
  FileEnd alice;
  alice.dialog = FileDialog::make(end.manager.get());
  MSRPFileSession::Parameters parameters;
  parameters.setAt(aString("file"), aString(path.c_str()));
  SAL::SmartPtr<HeldSendSession> held = HeldSendSession::make(alice.dialog.get(), parameters);
  alice.session = held.get();
  alice.events = SAL::adopt(new FileEvents());
  alice->setMSRPHandler(alice.events.get());
  m_files.push_back(alice);
  FileEnd& bob = makeFileEnd("bob");
  connectFiles(m_files.front(), bob);
  const bool inside = held->waitInside();
  const bool aborted = inside && held->abort();
  held->letGo();
  ASSERT_TRUE(inside) << "no chunk was cut";
  EXPECT_TRUE(aborted);
  ASSERT_TRUE(alice.events->waitFor("aborted 1"));
  EXPECT_EQ(1, alice.events->count("aborted 1"));
}

TEST_F(MsrpFile, AbortMarksTheNextChunkAndHangsUpLater) {
  SAL::ConfigurationStore::setString("MSRP.FileTransferSlow", "1");
  const std::string path = m_files_dir.file("slow.bin");
  testsupport::writeFile(path, randomBytes(52000, 5));
  FileEnd& alice = makeFileEnd("alice", path);
  // Nothing sent yet: the caller ends the dialog itself.
  EXPECT_FALSE(alice->abort());
  FileEnd& bob = makeFileEnd("bob");
  connectFiles(alice, bob);
  ASSERT_TRUE(bob.events->waitFor("recv 10240/52000"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return alice->getPendingChunkCount() == 0; }, 10000));
  EXPECT_TRUE(alice->abort());
  EXPECT_FALSE(alice->abort());
  EXPECT_EQ(1, alice.events->count("aborted 1"));
  m_timers->fireDueTimers(kStart + 1999);
  EXPECT_FALSE(alice.dialog->hungUpWith(487));
  m_timers->fireDueTimers(kStart + 2000);
  EXPECT_TRUE(alice.dialog->hungUpWith(487));
  // The paused sender's next chunk carries '#' and nothing follows it.
  m_timers->fireDueTimers(kStart + 2500);
  ASSERT_TRUE(bob.events->waitFor("recv 20480/52000"));
  m_timers->fireDueTimers(kStart + 5000);
  EXPECT_EQ(2, int(alice.events->with("send ").size()));
  EXPECT_EQ(0, bob.events->count("received"));
}

// In the slow mode the pause ends on the timer's thread while the transport
// may tell, on the socket-queue thread, that it takes more bytes (a write
// event of a chunk it had queued). Only one of the two may cut the next
// chunk: two would read the same next byte, send one range twice and never
// the bytes after it. The write events repeat on a thread of their own
// while the test fires the pauses' ends.
TEST_F(MsrpFile, SlowModeTimerAndWriteEventsSendEachByteOnce) {
  SAL::ConfigurationStore::setString("MSRP.FileTransferSlow", "1");
  SAL::ConfigurationStore::setString("MSRP.ChunkSize", "1024");
  const size_t size = 64 * 1024;
  const std::string name = "paced.bin";
  const std::string content = randomBytes(size, 23);
  const std::string path = m_files_dir.file(name);
  testsupport::writeFile(path, content);
  FileEnd& alice = makeFileEnd("alice", path);
  FileEnd& bob = makeFileEnd("bob");
  connectFiles(alice, bob);
  ASSERT_TRUE(bob.events->waitFor("recv 1024/65536"));
  {
    testsupport::RacingThread writeEvents([&] { alice->onWriteReady(); });
    // Each pause ends once the chunk before it, cut on either thread, has
    // begun it.
    const auto sent = [&] { return alice->getBytesTransferred() >= size; };
    int64_t now = kStart;
    for (int i = 0; i < 16 * int(size / 1024) && !sent(); ++i) {
      if (!testsupport::waitUntil([&] { return m_timers->getTimerCount() > 0 || sent(); }, 10000)) break;
      now += MSRPChunkedSession::kSlowdownDelayMs;
      m_timers->fireDueTimers(now);
    }
    writeEvents.finish();
  }
  EXPECT_EQ(size, alice->getBytesTransferred());
  // The receiver stores each chunk at its range: a range sent twice leaves
  // bytes it never got, which it finds at the last chunk.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        return bob.events->count("received") > 0 || bob.dialog->hungUpWith(500) ||
               alice.events->count("aborted") > 0;
      },
      20000));
  EXPECT_EQ(1, bob.events->count("received"));
  EXPECT_FALSE(bob.dialog->hungUpWith(500));
  EXPECT_TRUE(content == testsupport::readFile(tempFolder() + name)) << "the stored file differs";
  // One chunk after the other, each range once.
  std::vector<std::string> expected;
  for (size_t sent = 1024; sent <= size; sent += 1024)
    expected.push_back("send " + std::to_string(sent) + "/" + std::to_string(size));
  EXPECT_EQ(expected, alice.events->with("send "));
  ASSERT_TRUE(alice.events->waitFor("sent"));
}

// The peer connects to the sender here (the answer made this side passive).
// Its first request tells the connection on the socket-queue thread, and the
// media's start, finding the connection up, tells it too on the SIP thread:
// the two may meet. The second must not open the file and count its bytes
// anew under the first, which is cutting chunks: the receiver must get the
// file once and whole. The first is held while it cuts the third chunk.
TEST_F(MsrpFile, ConnectionToldOnTwoThreadsBeginsThePassiveSendOnce) {
  SAL::ConfigurationStore::setString("MSRP.ChunkSize", "4096");
  const size_t size = 30000;
  const std::string name = "passive.bin";
  const std::string content = randomBytes(size, 29);
  const std::string path = m_files_dir.file(name);
  testsupport::writeFile(path, content);
  End& end = makeEnd("alice");
  FileEnd alice;
  alice.dialog = FileDialog::make(end.manager.get());
  MSRPFileSession::Parameters parameters;
  parameters.setAt(aString("file"), aString(path.c_str()));
  SAL::SmartPtr<HeldSendSession> held = HeldSendSession::make(alice.dialog.get(), parameters, 2 * 4096);
  alice.session = held.get();
  alice.events = SAL::adopt(new FileEvents());
  alice->setMSRPHandler(alice.events.get());
  m_files.push_back(alice);
  FileEnd& sender = m_files.back();
  FileEnd& bob = makeFileEnd("bob");
  // Bob connects: the offer he gets says this side waits for him, at the
  // port of its path.
  SDPMediaDescription offer = sender->getLocalSDPOffer();
  offer.removeAttribute("setup");
  offer.addAttribute("setup", "passive");
  std::smatch port;
  const std::string localPath = msrptest::attribute(offer, "path");
  ASSERT_TRUE(std::regex_search(localPath, port, std::regex(":([0-9]+)/")));
  offer.setPort(uint16_t(std::stoi(port[1])));
  ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, bob->handleOffer(offer));
  ASSERT_EQ("active", msrptest::attribute(bob->getLocalSDPAnswer(), "setup"));
  bob->acceptPendingChange();
  sender.dialog->setSdpState(MediaDialog::SDPStateActive);
  ASSERT_TRUE(sender->handleAnswer(bob->getLocalSDPAnswer()));
  sender->startMedia();
  bob->startMedia();
  const bool inside = held->waitInside();
  // What the media's start does when it finds the connection up.
  if (inside) sender->onConnection(true);
  held->letGo();
  ASSERT_TRUE(inside) << "the third chunk was not cut";
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        return bob.events->count("received") > 0 || bob.dialog->hungUpWith(500) ||
               sender.events->count("aborted") > 0;
      },
      20000));
  EXPECT_EQ(1, bob.events->count("received"));
  EXPECT_TRUE(content == testsupport::readFile(tempFolder() + name)) << "the stored file differs";
  std::vector<std::string> expected;
  for (size_t sent = 4096; sent < size + 4096; sent += 4096)
    expected.push_back("send " + std::to_string(std::min(sent, size)) + "/" + std::to_string(size));
  EXPECT_EQ(expected, sender.events->with("send "));
  EXPECT_EQ(size, sender->getBytesTransferred());
  ASSERT_TRUE(sender.events->waitFor("sent"));
  EXPECT_EQ(1, sender.events->count("sent"));
}

TEST_F(MsrpFile, ResumedPushSendsOnlyTheRest) {
  const std::string content = randomBytes(52000, 7);
  const std::string path = m_files_dir.file("photo.jpg");
  testsupport::writeFile(path, content);
  const std::string partial = m_files_dir.file("partial.jpg");
  testsupport::writeFile(partial, content.substr(0, 1000));

  FileEnd& alice = makeFileEnd("alice", path);
  alice->setLocalFileHash(MSRPFileSession::computeFileHash(path.c_str()).c_str());
  FileEnd& bob = makeFileEnd("bob");
  bob.dialog->setSdpState(MediaDialog::SDPStateOfferRecvd);
  ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, bob->handleOffer(alice->getLocalSDPOffer()));
  ASSERT_TRUE(bob->setDestFile(partial.c_str()));
  ASSERT_TRUE(bob->setResume(1000, 52000));
  EXPECT_EQ("1001-52000", msrptest::attribute(bob->getLocalSDPAnswer(), "file-range"));
  bob->acceptPendingChange();
  alice.dialog->setSdpState(MediaDialog::SDPStateActive);
  ASSERT_TRUE(alice->handleAnswer(bob->getLocalSDPAnswer()));
  EXPECT_TRUE(alice->isResume());
  EXPECT_EQ(1000u, alice->getResumeFrom());
  bob->startMedia();
  alice->startMedia();
  ASSERT_TRUE(bob.events->waitFor("received"));
  ASSERT_TRUE(alice.events->waitFor("sent"));
  EXPECT_EQ(content, testsupport::readFile(partial));
  const std::vector<std::string> sends = alice.events->with("send ");
  ASSERT_EQ(5u, sends.size());  // 51000 bytes left
  EXPECT_EQ("send 11240/52000", sends[0]);
  EXPECT_EQ("recv 11240/52000", bob.events->with("recv ")[0]);
}

TEST_F(MsrpFile, RangeWithAnotherHashOrNoneIsNoResume) {
  testsupport::LogCapture log("sip.media.msrp.file");
  const std::string path = m_files_dir.file("doc.pdf");
  testsupport::writeFile(path, randomBytes(52000, 3));
  struct Case {
    const char* range;
    const char* hash;  // in the answer's selector; nullptr: none
    bool resume;
    const char* logged;
  } cases[] = {
      {"1-52000", nullptr, false, nullptr},
      {"1001-52000", "sha-1:00:11", false, "Wrong file hash in 200 OK"},
      {"1001-52000", nullptr, false, "Wrong file hash in 200 OK"},
      {"1001", nullptr, false, "Unable to parse file-range '1001'"},
      {"1001-52000", "same", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    FileEnd& alice = makeFileEnd("alice", path);
    const aString hash = MSRPFileSession::computeFileHash(path.c_str());
    alice->setLocalFileHash(hash.c_str());
    alice.dialog->setSdpState(MediaDialog::SDPStateActive);
    SDPMediaDescription answer = msrptest::mediaLine("msrp://127.0.0.1:9/peer;tcp", "127.0.0.1", 9, "passive");
    answer.setDirection(SDP_DIRECTION_RECVONLY);
    std::string selector = "name:\"doc.pdf\" type:application/pdf size:52000";
    if (c.hash) selector += std::string(" hash:") + (std::string(c.hash) == "same" ? "sha-1:" + std::string(hash.c_str()) : c.hash);
    answer.addAttribute("file-selector", selector.c_str());
    answer.addAttribute("file-range", c.range);
    EXPECT_TRUE(alice->handleAnswer(answer));
    EXPECT_EQ(c.resume, alice->isResume());
    if (c.logged) EXPECT_TRUE(log.contains(c.logged)) << c.logged;
  }
}

TEST_F(MsrpFile, OfferedSelectorsAndHashes) {
  struct Case {
    const char* selector;  // nullptr: none
    const char* hashAttribute;
    int32_t direction;
    int32_t result;
    uint64_t size;
    const char* remoteHash;
  } cases[] = {
      {"name:\"a.txt\" size:10", nullptr, SDP_DIRECTION_SENDONLY, MEDIA_OFFER_ADD_ACCEPTABLE, 10, ""},
      {nullptr, nullptr, SDP_DIRECTION_SENDONLY, MEDIA_OFFER_ADD_NOT_ACCEPTABLE, 0, ""},
      {"size:10", nullptr, SDP_DIRECTION_SENDONLY, MEDIA_OFFER_ADD_NOT_ACCEPTABLE, 0, ""},
      {"name:\"a.txt\"", nullptr, SDP_DIRECTION_SENDONLY, MEDIA_OFFER_ADD_NOT_ACCEPTABLE, 0, ""},
      {"name:\"a.txt\" size:-5", nullptr, SDP_DIRECTION_SENDONLY, MEDIA_OFFER_ADD_NOT_ACCEPTABLE, 0, ""},
      {"name:\"a.txt\" size:99999999999999999999", nullptr, SDP_DIRECTION_SENDONLY, MEDIA_OFFER_ADD_NOT_ACCEPTABLE,
       0, ""},
      {"name:\"a.txt\" size:18446744073709551615", nullptr, SDP_DIRECTION_SENDONLY, MEDIA_OFFER_ADD_ACCEPTABLE,
       UINT64_MAX, ""},
      {"name:\"a.txt\"", nullptr, SDP_DIRECTION_RECVONLY, MEDIA_OFFER_ADD_ACCEPTABLE, 0, ""},
      {"name:\"a.txt\" size:3 hash:sha-1:ab:cd:ef", nullptr, SDP_DIRECTION_SENDONLY, MEDIA_OFFER_ADD_ACCEPTABLE, 3,
       "AB:CD:EF"},
      {"name:\"a.txt\" size:3 hash:md5:ab:cd", nullptr, SDP_DIRECTION_SENDONLY, MEDIA_OFFER_ADD_ACCEPTABLE, 3, ""},
      {"name:\"a.txt\" size:3", "abcdef", SDP_DIRECTION_SENDONLY, MEDIA_OFFER_ADD_ACCEPTABLE, 3, "AB:CD:EF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector ? c.selector : "none");
    FileEnd& bob = makeFileEnd("bob");
    SDPMediaDescription offer = msrptest::mediaLine("msrp://127.0.0.1:9/peer;tcp", "127.0.0.1", 9, "active");
    offer.setDirection(c.direction);
    if (c.selector) offer.addAttribute("file-selector", c.selector);
    if (c.hashAttribute) offer.addAttribute("hash", c.hashAttribute);
    EXPECT_EQ(c.result, bob->handleOffer(offer));
    if (c.result != MEDIA_OFFER_ADD_ACCEPTABLE) continue;
    EXPECT_EQ(c.size, bob->getFileSize());
    aString hash, algorithm;
    bob->getRemoteFileHash(hash, algorithm);
    EXPECT_EQ(c.remoteHash, std::string(hash.c_str()));
    EXPECT_TRUE(c.direction == SDP_DIRECTION_SENDONLY ? bob->getLocalSDPAnswer().isRecvOnly()
                                                      : bob->getLocalSDPAnswer().isSendOnly());
  }
  // More bytes than the disk holds are refused before the transfer.
  FileEnd& big = makeFileEnd("big");
  SDPMediaDescription offer = msrptest::mediaLine("msrp://127.0.0.1:9/peer;tcp", "127.0.0.1", 9, "active");
  offer.setDirection(SDP_DIRECTION_SENDONLY);
  offer.addAttribute("file-selector", "name:\"big\" size:4611686018427387904");
  ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, big->handleOffer(offer));
  EXPECT_FALSE(big->setDestFile(m_files_dir.file("big").c_str()));
  EXPECT_FALSE(big->setDestFile(nullptr));
}

TEST_F(MsrpFile, ReceivedNamesStayInTheTemporaryFolder) {
  const std::string outside = m_files_dir.file("victim");
  testsupport::writeFile(outside, "keep");
  const std::string temp = tempFolder();
  ASSERT_EQ(0, ::symlink(outside.c_str(), (temp + "link").c_str()));
  const std::string longName(300, 'n');
  struct Case {
    std::string offered;
    std::string stored;
  } cases[] = {
      {"../x", "x"},
      {"../x", "1-x"},
      {"..\\..\\x", "2-x"},
      {"a/b\\c.txt", "c.txt"},
      {"link", "1-link"},
      {"..", "file"},
      {longName, std::string(255, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    FileEnd& bob = makeFileEnd("bob");
    SDPMediaDescription offer = msrptest::mediaLine("msrp://127.0.0.1:9/peer;tcp", "127.0.0.1", 9, "active");
    offer.setDirection(SDP_DIRECTION_SENDONLY);
    offer.addAttribute("file-selector", ("name:\"" + c.offered + "\" size:4").c_str());
    ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, bob->handleOffer(offer));
    bob->acceptPendingChange();
    bob->startMedia();
    EXPECT_EQ(temp + c.stored, std::string(bob->getDestFile().c_str()));
    struct stat info{};
    EXPECT_EQ(0, ::lstat((temp + c.stored).c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
  }
  EXPECT_EQ("keep", testsupport::readFile(outside));
}

TEST_F(MsrpFile, ChunksOutsideTheDeclaredSizeEndTheReceive) {
  struct Case {
    const char* range;
    std::string body;
    char flag;
    const char* answer;
  } cases[] = {
      {"1-10/5", "0123456789", '$', "413"},
      {"4-6/5", "abc", '+', "413"},
      {"1-3/99", "abc", '+', "413"},
      {"1-4/5", "abc", '$', "413"},
      {"1-*/5", "abc", '+', "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    FileEnd& bob = makeFileEnd("bob");
    int fd = -1;
    std::string peerPath, to;
    ASSERT_NO_FATAL_FAILURE(receiveFromRawPeer(bob, "rawpeer2", "name:\"five.bin\" size:5", fd, peerPath, to));
    ASSERT_TRUE(msrptest::writeAll(
        fd, msrptest::frame("t1", to, peerPath,
                            std::string("Message-ID: m1\r\nByte-Range: ") + c.range + "\r\nContent-Type: text/plain\r\n",
                            c.body, c.flag)));
    const std::string reply = msrptest::readUntil(fd, "-------t1$\r\n");
    EXPECT_NE(std::string::npos, reply.find(std::string("MSRP t1 ") + c.answer)) << reply;
    EXPECT_EQ(0, bob.events->count("received"));
  }
}

}  // namespace

namespace {

TEST_F(MsrpFile, ChunksOnTheWire) {
  struct Case {
    const char* reports;
    bool partial;
  } cases[] = {{"1", false}, {"0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reports);
    SAL::ConfigurationStore::setString("MSRP.FileTransferReports", c.reports);
    const std::string path = m_files_dir.file("photo.jpg");
    testsupport::writeFile(path, randomBytes(52000, 11));
    FileEnd& alice = makeFileEnd("alice", path);
    const int fd = sendToRawPeer(alice, "rawfile1");
    ASSERT_GE(fd, 0);
    std::string wire = msrptest::readUntil(fd, "51201-52000/52000");
    while (wire.find("$\r\n", wire.find("51201-52000/52000")) == std::string::npos) {
      const std::string more = msrptest::readUntil(fd, "$\r\n");
      if (more.empty()) break;
      wire += more;
    }
    const std::regex chunk("MSRP (\\w+) SEND\r\n(?:[^\r]*\r\n)*?Byte-Range: (\\d+-\\d+/52000)\r\n");
    std::vector<std::string> ranges;
    for (std::sregex_iterator it(wire.begin(), wire.end(), chunk), end; it != end; ++it) ranges.push_back((*it)[2]);
    EXPECT_EQ((std::vector<std::string>{"1-10240/52000", "10241-20480/52000", "20481-30720/52000",
                                        "30721-40960/52000", "40961-51200/52000", "51201-52000/52000"}),
              ranges);
    std::vector<std::string> flags, ids;
    const std::regex end("\r\n-------\\w+([+$#])\r\n");
    for (std::sregex_iterator it(wire.begin(), wire.end(), end), stop; it != stop; ++it) flags.push_back((*it)[1]);
    EXPECT_EQ((std::vector<std::string>{"+", "+", "+", "+", "+", "$"}), flags);
    const std::regex id("Message-ID: ([0-9a-f]+)\r\n");
    for (std::sregex_iterator it(wire.begin(), wire.end(), id), stop; it != stop; ++it) ids.push_back((*it)[1]);
    ASSERT_EQ(6u, ids.size());
    EXPECT_EQ(24u, ids[0].size());
    EXPECT_EQ(6, int(std::count(ids.begin(), ids.end(), ids[0])));
    size_t partial = 0;
    for (size_t at = wire.find("Failure-Report: partial\r\n"); at != std::string::npos;
         at = wire.find("Failure-Report: partial\r\n", at + 1))
      ++partial;
    EXPECT_EQ(c.partial ? 6u : 0u, partial);
    EXPECT_NE(std::string::npos, wire.find("Content-Type: image/jpeg\r\n"));
    // Reports off: complete with the last byte, without any 200.
    EXPECT_EQ(c.partial ? 1 : 0, alice.events->count("sent"));
  }
}

}  // namespace

namespace {

TEST_F(MsrpFile, RepeatedChunksCountOnceAndOrderMatters) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> chunks;  // range, body; the last carries '$'
    bool received;
    const char* stored;
  } cases[] = {
      {{{"1-3/5", "abc"}, {"1-3/5", "abc"}, {"4-5/5", "de"}}, true, "abcde"},
      {{{"3-5/5", "cde"}, {"1-3/5", "abc"}}, true, "abcde"},
      {{{"1-3/5", "abc"}, {"2-4/5", "bcd"}}, false, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    FileEnd& bob = makeFileEnd("bob");
    const std::string name = "rep" + std::to_string(n++) + ".bin";
    int fd = -1;
    std::string peerPath, to;
    ASSERT_NO_FATAL_FAILURE(
        receiveFromRawPeer(bob, "rawpeer3", ("name:\"" + name + "\" size:5").c_str(), fd, peerPath, to));
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const std::string tid = "t" + std::to_string(i);
      EXPECT_NE(std::string::npos, sendRawChunk(fd, tid, to, peerPath, c.chunks[i].first, c.chunks[i].second,
                                                i + 1 == c.chunks.size() ? '$' : '+')
                                       .find("MSRP " + tid + " 200"));
    }
    if (c.received) {
      ASSERT_TRUE(bob.events->waitFor("received"));
      EXPECT_EQ(c.stored, testsupport::readFile(tempFolder() + name));
    } else {
      EXPECT_FALSE(testsupport::waitUntil([&] { return bob.events->count("received") > 0; }, 500));
    }
  }
}

}  // namespace

namespace {

// A raw peer that took every chunk of a file: the transaction identifiers of
// the SENDs it read, in order, and the Message-ID they carry.
struct ReadChunks {
  std::vector<std::string> tids;
  std::string messageId;
};

ReadChunks readWholeFile(int fd, const std::string& lastRange) {
  std::string wire = msrptest::readUntil(fd, lastRange);
  while (wire.find("$\r\n", wire.find(lastRange)) == std::string::npos) {
    const std::string more = msrptest::readUntil(fd, "$\r\n");
    if (more.empty()) break;
    wire += more;
  }
  ReadChunks out;
  const std::regex send("MSRP (\\w+) SEND\r\n");
  for (std::sregex_iterator it(wire.begin(), wire.end(), send), end; it != end; ++it) out.tids.push_back((*it)[1]);
  std::smatch id;
  if (std::regex_search(wire, id, std::regex("Message-ID: (\\w+)\r\n"))) out.messageId = id[1];
  return out;
}

TEST_F(MsrpFile, FailureReportEndsTheSendAsFailed) {
  // A relay answers every chunk at once (hop by hop) and tells a failure
  // further on with a REPORT: the transfer failed, whatever 200s follow.
  const std::string path = m_files_dir.file("photo.jpg");
  testsupport::writeFile(path, randomBytes(52000, 21));
  FileEnd& alice = makeFileEnd("alice", path);
  std::string peerPath;
  const int fd = sendToRawPeer(alice, "rawfail1", &peerPath);
  ASSERT_GE(fd, 0);
  const ReadChunks chunks = readWholeFile(fd, "51201-52000/52000");
  ASSERT_EQ(6u, chunks.tids.size());
  SAL::Array<MsrpUri> local = alice->getTransport()->getLocalPath();
  const std::string alicePath = local[local.size() - 1].getUriText().c_str();
  const std::string head = "To-Path: " + alicePath + "\r\nFrom-Path: " + peerPath + "\r\n";
  std::string replies = "MSRP r1 REPORT\r\n" + head + "Message-ID: " + chunks.messageId +
                        "\r\nByte-Range: 1-10240/52000\r\nStatus: 000 408 Request Timeout\r\n-------r1$\r\n";
  for (const std::string& tid : chunks.tids) replies += "MSRP " + tid + " 200 OK\r\n" + head + "-------" + tid + "$\r\n";
  ASSERT_TRUE(msrptest::writeAll(fd, replies));
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return alice.events->count("aborted") > 0 || alice.events->count("sent") > 0; }, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0, alice.events->count("sent"));
  EXPECT_EQ(1, alice.events->count("aborted 0"));
  EXPECT_TRUE(alice.dialog->hungUpWith(400));
}

TEST_F(MsrpFile, ResumedReceiveTakesRangesCountedFromTheResumePoint) {
  // A peer resuming a push sends the rest of the file as a message of its
  // own: its Byte-Range counts from 1 at the resume point (RFC 5547 section
  // 8), or, as our own sender writes it, from the resume point in the file.
  const std::string content = randomBytes(5000, 23);
  struct Case {
    const char* name;
    std::vector<std::string> ranges;  // the chunks of bytes 1001 to 5000 of the file
  } cases[] = {
      {"from the resume point", {"1-2000/4000", "2001-4000/4000"}},
      {"in the whole file", {"1001-3000/5000", "3001-5000/5000"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string partial = m_files_dir.file("resume" + std::to_string(n++) + ".bin");
    testsupport::writeFile(partial, content.substr(0, 1000));
    FileEnd& bob = makeFileEnd("bob");
    uint16_t unused = 0;
    keep(testsupport::loopbackListen(unused));
    const std::string peerPath = "msrp://127.0.0.1:" + std::to_string(unused) + "/rawresume;tcp";
    SDPMediaDescription offer = msrptest::mediaLine(peerPath, "127.0.0.1", unused, "active");
    offer.setDirection(SDP_DIRECTION_SENDONLY);
    offer.addAttribute("file-selector", "name:\"resume.bin\" type:application/octet-stream size:5000");
    offer.addAttribute("file-range", "1001-5000");
    bob.dialog->setSdpState(MediaDialog::SDPStateOfferRecvd);
    ASSERT_EQ(MEDIA_OFFER_ADD_ACCEPTABLE, bob->handleOffer(offer));
    ASSERT_TRUE(bob->setDestFile(partial.c_str()));
    ASSERT_TRUE(bob->setResume(1000, 5000));
    bob->acceptPendingChange();
    bob->startMedia();
    const int fd = keep(testsupport::loopbackConnect(bob->getTransport()->getLocalPort()));
    ASSERT_GE(fd, 0);
    SAL::Array<MsrpUri> path = bob->getTransport()->getLocalPath();
    const std::string to = path[path.size() - 1].getUriText().c_str();
    size_t at = 1000;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      const std::string tid = "r" + std::to_string(i);
      const std::string body = content.substr(at, 2000);
      at += body.size();
      ASSERT_TRUE(msrptest::writeAll(
          fd, msrptest::frame(tid, to, peerPath,
                              "Message-ID: m1\r\nByte-Range: " + c.ranges[i] + "\r\nContent-Type: application/octet-stream\r\n",
                              body, i + 1 == c.ranges.size() ? '$' : '+')));
      EXPECT_NE(std::string::npos, msrptest::readUntil(fd, "-------" + tid + "$\r\n").find("MSRP " + tid + " 200"));
    }
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return bob.events->count("received") > 0 || bob.dialog->hungUpWith(500); }, 20000));
    EXPECT_EQ(1, bob.events->count("received"));
    EXPECT_TRUE(content == testsupport::readFile(partial)) << "the stored file differs";
    const std::vector<std::string> progress = bob.events->with("recv ");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ("recv 5000/5000", progress.back());
  }
}

}  // namespace

namespace {

TEST_F(MsrpFile, SuccessReportOnlyForAWholeFile) {
  // The peer asks for a success report with its last chunk: it gets one
  // when the file is whole, none when bytes are missing (the receive fails).
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> chunks;  // range, body; the last carries '$'
    bool report;
  } cases[] = {
      {"whole", {{"1-2/5", "ab"}, {"3-5/5", "cde"}}, true},
      {"first bytes missing", {{"3-5/5", "cde"}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileEnd& bob = makeFileEnd("bob");
    const std::string name = "report" + std::to_string(n++) + ".bin";
    int fd = -1;
    std::string peerPath, to;
    ASSERT_NO_FATAL_FAILURE(
        receiveFromRawPeer(bob, "rawreport", ("name:\"" + name + "\" size:5").c_str(), fd, peerPath, to));
    std::string replies;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const bool last = i + 1 == c.chunks.size();
      const std::string tid = "t" + std::to_string(i);
      replies += sendRawChunk(fd, tid, to, peerPath, c.chunks[i].first, c.chunks[i].second, last ? '$' : '+',
                              last ? "Success-Report: yes\r\n" : "");
    }
    replies += msrptest::readUntil(fd, " REPORT\r\n", 1000);
    replies += msrptest::readUntil(fd, "$\r\n", 1000);
    EXPECT_EQ(c.report, replies.find("Status: 000 200") != std::string::npos) << replies;
    EXPECT_EQ(c.report ? 1 : 0, bob.events->count("received"));
  }
}

}  // namespace

namespace {

TEST_F(MsrpFile, AnEmptyLastChunkEndsAFileWhoseBytesAllCame) {
  // A sender that did not know its last bytes were the last (or a relay
  // that split the message) ends the file with an empty '$' chunk of its
  // own: the file is complete when every byte came before it.
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> chunks;  // range, body; the last carries '$'
    bool received;
  } cases[] = {
      {"all bytes, then an empty end", {{"1-3/5", "abc"}, {"4-5/5", "de"}, {"6-5/5", ""}}, true},
      {"open end, then an empty end", {{"1-*/5", "abcde"}, {"6-*/5", ""}}, true},
      {"bytes missing, then an empty end", {{"1-3/5", "abc"}, {"6-5/5", ""}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileEnd& bob = makeFileEnd("bob");
    const std::string name = "emptyend" + std::to_string(n++) + ".bin";
    int fd = -1;
    std::string peerPath, to;
    ASSERT_NO_FATAL_FAILURE(
        receiveFromRawPeer(bob, "rawempty", ("name:\"" + name + "\" size:5").c_str(), fd, peerPath, to));
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const std::string tid = "t" + std::to_string(i);
      EXPECT_NE(std::string::npos, sendRawChunk(fd, tid, to, peerPath, c.chunks[i].first, c.chunks[i].second,
                                                i + 1 == c.chunks.size() ? '$' : '+')
                                       .find("MSRP " + tid + " 200"));
    }
    if (c.received) {
      ASSERT_TRUE(bob.events->waitFor("received"));
      EXPECT_EQ("abcde", testsupport::readFile(tempFolder() + name));
    } else {
      EXPECT_FALSE(testsupport::waitUntil([&] { return bob.events->count("received") > 0; }, 500));
    }
  }
}

}  // namespace

namespace {

// A relay may pass the chunks of a file on in another order than they were
// sent (RFC 4975 section 7.3.1): the last one, with its '$', can come before
// others. The file is whole once every byte is in, whichever chunk brings
// the last of them; it is told received once, and its success report goes
// with the chunk that makes it whole.
TEST_F(MsrpFile, TheLastChunkMayComeBeforeTheOthers) {
  struct Chunk {
    const char* range;
    std::string body;
    char flag;
  };
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    bool received;
  } cases[] = {
      {"last first", {{"4-5/5", "de", '$'}, {"1-3/5", "abc", '+'}}, true},
      {"last in the middle", {{"3-4/5", "cd", '+'}, {"5-5/5", "e", '$'}, {"1-2/5", "ab", '+'}}, true},
      {"open total, last first", {{"4-5/*", "de", '$'}, {"1-3/*", "abc", '+'}}, true},
      {"last first, a byte never comes", {{"4-5/5", "de", '$'}, {"2-3/5", "bc", '+'}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileEnd& bob = makeFileEnd("bob");
    const std::string name = "lastfirst" + std::to_string(n++) + ".bin";
    int fd = -1;
    std::string peerPath, to;
    ASSERT_NO_FATAL_FAILURE(
        receiveFromRawPeer(bob, "rawlast", ("name:\"" + name + "\" size:5").c_str(), fd, peerPath, to));
    std::string replies;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const std::string tid = "t" + std::to_string(i);
      const std::string reply = sendRawChunk(fd, tid, to, peerPath, c.chunks[i].range, c.chunks[i].body,
                                             c.chunks[i].flag, "Success-Report: yes\r\n");
      EXPECT_NE(std::string::npos, reply.find("MSRP " + tid + " 200")) << reply;
      replies += reply;
    }
    if (c.received) {
      ASSERT_TRUE(bob.events->waitFor("received"));
      EXPECT_EQ("abcde", testsupport::readFile(tempFolder() + name));
      replies += msrptest::readUntil(fd, "Status: 000 200", 10000);
      EXPECT_NE(std::string::npos, replies.find("Status: 000 200")) << replies;
    } else {
      EXPECT_FALSE(testsupport::waitUntil([&] { return bob.events->count("received") > 0; }, 500));
    }
    EXPECT_EQ(c.received ? 1 : 0, bob.events->count("received"));
    EXPECT_FALSE(bob.dialog->hungUpWith(500));
  }
}

}  // namespace

namespace {

// A sender may interrupt a chunk, ending it with '+' (or '#') before every
// byte its Byte-Range names, and send the rest in a later chunk: the bytes
// that came are stored at their place and the file completes with the rest.
TEST_F(MsrpFile, InterruptedChunksAreTakenAtTheirRealLength) {
  struct Chunk {
    const char* range;
    std::string body;
    char flag;
  };
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
  } cases[] = {
      {"stated end", {{"1-5/5", "abc", '+'}, {"4-5/5", "de", '$'}}},
      {"twice interrupted", {{"1-5/5", "a", '+'}, {"2-5/5", "bc", '+'}, {"4-5/5", "de", '$'}}},
      {"open total", {{"1-5/*", "ab", '+'}, {"3-5/*", "cde", '$'}}},
      {"rest first", {{"3-5/5", "cde", '$'}, {"1-5/5", "ab", '+'}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileEnd& bob = makeFileEnd("bob");
    const std::string name = "interrupted" + std::to_string(n++) + ".bin";
    int fd = -1;
    std::string peerPath, to;
    ASSERT_NO_FATAL_FAILURE(
        receiveFromRawPeer(bob, "rawcut", ("name:\"" + name + "\" size:5").c_str(), fd, peerPath, to));
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const std::string tid = "t" + std::to_string(i);
      const std::string reply =
          sendRawChunk(fd, tid, to, peerPath, c.chunks[i].range, c.chunks[i].body, c.chunks[i].flag);
      EXPECT_NE(std::string::npos, reply.find("MSRP " + tid + " 200")) << reply;
    }
    ASSERT_TRUE(bob.events->waitFor("received"));
    EXPECT_EQ("abcde", testsupport::readFile(tempFolder() + name));
    EXPECT_FALSE(bob.dialog->hungUpWith(500));
  }
}

// Without reports nothing tells the sender that the peer has read its
// chunks: the BYE of its hang-up may reach the peer before them (another
// path, a busy receiver), and the peer ends the media on it. Here the BYE
// is taken as soon as the sender hangs up: it must leave the peer the time
// to read the chunks sent before it.
TEST_F(MsrpFile, WithoutReportsTheHangUpLeavesTimeForTheLastChunks) {
  SAL::ConfigurationStore::setString("MSRP.FileTransferReports", "0");
  const std::string content = randomBytes(52000, 5);
  const std::string path = m_files_dir.file("unreported.bin");
  testsupport::writeFile(path, content);
  FileEnd& alice = makeFileEnd("alice", path);
  FileEnd& bob = makeFileEnd("bob");
  MSRPFileSession* receiver = bob.session.get();
  auto byeTaken = std::make_shared<std::atomic<bool>>(false);
  alice.dialog->onHangUp = [receiver, byeTaken] {
    if (!byeTaken->exchange(true)) receiver->teardownMedia();
  };
  connectFiles(alice, bob);
  ASSERT_TRUE(alice.events->waitFor("sent"));
  EXPECT_TRUE(bob.events->waitFor("received"));
  EXPECT_TRUE(content == testsupport::readFile(tempFolder() + "unreported.bin"));
  // The sender hangs up all the same, after the media's removal delay.
  m_timers->fireDueTimers(kStart + MSRPMediaSession::kRemoveMediaDelayMs);
  EXPECT_TRUE(testsupport::waitUntil([&] { return byeTaken->load(); }, 20000));
}

}  // namespace
