// The person of a presence document: activities and moods, the merge of
// person elements, inline status icons kept as files under the cache folder,
// and the person element written and read back under each configuration key
// that changes it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Enablers/Presence/impl/PersonTuple.h"
#include "PresenceTestSupport.h"
#include "SAL/Utils/Base64.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using namespace SIP;
using presencetest::inPresence;
using presencetest::printInPresence;
using presencetest::Received;
using presencetest::str;
using SAL::aString;
using SAL::ConfigurationStore;

// Every field of a person, one per line, for comparisons.
std::string describe(const PersonTupleImpl& p) {
  std::ostringstream out;
  // Every item is followed by a comma, so an empty list and a list holding one empty string print
  // differently. The stored order is kept, which means two persons with the same activities in
  // another order do not compare equal.
  auto list = [](const SAL::Array<aString>& items) {
    std::string s;
    for (const aString& item : items) s += str(item) + ",";
    return s;
  };
  SAL::Timeval until, input;
  p.getWillingnessUntil(until);
  p.getLastInput(input);
  // The networks come out of a map whose iteration order carries no meaning, so they are collected
  // as "key=value" strings and sorted. Without the sort, two equal persons could print in
  // different orders.
  std::vector<std::string> networks;
  const auto& map = p.getSocialNetworks();
  for (auto pos = map.getStartPosition(); pos; pos = map.getNext(pos))
    networks.push_back(str(pos->key) + "=" + str(pos->value));
  std::sort(networks.begin(), networks.end());
  // Whether a note is set is printed beside its text, so a person with an empty note and a person
  // with no note give different descriptions.
  out << "display name: " << str(p.getDisplayName()) << "\nnote: " << (p.hasNote() ? "set " : "unset ")
      << str(p.getNote()) << "\nhomepage: " << str(p.getHomepage()) << "\nlink: " << str(p.getLink()) << " / "
      << str(p.getLinkLabel()) << "\nlivecasting: " << str(p.getLivecasting())
      << "\nplace type: " << str(p.getPlaceType()) << "\ntime zone: " << str(p.getTimezoneReference()) << " "
      << p.getTimezoneOffset() << "\nactivities: " << list(p.getActivities()) << " other "
      << str(p.getOtherActivity()) << "\nmoods: " << list(p.getMoods())
      << "\nwillingness: " << p.getOverridingWillingness() << " until " << until.tv_sec << "." << until.tv_usec
      << "\nuser input: " << str(p.getUserInput()) << " at " << input.tv_sec << "." << input.tv_usec
      << "\nstatus icon: " << str(p.getStatusIcon()) << " etag " << str(p.getStatusIconEtag())
      << "\nsocial networks: ";
  for (const auto& n : networks) out << n << ";";
  // The stream prints doubles with six significant digits by default. That is enough for the
  // values used here, 45.5 and -73.6, but two positions that differ only further down would look
  // equal.
  out << "\nposition: " << p.getLatitude() << " " << p.getLongitude() << "\ntimestamp: " << p.getTimestamp()
      << "\n";
  return out.str();
}

// A person with every field set.
void fill(PersonTupleImpl& p) {
  p.setDisplayName("Alice Example");
  p.addActivity("busy");
  p.addActivity("meeting");
  p.addActivity("gaming");
  p.addMood("happy");
  p.addMood("sad");
  p.setOverridingWillingness(PRESENCE_BASIC_OPEN);
  // The 250000 microseconds make the end fall a quarter of a second after a whole one. The round
  // trip compares both parts, so the written time has to carry the fraction.
  p.setWillingnessUntil(SAL::Timeval(1336299630, 250000));
  p.setLocation(Geo::Point(45.5, -73.6), 0);
  p.setStatusIcon("http://icons.example.com/alice.jpg", "\"etag-1\"");
  p.setLink("http://example.com/alice");
  p.setLinkLabel("Blog");
  p.setUserInput(SAL::Timeval(1336299000, 0), "active");
  p.setLivecasting("on");
  p.setPlaceType("office");
  // The offset counts minutes, here one hour ahead of UTC. Reference and offset are stored as
  // given and neither is worked out from the other.
  p.setTimezone("Europe/Paris", 60);
  SAL::Map<aString, aString> networks;
  networks.setAt("twitter", "@alice");
  networks.setAt("facebook", "alice.f");
  p.setSocialNetworks(networks);
  p.setHomepage("http://alice.example.com/");
  p.setNote("Out for lunch");
  // This timestamp is in milliseconds, unlike the Timeval values above: 1336299630123 is the
  // second 1336299630 of the willingness end plus 123 ms.
  p.setTimestamp(1336299630123);
}

