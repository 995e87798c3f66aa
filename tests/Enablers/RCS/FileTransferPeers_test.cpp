// Two file-transfer enablers of ours, A (+15550001) and B (+15550002), each
// on its own stack, registered at kamailio on loopback (which relays their
// INVITEs and asserts the sender); their MSRP goes through kamailio's MSRP
// relay. A sends, B is offered the file, accepts it into the temporary
// folder and both see the end; thumbnails ride in the offer; a transfer
// hung up mid-way fails on both sides with the reasons of each side; a
// blocked sender is refused.
#include <atomic>
#include <map>

#include "Enablers/MSRP/MSRPChunkedSession.h"
#include "tests/Enablers/RCS/FileTransferPeersFixture.h"

namespace {

using namespace fttest;
using SAL::aString;
using namespace SIP;

TEST_F(FileTransferPeers, FileGoesWholeIntoTheTemporaryFolderAndASecondTakesANumberedName) {
  ASSERT_NO_FATAL_FAILURE(startNetwork());
  const std::string photo = source("photo.jpg", 102400, 7);
  RCS::FileTransferRecordPtr sent;
  aString sessionId;
  EXPECT_EQ(RCS::FileTransferPending,
            a.ft->transferFile(sent, aString(photo.c_str()), bUri, 0, aString(), aString(), false, sessionId));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->getSessionId(), sessionId);
  EXPECT_TRUE(std::regex_match(sessionId.c_str(), std::regex("FTOG[0-9]+\\.[0-9]+")));
  ASSERT_TRUE(a.listener->wait("start"));

  RCS::FileTransferRecordPtr offered = acceptAtB();
  ASSERT_TRUE(offered);
  EXPECT_EQ("incoming photo.jpg 102400 sip:+15550001@rcs.test", b.listener->with("incoming")[0]);
  aString hash, algorithm;
  ASSERT_TRUE(offered->getFileSession()->getRemoteFileHash(hash, algorithm));
  EXPECT_EQ(selectorHash(sha1sum(photo)), hash.c_str());
  EXPECT_TRUE(offered->isIncoming());
  EXPECT_EQ(102400u, offered->getFileSize());

  const std::string stored = tempFolder() + "photo.jpg";
  ASSERT_TRUE(b.listener->wait("successful")) << b.listener->all();
  ASSERT_TRUE(a.listener->wait("successful")) << a.listener->all();
  EXPECT_EQ("successful " + stored, b.listener->with("successful")[0]);
  EXPECT_EQ(sha1sum(photo), sha1sum(stored));
  struct stat st {};
  ASSERT_EQ(0, ::stat(stored.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(RCS::FileTransferSuccessful, sent->getState());
  EXPECT_EQ(RCS::FileTransferSuccessful, offered->getState());
  EXPECT_EQ(0, a.listener->countPrefix("failed"));
  EXPECT_EQ(0, b.listener->countPrefix("failed"));
  // The last progress report is the whole file.
  EXPECT_EQ("progress 102400", b.listener->with("progress").back());

  // A second file of the same name, once the first dialog has ended.
  a.advance(10000);
  b.advance(10000);
  RCS::FileTransferRecordPtr second;
  a.ft->addFile(second, aString(photo.c_str()), bUri, 0, aString(), aString(), false);
  ASSERT_TRUE(b.listener->wait("incoming", 2)) << b.listener->all();
  ASSERT_TRUE(b.ft->acceptTransfer(b.listener->lastIncoming()->getSessionId(), aString()));
  ASSERT_TRUE(b.listener->wait("successful", 2)) << b.listener->all();
  EXPECT_EQ("successful " + tempFolder() + "1photo.jpg", b.listener->with("successful")[1]);
  EXPECT_EQ(sha1sum(photo), sha1sum(tempFolder() + "1photo.jpg"));
  // Nothing is kept of transfers that completed; the file is private.
  for (FtEnd* end : {&a, &b}) {
    const std::string db = end->ft->databasePath().c_str();
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"7"}}), queryRows(db, "PRAGMA user_version;")) << db;
    EXPECT_TRUE(queryRows(db, "SELECT * FROM fileTransfers;").empty()) << db;
    struct stat dbStat {};
    ASSERT_EQ(0, ::stat(db.c_str(), &dbStat));
    EXPECT_EQ(0600u, dbStat.st_mode & 0777);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"wal"}}), queryRows(db, "PRAGMA journal_mode;"));
  }
}

// The dialog's start of media and its report that it is established are
// two steps: on a loaded machine the whole file can come over MSRP between
// them. Established reported after the end leaves the transfer successful
// and is not passed on.
TEST_F(FileTransferPeers, EstablishedReportedAfterTheLastBytesLeavesTheTransferSuccessful) {
  ASSERT_NO_FATAL_FAILURE(startNetwork());
  const std::string photo = source("photo.jpg", 102400, 5);
  RCS::FileTransferRecordPtr sent;
  a.ft->addFile(sent, aString(photo.c_str()), bUri, 0, aString(), aString(), false);
  RCS::FileTransferRecordPtr offered = acceptAtB();
  ASSERT_TRUE(offered);
  SAL::SmartPtr<MediaDialog> dialog = offered->getDialog();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(b.listener->wait("successful")) << b.listener->all();
  ASSERT_TRUE(a.listener->wait("successful")) << a.listener->all();
  const int established = b.listener->countPrefix("established");

  b.ft->onDialogEstablished(dialog.get());
  EXPECT_EQ(RCS::FileTransferSuccessful, offered->getState());
  EXPECT_EQ(established, b.listener->countPrefix("established")) << b.listener->all();
  EXPECT_EQ(0, b.listener->countPrefix("failed")) << b.listener->all();
  EXPECT_EQ(sha1sum(photo), sha1sum(tempFolder() + "photo.jpg"));
}

// A's before-send hook that keeps A's ACK from B while held: the ACK goes
// out under a Call-ID no dialog of B knows, and gets its own back once let
// go (A answers each 200 that B repeats with the same ACK).
class AckHold : public TransportPlatformHandler {
 public:
  void onBeforeSendMessage(const MessagePtr& message) override {
    if (!message || !message->isRequest() || message->getMethod().getCode() != Method::ACK) return;
    const std::string callId = message->getCallID().c_str();
    const bool marked = callId.size() > kMark.size() && callId.compare(callId.size() - kMark.size(), kMark.size(), kMark) == 0;
    if (held && !marked) {
      message->setCallID(aString((callId + kMark).c_str()));
      ++m_held;
    } else if (!held && marked) {
      message->setCallID(aString(callId.substr(0, callId.size() - kMark.size()).c_str()));
    }
  }
  int heldCount() const { return m_held; }
  std::atomic<bool> held{true};

 private:
  const std::string kMark = "-held";
  std::atomic<int> m_held{0};
};

