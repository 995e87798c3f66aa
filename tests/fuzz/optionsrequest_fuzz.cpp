// fuzz-links: client
// The options manager on arbitrary feature parameters: the input's lines are
// an Accept-Contact value, the parameters of a Contact, a Content-Type and a
// User-Agent of an incoming OPTIONS, which the stack hands to the options
// manager; the same texts also go through the tag parser, the normalisation
// and the composition of a feature-parameter text directly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Enablers/Client/impl/CapabilityManagers.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "tests/fuzz/FuzzStack.h"

namespace {

using namespace SIP;

class Sink : public RCS::OptionsListener {
 public:
  void onServiceDiscovery(const Uri&, const SAL::Array<aString>&, int64_t) override {}
  void onServiceDiscoveryFailed(const Uri&, int32_t, int64_t) override {}
};

struct World : fuzzsupport::FuzzStack {
  SAL::SmartPtr<RCS::OptionsManagerImpl> options;
  SAL::SmartPtr<Sink> sink;

  World() {
    SAL::SmartPtr<SIPStackIdentity> identity = stack->createIdentity(SipUri("sip:+15550002@example.com"));
    identity->setRegistered(true);
    stack->setDefaultIdentityUri(SipUri("sip:+15550002@example.com"));
    options.attach(new RCS::OptionsManagerImpl(stack.get()));
    options->setIdentity(identity);
    sink.attach(new Sink);
    options->setHandler(sink.get());
  }
};

std::string clean(const std::string& value) {
  std::string out;
  for (char c : value)
    if (c != '\r' && c != '\n' && c != 0) out += c;
  return out.substr(0, 400);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;  // lives for the whole run
  static int counter = 0;
  if (size > 4096) return 0;
  std::vector<std::string> lines(4);
  size_t line = 0;
  for (size_t i = 0; i < size && line < lines.size(); ++i) {
    if (data[i] == '\n')
      ++line;
    else
      lines[line] += char(data[i]);
  }
  for (auto& l : lines) l = clean(l);

  SAL::Array<aString> tags;
  RCS::OptionsManagerImpl::parseFeatureParameters(aString(lines[0].c_str()), tags);
  RCS::OptionsManagerImpl::parseContactParameters(aString(lines[1].c_str()), tags);
  for (aString& tag : tags) tag = RCS::OptionsManagerImpl::normalizeTag(tag);
  RCS::OptionsManagerImpl::combineFeatureTags(tags);
  world->options->capsFromTags(tags);

  const std::string callId = "fuzz-" + std::to_string(++counter);
  std::string request = "OPTIONS sip:+15550002@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" +
                        callId + "\r\nFrom: <sip:+15550001@example.com>;tag=b1\r\nTo: <sip:+15550002@example.com>\r\n"
                        "Call-ID: " + callId + "\r\nCSeq: 1 OPTIONS\r\n";
  if (!lines[0].empty()) request += "Accept-Contact: " + lines[0] + "\r\n";
  if (!lines[1].empty()) request += "Contact: <sip:+15550001@127.0.0.1:5070>" + lines[1] + "\r\n";
  if (!lines[2].empty()) request += "Content-Type: " + lines[2] + "\r\n";
  if (!lines[3].empty()) request += "User-Agent: " + lines[3] + "\r\n";
  request += "Content-Length: 0\r\n\r\n";
  world->udp->handleDatagram(SAL::Host("127.0.0.1", 5070), request.c_str(), int(request.size()));
  world->timers->fireDueTimers(1000000 + int64_t(counter) * 64000);
  return 0;
}
