// Auto-configuration answers and transport failures handed to the object
// directly (no server): the 403 cases, 511-like answers, unexpected bodies,
// cookies, and the host and retry bookkeeping of failed requests.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Enablers/Client/impl/MobileTech.h"
#include "Enablers/Client/impl/RcseAutoconfig.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/HostileXml.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using SAL::aString;
using SAL::ConfigurationStore;
using namespace RCS;

namespace {

// Calls the response and error handlers of an auto-configuration object directly, then checks what
// it told its listener and which state, request, host and retry it holds. The listener turns
// callbacks into short texts kept in order of arrival, so one string comparison covers both the
// events and their order. The probe subclass opens inner steps and fields, which lets a test start
// in the middle of the flow. Timers come from a virtual manager, so a test can look at an armed
// retry without waiting for it. The fixture rebuilds settings, SIM identity and object for each
// test; the factory test at the end does without it.
class Listener : public SIP::ProvisioningListener {
 public:
  void onProvisioningSucceeded() override { add("succeeded"); }
  // Leaves no event, so a successful answer reads as "succeeded " alone.
  void onProvisioningDocument(const TiXmlDocument&) override {}
  void onProvisioningFailed(int32_t code, const SIP::ProvisioningMessage&) override {
    add("failed:" + std::to_string(code));
  }
  void showProvisioningEua(const SIP::ProvisioningMessage&) override { add("eua"); }
  void showSystemMessage(const SIP::ProvisioningMessage&) override { add("system"); }
  int32_t isNetworkAccessAvailable(const aString&, int32_t) override { return 0; }
  void onValidationSucceeded() override { add("validated"); }
  void onValidationFailed(int32_t code, const SIP::ProvisioningMessage&) override {
    add("validationFailed:" + std::to_string(code));
  }
  void onMsisdnRequired(int32_t kind) override { add("msisdn:" + std::to_string(kind)); }
  void onOtpRequired(int32_t value) override { add("otp:" + std::to_string(value)); }
  void onProvisioningTimingOut() override { add("timingOut"); }
  int32_t onOpenWebPage(const aString&, int32_t) override { return 0; }

  void clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_events.clear();
  }
  // Events pile up until clear(), so a later check in the same test also names the earlier ones.
  // The space after each event is part of the expected text: two events read "msisdn:0 failed:-1
  // ", none reads as the empty string.
  std::string joined() {
    std::lock_guard<std::mutex> g(m_lock);
    std::string all;
    for (const std::string& e : m_events) all += e + " ";
    return all;
  }

 private:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back(e);
  }
  // Held by add, clear and joined, so a callback may come from another thread than the one that
  // compares.
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

// Opens the steps the answers depend on.
class Probe : public RcseAutoconfig {
 public:
  using RcseAutoconfig::fireError;
  using RcseAutoconfig::setRequest;
  using RcseAutoconfig::setState;
  void setToken(const char* token) { m_token = token; }
  void setMsisdn(const char* msisdn) { m_msisdn = msisdn; }
  void setLastNonPs(bool on) { m_lastRequestNonPs = on; }
  // Writes each stored cookie as name=value; so that a search for "sid=abc;" cannot match a longer
  // value that merely starts with abc.
  std::string cookies() {
    std::string all;
    for (auto& node : m_cookies) all += std::string(node.key.c_str()) + "=" + node.value.c_str() + ";";
    return all;
  }
};

constexpr const char* kImsi = "001010000000002";