// The person written into a presence document and read into a new person.
PersonTupleImpl roundTrip(PersonTupleImpl& written) {
  const std::string text = printInPresence([&](TiXmlElement& root) { written.generate(root); });
  EXPECT_TRUE(testsupport::xmllintAccepts(text)) << text;
  const Received doc(text);
  // The reader is given the contact directly, so a contact lost in the document would go unnoticed
  // here. It has to be the same one, because the domain of the contact can change the form in
  // which the element is written.
  PersonTupleImpl read(written.getContact());
  // ASSERT macros return without a value and cannot be used in a function that returns a person,
  // hence EXPECT. The test of first() comes before the dereference, so a document without a child
  // element fails the check instead of crashing.
  EXPECT_TRUE(doc.first() && read.parseTupleContent(*doc.first())) << text;
  return read;
}

// Gives each test an empty configuration store and a data root of its own in a temporary folder,
// so keys set and icons saved by one test do not reach another. The environment variable is
// process-wide, which is why its earlier state is remembered and put back.
class PresencePerson : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    const char* root = getenv("RCSE_DATA_ROOT");
    // Set and empty is a different state from not set, so a flag records which one it was. The
    // text is copied before setenv, since the pointer from getenv may stop being valid once the
    // variable changes.
    m_hadRoot = root != nullptr;
    if (root) m_savedRoot = root;
    setenv("RCSE_DATA_ROOT", m_root.path().c_str(), 1);
  }
  void TearDown() override {
    if (m_hadRoot) setenv("RCSE_DATA_ROOT", m_savedRoot.c_str(), 1);
    else unsetenv("RCSE_DATA_ROOT");
    ConfigurationStore::clear();
  }
  // Ends with a slash, so file names are appended directly. The part after the root has to match
  // the place where extractIcon saves its files.
  std::string thumbs() const { return m_root.path() + "/local/Temp/avatars/thumbs/"; }

  // As a member it exists before SetUp reads its path and is destroyed after TearDown, so the
  // variable does not point at a removed folder while a test runs.
  testsupport::TempDir m_root{"presence-person"};
  bool m_hadRoot = false;
  std::string m_savedRoot;
};

// ---- activities and moods ---------------------------------------------------------------------

