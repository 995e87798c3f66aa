/*
 * Runs RcseObserverContext against a fake phone-side configuration and configuration files in a
 * temporary data root. Values from those files can reach two places, the SDK's ConfigurationStore
 * through a sink and the phone side through FakeMonitor's journal, and many tests check which of
 * the two received them. Construction already reads files and applies fixed values, so a test
 * prepares its files and monitor fields first, then builds the context, and only then calls
 * LoadConfig, Store or the operator loading. The store, the IMSI and the data root variable are
 * shared by the process, so the fixture sets them up and clears them around each test.
 */
#include "RcseService/RcseObserverContext.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <tinyxml.h>

#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseTraceFixture.h"
#include "Platform/DataRoot.h"
#include "SAL/OS/DNSResolver.h"
#include "SAL/OS/Device.h"
#include "SAL/OS/PcapFile.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "support/TempDir.h"

namespace {

using SAL::ConfigurationStore;

// The operator file names in these tests follow the monitor's mccMnc, not this IMSI: one test
// switches to 21407 and leaves the IMSI as it is.
constexpr const char* kImsi = "262011234567890";

// The phone-side configuration double: settable getters, a journal of the
// phone-side values and stores.
struct DictionaryHolder {
  // Kept in a base class that is listed first, because bases are constructed in that order and the
  // Configuration base receives the dictionary's address in its constructor.
  RcseConfigDictionary dictionary;
};

class FakeMonitor : private DictionaryHolder, public RcseConfigurationMonitor::Configuration {
 public:
  FakeMonitor() : RcseConfigurationMonitor::Configuration(&dictionary) {}
  // Takes the other's values; the dictionary stays this one's own.
  FakeMonitor& operator=(const FakeMonitor& other) {
    // Lets a test reset the monitor with a fresh FakeMonitor while the context's pointer to it
    // stays the same. A field added to the class must be added here too, or its value survives the
    // reset.
    identity = other.identity;
    proxy = other.proxy;
    type = other.type;
    mccMnc = other.mccMnc;
    url = other.url;
    serviceValues = other.serviceValues;
    storedProxies = other.storedProxies;
    storedIdentities = other.storedIdentities;
    pcapTracing = other.pcapTracing;
    bearer = other.bearer;
    cellular = other.cellular;
    wifi = other.wifi;
    return *this;
  }
  // The part after the @ selects the domain file, here cfg_mc_test.local.txt.
  std::string identity = "sip:alice@test.local";
  std::string proxy = "sip:127.0.0.1:5060";
  int32_t type = EProvisionTypeAuto;
  std::string mccMnc = "262001";
  std::string url;
  std::vector<std::pair<std::string, std::string>> serviceValues;
  std::vector<std::string> storedProxies, storedIdentities;

