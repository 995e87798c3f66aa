// Group sessions on the virtual clock with a recording peer as the focus:
// the group INVITE with its resource list, the conference subscription and
// its NOTIFYs, group REFERs (one recipient or an RFC 5368 list), the REFER
// of a focus outside a dialog and the conference state of a group INVITE.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SIP/Types/ResourceList.h"
#include "tests/SIP/UA/MediaSessions/MediaDialogFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Xmllint.h"
#include "tests/support/RacingThread.h"

namespace mediatest {
namespace {

class MediaGroup : public MediaDialogFixture {
 protected:
  SAL::SmartPtr<MediaDialog> groupCall() {
    SAL::SmartPtr<MediaDialog> dialog;
    m_manager->createDialog(dialog, SipUri("sip:focus@example.com"), false);
    dialog->setIsGroupCall(true);
    dialog->setListener(m_listener.get());
    SAL::Array<Uri> users;
    for (const char* user : {"sip:ann@example.com", "sip:ben@example.com", "sip:cat@example.com"})
      users.add(SipUri(user));
    dialog->addResourceList(users);
    dialog->addMedia("audio", MediaDialog::Attributes(17));
    return dialog;
  }
  static std::string conferenceInfo(const std::string& status, const std::string& method) {
    return "<?xml version=\"1.0\"?><conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
           "entity=\"sip:focus@example.com\" state=\"full\" version=\"1\"><users>"
           "<user entity=\"sip:ann@example.com\"><endpoint><status>connected</status></endpoint></user>"
           "<user entity=\"sip:alice@example.com\" yourown=\"true\"><endpoint><status>" +
           status + "</status><disconnection-method>" + method + "</disconnection-method></endpoint></user>"
           "</users></conference-info>";
  }
};

// Gives every URI back as it is.
class SameUri : public ConferenceUriTranslator {
 public:
  Uri translateUri(const Uri& uri) override { return uri; }
};

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST_F(MediaGroup, GroupInviteCarriesTheResourceListAndSubscribesToTheConference) {
  SAL::SmartPtr<MediaDialog> dialog = groupCall();
  dialog->sendOffer();
  MessagePtr invite = last("INVITE ");
  ASSERT_TRUE(invite);
  EXPECT_GE(invite->findHeaderValue("Require", "recipient-list-invite"), 0);
  EXPECT_EQ(aString("Conference"), invite->getHeader("Event"));
  ASSERT_EQ(2, invite->getPartCount());
  SimpleMessage first, second;
  ASSERT_TRUE(invite->getPart(0, first));
  ASSERT_TRUE(invite->getPart(1, second));
  EXPECT_EQ(aString("application/sdp"), first.getContentType().getType());
  EXPECT_EQ(aString("application/resource-lists+xml"), second.getContentType().getType());
  EXPECT_EQ(aString("recipient-list"), second.getHeader("Content-Disposition"));
  const std::string list = second.getDecodedBody().c_str();
  EXPECT_TRUE(testsupport::xmllintAccepts(list)) << list;
  SAL::Array<Uri> entries;
  EXPECT_EQ(3, ResourceLists::getRecipientsFromPart(second, entries));

  // The focus answers; the dialog subscribes to the conference.
  inject(response(invite, 200, sdp("1", {"m=audio 5004 RTP/AVP 0"}), "", "f1"));
  MessagePtr subscribe = last("SUBSCRIBE ");
  ASSERT_TRUE(subscribe);
  EXPECT_EQ(aString("conference"), subscribe->getHeader("Event"));
  EXPECT_EQ(aString("application/conference-info+xml"), subscribe->getHeader("Accept"));
  inject(response(subscribe, 200, "", "Expires: 3600\r\n"));
  SAL::SmartPtr<Subscription> subscription = dialog->getConferenceSubscription();
  ASSERT_TRUE(subscription);
  EXPECT_TRUE(subscription->isPersistent());

  // Our own endpoint is disconnected: the subscription is not renewed.
  inject(inDialog(subscribe, "NOTIFY", 1, conferenceInfo("disconnected", "departed"),
                  "Event: conference\r\nSubscription-State: active;expires=3600\r\n", "application/conference-info+xml"));
  EXPECT_TRUE(m_listener->has("conference"));
  EXPECT_EQ(2, m_listener->conferenceUsers);
  EXPECT_FALSE(subscription->isPersistent());
  SAL::Array<Uri> users;
  dialog->getRemoteUsers(users);
  EXPECT_EQ(2, users.size());
}

// A conference NOTIFY is taken on the network's thread (its subscription's
// delegate had the call before the quit let go of it) and reads the call's
// URI translator while the application quits the call on its thread, which
// lets the translator go. The flags are relaxed: only the call's own locking
// may order the two sides.
TEST_F(MediaGroup, ConferenceNotifyTakenOnAnotherThreadWhileTheCallQuits) {
  SAL::SmartPtr<MediaDialog> dialog = groupCall();
  dialog->setConferenceHandler(SAL::adopt(new SameUri()).get());
  MessagePtr notify = MessagePtr::createRequest(Method::NOTIFY, SipUri("sip:alice@example.com"));
  notify->setHeader("Event", "conference");
  notify->setHeader("Content-Type", "application/conference-info+xml");
  notify->setBody(aString(conferenceInfo("connected", "").c_str()), true);
  testsupport::RacingThread network([&] {
    dialog->handleConferenceInfoNotify(notify);
  });
  dialog->quit();
  network.finish();
  EXPECT_EQ(2, dialog->getConferenceUsers().getUserCount());
}

TEST_F(MediaGroup, GroupRefersWithOneRecipientOrAList) {
  SAL::SmartPtr<MediaDialog> dialog = groupCall();
  dialog->sendOffer();
  inject(response(last("INVITE "), 200, sdp("1", {"m=audio 5004 RTP/AVP 0"}), "", "f1"));

  // One recipient with the list flag: a plain Refer-To, in a dialog of its own.
  {
    testsupport::LogCapture capture("sip.media.dialog", SAL::LOG_ALL);
    dialog->addParticipant(SipUri("sip:dan@example.com;user=phone"), 0x4);
    EXPECT_TRUE(capture->contains("Not using RFC5368 request for one recipient"));
  }
  MessagePtr refer = last("REFER ");
  ASSERT_TRUE(refer);
  EXPECT_EQ(aString("sip:dan@example.com;user=phone"), refer->getHeader("Refer-To"));
  EXPECT_EQ(aString("false"), refer->getHeader("Refer-Sub"));
  EXPECT_FALSE(refer->getCallID() == dialog->getCallID());
  // A 403 ends that REFER; a later NOTIFY in its dialog reaches nobody.
  inject(response(refer, 403, ""));
  const int notified = count("SIP/2.0 200");
  inject(inDialog(refer, "NOTIFY", 1, "SIP/2.0 200 OK\r\n", "Event: refer\r\n", "message/sipfrag"));
  EXPECT_EQ(notified, count("SIP/2.0 200"));

  // Three recipients as an RFC 5368 list, inside the session's dialog.
  SAL::ConfigurationStore::setInt("ReferTo.RFC5368", 1);
  SAL::Array<Uri> recipients;
  for (const char* user : {"sip:eve@example.com", "sip:fay@example.com", "sip:gus@example.com"})
    recipients.add(SipUri(user));
  dialog->sendGroupRefer(SipUri("sip:focus@example.com"), recipients, 0x1 | 0x20, nullptr);
  refer = last("REFER ");
  ASSERT_TRUE(refer);
  EXPECT_EQ(refer->getCallID(), dialog->getCallID());
  EXPECT_GE(refer->findHeaderValue("Require", "multiple-refer"), 0);
  EXPECT_EQ(aString("true"), refer->getHeader("Refer-Sub"));
  EXPECT_TRUE(contains(refer->getHeader("Refer-To").c_str(), "<cid:"));
  const std::string cid = refer->getHeader("Content-ID").c_str();
  EXPECT_TRUE(contains(refer->getHeader("Refer-To").c_str(), cid.substr(1, cid.size() - 2)));
  SAL::Array<Uri> entries;
  EXPECT_EQ(3, ResourceLists::getRecipientsFromPart(*refer, entries));
  // Every referred participant is remembered once, without parameters.
  dialog->setConferenceSubscription(false);
  SAL::Array<Uri> users;
  dialog->getRemoteUsers(users);
  EXPECT_EQ(4, users.size());

  // Two recipients without the list: nothing is sent.
  SAL::ConfigurationStore::setInt("ReferTo.RFC5368", 0);
  const int refers = count("REFER ");
  recipients.removeAt(0);
  dialog->sendGroupRefer(SipUri("sip:focus@example.com"), recipients, 0x1, nullptr);
  EXPECT_EQ(refers, count("REFER "));
}

// Two group REFERs in dialogs of their own, the second sent while the first
// still waits for its outcome: each ends with its own final NOTIFY (or a
// failure response) and leaves the other's dialog alone.
TEST_F(MediaGroup, OverlappingGroupRefersEndEachWithItsOwnOutcome) {
  SAL::SmartPtr<MediaDialog> dialog = groupCall();
  dialog->sendOffer();
  inject(response(last("INVITE "), 200, sdp("1", {"m=audio 5004 RTP/AVP 0"}), "", "f1"));
  auto refer = [&](const char* user) {
    SAL::Array<Uri> recipients;
    recipients.add(SipUri(user));
    dialog->sendGroupRefer(SipUri("sip:focus@example.com"), recipients, 0x20, nullptr);
    return last("REFER ");
  };
  auto sipfrag = [&](const MessagePtr& ours, int cseq, const char* status, const char* state) {
    inject(inDialog(ours, "NOTIFY", cseq, status, std::string("Event: refer\r\nSubscription-State: ") + state + "\r\n",
                    "message/sipfrag"));
  };
  struct Case {
    const char* name;
    bool firstFailsWithAResponse;  // else its final NOTIFY reports the failure
  } cases[] = {{"final NOTIFY", false}, {"failure response", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr first = refer("sip:dan@example.com");
    ASSERT_TRUE(first);
    if (!c.firstFailsWithAResponse) inject(response(first, 202, ""));
    MessagePtr second = refer("sip:eve@example.com");
    ASSERT_TRUE(second);
    ASSERT_FALSE(first->getCallID() == second->getCallID());
    inject(response(second, 202, ""));
    int answered = count("SIP/2.0 200");
    if (c.firstFailsWithAResponse) {
      inject(response(first, 403, ""));
    } else {
      sipfrag(first, 1, "SIP/2.0 486 Busy Here\r\n", "terminated;reason=noresource");
      EXPECT_EQ(++answered, count("SIP/2.0 200"));
    }
    // The second REFER goes on: its NOTIFYs are taken up to its own outcome.
    sipfrag(second, 1, "SIP/2.0 180 Ringing\r\n", "active;expires=60");
    EXPECT_EQ(++answered, count("SIP/2.0 200"));
    sipfrag(second, 2, "SIP/2.0 200 OK\r\n", "terminated;reason=noresource");
    EXPECT_EQ(++answered, count("SIP/2.0 200"));
    // Both have ended: later NOTIFYs in either dialog reach nobody.
    sipfrag(second, 3, "SIP/2.0 200 OK\r\n", "terminated;reason=noresource");
    if (!c.firstFailsWithAResponse) sipfrag(first, 2, "SIP/2.0 486 Busy Here\r\n", "terminated;reason=noresource");
    EXPECT_EQ(answered, count("SIP/2.0 200"));
  }
}

// A later group REFER is sent on the application's thread while the
// network's thread takes the failure response of an earlier one, which looks
// up which REFER the call is linked to. The flags are relaxed: only the
// call's own locking may order the two sides.
TEST_F(MediaGroup, GroupReferSentWhileAnEarlierOneFailsOnAnotherThread) {
  SAL::SmartPtr<MediaDialog> dialog = groupCall();
  dialog->sendOffer();
  inject(response(last("INVITE "), 200, sdp("1", {"m=audio 5004 RTP/AVP 0"}), "", "f1"));
  auto refer = [&](const char* user) {
    SAL::Array<Uri> recipients;
    recipients.add(SipUri(user));
    dialog->sendGroupRefer(SipUri("sip:focus@example.com"), recipients, 0x20, nullptr);
  };
  refer("sip:dan@example.com");
  MessagePtr first = last("REFER ");
  ASSERT_TRUE(first);
  DialogPtr firstDialog = m_stack->getDialogManager()->getDialog(first->getCallID());
  ASSERT_TRUE(firstDialog);
  refer("sip:eve@example.com");
  MessagePtr failure(nullptr);
  const std::string text = response(first, 403, "");
  ASSERT_TRUE(failure.parse(text.c_str(), text.size()));
  testsupport::RacingThread network([&] { dialog->handleGroupInviteReferNotify(firstDialog, failure); });
  for (const char* user : {"sip:fay@example.com", "sip:gus@example.com", "sip:hal@example.com"}) refer(user);
  network.finish();
  // The last REFER is still the call's own: its final NOTIFY is answered and
  // ends it, so a later one reaches nobody.
  MessagePtr latest = last("REFER ");
  ASSERT_TRUE(latest);
  int answered = count("SIP/2.0 200");
  inject(inDialog(latest, "NOTIFY", 1, "SIP/2.0 200 OK\r\n", "Event: refer\r\nSubscription-State: terminated\r\n",
                  "message/sipfrag"));
  EXPECT_EQ(++answered, count("SIP/2.0 200"));
  inject(inDialog(latest, "NOTIFY", 2, "SIP/2.0 200 OK\r\n", "Event: refer\r\nSubscription-State: terminated\r\n",
                  "message/sipfrag"));
  EXPECT_EQ(answered, count("SIP/2.0 200"));
}

TEST_F(MediaGroup, FocusReferOutsideADialogIsTakenOrRefused) {
  // Nobody takes it: 603 and never a 202.
  inject(request("REFER", "refer-1", 1, "", "", "Refer-To: <sip:focus@example.com;isfocus>\r\n"));
  EXPECT_TRUE(last("SIP/2.0 603"));
  EXPECT_EQ(0, count("SIP/2.0 202"));
  EXPECT_EQ(1u, m_handler->referDialogs.size());
  EXPECT_EQ(0, m_manager->getDialogCount());

  // Taken: 202, then a NOTIFY of 100; accepting it sends the group INVITE.
  m_handler->takeRefer = true;
  inject(request("REFER", "refer-2", 1, "", "", "Refer-To: <sip:focus@example.com>\r\n"));
  ASSERT_TRUE(last("SIP/2.0 202"));
  MessagePtr notify = last("NOTIFY ");
  ASSERT_TRUE(notify);
  EXPECT_EQ(aString("refer-2"), notify->getCallID());
  EXPECT_EQ(aString("SIP/2.0 100 Trying\r\n"), notify->getDecodedBody());
  ASSERT_EQ(2u, m_handler->referDialogs.size());
  SAL::SmartPtr<MediaDialog> dialog = m_handler->referDialogs.back();
  EXPECT_TRUE(dialog->isGroupCall());
  dialog->acceptPendingChange();
  MessagePtr invite = last("INVITE ");
  ASSERT_TRUE(invite);
  EXPECT_EQ(aString("Conference"), invite->getHeader("Event"));
  EXPECT_NE(std::string(invite->getRequestUri().getUriText().c_str()).find("focus"), std::string::npos);
  // A second 100 is not reported again.
  dialog->sendIncomingGroupReferNotify(100);
  EXPECT_EQ(1, count("NOTIFY "));
}

TEST_F(MediaGroup, IncomingGroupInviteGivesTheFirstConferenceState) {
  const std::string boundary = "xyz";
  const std::string list =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">"
      "<list><entry uri=\"sip:ann@example.com\"/><entry uri=\"sip:alice@example.com\"/></list></resource-lists>";
  const std::string body = "--" + boundary + "\r\nContent-Type: application/sdp\r\n\r\n" + audioVideo() + "\r\n--" +
                           boundary + "\r\nContent-Type: application/resource-lists+xml\r\n\r\n" + list + "\r\n--" +
                           boundary + "--\r\n";
  std::string text = request("INVITE", "group-in", 1, "", body, "Referred-By: <sip:ben@example.com>\r\n",
                             "multipart/mixed;boundary=" + boundary);
  const size_t contact = text.find("Contact: <sip:bob@10.0.0.2:5060>");
  text.replace(contact, 32, "Contact: <sip:focus@10.0.0.2:5060>;isfocus");
  inject(text);
  ASSERT_FALSE(m_handler->dialogs.empty());
  SAL::SmartPtr<MediaDialog> dialog = m_handler->dialogs.back();
  const ConferenceInfo& info = dialog->getConferenceUsers();
  ASSERT_EQ(3, info.getUserCount());
  EXPECT_EQ(aString("true"), info.getUser(1)->yourown);
  EXPECT_EQ(aString("sip:ben@example.com"), info.getUser(2)->entity.getAddress(true));
  EXPECT_EQ(aString("connected"), info.getUser(2)->getEndpoint().status);
}

}  // namespace
}  // namespace mediatest
