#pragma once
// The one way network and SIM facts reach the SIP client: a process-wide
// dispatcher with at most one attached sink. The netlink monitor posts
// address and link changes here, the simulated device posts bearer, SIM,
// carrier, technology and roaming changes, and tests post the numbered
// connection events directly.
//
// Delivery is synchronous and one event at a time: a post calls the sink on
// the posting thread (the netlink monitor's thread for address changes, the
// caller's thread for everything else) while it holds the dispatcher's
// delivery lock, so events from one thread arrive in the order posted and
// events from several threads never overlap. A sink may post from within a
// call (same thread); it must not wait for another thread that posts.
#include <cstdint>
#include <string>

namespace Platform {

// Connection event numbers the phone side sends (the detail is 0).
namespace ConnectionEvent {
constexpr int32_t kNoDataConnection = 0;  // the data connection went down
constexpr int32_t kConnected = 5;         // the data connection is up
// The phone's network configuration changed (bearer or local addresses).
constexpr int32_t kConfigurationChanged = 15;
}  // namespace ConnectionEvent

// Receives what the dispatcher delivers. Called on the posting thread (see
// above), never two calls at once, never after detach() has returned.
class NetworkEventSink {
 public:
  virtual ~NetworkEventSink() = default;
  // A numbered connection event with its detail value.
  virtual void onConnectionEvent(int32_t event, int32_t detail) = 0;
  // The SIM or the serving network changed; both MCC-MNC texts as they are
  // now ("" when not known).
  virtual void onSimOrCarrierChanged(const std::string& simMccMnc, const std::string& operatorMccMnc) = 0;
  // The mobile technology (0 none, 20 2G, 25 2G/EDGE, 30 3G, 35 3G+, 40 LTE,
  // 100 Wi-Fi) and whether the phone is roaming.
  virtual void onNetworkTechnology(int32_t technology, bool roaming) = 0;
  // The access-network-information text of the current bearer.
  virtual void onAccessNetworkInfo(const std::string& text) = 0;
};

// The process-wide dispatcher. All functions are safe from any thread.
namespace NetworkEvents {

// Attaches the sink. False (and nothing changes) when another sink is
// attached; attaching the attached sink again is a no-op that answers true.
bool attach(NetworkEventSink* sink);
// Detaches the sink when it is the attached one. Returns after a delivery in
// progress on another thread has ended, so the sink may be destroyed then.
// Called from within a delivery on the same thread it returns at once and no
// later post reaches the sink.
void detach(NetworkEventSink* sink);
// Whether a sink is attached.
bool hasSink();

// Each post answers whether a sink received it; without one the event is
// dropped.
bool postConnectionEvent(int32_t event, int32_t detail);
bool postSimOrCarrierChanged(const std::string& simMccMnc, const std::string& operatorMccMnc);
bool postNetworkTechnology(int32_t technology, bool roaming);
bool postAccessNetworkInfo(const std::string& text);

}  // namespace NetworkEvents

}  // namespace Platform
