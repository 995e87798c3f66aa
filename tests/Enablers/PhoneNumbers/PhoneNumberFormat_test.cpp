#include <gtest/gtest.h>

#include <string>

#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"

namespace {

class PhoneNumberFormat : public ::testing::Test {
 protected:
  void SetUp() override { util = PhoneNumberUtil::createInstance(); }

  ParsedNumber parsed(const char* text, const char* region) {
    ParsedNumber n;
    EXPECT_TRUE(util->parse(n, text, region)) << text;
    return n;
  }
  static ParsedNumber make(const char* countryCode, const char* nationalNumber, const char* raw = "") {
    ParsedNumber n;
    n.m_countryCode = countryCode;
    n.m_nationalNumber = nationalNumber;
    n.m_rawInput = raw;
    return n;
  }
  std::string fmt(const ParsedNumber& n, NumberFormatKind kind) {
    aString out("untouched");
    util->format(n, kind, out);
    return out.c_str();
  }
  std::string uri(const ParsedNumber& n) {
    aString out;
    util->formatForUri(n, out);
    return out.c_str();
  }
  std::string dial(const ParsedNumber& n, const char* from) {
    aString out;
    util->formatForDialling(n, from, out);
    return out.c_str();
  }
  std::string abroad(const ParsedNumber& n, const char* from) {
    aString out;
    util->formatFromAbroad(n, from, out);
    return out.c_str();
  }