// The whole file comes before B's dialog is reported established (A's ACK
// is held back): B still reports the transfer established once, before its
// success, and the late report of the dialog adds nothing.
TEST_F(FileTransferPeers, FileWholeBeforeTheAckIsReportedEstablishedOnceBeforeItsSuccess) {
  ASSERT_NO_FATAL_FAILURE(startNetwork());
  SAL::SmartPtr<AckHold> hold;
  hold.attach(new AckHold);
  SAL::SmartPtr<SIPTransport> transport = a.stack->getUdpTransport();
  ASSERT_TRUE(transport);
  transport->addBeforeSendListener(hold.get());
  const std::string photo = source("photo.jpg", 102400, 11);
  RCS::FileTransferRecordPtr sent;
  a.ft->addFile(sent, aString(photo.c_str()), bUri, 0, aString(), aString(), false);
  RCS::FileTransferRecordPtr offered = acceptAtB();
  ASSERT_TRUE(offered);
  SAL::SmartPtr<MediaDialog> dialog = offered->getDialog();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(b.listener->wait("successful")) << b.listener->all();
  EXPECT_GT(hold->heldCount(), 0);
  EXPECT_EQ(sha1sum(photo), sha1sum(tempFolder() + "photo.jpg"));
  std::vector<std::string> ends;
  for (const std::string& event : b.listener->with("")) {
    if (event.rfind("established", 0) == 0 || event.rfind("successful", 0) == 0 || event.rfind("failed", 0) == 0)
      ends.push_back(event.substr(0, event.find(' ')));
  }
  EXPECT_EQ((std::vector<std::string>{"established", "successful"}), ends) << b.listener->all();

  // A's ACK goes through with the next 200 B repeats; the dialog's late
  // report finds the transfer ended and leaves it as it is.
  hold->held = false;
  const std::string late = std::string("onDialogEstablished(): ") + dialog->getCallID().c_str() + " already ended";
  ASSERT_TRUE(advanceBothUntil([&] { return m_log.all().find(late) != std::string::npos; })) << b.listener->all();
  transport->removeBeforeSendListener(hold.get());
  EXPECT_EQ(RCS::FileTransferSuccessful, offered->getState());
  EXPECT_EQ(1, b.listener->countPrefix("established")) << b.listener->all();
  EXPECT_EQ(1, b.listener->countPrefix("successful")) << b.listener->all();
  EXPECT_EQ(0, b.listener->countPrefix("failed")) << b.listener->all();
}

TEST_F(FileTransferPeers, HangUpMidWayFailsLocallyInterruptedAndRemotelyEnded) {
  SAL::ConfigurationStore::setInt("RCS.FT.Resume", 1);
  // A pauses after every chunk until its clock moves on: B's hang-up comes
  // while most of the file is still to be sent.
  SAL::ConfigurationStore::setInt("MSRP.FileTransferSlow", 1);
  ASSERT_NO_FATAL_FAILURE(startNetwork());
  const std::string photo = source("photo.jpg", 102400, 9);
  RCS::FileTransferRecordPtr sent;
  a.ft->addFile(sent, aString(photo.c_str()), bUri, 0, aString(), aString(), false);
  b.listener->hangUpOnFirstProgress(b.ft.get());
  RCS::FileTransferRecordPtr offered = acceptAtB();
  ASSERT_TRUE(offered);
  ASSERT_TRUE(b.listener->wait("failed")) << b.listener->all();
  EXPECT_EQ("failed 6", b.listener->with("failed")[0]);
  // A's clock moves on until it has seen B's hang-up, however late the BYE
  // comes on a loaded machine.
  ASSERT_TRUE(advanceBothUntil([&] { return a.listener->countPrefix("failed") > 0; }))
      << a.listener->all();
  EXPECT_EQ("failed 5", a.listener->with("failed")[0]);
  EXPECT_EQ(0, a.listener->countPrefix("successful")) << a.listener->all();
  EXPECT_EQ(0, b.listener->countPrefix("successful")) << b.listener->all();
  EXPECT_LT(offered->getTransferred(), 102400u);

  // Both keep the failed transfer for a resume under A's file-transfer-id
  // (one file here: both ends share the data root, each sees its own rows).
  const std::string partial = offered->getFilePath().c_str();
  EXPECT_EQ(tempFolder() + "photo.jpg", partial);
  const auto bRows = queryRows(b.ft->databasePath().c_str(),
                               "SELECT sessionId, fileTransferId, identity, incoming, remoteUri, filePath, fileHash, "
                               "localHash, progress, size, flags FROM fileTransfers WHERE identity='sip:+15550002@rcs.test';");
  std::string dump;
  for (const auto& r : queryRows(b.ft->databasePath().c_str(), "SELECT sessionId, identity, flags FROM fileTransfers;"))
    dump += r[0] + " " + r[1] + " " + r[2] + "; ";
  ASSERT_EQ(1u, bRows.size()) << dump;
  const std::vector<std::string>& row = bRows[0];
  EXPECT_EQ(offered->getSessionId().c_str(), row[0]);
  EXPECT_EQ(sent->getFileTransferId().c_str(), row[1]);
  EXPECT_EQ("sip:+15550002@rcs.test", row[2]);
  EXPECT_EQ("1", row[3]);
  EXPECT_EQ("sip:+15550001@rcs.test", row[4]);
  EXPECT_EQ(partial, row[5]);
  EXPECT_EQ(selectorHash(sha1sum(photo)), row[6]);
  EXPECT_EQ(selectorHash(sha1sum(partial)), row[7]);
  EXPECT_GT(std::stoll(row[8]), 0);
  EXPECT_LT(std::stoll(row[8]), 102400);
  EXPECT_EQ("102400", row[9]);
  EXPECT_EQ("2", row[10]);
  const auto aRows = queryRows(a.ft->databasePath().c_str(), "SELECT incoming, flags, size, filePath FROM fileTransfers WHERE identity='sip:+15550001@rcs.test';");
  ASSERT_EQ(1u, aRows.size());
  EXPECT_EQ((std::vector<std::string>{"0", "2", "102400", photo}), aRows[0]);
  // The lookup a resume makes finds it by the file-transfer-id.
  RCS::FileTransferManagerImpl::FailedTransfer found;
  EXPECT_EQ(RCS::FileTransferManagerImpl::LoadFound, b.ft->loadFailedFileTransfer(sent->getFileTransferId(), true, found));
  EXPECT_EQ(offered->getSessionId(), found.sessionId);
  EXPECT_TRUE(found.incoming);
  EXPECT_EQ(1, b.ft->getFailedTransfers().size());

  // B resumes: a recvonly INVITE with the file-range it lacks; A, asked for
  // the pull, sends the rest and the row goes.
  EXPECT_TRUE(b.ft->canResume(offered->getSessionId()));
  EXPECT_FALSE(b.ft->canResume(aString("FTOG0.0")));
  a.advance(5000);
  b.advance(5000);
  RCS::FileTransferRecordPtr resumed = b.ft->resumeFileTransfer(offered->getSessionId(), aString());
  ASSERT_TRUE(resumed);
  EXPECT_EQ(RCS::FileTransferTypePull, resumed->getType());
  EXPECT_EQ(offered->getSessionId(), resumed->getSessionId());
  ASSERT_TRUE(b.wire->waitSent("INVITE ")) << b.listener->all();
  const std::string pull = b.wire->lastSent("INVITE ");
  EXPECT_NE(std::string::npos, pull.find("a=recvonly\r\n")) << pull;
  EXPECT_TRUE(std::regex_search(pull, std::regex("a=file-range:[0-9]+-102400\r\n"))) << pull;
  ASSERT_TRUE(a.listener->wait("pull photo.jpg")) << a.listener->all();
  const int establishedBefore = a.listener->countPrefix("established");
  ASSERT_TRUE(a.ft->acceptTransfer(a.listener->lastIncoming()->getSessionId(), aString()));
  // The pull session is up before A's clock moves (on a loaded machine
  // moving it first could time the session out before it connects).
  ASSERT_TRUE(a.listener->wait("established", establishedBefore + 1)) << a.listener->all();
  // A's paced sender moves on with its clock until B has the whole file: one
  // pause per step, slow enough that a loaded peer's answers keep up with
  // A's clock (moved faster, A's own time-outs fired first).
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        if (b.listener->countPrefix("successful") > 0) return true;
        a.advance(SIP::MSRPChunkedSession::kSlowdownDelayMs);
        return false;
      },
      std::chrono::seconds(90), std::chrono::milliseconds(300)))
      << b.listener->all() << a.listener->all();
  EXPECT_EQ(sha1sum(photo), sha1sum(partial));
  EXPECT_TRUE(queryRows(b.ft->databasePath().c_str(),
                        "SELECT * FROM fileTransfers WHERE identity='sip:+15550002@rcs.test';")
                  .empty());
  // Received whole, it is no longer offered for a resume.
  EXPECT_FALSE(b.ft->canResume(offered->getSessionId()));
  EXPECT_EQ(0, b.ft->getFailedTransfers().size());
}

