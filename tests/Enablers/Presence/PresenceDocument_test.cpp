// Whole presence documents: how they are built and printed (checked by
// xmllint for form and, by XPath over local-name() and namespace-uri(), for
// structure, since Debian ships no PIDF, RPID or caps schema), and how the
// PIDF bodies of NOTIFYs are read: the presentity, the tuple kinds and the
// newest-tuple rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "Enablers/Presence/impl/PresenceTuple.h"
#include "Enablers/Presence/impl/UserPresence.h"
#include "PresenceTestSupport.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/SimpleMessage.h"
#include "support/LogCapture.h"
#include "support/Xmllint.h"

namespace {

using namespace SIP;
using presencetest::str;
using presencetest::xpath;
using SAL::aString;
using SAL::ConfigurationStore;

// The text with the namespace declarations of its first start tag sorted, so
// that two documents compare whatever order they were declared in.
std::string sortDeclarations(const std::string& text) {
  // The search skips the XML declaration and stops at the root's start tag. A text without that
  // tag comes back unchanged, so a failed print shows up whole in the comparison.
  const size_t open = text.find("<presence");
  if (open == std::string::npos) return text;
  const size_t close = text.find('>', open);
  std::string tag = text.substr(open, close - open);
  std::vector<std::string> declarations;
  // The pattern takes the default declaration as well as the prefixed ones, each with its leading
  // space. Cutting them out therefore leaves the other attributes separated as they were.
  const std::regex declaration(" xmlns(:\\w+)?=\"[^\"]*\"");
  for (std::sregex_iterator it(tag.begin(), tag.end(), declaration), end; it != end; ++it)
    declarations.push_back(it->str());
  std::sort(declarations.begin(), declarations.end());
  // The declarations go back in behind the remaining attributes, in sorted order. As ':' sorts
  // before '=', the order is xmlns:c, xmlns:op, then plain xmlns. The order of ordinary attributes
  // is not touched, so a difference there still fails the comparison.
  std::string rest = std::regex_replace(tag, declaration, "");
  for (const auto& d : declarations) rest += d;
  return text.substr(0, open) + rest + text.substr(close);
}

SAL::SmartPtr<UserPresence> document(const char* entity) {
  SAL::SmartPtr<UserPresence> out;
  UserPresence::createInstance(out, SipUri(entity));
  return out;
}

std::string print(UserPresence& presence) {
  aString text;
  presence.toString(text);
  return str(text);
}

// Wraps a body as the message that parseNotify() reads. From names the sender with which the
// body's entity is compared, bob unless a test says otherwise. A null from or contentId leaves
// that header out altogether, which is how the tests make a part of a list.
SimpleMessage notify(const std::string& body, const char* from = "<sip:bob@example.com>;tag=x",
                     const char* contentId = nullptr) {
  SimpleMessage message;
  if (from) message.setHeader("From", from);
  if (contentId) message.setHeader("Content-ID", contentId);
  message.setHeader("Content-Type", "application/pidf+xml");
  // The length goes along with the pointer because one refused body contains a NUL byte, at which
  // a plain C string would end.
  message.setBody(aString(body.c_str(), int(body.size())), true);
  return message;
}

// An empty entity leaves the attribute out rather than writing an empty one, as the tests of a
// missing entity need. Entity and children go in unescaped, so callers pass text that is already
// XML, or deliberately broken.
std::string pidf(const std::string& entity, const std::string& children) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><presence xmlns=\"urn:ietf:params:xml:ns:pidf\"" +
         (entity.empty() ? std::string() : " entity=\"" + entity + "\"") + ">" + children + "</presence>";
}

// Each empty argument leaves out its part of the tuple. Without an id the tuple cannot be read as
// a service; without a service id it is stored under the empty service id; without a timestamp it
// replaces whatever was stored for its service.
std::string tuple(const std::string& id, const std::string& basic, const std::string& serviceId = "",
                  const std::string& timestamp = "") {
  std::string t = "<tuple" + (id.empty() ? std::string() : " id=\"" + id + "\"") + "><status><basic>" + basic +
                  "</basic></status>";
  // The op prefix is declared on the element itself, so the fragment is well-formed under a parent
  // that does not know it.
  if (!serviceId.empty())
    t += "<op:service-description xmlns:op=\"urn:oma:xml:prs:pidf:oma-pres\"><op:service-id>" + serviceId +
         "</op:service-id><op:version>1.0</op:version></op:service-description>";
  if (!timestamp.empty()) t += "<timestamp>" + timestamp + "</timestamp>";
  return t + "</tuple>";
}

std::string geoTuple(const std::string& id, const std::string& coordinates, const std::string& timestamp = "") {
  return "<tuple id=\"" + id + "\"><status><basic>open</basic></status>"
         "<gp:geopriv xmlns:gp=\"urn:ietf:params:xml:ns:pidf:geopriv10\" "
         "xmlns:gml=\"" + std::string(SIP::pidfns::kGml) + "\"><gp:location-info><gml:location>"
         "<gml:Point><gml:coordinates>" +
         coordinates + "</gml:coordinates></gml:Point></gml:location></gp:location-info></gp:geopriv>" +
         (timestamp.empty() ? std::string() : "<timestamp>" + timestamp + "</timestamp>") + "</tuple>";
}

// Base of the document tests. The configuration store is shared by the whole process, so it is
// emptied before and after each test; otherwise a switch set in one test would change what the
// next one prints or accepts.
class PresenceDocument : public ::testing::Test {
 protected:
  void SetUp() override { ConfigurationStore::clear(); }
  void TearDown() override { ConfigurationStore::clear(); }
};

// ---- building and printing ------------------------------------------------------------------

