// PIDF tuples, devices, positions and RCS service tuples: their ids, how they
// are written (once the document's prefixes are applied) and read back;
// presence timestamps.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "Enablers/Presence/impl/DeviceTuple.h"
#include "Enablers/Presence/impl/PresenceTuple.h"
#include "Enablers/Presence/impl/ServiceTuple.h"
#include "Enablers/Presence/impl/UserPresence.h"
#include "PresenceTestSupport.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/LogCapture.h"

namespace {

using namespace SIP;
using presencetest::inPresence;
using presencetest::printInPresence;
using presencetest::Received;
using presencetest::str;
using SAL::aString;
using SAL::ConfigurationStore;

// Checks how presence tuples are given ids, written as XML and read back, along with the timestamp
// and coordinate parsers they use. Writing tests fill a tuple, call generate() through
// printInPresence() and match the printed text by search, regular expression or XPath; reading
// tests wrap a snippet with inPresence(), parse and normalise it with Received, and hand the first
// child to parseTupleContent(). The position test joins both ways by reading what it wrote. The
// tests share the static ConfigurationStore, whose keys change ids, timestamps and duplex output,
// so the fixture empties it around each test.
class PresenceTuples : public ::testing::Test {
 protected:
  // Cleared on both sides: before, so keys left by another fixture cannot change the defaults
  // expected here; after, so a key such as Presence.FixedTupleID does not reach later tests.
  void SetUp() override { ConfigurationStore::clear(); }
  void TearDown() override { ConfigurationStore::clear(); }
};

// ---- ids --------------------------------------------------------------------------------

TEST_F(PresenceTuples, FixedIdsComeFromTheTagOrTheIdText) {
  // With this key at 1 an id follows from the tuple's base text instead of chance, which is why
  // literal ids can be compared here.
  ConfigurationStore::setInt("Presence.FixedTupleID", 1);
  EXPECT_EQ(str(DeviceTupleImpl().getId()), "t4fe34958");
  GeoPrivTupleImpl position;
  position.resetLocation();
  EXPECT_EQ(str(position.getId()), "t4fe34823");
  EXPECT_EQ(str(ServiceTupleImpl(SipUri("sip:alice@example.com"), "org.openmobilealliance:IM-session").getId()),
            "t4fe353c2");
  // A fixed person id starts with "t" and has eight hex digits, while a random one starts with "p"
  // and has twelve.
  EXPECT_EQ(str(PersonTupleImpl(SipUri("sip:alice@example.com")).getId()), "t4fe35843");
  // The same base text always gives the same id; either key fixes it.
  ConfigurationStore::setInt("Presence.FixedTupleID", 0);
  // The tuple key is off at this point, so the unchanged device id shows that the person key alone
  // fixes device ids as well.
  ConfigurationStore::setInt("Presence.FixedPersonID", 1);
  EXPECT_EQ(str(DeviceTupleImpl().getId()), "t4fe34958");
}

TEST_F(PresenceTuples, RandomIdsAreALetterAndTwelveHexDigits) {
  // regex_match() must cover the whole string, so these patterns also check the length: one letter
  // and twelve digits, 13 characters.
  const std::regex tuple("t[0-9a-f]{12}"), person("p[0-9a-f]{12}");
  // Two default-constructed devices have nothing to tell them apart, so differing ids mean that a
  // new one is drawn for each object.
  const std::string a = str(DeviceTupleImpl().getId()), b = str(DeviceTupleImpl().getId());
  EXPECT_TRUE(std::regex_match(a, tuple)) << a;
  EXPECT_NE(a, b);
  const std::string p = str(PersonTupleImpl(SipUri("sip:alice@example.com")).getId());
  EXPECT_TRUE(std::regex_match(p, person)) << p;
}

// ---- timestamps ---------------------------------------------------------------------------

TEST_F(PresenceTuples, TimestampsAreMillisecondsSince1970Utc) {
  // A fraction counts by its decimal place: ".5" adds 500 ms and ".05" adds 50. A row that falls
  // back to midnight ends 37230 s before 10:20:30, as in 1336299630 - 37230 = 1336262400. The two
  // huge years must be refused instead of overflowing; 2147483647 still fits a 32-bit int, the
  // other does not.
  const struct {
    const char* text;
    bool ok;
    int64_t ms;
  } cases[] = {
      {"2012-05-06T10:20:30.123Z", true, 1336299630123},
      {"2012-05-06", true, 1336262400000},
      {"2012-05-06T10:20:30.5Z", true, 1336299630500},
      // Digits beyond milliseconds are dropped, not added as milliseconds.
      {"2012-05-06T10:20:30.123456Z", true, 1336299630123},
      {"2012-05-06T10:20:30.05Z", true, 1336299630050},
      {"2012-05-06T10:20:30Z", true, 1336299630000},
      {"2012-05-06T10:20:30", true, 1336299630000},
      // Zone offsets are applied: 10:20:30+02:00 is 08:20:30Z.
      {"2012-05-06T10:20:30+02:00", true, 1336299630000 - 7200000},
      {"2012-05-06T10:20:30.250-01:30", true, 1336299630250 + 5400000},
      {"2012-05-06T10:20:30+0200", true, 1336299630000 - 7200000},
      // A time without seconds counts as midnight.
      {"2012-05-06T10:20", true, 1336262400000},
      {"abc", false, 0},
      {"", false, 0},
      {"2012-00-06", false, 0},
      {"2012-05", false, 0},
      {"99999999999-01-01T00:00:00Z", false, 0},
      {"2147483647-12-31T23:59:59Z", false, 0},
  };
  for (const auto& c : cases) {
    // Starts at -1 so that the rows expecting failure prove that the parser writes 0 and does not
    // leave the output as it was.
    int64_t ms = -1;
    EXPECT_EQ(parsePresenceTimestamp(c.text, ms), c.ok) << c.text;
    EXPECT_EQ(ms, c.ms) << c.text;
  }
  int64_t seconds = -1;
  int32_t micros = -1;
  // The timeval form splits the same instant into whole seconds and microseconds, so .123 becomes
  // 123000.
  EXPECT_TRUE(parsePresenceTimestampTimeval("2012-05-06T10:20:30.123Z", seconds, micros));
  EXPECT_EQ(seconds, 1336299630);
  EXPECT_EQ(micros, 123000);
  // The variables still hold the values of the successful call, so the zeros below show that a
  // failure resets both.
  EXPECT_FALSE(parsePresenceTimestampTimeval("abc", seconds, micros));
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(micros, 0);
}

// ---- basic tuples ---------------------------------------------------------------------------

TEST_F(PresenceTuples, BasicTupleWritesStatusAndTimestamp) {
  // The arguments are the id, the contact and the tag that names the element. With a null contact
  // no contact element is written, which the exact matches below depend on.
  BasicTuple tuple("a1", nullptr, "urn:ietf:params:xml:ns:pidf:tuple");
  tuple.setStatus(PRESENCE_BASIC_OPEN);
  const std::string text = printInPresence([&](TiXmlElement& root) { tuple.generate(root); });
  // The test sets no time, so the timestamp can be checked by shape only: three fraction digits
  // and a closing Z.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("<tuple id=\"a1\"><status><basic>open</basic></status>"
                       "<timestamp>\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z</timestamp></tuple>")))
      << text;

  // The tuple was built before this key changed, yet its next output has no timestamp: the setting
  // is looked up while writing, not when the tuple is made.
  ConfigurationStore::setInt("Publish.Tuple.Timestamp", 0);
  // Without a basic status the status element still appears, because willingness is nested inside
  // it.
  tuple.setStatus(PRESENCE_BASIC_NONE);
  tuple.setWillingness(PRESENCE_BASIC_CLOSED);
  const std::string willing = printInPresence([&](TiXmlElement& root) { tuple.generate(root); });
  EXPECT_NE(willing.find("<tuple id=\"a1\"><status><op:willingness><op:basic>closed</op:basic></op:willingness>"
                         "</status></tuple>"),
            std::string::npos)
      << willing;
  tuple.setWillingness(PRESENCE_BASIC_NONE);
  // Nothing set: no status element at all.
  const std::string empty = printInPresence([&](TiXmlElement& root) { tuple.generate(root); });
  // The printer writes an element without children in this short form, so the match rules out a
  // status and a timestamp at once.
  EXPECT_NE(empty.find("<tuple id=\"a1\" />"), std::string::npos) << empty;
}

