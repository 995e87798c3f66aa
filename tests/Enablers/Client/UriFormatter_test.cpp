// The URI formatter: templates, country rules, the phone-number library for
// the SIM's country, and the Chilean workaround the client applies.
#include <gtest/gtest.h>

#include "Enablers/Client/impl/OperatorTable.h"
#include "Enablers/Client/impl/UriFormatterImpl.h"
#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"
#include "SAL/Containers/SmartPtr.h"
#include "support/LogCapture.h"

namespace {

using namespace SIP;
using SAL::aString;

SAL::SmartPtr<UriFormatterImpl> formatter(const char* templ, const char* sim, const char* op = nullptr) {
  SAL::SmartPtr<UriFormatterImpl> f;
  f.attach(new UriFormatterImpl(templ));
  f->setCountries(sim, op ? op : sim);
  return f;
}

std::string format(UriFormatterImpl& f, const char* number) {
  Uri out;
  f.formatUri(out, number);
  return out.getUriText().c_str();
}

TEST(UriFormatter, CanadianSimTenDigitsGetPlusOne) {
  // The SIM's MCC 302 is Canada in the operator table.
  const aString country = getCountryOfMcc("302");
  ASSERT_EQ(country, "ca");
  auto f = formatter("tel:<formatted-digits>", country.c_str());
  EXPECT_EQ(format(*f, "613 555 0123"), "tel:+16135550123");
  EXPECT_EQ(format(*f, "(613) 555-0123"), "tel:+16135550123");
  // Seven digits beginning with 310 stay as they are.
  EXPECT_EQ(format(*f, "310-1234"), "tel:3101234");
  // A ten-digit number beginning with 0 is not a NANP number: no "+1".
  EXPECT_EQ(format(*f, "0135550123").find("+1"), std::string::npos);
  // Already international: kept.
  EXPECT_EQ(format(*f, "+44 20 7946 0958"), "tel:+442079460958");
}

TEST(UriFormatter, TemplatesAndDomain) {
  auto f = formatter("sip:<formatted-digits>@<domain>;user=phone", "gb");
  EXPECT_TRUE(f->hasDomainPlaceholder());
  // Before the domain is known the result is a tel URI of the formatted number.
  EXPECT_EQ(format(*f, "020 7946 0958"), "tel:+442079460958");
  f->setDomain("ims.example.net");
  EXPECT_FALSE(f->hasDomainPlaceholder());
  EXPECT_EQ(format(*f, "020 7946 0958"), "sip:+442079460958@ims.example.net;user=phone");

  auto noPlus = formatter("sip:<formatted-digits-no-plus>@test.local", "gb");
  EXPECT_EQ(format(*noPlus, "020 7946 0958"), "sip:442079460958@test.local");

  // "<digits>": the cleaned number without country rules; "*" and "#" stay.
  auto digits = formatter("sip:<digits>@<domain>", "gb");
  digits->setDomain("test.local");
  EXPECT_EQ(format(*digits, "020 7946-0958"), "sip:02079460958@test.local");
  Uri star;
  digits->formatUri(star, "*31#(555)");
  EXPECT_EQ(star.getUser(), "*31#555");
  // Before setDomain "<digits>" falls back to tel with the cleaned number.
  auto early = formatter("sip:<digits>@<domain>", "gb");
  EXPECT_EQ(format(*early, "020 7946 0958"), "tel:02079460958");
}

TEST(UriFormatter, CountryRules) {
  auto f = formatter("tel:<formatted-digits>", "gb");
  // Four characters or fewer never reach the library.
  EXPECT_EQ(f->applyCountryRules("1234"), "1234");
  EXPECT_EQ(f->applyCountryRules("*123"), "*123");
  // Mexico: a "1" after "+52" when missing; kept when present.
  EXPECT_EQ(f->applyCountryRules("+525512345678"), "+5215512345678");
  EXPECT_EQ(f->applyCountryRules("+5215512345678"), "+5215512345678");
  // Not digits first, or a "+" inside: unchanged.
  EXPECT_EQ(f->applyCountryRules("#31#12345"), "#31#12345");
  EXPECT_EQ(f->applyCountryRules("0044+2079"), "0044+2079");
  // The SIM country's parse.
  EXPECT_EQ(f->applyCountryRules("07700900123"), "+447700900123");

  // Operator country used when the number is not valid for the SIM's.
  auto roaming = formatter("tel:<formatted-digits>", "gb", "fr");
  EXPECT_EQ(roaming->applyCountryRules("0612345678"), "+33612345678");

  // Canada: nothing valid anywhere gives the cleaned number back.
  auto canada = formatter("tel:<formatted-digits>", "ca", "ca");
  EXPECT_EQ(canada->applyCountryRules("12345678901234"), "12345678901234");
}

TEST(UriFormatter, FormatNumberForDialling) {
  auto f = formatter("tel:<formatted-digits>", "gb");
  aString out;
  f->formatNumber(out, "+44 20 7946 0958");
  EXPECT_EQ(out, "02079460958");
  f->formatNumber(out, "12+34");  // only a leading plus is kept
  EXPECT_EQ(out.find('+'), -1);
  f->formatNumber(out, "");
  EXPECT_TRUE(out.isEmpty());
}

TEST(UriFormatter, MakesThePhoneNumberLibraryWhenThereIsNone) {
  auto f = formatter("tel:<formatted-digits>", "gb");
  PhoneNumberUtil::setInstance(nullptr);
  ASSERT_TRUE(PhoneNumberUtil::instanceMissing());
  EXPECT_EQ(format(*f, "07700 900123"), "tel:+447700900123");
  EXPECT_FALSE(PhoneNumberUtil::instanceMissing());

  PhoneNumberUtil::setInstance(nullptr);
  aString out;
  f->formatNumber(out, "+44 20 7946 0958");
  EXPECT_EQ(out, "02079460958");
  EXPECT_FALSE(PhoneNumberUtil::instanceMissing());
}

TEST(UriFormatter, SetCountriesLogsOnlyChanges) {
  testsupport::LogCapture log("sip.uriformatterimpl");
  auto f = formatter("tel:<formatted-digits>", "ca", "us");
  EXPECT_EQ(log->count("sim: ca, op us"), 1);
  f->setCountries("ca", "us");
  EXPECT_EQ(log->count("sim: "), 1);
  f->setCountries(nullptr, nullptr);
  EXPECT_EQ(log->count("sim: , op "), 1);
}

TEST(ChileWorkaround, RulesGiveTheMobileForm) {
  struct Case {
    const char* user;
    const char* result;  // null: unchanged
  } cases[] = {
      {"91234567", "+56991234567"},  {"991234567", "+56991234567"}, {"56991234567", "+56991234567"},
      {"5691234567", "+56991234567"}, {"+5691234567", "+56991234567"}, {"+56991234567", nullptr},
      {"812345678", nullptr},          {"1234", nullptr},
  };
  testsupport::LogCapture log("sip.ua.client");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Uri uri((std::string("sip:") + c.user + "@test.local").c_str());
    const size_t before = log.count();
    EXPECT_EQ(applyChileWorkaround(uri), c.result != nullptr);
    EXPECT_EQ(uri.getUser(), c.result ? c.result : c.user);
    EXPECT_EQ(log.count() > before, c.result != nullptr);
  }
  EXPECT_TRUE(log.contains("chilieWorkaround '91234567' => '+56991234567'"));
  EXPECT_TRUE(isChileanMccMnc("73001"));
  EXPECT_FALSE(isChileanMccMnc("30272"));
}

TEST(ChileWorkaround, ChileanSimSipTemplate) {
  // What the client does for a Chilean SIM: format, then the workaround.
  const aString country = getCountryOfMcc("730");
  ASSERT_EQ(country, "cl");
  auto f = formatter("sip:<digits>@test.local", country.c_str());
  Uri out;
  f->formatUri(out, "9123 4567");
  ASSERT_TRUE(isChileanMccMnc("73001"));
  applyChileWorkaround(out);
  EXPECT_EQ(out.getUriText(), "sip:+56991234567@test.local");
}

}  // namespace
