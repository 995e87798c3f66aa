/*
 * Lets a test play the registrar by hand: requests from the stack pile up in m_received,
 * registers() and lastRegister() parse them, and respond() builds a reply from a request's own
 * headers and injects it. What the registration then reports lands in Outcomes as short strings.
 * Nothing is answered by itself, so a test runs the clock until a request appears, answers it, and
 * runs the clock again for the answer to take effect. Counts cover everything since m_received was
 * last cleared, so a test that counts per case clears it first.
 */
#pragma once
// Registration on the loopback stack: a scripted registrar answers each
// REGISTER the stack sends, on a virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SIP/Stack/StackFixture.h"
#include "SIP/UA/Registration.h"

namespace regtest {

using namespace SIP;
using stacktest::kStart;

// Records what the registration reports.
class Outcomes : public RegistrationListener {
 public:
  explicit Outcomes(SAL::TimerManager* /*clock*/) {}
  void onRegistrationSuccessful(MessagePtr& response, int expires) override {
    (void)response;
    // The tests compare this text literally, for example "successful 10", so its wording and the
    // single space must stay in step with them.
    events.push_back("successful " + std::to_string(expires));
  }
  void onRegistrationBindings(SAL::Array<RegistrationBinding>& bindings) override {
    events.push_back("bindings " + std::to_string(bindings.size()));
    lastBindings = bindings;
  }
  bool onRegistrationFailed(MessagePtr& response) override {
    // A null response is recorded as "failed 0".
    events.push_back("failed " + std::to_string(response ? response->getStatusCode() : 0));
    failedCallId = response && response->hasHeader("Call-ID") ? response->getHeader("Call-ID").c_str() : "";
    // The result tells the registration whether to keep its record of the identity after the
    // failure; the default, false, lets it go.
    return keepOnFailure;
  }
  void onRegistrationUpdated() override { events.push_back("updated"); }
  void onRegistrationRefreshed(MessagePtr& response, int expires) override {
    (void)response;
    events.push_back("refreshed " + std::to_string(expires));
  }
  bool has(const std::string& event) const {
    for (const auto& e : events)
      if (e == event) return true;
    return false;
  }
  std::vector<std::string> events;
  SAL::Array<RegistrationBinding> lastBindings;
  std::string failedCallId;
  bool keepOnFailure = false;
};

class RegistrationFixture : public stacktest::StackFixture {
 protected:
  // The base set-up runs first because the identity, the stack and the timers used below come from
  // it.
  void SetUp() override {
    StackFixture::SetUp();
    m_identity->setCredentials("alice", "secret", "example.com");
    m_identity->setAuthenticationRealm("example.com");
    m_registration = Registration::create(m_stack.get());
    m_outcomes.attach(new Outcomes(m_timers.get()));
  }
  // The registration is reset and released while the stack it was created on still exists; the
  // base tear-down comes last for that reason.
  void TearDown() override {
    m_registration->reset();
    m_registration.clear();
    StackFixture::TearDown();
  }

  // The distinct REGISTER requests the registrar got (retransmissions dropped).
  std::vector<MessagePtr> registers() {
    std::vector<MessagePtr> out;
    std::vector<std::string> branches;
    for (const auto& p : m_received) {
      MessagePtr m(p.bytes.c_str(), p.bytes.getLength());
      if (!m || !m->isRequest()) continue;
      const std::string branch = m->getTopViaBranch().c_str();
      bool seen = false;
      // A retransmission repeats the branch of its top Via, while a new transaction brings a new
      // one, so a branch already seen marks a copy.
      for (const auto& b : branches) seen = seen || b == branch;
      if (seen) continue;
      branches.push_back(branch);
      out.push_back(m);
    }
    return out;
  }
  // The filter is the same as in registers(), so index i here is the time of request i there; a
  // change to one has to be made in both. For a retransmitted request the time of its first copy
  // counts.
  std::vector<int64_t> registerTimes() {
    std::vector<int64_t> times;
    std::vector<std::string> branches;
    for (const auto& p : m_received) {
      MessagePtr m(p.bytes.c_str(), p.bytes.getLength());
      if (!m || !m->isRequest()) continue;
      const std::string branch = m->getTopViaBranch().c_str();
      bool seen = false;
      for (const auto& b : branches) seen = seen || b == branch;
      if (seen) continue;
      branches.push_back(branch);
      times.push_back(p.time - kStart);
    }
    return times;
  }
  // Null when nothing was received; respond() and ourContact() dereference their request, so a
  // test needs one to have arrived first.
  MessagePtr lastRegister() {
    auto all = registers();
    return all.empty() ? MessagePtr() : all.back();
  }

  // Answers the request from the registrar.
  void respond(const MessagePtr& request, int status, const std::string& reason, const std::string& extra = "") {
    std::string text = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    // Each Via is copied in its order, since the stack matches a response to its transaction by
    // the topmost one.
    for (int i = 0; i < request->getHeaderCount("Via"); ++i)
      text += std::string("Via: ") + request->getHeader("Via", i).c_str() + "\r\n";
    text += std::string("From: ") + request->getHeader("From").c_str() + "\r\n";
    text += std::string("To: ") + request->getHeader("To").c_str() + ";tag=reg1\r\n";
    text += std::string("Call-ID: ") + request->getHeader("Call-ID").c_str() + "\r\n";
    text += std::string("CSeq: ") + request->getHeader("CSeq").c_str() + "\r\n";
    // The extra text goes in as it is, so each header line in it must bring its own line ending.
    text += extra;
    text += "Content-Length: 0\r\n\r\n";
    inject(text, m_proxyAddress);
  }
  // The Contact we registered, with another expiry.
  std::string ourContact(const MessagePtr& request, int expires) {
    Uri contact;
    contact.parseAddress(request->getHeader("Contact"));
    return std::string("Contact: <") + contact.getUriText().c_str() + ">;expires=" + std::to_string(expires) + "\r\n";
  }
  // Counted from kStart, like registerTimes() and the argument of runUntil(), so the three can be
  // compared and added.
  int64_t now() { return m_timers->now() - kStart; }

  SAL::SmartPtr<Registration> m_registration;
  SAL::SmartPtr<Outcomes> m_outcomes;
};

}  // namespace regtest
