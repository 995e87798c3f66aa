// Dialogs over real UDP sockets against sipp scenarios on loopback: a whole
// call (INVITE, 200, ACK, BYE), a CANCEL of a ringing INVITE, an INVITE that
// names a dialog the stack does not know, and our own call hung up before
// the far end rings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/DialogManagerImpl.h"
#include "SIP/Stack/SIPStack.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/Sipp.h"

namespace {

using namespace SIP;
using testsupport::ExternalProgram;

// Takes every incoming dialog and answers it with a fixed status; called on
// the socket-queue thread.
class Answerer : public DialogHandler, public DialogListener {
 public:
  Answerer(DialogManager* manager, int status) : m_manager(manager), m_status(status) {}
  bool onDialogStart(MessagePtr& request, DialogPtr dialog) override {
    (void)request;
    // The listener is set before the dialog is accepted, so that state changes caused by the
    // answer already reach this object.
    dialog->setListener(this);
    {
      // The dialog is stored before the counter below is raised: a test thread that sees started
      // above 0 may call takeLast() at once and must find the dialog there.
      std::lock_guard<std::mutex> lock(m_lock);
      m_last = dialog;
    }
    ++started;
    // The status decides what kind of call the test gets: 200 answers at once, while 180 only lets
    // it ring and leaves the INVITE open for a later answer or a CANCEL.
    return m_manager->acceptDialog(dialog, m_status);
  }
  // The last dialog started (a reference the caller lets go).
  DialogPtr takeLast() {
    // Hands over the stored reference and forgets it, so a second call without a new dialog in
    // between returns an empty pointer. Callers have to check for that.
    std::lock_guard<std::mutex> lock(m_lock);
    DialogPtr last = m_last;
    m_last.clear();
    return last;
  }
  void onDialogTimeout(DialogPtr, MessagePtr&) override {}
  // In-dialog requests are not handled here. ReInviteAnswerer overrides this to answer a
  // re-INVITE.
  bool onDialogRequest(DialogPtr, MessagePtr&) override { return false; }
  bool onDialogResponse(DialogPtr, MessagePtr&, MessagePtr&) override { return true; }
  void onDialogStateChange(DialogPtr dialog, int, MessagePtr&, bool&) override {
    // Counts each state change that finds the dialog confirmed, not each dialog, so a test that
    // expects exactly 1 also fails when the confirmed state is reported twice.
    if (dialog->isConfirmed()) ++confirmed;
    if (dialog->isTerminated()) {
      ++terminated;
      endReason.store(dialog->getEndReason());
    }
  }
  // The counters are atomic because the stack's thread writes them while the test thread polls
  // them with waitUntil.
  std::atomic<int> started{0};
  std::atomic<int> confirmed{0};
  std::atomic<int> terminated{0};
  // Stays at -1 until a terminated dialog has stored its reason.
  std::atomic<int> endReason{-1};

 protected:
  DialogManager* manager() { return m_manager; }

 private:
  DialogManager* m_manager;
  int m_status;
  std::mutex m_lock;
  DialogPtr m_last;
};

// Holds one stack and the Answerer that takes its calls. A test picks a port for sipp, calls
// startStack with it and then runs a scenario, either as the caller through runSipp or as the
// called side with sipp started first.
class SippDialogs : public ::testing::Test {
 protected:
  void SetUp() override { SAL::ConfigurationStore::clear(); }
  void TearDown() override {
    // Drops the last dialog reference first, then takes out the handler and stops the stack, and
    // releases the Answerer last, since manager and dialogs were given plain pointers to it. The
    // null checks let this run when no stack was started, which the long-ring test relies on in
    // its first pass.
    if (m_answerer) m_answerer->takeLast().clear();
    if (m_stack) {
      if (m_answerer) m_stack->getDialogManager()->removeHandler(m_answerer.get());
      m_stack->quit();
    }
    m_stack.clear();
    m_answerer.clear();
    SAL::ConfigurationStore::clear();
  }