// B's user cancels each file the moment its last bytes are stored, from a
// thread of its own, while the MSRP thread goes on to complete it.
class CancelAtTheLastBytes : public RecordingFtListener {
 public:
  explicit CancelAtTheLastBytes(RCS::FileTransferManagerImpl* manager) : m_manager(manager) {}
  ~CancelAtTheLastBytes() override { join(); }
  void onFTProgress(const RCS::FileTransferRecordPtr& record, uint64_t bytes) override {
    RecordingFtListener::onFTProgress(record, bytes);
    if (bytes != record->getFileSize()) return;
    join();
    m_started = false;
    std::thread cancel([this, id = record->getSessionId()] {
      m_started = true;
      m_manager->hangupTransfer(id);
    });
    {
      std::lock_guard<std::mutex> lock(m_cancelLock);
      m_cancel = std::move(cancel);
    }
    // Both go on together: the cancel has begun when the last bytes' report
    // returns.
    while (!m_started) std::this_thread::yield();
  }
  void onFTSuccessful(const RCS::FileTransferRecordPtr& record) override {
    RecordingFtListener::onFTSuccessful(record);
    ended(record);
  }
  void onFTFailed(const RCS::FileTransferRecordPtr& record, int32_t reason) override {
    RecordingFtListener::onFTFailed(record, reason);
    ended(record);
  }
  int endings(const aString& sessionId) {
    std::lock_guard<std::mutex> lock(m_endLock);
    return m_endings[sessionId.c_str()];
  }
  void join() {
    std::thread cancel;
    {
      std::lock_guard<std::mutex> lock(m_cancelLock);
      cancel = std::move(m_cancel);
    }
    if (cancel.joinable()) cancel.join();
  }

 private:
  void ended(const RCS::FileTransferRecordPtr& record) {
    std::lock_guard<std::mutex> lock(m_endLock);
    ++m_endings[record->getSessionId().c_str()];
  }
  RCS::FileTransferManagerImpl* m_manager;
  std::mutex m_cancelLock;
  std::thread m_cancel;
  std::atomic<bool> m_started{false};
  std::mutex m_endLock;
  std::map<std::string, int> m_endings;
};

// Whichever of the cancel and the last chunk comes first, each transfer
// ends once: either successful with nothing kept for a resume, or failed
// (interrupted, with its resume row).
TEST_F(FileTransferPeers, CancelRacingTheLastBytesEndsEachTransferOnce) {
  SAL::ConfigurationStore::setInt("RCS.FT.Resume", 1);
  ASSERT_NO_FATAL_FAILURE(startNetwork());
  SAL::SmartPtr<CancelAtTheLastBytes> racer = SAL::adopt(new CancelAtTheLastBytes(b.ft.get()));
  b.listener = racer;
  b.ft->setListener(racer.get());
  constexpr int kRounds = 12;
  std::vector<RCS::FileTransferRecordPtr> offers;
  for (int round = 0; round < kRounds; ++round) {
    const std::string photo = source("photo" + std::to_string(round) + ".jpg", 20000, 40 + round);
    RCS::FileTransferRecordPtr sent;
    a.ft->addFile(sent, aString(photo.c_str()), bUri, 0, aString(), aString(), false);
    // The next offer comes once A's earlier dialog has ended.
    ASSERT_TRUE(advanceBothUntil([&] { return racer->countPrefix("incoming") > round; }))
        << racer->all() << a.listener->all();
    RCS::FileTransferRecordPtr offered = racer->lastIncoming();
    ASSERT_TRUE(offered);
    offers.push_back(offered);
    ASSERT_TRUE(b.ft->acceptTransfer(offered->getSessionId(), aString()));
    ASSERT_TRUE(testsupport::waitUntil([&] { return racer->endings(offered->getSessionId()) > 0; }, 60000))
        << racer->all();
    racer->join();
  }
  const std::string db = b.ft->databasePath().c_str();
  for (const RCS::FileTransferRecordPtr& offered : offers) {
    const aString& id = offered->getSessionId();
    EXPECT_EQ(1, racer->endings(id)) << id.c_str() << ": " << racer->all();
    const auto rows = queryRows(db, "SELECT flags FROM fileTransfers WHERE identity='sip:+15550002@rcs.test' AND "
                                    "sessionId='" + std::string(id.c_str()) + "';");
    if (offered->getState() == RCS::FileTransferSuccessful) {
      EXPECT_TRUE(rows.empty()) << id.c_str();
      EXPECT_FALSE(b.ft->canResume(id)) << id.c_str();
    } else {
      // Interrupted keeps the file for a resume; cancelled before the dialog
      // was reported established it is declined and keeps nothing.
      EXPECT_EQ(RCS::FileTransferFailed, offered->getState()) << id.c_str();
      EXPECT_EQ(offered->getFailReason() == RCS::FailLocalInterrupted ? 1u : 0u, rows.size())
          << id.c_str() << " reason " << offered->getFailReason();
    }
  }
}