TEST_F(PresenceDocument, PrintsTheServiceTupleExactly) {
  // The expected text spells out the tuple id t4fe353c2, so the id has to come out the same on
  // every run.
  ConfigurationStore::setInt("Presence.FixedTupleID", 1);
  // The person is left out because its id and timestamp differ from run to run and could not be
  // compared literally.
  ConfigurationStore::setInt("Publish.PersonTuple", 0);
  auto presence = document("sip:alice@example.com");
  ServiceTuple* im = presence->getOrCreateServiceTuple("org.openmobilealliance:IM-session");
  im->setStatus(PRESENCE_BASIC_OPEN);
  im->setServiceCapability("audio", true);
  // A capability set to false is written as false, not left out, so a reader can tell it from one
  // that was never set.
  im->setServiceCapability("video", false);
  im->addSupportedDuplex(DUPLEX_FULL);
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><presence entity=\"sip:alice@example.com\" "
      "xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:op=\"urn:oma:xml:prs:pidf:oma-pres\" "
      "xmlns:c=\"urn:ietf:params:xml:ns:pidf:caps\"><tuple id=\"t4fe353c2\"><status><basic>open</basic></status>"
      "<op:service-description><op:service-id>org.openmobilealliance:IM-session</op:service-id>"
      "<op:version>1.0</op:version></op:service-description><c:servcaps><c:audio>true</c:audio>"
      "<c:video>false</c:video><c:duplex><c:supported><c:full /></c:supported></c:duplex></c:servcaps></tuple>"
      "</presence>\n";
  const std::string text = print(*presence);
  // Both sides go through the same sorting, so the order of the namespace declarations is the one
  // freedom allowed. Everything else must match to the character, down to the space in "<c:full
  // />" and the closing newline.
  EXPECT_EQ(sortDeclarations(text), sortDeclarations(expected));
  EXPECT_TRUE(testsupport::xmllintAccepts(text));
}

TEST_F(PresenceDocument, EmptyDocumentAndThePersonSwitch) {
  auto presence = document("sip:alice@example.com");
  const std::string withPerson = print(*presence);
  // The person's id, a p with twelve hex digits, and its timestamp vary, so they are matched by
  // pattern. The {2} asks for exactly two declarations, the default one and pdm, in either order.
  // The contact shows that an untouched person already points to the entity.
  EXPECT_TRUE(std::regex_match(
      withPerson, std::regex("<\\?xml version=\"1.0\" encoding=\"UTF-8\" \\?><presence entity=\"sip:alice@example.com\""
                             "( xmlns(:pdm)?=\"[^\"]+\"){2}><pdm:person id=\"p[0-9a-f]{12}\">"
                             "<contact>sip:alice@example.com</contact><pdm:timestamp>[^<]+</pdm:timestamp>"
                             "</pdm:person></presence>\n")))
      << withPerson;
  // The newline matched at the end is the only one, so the document is printed on a single line.
  EXPECT_EQ(std::count(withPerson.begin(), withPerson.end(), '\n'), 1);
  // The switch is read when printing: the same object, printed again, loses its person. The pdm
  // declaration goes with it, and the root, now without children, closes itself.
  ConfigurationStore::setInt("Publish.PersonTuple", 0);
  EXPECT_EQ(print(*presence),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><presence entity=\"sip:alice@example.com\" "
            "xmlns=\"urn:ietf:params:xml:ns:pidf\" />\n");
}

TEST_F(PresenceDocument, ServiceTuplesByServiceId) {
  auto presence = document("sip:alice@example.com");
  ServiceTuple* im = presence->getOrCreateServiceTuple("org.openmobilealliance:IM-session");
  // Asking again for the same service id returns the existing tuple, not a second one; the count
  // of 2 further down depends on it.
  EXPECT_EQ(presence->getOrCreateServiceTuple("org.openmobilealliance:IM-session"), im);
  // The display name comes from the service id: org.openmobilealliance:IM-session shows as
  // IM-session, while org.gsma.videoshare, which has no colon, stays whole.
  EXPECT_EQ(str(static_cast<ServiceTupleImpl*>(im)->getDisplayName()), "IM-session");
  ServiceTuple* vs = presence->getOrCreateServiceTuple("org.gsma.videoshare");
  EXPECT_EQ(str(static_cast<ServiceTupleImpl*>(vs)->getDisplayName()), "org.gsma.videoshare");
  SAL::Array<aString> ids;
  EXPECT_EQ(presence->getServiceIds(ids), 2);
  EXPECT_TRUE(ids.contains(aString("org.gsma.videoshare")));
  EXPECT_EQ(presence->getServiceTupleCount(), 2);
  EXPECT_EQ(presence->findServiceTuple("org.gsma.videoshare"), vs);
  presence->removeServiceTuple("org.gsma.videoshare");
  EXPECT_EQ(presence->findServiceTuple("org.gsma.videoshare"), nullptr);
  DeviceTuple* device = presence->getOrCreateDevice("urn:omai:t000000000001");
  EXPECT_EQ(presence->getOrCreateDevice("urn:omai:t000000000001"), device);
  // Finding does not create: an unknown device id gives null, and only getOrCreateDevice() adds
  // one.
  EXPECT_EQ(presence->findDevice("urn:omai:t000000000002"), nullptr);
}

// A device handed out stays usable while further devices are added, as a
// service tuple does.
TEST_F(PresenceDocument, DevicesHandedOutStayValidWhileOthersAreAdded) {
  auto presence = document("sip:alice@example.com");
  std::vector<std::pair<std::string, DeviceTuple*>> handed;
  // Several devices are added before the first check, so storage that moved its elements while
  // growing would leave the earlier pointers dangling and fail the loop below.
  for (int i = 1; i <= 6; ++i) {
    const std::string id = "urn:omai:t00000000000" + std::to_string(i);
    handed.emplace_back(id, presence->getOrCreateDevice(id.c_str()));
  }
  for (const auto& [id, device] : handed) {
    SCOPED_TRACE(id);
    // This has to be an ASSERT, since the next lines go through the pointer.
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(str(device->getDeviceId()), id);
    // Nothing in the test sets a network id; a newly created device already carries "IMS".
    EXPECT_EQ(str(device->getNetworkId()), "IMS");
    EXPECT_EQ(presence->findDevice(id.c_str()), device);
  }
}

