// bench-links: rcs
// Capability discovery, each figure beside a yardstick run in the same
// process run, in interleaved rounds (medians and round-by-round ratios):
// - OPTIONS answered per second by our client B (+15550002: a SIP client
//   with its capabilities enabler, the cache open, registered at kamailio)
//   beside a sipp UAS registered as +15550003 at the same kamailio, both
//   asked by one sipp UAC as +15550001 through kamailio (registrar and relay,
//   asserting the caller's identity), with a capability query as the client
//   sends it (Accept-Contact and Contact feature tags, Accept:
//   application/sdp) and at most kWindow open at once (goal: at least 1.0x).
//   B answers with its tags and stores what the query told about A, as a
//   signed-in client does; the sipp UAS answers a 200 of the same shape.
// - Cache rows stored per second through the enabler's storeCaps (read the
//   row, insert it if new, update caps and time) beside the sqlite3 shell
//   running the same statements with the same values and the same pragmas
//   (WAL, synchronous NORMAL, auto-checkpoint 32 pages, busy time-out
//   500 ms) on a file of its own (goal: at least 1.2x). The shell's start is
//   in its time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/RCS/impl/RcseCapabilitiesImpl.h"
#include "SAL/Log/Logger.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "bench/SippSideBySide.h"
#include "tests/Enablers/RCS/KamailioNetwork.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/TempDir.h"

namespace {

using SAL::aString;
using SAL::ConfigurationStore;
using testsupport::ExternalProgram;

constexpr int kOptions = 2000;
constexpr int kWindow = 10;
constexpr int kStores = 500;
constexpr int kContacts = 100;

void quiet() {
  static const bool done = [] {
    SAL::Logger::shutdown();
    return true;
  }();
  (void)done;
}

// ============================================================ OPTIONS through kamailio

// The tags both answer with and the UAC offers: chat and file transfer.
#define RCS_TAGS                                                                                      \
  "+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.im,urn%3Aurn-7%3A3gpp-application." \
  "ims.iari.rcse.ft\""

const char* const kUas = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="uas">
  <recv request="OPTIONS"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]u[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:+15550003@[local_ip]:[local_port]>;)" RCS_TAGS R"(
Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO
Content-Length: 0

]]></send>
</scenario>
)";

// A capability query as the client sends it; [service] is the user asked.
const char* const kUac = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="uac">
  <send retrans="500"><![CDATA[
OPTIONS sip:[service]@rcs.test SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
Max-Forwards: 70
From: <sip:+15550001@rcs.test>;tag=[pid]c[call_number]
To: <sip:[service]@rcs.test>
Call-ID: [call_id]
CSeq: 1 OPTIONS
Contact: <sip:+15550001@[local_ip]:[local_port]>;)" RCS_TAGS R"(
Accept-Contact: *;)" RCS_TAGS R"(
Accept: application/sdp
User-Agent: bench
Content-Length: 0

]]></send>
  <recv response="200"/>
</scenario>
)";

// One UAC run asking `user` kOptions times; the wall seconds, or -1.
double runUac(int kamailioPort, const std::string& user) {
  ExternalProgram uac;
  const std::string file = uac.dir().file("uac.xml");
  std::ofstream(file) << kUac;
  const auto start = std::chrono::steady_clock::now();
  if (!uac.start({"sipp", "127.0.0.1:" + std::to_string(kamailioPort), "-sf", file, "-s", user, "-i", "127.0.0.1",
                  "-p", std::to_string(testsupport::freePort(testsupport::PORT_UDP)), "-m", std::to_string(kOptions),
                  "-r", "100000", "-l", std::to_string(kWindow), "-nostdin", "-timeout", "300"}))
    return -1;
  const int code = uac.wait(360000);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (code != 0) {
    std::fprintf(stderr, "the UAC asking %s failed (%d): %s\n", user.c_str(), code, uac.describe().c_str());
    return -1;
  }
  return seconds;
}

// Client B: a SIP client whose installed factory made the capabilities
// enabler, the cache open, registered at kamailio as +15550002.
struct ClientB {
  SAL::SmartPtr<SIP::SIPClient> client;
  SAL::SmartPtr<SIP::SIPStackIdentity> identity;
  rcstest::NetworkRegistration registration;

