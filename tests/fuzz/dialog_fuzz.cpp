// fuzz-links: sipstack
// fuzz-coverage: SIP/Stack/Dialog*.cpp SIP/Stack/Transaction*.cpp
// Fuzzes the dialog layer's readers of session-timer and PRACK values: the
// input's lines are the Session-Expires and Min-SE of an incoming INVITE,
// the RAck of a PRACK in its dialog, and the Session-Expires and Min-SE of a
// 200 and a 422 to an INVITE the stack sends, and the status a refresh the
// stack sends is answered with. The virtual clock then runs timer by timer,
// so refreshes, expiries and retries run too. The stack is built once; each
// input ends every dialog it made and runs the clock until no timer is left,
// so every input finds the stack in the same state and replays the same way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"
#include "SIP/Stack/DialogManagerImpl.h"
#include "SIP/Stack/SIPStack.h"
#include "tests/fuzz/FuzzStack.h"
#include "tests/fuzz/PlainSchedule.h"

namespace {

using namespace SIP;


// Takes every incoming dialog and accepts it.
class Taker : public DialogHandler {
 public:
  explicit Taker(DialogManager* manager) : m_manager(manager) {}
  bool onDialogStart(MessagePtr& request, DialogPtr dialog) override {
    (void)request;
    dialog->setReliableProvisional(true);
    m_manager->acceptDialog(dialog, 183);
    m_manager->acceptDialog(dialog, 200);
    return true;
  }

 private:
  DialogManager* m_manager;
};

// The peer's side of the requests the stack sends in its dialogs (BYE,
// refreshes): the responses are sent between timer steps, so each request
// is retransmitted once at most instead of until its time-out. A BYE gets
// 200; a refresh the status of the input's seventh line when it has one
// (otherwise it times out). Counts, per Call-ID, the refreshes answered and
// whether a BYE was sent.
class Answerer : public SipMessageListener {
 public:
  void onSipMessage(const MessagePtr& message, bool received) override {
    if (received || !message->isRequest()) return;
    const int method = message->getMethod().getCode();
    if (method == Method::ACK) return;
    const int status = method == Method::BYE ? 200 : m_refreshStatus;
    if (status < 200 || status > 699) return;
    if (method == Method::BYE) {
      m_ended[message->getCallID().c_str()] = kShownRefreshes;
    } else if (message->getHeader("To").find(";tag=") >= 0) {
      ++m_ended[message->getCallID().c_str()];
    }
    m_responses.push_back("SIP/2.0 " + std::to_string(status) + " X\r\nVia: " +
                          std::string(message->getHeader("Via").c_str()) + "\r\nFrom: " + message->getFrom().c_str() +
                          "\r\nTo: " + message->getHeader("To").c_str() + "\r\nCall-ID: " +
                          message->getCallID().c_str() + "\r\nCSeq: " + message->getCSeq().c_str() +
                          "\r\nContent-Length: 0\r\n\r\n");
  }
  void setRefreshStatus(int status) { m_refreshStatus = status; }
  // Whether the dialog of the Call-ID was refreshed often enough to show
  // what its refreshes do, or was ended.
  bool shown(const std::string& callId) const {
    auto found = m_ended.find(callId);
    return found != m_ended.end() && found->second >= kShownRefreshes;
  }
  static constexpr int kShownRefreshes = 2;
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(m_responses);
    return out;
  }
  // At the end of an input: what it allocated is freed before it ends, or
  // the fuzzer takes the input for a leak and checks it again.
  void forget() {
    std::vector<std::string>().swap(m_responses);
    m_ended.clear();
  }

 private:
  int m_refreshStatus = 0;
  std::vector<std::string> m_responses;
  std::map<std::string, int> m_ended;  // answered refreshes, kShownRefreshes once a BYE was sent
};

// Set before the stack is built.
struct Settings {
  Settings() {
    // Requests nobody answers are sent again once or twice before their
    // time-out (after 8 or 16 s, then 16 s later) rather than up to ten times.
    SAL::ConfigurationStore::setInt("SIP.Transport.TimerA", 8000);
    SAL::ConfigurationStore::setInt("SIP.Transport.TimerE", 8000);
    SAL::ConfigurationStore::setInt("SIP.Transport.T2", 16000);
    // The message rate is measured on the real clock: over its usual 30 s
    // window it would count the messages of the last thousands of inputs
    // (a list that grows, and an input that runs differently from one time
    // to the next). A negative window keeps the last message only.
    SAL::ConfigurationStore::setInt("SIP.Transport.MessageWindow", -1);
  }
};