TEST_F(PresenceDocument, ClearKeepsOrDropsTheEntity) {
  auto presence = document("sip:alice@example.com");
  presence->getOrCreateServiceTuple("svc");
  // With false the services go, but the entity stays, and with it the person's contact. With true,
  // further down, both of these become invalid as well.
  presence->clear(false);
  EXPECT_EQ(str(presence->getEntity().getAddress(true)), "sip:alice@example.com");
  EXPECT_EQ(str(presence->getPersonTuple().getContact().getAddress(true)), "sip:alice@example.com");
  EXPECT_EQ(presence->getServiceTupleCount(), 0);
  presence->clear(true);
  EXPECT_FALSE(presence->getEntity().isValid());
  EXPECT_FALSE(presence->getPersonTuple().getContact().isValid());
}

TEST_F(PresenceDocument, PositionOfTheDocumentOrOfThePerson) {
  auto presence = document("sip:alice@example.com");
  auto* impl = static_cast<UserPresenceImpl*>(presence.get());
  // Addresses are compared, not values: the question is which object holds the position. The casts
  // bring both sides to the GeoPrivTuple base, since the concrete classes differ and the pointers
  // must be of one type to compare.
  EXPECT_EQ(&presence->getGeoPrivTuple(), static_cast<GeoPrivTuple*>(&impl->BasicUserPresence::getGeoPrivTuple()));
  ConfigurationStore::setInt("Publish.GeoPrivInPersonTuple", 1);
  // The key is looked up at each call, so one document answers with a different object as soon as
  // the setting changes. A reference kept from before the change would still lead to the other
  // place.
  EXPECT_EQ(&presence->getGeoPrivTuple(), static_cast<GeoPrivTuple*>(&impl->getPerson()));
  ConfigurationStore::setInt("Publish.GeoPrivInPersonTuple", 0);
  // At (0, 0) nothing is written.
  ConfigurationStore::setInt("Publish.PersonTuple", 0);
  // No service was created and the person is switched off, so the word "tuple" could only come
  // from a position.
  EXPECT_EQ(print(*presence).find("tuple"), std::string::npos);
}

TEST_F(PresenceDocument, HardStateTakesThePublishablePersonState) {
  auto presence = document("sip:alice@example.com");
  PersonTuple& person = presence->getPersonTuple();
  person.setDisplayName("Alice");
  person.setNote("at work");
  person.setHomepage("http://alice.example.com/");
  // The etag is given in its quoted HTTP form and is read back below as e1, without the quotes.
  person.setStatusIcon("http://icons.example.com/alice.jpg", "\"e1\"");
  person.setTimezone(nullptr, 60);
  person.setPlaceType("office");
  presence->getGeoPrivTuple().setLocation(Geo::Point(45.5, -73.6), 0);
  // The target starts with another entity and a time zone of its own, so the checks can tell
  // values that were copied from values that were merely left alone.
  auto hard = document("sip:old@example.com");
  hard->getPersonTuple().setTimezone("Europe/Paris", 60);
  // The copy runs from the object it is called on into the first argument, and the target takes
  // the URI in the second argument as its entity.
  EXPECT_TRUE(presence->applyHardState(*hard, SipUri("sip:alice@example.com"), true));
  const PersonTuple& copied = hard->getPersonTuple();
  EXPECT_EQ(str(hard->getEntity().getAddress(true)), "sip:alice@example.com");
  EXPECT_EQ(str(copied.getDisplayName()), "Alice");
  EXPECT_TRUE(copied.hasNote());
  EXPECT_EQ(str(copied.getNote()), "at work");
  EXPECT_EQ(str(copied.getHomepage()), "http://alice.example.com/");
  EXPECT_EQ(str(copied.getStatusIconEtag()), "e1");
  EXPECT_EQ(copied.getTimezoneOffset(), 60);  // an empty reference with an offset is copied
  // This is the check that proves the copy: the target already had offset 60, but its reference
  // was Europe/Paris, which the source's empty reference has to replace.
  EXPECT_TRUE(copied.getTimezoneReference().isEmpty());
  EXPECT_EQ(str(copied.getPlaceType()), "office");
  EXPECT_DOUBLE_EQ(hard->getGeoPrivTuple().getLatitude(), 45.5);

  // No reference and no offset: nothing copied; no note stays no note.
  auto plain = document("sip:carol@example.com");
  auto target = document("sip:old@example.com");
  target->getPersonTuple().setTimezone("Europe/Paris", 60);
  plain->applyHardState(*target, SipUri("sip:carol@example.com"), false);
  // The target's former zone does not survive either: its offset reads -999 afterwards, not the
  // earlier 60.
  EXPECT_EQ(target->getPersonTuple().getTimezoneOffset(), -999);
  EXPECT_FALSE(target->getPersonTuple().hasNote());
}

TEST_F(PresenceDocument, CloneCopiesEverything) {
  auto presence = document("sip:alice@example.com");
  presence->getOrCreateServiceTuple("svc")->setStatus(PRESENCE_BASIC_OPEN);
  presence->getPersonTuple().setNote("n");
  presence->getGeoPrivTuple().setLocation(Geo::Point(1, 2), 5);
  SAL::SmartPtr<UserPresence> copy;
  presence->clone(copy);
  ASSERT_TRUE(copy);
  // The source is emptied before the copy is looked at. A clone that shared its service, person or
  // position with the source would lose them here and fail the checks below.
  presence->clear(true);
  EXPECT_EQ(str(copy->getEntity().getAddress(true)), "sip:alice@example.com");
  ASSERT_TRUE(copy->findServiceTuple("svc"));
  EXPECT_EQ(copy->findServiceTuple("svc")->getStatus(), PRESENCE_BASIC_OPEN);
  EXPECT_EQ(str(copy->getPersonTuple().getNote()), "n");
  EXPECT_EQ(copy->getGeoPrivTuple().getLocationTimestamp(), 5);
}

