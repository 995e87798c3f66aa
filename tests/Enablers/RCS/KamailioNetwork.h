#pragma once
// kamailio as the network of the messaging tests: a registrar for the test
// users that relays every other request to the registered contact (404 for a
// user without one) and asserts the sender's identity the way an IMS core
// does (P-Asserted-Identity from the From URI). Our stacks register at it
// with digest authentication.
#include <atomic>
#include <string>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/UA/Registration.h"
#include "support/Kamailio.h"
#include "support/WaitUntil.h"

namespace rcstest {

inline const char* kNetworkPassword = "s3cret";

inline testsupport::KamailioSettings networkSettings() {
  testsupport::KamailioSettings settings;
  settings.realm = "rcs.test";
  settings.user = "+15550001";
  settings.moreUsers = {"+15550002"};
  settings.password = kNetworkPassword;
  settings.relay = true;
  settings.appendHeaders = {"P-Asserted-Identity: <$fu>"};
  return settings;
}

// Counts the successful registrations (they arrive on the socket-queue thread).
class RegistrationCount : public SIP::RegistrationListener {
 public:
  void onRegistrationSuccessful(SIP::MessagePtr&, int expires) override {
    if (expires > 0) ++registered;
  }
  void onRegistrationBindings(SAL::Array<SIP::RegistrationBinding>&) override {}
  bool onRegistrationFailed(SIP::MessagePtr&) override {
    ++failed;
    return false;
  }
  void onRegistrationUpdated() override {}
  void onRegistrationRefreshed(SIP::MessagePtr&, int) override {}
  std::atomic<int> registered{0};
  std::atomic<int> failed{0};
};

// One of our users registered at the network through its stack.
struct NetworkRegistration {
  SAL::SmartPtr<SIP::Registration> registration;
  SAL::SmartPtr<RegistrationCount> count;

  // Points the stack at kamailio, registers the identity as user and waits
  // for the binding.
  bool registerAt(int port, SIP::SIPStack* stack, SAL::SmartPtr<SIP::SIPStackIdentity> identity, const std::string& user) {
    if (!stack->setProxy(SIP::SipUri(SAL::aString::formatted("sip:127.0.0.1:%d", port)))) return false;
    identity->setCredentials(user.c_str(), kNetworkPassword, "rcs.test");
    identity->setAuthenticationRealm("rcs.test");
    registration = SIP::Registration::create(stack);
    count.attach(new RegistrationCount);
    registration->Register(identity, count.get(), false, -1);
    return testsupport::waitUntil([&] { return count->registered > 0 || count->failed > 0; }, 15000) &&
           count->registered > 0;
  }
  void reset() {
    if (registration) registration->reset();
    registration.clear();
  }
};

}  // namespace rcstest