// A sends a file to B, which hangs up at its first progress report: both
// keep the failed transfer for a resume, and A resumes it as its sender.
class FileTransferResume : public FileTransferPeers {
 protected:
  // The file is interrupted at B; `kept` gets the bytes B stored, `partial`
  // the file it stored them in.
  void interruptAtB(const std::string& photo) {
    SAL::ConfigurationStore::setInt("RCS.FT.Resume", 1);
    SAL::ConfigurationStore::setInt("MSRP.FileTransferSlow", 1);
    ASSERT_NO_FATAL_FAILURE(startNetwork());
    a.ft->addFile(sent, aString(photo.c_str()), bUri, 0, aString(), aString(), false);
    b.listener->hangUpOnFirstProgress(b.ft.get());
    offered = acceptAtB();
    ASSERT_TRUE(offered);
    ASSERT_TRUE(b.listener->wait("failed")) << b.listener->all();
    ASSERT_TRUE(advanceBothUntil([&] { return a.listener->countPrefix("failed") > 0; }))
        << a.listener->all();
    partial = offered->getFilePath().c_str();
    kept = offered->getTransferred();
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, 102400u);
    ASSERT_TRUE(a.ft->canResume(sent->getSessionId()));
    a.advance(5000);
    b.advance(5000);
  }
  // A offers the file again; B is offered it under the session it had.
  RCS::FileTransferRecordPtr resumeAtA() {
    EXPECT_TRUE(a.ft->resumeFileTransfer(sent->getSessionId(), aString()));
    EXPECT_TRUE(b.listener->wait("incoming", 2)) << b.listener->all();
    RCS::FileTransferRecordPtr again = b.listener->lastIncoming();
    EXPECT_TRUE(again && again->getSessionId() == offered->getSessionId());
    return again;
  }
  std::vector<std::string> bRow() {
    const auto rows = queryRows(b.ft->databasePath().c_str(),
                                "SELECT filePath, progress, size FROM fileTransfers WHERE identity='sip:+15550002@rcs.test';");
    return rows.size() == 1 ? rows[0] : std::vector<std::string>();
  }
  // A sends the rest of the accepted resume until B ends it.
  void waitForTheRest() {
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          if (b.listener->countPrefix("successful") > 0 || b.listener->countPrefix("failed") > 1) return true;
          a.advance(SIP::MSRPChunkedSession::kSlowdownDelayMs);
          return false;
        },
        std::chrono::seconds(90), std::chrono::milliseconds(300)))
        << b.listener->all() << a.listener->all();
  }

  RCS::FileTransferRecordPtr sent, offered;
  std::string partial;
  uint64_t kept = 0;
};

// B, accepting the new offer as it accepts any file (no destination),
// answers the file-range it lacks and stores the rest after the bytes it
// kept, in the file it kept them in.
TEST_F(FileTransferResume, SenderResumeAcceptedWithoutDestinationGoesOnInThePartialFile) {
  const std::string photo = source("photo.jpg", 102400, 11);
  ASSERT_NO_FATAL_FAILURE(interruptAtB(photo));
  RCS::FileTransferRecordPtr again = resumeAtA();
  ASSERT_TRUE(again);
  ASSERT_TRUE(b.ft->acceptTransfer(again->getSessionId(), aString()));
  // B's answer to the new offer names the first byte it lacks.
  std::string answer;
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        for (const auto& packet : b.wire->packets())
          if (packet.outgoing && packet.text.rfind("SIP/2.0 200 OK", 0) == 0 &&
              packet.text.find("a=file-range:") != std::string::npos)
            answer = packet.text;
        return !answer.empty();
      },
      10000))
      << b.listener->all();
  EXPECT_NE(std::string::npos, answer.find("a=file-range:" + std::to_string(kept + 1) + "-102400\r\n")) << answer;
  ASSERT_NO_FATAL_FAILURE(waitForTheRest());
  EXPECT_EQ((std::vector<std::string>{"successful " + partial}), b.listener->with("successful")) << b.listener->all();
  EXPECT_EQ(1, b.listener->countPrefix("failed")) << b.listener->all();
  EXPECT_EQ(sha1sum(photo), sha1sum(partial));
  // Only the kept file: nothing new was made for the rest.
  EXPECT_FALSE(SAL::File::exists((tempFolder() + "1photo.jpg").c_str()));
  EXPECT_TRUE(bRow().empty());
}

// The phone side accepts every file with a destination of its own: a resume
// accepted so takes the kept bytes along to that destination and stores the
// rest after them there (instead of refusing the offer for want of the kept
// bytes and forgetting where they were).
TEST_F(FileTransferResume, SenderResumeAcceptedIntoAnotherDestinationTakesTheKeptBytesThere) {
  const std::string photo = source("photo.jpg", 102400, 13);
  ASSERT_NO_FATAL_FAILURE(interruptAtB(photo));
  RCS::FileTransferRecordPtr again = resumeAtA();
  ASSERT_TRUE(again);
  ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::PublicDocuments));
  const std::string inside = Platform::folderPath(Platform::Folder::PublicDocuments) + "/resumed.jpg";
  ASSERT_NE(partial, inside);
  ASSERT_TRUE(b.ft->acceptTransfer(again->getSessionId(), aString(inside.c_str())));
  ASSERT_NO_FATAL_FAILURE(waitForTheRest());
  EXPECT_EQ((std::vector<std::string>{"successful " + inside}), b.listener->with("successful")) << b.listener->all();
  EXPECT_EQ(1, b.listener->countPrefix("failed")) << b.listener->all();
  EXPECT_EQ(sha1sum(photo), sha1sum(inside));
  EXPECT_FALSE(SAL::File::exists(partial.c_str()));
  EXPECT_TRUE(bRow().empty()) << (bRow().empty() ? std::string() : bRow()[0]);
}

// A destination the kept bytes cannot be moved to (a folder stands there):
// the rest goes after them in the partial file.
TEST_F(FileTransferResume, SenderResumeIntoADestinationTheKeptBytesCannotReachGoesOnInThePartialFile) {
  const std::string photo = source("photo.jpg", 102400, 14);
  ASSERT_NO_FATAL_FAILURE(interruptAtB(photo));
  RCS::FileTransferRecordPtr again = resumeAtA();
  ASSERT_TRUE(again);
  ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::PublicDocuments));
  const std::string folder = Platform::folderPath(Platform::Folder::PublicDocuments) + "/taken.jpg";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((folder + "/inner").c_str(), 0700));
  ASSERT_TRUE(b.ft->acceptTransfer(again->getSessionId(), aString(folder.c_str())));
  ASSERT_NO_FATAL_FAILURE(waitForTheRest());
  EXPECT_EQ((std::vector<std::string>{"successful " + partial}), b.listener->with("successful")) << b.listener->all();
  EXPECT_EQ(sha1sum(photo), sha1sum(partial));
  EXPECT_TRUE(SAL::File::isDirectory((folder + "/inner").c_str()));
  EXPECT_TRUE(bRow().empty());
}