  std::string GetIdentity() override { return identity; }
  std::string GetProxyAddress() override { return proxy; }
  int32_t GetProvisionType() override { return type; }
  std::string GetMccMnc() override { return mccMnc; }
  std::string GetAutoconfigUrl() override { return url; }
  std::string GetClientVersion() override { return "Vendor-1.2"; }
  std::string GetUserAgent() override { return "TestAgent/1.0"; }
  std::string GetHandsetSwVersion() override { return "sw1"; }
  std::string GetHandsetModel() override { return "model1"; }
  std::string GetHandsetVendor() override { return "Vendor"; }
  int32_t pcapTracing = 0;
  int32_t GetPcapTracing() override { return pcapTracing; }
  int32_t bearer = ERcseBearerWIFI;
  RcseBearerAddresses cellular, wifi;
  int32_t Bearer() override { return bearer; }
  RcseBearerAddresses GetCellularAddresses() override { return cellular; }
  RcseBearerAddresses GetWifiAddresses() override { return wifi; }
  // Appends without replacing, so the journal keeps repeated keys with all their values in order
  // of arrival.
  void StoreConfigValue(const char* key, const char* value) override { serviceValues.emplace_back(key, value); }
  void StoreProxyAddress(const char* text) override { storedProxies.emplace_back(text); }
  void StoreIdentity(const char* text) override { storedIdentities.emplace_back(text); }
  // Without a sink the values read come back to this object's own StoreConfigValue and land in
  // serviceValues; with one they go there instead.
  void ReadConfigurationFile(const char* path, RcseConfigValueSink* sink) override {
    DoReadConfigurationFile(path, sink ? sink : this);
  }
  // True if the pair was stored at any time, even if a later value for the same key followed.
  bool serviceHas(const std::string& key, const std::string& value) const {
    for (const auto& pair : serviceValues)
      if (pair.first == key && pair.second == value) return true;
    return false;
  }
};

// The observer's sink: the SDK store.
struct StoreSink : RcseConfigValueSink {
  void StoreConfigValue(const char* key, const char* value) override {
    RcseObserver::StoreInSdk(key, value);
  }
};

class RcseObserverContextTest : public ::testing::Test {
 protected:
  // The data root is set before the shared folder is requested, so that the folder is created
  // inside the temporary directory where shared() writes its files.
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
    ConfigurationStore::clear();
    RcseStack::StoreIMSI(kImsi);
    timers = SAL::TimerManager::createVirtual(1000000);
    ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Shared));
  }
  void TearDown() override {
    // The context goes first, since it was given raw pointers to the monitor, the sink and the
    // timers.
    context.reset();
    timers->quit();
    SIP::MediaSessionTrackerImpl::releaseInstance();
    ConfigurationStore::clear();
    RcseStack::Reset();
    unsetenv("RCSE_DATA_ROOT");
  }
  // File content alternates lines of key and value: "RCS.GeoPush\n1\n" sets RCS.GeoPush to 1.
  void shared(const std::string& name, const std::string& content) {
    root.write("shared/" + name, content);
  }
  // A test that builds a second context calls context.reset() first; otherwise the assignment
  // would construct the new one while the old one still exists.
  void make(bool withObserver = true) {
    context = std::make_unique<RcseObserverContext>(&monitor, withObserver ? &sink : nullptr, nullptr, timers.get());
  }
  // The fallback text tells a key that was never stored from one stored as an empty string.
  static std::string value(const char* key) { return ConfigurationStore::getStdString(key, "<unset>"); }

  testsupport::TempDir root{"rcse-context"};
  FakeMonitor monitor;
  StoreSink sink;
  SAL::SmartPtr<SAL::TimerManager> timers;
  std::unique_ptr<RcseObserverContext> context;
};

TEST_F(RcseObserverContextTest, EmptySharedFolderGivesTheFixedValues) {
  // Set before construction to show that the fixed value replaces what the store already holds.
  ConfigurationStore::setString("RCS.GeoPush", "1");
  make();
  EXPECT_EQ(value("RCS.GeoPush"), "0");
  EXPECT_EQ(value("sdump"), "0");
  EXPECT_EQ(value("rcs_profile"), "joyn_blackbird");
  EXPECT_EQ(value("Client.Version"), "Vendor-1.2");
  EXPECT_EQ(value("RCSe.Autoconfig.UserAgent"), "TestAgent/1.0");
  EXPECT_EQ(std::string(SAL::Device::getHandsetModel().c_str()), "model1");
  ASSERT_TRUE(context->Client());
  EXPECT_NE(context->CapsManager(), nullptr);
}

TEST_F(RcseObserverContextTest, ProvisioningFilesByTypeAndTheirDestinations) {
  shared("cfg_ac_prov_default.txt", "RCS.GeoPush\n1\n");
  shared("cfg_ac_prov_262001.txt", "Prov.Operator\nyes\n");
  shared("cfg_ac_default.txt", "MSRPMediaDialog.RingingStatusCode\n183\n");
  shared("cfg_ac_262001.txt", "Ac.Operator\nyes\n");
  shared("cfg_mc_test.local.txt", "Mc.Only\nyes\n");
  make();
  // The "cfg_ac_prov_" files, both the default and the operator's own, reach the store as well as
  // the phone side.
  EXPECT_EQ(value("RCS.GeoPush"), "1");
  EXPECT_EQ(value("Prov.Operator"), "yes");
  // The "cfg_ac_" files reach only the phone side before provisioning.
  EXPECT_EQ(value("MSRPMediaDialog.RingingStatusCode"), "<unset>");
  EXPECT_EQ(value("Ac.Operator"), "<unset>");
  EXPECT_EQ(value("Mc.Only"), "<unset>");
  EXPECT_TRUE(monitor.serviceHas("RCS.GeoPush", "1"));
  EXPECT_TRUE(monitor.serviceHas("MSRPMediaDialog.RingingStatusCode", "183"));
  EXPECT_TRUE(monitor.serviceHas("Ac.Operator", "yes"));
  // The domain file belongs to the manual type, so construction with the automatic type does not
  // read it at all.
  EXPECT_FALSE(monitor.serviceHas("Mc.Only", "yes"));
}