struct World : Settings, fuzzsupport::FuzzStack {
  SAL::SmartPtr<DialogManager> manager;
  SAL::SmartPtr<DialogStorage> storage;
  SAL::SmartPtr<Taker> taker;
  SAL::SmartPtr<Answerer> answerer;
  SAL::SmartPtr<SIPStackIdentity> identity;

  World() {
    identity = stack->createIdentity(SipUri("sip:alice@example.com"));
    identity->setRegistered(true);
    manager = stack->getDialogManager();
    storage = dynamic_cast<DialogManagerImpl*>(manager.get())->getStorageHandler();
    taker.attach(new Taker(manager.get()));
    manager->addHandler(taker.get(), false);
    answerer.attach(new Answerer);
    stack->setSipMessageListener(answerer.get());
  }

  void receive(const std::string& text) {
    udp->handleDatagram(SAL::Host("127.0.0.1", 5070), text.c_str(), int(text.size()));
  }

  // Runs the clock to the next timer at a time (a second at least) until
  // `end` or no timer is left, at most `steps` times, and answers what the
  // stack sent meanwhile. A dialog of `watched` is left once it showed what
  // its refreshes do (see Answerer::shown), and the clock stops when none of
  // them is still up.
  void runClock(int64_t end, int steps, const std::vector<DialogPtr>& watched = {}) {
    for (int i = 0; i < steps && timers->now() < end; ++i) {
      if (!watched.empty()) {
        bool up = false;
        for (const DialogPtr& dialog : watched) {
          if (!dialog->isTerminated() && answerer->shown(dialog->getCallId().c_str()))
            manager->leaveDialog(dialog, 0, nullptr, 0);
          up = up || !dialog->isTerminated();
        }
        if (!up) break;
      }
      const uint32_t next = timers->getNextEventTimeout();
      if (next == 0) break;
      timers->fireDueTimers(std::min<int64_t>(end, timers->now() + next));
      for (const std::string& response : answerer->take()) receive(response);
      network->deliverAll();
    }
  }
};

std::string clean(const std::string& value) {
  std::string out;
  for (char c : value)
    if (c != '\r' && c != '\n' && c != 0) out += c;
  return out.substr(0, 200);
}

}  // namespace

// Every input runs a few dozen messages through the whole stack, each with
// many small allocations: ASan's defaults (4 KB fill of every allocation,
// 30-frame allocation stacks, a 256 MB quarantine) would cost more than the
// stack itself. An input allocates about 100 KB in some 1,300 blocks and
// frees them all before it ends, so a 2 MB quarantine keeps what an input
// frees poisoned for the rest of that input and for the next ten or more. A
// larger one only hands back blocks that have long left the caches: with
// 32 MB the target ran about a third slower.
// Nor does a report here record where each block was allocated and freed:
// taking and storing those stacks for every allocation cost about a tenth of
// the run. A finding keeps its input, and the input run again with
// ASAN_OPTIONS=malloc_context_size=30 (it wins over these defaults) gives the
// report with both stacks.
extern "C" const char* __asan_default_options() {
  return "max_malloc_fill_size=0:malloc_context_size=0:quarantine_size_mb=2";
}