// The resumed offer counts the bytes B kept from the start, and a resume
// that ends before its first new chunk (A's file went meanwhile: A hangs up
// at the connection) keeps B's resume point and partial file as they were.
TEST_F(FileTransferResume, ResumeEndedBeforeItsFirstChunkKeepsTheResumePoint) {
  const std::string photo = source("photo.jpg", 102400, 12);
  ASSERT_NO_FATAL_FAILURE(interruptAtB(photo));
  ASSERT_EQ((std::vector<std::string>{partial, std::to_string(kept), "102400"}), bRow());
  RCS::FileTransferRecordPtr again = resumeAtA();
  ASSERT_TRUE(again);
  EXPECT_EQ(kept, again->getTransferred());
  ASSERT_EQ(0, ::unlink(photo.c_str()));
  ASSERT_TRUE(b.ft->acceptTransfer(again->getSessionId(), aString()));
  ASSERT_TRUE(b.listener->wait("failed", 2)) << b.listener->all();
  EXPECT_EQ("failed 5", b.listener->with("failed")[1]);
  EXPECT_EQ(kept, again->getTransferred());
  EXPECT_EQ((std::vector<std::string>{partial, std::to_string(kept), "102400"}), bRow());
  struct stat st {};
  ASSERT_EQ(0, ::stat(partial.c_str(), &st));
  EXPECT_EQ(int64_t(kept), int64_t(st.st_size));
  RCS::FileTransferManagerImpl::FailedTransfer found;
  ASSERT_EQ(RCS::FileTransferManagerImpl::LoadFound, b.ft->loadFailedFileTransfer(sent->getFileTransferId(), true, found));
  EXPECT_EQ(kept, found.progress);
}

// A pull of a file B does not have: accepting it fails, the INVITE is
// answered 603 and B's transfer ends as declined (reported, and collected
// by the clean-up), instead of staying accepting with nothing told.
TEST_F(FileTransferPeers, PullThatCannotBeServedEndsDeclinedWhereItWasAccepted) {
  ASSERT_NO_FATAL_FAILURE(startNetwork());
  const std::string save = m_files.file("wanted.jpg");
  RCS::FileTransferRecordPtr asked =
      a.ft->requestFile(aString("wanted.jpg"), aString(save.c_str()), bUri, RCS::FileTransferTypePull, aString());
  ASSERT_TRUE(asked);
  ASSERT_TRUE(b.listener->wait("pull")) << b.listener->all();
  RCS::FileTransferRecordPtr offered = b.listener->lastIncoming();
  ASSERT_TRUE(offered);
  EXPECT_FALSE(b.ft->acceptTransfer(offered->getSessionId(), aString()));
  EXPECT_EQ(RCS::FileTransferFailed, offered->getState());
  EXPECT_EQ(RCS::FailLocalDeclined, offered->getFailReason());
  EXPECT_EQ((std::vector<std::string>{"failed 4"}), b.listener->with("failed"));
  ASSERT_TRUE(b.wire->waitSent("SIP/2.0 603")) << b.listener->all();
  ASSERT_TRUE(a.listener->wait("failed")) << a.listener->all();
  EXPECT_EQ("failed 3", a.listener->with("failed")[0]);
  b.advance(20000);
  EXPECT_EQ(0, b.ft->getRecordCount());
}

TEST_F(FileTransferPeers, ThumbnailInlineUpToItsLimitAndAsAnIconPart) {
  SAL::ConfigurationStore::setInt("RCS.FT.Thumbs.Fendal.Always", 1);
  ASSERT_NO_FATAL_FAILURE(startNetwork());
  const std::string photo = source("photo.jpg", 4096, 3);
  const std::string fits = randomBytes(1536, 4);
  RCS::FileTransferRecordPtr record;
  a.ft->addFile(record, aString(photo.c_str()), bUri, 0, aString(fits.data(), int(fits.size())), aString(), false);
  ASSERT_TRUE(a.wire->waitSent("INVITE ")) << a.listener->all();
  std::smatch match;
  std::string invite = offer(a);
  ASSERT_TRUE(std::regex_search(invite, match, std::regex("a=x-jpg-thumb:([A-Za-z0-9+/=]+)\r\n"))) << invite;
  EXPECT_EQ(2048u, match[1].str().size());
  // B reads it back as a JPEG thumbnail.
  ASSERT_TRUE(b.listener->wait("incoming")) << b.listener->all();
  RCS::FileTransferRecordPtr offered = b.listener->lastIncoming();
  EXPECT_EQ(fits, std::string(offered->getThumbnail().c_str(), size_t(offered->getThumbnail().getLength())));
  EXPECT_EQ("image/jpeg", std::string(offered->getThumbnailType().c_str()));
  b.ft->rejectTransfer(offered->getSessionId());
  ASSERT_TRUE(a.listener->wait("failed")) << a.listener->all();
  a.advance(20000);

  // One byte more is left out; the file still goes.
  const std::string tooBig = randomBytes(1537, 5);
  a.ft->addFile(record, aString(photo.c_str()), bUri, 0, aString(tooBig.data(), int(tooBig.size())), aString(), false);
  ASSERT_TRUE(a.wire->waitSent("INVITE ", 2)) << a.listener->all();
  invite = offer(a);
  EXPECT_EQ(std::string::npos, invite.find("x-jpg-thumb")) << invite;
  ASSERT_TRUE(b.listener->wait("incoming", 2)) << b.listener->all();
  b.ft->rejectTransfer(b.listener->lastIncoming()->getSessionId());
  ASSERT_TRUE(a.listener->wait("failed", 2)) << a.listener->all();
  a.advance(20000);

  // A peer taking icons and "ftThumb" provisioned: a multipart/related body
  // with the icon part the SDP names.
  SAL::ConfigurationStore::setInt("RCS.FT.Thumbs.Fendal.Always", 0);
  SAL::ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftThumb]", "1");
  a.capabilities->setCachedCapabilities(bUri, 0x40000);
  a.ft->addFile(record, aString(photo.c_str()), bUri, 0, aString(fits.data(), int(fits.size())), aString(), false);
  ASSERT_TRUE(a.wire->waitSent("INVITE ", 3)) << a.listener->all();
  invite = offer(a);
  EXPECT_NE(std::string::npos, invite.find("Content-Type: multipart/related;")) << invite.substr(0, 3000);
  EXPECT_NE(std::string::npos, invite.find("a=file-icon:cid:id1@rcs.test\r\n")) << invite.substr(0, 3000);
  EXPECT_NE(std::string::npos, invite.find("Content-ID: <id1@rcs.test>\r\n")) << invite.substr(0, 3000);
  EXPECT_NE(std::string::npos, invite.find("Content-Disposition: icon\r\n")) << invite.substr(0, 3000);
  EXPECT_EQ(std::string::npos, invite.find("x-jpg-thumb"));
  ASSERT_TRUE(b.listener->wait("incoming", 3)) << b.listener->all();
  offered = b.listener->lastIncoming();
  EXPECT_EQ(fits, std::string(offered->getThumbnail().c_str(), size_t(offered->getThumbnail().getLength())));
  EXPECT_EQ("image/jpeg", std::string(offered->getThumbnailType().c_str()));
  b.ft->rejectTransfer(offered->getSessionId());
  ASSERT_TRUE(a.listener->wait("failed", 3)) << a.listener->all();
  EXPECT_EQ((std::vector<std::string>{"failed 3", "failed 3", "failed 3"}), a.listener->with("failed"));
  EXPECT_EQ((std::vector<std::string>{"failed 4", "failed 4", "failed 4"}), b.listener->with("failed"));
}