TEST_F(PresenceTuples, ExtraTagsAreWrittenOnlyWithServiceIdAndVersion) {
  // Timestamps are off so that the pattern below can expect the closing tag right after the last
  // extra tag.
  ConfigurationStore::setInt("Publish.Tuple.Timestamp", 0);
  BasicTuple tuple("a1", nullptr, "urn:ietf:params:xml:ns:pidf:tuple");
  SAL::Map<aString, aString> attributes;
  attributes.setAt("x", "1");
  tuple.setExtraTag("urn:example:foo", "bar", attributes);
  tuple.setExtraTag("urn:example:foo", "bar");  // the same name and value: kept once
  tuple.setExtraTag("urn:example:foo", "baz");
  // Three calls leave two entries. The second call matches the first by name and value although it
  // brings no attributes, and x="1" of the first survives, as the printed text shows further down.
  EXPECT_EQ(tuple.getExtraTags().size(), 2);
  // The tags are held by the tuple but stay out of the output while it has no service id.
  EXPECT_EQ(printInPresence([&](TiXmlElement& root) { tuple.generate(root); }).find("bar"), std::string::npos);

  tuple.setServiceId("org.openmobilealliance:IM-session");
  // No version was set; giving the tuple a service id is enough for it to report 1.0, and with
  // both present the extra tags are written.
  EXPECT_EQ(str(tuple.getVersion()), "1.0");
  const std::string text = printInPresence([&](TiXmlElement& root) { tuple.generate(root); });
  // The tag name splits into the namespace "urn:example" and the local name "foo". That
  // namespace's prefix is not known in advance, so the pattern captures it and the back reference
  // requires the same prefix on the later tags.
  const std::regex shape(
      "<tuple id=\"a1\"><op:service-description><op:service-id>org.openmobilealliance:IM-session</op:service-id>"
      "<op:version>1.0</op:version></op:service-description><(\\w+):foo x=\"1\">bar</\\1:foo><\\1:foo>baz</\\1:foo>"
      "</tuple>");
  EXPECT_TRUE(std::regex_search(text, shape)) << text;
  EXPECT_TRUE(testsupport::xmllintAccepts(text)) << text;
}

