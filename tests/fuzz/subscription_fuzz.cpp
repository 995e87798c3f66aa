// fuzz-links: sipua sipstack
// fuzz-coverage: SIP/UA/Subscription*.cpp SIP/Stack/Dialog*.cpp
// Fuzzes the subscription state machine's readers on a loopback stack: the
// input's fields (split at 0x01) are the Subscription-State and Expires of
// the 2xx to a SUBSCRIBE, then the Subscription-State, Content-Type and body
// of a NOTIFY (a multipart list body when the type says so), the
// Subscription-State of a second NOTIFY and the Retry-After of a failure to
// the next SUBSCRIBE. The virtual clock then runs on for 120 s, so
// refreshes, retries and removals run too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/DialogManagerImpl.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPTransportLoopback.h"
#include "SIP/UA/Subscription.h"

namespace {

using namespace SIP;

class Sink : public SubscriptionListener {
 public:
  void onSubscribeSuccessful(Subscription*, MessagePtr&, MessagePtr&) override {}
  void onSubscribeFailed(Subscription*, MessagePtr&, MessagePtr&) override {}
  void onSubscriptionTerminated(Subscription*, MessagePtr&) override {}
  void onNotify(Subscription*, MessagePtr& notify) override {
    if (!notify) __builtin_trap();
  }
  void onRLSNotify(Subscription*, const Uri& entity, const SimpleMessage&) override { (void)entity.getUriText(); }
  void onRLMINotify(Subscription*, const SimpleMessage&) override {}
};

struct World {
  SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(1000000);
  SAL::SmartPtr<LoopbackNetwork> network;
  SAL::SmartPtr<SIPStack> stack;
  SAL::Host local{"10.0.0.1", 5060};
  SAL::Host peer{"10.0.0.2", 5060};
  std::vector<std::string> received;
  SAL::SmartPtr<SIPStackIdentity> identity;

  static SAL::SmartPtr<SIPTransport> make(void* context, int kind, int) {
    World* world = static_cast<World*>(context);
    SAL::SmartPtr<SIPTransport> transport;
    transport.attach(new SIPTransportLoopback(world->network.get(), kind, world->local));
    return transport;
  }

  World() {
    network.attach(new LoopbackNetwork);
    SAL::TimerManager* clock = timers.get();
    network->setClock([clock] { return clock->now(); });
    network->attachPeer(peer, [this](const LoopbackNetwork::Packet& p) { received.push_back(p.bytes.c_str()); });
    stack = SIPStackImpl::create(timers.get());
    SIPStackImpl* impl = dynamic_cast<SIPStackImpl*>(stack.get());
    impl->setTransportFactory(&World::make, this);
    impl->forceLocalAddress(local);
    stack->initializeTransport(5060, 1, 0, 0);
    stack->setProxy(SipUri("sip:10.0.0.2:5060"));
    identity = stack->createIdentity(SipUri("sip:alice@example.com"));
    identity->setRegistered(true);
  }
  ~World() { stack->quit(); }