TEST_F(PresencePerson, ActivitiesKnownOnceOthersAsTheOtherActivity) {
  PersonTupleImpl p(SipUri("sip:alice@example.com"));
  // The RPID prefix is recognised in any case and cut off, while the rest keeps its spelling: the
  // stored activity is "Busy". Adding it again leaves one entry.
  p.addActivity("URN:IETF:PARAMS:XML:NS:PIDF:RPID:Busy");
  p.addActivity("URN:IETF:PARAMS:XML:NS:PIDF:RPID:Busy");
  ASSERT_EQ(p.getActivities().size(), 1);
  EXPECT_EQ(str(p.getActivities()[0]), "Busy");
  EXPECT_FALSE(p.isBusy());  // looks for "busy" byte for byte
  // Duplicates are compared with their case, so "busy" joins "Busy" as a second entry, and it is
  // the one that makes isBusy true.
  p.addActivity("busy");
  EXPECT_EQ(p.getActivities().size(), 2);
  EXPECT_TRUE(p.isBusy());
  // An activity outside the known names does not enter the list. It goes to the one slot for the
  // other activity, where "knitting" replaces "juggling"; hasActivity looks in that slot too.
  p.addActivity("juggling");
  p.addActivity("knitting");
  EXPECT_EQ(str(p.getOtherActivity()), "knitting");
  EXPECT_TRUE(p.hasActivity("knitting"));
  EXPECT_FALSE(p.hasActivity(""));
  p.addActivity(nullptr);
  p.addActivity("meal");
  p.getActivities();
  // addActivity would cut the prefix off, so the prefixed entry is put into the stored array
  // through a const_cast. It sets up the case below, where one removeActivity("meal") has to take
  // out both the short and the prefixed form.
  SAL::Array<aString>& stored = const_cast<SAL::Array<aString>&>(p.getActivities());
  stored.add(aString("urn:ietf:params:xml:ns:pidf:rpid:meal"));
  p.removeActivity("meal");
  EXPECT_FALSE(p.getActivities().contains(aString("meal")));
  EXPECT_FALSE(p.getActivities().contains(aString("urn:ietf:params:xml:ns:pidf:rpid:meal")));
  p.removeActivity("knitting");
  EXPECT_TRUE(p.getOtherActivity().isEmpty());
  // With the activities cleared, the closed willingness alone still makes the person busy. It does
  // not make the person away; that takes the "away" activity.
  p.setOverridingWillingness(PRESENCE_BASIC_CLOSED);
  p.clearActivities();
  EXPECT_TRUE(p.isBusy());
  EXPECT_FALSE(p.isAway());
  p.addActivity("away");
  EXPECT_TRUE(p.isAway());
  // Moods are counted differently from activities: a repeated mood is kept and a null one adds an
  // entry as well. Three adds give three entries, removeMood takes out one match, and two are
  // left.
  p.addMood("happy");
  p.addMood("happy");
  p.addMood(nullptr);
  p.removeMood("happy");
  EXPECT_EQ(p.getMoods().size(), 2);
}

// The display name and the timestamp follow the newer person, so "Bob" at 2000 stands against
// "Robert" at 1000. Activities and place type are taken from the merged person even though it is
// older, which gives "meal" and "office". Values this person lacks, such as the note, are filled
// in.
TEST_F(PresencePerson, MergeTakesTheNewerWhereBothHaveAValue) {
  PersonTupleImpl mine(SipUri("sip:bob@example.com"));
  mine.setDisplayName("Bob");
  mine.setTimestamp(2000);
  mine.addActivity("busy");
  mine.setPlaceType("home");
  mine.addMood("happy");
  PersonTupleImpl older(SipUri("sip:bob@example.com"));
  older.setDisplayName("Robert");
  older.setTimestamp(1000);
  older.addActivity("meal");
  older.setPlaceType("office");
  older.addMood("happy");
  older.addMood("sad");
  older.setNote("old note");
  older.setOverridingWillingness(PRESENCE_BASIC_OPEN);
  older.setWillingnessUntil(SAL::Timeval(5000, 0));
  mine.merge(older, older);
  EXPECT_EQ(str(mine.getDisplayName()), "Bob");
  EXPECT_EQ(mine.getActivities().size(), 1);
  EXPECT_EQ(str(mine.getActivities()[0]), "meal");
  EXPECT_EQ(str(mine.getPlaceType()), "office");
  // One mood here and two in the other person give two, not three: "happy" is in both and counts
  // once.
  EXPECT_EQ(mine.getMoods().size(), 2);
  EXPECT_EQ(str(mine.getNote()), "old note");  // this one had none
  EXPECT_EQ(mine.getTimestamp(), 2000);
  EXPECT_EQ(mine.getOverridingWillingness(), PRESENCE_BASIC_OPEN);
  // The end of the willingness has to arrive together with the willingness itself, since this
  // person had neither before the merge.
  SAL::Timeval until;
  mine.getWillingnessUntil(until);
  EXPECT_EQ(until.tv_sec, 5000);

  // The second merge runs on the result of the first, whose timestamp is still 2000. At 3000 the
  // new person wins, so the name and the timestamp both change this time.
  PersonTupleImpl newer(SipUri("sip:bob@example.com"));
  newer.setDisplayName("Bobby");
  newer.setTimestamp(3000);
  newer.setLocation(Geo::Point(1, 2), 0);
  newer.setTimezone("UTC", 0);
  mine.merge(newer, newer);
  EXPECT_EQ(str(mine.getDisplayName()), "Bobby");
  EXPECT_EQ(mine.getTimestamp(), 3000);
  EXPECT_DOUBLE_EQ(mine.getLatitude(), 1);
  EXPECT_EQ(mine.getTimezoneOffset(), 0);
}

