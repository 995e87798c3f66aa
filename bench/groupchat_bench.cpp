// bench-links: rcs
// Group chat, side by side with the field's own tools in one run:
//
// BM_ConferenceInfoVsXmllint: a full conference-info NOTIFY of 100 users is
// read into a fresh conference state, compared with the former (empty) state
// and merged into a fresh chat's participant table, which reports one JOINED
// event per user and the participant list to the enabler's listener (the
// client formats every URI, as in service). Beside it, xmllint parses the same
// document: `xmllint --noout --repeat` (100 parses) less a single parse, per
// document, from the process's user + system time. ratio = xmllint's time per
// document / ours (>= 1: we read, merge and report a NOTIFY in no more CPU
// than xmllint takes to parse it).
//
// BM_MessageQueueVsSqliteShell: a "message_queue" row inserted and deleted
// per group message through the group chat store, against the sqlite3 shell
// running the same statements (each prepared anew, as the store does) with
// the same pragmas (journal_mode=WAL, synchronous=FULL) on a file in the same
// folder. Rows per second from wall time; the folder is in /dev/shm when it
// exists, so the figures compare CPU rather than the disk's flush time.
// ratio = ours / the shell's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "SippSideBySide.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/RCS/impl/GroupChatStore.h"
#include "Enablers/RCS/impl/MyGroupChat.h"
#include "Enablers/RCS/impl/RcsGroupChatImpl.h"
#include "SAL/Log/Logger.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/ConferenceInfo.h"
#include "SIP/Types/SimpleMessage.h"

extern char** environ;

namespace {

using SAL::aString;

constexpr int kUsers = 100;

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// A private folder, removed with its files at the end.
struct Folder {
  std::string path;
  Folder() {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/groupchat-bench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data())) path = name.data();
  }
  ~Folder() {
    if (path.empty()) return;
    const std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
  }
};

// Runs a program (stdin from a file when given) and gives its user + system
// CPU seconds; negative when it could not run or failed.
double childCpuSeconds(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

using sippside::median;

std::string conferenceDocument() {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
      "entity=\"sip:conf-Bench1@rcs.test\" state=\"full\" version=\"1\">\n"
      " <conference-description><subject>Bench</subject><maximum-user-count>200</maximum-user-count>"
      "</conference-description>\n <users>\n";
  for (int i = 0; i < kUsers; ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "+1555%07d", 1000 + i);
    doc += std::string("  <user entity=\"sip:") + number + "@rcs.test\" state=\"full\">\n"
           "   <display-text>User " + std::to_string(i) + "</display-text>\n"
           "   <roles><entry>participant</entry></roles>\n"
           "   <endpoint entity=\"sip:" + number + "@rcs.test\">\n"
           "    <status>connected</status>\n"
           "    <joining-method>dialed-in</joining-method>\n"
           "    <joining-info><when>2026-12-14T10:00:00Z</when></joining-info>\n"
           "   </endpoint>\n  </user>\n";
  }
  doc += " </users>\n</conference-info>\n";
  return doc;
}

class CountingListener : public RCS::GroupChatListener {
 public:
  void onNewGroupChat(const aString&, const SIP::Uri&, const SAL::Array<SIP::Uri>&, int32_t) override {}
  void onGroupMessage(const aString&, const SIP::Uri&, const SIP::SimpleMessage&, const aString&, uint32_t) override {}
  void onParticipantChange(const aString&, const SIP::Uri&, int32_t, int32_t) override { ++events; }
  void onParticipantList(const aString&, const SAL::Array<RCS::GroupParticipant>& list) override {
    listed += list.size();
  }
  void onConnectivityChange(const aString&, int32_t) override {}
  void onComposing(const aString&, const SAL::Array<SIP::Uri>&) override {}
  void onChatMessageState(const aString&, const aString&, int32_t) override {}
  void onChatImdnReceived(const aString&, const aString&, const SIP::Uri&, int32_t) override {}
  long events = 0;
  long listed = 0;
};

// A client with its group chat enabler on virtual timers (nothing fires).
struct Enabler {
  Folder folder;
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIP::SIPClient> client;
  SAL::SmartPtr<SIP::SIPStack> stack;
  SAL::SmartPtr<SIP::MSRPDialogManager> manager;
  SAL::SmartPtr<RCS::RcsGroupChatImpl> groupChat;
  SAL::SmartPtr<CountingListener> listener;
  Enabler() {
    ::setenv("RCSE_DATA_ROOT", folder.path.c_str(), 1);
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    timers = SAL::TimerManager::createVirtual(1000000);
    client = SIP::SIPClientImpl::create("", timers.get());
    stack = client->getStack();
    stack->initializeTransport(0, 5, 0, 0);
    SAL::SmartPtr<SIP::SIPStackIdentity> identity = stack->createIdentity(SIP::SipUri("sip:+15550001@rcs.test"));
    stack->setDefaultIdentityUri(identity->getUri());
    client->setIdentity(identity);
    SIP::MSRPDialogManager::create(manager, stack.get(), client->getSubscriptionManager().get(), identity.get());
    groupChat = RCS::RcsGroupChatImpl::create(client.get(), manager.get(), nullptr);
    listener = SAL::adopt(new CountingListener);
    groupChat->setHandler(listener.get());
  }
  ~Enabler() {
    groupChat->quit();
    manager->quit();
    client->quit();
    stack->quit();
    timers->quit();
  }
};