class AutoconfigAnswersTest : public ::testing::Test {
 protected:
  // The data root is set first, so that what the object stores lands in the temporary directory.
  // Settings and SIM identity must be in place before init, and the listener is attached before it
  // too, so that no early event is lost.
  void SetUp() override {
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
    ConfigurationStore::clear();
    RcseStack::Reset();
    RcseStack::StoreIMSI(kImsi);
    RcseStack::StoreMccMnc("00101");
    // Two hosts let a test watch the change to the next one and the wrap back to the first. The
    // .invalid domain is reserved and never resolves.
    ConfigurationStore::setString("RCSe.Autoconfig.URL", "first.invalid, second.invalid");
    m_timers = SAL::TimerManager::createVirtual(SAL::Time::currentTimeMs());
    m_tech.attach(new MobileTechSimple());
    m_tech->setNetworkTechnology(TECH_WIFI, false);
    m_listener.attach(new Listener());
    m_ac.attach(new Probe());
    m_ac->setHandler(m_listener.get());
    RcseAutoconfig::Environment env;
    env.timers = m_timers;
    env.technology = m_tech;
    ASSERT_EQ(m_ac->init(env, nullptr), 0);
    m_ac->resetUrl();
  }
  // Takes things down in reverse: the object stops while its listener and timers still exist, and
  // the timers stop after it is released. ForbiddenCases also calls this between its rows, so it
  // must leave the fixture ready for another SetUp. The temporary directory is a member and stays
  // until the test object itself goes.
  void TearDown() override {
    m_ac->quit();
    m_ac->setHandler(nullptr);
    m_ac.clear();
    m_timers->quit();
    ConfigurationStore::clear();
    RcseStack::Reset();
    unsetenv("RCSE_DATA_ROOT");
  }

  // Hands over a response as if it had come from the network, with a blank request beside it.
  // Headers must be written as "Name: value": the name ends at the first colon and the value
  // starts two characters later, so "Retry-After: 5" gives Retry-After and 5. An empty body is not
  // set at all.
  void answer(int status, const std::string& body = "", const std::vector<std::string>& headers = {}) {
    SIP::HTTPMessage request;
    SIP::HTTPMessage response(status, status == 200 ? "OK" : "Other", "HTTP/1.1");
    for (const std::string& h : headers) {
      const size_t colon = h.find(':');
      response.addHeader(h.substr(0, colon).c_str(), h.substr(colon + 2).c_str());
    }
    if (!body.empty()) response.takeBody(aString(body.data(), int(body.size())), true);
    m_ac->onHTTPResponse(request, response);
  }
  // A transport failure has no response, so the error code travels on the request.
  void fail(int error) {
    SIP::HTTPMessage request;
    request.setError(error);
    m_ac->onHTTPError(request);
  }

  // The hostile documents are stored at the size limit, 17 MiB each.
  testsupport::TempDir m_root{"rcse-acans", true};
  SAL::SmartPtr<SAL::TimerManager> m_timers;
  SAL::SmartPtr<MobileTechSimple> m_tech;
  SAL::SmartPtr<Listener> m_listener;
  SAL::SmartPtr<Probe> m_ac;
};

TEST_F(AutoconfigAnswersTest, ForbiddenCases) {
  // The first five fields prepare the object before the 403; the last four are what must be seen
  // after it.
  struct Case {
    int32_t state;
    int32_t request;
    const char* token;
    const char* msisdn;
    bool nonPs;
    const char* events;
    int32_t stateAfter;
    int32_t requestAfter;
    bool retryArmed;
  };
  // Rows two and three differ only in the known number. Without one, the refused IMSI request asks
  // the user (msisdn:0) and waits in AC_NEED_MSISDN. With 4477 it reports nothing, changes to
  // AC_REQ_MSISDN and arms a retry. The last row is the other silent one: a refused token during
  // validation falls back to AC_REQ_HTTP and retries.
  const Case cases[] = {
      {AC_NEED_FIRST_TIME, AC_REQ_HTTP, "", "", true, "failed:-6 ", AC_NEED_FIRST_TIME, AC_REQ_HTTP, false},
      {AC_NEED_FIRST_TIME, AC_REQ_IMSI, "", "", false, "msisdn:0 ", AC_NEED_MSISDN, AC_REQ_MSISDN, false},
      {AC_NEED_FIRST_TIME, AC_REQ_IMSI, "", "4477", false, "", AC_NEED_FIRST_TIME, AC_REQ_MSISDN, true},
      {AC_NEED_FIRST_TIME, AC_REQ_MSISDN, "", "4477", false, "failed:-50 ", AC_NEED_FIRST_TIME, AC_REQ_HTTP, false},
      {AC_NEED_FIRST_TIME, AC_REQ_MSISDN_OTP, "", "4477", false, "failed:-52 ", AC_DISABLED_TEMPORARILY, AC_REQ_HTTP,
       false},
      {AC_VALID_CONFIG, AC_REQ_HTTPS, "", "", false, "failed:-13 ", AC_NEED_FIRST_TIME, AC_REQ_HTTPS, false},
      {AC_NEED_VALIDATION, AC_REQ_MSISDN, "tok", "4477", false, "", AC_NEED_VALIDATION, AC_REQ_HTTP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.request));
    // The framework ran SetUp once for the whole test, so each row first undoes the previous one.
    // This gives it a new object, an empty event list and no armed retry; the framework's own
    // TearDown then matches the last SetUp.
    TearDown();
    SetUp();
    m_ac->setState(c.state, 0);
    m_ac->setRequest(c.request, 0);
    m_ac->setToken(c.token);
    m_ac->setMsisdn(c.msisdn);
    m_ac->setLastNonPs(c.nonPs);
    answer(403);
    EXPECT_EQ(m_listener->joined(), c.events);
    EXPECT_EQ(m_ac->getState(), c.stateAfter);
    EXPECT_EQ(m_ac->getCurrentRequest(), c.requestAfter);
    EXPECT_EQ(m_ac->isTimerArmed("RETRY"), c.retryArmed);
  }
}

