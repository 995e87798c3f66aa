// tshark dissects what the media dialogs put on the wire in a run of their
// flows (an answered call with a refused line, hold, a transfer with its
// sipfrag NOTIFYs, our INVITE with PRACK and UPDATE-free early answer, a
// group INVITE with its resource list and the conference SUBSCRIBE): no
// packet is malformed and no expert error is raised.
#include <string>
#include <vector>

#include "tests/SIP/UA/MediaSessions/MediaDialogFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Tshark.h"

namespace mediatest {
namespace {

class Progress : public ReferProgressHandler {
 public:
  void onReferProgress(MediaDialog*, MessagePtr&) override {}
  void onReferSucceeded(MediaDialog*, MessagePtr&) override {}
  void onReferFailed(MediaDialog*, MessagePtr&) override {}
};

class MediaTshark : public MediaDialogFixture {};

TEST_F(MediaTshark, MediaDialogMessagesDissectCleanly) {
  // An answered call: a refused text line, hold, a transfer.
  SAL::SmartPtr<MediaDialog> dialog = establishedCall("call-1");
  ASSERT_TRUE(dialog);
  const std::string tag = localTag("call-1");
  inject(request("INVITE", "call-1", 2, tag,
                 sdp("2", {"m=audio 5004 RTP/AVP 0", "m=video 5006 RTP/AVP 99", "a=rtpmap:99 H264/90000",
                           "m=text 5000 RTP/AVP 98", "a=rtpmap:98 t140/1000"})));
  inject(request("ACK", "call-1", 2, tag, ""));
  for (int i = 0; i < dialog->getMediaCount(); ++i) dialog->getMedia(i)->setOfferOnHold(true);
  dialog->sendOffer();
  inject(response(last("INVITE "), 200, audioVideo("3", "recvonly")));
  inject(request("REFER", "call-1", 3, tag, "", "Refer-To: <sip:carol@example.com>\r\n"));
  SAL::SmartPtr<Progress> progress;
  progress.attach(new Progress);
  ASSERT_TRUE(dialog->acceptRefer(m_listener.get(), progress.get()));
  MessagePtr transfer = last("INVITE ");
  inject(response(transfer, 180, ""));
  inject(response(transfer, 200, sdp("1", {"m=audio 5008 RTP/AVP 0"})));

  // Our call with a reliable early answer and a session timer.
  SAL::SmartPtr<MediaDialog> ours;
  m_manager->createDialog(ours, SipUri("sip:dan@example.com"), false);
  ours->requestSessionTimer(1800, 0, 1);
  ours->addMedia("audio", MediaDialog::Attributes(17));
  ours->sendOffer();
  MessagePtr invite = last("INVITE ");
  inject(response(invite, 183, sdp("1", {"m=audio 5010 RTP/AVP 0"}), "Require: 100rel\r\nRSeq: 1\r\n", "d1"));
  inject(response(invite, 200, "", "", "d1"));

  // A group call with its resource list, the conference subscription.
  SAL::SmartPtr<MediaDialog> group;
  m_manager->createDialog(group, SipUri("sip:focus@example.com"), false);
  group->setIsGroupCall(true);
  SAL::Array<Uri> users;
  for (const char* user : {"sip:ann@example.com", "sip:ben@example.com", "sip:cat@example.com"}) users.add(SipUri(user));
  group->addResourceList(users);
  group->addMedia("audio", MediaDialog::Attributes(17));
  group->sendOffer();
  inject(response(last("INVITE "), 200, sdp("1", {"m=audio 5012 RTP/AVP 0"}), "", "f1"));
  SAL::ConfigurationStore::setInt("ReferTo.RFC5368", 1);
  group->sendGroupRefer(SipUri("sip:focus@example.com"), users, 0x1, nullptr);
  dialog->hangUp(480, nullptr);
  group->hangUp(0, nullptr);
  m_network->deliverAll();

  std::vector<std::string> packets;
  for (const auto& p : m_received) packets.push_back(std::string(p.bytes.c_str(), size_t(p.bytes.getLength())));
  ASSERT_GT(packets.size(), 20u);
  testsupport::TempDir dir("media-tshark");
  ASSERT_TRUE(dir.ok());
  const std::string capture = dir.file("media.pcap");
  std::string error;
  ASSERT_TRUE(testsupport::writeUdpCapture(capture, packets, {}, &error)) << error;
  const std::vector<std::string> lines =
      testsupport::tsharkFieldLines(capture, {"sip.Method", "sip.Status-Code", "_ws.malformed", "_ws.expert.severity"});
  ASSERT_EQ(packets.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(packets[i]);
    const std::vector<std::string> fields = testsupport::splitText(lines[i], '|');
    ASSERT_EQ(4u, fields.size()) << lines[i];
    EXPECT_FALSE(fields[0].empty() && fields[1].empty()) << "not SIP: " << lines[i];
    EXPECT_EQ("", fields[2]) << "malformed";
    for (const std::string& severity : testsupport::splitText(fields[3], ',')) {
      if (severity.empty()) continue;
      EXPECT_LT(std::strtoul(severity.c_str(), nullptr, 10), 6291456ul) << "expert " << severity;
    }
  }
  const std::string verbose = testsupport::tsharkVerbose(capture);
  EXPECT_EQ(std::string::npos, verbose.find("Malformed"));
  EXPECT_EQ(std::string::npos, testsupport::tsharkExpertErrors(capture).find("Errors ("));
}

}  // namespace
}  // namespace mediatest
