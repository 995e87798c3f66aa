/*
 * Runs one sipp process against a SIP stack on loopback and hands the dialogs it opens to the
 * test. The fixture builds the stack, the subscription manager and the dialog manager, then
 * registers a handler that keeps the dialogs it accepts. A test writes a scenario, for instance
 * with invite(), passes it to startSipp(), picks up the dialog with waitDialog() and ends with
 * finish(), which returns sipp's error text. Teardown runs from the dialogs down to the stack,
 * since the upper objects were created with pointers to the lower ones.
 */
#pragma once
// The MSRP dialog manager on a real stack (loopback UDP) for sipp scenarios:
// a service that takes dialogs, the INVITE scenario and the fixture.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "SIP/UA/Subscription.h"
#include "support/TempDir.h"
#include "tests/SIP/UA/MediaSessions/MediaPeersFixture.h"

namespace msrptest {

using namespace SIP;
using SAL::aString;
using testsupport::ExternalProgram;

#define XML_HEAD "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"

// Takes dialogs and REFERs except from a user named "nobody".
class MsrpServices : public MediaDialogHandler {
 public:
  bool onDialogStart(MediaDialog* dialog, MessagePtr& request) override {
    return take(dialog, SipUri(request->getFrom()).getUser());
  }
  bool onReferDialogStart(MediaDialog* dialog, const Uri& from, MessagePtr& request) override {
    (void)request;
    return take(dialog, from.getUser());
  }
  // Returns the dialog taken last, or null when none was taken in time. The dialog stays in the
  // list, so a second call can return the same one.
  SAL::SmartPtr<MediaDialog> waitDialog(int timeoutMs = 10000) {
    SAL::SmartPtr<MediaDialog> found;
    testsupport::waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(m_lock);
          if (!m_dialogs.empty()) found = m_dialogs.back();
          return bool(found);
        },
        timeoutMs);
    return found;
  }
  void quitAll() {
    std::vector<SAL::SmartPtr<MediaDialog>> dialogs;
    {
      // The list is swapped out so that quit() runs without the lock held, and a repeated call
      // finds nothing left to quit.
      std::lock_guard<std::mutex> lock(m_lock);
      dialogs.swap(m_dialogs);
    }
    for (auto& dialog : dialogs) dialog->quit();
  }

 private:
  // Returning false refuses the dialog, and nothing is stored for it. An accepted dialog is held
  // by reference until quitAll().
  bool take(MediaDialog* dialog, const aString& user) {
    if (user == "nobody") return false;
    std::lock_guard<std::mutex> lock(m_lock);
    m_dialogs.push_back(dialog);
    return true;
  }
  std::mutex m_lock;
  std::vector<SAL::SmartPtr<MediaDialog>> m_dialogs;
};

// The bracketed words are sipp keywords, filled in when the message is sent.
inline const char kMessageSdp[] =
    "v=0\no=bob 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
    "m=message 7777 TCP/MSRP *\na=accept-types:message/cpim\na=path:msrp://[local_ip]:7777/sippsession1;tcp\n"
    "a=setup:active\na=sendrecv\n";

// An INVITE answered with an optional or required provisional code, then a
// final code, then acknowledged.
// headers: more header lines, each ending with "\n".
inline std::string invite(const std::string& from, const std::string& body, int provisional, bool required, int final,
                          bool focus = false, const std::string& headers = std::string()) {
  // [branch-4] reuses the branch of the message four steps back: the INVITE is step 0, the three
  // receives are 1 to 3 and the ACK is 4. An ACK to a final error must carry the INVITE's branch,
  // so adding or removing a step means changing that offset. The provisional receive stays in the
  // scenario even when optional, which keeps the count fixed.
  return std::string(XML_HEAD) + "<scenario name=\"invite\">\n<send><![CDATA[\n"
         "INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:" + from + "@example.com>;tag=[pid]b[call_number]\nTo: <sip:alice@example.com>\n"
         "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:" + from + "@[local_ip]:[local_port]>" +
         (focus ? ";isfocus" : "") + "\nMax-Forwards: 70\n" + headers + (body.empty() ? "" : "Content-Type: application/sdp\n") + "Content-Length: [len]\n\n" + body +
         "]]></send>\n<recv response=\"100\" optional=\"true\"/>\n"
         "<recv response=\"" + std::to_string(provisional) + "\"" + (required ? "" : " optional=\"true\"") + "/>\n"
         "<recv response=\"" + std::to_string(final) + "\"/>\n"
         "<send><![CDATA[\nACK sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-4]\n"
         "From: <sip:" + from + "@example.com>;tag=[pid]b[call_number]\nTo: <sip:alice@example.com>[peer_tag_param]\n"
         "Call-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n</scenario>\n";
}

