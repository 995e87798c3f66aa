/*
 * Pins down how SIP method names and status codes are looked up, parsed and classified. Method is
 * driven from name to code and back, then with names cut by a length and with a copy that is
 * changed afterwards. StatusCode is fed texts and numbers on both sides of its class limits, and
 * its reason phrases are compared. Each test builds its own objects, so no order between them
 * matters.
 */
#include "SIP/Types/Method.h"

#include <gtest/gtest.h>

#include <string>

#include "SIP/Types/StatusCode.h"

using SIP::Method;
using SIP::StatusCode;

TEST(Method, LookupIsCaseInsensitiveAndKeepsUnknownNames) {
  // A few methods' wire names and codes, from outside the table.
  const struct {
    const char* name;
    int code;
  } known[] = {{"REGISTER", 0}, {"INVITE", 1}, {"BYE", 5}, {"MESSAGE", 7}, {"REFER", 12}, {"KEEPALIVE", 14}};
  for (const auto& k : known) {
    // One row is checked in three directions: name to code, code to name, and code to object. A
    // table shifted by one place would fail here, as "BYE" would no longer give 5.
    EXPECT_EQ(Method(k.name).getCode(), k.code) << k.name;
    EXPECT_STREQ(Method::getName(k.code).c_str(), k.name);
    EXPECT_EQ(Method::fromCode(k.code).getName(), k.name);
  }
  EXPECT_EQ(Method::INVITE, 1);
  // One past the 14 of KEEPALIVE, which makes 15 the first code that getName has to answer with an
  // empty text below.
  EXPECT_EQ(Method::METHOD_COUNT, 15);
  EXPECT_EQ(Method("invite").getCode(), Method::INVITE);
  EXPECT_EQ(Method("InViTe").getCode(), Method::INVITE);
  Method unknown("FETCH");
  EXPECT_EQ(unknown.getCode(), -1);
  EXPECT_STREQ(unknown.getName().c_str(), "FETCH");
  EXPECT_FALSE(unknown.isValid());
  // A known name as a prefix is not a match, so the comparison has to cover the whole text.
  EXPECT_EQ(Method("INVITEX").getCode(), -1);
  EXPECT_EQ(Method("").getCode(), -1);

  Method m("BYE");
  EXPECT_FALSE(m.setName("NOPE"));
  EXPECT_EQ(m.getCode(), Method::BYE);  // the code stays when the name is unknown
  EXPECT_TRUE(m.setName("refer"));
  EXPECT_EQ(m.getCode(), Method::REFER);

  // Outside the table: reported, and the empty text.
  EXPECT_TRUE(Method::getName(15).isEmpty());
  EXPECT_TRUE(Method::getName(-1).isEmpty());

  EXPECT_TRUE(Method::createsDialog(Method::REGISTER));
  EXPECT_TRUE(Method("SUBSCRIBE").createsDialog());
  EXPECT_TRUE(Method("REFER").createsDialog());
  EXPECT_FALSE(Method("MESSAGE").createsDialog());
}

TEST(Method, NamesKeepTheirSpellingAndOwnTheirCopies) {
  EXPECT_STREQ(Method("invite", 6).getName().c_str(), "invite");
  EXPECT_STREQ(Method("INVITE", 6).getName().c_str(), "INVITE");
  // The length ends the name, not the terminator: 6 characters of "INVITE;x" give "INVITE", so a
  // name can be taken from the middle of a longer text.
  EXPECT_STREQ(Method("INVITE;x", 6).getName().c_str(), "INVITE");
  EXPECT_TRUE(Method(nullptr, 3).getName().isEmpty());
  EXPECT_TRUE(Method("BYE", 0).getName().isEmpty());
  Method shared("MESSAGE", 7);
  SAL::aString copy = shared.getName();
  // Changes the copy in place. If it still shared characters with the Method or with the name
  // table, one of the last two checks would see lower case.
  copy.makeLower();
  EXPECT_STREQ(copy.c_str(), "message");
  EXPECT_STREQ(shared.getName().c_str(), "MESSAGE");
  EXPECT_STREQ(Method::fromCode(Method::MESSAGE).getName().c_str(), "MESSAGE");
}

TEST(StatusCode, ParseAndClasses) {
  struct Case {
    const char* text;
    bool ok;
    int code;
  } cases[] = {{"99", false, 0},         {"700", false, 0}, {"-1", true, -1},   {"100", true, 100},
               {"699", true, 699},       {"200 OK", true, 200}, {"abc", false, 0}, {"", false, 0},
               {"99999999999999999999", false, 0}};
  for (const Case& c : cases) {
    // Starts from 404 so that a rejected text shows its effect: "99" must leave 0, not the old
    // code. -1 is the one accepted value outside 100 to 699.
    StatusCode s(404);
    EXPECT_EQ(s.parse(c.text), c.ok) << c.text;
    EXPECT_EQ(s.getCode(), c.code) << c.text;
  }
  EXPECT_FALSE(StatusCode(-1).isFinal());
  EXPECT_FALSE(StatusCode(-1).isProvisional());
  EXPECT_FALSE(StatusCode(199).isFinal());
  EXPECT_TRUE(StatusCode(199).isProvisional());
  EXPECT_TRUE(StatusCode(200).isFinal());
  EXPECT_TRUE(StatusCode(200).isSuccessful());
  EXPECT_TRUE(StatusCode::isSuccessful(202));
  EXPECT_FALSE(StatusCode::isSuccessful(300));
  EXPECT_TRUE(StatusCode(404).isFailure());
  EXPECT_TRUE(StatusCode(404).isClientError());
  EXPECT_TRUE(StatusCode(603).isFailure());
  EXPECT_FALSE(StatusCode(603).isClientError());
  EXPECT_TRUE(StatusCode(302).isRedirect());
  EXPECT_TRUE(StatusCode(180).isBelow300());
  EXPECT_FALSE(StatusCode(300).isBelow300());
  // An out-of-range number becomes 0 in the constructor, the same unset value that a failed parse
  // leaves.
  EXPECT_EQ(StatusCode(42).getCode(), 0);
  EXPECT_FALSE(StatusCode().isSet());
  StatusCode c(100);
  c.clear();
  EXPECT_FALSE(c.isSet());

  EXPECT_STREQ(StatusCode::getReasonPhrase(181), "Call Is Being Forwarded");
  // A code without a phrase gives an empty string, while -1 and 0 have phrases of their own.
  EXPECT_STREQ(StatusCode::getReasonPhrase(409), "");
  EXPECT_STREQ(StatusCode::getReasonPhrase(-1), "Timeout");
  EXPECT_STREQ(StatusCode::getReasonPhrase(0), "Invalid");
  EXPECT_STREQ(StatusCode(606).getReasonPhrase(), "Not Acceptable");
}
