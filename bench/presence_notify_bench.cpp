// bench-links: presence
// In-dialog presence NOTIFYs per second over loopback UDP: a sipp notifier
// takes one SUBSCRIBE, answers it and sends kNotifies PIDF NOTIFYs in that
// dialog, each as soon as the previous one is answered (the note differs
// from one to the next, so each is a change). The subscriber is either our
// presence manager (a client put into Registered with one contact, bob, in
// its lists, subscribing to him directly) or a sipp subscriber that only
// answers. The rate is the notifier's own: from its first NOTIFY to the 200
// of its last, timed by sipp itself, so that both sides are timed alike.
// SideBySide interleaves rounds of both and prints the medians of the rate
// and of the subscriber's CPU time per NOTIFY (this process's, from the
// client being put into Registered to the notifier's end; the sipp
// subscriber's from /proc), with ratios taken round by round against sipp
// (goal: at least 0.7x). The manager must have taken the last document.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/Presence/impl/BuddyListEntry.h"
#include "Enablers/Presence/impl/GLMSClientImpl.h"
#include "Enablers/Presence/impl/PersonTuple.h"
#include "Enablers/Presence/impl/PresenceManagerImpl.h"
#include "Enablers/Presence/impl/UserPresence.h"
#include "SAL/Log/Logger.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "bench/SippSideBySide.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace SIP;
using SAL::aString;
using SAL::ConfigurationStore;
using testsupport::ExternalProgram;

constexpr int kNotifies = 5000;

void quiet() {
  static const bool done = [] {
    SAL::Logger::shutdown();
    return true;
  }();
  (void)done;
}

// The notifier: the SUBSCRIBE's From, To and Contact kept for the dialog;
// the NOTIFY loop counts in n (sipp prints it as a decimal number, which the
// note carries); sipp's clock read before the first NOTIFY and after the
// last 200 goes to its log as "RATE s0 us0 s1 us1".
std::string notifierScenario() {
  return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="notifier">
  <recv request="SUBSCRIBE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="from"/>
      <ereg regexp="[^;]*" search_in="hdr" header="To:" assign_to="to"/>
      <ereg regexp="sip:[^>;]*" search_in="hdr" header="Contact:" assign_to="contact"/>
      <assign assign_to="n" value="1"/>
    </action>
  </recv>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]notifier
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:bob@[local_ip]:[local_port]>
Expires: 3600
Content-Length: 0

]]></send>
  <nop>
    <action>
      <gettimeofday assign_to="s0,u0"/>
    </action>
  </nop>
  <label id="1"/>
  <send><![CDATA[
NOTIFY [$contact] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]-[cseq]
From:[$to];tag=[pid]notifier
To:[$from]
[last_Call-ID:]
CSeq: [cseq] NOTIFY
Contact: <sip:bob@[local_ip]:[local_port]>
Max-Forwards: 70
Event: presence
Subscription-State: active;expires=3600
Content-Type: application/pidf+xml
Content-Length: [len]

<?xml version="1.0" encoding="UTF-8"?>
<presence xmlns="urn:ietf:params:xml:ns:pidf" xmlns:pdm="urn:ietf:params:xml:ns:pidf:data-model" entity="sip:bob@example.com"><tuple id="t1"><status><basic>open</basic></status><contact>sip:bob@example.com</contact></tuple><pdm:person id="p1"><pdm:note>note [$n]</pdm:note></pdm:person></presence>
]]></send>
  <recv response="200" next="1" test="more">
    <action>
      <add assign_to="n" value="1"/>
      <test assign_to="more" variable="n" compare="less_than_equal" value=")" +
         std::to_string(kNotifies) + R"("/>
    </action>
  </recv>
  <nop>
    <action>
      <gettimeofday assign_to="s1,u1"/>
      <log message="RATE [$s0] [$u0] [$s1] [$u1]"/>
    </action>
  </nop>
</scenario>
)";
}

