// fuzz-links: msrp
// Fuzzes what an MSRP chat session does with the frames that arrive: the
// input is a byte stream cut into MSRP messages as the transport cuts it;
// every message that parses goes to the session (chunks placed by their
// Byte-Range, limits, reports, responses, CPIM and is-composing bodies).
// The session has no dialog and no transport, so nothing leaves it; what is
// checked is that no input reads or writes outside its bytes, leaks, or
// leaves more incomplete messages than the session keeps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Enablers/MSRP/MSRPChatSession.h"
#include "SAL/Log/Logger.h"
#include "SAL/Utils/ConfigurationStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    SAL::Logger::shutdown();  // no log output while fuzzing
    // Small limits, so that inputs reach them.
    SAL::ConfigurationStore::setString("MSRP.Chat.MaxMessageSize", "4096");
    return true;
  }();
  (void)ready;
  if (size < 1 || size > 65536) return 0;
  const bool group = (data[0] & 1) != 0;
  SIP::MSRPChatSession::Parameters parameters;
  if (group) parameters.setAt(SAL::aString("GroupChat"), SAL::aString("1"));
  SAL::SmartPtr<SIP::MSRPChatSession> session;
  SIP::MSRPChatSession::create(session, nullptr, 0, 0, parameters);
  std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!stream.empty()) {
    bool corrupt = false;
    const int n = SIP::MSRPMessage::getNextMessagePos(stream.data(), int(stream.size()), &corrupt);
    if (n <= 0 || corrupt) break;
    SIP::MSRPMessage message;
    if (message.parse(stream.data(), n)) session->onMessage(message);
    stream.erase(0, size_t(n));
  }
  if (session->getIncompleteMessageCount() > SIP::MSRPChatSession::kMaxIncompleteMessages) abort();
  session->quit();
  return 0;
}
