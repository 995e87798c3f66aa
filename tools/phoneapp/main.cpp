// rcse-phoneapp: a stand-in for the phone application. See tools/README.md.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Penlark/PenlarkLog.h"
#include "tools/phoneapp/PhoneApp.h"

namespace {

std::atomic<bool> g_stop{false};
// Sets a flag and nothing else, because a handler may interrupt code that holds the output or heap
// lock. The --stay loop looks at the flag.
void onSignal(int) { g_stop = true; }

// Lines read from standard input during --stay, not yet run. Never freed:
// the reading thread may outlive main.
struct StdinLines {
  // Guards both lines and ended, so that the main loop sees them in a consistent state.
  std::mutex lock;
  std::vector<std::string> lines;
  bool ended = false;  // end of file read: the lines above are the last
};
StdinLines* const g_stdin = new StdinLines;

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
    "  --stay              stay until SIGINT, SIGTERM or end of standard input; each\n"
    "                      line read meanwhile is run as more actions (words split\n"
    "                      on blanks, e.g. \"--command 8 23=id 6=/path\")\n"
    "Output: one line per event (\"EVENT <source> <kind> ...\") and per action\n"
    "(\"RESULT <action> status=<n>\"). Exit status 0, or 1 when an action failed.\n";

// Tells where the optional words of an action stop. A negative number such as "-5" has a single
// dash and still counts as a value.
bool isAction(const char* arg) { return std::strncmp(arg, "--", 2) == 0; }

void result(const char* action, uint32_t status) {
  std::printf("RESULT %s status=%u\n", action, status);
  // Flushed at once, because output to a pipe is buffered in blocks and a program waiting for the
  // line would not see it in time.
  std::fflush(stdout);
}

}  // namespace

