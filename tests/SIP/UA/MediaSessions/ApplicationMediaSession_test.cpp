// The application media session in media dialogs on the virtual clock: the
// line is mirrored, declined with port 0 and never starts media.
#include "SIP/UA/MediaSessions/ApplicationMediaSession.h"

#include <string>

#include "tests/SIP/UA/MediaSessions/MediaDialogFixture.h"

namespace mediatest {
namespace {

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }
std::string bodyOf(const MessagePtr& message) { return message ? message->getDecodedBody().c_str() : ""; }

// The part of an SDP body from its "m=<media>" line to the next m= line.
std::string section(const std::string& body, const std::string& media) {
  const size_t at = body.find("m=" + media);
  if (at == std::string::npos) return "";
  const size_t end = body.find("\r\nm=", at);
  return body.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
}

class ApplicationLines : public MediaDialogFixture {
 protected:
  void SetUp() override {
    MediaDialogFixture::SetUp();
    m_app.attach(new SIP::ApplicationMediaSessionMaker);
    m_manager->setMediaSessionMaker("application", m_app.get());
  }
  SAL::SmartPtr<MediaDialog> call(const std::string& callId, const std::string& offer) {
    inject(request("INVITE", callId, 1, "", offer));
    return m_handler->dialogs.empty() ? SAL::SmartPtr<MediaDialog>() : m_handler->dialogs.back();
  }
  SAL::SmartPtr<SIP::ApplicationMediaSessionMaker> m_app;

  void check(int appMedia = 1) {
    SAL::ConfigurationStore::setInt("MediaDialog.AppMedia", appMedia);
    const std::string callId = "app-" + std::to_string(appMedia);
    SAL::SmartPtr<MediaDialog> dialog =
        call(callId, sdp("1", {"m=audio 5004 RTP/AVP 0", "m=application 5000 RTP/AVP 100", "a=sendonly"}));
    ASSERT_TRUE(dialog) << lastText("SIP/2.0");
    SIP::MediaSessionPtr app = dialog->getMedia(1);
    ASSERT_TRUE(app);
    EXPECT_EQ(std::string(app->getMediaType().c_str()), appMedia ? "application" : "unknown");
    dialog->acceptPendingChange();
    const std::string line = section(bodyOf(last("SIP/2.0 200")), "application");
    EXPECT_TRUE(contains(line, "m=application 0 RTP/AVP 100")) << line;
    if (appMedia) EXPECT_TRUE(contains(line, "a=recvonly")) << line;
    inject(request("ACK", callId, 1, localTag(callId), ""));
    if (appMedia) {
      // The same line again in a re-offer: no change, so the dialog answers
      // at once and stays active.
      const int answered = count("SIP/2.0 200");
      inject(request("INVITE", callId, 2, localTag(callId),
                     sdp("2", {"m=audio 5004 RTP/AVP 0", "m=application 5000 RTP/AVP 100", "a=sendonly"})));
      EXPECT_EQ(count("SIP/2.0 200"), answered + 1);
      EXPECT_EQ(dialog->getSDPState(), MediaDialog::SDPStateActive);
      EXPECT_TRUE(contains(section(bodyOf(last("SIP/2.0 200")), "application"), "m=application 0 RTP/AVP 100"));
      inject(request("ACK", callId, 2, localTag(callId), ""));
    }
  }
};

TEST_F(ApplicationLines, MirroredAndDeclinedWhenEnabled) { check(1); }

TEST_F(ApplicationLines, NoSessionWhenDisabled) {
  // Without "MediaDialog.AppMedia" the maker leaves the line to the
  // dialog's unknown media.
  SAL::SmartPtr<MediaDialog> dialog;
  m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
  SDP offer;
  ASSERT_TRUE(offer.Parse(sdp("1", {"m=application 5000 RTP/AVP 100", "a=sendonly"}).c_str()));
  SAL::Map<aString, aString> none;
  EXPECT_FALSE(m_app->makeMediaSession(dialog.get(), "application", 0, &offer.getMediaAt(0), none, false));
  SAL::ConfigurationStore::setInt("MediaDialog.AppMedia", 1);
  EXPECT_FALSE(m_app->makeMediaSession(dialog.get(), "video", 0, &offer.getMediaAt(0), none, false));
  SIP::MediaSessionPtr app = m_app->makeMediaSession(dialog.get(), "application", 0, &offer.getMediaAt(0), none, false);
  ASSERT_TRUE(app);
  // Its offer mirrors the line: same format, the direction turned round.
  EXPECT_TRUE(app->getLocalSDPOffer().isRecvOnly());
  EXPECT_EQ(app->getLocalSDPOffer().indexOfFormat(100), 0);
  app->quit();
  dialog->quit();
}


}  // namespace
}  // namespace mediatest
