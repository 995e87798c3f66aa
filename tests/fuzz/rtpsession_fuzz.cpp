// fuzz-links: sipua
// Fuzzes the receiving side of the video media session: a call whose
// remote sends H.264 with RED and ULP FEC (so this side only receives) is
// answered, and the input's datagrams (each after a two-byte big-endian
// length) go into the session's onRtpPacket as the transport's receive
// thread would give them: any payload type, any RED header, any SSRC. The
// call then ends and the clock runs past every timer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Codecs/RTPPacket.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/UA/MediaSessions/MediaDialogManagerImpl.h"
#include "tests/fuzz/MediaFuzzStack.h"
#include "tests/fuzz/PlainSchedule.h"
#include "SIP/UA/MediaSessions/VideoMediaSession.h"

namespace {

using namespace SIP;

class Taker : public MediaDialogHandler {
 public:
  bool onDialogStart(MediaDialog* dialog, MessagePtr&) override {
    taken = dialog;
    return true;
  }
  SAL::SmartPtr<MediaDialog> taken;
};

struct World : fuzzsupport::MediaFuzzStack {
  SAL::SmartPtr<Taker> taker;
  std::string lastTag;

  World() {
    SAL::ConfigurationStore::setInt("SIP.Transport.LogMessages", 0);
    SAL::ConfigurationStore::setInt("Codec.H264", 1);
    SAL::ConfigurationStore::setInt("MediaDialog.Fec", 1);
    SAL::ConfigurationStore::setInt("MediaDialog.Nack", 1);
    SAL::ConfigurationStore::setInt("MediaDialog.RTCP.FIR", 1);
    SAL::ConfigurationStore::setInt("MediaDialog.DeviceOrientationExt", 3);
    start([this](const LoopbackNetwork::Packet& p) {
      MessagePtr message(nullptr);
      if (!message.parse(p.bytes.c_str(), p.bytes.getLength()) || !message->isResponse()) return;
      aString tag;
      if (SipUri(message->getHeader("To")).getTag(tag)) lastTag = tag.c_str();
    });
    taker.attach(new Taker);
    manager->addHandler(taker.get(), false);
  }
};

std::string request(const std::string& method, const std::string& callId, int cseq, const std::string& toTag,
                    const std::string& body) {
  std::string text = method + " sip:alice@10.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKr" +
                     callId + method + "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>" +
                     (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + callId + "\r\nCSeq: " +
                     std::to_string(cseq) + " " + method + "\r\nContact: <sip:bob@10.0.0.2:5060>\r\n";
  if (!body.empty()) text += "Content-Type: application/sdp\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const char kOffer[] =
    "v=0\r\no=bob 7 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=video 9 RTP/AVP 99 100 101\r\na=rtpmap:99 H264/90000\r\n"
    "a=fmtp:99 profile-level-id=42e00c;packetization-mode=1\r\na=rtpmap:100 red/90000\r\n"
    "a=rtpmap:101 ulpfec/90000\r\na=rtcp-fb:* nack\r\na=rtcp-fb:* nack pli\r\n"
    "a=extmap:3 urn:3gpp:video-orientation\r\na=sendonly\r\n";

}  // namespace

// The plain schedule is this target's default (tests/fuzz/PlainSchedule.h):
// with the entropic one, the scan of the rare features took 45 % of a run,
// and from an empty corpus the target ran at 13 inputs a second (36 with
// the plain one).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzsupport::preferPlainSchedule(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;  // lives for the whole run
  static int counter = 0;
  if (size > 65536) return 0;
  const std::string callId = "rtp-" + std::to_string(++counter);
  world->taker->taken.clear();
  world->inject(request("INVITE", callId, 1, "", kOffer));
  SAL::SmartPtr<MediaDialog> dialog = world->taker->taken;
  world->taker->taken.clear();
  if (!dialog) return 0;
  dialog->acceptPendingChange();
  world->inject(request("ACK", callId, 1, world->lastTag, ""));
  MediaSessionPtr media = dialog->getMedia(0);
  auto* video = dynamic_cast<VideoMediaSession*>(media.get());
  if (video) {
    size_t at = 0;
    while (at + 2 <= size) {
      const size_t length = size_t(data[at]) << 8 | data[at + 1];
      at += 2;
      if (length > size - at) break;
      RTPPacket packet;
      if (packet.parse(data + at, int(length))) video->onRtpPacket(packet);
      at += length;
    }
    SAL::Map<aString, aString> statistics;
    video->getStatistics(statistics);
  }
  dialog->hangUp(0, nullptr);
  world->network->deliverAll();
  world->timers->fireDueTimers(world->timers->now() + 120000);
  world->network->deliverAll();
  world->network->clearLog();
  return 0;
}