class SippManagerFixture : public ::testing::Test {
 protected:
  // The configuration is cleared before the setting is made, or the setting would be lost. The
  // wire recorder is attached before the transport starts, and gets its port afterwards, when the
  // stack can tell it.
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    SAL::ConfigurationStore::setInt("Client.VerifyTransportEndpoint", 0);
    ::setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    m_timers = SAL::TimerManager::createVirtual(mediatest::kPeerClockStart);
    m_stack = SIPStackImpl::create(m_timers.get());
    m_wire.attach(new mediatest::WireRecorder(0));
    dynamic_cast<SIPStackImpl*>(m_stack.get())->setPacketTrace(m_wire.get());
    ASSERT_TRUE(m_stack->initializeTransport(0, 5, 0, 0));
    m_wire->setOwnPort(m_stack->getLocalPort());
    m_stack->forceLocalAddress(SAL::Host("127.0.0.1", m_stack->getLocalPort()));
    m_identity = m_stack->createIdentity(SipUri("sip:alice@example.com"));
    m_identity->setRegistered(true);
    m_stack->setDefaultIdentityUri(m_identity->getUri());
    m_subscriptions = SubscriptionManager::create(m_stack.get());
    MSRPDialogManager::create(m_manager, m_stack.get(), m_subscriptions.get(), m_identity.get());
    m_services.attach(new MsrpServices);
    m_manager->addHandler(m_services.get(), false);
  }
  void TearDown() override {
    // A failed assertion in SetUp() returns early, yet TearDown() still runs, so the objects
    // created after that point may be null here.
    if (m_services) m_services->quitAll();
    if (m_manager) m_manager->quit();
    m_manager.clear();
    if (m_subscriptions) m_subscriptions->quit();
    m_subscriptions.clear();
    if (m_stack) m_stack->quit();
    m_stack.clear();
    m_identity.clear();
    m_timers->clear();
    MediaSessionTrackerImpl::releaseInstance();
    SAL::ConfigurationStore::clear();
    // The data root goes with the test's folder.
    ::unsetenv("RCSE_DATA_ROOT");
  }

  int startSipp(ExternalProgram& sipp, const std::string& scenario) {
    const std::string file = sipp.dir().file("scenario.xml");
    // The temporary stream closes at the end of this statement, so the scenario is fully on disk
    // before sipp is started.
    std::ofstream(file) << scenario;
    return sipp.startWithPort(
        [&](int p) {
          // The proxy is set inside the callback because the port is known only here, and the
          // stack must send its own requests to the port sipp is given.
          m_stack->setProxy(SipUri(aString::formatted("sip:127.0.0.1:%d", p)));
          return std::vector<std::string>{"sipp", "127.0.0.1:" + std::to_string(m_stack->getLocalPort()), "-sf", file,
                                          "-i", "127.0.0.1", "-p", std::to_string(p), "-m", "1", "-nostdin",
                                          "-timeout", "30", "-timeout_error", "-trace_err", "-error_file",
                                          sipp.dir().file("errors.log")};
        },
        [&](int p) { return testsupport::processHoldsUdpPort(sipp.pid(), p); }, testsupport::PORT_UDP);
  }
  // Waits 40 s, longer than the 30 s sipp allows itself, so a stuck scenario ends by sipp's own
  // timeout and leaves its error log. Success gives an empty string; a failure gives the program's
  // description followed by whatever the log holds.
  static std::string finish(ExternalProgram& sipp, int* code) {
    *code = sipp.wait(40000);
    if (*code == 0) return "";
    std::ifstream f(sipp.dir().file("errors.log"));
    std::ostringstream s;
    s << f.rdbuf();
    return sipp.describe() + s.str();
  }

  testsupport::TempDir m_root{"msrp-manager"};
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<SIPStack> m_stack;
  SAL::SmartPtr<SIPStackIdentity> m_identity;
  SAL::SmartPtr<SubscriptionManager> m_subscriptions;
  SAL::SmartPtr<MSRPDialogManager> m_manager;
  SAL::SmartPtr<MsrpServices> m_services;
  // Outlives the stack in TearDown(), which matters because the stack was given a plain pointer to
  // it.
  SAL::SmartPtr<mediatest::WireRecorder> m_wire;
};

}  // namespace msrptest
