/*
 * Runs a group chat over real SIP and MSRP on loopback and turns what both ends see into text that
 * a test can search. Client A's listener calls become lines in Recorder, while Focus keeps the
 * dialogs, INVITE texts and CPIMs that reach the other end. Both are filled by callbacks and
 * polled by the test's thread, so each guards its lists with its own mutex. A test starts A and
 * the focus in either order, and the second start points the two stacks at each other. It then
 * creates a chat, moves A's clock by hand and waits for lines to appear. The free functions build
 * the conference-info documents and the NOTIFY that carries them.
 */
#pragma once
// The group chat enabler of client A (sip:+15550001@rcs.test) on its own
// SIP client and stack on loopback, and a conference focus made of a second
// stack with an MSRP dialog manager: the focus takes every INVITE, answers
// it when the test says so, and records and sends CPIMs on the MSRP session.
// A's conference factory is the focus. Both clocks are virtual.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/MSRP/MSRPChatSession.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "Enablers/RCS/impl/RcsGroupChatImpl.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/CpimMessage.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/SqliteRows.h"
#include "support/WaitUntil.h"
#include "tests/SIP/UA/MediaSessions/MediaPeersFixture.h"

namespace grouptest {

using SAL::aString;

// Copies by length rather than up to the first zero byte, so a body with an embedded NUL keeps its
// full text.
inline std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }
inline std::string addr(const SIP::Uri& uri) { return str(uri.getAddress(true)); }