  SAL::SmartPtr<PhoneNumberUtil> util;
};

TEST_F(PhoneNumberFormat, FromUnitedStates) {
  ParsedNumber gb = parsed("+442079460018", "US");
  EXPECT_EQ(uri(gb), "+442079460018");
  EXPECT_EQ(fmt(gb, NumberFormatKind::E164), "+442079460018");
  EXPECT_EQ(fmt(gb, NumberFormatKind::International), "+44 20 7946 0018");
  EXPECT_EQ(fmt(gb, NumberFormatKind::National), "020 7946 0018");
  // None of the regions of 44 has leading digits: the main region's
  // patterns take it.
  EXPECT_EQ(util->regionForNumber(gb), "GB");
  EXPECT_EQ(util->numberType(gb), NumberType::FixedLine);
  EXPECT_TRUE(util->isValidForRegion(gb, "GB"));

  ParsedNumber us = parsed("12125550123", "US");
  EXPECT_EQ(fmt(us, NumberFormatKind::International), "+1 2125550123");
  EXPECT_EQ(abroad(us, "SM"), "00 1 2125550123");
  EXPECT_EQ(abroad(us, "CA"), "12125550123");  // North American to North American
  EXPECT_EQ(uri(us), "+12125550123");
  // No region of code 1 claims it by its leading digits; the main region
  // takes it.
  EXPECT_EQ(util->regionForNumber(us), "US");
  EXPECT_EQ(util->numberType(us), NumberType::FixedLineOrMobile);

  ParsedNumber shortCode = parsed("23456", "US");
  EXPECT_EQ(uri(shortCode), "23456");
}

TEST_F(PhoneNumberFormat, AntiguaMobile) {
  ParsedNumber ag = parsed("2684641234", "AG");
  EXPECT_EQ(util->regionForNumber(ag), "AG");
  EXPECT_EQ(util->numberType(ag), NumberType::Mobile);
  EXPECT_EQ(uri(ag), "+12684641234");
  EXPECT_EQ(dial(ag, "AG"), "+12684641234");
  EXPECT_EQ(dial(ag, "US"), "+12684641234");
  EXPECT_TRUE(util->isValidForRegion(ag, "AG"));
  EXPECT_FALSE(util->isValidForRegion(ag, "US"));
}

TEST_F(PhoneNumberFormat, ColombiaWithCarrierCode) {
  ParsedNumber co = parsed("0312345678", "CO");
  EXPECT_EQ(co.m_countryCode, "57");
  EXPECT_EQ(co.m_nationalNumber, "12345678");
  EXPECT_EQ(co.m_carrierCode, "3");
  EXPECT_EQ(fmt(co, NumberFormatKind::National), "(1) 2345678");
  EXPECT_EQ(fmt(co, NumberFormatKind::International), "+57 1 2345678");
  EXPECT_EQ(util->numberType(co), NumberType::FixedLine);
  // A fixed line dialled inside Colombia carries the carrier code "3".
  EXPECT_EQ(dial(co, "CO"), "0312345678");
  EXPECT_EQ(util->formatWithCarrierCode(co, "7"), "07 1 2345678");
  // From Colombia a Colombian number is its national form in dial characters.
  EXPECT_EQ(abroad(co, "CO"), "12345678");
  // "co" in lower case never takes the same-region rules.
  EXPECT_EQ(dial(co, "co"), "12345678");
  // A mobile written nationally.
  ParsedNumber mobile = parsed("3211234567", "CO");
  EXPECT_EQ(util->numberType(mobile), NumberType::Mobile);
  EXPECT_EQ(fmt(mobile, NumberFormatKind::National), "321 1234567");
}

TEST_F(PhoneNumberFormat, SanMarino) {
  ParsedNumber sm = parsed("886377", "SM");
  EXPECT_EQ(sm.m_nationalNumber, "0549886377");
  EXPECT_TRUE(sm.m_leadingZero);
  EXPECT_EQ(fmt(sm, NumberFormatKind::National), "0549 886377");
  EXPECT_EQ(fmt(sm, NumberFormatKind::International), "+378 (0549) 886377");
  EXPECT_EQ(util->numberType(sm), NumberType::FixedLine);
}

TEST_F(PhoneNumberFormat, NonGeographicTollFree) {
  ParsedNumber n = parsed("+80012345678", "US");
  EXPECT_EQ(util->regionForNumber(n), "001");
  EXPECT_EQ(util->numberType(n), NumberType::TollFree);
  EXPECT_EQ(fmt(n, NumberFormatKind::International), "+800 1234 5678");
  EXPECT_EQ(uri(n), "+80012345678");  // the raw input
  // Typed with a blank: the raw input is the number without it.
  ParsedNumber typed = parsed("+800 12345678", "US");
  EXPECT_EQ(uri(typed), "+80012345678");
  EXPECT_EQ(dial(n, "US"), "+80012345678");
}

TEST_F(PhoneNumberFormat, RussiaDialledFromRussia) {
  ParsedNumber ru = parsed("84951234567", "RU");
  EXPECT_EQ(ru.m_nationalNumber, "4951234567");
  EXPECT_EQ(dial(ru, "RU"), "+74951234567");  // numbers of 7 are grouped with KZ, the first region
  EXPECT_EQ(fmt(ru, NumberFormatKind::International), "+7 4951234567");
  EXPECT_EQ(fmt(ru, NumberFormatKind::National), "4951234567");
}

TEST_F(PhoneNumberFormat, MexicoUriInsertsMobileOne) {
  EXPECT_EQ(uri(make("52", "5598765432")), "+5215598765432");
  EXPECT_EQ(uri(make("52", "15598765432")), "+5215598765432");
  EXPECT_EQ(uri(make("", "5598765432")), "5598765432");
  // A number that is neither fixed, mobile nor unknown is written as typed.
  EXPECT_EQ(uri(make("52", "8001234567", "01 800 123 4567")), "01 800 123 4567");
}

TEST_F(PhoneNumberFormat, Argentina) {
  // A fixed line of Buenos Aires dialled inside Argentina gets the 9.
  ParsedNumber ar = make("54", "1123456789");
  EXPECT_TRUE(util->numberType(ar) == NumberType::FixedLine || util->numberType(ar) == NumberType::FixedLineOrMobile);
  EXPECT_EQ(dial(ar, "AR"), "+5491123456789");
  ParsedNumber mobile = make("54", "91123456789");
  EXPECT_EQ(util->numberType(mobile), NumberType::Mobile);
  EXPECT_EQ(dial(mobile, "AR"), "+5491123456789");
}

// The national-prefix rule stands for the first group the format writes,
// whichever group that is: Argentine and Mexican mobiles begin with a group
// ("9", "1") that their national form leaves out, and the area code that
// follows keeps its digits. The national form reads back as the same number.
TEST_F(PhoneNumberFormat, NationalPrefixRuleWrapsTheFirstGroupWritten) {
  struct Case {
    const char* region;
    const char* countryCode;
    const char* nationalNumber;
    const char* national;
    const char* dialled;  // from the number's own region
  };
  const Case cases[] = {
      {"AR", "54", "91123456789", "011 15-2345-6789", "+5491123456789"},
      {"AR", "54", "93435551234", "0343 15-555-1234", "+5493435551234"},
      {"MX", "52", "12221234567", "044 222 123 4567", "0442221234567"},
      {"MX", "52", "15512345678", "044 55 1234 5678", "0445512345678"},
      // A format that begins with its first group is as before.
      {"GB", "44", "2079460018", "020 7946 0018", "02079460018"},
  };
  for (const Case& c : cases) {
    const ParsedNumber n = make(c.countryCode, c.nationalNumber);
    EXPECT_EQ(fmt(n, NumberFormatKind::National), c.national) << c.nationalNumber;
    EXPECT_EQ(dial(n, c.region), c.dialled) << c.nationalNumber;
    ParsedNumber back;
    ASSERT_TRUE(util->parse(back, c.national, c.region)) << c.national;
    EXPECT_EQ(back.m_countryCode, c.countryCode) << c.national;
    EXPECT_EQ(back.m_nationalNumber, c.nationalNumber) << c.national;
  }
}

TEST_F(PhoneNumberFormat, BrazilCarrierCodes) {
  ParsedNumber br = make("55", "1123456789");
  ASSERT_TRUE(util->numberType(br) == NumberType::FixedLine || util->numberType(br) == NumberType::FixedLineOrMobile);
  const std::string plain = dial(br, "BR");
  util->setDefaultCarrierCode();
  const std::string withCarrier = dial(br, "BR");
  EXPECT_NE(plain, withCarrier);
  EXPECT_NE(withCarrier.find("21"), std::string::npos) << withCarrier;
  // The number's own carrier code wins over the stored one.
  br.m_carrierCode = "15";
  EXPECT_NE(dial(br, "BR").find("15"), std::string::npos);
  EXPECT_EQ(util->formatWithPreferredCarrierCode(br, nullptr), util->formatWithCarrierCode(br, "15"));
}

TEST_F(PhoneNumberFormat, CarrierPrefixOverrides) {
  ParsedNumber gb = make("44", "2079460018");
  // PE's international prefix is a pattern and it has no preferred one.
  EXPECT_EQ(abroad(gb, "PE").rfind("+44 ", 0), 0u) << abroad(gb, "PE");
  util->setIntlPrefixOverride("PE", "191200");
  util->setIntlPrefixOverride("CO", "00444");
  EXPECT_EQ(abroad(gb, "PE"), "191200 44 20 7946 0018");
  EXPECT_EQ(abroad(gb, "pe"), "191200 44 20 7946 0018");
  // From a carrier-selection region, dialling goes through the abroad form.
  EXPECT_EQ(dial(gb, "PE"), "191200442079460018");
  // CO's data gives a pattern too: its override applies.
  EXPECT_EQ(abroad(gb, "CO"), "00444 44 20 7946 0018");
  util->setIntlPrefixOverride("PE", nullptr);
  EXPECT_EQ(abroad(gb, "PE").rfind("+44 ", 0), 0u);
  // A region with plain digits or a preferred prefix ignores the overrides.
  EXPECT_EQ(abroad(gb, "DE"), "00 44 20 7946 0018");
  EXPECT_EQ(abroad(gb, "RU"), "810 44 20 7946 0018");
  EXPECT_EQ(abroad(gb, "AU"), "0011 44 20 7946 0018");
  // An unknown calling-from region gives the international form.
  EXPECT_EQ(abroad(gb, "XX"), "+44 20 7946 0018");
}

TEST_F(PhoneNumberFormat, EdgeCases) {
  aString out("untouched");
  EXPECT_FALSE(util->format(make("44", ""), NumberFormatKind::International, out));
  EXPECT_EQ(out, "untouched");
  // A calling code without region: the national number.
  EXPECT_EQ(fmt(make("999", "12345"), NumberFormatKind::International), "12345");
  EXPECT_EQ(dial(make("999", "12345"), "US"), "12345");
  // Calling code 1 uses AG's rule-less record.
  EXPECT_EQ(fmt(make("1", "2015550123"), NumberFormatKind::International), "+1 2015550123");
  EXPECT_EQ(fmt(make("1", "2015550123"), NumberFormatKind::National), "2015550123");
  EXPECT_EQ(uri(make("1", "2015550123")), "+12015550123");
  // An international rule written "NA".
  RegionMetadata* us = MetadataRegistry::metadataForRegion("US");
  EXPECT_EQ(PhoneNumberUtil::formatNsn("5550123", us, NumberFormatKind::International, nullptr), "NA");
  EXPECT_EQ(PhoneNumberUtil::formatNsn("5550123", us, NumberFormatKind::National, nullptr), "555-0123");
  EXPECT_EQ(PhoneNumberUtil::formatNsn("2015550123", us, NumberFormatKind::National, nullptr), "(201) 555-0123");
  EXPECT_EQ(PhoneNumberUtil::formatNsn("12", us, NumberFormatKind::National, nullptr), "12");
  // Helpers.
  EXPECT_EQ(PhoneNumberUtil::keepDialChars("+1 (201) 555-0123 *#"), "+12015550123*");
  EXPECT_EQ(PhoneNumberUtil::keepDialChars(nullptr), "");
  EXPECT_TRUE(PhoneNumberUtil::isAllDigits(nullptr));
  EXPECT_TRUE(PhoneNumberUtil::isAllDigits(""));
  EXPECT_TRUE(PhoneNumberUtil::isAllDigits("0123"));
  EXPECT_FALSE(PhoneNumberUtil::isAllDigits("01+23"));
  EXPECT_TRUE(PhoneNumberUtil::isCarrierSelectionRegion("co"));
  EXPECT_TRUE(PhoneNumberUtil::isCarrierSelectionRegion("PE"));
  EXPECT_FALSE(PhoneNumberUtil::isCarrierSelectionRegion("BR"));
  EXPECT_FALSE(PhoneNumberUtil::isCarrierSelectionRegion(nullptr));
  aString prefixed;
  EXPECT_FALSE(PhoneNumberUtil::addPrefix("44", NumberFormatKind::National, aString("020"), prefixed));
  EXPECT_EQ(prefixed, "020");
  EXPECT_TRUE(PhoneNumberUtil::addPrefix("44", NumberFormatKind::E164, aString("20"), prefixed));
  EXPECT_EQ(prefixed, "+4420");
}

TEST_F(PhoneNumberFormat, RegionQueries) {
  EXPECT_EQ(PhoneNumberUtil::diallingCodeText("GB"), "+44");
  EXPECT_EQ(PhoneNumberUtil::diallingCodeText("XX"), "");
  EXPECT_TRUE(PhoneNumberUtil::isNanpaRegion("JM"));
  EXPECT_TRUE(PhoneNumberUtil::isNanpaRegion("us"));
  EXPECT_FALSE(PhoneNumberUtil::isNanpaRegion("GB"));
  EXPECT_FALSE(PhoneNumberUtil::isNanpaRegion("XX"));
  EXPECT_TRUE(PhoneNumberUtil::isSupportedRegion("DE"));
  EXPECT_FALSE(PhoneNumberUtil::isSupportedRegion("001"));
  EXPECT_TRUE(PhoneNumberUtil::isSupportedCallingCode("800"));
  EXPECT_FALSE(PhoneNumberUtil::isSupportedCallingCode("999"));
  // A number is valid for a region whatever its calling code.
  EXPECT_TRUE(util->isValidForRegion(make("999", "2079460018"), "GB"));
  EXPECT_FALSE(util->isValidForRegion(make("44", "2079460018"), "XX"));
  // Regions sharing a code are told apart by their leading digits.
  EXPECT_EQ(util->regionForNumber(make("262", "269601234")), "YT");
  EXPECT_EQ(util->regionForNumber(make("262", "262161234")), "RE");
  EXPECT_EQ(util->regionForNumber(make("44", "2079460018")), "GB");
  EXPECT_EQ(util->regionForNumber(make("44", "9999999999")), "");
  EXPECT_EQ(util->regionForNumber(make("49", "30123456")), "DE");
  EXPECT_EQ(util->regionForNumber(make("999", "30123456")), "");
}

}  // namespace
