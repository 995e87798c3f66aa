// Numbers as people type them: blanks and punctuation between the digits,
// and numbers of calling codes that several regions share.
#include <gtest/gtest.h>

#include <string>

#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"

namespace {

struct Example {
  const char* region;  // "001" for a non-geographic entity
  const char* countryCode;
  NumberType type;
  const char* nationalNumber;
  const char* typed;  // "+", the code, a blank and the data file's own grouping
  // The region the number belongs to: its own, or one of its calling code
  // that the data file's patterns give it to first (the main region, say,
  // for a toll-free number that all regions of a code share).
  const char* owner;
};

// Every example number of the numbering-plan data file (written by
// scripts/gen-phone-metadata from the same file as the region builders).
const Example kExamples[] = {
#include "NumberingPlanExamples.inc"
};

class TypedPhoneNumbers : public ::testing::Test {
 protected:
  void SetUp() override { util = PhoneNumberUtil::createInstance(); }

  bool parse(const char* text, const char* region) {
    number = ParsedNumber();
    return util->parse(number, text, region);
  }
  std::string e164() {
    aString out;
    util->format(number, NumberFormatKind::E164, out);
    return out.c_str();
  }

  SAL::SmartPtr<PhoneNumberUtil> util;
  ParsedNumber number;
};

// Each example, typed with the blanks and punctuation of its grouping, is
// read as its number: calling code, national number, validity, kind, region
// and E.164 form all right, whatever the default region. The expected region
// comes from the data file's own patterns (the generator's reading of them).
TEST_F(TypedPhoneNumbers, EveryExampleOfTheDataFileTypedInternationally) {
  int checked = 0;
  std::string wrong;  // one line per example that comes back wrong
  for (const Example& e : kExamples) {
    const bool entity = std::string(e.region) == "001";
    for (const char* home : {entity ? nullptr : e.region, "DE"}) {
      ++checked;
      std::string line = std::string(e.region) + " [" + e.typed + "] from " + (home ? home : "(none)") + ":";
      const size_t clean = line.size();
      if (!parse(e.typed, home)) {
        wrong += line + " refused\n";
        continue;
      }
      if (number.m_countryCode != e.countryCode) line += std::string(" code ") + number.m_countryCode.c_str();
      if (number.m_nationalNumber != e.nationalNumber)
        line += std::string(" national number ") + number.m_nationalNumber.c_str();
      if (e164() != std::string("+") + e.countryCode + e.nationalNumber) line += " E.164 " + e164();
      const aString region = util->regionForNumber(number);
      if (region != e.owner) line += std::string(" region '") + region.c_str() + "'";
      if (!entity && !util->isValidForRegion(number, e.region)) line += " not valid";
      const NumberType type = util->numberType(number);
      const bool fixedOrMobile = (e.type == NumberType::FixedLine || e.type == NumberType::Mobile) &&
                                 type == NumberType::FixedLineOrMobile;
      if (type != e.type && !fixedOrMobile)
        line += " type " + std::to_string(int(type)) + " for " + std::to_string(int(e.type));
      if (line.size() != clean) wrong += line + "\n";
    }
  }
  EXPECT_EQ(wrong, "");
  EXPECT_GT(checked, 2000);
}

// Blanks, dots, dashes, slashes and brackets anywhere are dropped; the result
// is the same as for the bare digits, the raw input included.
TEST_F(TypedPhoneNumbers, PunctuationIsDroppedBeforeParsing) {
  struct Case {
    const char* typed;
    const char* region;
    const char* bare;
  };
  const Case cases[] = {
      {"+44 20 7946 0000", "US", "+442079460000"},
      {"+1 (613) 555-0123", "US", "+16135550123"},
      {"(613) 555-0123", "CA", "6135550123"},
      {" +44 (0)20 7946 0000 ", "FR", "+4402079460000"},
      {"+49 30/1234 5678", "US", "+493012345678"},
      {"+33 1.23.45.67.89", "US", "+33123456789"},
      {"+358 [40] 123\t4567", "US", "+358401234567"},
      {"040-123 4567", "FI", "0401234567"},
      {"+ 44 20 7946 0000", "US", "+442079460000"},
      {"*31# 0401234567", "FI", "*31#0401234567"},
  };
  for (const Case& c : cases) {
    ParsedNumber bare;
    const bool bareParsed = util->parse(bare, c.bare, c.region);
    ASSERT_EQ(parse(c.typed, c.region), bareParsed) << c.typed;
    if (!bareParsed) continue;
    EXPECT_EQ(number.m_countryCode, bare.m_countryCode) << c.typed;
    EXPECT_EQ(number.m_nationalNumber, bare.m_nationalNumber) << c.typed;
    EXPECT_EQ(number.m_carrierCode, bare.m_carrierCode) << c.typed;
    EXPECT_EQ(number.m_rawInput, bare.m_rawInput) << c.typed;
    EXPECT_EQ(number.m_countryCodeSource, bare.m_countryCodeSource) << c.typed;
    EXPECT_EQ(number.m_leadingZero, bare.m_leadingZero) << c.typed;
    EXPECT_EQ(e164(), [&] {
      aString out;
      util->format(bare, NumberFormatKind::E164, out);
      return std::string(out.c_str());
    }()) << c.typed;
  }
  ASSERT_TRUE(parse("+44 20 7946 0000", "US"));
  EXPECT_EQ(number.m_nationalNumber, "2079460000");
  EXPECT_STREQ(util->regionForNumber(number).c_str(), "GB");
  EXPECT_EQ(util->numberType(number), NumberType::FixedLine);
  ASSERT_TRUE(parse("+1 (613) 555-0123", "US"));
  EXPECT_EQ(number.m_nationalNumber, "6135550123");
  EXPECT_STREQ(util->regionForNumber(number).c_str(), "CA");
}

// Letters, other punctuation and a "+" after the first digit still refuse
// the text; the text as typed is then the raw input.
TEST_F(TypedPhoneNumbers, LettersAndMisplacedPlusAreRefused) {
  for (const char* typed : {"+44 20 7946 000O", "1-800-FLOWERS", "+44 20 7946+0000", "44+2079460000",
                            "+44 20 7946 0000 ext 12", "+44,20,7946,0000", "+44_2079460000", "phone"}) {
    EXPECT_FALSE(parse(typed, "GB")) << typed;
    EXPECT_STREQ(number.m_rawInput.c_str(), typed);
  }
  EXPECT_FALSE(parse(" - ( ) ", "GB"));
  aString out;
  EXPECT_TRUE(PhoneNumberUtil::takeTypedNumber("++1 (2) 3", out));
  EXPECT_EQ(out, "++123");
  EXPECT_FALSE(PhoneNumberUtil::takeTypedNumber("1+", out));
}

// Of the regions sharing a calling code, one whose leading digits begin the
// number claims it; otherwise the main region, then the others in the data's
// order, the first whose patterns take the number.
TEST_F(TypedPhoneNumbers, RegionOfASharedCallingCode) {
  struct Case {
    const char* typed;
    const char* region;
    NumberType type;
  };
  const Case cases[] = {
      {"+1 201 555 0123", "US", NumberType::FixedLineOrMobile},
      {"+1 613 555 0123", "CA", NumberType::FixedLineOrMobile},
      {"+1 268 464 1234", "AG", NumberType::Mobile},
      {"+1 800 234 5678", "US", NumberType::TollFree},
      {"+44 20 7946 0018", "GB", NumberType::FixedLine},
      {"+61 2 1234 5678", "AU", NumberType::FixedLine},
      {"+358 9 1234 567", "FI", NumberType::FixedLine},
      {"+7 912 345 67 89", "RU", NumberType::Mobile},
      {"+7 701 234 5678", "KZ", NumberType::Mobile},
      {"+262 269 60 12 34", "YT", NumberType::FixedLine},
      {"+262 262 16 12 34", "RE", NumberType::FixedLine},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(parse(c.typed, "DE")) << c.typed;
    EXPECT_STREQ(util->regionForNumber(number).c_str(), c.region) << c.typed;
    EXPECT_EQ(util->numberType(number), c.type) << c.typed;
  }
  // A number no region of its code takes has no region.
  ASSERT_TRUE(parse("+44 999 999 9999", "DE"));
  EXPECT_STREQ(util->regionForNumber(number).c_str(), "");
  EXPECT_EQ(util->numberType(number), NumberType::Unknown);
}

}  // namespace
