// fuzz-links: sipstack
// Fuzzes the receive path of the SIP stack: every input is one datagram that
// the UDP transport parses and dispatches into the transaction manager
// (matching, server transactions, unclaimed-request answers, ACKs of stray
// responses). Answers are written but never leave the process, and the
// virtual clock then moves on so that every transaction of the input ends.
#include <cstddef>
#include <cstdint>

#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "tests/fuzz/FuzzStack.h"

namespace {

using namespace SIP;

struct World : fuzzsupport::FuzzStack {
  World() {
    stack->createIdentity(SipUri("sip:alice@example.com"))->setRegistered(true);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;  // lives for the whole run
  if (size > 32768) return 0;
  world->udp->handleDatagram(SAL::Host("127.0.0.1", 5070), reinterpret_cast<const char*>(data), int(size));
  world->network->deliverAll();
  world->timers->fireDueTimers(world->timers->now() + 40000);
  world->network->deliverAll();
  world->network->clearLog();  // the run keeps no history of its packets
  return 0;
}