TEST_F(AutoconfigAnswersTest, NetworkAuthenticationSwitchesToMsisdn) {
  ConfigurationStore::setString("RCSe.Autoconfig.WifiProvisioning", "1");
  // The status is a plain 500; the http.511 in the body is what makes it count as a demand for
  // network authentication.
  answer(500, "<html>... http.511 ...</html>");
  EXPECT_EQ(m_listener->joined(), "msisdn:0 ");
  EXPECT_EQ(m_ac->getCurrentRequest(), AC_REQ_MSISDN);

  // Without Wi-Fi provisioning the same answer aborts.
  ConfigurationStore::remove("RCSe.Autoconfig.WifiProvisioning");
  // The first answer moved the request on to AC_REQ_MSISDN, so state and request are put back
  // before the second one.
  m_ac->setState(AC_NEED_FIRST_TIME, 0);
  m_ac->setRequest(AC_REQ_HTTP, 0);
  answer(511);
  // The first event is still in the list; only "failed:-1 " is new.
  EXPECT_EQ(m_listener->joined(), "msisdn:0 failed:-1 ");
}

TEST_F(AutoconfigAnswersTest, UnexpectedBodyTriesNextHost) {
  const std::string longText(65, 'x');
  answer(200, longText);
  EXPECT_EQ(m_ac->getHostIndex(), 1);
  EXPECT_TRUE(m_ac->isTimerArmed("RETRY"));
  // The second host is the last, so the index goes 0, 1, 0 and the completed pass counts as one
  // retry. A change of host within a pass does not raise the count.
  answer(200, longText);
  EXPECT_EQ(m_ac->getHostIndex(), 0);
  EXPECT_EQ(m_ac->getRetryCount(), 1);
  // While hosts and retries remain, the listener hears nothing.
  EXPECT_EQ(m_listener->joined(), "");
  // One host: an unexpected body is a protocol error at once.
  ConfigurationStore::setString("RCSe.Autoconfig.URL", "only.invalid");
  m_ac->resetUrl();
  answer(200, longText);
  EXPECT_EQ(m_listener->joined(), "failed:-1 ");
}

TEST_F(AutoconfigAnswersTest, CookiesWithOtherPathsAreIgnored) {
  ConfigurationStore::setString("RCSe.Autoconfig.URL", "only.invalid");
  m_ac->resetUrl();
  m_ac->setRequest(AC_REQ_MSISDN, 0);
  m_ac->setMsisdn("4477");
  // The first cookie has the root path and the third none, so both are kept; the second is bound
  // to /x and dropped. The quotes around v are not part of the stored value. The empty 200 to a
  // number request means that a one-time password comes next, hence otp:0.
  answer(200, "", {"Set-Cookie: sid=abc; Path=/", "Set-Cookie: other=1; path=/x", "Set-Cookie: q=\"v\""});
  EXPECT_EQ(m_listener->joined(), "otp:0 ");
  EXPECT_EQ(m_ac->getCurrentRequest(), AC_REQ_MSISDN_OTP);
  const std::string cookies = m_ac->cookies();
  EXPECT_NE(cookies.find("sid=abc;"), std::string::npos);
  EXPECT_NE(cookies.find("q=v;"), std::string::npos);
  EXPECT_EQ(cookies.find("other"), std::string::npos);
}

