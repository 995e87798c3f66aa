// SIP keep-alive on the loopback stack and a virtual clock: the marks on the
// REGISTER, the interval learnt from the 200 (Via keep, Flow-Timer), the
// double-CRLF pings over TCP until the registration ends, and the cases
// that stop it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SipKeepAlive.h"
#include "SIP/UA/RegistrationFixture.h"

namespace {

using namespace SIP;
using SAL::ConfigurationStore;

class KeepAliveFixture : public regtest::RegistrationFixture {
 protected:
  void configure() override {
    ConfigurationStore::setInt("SIP.KeepAlive", 1);
    for (const auto& setting : m_settings) ConfigurationStore::setInt(setting.first, setting.second);
  }

  // Registers over the kind; the 200 grants `expires`, carries the extra
  // headers, and its top Via gets the parameter text appended.
  void registerOver(int kind, const std::string& viaParameters, const std::string& extra, int expires) {
    if (kind == 1) {
      ASSERT_TRUE(m_stack->setProxy(SipUri("sip:10.0.0.2:5060;transport=tcp")));
    }
    m_registration->Register(m_identity, m_outcomes.get(), false, expires);
    runUntil(0);
    MessagePtr request = lastRegister();
    ASSERT_TRUE(request);
    answer(request, kind, viaParameters, ourContact(request, expires) + extra);
    ASSERT_TRUE(m_outcomes->has("successful " + std::to_string(expires))) << m_outcomes->events.size();
    // No refresh: the registration ends at its expiry.
    m_registration->cancelTimers(m_identity);
  }

  void answer(const MessagePtr& request, int kind, const std::string& viaParameters, const std::string& extra) {
    std::string text = "SIP/2.0 200 OK\r\n";
    for (int i = 0; i < request->getHeaderCount("Via"); ++i)
      text += std::string("Via: ") + request->getHeader("Via", i).c_str() + (i == 0 ? viaParameters : "") + "\r\n";
    text += std::string("From: ") + request->getHeader("From").c_str() + "\r\n";
    text += std::string("To: ") + request->getHeader("To").c_str() + ";tag=reg1\r\n";
    text += std::string("Call-ID: ") + request->getHeader("Call-ID").c_str() + "\r\n";
    text += std::string("CSeq: ") + request->getHeader("CSeq").c_str() + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
    m_network->send(m_proxyAddress, m_local, kind, aString(text.c_str()));
    m_network->deliverAll();
  }

  // Seconds (from the start) at which pings reached the proxy.
  std::vector<int64_t> pings() {
    std::vector<int64_t> times;
    for (const auto& p : m_received)
      if (std::string(p.bytes.c_str()) == "\r\n\r\n") times.push_back((p.time - stacktest::kStart) / 1000);
    return times;
  }
  void runSeconds(int seconds) {
    // Whole seconds at a time: the pings fall on whole seconds here.
    for (int s = 1; s <= seconds; ++s) runUntil(int64_t(s) * 1000);
  }
  SipKeepAlive* keepAlive() { return m_stack->getKeepAlive(); }

