// bench-links: rcseservice phoneapp_core monitors rcseservice
// 200-byte event-53 records (a received chat message) from the chat
// application's builder through the service's event gate and the bridge's
// downlink into the stand-in application, each acknowledged (records per
// second), beside the same bytes over a plain Unix-socket pair with a 4-byte
// acknowledgement in the same run (goal: at least half the plain rate). Each
// runs once per benchmark run; the figures are read side by side, never
// checked here.
#include <algorithm>
#include <string>

#include "RcseService/RcseChatApplication.h"
#include "RcseService/RcseIpcDatapathSender.h"
#include "bench/ServiceBench.h"

namespace {

using servicebench::EventCounter;
using servicebench::ServiceSetup;

constexpr size_t kRecordBytes = 200;
constexpr int kRecords = 20000;

// The bytes of one record, filled by the bridge run.
std::string g_record;

void BM_ChatEventsThroughDownlink(benchmark::State& state) {
  ServiceSetup setup;
  if (!setup.ok() || !setup.waitReady()) {
    state.SkipWithError("service not ready");
    return;
  }
  EventCounter counter;
  counter.attach(setup.app);
  RcseChatApplication chat(RcseIpcDatapathSender::Instance());
  const char* remote = "+491701110001";
  const char* id = "Ab3dE9fG";
  const char* stamp = "20261214T120000Z";
  // A record without text tells how long the text must be for 200 bytes.
  chat.OnMessageReceived(remote, "", id, stamp, "Al", false);
  if (!counter.waitFor(53, 1)) {
    state.SkipWithError("no event 53");
    return;
  }
  // An empty text field is one byte longer than its marker alone: the text
  // is sized, then corrected once by what arrived.
  std::string message(kRecordBytes - std::min(kRecordBytes, setup.received(53).at(0).size()), 'm');
  uint64_t records = 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    chat.OnMessageReceived(remote, message.c_str(), id, stamp, "Al", false);
    if (!counter.waitFor(53, ++records)) {
      state.SkipWithError("no event 53");
      return;
    }
    g_record = setup.received(53).back();
    const long long wanted = (long long)message.size() + (long long)kRecordBytes - (long long)g_record.size();
    message.assign(size_t(std::max(0LL, wanted)), 'm');
  }
  setup.app.ClearEvents();
  chat.OnMessageReceived(remote, message.c_str(), id, stamp, "Al", false);
  if (!counter.waitFor(53, ++records)) {
    state.SkipWithError("no event 53");
    return;
  }
  g_record = setup.received(53).back();
  setup.app.ClearEvents();
  for (auto _ : state) {
    chat.OnMessageReceived(remote, message.c_str(), id, stamp, "Al", false);
    if (!counter.waitFor(53, ++records)) {
      state.SkipWithError("event 53 missing");
      break;
    }
    if (records % 256 == 0) setup.app.ClearEvents();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_record.size()));
  state.counters["record_bytes"] = double(g_record.size());
}
BENCHMARK(BM_ChatEventsThroughDownlink)->Iterations(kRecords)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PlainRecordWithAck(benchmark::State& state) {
  if (g_record.empty()) {
    state.SkipWithError("the bridge run gave no record");
    return;
  }
  servicebench::PlainPeer peer;
  for (auto _ : state)
    if (!peer.exchange(g_record, 4)) state.SkipWithError("plain exchange failed");
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_record.size()));
}
BENCHMARK(BM_PlainRecordWithAck)->Iterations(kRecords)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