TEST_F(PresenceTuples, BasicTupleReadsStatusContactDescriptionAndExtraTags) {
  // The default namespace from inPresence() covers the unprefixed elements, but the note declares
  // its own default and so belongs to the data model instead.
  const Received doc(inPresence(
      "<tuple id=\"a1\" xmlns:op=\"urn:oma:xml:prs:pidf:oma-pres\" xmlns:e=\"urn:example\">"
      "<status><basic>closed</basic><op:willingness><op:basic>open</op:basic></op:willingness></status>"
      "<op:service-description><op:service-id>svc</op:service-id><op:version>2.1</op:version>"
      "<op:description>d</op:description></op:service-description>"
      "<contact>sip:bob@example.com;transport=tcp</contact>"
      "<e:foo x=\"1\">bar</e:foo><e:tree><e:leaf>ignored</e:leaf></e:tree>"
      "<note xmlns=\"urn:ietf:params:xml:ns:pidf:data-model\">hello</note>"
      "<timestamp>2012-05-06T10:20:30.123Z</timestamp></tuple>"));
  ASSERT_TRUE(doc.first());
  // Built with a placeholder tag and no id, so the values checked below can only come from the
  // parsed element.
  BasicTuple tuple(nullptr, nullptr, "x");
  ASSERT_TRUE(tuple.parseTupleContent(*doc.first()));
  EXPECT_EQ(str(tuple.getId()), "a1");
  // Received has normalised the document, so the tag is the namespace and local name joined by a
  // colon, whatever prefix the text used.
  EXPECT_EQ(str(tuple.getTag()), "urn:ietf:params:xml:ns:pidf:tuple");
  EXPECT_EQ(tuple.getStatus(), PRESENCE_BASIC_CLOSED);
  EXPECT_EQ(tuple.getWillingness(), PRESENCE_BASIC_OPEN);
  // The element is absent from the input, and an absent value reads as NONE.
  EXPECT_EQ(tuple.getSessionParticipation(), PRESENCE_BASIC_NONE);
  EXPECT_EQ(str(tuple.getServiceId()), "svc");
  EXPECT_EQ(str(tuple.getVersion()), "2.1");
  EXPECT_EQ(str(tuple.getDescription()), "d");
  // The contact in the input carries a transport parameter; this form of the address leaves it
  // out.
  EXPECT_EQ(str(tuple.getContact().getAddress(true)), "sip:bob@example.com");
  EXPECT_EQ(str(tuple.getNote()), "hello");
  EXPECT_EQ(tuple.getTimestamp(), 1336299630123);
  // One extra tag: the leaf with its text and attribute; neither the
  // element with children nor the contact.
  ASSERT_EQ(tuple.getExtraTags().size(), 1);
  const ExtraTag& extra = tuple.getExtraTags()[0];
  EXPECT_EQ(str(extra.name), "urn:example:foo");
  EXPECT_EQ(str(extra.value), "bar");
  aString x;
  // After normalising, the unprefixed attribute carries the document's default namespace, not the
  // "urn:example" of its element, so a lookup needs this full name.
  EXPECT_TRUE(extra.attributes.lookup("urn:ietf:params:xml:ns:pidf:x", x));
  EXPECT_EQ(str(x), "1");
}