TEST_F(RcseObserverContextTest, UnfitNamesReadNoFile) {
  struct Case {
    int32_t type;
    std::string mccMnc;
    std::string identity;
    std::string what;
  } cases[] = {
      {EProvisionTypeAuto, "26a01", "sip:alice@test.local", "MCC-MNC with a letter"},
      {EProvisionTypeManual, "262001", "sip:alice@../x", "domain with a path"},
  };
  testsupport::RcseTraceToFile trace;
  for (const Case& c : cases) {
    // Also empties the journal, so that values from the previous case cannot satisfy or spoil the
    // checks.
    monitor = FakeMonitor();
    monitor.type = c.type;
    monitor.mccMnc = c.mccMnc;
    monitor.identity = c.identity;
    // The file exists under exactly the name that "26a01" would give, so its absence from both
    // destinations shows that the name was refused, not that the file was missing.
    shared("cfg_ac_prov_26a01.txt", "Bad.Read\nyes\n");
    make();
    EXPECT_FALSE(monitor.serviceHas("Bad.Read", "yes")) << c.what;
    EXPECT_EQ(value("Bad.Read"), "<unset>") << c.what;
    context.reset();
  }
  EXPECT_TRUE(trace.contains("Not a usable name for a configuration file: \"26a01\""));
  // Only ".." is reported for "sip:alice@../x": the domain ends at the slash.
  EXPECT_TRUE(trace.contains("Not a usable name for a configuration file: \"..\""));
}

TEST_F(RcseObserverContextTest, ManualTypeReadsOnlyTheDomainFileIntoThePhoneSide) {
  monitor.type = EProvisionTypeManual;
  shared("cfg_mc_test.local.txt", "Mc.Only\nyes\n");
  shared("cfg_ac_prov_default.txt", "RCS.GeoPush\n1\n");
  make();
  EXPECT_TRUE(monitor.serviceHas("Mc.Only", "yes"));
  // At construction the domain file goes to the phone side only; the store gets nothing from it,
  // unlike with a "cfg_ac_prov_" file.
  EXPECT_EQ(value("Mc.Only"), "<unset>");
  EXPECT_EQ(value("RCS.GeoPush"), "0");
}

TEST_F(RcseObserverContextTest, AutoUrlTypeSetsTheUrlAfterTheFiles) {
  monitor.type = EProvisionTypeAutoUrl;
  monitor.url = "https://acs.example";
  // The file sets the same key to another address, so the final value shows which of the two was
  // applied last.
  shared("cfg_ac_prov_default.txt", "RCSe.Autoconfig.URL\nhttps://other\n");
  make();
  EXPECT_EQ(value("RCSe.Autoconfig.URL"), "https://acs.example");
}

TEST_F(RcseObserverContextTest, WithoutObserverProvisioningFilesGoToThePhoneSideOnly) {
  shared("cfg_ac_prov_default.txt", "RCS.GeoPush\n1\n");
  // Without a sink the same file still reaches the journal, while the store keeps the fixed "0".
  make(false);
  EXPECT_EQ(value("RCS.GeoPush"), "0");
  EXPECT_TRUE(monitor.serviceHas("RCS.GeoPush", "1"));
}