TEST_F(AutoconfigAnswersTest, TransportFailures) {
  // A certificate problem is reported at once; hosts and retries stay.
  fail(SIP::HTTP_ERROR_SSL_CERT_UNTRUSTED);
  EXPECT_EQ(m_listener->joined(), "failed:-11 ");
  EXPECT_EQ(m_ac->getHostIndex(), 0);
  EXPECT_EQ(m_ac->getRetryCount(), 0);

  // No answer on request 3: the next host after 100 ms; after both, one pass.
  m_ac->setState(AC_NEED_FIRST_TIME, 0);
  // Starts a new flow with the host index and retry count still at 0, since the certificate
  // failure touched neither.
  m_ac->setRequest(AC_REQ_MSISDN, 0);
  fail(SIP::HTTP_ERROR_TIMEOUT);
  EXPECT_EQ(m_ac->getHostIndex(), 1);
  EXPECT_TRUE(m_ac->isTimerArmed("RETRY"));
  fail(SIP::HTTP_ERROR_TIMEOUT);
  EXPECT_EQ(m_ac->getHostIndex(), 0);
  EXPECT_EQ(m_ac->getRetryCount(), 1);

  // Other failures retry the same host after a second, up to the limit.
  m_ac->setRequest(AC_REQ_HTTPS, 0);
  // The count carries over from the pass above: 1 plus 4 failures makes 5, still without a new
  // event. The next failure goes past the limit and is reported as -7.
  for (int i = 0; i < 4; ++i) fail(SIP::HTTP_ERROR_CONNECTION);
  EXPECT_EQ(m_ac->getRetryCount(), 5);
  EXPECT_EQ(m_listener->joined(), "failed:-11 ");
  fail(SIP::HTTP_ERROR_CONNECTION);
  EXPECT_EQ(m_listener->joined(), "failed:-11 failed:-7 ");
}

// A 503 whose Retry-After asks for weeks, or for more seconds than 32 bits
// hold, is retried after weeks, not after a moment.
TEST_F(AutoconfigAnswersTest, ServiceUnavailableForWeeksIsNotRetriedAtOnce) {
  // Computed in 64 bits because 30 days are 2,592,000,000 ms, more than a 32-bit int holds.
  const int64_t kMonthMs = int64_t(30) * 86400 * 1000;
  // Each value would turn into a short wait if it wrapped. 4294968 s is 4,294,968,000 ms, which in
  // 32 bits leaves 704 ms; 4294967297 s in 32 bits leaves 1 s; the last does not fit 64 bits
  // either. Taken correctly, the first is about 49.7 days and so still lies beyond the month
  // tested here.
  for (const char* retryAfter : {"4294968", "4294967297", "99999999999999999999"}) {
    answer(503, "", {std::string("Retry-After: ") + retryAfter});
    EXPECT_TRUE(m_ac->isTimerArmed("RETRY")) << retryAfter;
    // Without a listener a retry that fires sends nothing.
    m_ac->setHandler(nullptr);
    // Fires whatever falls due within the next 30 days. A wait that had wrapped to a moment would
    // go off here and leave no retry armed.
    m_timers->fireDueTimers(m_timers->now() + kMonthMs);
    EXPECT_TRUE(m_ac->isTimerArmed("RETRY")) << retryAfter;
    m_ac->cancelRequest();
    m_ac->setHandler(m_listener.get());
  }
}

