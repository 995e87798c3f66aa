/*
 * Keeps a picture of the machine's links and IP addresses and reports changes in batches. start()
 * subscribes to the kernel's notices, reads the full state by two dumps and starts a thread. That
 * thread feeds each notice through apply(), which updates the state and adds to a batch, and hands
 * the batch on after a quiet spell or a longest delay. When notices are lost, it dumps the state
 * afresh and difference() works out what was missed. m_stateLock guards the state between the
 * thread and addresses().
 */
#include "Platform/NetlinkMonitor.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/NetworkEvents.h"

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

// Link flags whose change matters to whoever uses the link. IFF_LOWER_UP
// (carrier) lives in <linux/if.h>, which clashes with <net/if.h>.
constexpr unsigned kLowerUp = 1u << 16;
// Other flag changes, such as promiscuous mode, are stored but not reported.
constexpr unsigned kRelevantLinkFlags = IFF_UP | IFF_RUNNING | kLowerUp;
constexpr size_t kReceiveBuffer = 32768;

// The length is checked first because inet_ntop reads 4 or 16 bytes whatever the attribute holds.
// Another family or a short attribute gives an empty string.
std::string addressText(int family, const void* data, size_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET && length >= 4) {
    if (inet_ntop(AF_INET, data, text, sizeof text)) return text;
  } else if (family == AF_INET6 && length >= 16) {
    if (inet_ntop(AF_INET6, data, text, sizeof text)) return text;
  }
  return std::string();
}

// Receives one datagram from the kernel into buffer; answers its length,
// 0 for a datagram that is not the kernel's (ignored), -1 with errno set.
ssize_t receiveFromKernel(int socket, char* buffer, size_t size, int flags) {
  sockaddr_nl from{};
  iovec io{buffer, size};
  msghdr header{};
  header.msg_name = &from;
  header.msg_namelen = sizeof from;
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  ssize_t n;
  do {
    n = recvmsg(socket, &header, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  // Only the kernel speaks here; a process sending to our port is ignored.
  if (header.msg_namelen != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) return 0;
  // A truncated datagram cannot be parsed safely.
  if (header.msg_flags & MSG_TRUNC) {
    // The same errno as a receive queue overrun, so run() treats both alike and reads the whole
    // state again.
    errno = ENOBUFS;
    return -1;
  }
  return n;
}

// Calls visit for each whole message in a datagram (visit answers whether to
// go on). Lengths are checked against the bytes present; the walk stops at
// the first message that does not fit.
template <typename Visit>
void forEachMessage(const char* buffer, size_t length, Visit&& visit) {
  size_t offset = 0;
  // The step is rounded up to 4 bytes, so offset may pass length after the last message: a 30-byte
  // message moves it to 32. Testing offset first keeps the subtraction from wrapping.
  while (offset <= length && length - offset >= sizeof(nlmsghdr)) {
    const auto* message = reinterpret_cast<const nlmsghdr*>(buffer + offset);
    if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > length - offset) return;
    if (!visit(message)) return;
    offset += NLMSG_ALIGN(message->nlmsg_len);
  }
}

}  // namespace

// Gives one line of text such as "link changed on eth0 (2) up running", with "?" for a link whose
// name is not known.
std::string describe(const NetworkChange& change) {
  std::string where = " on " + (change.interfaceName.empty() ? std::string("?") : change.interfaceName) + " (" +
                      std::to_string(change.interfaceIndex) + ")";
  switch (change.kind) {
    case NetworkChange::Kind::AddressAdded:
      return "address added " + change.address + "/" + std::to_string(change.prefixLength) + where;
    case NetworkChange::Kind::AddressRemoved:
      return "address removed " + change.address + "/" + std::to_string(change.prefixLength) + where;
    case NetworkChange::Kind::LinkAdded:
      return "link added" + where + ((change.linkFlags & IFF_UP) ? " up" : " down");
    case NetworkChange::Kind::LinkRemoved:
      return "link removed" + where;
    case NetworkChange::Kind::LinkChanged:
      return "link changed" + where + ((change.linkFlags & IFF_UP) ? " up" : " down") +
             ((change.linkFlags & IFF_RUNNING) ? " running" : "");
  }
  return std::string();
}

// The listener is not owned and may be null. It is called on the monitor's thread, so it has to
// outlive the run.
NetlinkMonitor::NetlinkMonitor(Listener* listener, NetlinkMonitorOptions options)
    : m_listener(listener), m_options(options) {}

NetlinkMonitor::~NetlinkMonitor() { stop(); }