  bool start(int kamailioPort) {
    client = SIP::SIPClientImpl::create("", nullptr);
    SAL::SmartPtr<SIP::SIPStack> stack = client->getStack();
    if (!stack->initializeTransport(0, 5, 0, 0)) return false;
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    identity = stack->createIdentity(SIP::SipUri("sip:+15550002@rcs.test"));
    identity->setRegistered(true);
    stack->setDefaultIdentityUri(identity->getUri());
    client->setIdentity(identity);
    auto* caps = dynamic_cast<RCS::RcseCapabilitiesImpl*>(client->getCapabilities().get());
    if (!caps) return false;
    caps->init(nullptr);
    return registration.registerAt(kamailioPort, stack.get(), identity, "+15550002");
  }
  void stop() {
    registration.reset();
    if (client) client->quit();
    client.clear();
  }
};

sippside::Sample clientRound(int kamailioPort) {
  sippside::Sample sample;
  const double cpu = sippside::processCpu();
  const double seconds = runUac(kamailioPort, "+15550002");
  sample.cpuUs = (sippside::processCpu() - cpu) * 1e6 / kOptions;
  sample.ok = seconds > 0;
  sample.rate = sample.ok ? kOptions / seconds : 0;
  return sample;
}

sippside::Sample sippRound(int kamailioPort, pid_t uas) {
  sippside::Sample sample;
  const double cpu = sippside::cpuOfPid(uas);
  const double seconds = runUac(kamailioPort, "+15550003");
  sample.cpuUs = (sippside::cpuOfPid(uas) - cpu) * 1e6 / kOptions;
  sample.ok = seconds > 0;
  sample.rate = sample.ok ? kOptions / seconds : 0;
  return sample;
}

void OptionsSideBySide(benchmark::State& state) {
  quiet();
  testsupport::TempDir root("caps-bench");
  ::setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
  ConfigurationStore::clear();
  ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
  ConfigurationStore::setInt("SIP.Transport.LogMessages", 0);
  RCS::RcseCapabilitiesImpl::installFactory();
  testsupport::KamailioSettings settings = rcstest::networkSettings();
  settings.moreUsers.push_back("+15550003");
  testsupport::Kamailio kamailio;
  const int port = kamailio.start(settings);
  if (port <= 0) {
    state.SkipWithError("kamailio did not start");
    return;
  }
  ExternalProgram uas;
  const int uasPort = sippside::startSippUas(kUas, uas);
  if (!uasPort || !sippside::registerSippUas(port, uasPort, "+15550003")) {
    state.SkipWithError("the sipp UAS did not start");
    return;
  }
  ClientB b;
  if (!b.start(port)) {
    b.stop();
    state.SkipWithError("B did not register");
    return;
  }
  const int rounds = int(state.range(0));
  sippside::Table table({"client B", "sipp UAS"});
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        const int side = (r + k) % 2;  // rotate who goes first
        table.samples[side].push_back(side == 0 ? clientRound(port) : sippRound(port, uas.pid()));
        // kamailio keeps ended transactions 5 s in its 64 MB of shared
        // memory: the next side starts on an empty table.
        std::this_thread::sleep_for(std::chrono::seconds(6));
      }
    }
  }
  table.print("OPTIONS/s");
  b.stop();
  kamailio.stop();
  RCS::RcseCapabilities::setFactory(nullptr);
  ConfigurationStore::clear();
}
BENCHMARK(OptionsSideBySide)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ============================================================ cache rows

// The contact of store i, its mask and time (times only grow, so each
// store is newer than the row it finds).
SIP::Uri contactOf(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "sip:+1555010%04d@rcs.test", i % kContacts);
  return SIP::SipUri(text);
}
uint32_t capsOf(int round, int i) { return ((round + i / kContacts) % 2) ? 0x860u : 0x400860u; }

std::string quoted(const aString& value) {
  std::string out = "'";
  for (const char* p = value.c_str(); *p; ++p) {
    out += *p;
    if (*p == '\'') out += '\'';
  }
  return out + "'";
}

