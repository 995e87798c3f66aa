// Client A (sip:+15550001@rcs.test) with one-to-one chat, in a process of
// its own that a test kills: it accepts messages for B and then waits to be
// killed, so the durability test can see what survives a SIGKILL.
//
//   chat_offline_driver <sink port> <queued> <in flight>
//
// The data root is $RCSE_DATA_ROOT. <queued> messages are written while
// offline queuing is on (they wait for a registration); <in flight> more go
// to their chat session at once, and their INVITEs leave towards UDP port
// <sink port> on 127.0.0.1, where nobody answers. The message i has the body
// "m<i>". Printed, one per line: "id <message id>" per message in order,
// then "ready". Exit code 1 when the client could not be set up.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <sink port> <queued> <in flight>\n", argv[0]);
    return 1;
  }
  const int sinkPort = std::atoi(argv[1]);
  const int queued = std::atoi(argv[2]);
  const int inFlight = std::atoi(argv[3]);
  SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
  SAL::ConfigurationStore::setInt("autAccept", 1);

  SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(1000000);
  SAL::SmartPtr<SIP::SIPClient> client = SIP::SIPClientImpl::create("001010000000001", timers.get());
  SAL::SmartPtr<SIP::SIPStack> stack = client ? client->getStack() : nullptr;
  if (!stack || !stack->initializeTransport(0, 5, 0, 0)) return 1;
  stack->forceLocalAddress(SAL::Host("127.0.0.1", stack->getLocalPort()));
  // INVITEs leave towards a port where nobody answers: they stay in flight.
  if (!stack->setProxy(SIP::SipUri(SAL::aString::formatted("sip:127.0.0.1:%d", sinkPort)))) return 1;
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = stack->createIdentity(SIP::SipUri("sip:+15550001@rcs.test"));
  identity->setRegistered(true);
  stack->setDefaultIdentityUri(identity->getUri());
  client->setIdentity(identity);
  SAL::SmartPtr<SIP::MSRPDialogManager> manager;
  SIP::MSRPDialogManager::create(manager, stack.get(), nullptr, identity.get());
  SAL::SmartPtr<RCS::ChatImpl> chat;
  RCS::ChatImpl::create(chat, client.get(), manager.get(), nullptr);
  if (!chat) return 1;

  for (int i = 0; i < queued + inFlight; ++i) {
    // The queued ones wait for the registration (the client is not
    // registered); the others go to their session anyway.
    SAL::ConfigurationStore::setInt("RCS.Chat.QueueOffline", i < queued ? 1 : 0);
    SIP::SimpleMessage message;
    message.setHeader("Content-Type", "text/plain");
    message.setBody(SAL::aString(("m" + std::to_string(i)).c_str()), true);
    SAL::aString id;
    uint32_t disposition = 0;
    chat->sendMessage(id, SIP::SipUri("sip:+15550002@rcs.test"), message, nullptr, &disposition, nullptr);
    std::printf("id %s\n", id.c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Killed here, with everything still held.
  for (;;) pause();
}