// The plain schedule is this target's default (tests/fuzz/PlainSchedule.h):
// with the entropic one, a run resumed from a corpus kept some 8,000 rare
// features, each run's two thousand features each scanned the whole list,
// and the target ran at half speed; started from nothing, the plain one
// reached as much coverage in three minutes as the entropic one.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzsupport::preferPlainSchedule(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;  // lives for the whole run
  if (size > 4096) return 0;
  std::vector<std::string> lines(7);
  size_t line = 0;
  for (size_t i = 0; i < size && line < lines.size(); ++i) {
    if (data[i] == '\n') ++line;
    else lines[line] += char(data[i]);
  }
  for (auto& l : lines) l = clean(l);
  // Tags and Call-IDs come from the generator, the first CSeq of a dialog
  // the stack starts from the clock (its time in ms modulo 65536): the
  // generator is seeded and the clock (with no timer left) moved on to the
  // next multiple of 65536 ms, so they are the same for every input.
  SAL::Math::seed(1);
  world->timers->fireDueTimers((world->timers->now() / 65536 + 1) * 65536);
  world->answerer->setRefreshStatus(lines[6].empty() ? 0 : atoi(lines[6].c_str()));
  // Each input leaves nothing behind, so one Call-ID serves them all.
  const std::string callId = "fuzz-1";
  const std::string invite = "INVITE sip:alice@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" +
                             callId + "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\n"
                             "Call-ID: " + callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@127.0.0.1:5070>\r\n"
                             "Supported: timer, 100rel\r\nSession-Expires: " + lines[0] + "\r\nMin-SE: " + lines[1] +
                             "\r\nContent-Length: 0\r\n\r\n";
  world->receive(invite);
  DialogManager* manager = world->manager.get();
  DialogPtr dialog = manager->getDialog(aString(callId.c_str()));
  const std::string localTag = dialog ? dialog->getLocalTag().c_str() : "x";
  const std::string prack = "PRACK sip:alice@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKp" +
                            callId + "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>;tag=" +
                            localTag + "\r\nCall-ID: " + callId + "\r\nCSeq: 2 PRACK\r\nRAck: " + lines[2] +
                            "\r\nContent-Length: 0\r\n\r\n";
  world->receive(prack);
  // The 200 goes out once more (T1), then its ACK ends the retransmissions.
  world->timers->fireDueTimers(world->timers->now() + 600);
  const std::string ack = "ACK sip:alice@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKa" +
                          callId + "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>;tag=" +
                          localTag + "\r\nCall-ID: " + callId + "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n";
  world->receive(ack);

  // An outgoing INVITE answered 422 and then 200 with the fuzzed values.
  DialogPtr out;
  MessagePtr request =
      manager->createOutDialog(world->identity, Method::INVITE, SipUri("sip:bob@example.com"), nullptr, out, nullptr, 0);
  if (request && out) {
    manager->setSessionExpires(out, request, 1000, -1);
    manager->send(request);
    for (int status : {422, 200}) {
      MessagePtr sent = out->getInitialRequest();
      if (!sent) break;
      const std::string response = "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " +
                                   std::string(sent->getHeader("Via").c_str()) + "\r\nFrom: " +
                                   sent->getFrom().c_str() + "\r\nTo: " + sent->getHeader("To").c_str() +
                                   ";tag=f1\r\nCall-ID: " + sent->getCallID().c_str() + "\r\nCSeq: " +
                                   sent->getCSeq().c_str() + "\r\nContact: <sip:bob@127.0.0.1:5070>\r\n"
                                   "Session-Expires: " + lines[3] + "\r\nMin-SE: " + lines[status == 422 ? 4 : 5] +
                                   "\r\nContent-Length: 0\r\n\r\n";
      world->receive(response);
    }
  }
  world->network->deliverAll();
  // The clock runs timer by timer, and the requests sent meanwhile are
  // answered. A refresh or two show what a refresh does: later timers only
  // repeat them, so a dialog is left once it was refreshed twice (the
  // answers to refreshes carry no Session-Expires, so a dialog is refreshed
  // the same way each time; the ten or so refreshes the step bound alone let
  // through made such inputs three to four times as slow as the rest).
  std::vector<DialogPtr> watched;
  for (const DialogPtr& made : {dialog, out})
    if (made && !made->isTerminated()) watched.push_back(made);
  world->runClock(world->timers->now() + 4000000, 24, watched);
  // What is still up is left (a BYE, answered, or a CANCEL), and the clock
  // runs until no timer is left: the next input finds the stack as this one
  // did.
  SAL::Array<DialogPtr> dialogs;
  world->storage->getAllDialogs(dialogs);
  for (int i = 0; i < dialogs.size(); ++i)
    if (dialogs[i]->getState() != SIPDialog::dialogTerminated) manager->leaveDialog(dialogs[i], 0, nullptr, 0);
  dialogs.removeAll();
  world->runClock(INT64_MAX, 1000);
  world->storage->getAllDialogs(dialogs);
  if (dialogs.size() != 0 || world->timers->getTimerCount() != 0) {
    fprintf(stderr, "%d dialogs and %d timers outlive the input\n", int(dialogs.size()),
            int(world->timers->getTimerCount()));
    abort();
  }
  world->answerer->forget();
  world->network->clearLog();
  return 0;
}