// The sipp subscriber: one SUBSCRIBE, then a 200 for each of the NOTIFYs.
std::string subscriberScenario() {
  return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="subscriber">
  <send retrans="500"><![CDATA[
SUBSCRIBE sip:bob@example.com SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:alice@example.com>;tag=[pid]s
To: <sip:bob@example.com>
Call-ID: [call_id]
CSeq: 1 SUBSCRIBE
Contact: <sip:alice@[local_ip]:[local_port]>
Event: presence
Accept: application/pidf+xml
Expires: 3600
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200">
    <action><assign assign_to="n" value="1"/></action>
  </recv>
  <label id="1"/>
  <recv request="NOTIFY">
    <action>
      <add assign_to="n" value="1"/>
      <test assign_to="more" variable="n" compare="less_than_equal" value=")" +
         std::to_string(kNotifies) + R"("/>
    </action>
  </recv>
  <send next="1" test="more"><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
)";
}

// Starts the notifier on a free port for one dialog; its port, or 0.
int startNotifier(ExternalProgram& sipp) {
  const std::string file = sipp.dir().file("notifier.xml");
  std::ofstream(file) << notifierScenario();
  return sipp.startWithPort(
      [&](int port) {
        return std::vector<std::string>{"sipp",       "-sf",        file,
                                        "-i",         "127.0.0.1",  "-p",
                                        std::to_string(port),       "-m",
                                        "1",          "-nostdin",   "-trace_logs",
                                        "-log_file",  sipp.dir().file("rate.log"),
                                        "-trace_err", "-error_file", sipp.dir().file("errors.log")};
      },
      [](int port) { return testsupport::udpPortTaken(port); }, testsupport::PORT_UDP);
}

// Waits for the notifier's end; NOTIFYs per second from its log, 0 on failure.
double notifierRate(ExternalProgram& sipp) {
  const int code = sipp.wait(300000);
  std::ifstream log(sipp.dir().file("rate.log"));
  std::string line;
  while (std::getline(log, line)) {
    const size_t at = line.find("RATE ");
    if (at == std::string::npos) continue;
    std::istringstream in(line.substr(at + 5));
    double s0 = 0, u0 = 0, s1 = 0, u1 = 0;
    if (!(in >> s0 >> u0 >> s1 >> u1)) break;
    const double seconds = (s1 - s0) + (u1 - u0) * 1e-6;
    if (code != 0 || seconds <= 0) break;
    return kNotifies / seconds;
  }
  std::fprintf(stderr, "the notifier failed (%d): %s\n%s\n", code, sipp.describe().c_str(),
               testsupport::readFile(sipp.dir().file("errors.log")).c_str());
  return 0;
}

// bob as the one contact of the user's lists, without an XDM server.
class BobOnly : public PresenceXdmsClientImpl {
 public:
  explicit BobOnly(XCAPAuthenticatingClient* xcap) : PresenceXdmsClientImpl(xcap) {
    m_tree = BuddyListEntry::createRoot();
    BuddyListEntryPtr list = BuddyListEntry::createList("rcs");
    list->addEntry(SipUri("sip:bob@example.com"));
    m_tree->addChild(list);
  }
  bool downloadContacts(IdentityPtr identity, DownloadContactsListener* listener, bool) override {
    if (listener) listener->onDownloadContactsSucceeded(identity, m_tree);
    return true;
  }
  BuddyListEntryPtr getResourceLists(const Uri&) override { return m_tree; }
  BuddyListEntryPtr m_tree;
};

// One round against our presence manager.
sippside::Sample managerRun() {
  sippside::Sample sample;
  ExternalProgram notifier;
  const int port = startNotifier(notifier);
  if (!port) return sample;
  SAL::SmartPtr<SIPClient> client = SIPClientImpl::create("001010000000001", nullptr);
  auto& impl = *static_cast<SIPClientImpl*>(client.get());
  SAL::SmartPtr<SIPStack> stack = client->getStack();
  SAL::SmartPtr<PresenceManagerImpl> manager;
  if (stack->initializeTransport(0, 5, 0, 0)) {
    stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
    stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d", port)));
    SAL::SmartPtr<SIPStackIdentity> identity = stack->createIdentity(SipUri("sip:alice@example.com"));
    client->setIdentity(identity);
    impl.getXcapClient()->setBaseURI(HttpUri("http://127.0.0.1:9/xcap-root"));
    SAL::SmartPtr<BobOnly> lists;
    lists.attach(new BobOnly(dynamic_cast<XCAPAuthenticatingClient*>(impl.getXcapClient().get())));
    (new PresenceManagerImpl(manager, &impl))->release();
    manager->setXdmsClient(lists);
    manager->init();
    impl.setPresenceManager(manager);
    const double cpu = sippside::processCpu();
    client->setState(CLIENT_REGISTERED);  // Ready: bob's list, then the SUBSCRIBE
    sample.rate = notifierRate(notifier);
    sample.cpuUs = (sippside::processCpu() - cpu) * 1e6 / kNotifies;
    // The manager took the last document.
    const std::string last = "note " + std::to_string(kNotifies) + ".000000";
    sample.ok = sample.rate > 0 && testsupport::waitUntil(
                                       [&] {
                                         SAL::SmartPtr<UserPresence> bob =
                                             manager->getUserPresence(SipUri("sip:bob@example.com"));
                                         return bob && bob->getPersonTuple().getNote() == last.c_str();
                                       },
                                       10000);
    if (sample.rate > 0 && !sample.ok) std::fprintf(stderr, "the manager did not take bob's last document\n");
  }
  client->quit();
  return sample;
}

// One round against the sipp subscriber.
sippside::Sample sippRun() {
  sippside::Sample sample;
  ExternalProgram notifier;
  const int port = startNotifier(notifier);
  if (!port) return sample;
  ExternalProgram subscriber;
  const std::string file = subscriber.dir().file("subscriber.xml");
  std::ofstream(file) << subscriberScenario();
  if (!subscriber.start({"sipp", "127.0.0.1:" + std::to_string(port), "-sf", file, "-i", "127.0.0.1", "-p",
                         std::to_string(testsupport::freePort(testsupport::PORT_UDP)), "-m", "1", "-nostdin",
                         "-timeout", "300"}))
    return sample;
  const double cpu0 = sippside::cpuOfPid(subscriber.pid());
  double cpu = cpu0;
  // The subscriber's CPU time is read while it runs.
  while (subscriber.running()) {
    const double now = sippside::cpuOfPid(subscriber.pid());
    if (now >= 0) cpu = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sample.rate = notifierRate(notifier);
  sample.cpuUs = (cpu - cpu0) * 1e6 / kNotifies;
  const int code = subscriber.wait(1000);
  sample.ok = sample.rate > 0 && code == 0;
  if (code != 0) std::fprintf(stderr, "the sipp subscriber failed: %s\n", subscriber.describe().c_str());
  return sample;
}

void configure(const testsupport::TempDir& root) {
  ::setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
  ConfigurationStore::clear();
  ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
  ConfigurationStore::setInt("SIP.Transport.LogMessages", 0);
  ConfigurationStore::setInt("Client.Presence", 1);
  ConfigurationStore::setInt("Client.Presence.Publish", 0);
  ConfigurationStore::setString("Presence.Mode", "rcs");
  ConfigurationStore::setInt("Client.RLSSubscribe", 0);  // one SUBSCRIBE per contact: bob's
  XCAPClient::registerAuids();
}

void SideBySide(benchmark::State& state) {
  quiet();
  testsupport::TempDir root("presence-notify-bench");
  configure(root);
  const int rounds = int(state.range(0));
  sippside::Table table({"presence manager", "sipp subscriber"});
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        const int side = (r + k) % 2;  // rotate who goes first
        table.samples[side].push_back(side == 0 ? managerRun() : sippRun());
      }
    }
  }
  table.print("NOTIFY/s");
  ConfigurationStore::clear();
}

// Single sides, for profiling one at a time.
void ManagerOnly(benchmark::State& state) {
  quiet();
  testsupport::TempDir root("presence-notify-bench");
  configure(root);
  double rate = 0;
  for (auto _ : state) rate = managerRun().rate;
  state.counters["notify/s"] = rate;
  ConfigurationStore::clear();
}

void SippOnly(benchmark::State& state) {
  double rate = 0;
  for (auto _ : state) rate = sippRun().rate;
  state.counters["notify/s"] = rate;
}

BENCHMARK(SideBySide)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ManagerOnly)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SippOnly)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