// A document with every kind of element: well-formed, and shaped as PIDF,
// RFC 4479 and RFC 5196 want it.
TEST_F(PresenceDocument, FullDocumentPassesXmllintAndHasItsStructure) {
  auto presence = document("sip:alice@example.com");
  // Two services are needed to show that the order of elements holds in each tuple and not just in
  // the first.
  for (const char* id : {"org.openmobilealliance:IM-session", "org.openmobilealliance:File-Transfer"}) {
    ServiceTuple* service = presence->getOrCreateServiceTuple(id);
    service->setStatus(PRESENCE_BASIC_OPEN);
    service->setContact(SipUri("sip:alice@example.com"));
    service->setServiceCapability("audio", true);
    service->addSupportedDuplex(DUPLEX_FULL);
    service->setExtraTag("urn:example:ext:flag", "on");
    // The note holds characters that are markup in XML. Printed without escaping, the '<' and '&'
    // would make xmllint refuse the whole document. setNote() is called on the implementation
    // class, hence the cast.
    static_cast<ServiceTupleImpl*>(service)->setNote("busy < 5 & \"quoted\"");
  }
  presence->getOrCreateDevice("urn:omai:t000000000001");
  presence->getOrCreateDevice("urn:omai:t000000000002");
  // A position away from (0, 0) is written as a tuple of its own, the third one counted below.
  presence->getGeoPrivTuple().setLocation(Geo::Point(45.5, -73.6), 0);
  PersonTuple& person = presence->getPersonTuple();
  person.setDisplayName("Alice");
  person.addActivity("busy");
  person.addMood("happy");
  person.setNote("note");
  person.setTimezone("Europe/Paris", 60);
  SAL::Map<aString, aString> networks;
  networks.setAt("twitter", "@alice");
  person.setSocialNetworks(networks);
  person.setLink("http://example.com/");
  person.setLinkLabel("label");
  person.setOverridingWillingness(PRESENCE_BASIC_OPEN);
  // The seconds 1336299630 are 2012-05-06 10:20:30 UTC; the last check expects them as text, with
  // three digits of milliseconds and a Z.
  person.setWillingnessUntil(SAL::Timeval(1336299630, 0));
  const std::string text = print(*presence);
  // The XPath queries below need a document that parses, so a malformed one ends the test here and
  // is shown in full.
  ASSERT_TRUE(testsupport::xmllintAccepts(text)) << text;

  const std::string tuples = "/*[local-name()='presence']/*[local-name()='tuple' and "
                             "namespace-uri()='urn:ietf:params:xml:ns:pidf']";
  EXPECT_EQ(xpath(text, "count(" + tuples + ")"), "3") << text;  // two services and the position
  // Having servcaps tells the service tuples from the position's tuple, so the queries built on
  // this path look at two tuples and not three.
  const std::string services = tuples + "[*[local-name()='servcaps']]";
  EXPECT_EQ(xpath(text, "count(" + services + ")"), "2");
  // servcaps before contact, in the caps namespace.
  EXPECT_EQ(xpath(text, "count(" + services +
                            "/*[local-name()='servcaps' and namespace-uri()='urn:ietf:params:xml:ns:pidf:caps']"
                            "/following-sibling::*[local-name()='contact'])"),
            "2");
  // The contact closes the tuple: one element after it in either service would raise the count
  // above 0.
  EXPECT_EQ(xpath(text, "count(" + services + "/*[local-name()='contact']/following-sibling::*)"), "0");
  // No timestamp or display name in a service tuple.
  EXPECT_EQ(xpath(text, "count(" + services + "/*[local-name()='timestamp' or local-name()='display-name'])"), "0");
  // One id per device.
  const std::string devices =
      "/*/*[local-name()='device' and namespace-uri()='urn:ietf:params:xml:ns:pidf:data-model']";
  EXPECT_EQ(xpath(text, "count(" + devices + ")"), "2");
  // XPath does not count namespace declarations as attributes, so count(@*)=1 together with @id
  // means that id is the sole real attribute.
  EXPECT_EQ(xpath(text, "count(" + devices + "[count(@*)=1 and @id])"), "2");
  // The person comes last, in the data-model namespace.
  EXPECT_EQ(xpath(text, "namespace-uri(/*/*[last()])"), "urn:ietf:params:xml:ns:pidf:data-model");
  EXPECT_EQ(xpath(text, "local-name(/*/*[last()])"), "person");
  EXPECT_EQ(xpath(text, "string(//*[local-name()='overriding-willingness']/@*[local-name()='until'])"),
            "2012-05-06T10:20:30.000Z");
}

// ---- reading NOTIFY bodies ---------------------------------------------------------------------

class PresenceNotify : public PresenceDocument {
 protected:
  // Listens to the log category of the parser for the whole test. Messages add up over several
  // parses, so a test that wants to tie a warning to one call resets the capture first.
  testsupport::LogCapture m_log{"sip.presence.basicuserpresence"};
  bool contains(const std::string& text) { return m_log.contains(text); }
};

TEST_F(PresenceNotify, ReadsTheEntityAndTheTuple) {
  auto presence = document("sip:nobody@example.com");
  // The entity is checked against the message's sender, not against what the document held before:
  // nobody is replaced by bob.
  ASSERT_TRUE(presence->parseNotify(notify(pidf("sip:bob@example.com", tuple("a1", "closed")))));
  EXPECT_EQ(str(presence->getEntity().getUriText()), "sip:bob@example.com");
  SAL::Array<aString> ids;
  ASSERT_EQ(presence->getServiceIds(ids), 1);
  // A tuple without a service description is still a service; its id is the empty string, and the
  // lookup below finds it under "".
  EXPECT_TRUE(ids[0].isEmpty());
  const auto* stored = static_cast<ServiceTupleImpl*>(presence->findServiceTuple(""));
  EXPECT_EQ(str(stored->getId()), "a1");
  EXPECT_EQ(stored->getStatus(), PRESENCE_BASIC_CLOSED);
  EXPECT_EQ(str(presence->getPersonTuple().getContact().getAddress(true)), "sip:bob@example.com");
}