TEST_F(PresenceTuples, BasicTupleReadingEdgeCases) {
  testsupport::LogCapture log("sip.presence.tuple.basic");
  {
    const Received doc(inPresence("<tuple><status><basic>open</basic></status></tuple>"));
    // Given an old id and a contact to show what a failed read leaves behind: the id is emptied,
    // while the contact, absent from the input, stays.
    BasicTuple tuple("old", "sip:keep@example.com", "x");
    EXPECT_FALSE(tuple.parseTupleContent(*doc.first()));
    EXPECT_TRUE(log.appender->contains(SAL::LOG_WARN, "parseTupleContent(): missing 'id' attribute"));
    EXPECT_TRUE(tuple.getId().isEmpty());
    EXPECT_EQ(str(tuple.getContact().getAddress(true)), "sip:keep@example.com");  // kept
  }
  {
    // Case matters; an unprefixed id without a default namespace reads too.
    const Received doc("<presence><tuple id=\"a2\"><status><basic>Open</basic></status></tuple></presence>");
    BasicTuple tuple(nullptr, nullptr, "x");
    EXPECT_TRUE(tuple.parseTupleContent(*doc.first()));
    EXPECT_EQ(str(tuple.getId()), "a2");
    // An unknown basic value is not a parse error: the call above succeeds and the status reads as
    // NONE.
    EXPECT_EQ(tuple.getStatus(), PRESENCE_BASIC_NONE);
  }
}

// ---- devices and positions -------------------------------------------------------------------

TEST_F(PresenceTuples, DeviceIsADataModelDeviceWithOneId) {
  DeviceTupleImpl device;
  // "urn:omai:" takes 9 characters and the random part, a "t" with twelve hex digits, takes 13,
  // which makes 22.
  EXPECT_EQ(device.getDeviceId().getLength(), 22);
  EXPECT_TRUE(device.getDeviceId().startsWith("urn:omai:t"));
  EXPECT_EQ(str(device.getNetworkId()), "IMS");
  EXPECT_EQ(str(DeviceTupleImpl("urn:omai:t0123456789ab").getDeviceId()), "urn:omai:t0123456789ab");

  const std::string text = printInPresence([&](TiXmlElement& root) { device.generate(root); });
  ASSERT_TRUE(testsupport::xmllintAccepts(text)) << text;
  using presencetest::xpath;
  // Elements are picked by local name and namespace because the prefixes are the printer's choice
  // and an xmllint --xpath call has no way to bind any.
  const std::string dev = "/*/*[local-name()='device' and namespace-uri()='urn:ietf:params:xml:ns:pidf:data-model']";
  EXPECT_EQ(xpath(text, "count(" + dev + ")"), "1") << text;
  // The id is the sole attribute. Namespace declarations do not count as attributes in XPath, so
  // they cannot disturb this number.
  EXPECT_EQ(xpath(text, "count(" + dev + "/@*)"), "1");
  EXPECT_EQ(xpath(text, "string(" + dev + "/@id)"), str(device.getId()));
  EXPECT_EQ(xpath(text, "string(" + dev + "/*[local-name()='deviceID'])"), str(device.getDeviceId()));
  EXPECT_EQ(xpath(text, "string(" + dev +
                            "/*[local-name()='network-availability' and namespace-uri()='urn:oma:xml:prs:pidf:oma-pres']"
                            "/*[local-name()='network']/@id)"),
            "IMS");
  EXPECT_EQ(xpath(text, "count(" + dev + "/*[local-name()='network-availability']/*/*[local-name()='active'])"), "1");
  EXPECT_EQ(xpath(text, "count(//*[local-name()='status'])"), "0");

  // Devices are never read.
  const Received doc(text);
  // The input is the text the device itself just wrote and xmllint accepted, so the refusal is not
  // caused by a malformed document.
  EXPECT_FALSE(DeviceTupleImpl().parseTupleContent(*doc.first()));
}

