// The CPM file and chat sessions, the incoming factories the CPM enablers
// register (INVITEs from sipp on a real stack) and the CPM one-to-one chat
// service.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Enablers/MSRP/MsrpSessionTestSupport.h"
#include "Enablers/MSRP/MsrpSippFixture.h"
#include "Enablers/RCS/impl/cpm/CpmSessions.h"
#include "support/TempDir.h"

namespace {

using namespace SIP;
using SAL::aString;
using testsupport::ExternalProgram;

// The quoted URN is percent-escaped (%3A for a colon), and the three tags differ only in the last
// part of the name. The tests put "*;" before a tag to form an Accept-Contact value and a bare ";"
// to form a Contact feature tag.
const char kFileTag[] = "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.filetransfer\"";
const char kSessionTag[] = "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.session\"";
const char kLargeTag[] = "+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.largemsg\"";

// The cast matters because toupper is undefined for a negative char. The whole tag changes, the
// parameter name as well as the quoted URN.
std::string upper(std::string text) {
  for (char& c : text) c = char(toupper(static_cast<unsigned char>(c)));
  return text;
}

// One offered message line of the direction, with more attribute lines.
std::string messageSdp(const char* direction, const char* types, const char* more) {
  // [local_ip] is a sipp keyword, filled in when the INVITE is sent. The direction is the
  // offerer's, so "sendonly" means that this side receives. `more` comes after the last attribute,
  // so it must be empty or whole lines, each with its newline.
  return std::string("v=0\no=bob 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
                     "m=message 7777 TCP/MSRP *\na=accept-types:") +
         types + "\na=path:msrp://[local_ip]:7777/cpmpeer1;tcp\na=setup:active\na=" + direction + "\n" + more;
}

enum class Made { Chat, CpmChat, File, CpmFile, CpmLarge };

// Lets a failed comparison print the kind of session instead of a number.
const char* name(Made made) {
  switch (made) {
    case Made::Chat: return "chat";
    case Made::CpmChat: return "CPM chat";
    case Made::File: return "file";
    case Made::CpmFile: return "CPM file";
    case Made::CpmLarge: return "CPM large";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "";
}

// A cast to a base class succeeds too, so the CPM types are tried before MSRPFileSession. Chat is
// what remains when no cast succeeds, and a null session would also end there; callers check for
// null first.
Made kindOf(MediaSession* session) {
  if (dynamic_cast<CpmChatSession*>(session)) return Made::CpmChat;
  if (dynamic_cast<CpmFileSession*>(session)) return Made::CpmFile;
  if (dynamic_cast<CpmLargeSession*>(session)) return Made::CpmLarge;
  if (dynamic_cast<MSRPFileSession*>(session)) return Made::File;
  return Made::Chat;
}

class CpmFactories : public msrptest::SippManagerFixture {
 protected:
  void SetUp() override {
    // The base fixture comes first because the lines below need its m_manager.
    msrptest::SippManagerFixture::SetUp();
    // As the enablers do when they are made.
    m_chat = SAL::adopt(new RCS::CpmChatImpl(m_manager.get()));
    m_manager->registerSessionFactory(&createCpmFileSessionForOffer);
    m_manager->registerSessionFactory(&CpmLargeSession::createLargeSessionForOffer);
  }
  void TearDown() override {
    // Released before the base fixture goes down, since it was built on the raw pointer of
    // m_manager.
    m_chat.clear();
    msrptest::SippManagerFixture::TearDown();
  }
  SAL::SmartPtr<RCS::CpmChatImpl> m_chat;
};

TEST_F(CpmFactories, IncomingInvitesGetTheSessionOfTheirServiceTag) {
  const std::string selector = "a=file-selector:name:\"a.jpg\" type:image/jpeg size:10\n";
  const std::string largeSelector = "a=accept-wrapped-types:*\na=file-selector:size:10\n";
  // Each row pairs an INVITE with the session it must produce. The tag alone does not decide: the
  // file tag gives CpmFile on a sendonly line, but File on recvonly and Chat on sendrecv. A tag
  // that stands only in the second Accept-Contact value does not count.
  struct Case {
    const char* what;
    std::string headers;
    std::string sdp;
    Made made;
  } cases[] = {
      {"chat tag", std::string("Accept-Contact: *;") + kSessionTag + "\n",
       messageSdp("sendrecv", "message/cpim", ""), Made::CpmChat},
      {"chat tag in upper case", "Accept-Contact: *;" + upper(kSessionTag) + "\n",
       messageSdp("sendrecv", "message/cpim", ""), Made::CpmChat},
      {"chat tag only in the second value",
       std::string("Accept-Contact: *;+g.oma.sip-im\nAccept-Contact: *;") + kSessionTag + "\n",
       messageSdp("sendrecv", "message/cpim", ""), Made::Chat},
      {"chat tag on a sendonly line", std::string("Accept-Contact: *;") + kSessionTag + "\n",
       messageSdp("sendonly", "image/jpeg", selector.c_str()), Made::File},
      {"no Accept-Contact", "", messageSdp("sendrecv", "message/cpim", ""), Made::Chat},
      {"file tag", std::string("Accept-Contact: *;") + kFileTag + "\n",
       messageSdp("sendonly", "image/jpeg", selector.c_str()), Made::CpmFile},
      {"file tag on a recvonly line", std::string("Accept-Contact: *;") + kFileTag + "\n",
       messageSdp("recvonly", "image/jpeg", selector.c_str()), Made::File},
      {"file tag on a sendrecv line", std::string("Accept-Contact: *;") + kFileTag + "\n",
       messageSdp("sendrecv", "message/cpim", ""), Made::Chat},
      {"large tag", std::string("Accept-Contact: *;") + kLargeTag + "\n",
       messageSdp("sendonly", "message/cpim", largeSelector.c_str()), Made::CpmLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExternalProgram sipp;
    // The scenario gets the same 486 that the test rejects with below, and the row's headers go
    // into its INVITE.
    ASSERT_NE(0, startSipp(sipp, msrptest::invite("bob", c.sdp, 180, false, 486, false, c.headers)))
        << sipp.describe();
    SAL::SmartPtr<MediaDialog> dialog = m_services->waitDialog();
    ASSERT_TRUE(dialog);
    ASSERT_EQ(1, dialog->getMediaCount());
    MediaSessionPtr session = dialog->getMedia(0);
    ASSERT_TRUE(session);
    EXPECT_STREQ(name(c.made), name(kindOf(session.get())));
    // The comparison is case-sensitive and also covers the upper-case row, so the session must
    // carry the tag in its own spelling and not as the INVITE wrote it.
    if (c.made == Made::CpmChat)
      EXPECT_EQ(std::string("*;") + kSessionTag, session->getAcceptContact().c_str());
    if (c.made == Made::CpmFile) {
      // Offered sendonly: received here.
      EXPECT_TRUE(session->getLocalSDPAnswer().isRecvOnly());
      EXPECT_EQ("MSRPFileSession",
                std::string(dynamic_cast<MSRPMediaSession*>(session.get())->getSessionClassName().c_str()));
    }
    // The rejection has to go out before finish, which collects sipp's exit code; 0 means that the
    // scenario ran to its end.
    dialog->rejectPendingChange(486, nullptr);
    int code = 0;
    const std::string log = finish(sipp, &code);
    EXPECT_EQ(0, code) << log;
    m_services->quitAll();
  }
}

TEST_F(CpmFactories, CpmChatServiceTakesItsTagAndEquipsNewDialogs) {
  // Both methods, any case.
  EXPECT_TRUE(m_manager->checkAcceptContact(aString((std::string("*;") + kSessionTag).c_str()), Method::INVITE));
  // Here the tag stands without the leading "*;" and must still be recognised.
  EXPECT_TRUE(m_manager->checkAcceptContact(aString(upper(kSessionTag).c_str()), Method::REFER));
  EXPECT_FALSE(m_manager->checkAcceptContact(aString(kFileTag), Method::INVITE));

  SAL::ConfigurationStore::setInt("autAccept", 0);
  SAL::ConfigurationStore::setInt("RCS.IM_SESSION_START", 1);
  // The mode is not simply the stored number: 1 with autAccept at 0 reads as 3.
  EXPECT_EQ(3, m_chat->getSessionStartMode());

  SAL::SmartPtr<MediaDialog> made;
  m_manager->createDialog(made, SipUri("sip:bob@example.com"), false);
  // A borrowed pointer; `made` keeps the dialog alive.
  MSRPMediaDialog* dialog = dynamic_cast<MSRPMediaDialog*>(made.get());
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(m_chat->addChatMedia(dialog));
  // A second call adds another session instead of reusing the first, so the media indexes checked
  // below are 0 and 1.
  ASSERT_TRUE(m_chat->addChatMedia(dialog));
  ASSERT_EQ(2, dialog->getMediaCount());
  for (int i = 0; i < 2; ++i) {
    MediaSessionPtr session = dialog->getMedia(i);
    ASSERT_TRUE(dynamic_cast<CpmChatSession*>(session.get()));
    EXPECT_EQ(i, session->getMediaIndex());
    EXPECT_EQ("MSRPChatSession",
              std::string(dynamic_cast<MSRPMediaSession*>(session.get())->getSessionClassName().c_str()));
    EXPECT_EQ(std::string("*;") + kSessionTag, session->getAcceptContact().c_str());
    EXPECT_EQ("message/cpim application/im-iscomposing+xml",
              msrptest::attribute(session->getLocalSDPOffer(), "accept-types"));
  }
  EXPECT_FALSE(m_chat->addChatMedia(nullptr));
  made->quit();
}

TEST_F(CpmFactories, OutgoingCpmFileCarriesTheFileTransferTagWhateverTheDisposition) {
  testsupport::TempDir files("cpm-file");
  const std::string path = files.file("photo.jpg");
  // The temporary stream closes at the end of this statement, so all 52000 bytes are on disk
  // before a session reads the size.
  std::ofstream(path) << std::string(52000, 'x');
  // Without the cast the list would mix const char* and nullptr_t, and its element type could not
  // be deduced.
  for (const char* disposition : {"render", "attachment", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(disposition ? disposition : "none");
    SAL::SmartPtr<MediaDialog> dialog;
    m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
    CpmFileSessionPtr file;
    CpmFileSession::create(file, dialog.get(), 0, path.c_str(), disposition);
    ASSERT_TRUE(file);
    EXPECT_EQ(std::string("*;") + kFileTag, file->getAcceptContact().c_str());
    EXPECT_EQ(std::string(";") + kFileTag, file->getContactFeatureTag(true).c_str());
    EXPECT_EQ(std::string(";") + kFileTag, file->getContactFeatureTag(false).c_str());
    EXPECT_EQ(1, file->generateOffer(0));
    const SDPMediaDescription& offer = file->getLocalSDPOffer();
    EXPECT_TRUE(offer.isSendOnly());
    // The content is only the letter x, so image/jpeg cannot come from the bytes; the size is the
    // length written above.
    EXPECT_EQ("name:\"photo.jpg\" type:image/jpeg size:52000", msrptest::attribute(offer, "file-selector"));
    // A null disposition must be offered as "attachment"; the other two go out as given.
    EXPECT_EQ(disposition ? disposition : "attachment", msrptest::attribute(offer, "file-disposition"));
    file->quit();
    dialog->quit();
  }
  // Without a path the session offers no file-selector.
  SAL::SmartPtr<MediaDialog> dialog;
  m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
  CpmFileSessionPtr empty;
  CpmFileSession::create(empty, dialog.get(), 0, nullptr, nullptr);
  EXPECT_EQ("<none>", msrptest::attribute(empty->getLocalSDPOffer(), "file-selector"));
  empty->quit();
  dialog->quit();
}

}  // namespace