// A sender may bind PIDF to a prefix and make another namespace the default
// one (the data model, whose person then goes without prefix): the tuple's
// id and the entity, written without prefix, read the same.
TEST_F(PresenceNotify, PidfUnderAPrefixWithAnotherDefaultNamespace) {
  const std::string body =
      "<p:presence xmlns:p=\"urn:ietf:params:xml:ns:pidf\" xmlns=\"urn:ietf:params:xml:ns:pidf:data-model\" "
      "entity=\"sip:bob@example.com\"><p:tuple id=\"a1\"><p:status><p:basic>closed</p:basic></p:status></p:tuple>"
      "<person id=\"p1\"><note>at lunch</note></person></p:presence>";
  auto presence = document("sip:nobody@example.com");
  ASSERT_TRUE(presence->parseNotify(notify(body)));
  const auto* stored = static_cast<ServiceTupleImpl*>(presence->findServiceTuple(""));
  // The pointer is used right after this, so a tuple that was not found must end the test here.
  ASSERT_TRUE(stored);
  EXPECT_EQ(str(stored->getId()), "a1");
  EXPECT_EQ(stored->getStatus(), PRESENCE_BASIC_CLOSED);
  EXPECT_EQ(str(presence->getPersonTuple().getNote()), "at lunch");
  // The entity is checked against the sender as in any other layout.
  ConfigurationStore::setInt("Subscribe.CheckNotifyEntityAttribute", 1);
  const std::string other = "<p:presence xmlns:p=\"urn:ietf:params:xml:ns:pidf\" "
                            "xmlns=\"urn:ietf:params:xml:ns:pidf:data-model\" entity=\"sip:mallory@example.com\"/>";
  // The body has no children at all, so the entity mismatch is the reason left for refusing it.
  EXPECT_FALSE(presence->parseNotify(notify(other)));
  EXPECT_TRUE(contains("parseNotify(): Entity attribute mismatch"));
}

TEST_F(PresenceNotify, EntityAttributeMustNameTheSender) {
  // A wrong entity is refused with either value of the key. The key makes a difference when the
  // attribute is missing, which has a test of its own.
  for (int check : {0, 1}) {
    ConfigurationStore::setInt("Subscribe.CheckNotifyEntityAttribute", check);
    auto presence = document("sip:nobody@example.com");
    EXPECT_TRUE(presence->parseNotify(notify(pidf("sip:BOB@Example.com", tuple("a1", "open")))));
    EXPECT_EQ(str(presence->getEntity().getUriText()), "sip:BOB@Example.com");
    // Without the reset, the warning logged in the first pass would satisfy the check in the
    // second.
    m_log.reset();
    EXPECT_FALSE(presence->parseNotify(notify(pidf("sip:mallory@example.com", tuple("a1", "open")))));
    EXPECT_TRUE(m_log->contains(SAL::LOG_WARN, "parseNotify(): Entity attribute mismatch (expected "
                                               "sip:bob@example.com, got sip:mallory@example.com)"))
        << m_log.all();
    // An attribute that is not a URI is refused too; the sender does not take its place as it may
    // for a missing attribute.
    EXPECT_FALSE(presence->parseNotify(notify(pidf("not a uri", tuple("a1", "open")))));
  }
}

// PIDF names the presentity by its "pres" URI: the SIP presentity of the
// same user and host, from the sender or in a list part.
TEST_F(PresenceNotify, PresUriNamesTheSipPresentity) {
  for (int check : {0, 1}) {
    SCOPED_TRACE(check);
    ConfigurationStore::setInt("Subscribe.CheckNotifyEntityAttribute", check);
    auto presence = document("sip:nobody@example.com");
    EXPECT_TRUE(presence->parseNotify(notify(pidf("pres:bob@example.com", tuple("a1", "open")))));
    // The stored entity has the sip scheme, so code that looks up a presentity by its SIP URI
    // finds it although the body said pres.
    EXPECT_EQ(str(presence->getEntity().getUriText()), "sip:bob@example.com");
    EXPECT_EQ(presence->getServiceTupleCount(), 1);
    // The change of scheme comes with the same comparison: another user under pres is still
    // refused.
    EXPECT_FALSE(presence->parseNotify(notify(pidf("pres:mallory@example.com", tuple("a1", "open")))));
    ASSERT_TRUE(presence->parseNotify(
        notify(pidf("pres:carol@example.com", tuple("a1", "open")), nullptr, "<abc123@rls.example.com>")));
    EXPECT_EQ(str(presence->getEntity().getUriText()), "sip:carol@example.com");
    EXPECT_EQ(str(presence->getPersonTuple().getContact().getAddress(true)), "sip:carol@example.com");
  }
}

TEST_F(PresenceNotify, MissingEntityAttributeDependsOnTheKey) {
  auto presence = document("sip:nobody@example.com");
  // With the key unset, a body that names nobody is taken to be about its sender, and the entity
  // becomes the URI of the From header.
  EXPECT_TRUE(presence->parseNotify(notify(pidf("", tuple("a1", "open")))));
  EXPECT_EQ(str(presence->getEntity().getUriText()), "sip:bob@example.com");
  ConfigurationStore::setInt("Subscribe.CheckNotifyEntityAttribute", 1);
  EXPECT_FALSE(presence->parseNotify(notify(pidf("", tuple("a1", "open")))));
  EXPECT_TRUE(contains("parseNotify(): Entity attribute not found"));
}

