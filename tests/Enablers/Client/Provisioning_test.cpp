/*
 * Feeds small provisioning documents to ClientProvisioningImpl and ClientConfigurationObject and
 * checks what they leave behind: keys in ConfigurationStore, the identity and P-CSCF handed back,
 * log lines and typed lookups. In the provisioning tests a document is parsed, has its "parm"
 * elements renamed and goes through applyDoc, which may pass it on to the listener; the listener
 * loads it into a configuration object of its own, so both views can be compared.
 * ConfigurationStore is shared through static calls, so both fixtures clear it before and after a
 * test. Override keys have to be in the store before the document is applied.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "Enablers/Client/impl/ClientProvisioningImpl.h"
#include "SAL/OS/Device.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "support/LogCapture.h"

using SAL::aString;
using SAL::ConfigurationStore;

namespace {

// Counts the documents passed on by the provisioning object and loads them into a real
// configuration object. The other callbacks do nothing or return 0, so the count changes only
// through onProvisioningDocument.
class RecordingListener : public SIP::ProvisioningListener {
 public:
  void onProvisioningSucceeded() override {}
  void onProvisioningDocument(const TiXmlDocument& document) override {
    ++documents;
    // setDocument works on a copy, so the getters keep answering after the fixture's document is
    // cleared for the next apply.
    configuration->setDocument(document);
  }
  void onProvisioningFailed(int32_t, const SIP::ProvisioningMessage&) override {}
  void showProvisioningEua(const SIP::ProvisioningMessage&) override {}
  void showSystemMessage(const SIP::ProvisioningMessage&) override {}
  int32_t isNetworkAccessAvailable(const aString&, int32_t) override { return 0; }
  void onValidationSucceeded() override {}
  void onValidationFailed(int32_t, const SIP::ProvisioningMessage&) override {}
  void onMsisdnRequired(int32_t) override {}
  void onOtpRequired(int32_t) override {}
  void onProvisioningTimingOut() override {}
  int32_t onOpenWebPage(const aString&, int32_t) override { return 0; }

  int documents = 0;
  SAL::SmartPtr<SIP::ClientConfigurationObject> configuration = SIP::ClientConfigurationObject::create();
};

class ProvisioningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    provisioning.attach(new ClientProvisioningImpl);
    listener.attach(new RecordingListener);
    // The handler is handed over as a raw pointer; the fixture's own reference keeps the listener
    // alive for the whole test.
    provisioning->setHandler(listener.get());
  }
  void TearDown() override {
    // Members are destroyed in reverse order, so the listener goes before the provisioning object.
    // Detaching it here means the provisioning object is not left with a handler that is going
    // away.
    provisioning->setHandler(nullptr);
    ConfigurationStore::clear();
    // RcseStack is fed through static calls in the early IMS test, so it has to be reset outside
    // the fixture's members.
    RcseStack::Reset();
  }

  // Parses a document, renames "parm" as the client does, and applies it.
  int apply(const std::string& xml) {
    // The document is a member and some tests call apply several times. TinyXML's Parse adds to
    // the nodes already there, so without Clear the old root would still come first.
    document.Clear();
    document.Parse(xml.c_str());
    // ASSERT_FALSE cannot be used here because it returns without a value and this method returns
    // int. A parse error is reported and the call still goes on.
    EXPECT_FALSE(document.Error()) << document.ErrorDesc();
    if (TiXmlElement* root = document.RootElement()) SIP::renameParmElements(*root);
    // The tests see 1 for kParmDocument, which also reaches the listener, and 0 for a document
    // without a root, without APPLICATION or without credentials.
    return provisioning->applyDoc(document);
  }
  // The "<unset>" default keeps a missing key apart from one that holds an empty string, and lets
  // the tables state "not written" as an ordinary expected value.
  static std::string value(const char* key) { return ConfigurationStore::getStdString(key, "<unset>"); }

  TiXmlDocument document;
  SAL::SmartPtr<ClientProvisioningImpl> provisioning;
  SAL::SmartPtr<RecordingListener> listener;
};

// The full document, written with "parm" to exercise the renaming. The public identities are
// ordered tel, alice, other on purpose: the test expects the first sip entry, not the first entry.
// The P-CSCF address carries a port other than 5060, so a lost port would show.
const char kParmDocument[] = R"(<?xml version="1.0"?>
<wap-provisioningdoc version="1.1">
  <characteristic type="VERS"><parm name="version" value="3"/></characteristic>
  <characteristic type="APPLICATION">
    <parm name="AppID" value="ap2001"/>
    <parm name="Timer_T1" value="2000"/>
    <parm name="home_network_domain_name" value="test.local"/>
    <characteristic type="APPAUTH">
      <parm name="AuthType" value="Digest"/>
      <parm name="UserName" value="alice"/>
      <parm name="UserPwd" value="s3cret"/>
      <parm name="Realm" value="test.local"/>
    </characteristic>
    <characteristic type="Public_user_identity_List">
      <parm name="Public_user_Identity" value="tel:+15550100"/>
      <parm name="Public_user_Identity" value="sip:alice@test.local"/>
      <parm name="Public_user_Identity" value="sip:other@test.local"/>
    </characteristic>
    <characteristic type="LBO_P-CSCF_Address">
      <parm name="Address" value="127.0.0.1:5070"/>
      <parm name="AddressType" value="IPv4"/>
    </characteristic>
    <characteristic type="IM">
      <parm name="ftThumb" value="1"/>
      <parm name="MaxSize1to1" value="4096"/>
      <parm name="ftHTTPCSPwd" value="ftsecret"/>
    </characteristic>
  </characteristic>
</wap-provisioningdoc>
)";

TEST_F(ProvisioningTest, ParmDocumentMapsKeysIdentityAndImsMo) {
  // The capture has to exist before apply, because the refusal lines checked below are written
  // while the document is mapped.
  testsupport::LogCapture log("provisioning");
  ASSERT_EQ(1, apply(kParmDocument));
  EXPECT_EQ("2000", value("SIP.Transport.T1"));
  EXPECT_EQ("test.local", value("ulmar_domain"));
  // One parameter drives two keys: ftThumb "1" gives "1" here and "0" in the Fendal key. With
  // ftThumb "0" the Fendal key is not written at all, as FtThumbVariants shows.
  EXPECT_EQ("1", value("RCS.FT.Thumbs.RFC5547"));
  EXPECT_EQ("0", value("RCS.FT.Thumbs.Fendal"));
  EXPECT_EQ("4096", value("RCS.MAX_SIZE_1_TO_1"));
  // Credentials build the identity only.
  for (const char* key : {"OverrideUser", "OverridePass", "OverrideRealm", "AuthUser", "AppAuth.AuthType"}) {
    // A refused key must leave two traces: nothing in the store, and a log line that names the key
    // without its value.
    EXPECT_FALSE(ConfigurationStore::isSet(key)) << key;
    EXPECT_TRUE(log.contains(std::string("Not setting config param ") + key)) << key;
  }
  EXPECT_FALSE(log.contains("s3cret"));

  SAL::SmartPtr<SIP::ProvisionedIdentity> identity;
  // ASSERT is needed here and on the next line, since the checks that follow dereference the
  // identity.
  ASSERT_EQ(0, provisioning->getMyIdentity(identity));
  ASSERT_TRUE(identity);
  EXPECT_EQ(SIP::ProvisionedIdentity::AuthType::Digest, identity->getAuthType());
  // The tel entry comes first in the list and is passed over; of the two sip entries the earlier
  // one, alice, wins.
  EXPECT_EQ("sip:alice@test.local", std::string(identity->getPublicUri().getAddress(true).c_str()));
  EXPECT_EQ("alice", std::string(identity->getUser().c_str()));
  EXPECT_EQ("s3cret", std::string(identity->getPassword().c_str()));
  EXPECT_EQ("test.local", std::string(identity->getRealm().c_str()));
  // Realm and home_network_domain_name are both test.local in the document, so these two checks do
  // not tell which of them feeds which getter.
  EXPECT_EQ("test.local", std::string(identity->getAuthenticationRealm().c_str()));

  SIP::ImsMo imsMo;
  EXPECT_EQ(0, provisioning->getImsMo(imsMo));
  EXPECT_EQ(SIP::ImsMo::kNumeric, imsMo.kind);
  EXPECT_EQ("127.0.0.1:5070", std::string(imsMo.address.toString(true).c_str()));

  // The document went on to the configuration object, "parm" read as "param".
  EXPECT_EQ(1, listener->documents);
  // The path is spelled in another case than the document's APPLICATION and AppID, so this also
  // depends on lookups that ignore case.
  EXPECT_EQ("ap2001", std::string(listener->configuration->getString("application/APPID", "").c_str()));
}

// Masking concerns the log only: the store must receive the full token. Parameters under
// OTHER/fendal-tech are stored under their own names, without a prefix.
TEST_F(ProvisioningTest, SecretsAreMaskedInSettingLines) {
  testsupport::LogCapture log("provisioning");
  apply(R"(<wap-provisioningdoc><characteristic type="APPLICATION">
      <characteristic type="OTHER"><characteristic type="fendal-tech">
        <param name="Sso.Token" value="tok-123456"/><param name="plain" value="visible"/>
      </characteristic></characteristic></characteristic></wap-provisioningdoc>)");
  EXPECT_EQ("tok-123456", value("Sso.Token"));
  EXPECT_FALSE(log.contains("tok-123456"));
  // The masked line gives the length instead of the value: "tok-123456" has 10 characters.
  EXPECT_TRUE(log.contains("Setting Sso.Token => (set, 10 bytes)"));
  // A key that is not treated as a secret is still logged with its value, so masking depends on
  // the key and does not cover the whole section.
  EXPECT_TRUE(log.contains("Setting plain => visible"));
}

TEST_F(ProvisioningTest, OverrideKeysWinOverTheDocument) {
  // An override key wraps the path of characteristic types and the parameter name, here
  // APPLICATION, IM and ftThumb. It must be set before apply, which reads it while mapping the
  // document.
  ConfigurationStore::setString("OverrideOma[APPLICATION/IM/ftThumb]", "0");
  ConfigurationStore::setString("OverrideOma[APPLICATION/Timer_T1]", "750");
  ASSERT_EQ(1, apply(kParmDocument));
  EXPECT_EQ("750", value("SIP.Transport.T1"));
  EXPECT_EQ("0", value("RCS.FT.Thumbs.RFC5547"));
  // The override also decides the derived key: the document says 1, which would write "0" here,
  // but the overriding 0 leaves the key unset.
  EXPECT_FALSE(ConfigurationStore::isSet("RCS.FT.Thumbs.Fendal"));
  // Also through the configuration object's getters.
  EXPECT_FALSE(listener->configuration->getBool("APPLICATION/IM/ftThumb", false));
  // The default 5 and the document's 1 both differ from the expected 0, so only the override can
  // have given this result.
  EXPECT_EQ(0, listener->configuration->getInt("APPLICATION/IM/ftThumb", 5));
}

// The value is copied as text, even "abc", and for both values the Fendal key stays unset. The
// name is written FTTHUMB to show that parameter names match in any case.
TEST_F(ProvisioningTest, FtThumbVariants) {
  for (const char* v : {"0", "abc"}) {
    // Without this the second round could pass or fail on keys left by the first.
    ConfigurationStore::clear();
    apply(std::string(R"(<d><characteristic type="APPLICATION"><characteristic type="IM"><param name="FTTHUMB" value=")") + v +
          R"("/></characteristic></characteristic></d>)");
    EXPECT_EQ(v, value("RCS.FT.Thumbs.RFC5547"));
    EXPECT_FALSE(ConfigurationStore::isSet("RCS.FT.Thumbs.Fendal"));
  }
}

TEST_F(ProvisioningTest, CapDiscoveryTransportAndOther) {
  // Set beforehand to show that a uuid_Value does not switch an explicit 0 back on. With the key
  // unset, EndUserConfReqIdGetsScheme expects "1".
  ConfigurationStore::setString("Stack.SipInstance", "0");
  EXPECT_EQ(0, apply(R"(<d><characteristic type="APPLICATION">
      <characteristic type="CAPDISCOVERY"><param name="defaultDisc" value="0"/><param name="pollingPeriod" value="600"/></characteristic>
      <characteristic type="OTHER">
        <param name="endUserConfReqId" value="SIP:eucr@test.local"/>
        <param name="uuid_Value" value="urn:uuid:1234"/>
        <characteristic type="transportProto"><param name="wifiMedia" value="MSRP"/></characteristic>
        <characteristic type=" Carrabel"><param name="x" value="1"/>
          <characteristic type="SIVVON"><param name="y" value="2"/></characteristic></characteristic>
      </characteristic>
      <characteristic type="Ext"><param name="maxsizeimageshare" value="99"/></characteristic>
      <characteristic type="PRESENCE"><characteristic type="VIPCONTACTS">
        <param name="NonVipPollPeriodSetting" value="7"/></characteristic></characteristic>
      </characteristic></d>)"));
  EXPECT_EQ("options", value("discovery_mechanism"));
  EXPECT_EQ("1", value("Client.Presence"));
  EXPECT_EQ("600", value("polling_period"));
  // The upper-case "SIP:" counts as a scheme, so the value is stored unchanged and gets no second
  // prefix.
  EXPECT_EQ("SIP:eucr@test.local", value("Eucr.Identity"));
  EXPECT_EQ("urn:uuid:1234", value("Stack.SipInstance.UUID"));
  EXPECT_EQ("0", value("Stack.SipInstance"));  // explicitly 0 stays
  // wifiMedia is the only transport parameter in this document, so it is enough to set the key:
  // plain MSRP gives 0.
  EXPECT_EQ("0", value("MediaDialog.MSRPoTLS"));
  // The section's type has a leading space and is still recognised. Its direct parameters go under
  // "Ravlin.", while those of the nested SIVVON section go under "Carrabel.Sivvon.".
  EXPECT_EQ("1", value("Ravlin.x"));
  EXPECT_EQ("2", value("Carrabel.Sivvon.y"));
  EXPECT_EQ("99", value("RCS.MAX_SIZE_IMAGE_SHARE"));
  // A parameter two levels below APPLICATION keeps its own name as the key.
  EXPECT_EQ("7", value("NonVipPollPeriodSetting"));
  // No APPAUTH: no identity.
  SAL::SmartPtr<SIP::ProvisionedIdentity> identity;
  EXPECT_EQ(-6, provisioning->getMyIdentity(identity));
  // Without credentials apply returned 0 and the document was not passed on, although its keys
  // were stored.
  EXPECT_EQ(0, listener->documents);
}

// Maps the media names to one key: MSRPoTCP gives 2, MSRPoTLS gives 1 and plain MSRP gives 0.
// Plain MSRP for psMedia together with MSRPoTCP for wifiMedia gives 0, not 2. An unknown name or
// an empty section writes nothing.
TEST_F(ProvisioningTest, TransportProtoCombinations) {
  struct Case {
    const char* params;
    const char* expected;
  } cases[] = {
      {"", "<unset>"},
      {R"(<param name="psMedia" value="MSRPoTCP"/>)", "2"},
      {R"(<param name="psMedia" value="MSRPoTLS"/>)", "1"},
      {R"(<param name="psMedia" value="MSRP"/><param name="wifiMedia" value="MSRPoTCP"/>)", "0"},
      {R"(<param name="psMedia" value="other"/>)", "<unset>"},
  };
  for (const Case& c : cases) {
    // The row that expects "<unset>" for an unknown name follows one that writes "0", so the store
    // must be emptied for each row.
    ConfigurationStore::clear();
    apply(std::string(R"(<d><characteristic type="APPLICATION"><characteristic type="OTHER"><characteristic type="transportProto">)") +
          c.params + "</characteristic></characteristic></characteristic></d>");
    EXPECT_EQ(c.expected, value("MediaDialog.MSRPoTLS")) << c.params;
  }
}

TEST_F(ProvisioningTest, EndUserConfReqIdGetsScheme) {
  apply(R"(<d><characteristic type="APPLICATION"><characteristic type="OTHER"><param name="endUserConfReqId" value="eucr@x"/><param name="uuid_Value" value="u1"/></characteristic></characteristic></d>)");
  // The value has no scheme, so "sip:" is put in front: "eucr@x" becomes "sip:eucr@x".
  EXPECT_EQ("sip:eucr@x", value("Eucr.Identity"));
  // A uuid_Value turns this key on when nothing was set before.
  EXPECT_EQ("1", value("Stack.SipInstance"));
}

// Covers how the address text and AddressType together choose between a host name and a numeric
// address. A numeric address without a port gets 5060; a plain name without a type stays a name.
TEST_F(ProvisioningTest, PcscfForms) {
  struct Case {
    const char* params;
    int kind;
    const char* name;
    const char* address;
  } cases[] = {
      {R"(<param name="Address" value="pcscf.test.local"/>)", SIP::ImsMo::kFqdn, "pcscf.test.local", ""},
      {R"(<param name="Address" value="127.0.0.2"/><param name="AddressType" value="IPv4"/>)", SIP::ImsMo::kNumeric, "",
       "127.0.0.2:5060"},
      // FQDN with a port: read as an address (the name is not resolvable here).
      {R"(<param name="Address" value="127.0.0.3:5080"/><param name="AddressType" value="FQDN"/>)",
       SIP::ImsMo::kNumeric, "", "127.0.0.3:5080"},
  };
  for (const Case& c : cases) {
    // The same provisioning object takes all rows in turn, so each document has to replace the
    // P-CSCF of the row before.
    apply(std::string(R"(<d><characteristic type="APPLICATION"><characteristic type="LBO_P-CSCF_Address">)") + c.params +
          "</characteristic></characteristic></d>");
    // A fresh result for each row keeps the name or address of an earlier one from showing up in
    // the checks.
    SIP::ImsMo imsMo;
    provisioning->getImsMo(imsMo);
    EXPECT_EQ(c.kind, imsMo.kind) << c.params;
    EXPECT_EQ(c.name, std::string(imsMo.name.c_str()));
    // An empty expected address means that the address is not compared, as for the host name row,
    // which only has a name.
    if (*c.address) {
      EXPECT_EQ(c.address, std::string(imsMo.address.toString(true).c_str()));
    }
  }
}


TEST_F(ProvisioningTest, EarlyImsAndNetworkAkaIdentities) {
  // Early IMS has no user name in the document, so the public address is built from these two
  // values. "00101" splits into MCC 001 and MNC 01, and the MNC is padded to three digits, giving
  // mnc001.mcc001 in the domain.
  RcseStack::StoreMccMnc("00101");
  RcseStack::StoreIMSI("001010123456789");
  apply(R"(<d><characteristic type="APPLICATION"><characteristic type="APPAUTH"><param name="AuthType" value="EarlyIms"/></characteristic></characteristic></d>)");
  SAL::SmartPtr<SIP::ProvisionedIdentity> identity;
  ASSERT_EQ(0, provisioning->getMyIdentity(identity));
  EXPECT_EQ(SIP::ProvisionedIdentity::AuthType::EarlyIms, identity->getAuthType());
  EXPECT_EQ("sip:001010123456789@ims.mnc001.mcc001.3gppnetwork.org",
            std::string(identity->getPublicUri().getAddress(true).c_str()));

  // Applied to the same object, so the new credentials must replace the early IMS identity. The
  // type is written in lower case and is still recognised.
  apply(R"(<d><characteristic type="APPLICATION"><characteristic type="APPAUTH"><param name="AuthType" value="networkaka"/>
      <param name="UserName" value="priv@test.local"/><param name="Realm" value="test.local"/></characteristic>
      <characteristic type="Public_user_identity_List"><param name="Public_user_Identity" value="sip:bob@test.local"/></characteristic>
      </characteristic></d>)");
  ASSERT_EQ(0, provisioning->getMyIdentity(identity));
  EXPECT_EQ(SIP::ProvisionedIdentity::AuthType::NetworkAka, identity->getAuthType());
  EXPECT_EQ("priv@test.local", std::string(identity->getUser().c_str()));
  // The document has no UserPwd, and for this type the identity is still made, with an empty
  // password.
  EXPECT_TRUE(identity->getPassword().isEmpty());
}

TEST_F(ProvisioningTest, DigestUserDefaultsToThePublicAddress) {
  // The document has no uuid_Value, so the identity's instance can only come from this stored key.
  ConfigurationStore::setString("Stack.SipInstance.UUID", "urn:uuid:abcd");
  apply(R"(<d><characteristic type="APPLICATION"><characteristic type="APPAUTH"><param name="UserPwd" value="pw"/></characteristic>
      <characteristic type="Public_user_identity_List"><param name="Public_user_Identity" value="sip:carol@test.local"/></characteristic>
      </characteristic></d>)");
  SAL::SmartPtr<SIP::ProvisionedIdentity> identity;
  ASSERT_EQ(0, provisioning->getMyIdentity(identity));
  EXPECT_EQ("carol@test.local", std::string(identity->getUser().c_str()));
  EXPECT_EQ("urn:uuid:abcd", std::string(identity->getSipInstance().c_str()));
}

TEST_F(ProvisioningTest, DocumentsWithoutRootOrApplication) {
  TiXmlDocument empty;
  // Called directly, because apply would report a parse error for an empty text before reaching
  // applyDoc.
  EXPECT_EQ(0, provisioning->applyDoc(empty));
  // The section type must be APPLICATION in capitals here: the lower-case section is ignored and
  // its timer is not stored. The configuration object's path lookup, by contrast, ignores case.
  EXPECT_EQ(0, apply(R"(<d><characteristic type="application"><param name="Timer_T1" value="9"/></characteristic></d>)"));
  EXPECT_FALSE(ConfigurationStore::isSet("SIP.Transport.T1"));
}

// Fixes the return codes of the simple operations on an object that has had no document. Without
// an identity, validate gives the same -6 as getMyIdentity.
TEST_F(ProvisioningTest, PlainOperations) {
  testsupport::LogCapture log("provisioning");
  EXPECT_EQ(-6, provisioning->validate());
  EXPECT_EQ(-1, provisioning->wasProvisionedOnce());
  EXPECT_EQ(0, provisioning->canReprovision());
  EXPECT_EQ(0, provisioning->resetProvisioningState());
  EXPECT_EQ(0, provisioning->addHttpSsoAuthentication(aString("https://x")));
  provisioning->notImplemented();
  EXPECT_EQ(0, provisioning->refreshHttpSsoToken(aString("https://x")));
  // The count covers everything logged since the capture was made, so adding a call above that
  // logs this line changes the expected number.
  EXPECT_EQ(4, log->countOf(SAL::LOG_ERROR, "Not implemented"));
  SAL::SmartPtr<SIP::ProvisionedIdentity> identity;
  EXPECT_EQ(-6, provisioning->getMyIdentity(identity));
  EXPECT_TRUE(log.contains("Identity not set"));
}

// A factory of the form registerFactory takes: a plain function that returns a new object through
// the Provisioning interface.
SAL::SmartPtr<Provisioning> makeCustom() {
  SAL::SmartPtr<Provisioning> p;
  p.attach(new ClientProvisioningImpl);
  return p;
}

// The steps build on each other, because keys set earlier stay set. This shows the precedence: a
// registered custom key wins over RCSe.Autoconfig, which in turn wins over OmaXml.Autoconfig.
TEST_F(ProvisioningTest, CreateInstanceChoice) {
  // No auto-configuration installed, as before the process makes its first
  // client (which installs it).
  ClientProvisioningImpl::setAutoconfigFactories(nullptr, nullptr);
  EXPECT_FALSE(ClientProvisioningImpl::createInstance());
  ConfigurationStore::setString("OmaXml.Autoconfig", "1");
  EXPECT_TRUE(ClientProvisioningImpl::createInstance());
  ConfigurationStore::setString("RCSe.Autoconfig", "1");
  // OmaXml.Autoconfig is still on and worked two lines above, yet the result is empty:
  // RCSe.Autoconfig is chosen first and there is no fallback to the other.
  EXPECT_FALSE(ClientProvisioningImpl::createInstance());  // auto-configuration not installed
  EXPECT_TRUE(ClientProvisioningImpl::registerFactory("Custom.Provisioning", &makeCustom));
  // A null factory is refused for a name that was not registered before.
  EXPECT_FALSE(ClientProvisioningImpl::registerFactory("Null.Provisioning", nullptr));
  ConfigurationStore::setString("Custom.Provisioning", "1");
  EXPECT_TRUE(ClientProvisioningImpl::createInstance());
  // The registrations belong to the class and not to the fixture, so clearing the store in
  // TearDown does not touch them.
  ClientProvisioningImpl::registerFactory("Custom.Provisioning", nullptr);
}

// ---- configuration object ----------------------------------------------------

class ConfigurationObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigurationStore::clear();
    TiXmlDocument doc;
    // Two SERVICES sections stand side by side and the first has none of the parameters looked up,
    // so a lookup must go on to the next section of the same type. The elements are left as
    // "parm", which setDocument has to handle itself.
    doc.Parse(R"(<wap-provisioningdoc>
      <characteristic type="APPLICATION">
        <characteristic type="SERVICES"><parm name="other" value="x"/></characteristic>
        <characteristic type="SERVICES"><parm name="vsAuth" value="No"/><parm name="geo" value="maybe"/>
          <parm name="on" value="On"/><parm name="num" value="12abc"/><parm name="bad" value="abc"/>
          <parm name="uri1" value="bob@test.local"/><parm name="uri2" value="tel:+15550100"/>
          <parm name="uri3" value="bob:pw@test.local"/><parm name="noval"/></characteristic>
      </characteristic></wap-provisioningdoc>)");
    // The document is local to SetUp, so the lookups in the tests rely on the copy made here.
    config->setDocument(doc);
  }
  void TearDown() override { ConfigurationStore::clear(); }
  SAL::SmartPtr<SIP::ClientConfigurationObject> config = SIP::ClientConfigurationObject::create();
};

TEST_F(ConfigurationObjectTest, PathLookups) {
  aString v;
  EXPECT_TRUE(config->findString("APPLICATION/services/VSAUTH", v));
  EXPECT_EQ("No", std::string(v.c_str()));
  // A failed lookup also clears the output, which held "No" from the call above.
  EXPECT_FALSE(config->findString("APPLICATION/SERVICES/missing", v));
  EXPECT_TRUE(v.isEmpty());
  EXPECT_FALSE(config->findString("", v));
  EXPECT_FALSE(config->findString(nullptr, v));
  // An element without a value attribute counts as found and gives an empty string, unlike a
  // missing element, which returns false.
  EXPECT_TRUE(config->findString("APPLICATION/SERVICES/noval", v));
  EXPECT_TRUE(v.isEmpty());
  EXPECT_EQ("dflt", std::string(config->getString("APPLICATION/X/y", "dflt").c_str()));
  // A null default is accepted and gives an empty string.
  EXPECT_EQ("", std::string(config->getString("APPLICATION/X/y", nullptr).c_str()));
}

TEST_F(ConfigurationObjectTest, OverrideKeyWinsEvenWhenEmpty) {
  // An override counts because the key exists, not because it has text: the empty value hides the
  // document's "No". The output starts as "z" so that the clearing shows.
  ConfigurationStore::setString("OverrideOma[APPLICATION/SERVICES/vsAuth]", "");
  aString v("z");
  EXPECT_TRUE(config->findString("APPLICATION/SERVICES/vsAuth", v));
  EXPECT_TRUE(v.isEmpty());
  // A key with only a registered default is an override as well, and it answers for a path that
  // the document does not have.
  ConfigurationStore::registerDefault("OverrideOma[APPLICATION/SERVICES/fresh]", "", "42");
  EXPECT_EQ(42, config->getInt("APPLICATION/SERVICES/fresh", 0));
}

TEST_F(ConfigurationObjectTest, Conversions) {
  EXPECT_FALSE(config->getBool("APPLICATION/SERVICES/vsAuth", true));
  // "maybe" is neither a yes nor a no, so the default comes back; asking with both defaults proves
  // it.
  EXPECT_TRUE(config->getBool("APPLICATION/SERVICES/geo", true));
  EXPECT_FALSE(config->getBool("APPLICATION/SERVICES/geo", false));
  EXPECT_TRUE(config->getBool("APPLICATION/SERVICES/on", false));
  EXPECT_TRUE(config->getBool("APPLICATION/SERVICES/missing", true));
  EXPECT_EQ(12, config->getInt("APPLICATION/SERVICES/num", 5));
  // The default is used only when the path is missing. Text without leading digits gives 0, and
  // "12abc" above gives its leading number 12.
  EXPECT_EQ(0, config->getInt("APPLICATION/SERVICES/bad", 5));
  EXPECT_EQ(5, config->getInt("APPLICATION/SERVICES/missing", 5));
  // A value without a scheme is read as a sip address.
  EXPECT_EQ("sip:bob@test.local", std::string(config->getUri("APPLICATION/SERVICES/uri1", SIP::Uri()).getAddress(true).c_str()));
  EXPECT_EQ("tel", std::string(config->getUri("APPLICATION/SERVICES/uri2", SIP::Uri()).getScheme().c_str()));
  EXPECT_FALSE(config->getUri("APPLICATION/SERVICES/uri3", SIP::Uri()).getScheme() == "sip" &&
               config->getUri("APPLICATION/SERVICES/uri3", SIP::Uri()).getUser() == "bob@test.local");
  const SIP::Uri fallback("sip:d@e");
  EXPECT_EQ("sip:d@e", std::string(config->getUri("APPLICATION/SERVICES/missing", fallback).getAddress(true).c_str()));
}

TEST_F(ConfigurationObjectTest, SetDocumentReplacesAndCopies) {
  TiXmlDocument second;
  second.Parse(R"(<r><characteristic type="A"><parm name="p" value="1"/></characteristic></r>)");
  config->setDocument(second);
  // The caller's document still says "parm", so the renaming was done on the copy.
  EXPECT_STREQ("parm", second.RootElement()->FirstChildElement()->FirstChildElement()->Value());
  EXPECT_EQ(1, config->getInt("A/p", 0));
  // The first document had 12 under this path; getting the default 7 shows that it was replaced
  // and not merged.
  EXPECT_EQ(7, config->getInt("APPLICATION/SERVICES/num", 7));
  config->setDocument(TiXmlDocument());
  EXPECT_EQ(3, config->getInt("A/p", 3));
}

// No fixture is used, as loadOperatorSpecific is a static call that fills a plain structure. An
// unknown name and a null pointer give the same general values, and "carrabel" is matched in lower
// case.
TEST(OperatorSettings, BySchemeName) {
  struct Case {
    const char* scheme;
    int regEvent, http, flagA, discovery;
  } cases[] = {
      {"carrabel", 600000, 18000, 1, 0},    {"WendocDownloadable", 3600, 5000, 0, 0},
      {"Zennet", 600000, 18000, 0, 1},      {"Harnwald", 600000, 18000, 0, 2},
      {"undefined", 600000, 18000, 0, 0},   {nullptr, 600000, 18000, 0, 0},
  };
  for (const Case& c : cases) {
    // A new structure for each row keeps values of one scheme from passing as those of the next.
    SIP::OperatorSettings s;
    SIP::ClientConfigurationObject::loadOperatorSpecific(s, c.scheme);
    EXPECT_EQ(c.regEvent, s.regEventExpiry);
    EXPECT_EQ(c.http, s.httpRequestTimeout);
    EXPECT_EQ(c.flagA, s.operatorFlagA);
    EXPECT_EQ(c.discovery, s.discoveryMode);
    // These three delays are the same for all schemes in the table, so they are not columns of it.
    EXPECT_EQ(120, s.deregRetryDelay);
    EXPECT_EQ(1800, s.authFailureDelay);
    EXPECT_EQ(180, s.tlsErrorRetryDelay);
  }
}

}  // namespace