  // Brings up a stack whose outgoing requests go to sipp through the proxy setting. The local port
  // is known only after initializeTransport, so the forced loopback address has to come after it.
  // The identity is marked as registered by hand because no REGISTER is exchanged in these tests.
  void startStack(int sippPort, int status) {
    m_stack = SIPStackImpl::create(nullptr);
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    ASSERT_TRUE(m_stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d", sippPort))));
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    m_identity->setRegistered(true);
    m_answerer.attach(new Answerer(m_stack->getDialogManager().get(), status));
    m_stack->getDialogManager()->addHandler(m_answerer.get(), false);
  }

  // `messages`, when given, receives sipp's log of the messages it sent and
  // received (every retransmission included).
  int runSipp(const char* scenario, int sippPort, std::string* messages = nullptr, int timeoutSeconds = 15) {
    // Runs sipp as the caller against the stack and blocks until it exits, so anything that must
    // happen during the call needs the stack's thread or one of the test's own. A result other
    // than 0 is reported as a failure together with sipp's error log.
    ExternalProgram sipp;
    const std::string file = sipp.dir().file("scenario.xml");
    std::ofstream(file) << scenario;
    // "-m 1" ends sipp after one call, and -timeout_error turns its overall time-out into a
    // failing exit code. The source port is fixed with -p to the one the stack has as its proxy.
    std::vector<std::string> args = {"sipp", "127.0.0.1:" + std::to_string(m_stack->getLocalPort()), "-sf", file, "-i",
                                     "127.0.0.1", "-p", std::to_string(sippPort), "-m", "1", "-nostdin", "-timeout",
                                     std::to_string(timeoutSeconds), "-timeout_error", "-trace_err", "-error_file",
                                     sipp.dir().file("errors.log")};
    if (messages) {
      args.insert(args.end(), {"-trace_msg", "-message_file", sipp.dir().file("messages.log")});
    }
    EXPECT_TRUE(sipp.start(args));
    // Five seconds more than sipp's own limit, 20000 ms for the default of 15 s, so that sipp
    // times out first and still writes its error log.
    const int rc = sipp.wait((timeoutSeconds + 5) * 1000);
    if (messages) {
      // The log is read here, after sipp has exited and while the program object that owns the
      // directory is still alive.
      std::ifstream f(sipp.dir().file("messages.log"));
      std::ostringstream s;
      s << f.rdbuf();
      *messages = s.str();
    }
    if (rc != 0) {
      std::ifstream f(sipp.dir().file("errors.log"));
      std::ostringstream s;
      s << f.rdbuf();
      ADD_FAILURE() << sipp.describe() << s.str();
    }
    return rc;
  }

  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  // Given to the dialog manager and to dialogs as a plain pointer, so it has to outlive their use
  // of it; TearDown keeps that order.
  SAL::SmartPtr<Answerer> m_answerer;
};

// The header block of a new request inside a dialog. Both arguments must be string literals,
// because they are joined at compile time. [branch] gives each scenario message its own branch,
// which a BYE and the ACK of a 200 need; an ACK of an error answer or a CANCEL must reuse the
// INVITE's Via and therefore does not use this macro. [peer_tag_param] adds the tag the stack put
// in its answer.
#define SIPP_HEADERS(method, cseq)                                         \
  "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"     \
  "From: <sip:bob@example.com>;tag=[pid]b[call_number]\n"                  \
  "To: <sip:alice@example.com>[peer_tag_param]\n"                          \
  "Call-ID: [call_id]\n"                                                   \
  "CSeq: " cseq " " method "\n"                                            \
  "Contact: <sip:bob@[local_ip]:[local_port]>\n"                           \
  "Max-Forwards: 70\n"                                                     \
  "Content-Length: 0\n\n"

// rrs="true" makes sipp keep the Contact of the 200, from which [next_url] in the ACK and the BYE
// is filled. The check on Session-Expires requires the stack to accept the offered 1800 s with the
// caller as refresher. The Reference line counts as the second use of "se" that sipp demands.
const char* const kCall =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"call\">\n"
    "<send><![CDATA[\nINVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\n"
    "To: <sip:alice@example.com>\n"
    "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:bob@[local_ip]:[local_port]>\n"
    "Supported: timer\nSession-Expires: 1800;refresher=uac\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "<recv response=\"100\" optional=\"true\"/>\n"
    "<recv response=\"200\" rrs=\"true\">\n"
    "  <action><ereg regexp=\"1800;refresher=uac\" search_in=\"hdr\" header=\"Session-Expires:\" check_it=\"true\" "
    "assign_to=\"se\"/></action>\n</recv>\n"
    "<Reference variables=\"se\"/>\n"
    "<send><![CDATA[\nACK [next_url] SIP/2.0\n" SIPP_HEADERS("ACK", "1") "]]></send>\n"
    "<pause milliseconds=\"200\"/>\n"
    "<send><![CDATA[\nBYE [next_url] SIP/2.0\n" SIPP_HEADERS("BYE", "2") "]]></send>\n"
    "<recv response=\"200\"/>\n"
    "</scenario>\n";

TEST_F(SippDialogs, CallAnsweredAcknowledgedAndEnded) {
  const int sippPort = testsupport::freePort(testsupport::PORT_UDP);
  ASSERT_NE(sippPort, 0);
  startStack(sippPort, 200);
  EXPECT_EQ(runSipp(kCall, sippPort), 0);
  // sipp leaves as soon as it has the 200 for its BYE, which may be before the listener has been
  // told of the end, hence the wait.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_answerer->terminated.load() > 0; }, 5000));
  EXPECT_EQ(m_answerer->started.load(), 1);
  EXPECT_EQ(m_answerer->confirmed.load(), 1);
  // The BYE came from sipp, so the reason has to name the remote side.
  EXPECT_EQ(m_answerer->endReason.load(), SIPDialog::ER_RemoteEnded);
}

// The CANCEL copies the Via of the 180, which is the INVITE's own, because a CANCEL finds its
// INVITE by the same branch. Its To has no tag, like the INVITE's. The 200 answers the CANCEL and
// the 487 the INVITE, expected in that order; the ACK of the 487 again carries the INVITE's Via
// and now the stack's tag as well.
const char* const kCancel =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"cancel\">\n"
    "<send><![CDATA[\nINVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\n"
    "To: <sip:alice@example.com>\n"
    "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:bob@[local_ip]:[local_port]>\n"
    "Max-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "<recv response=\"100\" optional=\"true\"/>\n"
    "<recv response=\"180\"/>\n"
    "<send><![CDATA[\nCANCEL sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "[last_Via:]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\n"
    "To: <sip:alice@example.com>\n"
    "Call-ID: [call_id]\nCSeq: 1 CANCEL\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "<recv response=\"200\"/>\n"
    "<recv response=\"487\"/>\n"
    "<send><![CDATA[\nACK sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "[last_Via:]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\n"
    "To: <sip:alice@example.com>[peer_tag_param]\n"
    "Call-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "</scenario>\n";

TEST_F(SippDialogs, CancelOfRingingInviteGets200And487) {
  const int sippPort = testsupport::freePort(testsupport::PORT_UDP);
  ASSERT_NE(sippPort, 0);
  // Accepting with 180 leaves the INVITE without a final answer, which is the state in which a
  // CANCEL can still take effect.
  startStack(sippPort, 180);
  EXPECT_EQ(runSipp(kCancel, sippPort), 0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_answerer->terminated.load() > 0; }, 5000));
  EXPECT_EQ(m_answerer->endReason.load(), SIPDialog::ER_RemoteCanceled);
}