TEST_F(PresenceNotify, ContentIdIsAPartReferenceNotAnIdentity) {
  auto presence = document("sip:nobody@example.com");
  // A list part: the body names the presentity; the Content-ID is not compared.
  ASSERT_TRUE(presence->parseNotify(
      notify(pidf("sip:carol@example.com", tuple("a1", "open")), nullptr, "<abc123@rls.example.com>")));
  EXPECT_EQ(str(presence->getEntity().getUriText()), "sip:carol@example.com");
  EXPECT_EQ(str(presence->getPersonTuple().getContact().getAddress(true)), "sip:carol@example.com");
  // Without an entity attribute the Content-ID stands in.
  ASSERT_TRUE(presence->parseNotify(notify(pidf("", tuple("a1", "open")), nullptr, "<sip:dave@example.com>")));
  EXPECT_EQ(str(presence->getEntity().getUriText()), "sip:dave@example.com");
  // Neither header: the attribute alone.
  ASSERT_TRUE(presence->parseNotify(notify(pidf("sip:erin@example.com", tuple("a1", "open")), nullptr)));
  EXPECT_EQ(str(presence->getEntity().getUriText()), "sip:erin@example.com");
  // Attribute, From and Content-ID are all absent here, so nothing names the presentity and the
  // body is refused even with the key unset.
  EXPECT_FALSE(presence->parseNotify(notify(pidf("", tuple("a1", "open")), nullptr)));
  EXPECT_TRUE(contains("SIP::BasicUserPresence::parseNotify(): Could not find entity for presence document"));
}

TEST_F(PresenceNotify, RefusedBodyChangesNothing) {
  auto presence = document("sip:alice@example.com");
  // This service and the note below are what a refused body must not touch, so the parser may
  // clear the old state only once it has accepted the new body.
  presence->getOrCreateServiceTuple("svc");
  presence->getPersonTuple().setNote("kept");
  const std::string unable = "SIP::BasicUserPresence::parseNotify(): Unable to parse presence notify document";
  std::string deep;
  // One level more than the limit of 100, and properly closed further down, so depth is the only
  // reason to refuse it.
  for (int i = 0; i < 101; ++i) deep += "<a>";
  for (int i = 0; i < 101; ++i) deep += "</a>";
  // Each case pairs a body with the warning it must cause. The large body is 2 MB of blanks before
  // a proper root, so its size alone can fail it. The body with the NUL gives its length, 10 + 1 +
  // 11 = 22, since a string built from the bare literal would end after "<presence>".
  const struct {
    std::string body;
    std::string warning;
  } cases[] = {
      {"<presence", unable},
      {"<presence entity=\"sip:bob@example.com\"><tuple id=\"a\"></presence>", unable},
      {std::string(2 * 1024 * 1024, ' ') + "<presence/>", unable},  // above 1 MB
      {deep, unable},                                                // deeper than 100
      {std::string("<presence>\0</presence>", 22), unable},
      {"not xml at all", unable},
      {"<!-- only a comment -->", "parseNotify(): Missing root element!"},
  };
  for (const auto& c : cases) {
    // Several cases expect the same warning, so each one starts with an empty log and has to
    // produce its own.
    m_log.reset();
    EXPECT_FALSE(presence->parseNotify(notify(c.body))) << c.body.substr(0, 60);
    EXPECT_TRUE(contains(c.warning)) << c.body.substr(0, 60) << "\n" << m_log.all();
  }
  EXPECT_EQ(str(presence->getEntity().getUriText()), "sip:alice@example.com");
  EXPECT_EQ(presence->getServiceTupleCount(), 1);
  EXPECT_EQ(str(presence->getPersonTuple().getNote()), "kept");
}

TEST_F(PresenceNotify, NewestTupleOfAServiceWins) {
  const std::string older = tuple("old", "closed", "svc", "2012-05-06T10:20:30Z");
  const std::string newer = tuple("new", "open", "svc", "2012-05-06T10:20:31Z");
  const std::string undated = tuple("undated", "closed", "svc");
  // The winner is the id of the tuple that must remain. Null marks the case without service
  // descriptions, where the tuple is looked up under the empty id and the later one, y, must
  // remain.
  const struct {
    std::string children;
    const char* winner;
  } cases[] = {
      {older + newer, "new"},
      {newer + older, "new"},
      {newer + undated, "undated"},  // a tuple without timestamp always replaces
      // ".5" is 500 ms, ".123456" 123 ms: the first is the newer.
      {tuple("first", "open", "svc", "2012-05-06T10:20:30.5Z") +
           tuple("second", "open", "svc", "2012-05-06T10:20:30.123456Z"),
       "first"},
      // Tuples without a service description share the empty service id.
      {tuple("x", "open") + tuple("y", "closed"), nullptr},
  };
  for (const auto& c : cases) {
    auto presence = document("sip:bob@example.com");
    ASSERT_TRUE(presence->parseNotify(notify(pidf("sip:bob@example.com", c.children))));
    // Both tuples of a case belong to one service, so one must replace the other or be skipped;
    // two stored tuples would be wrong whichever came first.
    EXPECT_EQ(presence->getServiceTupleCount(), 1);
    const char* service = c.winner ? "svc" : "";
    const auto* stored = static_cast<ServiceTupleImpl*>(presence->findServiceTuple(service));
    ASSERT_TRUE(stored);
    EXPECT_EQ(str(stored->getId()), c.winner ? c.winner : "y");
  }
  // The log is not reset in the loop. The message comes from cases where the older tuple arrives
  // second, such as newer + older, where :30 meets a stored :31.
  EXPECT_TRUE(contains("SIP::BasicUserPresence::parseNotify(): Skipping this service svc tuple (old timestamp)"));
}