// ---- the person element under each key ------------------------------------------------------------

TEST_F(PresencePerson, EveryFieldReadsBackUnderEachKey) {
  const struct {
    const char* key;  // null: the defaults
    int value;
    const char* contact;
    // An empty function means that the key changes just the written form and everything reads
    // back. Otherwise it edits the expected person: no display name when that is suppressed, and
    // timestamp 0 under the Multi key, which leaves the timestamp out of the element.
    std::function<void(PersonTupleImpl&)> expect;  // what the key changes in what reads back
  } cases[] = {
      {nullptr, 0, "sip:alice@example.com", nullptr},
      {"Publish.PersonTupleImpl.NoDisplayName", 1, "sip:alice@example.com",
       [](PersonTupleImpl& p) { p.setDisplayName(""); }},
      {"Publish.PersonTupleImpl.TzOffset", 1, "sip:alice@example.com", nullptr},
      {"Publish.PersonTuple.UseClassForSNS", 1, "sip:alice@example.com", nullptr},
      {"Publish.PersonTupleImpl.Base64Note", 1, "sip:alice@example.com", nullptr},
      {"Client.Presence.Multi", 1, "sip:alice@example.com", [](PersonTupleImpl& p) { p.setTimestamp(0); }},
      {"Presence.Timestamp.PDM", 0, "sip:alice@example.com", nullptr},
      // The gaming test domain carries the willingness end as a child element.
      {nullptr, 0, "sip:alice@ims.fendal.test", nullptr},
  };
  for (const auto& c : cases) {
    // The store is emptied before each case, so one key is tested at a time. A key left over from
    // the previous case would change the element written in this one.
    ConfigurationStore::clear();
    if (c.key) ConfigurationStore::setInt(c.key, c.value);
    const std::string label = std::string(c.key ? c.key : "defaults") + " " + c.contact;
    PersonTupleImpl written{SipUri(c.contact)};
    fill(written);
    // The copy is taken before anything is written, so a change that generate might make to its
    // own person would show up as a difference.
    PersonTupleImpl expected(written);
    // The same URL is set again with a plain etag, because the quotes given in fill are not part
    // of the value that reads back.
    expected.setStatusIcon(expected.getStatusIcon().c_str(), "etag-1");
    if (c.expect) c.expect(expected);
    const PersonTupleImpl read = roundTrip(written);
    EXPECT_EQ(describe(read), describe(expected)) << label;
    EXPECT_TRUE(read.isValid()) << label;
  }
}