// A call that rings for longer than 64 x T1 (T1 is 100 ms here: 6.4 s) and
// is then answered, or cancelled by the caller.
#define SIPP_LONG_RING_INVITE                                                               \
  "<send><![CDATA[\nINVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"                   \
  "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"                     \
  "From: <sip:bob@example.com>;tag=[pid]b[call_number]\n"                                  \
  "To: <sip:alice@example.com>\n"                                                          \
  "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:bob@[local_ip]:[local_port]>\n"       \
  "Max-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"                                    \
  "<recv response=\"100\" optional=\"true\"/>\n"                                           \
  "<recv response=\"180\"/>\n"

// The 200 comes about 8 s after the INVITE. The limit of 14 s leaves room for that and still ends
// before the 15 s that runSipp gives the whole scenario.
const char* const kLongRingAnswered =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"long ring answered\">\n"
    SIPP_LONG_RING_INVITE
    "<recv response=\"200\" rrs=\"true\" timeout=\"14000\"/>\n"
    "<send><![CDATA[\nACK [next_url] SIP/2.0\n" SIPP_HEADERS("ACK", "1") "]]></send>\n"
    "<pause milliseconds=\"200\"/>\n"
    "<send><![CDATA[\nBYE [next_url] SIP/2.0\n" SIPP_HEADERS("BYE", "2") "]]></send>\n"
    "<recv response=\"200\"/>\n"
    "</scenario>\n";

// The pause of 8 s puts the CANCEL after the 6.4 s of 64 x T1. Copying the last Via still gives
// the INVITE's branch, as the 180 was the last message received.
const char* const kLongRingCancelled =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"long ring cancelled\">\n"
    SIPP_LONG_RING_INVITE
    "<pause milliseconds=\"8000\"/>\n"
    "<send><![CDATA[\nCANCEL sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "[last_Via:]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\n"
    "To: <sip:alice@example.com>\n"
    "Call-ID: [call_id]\nCSeq: 1 CANCEL\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "<recv response=\"200\"/>\n"
    "<recv response=\"487\"/>\n"
    "<send><![CDATA[\nACK sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "[last_Via:]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\n"
    "To: <sip:alice@example.com>[peer_tag_param]\n"
    "Call-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "</scenario>\n";

