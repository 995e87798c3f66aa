// The observer between the file transfer, group chat and location share
// services and the phone applications: the events the applications receive
// (as the bytes of the downlink records) and the calls the commands make,
// with the services replaced by recording stand-ins.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "Penlark/RcseRpcData.h"
#include "Platform/DataRoot.h"
#include "RcseEventCapture.h"
#include "RcseMonitorDoubles.h"
#include "RcseObserverDoubles.h"
#include "RcseService/RcseIpcTokenList.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseSharingFileBrowsing.h"
#include "RcseService/RcseTraceFixture.h"
#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"

namespace {

using eventtest::fieldsOf;
using observertest::kImsi;
using observertest::ObserverMonitor;

// ------------------------------------------------------------ stand-ins

struct Journal {
  std::mutex lock;
  std::vector<std::string> calls;
  void add(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
  // Compares whole lines, so an expected text ending in "label=" matches just a call that sent no
  // label. It reads through all() and must not take the lock itself: std::mutex is not recursive,
  // and a second lock on one thread would be undefined.
  bool has(const std::string& call) {
    for (const std::string& c : all())
      if (c == call) return true;
    return false;
  }
};

// Copies by length rather than up to a zero byte, so the journal shows the text whole, and the
// copy no longer depends on the SAL string.
std::string str(const SAL::aString& s) { return std::string(s.c_str(), size_t(s.length())); }

// Calls whose outcome a test checks write a line to the journal, and the rest give fixed answers
// without a trace. The wording of the lines is part of the tests: changing a separator or the
// order of the values here breaks the expectations that spell the line out.
struct FakeFileTransfer : RCS::FileTransferManager {
  Journal& journal;
  std::atomic<bool> ftHttp{false};
  // What the recorded addFile hands back as the new transfer. It stays null until a test sets it,
  // so a test of the TransferFile command has to put an outgoing record here first.
  RCS::FileTransferRecordPtr nextRecord;
  explicit FakeFileTransfer(Journal& j) : journal(j) {}
  void setListener(RCS::FileTransferListener*) override {}
  // Fails and leaves no journal line. A file command that went this way instead of through addFile
  // would therefore miss the addFile line the tests look for.
  int32_t transferFile(RCS::FileTransferRecordPtr&, const SAL::aString&, const SIP::Uri&, int32_t,
                       const SAL::aString&, const SAL::aString&, bool, SAL::aString&) override {
    return -1;
  }
  // Writes path, remote user, type and the thumbnail's length instead of its bytes, so a call
  // without a thumbnail ends in "thumb 0". The file itself is never opened here, and the answer is
  // nextRecord whatever the arguments were.
  void addFile(RCS::FileTransferRecordPtr& out, const SAL::aString& path, const SIP::Uri& remote, int32_t type,
               const SAL::aString& thumbnail, const SAL::aString&, bool) override {
    journal.add("addFile " + str(path) + " " + str(remote.getUser()) + " " + std::to_string(type) + " thumb " +
                std::to_string(thumbnail.length()));
    out = nextRecord;
  }
  bool acceptTransfer(const SAL::aString& id, const SAL::aString& destination) override {
    journal.add("accept " + str(id) + " " + str(destination));
    return true;
  }
  bool fetchDeferredFile(const SAL::aString& id, const SIP::Uri& remote, const SAL::aString& destination,
                         const SIP::Uri& url, const SAL::aString& imdn, bool) override {
    journal.add("fetch " + str(id) + " " + str(remote.getUser()) + " " + str(destination) + " " +
                str(url.getUriText()) + " " + str(imdn));
    return true;
  }
  bool diskSpaceCheck(const SAL::aString&, const SAL::aString&, bool) override { return true; }
  void rejectTransfer(const SAL::aString& id) override { journal.add("reject " + str(id)); }
  void hangupTransfer(const SAL::aString& id) override { journal.add("hangup " + str(id)); }
  int32_t getTransferIds(SAL::Array<SAL::aString>&) override { return 0; }
  RCS::FileTransferRecordPtr getTransfer(const SAL::aString&) override { return RCS::FileTransferRecordPtr(); }
  void quit() override {}
  bool isFtHttpAvailable() override { return ftHttp; }
  bool isMsrpGroupFtEnabled() override { return false; }
  void setListener(RCS::FileTransferListener*, int32_t) override {}
  // The overload for a ready-made record gives the same record back and stays out of the journal,
  // unlike the one that takes a path.
  RCS::FileTransferRecordPtr addFile(const RCS::FileTransferRecordPtr& r) override { return r; }
  bool canSendFile() override { return true; }
  bool canResume(const SAL::aString& id) override { return str(id) == "resumable"; }
};

// Keeps two separate pictures of the chats: sendMessage and getAllGroupChats go by the chats list,
// getGroupChatInfo by info alone. A test that needs both a successful send and chat details must
// fill in both; setting one does not make the chat known to the other.
struct FakeGroupChat : RCS::GroupChat {
  Journal& journal;
  // Filled through setHandler when the context takes over the services. The fixture compares it
  // with the observer to prove that this registration took place.
  RCS::GroupChatListener* listener = nullptr;
  std::vector<std::string> chats;
  RCS::GroupChatInfo info;  // the chat "known" (its contribution id set)
  // Runs inside sendMessage, on the thread that sends, after the journal line and before the
  // message id is handed out. This gives a test the moment in which a state report can overtake
  // the answer to the send. Empty means no hook.
  std::function<void()> duringSend;
  explicit FakeGroupChat(Journal& j) : journal(j) {}
  void setHandler(RCS::GroupChatListener* l) override { listener = l; }
  // Writes the invited users in their order and then either the subject or "no-subject", so an
  // absent property can be told from an empty one. The chat id comes back from the ContributionId
  // option when there is one and is "made-by-enabler" otherwise. A null options pointer counts as
  // neither being given.
  void createGroupChat(const SAL::Array<SIP::Uri>& invitees, SAL::aString& id,
                       const SAL::Map<SAL::aString, SAL::aString>* options) override {
    std::string line = "create";
    for (int i = 0; i < invitees.size(); ++i) line += " " + str(invitees[i].getUser());
    SAL::aString subject, given;
    const bool hasSubject = options && options->lookup(SAL::aString("Subject"), subject);
    const bool hasGiven = options && options->lookup(SAL::aString("ContributionId"), given);
    line += hasSubject ? " Subject=" + str(subject) : std::string(" no-subject");
    journal.add(line);
    id = hasGiven ? given : SAL::aString("made-by-enabler");
  }
  void setDisplayName(const SAL::aString& id, const SAL::aString& name) override {
    journal.add("name " + str(id) + " " + str(name));
  }
  // A chat in the list gives message id "m-1" and the sending state; an unlisted one gives an
  // empty id and state -1, which the observer turns into events 1007 without an id and 1008 with
  // -1. The call is written down in both cases, so a failed send still shows in the journal.
  SAL::aString sendMessage(SAL::aString& messageId, const SAL::aString& id, const SAL::aString& type,
                           const SAL::aString& content, int32_t& state) override {
    journal.add("send " + str(id) + " " + str(type) + " " + str(content));
    if (duringSend) duringSend();
    if (std::find(chats.begin(), chats.end(), str(id)) == chats.end()) {
      messageId = SAL::aString();
      state = -1;
    } else {
      messageId = SAL::aString("m-1");
      state = RCS::ChatMessageSending;
    }
    return messageId;
  }
  void addParticipants(const SAL::aString& id, const SAL::Array<SIP::Uri>& uris) override {
    std::string line = "add " + str(id);
    for (int i = 0; i < uris.size(); ++i) line += " " + str(uris[i].getUser());
    journal.add(line);
  }
  void acceptGroupChat(const SAL::aString& id) override { journal.add("acceptgc " + str(id)); }
  void rejectGroupChat(const SAL::aString& id) override { journal.add("rejectgc " + str(id)); }
  void leaveGroupChat(const SAL::aString& id) override { journal.add("leave " + str(id)); }
  void sendComposingNotification(const SAL::aString& id, bool) override { journal.add("composing " + str(id)); }
  // Answers for the one chat held in info. The check for an empty contribution id makes a default
  // info match nothing, not even a question for the empty id. Participants are appended to what
  // the caller's object already holds, and on a false return the caller's object is left as it
  // was.
  bool getGroupChatInfo(const SAL::aString& id, RCS::GroupChatInfo& out) override {
    if (info.contributionId.isEmpty() || !(info.contributionId == id)) return false;
    out.contributionId = info.contributionId;
    out.subject = info.subject;
    out.connectivity = info.connectivity;
    out.displayName = info.displayName;
    for (int i = 0; i < info.participants.size(); ++i) out.participants.add(info.participants[i]);
    out.maxParticipants = info.maxParticipants;
    return true;
  }
  int32_t getComposers(const SAL::aString&, SAL::Array<SIP::Uri>&) override { return 0; }
  void getAllGroupChats(SAL::Array<SAL::aString>& out) override {
    for (const std::string& c : chats) out.add(SAL::aString(c.c_str()));
  }
  bool canSendFile(const SAL::aString&) override { return true; }
  SAL::aString sendDisplayedImdn(SAL::aString& id, const SAL::aString&, const SIP::Uri&,
                                 const SAL::aString&) override {
    return id;
  }
  bool cancelQueuedMessage(const SAL::aString&, const SAL::aString&) override { return false; }
  void setSuppressNotifications(const SAL::aString&, bool) override {}
  void setServices(RCS::RcsServices*) override {}
  SAL::aString sendMessageWithImdn(SAL::aString& messageId, const SAL::aString&, const SAL::aString&,
                                   const SAL::aString&, int32_t&, const SAL::aString*) override {
    return messageId;
  }
  bool sendImdn(const SAL::aString&, const SIP::CPIMMessage&) override { return false; }
  void quit() override {}
};

// Each route a location can take has its own first word in the journal: "chat", "incall" or
// "group". The tests read from it which route the observer chose, besides the values it passed on.
struct FakeLocationShare : RCS::RcsLocationShare {
  Journal& journal;
  // The transfer that pushLocationByFile returns. Left null, it plays the service that could not
  // start a transfer, and the observer must then answer with 1055.
  RCS::FileTransferRecordPtr inCall;
  explicit FakeLocationShare(Journal& j) : journal(j) {}
  void handleChatMessage(const SIP::Uri&, const SIP::CPIMMessage&, const SIP::SimpleMessage&) override {}
  void handleGroupChatMessage(const SIP::Uri&, const SIP::CPIMMessage&, const SIP::SimpleMessage&,
                              const SAL::aString&) override {}
  void quit() override {}
  void setListener(RCS::RcsLocationListener*) override {}
  SAL::aString pushLocationByChat(SAL::aString& messageId, const SIP::Uri&, const SIP::Uri& to,
                                  const RCS::RcsLocation& location) override {
    const auto point = location.getPosition();
    // std::to_string writes six decimals for a floating-point number, which is why the
    // expectations spell 85 degrees as 85.000000.
    journal.add("chat " + str(to.getUser()) + " " + std::to_string(point.first) + " " +
                std::to_string(point.second) + " label=" + str(location.getLabel()));
    messageId = SAL::aString("loc-msg-1");
    return messageId;
  }
  bool canPushLocationByChat(const SIP::Uri&) override { return true; }
  RCS::FileTransferRecordPtr pushLocationByFile(RCS::FileTransferRecordPtr& out, const SIP::Uri&, const SIP::Uri& to,
                                                double, const char* label, std::pair<double, double> position,
                                                int64_t retentionSeconds, const SAL::aString&) override {
    // A null label is written as an empty one, because appending a null pointer to a std::string
    // is undefined. Unlike the chat route, this line also carries the retention time, between the
    // position and the label.
    journal.add("incall " + str(to.getUser()) + " " + std::to_string(position.first) + " " +
                std::to_string(position.second) + " " + std::to_string(retentionSeconds) +
                " label=" + (label ? label : ""));
    out = inCall;
    return out;
  }
  SAL::aString pushLocationToGroup(SAL::aString& messageId, const SIP::Uri&, const SAL::aString& contributionId,
                                   const RCS::RcsLocation&) override {
    journal.add("group " + str(contributionId));
    return messageId;
  }
  RCS::FileTransferRecordPtr requestLocationPull(RCS::FileTransferRecordPtr& out, const SAL::aString&,
                                                 const SIP::Uri&, const SAL::aString&) override {
    return out;
  }
  bool acceptLocationPush(const SAL::aString& id) override {
    journal.add("acceptloc " + str(id));
    return true;
  }
  bool acceptLocationPull(const SAL::aString&, const SIP::Uri&, const char*, double, std::pair<double, double>,
                          int64_t) override {
    return false;
  }
  void rejectLocation(const SAL::aString& id) override { journal.add("rejectloc " + str(id)); }
};

struct FakeServices : RCS::RcsServices {
  SAL::SmartPtr<FakeFileTransfer> ft;
  SAL::SmartPtr<FakeGroupChat> group;
  SAL::SmartPtr<FakeLocationShare> location;
  SAL::SmartPtr<RCS::Chat> getChat() override { return SAL::SmartPtr<RCS::Chat>(); }
  SAL::SmartPtr<RCS::GroupChat> getGroupChat() override { return group; }
  SAL::SmartPtr<RCS::FileTransferManager> getFileTransfer() override { return ft; }
  SAL::SmartPtr<RCS::RcsLocationShare> getLocationShare() override { return location; }
  SAL::SmartPtr<RCS::BlockedList> getBlockedList() override { return SAL::SmartPtr<RCS::BlockedList>(); }
  SAL::SmartPtr<RCS::EndUserConfirmationManager> getEndUserConfirmation() override {
    return SAL::SmartPtr<RCS::EndUserConfirmationManager>();
  }
  void quit() override {}
};

// The applications, the capability monitor and the service in one: the
// events go out as records into the capturing sender.
// The monitor's call comes from a call monitor double (no call at first).
RcseCapabilityMonitorParts withCall() {
  RcseCapabilityMonitorParts parts;
  // Apps::call() casts the monitor's call state to exactly this type without a check. Putting
  // another call monitor here means changing that cast too.
  parts.callMonitor = std::make_unique<monitortest::FakeCallMonitor>();
  parts.bearerMonitor = false;
  return parts;
}

// One object plays all four parts the observer talks to. Both application bases write to the same
// sender, so the captured lines keep one order across chat and file events, which codes() depends
// on.
struct Apps : RcseChatApplication, RcseVsApplication, RcseCapabilityMonitor, RcseObserverCallback {
  explicit Apps(eventtest::CapturingSender& sender)
      : RcseChatApplication(sender),
        RcseVsApplication(nullptr, sender, observertest::DiscardingPath::instance()),
        RcseCapabilityMonitor(nullptr, nullptr, withCall()) {}
  // Does not own the observer; the fixture does. It must be set before Init, because the
  // initialised callback starts the observer through this pointer and does nothing while it is
  // null.
  std::atomic<RcseObserver*> observer{nullptr};
  // Lets a test switch a call on by setting ongoing. The static cast holds because the constructor
  // builds the capability monitor with the double from withCall().
  monitortest::FakeCallMonitor& call() { return *static_cast<monitortest::FakeCallMonitor*>(CallState()); }
  void EnsureWifi() override {}
  bool IsResourcesReserved() override { return true; }
  bool IsFlightMode() override { return false; }
  bool HasPacketData() override { return true; }
  void OnServiceReady() override {}
  void OnRcseObserverInitialized(RcseObserverCommands*, RcseVsCommands*, RcseObserverServices*) override {
    if (RcseObserver* o = observer.load()) o->Start();
  }
  void OnRcseObserverUnInitialized() override {}
  using RcseCapabilityMonitor::OnRcseObserverReady;
  // Declaring this overload hides functions of the same name in the base classes. The using
  // declaration before it keeps the capability monitor's own version callable on this type.
  void OnRcseObserverReady(bool) override {}
};

// The free space the transfer folder reports (or a failure).
std::atomic<uint64_t> g_free{UINT64_MAX};
std::atomic<bool> g_freeFails{false};
// Stands in for the query on the transfer folder and ignores the path. On failure it leaves bytes
// untouched, so the caller has to go by the return value. The two globals carry the answer because
// a plain function has no state of its own, and SetUp resets them since they outlive a test.
bool fakeFreeSpace(const std::string&, uint64_t& bytes) {
  if (g_freeFails) return false;
  bytes = g_free;
  return true;
}

constexpr const char* kPeer = "+491701110002";

// Runs the real observer between two recorders: what it tells the applications lands in the
// sender's lines, read with events() and codes(), and what it asks of the services lands in the
// journal. A test feeds it a service callback or an application command and then checks both
// sides.
class ObserverServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RcseStack::StoreIMSI(kImsi);
    monitor.enabled = true;
    monitor.type = EProvisionTypeManual;
    // The same apps object is passed four times, once for each interface it implements, and the
    // monitor last. The observer gets plain addresses, so both objects have to live longer than it
    // does.
    observer = SAL::adopt(new RcseObserver(&apps, &apps, &apps, &apps, &monitor));
    // Has to come before Init: otherwise OnRcseObserverInitialized would find a null pointer, the
    // observer would not be started from there, and the checks on the context and its chat below
    // would be at risk.
    apps.observer = observer.get();
    ASSERT_TRUE(observer->Init());
    context = observer->Context().get();
    ASSERT_NE(context, nullptr);
    // Confirms that the start got as far as building a chat before the services are swapped. Later
    // steps then replace a working set instead of racing with one that is still being put
    // together.
    ASSERT_TRUE(context->Chat());
    services = SAL::adopt(new FakeServices);
    services->ft = SAL::adopt(new FakeFileTransfer(journal));
    services->group = SAL::adopt(new FakeGroupChat(journal));
    services->location = SAL::adopt(new FakeLocationShare(journal));
    context->SetServices(services);
    // The replaced facade took its chat along; this facade has none, so a
    // chat of the test's own stands in.
    context->SetChat(SAL::adopt(new RCS::ChatImpl(context->Msrp().get())));
    ASSERT_EQ(services->group->listener, static_cast<RCS::GroupChatListener*>(observer.get()));
    // The tests put files straight into these folders, and std::ofstream does not create missing
    // directories: without this a write would fail silently and the later checks would fail for
    // the wrong reason.
    ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Transfer));
    ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::PublicDocuments));
    g_free = UINT64_MAX;
    g_freeFails = false;
    RcseObserver::SetFreeSpaceQuery(&fakeFreeSpace);
    // The configuration store is shared by the whole process, so each value a test may change is
    // put back here. A size limit of 0 means no limit: offers of 3 GiB are announced with this
    // setting.
    SAL::ConfigurationStore::setInt("RCS.MAX_SIZE_FILE_TR", 0);
    SAL::ConfigurationStore::setInt("RCS.MAX_SIZE_IMAGE_SHARE", 0);
    SAL::ConfigurationStore::setInt("RCS.FT_WARN_SIZE", 0);
    SAL::ConfigurationStore::setInt("RCS.FT_AUTO_ACCEPT", 0);
    SAL::ConfigurationStore::setInt("RCS.FT.Resume", 0);
  }
  // GoogleTest calls this even when an assertion in SetUp failed, hence the check for a null
  // observer. The observer is told to quit before its reference is dropped, and the shared session
  // tracker is released last, once the fixture no longer holds an observer that might use it.
  void TearDown() override {
    RcseObserver::SetFreeSpaceQuery(nullptr);
    if (observer) observer->quit();
    observer.clear();
    SIP::MediaSessionTrackerImpl::releaseInstance();
  }

  // The events of one code sent since the last clear, as their fields.
  std::vector<std::vector<std::string>> events(int code) {
    // Field 1 of a captured line is the event code, and lines with fewer fields are passed over.
    // The rows are copies made under the sender's lock, so a test can index them while other
    // threads go on sending. An index such as [0] needs a check of the size first, or at().
    std::vector<std::vector<std::string>> out;
    std::lock_guard<std::mutex> hold(sender.lock);
    for (const std::string& line : sender.lines) {
      std::vector<std::string> f = fieldsOf(line);
      if (f.size() > 1 && f[1] == std::to_string(code)) out.push_back(f);
    }
    return out;
  }
  // The codes of the file, group and location events, in order.
  std::vector<std::string> codes() {
    // Works as a filter: events outside this list do not disturb the exact comparisons in the
    // tests. The other side of this is that a new event code must be added here, or codes() drops
    // it silently and a test expecting no event would pass although it was sent.
    static const std::vector<std::string> ours = {"55",   "56",   "57",   "58",   "67",   "68",   "70",   "73",
                                                  "74",   "75",   "76",   "77",   "78",   "79",   "90",   "1004",
                                                  "1006", "1007", "1008", "1009", "1010", "1011", "1014", "1020",
                                                  "1022", "1024", "1028", "1029", "1030", "1040", "1043", "1045",
                                                  "1046", "1054", "1055", "1056", "53",   "91",   "92",   "59"};
    std::vector<std::string> out;
    std::lock_guard<std::mutex> hold(sender.lock);
    for (const std::string& line : sender.lines) {
      std::vector<std::string> f = fieldsOf(line);
      if (f.size() > 1 && std::find(ours.begin(), ours.end(), f[1]) != ours.end()) out.push_back(f[1]);
    }
    return out;
  }
  // Forgets the captured events but not the service calls. A test that also wants a fresh journal
  // empties journal.calls itself; several tests do one without the other on purpose.
  void clear() {
    std::lock_guard<std::mutex> hold(sender.lock);
    sender.lines.clear();
  }
  // Builds an incoming offer from kPeer with the fixed transfer id "s-1" and type image/jpeg,
  // whatever the file name says. Two offers in one test therefore share an id and differ in name,
  // size or state. For an outgoing transfer the caller turns the incoming flag off afterwards.
  RCS::FileTransferRecordPtr offer(const std::string& name, uint64_t size, int32_t type = 0,
                                   int32_t state = RCS::FileTransferPending) {
    RCS::FileTransferRecordPtr record = SAL::adopt(new RCS::FileTransferRecord(
        SAL::aString("s-1"), type, SAL::aString(name.c_str()),
        SIP::Uri(SAL::aString((std::string("sip:") + kPeer + "@test.local").c_str())), SAL::aString("image/jpeg"),
        SAL::aString()));
    record->setFileSize(size);
    record->setState(state);
    record->setIncoming(true);
    return record;
  }
  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // when the path is returned. An existing file of that name is overwritten.
  std::string writeFile(Platform::Folder folder, const std::string& name, const std::string& bytes) {
    const std::string path = Platform::folderPathWithSlash(folder) + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  testsupport::RcseTraceToFile trace;
  ObserverMonitor monitor;
  eventtest::CapturingSender sender;
  Apps apps{sender};
  Journal journal;
  SAL::SmartPtr<RcseObserver> observer;
  // A borrowed pointer that SetUp takes from the observer. After DeInit the observer's own
  // Context() is null, so this copy must not be used from then on.
  RcseObserverContext* context = nullptr;
  SAL::SmartPtr<FakeServices> services;
};