// Checks the written text itself, since a round trip would not notice a wrong form that the reader
// also accepts. The person and the keys build up through the test: each later step still has the
// Multi key and the time zone of the first.
TEST_F(PresencePerson, WrittenElementShapes) {
  ConfigurationStore::setInt("Client.Presence.Multi", 1);
  PersonTupleImpl p(SipUri("sip:alice@example.com"));
  p.setWillingnessUntil(SAL::Timeval(1336299630, 0));  // no willingness: nothing written
  p.setTimezone("Europe/Paris", -60);
  std::string text = printInPresence([&](TiXmlElement& root) { p.generate(root); });
  EXPECT_EQ(text.find("willingness"), std::string::npos) << text;
  EXPECT_NE(text.find("<rpid:time-offset description=\"Europe/Paris\">-60</rpid:time-offset>"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("timestamp"), std::string::npos);

  ConfigurationStore::setInt("Publish.PersonTuple.UseClassForSNS", 1);
  SAL::Map<aString, aString> networks;
  networks.setAt("twitter", "@alice");
  // A network without a value is written as its bare name, without an equals sign: "blog" beside
  // "twitter=@alice".
  networks.setAt("blog", "");
  p.setSocialNetworks(networks);
  text = printInPresence([&](TiXmlElement& root) { p.generate(root); });
  // Under this key the networks travel as one comma-separated note inside the activities. The map
  // decides their order, so both orders are accepted.
  EXPECT_TRUE(text.find("<rpid:activities><rpid:note>twitter=@alice,blog</rpid:note></rpid:activities>") !=
                  std::string::npos ||
              text.find("<rpid:activities><rpid:note>blog,twitter=@alice</rpid:note></rpid:activities>") !=
                  std::string::npos)
      << text;

  ConfigurationStore::setInt("Publish.PersonTupleImpl.Base64Note", 1);
  p.setNote("hello");
  text = printInPresence([&](TiXmlElement& root) { p.generate(root); });
  EXPECT_NE(text.find("<pdm:note>aGVsbG8=</pdm:note>"), std::string::npos) << text;
  // An empty note that was set is still written, as an empty element. This keeps it apart from a
  // note that was never set.
  p.setNote("");
  text = printInPresence([&](TiXmlElement& root) { p.generate(root); });
  EXPECT_NE(text.find("<pdm:note></pdm:note>"), std::string::npos) << text;
}

TEST_F(PresencePerson, ReadingEdgeCases) {
  const std::string ns =
      " xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:pdm=\"urn:ietf:params:xml:ns:pidf:data-model\""
      " xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" xmlns:op=\"urn:oma:xml:prs:pidf:oma-pres\""
      " xmlns:tz=\"urn:fendal:ns:pidf:timezone\" xmlns:e=\"urn:example\"";
  // The document is gone when the lambda returns, so the person handed back must hold copies of
  // its values and no pointers into the XML.
  auto read = [&](const std::string& children) {
    const Received doc(inPresence("<pdm:person id=\"p1\">" + children + "</pdm:person>", ns));
    PersonTupleImpl p(SipUri("sip:bob@example.com"));
    EXPECT_TRUE(doc.first() && p.parseTupleContent(*doc.first()));
    return p;
  };
  // The basic element without prefix belongs to the default PIDF namespace and is accepted as
  // well. It comes first and says open, and the closed one after it does not replace it.
  EXPECT_EQ(read("<op:overriding-willingness><basic>open</basic><op:basic>closed</op:basic>"
                 "</op:overriding-willingness>")
                .getOverridingWillingness(),
            PRESENCE_BASIC_OPEN);
  {
    testsupport::LogCapture log("sip.presence.tuple.person");
    // The note is skipped with a log line, and the element from a foreign namespace becomes the
    // other activity under its local name. Only "busy" reaches the list.
    const PersonTupleImpl p = read("<rpid:activities><rpid:busy/><rpid:note>x</rpid:note><e:juggling/>"
                                   "</rpid:activities>");
    ASSERT_EQ(p.getActivities().size(), 1);
    EXPECT_EQ(str(p.getActivities()[0]), "busy");
    EXPECT_EQ(str(p.getOtherActivity()), "juggling");
    EXPECT_TRUE(log.contains("SIP::PersonTupleImpl::parseTupleContent(): Ignoring <note/> activity"));
  }
  {
    testsupport::LogCapture log("sip.presence.tuple.person");
    const PersonTupleImpl p = read("<op:overriding-willingness xmlns:opd=\"urn:oma:xml:pde:pidf:ext\" "
                                   "opd:until=\"soon\"><op:basic>open</op:basic></op:overriding-willingness>");
    // Starts at a value other than zero, so the zero checked below must come from the getter and
    // not from an untouched variable.
    SAL::Timeval until(1, 1);
    p.getWillingnessUntil(until);
    EXPECT_EQ(until.tv_sec, 0);
    EXPECT_TRUE(log.contains("Failed to parse :until attribute in overriding-willingness"));
  }
  ConfigurationStore::setInt("Publish.PersonTupleImpl.Base64Note", 1);
  aString unprintable;
  // These are the five UTF-8 bytes of "café", which encode to "Y2Fmw6k=". The decoded text has
  // bytes outside printable ASCII, so the note is kept as received instead of being decoded.
  SAL::Base64::encode("caf\xc3\xa9", 5, unprintable);
  EXPECT_EQ(str(read("<pdm:note>" + str(unprintable) + "</pdm:note>").getNote()), str(unprintable));
  // Padding is restored before decoding: "aGk" is "hi".
  EXPECT_EQ(str(read("<pdm:note>aGk</pdm:note>").getNote()), "hi");
  // An icon without a URL leaves its etag unset too, as an etag means nothing without the icon it
  // belongs to.
  const PersonTupleImpl icon = read("<rpid:status-icon xmlns:opd=\"urn:oma:xml:pde:pidf:ext\" opd:etag=\"e\" />");
  EXPECT_TRUE(icon.getStatusIcon().isEmpty());
  EXPECT_TRUE(icon.getStatusIconEtag().isEmpty());
  // Both forms of the time zone are present and the RPID one, which comes second, gives the
  // reference and the offset together. The last check shows that the other form is read when it
  // stands alone.
  const PersonTupleImpl zone = read("<tz:tzOffset reference=\"A\">120</tz:tzOffset>"
                                    "<rpid:time-offset description=\"B\">-30</rpid:time-offset>");
  EXPECT_EQ(str(zone.getTimezoneReference()), "B");
  EXPECT_EQ(zone.getTimezoneOffset(), -30);
  EXPECT_EQ(read("<tz:tzOffset reference=\"A\">120</tz:tzOffset>").getTimezoneOffset(), 120);
}

// ---- inline status icons -------------------------------------------------------------------------

TEST_F(PresencePerson, InlineIconIsSavedOnceUnderTheThumbsFolder) {
  testsupport::LogCapture log("sip.presence.tuple.person");
  PersonTupleImpl p(SipUri("sip:alice@example.com"));
  // The text has to be longer than 128 characters to count as an inline icon: 128 are refused
  // here, and 129 are accepted below. A refusal does not create the folder either.
  const std::string icon128(128, 'A');
  const Received small(inPresence("<icon>" + icon128 + "</icon>"));
  EXPECT_FALSE(p.extractIcon(small.first()));
  EXPECT_FALSE(std::filesystem::exists(thumbs()));

  // The four characters "/9j/" decode to the bytes FF D8 FF that start a JPEG file. With 125 more
  // the text has 129 characters, one above the limit.
  std::string icon129 = "/9j/" + std::string(125, 'B');
  const Received big(inPresence("<icon>" + icon129 + "</icon>"));
  ASSERT_TRUE(p.extractIcon(big.first()));
  const std::string path = thumbs() + "alice_example.com_in.jpg";
  EXPECT_EQ(str(p.getIconPath()), path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The 129 characters hold 32 whole groups of four, each giving three bytes, so 96 in all. The
  // single character left over gives no byte.
  EXPECT_EQ(st.st_size, 96);
  EXPECT_EQ(testsupport::readFile(path).substr(0, 3), "\xff\xd8\xff");
  const auto modified = std::filesystem::last_write_time(path);

  // Extracting the same icon again still succeeds and reports the same path. The unchanged
  // modification time shows that the file was not written a second time.
  ASSERT_TRUE(p.extractIcon(big.first()));
  EXPECT_TRUE(log.contains("SIP::PersonTupleImpl::extractIcon: The icon has not changed"));
  EXPECT_EQ(std::filesystem::last_write_time(path), modified);
  EXPECT_EQ(str(p.getIconPath()), path);
  // Only the icon is in the folder: no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(thumbs()), std::filesystem::directory_iterator()), 1);
}

TEST_F(PresencePerson, IconFilesAlternateAndStayInsideTheThumbsFolder) {
  Uri contact;
  // The contact is put together from its parts so that the user is exactly "../../x", slashes
  // included.
  contact.setScheme("sip");
  contact.setUser("../../x");
  contact.setHost("example.com");
  PersonTupleImpl p(contact);
  p.setContact(contact);
  // Slashes in the user become underscores while the dots stay, so "../../x" turns into ".._.._x".
  // Without a separator the dots cannot lead out of the folder.
  const std::string first = thumbs() + ".._.._x_example.com_in.jpg";
  const std::string second = thumbs() + ".._.._x_example.com_in2.jpg";
  // All these texts have 132 characters: above the limit of 128 and a multiple of four. They
  // differ in their letter, so each counts as a new icon.
  const Received a(inPresence("<icon>" + std::string(132, 'A') + "</icon>"));
  const Received b(inPresence("<icon>" + std::string(132, 'B') + "</icon>"));
  const Received c(inPresence("<icon>" + std::string(132, 'C') + "</icon>"));
  ASSERT_TRUE(p.extractIcon(a.first()));
  EXPECT_EQ(str(p.getIconPath()), first);
  ASSERT_TRUE(p.extractIcon(b.first()));
  EXPECT_EQ(str(p.getIconPath()), second);
  EXPECT_FALSE(std::filesystem::exists(first));  // the previous file is removed
  // The two names take turns: the third icon goes back to the first name, which became free when
  // the second icon was saved.
  ASSERT_TRUE(p.extractIcon(c.first()));
  EXPECT_EQ(str(p.getIconPath()), first);
  EXPECT_FALSE(std::filesystem::exists(m_root.path() + "/local/x_example.com_in.jpg"));

  // A link in place of the next file is replaced, never written through.
  const std::string outside = m_root.path() + "/outside";
  testsupport::writeFile(outside, "keep");
  // Removing a file that is not there is no error, whereas create_symlink throws if the name is
  // taken. The first name is in use now, so the next icon will go to this one.
  std::filesystem::remove(second);
  std::filesystem::create_symlink(outside, second);
  const Received d(inPresence("<icon>" + std::string(132, 'D') + "</icon>"));
  ASSERT_TRUE(p.extractIcon(d.first()));
  EXPECT_EQ(str(p.getIconPath()), second);
  EXPECT_FALSE(std::filesystem::is_symlink(second));
  EXPECT_EQ(testsupport::readFile(outside), "keep");

  // URLs and unusable texts are not files.
  const Received url(inPresence("<icon>http://" + std::string(130, 'a') + "</icon>"));
  // At 137 characters the URL is long enough to pass for an icon, so it is refused for its form
  // and not for its length.
  EXPECT_FALSE(p.extractIcon(url.first()));
  const Received empty(inPresence("<icon/>"));
  EXPECT_FALSE(p.extractIcon(empty.first()));
  EXPECT_FALSE(p.extractIcon(nullptr));
}

TEST_F(PresencePerson, IconStateAndDownloadNeed) {
  PersonTupleImpl p(SipUri("sip:alice@example.com"));
  p.setStatusIcon("http://icons.example.com/a.jpg", "\"x\"");
  EXPECT_EQ(str(p.getStatusIconEtag()), "x");
  EXPECT_TRUE(p.needsIconDownload());
  EXPECT_EQ(str(p.getStatusIconUri().getHost()), "icons.example.com");
  // No file is created at this path: having a path is enough to end the need for a download.
  p.setIconPath("/tmp/a.jpg", false);
  EXPECT_FALSE(p.needsIconDownload());
  PersonTupleImpl other(SipUri("sip:alice@example.com"));
  other.copyIconState(p);
  // The copied path arrives as the last icon path of the other person, which is a separate value
  // from its current icon path.
  EXPECT_EQ(str(other.getLastIconPath()), "/tmp/a.jpg");
  p.clear();
  EXPECT_FALSE(p.isValid());
  EXPECT_FALSE(p.hasIconPath());
  EXPECT_EQ(str(p.getStatusIconEtag()), "x");  // kept by clear
}

}  // namespace