TEST_F(PresenceNotify, UnreadableChildrenAreReportedAndSkipped) {
  // Must exist before the parse: the check at the end expects exactly one assertion on "false"
  // from this body.
  testsupport::AssertCapture asserts;
  auto presence = document("sip:bob@example.com");
  const std::string body = pidf(
      "sip:bob@example.com",
      tuple("", "open") + tuple("ok", "open", "svc") +
          "<pd:device xmlns:pd=\"urn:ietf:params:xml:ns:pidf:device\" id=\"d1\"><pd:deviceID>x</pd:deviceID>"
          "</pd:device><e:other xmlns:e=\"urn:example\"/>");
  // A child that cannot be read does not fail the document; the parse succeeds with what remains.
  ASSERT_TRUE(presence->parseNotify(notify(body)));
  EXPECT_TRUE(contains("parseNotify(): Error parsing Service tuple"));
  // The tuple without an id is reported twice, first as a service that failed to parse and then as
  // unknown. The tag in these messages is the namespace, a colon and the local name, so "other" in
  // urn:example becomes urn:example:other.
  EXPECT_TRUE(contains("SIP::BasicUserPresence::parseNotify(): Unknown tuple, tag 'urn:ietf:params:xml:ns:pidf:tuple'"));
  EXPECT_TRUE(contains("SIP::BasicUserPresence::parseNotify(): Error parsing device tuple"));
  EXPECT_TRUE(contains("Unknown tuple, tag 'urn:ietf:params:xml:ns:pidf:device:device'"));
  EXPECT_TRUE(contains("Unknown tuple, tag 'urn:example:other'"));
  EXPECT_EQ(asserts.count("false"), 1);
  // Of the four children only the tuple "ok" is kept.
  EXPECT_EQ(presence->getServiceTupleCount(), 1);
  EXPECT_TRUE(presence->findServiceTuple("svc"));
}

TEST_F(PresenceNotify, PositionTupleIsTheNewestReadablePosition) {
  auto presence = document("sip:bob@example.com");
  // g1 at :30 is stored, g2 at :31 replaces it, and g3 at :29 is older and skipped. That leaves
  // latitude 10 and longitude 20, although g3 came later.
  ASSERT_TRUE(presence->parseNotify(notify(pidf(
      "sip:bob@example.com", geoTuple("g1", "45.5 -73.6", "2012-05-06T10:20:30Z") +
                                 geoTuple("g2", "10 20", "2012-05-06T10:20:31Z") +
                                 geoTuple("g3", "30 40", "2012-05-06T10:20:29Z") + geoTuple("g4", "broken")))));
  const GeoPrivTuple& position = presence->getGeoPrivTuple();
  EXPECT_DOUBLE_EQ(position.getLatitude(), 10);
  EXPECT_DOUBLE_EQ(position.getLongitude(), 20);
  // The unreadable position became a service tuple instead.
  EXPECT_EQ(presence->getServiceTupleCount(), 1);

  // A position that cannot be read (no id) leaves the stored one as it was,
  // and the document still prints.
  std::string noId = geoTuple("x", "50 60", "2012-05-06T10:20:35Z");
  // Cuts the seven characters of the id attribute, including the blank before it. The timestamp
  // :35 stays, so this tuple is newer than g1 and would win if it could be read.
  noId.replace(noId.find(" id=\"x\""), 7, "");
  ASSERT_TRUE(presence->parseNotify(
      notify(pidf("sip:bob@example.com", geoTuple("g1", "10 20", "2012-05-06T10:20:31Z") + noId))));
  EXPECT_DOUBLE_EQ(presence->getGeoPrivTuple().getLatitude(), 10);
  EXPECT_TRUE(testsupport::xmllintAccepts(print(*presence)));

  // Without a stored timestamp the second position is read over the first.
  ASSERT_TRUE(presence->parseNotify(
      notify(pidf("sip:bob@example.com", geoTuple("g1", "1 2") + geoTuple("g2", "3 4", "2012-05-06T10:20:31Z")))));
  EXPECT_DOUBLE_EQ(presence->getGeoPrivTuple().getLatitude(), 3);
  // Service tuples do not pile up over several NOTIFYs: the one left from the broken position
  // above is gone.
  EXPECT_EQ(presence->getServiceTupleCount(), 0);
}

TEST_F(PresenceNotify, PersonElementsAreMerged) {
  auto presence = document("sip:bob@example.com");
  // The first person has a display name and a note, the second a newer note only. The result must
  // keep the name from the first and take the note and the timestamp from the second.
  const std::string person1 =
      "<pdm:person xmlns:pdm=\"urn:ietf:params:xml:ns:pidf:data-model\" "
      "xmlns:cipid=\"urn:ietf:params:xml:ns:pidf:cipid\" id=\"p1\"><cipid:display-name>Bob</cipid:display-name>"
      "<pdm:note>first</pdm:note><pdm:timestamp>2012-05-06T10:20:30Z</pdm:timestamp></pdm:person>";
  const std::string person2 =
      "<pdm:person xmlns:pdm=\"urn:ietf:params:xml:ns:pidf:data-model\" id=\"p2\"><pdm:note>second</pdm:note>"
      "<pdm:timestamp>2012-05-06T10:20:31Z</pdm:timestamp></pdm:person>";
  ASSERT_TRUE(presence->parseNotify(notify(pidf("sip:bob@example.com", person1 + person2))));
  const PersonTuple& person = presence->getPersonTuple();
  EXPECT_TRUE(person.isValid());
  EXPECT_EQ(str(person.getDisplayName()), "Bob");
  EXPECT_EQ(str(person.getNote()), "second");
  // The timestamp is in milliseconds: 10:20:31 UTC on that day is 1336299631 seconds, times 1000.
  EXPECT_EQ(person.getTimestamp(), 1336299631000);
  // A person element without id, read straight into the person, keeps the
  // person's element name and an id.
  const presencetest::Received noId(pidf("sip:bob@example.com",
                                         "<pdm:person xmlns:pdm=\"urn:ietf:params:xml:ns:pidf:data-model\">"
                                         "<pdm:note>n</pdm:note></pdm:person>"));
  auto* impl = static_cast<UserPresenceImpl*>(presence.get());
  // Called directly, not through parseNotify(), so neither the entity check nor the clearing of
  // the old state takes part.
  EXPECT_TRUE(impl->parsePersonElement(*noId.first()));
  EXPECT_EQ(str(impl->getPerson().getTag()), "urn:ietf:params:xml:ns:pidf:data-model:person");
  EXPECT_FALSE(impl->getPerson().getId().isEmpty());
  EXPECT_TRUE(testsupport::xmllintAccepts(print(*presence)));
  // A document without a person leaves the person cleared and not valid.
  ASSERT_TRUE(presence->parseNotify(notify(pidf("sip:bob@example.com", tuple("a", "open")))));
  // The person read just before must not linger: a body without one says that there is none, and
  // an old note must not be shown as current.
  EXPECT_FALSE(presence->getPersonTuple().isValid());
  EXPECT_FALSE(presence->getPersonTuple().hasNote());
}