TEST_F(PresenceTuples, CoordinatesAreReadInTheirForms) {
  // A hemisphere letter sets the sign of the magnitude and does not flip it: "45.5S" and "-45.5S"
  // both give -45.5. The two numbers need a blank between them, so "45.5N73.6W" fails.
  const struct {
    const char* text;
    bool ok;
    double lat, lng;
  } cases[] = {
      {"45.500000 -73.600000", true, 45.5, -73.6}, {"45.5N 73.6W", true, 45.5, -73.6},
      {"45.5S 73.6E", true, -45.5, 73.6},          {"-45.5S 73.6W", true, -45.5, -73.6},
      {"45.5", false, 0, 0},                       {"45.5N73.6W", false, 0, 0},
      {"+45.5 +73.6", true, 45.5, 73.6},
  };
  for (const auto& c : cases) {
    // Starts at (1, 1) so that the failing rows prove the point is set to (0, 0).
    Geo::Point point(1, 1);
    EXPECT_EQ(geoprivtext::parseCoordinates(c.text, point), c.ok) << c.text;
    EXPECT_DOUBLE_EQ(point.lat, c.lat) << c.text;
    EXPECT_DOUBLE_EQ(point.lng, c.lng) << c.text;
  }
}

TEST_F(PresenceTuples, PositionIsWrittenInTheFullFormAndReadBack) {
  GeoPrivTupleImpl position;
  // The second argument is the time of the position in milliseconds; the tuple writes this time
  // and not the current one.
  position.setLocation(Geo::Point(45.5, -73.6), 1336299630123);
  const std::string text = printInPresence([&](TiXmlElement& root) { position.generate(root); });
  EXPECT_NE(text.find("<gml:coordinates>45.500000 -73.600000</gml:coordinates>"), std::string::npos) << text;
  // The full form: status open, the geopriv element, the time of the position.
  EXPECT_TRUE(std::regex_search(text, std::regex("<tuple id=\"\\w+\"><status><basic>open</basic></status>"
                                                 "<gp:geopriv><gp:location-info><gml:location>"
                                                 "<gml:Point gml:id=\"point1\" gml:srsName=\"urn:ogc:def:crs:EPSG:6.6:4326\">"
                                                 ".*</gp:location-info><gp:usage-rules /></gp:geopriv>"
                                                 "<timestamp>2012-05-06T10:20:30.123Z</timestamp></tuple>")))
      << text;
  EXPECT_TRUE(testsupport::xmllintAccepts(text));
  const Received doc(text);
  GeoPrivTupleImpl read;
  // The null check comes first: && stops there, so a document without a child fails the assertion
  // and is not dereferenced.
  ASSERT_TRUE(doc.first() && read.parseTupleContent(*doc.first()));
  EXPECT_DOUBLE_EQ(read.getLatitude(), 45.5);
  EXPECT_DOUBLE_EQ(read.getLongitude(), -73.6);
  EXPECT_EQ(read.getTimestamp(), 1336299630123);
}

TEST_F(PresenceTuples, PositionRulesAndLabels) {
  GeoPrivTupleImpl position;
  EXPECT_FALSE(position.isGeoValid());
  // A position that was not set is invalid, and generate() then adds no element at all, not even
  // an empty tuple.
  EXPECT_EQ(printInPresence([&](TiXmlElement& root) { position.generate(root); }).find("tuple"), std::string::npos);
  // Missing coordinates read as (0, 0) and fail.
  const Received doc(inPresence("<tuple id=\"g\"><status><basic>open</basic></status></tuple>"));
  // Made valid first, so the failed read below has to clear the old coordinates for isGeoValid()
  // to turn false.
  position.setLocation(Geo::Point(1, 2), 0);
  EXPECT_FALSE(position.parseTupleContent(*doc.first()));
  EXPECT_FALSE(position.isGeoValid());

  EXPECT_EQ(str(position.getLocationText()), "Unknown");
  position.setLocationLabel1("a");
  position.setLocationLabel3("c");
  // The second label is unset and is skipped together with its separator, so no empty part appears
  // between the commas.
  EXPECT_EQ(str(position.getLocationText()), "a, c");
}

// ---- service tuples ---------------------------------------------------------------------------

