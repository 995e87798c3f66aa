// The client that idlememory_bench measures: the stack and the client with
// their default configuration, provisioned with digest credentials of
// alice@test.local and a P-CSCF on loopback, signed in over UDP and then
// left idle (no media, no other service). Prints "registered <expires>" once
// the registration succeeded, "failed <reason>" when sign-in failed; SIGTERM
// or SIGINT sign it out and end it.
//
//   idle_client <P-CSCF port> <folder for the provisioning file> [password]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace {

std::atomic<bool> g_stop{false};

class Handler : public ClientHandler {
 public:
  void onClientStateChange(int32_t, int32_t) override {}
  void onRegistrationSuccessful(int32_t expires, int32_t) override {
    std::printf("registered %d\n", int(expires));
    std::fflush(stdout);
  }
  void onSignInFailed(int32_t, int32_t reason, const SIP::SimpleMessage&) override {
    std::printf("failed %d\n", int(reason));
    std::fflush(stdout);
  }
  bool onAutoconfigMessage(const SAL::aString&, const SAL::aString&, uint32_t) override { return true; }
  int32_t ensureNetworkAccess(const SAL::aString&, int32_t) override { return 1; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <P-CSCF port> <folder> [password]\n", argv[0]);
    return 2;
  }
  const std::string port = argv[1];
  const std::string document = std::string(argv[2]) + "/provisioning.xml";
  const std::string password = argc > 3 ? argv[3] : "s3cret";
  std::ofstream(document)
      << "<?xml version=\"1.0\"?>\n<wap-provisioningdoc version=\"1.1\">\n"
         " <characteristic type=\"APPLICATION\">\n"
         "  <parm name=\"AppID\" value=\"ap2001\"/>\n"
         "  <parm name=\"Name\" value=\"IMS Settings\"/>\n"
         "  <characteristic type=\"APPAUTH\">\n"
         "   <parm name=\"AuthType\" value=\"Digest\"/>\n"
         "   <parm name=\"Realm\" value=\"test.local\"/>\n"
         "   <parm name=\"UserName\" value=\"alice\"/>\n"
         "   <parm name=\"UserPwd\" value=\""
      << password
      << "\"/>\n"
         "  </characteristic>\n"
         "  <characteristic type=\"Public_user_identity_List\">\n"
         "   <parm name=\"Public_user_Identity\" value=\"sip:alice@test.local\"/>\n"
         "  </characteristic>\n"
         "  <characteristic type=\"LBO_P-CSCF_Address\">\n"
         "   <parm name=\"Address\" value=\"127.0.0.1:"
      << port
      << "\"/>\n   <parm name=\"AddressType\" value=\"IPv4\"/>\n"
         "  </characteristic>\n"
         " </characteristic>\n"
         "</wap-provisioningdoc>\n";

  // The provisioning comes from the document file; UDP is the transport
  // measured. Everything else keeps its default.
  SAL::ConfigurationStore::setInt("OmaXml.Autoconfig", 1);
  SAL::ConfigurationStore::setString("Proxy.Transport.Force", "SIPoUDP");

  signal(SIGTERM, [](int) { g_stop = true; });
  signal(SIGINT, [](int) { g_stop = true; });

  SAL::SmartPtr<Handler> handler;
  handler.attach(new Handler);
  SAL::SmartPtr<SIP::SIPClient> client = SIP::SIPClientImpl::create("001010123456789", nullptr);
  if (!client) return 1;
  client->setClientHandler(handler.get(), 0);
  client->applyProvisioningFile(document.c_str());
  client->setNetworkTechnology(40, false);
  client->SignIn(0);
  while (!g_stop) pause();
  client->SignOut();
  client->setClientHandler(nullptr, 0);
  client->quit();
  client.clear();
  return 0;
}
