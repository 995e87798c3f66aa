// A listening transport whose process runs out of descriptors while a
// connection waits, in a process of its own built without sanitizers (the
// undefined-behaviour sanitizer opens a pipe to check a dynamic type it
// meets for the first time, which fails with the descriptors used up); the
// descriptor tests of the TCP server transport and of the message transport
// run it.
//
//   tcpserver_descriptor_probe <window ms> [server|message]
//
// The TCP server transport (server, the default) or a message transport
// (SAL::TCPMessageTransport) listens. A client connects and sends "PING\n"
// while no descriptor is free; the failed accepts are counted from the
// transport's log. Printed, one per line:
//   tries <count> <ms>   accepts that failed within a window of <ms>, which
//                        begins at the first failed accept and lasts at
//                        least <window ms>
//   answered <0|1>       the waiting connection was taken and answered (for
//                        the message transport: its line arrived) once the
//                        descriptors were free again
//   next <0|1>           (server) a connection made after that was answered
// Exit code 0, or 1 when the setting could not be made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "SAL/OS/SocketQueue.h"
#include "SAL/OS/TCPMessageTransport.h"
#include "SAL/OS/TCPServerTransport.h"
#include "SAL/OS/TransportTestSupport.h"
#include "support/LogCapture.h"
#include "support/ProcessStats.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// One line of the message transport.
struct Line {
  static int getNextMessagePos(const char* data, int length, bool* corrupt) {
    if (corrupt) *corrupt = false;
    const void* nl = std::memchr(data, '\n', size_t(length));
    return nl ? int(static_cast<const char*>(nl) - data) + 1 : 0;
  }
  bool parse(const char* data, int length) {
    text.assign(data, size_t(length - 1));
    return true;
  }
  void toString(SAL::aString& out) const {
    out.assign(text.c_str(), int(text.size()));
    out.append("\n");
  }
  std::string text;
};

// Counts the lines that arrive.
class LineListener : public SAL::TCPMessageTransportListener<Line> {
 public:
  void onConnection(bool, const SAL::Host&) override {}
  void onMessage(Line& message) override {
    if (message.text == "PING") ++pings;
  }
  void onSocketError() override {}
  void onStreamCorrupt() override {}
  void onClose() override {}
  void onWritable() override {}
  std::atomic<int> pings{0};
};

// The connection sends "PING\n" and reads "OK PING\n" within ten seconds.
bool answered(int fd) {
  transporttest::sendAll(fd, "PING\n");
  return transporttest::readUntil(fd, "\n", 10000) == "OK PING\n";
}

// Tries over the window: the failed accepts the log counts, from the first.
bool countTries(testsupport::LogCapture& log, long windowMs) {
  const Clock::time_point waited = Clock::now();
  while (log->count("Accept failed") == 0) {
    if (msSince(waited) > 10000) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Clock::time_point window = Clock::now();
  const int before = log->count("Accept failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
  const int tries = log->count("Accept failed") - before;
  std::printf("tries %d %ld\n", tries, msSince(window));
  return true;
}

// The loopback address of a port.
sockaddr_in loopbackTo(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// A client socket, made while a descriptor is left, connected once none is
// (the connection completes in the listening socket's backlog), then the
// failed accepts counted over the window before the descriptors are given
// back: the connected socket, or -1.
int connectWithoutDescriptors(uint16_t port, testsupport::LogCapture& log, long windowMs) {
  const sockaddr_in to = loopbackTo(port);
  const int waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (waiting < 0) return -1;
  testsupport::DescriptorExhaustion exhaustion;
  if (!exhaustion.exhausted() || connect(waiting, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      !countTries(log, windowMs)) {
    close(waiting);
    return -1;
  }
  return waiting;
}

// The message transport's run.
int messageTransport(long windowMs) {
  testsupport::LogCapture log("sal.tcpmessagetransport", SAL::LOG_WARN);
  SAL::SmartPtr<SAL::SocketQueuePoll> queue = SAL::SocketQueuePoll::create();
  auto transport = SAL::TCPMessageTransport<Line, SAL::TCPSocket>::create(queue.get(), nullptr);
  SAL::SmartPtr<LineListener> listener;
  listener.attach(new LineListener);
  transport->setListener(listener.get());
  if (!transport->listen(SAL::Host("127.0.0.1", 0))) return 1;
  const int waiting = connectWithoutDescriptors(transport->getLocalPort(), log, windowMs);
  if (waiting < 0) return 1;
  bool arrived = send(waiting, "PING\n", 5, MSG_NOSIGNAL) == 5;
  const Clock::time_point sent = Clock::now();
  while (arrived && listener->pings.load() == 0 && msSince(sent) < 10000)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("answered %d\n", int(arrived && listener->pings.load() == 1));
  std::fflush(stdout);
  close(waiting);
  transport->setListener(nullptr);
  transport->close();
  transport.clear();
  queue->Stop();
  queue->waitStopped(5000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <window ms> [server|message]\n", argv[0]);
    return 2;
  }
  const long windowMs = std::atol(argv[1]);
  if (argc == 3 && std::strcmp(argv[2], "message") == 0) return messageTransport(windowMs);
  testsupport::LogCapture log("sal.transport.tcpserver.base", SAL::LOG_WARN);

  SAL::SmartPtr<SAL::SocketQueuePoll> queue = SAL::SocketQueuePoll::create();
  SAL::SmartPtr<transporttest::LineTransport> server;
  server.attach(new transporttest::LineTransport(queue.get(), false));
  server->reply = true;
  SAL::Host address("127.0.0.1", 0);
  if (!server->start(address)) return 1;
  const int waiting = connectWithoutDescriptors(address.getPort(), log, windowMs);
  if (waiting < 0) return 1;
  std::printf("answered %d\n", int(answered(waiting)));
  close(waiting);
  const sockaddr_in to = loopbackTo(address.getPort());
  const int next = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool nextAnswered = next >= 0 && connect(next, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                            answered(next);
  std::printf("next %d\n", int(nextAnswered));
  if (next >= 0) close(next);
  std::fflush(stdout);

  server->terminate();
  server.clear();
  queue->Stop();
  queue->waitStopped(5000);
  return 0;
}