// The state is read on the caller's thread before the monitor's thread exists, so addresses()
// answers in full as soon as this returns true. What is present at the start is not reported as a
// change.
bool NetlinkMonitor::start() {
  if (isRunning()) return true;
  m_socket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (m_socket < 0) return false;
  // Room for a burst of notices (many addresses at once) before the kernel
  // starts dropping them.
  const int bufferSize = 1 << 20;
  setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // nl_pid stays 0, which lets the kernel choose the socket's port id.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  State initial;
  // Subscribed before the state is read: a change that races with the read
  // is either in the dump or reported afterwards.
  if (m_wake < 0 || bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || !readState(initial)) {
    // stop() also clears up a half-finished start: there is no thread to join, and it closes
    // whichever descriptors were opened.
    stop();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_state = std::move(initial);
  }
  m_thread = std::thread([this] { run(); });
  return true;
}

// Wakes the thread through the eventfd and joins it before closing the descriptors, as the thread
// polls both. It must not be called from the listener, where the thread would be joining itself. A
// batch not yet due is dropped.
void NetlinkMonitor::stop() {
  if (m_thread.joinable()) {
    const uint64_t one = 1;
    ssize_t written;
    do {
      written = write(m_wake, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    m_thread.join();
  }
  if (m_socket >= 0) close(m_socket);
  if (m_wake >= 0) close(m_wake);
  m_socket = -1;
  m_wake = -1;
}

// Answers a copy made under the lock. The entries describe addresses, not events, so kind is not
// set; the name stays empty when the link is unknown.
std::vector<NetworkChange> NetlinkMonitor::addresses() const {
  std::lock_guard<std::mutex> lock(m_stateLock);
  std::vector<NetworkChange> out;
  for (const AddressKey& key : m_state.addresses) {
    NetworkChange change;
    change.interfaceIndex = std::get<0>(key);
    change.family = std::get<1>(key);
    change.address = std::get<2>(key);
    change.prefixLength = std::get<3>(key);
    const auto link = m_state.links.find(change.interfaceIndex);
    if (link != m_state.links.end()) change.interfaceName = link->second.name;
    out.push_back(std::move(change));
  }
  return out;
}

// The address dump is requested only after the link dump has ended. On false the state may be half
// filled, and both callers discard it.
bool NetlinkMonitor::readState(State& state) {
  state = State();
  return dump(RTM_GETLINK, AF_UNSPEC, state) && dump(RTM_GETADDR, AF_UNSPEC, state);
}

// Sends one dump request and applies the replies to state until the kernel marks the end. During a
// resynchronisation, notices read here go into the fresh state rather than the batch; difference()
// brings them to light later.
bool NetlinkMonitor::dump(uint16_t type, int family, State& state) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // A new number for each request, so that the late end of a dump given up earlier is not taken
  // for the end of this one.
  request.header.nlmsg_seq = ++m_sequence;
  request.body.rtgen_family = static_cast<unsigned char>(family);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(m_socket, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != ssize_t(request.header.nlmsg_len)) return false;

  alignas(nlmsghdr) char buffer[kReceiveBuffer];
  // One limit for the whole dump, not for each datagram, so a steady stream of notices cannot keep
  // it going.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd wait{m_socket, POLLIN, 0};
    const int ready = poll(&wait, 1, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = receiveFromKernel(m_socket, buffer, sizeof buffer, 0);
    if (n < 0) return false;  // notices lost while dumping: the caller tries again later
    enum { Going, Done, Failed } outcome = Going;
    // A length of 0, from an ignored datagram, visits nothing and the loop waits for the next.
    forEachMessage(buffer, size_t(n), [&](const nlmsghdr* message) {
      const bool ours = message->nlmsg_seq == request.header.nlmsg_seq;
      if (ours && message->nlmsg_type == NLMSG_DONE) outcome = Done;
      else if (ours && message->nlmsg_type == NLMSG_ERROR) outcome = Failed;
      // Dump records and notices that arrive meanwhile both go into the new state.
      else apply(state, message, nullptr);
      return outcome == Going;
    });
    if (outcome != Going) return outcome == Done;
  }
}

// Brings state up to date with one message and, when out is given, adds a change if something
// really differs. Repeated notices therefore report nothing, and dumps pass null to fill a state
// silently.
void NetlinkMonitor::apply(State& state, const nlmsghdr* message, std::vector<NetworkChange>* out) {
  switch (message->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      // The fixed part must be present before it is read; forEachMessage() has only made sure of
      // the header.
      if (message->nlmsg_len < NLMSG_SPACE(sizeof(ifinfomsg))) return;
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
      std::string name;
      int length = int(IFLA_PAYLOAD(message));
      for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
           attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == IFLA_IFNAME) {
          const char* text = static_cast<const char*>(RTA_DATA(attribute));
          // Bounded by the attribute's length, in case the name has no terminating zero.
          name.assign(text, strnlen(text, RTA_PAYLOAD(attribute)));
        }
      }
      NetworkChange change;
      change.interfaceIndex = info->ifi_index;
      change.linkFlags = info->ifi_flags;
      const auto known = state.links.find(info->ifi_index);
      if (message->nlmsg_type == RTM_DELLINK) {
        // A link that was never known has nothing to remove or report.
        if (known == state.links.end()) return;
        change.kind = NetworkChange::Kind::LinkRemoved;
        change.interfaceName = name.empty() ? known->second.name : name;
        // The name was copied above because erasing invalidates known. The addresses go without
        // changes of their own, and a later RTM_DELADDR for one of them finds nothing to erase.
        state.links.erase(known);
        // The kernel removes the link's addresses with it.
        for (auto a = state.addresses.begin(); a != state.addresses.end();)
          a = std::get<0>(*a) == info->ifi_index ? state.addresses.erase(a) : std::next(a);
      } else if (known == state.links.end()) {
        change.kind = NetworkChange::Kind::LinkAdded;
        change.interfaceName = name;
        state.links[info->ifi_index] = Link{name, info->ifi_flags};
      } else {
        // A rename is stored so that later changes carry the new name, but it is not a change by
        // itself.
        if (!name.empty()) known->second.name = name;
        change.interfaceName = known->second.name;
        // The exclusive or leaves the flags that differ. Going from IFF_UP to IFF_UP | IFF_RUNNING
        // leaves IFF_RUNNING, which is in the mask, so it is reported.
        const bool relevant = ((known->second.flags ^ info->ifi_flags) & kRelevantLinkFlags) != 0;
        known->second.flags = info->ifi_flags;
        if (!relevant) return;
        change.kind = NetworkChange::Kind::LinkChanged;
      }
      if (out) out->push_back(std::move(change));
      return;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (message->nlmsg_len < NLMSG_SPACE(sizeof(ifaddrmsg))) return;
      const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
      if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
      std::string local, address;
      int length = int(IFA_PAYLOAD(message));
      for (const rtattr* attribute = IFA_RTA(info); RTA_OK(attribute, length);
           attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == IFA_LOCAL)
          local = addressText(info->ifa_family, RTA_DATA(attribute), RTA_PAYLOAD(attribute));
        else if (attribute->rta_type == IFA_ADDRESS)
          address = addressText(info->ifa_family, RTA_DATA(attribute), RTA_PAYLOAD(attribute));
      }
      // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
      if (!local.empty()) address = local;
      if (address.empty()) return;
      const int index = int(info->ifa_index);
      // The prefix length is part of the key: the same address with another prefix is a separate
      // entry.
      AddressKey key{index, info->ifa_family, address, info->ifa_prefixlen};
      NetworkChange change;
      change.interfaceIndex = index;
      change.family = info->ifa_family;
      change.address = address;
      change.prefixLength = info->ifa_prefixlen;
      const auto link = state.links.find(index);
      if (link != state.links.end()) change.interfaceName = link->second.name;
      if (message->nlmsg_type == RTM_NEWADDR) {
        // The kernel also sends RTM_NEWADDR when an existing address is merely updated, for
        // example with new lifetimes; insert() then finds the key present and nothing is reported.
        if (!state.addresses.insert(key).second) return;
        change.kind = NetworkChange::Kind::AddressAdded;
      } else {
        if (state.addresses.erase(key) == 0) return;
        change.kind = NetworkChange::Kind::AddressRemoved;
      }
      if (out) out->push_back(std::move(change));
      return;
    }
    default:
      return;
  }
}

// Compares two whole states and appends the net result, with links before addresses. Something
// that came and went between the two leaves no trace. Links are judged by the same flag mask as in
// apply().
void NetlinkMonitor::difference(const State& before, const State& after, std::vector<NetworkChange>& out) {
  auto linkName = [](const State& state, int index) {
    const auto link = state.links.find(index);
    return link == state.links.end() ? std::string() : link->second.name;
  };
  for (const auto& [index, link] : before.links) {
    NetworkChange change;
    change.interfaceIndex = index;
    change.interfaceName = link.name;
    const auto now = after.links.find(index);
    if (now == after.links.end()) {
      change.kind = NetworkChange::Kind::LinkRemoved;
      change.linkFlags = link.flags;
    } else if ((now->second.flags ^ link.flags) & kRelevantLinkFlags) {
      change.kind = NetworkChange::Kind::LinkChanged;
      change.linkFlags = now->second.flags;
    } else {
      continue;
    }
    out.push_back(std::move(change));
  }
  for (const auto& [index, link] : after.links) {
    if (before.links.count(index)) continue;
    NetworkChange change;
    change.kind = NetworkChange::Kind::LinkAdded;
    change.interfaceIndex = index;
    change.interfaceName = link.name;
    change.linkFlags = link.flags;
    out.push_back(std::move(change));
  }
  // names is the state in which to look up the link: the old one for a removed address, whose link
  // may be gone as well, and the new one for an added address.
  auto addressChange = [&](const AddressKey& key, NetworkChange::Kind kind, const State& names) {
    NetworkChange change;
    change.kind = kind;
    change.interfaceIndex = std::get<0>(key);
    change.family = std::get<1>(key);
    change.address = std::get<2>(key);
    change.prefixLength = std::get<3>(key);
    change.interfaceName = linkName(names, change.interfaceIndex);
    out.push_back(std::move(change));
  };
  for (const AddressKey& key : before.addresses)
    if (!after.addresses.count(key)) addressChange(key, NetworkChange::Kind::AddressRemoved, before);
  for (const AddressKey& key : after.addresses)
    if (!before.addresses.count(key)) addressChange(key, NetworkChange::Kind::AddressAdded, after);
}

// Runs on the monitor's thread without m_stateLock, so the listener may call addresses(). The
// batch is emptied afterwards; a listener that needs the changes later must copy them.
void NetlinkMonitor::deliver(std::vector<NetworkChange>& batch) {
  if (m_listener) m_listener->onNetworkChanged(batch);
  if (m_options.postToDispatcher) NetworkEvents::postConnectionEvent(ConnectionEvent::kConfigurationChanged, 0);
  batch.clear();
}

void NetlinkMonitor::run() {
  pthread_setname_np(pthread_self(), "NetlinkMonitor");
  std::vector<NetworkChange> batch;
  // Times of the oldest and newest change in the batch, meaningful only while it is not empty.
  Clock::time_point first, last;
  bool resynchronise = false;
  alignas(nlmsghdr) char buffer[kReceiveBuffer];
  for (;;) {
    // With nothing pending, poll() sleeps until a notice or stop() comes.
    int timeout = -1;
    if (resynchronise) {
      timeout = 100;  // try reading the state again shortly
    } else if (!batch.empty()) {
      // Due a quiet time after the newest change, but no later than the longest delay after the
      // oldest. With 200 ms and 1000 ms, changes at 0, 150 and 300 ms go out at 500 ms, while a
      // change every 150 ms goes out at about 1000 ms.
      const auto due = std::min(last + m_options.quiet, first + m_options.longest);
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
      // The cast drops the fraction, so 3.7 ms becomes 3. The added millisecond keeps poll() from
      // returning just before the batch is due and spinning.
      timeout = wait <= 0 ? 0 : int(wait) + 1;
    }
    pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    // A stop comes before reading or delivering.
    if (fds[1].revents) return;

    // Compared with the size further down to tell whether this round added changes.
    const size_t before = batch.size();
    // An overrun shows as a socket error that the next receive reports.
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR))) {
      // Empties the socket without blocking until the receive fails, normally with EAGAIN. The
      // lock is taken for one datagram at a time, so addresses() can get in between.
      for (;;) {
        const ssize_t n = receiveFromKernel(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
          if (errno == ENOBUFS) resynchronise = true;
          break;
        }
        std::lock_guard<std::mutex> lock(m_stateLock);
        forEachMessage(buffer, size_t(n), [&](const nlmsghdr* message) {
          apply(m_state, message, &batch);
          return true;
        });
      }
    }
    if (resynchronise) {
      State fresh;
      // Done without the lock because the dumps can take seconds; addresses() goes on answering
      // from the old state. On failure the flag stays set and the next round tries again.
      if (readState(fresh)) {
        resynchronise = false;
        std::lock_guard<std::mutex> lock(m_stateLock);
        // Needs the old state, so it comes before the move, under the same lock.
        difference(m_state, fresh, batch);
        m_state = std::move(fresh);
      }
    }

    const auto now = Clock::now();
    if (batch.size() > before) {
      // first is set only when the batch was empty, which keeps the longest delay counting from
      // the oldest change; last moves with each round that adds something.
      if (before == 0) first = now;
      last = now;
    }
    if (!batch.empty() && (now >= last + m_options.quiet || now >= first + m_options.longest)) deliver(batch);
  }
}

}  // namespace Platform
