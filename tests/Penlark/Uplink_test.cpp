// The uplink server driven by the stand-in application.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "Penlark/PenlarkTestSupport.h"
#include "Penlark/PenlarkUplink.h"
#include "Penlark/Rpc/RcseInterfaces.h"
#include "tools/phoneapp/PhoneApp.h"

namespace rpc = penlark::rpc;

namespace {

TEST(Uplink, ConnectAndForegroundChanges) {
  pentest::RecordingObserver observer;
  CPenlarkUplinkImpl uplink(&observer);
  ASSERT_TRUE(uplink.IsServing());
  EXPECT_FALSE(uplink.IsAppAtForeground());
  phoneapp::PhoneApp app;
  ASSERT_EQ(app.ConnectUplink(), 0u);
  // Connecting alone puts the application in the foreground; no separate Foreground call is
  // needed.
  EXPECT_TRUE(uplink.IsAppAtForeground());
  // Read without waiting: the test relies on the observer having been told before the client's
  // call returns.
  EXPECT_EQ(observer.With([&] { return observer.connected; }), 1);
  ASSERT_EQ(app.Background(), 0u);
  EXPECT_FALSE(uplink.IsAppAtForeground());
  ASSERT_EQ(app.Foreground(), 0u);
  EXPECT_TRUE(uplink.IsAppAtForeground());
  ASSERT_EQ(app.DisconnectUplink(), 0u);
  EXPECT_FALSE(uplink.IsAppAtForeground());
  EXPECT_EQ(observer.With([&] { return observer.disconnected; }), 1);
}

// A command needs no ConnectUplink before it: the commands here are sent without one.
TEST(Uplink, CommandsReachTheObserverOnlyOnceRegistered) {
  CPenlarkUplinkImpl uplink(nullptr);
  phoneapp::PhoneApp app;
  // The call succeeds although the command is dropped. It is not kept for later either, as the
  // observer registered below sees just the two commands after it.
  EXPECT_EQ(app.SendCommand(12, {{2, "lost"}}), 0u);  // nobody to receive it
  pentest::RecordingObserver observer;
  uplink.SetObserver(&observer);
  // Field values are given as text by field number; "-4" arrives as the number in field 8.
  EXPECT_EQ(app.SendCommand(13, {{2, "abc"}, {8, "-4"}}), 0u);
  EXPECT_EQ(app.SendRawCommand(14, nullptr, 0), 0u);  // an empty command is a valid call
  ASSERT_EQ(observer.With([&] { return observer.commands.size(); }), 2u);
  auto first = observer.With([&] { return observer.commands[0]; });
  EXPECT_EQ(first.code, 13u);
  EXPECT_EQ(first.field2, "abc");
  EXPECT_EQ(first.field8, -4);
  auto empty = observer.With([&] { return observer.commands[1]; });
  EXPECT_EQ(empty.length, 0u);
  // The observer was declared after the uplink and is therefore destroyed first, so the uplink
  // must let go of it here.
  uplink.SetObserver(nullptr);
}

TEST(Uplink, KilledClientRunsDownOnce) {
  pentest::RecordingObserver observer;
  CPenlarkUplinkImpl uplink(&observer);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which runs no destructors, so the copy of the uplink it
  // inherited does not clean up the parent's server. Exit status 1 tells the parent that the
  // connection was not made.
  if (child == 0) {
    // Connect, then die without disconnecting.
    std::unique_ptr<rpc::Binding> b;
    uint32_t context = 0;
    if (rpc::Binding::Create(rpc::kRcseUplink, b) != 0) _exit(1);
    if (rpc::CallConnect(*b, rpc::kUplinkConnect, 0, context) != 0) _exit(1);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(observer.WaitFor([&] { return observer.disconnected >= 1; }));
  // Gives a second, mistaken notification time to arrive, so that the exact counts below would
  // catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(observer.With([&] { return observer.connected; }), 1);
  EXPECT_EQ(observer.With([&] { return observer.disconnected; }), 1);
  EXPECT_FALSE(uplink.IsAppAtForeground());

  // The same through the stand-in dropping its socket.
  phoneapp::PhoneApp app;
  ASSERT_EQ(app.ConnectUplink(), 0u);
  // Closes the socket without the disconnect call; the observer is told all the same, which brings
  // the count to 2.
  app.DropUplink();
  EXPECT_TRUE(observer.WaitFor([&] { return observer.disconnected >= 2; }));
}

TEST(Uplink, MediaFramesReachTheMediaObserverUntilRemoved) {
  pentest::RecordingObserver observer;
  pentest::RecordingMediaObserver media;
  CPenlarkUplinkImpl uplink(&observer);
  uplink.SetMediaObserver(&media);
  phoneapp::PhoneApp app;
  std::vector<uint8_t> frame(64 * 1024, 7);
  EXPECT_EQ(app.SendMedia(frame.data(), uint32_t(frame.size()), 42), 0u);
  ASSERT_EQ(media.Count(), 1u);
  // Read without the lock: SendMedia has returned and no other sender is running.
  EXPECT_EQ(media.frames[0], frame);
  EXPECT_EQ(media.extras[0], 42);
  uplink.SetMediaObserver(nullptr);
  // Without a media observer the frame is still accepted with 0, but nothing is recorded.
  EXPECT_EQ(app.SendMedia(frame.data(), uint32_t(frame.size()), 43), 0u);
  EXPECT_EQ(media.Count(), 1u);
}

TEST(Uplink, OversizedFramesCloseTheConnection) {
  pentest::RecordingObserver observer;
  CPenlarkUplinkImpl uplink(&observer);
  phoneapp::PhoneApp app;
  std::string big(10001, 'x');
  // One byte over the limit of 10000. The server closes the connection instead of answering, so
  // the client sees a failed call and not a status from the server.
  EXPECT_EQ(app.SendRawCommand(1, reinterpret_cast<const uint8_t*>(big.data()), uint32_t(big.size())),
            rpc::RPC_S_CALL_FAILED);
  EXPECT_EQ(observer.With([&] { return observer.commands.size(); }), 0u);
  // Clears the broken connection so that the next call binds again.
  app.DropUplink();
  std::string max(10000, 'x');
  // Exactly 10000 bytes pass. That they are not a sensible record does not matter to the call's
  // status.
  EXPECT_EQ(app.SendRawCommand(1, reinterpret_cast<const uint8_t*>(max.data()), uint32_t(max.size())), 0u);

  rpc::SetMaxMediaBytes(1000);
  std::vector<uint8_t> frame(1001);
  EXPECT_EQ(app.SendMedia(frame.data(), uint32_t(frame.size()), 0), rpc::RPC_S_CALL_FAILED);
  // The limit is set for the whole process, so it must not stay at 1000 for later tests.
  rpc::SetMaxMediaBytes(0);
}

TEST(Uplink, SecondObjectServesNothing) {
  pentest::RecordingObserver a, b;
  CPenlarkUplinkImpl first(&a);
  {
    // The second object is created and destroyed while the first serves; neither step may take the
    // first one's socket away.
    CPenlarkUplinkImpl second(&b);
    EXPECT_FALSE(second.IsServing());
  }
  EXPECT_TRUE(first.IsServing());
  phoneapp::PhoneApp app;
  EXPECT_EQ(app.SendCommand(5, {}), 0u);
  EXPECT_EQ(a.With([&] { return a.commands.size(); }), 1u);
  EXPECT_EQ(b.With([&] { return b.commands.size(); }), 0u);
}

TEST(Uplink, DestructionWaitsForACommandInProgress) {
  pentest::RecordingObserver observer;
  // Makes the callback sleep for 200 ms after it has counted itself as started, which leaves time
  // to destroy the uplink in the middle of it.
  observer.blockMs = 200;
  auto uplink = std::make_unique<CPenlarkUplinkImpl>(&observer);
  std::thread client([] {
    phoneapp::PhoneApp app;
    app.SendCommand(8, {});
  });
  ASSERT_TRUE(observer.WaitFor([&] { return observer.started == 1; }));
  uplink.reset();  // waits for DataReceived to return, then stops
  // The command is recorded after the sleep, so finding it here shows that the destructor waited.
  EXPECT_EQ(observer.With([&] { return observer.commands.size(); }), 1u);
  client.join();
}

// Runs body in a child that has become the unprivileged user nobody; returns
// the child's exit status.
template <class F>
int asNobody(F body) {
  pid_t child = fork();
  if (child == 0) {
    // The groups have to go first: once the user is changed, the process may no longer change
    // them. This needs root; without it the child exits with 90.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  // 90 and 99 lie outside rawBind's results 0 to 2, so a failed setup or a killed child cannot
  // pass for an answer.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Connects and sends the bind frame by hand: 0 when the server closed the
// connection without answering, 1 when it answered, 2 when connect failed.
int rawBind() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = rpc::SocketPath(rpc::kRcseUplink);
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
  uint8_t frame[32] = {28, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  // The interface identifier fills bytes 12 to 27, with the version numbers behind it.
  std::memcpy(frame + 12, rpc::kRcseUplink.uuid, 16);
  frame[28] = 1;
  frame[30] = 1;
  // The server may have closed the connection already; MSG_NOSIGNAL makes the send fail then,
  // where SIGPIPE would end the test.
  send(fd, frame, sizeof frame, MSG_NOSIGNAL);
  uint8_t reply[12];
  ssize_t n = recv(fd, reply, sizeof reply, 0);
  close(fd);
  // A closed connection gives 0 and a reset one -1; both count as a refusal.
  return n > 0 ? 1 : 0;
}

TEST(Uplink, OtherUsersAreRefused) {
  pentest::RecordingObserver observer;
  CPenlarkUplinkImpl uplink(&observer);
  ASSERT_EQ(rawBind(), 1);  // our own user binds
  std::string folder = rpc::RuntimeFolder();
  std::string socket = rpc::SocketPath(rpc::kRcseUplink);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // The mask also covers the set-id and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // The folder keeps another user out...
  EXPECT_EQ(asNobody(rawBind), 2);
  // ...and with the file modes opened up, the credential check still does.
  ASSERT_EQ(chmod(rpc::RuntimeFolder().c_str(), 0755), 0);
  ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
  // mkdtemp creates the data root with access for its owner alone. Another user needs search
  // permission on each folder of the path, so the root is opened as well; otherwise connect would
  // fail and the credential check would not be reached.
  std::string root = pentest::g_root->path;
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  // 0, not 2: the connection is made this time and then closed without an answer.
  EXPECT_EQ(asNobody(rawBind), 0);
  ASSERT_EQ(chmod(rpc::RuntimeFolder().c_str(), 0750), 0);

  // The same policy, set to another user, refuses this process.
  rpc::SetAllowedPeer(12345, 12345);
  EXPECT_EQ(rawBind(), 0);
  rpc::ResetAllowedPeer();
  // The first rawBind was answered, yet no client counts as connected: binding alone does not do
  // that, it takes the connect call.
  EXPECT_EQ(observer.With([&] { return observer.connected; }), 0);
}

TEST(Uplink, ClientRefusesAListenerOfAnotherUser) {
  CPenlarkUplinkImpl uplink(nullptr);
  // The allowed peer applies to the client's side too: here the client turns down a server that
  // runs as the wrong user.
  rpc::SetAllowedPeer(12345, 12345);
  std::unique_ptr<rpc::Binding> b;
  EXPECT_EQ(rpc::Binding::Create(rpc::kRcseUplink, b), rpc::RPC_S_ACCESS_DENIED);
  rpc::ResetAllowedPeer();
  EXPECT_EQ(rpc::Binding::Create(rpc::kRcseUplink, b), 0u);
}

TEST(Uplink, WrongInterfaceVersionIsRefused) {
  CPenlarkUplinkImpl uplink(nullptr);
  rpc::InterfaceId newer = rpc::kRcseUplink;
  // A client that asks for a higher minor version than the one served is refused, even though the
  // major version matches.
  newer.minor = 2;
  std::unique_ptr<rpc::Binding> b;
  EXPECT_EQ(rpc::Binding::Create(newer, b), rpc::RPC_S_UNKNOWN_IF);
  rpc::InterfaceId other = rpc::kRcseUplink;
  // Flips a single bit of the identifier and keeps the name, so the refusal comes from the
  // identifier.
  other.uuid[15] ^= 1;
  EXPECT_EQ(rpc::Binding::Create(other, b), rpc::RPC_S_UNKNOWN_IF);
  EXPECT_EQ(b, nullptr);
}

TEST(Uplink, MalformedParametersAreRejected) {
  CPenlarkUplinkImpl uplink(nullptr);
  std::unique_ptr<rpc::Binding> b;
  ASSERT_EQ(rpc::Binding::Create(rpc::kRcseUplink, b), 0u);
  rpc::Writer w;  // the count of the bytes differs from the length parameter
  // Sends code 1, two bytes of data and a length of 3, which contradict each other.
  w.I32(1);
  w.Bytes("ab", 2);
  w.I32(3);
  std::vector<uint8_t> out;
  EXPECT_EQ(b->Call(rpc::kUplinkCommand, w, out), rpc::RPC_X_BAD_STUB_DATA);
  rpc::Writer none;
  // Rejected calls are answered with a status and do not close the connection, so the same binding
  // serves the calls that follow.
  EXPECT_EQ(b->Call(99, none, out), rpc::RPC_S_PROCNUM_OUT_OF_RANGE);
  // A context number that the server did not hand out to this connection.
  uint32_t bogus = 12345;
  EXPECT_EQ(rpc::CallDisconnect(*b, rpc::kUplinkDisconnect, bogus), rpc::RPC_X_SS_CONTEXT_MISMATCH);
  EXPECT_EQ(rpc::CallCommandSimple(*b, rpc::kUplinkCommandSimple, 3, u"secret"), 0u);
}

}  // namespace