// One NOTIFY: read, compared, merged and reported.
void mergeNotify(Enabler& enabler, const SIP::SimpleMessage& notify) {
  SIP::ConferenceInfoNotifyImpl state;
  const SIP::ConferenceInfoNotifyImpl previous(state);
  if (!state.parse(notify)) std::abort();
  SAL::Array<SIP::Uri> changed;
  state.getChangedUsers(previous.getConferenceInfo(), changed);
  RCS::GroupChatRecord record;
  record.contributionId = "Bench1";
  SAL::SmartPtr<RCS::MyGroupChat> chat = RCS::MyGroupChat::createInstance(record);
  chat->init(enabler.groupChat.get());
  chat->setListener(enabler.listener.get());
  chat->appendParticipants(state.getConferenceInfo(), nullptr, true, changed);
  chat->dropReferences();
}

void BM_ConferenceInfoVsXmllint(benchmark::State& state) {
  SAL::Logger::setLevel(SAL::Logger::getRootLogger(), SAL::LOG_FATAL);
  const std::string doc = conferenceDocument();
  Enabler enabler;
  const std::string file = enabler.folder.path + "/conference-info.xml";
  if (FILE* out = std::fopen(file.c_str(), "w")) {
    std::fwrite(doc.data(), 1, doc.size(), out);
    std::fclose(out);
  }
  SIP::SimpleMessage notify;
  notify.setHeader("Content-Type", "application/conference-info+xml");
  notify.setBody(aString(doc.c_str()), true);
  mergeNotify(enabler, notify);  // warm
  if (enabler.listener->events != kUsers || enabler.listener->listed != kUsers) {
    state.SkipWithError("the NOTIFY did not give one event per user");
    return;
  }
  constexpr int kRepeat = 100;
  constexpr int kPerRound = 100;
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    for (int i = 0; i < kPerRound; ++i) mergeNotify(enabler, notify);
    ours.push_back((threadCpuSeconds() - start) / kPerRound);
    const double many = childCpuSeconds({"xmllint", "--noout", "--repeat", file});
    const double once = childCpuSeconds({"xmllint", "--noout", file});
    if (many < 0 || once < 0) {
      state.SkipWithError("xmllint did not run");
      return;
    }
    theirs.push_back((many - once) / (kRepeat - 1));
  }
  const double o = median(ours), t = median(theirs);
  state.counters["ours_us_per_notify"] = o * 1e6;
  state.counters["xmllint_us_per_parse"] = t * 1e6;
  state.counters["ratio"] = o > 0 ? t / o : 0;
  state.counters["document_bytes"] = double(doc.size());
}
BENCHMARK(BM_ConferenceInfoVsXmllint)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_MessageQueueVsSqliteShell(benchmark::State& state) {
  SAL::Logger::setLevel(SAL::Logger::getRootLogger(), SAL::LOG_FATAL);
  Folder folder;
  constexpr int kRows = 2000;
  const std::string body(300, 'x');
  // Our store on its own file, opened with the pragmas above.
  SAL::SmartPtr<RCS::GroupChatStore> store = RCS::GroupChatStore::open(aString((folder.path + "/chathistory.db3").c_str()), 1000000);
  if (!store || !store->isOpen()) {
    state.SkipWithError("the store did not open");
    return;
  }
  // The shell's script: the same schema, pragmas and statements.
  const std::string shellDb = folder.path + "/shell.db3";
  const std::string script = folder.path + "/script.sql";
  if (FILE* out = std::fopen(script.c_str(), "w")) {
    std::fprintf(out,
                 "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\n"
                 "CREATE TABLE IF NOT EXISTS message_queue (message_id TEXT PRIMARY KEY, contrib_id TEXT, "
                 "msg_format INTEGER, message_body TEXT, msg_timestamp INTEGER);\n");
    for (int i = 0; i < kRows; ++i) {
      std::fprintf(out,
                   "INSERT INTO message_queue (`message_id`, `contrib_id`, `msg_format`, `message_body`, "
                   "`msg_timestamp`) VALUES ('m%06d', 'Bench1', 2, '%s', %d);\n"
                   "DELETE FROM message_queue WHERE message_id='m%06d' AND contrib_id='Bench1';\n",
                   i, body.c_str(), 1000000 + i, i);
    }
    std::fclose(out);
  }
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRows; ++i) {
      RCS::GroupChatStore::MessageRow row;
      row.messageId = aString::formatted("m%06d", i);
      row.contributionId = "Bench1";
      row.format = 2;
      row.body = aString(body.c_str());
      row.timestamp = 1000000 + i;
      if (store->insertMessage(row) != RCS::GroupChatStore::InsertDone) std::abort();
      if (!store->removeMessage(row.messageId, row.contributionId)) std::abort();
    }
    ours.push_back(kRows / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    start = std::chrono::steady_clock::now();
    if (childCpuSeconds({"sqlite3", shellDb}, script) < 0) {
      state.SkipWithError("sqlite3 did not run");
      return;
    }
    theirs.push_back(kRows / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double o = median(ours), t = median(theirs);
  state.counters["ours_rows_per_s"] = o;
  state.counters["sqlite3_rows_per_s"] = t;
  state.counters["ratio"] = t > 0 ? o / t : 0;
  store->close();
}
BENCHMARK(BM_MessageQueueVsSqliteShell)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace
