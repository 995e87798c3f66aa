#include "Platform/NetworkEvents.h"

#include <mutex>

namespace Platform {
namespace NetworkEvents {

namespace {

// m_delivery is held for the whole of a call into the sink; it is recursive
// so a sink may post or detach from within a call. m_sink is written under
// both locks and read under m_delivery, so a detach that has taken
// m_delivery once knows that no call can reach the old sink any more.
struct Dispatcher {
  std::recursive_mutex delivery;
  std::mutex sinkLock;            // guards sink for hasSink()/attach()
  NetworkEventSink* sink = nullptr;
};

Dispatcher& dispatcher() {
  // Never destroyed: posts may come from threads that outlive static
  // destruction (a monitor stopped late).
  static Dispatcher* instance = new Dispatcher;
  return *instance;
}

template <typename Call>
bool deliver(Call&& call) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::recursive_mutex> delivery(d.delivery);
  NetworkEventSink* sink;
  {
    std::lock_guard<std::mutex> lock(d.sinkLock);
    sink = d.sink;
  }
  if (!sink) return false;
  call(*sink);
  return true;
}

}  // namespace

bool attach(NetworkEventSink* sink) {
  if (!sink) return false;
  Dispatcher& d = dispatcher();
  std::lock_guard<std::recursive_mutex> delivery(d.delivery);
  std::lock_guard<std::mutex> lock(d.sinkLock);
  if (d.sink && d.sink != sink) return false;
  d.sink = sink;
  return true;
}

void detach(NetworkEventSink* sink) {
  if (!sink) return;
  Dispatcher& d = dispatcher();
  // Taking the delivery lock waits for a call in progress on another thread.
  std::lock_guard<std::recursive_mutex> delivery(d.delivery);
  std::lock_guard<std::mutex> lock(d.sinkLock);
  if (d.sink == sink) d.sink = nullptr;
}

bool hasSink() {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> lock(d.sinkLock);
  return d.sink != nullptr;
}

bool postConnectionEvent(int32_t event, int32_t detail) {
  return deliver([&](NetworkEventSink& sink) { sink.onConnectionEvent(event, detail); });
}

bool postSimOrCarrierChanged(const std::string& simMccMnc, const std::string& operatorMccMnc) {
  return deliver([&](NetworkEventSink& sink) { sink.onSimOrCarrierChanged(simMccMnc, operatorMccMnc); });
}

bool postNetworkTechnology(int32_t technology, bool roaming) {
  return deliver([&](NetworkEventSink& sink) { sink.onNetworkTechnology(technology, roaming); });
}

bool postAccessNetworkInfo(const std::string& text) {
  return deliver([&](NetworkEventSink& sink) { sink.onAccessNetworkInfo(text); });
}

}  // namespace NetworkEvents
}  // namespace Platform
