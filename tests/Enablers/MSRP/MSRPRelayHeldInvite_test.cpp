// An INVITE held for the relay's path whose chat media is torn down before
// the relay answers: the session lets the INVITE go with the transport, and
// so the SIP dialog the INVITE is bound to.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "MsrpChatTestSupport.h"

namespace {

using namespace SIP;

class MsrpRelayHeldInvite : public msrptest::ChatFixture {};

TEST_F(MsrpRelayHeldInvite, TearingTheMediaDownLetsTheHeldInviteGo) {
  // A relay that reads the AUTH and never answers: the path never comes.
  uint16_t port = 0;
  const int listener = keep(testsupport::loopbackListen(port));
  ASSERT_GE(listener, 0);
  SAL::ConfigurationStore::setInt("MSRP.Relay.Enable", 1);
  SAL::ConfigurationStore::setString("MSRP.Relay.URI", ("msrp://127.0.0.1:" + std::to_string(port) + ";tcp").c_str());
  End& alice = makeEnd("alice");
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&waiting, 1, 10000));
  const int relay = keep(::accept(listener, nullptr, nullptr));
  ASSERT_GE(relay, 0);
  const std::string auth = msrptest::readUntil(relay, "$\r\n");
  ASSERT_NE(std::string::npos, auth.find(" AUTH\r\n")) << auth;

  // The owner's way: the offer made, then sent.
  MSRPMediaDialog* dialog = dynamic_cast<MSRPMediaDialog*>(alice.dialog.get());
  ASSERT_TRUE(dialog);
  dialog->addMediaSession(MediaSessionPtr(alice.session.get()));
  MessagePtr invite(nullptr);
  dialog->sendOffer(&invite);
  ASSERT_TRUE(invite);
  ASSERT_TRUE(invite->getDialog());
  const int32_t before = invite.get()->getRefCount();
  dialog->sendInvite(invite);
  // Not sent: the session holds it for the path.
  EXPECT_EQ(MediaDialog::SDPStateOfferPending, dialog->getSDPState());
  ASSERT_EQ(before + 1, invite.get()->getRefCount());

  // The offer withdrawn before the relay answered: the chat's media and
  // transport go, the media dialog stays.
  dialog->resetOffer();
  EXPECT_FALSE(alice->getTransport());
  EXPECT_EQ(before, invite.get()->getRefCount()) << "the torn-down session still holds the INVITE and its dialog";
}

}  // namespace
