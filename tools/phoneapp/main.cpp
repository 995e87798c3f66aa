// rcse-phoneapp: a stand-in for the phone application. See tools/README.md.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Penlark/PenlarkLog.h"
#include "tools/phoneapp/PhoneApp.h"

namespace {

std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

const char kUsage[] =
    "usage: rcse-phoneapp [OPTION...] [ACTION...]\n"
    "Options (before the actions):\n"
    "  --installed ID      answer IsAppInstalled with 1 for ID (repeatable)\n"
    "  --reject STATUS     answer downlink commands with STATUS instead of 0\n"
    "  --no-oba            do not serve RcseObaDownlink\n"
    "  --log               print the bridge layer's own messages on stderr\n"
    "  --watch-state       also print one line per state event of the application\n"
    "                      (\"STATE provisioning\", \"STATE registered (Wi-Fi, connected)\", ...)\n"
    "  --names             also print one line a person reads per chat, capability, file,\n"
    "                      group chat and location event\n"
    "                      (\"NAME 53 message-received from +491701110001: \\\"hello\\\"\", ...)\n"
    "Actions, run in order:\n"
    "  --serve             serve RcseDownlink and RcseObaDownlink; print each event\n"
    "  --connect           open the uplink context (RcseUplinkConnect)\n"
    "  --disconnect        close it (RcseUplinkDisconnect)\n"
    "  --foreground        RcseUplinkForeground\n"
    "  --background        RcseUplinkBackground\n"
    "  --command CODE [FIELD=VALUE...]   send one command (RcseUplinkCommand);\n"
    "                      FIELD is 2..25; a list is FIELD=@item,item,...\n"
    "  --simple CODE TEXT  RcseUplinkCommandSimple\n"
    "  --frames COUNT SIZE [EXTRA]       send COUNT camera frames of SIZE bytes\n"
    "  --sleep MS          wait MS milliseconds\n"
    "  --wait-events N [MS]  wait until N events were received (default 10000 ms)\n"
    "  --stay              stay until SIGINT, SIGTERM or end of standard input\n"
    "Output: one line per event (\"EVENT <source> <kind> ...\") and per action\n"
    "(\"RESULT <action> status=<n>\"). Exit status 0, or 1 when an action failed.\n";

bool isAction(const char* arg) { return std::strncmp(arg, "--", 2) == 0; }

void result(const char* action, uint32_t status) {
  std::printf("RESULT %s status=%u\n", action, status);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  phoneapp::PhoneApp app;
  bool oba = true;
  bool failed = false;
  std::mutex printLock;
  std::atomic<bool> watchState{false};
  std::atomic<bool> names{false};
  app.SetEventCallback([&](const phoneapp::Event& event) {
    std::lock_guard<std::mutex> lock(printLock);
    std::printf("EVENT %s\n", event.Format().c_str());
    if (watchState && event.source == "app") {
      const std::string state = event.StateText();
      if (!state.empty()) std::printf("STATE %s\n", state.c_str());
    }
    if (names && event.source == "app") {
      const std::string name = event.NameText();
      if (!name.empty()) std::printf("NAME %s\n", name.c_str());
    }
    std::fflush(stdout);
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "rcse-phoneapp: %s\n", message.c_str());
    return 2;
  };
  auto number = [](const char* text, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return *text && end && *end == '\0';
  };
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&](const char* what) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)what;
      return argv[++i];
    };
    long n = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--watch-state") {
      watchState = true;
    } else if (arg == "--names") {
      names = true;
    } else if (arg == "--installed") {
      const char* id = next("ID");
      if (!id) return fail("--installed needs an id");
      app.SetInstalled(id, true);
    } else if (arg == "--reject") {
      const char* s = next("STATUS");
      if (!s || !number(s, n)) return fail("--reject needs a status");
      app.SetCommandStatus(uint32_t(n));
    } else if (arg == "--no-oba") {
      oba = false;
    } else if (arg == "--log") {
      penlark::log::SetEnabled(true);
    } else if (arg == "--serve") {
      bool ok = app.StartDownlinks(true, oba);
      result("serve", ok ? 0 : 1);
      if (!ok) return 1;
    } else if (arg == "--connect") {
      uint32_t s = app.ConnectUplink(0);
      result("connect", s);
      failed |= s != 0;
    } else if (arg == "--disconnect") {
      uint32_t s = app.DisconnectUplink();
      result("disconnect", s);
      failed |= s != 0;
    } else if (arg == "--foreground") {
      uint32_t s = app.Foreground();
      result("foreground", s);
      failed |= s != 0;
    } else if (arg == "--background") {
      uint32_t s = app.Background();
      result("background", s);
      failed |= s != 0;
    } else if (arg == "--command") {
      const char* code = next("CODE");
      if (!code || !number(code, n)) return fail("--command needs a code");
      phoneapp::Fields fields;
      std::string error;
      while (i + 1 < argc && !isAction(argv[i + 1]))
        if (!phoneapp::ParseField(argv[++i], fields, error)) return fail(error);
      uint32_t s = app.SendCommand(int32_t(n), fields);
      result("command", s);
      failed |= s != 0;
    } else if (arg == "--simple") {
      const char* code = next("CODE");
      const char* text = next("TEXT");
      if (!code || !text || !number(code, n)) return fail("--simple needs a code and a text");
      std::u16string wide;
      for (const char* p = text; *p; ++p) wide.push_back(char16_t(static_cast<unsigned char>(*p)));
      uint32_t s = app.SendCommandSimple(int32_t(n), wide);
      result("simple", s);
      failed |= s != 0;
    } else if (arg == "--frames") {
      long count = 0, size = 0, extra = 0;
      const char* c = next("COUNT");
      const char* s = next("SIZE");
      if (!c || !s || !number(c, count) || !number(s, size) || count < 0 || size < 0)
        return fail("--frames needs a count and a size");
      if (i + 1 < argc && !isAction(argv[i + 1]) && !number(argv[++i], extra)) return fail("bad EXTRA");
      std::vector<uint8_t> frame(static_cast<size_t>(size));
      uint32_t status = 0;
      for (long k = 0; k < count && status == 0; ++k) {
        for (size_t b = 0; b < frame.size(); ++b) frame[b] = uint8_t(b + k);
        status = app.SendMedia(frame.data(), uint32_t(frame.size()), int32_t(extra));
      }
      result("frames", status);
      failed |= status != 0;
    } else if (arg == "--sleep") {
      const char* ms = next("MS");
      if (!ms || !number(ms, n)) return fail("--sleep needs milliseconds");
      std::this_thread::sleep_for(std::chrono::milliseconds(n));
    } else if (arg == "--wait-events") {
      const char* count = next("N");
      if (!count || !number(count, n)) return fail("--wait-events needs a count");
      long ms = 10000;
      if (i + 1 < argc && !isAction(argv[i + 1]) && !number(argv[++i], ms)) return fail("bad MS");
      bool ok = app.WaitForEvents(size_t(n), int(ms));
      result("wait-events", ok ? 0 : 1);
      failed |= !ok;
    } else if (arg == "--stay") {
      // Watch standard input on a helper thread; end on a signal or EOF.
      std::thread([] {
        char buf[256];
        while (read(0, buf, sizeof buf) > 0) {
        }
        g_stop = true;
      }).detach();
      while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      return fail("unknown argument: " + arg + " (see --help)");
    }
  }
  app.StopDownlinks();
  return failed ? 1 : 0;
}
