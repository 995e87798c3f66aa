// A Contact written without angle brackets, "sip:+15551230000@gw3.example.org;flowtag",
// between the stack and sipp on loopback UDP: every parameter after such a
// URI is a contact parameter (RFC 3261 sections 20 and 20.10), both in a
// REGISTER the stack receives as the registrar side and in one it sends,
// whose Contact the transport rewrites.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/HeaderViews.h"
#include "tests/SIP/Stack/SippStackFixture.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/Sipp.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace SIP;
using testsupport::ExternalProgram;
using testsupport::readFile;

// The missing angle brackets are the point of this value: with them, ";flowtag" could sit inside
// the URI. The same text goes into both scenarios and into the Contact of the request the stack
// sends.
const char kBinding[] = "sip:+15551230000@gw3.example.org;flowtag";

std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }
// A view is a pointer and a length with no promised terminator, so the length is passed along. A
// null pointer is replaced by an empty literal because std::string needs a valid pointer.
std::string str(const TextView& v) { return std::string(v.data ? v.data : "", size_t(v.length)); }

// The ereg checks of one received Contact header (sipp fails the call on a
// miss); the angle brackets of a pattern are written as XML entities.
std::string contactChecks(const std::initializer_list<const char*> patterns) {
  // Builds one action block with one ereg for each pattern. They share the variable "c", which is
  // why each scenario ends with a Reference to it: sipp refuses a scenario whose variable is
  // assigned but never used elsewhere.
  std::string out = "    <action>\n";
  for (const char* pattern : patterns) {
    std::string escaped;
    // "<sip:x>;" becomes "&lt;sip:x&gt;;". Just the two brackets are replaced, so a pattern must
    // not contain a bare ampersand or a double quote, which would break the XML attribute.
    for (const char* p = pattern; *p; ++p) escaped += *p == '<' ? "&lt;" : *p == '>' ? "&gt;" : std::string(1, *p);
    out += "      <ereg regexp=\"" + escaped + "\" search_in=\"hdr\" header=\"Contact:\" check_it=\"true\" assign_to=\"c\"/>\n";
  }
  return out + "    </action>\n";
}

class SippContacts : public stacktest::SippStackTest {};

// The registrar side: sipp registers the unbracketed binding with the stack;
// a handler on the stack reads it as a registrar would and lists it in its
// 200 OK.
TEST_F(SippContacts, RegisterReceivedAsRegistrar) {
  // The flowtag pattern accepts the parameter at any place after the closing bracket: in
  // ">;flowtag;expires=300" the optional group is empty, in ">;expires=300;flowtag" it takes
  // "expires=300;". A flowtag left inside the brackets does not match, and the call fails.
  const std::string scenario = std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="register to the stack">
  <send><![CDATA[
REGISTER sip:127.0.0.1:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:+15551230000@example.com>;tag=[pid]reg
To: <sip:+15551230000@example.com>
Call-ID: [call_id]
CSeq: 1 REGISTER
Contact: )") + kBinding + R"(
Expires: 300
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200">
)" + contactChecks({"<sip:\\+15551230000@gw3\\.example\\.org>;", ">;(.*;)?flowtag(;|$)", ">;(.*;)?expires=300"}) +
                               R"(  </recv>
  <Reference variables="c"/>
</scenario>
)";

  // Reads the Contact in two ways, through the message's parsed view and through
  // Uri::parseAddress, and records both for the test to compare after sipp has finished.
  class Registrar : public TransactionHandler {
   public:
    explicit Registrar(SIPStack* stack) : m_stack(stack) {}
    bool onTransactionStart(MessagePtr& request, SAL::SmartPtr<Transaction>&) override {
      if (request->getMethod().getCode() != Method::REGISTER) return false;
      Uri binding;
      binding.parseAddress(request->getContact());
      {
        // The lock covers the recorded results alone and is released before the response is built
        // and sent.
        std::lock_guard<std::mutex> lock(m_lock);
        if (const AddressView* view = request->contactView(0)) {
          viewUri = str(view->uri);
          viewFlowtag = view->parameters.has("flowtag");
        }
        uri = str(binding.getUriText());
        headerFlowtag = binding.hasHdrParameter("flowtag");
        uriFlowtag = binding.hasUriParameter("flowtag");
        ++registers;
      }
      // "expires" is set as a header parameter, so getNameAddrText writes it after the closing
      // bracket, where the scenario's third pattern looks for it.
      binding.setHdrParameter("expires", "300");
      MessagePtr ok = m_stack->createResponse(request, 200, nullptr);
      ok->setHeader("Contact", binding.getNameAddrText());
      return m_stack->getTransactionManager()->send(ok, nullptr, nullptr);
    }
    std::mutex m_lock;
    int registers = 0;
    std::string viewUri, uri;
    // uriFlowtag starts as true so that the final EXPECT_FALSE holds only if the handler ran and
    // found no such URI parameter.
    bool viewFlowtag = false, headerFlowtag = false, uriFlowtag = true;

   private:
    SIPStack* m_stack;
  };

  ExternalProgram sipp;
  // The port is picked before either side starts, since the stack is set up with it and sipp is
  // then bound to it with -p.
  const int sippPort = testsupport::freePort(testsupport::PORT_UDP);
  ASSERT_NE(sippPort, 0);
  startStack(sippPort);
  SAL::SmartPtr<Registrar> registrar;
  registrar.attach(new Registrar(m_stack.get()));
  m_stack->getTransactionManager()->addTransactionHandler(registrar.get(), true);
  const std::string file = sipp.dir().file("scenario.xml");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before sipp opens it.
  std::ofstream(file) << scenario;
  ASSERT_TRUE(sipp.start({"sipp", "127.0.0.1:" + std::to_string(m_stack->getLocalPort()), "-sf", file, "-i",
                          "127.0.0.1", "-p", std::to_string(sippPort), "-m", "1", "-nostdin", "-timeout", "10",
                          "-timeout_error", "-trace_err", "-error_file", sipp.dir().file("errors.log")}));
  // sipp gives up by itself after 10 s and exits with an error; the longer wait of 15 s lets that
  // happen first, so the error log can explain the failure.
  EXPECT_EQ(sipp.wait(15000), 0) << sipp.describe() << readFile(sipp.dir().file("errors.log"));
  // The manager was given a plain pointer, so the handler is taken out before the local smart
  // pointer lets go of it.
  m_stack->getTransactionManager()->removeTransactionHandler(registrar.get());
  std::lock_guard<std::mutex> lock(registrar->m_lock);
  EXPECT_EQ(registrar->registers, 1);
  EXPECT_EQ(registrar->viewUri, "sip:+15551230000@gw3.example.org");
  EXPECT_TRUE(registrar->viewFlowtag);
  EXPECT_EQ(registrar->uri, "sip:+15551230000@gw3.example.org");
  EXPECT_TRUE(registrar->headerFlowtag);
  EXPECT_FALSE(registrar->uriFlowtag);
}

