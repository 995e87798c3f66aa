// The pushed location's document: what the writer puts in (point or
// circle, label cut to the provisioned length, time offset, retention
// expiry, namespaces), what the reader takes out, the round trip, and the
// malformed or oversized documents the reader refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Enablers/RCS/impl/RcsLocationPushXml.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Xmllint.h"

namespace {

using SAL::aString;

// Prints through the project's own XmlPrinter into an aString and returns a std::string copy, so
// the tests can search the text after the local buffer is gone.
std::string printed(TiXmlDocument& document) {
  aString out;
  SAL::XmlPrinter::print(out, document);
  return out.c_str();
}

// The configuration store is reached through static calls and so is shared by every test in the
// process. It is cleared before and after each test so that a label limit set by one cannot reach
// the next.
class LocationPushDocument : public ::testing::Test {
 protected:
  void SetUp() override { SAL::ConfigurationStore::clear(); }
  void TearDown() override { SAL::ConfigurationStore::clear(); }

  // Builds a location the way a sender would. The position goes through setPosition, which folds
  // out-of-range values, so callers pass coordinates already in range. A null label leaves the new
  // object's label empty, because setLabel ignores null.
  SAL::SmartPtr<RCS::RcsLocation> make(double lat, double lng, double radius, const char* label = nullptr) {
    SAL::SmartPtr<RCS::RcsLocation> location;
    location.attach(new RCS::RcsLocation);
    location->setPosition(lat, lng, radius);
    location->setLabel(label);
    return location;
  }
  // Sender address that the writer puts into the root's entity attribute.
  const SIP::SipUri m_entity{"sip:+15550001@rcs.test"};
};

// One TiXmlDocument serves all three generate calls on purpose: anything the writer failed to
// clear from the previous call would show up in the next text.
TEST_F(LocationPushDocument, WriterPutsPointOrCircleLabelOffsetAndExpiry) {
  // A point with radius 0 and no offset: no time-offset, no usage-rules.
  TiXmlDocument document;
  SAL::SmartPtr<RCS::RcsLocation> point = make(48.85661, 2.35222, 0.0);
  ASSERT_TRUE(RcsLocationPushXml::generate(document, *point, m_entity, nullptr));
  std::string text = printed(document);
  EXPECT_TRUE(testsupport::xmllintAccepts(text)) << text;
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // prefix check.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>", 0), 0u) << text;
  EXPECT_STREQ(document.RootElement()->Value(), "rcsenvelope");
  EXPECT_STREQ(document.RootElement()->Attribute("xmlns"), "urn:ietf:params:xml:ns:pidf");
  EXPECT_NE(text.find("entity=\"sip:+15550001@rcs.test\""), std::string::npos) << text;
  // Coordinates are written latitude first with four decimals: 48.85661 becomes 48.8566 and
  // 2.35222 becomes 2.3522.
  EXPECT_NE(text.find("<glm:point srsName=\"urn:ogc:def:crs:EPSG::4326\"><glm:pos>48.8566 2.3522</glm:pos>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("xmlns:glm=\"http://www.opengis.net/gml\""), std::string::npos) << text;
  EXPECT_NE(text.find("<gp:geopriv><gp:location-info>"), std::string::npos) << text;
  // Optional parts are left out rather than written empty, and the opd and gs namespaces are
  // declared only when something uses them. A plain point therefore carries none of these strings.
  for (const char* absent : {"time-offset", "usage-rules", "label=", "circle", "xmlns:opd", "xmlns:gs"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in " << text;
  // The element belongs to the document, so the pointer must not be used after the next generate
  // call, which clears the tree.
  const TiXmlElement* push = document.RootElement()->FirstChildElement("rcspushlocation");
  ASSERT_NE(push, nullptr);
  const std::string id = push->Attribute("id");
  // An XML ID may not begin with a digit, so the generated hexadecimal string needs a leading
  // letter. The check after it starts at index 1 and requires lower-case hexadecimal digits for
  // the rest.
  EXPECT_EQ(id[0], 'a');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;

  // A circle with a label, an offset and a retention expiry.
  SAL::SmartPtr<RCS::RcsLocation> circle = make(-33.5, 151.25, 12.5, "Harbour & <bridge>");
  circle->setTimeOffset(-120);
  // 1800000000 seconds after the epoch is 2027-01-15T08:00:00Z, the "until" text expected below.
  circle->setValidUntil(SAL::Timeval(1800000000, 0));
  // The argument is a number of seconds from now, and the location stores the resulting absolute
  // time. The written expiry thus depends on the clock, which is why the check below looks for the
  // element and not its value.
  circle->setRetentionExpiry(3600);
  ASSERT_TRUE(RcsLocationPushXml::generate(document, *circle, m_entity, nullptr));
  text = printed(document);
  EXPECT_TRUE(testsupport::xmllintAccepts(text)) << text;
  EXPECT_NE(text.find("label=\"Harbour &amp; &lt;bridge&gt;\""), std::string::npos) << text;
  EXPECT_NE(text.find("<rpid:time-offset opd:until=\"2027-01-15T08:00:00.000Z\">-120</rpid:time-offset>"),
            std::string::npos)
      << text;
  // The position keeps four decimals while the radius gets six, so 12.5 is written as 12.500000.
  // The radius being above zero is what selects a circle instead of a point.
  EXPECT_NE(text.find("<gs:circle srsName=\"urn:ogc:def:crs:EPSG::4326\"><glm:pos>-33.5000 151.2500</glm:pos>"
                      "<gs:radius uom=\"urn:ogc:def:uom:EPSG::9001\">12.500000</gs:radius></gs:circle>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<gp:usage-rules><gp:retention-expiry>"), std::string::npos) << text;
  EXPECT_NE(text.find("xmlns:gs=\"http://www.opengis.net/pidflo/1.0\""), std::string::npos) << text;
  // The search starts at index 1 to step over the declaration at the start. A second one further
  // on would mean the new document was appended to the old.
  EXPECT_EQ(text.find("<?xml", 1), std::string::npos) << "the document is cleared first";

  // Without a valid-until the offset's "until" is 30 minutes ahead.
  SAL::SmartPtr<RCS::RcsLocation> offset = make(1, 1, 0);
  offset->setTimeOffset(5);
  // The capture has to be open before generate runs, or the message about the default would be
  // missed.
  testsupport::LogCapture log("rcs.pushlocation.xml");
  ASSERT_TRUE(RcsLocationPushXml::generate(document, *offset, m_entity, nullptr));
  EXPECT_TRUE(log.contains("No valid-until value, default to 30 min"));
  const char* until = document.RootElement()
                          ->FirstChildElement("rcspushlocation")
                          ->FirstChildElement("rpid:time-offset")
                          ->Attribute("opd:until");
  ASSERT_NE(until, nullptr);
  int64_t ms = 0;
  ASSERT_TRUE(SAL::parseISO8601Date(until, ms));
  // 30 minutes are 1800000 ms. The 5 second tolerance covers the time that passes between the
  // writer reading the clock and this line reading it again.
  EXPECT_NEAR(double(ms - SAL::Time::currentTimeMs()), 1800000.0, 5000.0);
}

// The limit counts characters, not bytes, and comes from the configuration object handed to
// generate.
TEST_F(LocationPushDocument, LabelIsCutToTheProvisionedNumberOfCharacters) {
  struct Case {
    int32_t limit;  // -1: the default
    std::string label;
    std::string written;
  };
  // With a limit of 3, four of these are cut to three characters, which are six bytes. A cut by
  // bytes would leave one and a half characters and break the UTF-8 text.
  const std::string e = "\xC3\xA9";  // one character, two bytes
  // The first row shows that the default limit is 200. The limit 0 is a real limit that removes
  // the whole label, not a way to say "unlimited".
  const Case cases[] = {
      {-1, std::string(250, 'x'), std::string(200, 'x')},
      {5, "abcdefgh", "abcde"},
      {3, e + e + e + e, e + e + e},
      {0, "gone", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // The provisioned value, as an override of the document's.
    SAL::ConfigurationStore::clear();
    // For -1 nothing is stored, so the default applies. Testing for zero or more, and not just
    // above zero, lets the limit 0 row reach the store.
    if (c.limit >= 0)
      SAL::ConfigurationStore::setInt("OverrideOma[APPLICATION/PRESENCE/LOCATION/TextMaxLength]", c.limit);
    SAL::SmartPtr<SIP::ClientConfigurationObject> configuration = SIP::ClientConfigurationObject::create();
    TiXmlDocument document;
    // The temporary smart pointer from make lives until the end of the full expression, so the
    // reference passed to generate stays valid during the call.
    ASSERT_TRUE(RcsLocationPushXml::generate(document, *make(10, 10, 0, c.label.c_str()), m_entity,
                                             configuration.get()));
    const char* label = document.RootElement()->FirstChildElement("rcspushlocation")->Attribute("label");
    // A missing attribute and an empty one count as the same here, so the row with limit 0 does
    // not fix which of the two the writer produces.
    EXPECT_EQ(label ? std::string(label) : std::string(), c.written);
  }
  // Without a configuration object the label is written whole.
  TiXmlDocument document;
  // 250 characters exceed the default of 200, so a full-length result shows that the default
  // belongs to the configuration object and is not applied by the writer itself.
  ASSERT_TRUE(RcsLocationPushXml::generate(document, *make(10, 10, 0, std::string(250, 'y').c_str()), m_entity,
                                           nullptr));
  EXPECT_EQ(std::string(document.RootElement()->FirstChildElement("rcspushlocation")->Attribute("label")).size(),
            250u);
}

TEST_F(LocationPushDocument, RoundTripKeepsWhatTheDocumentCarries) {
  struct Case {
    double lat, lng, radius;
    const char* label;
    int32_t offset;
  };
  // A radius of 0 travels as a point and the others as circles. The rows also cover values next to
  // the pole and the date line, and a latitude of 0, which is accepted as long as the longitude is
  // not 0 too.
  const Case cases[] = {
      {48.85661, 2.35222, 0.0, nullptr, 0},
      {-33.86, 151.21, 250.0, "Opera", 3600},
      {89.9999, -179.9999, 0.5, "pole", -1},
      {0.0, 10.0, 0.0, "on the equator", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lat);
    SAL::SmartPtr<RCS::RcsLocation> sent = make(c.lat, c.lng, c.radius, c.label);
    sent->setTimeOffset(c.offset);
    // Fixes the "until" of the time offset so the writer does not fall back on the clock. The last
    // check of the loop shows that the reader does not turn this value into the location's
    // valid-until.
    sent->setValidUntil(SAL::Timeval(1800000000, 0));
    sent->setRetentionExpiry(600);
    TiXmlDocument document;
    ASSERT_TRUE(RcsLocationPushXml::generate(document, *sent, m_entity, nullptr));
    RCS::RcsLocation received;
    ASSERT_TRUE(RcsLocationPushXml::parse(aString(printed(document).c_str()), received));
    // Half a unit of the fourth decimal is the most that rounding can take away. For example
    // 48.85661 comes back as 48.8566, which is off by 0.00001.
    EXPECT_NEAR(received.getPosition().first, c.lat, 0.00005);
    EXPECT_NEAR(received.getPosition().second, c.lng, 0.00005);
    // The radius is compared exactly because every value in the table fits in the six decimals
    // written.
    EXPECT_DOUBLE_EQ(received.getRadius(), c.radius);
    EXPECT_EQ(std::string(received.getLabel().c_str()), c.label ? c.label : "");
    // An offset of 0 is not written at all, so here the reader has to end at 0 from a missing
    // element.
    EXPECT_EQ(received.getTimeOffset(), c.offset);
    // Seconds survive (the text has milliseconds).
    EXPECT_EQ(received.getRetentionExpiry().tv_sec, sent->getRetentionExpiry().tv_sec);
    // The valid-until travels only with a place type.
    EXPECT_EQ(received.getValidUntil().tv_sec, 0);
  }
}

// Uses the prefix gml where our writer uses glm, so these documents also show that the reader
// matches elements by namespace and not by prefix. The root element is left open for the envelope
// function to close.
const char* kEnvelopeStart =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<rcsenvelope xmlns="urn:ietf:params:xml:ns:pidf" xmlns:rpid="urn:ietf:params:xml:ns:pidf:rpid")"
    R"( xmlns:gp="urn:ietf:params:xml:ns:pidf:geopriv10" xmlns:gml="http://www.opengis.net/gml")"
    R"( xmlns:gs="http://www.opengis.net/pidflo/1.0" entity="sip:+15550002@rcs.test">)";

// The attributes are glued directly behind the id, so a non-empty pushAttributes must begin with a
// blank.
std::string envelope(const std::string& pushAttributes, const std::string& inside) {
  return std::string(kEnvelopeStart) + "<rcspushlocation id=\"a1\"" + pushAttributes + ">" + inside +
         "</rcspushlocation></rcsenvelope>";
}

std::string geopriv(const std::string& info) {
  return "<gp:geopriv><gp:location-info>" + info + "</gp:location-info></gp:geopriv>";
}

// The smallest content the reader accepts, a point at 1.5 2.5. Tests that are about something else
// use it to get past the position checks.
const std::string kPoint = geopriv(R"(<gml:point srsName="urn:ogc:def:crs:EPSG::4326"><gml:pos>1.5 2.5</gml:pos></gml:point>)");

TEST_F(LocationPushDocument, ReaderTakesLabelsPlaceTypesAndShapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string label;
    // In seconds since the epoch, with 0 meaning that the document gave none.
    int64_t validUntil;
    double lat, lng, radius;
  };
  // When a label attribute is present the place type is ignored completely, its "until" included,
  // hence "Home" with 0. Place type words are matched without regard to case and give the
  // lower-case form, while an unlisted word gives no label. The circle is preferred even though
  // the point stands first in the document.
  const Case cases[] = {
      {"label attribute wins over the place type",
       envelope(" label=\"Home\"", R"(<rpid:place-type until="2027-01-15T08:00:00Z"><rpid:unknown/></rpid:place-type>)" +
                                       kPoint),
       "Home", 0, 1.5, 2.5, 0},
      {"place type word", envelope("", R"(<rpid:place-type until="2027-01-15T08:00:00Z"><rpid:Unknown/></rpid:place-type>)" + kPoint),
       "unknown", 1800000000, 1.5, 2.5, 0},
      {"place type other text", envelope("", R"(<rpid:place-type until="2027-01-15T08:00:00Z"><rpid:other>Garden</rpid:other></rpid:place-type>)" + kPoint),
       "Garden", 1800000000, 1.5, 2.5, 0},
      {"unknown word, no until", envelope("", R"(<rpid:place-type><rpid:castle/></rpid:place-type>)" + kPoint), "", 0,
       1.5, 2.5, 0},
      {"circle wins over point",
       envelope("", geopriv(R"(<gml:point><gml:pos>1 1</gml:pos></gml:point><gs:circle><gml:pos> -10.25   20.5 </gml:pos><gs:radius>30.5</gs:radius></gs:circle>)")),
       "", 0, -10.25, 20.5, 30.5},
      {"other prefixes", std::string(R"(<e:rcsenvelope xmlns:e="urn:ietf:params:xml:ns:pidf" xmlns:g="urn:ietf:params:xml:ns:pidf:geopriv10" xmlns:m="http://www.opengis.net/gml"><e:rcspushlocation><g:geopriv><g:location-info><m:point><m:pos>3 4</m:pos></m:point></g:location-info></g:geopriv></e:rcspushlocation></e:rcsenvelope>)"),
       "", 0, 3, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RCS::RcsLocation location;
    // The rows without a label expect an empty one afterwards, so the reader has to clear it
    // explicitly. Passing null to setLabel would keep "stale".
    location.setLabel("stale");
    ASSERT_TRUE(RcsLocationPushXml::parse(aString(c.text.c_str()), location));
    EXPECT_EQ(std::string(location.getLabel().c_str()), c.label);
    EXPECT_EQ(location.getValidUntil().tv_sec, c.validUntil);
    EXPECT_DOUBLE_EQ(location.getPosition().first, c.lat);
    EXPECT_DOUBLE_EQ(location.getPosition().second, c.lng);
    EXPECT_DOUBLE_EQ(location.getRadius(), c.radius);
    EXPECT_EQ(location.getTimeOffset(), 0);
  }
}

// Each refusal is checked together with its log message, so a document turned down for a different
// reason than the one intended fails the test.
TEST_F(LocationPushDocument, ReaderRefusesMalformedIncompleteAndOversizedDocuments) {
  struct Case {
    const char* name;
    std::string text;
    const char* logged;
  };
  const std::string circleWithout = R"(<gs:circle><gml:pos>1 2</gml:pos></gs:circle>)";
  // From the root inwards, each structural row gets one level deeper than the row before, so each
  // reaches the next check in the reader. A latitude of 91 must be refused by the reader itself,
  // since setPosition would fold it instead of failing. The pair 0 0 is refused although both
  // numbers are in range.
  const Case cases[] = {
      {"not XML", "<rcsenvelope", ""},
      {"empty", "", ""},
      {"other root", R"(<presence xmlns="urn:ietf:params:xml:ns:pidf"/>)", "Missing rcsenvelope element"},
      {"root without its namespace", "<rcsenvelope><rcspushlocation/></rcsenvelope>", "Missing rcsenvelope element"},
      {"no rcspushlocation", std::string(kEnvelopeStart) + "</rcsenvelope>", "Missing rcspushlocation element"},
      {"no geopriv", envelope("", ""), "Missing geopriv element"},
      {"no location-info", envelope("", "<gp:geopriv/>"), "Missing location-info element"},
      {"no shape", envelope("", geopriv("")), "No location element found"},
      {"point without pos text", envelope("", geopriv("<gml:point><gml:pos/></gml:point>")), "Missing pos element"},
      {"circle without radius", envelope("", geopriv(circleWithout)), "Missing radius element"},
      {"point at 0 0", envelope("", geopriv("<gml:point><gml:pos>0 0</gml:pos></gml:point>")),
       "Unable to parse 0 0 as position"},
      {"latitude out of range", envelope("", geopriv("<gml:point><gml:pos>91 10</gml:pos></gml:point>")),
       "as position"},
      {"not numbers", envelope("", geopriv("<gml:point><gml:pos>north east</gml:pos></gml:point>")), "as position"},
      {"oversized", envelope(" label=\"" + std::string(10240, 'x') + "\"", kPoint), "Document refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row keeps a message logged for an earlier row from satisfying this
    // one.
    testsupport::LogCapture log("rcs.pushlocation.xml");
    RCS::RcsLocation location;
    EXPECT_FALSE(RcsLocationPushXml::parse(aString(c.text.c_str()), location));
    EXPECT_TRUE(log.contains(c.logged)) << log.all();
  }
  // Just under the cap a document is read.
  const std::string base = envelope(" label=\"\"", kPoint);
  // The base has an empty label, so 10240 minus its size is the exact padding needed. The document
  // comes out at 10240 bytes, which is still accepted, so the cap is inclusive.
  const std::string fits = envelope(" label=\"" + std::string(10240 - base.size(), 'x') + "\"", kPoint);
  ASSERT_EQ(fits.size(), 10240u);
  RCS::RcsLocation location;
  EXPECT_TRUE(RcsLocationPushXml::parse(aString(fits.c_str()), location));
  // Optional parts missing are logged and reading goes on.
  testsupport::LogCapture log("rcs.pushlocation.xml");
  EXPECT_TRUE(RcsLocationPushXml::parse(aString(envelope("", kPoint).c_str()), location));
  EXPECT_TRUE(log.contains("Missing time-offset element"));
  EXPECT_TRUE(log.contains("Missing usage-rules element"));
}

// Latitude is mirrored at the pole, 180 - 100 = 80, and longitude wraps around, 190 - 360 = -170.
// Each is folded on its own.
TEST_F(LocationPushDocument, PositionsAreFoldedAndLabelsKeptOnNull) {
  RCS::RcsLocation location;
  location.setPosition(100.0, 190.0, 7.0);
  EXPECT_DOUBLE_EQ(location.getPosition().first, 80.0);
  EXPECT_DOUBLE_EQ(location.getPosition().second, -170.0);
  EXPECT_DOUBLE_EQ(location.getRadius(), 7.0);
  // Leaving the radius out resets it to 0 and does not keep the earlier 7.
  location.setPosition(10.0, 20.0);
  EXPECT_DOUBLE_EQ(location.getRadius(), 0.0);
  location.setLabel("x");
  location.setLabel(nullptr);
  aString copy;
  EXPECT_EQ(std::string(location.getLabel(copy).c_str()), "x");
  // The clock is read before the setter, which makes before + 60 a firm lower bound. The upper
  // bound allows two seconds for a tick or a slow machine.
  const int64_t before = SAL::Time::currentTimeSeconds();
  location.setRetentionExpiry(60);
  EXPECT_GE(location.getRetentionExpiry().tv_sec, before + 60);
  EXPECT_LE(location.getRetentionExpiry().tv_sec, before + 62);
}

// A peer's pos is a list of numbers separated by any XML white space (a tab,
// a line break, several blanks), with as many decimals as it likes; its
// label and its times are read whatever characters or zone they carry.
TEST_F(LocationPushDocument, ReaderTakesAnyWhiteSpaceDecimalsZonesAndEscapedLabels) {
  struct Case {
    const char* name;
    const char* pos;
    double lat, lng;
  };
  // The expected numbers are the same literals as in the text, so the exact comparison below also
  // fails if the reader drops decimals, as in the row with twelve of them.
  const Case cases[] = {
      {"one blank", "48.858370 2.294481", 48.858370, 2.294481},
      {"tab", "48.858370\t2.294481", 48.858370, 2.294481},
      {"line break", "\n  -33.856784\n  151.215297\n", -33.856784, 151.215297},
      {"carriage return and line feed", "-33.856784\r\n151.215297", -33.856784, 151.215297},
      {"tab and blanks", "-0.123456789012 \t -78.987654321098", -0.123456789012, -78.987654321098},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        envelope("", geopriv(std::string("<gml:point><gml:pos>") + c.pos + "</gml:pos></gml:point>"));
    RCS::RcsLocation location;
    ASSERT_TRUE(RcsLocationPushXml::parse(aString(text.c_str()), location));
    EXPECT_DOUBLE_EQ(location.getPosition().first, c.lat);
    EXPECT_DOUBLE_EQ(location.getPosition().second, c.lng);
  }

  // A label with the characters XML escapes travels unchanged, and a
  // retention expiry with a zone offset is read as the same instant in UTC.
  const char* label = "Tom & \"Jerry\" <caf\xC3\xA9> 'x'";
  SAL::SmartPtr<RCS::RcsLocation> sent = make(-12.5, 45.25, 0.0, label);
  TiXmlDocument document;
  ASSERT_TRUE(RcsLocationPushXml::generate(document, *sent, m_entity, nullptr));
  RCS::RcsLocation received;
  ASSERT_TRUE(RcsLocationPushXml::parse(aString(printed(document).c_str()), received));
  EXPECT_EQ(std::string(received.getLabel().c_str()), "Tom & \"Jerry\" <caf\xC3\xA9> 'x'");
  const std::string zoned = envelope(
      " label=\"a &amp; b &lt;c&gt;\"",
      geopriv(R"(<gml:point><gml:pos>1 2</gml:pos></gml:point>)") );
  // Inserts the usage rules as the last child of geopriv, behind location-info, by cutting the
  // text at the closing tag and joining it again.
  const std::string withRules =
      zoned.substr(0, zoned.find("</gp:geopriv>")) +
      "<gp:usage-rules><gp:retention-expiry>2027-01-15T10:00:00.250+02:00</gp:retention-expiry></gp:usage-rules>" +
      zoned.substr(zoned.find("</gp:geopriv>"));
  // The location from the round trip is reused, so the label checked next must have replaced the
  // earlier one.
  ASSERT_TRUE(RcsLocationPushXml::parse(aString(withRules.c_str()), received));
  EXPECT_EQ(std::string(received.getLabel().c_str()), "a & b <c>");
  EXPECT_EQ(received.getRetentionExpiry().tv_sec, 1800000000);  // 2027-01-15T08:00:00Z
  // The fraction .250 is kept, as 250000 microseconds.
  EXPECT_EQ(received.getRetentionExpiry().tv_usec, 250000);
}

// What another XML reader (xmllint, as a peer's parser) takes as the label:
// XML normalises a line break or a tab written as such in an attribute to a
// blank, so a label's line breaks and tabs must travel as character
// references to reach the peer as they were typed; our own reader takes the
// same label back.
TEST_F(LocationPushDocument, LabelLineBreaksAndTabsReachAnotherReaderUnchanged) {
  // The carriage return needs a reference of its own: a raw CR LF pair is first reduced to one
  // line feed by any XML parser. The last two labels contain no line break or tab and show that
  // ordinary text is unaffected.
  const char* labels[] = {"Home\nFlat 3", "a\tb", "one\r\ntwo", "Tom & Jerry <x> \"q\"", "plain"};
  for (const char* label : labels) {
    SCOPED_TRACE(label);
    SAL::SmartPtr<RCS::RcsLocation> sent = make(51.5, -0.125, 0.0, label);
    TiXmlDocument document;
    ASSERT_TRUE(RcsLocationPushXml::generate(document, *sent, m_entity, nullptr));
    const std::string text = printed(document);
    testsupport::TempDir dir("xmllint");
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.write("location.xml", text);
    std::string read;
    // The path selects the label by position, so the document's default namespace need not be
    // bound to a prefix. The string function returns the value with all references already
    // resolved.
    ASSERT_EQ(0, testsupport::runProgram({"xmllint", "--xpath", "string(/*/*/@label)", path}, &read)) << text;
    // xmllint ends what it prints with a line break of its own.
    if (!read.empty() && read.back() == '\n') read.pop_back();
    EXPECT_EQ(read, label) << text;
    RCS::RcsLocation received;
    // Reads the very text that xmllint was given, so both readers are held to the same document.
    ASSERT_TRUE(RcsLocationPushXml::parse(aString(text.c_str()), received));
    EXPECT_EQ(std::string(received.getLabel().c_str()), label);
  }
}

}  // namespace