  std::vector<std::pair<const char*, int>> m_settings;
};

class ClientKeepAlive : public KeepAliveFixture {};  // mechanism 1: Via "keep"

TEST_F(ClientKeepAlive, ViaKeepThirtyPingsOverTcpUntilTheRegistrationEnds) {
  ASSERT_TRUE(keepAlive());
  EXPECT_EQ(keepAlive()->getMechanism(), SipKeepAlive::KEEP);
  ASSERT_NO_FATAL_FAILURE(registerOver(1, "=30", "", 50));
  // The REGISTER asked for keep-alives with a bare "keep".
  const std::string via = lastRegister()->getHeader("Via").c_str();
  EXPECT_NE(via.find(";keep"), std::string::npos) << via;
  EXPECT_EQ(keepAlive()->getTimeout(), 30u);
  runSeconds(120);
  // 30 s: sent and re-armed (before the end at 50 s); 60 s: sent, then the
  // registration has ended and the timer stays off.
  EXPECT_EQ(pings(), (std::vector<int64_t>{30, 60}));
}

// An interval whose milliseconds run past 32 bits waits as long as the timer
// holds, never for the low bits: 4295000 s is 32.7 s modulo 2^32 ms.
TEST_F(ClientKeepAlive, KeepBeyondTheTimerRangeSendsNoEarlyPing) {
  ASSERT_NO_FATAL_FAILURE(registerOver(1, "=4295000", "", 3600));
  EXPECT_EQ(keepAlive()->getTimeout(), 4295000u);
  runSeconds(90);
  EXPECT_TRUE(pings().empty());
}

TEST_F(ClientKeepAlive, OverUdpTheTimerTicksButSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(registerOver(0, "=30", "", 100));
  runSeconds(95);
  EXPECT_TRUE(pings().empty());
  EXPECT_EQ(keepAlive()->getTimeout(), 30u);
}

TEST_F(ClientKeepAlive, KeepWithoutValueStopsIt) {
  ASSERT_NO_FATAL_FAILURE(registerOver(1, "", "", 100));  // the Via keeps our bare "keep"
  EXPECT_EQ(keepAlive()->getExpiryTime(), -1);
  runSeconds(40);
  EXPECT_TRUE(pings().empty());
}

class ServerKeepAlive : public KeepAliveFixture {  // mechanism 2: Via "rkeep"
 protected:
  ServerKeepAlive() { m_settings = {{"SIP.Keepalive.Remote", 1}}; }
};

TEST_F(ServerKeepAlive, RkeepIsAskedForAndNoTimerIsArmed) {
  EXPECT_EQ(keepAlive()->getMechanism(), SipKeepAlive::RKEEP);
  ASSERT_NO_FATAL_FAILURE(registerOver(1, "", "", 100));
  const std::string via = lastRegister()->getHeader("Via").c_str();
  EXPECT_NE(via.find(";rkeep"), std::string::npos) << via;
  EXPECT_EQ(keepAlive()->getTimeout(), 0u);
  runSeconds(100);
  EXPECT_TRUE(pings().empty());
}

class OutboundKeepAlive : public KeepAliveFixture {  // mechanism 3: RFC 5626 outbound
 protected:
  OutboundKeepAlive() { m_settings = {{"SIP.Keepalive.rfc5626", 1}}; }
};

TEST_F(OutboundKeepAlive, FlowTimerTwentyPingsEveryTwentySeconds) {
  EXPECT_EQ(keepAlive()->getMechanism(), SipKeepAlive::OUTBOUND);
  ASSERT_NO_FATAL_FAILURE(registerOver(1, "", "Require: outbound\r\nFlow-Timer: 20\r\n", 3600));
  MessagePtr request = lastRegister();
  EXPECT_GE(request->findHeaderValue("Supported", "outbound"), 0);
  EXPECT_GE(request->findHeaderValue("Supported", "path"), 0);
  runSeconds(65);
  EXPECT_EQ(pings(), (std::vector<int64_t>{20, 40, 60}));
}

TEST_F(OutboundKeepAlive, FlowTimerBelowSixteenFallsBackAndWithoutRequireItStops) {
  struct Case {
    std::string headers;
    unsigned timeout;  // 0: stopped
  };
  const Case cases[] = {{"Require: outbound\r\nFlow-Timer: 10\r\n", 600},
                        {"Require: outbound\r\nFlow-Timer: 16\r\n", 16},
                        {"Require: path, outbound\r\n", 16},  // keeps the last interval
                        {"Flow-Timer: 20\r\n", 0}};
  int expires = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    ++expires;  // a distinct outcome per case
    ASSERT_NO_FATAL_FAILURE(registerOver(1, "", c.headers, expires));
    if (c.timeout) {
      EXPECT_EQ(keepAlive()->getTimeout(), c.timeout);
      EXPECT_GT(keepAlive()->getExpiryTime(), 0);
    } else {
      EXPECT_EQ(keepAlive()->getExpiryTime(), -1);
    }
  }
}

TEST_F(OutboundKeepAlive, FlowTimerBeyondTheTimerRangeSendsNoEarlyPing) {
  ASSERT_NO_FATAL_FAILURE(registerOver(1, "", "Require: outbound\r\nFlow-Timer: 4295000\r\n", 3600));
  EXPECT_EQ(keepAlive()->getTimeout(), 4295000u);
  runSeconds(90);
  EXPECT_TRUE(pings().empty());
}

TEST_F(OutboundKeepAlive, FallbackIntervalIsTheConfiguredTimeout) {
  ASSERT_NO_FATAL_FAILURE(registerOver(1, "", "Require: outbound\r\nFlow-Timer: 10\r\n", 3600));
  EXPECT_EQ(keepAlive()->getTimeout(), 600u);
  runSeconds(601);
  EXPECT_EQ(pings(), (std::vector<int64_t>{600}));
}

TEST_F(OutboundKeepAlive, DeRegistrationStopsThePings) {
  ASSERT_NO_FATAL_FAILURE(registerOver(1, "", "Require: outbound\r\nFlow-Timer: 20\r\n", 3600));
  runSeconds(25);
  m_registration->Unregister(m_identity);
  runUntil(25010);
  MessagePtr request = lastRegister();
  answer(request, 1, "", ourContact(request, 0) + "Require: outbound\r\n");
  EXPECT_TRUE(m_outcomes->has("successful 0"));
  EXPECT_EQ(keepAlive()->getExpiryTime(), -1);
  runSeconds(80);
  EXPECT_EQ(pings(), (std::vector<int64_t>{20}));
}

}  // namespace