// A document whose validity in milliseconds passes the range of the clock
// expires at the end of that range (or at its start for a negative one),
// never at a time that wrapped around.
TEST_F(AutoconfigAnswersTest, ValidityBeyondTheClockRange) {
  // A margin far beyond any ordinary validity, yet far below the end of the 64-bit millisecond
  // range.
  const int64_t kCentury = int64_t(100) * 365 * 86400 * 1000;
  // The first value times 1000 is 9223372036854775000, only 807 below the largest 64-bit number,
  // so the product fits and adding the current time is what overflows. The other two do not fit 64
  // bits even as seconds, one at each end of the range.
  const struct {
    const char* validity;
    bool future;
  } cases[] = {{"9223372036854775", true}, {"99999999999999999999", true}, {"-99999999999999999999", false}};
  for (const auto& c : cases) {
    const std::string document =
        "<wap-provisioningdoc version=\"1.1\">"
        "<characteristic type=\"VERS\"><parm name=\"version\" value=\"7\"/>"
        "<parm name=\"validity\" value=\"" + std::string(c.validity) + "\"/></characteristic>"
        "<characteristic type=\"APPLICATION\"><parm name=\"AppID\" value=\"ap2001\"/>"
        "<parm name=\"home_network_domain_name\" value=\"test.local\"/>"
        "<characteristic type=\"APPAUTH\"><parm name=\"AuthType\" value=\"Digest\"/>"
        "<parm name=\"UserName\" value=\"sip:+447700900123@test.local\"/>"
        "<parm name=\"UserPwd\" value=\"pw-secret-77\"/><parm name=\"Realm\" value=\"test.local\"/>"
        "</characteristic></characteristic></wap-provisioningdoc>";
    // The previous document succeeded and left its event and state behind, so each round starts
    // again from the first-time state.
    m_listener->clear();
    m_ac->setState(AC_NEED_FIRST_TIME, 0);
    m_ac->setRequest(AC_REQ_HTTPS, 0);
    answer(200, document);
    // The negative validity counts as a success as well: it makes the stored document expired, not
    // the answer wrong.
    EXPECT_EQ(m_listener->joined(), "succeeded ") << c.validity;
    const int64_t now = SAL::Time::currentTimeMs();
    if (c.future)
      EXPECT_GT(m_ac->getValidity(), now + kCentury) << c.validity;
    else
      EXPECT_LT(m_ac->getValidity(), now) << c.validity;
  }
}

// The error code decides what happens to the state: the DNS error (-8) leaves the object ready for
// a first-time try, while the internal error (-2) disables it for the time being.
TEST_F(AutoconfigAnswersTest, FireErrorKeepsOrLeavesState) {
  m_ac->fireError(PROV_DNS_DOESNT_EXIST);
  EXPECT_EQ(m_ac->getState(), AC_NEED_FIRST_TIME);
  m_ac->fireError(PROV_INTERNAL_ERROR);
  EXPECT_EQ(m_ac->getState(), AC_DISABLED_TEMPORARILY);
  EXPECT_EQ(m_listener->joined(), "failed:-8 failed:-2 ");
  // Validation without any stored document: -7 becomes a consistency error.
  m_ac->setState(AC_NEED_VALIDATION, 0);
  m_ac->fireError(PROV_TIMED_OUT);
  // The timeout appears as a third event with -2 where -7 would otherwise stand.
  EXPECT_EQ(m_listener->joined(), "failed:-8 failed:-2 failed:-2 ");
}

TEST_F(AutoconfigAnswersTest, UrlAndHosts) {
  // The setting is split at the first slash into host and path; the formatted URL then gains the
  // http scheme and a closing slash.
  ConfigurationStore::setString("RCSe.Autoconfig.URL", "acs.test.local/path/x");
  m_ac->resetUrl();
  ASSERT_EQ(m_ac->getHosts().getSize(), 1);
  EXPECT_EQ(m_ac->getHosts()[0], "acs.test.local");
  EXPECT_EQ(m_ac->getUrlPath(), "/path/x");
  EXPECT_EQ(m_ac->formatNextUrl().getUriText(), "http://acs.test.local/path/x/");

  ConfigurationStore::remove("RCSe.Autoconfig.URL");
  m_ac->resetUrl();
  ASSERT_EQ(m_ac->getHosts().getSize(), 1);
  // With no URL set, the host is derived from the SIM's network code: 00101 splits into country
  // 001 and network 01, and the network part is padded to three digits.
  EXPECT_EQ(m_ac->getHosts()[0], "config.rcs.mnc001.mcc001.pub.3gppnetwork.org");

  int32_t result = 0;
  SAL::Array<CountryCodePair> pairs;
  // The first three digits, 244, are the country code of Finland, hence fi and 358. The 99999
  // below belongs to no country and gives -1.
  RcseStack::StoreMccMnc("24491");
  EXPECT_TRUE(m_ac->getCountryCodes(pairs, result));
  EXPECT_EQ(result, 0);
  ASSERT_EQ(pairs.getSize(), 1);
  EXPECT_STREQ(pairs[0].country, "fi");
  EXPECT_STREQ(pairs[0].callingCode, "358");
  RcseStack::StoreMccMnc("99999");
  m_ac->getCountryCodes(pairs, result);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(m_ac->isSimAllowed(""), -4);
  EXPECT_EQ(m_ac->isSimAllowed("0010"), 0);
}

