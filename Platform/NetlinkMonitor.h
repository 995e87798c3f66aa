#pragma once
// Watches the machine's interfaces and addresses through a netlink route
// socket (address added or removed, link added, removed, or brought up or
// down) on a thread of its own ("NetlinkMonitor"). Changes that come in a
// burst are gathered: a batch is delivered once no further change has come
// for the quiet time, or at the latest the longest wait after its first
// change. Each batch goes to the listener, when there is one, and then to the
// network-event dispatcher as the connection event the phone side sends for
// a configuration change (15, detail 0).
//
// The monitor compares against what it knows, so repeated notices of an
// unchanged address (an IPv6 address leaving its tentative state) or of link
// statistics do not count. When the kernel dropped notices (a full socket
// buffer) it reads the whole state again and reports the difference.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

struct nlmsghdr;

namespace Platform {

struct NetworkChange {
  enum class Kind { AddressAdded, AddressRemoved, LinkAdded, LinkRemoved, LinkChanged };
  Kind kind = Kind::AddressAdded;
  int interfaceIndex = 0;
  std::string interfaceName;  // "" when the monitor never learnt it
  int family = 0;             // AF_INET or AF_INET6 for addresses, 0 for links
  std::string address;        // numeric text, for addresses
  int prefixLength = 0;       // for addresses
  unsigned linkFlags = 0;     // IFF_* of the link after the change, for links
};

// One line of text for logs and tests: "address added 10.1.2.3/24 on lo (1)".
std::string describe(const NetworkChange& change);

struct NetlinkMonitorOptions {
  std::chrono::milliseconds quiet{200};     // no further change for this long ends a batch
  std::chrono::milliseconds longest{2000};  // a batch waits at most this long after its first change
  bool postToDispatcher = true;             // post each batch as connection event 15
};

// start(), stop() and the destructor belong to one owner thread; addresses()
// may be called from any thread.
class NetlinkMonitor {
 public:
  // Called on the monitor's thread with one batch of changes, before the
  // batch is posted to the dispatcher. It must not stop the monitor.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void onNetworkChanged(const std::vector<NetworkChange>& changes) = 0;
  };

  explicit NetlinkMonitor(Listener* listener = nullptr, NetlinkMonitorOptions options = NetlinkMonitorOptions());
  ~NetlinkMonitor();
  NetlinkMonitor(const NetlinkMonitor&) = delete;
  NetlinkMonitor& operator=(const NetlinkMonitor&) = delete;

  // Opens the socket, reads the current links and addresses (not reported)
  // and starts the thread; every change after it returns is reported. False
  // when the socket cannot be opened or the state cannot be read.
  bool start();
  // Stops and joins the thread; a batch still gathering is dropped. Not from
  // the listener.
  void stop();
  bool isRunning() const { return m_thread.joinable(); }

  // The addresses known now, as "family address/prefix on index" records
  // with kind AddressAdded (diagnostics and tests).
  std::vector<NetworkChange> addresses() const;

 private:
  struct Link {
    std::string name;
    unsigned flags = 0;
  };
  // (interface index, family, address text, prefix length)
  using AddressKey = std::tuple<int, int, std::string, int>;
  struct State {
    std::map<int, Link> links;
    std::set<AddressKey> addresses;
  };

  void run();
  // Reads links and addresses anew into state; false on a socket failure.
  bool readState(State& state);
  bool dump(uint16_t type, int family, State& state);
  // Applies one message to the state; changes are appended when out is set.
  static void apply(State& state, const ::nlmsghdr* message, std::vector<NetworkChange>* out);
  static void difference(const State& before, const State& after, std::vector<NetworkChange>& out);
  void deliver(std::vector<NetworkChange>& batch);

  Listener* m_listener;
  NetlinkMonitorOptions m_options;
  int m_socket = -1;
  int m_wake = -1;  // eventfd that ends the thread
  uint32_t m_sequence = 0;
  std::thread m_thread;
  mutable std::mutex m_stateLock;  // guards m_state (written by the thread, read by addresses())
  State m_state;
};

}  // namespace Platform