// The user answers 8 s after the INVITE came, or not at all (the caller
// cancels after 8 s): past the INVITE server transaction's 64 x T1 either
// way.
TEST_F(SippDialogs, CallRingingPastSixtyFourT1IsStillAnsweredOrCancelled) {
  static const struct {
    const char* name;
    const char* scenario;
    int answer;  // 0: none (the caller cancels)
    int endReason;
  } cases[] = {{"answered", kLongRingAnswered, 200, SIPDialog::ER_RemoteEnded},
               {"cancelled", kLongRingCancelled, 0, SIPDialog::ER_RemoteCanceled}};
  // Both cases start from a 180; they differ in who ends the ringing and so in the reason expected
  // at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a fresh stack. It also clears the configuration, so T1 must be set after it,
    // and before startStack so that the new stack is created with the short value: 64 x 100 ms is
    // 6400 ms, less than the 8000 ms of ringing.
    TearDown();
    SAL::ConfigurationStore::setInt("SIP.Transport.T1", 100);
    const int sippPort = testsupport::freePort(testsupport::PORT_UDP);
    ASSERT_NE(sippPort, 0);
    startStack(sippPort, 180);
    std::atomic<bool> accepted{false};
    // runSipp blocks the test's thread for the whole call, so the late answer has to come from
    // another one. It waits for the dialog, lets it ring for 8 s and answers with the reference
    // taken from the Answerer. In the cancelled case it returns at once.
    std::thread answering([&] {
      if (!c.answer) return;
      if (!testsupport::waitUntil([&] { return m_answerer->started.load() > 0; }, 5000)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(8000));
      DialogPtr dialog = m_answerer->takeLast();
      // takeLast() can return an empty pointer, in which case accepted stays false and the check
      // below fails.
      accepted = dialog && m_stack->getDialogManager()->acceptDialog(dialog, c.answer);
    });
    EXPECT_EQ(runSipp(c.scenario, sippPort), 0);
    // The thread uses this pass's locals and the fixture's stack by reference, so it must be
    // finished before accepted is read and before the next pass tears the stack down.
    answering.join();
    // In the cancelled case nobody answers, so accepted is false there by design.
    if (c.answer) EXPECT_TRUE(accepted.load());
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_answerer->terminated.load() > 0; }, 5000));
    EXPECT_EQ(m_answerer->endReason.load(), c.endReason);
  }
}

// A call whose far end sends a re-INVITE, takes our 200 and acknowledges it
// only 2 s later: the 200 comes again meanwhile (sipp, taking each copy for
// a retransmission, sends its re-INVITE again, which the stack absorbs).
const char* const kReInviteLateAck =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"re-INVITE, late ACK\">\n"
    "<send><![CDATA[\nINVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\n"
    "To: <sip:alice@example.com>\n"
    "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:bob@[local_ip]:[local_port]>\n"
    "Max-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "<recv response=\"100\" optional=\"true\"/>\n"
    "<recv response=\"200\" rrs=\"true\"/>\n"
    "<send><![CDATA[\nACK [next_url] SIP/2.0\n" SIPP_HEADERS("ACK", "1") "]]></send>\n"
    "<pause milliseconds=\"200\"/>\n"
    "<send><![CDATA[\nINVITE [next_url] SIP/2.0\n" SIPP_HEADERS("INVITE", "2") "]]></send>\n"
    "<recv response=\"100\" optional=\"true\"/>\n"
    "<recv response=\"200\"/>\n"
    "<pause milliseconds=\"2000\"/>\n"
    "<send><![CDATA[\nACK [next_url] SIP/2.0\n" SIPP_HEADERS("ACK", "2") "]]></send>\n"
    "<pause milliseconds=\"1000\"/>\n"
    "<send><![CDATA[\nBYE [next_url] SIP/2.0\n" SIPP_HEADERS("BYE", "3") "]]></send>\n"
    "<recv response=\"200\"/>\n"
    "</scenario>\n";

// Whoever answers the re-INVITE (the test's user takes no in-dialog
// request, so it is answered 200 here through the dialog manager).
class ReInviteAnswerer : public Answerer {
 public:
  using Answerer::Answerer;
  bool onDialogRequest(DialogPtr dialog, MessagePtr& request) override {
    // Other requests get the same false as in the base class; the BYE that ends the scenario is
    // one of them.
    if (request->getMethod().getCode() != Method::INVITE) return false;
    return manager()->sendResponse(dialog, request, 200);
  }
};