TEST_F(FileTransferPeers, DestinationOutsideTheDataRootIsRefused) {
  ASSERT_NO_FATAL_FAILURE(startNetwork());
  const std::string photo = source("photo.jpg", 2048, 5);
  RCS::FileTransferRecordPtr record;
  a.ft->addFile(record, aString(photo.c_str()), bUri, 0, aString(), aString(), false);
  ASSERT_TRUE(b.listener->wait("incoming")) << b.listener->all();
  const aString id = b.listener->lastIncoming()->getSessionId();
  const std::string root = Platform::dataRoot();
  for (const std::string& outside : {m_files.file("elsewhere.jpg"), root + "/local/../../x.jpg", std::string("../x.jpg")})
    EXPECT_FALSE(b.ft->acceptTransfer(id, aString(outside.c_str()))) << outside;
  EXPECT_EQ(RCS::FileTransferPending, b.listener->lastIncoming()->getState());
  // Under the root it is taken as given.
  ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::PublicDocuments));
  const std::string inside = Platform::folderPath(Platform::Folder::PublicDocuments) + "/kept.jpg";
  ASSERT_TRUE(b.ft->acceptTransfer(id, aString(inside.c_str())));
  ASSERT_TRUE(b.listener->wait("successful")) << b.listener->all();
  EXPECT_EQ(sha1sum(photo), sha1sum(inside));
}

TEST_F(FileTransferPeers, BlockedSenderIsRefusedWith603) {
  RcseStack::StoreIMSI("001010000000001");
  SAL::SmartPtr<RCS::BlockedList> blocked = RCS::BlockedListSqlite::create(nullptr);
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(blocked->addToList(aUri));
  ASSERT_NO_FATAL_FAILURE(startNetwork(blocked.get()));
  const std::string photo = source("photo.jpg", 2048, 6);
  RCS::FileTransferRecordPtr record;
  a.ft->addFile(record, aString(photo.c_str()), bUri, 0, aString(), aString(), false);
  ASSERT_TRUE(b.listener->wait("failed")) << b.listener->all();
  EXPECT_EQ("failed 10", b.listener->with("failed")[0]);
  EXPECT_EQ(0, b.listener->countPrefix("incoming"));
  ASSERT_TRUE(b.wire->waitSent("SIP/2.0 603")) << b.listener->all();
  ASSERT_TRUE(a.listener->wait("failed")) << a.listener->all();
  EXPECT_EQ("failed 3", a.listener->with("failed")[0]);
}

// The name a received file is stored under.
class FileTransferNames : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    RCS::FileTransferManagerImpl::create(m_ft, nullptr, nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    m_ft->quit();
    m_ft.clear();
    MediaSessionTrackerImpl::releaseInstance();
  }
  testsupport::TempDir m_root{"ft-names"};
  SAL::SmartPtr<RCS::FileTransferManagerImpl> m_ft;
};

TEST_F(FileTransferNames, OfferedNamesBecomePlainNamesCreatedNewInTheTemporaryFolder) {
  const std::string temp = SAL::File::getAppTempFolderUTF8().c_str();
  const std::string longBase(300, 'n');
  struct Case {
    std::string offered;
    std::string stored;
  } cases[] = {
      {"../../x", "x"},
      {"..\\..\\evil.jpg", "evil.jpg"},
      {"", "FTIN1.2"},
      {"..", "1FTIN1.2"},
      {longBase + ".jpeg", std::string(250, 'n') + ".jpeg"},
      {"a.jpg", "a.jpg"},
      {"a.jpg", "1a.jpg"},
      {"a.jpg", "2a.jpg"},
  };
  for (const Case& c : cases) {
    const aString path = m_ft->makeTempDestination(aString(c.offered.c_str()), aString("FTIN1.2"));
    EXPECT_EQ(temp + c.stored, path.c_str()) << c.offered;
    struct stat st {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << c.offered;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
  }
  // A link in the way is never followed: the next number is taken.
  const std::string target = m_root.file("target");
  ASSERT_EQ(0, ::symlink(target.c_str(), (temp + "b.jpg").c_str()));
  EXPECT_EQ(temp + "1b.jpg", m_ft->makeTempDestination(aString("b.jpg"), aString("s")).c_str());
  EXPECT_FALSE(SAL::File::exists(target.c_str()));
}

}  // namespace

namespace {

// The peer cancels its offer after a time on B's virtual clock: before 170 s
// B reports a remote cancel, from 170 s on a time-out.
TEST_F(FileTransferPeers, RemoteCancelBeforeAndFrom170SecondsAfterTheOffer) {
  ASSERT_NO_FATAL_FAILURE(startNetwork());
  const std::string photo = source("photo.jpg", 2048, 8);
  struct Case {
    int64_t afterMs;
    std::string expected;
  } cases[] = {{169000, "failed 1"}, {170000, "failed 11"}};
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    RCS::FileTransferRecordPtr sent;
    a.ft->addFile(sent, aString(photo.c_str()), bUri, 0, aString(), aString(), false);
    ASSERT_TRUE(b.listener->wait("incoming", n)) << b.listener->all();
    b.advance(c.afterMs);
    a.ft->hangupTransfer(sent->getSessionId());
    ASSERT_TRUE(b.listener->wait("failed", n)) << b.listener->all();
    EXPECT_EQ(c.expected, b.listener->with("failed")[size_t(n - 1)]) << c.afterMs;
    ASSERT_TRUE(a.listener->wait("failed", n)) << a.listener->all();
    EXPECT_EQ("failed 2", a.listener->with("failed")[size_t(n - 1)]);
    EXPECT_EQ(RCS::FileTransferFailed, sent->getState());
  }
}

// What B answers the INVITE with decides A's reason.
TEST_F(FileTransferPeers, RejectionCodesMapToFailureReasons) {
  ASSERT_NO_FATAL_FAILURE(startNetwork());
  const std::string photo = source("photo.jpg", 2048, 8);
  struct Case {
    int code;
    std::string expected;
  } cases[] = {{480, "failed 17"}, {486, "failed 3"}, {603, "failed 3"}};
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    RCS::FileTransferRecordPtr sent;
    a.ft->addFile(sent, aString(photo.c_str()), bUri, 0, aString(), aString(), false);
    ASSERT_TRUE(b.listener->wait("incoming", n)) << b.listener->all();
    b.listener->lastIncoming()->getDialog()->rejectPendingChange(c.code, nullptr);
    ASSERT_TRUE(a.listener->wait("failed", n)) << a.listener->all();
    EXPECT_EQ(c.expected, a.listener->with("failed")[size_t(n - 1)]) << c.code;
    // The slot is free again: the next one starts at once.
    a.advance(1000);
  }
}