// Every listener call as one line of text.
class Recorder : public RCS::GroupChatListener {
 public:
  // Invitees are joined by commas without spaces, in the order given: two of them give "new <cid>
  // <inviter> [<first>,<second>] <origin>", and an empty list gives "[]". Tests match these lines
  // from the start, so changing the field order or spacing here breaks their prefixes.
  void onNewGroupChat(const aString& cid, const SIP::Uri& inviter, const SAL::Array<SIP::Uri>& invitees,
                      int32_t origin) override {
    std::string list;
    for (const SIP::Uri& u : invitees) list += (list.empty() ? "" : ",") + addr(u);
    add("new " + str(cid) + " " + addr(inviter) + " [" + list + "] " + std::to_string(origin));
  }
  // The display name stands in quotes so that an empty one still shows as ''. The body goes in as
  // decoded and may hold spaces or line breaks, so the id and flags are best looked for from the
  // end of the line.
  void onGroupMessage(const aString& cid, const SIP::Uri& sender, const SIP::SimpleMessage& message,
                      const aString& id, uint32_t flags) override {
    add("message " + str(cid) + " " + addr(sender) + " '" + str(sender.getDisplayName()) + "' " +
        str(message.getDecodedBody()) + " id=" + str(id) + " flags=" + std::to_string(flags));
  }
  void onParticipantChange(const aString& cid, const SIP::Uri& uri, int32_t change, int32_t data) override {
    add("change " + str(cid) + " " + addr(uri) + " " + std::to_string(change) + " " + std::to_string(data));
  }
  // Each participant becomes address=state, so two of them read
  // "[<uri1>=<state1>,<uri2>=<state2>]". The order is that of the list received, without sorting.
  void onParticipantList(const aString& cid, const SAL::Array<RCS::GroupParticipant>& list) override {
    std::string text;
    for (const RCS::GroupParticipant& p : list)
      text += (text.empty() ? "" : ",") + addr(p.uri) + "=" + std::to_string(p.state);
    add("list " + str(cid) + " [" + text + "]");
  }
  void onConnectivityChange(const aString& cid, int32_t connectivity) override {
    add("conn " + str(cid) + " " + std::to_string(connectivity));
  }
  void onComposing(const aString& cid, const SAL::Array<SIP::Uri>& composers) override {
    add("composing " + str(cid) + " " + std::to_string(composers.size()));
  }
  void onChatMessageState(const aString& cid, const aString& id, int32_t state) override {
    add("state " + str(cid) + " " + str(id) + " " + std::to_string(state));
  }
  void onChatImdnReceived(const aString& cid, const aString& id, const SIP::Uri& remote,
                          int32_t disposition) override {
    add("imdn " + str(cid) + " " + str(id) + " " + addr(remote) + " " + std::to_string(disposition));
  }

  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(e);
  }
  // Counts the lines that begin with the prefix; a match further along does not count. A prefix
  // may stop in the middle of a number: "conn c1 2" matches "conn c1 2" and would also match "conn
  // c1 20".
  int count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const auto& x : m_events) n += x.rfind(prefix, 0) == 0;
    return n;
  }
  bool has(const std::string& prefix) { return count(prefix) > 0; }
  // Looks at everything recorded since the last clear(), so a line that came before the call
  // satisfies it at once. To wait for a new occurrence, call clear() first or compare count()
  // values.
  bool wait(const std::string& prefix, int ms = 15000) {
    return testsupport::waitUntil([&] { return has(prefix); }, ms);
  }
  // Hands out a copy made under the lock, so callers can walk it while callbacks go on adding
  // lines. with() and all() go through it and take no lock themselves; the mutex is not recursive,
  // so locking there as well would deadlock.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
  }
  std::vector<std::string> with(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  std::string first(const std::string& prefix) {
    auto list = with(prefix);
    return list.empty() ? std::string() : list.front();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.clear();
  }
  std::string all() {
    std::string s;
    for (const auto& e : events()) s += e + "\n";
    return s;
  }

 private:
  // Guards m_events, which the callbacks append to while the test's thread polls.
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

// The focus: takes every INVITE and answers it on its own thread (200, or
// the next planned code); records CPIMs of its sessions.
class Focus : public SIP::MediaDialogHandler, public SIP::MSRPHandler, public SIP::MediaDialogListener {
 public:
  // The focus's thread quits a dialog right after it ended; the test's
  // thread quits only those that did not end.
  void onDialogEnded(SIP::MediaDialog* dialog, int32_t, int32_t, SIP::MessagePtr&) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_ended.push_back(dialog);
  }
  // Compares addresses without dereferencing them, as a dialog in m_ended may already be gone.
  bool hasEnded(SIP::MediaDialog* dialog) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (SIP::MediaDialog* d : m_ended)
      if (d == dialog) return true;
    return false;
  }
  // Takes one INVITE: hooks the focus up to the dialog and its chat session, answers with the next
  // planned code, then records dialog and request. Rejected INVITEs are recorded too, so an index
  // counts INVITEs taken, not chats established. A dialog that is not MSRP is declined with false
  // and leaves no trace in the lists.
  bool onDialogStart(SIP::MediaDialog* dialog, SIP::MessagePtr& request) override {
    auto* msrp = dynamic_cast<SIP::MSRPMediaDialog*>(dialog);
    if (!msrp) return false;
    // Listener and MSRP handler are set before the answer, so that an early end of the dialog or a
    // first CPIM right after the 200 is not missed.
    dialog->setListener(this);
    if (SAL::SmartPtr<SIP::MSRPMediaSession> session = msrp->getMSRPSession("MSRPChatSession"))
      session->setMSRPHandler(this);
    aString text;
    request->toString(text);
    int code = 200;
    {
      // The lock covers only the taking of the code. Answering happens outside it, because
      // onDialogEnded takes the same non-recursive mutex and would deadlock if the answer led to
      // it on this thread.
      std::lock_guard<std::mutex> lock(m_lock);
      if (!m_plan.empty()) {
        code = m_plan.front();
        m_plan.erase(m_plan.begin());
      }
    }
    if (code == 200)
      dialog->acceptPendingChange();
    else
      dialog->rejectPendingChange(code, nullptr);
    // Recording comes after the answer, so once waitDialog() returns a dialog its INVITE has
    // already been accepted or rejected. Both lists grow under one lock, which keeps a dialog and
    // its request text at the same index.
    std::lock_guard<std::mutex> lock(m_lock);
    m_dialogs.push_back(msrp);
    m_invites.push_back(str(text));
    return true;
  }
  // The codes of the next INVITEs, in order (then 200).
  void plan(std::vector<int> codes) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_plan = std::move(codes);
  }
  void onMSRPCPIM(SIP::MSRPMediaSession*, const aString&, const SIP::CPIMMessage& cpim) override {
    aString text;
    cpim.toString(text);
    std::lock_guard<std::mutex> lock(m_lock);
    m_cpims.push_back(str(text));
  }
  void onMSRPMessageSuccessful(SIP::MSRPMediaSession*, const aString&, const aString&) override {}
  void onMSRPError(SIP::MSRPMediaSession*, const aString&, const SIP::MSRPMessage&) override {}

  int dialogCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return int(m_dialogs.size());
  }
  // The index starts at 0 and counts the dialogs taken since the start or the last quitAll(). The
  // result is null when the time runs out. The smart pointer is copied under the lock, so the
  // caller has its own reference even if quitAll() empties the list meanwhile.
  SAL::SmartPtr<SIP::MSRPMediaDialog> waitDialog(int index, int ms = 15000) {
    SAL::SmartPtr<SIP::MSRPMediaDialog> found;
    testsupport::waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(m_lock);
          if (int(m_dialogs.size()) > index) found = m_dialogs[size_t(index)];
          return bool(found);
        },
        ms);
    return found;
  }
  std::string invite(int index) {
    std::lock_guard<std::mutex> lock(m_lock);
    return int(m_invites.size()) > index ? m_invites[size_t(index)] : std::string();
  }
  std::vector<std::string> cpims() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_cpims;
  }
  // Counts CPIMs that contain the text, not occurrences: one CPIM holding it twice counts as 1.
  // All CPIMs since the focus was made are looked at, so to wait for a second matching message
  // pass count 2.
  bool waitCpim(const std::string& part, int count = 1, int ms = 15000) {
    return testsupport::waitUntil(
        [&] {
          int n = 0;
          for (const auto& c : cpims()) n += c.find(part) != std::string::npos;
          return n >= count;
        },
        ms);
  }
  // Moves the list out under the lock and quits the dialogs without it, since quitting may lead to
  // onDialogEnded(), which locks again. The handler is removed first so that the sessions stop
  // reporting to this focus. The swap leaves the list empty, so the second call, from stopFocus()
  // after stopA(), has nothing left to quit.
  void quitAll() {
    std::vector<SAL::SmartPtr<SIP::MSRPMediaDialog>> dialogs;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      dialogs.swap(m_dialogs);
    }
    for (auto& d : dialogs) {
      if (SAL::SmartPtr<SIP::MSRPMediaSession> session = d->getMSRPSession("MSRPChatSession"))
        session->setMSRPHandler(nullptr);
      if (!hasEnded(d.get())) d->quit();
    }
  }

 private:
  std::mutex m_lock;
  // Holds a reference to each dialog until quitAll(). m_invites is not emptied there, so the
  // shared index of the two lists holds only up to that call.
  std::vector<SAL::SmartPtr<SIP::MSRPMediaDialog>> m_dialogs;
  std::vector<std::string> m_invites;
  std::vector<std::string> m_cpims;
  // Codes still to be used, the next one in front; empty means 200.
  std::vector<int> m_plan;
  std::vector<SIP::MediaDialog*> m_ended;  // compared only, never used
};