  void inject(const std::string& text) {
    network->send(peer, local, 0, aString(text.data(), int(text.size())));
    network->deliverAll();
  }
  MessagePtr lastRequest() {
    for (size_t i = received.size(); i-- > 0;) {
      MessagePtr m(received[i].data(), int(received[i].size()));
      if (m && m->isRequest()) return m;
    }
    return MessagePtr(nullptr);
  }
  // The peer never answers, so the packets the timers send can wait.
  void run(int64_t ms) {
    timers->fireDueTimers(timers->now() + ms);
    network->deliverAll();
  }
};

std::string field(const std::vector<std::string>& fields, size_t i) { return i < fields.size() ? fields[i] : ""; }

// No CR or LF inside a header value.
std::string line(std::string value) {
  for (char& c : value)
    if (c == '\r' || c == '\n') c = ' ';
  return value;
}

std::string answer(const MessagePtr& request, int status, const std::string& extra) {
  std::string text = "SIP/2.0 " + std::to_string(status) + " X\r\n";
  for (int i = 0; i < request->getHeaderCount("Via"); ++i)
    text += std::string("Via: ") + request->getHeader("Via", i).c_str() + "\r\n";
  text += std::string("From: ") + request->getHeader("From").c_str() + "\r\n";
  std::string to = request->getHeader("To").c_str();
  if (to.find("tag=") == std::string::npos) to += ";tag=n1";
  text += "To: " + to + "\r\n";
  text += std::string("Call-ID: ") + request->getHeader("Call-ID").c_str() + "\r\n";
  text += std::string("CSeq: ") + request->getHeader("CSeq").c_str() + "\r\n";
  text += "Contact: <sip:n@10.0.0.2:5060>\r\n" + extra + "Content-Length: 0\r\n\r\n";
  return text;
}

std::string notify(const MessagePtr& subscribe, int cseq, const std::string& state, const std::string& type,
                   const std::string& body) {
  std::string to = subscribe->getHeader("To").c_str();
  if (to.find("tag=") == std::string::npos) to += ";tag=n1";
  std::string text = "NOTIFY sip:alice@10.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-f" +
                     std::to_string(cseq) + "\r\nFrom: " + to + "\r\nTo: " + subscribe->getHeader("From").c_str() +
                     "\r\nCall-ID: " + subscribe->getHeader("Call-ID").c_str() + "\r\nCSeq: " +
                     std::to_string(cseq) + " NOTIFY\r\nMax-Forwards: 70\r\nEvent: presence\r\n";
  if (!state.empty()) text += "Subscription-State: " + line(state) + "\r\n";
  if (!type.empty()) text += "Content-Type: " + line(type) + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 1)
      fields.emplace_back();
    else
      fields.back() += char(data[i]);
  }
  // The pure readers first.
  for (int state = 0; state <= 6; ++state) {
    bool terminated = false;
    const int target = SubscriptionManager::stateFromSubscriptionState(fields[0].c_str(), state, &terminated);
    if (target < 0 || target > 6) __builtin_trap();
  }
  (void)SubscriptionManager::isPendingSubscriptionState(fields[0].c_str());

  // One stack for every input (building one is the slow part); each input
  // gets its own manager and leaves no timers behind.
  static World& world = *new World;
  world.received.clear();
  // The network's log of every packet would grow with each input, and
  // libFuzzer would take the growth for a leak and look for one after each.
  world.network->clearLog();
  SAL::SmartPtr<SubscriptionManager> manager = SubscriptionManager::create(world.stack.get());
  SAL::SmartPtr<Sink> sink;
  sink.attach(new Sink);
  const bool rls = size & 1;
  SubscriptionPtr s = manager->Subscribe(world.identity, Uri("sip:bob@example.com"), "application/pidf+xml", "presence", rls, 600,
                                         sink.get(), false, nullptr);
  world.network->deliverAll();
  MessagePtr subscribe = world.lastRequest();
  if (subscribe) {
    std::string extra = "Expires: " + line(field(fields, 1)) + "\r\n";
    if (!field(fields, 0).empty()) extra += "Subscription-State: " + line(fields[0]) + "\r\n";
    world.inject(answer(subscribe, 200, extra));
    world.inject(notify(subscribe, 1, field(fields, 2), field(fields, 3), field(fields, 4)));
    world.inject(notify(subscribe, 2, field(fields, 5), "", ""));
    world.run(2000);
    MessagePtr next = world.lastRequest();
    if (next && next->getMethod().getName() == "SUBSCRIBE")
      world.inject(answer(next, 503, "Retry-After: " + line(field(fields, 6)) + "\r\n"));
  }
  world.run(120 * 1000);
  if (s && (s->getState() < 0 || s->getState() > 6)) __builtin_trap();
  manager->quit();
  world.run(100 * 1000);  // the dialogs' removal timers
  // quit sends nothing and leaves the dialogs of the records it drops to the
  // stack: they go here, so that every input starts from an empty stack.
  auto* dialogs = dynamic_cast<DialogManagerImpl*>(world.stack->getDialogManager().get());
  SAL::Array<DialogPtr> left;
  if (dialogs && dialogs->getStorageHandler()) dialogs->getStorageHandler()->getAllDialogs(left);
  for (int i = 0; i < left.size(); ++i) dialogs->removeDialog(left[i], 0);
  return 0;
}
