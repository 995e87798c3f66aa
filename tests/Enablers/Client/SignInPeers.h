#pragma once
// What the client's end-to-end tests share: a ClientHandler that records
// what the client tells it (from any thread), the provisioning document the
// operator would send, and a fixture that builds the client from the store
// and takes it down again.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace e2e {

// Records, in order: "state <old>-><new>", "registered <expires>",
// "signInFailed <state> <reason>", "bindings <n>", "provisioned".
class RecordingHandler : public ClientHandler {
 public:
  void onClientStateChange(int32_t oldState, int32_t newState) override {
    add("state " + std::to_string(oldState) + "->" + std::to_string(newState));
  }
  void onRegistrationSuccessful(int32_t expires, int32_t) override { add("registered " + std::to_string(expires)); }
  void onRegistrationBindings(SAL::Array<SIP::RegistrationBinding>& bindings) override {
    add("bindings " + std::to_string(bindings.size()));
  }
  void onSignInFailed(int32_t state, int32_t reason, const SIP::SimpleMessage&) override {
    add("signInFailed " + std::to_string(state) + " " + std::to_string(reason));
  }
  bool onAutoconfigMessage(const SAL::aString&, const SAL::aString&, uint32_t) override { return true; }
  int32_t ensureNetworkAccess(const SAL::aString&, int32_t) override { return 1; }
  void onProvisioningSucceeded() override { add("provisioned"); }
  void onProvisioningFailed(int32_t code, const SIP::ProvisioningMessage&) override {
    add("provisioningFailed " + std::to_string(code));
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
  }
  bool has(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& e : m_events)
      if (e == event) return true;
    return false;
  }
  // The new states in order ("state a->b" gives b).
  std::vector<int> states() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<int> out;
    for (const auto& e : m_events)
      if (e.rfind("state ", 0) == 0) out.push_back(std::stoi(e.substr(e.find("->") + 2)));
    return out;
  }
  // The same with repeats of one state in a row counted once (the client
  // may set a state it is already in, and tells the handler each time).
  std::vector<int> distinctStates() {
    std::vector<int> out;
    for (int state : states())
      if (out.empty() || out.back() != state) out.push_back(state);
    return out;
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string s;
    for (const auto& e : m_events) s += e + "; ";
    return s;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.clear();
  }

 private:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(e);
  }
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

// The operator's provisioning document in OMA form ("parm" elements): digest
// credentials of alice, her public identity and the P-CSCF (an IPv4 address
// with port, or an FQDN for NAPTR discovery).
inline std::string provisioningDocument(const std::string& pcscf, const std::string& pcscfType,
                                        const std::string& password = "s3cret") {
  return "<?xml version=\"1.0\"?>\n<wap-provisioningdoc version=\"1.1\">\n"
         " <characteristic type=\"APPLICATION\">\n"
         "  <parm name=\"AppID\" value=\"ap2001\"/>\n"
         "  <parm name=\"Name\" value=\"IMS Settings\"/>\n"
         "  <characteristic type=\"APPAUTH\">\n"
         "   <parm name=\"AuthType\" value=\"Digest\"/>\n"
         "   <parm name=\"Realm\" value=\"test.local\"/>\n"
         "   <parm name=\"UserName\" value=\"alice\"/>\n"
         "   <parm name=\"UserPwd\" value=\"" +
         password +
         "\"/>\n"
         "  </characteristic>\n"
         "  <characteristic type=\"Public_user_identity_List\">\n"
         "   <parm name=\"Public_user_Identity\" value=\"sip:alice@test.local\"/>\n"
         "  </characteristic>\n"
         "  <characteristic type=\"LBO_P-CSCF_Address\">\n"
         "   <parm name=\"Address\" value=\"" +
         pcscf + "\"/>\n   <parm name=\"AddressType\" value=\"" + pcscfType +
         "\"/>\n"
         "  </characteristic>\n"
         " </characteristic>\n"
         "</wap-provisioningdoc>\n";
}

// Builds the client from the configuration store (after the test's own
// settings), provisions it from a document file and quits it at the end.
class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("OmaXml.Autoconfig", 1);
    m_handler.attach(new RecordingHandler);
  }
  void TearDown() override {
    // The client's and the stack's story for a failed test.
    if (HasFailure()) {
      const std::string text = m_log.all();
      std::cerr << "---- log (last 200 lines)\n";
      size_t at = text.size(), lines = 0;
      while (at > 0 && lines < 200)
        if (text[--at] == '\n') ++lines;
      std::cerr << text.substr(at) << "----\n";
    }
    if (m_client) {
      m_client->setClientHandler(nullptr, 0);
      m_client->quit();
      m_client.clear();
    }
    if (m_timers) m_timers->quit();
    SAL::ConfigurationStore::clear();
  }

  // Creates the client (on the virtual clock when given) with the recording
  // handler, applies the document and sets LTE without roaming.
  void makeClient(const std::string& document, SAL::TimerManager* timers = nullptr) {
    m_client = SIP::SIPClientImpl::create("001010123456789", timers);
    ASSERT_TRUE(m_client);
    m_client->setClientHandler(m_handler.get(), 0);
    const std::string path = m_files.write("provisioning.xml", document);
    m_client->applyProvisioningFile(path.c_str());
    ASSERT_TRUE(m_handler->has("provisioned")) << m_handler->all();
    ASSERT_TRUE(m_client->getIdentity());
    m_client->setNetworkTechnology(40, false);
  }

  SIP::SIPClientImpl& impl() { return *static_cast<SIP::SIPClientImpl*>(m_client.get()); }

  bool waitFor(const std::string& event, int timeoutMs = 10000) {
    return testsupport::waitUntil([&] { return m_handler->has(event); }, timeoutMs);
  }
  // The handler heard of the registration and of Registered (the client
  // tells the handler of the success before it sets the state).
  bool waitRegistered(int timeoutMs = 10000) {
    return waitFor("registered 3600", timeoutMs) && testsupport::waitUntil([&] {
             const std::vector<int> states = m_handler->states();
             return !states.empty() && states.back() == 256;
           }, timeoutMs);
  }
  bool waitForState(int state, int timeoutMs = 10000) {
    return testsupport::waitUntil([&] { return m_client->getState() == state; }, timeoutMs);
  }

  testsupport::LogCapture m_log{SAL::Logger::getRootLogger(), SAL::LOG_INFO};
  testsupport::TempDir m_files{"rcse-e2e"};
  SAL::SmartPtr<RecordingHandler> m_handler;
  SAL::SmartPtr<SIP::SIPClient> m_client;
  SAL::SmartPtr<SAL::TimerManager> m_timers;
};

}  // namespace e2e
