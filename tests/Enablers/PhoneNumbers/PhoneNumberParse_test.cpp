#include <gtest/gtest.h>

#include <string>

#include "Enablers/PhoneNumbers/Generated/RegionBuilders.h"
#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"
#include "support/LogCapture.h"

namespace {

// The emergency description's place among the record's thirteen.
constexpr int kEmergencyIndex = 10;

class PhoneNumberParse : public ::testing::Test {
 protected:
  void SetUp() override { util = PhoneNumberUtil::createInstance(); }

  // Parses into `number`; true on success.
  bool parse(const char* text, const char* region) {
    number = ParsedNumber();
    return util->parse(number, text, region);
  }

  SAL::SmartPtr<PhoneNumberUtil> util;
  ParsedNumber number;
};

struct ParseCase {
  const char* text;
  const char* region;
  const char* countryCode;
  const char* nationalNumber;
  CountryCodeSource source;
};

TEST_F(PhoneNumberParse, Table) {
  const ParseCase cases[] = {
      {"+442079460018", "US", "44", "2079460018", CountryCodeSource::PlusSign},
      {"011442079460018", "US", "44", "2079460018", CountryCodeSource::InternationalPrefix},
      {"12125550123", "US", "1", "2125550123", CountryCodeSource::NationalDigits},
      {"2125550123", "US", "1", "2125550123", CountryCodeSource::DefaultRegion},
      {"2125550123", "us", "1", "2125550123", CountryCodeSource::DefaultRegion},
      {"+358409876543", "US", "358", "409876543", CountryCodeSource::PlusSign},
      {"+80098765432", "US", "800", "98765432", CountryCodeSource::PlusSign},
      {"+80012345678", "GB", "800", "12345678", CountryCodeSource::PlusSign},
      {"++442079460018", "US", "44", "2079460018", CountryCodeSource::PlusSign},
      // Kept as designed: an unknown code after "+" falls back to the region.
      {"+999", "US", "1", "999", CountryCodeSource::DefaultRegion},
      // The national prefix of the number's own region is removed.
      {"+4402079460018", "US", "44", "2079460018", CountryCodeSource::PlusSign},
      {"02079460018", "GB", "44", "2079460018", CountryCodeSource::DefaultRegion},
      {"0031201234567", "DE", "31", "201234567", CountryCodeSource::InternationalPrefix},
      {"84951234567", "RU", "7", "4951234567", CountryCodeSource::DefaultRegion},
      {"0312345678", "CO", "57", "12345678", CountryCodeSource::DefaultRegion},
      {"886377", "SM", "378", "0549886377", CountryCodeSource::DefaultRegion},
      {"2684641234", "AG", "1", "2684641234", CountryCodeSource::DefaultRegion},
      // North American short codes lose the calling code.
      {"23456", "US", "", "23456", CountryCodeSource::DefaultRegion},
      {"2000", "US", "", "2000", CountryCodeSource::DefaultRegion},
      {"0123", "US", "1", "0123", CountryCodeSource::DefaultRegion},
      {"43210", "US", "1", "43210", CountryCodeSource::DefaultRegion},
      // Dial characters other than digits stay in the national number.
      {"*100#", "GB", "44", "*100#", CountryCodeSource::DefaultRegion},
  };
  for (const ParseCase& c : cases) {
    ASSERT_TRUE(parse(c.text, c.region)) << c.text << " for " << c.region;
    EXPECT_EQ(number.m_countryCode, c.countryCode) << c.text;
    EXPECT_EQ(number.m_nationalNumber, c.nationalNumber) << c.text;
    EXPECT_EQ(number.m_countryCodeSource, c.source) << c.text;
    EXPECT_EQ(number.m_rawInput, c.text);
  }
}

TEST_F(PhoneNumberParse, CarrierCodeAndLeadingZero) {
  ASSERT_TRUE(parse("0312345678", "CO"));
  EXPECT_EQ(number.m_carrierCode, "3");
  EXPECT_FALSE(number.m_leadingZero);
  ASSERT_TRUE(parse("04441234567", "CO"));
  EXPECT_EQ(number.m_carrierCode, "444");
  EXPECT_EQ(number.m_nationalNumber, "1234567");
  // No carrier when the optional group took no part.
  ASSERT_TRUE(parse("012345678", "CO"));
  EXPECT_EQ(number.m_nationalNumber, "12345678");
  EXPECT_EQ(number.m_carrierCode, "");
  // Italian numbers keep their leading zero.
  ASSERT_TRUE(parse("+390236618300", "US"));
  EXPECT_EQ(number.m_nationalNumber, "0236618300");
  EXPECT_TRUE(number.m_leadingZero);
}

TEST_F(PhoneNumberParse, PrefixDigitFollowedByZeroIsNoPrefix) {
  // "011" followed by "0" is not an international prefix.
  CountryCodeSource source;
  EXPECT_EQ(PhoneNumberUtil::countIntlPrefix("01101234", PhoneRegex::compile("011"), source), 0);
  EXPECT_EQ(source, CountryCodeSource::DefaultRegion);
  EXPECT_EQ(PhoneNumberUtil::countIntlPrefix("011441234", PhoneRegex::compile("011"), source), 3);
  EXPECT_EQ(source, CountryCodeSource::InternationalPrefix);
  EXPECT_EQ(PhoneNumberUtil::countIntlPrefix("++44", nullptr, source), 2);
  EXPECT_EQ(source, CountryCodeSource::PlusSign);
  // The whole text being a prefix is no prefix.
  EXPECT_EQ(PhoneNumberUtil::countIntlPrefix("011", PhoneRegex::compile("011"), source), 0);
  EXPECT_EQ(PhoneNumberUtil::countIntlPrefix("", PhoneRegex::compile("011"), source), 0);
}

TEST_F(PhoneNumberParse, Failures) {
  testsupport::LogCapture log("phonenumber.util");
  EXPECT_FALSE(parse("", "US"));
  EXPECT_TRUE(log->contains(SAL::LOG_DEBUG, "PhoneNumberUtil::parse(): Number is empty"));
  EXPECT_FALSE(util->parse(number, nullptr, "US"));

  EXPECT_FALSE(parse(std::string(251, '1').c_str(), "US"));
  EXPECT_TRUE(log->contains("PhoneNumberUtil::parse(): Number is too long"));
  EXPECT_EQ(number.m_rawInput, "");

  EXPECT_FALSE(parse("1", "US"));
  EXPECT_TRUE(log->contains("PhoneNumberUtil::parse(): Number is too short"));
  EXPECT_EQ(number.m_rawInput, "1");

  log.reset();
  EXPECT_FALSE(parse("+01199", "US"));
  EXPECT_TRUE(log->contains("PhoneNumberUtil::parse(): Could not interpret numbers after plus-sign."));

  EXPECT_FALSE(parse("011999123456", "US"));
  EXPECT_TRUE(log->contains("PhoneNumberUtil::parse(): Unrecognized number"));

  EXPECT_FALSE(parse("+441", "US"));
  EXPECT_TRUE(log->contains("PhoneNumberUtil::parse(): The string supplied is too short to be a phone number."));

  EXPECT_FALSE(parse("+44123456789012345678", "US"));
  EXPECT_TRUE(log->contains("PhoneNumberUtil::parse(): The string supplied is too long to be a phone number."));

  // Without "+" and without a usable region: no message at all.
  log.reset();
  EXPECT_FALSE(parse("2125550123", nullptr));
  EXPECT_FALSE(parse("2125550123", "XX"));
  EXPECT_EQ(log.total(), 0) << log.all();
  // With "+" no region is needed.
  EXPECT_TRUE(parse("+442079460018", nullptr));
  EXPECT_EQ(number.m_countryCode, "44");
  // 250 characters are taken (and then fail as too long a national number).
  EXPECT_FALSE(parse(std::string(250, '2').c_str(), "US"));
  EXPECT_TRUE(log->contains("too long to be a phone number"));
}

TEST_F(PhoneNumberParse, Helpers) {
  aString code, rest;
  EXPECT_TRUE(PhoneNumberUtil::takeCallingCode("442079", code, rest));
  EXPECT_EQ(code, "44");
  EXPECT_EQ(rest, "2079");
  EXPECT_TRUE(PhoneNumberUtil::takeCallingCode("3584098", code, rest));
  EXPECT_EQ(code, "358");
  EXPECT_FALSE(PhoneNumberUtil::takeCallingCode("0441", code, rest));
  EXPECT_FALSE(PhoneNumberUtil::takeCallingCode("999", code, rest));
  EXPECT_FALSE(PhoneNumberUtil::takeCallingCode("", code, rest));
  EXPECT_TRUE(PhoneNumberUtil::takeCallingCode("1", code, rest));
  EXPECT_EQ(rest, "");

  PhoneRegex* possible = PhoneRegex::compile("\\d{7}(?:\\d{3})?");
  EXPECT_EQ(PhoneNumberUtil::checkLength(possible, "2125550123"), LengthCheck::Possible);
  EXPECT_EQ(PhoneNumberUtil::checkLength(possible, "12125550123"), LengthCheck::TooLong);
  EXPECT_EQ(PhoneNumberUtil::checkLength(possible, "12345"), LengthCheck::TooShort);
  EXPECT_EQ(PhoneNumberUtil::checkLength(nullptr, "2125550123"), LengthCheck::TooShort);
  EXPECT_TRUE(PhoneNumberUtil::matchesWhole(possible, "1234567"));
  EXPECT_FALSE(PhoneNumberUtil::matchesWhole(nullptr, "1234567"));
  delete possible;

  PhoneRegex* groups = PhoneRegex::compile("(\\d{3})(\\d{4})");
  SAL::Array<RegexCapture> caps;
  ASSERT_EQ(groups->matchCaptures("5550123", caps), 7);
  EXPECT_EQ(PhoneNumberUtil::substituteGroups(caps, "$1-$2 ($1)"), "555-0123 (555)");
  EXPECT_EQ(PhoneNumberUtil::substituteGroups(caps, "$3"), "$3");
  delete groups;

  EXPECT_TRUE(util->hasParseRegion("+44", nullptr));
  EXPECT_FALSE(util->hasParseRegion("+4", nullptr));
  EXPECT_FALSE(util->hasParseRegion("+a44", nullptr));
  EXPECT_TRUE(util->hasParseRegion("2125550123", "us"));
  EXPECT_FALSE(util->hasParseRegion("2125550123", "001"));
}

// Emergency numbers that begin with what the national-prefix pattern takes
// away stay whole: the prefix is not stripped from a complete number.
TEST_F(PhoneNumberParse, EmergencyNumbersKeepTheirFirstDigits) {
  const ParseCase cases[] = {
      {"119", "JM", "1", "119", CountryCodeSource::DefaultRegion},   // national prefix "1"
      {"171", "VE", "58", "171", CountryCodeSource::DefaultRegion},  // carrier code "1dd"
      {"112", "US", "1", "112", CountryCodeSource::DefaultRegion},
  };
  for (const ParseCase& c : cases) {
    ASSERT_TRUE(parse(c.text, c.region)) << c.text;
    EXPECT_EQ(number.m_countryCode, c.countryCode) << c.text;
    EXPECT_EQ(number.m_nationalNumber, c.nationalNumber) << c.text;
    EXPECT_EQ(number.m_carrierCode, "") << c.text;
    EXPECT_TRUE(util->isValidForRegion(number, c.region)) << c.text;
  }
  ASSERT_TRUE(parse("171", "VE"));
  EXPECT_EQ(util->numberType(number), NumberType::Emergency);
  // Longer numbers with the prefix still lose it.
  ASSERT_TRUE(parse("02121234567", "VE"));
  EXPECT_EQ(number.m_nationalNumber, "2121234567");
}

TEST_F(PhoneNumberParse, StripNationalPrefix) {
  aString carrier;
  aString nsn("84951234567");
  EXPECT_TRUE(PhoneNumberUtil::stripNationalPrefix(nsn, MetadataRegistry::metadataForRegion("RU"), carrier));
  EXPECT_EQ(nsn, "4951234567");
  // A number that fits the general pattern stays when stripping would break it.
  nsn = "8001234567";
  EXPECT_FALSE(PhoneNumberUtil::stripNationalPrefix(nsn, MetadataRegistry::metadataForRegion("RU"), carrier));
  EXPECT_EQ(nsn, "8001234567");
  // Mexico rewrites "044" mobiles into "1" and the ten digits.
  nsn = "0445512345678";
  carrier.empty();
  EXPECT_TRUE(PhoneNumberUtil::stripNationalPrefix(nsn, MetadataRegistry::metadataForRegion("MX"), carrier));
  EXPECT_EQ(nsn, "15512345678");
  EXPECT_EQ(carrier, "");
  // No parsing pattern, or nothing to strip.
  nsn = "2079460018";
  EXPECT_FALSE(PhoneNumberUtil::stripNationalPrefix(nsn, MetadataRegistry::metadataForCallingCode("800"), carrier));
  nsn.empty();
  EXPECT_FALSE(PhoneNumberUtil::stripNationalPrefix(nsn, MetadataRegistry::metadataForRegion("GB"), carrier));
}

// The example numbers of every region parse for that region and are valid
// there; those of the non-geographic entities parse after "+" and their code.
TEST_F(PhoneNumberParse, EveryExampleNumberParsesAndIsValid) {
  int checked = 0;
  for (int i = 0; i < kRegionEntryCount; ++i) {
    const RegionEntry& e = kRegionEntries[i];
    for (const NumberTypeData& t : e.data->types) {
      const char* example = e.text(t.example);
      if (!example) continue;
      ++checked;
      if (e.nonGeographic) {
        const std::string text = std::string("+") + e.countryCode + example;
        ASSERT_TRUE(parse(text.c_str(), nullptr)) << text;
        EXPECT_EQ(number.m_countryCode, e.countryCode) << text;
        EXPECT_EQ(number.m_nationalNumber, example) << text;
        EXPECT_NE(util->numberType(number), NumberType::Unknown) << text;
        continue;
      }
      const std::string where = std::string(e.key) + " " + example;
      if (!parse(example, e.key)) {
        ADD_FAILURE() << where;
        continue;
      }
      EXPECT_TRUE(util->isValidForRegion(number, e.key)) << e.key << " " << example << " parsed as "
                                                         << number.m_countryCode.c_str() << "/"
                                                         << number.m_nationalNumber.c_str();
      // Written internationally it parses to the same number from anywhere
      // (emergency numbers are not dialled with a calling code: "+1119"
      // would be read with the record of AG, the first region of 1).
      if (&t == &e.data->types[kEmergencyIndex]) continue;
      const std::string intl = std::string("+") + e.countryCode + number.m_nationalNumber.c_str();
      const aString national = number.m_nationalNumber;
      EXPECT_TRUE(parse(intl.c_str(), "US")) << intl;
      EXPECT_EQ(number.m_nationalNumber, national) << intl;
    }
  }
  EXPECT_GT(checked, 1000);
}

}  // namespace