// The user entries go in as they are, normally made by user(). The version is fixed at 1, and
// numberedVersions() renumbers documents that are to be sent in a row.
inline std::string conferenceInfo(const char* state, const std::vector<std::string>& users) {
  std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
                                "entity=\"sip:conf1@rcs.test\" state=\"") +
                    state + "\" version=\"1\">\n<users>\n";
  for (const auto& u : users) xml += u;
  return xml + "</users>\n</conference-info>\n";
}

// The documents with their versions numbered 1, 2, ... in the order given
// (each is made with version 1).
inline std::vector<std::string> numberedVersions(std::vector<std::string> documents) {
  for (size_t i = 0; i < documents.size(); ++i) {
    // The closing quote in the search text matters: the XML declaration comes first with
    // version="1.0", which does not match, so the hit is the version of conference-info. A
    // document without version="1" makes find() return npos, and replace() then throws
    // std::out_of_range.
    const size_t at = documents[i].find("version=\"1\"");
    // The 11 characters replaced are exactly version="1"; the third document, at i = 2, gets
    // version="3".
    documents[i].replace(at, 11, "version=\"" + std::to_string(i + 1) + "\"");
  }
  return documents;
}

// One user entry: status, and for "disconnected" the method and reason.
inline std::string user(const std::string& entity, const std::string& status, const std::string& method = "",
                        const std::string& reason = "", bool own = false) {
  // Entity, status, method and reason are inserted without XML escaping, so an "&" or "<" must be
  // passed already escaped. The same entity names both the user and its single endpoint. Method
  // and reason are independent: each element appears only when its text is not empty.
  std::string u = "<user entity=\"" + entity + "\"" + (own ? " yourown=\"true\"" : "") + "><endpoint entity=\"" +
                  entity + "\"><status>" + status + "</status>";
  if (!method.empty()) u += "<disconnection-method>" + method + "</disconnection-method>";
  if (!reason.empty()) u += "<disconnection-info><reason>" + reason + "</reason></disconnection-info>";
  return u + "</endpoint></user>\n";
}