TEST_F(PresenceTuples, ServiceCapabilitiesAndDuplex) {
  ServiceTupleImpl tuple(SipUri("sip:alice@example.com"), "org.gsma.videoshare");
  tuple.setStatus(PRESENCE_BASIC_OPEN);
  tuple.setDisplayName("never written");
  const std::string none = printInPresence([&](TiXmlElement& root) { tuple.generate(root); });
  // With neither capabilities nor duplex modes the whole servcaps element is left out.
  EXPECT_EQ(none.find("servcaps"), std::string::npos) << none;

  tuple.setServiceCapability("audio", true);
  tuple.setServiceCapability("video", true);
  tuple.setServiceCapability("Video", false);  // the same entry, its name as first written
  tuple.addSupportedDuplex(DUPLEX_FULL);
  tuple.addSupportedDuplex(DUPLEX_FULL);
  tuple.addUnsupportedDuplex(DUPLEX_RECEIVE_ONLY);
  tuple.addSupportedDuplex(7);  // unknown: listed, nothing written
  ASSERT_EQ(tuple.getServiceCapabilities().size(), 2);
  // The lookup ignores case as well, so it finds the "video" entry, and the last value set for it
  // wins.
  EXPECT_FALSE(tuple.findServiceCapability("VIDEO")->isSupported());
  // Two entries from three calls: the repeated full duplex is kept once, and the unknown value 7
  // is kept beside it.
  EXPECT_EQ(tuple.getSupportedDuplex().size(), 2);
  tuple.setContact(SipUri("sip:alice@example.com"));
  const std::string text = printInPresence([&](TiXmlElement& root) { tuple.generate(root); });
  // The expected text runs up to the closing tuple tag, so it also fixes the order, capabilities
  // before contact, and rules out anything after the contact.
  EXPECT_NE(text.find("<c:servcaps><c:audio>true</c:audio><c:video>false</c:video><c:duplex><c:supported><c:full />"
                      "</c:supported><c:unsupported><c:receive-only /></c:unsupported></c:duplex></c:servcaps>"
                      "<contact>sip:alice@example.com</contact></tuple>"),
            std::string::npos)
      << text;
  using presencetest::xpath;
  ASSERT_TRUE(testsupport::xmllintAccepts(text));
  EXPECT_EQ(xpath(text, "count(//*[local-name()='servcaps']/following-sibling::*[local-name()='contact'])"), "1");
  // Unlike the basic tuple above, which writes a timestamp when nothing is configured, this one
  // has none with the same setting.
  EXPECT_EQ(xpath(text, "count(//*[local-name()='display-name' or local-name()='timestamp'])"), "0");

  // Looked up while writing: the same tuple now prints its capabilities without the duplex part,
  // though its duplex lists are untouched.
  ConfigurationStore::setInt("Publish.MMtelDuplex", 0);
  const std::string noDuplex = printInPresence([&](TiXmlElement& root) { tuple.generate(root); });
  EXPECT_EQ(noDuplex.find("duplex"), std::string::npos);
  EXPECT_NE(noDuplex.find("<c:video>false</c:video></c:servcaps>"), std::string::npos);
}

TEST_F(PresenceTuples, ServiceTupleVersionsAndReading) {
  // A missing minor part counts as 0, and text that is not a number gives 0 for both parts without
  // an error.
  const struct {
    const char* version;
    int major, minor;
  } versions[] = {{"1.0", 1, 0}, {"2", 2, 0}, {"2.1", 2, 1}, {"x.y", 0, 0}, {"", 0, 0}};
  for (const auto& v : versions) {
    ServiceTupleImpl tuple;
    tuple.setVersion(v.version);
    EXPECT_EQ(tuple.getMajorVersion(), v.major) << v.version;
    EXPECT_EQ(tuple.getMinorVersion(), v.minor) << v.version;
  }
  const Received doc(inPresence(
      "<tuple id=\"s1\" xmlns:c=\"urn:ietf:params:xml:ns:pidf:caps\"><status><basic>open</basic></status>"
      "<c:servcaps><c:audio>true</c:audio><c:video>TRUE</c:video><c:audio>true</c:audio>"
      "<c:duplex><c:supported><c:full/></c:supported></c:duplex></c:servcaps></tuple>"));
  ServiceTupleImpl tuple;
  ASSERT_TRUE(tuple.parseTupleContent(*doc.first()));
  ASSERT_EQ(tuple.getServiceCapabilities().size(), 2);  // audio twice; TRUE and duplex skipped
  // Reading appends entries and does not merge them as setServiceCapability() does. The second
  // audio entry sits at index 1 because the video value "TRUE" is not accepted in upper case.
  EXPECT_EQ(str(tuple.getServiceCapabilities()[1].getName()), "audio");
  // Writing and reading are not symmetric: generate() can write duplex modes, but the ones in this
  // input are not taken over.
  EXPECT_TRUE(tuple.getSupportedDuplex().isEmpty());
}

}  // namespace