// ------------------------------------------------------------ incoming files

TEST_F(ObserverServicesTest, IncomingFileDecisionTable) {
  struct Case {
    const char* what;
    std::string name;
    uint64_t size;
    // Limit in units of 1024 bytes, 0 for none. With 500 the limit is 512,000 bytes: an offer of
    // exactly that size passes, and one of 600 x 1024 = 614,400 bytes is refused.
    int32_t maxKb;
    // Chooses the deferred state, where the file waits at a URL. Short space then changes the
    // reason in the event and not the outcome: the offer is kept, while an ordinary offer is
    // dropped.
    bool state8;
    bool shortSpace;
    int code;           // event sent
    int32_t reason;     // field 7 of 1010 or 1024
    std::string field6; // file name sent
    // The expected return value of onIncomingFT, which is false for the refused offers.
    bool kept;
  };
  const uint64_t kb600 = 600 * 1024;
  // The rows also fix which rule wins. A png over the size limit reports -403 like any refused
  // type, so the type decides before the size. The climbing path is cut to its last part, x.jpg.
  // The last name has 252 + 4 = 256 characters, one more than the 255 bytes common Linux file
  // systems allow, and is sent on as no name at all.
  const std::vector<Case> cases = {
      {"too big, allowed type", "photo.jpg", kb600, 500, false, false, 1010, -402, "photo.jpg", false},
      {"too big, refused type", "photo.png", kb600, 500, false, false, 1010, -403, "photo.png", false},
      {"refused type", "photo.png", 1000, 0, false, false, 1010, -403, "photo.png", false},
      {"no extension", "notes", 1000, 0, false, false, 1010, -403, "notes", false},
      {"empty extension", "notes.", 1000, 0, false, false, 1010, -403, "notes.", false},
      {"within the limit", "photo.jpg", 500 * 1024, 500, false, false, 55, 0, "photo.jpg", true},
      {"short space", "photo.jpg", 1000, 0, false, true, 1010, -401, "photo.jpg", false},
      {"deferred, short space", "photo.jpg", 1000, 0, true, true, 1024, -401, "photo.jpg", true},
      {"deferred, enough space", "photo.jpg", 1000, 0, true, false, 1024, 0, "photo.jpg", true},
      {"path climbing out", "../../x.jpg", 1000, 0, false, false, 55, 0, "x.jpg", true},
      {"nothing left of the name", "..", 1000, 0, false, false, 1010, -403, "", false},
      {"name too long", std::string(252, 'a') + ".jpg", 1000, 0, false, false, 1010, -403, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row expects exactly one event, so the lines of the row before must be gone. The journal
    // is left to grow, which lets the check after the loop cover all rows at once.
    clear();
    SAL::ConfigurationStore::setInt("RCS.MAX_SIZE_FILE_TR", c.maxKb);
    // Exactly 3 x size + 20,000,000 counts as short.
    g_free = c.shortSpace ? 3 * c.size + 20000000 : 3 * c.size + 20000001;
    RCS::FileTransferRecordPtr record =
        offer(c.name, c.size, RCS::FileTransferTypeNormal, c.state8 ? RCS::FileTransferDeferred : 2);
    if (c.state8) {
      record->setExternalUrl(SIP::Uri(SAL::aString("https://ft.test.local/f/1")));
      record->setImdnMessageId(SAL::aString("imdn-1"));
    }
    EXPECT_EQ(observer->onIncomingFT(record), c.kept);
    ASSERT_EQ(codes(), std::vector<std::string>{std::to_string(c.code)});
    const std::vector<std::string> f = events(c.code).at(0);
    EXPECT_EQ(f[3], kPeer);
    // A text that is absent travels as the single byte 2 and not as an empty field. The same
    // marker shows up in other tests for a missing message id, chat id or list.
    EXPECT_EQ(f[6], c.field6.empty() ? "\x02" : c.field6);
    EXPECT_EQ(f[19], std::to_string(uint32_t(c.size)));
    if (c.code == 1010 || c.code == 1024) EXPECT_EQ(f[7], std::to_string(c.reason));
    if (c.code == 1024) {
      EXPECT_EQ(f[4], "https://ft.test.local/f/1");
      EXPECT_EQ(f[5], "imdn-1");
    }
    if (c.code == 55) EXPECT_EQ(f[23], "s-1");
  }
  // No offer was accepted for the user (auto-accept is off).
  for (const std::string& call : journal.all()) EXPECT_NE(call.rfind("accept", 0), 0u) << call;
}

// Sizes go to the applications as signed 32-bit numbers: a larger offer is
// shown as the largest size that field holds, never as a negative size or as
// the few bytes above 4 GiB.
TEST_F(ObserverServicesTest, OffersOfTwoGigabytesAndMoreShowTheLargestSize) {
  struct Case {
    const char* what;
    uint64_t size;
    int32_t type;
    int32_t state;
    const char* limitKey;
    int32_t limit;
    int code;
  };
  // Both values are chosen for how they would go wrong in 32 bits. 2^32 + 1000 keeps just 1000 in
  // its low half, and 3 x 2^30 = 3,221,225,472 read as a signed number is -1,073,741,824. The
  // expected 2,147,483,647 is the top of the signed range.
  const uint64_t over4G = (uint64_t(1) << 32) + 1000, of3G = uint64_t(3) << 30;
  // The refused file shows that the decision uses the full size as well: cut to 1000 bytes, the
  // offer would slip under the limit of 1 x 1024 and be announced with 55 instead of refused with
  // 1010.
  const std::vector<Case> cases = {
      {"file announced", over4G, 0, RCS::FileTransferPending, "RCS.MAX_SIZE_FILE_TR", 0, 55},
      {"3 GiB file announced", of3G, 0, RCS::FileTransferPending, "RCS.MAX_SIZE_FILE_TR", 0, 55},
      {"file refused", over4G, 0, RCS::FileTransferPending, "RCS.MAX_SIZE_FILE_TR", 1, 1010},
      {"deferred file", over4G, 0, RCS::FileTransferDeferred, "RCS.MAX_SIZE_FILE_TR", 0, 1024},
      {"image announced", over4G, 1, RCS::FileTransferPending, "RCS.MAX_SIZE_IMAGE_SHARE", 0, 58},
      {"image refused", over4G, 1, RCS::FileTransferPending, "RCS.MAX_SIZE_IMAGE_SHARE", 500, 1011},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    // Both limits go back to 0 before the row sets its own. Otherwise the limit of 1 from the
    // refused file would still apply to the deferred file that follows.
    SAL::ConfigurationStore::setInt("RCS.MAX_SIZE_FILE_TR", 0);
    SAL::ConfigurationStore::setInt("RCS.MAX_SIZE_IMAGE_SHARE", 0);
    SAL::ConfigurationStore::setInt(c.limitKey, c.limit);
    RCS::FileTransferRecordPtr record = offer("big.jpg", c.size, c.type, c.state);
    if (c.state == RCS::FileTransferDeferred) {
      record->setExternalUrl(SIP::Uri(SAL::aString("https://ft.test.local/f/9")));
      record->setImdnMessageId(SAL::aString("imdn-9"));
    }
    observer->onIncomingFT(record);
    ASSERT_EQ(codes(), std::vector<std::string>{std::to_string(c.code)});
    EXPECT_EQ(events(c.code).at(0)[19], "2147483647");
  }
}

TEST_F(ObserverServicesTest, ImageShareIsLimitedInBytesAndGroupOffersCarryTheirChat) {
  // For an image share the number is plain bytes: 600 is over the limit and 500 just fits. The
  // same 500 in the file transfer setting would allow 512,000 bytes. Image shares also have their
  // own events, 58 for an offer and 1011 for a refusal.
  SAL::ConfigurationStore::setInt("RCS.MAX_SIZE_IMAGE_SHARE", 500);
  EXPECT_FALSE(observer->onIncomingFT(offer("a.jpg", 600, RCS::FileTransferTypeImageShare)));
  ASSERT_EQ(codes(), std::vector<std::string>{"1011"});
  clear();
  EXPECT_TRUE(observer->onIncomingFT(offer("a.jpg", 500, RCS::FileTransferTypeImageShare)));
  ASSERT_EQ(codes(), std::vector<std::string>{"58"});
  clear();
  RCS::FileTransferRecordPtr group = offer("b.jpg", 100);
  // The chat id sits in the record either way; which callback delivers the record decides whether
  // field 24 carries it. The same record is used for both calls to show this.
  group->setContributionId(SAL::aString("chat-7"));
  EXPECT_TRUE(observer->onIncomingGroupFT(group));
  ASSERT_EQ(events(55).size(), 1u);
  EXPECT_EQ(events(55)[0][24], "chat-7");
  clear();
  // A one-to-one offer carries none even when the record has one.
  EXPECT_TRUE(observer->onIncomingFT(group));
  EXPECT_EQ(events(55).at(0)[24], "\x02");
  // A pull is declined without an event.
  clear();
  EXPECT_FALSE(observer->onIncomingFTPull(group));
  EXPECT_TRUE(codes().empty());
}

TEST_F(ObserverServicesTest, FreeSpaceRuleSaturatesAndAFailedQueryCountsAsEnough) {
  // A file of 1000 bytes needs 3 x 1000 + 20,000,000 = 20,003,000 bytes, and the free space has to
  // be greater than that. Exactly this amount is refused, and one byte more is enough.
  g_free = 3ull * 1000 + 20000000;
  EXPECT_FALSE(RcseObserver::IsEnoughFreeStorageSpace(1000));
  g_free = 3ull * 1000 + 20000001;
  EXPECT_TRUE(RcseObserver::IsEnoughFreeStorageSpace(1000));
  g_free = UINT64_MAX;
  // In plain 64-bit arithmetic 3 x (2^63 - 1) wraps to 2^63 - 3, and even with the 20,000,000
  // added that is below the free space, so the answer would be yes. Held at the maximum, the need
  // equals the free space, which is not more than needed.
  EXPECT_FALSE(RcseObserver::IsEnoughFreeStorageSpace(UINT64_MAX / 2));  // no wrap to a small need
  g_freeFails = true;
  EXPECT_TRUE(RcseObserver::IsEnoughFreeStorageSpace(UINT64_MAX));
}

// Walks one name through the conditions for acceptance: both switches on, the name free, the size
// below the warn size, and the bearer. Each step depends on the state the one before left in the
// folder, so moving a step can make it pass for another reason.
TEST_F(ObserverServicesTest, AutoAcceptSavesUnderTheOfferedNameButNeverOverAnEarlierFile) {
  monitor.AutomaticallyAccept = true;
  SAL::ConfigurationStore::setInt("RCS.FT_AUTO_ACCEPT", 1);
  const std::string target = Platform::folderPath(Platform::Folder::Transfer) + "/photo.jpg";
  EXPECT_TRUE(observer->onIncomingFT(offer("photo.jpg", 1000)));
  EXPECT_TRUE(journal.has("accept s-1 " + target));
  EXPECT_EQ(codes(), std::vector<std::string>{"55"});
  // The name is taken: announced only, nothing accepted.
  writeFile(Platform::Folder::Transfer, "photo.jpg", "earlier");
  journal.calls.clear();
  clear();
  EXPECT_TRUE(observer->onIncomingFT(offer("photo.jpg", 1000)));
  EXPECT_EQ(codes(), std::vector<std::string>{"55"});
  EXPECT_TRUE(journal.all().empty());
  // A warn size: a file exactly that large waits for the user.
  ::unlink(target.c_str());
  // The warn size counts in units of 1024 bytes, so 1 means 1024, and an offer of 1024 is already
  // too large to be taken unasked. The target was removed just before, which leaves the size as
  // the reason for waiting.
  SAL::ConfigurationStore::setInt("RCS.FT_WARN_SIZE", 1);
  EXPECT_TRUE(observer->onIncomingFT(offer("photo.jpg", 1024)));
  EXPECT_TRUE(journal.all().empty());
  // Over HTTP file transfer, roaming on cellular: no acceptance; on Wi-Fi: accepted.
  SAL::ConfigurationStore::setInt("RCS.FT_WARN_SIZE", 0);
  SAL::ConfigurationStore::setInt("RCS.FT_AUTO_ACCEPT", 0);
  // With HTTP file transfer on, the offer on Wi-Fi is accepted although RCS.FT_AUTO_ACCEPT is 0
  // again; the monitor's own AutomaticallyAccept is still set.
  services->ft->ftHttp = true;
  // The cellular case comes first because it accepts nothing and so leaves the name free for the
  // Wi-Fi case. The other way round, the taken name alone would hold the cellular offer back and
  // the roaming rule would not be tested.
  monitor.roaming = true;
  monitor.bearer = 30;
  EXPECT_TRUE(observer->onIncomingFT(offer("photo.jpg", 1000)));
  EXPECT_TRUE(journal.all().empty());
  monitor.bearer = ERcseBearerWIFI;
  EXPECT_TRUE(observer->onIncomingFT(offer("photo.jpg", 1000)));
  EXPECT_TRUE(journal.has("accept s-1 " + target));
  // A deferred file is fetched, without a size check of its own (the
  // accepted file above has taken the name: it is freed first).
  ::unlink(target.c_str());
  journal.calls.clear();
  RCS::FileTransferRecordPtr deferred = offer("photo.jpg", 1000, 0, RCS::FileTransferDeferred);
  // A deferred fetch needs the URL and the message id from the record, and both have to show up in
  // the fetch line along with the sender and the target path.
  deferred->setExternalUrl(SIP::Uri(SAL::aString("https://ft.test.local/f/2")));
  deferred->setImdnMessageId(SAL::aString("imdn-2"));
  EXPECT_TRUE(observer->onIncomingFT(deferred));
  EXPECT_TRUE(journal.has(std::string("fetch s-1 ") + kPeer + " " + target + " https://ft.test.local/f/2 imdn-2"));
  // A deferred offer with short space is kept and never fetched.
  journal.calls.clear();
  g_free = 0;
  EXPECT_TRUE(observer->onIncomingFT(deferred));
  EXPECT_TRUE(journal.all().empty());
}

// Two offers of one name, the second arriving before the first transfer has
// written anything: only the first is accepted into the folder, the second
// waits for the user instead of being written into the same file.
TEST_F(ObserverServicesTest, AutoAcceptTakesTheNameBeforeTheFirstByteArrives) {
  monitor.AutomaticallyAccept = true;
  SAL::ConfigurationStore::setInt("RCS.FT_AUTO_ACCEPT", 1);
  const std::string target = Platform::folderPath(Platform::Folder::Transfer) + "/camera.jpg";
  ::unlink(target.c_str());
  EXPECT_TRUE(observer->onIncomingFT(offer("camera.jpg", 1000)));
  EXPECT_EQ(journal.all(), std::vector<std::string>{"accept s-1 " + target});
  journal.calls.clear();
  clear();
  // The second offer is a deferred one and the third an ordinary one, so the taken name has to
  // stop both ways of accepting. They are still announced and kept for the user.
  RCS::FileTransferRecordPtr second = offer("camera.jpg", 2000, 0, RCS::FileTransferDeferred);
  second->setExternalUrl(SIP::Uri(SAL::aString("https://ft.test.local/f/3")));
  second->setImdnMessageId(SAL::aString("imdn-3"));
  EXPECT_TRUE(observer->onIncomingFT(second));
  EXPECT_EQ(codes(), std::vector<std::string>{"1024"});
  EXPECT_TRUE(journal.all().empty());
  EXPECT_TRUE(observer->onIncomingFT(offer("camera.jpg", 3000)));
  EXPECT_TRUE(journal.all().empty());
  ::unlink(target.c_str());
}

// ------------------------------------------------------------ transfer events

TEST_F(ObserverServicesTest, TransferEventsReachTheApplications) {
  RCS::FileTransferRecordPtr file = offer("a.jpg", 1024);
  file->setThumbnail(SAL::aString("JPEGDATA"), SAL::aString("image/jpeg"));
  observer->onFTEstablished(file);
  // 512 of 1024 gives 50, and 1023 of 1024 is 99.9 and comes out as 99: the percentage is rounded
  // down, so 100 does not appear while a byte is still to come.
  observer->onFTProgress(file, 512);
  observer->onFTProgress(file, 1023);
  // The reason is subtracted from -200: 4 arrives as -204 here, and 2 as -202 for the image share
  // further down.
  observer->onFTFailed(file, 4);
  observer->onThumbLoaded(file);
  // This state makes the success come out as event 1020, which carries the message id in field 5,
  // so the id has to be set before the callback.
  file->setState(RCS::FileTransferSuccessfulNotRecv);
  file->setImdnMessageId(SAL::aString("imdn-9"));
  observer->onFTSuccessful(file);
  EXPECT_EQ(codes(), (std::vector<std::string>{"56", "57", "57", "68", "1022", "1020"}));
  EXPECT_EQ(events(57)[0][17], "50");
  EXPECT_EQ(events(57)[1][17], "99");
  EXPECT_EQ(events(68)[0][7], "-204");
  EXPECT_EQ(events(68)[0][8], "0");
  const std::string thumb = Platform::folderPath(Platform::Folder::Transfer) + "/thumb_a.jpg";
  EXPECT_EQ(events(1022)[0][6], thumb);
  std::ifstream in(thumb, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "JPEGDATA");
  struct stat info {};
  ASSERT_EQ(::stat(thumb.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may write the
  // thumbnail, the group may read it, and others have no access.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(events(1020)[0][5], "imdn-9");
  // A total of 0 gives 0; more than the total gives 100.
  EXPECT_EQ(RcseObserver::ProgressPercent(5, 0), 0);
  EXPECT_EQ(RcseObserver::ProgressPercent(2000, 1024), 100);
  // Checks the arithmetic near the top of the range. Multiplying by 100 first would wrap to 2^64 -
  // 200, and dividing that by the total of 2^64 - 1 would give 0 percent for a transfer that is
  // one byte short of complete.
  EXPECT_EQ(RcseObserver::ProgressPercent(UINT64_MAX - 1, UINT64_MAX), 99);
  // An image share: 92 with -202; its thumbnail is written without an event.
  clear();
  RCS::FileTransferRecordPtr image = offer("b.jpg", 10, RCS::FileTransferTypeImageShare);
  observer->onFTFailed(image, 2);
  observer->onThumbLoaded(image);
  EXPECT_EQ(codes(), std::vector<std::string>{"92"});
  EXPECT_EQ(events(92)[0][7], "-202");
}

TEST_F(ObserverServicesTest, ThumbnailIsNeverWrittenThroughALink) {
  // This file does not exist, so the link dangles. A write that followed the link would create it,
  // which the access check near the end would notice.
  const std::string outside = trace.root().path() + "/outside";
  const std::string link = Platform::folderPath(Platform::Folder::Transfer) + "/thumb_c.jpg";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  RCS::FileTransferRecordPtr file = offer("c.jpg", 10);
  file->setThumbnail(SAL::aString("X"), SAL::aString("image/jpeg"));
  observer->onThumbLoaded(file);
  ASSERT_EQ(events(1022).size(), 1u);
  // The name held by the link is passed over: the thumbnail goes to a free
  // name in the folder, and the link still points where it did.
  const std::string written = events(1022)[0][6];
  EXPECT_NE(written, link);
  EXPECT_EQ(written.rfind(Platform::folderPathWithSlash(Platform::Folder::Transfer), 0), 0u) << written;
  std::ifstream in(written, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "X");
  EXPECT_NE(::access(outside.c_str(), F_OK), 0);
  struct stat info {};
  // lstat looks at the link itself. stat would follow it and fail, as the target is still missing.
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST_F(ObserverServicesTest, ThumbnailNeverReplacesAnotherFile) {
  auto content = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // A received file that happens to carry the thumbnail's name, and a
  // thumbnail of an earlier transfer of a file with the same name.
  const std::string received = writeFile(Platform::Folder::Transfer, "thumb_d.jpg", "RECEIVED FILE");
  RCS::FileTransferRecordPtr first = offer("d.jpg", 10);
  first->setThumbnail(SAL::aString("FIRST"), SAL::aString("image/jpeg"));
  observer->onThumbLoaded(first);
  RCS::FileTransferRecordPtr second = offer("d.jpg", 20);
  second->setThumbnail(SAL::aString("SECOND"), SAL::aString("image/jpeg"));
  observer->onThumbLoaded(second);
  ASSERT_EQ(events(1022).size(), 2u);
  const std::string one = events(1022)[0][6], two = events(1022)[1][6];
  EXPECT_EQ(content(received), "RECEIVED FILE");
  EXPECT_NE(one, received);
  EXPECT_NE(two, received);
  EXPECT_NE(one, two);
  EXPECT_EQ(content(one), "FIRST");
  EXPECT_EQ(content(two), "SECOND");
}

TEST_F(ObserverServicesTest, WithoutAContextTransferEventsSendNothing) {
  // Takes the context away while the observer itself lives on, as when a service callback arrives
  // after shutdown. The callbacks have to cope with a null context: they send nothing, and an
  // offer is answered with false.
  observer->DeInit(true);
  ASSERT_EQ(observer->Context(), nullptr);
  clear();
  RCS::FileTransferRecordPtr file = offer("a.jpg", 1024);
  observer->onFTEstablished(file);
  observer->onFTProgress(file, 1);
  observer->onFTSuccessful(file);
  observer->onFTFailed(file, 2);
  observer->onThumbLoaded(file);
  observer->onFTStartDeferred(file);
  EXPECT_FALSE(observer->onIncomingFT(file));
  EXPECT_TRUE(codes().empty());
  // Commands that create something answer 1055.
  observer->TransferFile(kPeer, "/x", 5, nullptr);
  observer->ShareLocation(kPeer, "Home", 1, 2, 3, 4, 2, 6);
  observer->EstablishGroupChat(nullptr, "S", 7, nullptr);
  EXPECT_EQ(codes(), (std::vector<std::string>{"1055", "1055", "1055"}));
  // Field 7 of 1055 tells the application which kind of command failed: 6 for the file, 2050 for
  // the location and 16 for the group chat. Field 22 returns the caller's local id, here the 5
  // given to TransferFile, so the answer can be matched to the request.
  EXPECT_EQ(events(1055)[0][7], "6");
  EXPECT_EQ(events(1055)[1][7], "2050");
  EXPECT_EQ(events(1055)[2][7], "16");
  EXPECT_EQ(events(1055)[0][22], "5");
}

// ------------------------------------------------------------ file commands

TEST_F(ObserverServicesTest, FileCommandsCheckTheApplicationsPaths) {
  const std::string photo = writeFile(Platform::Folder::PublicDocuments, "photo.jpg", std::string(100, 'p'));
  RCS::FileTransferRecordPtr out = offer("photo.jpg", 100);
  out->setIncoming(false);
  services->ft->nextRecord = out;
  observer->TransferFile(kPeer, photo.c_str(), 8, nullptr);
  ASSERT_EQ(codes(), std::vector<std::string>{"70"});
  EXPECT_EQ(events(70)[0][22], "8");
  EXPECT_EQ(events(70)[0][23], "s-1");
  EXPECT_EQ(events(70)[0][8], "0");
  EXPECT_TRUE(journal.has("addFile " + photo + " " + kPeer + " 0 thumb 0"));
  // The last deferred start names the new transfer: deferred.
  clear();
  observer->onFTStartDeferred(out);
  observer->TransferFile(kPeer, photo.c_str(), 9, nullptr);
  EXPECT_EQ(events(70).at(0)[8], "2");
  // Paths outside documents and the transfer folder, and what is not a
  // regular file, end with 1055 (type 3).
  clear();
  const std::string secret = trace.root().path() + "/local-secret";
  std::ofstream(secret) << "x";
  // Starts with the name of an allowed folder and then leaves it again, so a mere comparison of
  // the beginning of the path would let it through.
  const std::string climbing = Platform::folderPath(Platform::Folder::PublicDocuments) + "/../local-secret";
  // One path for each way to be refused: outside the folders, climbing out of one, the folder
  // itself, which is no regular file, and a relative path. Each must produce its own 1055.
  for (const std::string& bad : {secret, climbing, Platform::folderPath(Platform::Folder::PublicDocuments),
                                 std::string("relative.jpg")})
    observer->TransferFile(kPeer, bad.c_str(), 10, nullptr);
  EXPECT_EQ(codes(), (std::vector<std::string>{"1055", "1055", "1055", "1055"}));
  EXPECT_EQ(events(1055)[0][7], "6");
  // Saves only under the transfer folder.
  journal.calls.clear();
  const std::string save = Platform::folderPath(Platform::Folder::Transfer) + "/in.jpg";
  observer->AcceptFileTransfer("s-1", save.c_str());
  observer->AcceptFileTransfer("s-2", (Platform::folderPath(Platform::Folder::Transfer) + "/../x.jpg").c_str());
  observer->AcceptFileTransfer("s-3", "/etc/passwd");
  // Comparing the whole journal shows that the refused saves never reached the service, not just
  // that the good one did.
  EXPECT_EQ(journal.all(), std::vector<std::string>{"accept s-1 " + save});
  observer->CancelFileTransfer("s-4");
  observer->RejectFileTransfer("s-5");
  EXPECT_TRUE(journal.has("hangup s-4"));
  EXPECT_TRUE(journal.has("reject s-5"));
  // A group file: the service has no group sending; 70 with -1.
  clear();
  observer->TransferGroupChatFile("chat-1", photo.c_str(), 11, nullptr);
  ASSERT_EQ(events(70).size(), 1u);
  EXPECT_EQ(events(70)[0][7], "-1");
  EXPECT_EQ(events(70)[0][24], "chat-1");
}

// The application has the service copy a file it chose into the copy folder
// (command 152), then sends or shares that copy.
TEST_F(ObserverServicesTest, FilesCopiedForSharingCanBeSent) {
  const std::string chosen = writeFile(Platform::Folder::PublicDocuments, "chosen.jpg", std::string(64, 'c'));
  // Uses the real copy function and not a hand-made file, so the test breaks if the folder it
  // copies to and the folders TransferFile accepts ever drift apart.
  ASSERT_EQ(RcseSharingFileBrowsing::CopySelectedFile(sender, chosen.c_str()), 0);
  const std::string copy = RcseSharingFileBrowsing::CopyFolder() + "/chosen.jpg";
  ASSERT_EQ(::access(copy.c_str(), R_OK), 0);
  clear();
  RCS::FileTransferRecordPtr out = offer("chosen.jpg", 64);
  out->setIncoming(false);
  services->ft->nextRecord = out;
  observer->TransferFile(kPeer, copy.c_str(), 21, nullptr);
  ASSERT_EQ(codes(), std::vector<std::string>{"70"});
  EXPECT_EQ(events(70)[0][22], "21");
  EXPECT_TRUE(journal.has("addFile " + copy + " " + kPeer + " 0 thumb 0"));
  // The copy folder's neighbours stay refused.
  clear();
  const std::string beside = writeFile(Platform::Folder::Shared, "beside.jpg", "b");
  observer->TransferFile(kPeer, beside.c_str(), 22, nullptr);
  EXPECT_EQ(codes(), std::vector<std::string>{"1055"});
}

TEST_F(ObserverServicesTest, DeferredDownloadChecksSpaceUnlessSizeIsMinusOne) {
  const std::string save = Platform::folderPath(Platform::Folder::Transfer) + "/d.jpg";
  // The file of 100,000,000 bytes needs 3 x 100,000,000 + 20,000,000 = 320,000,000, so this is
  // short and the answer is 1024 with -401. The free space stays the same for the next call, where
  // a size of -1 goes through to the fetch.
  g_free = 300000000;
  observer->DownloadDeferredFile("s-1", kPeer, save.c_str(), "https://ft.test.local/f/3", "imdn-3", 100000000);
  EXPECT_TRUE(journal.all().empty());
  ASSERT_EQ(events(1024).size(), 1u);
  EXPECT_EQ(events(1024)[0][7], "-401");
  EXPECT_EQ(events(1024)[0][23], "s-1");
  observer->DownloadDeferredFile("s-1", kPeer, save.c_str(), "https://ft.test.local/f/3", "imdn-3", -1);
  EXPECT_TRUE(journal.has(std::string("fetch s-1 ") + kPeer + " " + save + " https://ft.test.local/f/3 imdn-3"));
  // Missing texts drop the command.
  journal.calls.clear();
  observer->DownloadDeferredFile("s-1", kPeer, save.c_str(), nullptr, "imdn-3", -1);
  EXPECT_TRUE(journal.all().empty());
}

// ------------------------------------------------------------ group chat

TEST_F(ObserverServicesTest, GroupCommandsAnswerTheApplication) {
  IpcTokenList participants;
  participants.Add("+491701110002");
  participants.Add("+491701110003");
  // The local id 5 comes back in field 22 next to the chat id from the enabler in field 23. That
  // pairing is how the application links its request to the new chat.
  observer->EstablishGroupChat(participants.Text(), "S", 5, nullptr);
  EXPECT_TRUE(journal.has("create +491701110002 +491701110003 Subject=S"));
  ASSERT_EQ(events(73).size(), 1u);
  EXPECT_EQ(events(73)[0][22], "5");
  EXPECT_EQ(events(73)[0][23], "made-by-enabler");
  // Local id 0: the chat is made, no 73; no subject: no property.
  clear();
  observer->EstablishGroupChat(participants.Text(), nullptr, 0, "my-own-id");
  EXPECT_TRUE(journal.has("create +491701110002 +491701110003 no-subject"));
  EXPECT_TRUE(events(73).empty());
  // A message into an unknown chat: 1007 with no id, then 1008 (-1).
  clear();
  observer->SendGroupChatMessage("unknown", "hi", 9);
  EXPECT_EQ(codes(), (std::vector<std::string>{"1007", "1008"}));
  EXPECT_EQ(events(1007)[0][5], "\x02");
  EXPECT_EQ(events(1007)[0][22], "9");
  EXPECT_EQ(events(1008)[0][7], "-1");
  EXPECT_TRUE(journal.has("send unknown text/plain; charset=\"utf-8\" hi"));
  // No chats: 1045 with the empty list; a 36-character id whole.
  clear();
  observer->QueryAllGroupChats();
  ASSERT_EQ(events(1045).size(), 1u);
  EXPECT_EQ(events(1045)[0][25], "\x02");
  clear();
  const std::string longId = "0123456789abcdef0123456789abcdef0123";
  services->group->chats = {longId, "second"};
  observer->QueryAllGroupChats();
  // Each item ends with the byte 3, the last one too, so a reader can count the terminators. An
  // empty list is sent as the marker for an absent text instead.
  EXPECT_EQ(events(1045).at(0)[25], longId + "\x03" + "second\x03");
  // Rejoin answers 1004 without the enabler.
  clear();
  observer->RejoinGroupChat(3, "second");
  EXPECT_EQ(events(1004).at(0)[23], "second");
}

// The application's group chat commands (16 create, 18 add) carry the
// participants as a token list in field 25 of their record. An item longer
// than 255 bytes (here a number written after a long run of blanks) reaches
// the group chat whole, where it was cut when the list was read and the
// participant was invited under another number.
TEST_F(ObserverServicesTest, LongParticipantItemFromTheRecordReachesTheGroupChatWhole) {
  // The first item is 250 blanks plus 13 characters, 263 in all and thus over 255. The expected
  // call shows the number without the blanks, so trimming must happen after the item was read
  // whole.
  const std::string list = std::string(250, ' ') + "+491701110002\x03+491701110003\x03";
  for (const int32_t code : {16, 18}) {
    SCOPED_TRACE(code);
    journal.calls.clear();
    // Encodes the arguments into a record and decodes them again before calling the observer, so
    // the list passes through the same encoding a command does. Handing the list directly to the
    // observer would skip the step where it could be cut.
    IpcArgRecord sent;
    sent.SetCode(code);
    const char* text = list.c_str();
    sent.SetList25(&text);
    sent.SetText4("S");
    sent.SetText23("chat-1");
    const int32_t length = sent.Encode();
    ASSERT_GT(length, 0);
    CRcseRpcData data(nullptr, uint32_t(code), reinterpret_cast<const uint8_t*>(sent.Text()), uint32_t(length));
    ASSERT_EQ(data.DecodeArgument(), 1);
    IpcArgRecord& received = data.Argument();
    const char* participants = nullptr;
    received.GetList25(&participants);
    if (code == 16)
      observer->EstablishGroupChat(participants, received.GetText4(), 0, nullptr);
    else
      observer->AddParticipantsToGroupChat(received.GetText23(), participants);
    const std::string expected = std::string(code == 16 ? "create " : "add chat-1 ") + "+491701110002 +491701110003";
    bool found = false;
    // Compares just the beginning of the line, because the create line goes on with the subject
    // after the participants while the add line ends there.
    for (const std::string& call : journal.all()) found = found || call.rfind(expected, 0) == 0;
    EXPECT_TRUE(found) << testing::PrintToString(journal.all());
  }
}

TEST_F(ObserverServicesTest, GroupChatInfoListsStayParallelWhateverTheParticipantsNames) {
  // An unknown chat: nothing is sent.
  observer->QueryGroupChat("c1");
  EXPECT_TRUE(events(1046).empty());
  // Splits at the byte 3 and keeps empty items, so a participant without a name still counts as
  // one place. Text after the last terminator is dropped: "a", 3, 3 gives "a" and an empty item.
  auto items = [](const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = list.find('\x03', start)) != std::string::npos; start = end + 1)
      out.push_back(list.substr(start, end - start));
    return out;
  };
  // Item i of the users, states and aliases lists describes participant i,
  // also when a name is too long for a list item.
  struct Case {
    std::string alias;
  };
  // Lengths of 2, 256 and 4000 characters: one that fits and two that do not. For the long ones
  // the test leaves open what the first alias becomes, and insists that it still fills exactly one
  // place.
  const Case cases[] = {{"Al"}, {std::string(256, 'a')}, {std::string(4000, 'a')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias.size());
    clear();
    // Starts each round with an empty info, since the participants are added to it and would
    // otherwise pile up from round to round.
    services->group->info = RCS::GroupChatInfo();
    services->group->info.contributionId = SAL::aString("c1");
    services->group->info.maxParticipants = 10;
    const std::pair<const char*, int32_t> members[] = {
        {"sip:+491701110002@test.local", RCS::CHAT_CONNECTED},
        {"sip:+491701110003@test.local", 1},
        {"sip:+491701110004@test.local", RCS::CHAT_DEPARTED}};
    for (const auto& [uri, state] : members) {
      RCS::GroupParticipant p;
      p.uri = SIP::Uri(SAL::aString(uri));
      p.state = state;
      services->group->info.participants.add(p);
    }
    // The first participant gets the name under test, the second a short one and the third none.
    // If the long name lost its place or took up two, "Bob" would no longer be at index 1.
    services->group->info.participants[0].uri.setDisplayName(SAL::aString(c.alias.c_str()));
    services->group->info.participants[1].uri.setDisplayName(SAL::aString("Bob"));
    observer->QueryGroupChat("c1");
    ASSERT_EQ(events(1046).size(), 1u);
    const std::vector<std::string> f = events(1046)[0];
    EXPECT_EQ(f[8], "10");
    EXPECT_EQ(items(f[25]), (std::vector<std::string>{"+491701110002", "+491701110003", "+491701110004"}));
    EXPECT_EQ(items(f[10]), (std::vector<std::string>{"2", "1", "3"}));
    const std::vector<std::string> aliases = items(f[12]);
    ASSERT_EQ(aliases.size(), 3u);
    EXPECT_EQ(aliases[1], "Bob");
    EXPECT_EQ(aliases[2], "");
    if (c.alias.size() < 256) EXPECT_EQ(aliases[0], c.alias);
  }
}

TEST_F(ObserverServicesTest, StateReportsDuringTheSendAreHeldBackOnlyOnTheSendingThread) {
  services->group->chats = {"c1"};
  // The hook runs while SendGroupChatMessage is still waiting for its answer. A report on m-1 at
  // this moment would name an id the application does not know yet, because 1007, which ties that
  // id to its local id 4, has not been sent.
  services->group->duringSend = [this] {
    // The send's own report, on this thread: held back.
    observer->onChatMessageState(SAL::aString("c1"), SAL::aString("m-1"), RCS::ChatMessageQueued);
    // Another message's report on another thread: passes.
    std::thread other(
        [this] { observer->onChatMessageState(SAL::aString("c1"), SAL::aString("m-0"), RCS::ChatMessageSent); });
    // Joining inside the hook makes sure that the other thread's report falls within the send,
    // which fixes its place before 1007 in the expected order.
    other.join();
  };
  observer->SendGroupChatMessage("c1", "hello", 4);
  EXPECT_EQ(codes(), (std::vector<std::string>{"1009", "1007", "1056"}));
  EXPECT_EQ(events(1009)[0][5], "m-0");
  EXPECT_EQ(events(1007)[0][5], "m-1");
  // After the send every report passes.
  clear();
  observer->onChatMessageState(SAL::aString("c1"), SAL::aString("m-1"), RCS::ChatMessageCanceled);
  observer->onChatMessageState(SAL::aString("c1"), SAL::aString("m-1"), 0);
  // Two reports went in and one event comes out: the cancellation gives 1008 with -2, and the
  // state 0 is passed over.
  EXPECT_EQ(codes(), std::vector<std::string>{"1008"});
  EXPECT_EQ(events(1008)[0][7], "-2");
}

TEST_F(ObserverServicesTest, GroupEventsReachTheChatApplication) {
  SAL::Array<SIP::Uri> invitees;
  invitees.add(SIP::Uri(SAL::aString("sip:+491701110003@test.local")));
  // The callback itself carries no subject. The observer finds "Topic" by asking the group chat
  // about c1, which works just when this id is set.
  services->group->info.contributionId = SAL::aString("c1");
  services->group->info.subject = SAL::aString("Topic");
  observer->onNewGroupChat(SAL::aString("c1"), SIP::Uri(SAL::aString("sip:+491701110002@test.local")), invitees,
                           RCS::CHAT_RESUME_EXISTING);
  ASSERT_EQ(events(74).size(), 1u);
  EXPECT_EQ(events(74)[0][7], "3");
  EXPECT_EQ(events(74)[0][4], "Topic");
  EXPECT_EQ(events(74)[0][3], "+491701110002");
  EXPECT_EQ(events(74)[0][25], "+491701110003\x03");
  clear();
  observer->onConnectivityChange(SAL::aString("c1"), RCS::CHAT_JOINING);
  observer->onConnectivityChange(SAL::aString("c1"), RCS::CHAT_DISCONNECTED);
  EXPECT_EQ(codes(), (std::vector<std::string>{"79", "77"}));
  EXPECT_EQ(events(79)[0][7], "-301");
  clear();
  RCS::GroupParticipant connected, pending;
  connected.uri = SIP::Uri(SAL::aString("sip:+491701110003@test.local"));
  connected.state = RCS::CHAT_CONNECTED;
  pending.uri = SIP::Uri(SAL::aString("sip:+491701110004@test.local"));
  // A participant in state 1 is not connected yet, so event 75 lists the other one alone although
  // the chat knows both.
  pending.state = 1;
  services->group->info.participants.add(connected);
  services->group->info.participants.add(pending);
  observer->onConnectivityChange(SAL::aString("c1"), RCS::CHAT_CONNECTED);
  ASSERT_EQ(events(75).size(), 1u);
  EXPECT_EQ(events(75)[0][25], "+491701110003\x03");
  clear();
  const SIP::Uri member(SAL::aString("sip:+491701110003@test.local"));
  observer->onParticipantChange(SAL::aString("c1"), member, RCS::PARTICIPANT_CHANGED_CONNECTIVITY, 1);
  observer->onParticipantChange(SAL::aString("c1"), member, RCS::PARTICIPANT_CHANGED_CONNECTIVITY, 3);
  observer->onParticipantChange(SAL::aString("c1"), member, RCS::PARTICIPANT_CHANGED_CONNECTIVITY, 0);
  observer->onParticipantChange(SAL::aString("c1"), member, RCS::PARTICIPANT_JOINED, 0);
  EXPECT_EQ(codes(), (std::vector<std::string>{"78", "1006", "76"}));
  clear();
  SAL::Array<SIP::Uri> none;
  observer->onComposing(SAL::aString("c1"), none);
  SAL::Array<SIP::Uri> three;
  // Adds the same member three times and expects three events: one goes out for each entry, with
  // no merging of equal ones. An empty list is itself news and gives a single 1014.
  for (int i = 0; i < 3; ++i) three.add(member);
  observer->onComposing(SAL::aString("c1"), three);
  EXPECT_EQ(codes(), (std::vector<std::string>{"1014", "90", "90", "90"}));
  clear();
  for (int32_t d : {0, 3, 8, 16, 64, 1024, 128, 256, 512})
    observer->onChatImdnReceived(SAL::aString("c1"), SAL::aString("m"), member, d);
  EXPECT_EQ(codes(), (std::vector<std::string>{"1028", "1028", "1029", "1029", "1029"}));
  EXPECT_EQ(events(1028)[0][7], "0");
  EXPECT_EQ(events(1028)[1][7], "-100");
  EXPECT_EQ(events(1029)[0][7], "0");
  EXPECT_EQ(events(1029)[2][7], "-100");
}

// ------------------------------------------------------------ location

TEST_F(ObserverServicesTest, LocationShareOutsideAndInsideACall) {
  // 2050 outside a call: a chat message; latitude and longitude folded.
  observer->ShareLocation(kPeer, "Home", 95, 190, 12, 1800, 2, 11);
  // The latitude is folded back over the pole, 180 - 95 = 85, and the longitude goes once round
  // the globe, 190 - 360 = -170. The values must be in range before they reach the service, on
  // both routes.
  EXPECT_TRUE(journal.has(std::string("chat ") + kPeer + " 85.000000 -170.000000 label=Home"));
  ASSERT_EQ(events(1043).size(), 1u);
  EXPECT_EQ(events(1043)[0][8], "4");
  EXPECT_EQ(events(1043)[0][5], "loc-msg-1");
  EXPECT_EQ(events(1043)[0][22], "11");
  // Location type 1: no label.
  journal.calls.clear();
  observer->ShareLocation(kPeer, "Home", 1, 2, 12, 1800, 1, 12);
  EXPECT_TRUE(journal.has(std::string("chat ") + kPeer + " 1.000000 2.000000 label="));
  // During a call: an in-call transfer, 1043 with share type 16.
  clear();
  // The flag on the call double is what changes the route: the same command that was a chat
  // message above now becomes a transfer.
  apps.call().ongoing = true;
  services->location->inCall = offer("loc.xml", 300);
  observer->ShareLocation(kPeer, "Home", 95, 190, 12, 1800, 2, 13);
  EXPECT_TRUE(journal.has(std::string("incall ") + kPeer + " 85.000000 -170.000000 1800 label=Home"));
  ASSERT_EQ(events(1043).size(), 1u);
  EXPECT_EQ(events(1043)[0][8], "16");
  // An in-call share is known by its transfer id in field 23, where the share by chat message gave
  // a message id in field 5.
  EXPECT_EQ(events(1043)[0][23], "s-1");
  // No transfer made: 1055 (type 7), never a null dereference.
  clear();
  services->location->inCall = RCS::FileTransferRecordPtr();
  observer->ShareLocation(kPeer, "Home", 1, 2, 12, 1800, 2, 14);
  EXPECT_EQ(codes(), std::vector<std::string>{"1055"});
  // Accept and reject of an offered in-call share.
  observer->AcceptInCallLocationShare("share-1");
  observer->RejectInCallLocationShare("share-2");
  EXPECT_TRUE(journal.has("acceptloc share-1"));
  EXPECT_TRUE(journal.has("rejectloc share-2"));
}

TEST_F(ObserverServicesTest, ReceivedLocationsReachTheChatApplication) {
  SAL::SmartPtr<RCS::RcsLocation> location = SAL::adopt(new RCS::RcsLocation());
  // The third value shows up in the event as 12, so its fraction is cut off and not rounded to 13.
  location->setPosition(60.5, 24.25, 12.9);
  location->setLabel("Home");
  // Seconds since 1970 keep their precision (a float would give 1800000128).
  location->setValidUntil(SAL::Timeval(1800000123, 500000));
  observer->onGroupLocationPushed(SAL::aString("c1"), SIP::Uri(SAL::aString("sip:+491701110002@test.local")),
                                  *location);
  ASSERT_EQ(events(1040).size(), 1u);
  EXPECT_EQ(events(1040)[0][8], "10");
  EXPECT_EQ(events(1040)[0][5], "msgid");
  EXPECT_EQ(events(1040)[0][23], "c1");
  EXPECT_EQ(events(1040)[0][4], "Home");
  // One text holds all the values, each closed by a # sign, with five decimals for the position.
  // The half second given as 500,000 microseconds has to survive as .50000 behind the full count
  // of seconds.
  EXPECT_EQ(events(1040)[0][6], "60.50000#24.25000#12#0.00000#1800000123.50000#");
  // An in-call push without the user's auto-accept: 1054.
  clear();
  EXPECT_TRUE(observer->onLocationPushRequest(offer("loc.xml", 300)));
  EXPECT_EQ(codes(), std::vector<std::string>{"1054"});
  EXPECT_FALSE(observer->onLocationPullRequest(offer("loc.xml", 300)));
  // With both settings on: accepted by the observer.
  clear();
  monitor.AutomaticallyAccept = true;
  SAL::ConfigurationStore::setInt("RCS.FT_AUTO_ACCEPT", 1);
  EXPECT_TRUE(observer->onLocationPushRequest(offer("loc.xml", 300)));
  EXPECT_TRUE(codes().empty());
  // The acceptance goes to the location service and not to file transfer, whose journal line would
  // start with "accept s-1". The applications hear nothing, as there is nothing left for the user
  // to decide.
  EXPECT_TRUE(journal.has("acceptloc s-1"));
  // An outgoing share that succeeds gives 67; an incoming one nothing.
  RCS::FileTransferRecordPtr outgoing = offer("loc.xml", 300);
  // The direction in the record decides: the other side's share uses the same callback with an
  // incoming record and must not be reported as a share of the user's own.
  outgoing->setIncoming(false);
  observer->onLocationShareSuccessful(outgoing);
  observer->onLocationShareSuccessful(offer("loc.xml", 300));
  observer->onLocationShareFailed(outgoing);
  EXPECT_EQ(codes(), (std::vector<std::string>{"67", "68"}));
  EXPECT_EQ(events(68)[0][7], "-200");
}

}  // namespace
