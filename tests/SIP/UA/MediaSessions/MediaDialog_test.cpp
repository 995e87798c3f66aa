// The media-dialog base: the short addMedia form, the group-call mark and
// the direction test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/UnknownMediaSession.h"

namespace {

using namespace SIP;
using SAL::aString;

// Records every call of the full addMedia form.
class RecordingDialog : public MediaDialog {
 public:
  explicit RecordingDialog(const DialogPtr& dialog) : MediaDialog(nullptr, dialog) {}
  using MediaDialog::addMedia;

  // Takes the place of the full form, so whatever reaches it, directly or through the base's short
  // form, ends up in calls. Nothing is offered or negotiated; the attributes are only read.
  SAL::SmartPtr<MediaSession> addMedia(const aString& mediaType, const Attributes& attributes, bool secure) override {
    Call call;
    call.mediaType = mediaType.c_str();
    aString direction;
    attributes.lookup(aString("Direction"), direction);
    call.direction = direction.c_str();
    call.attributeCount = int(attributes.getCount());
    call.secure = secure;
    calls.push_back(call);
    // The index is the count of sessions made so far: 0 for the first call, 1 for the second. It
    // must be read before the push_back below.
    SAL::SmartPtr<MediaSession> session = UnknownMediaSession::create(this, int32_t(made.size()));
    made.push_back(session);
    return session;
  }

  struct Call {
    std::string mediaType;
    std::string direction;
    int attributeCount = 0;
    bool secure = false;
  };
  std::vector<Call> calls;
  std::vector<SAL::SmartPtr<MediaSession>> made;

  // The sessions hold their dialog: quit lets them go.
  void releaseSessions() {
    // Quit has to come before the clear: dropping our pointers alone would leave session and
    // dialog holding each other.
    for (auto& session : made) session->quit();
    made.clear();
  }
};

SAL::SmartPtr<RecordingDialog> makeDialog(const DialogPtr& sipDialog) {
  SAL::SmartPtr<RecordingDialog> dialog;
  dialog.attach(new RecordingDialog(sipDialog));
  return dialog;
}

// The incoming flag is the one thing that differs between two dialogs made here, so a different
// answer from isIncoming can come from nothing else.
DialogPtr makeSipDialog(bool incoming) {
  SAL::SmartPtr<SIPStackIdentity> identity;
  identity.attach(new SIPStackIdentityImpl(SipUri("sip:alice@example.com")));
  return SIPDialog::create(identity, nullptr, incoming, "call-1", SipUri("sip:bob@example.com;tag=b1"),
                           SipUri("sip:alice@example.com"), SipUri("sip:bob@10.0.0.2"), 1, 1, nullptr,
                           SIPDialog::dialogEarly);
}

TEST(MediaDialog, ShortAddMediaAsksForSecuredMedia) {
  SAL::SmartPtr<RecordingDialog> dialog = makeDialog(nullptr);
  MediaDialog::Attributes attributes(17);
  attributes["Direction"] = "sendonly";
  // The call goes through the base type, as the application would make it: the short form runs in
  // MediaDialog and comes back to the recorder by virtual dispatch.
  MediaDialog& base = *dialog;
  SAL::SmartPtr<MediaSession> session = base.addMedia("video", attributes);
  ASSERT_EQ(dialog->calls.size(), 1u);
  EXPECT_EQ(dialog->calls[0].mediaType, "video");
  EXPECT_EQ(dialog->calls[0].direction, "sendonly");
  // Still one attribute: the short form hands the caller's set on without adding to it.
  EXPECT_EQ(dialog->calls[0].attributeCount, 1);
  EXPECT_TRUE(dialog->calls[0].secure);
  // The caller gets the session the full form made.
  EXPECT_EQ(session.get(), dialog->made[0].get());

  // The full form passes the flag as given.
  base.addMedia("audio", attributes, false);
  ASSERT_EQ(dialog->calls.size(), 2u);
  EXPECT_FALSE(dialog->calls[1].secure);
  dialog->releaseSessions();
}

TEST(MediaDialog, GroupCallMarkSetsTheConferenceEvent) {
  SAL::SmartPtr<RecordingDialog> dialog = makeDialog(nullptr);
  EXPECT_FALSE(dialog->isGroupCall());
  EXPECT_TRUE(dialog->getEventHeader().isEmpty());
  // Clearing a mark that was never set must not bring in an event header.
  dialog->setIsGroupCall(false);
  EXPECT_FALSE(dialog->isGroupCall());
  EXPECT_TRUE(dialog->getEventHeader().isEmpty());
  dialog->setIsGroupCall(true);
  EXPECT_TRUE(dialog->isGroupCall());
  EXPECT_EQ(dialog->getEventHeader(), "Conference");
  // After the mark is taken back only the flag is checked, not what the event header then holds.
  dialog->setIsGroupCall(false);
  EXPECT_FALSE(dialog->isGroupCall());
}

// A media dialog can exist before its SIP dialog does. It then counts as outgoing, so the null
// case must answer false rather than reach through the pointer.
TEST(MediaDialog, IncomingOnlyWithAnIncomingSipDialog) {
  struct Case {
    const char* name;
    DialogPtr sipDialog;
    bool incoming;
  } cases[] = {
      {"no SIP dialog yet", nullptr, false},
      {"incoming SIP dialog", makeSipDialog(true), true},
      {"outgoing SIP dialog", makeSipDialog(false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SAL::SmartPtr<RecordingDialog> dialog = makeDialog(c.sipDialog);
    EXPECT_EQ(dialog->getDialog().get(), c.sipDialog.get());
    EXPECT_EQ(dialog->isIncoming(), c.incoming);
    // Each round ends its own dialog before the next one is made.
    dialog->quit();
  }
}

}  // namespace