// The shell's script for one round: the enabler's pragmas and tables, then
// per store its three statements with the values it binds.
std::string shellScript(int round, int64_t base) {
  std::string script =
      "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\nPRAGMA wal_autocheckpoint=32;\nPRAGMA busy_timeout=500;\n"
      "CREATE TABLE IF NOT EXISTS versions (version INTEGER);\n"
      "CREATE TABLE IF NOT EXISTS caps (uri TEXT PRIMARY KEY, caps INTEGER, timestamp TEXT, phonenum TEXT, "
      "uids TEXT);\n";
  for (int i = 0; i < kStores; ++i) {
    const SIP::Uri uri = contactOf(i);
    const std::string address = quoted(uri.getAddress(true));
    char time[32];
    std::snprintf(time, sizeof time, "'%" PRId64 "'", base + i);
    script += "SELECT caps, timestamp FROM caps WHERE uri=" + address + ";\n";
    script += "INSERT OR IGNORE INTO caps (uri, caps, timestamp, phonenum, uids) VALUES (" + address + ", 0, -1, " +
              quoted(uri.getUserOrNumber()) + ", '');\n";
    script += "UPDATE caps SET caps=" + std::to_string(int64_t(int32_t(capsOf(round, i)))) + ", timestamp=" + time +
              " WHERE uri=" + address + ";\n";
  }
  return script;
}

double childrenCpu() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

sippside::Sample enablerRound(RCS::RcseCapabilitiesImpl& caps, int round) {
  sippside::Sample sample;
  const int64_t base = SAL::Time::currentTimeMs();
  std::vector<SIP::Uri> uris;
  for (int i = 0; i < kStores; ++i) uris.push_back(contactOf(i));
  const double cpu = sippside::processCpu();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kStores; ++i) caps.storeCaps(uris[size_t(i)], capsOf(round, i), 0, base + i);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sample.cpuUs = (sippside::processCpu() - cpu) * 1e6 / kStores;
  sample.rate = kStores / seconds;
  sample.ok = caps.getCachedCapabilities(uris.back()) == capsOf(round, kStores - 1);
  if (!sample.ok) std::fprintf(stderr, "the enabler's last row is not as stored\n");
  return sample;
}

sippside::Sample shellRound(const testsupport::TempDir& dir, int round) {
  sippside::Sample sample;
  const std::string scriptFile = dir.file("round.sql");
  std::ofstream(scriptFile) << shellScript(round, SAL::Time::currentTimeMs());
  const std::string command = "sqlite3 '" + dir.file("servicecaps.db3") + "' < '" + scriptFile + "' > /dev/null";
  const double cpu = childrenCpu();
  const auto start = std::chrono::steady_clock::now();
  sample.ok = std::system(command.c_str()) == 0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sample.cpuUs = (childrenCpu() - cpu) * 1e6 / kStores;
  sample.rate = kStores / seconds;
  if (!sample.ok) std::fprintf(stderr, "sqlite3 failed\n");
  return sample;
}

void StoreCapsSideBySide(benchmark::State& state) {
  quiet();
  testsupport::TempDir root("caps-store-bench");
  testsupport::TempDir shellDir("caps-store-shell");
  ::setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
  ConfigurationStore::clear();
  RCS::RcseCapabilitiesImpl::installFactory();
  SAL::SmartPtr<SIP::SIPClient> client = SIP::SIPClientImpl::create("", nullptr);
  auto* caps = dynamic_cast<RCS::RcseCapabilitiesImpl*>(client->getCapabilities().get());
  if (!caps) {
    client->quit();
    state.SkipWithError("no capabilities enabler");
    return;
  }
  caps->init(nullptr);
  const int rounds = int(state.range(0));
  sippside::Table table({"storeCaps", "sqlite3 shell"});
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        const int side = (r + k) % 2;  // rotate who goes first
        table.samples[side].push_back(side == 0 ? enablerRound(*caps, r) : shellRound(shellDir, r));
      }
    }
  }
  table.print("rows/s");
  client->quit();
  RCS::RcseCapabilities::setFactory(nullptr);
  ConfigurationStore::clear();
}
BENCHMARK(StoreCapsSideBySide)->Arg(7)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