TEST_F(SippDialogs, OkToAReInviteComesAgainUntilItsAck) {
  const int sippPort = testsupport::freePort(testsupport::PORT_UDP);
  ASSERT_NE(sippPort, 0);
  startStack(sippPort, 200);
  // startStack has installed a plain Answerer. It is taken out of the manager before attach()
  // replaces it, and the swap is done before sipp starts, so the first INVITE already meets the
  // new one.
  m_stack->getDialogManager()->removeHandler(m_answerer.get());
  m_answerer.attach(new ReInviteAnswerer(m_stack->getDialogManager().get(), 200));
  m_stack->getDialogManager()->addHandler(m_answerer.get(), false);
  std::string messages;
  EXPECT_EQ(runSipp(kReInviteLateAck, sippPort, &messages), 0);
  // The 200s to the re-INVITE sipp received: the first, then those sent at
  // 0.5 and 1.5 s while the ACK was held back, and none after it.
  int oks = 0;
  // Looks at every 200 in the log and cuts the text at the next separator, or at the end of the
  // log for the last message, so that the CSeq found belongs to that very message. "CSeq: 2
  // INVITE" leaves out the 200 to the first INVITE (1 INVITE) and the one to the BYE (3 BYE).
  for (size_t at = messages.find("SIP/2.0 200"); at != std::string::npos; at = messages.find("SIP/2.0 200", at + 1)) {
    const size_t end = messages.find("-----", at);  // the next message's separator line
    if (messages.substr(at, end == std::string::npos ? std::string::npos : end - at).find("CSeq: 2 INVITE") !=
        std::string::npos)
      ++oks;
  }
  // The gaps between the copies double: 0.5 s, then 1 s, which gives copies at 0.5 and 1.5 s. The
  // next would be due 2 s later, at 3.5 s, but the ACK has come at 2 s. With the first 200 that
  // makes three.
  EXPECT_EQ(oks, 3);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_answerer->terminated.load() > 0; }, 5000));
  EXPECT_EQ(m_answerer->endReason.load(), SIPDialog::ER_RemoteEnded);
}

// A call on which we refresh the session (the caller asks "refresher=uas"
// with the shortest interval, 90 s, so our UPDATE goes at 45 s): the caller
// answers the refresh 481, it has lost the call, and the session ends with
// our BYE (RFC 4028 section 10).
const char* const kRefreshGets481 =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"refresh gets 481\">\n"
    "<send><![CDATA[\nINVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\n"
    "To: <sip:alice@example.com>\n"
    "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:bob@[local_ip]:[local_port]>\n"
    "Supported: timer\nSession-Expires: 90;refresher=uas\nAllow: INVITE, ACK, BYE, CANCEL, UPDATE\n"
    "Max-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "<recv response=\"100\" optional=\"true\"/>\n"
    "<recv response=\"200\" rrs=\"true\">\n"
    "  <action><ereg regexp=\"90;refresher=uas\" search_in=\"hdr\" header=\"Session-Expires:\" check_it=\"true\" "
    "assign_to=\"se\"/></action>\n</recv>\n"
    "<send><![CDATA[\nACK [next_url] SIP/2.0\n" SIPP_HEADERS("ACK", "1") "]]></send>\n"
    "<recv request=\"UPDATE\" timeout=\"80000\">\n"
    "  <action><ereg regexp=\"90;refresher=uac\" search_in=\"hdr\" header=\"Session-Expires:\" check_it=\"true\" "
    "assign_to=\"re\"/></action>\n</recv>\n"
    "<Reference variables=\"se,re\"/>\n"
    "<send><![CDATA[\nSIP/2.0 481 Call/Transaction Does Not Exist\n[last_Via:]\n[last_From:]\n[last_To:]\n"
    "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
    "<recv request=\"BYE\"/>\n"
    "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n"
    "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
    "</scenario>\n";

TEST_F(SippDialogs, SessionRefreshAnswered481EndsTheCall) {
  const int sippPort = testsupport::freePort(testsupport::PORT_UDP);
  ASSERT_NE(sippPort, 0);
  startStack(sippPort, 200);
  // The default of 15 s would end sipp long before the refresh at 45 s, so it gets 90 s, more than
  // the 80 s the scenario waits for the UPDATE. The refresher reads "uas" in the INVITE but "uac"
  // in the UPDATE for the same party, because the stack is the client of the request it sends
  // itself.
  EXPECT_EQ(runSipp(kRefreshGets481, sippPort, nullptr, 90), 0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_answerer->terminated.load() > 0; }, 5000));
  EXPECT_EQ(m_answerer->confirmed.load(), 1);
  // Although the 481 came from the far end, it is our BYE that closes the call, so the reason is a
  // local one.
  EXPECT_EQ(m_answerer->endReason.load(), SIPDialog::ER_LocalEnded);
}

// The tag in the To header is what makes this INVITE a request inside a dialog, and no dialog has
// that tag. The ACK repeats the same To and the INVITE's Via, as it acknowledges an error answer.
const char* const kStray =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"stray\">\n"
    "<send><![CDATA[\nINVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\n"
    "To: <sip:alice@example.com>;tag=nosuchdialog\n"
    "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:bob@[local_ip]:[local_port]>\n"
    "Max-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "<recv response=\"100\" optional=\"true\"/>\n"
    "<recv response=\"481\"/>\n"
    "<send><![CDATA[\nACK sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "[last_Via:]\n"
    "From: <sip:bob@example.com>;tag=[pid]b[call_number]\n"
    "To: <sip:alice@example.com>;tag=nosuchdialog\n"
    "Call-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "</scenario>\n";

