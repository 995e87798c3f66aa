// fuzz-links: sipua
// Fuzzes the video media session's offer/answer with arbitrary m= sections:
// the input is the media part of an SDP body (after a fixed session part);
// every media description it parses to is offered to a fresh video session
// (handleOffer, as an incoming offer) and taken as the answer to the offer
// of another one (handleAnswer), a=crypto, rtcp-fb, extmap, fmtp and
// framesize lines included. The sessions are torn down at once.
#include <cstddef>
#include <cstdint>
#include <string>

#include "SAL/OS/SyntheticVideoIn.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/SDPSession.h"
#include "SIP/UA/MediaSessions/MediaDialogManagerImpl.h"
#include "tests/fuzz/MediaFuzzStack.h"
#include "SIP/UA/MediaSessions/VideoMediaSession.h"

namespace {

using namespace SIP;

struct World : fuzzsupport::MediaFuzzStack {
  World() {
    SAL::ConfigurationStore::setInt("SIP.Transport.LogMessages", 0);
    SAL::ConfigurationStore::setInt("Codec.H264", 1);
    SAL::ConfigurationStore::setInt("MediaDialog.Fec", 1);
    SAL::ConfigurationStore::setInt("MediaDialog.Nack", 1);
    SAL::ConfigurationStore::setInt("MediaDialog.DeviceOrientationExt", 3);
    SAL::ConfigurationStore::setString("Codec.H264.AddFrameSize", "96 176-144");
    SAL::SyntheticVideoIn::install();
    start([](const LoopbackNetwork::Packet&) {});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;  // lives for the whole run
  if (size > 8192) return 0;
  const std::string text = "v=0\r\no=bob 7 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" +
                           std::string(reinterpret_cast<const char*>(data), size);
  SDP sdp;
  if (!sdp.Parse(text.c_str())) return 0;
  SAL::SmartPtr<MediaDialog> dialog;
  world->manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
  if (!dialog) return 0;
  SAL::Map<aString, aString> parameters;
  parameters[aString("Framesize")] = aString("cif");
  for (int i = 0; i < sdp.getMediaCount() && i < 4; ++i) {
    const SDPMediaDescription& media = sdp.getMediaAt(i);
    for (bool secure : {false, true}) {
      // As answerer.
      SAL::SmartPtr<VideoMediaSession> answering = VideoMediaSession::create(dialog.get(), i, &media, parameters, secure);
      answering->handleOffer(media);
      answering->handleOffer(media);  // the same offer again (a refresh)
      answering->teardownMedia();
      answering->quit();
      // As offerer.
      SAL::SmartPtr<VideoMediaSession> offering =
          VideoMediaSession::create(dialog.get(), i, nullptr, parameters, secure);
      offering->handleAnswer(media);
      offering->teardownMedia();
      offering->quit();
    }
  }
  // Quits the dialog and takes it off the manager's list, where it would
  // otherwise stay for the rest of the run.
  world->manager->deleteSession(dialog.get());
  world->timers->fireDueTimers(world->timers->now() + 120000);
  return 0;
}