TEST_F(RcseObserverContextTest, LoadConfigSetsProxyIdentityAndCredentialsWithoutBuiltInPassword) {
  testsupport::RcseTraceToFile trace;
  make();
  context->LoadConfig();
  // With no password configured the key must stay unset, not receive some default.
  EXPECT_EQ(value("PASSWORD"), "<unset>");
  // Written after the first LoadConfig: the second call reads the domain file again and this time
  // puts its value in the store, which construction does not do.
  shared("cfg_mc_test.local.txt", "PASSWORD\ns3cret\n");
  context->LoadConfig();
  EXPECT_EQ(value("PASSWORD"), "s3cret");
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = context->Client()->getIdentity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(std::string(identity->getUri().getUriText().c_str()), "sip:alice@test.local");
  // The user name is the identity without its "sip:" scheme. The trace may show it, but not the
  // password checked next.
  EXPECT_TRUE(trace.contains("Credentials \"alice@test.local\""));
  EXPECT_FALSE(trace.contains("s3cret"));
  EXPECT_NE(std::string(context->Client()->getStack()->getCurrentProxy().getUriText().c_str()).find("127.0.0.1"),
            std::string::npos);
}

TEST_F(RcseObserverContextTest, QuarrolBaselineOnlyForTheConfiguredDomain) {
  // The last part of the key is the name and the value is the domain, so
  // KnownDomainName("test.local") gives "Quarrol". The comparison respects case, so "TEST.local"
  // gives an empty name.
  ConfigurationStore::setString("RcseService.KnownDomain.Quarrol", "test.local");
  make();
  // Set after construction, so the final checks on this key and on the saved proxy authorization
  // cover LoadConfig alone: the baseline must leave both untouched.
  ConfigurationStore::setString("SSLSocket.VerifyCertificate", "1");
  const std::string proxyAuthorization = value("Stack.SetProxyAuthorization");
  EXPECT_EQ(context->KnownDomainName("test.local"), "Quarrol");
  EXPECT_EQ(context->KnownDomainName("TEST.local"), "");
  context->LoadConfig();
  EXPECT_EQ(value("ServiceScheme"), "Carrabel");
  // Built from the configured domain, unlike the fixed values around it.
  EXPECT_EQ(value("im_conf_factory_uri"), "sip:Conference-Factory@test.local");
  EXPECT_EQ(value("MSRP.ChunkSize"), "2048");
  EXPECT_EQ(value("SSLSocket.VerifyCertificate"), "1");
  EXPECT_EQ(value("Stack.SetProxyAuthorization"), proxyAuthorization);
}

TEST_F(RcseObserverContextTest, StoreWritesBackOnlyUsableTexts) {
  make();
  context->LoadConfig();
  context->Store();
  ASSERT_EQ(monitor.storedIdentities.size(), 1u);
  EXPECT_EQ(monitor.storedIdentities[0], "sip:alice@test.local");
  ASSERT_EQ(monitor.storedProxies.size(), 1u);
  // Gives an identity of 275 characters: 4 for the scheme, 260 letters and 11 for "@test.local".
  monitor.identity = "sip:" + std::string(260, 'a') + "@test.local";
  context->LoadConfig();
  context->Store();
  // Still the one entry from the first Store: an unusable identity is skipped, not cut short or
  // written as an empty text.
  EXPECT_EQ(monitor.storedIdentities.size(), 1u);
}

// Records the order of the files read for the SDK store.
class OrderSink : public RcseConfigValueSink {
 public:
  std::vector<std::string> keys;
  // Notes the key before passing the value on, so the same run shows both the reading order and
  // the value that finally wins.
  void StoreConfigValue(const char* key, const char* value) override {
    keys.emplace_back(key);
    RcseObserver::StoreInSdk(key, value);
  }
};

TEST_F(RcseObserverContextTest, OperatorFilesAfterProvisioningOverrideTheFixedValuesInOrder) {
  shared("cfg_ac_214003.txt", "From.File\n214003\n");
  shared("cfg_ac_default.txt", "From.File\ndefault\nMSRPMediaDialog.RingingStatusCode\n183\n");
  shared("cfg_ac_262001.txt", "From.File\n262001\n");
  OrderSink order;
  context = std::make_unique<RcseObserverContext>(&monitor, &order, nullptr, timers.get());
  // Drops whatever construction recorded, so that the list holds just the keys read by the call
  // below.
  order.keys.clear();
  RcseObserver::LoadOperatorSpecifigConfig(context.get(), &monitor, &order);
  // The four keys trace the files: cfg_ac_214003.txt gives the first, cfg_ac_default.txt the next
  // two, and cfg_ac_262001.txt the last. From.File therefore ends as "262001", because later files
  // overwrite earlier ones.
  EXPECT_EQ(order.keys, (std::vector<std::string>{"From.File", "From.File", "MSRPMediaDialog.RingingStatusCode",
                                                  "From.File"}));
  EXPECT_EQ(value("From.File"), "262001");
  // The default file's 183 stands here; the next test has no such file and ends with 180.
  EXPECT_EQ(value("MSRPMediaDialog.RingingStatusCode"), "183");
  EXPECT_EQ(value("Client.PcscfDiscoveryOnFailure"), "2");
  EXPECT_EQ(value("RCS.Chat.QueueOffline"), "1");
  // No file-transfer-over-HTTP parameters: not a Blackbird network.
  EXPECT_EQ(value("RCS.GroupChat.Blackbird"), "0");
  EXPECT_EQ(value("RCS.GroupChat.IMDN"), "0");
}