// One outgoing file at a time per queue class: the second file waits until
// the first ends; an image share has its own class; a location push none.
TEST_F(FileTransferPeers, QueuedFileWaitsForTheActiveOneWhileOtherClassesStart) {
  ASSERT_NO_FATAL_FAILURE(startNetwork());
  const std::string photo = source("photo.jpg", 2048, 8);
  const std::string other = source("other.png", 1024, 9);
  RCS::FileTransferRecordPtr first, second, share, location;
  a.ft->addFile(first, aString(photo.c_str()), bUri, 0, aString(), aString(), false);
  a.ft->addFile(second, aString(other.c_str()), bUri, 0, aString(), aString(), false);
  EXPECT_EQ(RCS::FileTransferPending, first->getState());
  EXPECT_EQ(RCS::FileTransferQueued, second->getState());
  EXPECT_EQ(1, a.ft->getQueuedCount(0));
  a.ft->addFile(share, aString(other.c_str()), bUri, RCS::FileTransferTypeImageShare, aString(), aString(), false);
  EXPECT_EQ(RCS::FileTransferPending, share->getState());
  EXPECT_TRUE(std::regex_match(share->getSessionId().c_str(), std::regex("ISOG[0-9]+\\.[0-9]+")));
  a.ft->addFile(location, aString(other.c_str()), bUri, RCS::FileTransferTypeLocationPush, aString(), aString(), false);
  EXPECT_EQ(RCS::FileTransferPending, location->getState());
  // Lookups by session id, Call-ID and file-transfer-id.
  EXPECT_EQ(first.get(), a.ft->getTransfer(first->getSessionId()).get());
  EXPECT_EQ(first.get(), a.ft->getTransfer(first->getCallId()).get());
  EXPECT_EQ(share.get(), a.ft->getTransfer(share->getFileTransferId()).get());
  EXPECT_FALSE(a.ft->getTransfer(aString("nothing")));

  // Cancelling the queued file, then the active one: the queue moves on.
  // The active one's INVITE waits for the relay's path; it is cancelled once
  // it has gone out.
  const std::string firstCallId = first->getCallId().c_str();
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        for (const auto& packet : a.wire->packets())
          if (packet.outgoing && packet.text.rfind("INVITE ", 0) == 0 && packet.text.find(firstCallId) != std::string::npos)
            return true;
        return false;
      },
      20000))
      << a.listener->all();
  a.ft->hangupTransfer(first->getSessionId());
  EXPECT_EQ(RCS::FileTransferFailed, first->getState());
  EXPECT_EQ(RCS::FileTransferPending, second->getState());
  EXPECT_EQ(0, a.ft->getQueuedCount(0));
  EXPECT_EQ((std::vector<std::string>{"failed 2"}), a.listener->with("failed"));
  SAL::Array<aString> ids;
  EXPECT_EQ(4, a.ft->getTransferIds(ids));
  EXPECT_EQ(first->getSessionId(), ids[0]);
  // The clean-up leaves only what has not ended.
  a.advance(20000);
  EXPECT_EQ(3, a.ft->getRecordCount());
}

// With no identity to send from, no INVITE can be made: each queued file
// fails at its turn and frees it for the next, leaving no dialog behind,
// instead of waiting as pending for ever with the queue stuck behind it.
TEST_F(FileTransferNames, FileWhoseInviteCannotBeMadeFailsAndTheQueueMovesOn) {
  SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(mediatest::kPeerClockStart);
  SAL::SmartPtr<SIPStack> stack = SIPStackImpl::create(timers.get());
  ASSERT_TRUE(stack->initializeTransport(0, 5, 0, 0));
  SAL::SmartPtr<MSRPDialogManager> manager;
  MSRPDialogManager::create(manager, stack.get(), nullptr, nullptr);
  ASSERT_TRUE(manager);
  ASSERT_FALSE(manager->getIdentity());
  SAL::SmartPtr<RCS::FileTransferManagerImpl> ft;
  RCS::FileTransferManagerImpl::create(ft, manager.get(), nullptr, nullptr, stack.get());
  ASSERT_TRUE(ft);
  SAL::SmartPtr<RecordingFtListener> listener = SAL::adopt(new RecordingFtListener);
  ft->setListener(listener.get());
  testsupport::TempDir files("ft-no-identity");
  const std::string path = files.file("photo.jpg");
  testsupport::writeFile(path, std::string(1000, 'x'));
  RCS::FileTransferRecordPtr first, second;
  ft->addFile(first, aString(path.c_str()), SipUri("sip:+15550002@rcs.test"), 0, aString(), aString(), false);
  ft->addFile(second, aString(path.c_str()), SipUri("sip:+15550002@rcs.test"), 0, aString(), aString(), false);
  for (const RCS::FileTransferRecordPtr& record : {first, second}) {
    EXPECT_EQ(RCS::FileTransferFailed, record->getState());
    EXPECT_EQ(RCS::FailError, record->getFailReason());
  }
  EXPECT_EQ((std::vector<std::string>{"failed 8", "failed 8"}), listener->with("failed"));
  EXPECT_EQ(0, listener->countPrefix("start"));
  EXPECT_EQ(0, ft->getQueuedCount(0));
  EXPECT_EQ(0, manager->getDialogCount());
  ft->quit();
  manager->quit();
  stack->quit();
  timers->quit();
}

TEST_F(FileTransferNames, DiskSpaceCheckComparesTheSizeWithTheFreeBytes) {
  testsupport::TempDir files("ft-space");
  const std::string path = files.file("big.bin");
  testsupport::writeFile(path, std::string(1000, 'x'));
  RCS::FileTransferRecordPtr record;
  m_ft->createFileTransfer(record, aString(path.c_str()), SipUri("sip:+15550002@rcs.test"), 0, aString());
  m_ft->queueFileTransfer(record);
  EXPECT_TRUE(m_ft->diskSpaceCheck(record->getSessionId(), aString(files.path().c_str()), false));
  EXPECT_FALSE(m_ft->diskSpaceCheck(record->getSessionId(), aString("/nonexistent/folder"), false));
  EXPECT_FALSE(m_ft->diskSpaceCheck(aString("unknown"), aString(files.path().c_str()), false));
  // A 5 GiB size needs 64 bits all the way.
  record->setFileSize(5368709120ull);
  EXPECT_EQ(5368709120ull, record->getFileSize());
  EXPECT_EQ(SAL::File::getFreeSpace(files.path().c_str()) >= 5368709120ll,
            m_ft->diskSpaceCheck(record->getSessionId(), aString(files.path().c_str()), false));
}

}  // namespace

namespace {

// The database on its own: a stack stands in for the client.
class FileTransferDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("RCS.FT.Resume", 1);
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    m_timers = SAL::TimerManager::createVirtual(1000000);
    m_stack = SIPStackImpl::create(m_timers.get());
    m_identity = m_stack->createIdentity(SipUri("sip:+15550001@rcs.test"));
    m_stack->setDefaultIdentityUri(m_identity->getUri());
  }
  void TearDown() override {
    if (m_ft) m_ft->quit();
    m_ft.clear();
    m_stack->quit();
    m_stack.clear();
    m_timers->quit();
    MediaSessionTrackerImpl::releaseInstance();
    SAL::ConfigurationStore::clear();
  }
  void start() { RCS::FileTransferManagerImpl::create(m_ft, nullptr, nullptr, nullptr, m_stack.get()); }

  testsupport::TempDir m_root{"ft-db"};
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<RCS::FileTransferManagerImpl> m_ft;
};

