// The MSRP dialog manager without a peer: Accept-Contact tags per method,
// the ringing code, group sessions towards the conference factory, the MSRP
// scheme, and the TLS client certificate kept in the data root.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <ctime>

#include <regex>
#include <string>

#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "MsrpChatTestSupport.h"
#include "SAL/OS/File.h"
#include "support/LogCapture.h"

namespace {

using namespace SIP;
using SAL::aString;

// Runs a real dialog manager through its public calls and reads the outcome from its getters, its
// log and the files it writes. Most tests set keys in the ConfigurationStore between calls, so the
// order of set and call decides what is tested. Certificates work through the disk: a manager
// loads or makes its certificate when it is created, and createTransport may renew it later, so a
// stored certificate must be in place before makeEnd. Dialogs that tests create go into m_dialogs
// for the teardown to quit.
class MsrpManager : public msrptest::ChatFixture {
 protected:
  // gtest calls this after a failed ASSERT too, so a dialog already pushed is quit even when the
  // test body returned early. Dialogs go before the base fixture is torn down.
  void TearDown() override {
    for (SAL::SmartPtr<MSRPMediaDialog>& dialog : m_dialogs) dialog->quit();
    m_dialogs.clear();
    msrptest::ChatFixture::TearDown();
  }
  // Keeps each group dialog alive until the teardown, also when the test reuses its local pointer
  // for the next one.
  std::vector<SAL::SmartPtr<MSRPMediaDialog>> m_dialogs;
};

// A tag counts only for the methods it belongs to: the sip-im tag passes for REFER and INVITE but
// not MESSAGE, the registered one for MESSAGE but not INVITE. Letter case and a further
// ";explicit" do not matter, and an empty value is refused.
TEST_F(MsrpManager, AcceptContactTagsPerMethod) {
  End& end = makeEnd("alice");
  end.manager->registerFeatureTag("+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcs.fthttp\"",
                                  Method::MESSAGE);
  struct Case {
    const char* value;
    int32_t method;
    bool taken;
  } cases[] = {
      {"*;+g.oma.sip-im", Method::REFER, true},
      {"*;+G.OMA.SIP-IM;explicit", Method::INVITE, true},
      {"*;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\"", Method::REFER, false},
      {"", Method::REFER, false},
      {"*;+g.oma.sip-im", Method::MESSAGE, false},
      {"*;+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcs.fthttp\"", Method::MESSAGE, true},
      {"*;+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcs.fthttp\"", Method::INVITE, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.taken, end.manager->checkAcceptContact(aString(c.value), c.method)) << c.value << " " << c.method;
  // The tag registered for MESSAGE does not enter the value the manager itself sends out.
  EXPECT_EQ("*;+g.oma.sip-im", std::string(end.manager->getAcceptContact().c_str()));
}

// A configured code is used when it is 183 or 189; 100, 179 and 200 fall back to 180, as does an
// unset key.
TEST_F(MsrpManager, RingingCodes) {
  End& end = makeEnd("alice");
  struct Case {
    const char* configured;  // nullptr: unset
    int32_t code;
  } cases[] = {{nullptr, 180}, {"183", 183}, {"189", 189}, {"200", 180}, {"100", 180}, {"179", 180}};
  for (const Case& c : cases) {
    if (c.configured)
      SAL::ConfigurationStore::setString("MSRPMediaDialog.RingingStatusCode", c.configured);
    else
      SAL::ConfigurationStore::remove("MSRPMediaDialog.RingingStatusCode");
    EXPECT_EQ(c.code, end.manager->msrpRingingCode(end.dialog.get())) << (c.configured ? c.configured : "unset");
  }
}

TEST_F(MsrpManager, GroupSessionsTowardsTheConferenceFactory) {
  testsupport::LogCapture log("sip.media.msrpdialog.manager");
  End& end = makeEnd("alice");
  SAL::Array<Uri> recipients;
  recipients.add(SipUri("sip:bob@example.com"));
  recipients.add(SipUri("sip:carol@example.com"));

  // No built-in factory.
  EXPECT_FALSE(end.manager->createGroupSession(recipients, "hi", nullptr));
  EXPECT_TRUE(log->contains(SAL::LOG_ERROR, "No conference factory"));

  // The <ID> part is replaced by digits. The regex must match the whole user part, so a
  // placeholder left in it fails the test.
  SAL::ConfigurationStore::setString("MSRP.ConferenceFactoryUri", "sip:Conference-<ID>@conf.example.com");
  // With nullptr as the last argument the manager makes up a Contribution-ID, six letters or
  // digits.
  SAL::SmartPtr<MSRPMediaDialog> dialog = end.manager->createGroupSession(recipients, "hi", nullptr);
  ASSERT_TRUE(dialog);
  m_dialogs.push_back(dialog);
  EXPECT_TRUE(dialog->isGroupCall());
  EXPECT_EQ("hi", std::string(dialog->getSubject().c_str()));
  EXPECT_EQ(2, dialog->getInvitedUsers().size());
  EXPECT_TRUE(std::regex_match(std::string(dialog->getRemoteUri().getUser().c_str()), std::regex("Conference-[0-9]+")))
      << dialog->getRemoteUri().getUser().c_str();
  SAL::Array<aString> contribution;
  dialog->getExtraHeader("Contribution-ID", contribution);
  ASSERT_EQ(1, contribution.size());
  EXPECT_TRUE(std::regex_match(std::string(contribution[0].c_str()), std::regex("[a-zA-Z0-9]{6}")))
      << contribution[0].c_str();
  EXPECT_TRUE(log.contains("2 recipients: [bob, carol]"));

  // A provisioned factory wins; a given Contribution-ID is kept.
  SAL::ConfigurationStore::setString("im_conf_factory_uri", "sip:factory@ims.example.net");
  // MSRP.ConferenceFactoryUri is still set here, so the user part "factory" shows which key takes
  // precedence. A null subject becomes an empty one.
  dialog = end.manager->createGroupSession(recipients, nullptr, "given-id");
  ASSERT_TRUE(dialog);
  m_dialogs.push_back(dialog);
  EXPECT_EQ("factory", std::string(dialog->getRemoteUri().getUser().c_str()));
  EXPECT_TRUE(dialog->getSubject().isEmpty());
  // Emptied so that the size check below counts this dialog's header alone.
  contribution.removeAll();
  dialog->getExtraHeader("Contribution-ID", contribution);
  ASSERT_EQ(1, contribution.size());
  EXPECT_EQ("given-id", std::string(contribution[0].c_str()));
}

// A chat or group session started while the manager quits (a sign-out) is
// not kept in its list: the dialog holds its manager, and the two would hold
// each other.
TEST_F(MsrpManager, DialogCreatedAfterQuitIsNotKept) {
  End& end = makeEnd("alice");
  end.manager->quit();
  SAL::SmartPtr<MediaDialog> dialog;
  // A dialog is still handed out after the quit; only the manager's list stays empty. The test
  // therefore quits it itself.
  end.manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(0, end.manager->getDialogCount());
  dialog->quit();
}

TEST_F(MsrpManager, SchemeOfTheTransports) {
  End& end = makeEnd("alice");
  struct Case {
    const char* mode;  // nullptr: unset
    const char* scheme;
  } cases[] = {{nullptr, "msrp"}, {"0", "msrp"}, {"1", "msrps"}, {"2", "msrp"}};  // the stack runs UDP
  // The unset case has to stay first: the loop never removes the key once a mode was set.
  for (const Case& c : cases) {
    if (c.mode) SAL::ConfigurationStore::setString("MediaDialog.MSRPoTLS", c.mode);
    EXPECT_EQ(c.scheme, std::string(end.manager->getMsrpScheme().c_str())) << (c.mode ? c.mode : "unset");
  }
}

TEST_F(MsrpManager, ClientCertificateKeptAndRenewed) {
  End& first = makeEnd("alice");
  // File names are appended directly, so the folder string must bring its own trailing separator.
  const std::string folder = SAL::File::getAppCacheFolderUTF8().c_str();
  struct stat key {};
  ASSERT_EQ(0, ::stat((folder + "client.pem").c_str(), &key));
  // The mask drops the file type bits from st_mode; what is left must be read and write for the
  // owner alone, as this file holds the private key.
  EXPECT_EQ(0600u, key.st_mode & 0777u);
  struct stat cert {};
  ASSERT_EQ(0, ::stat((folder + "client.cert").c_str(), &cert));
  const SAL::SelfSignedCert made = first.manager->getClientCertificate();
  ASSERT_TRUE(made.hasCertificate());

  // A second manager loads the same certificate.
  End& second = makeEnd("bob");
  EXPECT_EQ(made.fingerprint(), second.manager->getClientCertificate().fingerprint());

  // Renewal only for msrps transports, and only near expiry (a fresh
  // certificate lives a week).
  SAL::ConfigurationStore::setString("MediaDialog.MSRPoTLS", "1");
  msrptest::SessionEvents events;
  SAL::SmartPtr<MSRPMediaSessionTransport> transport = second.manager->createTransport(&events);
  ASSERT_TRUE(transport);
  // The transport was given the address of a local, so the handler is detached before the
  // transport is torn down.
  transport->clearHandler();
  transport->teardown();
  EXPECT_EQ(made.fingerprint(), second.manager->getClientCertificate().fingerprint());
}

// A certificate of ours whose validity ends `seconds` from now, stored where
// the managers look for it.
void storeCertificateEndingIn(long seconds, SAL::SelfSignedCert& out) {
  // ASSERT macros return without a value and so need a void function, which is why the certificate
  // comes back through a parameter.
  ASSERT_TRUE(out.generate());
  time_t now = time(nullptr);
  // Starting an hour ago keeps the start before the end even when seconds is negative: with -10
  // the validity ran from 3600 to 10 seconds ago.
  ASSERT_TRUE(X509_time_adj_ex(X509_getm_notBefore(out.getCertificate()), 0, -3600, &now));
  ASSERT_TRUE(X509_time_adj_ex(X509_getm_notAfter(out.getCertificate()), 0, seconds, &now));
  // The dates are part of what is signed, so the certificate is signed again after changing them.
  // X509_sign returns the signature's size, or 0 on failure.
  ASSERT_GT(X509_sign(out.getCertificate(), out.getKey(), EVP_sha256()), 0);
  const std::string folder = SAL::File::getAppCacheFolderUTF8().c_str();
  ASSERT_TRUE(out.saveToFiles((folder + "client.cert").c_str(), (folder + "client.pem").c_str()));
}

TEST_F(MsrpManager, ClientCertificateNearExpiryOrExpired) {
  testsupport::LogCapture log("sip.media.msrpdialog.manager");
  // Expiring in 200 seconds: loaded as it is, replaced by the next msrps
  // transport (and only by one of those).
  SAL::SelfSignedCert shortLived;
  // Must come before makeEnd, which loads the files.
  storeCertificateEndingIn(200, shortLived);
  End& end = makeEnd("alice");
  EXPECT_TRUE(log.contains("Loaded client certificate"));
  EXPECT_EQ(shortLived.fingerprint(), end.manager->getClientCertificate().fingerprint());
  msrptest::SessionEvents events;
  SAL::SmartPtr<MSRPMediaSessionTransport> plain = end.manager->createTransport(&events);
  ASSERT_TRUE(plain);
  plain->clearHandler();
  plain->teardown();
  EXPECT_EQ(shortLived.fingerprint(), end.manager->getClientCertificate().fingerprint());
  SAL::ConfigurationStore::setString("MediaDialog.MSRPoTLS", "1");
  // The mode is now msrps and 200 seconds of validity are left, so making this transport replaces
  // the certificate.
  SAL::SmartPtr<MSRPMediaSessionTransport> secure = end.manager->createTransport(&events);
  ASSERT_TRUE(secure);
  secure->clearHandler();
  secure->teardown();
  const SAL::SelfSignedCert renewed = end.manager->getClientCertificate();
  EXPECT_NE(shortLived.fingerprint(), renewed.fingerprint());
  // A margin of 300 seconds would still catch the old certificate with its 200, but not a fresh
  // one with a week, 604800 seconds.
  EXPECT_FALSE(renewed.needsRenewal(300));
  // The files hold the new one.
  EXPECT_EQ(renewed.fingerprint(), makeEnd("bob").manager->getClientCertificate().fingerprint());

  // Already expired: replaced when the manager is made.
  SAL::SelfSignedCert expired;
  storeCertificateEndingIn(-10, expired);
  // Forgets the messages so far, so the one expected below can only come from the manager made
  // next.
  log.reset();
  End& late = makeEnd("carol");
  EXPECT_TRUE(log.contains("Certificate was invalid or expired - creating a new client certificate"));
  EXPECT_NE(expired.fingerprint(), late.manager->getClientCertificate().fingerprint());
  EXPECT_FALSE(late.manager->getClientCertificate().needsRenewal(300));
}

}  // namespace