TEST_F(SippDialogs, InviteForUnknownDialogGets481) {
  const int sippPort = testsupport::freePort(testsupport::PORT_UDP);
  ASSERT_NE(sippPort, 0);
  // The Answerer would accept any call offered to it with 200, so a 481 together with started at 0
  // shows that the stack refused the request before a handler saw it.
  startStack(sippPort, 200);
  EXPECT_EQ(runSipp(kStray, sippPort), 0);
  EXPECT_EQ(m_answerer->started.load(), 0);
}

// The far end of our call: it rings only 2 s after our INVITE, and a CANCEL
// that comes before its 180 fails the scenario (the CANCEL is awaited with a
// time-out that leads to the ringing; one that comes leads to a request
// that never does). After the 180 it takes the CANCEL, answers 200 and 487
// and awaits our ACK.
const char* const kLateRinging =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"late ringing\">\n"
    "<recv request=\"INVITE\">\n"
    "  <action><ereg regexp=\"([0-9]+)\" search_in=\"hdr\" header=\"CSeq:\" assign_to=\"all,cseq\"/></action>\n"
    "</recv>\n"
    "<Reference variables=\"all\"/>\n"
    "<recv request=\"CANCEL\" timeout=\"2000\" ontimeout=\"ring\"/>\n"
    "<recv request=\"CANCEL-BEFORE-RINGING\" timeout=\"10\"/>\n"
    "<label id=\"ring\"/>\n"
    "<send><![CDATA[\nSIP/2.0 180 Ringing\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]r[call_number]\n"
    "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:bob@[local_ip]:[local_port]>\nContent-Length: 0\n\n]]></send>\n"
    "<recv request=\"CANCEL\"/>\n"
    "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]r[call_number]\n"
    "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
    "<send><![CDATA[\nSIP/2.0 487 Request Terminated\n[last_Via:]\n[last_From:]\n"
    "[last_To:];tag=[pid]r[call_number]\n[last_Call-ID:]\nCSeq: [$cseq] INVITE\nContent-Length: 0\n\n]]></send>\n"
    "<recv request=\"ACK\"/>\n"
    "</scenario>\n";

// Our call hung up before the far end rang: the CANCEL waits for its 180
// (sent before, over UDP, it could overtake the INVITE or find no
// transaction and leave the far end ringing), then goes, and the call ends
// with 487 and its ACK.
TEST_F(SippDialogs, CallHungUpBeforeItRingsIsCancelledOnceItRings) {
  ExternalProgram sipp;
  // Here sipp is the called side, so it is started first and the stack is then pointed at the port
  // it listens on.
  const int sippPort = testsupport::startSipp(sipp, kLateRinging, {"-timeout", "15", "-timeout_error"});
  ASSERT_NE(sippPort, 0);
  startStack(sippPort, 200);
  SAL::SmartPtr<DialogManager> dialogs = m_stack->getDialogManager();
  DialogPtr dialog;
  // createOutDialog returns the INVITE and fills in dialog; nothing is sent until send() below.
  // The Answerer serves as the listener of this outgoing dialog too.
  MessagePtr invite =
      dialogs->createOutDialog(m_identity, Method::INVITE, SipUri(aString::formatted("sip:bob@127.0.0.1:%d", sippPort)),
                               m_answerer.get(), dialog, nullptr, 0);
  ASSERT_TRUE(invite);
  ASSERT_TRUE(dialogs->send(invite));
  // Long enough for the INVITE to reach sipp and well within the 2 s for which sipp holds back its
  // 180, so the hang-up falls before the ringing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  dialogs->leaveDialog(dialog, 0, nullptr, 0);
  // For its user the call is over at once, even though the CANCEL is still waiting for the 180 and
  // the exchange with the far end goes on in the background.
  EXPECT_TRUE(dialog->isTerminated());
  EXPECT_EQ(dialog->getEndReason(), SIPDialog::ER_LocalCanceled);
  // The exit code covers the rest: it is 0 only when the CANCEL came after the 180 and the 487 was
  // acknowledged. The wait is longer than sipp's own limit of 15 s.
  const int rc = sipp.wait(20000);
  if (rc != 0) {
    std::ifstream errors(sipp.dir().file("errors.log")), messages(sipp.dir().file("short.log"));
    std::ostringstream s;
    s << errors.rdbuf() << "\n" << messages.rdbuf();
    ADD_FAILURE() << sipp.describe() << s.str();
  }
  // Detaches the Answerer so that later events of this dialog no longer reach it through the plain
  // pointer.
  dialog->setListener(nullptr);
}