// A failed transfer of a 5 GiB (sparse) file keeps its size and a progress
// beyond 4 GiB as whole numbers.
TEST_F(FileTransferDatabase, SizesAndProgressBeyond32BitsAreStoredWhole) {
  start();
  const std::string path = m_root.file("huge.bin");
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::ftruncate(fd, 5368709120ll));
    ::close(fd);
  }
  RCS::FileTransferRecordPtr record;
  m_ft->createFileTransfer(record, aString(path.c_str()), SipUri("sip:+15550002@rcs.test"), 0, aString());
  ASSERT_EQ(5368709120ull, record->getFileSize());
  record->setFileTransferIdForResume(aString("ft-huge"));
  record->setDirection(1);
  record->setFileHash(aString("AA:BB"));
  record->setProgress(4831838208ull);
  m_ft->persistFailedFileTransfer(record);
  const auto rows = queryRows(m_ft->databasePath().c_str(), "SELECT size, progress, flags, incoming FROM fileTransfers;");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ((std::vector<std::string>{"5368709120", "4831838208", "2", "0"}), rows[0]);
  RCS::FileTransferManagerImpl::FailedTransfer found;
  // Looked up by session id, a file-transfer-id finds nothing.
  EXPECT_EQ(RCS::FileTransferManagerImpl::LoadNotFound, m_ft->loadFailedFileTransfer(aString("ft-huge"), false, found));
  ::unlink(path.c_str());
  EXPECT_EQ(RCS::FileTransferManagerImpl::LoadFileGone,
            m_ft->loadFailedFileTransfer(record->getSessionId(), false, found));
  EXPECT_EQ(5368709120ull, found.size);
  EXPECT_EQ(4831838208ull, found.progress);
}

// An older schema loses its rows; rows 14 days old stay, older ones go;
// a row of another identity is left alone.
TEST_F(FileTransferDatabase, OldSchemaIsDroppedAndOldRowsExpire) {
  start();
  const std::string db = m_ft->databasePath().c_str();
  m_ft->quit();
  m_ft.clear();
  const std::string kept = m_root.file("kept.bin"), old = m_root.file("old.bin");
  testsupport::writeFile(kept, "kept");
  testsupport::writeFile(old, "old");
  const std::string hash1 = SIP::MSRPFileSession::computeFileHash(kept.c_str()).c_str(),
                    hash2 = SIP::MSRPFileSession::computeFileHash(old.c_str()).c_str();
  const int64_t now = SAL::Time::currentTimeMs();
  auto exec = [&](const std::string& sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &handle));
    char* error = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error)) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(handle);
  };
  auto row = [&](const std::string& id, const std::string& identity, const std::string& path, const std::string& hash,
                 int64_t timestamp) {
    exec("INSERT INTO fileTransfers (sessionId, fileTransferId, identity, incoming, remoteUri, filePath, fileHash, "
         "progress, size, flags, timestamp) VALUES ('" + id + "', 'ft-" + id + "', '" + identity + "', 0, "
         "'sip:+15550002@rcs.test', '" + path + "', '" + hash + "', 1, 4, 2, '" + std::to_string(timestamp) + "');");
  };
  // A schema 6 file: its rows go at the next load.
  row("s6", "sip:+15550001@rcs.test", kept, hash1, now);
  exec("PRAGMA user_version=6;");
  start();
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"7"}}), queryRows(db, "PRAGMA user_version;"));
  EXPECT_TRUE(queryRows(db, "SELECT * FROM fileTransfers;").empty());
  EXPECT_EQ(0, m_ft->getFailedTransfers().size());
  m_ft->quit();
  m_ft.clear();

  row("fresh", "sip:+15550001@rcs.test", kept, hash1, now - RCS::FileTransferManagerImpl::kMaxRowAgeMs + 60000);
  row("stale", "sip:+15550001@rcs.test", old, hash2, now - RCS::FileTransferManagerImpl::kMaxRowAgeMs - 1000);
  row("changed", "sip:+15550001@rcs.test", old, "00:11", now);
  row("other", "sip:+15550009@rcs.test", old, hash2, now - RCS::FileTransferManagerImpl::kMaxRowAgeMs - 1000);
  start();
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"fresh"}, {"other"}}),
            queryRows(db, "SELECT sessionId FROM fileTransfers ORDER BY sessionId;"));
  ASSERT_EQ(1, m_ft->getFailedTransfers().size());
  EXPECT_EQ("fresh", std::string(m_ft->getFailedTransfers()[0]->getSessionId().c_str()));
  RCS::FileTransferManagerImpl::FailedTransfer found;
  EXPECT_EQ(RCS::FileTransferManagerImpl::LoadFound, m_ft->loadFailedFileTransfer(aString("ft-fresh"), true, found));
  EXPECT_EQ(kept, found.filePath.c_str());
  // A session id given where a file-transfer-id is looked for finds nothing.
  EXPECT_EQ(RCS::FileTransferManagerImpl::LoadNotFound, m_ft->loadFailedFileTransfer(aString("fresh"), true, found));
  // A text with quotes is a value, never SQL.
  EXPECT_EQ(RCS::FileTransferManagerImpl::LoadNotFound,
            m_ft->loadFailedFileTransfer(aString("x' OR '1'='1"), false, found));
}

}  // namespace

namespace {

// Who sent an incoming file: the Referred-By only when the network's
// store-and-forward or deferred function asserts the INVITE; else the
// asserted identity; else the dialog's peer.
TEST_F(FileTransferNames, RemoteOfAnIncomingTransfer) {
  SAL::ConfigurationStore::setString("ftPsiURI", "sip:ft-store@rcs.test");
  struct Case {
    const char* asserted;
    const char* referredBy;
    const char* expected;
  } cases[] = {
      {"<sip:+15550001@rcs.test>", "<sip:+15550009@rcs.test>", "sip:+15550001@rcs.test"},
      {"<sip:rcse-standfw@rcs.test>", "<sip:+15550009@rcs.test>", "sip:+15550009@rcs.test"},
      {"<sip:msg-rcse-standfw@rcs.test>", "<sip:+15550009@rcs.test>;x=1", "sip:+15550009@rcs.test"},
      {"<sip:ft-store@rcs.test>", "<sip:+15550009@rcs.test>", "sip:+15550009@rcs.test"},
      {"<sip:ft-store@rcs.test>", nullptr, "sip:ft-store@rcs.test"},
      {nullptr, "<sip:+15550009@rcs.test>", ""},
  };
  for (const Case& c : cases) {
    MessagePtr invite = MessagePtr::createRequest(Method::INVITE, SipUri("sip:+15550002@rcs.test"));
    if (c.asserted) invite->setHeader("P-Asserted-Identity", c.asserted);
    if (c.referredBy) invite->setHeader("Referred-By", c.referredBy);
    EXPECT_EQ(c.expected, std::string(m_ft->incomingRemote(nullptr, invite).getAddress(true).c_str()))
        << (c.asserted ? c.asserted : "-") << " " << (c.referredBy ? c.referredBy : "-");
  }
}

}  // namespace