// The stack's own REGISTER carrying the unbracketed binding: the transport
// rewrites its host and port but keeps "flowtag" a contact parameter; the
// registrar's Contact list in the 200 OK reads the same way.
TEST_F(SippContacts, RegisterSentToRegistrar) {
  const std::string scenario = std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="registrar">
  <recv request="REGISTER">
)") + contactChecks({"<sip:\\+15551230000@127\\.0\\.0\\.1:[0-9]+[^>]*>;(.*;)?flowtag(;|$)"}) +
                               R"(  </recv>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]reg
[last_Call-ID:]
[last_CSeq:]
[last_Contact:];expires=600
Contact: )" + kBinding + R"(;expires=300
Content-Length: 0

]]></send>
  <Reference variables="c"/>
</scenario>
)";

  class Keeper : public stacktest::CountingListener {
   public:
    bool onTransactionResponse(MessagePtr& message, MessagePtr& request, SAL::SmartPtr<Transaction>& t) override {
      {
        // The copy is stored before the base class is called, because the test waits on the
        // inherited response counter and reads the copy once that has risen.
        std::lock_guard<std::mutex> lock(m_lock);
        response = MessagePtr::clone(message);
      }
      return CountingListener::onTransactionResponse(message, request, t);
    }
    std::mutex m_lock;
    MessagePtr response;
  };

  ExternalProgram sipp;
  const int port = testsupport::startSipp(sipp, scenario);
  ASSERT_NE(port, 0) << sipp.describe();
  startStack(port);
  SAL::SmartPtr<Keeper> listener;
  listener.attach(new Keeper);
  MessagePtr request = m_stack->createRequest(m_identity, Method::REGISTER, 1, SipUri("sip:example.com"), nullptr,
                                              nullptr, nullptr);
  request->setHeader("Contact", kBinding);
  // Starts at -1 so that the check for 0 shows that send() wrote a result.
  int error = -1;
  ASSERT_TRUE(m_stack->getTransactionManager()->send(request, listener.get(), &error));
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return listener->responses.load() > 0; }, 10000)) << sipp.describe();
  EXPECT_EQ(sipp.wait(10000), 0) << sipp.describe() << readFile(sipp.dir().file("errors.log"));
  ASSERT_EQ(listener->status.load(), 200);

  std::lock_guard<std::mutex> lock(listener->m_lock);
  MessagePtr& ok = listener->response;
  // Index 0 is the echo of our own Contact and index 1 the unbracketed one, in the order the
  // scenario writes them.
  ASSERT_EQ(ok->getHeaderCount("Contact"), 2);
  Uri ours, gateway;
  ASSERT_TRUE(ours.parseAddress(ok->getHeader("Contact", 0)));
  EXPECT_EQ(str(ours.getHost()), "127.0.0.1");
  EXPECT_TRUE(ours.hasHdrParameter("flowtag"));
  EXPECT_FALSE(ours.hasUriParameter("flowtag"));
  ASSERT_TRUE(gateway.parseAddress(ok->getHeader("Contact", 1)));
  EXPECT_EQ(str(gateway.getUriText()), "sip:+15551230000@gw3.example.org");
  EXPECT_TRUE(gateway.hasHdrParameter("flowtag"));
  // The value must be the 300 of the second Contact; 600 would mean that the parameters of the
  // first were read.
  EXPECT_EQ(str(gateway.getHdrParameter("expires")), "300");
  // The parsed view must split the same header just as Uri::parseAddress did above.
  const AddressView* view = ok->contactView(1);
  ASSERT_TRUE(view);
  EXPECT_EQ(str(view->uri), "sip:+15551230000@gw3.example.org");
  EXPECT_TRUE(view->parameters.has("flowtag"));
}

}  // namespace