// Puts `text` enciphered into the stored row of the IMSI, as the document.
void storeRawDocument(const std::string& db, const std::string& text) {
  // A stored document of many megabytes freed by a write spills sqlite's
  // page cache again and again, each spill syncing the journal: hundreds of
  // syncs that a busy disk makes last minutes. The test's own connection,
  // which needs no durability, empties it first and writes the next one.
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  // Applies to this connection only, so it has to be the one that empties and rewrites the large
  // column.
  EXPECT_EQ(sqlite3_exec(handle, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_exec(handle, "UPDATE configs SET doc=''", nullptr, nullptr, nullptr);  // none the first time
  TiXmlDocument doc;
  doc.Parse("<wap-provisioningdoc/>");
  // Creates the row, with a validity one day ahead, from a tiny valid document. storePersistent
  // takes a parsed tree, which a hostile text must never become here, so the text is put into the
  // row afterwards by plain SQL.
  RcseAutoconfig::storePersistent(doc, "3", SAL::Time::currentTimeMs() + 86400000, kImsi, 0);
  std::string enciphered;
  ASSERT_TRUE(RcseAutoconfig::acs_encrypt(text, enciphered));
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle, "UPDATE configs SET doc=?1 WHERE imsi=?2", -1, &statement, nullptr), SQLITE_OK);
  // SQLITE_STATIC means that sqlite keeps the pointer and makes no copy, so enciphered must stay
  // unchanged until the statement is finalized.
  sqlite3_bind_text(statement, 1, enciphered.data(), int(enciphered.size()), SQLITE_STATIC);
  sqlite3_bind_text(statement, 2, kImsi, -1, SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
  sqlite3_finalize(statement);
  // Exactly one row must have changed. With 0 the hostile text would not be stored, and the
  // reading at start would be tested against nothing.
  EXPECT_EQ(sqlite3_changes(handle), 1);
  sqlite3_close(handle);
}

// Documents nested 100,000 deep or of 64 MiB at every place auto-configuration
// reads one (answers handed over as the transport hands them): each is a bad
// document on that place's own failure path, without a crash and without the
// memory a parsed tree of it would take.
TEST_F(AutoconfigAnswersTest, HostileDocumentsAreBadDocuments) {
  // With a single host, an unexpected body is reported at once instead of moving on to the next
  // host.
  ConfigurationStore::setString("RCSe.Autoconfig.URL", "only.invalid");
  m_ac->resetUrl();
  // Two of the places report the same "failed:-1 ", so the log text is what shows which path
  // refused the document.
  testsupport::LogCapture log("rcse.autoconfig");
  // One answer per document, handed over at each place (the body is read,
  // never changed).
  SIP::HTTPMessage request;
  SIP::HTTPMessage response;
  // read is the part whose memory is measured; check runs after it, so that comparing events and
  // searching the log do not count.
  struct Place {
    const char* name;
    std::function<void()> read;
    std::function<void()> check;
  };
  // The functions capture by reference, so they see whichever document the loop below has last put
  // into response.
  const Place places[] = {
      {"the provisioning document of the HTTPS answer",
       [&] {
         m_ac->setRequest(AC_REQ_HTTPS, 0);
         m_ac->onHTTPResponse(request, response);
       },
       [&] {
         EXPECT_EQ(m_listener->joined(), "failed:-1 ");
         // The expected text stops after "too ", so one check serves both the deep and the huge
         // document.
         EXPECT_TRUE(log.contains("Failed to parse response from HTTPS request: too ")) << log.all();
       }},
      {"the body of the first answer",
       [&] {
         m_ac->setRequest(AC_REQ_HTTP, 0);
         m_ac->onHTTPResponse(request, response);
       },
       [&] {
         EXPECT_EQ(m_listener->joined(), "failed:-1 ");
         EXPECT_TRUE(log.contains("Host responded with an unexpected HTTP body")) << log.all();
         EXPECT_EQ(m_ac->getCurrentRequest(), AC_REQ_HTTP);
       }},
      {"the token of a one-time-password answer",
       [&] { EXPECT_EQ(RcseAutoconfig::readBrassomaToken(response.getBody()), ""); }, [] {}},
      {"the stored document, read at start",
       [&] {
         // The fixture's object went through init before the hostile row was written, so a second
         // one is needed to read it at start.
         SAL::SmartPtr<Probe> fresh;
         fresh.attach(new Probe());
         RcseAutoconfig::Environment env;
         env.timers = m_timers;
         env.technology = m_tech;
         // A bad stored document is no failure of init: it returns 0 and the object begins as if
         // for the first time.
         EXPECT_EQ(fresh->init(env, nullptr), 0);
         EXPECT_EQ(fresh->getState(), AC_NEED_FIRST_TIME);
         fresh->quit();
       },
       [&] { EXPECT_TRUE(log.contains("Document loaded from database failed to parse!")) << log.all(); }},
  };
  const std::string db = m_root.path() + "/local/autoconfig.db3";
  // The stored document's limit is the reader's largest: the huge document
  // passes it by a mebibyte.
  constexpr size_t kHugeMiB = (RcseAutoconfig::kMaxStoredBytes >> 20) + 1;
  for (const testsupport::HostileXml& document :
       testsupport::hostileXmlDocuments("wap-provisioningdoc", kHugeMiB)) {
    // An ASSERT inside the helper leaves only the helper; this wrapper also ends the test, which
    // would otherwise go on with the wrong stored document.
    ASSERT_NO_FATAL_FAILURE(storeRawDocument(db, document.text));
    response = SIP::HTTPMessage(200, "OK", "HTTP/1.1");
    response.takeBody(aString(document.text.data(), int(document.text.size())), true);
    for (const Place& place : places) {
      SCOPED_TRACE(std::string(place.name) + ", " + document.name);
      // Every place starts from the same state with an empty log and event list, so its check
      // cannot be met by what the place before it left.
      m_ac->setState(AC_NEED_FIRST_TIME, 0);
      log.reset();
      m_listener->clear();
      const long growth = testsupport::peakResidentGrowthKiB(place.read);
      // A fatal failure inside a called function does not stop this one by itself.
      if (HasFatalFailure()) return;
      place.check();
      // A negative figure would slip under the upper bound below, so it is ruled out first.
      EXPECT_GE(growth, 0);
      EXPECT_LT(growth, testsupport::kHostileXmlMemoryBoundKiB) << growth;
    }
  }
}

}  // namespace