// Exit status 2 means a usage error and 1 a failed action. Most failed actions are remembered in
// failed and the rest still run; a failed --serve ends the run of its arguments at once.
int main(int argc, char** argv) {
  phoneapp::PhoneApp app;
  bool oba = true;
  bool failed = false;
  // Held for the whole callback, so that the EVENT, STATE and NAME lines of one event are not
  // mixed with those of another when both servers deliver at once.
  std::mutex printLock;
  // Atomic because the serving threads read these flags while a line typed during --stay may
  // switch them on.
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
  // Writing to a socket whose other end has gone then fails with an error instead of ending the
  // program.
  signal(SIGPIPE, SIG_IGN);

  auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "rcse-phoneapp: %s\n", message.c_str());
    return 2;
  };
  // Accepts a word only when all of it is a number: "12" passes, while "12x" and an empty word do
  // not.
  auto number = [](const char* text, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return *text && end && *end == '\0';
  };
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Runs the options and actions of args (args[0] is the program's name);
  // -1 to go on, else the exit status of a usage error. Lines read during
  // --stay come back here.
  bool staying = false;
  // A std::function, so that the lambda can call itself for the lines read during --stay.
  std::function<int(const std::vector<std::string>&)> run;
  run = [&](const std::vector<std::string>& args) -> int {
    const int argc = int(args.size());
    std::vector<const char*> argvList;
    for (const std::string& a : args) argvList.push_back(a.c_str());
    const char* const* argv = argvList.data();
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      // Takes the following word and moves i past it, or gives null when none is left. It does not
      // look at dashes, so "--simple 5 --x" sends "--x" as the text.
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
        // Read when --serve runs, so it has no effect on servers that were started before it.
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
        // Takes words as fields up to the next one that begins with "--". ParseField names the
        // faulty word in error, and in that case nothing is sent.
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
        // Each byte becomes one 16-bit unit. The cast to unsigned char keeps a byte such as 0xE9
        // at 0x00E9; where char is signed it would otherwise widen to 0xFFE9.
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
        // EXTRA is optional: the next word is taken for it unless it starts an action, and then it
        // must be a number. Without it extra stays 0.
        if (i + 1 < argc && !isAction(argv[i + 1]) && !number(argv[++i], extra)) return fail("bad EXTRA");
        std::vector<uint8_t> frame(static_cast<size_t>(size));
        uint32_t status = 0;
        // Stops at the first frame that fails, so the one RESULT line carries that status. A count
        // of 0 sends nothing and reports 0.
        for (long k = 0; k < count && status == 0; ++k) {
          // Fills the frame with a rising pattern shifted by the frame number: frame 0 starts 0,
          // 1, 2 and frame 1 starts 1, 2, 3, wrapping after 255. Successive frames therefore
          // differ and can be told apart on the other side.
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
        // Counts the events received so far as well, so the wait returns at once when enough have
        // already arrived. A time-out marks the run as failed, but the next actions still run.
        bool ok = app.WaitForEvents(size_t(n), int(ms));
        result("wait-events", ok ? 0 : 1);
        failed |= !ok;
      } else if (arg == "--stay") {
        // Without this a typed "--stay" would start a second reader on the same input and nest
        // another loop inside this one.
        if (staying) continue;  // a line of the input asking again
        staying = true;
        // Standard input on a helper thread: each line is handed over as more
        // actions; end on a signal or EOF.
        std::thread([] {
          std::string pending;
          char buf[256];
          ssize_t n = 0;
          while ((n = read(0, buf, sizeof buf)) > 0) {
            // A read may end in the middle of a line or bring several, so the bytes are collected
            // and cut at each line break; the unfinished rest waits for the next read.
            pending.append(buf, size_t(n));
            size_t end = 0;
            while ((end = pending.find('\n')) != std::string::npos) {
              std::lock_guard<std::mutex> hold(g_stdin->lock);
              g_stdin->lines.push_back(pending.substr(0, end));
              pending.erase(0, end + 1);
            }
          }
          std::lock_guard<std::mutex> hold(g_stdin->lock);
          // A last line without a line break is still handed over. It is added under the same lock
          // that sets ended, so ended is not seen without it.
          if (!pending.empty()) g_stdin->lines.push_back(pending);
          g_stdin->ended = true;
        }).detach();
        // A signal ends at once; the end of the input after its last lines ran.
        while (!g_stop) {
          std::vector<std::string> ready;
          bool ended = false;
          {
            std::lock_guard<std::mutex> hold(g_stdin->lock);
            // Swapping empties the shared list in one step, and the lines then run without the
            // lock, so a long action does not hold up the reader.
            ready.swap(g_stdin->lines);
            ended = g_stdin->ended;
          }
          for (const std::string& line : ready) {
            std::vector<std::string> words{"rcse-phoneapp"};
            size_t at = 0;
            // Splits on blanks with no quoting, so a value holding a space becomes two words. For
            // the last word end is npos, and a search from there finds nothing, which ends the
            // loop.
            while ((at = line.find_first_not_of(" \t\r", at)) != std::string::npos) {
              const size_t end = line.find_first_of(" \t\r", at);
              words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
              at = end;
            }
            // A blank line leaves just the program name in words and is skipped.
            if (words.size() > 1 && run(words) >= 0) failed = true;  // a usage error: said, and go on
          }
          // ended was read together with the swap, so an empty list at that moment means no more
          // lines can come. When lines did arrive, they run first and the next round leaves the
          // loop.
          if (ready.empty() && ended) break;
          // Sleeps just when there was nothing to do, which bounds the delay for new input or a
          // signal to about 20 ms.
          if (ready.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      } else {
        return fail("unknown argument: " + arg + " (see --help)");
      }
    }
    return -1;
  };
  std::vector<std::string> args(argv, argv + argc);
  const int usage = run(args);
  if (usage >= 0) return usage;
  // Stops the servers while printLock and the flags still exist. They are declared after app, so
  // they are destroyed before it, and the event callback refers to them.
  app.StopDownlinks();
  return failed ? 1 : 0;
}