// Sets the event, content type and body and no Subscription-State, so a test that needs one has to
// add it to the returned request.
inline SIP::MessagePtr conferenceNotify(const std::string& body) {
  SIP::MessagePtr notify = SIP::MessagePtr::createRequest(SIP::Method::NOTIFY, SIP::SipUri("sip:+15550001@rcs.test"));
  notify->setHeader("Event", "conference");
  notify->setHeader("Content-Type", "application/conference-info+xml");
  notify->setBody(aString(body.c_str()), true);
  return notify;
}

// SetUp() only prepares the configuration and the data root; the test itself calls startA() and
// startFocus(). Both contain ASSERTs, which leave just the helper, so a test should wrap the calls
// in ASSERT_NO_FATAL_FAILURE to stop there too. The stop functions check each pointer and so cope
// with a start that ended halfway.
class GroupChatFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1000000;
  const SIP::Uri aUri = SIP::SipUri("sip:+15550001@rcs.test");
  const SIP::Uri bUri = SIP::SipUri("sip:+15550002@rcs.test");
  const SIP::Uri cUri = SIP::SipUri("sip:+15550003@rcs.test");

  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    // The same address as the identity made in startFocus(); the two have to change together.
    SAL::ConfigurationStore::setString("MSRP.ConferenceFactoryUri", "sip:focus@rcs.test");
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
  }
  void TearDown() override {
    if (HasFailure()) {
      if (m_wire)
        for (const auto& packet : m_wire->packets())
          std::cerr << (packet.outgoing ? "A >> " : "A << ") << packet.text.substr(0, 2000) << "\n";
      const std::string log = m_log.all();
      // Prints the last 30000 characters at most: a log of 50000 is printed from position 20000, a
      // shorter one from 0.
      std::cerr << log.substr(log.size() > 30000 ? log.size() - 30000 : 0);
    }
    // A stops first, while the focus can still answer its BYEs. The shared media session tracker
    // is released only after both stacks are down.
    stopA();
    stopFocus();
    SIP::MediaSessionTrackerImpl::releaseInstance();
    SAL::ConfigurationStore::clear();
    // The data root goes with the test's folder.
    ::unsetenv("RCSE_DATA_ROOT");
  }

  std::string dbPath() { return m_root.path() + "/local/chathistory.db3"; }

  // Client A with its enabler; registered when asked.
  void startA(bool registered = true, RCS::BlockedList* blocked = nullptr) {
    m_timers = SAL::TimerManager::createVirtual(kStart);
    m_client = SIP::SIPClientImpl::create("", m_timers.get());
    ASSERT_TRUE(m_client);
    m_stack = m_client->getStack();
    m_wire.attach(new mediatest::WireRecorder(0));
    // The trace is attached before the transport opens so that it sees the traffic from the first
    // packet. The local port is known only afterwards, which is why the recorder starts with 0 and
    // gets its own port a few lines later.
    dynamic_cast<SIP::SIPStackImpl*>(m_stack.get())->setPacketTrace(m_wire.get());
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    m_wire->setOwnPort(m_stack->getLocalPort());
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    m_identity = m_stack->createIdentity(aUri);
    m_stack->setDefaultIdentityUri(m_identity->getUri());
    m_client->setIdentity(m_identity);
    SIP::MSRPDialogManager::create(m_manager, m_stack.get(), m_client->getSubscriptionManager().get(),
                                   m_identity.get());
    m_listener.attach(new Recorder);
    // Comes before the enabler is created, so the enabler meets a client that is already
    // registered. With registered set to false, a test can call setRegistered(true) later and
    // watch the change.
    if (registered) setRegistered(true);
    m_enabler = RCS::RcsGroupChatImpl::create(m_client.get(), m_manager.get(), blocked);
    m_enabler->setHandler(m_listener.get());
    if (m_focusStack) connect();
  }
  void setRegistered(bool registered) {
    static_cast<SIP::SIPClientImpl*>(m_client.get())->setState(registered ? RCS::kClientRegistered : 0);
  }
  void startFocus() {
    m_focusTimers = SAL::TimerManager::createVirtual(kStart);
    m_focusStack = SIP::SIPStackImpl::create(m_focusTimers.get());
    ASSERT_TRUE(m_focusStack->initializeTransport(0, 5, 0, 0));
    m_focusStack->forceLocalAddress(SAL::Host("127.0.0.1", m_focusStack->getLocalPort()));
    m_focusIdentity = m_focusStack->createIdentity(SIP::SipUri("sip:focus@rcs.test"));
    m_focusIdentity->setRegistered(true);
    m_focusStack->setDefaultIdentityUri(m_focusIdentity->getUri());
    SIP::MSRPDialogManager::create(m_focusManager, m_focusStack.get(), nullptr, m_focusIdentity.get());
    m_focus.attach(new Focus);
    m_focusManager->addHandler(m_focus.get(), true);
    // Mirrors the check at the end of startA(): whichever side starts second makes the connection,
    // as connect() needs the ports of both stacks.
    if (m_stack) connect();
  }
  void connect() {
    // Each stack has the other as its proxy, so requests to rcs.test addresses go straight to the
    // peer's loopback port and the domain needs no name lookup.
    ASSERT_TRUE(m_stack->setProxy(SIP::SipUri(aString::formatted("sip:127.0.0.1:%d", m_focusStack->getLocalPort()))));
    ASSERT_TRUE(m_focusStack->setProxy(SIP::SipUri(aString::formatted("sip:127.0.0.1:%d", m_stack->getLocalPort()))));
  }
  void stopA() {
    // The enabler quits first, while manager, client and stack still run and can send its BYEs.
    // References are dropped only at the end, when everything has quit. m_wire and m_listener are
    // kept, so their records can still be read after A has stopped.
    if (m_enabler) m_enabler->quit();
    // The focus's thread ends the dialogs that A's BYEs end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (m_focus) m_focus->quitAll();
    if (m_manager) m_manager->quit();
    if (m_client) m_client->quit();
    if (m_stack) m_stack->quit();
    if (m_timers) {
      // Moves the virtual clock a minute on, from 1000000 to 1060000 if it never moved, so that
      // timers due within that minute fire before the manager quits.
      m_timers->fireDueTimers(m_timers->now() + 60000);
      m_timers->quit();
    }
    m_enabler.clear();
    m_manager.clear();
    m_client.clear();
    m_stack.clear();
    m_identity.clear();
    m_timers.clear();
  }
  void stopFocus() {
    if (m_focus) m_focus->quitAll();
    if (m_focusManager) m_focusManager->quit();
    if (m_focusStack) m_focusStack->quit();
    if (m_focusTimers) {
      m_focusTimers->fireDueTimers(m_focusTimers->now() + 60000);
      m_focusTimers->quit();
    }
    m_focusManager.clear();
    m_focusStack.clear();
    m_focusTimers.clear();
  }
  // Moves A's clock only, relative to its current time: advance(5000) at 1000000 fires what is due
  // up to 1005000. The focus has its own manager, m_focusTimers, which this leaves alone.
  void advance(int64_t ms) { m_timers->fireDueTimers(m_timers->now() + ms); }

  // Creates the chat with B and C and answers its INVITE at the focus.
  int sentCount(const std::string& start) {
    int n = 0;
    // Counts packets, not transactions, so a retransmitted request counts again.
    for (const auto& packet : m_wire->packets()) n += packet.outgoing && packet.text.rfind(start, 0) == 0;
    return n;
  }
  // The chat is joined once the conference subscription that follows the
  // establishment is out (a command racing it would race the dialog layer).
  std::string createAndJoin(SAL::SmartPtr<SIP::MSRPMediaDialog>* focusDialog = nullptr) {
    // Taken before the chat is created because the recorder's count is cumulative: with one
    // SUBSCRIBE already sent, the wait below needs a second.
    const int subscribes = sentCount("SUBSCRIBE ");
    SAL::Array<SIP::Uri> invitees;
    invitees.add(bUri);
    invitees.add(cUri);
    SAL::Map<aString, aString> options;
    options.setAt(aString("Subject"), aString("S"));
    aString cid;
    m_enabler->createGroupChat(invitees, cid, &options);
    // Index 0 is the first dialog the focus holds, so this helper suits the first chat only; with
    // an earlier dialog still listed, it would return that one.
    SAL::SmartPtr<SIP::MSRPMediaDialog> dialog = m_focus->waitDialog(0);
    EXPECT_TRUE(dialog);
    // The function returns a value, which rules out ASSERT macros. A failure is therefore noted
    // with EXPECT and the chat id is still returned, with *focusDialog left untouched.
    if (!dialog) return str(cid);
    EXPECT_TRUE(m_listener->wait("conn " + str(cid) + " 2")) << m_listener->all();
    EXPECT_TRUE(testsupport::waitUntil([&] { return sentCount("SUBSCRIBE ") > subscribes; }, 10000));
    if (focusDialog) *focusDialog = dialog;
    return str(cid);
  }
  SAL::SmartPtr<RCS::MyGroupChat> chat(const std::string& cid) {
    return m_enabler->findExistingGroupChat(aString(cid.c_str()), false);
  }
  // Our chat session of the group's active dialog, connected: the resend
  // timer finds a session not yet connected and only arms itself again, which
  // a virtual clock moved once never fires.
  bool waitOursConnected(const std::string& cid) {
    return testsupport::waitUntil(
        [&] {
          // Group, dialog and session are looked up anew on each poll, as the active dialog may
          // appear only later or be replaced. The smart pointers keep them alive during the check.
          SAL::SmartPtr<RCS::MyGroupChat> group = chat(cid);
          SAL::SmartPtr<SIP::MSRPMediaDialog> active =
              group ? group->getActiveDialog() : SAL::SmartPtr<SIP::MSRPMediaDialog>();
          if (!active || active->getSDPState() != SIP::MediaDialog::SDPStateActive) return false;
          SAL::SmartPtr<SIP::MSRPMediaSession> session = active->getMSRPSession("MSRPChatSession");
          auto* chatSession = dynamic_cast<SIP::MSRPChatSession*>(session.get());
          return chatSession && chatSession->isConnected();
        },
        10000);
  }
  // The focus's chat session of a dialog, connected.
  SAL::SmartPtr<SIP::MSRPChatSession> focusSession(SIP::MSRPMediaDialog* dialog) {
    SAL::SmartPtr<SIP::MSRPMediaSession> session = dialog->getMSRPSession("MSRPChatSession");
    auto* chatSession = dynamic_cast<SIP::MSRPChatSession*>(session.get());
    // A timeout is not reported: the session is returned even if it has not connected. Without a
    // chat session the wait lasts the full 10 seconds and the result is null. The dialog passed in
    // must not be null.
    testsupport::waitUntil([&] { return chatSession && chatSession->isConnected(); }, 10000);
    return SAL::SmartPtr<SIP::MSRPChatSession>(chatSession);
  }

  // Rows of a table through the sqlite3 library.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    return testsupport::sqliteRows(dbPath(), sql, "NULL");
  }


  // Declared first and so destroyed last, after the members below that may still hold files in the
  // folder.
  testsupport::TempDir m_root{"group-chat"};
  testsupport::LogCapture m_log{SAL::Logger::getRootLogger(), SAL::LOG_DEBUG};
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<SIP::SIPClient> m_client;
  SAL::SmartPtr<SIP::SIPStack> m_stack;
  SAL::SmartPtr<SIP::SIPStackIdentity> m_identity;
  SAL::SmartPtr<SIP::MSRPDialogManager> m_manager;
  SAL::SmartPtr<mediatest::WireRecorder> m_wire;
  SAL::SmartPtr<Recorder> m_listener;
  SAL::SmartPtr<RCS::RcsGroupChatImpl> m_enabler;

  SAL::SmartPtr<SAL::TimerManager> m_focusTimers;
  SAL::SmartPtr<SIP::SIPStack> m_focusStack;
  SAL::SmartPtr<SIP::SIPStackIdentity> m_focusIdentity;
  SAL::SmartPtr<SIP::MSRPDialogManager> m_focusManager;
  SAL::SmartPtr<Focus> m_focus;
};

}  // namespace grouptest