TEST_F(RcseObserverContextTest, OperatorFilesOfOtherNetworksAndBlackbirdKeysKept) {
  monitor.mccMnc = "21407";
  shared("cfg_ac_214003.txt", "From.File\n214003\n");
  shared("cfg_ac_21407.txt", "From.File\n21407\n");
  make();
  // Set after construction, so that the operator loading finds both at "1" and would have to
  // change them actively.
  ConfigurationStore::setString("RCS.GroupChat.Blackbird", "1");
  ConfigurationStore::setString("RCS.GroupChat.IMDN", "1");
  TiXmlDocument document;
  // Supplies all three file-transfer parameters, which makes the network count as Blackbird, so
  // the two group chat keys keep their "1" instead of falling to "0".
  document.Parse(
      "<wap-provisioningdoc version=\"1.1\"><characteristic type=\"APPLICATION\"><characteristic type=\"IM\">"
      "<parm name=\"ftHTTPCSURI\" value=\"https://ft\"/><parm name=\"ftHTTPCSUser\" value=\"u\"/>"
      "<parm name=\"ftHTTPCSPwd\" value=\"p\"/></characteristic></characteristic></wap-provisioningdoc>");
  context->Client()->getConfiguration()->setDocument(document);
  RcseObserver::LoadOperatorSpecifigConfig(context.get(), &monitor, &sink);
  EXPECT_EQ(value("From.File"), "21407");
  EXPECT_EQ(value("MSRPMediaDialog.RingingStatusCode"), "180");
  EXPECT_EQ(value("RCS.GroupChat.Blackbird"), "1");
  EXPECT_EQ(value("RCS.GroupChat.IMDN"), "1");
}

TEST_F(RcseObserverContextTest, ConstructionEndsWithTheConfigurationDump) {
  // Opened before make(), since the lines to be checked are written during construction.
  testsupport::RcseTraceToFile trace;
  make();
  const std::string text = trace.text();
  // The monitor does have an identity, but LoadConfig has not run yet, so the dump shows NA.
  EXPECT_NE(text.find("RcseObserverContext::Print IDENTITY                 = NA\n"), std::string::npos) << text;
  EXPECT_NE(text.find("RcseObserverContext::Print Codec.H264               = 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("RcseObserverContext::Print RCS.Chat.AnonymizeCPIM   = 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("RcseObserverContext::Print Advertised caps for WIFI = \n"), std::string::npos) << text;
  // Compares positions in the trace: the user agent has to be set before the dump begins.
  EXPECT_LT(text.find("Setting user agent=TestAgent/1.0"), text.find("RcseObserverContext::Print -->"));
}

TEST_F(RcseObserverContextTest, PacketCaptureOnlyWhileTracingIsOn) {
  // Counts the capture files in the trace folder and checks on the way that each can be read and
  // written by its owner and by nobody else. The rfind call with position 0 tests for the prefix,
  // so other files are ignored.
  auto captures = [] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(SAL::PcapFile::traceFolder())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("rcsenwtrace_", 0) == 0) {
        ++count;
        EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read |
                                                                                  std::filesystem::perms::owner_write);
      }
    }
    return count;
  };
  make();
  EXPECT_EQ(captures(), 0);
  context.reset();
  // Changed between two contexts, because the capture is started during construction and ends when
  // the context is destroyed.
  monitor.pcapTracing = 1;
  make();
  EXPECT_EQ(captures(), 1);
  EXPECT_TRUE(SAL::PcapFile::isOpen(nullptr));
  context.reset();
  EXPECT_FALSE(SAL::PcapFile::isOpen(nullptr));
}

