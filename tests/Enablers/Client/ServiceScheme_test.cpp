/*
 * Checks how a service scheme turns a scheme name, stored settings, a configuration document and
 * the current mobile technology into capability bits and SIP register feature tags. Scheme tests
 * share one path: the scheme name goes into the process-wide ConfigurationStore, a tag table and a
 * scheme are built on it, and the scheme is then queried per technology. Further tests drive the
 * tag table, the technology tracker and the proxy provider directly. The last two run a writer
 * thread against a reader thread, to show that concurrent queries see consistent values. Because
 * the store is global, settings must be cleared between cases and put in place before the query
 * that depends on them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "Enablers/Client/impl/KnownFeatureTags.h"
#include "Enablers/Client/impl/MobileTech.h"
#include "Enablers/Client/impl/ServiceSchemeImpl.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "SIP/Types/ProxyProvider.h"
#include "SIP/Types/Uri.h"
#include "support/LogCapture.h"

using SAL::aString;
using SAL::ConfigurationStore;
using namespace RCS;
using namespace SIP;

namespace {

// Percent-encoded prefix shared by the IARI tags; %3A is a colon. It is a macro so that the
// compiler can join it with the neighbouring string literals into one expected string.
#define U "urn%3Aurn-7%3A3gpp-application.ims.iari"

// The store is emptied both before and after each test, since the tests, and the schemes
// themselves, write settings that would otherwise reach the next test.
class SchemeTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigurationStore::clear(); }
  void TearDown() override { ConfigurationStore::clear(); }

  // The name is stored as well as passed to the constructor, because the tag table takes its
  // scheme rules from the store. Other settings already in the store are left alone, so a test can
  // set them before calling this.
  SAL::SmartPtr<SIP::ServiceSchemeImpl> makeScheme(const char* name) {
    ConfigurationStore::setString("ServiceScheme", name);
    table.attach(new KnownTagTable);
    SAL::SmartPtr<SIP::ServiceSchemeImpl> scheme;
    scheme.attach(new SIP::ServiceSchemeImpl(name, table));
    return scheme;
  }
  // The tag getter takes no technology, so the scheme is first moved to the wanted one. That move
  // stays in effect after the call.
  static std::string registerTags(SIP::ServiceSchemeImpl& scheme, int32_t tech) {
    scheme.onMobileTechnologyChanged(tech, false);
    aString tags;
    scheme.getRegisterFeatureTags(tags);
    return tags.c_str();
  }

  // Replaced by a new table on each makeScheme call, so it belongs to the scheme built last.
  SAL::SmartPtr<KnownTagTable> table;
};

// By default the IARI values are merged into one comma-separated iari-ref parameter, placed after
// the plain tags and before the icsi-ref. Any change of order breaks this exact comparison.
TEST_F(SchemeTest, CarrabelOnLteRegisterTags) {
  auto scheme = makeScheme("Carrabel");
  EXPECT_EQ("+g.oma.sip-im;+g.3gpp.cs-voice;video;+g.3gpp.iari-ref=\"" U ".gsma-is," U ".rcse.ft," U ".rcs.fthttp," U
            ".rcs.ftthumb," U ".rcse.im," U ".rcs.geopush\";+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\"",
            registerTags(*scheme, TECH_LTE));
  const uint32_t caps = scheme->getCapabilities(TECH_LTE);
  EXPECT_EQ("IM + FT + FT-Thumb + FT-HTTP + GEO/PUSH + GEO/PULL-FT + VS + IS + VOIP/VOICE + VOIP/VIDEO",
            std::string(SIP::ServiceSchemeImpl::capsToString(caps).c_str()));
}

// With compression set to 0, each IARI value gets its own iari-ref parameter, and the ICSI and
// video tags stand among them instead of being grouped.
TEST_F(SchemeTest, UncompressedTagsStandSeparately) {
  ConfigurationStore::setString("ServiceScheme.CompressIari", "0");
  auto scheme = makeScheme("Carrabel");
  EXPECT_EQ("+g.oma.sip-im;+g.3gpp.cs-voice;+g.3gpp.iari-ref=\"" U ".gsma-is\";+g.3gpp.iari-ref=\"" U
            ".rcse.ft\";+g.3gpp.iari-ref=\"" U ".rcs.fthttp\";+g.3gpp.iari-ref=\"" U
            ".rcs.ftthumb\";+g.3gpp.iari-ref=\"" U ".rcse.im\";+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\";video;"
            "+g.3gpp.iari-ref=\"" U ".rcs.geopush\"",
            registerTags(*scheme, TECH_LTE));
}

TEST_F(SchemeTest, UnknownNamesFallBackToCarrabel) {
  // The capture has to exist before the scheme is built, because the replacement is logged during
  // construction. Scheme names are matched by case here: VoLTE2012 is accepted in
  // SchemesPerTechnology, volte2012 is not.
  testsupport::LogCapture log("service.scheme");
  auto scheme = makeScheme("volte2012");
  EXPECT_STREQ("Carrabel", scheme->getSchemeName());
  EXPECT_TRUE(log.contains("Unrecognized scheme name 'volte2012' replaced with default 'Carrabel'"));
}

TEST_F(SchemeTest, VideoCapabilities) {
  auto scheme = makeScheme("Carrabel");
  int32_t up = 0, down = 0;
  // The second argument says whether a circuit-switched call is active. On 3G+ such a call halves
  // the upstream rate from 256 to 128 and leaves the downstream rate at 384.
  scheme->getVideoCapability(TECH_3G_PLUS, true, &up, &down);
  EXPECT_EQ(128, up);
  EXPECT_EQ(384, down);
  scheme->getVideoCapability(TECH_3G_PLUS, false, &up, &down);
  EXPECT_EQ(256, up);
  EXPECT_EQ(384, down);
  // 77 is no known technology, and the answer is then 4096 in both directions rather than zero or
  // an error.
  scheme->getVideoCapability(77, false, &up, &down);
  EXPECT_EQ(4096, up);
  EXPECT_EQ(4096, down);
  // The forced value is read at query time, so it works on a scheme that already exists. It
  // replaces the upstream rate only; downstream keeps its own 1024.
  ConfigurationStore::setString("Debug.ForceKbpsOut", "99");
  scheme->getVideoCapability(TECH_LTE, false, &up, &down);
  EXPECT_EQ(99, up);
  EXPECT_EQ(1024, down);
  testsupport::LogCapture log("service.scheme");
  // Null outputs are tolerated: the call logs them and returns.
  scheme->getVideoCapability(TECH_LTE, false, nullptr, nullptr);
  EXPECT_TRUE(log.contains("null pointers"));
}

TEST_F(SchemeTest, SchemesPerTechnology) {
  struct Case {
    const char* scheme;
    int32_t tech;
    // The complete expected mask, compared for equality, so an extra bit fails the case just as a
    // missing one does.
    uint32_t caps;
  } cases[] = {
      {"Carrabel", TECH_NONE, CAP_CHAT_SESSION | CAP_GEO_PUSH | CAP_GEO_PULL_FT},
      {"Carrabel", TECH_2G, CAP_CHAT_SESSION | CAP_GEO_PUSH | CAP_GEO_PULL_FT | CAP_IMAGE_SHARE | CAP_FILE_TRANSFER |
                                CAP_FT_STANDFW_HTTP | CAP_FILE_TRANSFER_THUMB},
      {"VoLTE2012", TECH_LTE, CAP_DISCOVERY_PRESENCE | CAP_VOLTE_VIDEO | CAP_VOLTE_VOICE},  // RCS has no tag
      {"VoLTE2012", TECH_3G, CAP_DISCOVERY_PRESENCE},
      {"VoLTE2012", TECH_NONE, 0},
      {"Zennet", TECH_2G, CAP_SMS_IP | CAP_FILE_TRANSFER | CAP_CHAT_SESSION | CAP_VOIP_VOICE | CAP_FILE_TRANSFER_THUMB},
      {"Bexo", TECH_2G, 0},
      {"Bexo", TECH_WIFI, CAP_SMS_IP | CAP_FILE_TRANSFER | CAP_CHAT_SESSION | CAP_VOIP_VOICE | CAP_VOIP_VIDEO},
      {"Ondry", TECH_LTE, CAP_CPM_MSG | CAP_CPM_LARGEMSG},
      {"Ondry", TECH_2G, 0},
  };
  for (const Case& c : cases) {
    // Building a scheme can itself write settings, as Ondry does with Client.RegisterInTechNONE,
    // so each case starts from an empty store.
    ConfigurationStore::clear();
    auto scheme = makeScheme(c.scheme);
    EXPECT_EQ(c.caps, scheme->getCapabilities(c.tech)) << c.scheme << " " << c.tech;
  }
}

TEST_F(SchemeTest, OndryTagsAndChatAuth) {
  auto scheme = makeScheme("Ondry");
  // Nothing in the test sets this key; it appears as a side effect of building the Ondry scheme.
  EXPECT_EQ("0", ConfigurationStore::getStdString("Client.RegisterInTechNONE", ""));
  const std::string wifi = registerTags(*scheme, TECH_WIFI);
  EXPECT_NE(std::string::npos, wifi.find("+g.oma.sip-im;")) << wifi;
  EXPECT_NE(std::string::npos, wifi.find("+g.gsma.rcs.ipcall")) << wifi;
  EXPECT_NE(std::string::npos, wifi.find("oma.cab_1.0")) << wifi;

  SAL::SmartPtr<SIP::ClientConfigurationObject> config = SIP::ClientConfigurationObject::create();
  TiXmlDocument doc;
  doc.Parse(R"(<d><characteristic type="APPLICATION"><characteristic type="SERVICES">
      <param name="chatAuth" value="0"/></characteristic></characteristic></d>)");
  config->setDocument(doc);
  // The result is true because withdrawing chat authorisation changes the capabilities. Chat and
  // both CPM message bits go together, on cellular and Wi-Fi alike.
  EXPECT_TRUE(scheme->resetServiceScheme(config.get()));
  for (int32_t tech : {TECH_3G, TECH_LTE, TECH_WIFI})
    EXPECT_EQ(0u, scheme->getCapabilities(tech) & (CAP_CHAT_SESSION | CAP_CPM_MSG | CAP_CPM_LARGEMSG)) << tech;
  // The same query contained +g.oma.sip-im before the reset, so its absence now shows that the
  // register tags follow the capabilities.
  const std::string after = registerTags(*scheme, TECH_WIFI);
  EXPECT_EQ(std::string::npos, after.find("+g.oma.sip-im")) << after;
}

TEST_F(SchemeTest, ResetWithoutDocumentChangesNothing) {
  auto scheme = makeScheme("Carrabel");
  scheme->onMobileTechnologyChanged(TECH_LTE, false);
  EXPECT_FALSE(scheme->resetServiceScheme(nullptr));
  // Tags added this way go out with the registration for the masked technologies and last only
  // until the next reset, even one without a configuration.
  scheme->addRegisterFeatureTag(TECHMASK_LTE, "+x.extra");
  EXPECT_NE(std::string::npos, registerTags(*scheme, TECH_LTE).find("+x.extra"));
  // Additions are dropped before the comparison: the answer is still false.
  EXPECT_FALSE(scheme->resetServiceScheme(nullptr));
  EXPECT_EQ(std::string::npos, registerTags(*scheme, TECH_LTE).find("+x.extra"));
}

TEST_F(SchemeTest, AuthorisationsAndBandwidthCap) {
  auto scheme = makeScheme("Carrabel");
  SAL::SmartPtr<SIP::ClientConfigurationObject> config = SIP::ClientConfigurationObject::create();
  TiXmlDocument doc;
  doc.Parse(R"(<d><characteristic type="APPLICATION">
      <characteristic type="SERVICES"><param name="rcsIPVoiceCallAuth" value="15"/><param name="rcsIPVideoCallAuth" value="8"/>
        <param name="geolocPushAuth" value="1"/><param name="vsAuth" value="0"/></characteristic>
      <characteristic type="IM"><param name="ftThumb" value="1"/></characteristic>
      <characteristic type="SERVICEPROVIDEREXT"><param name="videoShareBWCap" value="250000"/></characteristic>
      <characteristic type="OTHER"><characteristic type="transportProto"><param name="wifiRTMedia" value="SRTP"/></characteristic></characteristic>
      </characteristic></d>)");
  // The two call authorisations act as bit masks over access types: 15 sets the four lowest bits,
  // while 8 sets just one, which grants video calls on LTE but not on Wi-Fi.
  config->setDocument(doc);
  scheme->resetServiceScheme(config.get());
  const uint32_t lte = scheme->getCapabilities(TECH_LTE);
  EXPECT_TRUE(lte & CAP_VOIP_VIDEO);
  EXPECT_TRUE(lte & CAP_VOIP_VOICE);
  EXPECT_TRUE(lte & CAP_GEO_PUSH);
  EXPECT_TRUE(lte & CAP_FILE_TRANSFER_THUMB);
  EXPECT_FALSE(lte & CAP_VIDEO_SHARE);
  EXPECT_FALSE(lte & CAP_FT_STANDFW_HTTP);  // no FT-over-HTTP server data
  // Carrabel offers this on LTE by default, as CarrabelOnLteRegisterTags shows, so its absence
  // here comes from the document.
  EXPECT_FALSE(lte & CAP_GEO_PULL_FT);
  // The reset also writes its decision about FT over HTTP back to the store, where other readers
  // of the setting can find it.
  EXPECT_EQ("0", ConfigurationStore::getStdString("Client.FtHttp", ""));
  EXPECT_FALSE(scheme->getCapabilities(TECH_WIFI) & CAP_VOIP_VIDEO);
  int32_t up = 0, down = 0;
  // The document gives the cap in bits per second: 250000 becomes 250 kbps. During a call it takes
  // the place of the built-in rate even when that is lower, so 3G+ goes from 128 to 250. Without a
  // call 3G+ keeps its 256.
  scheme->getVideoCapability(TECH_3G, true, &up, &down);
  EXPECT_EQ(250, up);
  scheme->getVideoCapability(TECH_3G_PLUS, true, &up, &down);
  EXPECT_EQ(250, up);
  scheme->getVideoCapability(TECH_3G_PLUS, false, &up, &down);
  EXPECT_EQ(256, up);
  // The document asks for SRTP on Wi-Fi only, so the answer turns from 1 to 0 as soon as the
  // scheme moves to LTE.
  scheme->onMobileTechnologyChanged(TECH_WIFI, false);
  EXPECT_EQ(1, scheme->isSecureMediaOnCurrentTech());
  scheme->onMobileTechnologyChanged(TECH_LTE, false);
  EXPECT_EQ(0, scheme->isSecureMediaOnCurrentTech());
}

TEST_F(SchemeTest, TelephonyAndOverrides) {
  auto scheme = makeScheme("Zennet");
  // Both low bits set yield the list "cs,volte". Zero still produces the tag, with the value
  // "none", rather than leaving it out.
  scheme->setTelephonySupport(0x3);
  EXPECT_NE(std::string::npos, registerTags(*scheme, TECH_LTE).find("+g.gsma.rcs.telephony=\"cs,volte\""));
  scheme->setTelephonySupport(0);
  EXPECT_NE(std::string::npos, registerTags(*scheme, TECH_LTE).find("+g.gsma.rcs.telephony=\"none\""));
  // The given string stands in for the entire generated list on the masked technologies, so
  // nothing else appears in the result.
  scheme->modifyRegisterFeatureTags(TECHMASK_LTE, "+only.this");
  EXPECT_EQ("+only.this", registerTags(*scheme, TECH_LTE));
  scheme->modifyRegisterFeatureTags(TECHMASK_LTE, nullptr);
  scheme->removeRegisterFeatureTag(TECHMASK_LTE, "+g.3gpp.smsip");
  // Removing a tag that is already gone is harmless. The mask limits the removal to LTE, which is
  // why Wi-Fi still advertises smsip.
  scheme->removeRegisterFeatureTag(TECHMASK_LTE, "+g.3gpp.smsip");
  EXPECT_EQ(std::string::npos, registerTags(*scheme, TECH_LTE).find("smsip"));
  EXPECT_NE(std::string::npos, registerTags(*scheme, TECH_WIFI).find("smsip"));
}

TEST_F(SchemeTest, ModifyAdvertisedCapsTellsTheListener) {
  struct Listener : SIP::ServiceSchemeListener {
    void onServiceSchemeChanged() override { ++calls; }
    int calls = 0;
  };
  auto scheme = makeScheme("Carrabel");
  SAL::SmartPtr<Listener> listener;
  listener.attach(new Listener);
  scheme->setHandler(listener.get());
  // The argument order is technologies, bits to remove, bits to add. Both edits count as one
  // change, so the listener is called once, and 3G, being outside the mask, keeps chat.
  scheme->modifyAdvertisedCaps(TECHMASK_LTE, CAP_CHAT_SESSION, CAP_SMS_IP);
  EXPECT_EQ(1, listener->calls);
  EXPECT_FALSE(scheme->getCapabilities(TECH_LTE) & CAP_CHAT_SESSION);
  EXPECT_TRUE(scheme->getCapabilities(TECH_LTE) & CAP_SMS_IP);
  EXPECT_TRUE(scheme->getCapabilities(TECH_3G) & CAP_CHAT_SESSION);
  // Capabilities are derived from the tag list, so taking away the IM tag also takes away the chat
  // bit.
  scheme->removeServiceTag(TECHMASK_3G, tags::kIm);
  EXPECT_FALSE(scheme->getCapabilities(TECH_3G) & CAP_CHAT_SESSION);
  scheme->addServiceTag(TECHMASK_3G, tags::kIm);
  // Adding the same tag twice must leave a single entry; the loop below counts the copies.
  scheme->addServiceTag(TECHMASK_3G, tags::kIm);
  SAL::Array<aString> list;
  scheme->getServiceTags(TECH_3G, list);
  int count = 0;
  for (const aString& t : list) count += t == tags::kIm;
  EXPECT_EQ(1, count);
  // The listener pointer is declared after the scheme and so is destroyed first; detaching here
  // leaves the scheme without a handler by then.
  scheme->setHandler(nullptr);
}

TEST(CapsText, Forms) {
  EXPECT_EQ("NO CAPS", std::string(SIP::ServiceSchemeImpl::capsToString(0).c_str()));
  // These bits have no text of their own, so a non-zero mask made up of them alone reads the same
  // as zero.
  EXPECT_EQ("NO CAPS", std::string(SIP::ServiceSchemeImpl::capsToString(CAP_SMS_IP | CAP_RCS_INTMSG).c_str()));
  // The text follows a fixed order of its own, whatever the order in which the bits are combined.
  EXPECT_EQ("OFFLINE + RCS + CPM/LARGE",
            std::string(SIP::ServiceSchemeImpl::capsToString(CAP_CPM_LARGEMSG | CAP_RCS | CAP_OFFLINE).c_str()));
  EXPECT_STREQ("UNKNOWN", SIP::ServiceSchemeImpl::technologyName(41));
  EXPECT_STREQ("3G+ (HSPA)", SIP::ServiceSchemeImpl::technologyName(35));
}

// ---- the known-tag table -------------------------------------------------------

TEST(KnownTags, TableAndSchemeRules) {
  // A plain TEST has no fixture, so the store is emptied by hand here and again at the end.
  ConfigurationStore::clear();
  ConfigurationStore::setString("ServiceScheme", "Carrabel");
  SAL::SmartPtr<KnownTagTable> table;
  table.attach(new KnownTagTable);
  SAL::Array<aString> list;
  // knownCaps returns the bits that have a tag and fills the list with those tags. Voice and video
  // together also bring in the combined MMTEL video tag.
  EXPECT_EQ(CAP_VOIP_VOICE | CAP_VOIP_VIDEO, table->knownCaps(CAP_VOIP_VOICE | CAP_VOIP_VIDEO, list));
  EXPECT_TRUE(list.contains(aString(tags::kMmtelVideo)));
  EXPECT_FALSE(list.contains(aString(tags::kHdVoip)));
  EXPECT_FALSE(list.contains(aString(tags::kWebCall)));
  // Bits without a tag drop out.
  list.removeAll();
  testsupport::LogCapture log("sip.options");
  EXPECT_EQ(CAP_CHAT_SESSION, table->knownCaps(CAP_CHAT_SESSION | CAP_OFFLINE | CAP_RCS | CAP_CARRABEL_SIVVON, list));
  // The masks are logged in hexadecimal: 400841 goes in, chat is 40 and is kept, and the remaining
  // 400801 is excluded.
  EXPECT_TRUE(log.contains("input caps: 400841, output caps: 40, excluded caps:400801"));
  EXPECT_FALSE(table->hasTag(aString(tags::kSocialPresence)));

  // capsFromTags ignores unknown tags.
  SAL::Array<aString> tagList;
  tagList.add(aString(tags::kFt));
  tagList.add(aString("+unknown"));
  tagList.add(aString(tags::kCpmMsg));
  EXPECT_EQ(CAP_FILE_TRANSFER | CAP_CPM_MSG, table->capsFromTags(tagList));

  // The existing table is used again on purpose: the scheme name is looked up per query, so the
  // same capabilities now yield the HD VoIP tag instead of the MMTEL ones.
  ConfigurationStore::setString("ServiceScheme", "Bexo");
  list.removeAll();
  table->knownCaps(CAP_VOIP_VOICE | CAP_VOIP_VIDEO, list);
  EXPECT_FALSE(list.contains(aString(tags::kMmtel)));
  EXPECT_FALSE(list.contains(aString(tags::kVideo)));
  EXPECT_FALSE(list.contains(aString(tags::kMmtelVideo)));
  EXPECT_TRUE(list.contains(aString(tags::kHdVoip)));
  ConfigurationStore::clear();
}

TEST(KnownTags, VolteAndPresenceRows) {
  ConfigurationStore::clear();
  ConfigurationStore::setString("ServiceScheme", "volte2012");
  ConfigurationStore::setString("Client.Presence", "1");
  ConfigurationStore::setString("Client.FTHTTP", "0");
  SAL::SmartPtr<KnownTagTable> table;
  table.attach(new KnownTagTable);
  SAL::Array<aString> list;
  list.add(aString(tags::kMmtel));
  list.add(aString(tags::kVideo));
  list.add(aString(tags::kSocialPresence));
  // Under this scheme the MMTEL and video tags are read as the VoLTE bits, not the VoIP ones.
  EXPECT_EQ(CAP_VOLTE_VOICE | CAP_VOLTE_VIDEO | CAP_SOCIAL_PRESENCE, table->capsFromTags(list));
  EXPECT_FALSE(table->hasTag(aString(tags::kHdVoip)));
  SAL::Array<aString> own;
  table->getOwnTags(own);
  EXPECT_TRUE(own.isEmpty());
  ConfigurationStore::clear();

  // The clear above also wiped this setting, so it is written again. No scheme name is stored this
  // time, which exercises the default rules.
  ConfigurationStore::setString("Client.FTHTTP", "0");
  SAL::SmartPtr<KnownTagTable> plain;
  plain.attach(new KnownTagTable);
  plain->getOwnTags(own);
  // The list was empty before the call, so its size is exactly the number of own tags. FT over
  // HTTP is missing because it is switched off, and IM must come first.
  EXPECT_EQ(11, own.size());
  EXPECT_FALSE(own.contains(aString(tags::kFtHttp)));
  EXPECT_EQ(aString(tags::kIm), own[0]);
  ConfigurationStore::clear();
}

// ---- technology tracker ----------------------------------------------------------

class RecordingHandler : public MobileTechHandler {
 public:
  void onMobileTechnologyChanged(int32_t tech, bool roaming) override { changes.emplace_back(tech, roaming); }
  void onAccessNetworkInfoChanged(const aString& info) override { infos.push_back(info.c_str()); }
  std::vector<std::pair<int32_t, bool>> changes;
  std::vector<std::string> infos;
};

TEST(MobileTechSimple, ReportsChangesOnly) {
  SAL::SmartPtr<MobileTechSimple> tracker;
  tracker.attach(new MobileTechSimple);
  SAL::SmartPtr<RecordingHandler> handler;
  handler.attach(new RecordingHandler);
  tracker->addHandler(handler.get(), nullptr);
  // Registering the same handler again has no effect; otherwise the two real changes below would
  // be recorded as four.
  tracker->addHandler(handler.get(), nullptr);
  testsupport::LogCapture log("mobile.tech.simple");
  tracker->setNetworkTechnology(TECH_LTE, false);
  tracker->setNetworkTechnology(TECH_LTE, false);
  EXPECT_TRUE(log.contains("tech=40 - no change"));
  // A change of roaming alone counts as a change, even though the technology stays LTE.
  tracker->setNetworkTechnology(TECH_LTE, true);
  ASSERT_EQ(2u, handler->changes.size());
  EXPECT_EQ(std::make_pair(int32_t(TECH_LTE), true), handler->changes[1]);
  // Empty and null access network information is dropped without a notification.
  tracker->setAccessNetworkInfo("");
  tracker->setAccessNetworkInfo(nullptr);
  EXPECT_TRUE(handler->infos.empty());
  tracker->setAccessNetworkInfo("3GPP-E-UTRAN-FDD; utran-cell-id-3gpp=001010001");
  // A refresh repeats the access network information but not the technology: infos grows from one
  // to two while changes stays at two.
  tracker->refresh();
  EXPECT_EQ(2u, handler->infos.size());
  EXPECT_EQ(2u, handler->changes.size());
  EXPECT_EQ(TECH_LTE, tracker->getTechnology());
  EXPECT_TRUE(tracker->isRoaming());
  tracker->removeHandler(handler.get());
  tracker->setNetworkTechnology(TECH_WIFI, false);
  EXPECT_EQ(2u, handler->changes.size());
}

TEST(ProxyProvider, AlwaysDirect) {
  auto provider = SIP::ProxyProvider::getInstance();
  EXPECT_EQ(provider.get(), SIP::ProxyProvider::getInstance().get());
  SAL::Array<SAL::Host> proxies;
  proxies.add(SAL::Host("127.0.0.1", 8080));
  // Success with an empty list means a direct connection. The list is seeded with an entry to
  // prove that the call clears it and releases its storage too, hence the capacity check.
  EXPECT_TRUE(provider->getProxies(SIP::Uri("http://example.test/"), proxies, 0));
  EXPECT_EQ(0, proxies.size());
  EXPECT_EQ(0, proxies.capacity());
}

TEST_F(SchemeTest, AnswersTheVideoPlane) {
  SAL::SmartPtr<SIP::ServiceSchemeImpl> scheme = makeScheme("Carrabel");
  scheme->onMobileTechnologyChanged(TECH_LTE, false);
  // The video plane sees the scheme only through this interface, so the queries below go through
  // the base pointer.
  SIP::VideoCapabilitySource* source = scheme.get();
  EXPECT_EQ(TECH_LTE, source->getCurrentTechnology());

  SAL::SmartPtr<SIP::MediaSessionTrackerImpl> tracker = SIP::MediaSessionTrackerImpl::getInstance();
  EXPECT_FALSE(source->isCsCallActive());
  tracker->onCsCallStarted(SIP::Uri("tel:+15550001"));
  tracker->onCsCallStarted(SIP::Uri("tel:+15550002"));
  // Two calls are running and one ends, so a call is still active; the state must not drop at the
  // first stop.
  tracker->onCsCallStopped(SIP::Uri("tel:+15550001"));
  EXPECT_TRUE(source->isCsCallActive());
  tracker->onCsCallStopped(SIP::Uri("tel:+15550002"));
  EXPECT_FALSE(source->isCsCallActive());
  // An unmatched stop must be ignored and must not upset the state left by the calls that really
  // took place.
  tracker->onCsCallStopped(SIP::Uri("tel:+15550003"));  // a call never started
  EXPECT_FALSE(source->isCsCallActive());

  for (bool csCall : {false, true}) {
    // The two pairs start with different values, so outputs that a call failed to write would not
    // compare equal by accident.
    int32_t up = -1, down = -1, upDirect = -2, downDirect = -2;
    source->getVideoCapability(TECH_LTE, csCall, &up, &down);
    scheme->getVideoCapability(TECH_LTE, csCall, &upDirect, &downDirect);
    EXPECT_EQ(upDirect, up);
    EXPECT_EQ(downDirect, down);
  }
  // The tracker is a process-wide singleton, so it is released here to keep its state out of later
  // tests.
  SIP::MediaSessionTrackerImpl::releaseInstance();
}

}  // namespace

// The observer's context changes the advertised capabilities while the
// call-state thread (video-share discovery) and the client thread (the
// configuration dump) read them: readers must see whole lists.
TEST_F(SchemeTest, AdvertisedCapsReadWhileTheyChange) {
  auto scheme = makeScheme("Carrabel");
  // None of these bits belongs to Carrabel on LTE, so toggling them must leave every bit of the
  // earlier mask in place at all times. That makes a missing bit proof of a half-changed list.
  const uint32_t toggled = CAP_SMS_IP | CAP_CPM_MSG | CAP_CPM_LARGEMSG | CAP_VOLTE_VOICE | CAP_VOLTE_VIDEO |
                           CAP_SOCIAL_PRESENCE | CAP_DISCOVERY_PRESENCE;
  const uint32_t before = scheme->getCapabilities(TECH_LTE);
  constexpr int kRounds = 2000;
  std::atomic<bool> writerDone{false};
  std::atomic<int> readersStarted{0};
  // The writer waits until the reader has begun, so that the two loops overlap.
  std::thread writer([&] {
    while (readersStarted.load() == 0) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      // Each round adds the bits and then removes them, which brings the scheme back to its
      // starting mask for the final check.
      scheme->modifyAdvertisedCaps(TECHMASK_ALL, 0, toggled);
      scheme->modifyAdvertisedCaps(TECHMASK_ALL, toggled, 0);
    }
    writerDone = true;
  });
  int torn = 0;
  std::thread reader([&] {
    readersStarted = 1;
    // The loop ends when the writer is done or after 8000 passes, whichever comes first, so the
    // reader cannot run on forever.
    for (int i = 0; i < 4 * kRounds && !writerDone.load(); ++i) {
      const uint32_t caps = scheme->getCapabilities(TECH_LTE);
      SAL::Array<aString> list;
      // The list is not inspected; the call is there to copy the tags while the writer is changing
      // them.
      scheme->getServiceTags(TECH_LTE, list);
      // Either before or after a change, never a mix missing what stays.
      if ((caps & before) != before) ++torn;
    }
  });
  // The torn counter is a plain int written by the reader alone, so it may be read only after the
  // join.
  writer.join();
  reader.join();
  EXPECT_EQ(0, torn);
  EXPECT_EQ(before, scheme->getCapabilities(TECH_LTE));
}

// The client thread moves the scheme to another technology while the video
// plane (its media thread) and the observer ask which one is current.
TEST_F(SchemeTest, CurrentTechnologyReadWhileItChanges) {
  auto scheme = makeScheme("Carrabel");
  // Set before the threads start, so the reader cannot meet an initial technology that would be
  // counted as a wrong one.
  scheme->onMobileTechnologyChanged(TECH_LTE, false);
  constexpr int kRounds = 2000;
  std::atomic<bool> writerDone{false};
  std::atomic<int> readerStarted{0};
  std::thread writer([&] {
    while (readerStarted.load() == 0) std::this_thread::yield();
    // Even rounds pick Wi-Fi and odd ones LTE. The last round is 1999, which is odd, so LTE is the
    // technology expected at the end.
    for (int i = 0; i < kRounds; ++i) scheme->onMobileTechnologyChanged(i % 2 ? TECH_LTE : TECH_WIFI, false);
    writerDone = true;
  });
  int other = 0;
  std::thread reader([&] {
    readerStarted = 1;
    SIP::VideoCapabilitySource* source = scheme.get();
    for (int i = 0; i < 4 * kRounds && !writerDone.load(); ++i) {
      const int32_t technology = source->getCurrentTechnology();
      if (technology != TECH_LTE && technology != TECH_WIFI) ++other;
      // The answer depends on the moment and is ignored; the call only has to run alongside the
      // writer.
      scheme->isSecureMediaOnCurrentTech();
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(0, other);
  EXPECT_EQ(TECH_LTE, scheme->getCurrentTechnology());
}