// The far end of our call over TCP, standing for a forking proxy: one fork
// answers at once, a second one 3 s later (after 2 x T1). The second 2xx is
// to be acknowledged and ended with BYE.
const char* const kTwoForksOverTcp =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"two forks\">\n"
    "<recv request=\"INVITE\">\n"
    "  <action><ereg regexp=\"([0-9]+)\" search_in=\"hdr\" header=\"CSeq:\" assign_to=\"all,cseq\"/></action>\n"
    "</recv>\n"
    "<Reference variables=\"all\"/>\n"
    "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=forkA\n"
    "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:bob@[local_ip]:[local_port];transport=tcp>\n"
    "Content-Length: 0\n\n]]></send>\n"
    "<recv request=\"ACK\"/>\n"
    "<pause milliseconds=\"3000\"/>\n"
    "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\nTo: <sip:bob@127.0.0.1>;tag=forkB\n"
    "[last_Call-ID:]\nCSeq: [$cseq] INVITE\nContact: <sip:bob@[local_ip]:[local_port];transport=tcp>\n"
    "Content-Length: 0\n\n]]></send>\n"
    "<recv request=\"ACK\">\n"
    "  <action><ereg regexp=\"tag=forkB\" search_in=\"hdr\" header=\"To:\" check_it=\"true\" "
    "assign_to=\"ack\"/></action>\n</recv>\n"
    "<recv request=\"BYE\">\n"
    "  <action><ereg regexp=\"tag=forkB\" search_in=\"hdr\" header=\"To:\" check_it=\"true\" "
    "assign_to=\"bye\"/></action>\n</recv>\n"
    "<Reference variables=\"ack,bye\"/>\n"
    "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
    "Content-Length: 0\n\n]]></send>\n"
    "</scenario>\n";

