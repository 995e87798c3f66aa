/*
 * Runs small real programs (printf, sleep, python3) through ExternalProgram and checks what it
 * reports about them: exit code, captured output, pid and readiness. The port tests hand
 * startWithPort() one callback that builds the command line for a chosen port and a probe that
 * tells when the program is ready; a result of 0 means it did not start. Two of them then launch a
 * second program on the port already taken, to show that the probes look at the owning process and
 * not just at the port.
 */
#include "support/ExternalProgram.h"

#include <gtest/gtest.h>

using testsupport::ExternalProgram;

namespace {

// python's HTTP server on 127.0.0.1:port, serving `dir`.
std::vector<std::string> httpServer(int port, const std::string& dir) {
  return {"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port), "--directory", dir};
}

}  // namespace

TEST(ExternalProgram, KeepsOutputAndExitCode) {
  ExternalProgram p;
  // printf fills %s from the next argument and adds no newline, so the captured text must be
  // exactly "hello peer".
  ASSERT_TRUE(p.start({"printf", "hello %s", "peer"}));
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output(), "hello peer");
  EXPECT_NE(p.describe().find("$ printf"), std::string::npos);
}

TEST(ExternalProgram, StopEndsTheProcessGroup) {
  ExternalProgram p;
  // The sleep far outlasts the test, so running() can turn false only because stop() ended it.
  ASSERT_TRUE(p.start({"sleep", "60"}));
  EXPECT_TRUE(p.running());
  p.stop(500);
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.pid(), -1);
}

TEST(ExternalProgram, UnknownProgramDoesNotStart) {
  ExternalProgram p;
  // Either outcome passes: start() refuses at once, or it succeeds and wait() then gives a nonzero
  // code.
  EXPECT_FALSE(p.start({"/nonexistent/program"}) && p.wait() == 0);
}

TEST(ExternalProgram, StartsOnAFreePortAndWaitsUntilReady) {
  ExternalProgram p;
  const int port = p.startWithPort([&](int port) { return httpServer(port, p.dir().path()); },
                                   testsupport::tcpPortOpen, testsupport::PORT_TCP);
  ASSERT_NE(port, 0) << p.describe();
  EXPECT_TRUE(testsupport::tcpPortOpen(port));
  EXPECT_TRUE(testsupport::tcpPortListening(port));
  p.stop();
  // The port may take a moment to close, so this polls before the single check below.
  EXPECT_TRUE(testsupport::waitUntil([&] { return !testsupport::tcpPortOpen(port); }, 2000));
  EXPECT_FALSE(testsupport::tcpPortListening(port));
}

// A port another process listens on is not taken for the program's own: the
// readiness probe of a program that could not bind it stays false.
TEST(ExternalProgram, ListenerOfTheProgramAndNotOfAnother) {
  ExternalProgram server;
  const int port = server.startWithPort([&](int port) { return httpServer(port, server.dir().path()); },
                                        [&](int port) { return testsupport::processListensOn(server.pid(), port); },
                                        testsupport::PORT_TCP);
  ASSERT_NE(port, 0) << server.describe();
  EXPECT_TRUE(testsupport::tcpPortListening(port));
  EXPECT_FALSE(testsupport::processListensOn(getpid(), port));
  ExternalProgram late;
  // Launching succeeds although the port is taken; the bind fails later, inside python, so only
  // the readiness probe can tell.
  ASSERT_TRUE(late.start(httpServer(port, late.dir().path())));
  EXPECT_FALSE(late.waitReady([&] { return testsupport::processListensOn(late.pid(), port); }, 3000))
      << late.describe();
  EXPECT_TRUE(testsupport::processListensOn(server.pid(), port));
  server.stop();
  EXPECT_TRUE(testsupport::waitUntil([&] { return !testsupport::tcpPortListening(port); }, 2000));
  EXPECT_FALSE(testsupport::processListensOn(server.pid(), port));
}

// The same for a UDP port: the program that bound it holds it; one that could
// not bind it (the port was taken first) is never ready.
TEST(ExternalProgram, UdpPortOfTheProgramAndNotOfAnother) {
  // The port arrives as sys.argv[1]. A failed bind raises and ends the script before the sleep,
  // which otherwise keeps the socket held.
  const auto udpServer = [](int port) {
    return std::vector<std::string>{"python3", "-c",
                                    "import socket, sys, time\n"
                                    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                                    "time.sleep(60)\n",
                                    std::to_string(port)};
  };
  ExternalProgram server;
  // UDP has no connection to try, so readiness is judged by whether the process holds the port.
  const int port = server.startWithPort(
      udpServer, [&](int port) { return testsupport::processHoldsUdpPort(server.pid(), port); },
      testsupport::PORT_UDP);
  ASSERT_NE(port, 0) << server.describe();
  EXPECT_TRUE(testsupport::udpPortTaken(port));
  EXPECT_FALSE(testsupport::processHoldsUdpPort(getpid(), port));
  ExternalProgram late;
  ASSERT_TRUE(late.start(udpServer(port)));
  EXPECT_FALSE(late.waitReady([&] { return testsupport::processHoldsUdpPort(late.pid(), port); }, 3000))
      << late.describe();
  EXPECT_TRUE(testsupport::processHoldsUdpPort(server.pid(), port));
  server.stop();
  EXPECT_FALSE(testsupport::processHoldsUdpPort(server.pid(), port));
}