// What a document writes, a NOTIFY brings back.
TEST_F(PresenceNotify, PrintedDocumentReadsBack) {
  auto presence = document("sip:alice@example.com");
  const char* services[] = {"org.openmobilealliance:IM-session", "org.openmobilealliance:File-Transfer",
                            "org.3gpp.urn:urn-7:3gpp-service.ims.icsi.mmtel", "org.gsma.videoshare"};
  // The four services differ in their values: 0 is open with audio, 1 closed with neither, 2 open
  // with audio and video, 3 closed with audio. If the reader mixed up two services, at least one
  // check below would fail.
  for (int i = 0; i < 4; ++i) {
    ServiceTuple* service = presence->getOrCreateServiceTuple(services[i]);
    service->setStatus(i % 2 ? PRESENCE_BASIC_CLOSED : PRESENCE_BASIC_OPEN);
    service->setServiceCapability("audio", i != 1);
    service->setServiceCapability("video", i == 2);
    service->setContact(SipUri("sip:alice@example.com"));
  }
  presence->getPersonTuple().setNote("at lunch");
  presence->getGeoPrivTuple().setLocation(Geo::Point(45.5, -73.6), 1336299630000);
  aString text;
  presence->toString(text);

  auto read = document("sip:nobody@example.com");
  // The sender has to be alice here, as the printed entity is hers; with the default sender bob
  // the document would be refused.
  ASSERT_TRUE(read->parseNotify(notify(str(text), "<sip:alice@example.com>;tag=1")));
  SAL::Array<aString> ids;
  ASSERT_EQ(read->getServiceIds(ids), 4);
  for (int i = 0; i < 4; ++i) {
    auto* service = static_cast<ServiceTupleImpl*>(read->findServiceTuple(services[i]));
    ASSERT_TRUE(service) << services[i];
    EXPECT_EQ(service->getStatus(), i % 2 ? PRESENCE_BASIC_CLOSED : PRESENCE_BASIC_OPEN);
    // The capability is used without a null check, which relies on the printer writing unsupported
    // ones too, as false.
    EXPECT_EQ(service->findServiceCapability("audio")->isSupported(), i != 1);
    EXPECT_EQ(service->findServiceCapability("video")->isSupported(), i == 2);
    EXPECT_EQ(str(service->getContact().getAddress(true)), "sip:alice@example.com");
  }
  EXPECT_EQ(str(read->getPersonTuple().getNote()), "at lunch");
  EXPECT_DOUBLE_EQ(read->getGeoPrivTuple().getLongitude(), -73.6);
  // The position's time makes the whole way from milliseconds to text and back without loss.
  EXPECT_EQ(read->getGeoPrivTuple().getTimestamp(), 1336299630000);
}

TEST_F(PresenceNotify, TimestampReadersOfTheDocument) {
  const presencetest::Received doc(pidf(
      "sip:bob@example.com", tuple("a", "open", "", "2012-05-06T10:20:30Z") + tuple("b", "open", "", "bad") +
                                 tuple("c", "open", "", "2012-05-06T10:20:31Z") +
                                 tuple("d", "open", "", "2012-05-06T10:20:29Z") +
                                 tuple("e", "open", "", "2012-05-06T10:20:32Z")));
  // The tuples at :31 and :32 are counted. The first, at :30, and the one at :29 are not, and
  // "bad" is reported and passed over, which gives 2.
  EXPECT_EQ(BasicUserPresence::countNewerTimestamps(*doc.root(), "urn:ietf:params:xml:ns:pidf:tuple"), 2);
  EXPECT_TRUE(contains("parseNotify: unable to parse timestamp 'bad' from urn:ietf:params:xml:ns:pidf:tuple tuple"));
  int64_t ms = 0;
  EXPECT_TRUE(BasicUserPresence::readTimestamp(*doc.first(), ms));
  EXPECT_EQ(ms, 1336299630000);
  SAL::Timeval time;
  // The root has no timestamp of its own. Those inside its tuples must not be taken for it, so the
  // reader looks at direct children only.
  EXPECT_FALSE(BasicUserPresence::readTimestamp(*doc.root(), time));
}

TEST_F(PresenceDocument, PrefixesOfASubtreeDepthFirst) {
  TiXmlDocument doc;
  doc.Parse("<a:root><b:x><c:y/><plain/></b:x><a:z/><d:w/></a:root>");
  ASSERT_TRUE(doc.FirstChildElement());
  // The odd name has a colon but nothing before it, so it must add no prefix. The element is
  // linked in by hand, and the document owns and deletes it from then on.
  doc.FirstChildElement()->LinkEndChild(new TiXmlElement(":odd"));
  SAL::Array<aString> prefixes;
  // The list already holds d, as if collected earlier; d:w must not add it again.
  prefixes.add(aString("d"));
  BasicUserPresence::collectPrefixes(*doc.FirstChildElement(), prefixes);
  // The walk meets a at the root, b, then c inside b; "plain" has no prefix, and the later a and d
  // are known already. With the d put in first that makes four, in the order d, a, b, c.
  ASSERT_EQ(prefixes.size(), 4);
  EXPECT_EQ(str(prefixes[1]), "a");
  EXPECT_EQ(str(prefixes[2]), "b");
  EXPECT_EQ(str(prefixes[3]), "c");
}

}  // namespace