namespace {

TEST(AutoconfigFactory, CreateInstanceChoosesTheAutoconfigurationClass) {
  ConfigurationStore::clear();
  RcseAutoconfig::installFactory();
  ConfigurationStore::setString("RCSe.Autoconfig", "1");
  SAL::SmartPtr<Provisioning> primary = ClientProvisioningImpl::createInstance();
  ASSERT_TRUE(primary);
  EXPECT_NE(dynamic_cast<RcseAutoconfig*>(primary.get()), nullptr);
  // A cast to RcseAutoconfig would also succeed for a class derived from it, so the secondary
  // class is excluded separately.
  EXPECT_EQ(dynamic_cast<RcseAutoconfigSecondary*>(primary.get()), nullptr);
  EXPECT_EQ(primary->canReprovision(), 1);
  // The primary setting is removed first, so that only the one for the second configuration is
  // there to choose by.
  ConfigurationStore::remove("RCSe.Autoconfig");
  ConfigurationStore::setString("RCSe.Autoconfig.2nd", "1");
  SAL::SmartPtr<Provisioning> secondary = ClientProvisioningImpl::createInstance();
  ASSERT_TRUE(secondary);
  EXPECT_NE(dynamic_cast<RcseAutoconfigSecondary*>(secondary.get()), nullptr);
  // The settings are shared by the whole process, so they are emptied for whatever test runs next.
  ConfigurationStore::clear();
}

}  // namespace