TEST_F(SippDialogs, LateOkFromASecondForkOverTcpIsAcknowledgedAndEnded) {
  ExternalProgram sipp;
  const std::string file = sipp.dir().file("scenario.xml");
  std::ofstream(file) << kTwoForksOverTcp;
  // sipp is started directly here because it needs "-t t1", a single TCP socket. The first
  // function builds the arguments for a port to try, the second tells whether the process listens
  // on it yet; only then may the stack connect.
  const int sippPort = sipp.startWithPort(
      [&](int port) {
        return std::vector<std::string>{"sipp", "-sf", file, "-t", "t1", "-i", "127.0.0.1", "-p",
                                        std::to_string(port), "-m", "1", "-nostdin", "-timeout", "15",
                                        "-timeout_error", "-trace_shortmsg", "-shortmessage_file",
                                        sipp.dir().file("short.log"), "-trace_err", "-error_file",
                                        sipp.dir().file("errors.log")};
      },
      [&](int port) { return testsupport::processListensOn(sipp.pid(), port); }, testsupport::PORT_TCP);
  ASSERT_NE(sippPort, 0) << sipp.describe();
  startStack(sippPort, 200);
  // Replaces the UDP proxy that startStack has set. This has to happen before the INVITE is sent
  // so that it goes over TCP.
  ASSERT_TRUE(m_stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d;transport=tcp", sippPort))));
  SAL::SmartPtr<DialogManager> dialogs = m_stack->getDialogManager();
  DialogPtr dialog;
  MessagePtr invite = dialogs->createOutDialog(
      m_identity, Method::INVITE, SipUri(aString::formatted("sip:bob@127.0.0.1:%d;transport=tcp", sippPort)),
      m_answerer.get(), dialog, nullptr, 0);
  ASSERT_TRUE(invite);
  ASSERT_TRUE(dialogs->send(invite));
  // The scenario accepts the second ACK and the BYE only with "tag=forkB" in their To header, so a
  // result of 0 means that the late fork was acknowledged and hung up. The test itself does
  // nothing for that.
  const int rc = sipp.wait(20000);
  if (rc != 0) {
    std::ifstream errors(sipp.dir().file("errors.log")), messages(sipp.dir().file("short.log"));
    std::ostringstream s;
    s << errors.rdbuf() << "\n" << messages.rdbuf();
    ADD_FAILURE() << sipp.describe() << s.str();
  }
  EXPECT_TRUE(dialog->isConfirmed());
  // The call stays with the fork that answered first; the later 200 must neither replace its tag
  // nor end the dialog.
  EXPECT_EQ(dialog->getRemoteTag(), aString("forkA"));
  // Our own call is ended only after sipp has exited. An earlier BYE would carry forkA's tag and
  // fail the scenario's check for forkB.
  dialogs->leaveDialog(dialog, 0, nullptr, 0);
  dialog->setListener(nullptr);
}

// The far end of our call answers from a Contact with header parameters (a
// device instance and the "automata" feature tag of RFC 3840), on its 180 and
// its 200; the ACK and our BYE must go to the Contact's URI alone.
const char* const kAutomatonAnswer =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"automaton\">\n"
    "<recv request=\"INVITE\"/>\n"
    "<send><![CDATA[\nSIP/2.0 180 Ringing\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]a[call_number]\n"
    "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:bob@[local_ip]:[local_port]>;+sip.instance=\"<urn:uuid:"
    "5b1c0a2e-0d11-4c3e-9f5e-6f3d1a2b3c4d>\";automata\nContent-Length: 0\n\n]]></send>\n"
    "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]a[call_number]\n"
    "[last_Call-ID:]\n[last_CSeq:]\nContact: \"Bot\" <sip:bob@[local_ip]:[local_port]>;+sip.instance=\"<urn:uuid:"
    "5b1c0a2e-0d11-4c3e-9f5e-6f3d1a2b3c4d>\";automata\nContent-Length: 0\n\n]]></send>\n"
    "<recv request=\"ACK\">\n"
    "  <action><ereg regexp=\"^ACK sip:bob@127\\.0\\.0\\.1:[0-9]+ SIP/2\\.0\" search_in=\"msg\" check_it=\"true\" "
    "assign_to=\"ack\"/></action>\n</recv>\n"
    "<recv request=\"BYE\">\n"
    "  <action><ereg regexp=\"^BYE sip:bob@127\\.0\\.0\\.1:[0-9]+ SIP/2\\.0\" search_in=\"msg\" check_it=\"true\" "
    "assign_to=\"bye\"/></action>\n</recv>\n"
    "<Reference variables=\"ack,bye\"/>\n"
    "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
    "Content-Length: 0\n\n]]></send>\n"
    "</scenario>\n";

// The dialog of our call keeps the answer's Contact with its header
// parameters as remote target (its users read the instance and the
// automaton tag there), while in-dialog requests go to the URI alone.
TEST_F(SippDialogs, AnswerContactKeepsItsParametersInTheRemoteTarget) {
  ExternalProgram sipp;
  const int sippPort = testsupport::startSipp(sipp, kAutomatonAnswer, {"-timeout", "15", "-timeout_error"});
  ASSERT_NE(sippPort, 0);
  startStack(sippPort, 200);
  SAL::SmartPtr<DialogManager> dialogs = m_stack->getDialogManager();
  DialogPtr dialog;
  MessagePtr invite =
      dialogs->createOutDialog(m_identity, Method::INVITE, SipUri(aString::formatted("sip:bob@127.0.0.1:%d", sippPort)),
                               m_answerer.get(), dialog, nullptr, 0);
  ASSERT_TRUE(invite);
  ASSERT_TRUE(dialogs->send(invite));
  // The remote target is read once the 200 has confirmed the dialog and before the call is left,
  // so the values checked are those of a live call.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_answerer->confirmed.load() > 0; }, 10000)) << sipp.describe();
  const SipUri target = dialog->getRemoteTarget();
  EXPECT_EQ(target.getUriText(), aString::formatted("sip:bob@127.0.0.1:%d", sippPort));
  // find() gives -1 when the text is absent. The search looks for the URN inside the value, so it
  // does not matter whether the quotes and brackets around it are kept.
  EXPECT_NE(target.getHdrParameter("+sip.instance").find("urn:uuid:5b1c0a2e-0d11-4c3e-9f5e-6f3d1a2b3c4d"), -1)
      << target.getNameAddrText().c_str();
  EXPECT_TRUE(target.hasHdrParameter("automata")) << target.getNameAddrText().c_str();
  // The Contact of the 200 carries the display name "Bot", which the remote target leaves out
  // while it keeps the header parameters.
  EXPECT_TRUE(target.getDisplayName().isEmpty());
  // Sends the BYE that the scenario is waiting for, so it must come before the wait for sipp. Its
  // request line, like that of the ACK, must have " SIP/2.0" right after the port; a parameter
  // carried over from the Contact would break the match.
  dialogs->leaveDialog(dialog, 0, nullptr, 0);
  const int rc = sipp.wait(20000);
  if (rc != 0) {
    std::ifstream errors(sipp.dir().file("errors.log")), messages(sipp.dir().file("short.log"));
    std::ostringstream s;
    s << errors.rdbuf() << "\n" << messages.rdbuf();
    ADD_FAILURE() << sipp.describe() << s.str();
  }
  dialog->setListener(nullptr);
}

}  // namespace