TEST_F(RcseObserverContextTest, NameServerOfTheBearerInUse) {
  struct Case {
    const char* what;
    int32_t bearer;
    const char* wifiDns;  // null: not set
    const char* cellDns;
    int port;
    std::string expected;  // empty: the resolver keeps what it had
  } cases[] = {
      {"Wi-Fi with both", ERcseBearerWIFI, "192.0.2.1", "192.0.2.2", 5353, "192.0.2.1:5353"},
      {"Wi-Fi without its own", ERcseBearerWIFI, nullptr, "192.0.2.2", 5353, "192.0.2.2:5353"},
      {"LTE with only Wi-Fi's", ERcseBearerLTE, "192.0.2.1", nullptr, 5353, ""},
      {"port 0 is 53", ERcseBearerLTE, nullptr, "192.0.2.3", 0, "192.0.2.3:53"},
  };
  make();
  SAL::SmartPtr<SAL::DNSResolver> resolver = SAL::DNSResolver::getInstance();
  for (const Case& c : cases) {
    // A known server is installed before each case, so an untouched resolver can be told from one
    // that was set, and no result carries over from the case before.
    SAL::Array<SAL::NameServer> marker;
    marker.add(SAL::NameServer(SAL::Host("198.51.100.9", 53)));
    resolver->setNameServers(marker);
    monitor.bearer = c.bearer;
    // Both records are reused by all cases, so addresses from the previous one must go first.
    monitor.wifi.Reset();
    monitor.cellular.Reset();
    if (c.wifiDns) ASSERT_TRUE(monitor.wifi.Set(RcseBearerAddresses::DnsV4, c.wifiDns, c.port));
    if (c.cellDns) ASSERT_TRUE(monitor.cellular.Set(RcseBearerAddresses::DnsV4, c.cellDns, c.port));
    RcseObserver::SetNameServer(monitor);
    SAL::Array<SAL::NameServer> servers = resolver->getNameServers();
    // A new server replaces the marker instead of joining it, so there is one entry in every case.
    ASSERT_EQ(servers.getSize(), 1) << c.what;
    const std::string installed = servers[0].host.toString().c_str();
    EXPECT_EQ(installed, c.expected.empty() ? std::string("198.51.100.9:53") : c.expected) << c.what;
  }
}

TEST(RcseBearerAddressesRecord, ResetPortsAndTexts) {
  RcseBearerAddresses record;
  for (auto slot : {RcseBearerAddresses::ConnectionV4, RcseBearerAddresses::ConnectionV6,
                    RcseBearerAddresses::DnsV4, RcseBearerAddresses::DnsV6})
    EXPECT_FALSE(record.IsSet(slot));
  // An unset slot still has a port: 0 for connections and 53 for name servers.
  EXPECT_EQ(record.Port(RcseBearerAddresses::ConnectionV4), 0);
  EXPECT_EQ(record.Port(RcseBearerAddresses::ConnectionV6), 0);
  EXPECT_EQ(record.Port(RcseBearerAddresses::DnsV4), 53);
  EXPECT_EQ(record.Port(RcseBearerAddresses::DnsV6), 53);
  ASSERT_TRUE(record.Set(RcseBearerAddresses::ConnectionV6, "2001:db8::1", 0));
  ASSERT_TRUE(record.Set(RcseBearerAddresses::DnsV4, "10.1.2.3", 0));
  EXPECT_FALSE(record.Set(RcseBearerAddresses::DnsV4, "not an address", 0));
  EXPECT_TRUE(record.IsSet(RcseBearerAddresses::ConnectionV6));
  const char* first = record.ToString(RcseBearerAddresses::ConnectionV6);
  // Has to be compared before the next ToString call on this record, which overwrites the text
  // that first points to.
  EXPECT_STREQ(first, "2001:db8::1");
  EXPECT_STREQ(record.ToString(RcseBearerAddresses::DnsV4), "10.1.2.3");
  EXPECT_STREQ(first, "10.1.2.3");  // one text field per record
}

}  // namespace
