// The chat service: how incoming sessions start, and the chat media it gives
// a new outgoing MSRP dialog.
#include <gtest/gtest.h>

#include <string>

#include "Enablers/MSRP/MsrpChatTestSupport.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "Enablers/RCS/impl/cpm/CpmSessions.h"

namespace {

using namespace SIP;
using SAL::aString;

class ChatService : public msrptest::ChatFixture {};

TEST_F(ChatService, SessionStartMode) {
  End& end = makeEnd("alice");
  SAL::SmartPtr<RCS::ChatImpl> chat = SAL::adopt(new RCS::ChatImpl(end.manager.get()));
  EXPECT_EQ(end.manager.get(), chat->getMsrpDialogManager().get());
  struct Case {
    const char* autAccept;  // nullptr: unset
    const char* start;      // "RCS.IM_SESSION_START", nullptr: unset
    int32_t mode;
  } cases[] = {{nullptr, nullptr, 0}, {nullptr, "2", 2}, {"1", "2", 3}, {"0", "1", 1}, {"2", nullptr, 0}};
  for (const Case& c : cases) {
    SAL::ConfigurationStore::clear();
    if (c.autAccept) SAL::ConfigurationStore::setString("autAccept", c.autAccept);
    if (c.start) SAL::ConfigurationStore::setString("RCS.IM_SESSION_START", c.start);
    EXPECT_EQ(c.mode, chat->getSessionStartMode()) << (c.autAccept ? c.autAccept : "-") << " " << (c.start ? c.start : "-");
  }
}

TEST_F(ChatService, ChatMediaOfANewDialog) {
  End& end = makeEnd("alice");
  SAL::SmartPtr<RCS::ChatImpl> chat = SAL::adopt(new RCS::ChatImpl(end.manager.get()));
  SAL::SmartPtr<MediaDialog> made;
  end.manager->createDialog(made, SipUri("sip:bob@example.com"), false);
  SAL::SmartPtr<MSRPMediaDialog> dialog(dynamic_cast<MSRPMediaDialog*>(made.get()));
  ASSERT_TRUE(dialog);
  EXPECT_FALSE(chat->addChatMedia(nullptr));
  ASSERT_TRUE(chat->addChatMedia(dialog.get()));
  ASSERT_TRUE(chat->addChatMedia(dialog.get()));
  ASSERT_EQ(2, dialog->getMediaCount());
  for (int i = 0; i < 2; ++i) {
    MediaSessionPtr media = dialog->getMedia(i);
    ASSERT_TRUE(media);
    EXPECT_EQ(i, media->getMediaIndex());
    EXPECT_EQ("message", std::string(media->getOfferSDP().getMediaType().c_str()));
    EXPECT_NE(0, media->getOfferSDP().getPort());
  }
  EXPECT_TRUE(dialog->getMSRPSession("MSRPChatSession"));
  dialog->quit();
}

// The clean-up that a new contact's state runs never drops that state, even
// when every state counts as stale (as the default timeout of 0 makes a
// state made at the turn of a second): the state the message goes through
// stays the contact's; the states made before it go.
TEST_F(ChatService, NewStateOutlivesTheCleanUpItRuns) {
  End& end = makeEnd("alice");
  SAL::SmartPtr<RCS::ChatImpl> chat = SAL::adopt(new RCS::ChatImpl(end.manager.get()));
  SAL::ConfigurationStore::setInt("Chat.Cleanup.Timeout", -1);
  const Uri bob = SipUri("sip:bob@example.com");
  const Uri carol = SipUri("sip:carol@example.com");
  SAL::SmartPtr<RCS::ChatImpl::ChatState> state = chat->getState(bob);
  ASSERT_TRUE(state);
  EXPECT_EQ(state.get(), chat->findState(bob).get());
  SAL::SmartPtr<RCS::ChatImpl::ChatState> other = chat->getState(carol);
  ASSERT_TRUE(other);
  EXPECT_EQ(other.get(), chat->findState(carol).get());
  EXPECT_FALSE(chat->findState(bob));
  chat->quit();
  SAL::ConfigurationStore::clear();
}

}  // namespace
