// The RTP media session in media dialogs on the virtual clock: offers with
// SDES keys, answers to secure and plain offers, hold, the sending chain,
// received packets with their statistics, RTCP feedback and teardown.
#include "SIP/UA/MediaSessions/RTPMediaSession.h"

#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/SIP/UA/MediaSessions/MediaDialogFixture.h"
#include "SAL/Utils/Base64.h"
#include "SIP/Codecs/SrtpContext.h"
#include "SIP/Codecs/OpenH264Codecs.h"
#include "SIP/Types/SimpleMessage.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

namespace mediatest {
namespace {

using SIP::RTPMediaSession;

// Counts what reaches it.
class CountingSink : public SAL::MediaSampleHandler, public SAL::MediaHandler {
 public:
  void onMediaSample(SAL::MediaSample&) override { ++samples; }
  void onMediaEvent(int32_t) override {}
  std::atomic<int> samples{0};
};

// A video line of H.264 whose device already delivers H.264.
class TestRtpSession : public RTPMediaSession {
 public:
  TestRtpSession(SIP::MediaDialog* dialog, int32_t index, bool secure) : RTPMediaSession(dialog, index, secure) {}
  using RTPMediaSession::sendReport;
  aString getMediaType() override { return aString("video"); }
  aString getMediaName() override { return aString("video"); }
  void addLocalFormats(const SDPMediaDescription* remote) override {
    (void)remote;
    const int32_t pt = addOfferFormat("H264/90000");
    if (pt >= 0) m_LocalSDPOffer.addSDPAttribute(pt, "fmtp", "profile-level-id=42e00b;packetization-mode=1");
    m_LocalSDPOffer.setRtcpFeedback(-1, SIP::SDPRtcpFeedback::NACK | SIP::SDPRtcpFeedback::NACK_PLI);
  }
  SAL::SmartPtr<SAL::MediaSampleHandler> getRenderer() override { return renderer; }
  void setCaptureSink(SAL::MediaSampleHandler* sink) override { captureConnected = sink != nullptr; }
  aString getRawFormat(SIP::Codec*, bool) override { return aString(rawFormat.c_str()); }
  void onMuteChanged(bool, int32_t) override {}
  void onAuxiliaryFlagChanged(bool, int32_t) override {}
  void forceKeyFrame() override { ++keyFrames; }
  std::string rawFormat = "H264/90000";
  SAL::SmartPtr<SAL::MediaSampleHandler> renderer;
  bool captureConnected = false;
  int keyFrames = 0;
};

class RtpMaker : public SIP::MediaSessionMaker {
 public:
  SIP::MediaSessionPtr makeMediaSession(SIP::MediaDialog* dialog, const aString&, int32_t index,
                                        const SDPMediaDescription*, const SAL::Map<aString, aString>&,
                                        bool secure) override {
    SAL::SmartPtr<TestRtpSession> session;
    session.attach(new TestRtpSession(dialog, index, secure || forceSecure));
    session->renderer = sink.get();
    session->rawFormat = rawFormat;
    session->generateOffer(static_cast<const SDPMediaDescription*>(nullptr));
    made.push_back(session);
    return SIP::MediaSessionPtr(session.get());
  }
  bool forceSecure = false;
  std::string rawFormat = "H264/90000";
  RtpMaker() { sink.attach(new CountingSink); }
  SAL::SmartPtr<CountingSink> sink;
  std::vector<SAL::SmartPtr<TestRtpSession>> made;
};

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }
std::string bodyOf(const MessagePtr& message) { return message ? message->getDecodedBody().c_str() : ""; }

// The part of an SDP body from its "m=<media>" line to the next m= line.
std::string section(const std::string& body, const std::string& media) {
  const size_t at = body.find("m=" + media);
  if (at == std::string::npos) return "";
  const size_t end = body.find("\r\nm=", at);
  return body.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
}

const char* const kKey80 = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
const char* const kKey32 = "SkhlbGxvIHdvcmxkIHRoaXMgaXMgYSB0ZXN0IGtl";

class RtpSessions : public MediaDialogFixture {
 protected:
  void SetUp() override {
    MediaDialogFixture::SetUp();
    m_rtp.attach(new RtpMaker);
    m_manager->setMediaSessionMaker("video", m_rtp.get());
  }
  void TearDown() override {
    for (auto& s : m_rtp->made) s->teardownMedia();
    m_rtp->made.clear();
    MediaDialogFixture::TearDown();
  }
  static std::string videoOffer(const std::string& version, const std::string& transport,
                                const std::vector<std::string>& extra, const std::string& direction = "sendrecv") {
    std::vector<std::string> lines = {"m=audio 5004 RTP/AVP 0", "a=" + direction,
                                      "m=video 5006 " + transport + " 99", "a=rtpmap:99 H264/90000",
                                      "a=fmtp:99 profile-level-id=42e00b;packetization-mode=1", "a=rtcp-fb:* nack",
                                      "a=rtcp-fb:* nack pli",
                                      "a=" + direction};
    lines.insert(lines.end(), extra.begin(), extra.end());
    return sdp(version, lines);
  }
  SAL::SmartPtr<MediaDialog> call(const std::string& callId, const std::string& offer) {
    inject(request("INVITE", callId, 1, "", offer));
    return m_handler->dialogs.empty() ? SAL::SmartPtr<MediaDialog>() : m_handler->dialogs.back();
  }
  // An incoming video call, answered and acknowledged.
  SAL::SmartPtr<MediaDialog> answeredCall(const std::string& callId) {
    SAL::SmartPtr<MediaDialog> dialog = call(callId, videoOffer("1", "RTP/AVP", {}));
    if (!dialog) return dialog;
    dialog->acceptPendingChange();
    inject(request("ACK", callId, 1, localTag(callId), ""));
    return dialog;
  }
  SAL::SmartPtr<TestRtpSession> videoOf(int n = 0) { return m_rtp->made.at(size_t(n)); }

  SAL::SmartPtr<RtpMaker> m_rtp;
};

TEST_F(RtpSessions, OurOfferCarriesBothKeysUnlessConfiguredOtherwise) {
  struct Case {
    const char* scheme;
    int aesCm;
    bool secure;
    const char* transport;
    std::vector<std::string> tags;  // "tag suite"
    bool e2ae;
  } cases[] = {
      {"", 1, true, "RTP/SAVP", {"1 AES_CM_128_HMAC_SHA1_80", "2 AES_CM_128_HMAC_SHA1_32"}, false},
      {"Ondry", 1, true, "RTP/SAVP", {"1 AES_CM_128_HMAC_SHA1_80"}, true},
      {"", 0, true, "RTP/AVP", {}, false},  // no keys: plain RTP, with a warning
      {"", 1, false, "RTP/AVP", {}, false},
  };
  for (const Case& c : cases) {
    SAL::ConfigurationStore::setString("ServiceScheme", c.scheme);
    SAL::ConfigurationStore::setInt("srtp.encrypt.aes_cm", c.aesCm);
    testsupport::LogCapture log("sip.media.session.rtp");
    SAL::SmartPtr<MediaDialog> dialog;
    m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
    ASSERT_TRUE(dialog);
    SAL::SmartPtr<TestRtpSession> session;
    session.attach(new TestRtpSession(dialog.get(), 0, c.secure));
    ASSERT_TRUE(session->generateOffer(static_cast<const SDPMediaDescription*>(nullptr)));
    const SDPMediaDescription& offer = session->getLocalSDPOffer();
    EXPECT_EQ(std::string(offer.getTransport().c_str()), c.transport);
    EXPECT_NE(offer.getPort(), 0);
    EXPECT_EQ(offer.findFormatPayloadID("H264/90000"), 115);
    std::vector<std::string> crypto;
    bool e2ae = false;
    for (const SIP::SDPAttribute& a : offer.getAttributes()) {
      if (a.getName() == "3ge2ae") e2ae = a.getValue() == "requested";
      if (!(a.getName() == "crypto")) continue;
      std::smatch m;
      const std::string value = a.getValue().c_str();
      ASSERT_TRUE(std::regex_match(value, m, std::regex("(\\d+ \\w+) inline:([A-Za-z0-9+/]{40})"))) << value;
      crypto.push_back(m[1]);
      // The key never reaches the log.
      EXPECT_FALSE(log.contains(m[2].str()));
    }
    EXPECT_EQ(crypto, c.tags) << c.scheme << c.aesCm;
    EXPECT_EQ(e2ae, c.e2ae);
    EXPECT_EQ(log.contains("No SRTP keys configured - offering RTP/AVP"), c.secure && c.aesCm == 0);
    session->teardownMedia();
    dialog->quit();
  }
}

TEST(RtpSessionKeys, KeysNeverReachMessageLogs) {
  const std::string body = std::string("v=0\r\nm=video 5006 RTP/SAVP 99\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") +
                           kKey80 + "|2^20|1:4\r\na=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" + kKey32 + "\r\n";
  const std::string text = "INVITE sip:a@b SIP/2.0\r\nAuthorization: Digest x\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  aString masked;
  SIP::SimpleMessage::maskSecrets(text.c_str(), int(text.size()), masked);
  const std::string out = masked.c_str();
  EXPECT_EQ(out.find(kKey80), std::string::npos) << out;
  EXPECT_EQ(out.find(kKey32), std::string::npos) << out;
  EXPECT_NE(out.find("inline:<40>|2^20|1:4\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("HMAC_SHA1_32 inline:<40>\r\n"), std::string::npos) << out;
  MessagePtr message(nullptr);
  ASSERT_TRUE(message.parse(text.c_str(), int(text.size())));
  aString logged;
  message->toLogString(logged);
  EXPECT_EQ(std::string(logged.c_str()).find(kKey80), std::string::npos);
}

TEST_F(RtpSessions, CryptoLinesAreReadStrictly) {
  SAL::SmartPtr<SIP::SrtpContext> context;
  struct Case {
    std::string value;
    bool strict;
    bool ok;
    int tagAfter;
  } cases[] = {
      {std::string("1 AES_CM_128_HMAC_SHA1_80 inline:") + kKey80, true, true, 1},
      {std::string("1 AES_CM_128_HMAC_SHA1_80 inline:") + kKey80 + "|2^20", true, true, 1},  // lifetime
      {std::string("1 AES_CM_128_HMAC_SHA1_80 inline:") + kKey80 + "|2^20|1:4", true, false, 1},  // MKI
      {std::string("7\tAES_CM_128_HMAC_SHA1_80  inline:") + kKey80, false, true, 7},
      {std::string("7 AES_CM_128_HMAC_SHA1_80 inline:") + kKey80, true, false, 1},  // strict tag
      {std::string("1 AES_CM_128_HMAC_SHA1_32 inline:") + kKey80, true, false, 1},  // other suite
      {std::string("1 AES_CM_128_HMAC_SHA1_80 inline:") + std::string(kKey80).substr(0, 39), true, false, 1},
      {std::string("1 AES_CM_128_HMAC_SHA1_80 ") + kKey80, true, false, 1},
      {std::string("1234567890 AES_CM_128_HMAC_SHA1_80 inline:") + kKey80, false, false, 1},
      {std::string("1 AES_CM_128_HMAC_SHA1_80 inline:") + std::string(39, 'A') + "=", true, false, 1},
  };
  for (const Case& c : cases) {
    SIP::SrtpContext::create(context, SIP::SrtpContext::AUTH_HMAC_SHA1_80, 1);
    EXPECT_EQ(RTPMediaSession::parseCrypto(context.get(), c.value.c_str(), c.strict), c.ok) << c.value;
    EXPECT_EQ(context->getCryptoTag(), c.tagAfter) << c.value;
  }
}

TEST_F(RtpSessions, SecureOfferIsAnsweredWithOneLineOfOurOwnKey) {
  struct Case {
    std::vector<std::string> crypto;
    bool accepted;
    std::string answeredTagSuite;
  } cases[] = {
      {{std::string("a=crypto:7 AES_CM_128_HMAC_SHA1_80 inline:") + kKey80}, true, "7 AES_CM_128_HMAC_SHA1_80"},
      {{std::string("a=crypto:3 F8_128_HMAC_SHA1_80 inline:") + kKey80,
        std::string("a=crypto:4 AES_CM_128_HMAC_SHA1_32 inline:") + kKey32},
       true,
       "4 AES_CM_128_HMAC_SHA1_32"},
      {{}, false, ""},
      {{std::string("a=crypto:1 AES_CM_256_HMAC_SHA1_80 inline:") + kKey80}, false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string callId = "sec-" + std::to_string(n++);
    SAL::SmartPtr<MediaDialog> dialog = call(callId, videoOffer("1", "RTP/SAVP", c.crypto));
    ASSERT_TRUE(dialog);
    dialog->acceptPendingChange();
    const std::string body = bodyOf(last("SIP/2.0 200"));
    const std::string video = section(body, "video");
    if (!c.accepted) {
      EXPECT_TRUE(contains(video, "m=video 0 ")) << body;
      continue;
    }
    EXPECT_TRUE(contains(video, "RTP/SAVP 99\r\n")) << body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(video, m, std::regex("a=crypto:(\\d+ \\w+) inline:([A-Za-z0-9+/]{40})\r\n")))
        << body;
    EXPECT_EQ(m[1].str(), c.answeredTagSuite);
    EXPECT_NE(m[2].str(), kKey80);  // our own key
    EXPECT_NE(m[2].str(), kKey32);
    EXPECT_EQ(video.find("a=crypto:", video.find("a=crypto:") + 1), std::string::npos) << body;
  }
}

// A key we could not honour must not be taken: an MKI puts bytes into every
// packet that our contexts do not expect, several keys need MKIs, and a
// mandatory session parameter (UNENCRYPTED_SRTP and the like) changes what
// the peer sends. A lifetime, a hint, the default key derivation rate and
// optional ("-") parameters are fine.
TEST_F(RtpSessions, OfferedKeyParametersWeCannotHonourAreNotTaken) {
  const std::string line80 = std::string("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") + kKey80;
  const std::string fallback = std::string("a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:") + kKey32;
  struct Case {
    std::string first;  // the offer's first line, then our fallback line
    bool firstTaken;
  } cases[] = {
      {line80, true},
      {line80 + "|2^31", true},
      {line80 + "|1048576", true},
      {line80 + " WSH=128", true},
      {line80 + "|2^31 -EXPERIMENTAL", true},
      {line80 + " KDR=0", true},
      {line80 + " KDR=24", false},
      {line80 + "|2^20|1:4", false},
      {line80 + "|1066:4", false},
      {line80 + "|2^20|1:4;inline:" + kKey32 + "|2^20|2:4", false},
      {line80 + ";inline:" + kKey32, false},
      {line80 + " UNENCRYPTED_SRTP", false},
      {line80 + "|2^31 UNAUTHENTICATED_SRTP", false},
      {line80 + " FEC_ORDER=FEC_SRTP", false},
      {line80 + "AAAA", false},
      {line80 + "|2^", false},
      {line80 + "|lifetime", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string callId = "keyparams-" + std::to_string(n++);
    SAL::SmartPtr<MediaDialog> dialog = call(callId, videoOffer("1", "RTP/SAVP", {c.first, fallback}));
    ASSERT_TRUE(dialog);
    dialog->acceptPendingChange();
    const std::string body = bodyOf(last("SIP/2.0 200"));
    const std::string video = section(body, "video");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(video, m, std::regex("a=crypto:(\\d+ \\w+) inline:([A-Za-z0-9+/]{40})\r\n")))
        << c.first << "\n" << body;
    EXPECT_EQ(m[1].str(), c.firstTaken ? "1 AES_CM_128_HMAC_SHA1_80" : "2 AES_CM_128_HMAC_SHA1_32") << c.first;
  }
}

TEST_F(RtpSessions, PlainOfferToASecureLineIsRefused) {
  m_rtp->forceSecure = true;
  SAL::SmartPtr<MediaDialog> dialog = call("plain", videoOffer("1", "RTP/AVP", {}));
  ASSERT_TRUE(dialog);
  dialog->acceptPendingChange();
  EXPECT_TRUE(contains(section(bodyOf(last("SIP/2.0 200")), "video"), "m=video 0 "));
}

TEST_F(RtpSessions, SavpOfferToAPlainLineIsKeyedOrRefused) {
  struct Case {
    std::vector<std::string> crypto;
    int result;
  } cases[] = {
      {{std::string("a=crypto:9 AES_CM_128_HMAC_SHA1_32 inline:") + kKey32}, SIP::MEDIA_OFFER_ADD_ACCEPTABLE},
      {{}, SIP::MEDIA_OFFER_ADD_NOT_ACCEPTABLE},
  };
  for (const Case& c : cases) {
    SAL::SmartPtr<MediaDialog> dialog;
    m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
    SAL::SmartPtr<TestRtpSession> session;
    session.attach(new TestRtpSession(dialog.get(), 0, false));
    ASSERT_TRUE(session->generateOffer(static_cast<const SDPMediaDescription*>(nullptr)));
    EXPECT_EQ(session->getCryptoCount(), 0);
    std::vector<std::string> lines = {"m=video 5006 RTP/SAVP 99", "a=rtpmap:99 H264/90000", "a=sendrecv"};
    lines.insert(lines.end(), c.crypto.begin(), c.crypto.end());
    SDP offer;
    ASSERT_TRUE(offer.Parse(sdp("1", lines).c_str()));
    EXPECT_EQ(session->handleOffer(offer.getMediaAt(0)), c.result);
    const SDPMediaDescription& answer = session->getLocalSDPAnswer();
    if (c.result == SIP::MEDIA_OFFER_ADD_ACCEPTABLE) {
      EXPECT_EQ(std::string(answer.getTransport().c_str()), "RTP/SAVP");
      ASSERT_EQ(session->getCryptoCount(), 1);
      EXPECT_EQ(session->getCrypto(0)->getCryptoTag(), 9);
      aString value;
      ASSERT_TRUE(answer.getAttribute("crypto", value));
      EXPECT_EQ(std::string(value.c_str()).rfind("9 AES_CM_128_HMAC_SHA1_32 inline:", 0), 0u) << value.c_str();
    } else {
      EXPECT_EQ(answer.getPort(), 0);
    }
    session->teardownMedia();
    dialog->quit();
  }
}

TEST_F(RtpSessions, AnswersToOurOfferKeepOnlyTheAnsweredKey) {
  struct Case {
    std::string answerCrypto;
    bool accepted;
    int keptTag;
  } cases[] = {
      {std::string("a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:") + kKey32, true, 2},
      {std::string("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") + kKey80, true, 1},
      {std::string("a=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:") + kKey80, false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SAL::SmartPtr<MediaDialog> dialog;
    m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
    SAL::SmartPtr<TestRtpSession> session;
    session.attach(new TestRtpSession(dialog.get(), 0, true));
    ASSERT_TRUE(session->generateOffer(static_cast<const SDPMediaDescription*>(nullptr)));
    ASSERT_EQ(session->getCryptoCount(), 2);
    std::vector<std::string> lines = {"m=video 5006 RTP/SAVP 115", "a=rtpmap:115 H264/90000", "a=sendrecv"};
    if (!c.answerCrypto.empty()) lines.push_back(c.answerCrypto);
    SDP answer;
    ASSERT_TRUE(answer.Parse(sdp("1", lines).c_str()));
    EXPECT_EQ(session->handleAnswer(answer.getMediaAt(0)), c.accepted) << c.answerCrypto;
    if (c.accepted) {
      ASSERT_EQ(session->getCryptoCount(), 1);
      EXPECT_EQ(session->getCrypto(0)->getCryptoTag(), c.keptTag);
      int lines = 0;
      for (const SIP::SDPAttribute& a : session->getLocalSDPOffer().getAttributes())
        if (a.getName() == "crypto") ++lines;
      EXPECT_EQ(lines, 1);
    }
    session->teardownMedia();
    dialog->quit();
  }
}

// The peer's SRTP stream across a re-offer of its key: a refused offer
// leaves the agreed key in force (RFC 3264 section 8), an accepted one
// brings the new key, and an offer repeating the key keeps the stream's
// rollover count (RFC 3711 section 3.3.1), so media flow on in every case.
TEST_F(RtpSessions, ReOfferedKeysTakeEffectOnlyWhenTheOfferIsTaken) {
  const std::string newKey = kKey32;
  struct Case {
    const char* name;
    std::string reofferedKey;
    bool accept;
    std::string keyAfter;  // the key the peer protects its next packet with
  } cases[] = {
      {"refused new key", newKey, false, kKey80},
      {"accepted new key", newKey, true, newKey},
      {"accepted same key", kKey80, true, kKey80},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callId = "rekey-" + std::to_string(n++);
    SAL::SmartPtr<MediaDialog> dialog =
        call(callId, videoOffer("1", "RTP/SAVP", {std::string("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") + kKey80}));
    ASSERT_TRUE(dialog);
    dialog->acceptPendingChange();
    inject(request("ACK", callId, 1, localTag(callId), ""));
    SAL::SmartPtr<TestRtpSession> video = m_rtp->made.back();
    ASSERT_EQ(video->getCryptoCount(), 1);
    SAL::SmartPtr<SIP::SrtpContext> ours = video->getCrypto(0);

    // The peer's sending side under a given master key.
    auto peerSender = [](const std::string& keyText) {
      uint8_t key[48] = {};
      EXPECT_EQ(SAL::Base64::decode(keyText.c_str(), key, 40), 30);
      SAL::SmartPtr<SIP::SrtpContext> sender;
      SIP::SrtpContext::create(sender, SIP::SrtpContext::AUTH_HMAC_SHA1_80, 1);
      sender->setLocalMasterKey(key, key + 16);
      return sender;
    };
    auto packet = [](SIP::SrtpContext* sender, uint16_t seq, std::vector<uint8_t>& out) {
      out.assign(12 + 20 + 16, 0x5a);
      const uint8_t header[12] = {0x80, 99, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78};
      std::memcpy(out.data(), header, 12);
      int length = 32;
      EXPECT_TRUE(sender->protectRtpBuffer(out.data(), length, int(out.size())));
      out.resize(size_t(length));
    };
    SAL::SmartPtr<SIP::SrtpContext> peer = peerSender(kKey80);
    std::vector<uint8_t> bytes;
    // Across a sequence number wrap: the stream's rollover count is 1.
    for (uint16_t seq : {uint16_t(65534), uint16_t(65535), uint16_t(0), uint16_t(1)}) {
      packet(peer.get(), seq, bytes);
      int length = int(bytes.size());
      ASSERT_TRUE(ours->unprotectRtpBuffer(bytes.data(), length)) << seq;
    }

    inject(request("INVITE", callId, 2, localTag(callId),
                   videoOffer("2", "RTP/SAVP",
                              {std::string("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") + c.reofferedKey},
                              "sendonly")));
    ASSERT_EQ(MediaDialog::SDPStateActiveOfferRecvd, dialog->getSDPState());
    if (c.accept)
      dialog->acceptPendingChange();
    else
      dialog->rejectPendingChange(488, nullptr);
    EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
    ASSERT_EQ(video->getCryptoCount(), 1);
    ASSERT_EQ(video->getCrypto(0).get(), ours.get());

    SAL::SmartPtr<SIP::SrtpContext> next = c.keyAfter == kKey80 ? peer : peerSender(c.keyAfter);
    packet(next.get(), 2, bytes);
    int length = int(bytes.size());
    EXPECT_TRUE(ours->unprotectRtpBuffer(bytes.data(), length));
    dialog->hangUp(0, nullptr);
  }
}

TEST_F(RtpSessions, HoldAndResumeAndTheSendingChain) {
  SAL::SmartPtr<MediaDialog> dialog = answeredCall("hold");
  ASSERT_TRUE(dialog);
  ASSERT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  SAL::SmartPtr<TestRtpSession> video = videoOf();
  ASSERT_EQ(video->getState(), SIP::MediaSession::STATE_ACTIVE);
  SAL::SmartPtr<SIP::RTPPacker> packer = video->getPacker();
  ASSERT_TRUE(packer);
  EXPECT_EQ(packer->getPayloadType(), 99);
  EXPECT_EQ(packer->getSSRC(), video->getSsrc());
  EXPECT_EQ(std::string(video->getSendingFormat().c_str()), "H264/90000");
  EXPECT_TRUE(video->captureConnected);
  EXPECT_FALSE(video->getEncoder());  // the device already delivers H.264

  struct Step {
    const char* offered;
    const char* answered;
  } steps[] = {{"sendonly", "a=recvonly"}, {"sendrecv", "a=sendrecv"}};
  int cseq = 2;
  SAL::SmartPtr<SIP::RTPPacker> held;
  for (const Step& s : steps) {
    const std::string version = std::to_string(cseq);
    inject(request("INVITE", "hold", cseq, localTag("hold"), videoOffer(version, "RTP/AVP", {}, s.offered)));
    dialog->acceptPendingChange();
    const std::string video200 = section(bodyOf(last("SIP/2.0 200")), "video");
    EXPECT_TRUE(contains(video200, s.answered)) << video200;
    inject(request("ACK", "hold", cseq, localTag("hold"), ""));
    if (cseq == 2) {
      // On hold nothing of the sending chain changes.
      EXPECT_EQ(video->getPacker().get(), packer.get());
      held = video->getPacker();
    }
    ++cseq;
  }
  // Resumed: the chain is rebuilt (there is no encoder to keep), and the
  // new packer continues the stream of the old one.
  SAL::SmartPtr<SIP::RTPPacker> resumed = video->getPacker();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->getSSRC(), held->getSSRC());
  EXPECT_EQ(resumed->getSeq(), uint16_t(held->getSeq() + 1));
  EXPECT_EQ(resumed->getPayloadType(), 99);
}

// Our hold offer that meets the peer's own re-INVITE (491) or that we
// withdraw with a CANCEL leaves the line as it was agreed: the peer's
// next re-INVITE with the same media is answered with the agreed direction,
// not with the hold of the offer that never took effect.
TEST_F(RtpSessions, AWithdrawnHoldOfferLeavesTheAgreedDirection) {
  const struct {
    const char* name;
    int code;  // 0: we withdraw it with a CANCEL
  } cases[] = {{"glare", 491}, {"cancelled", 0}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callId = std::string("withdrawn-") + c.name;
    const int byes = count("BYE ");
    SAL::SmartPtr<MediaDialog> dialog = answeredCall(callId);
    ASSERT_TRUE(dialog);
    SAL::SmartPtr<TestRtpSession> video = videoOf(n++);
    ASSERT_EQ(video->getState(), SIP::MediaSession::STATE_ACTIVE);
    video->setOfferOnHold(true);
    dialog->sendOffer();
    MessagePtr hold = last("INVITE ");
    ASSERT_TRUE(hold);
    ASSERT_TRUE(contains(section(bodyOf(hold), "video"), "a=sendonly")) << bodyOf(hold);
    if (c.code != 0) {
      inject(response(hold, c.code, ""));
    } else {
      inject(response(hold, 180, ""));
      dialog->cancelOffer(487, nullptr);
      inject(response(hold, 487, ""));
    }
    ASSERT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
    EXPECT_EQ(byes, count("BYE "));
    EXPECT_FALSE(dialog->isLocalHold());

    // The peer offers the media in force again (a refresh, or its own
    // offer after the glare).
    inject(request("INVITE", callId, 2, localTag(callId), videoOffer("2", "RTP/AVP", {})));
    if (dialog->getSDPState() == MediaDialog::SDPStateActiveOfferRecvd) dialog->acceptPendingChange();
    MessagePtr ok = last("SIP/2.0 200");
    ASSERT_TRUE(ok);
    ASSERT_EQ(aString("2 INVITE"), ok->getCSeq());
    ASSERT_EQ(aString(callId.c_str()), ok->getCallID());
    const std::string video200 = section(bodyOf(ok), "video");
    EXPECT_TRUE(contains(video200, "a=sendrecv")) << video200;
    EXPECT_FALSE(contains(video200, "a=sendonly")) << video200;
    inject(request("ACK", callId, 2, localTag(callId), ""));
    EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
    EXPECT_FALSE(dialog->isLocalHold());
    dialog->hangUp(0, nullptr);
  }
}

// Our sendrecv offer answered recvonly leaves the line sendonly on our side;
// the peer's next re-INVITE with the same media (a refresh) is answered
// with that agreed direction (a recvonly offer takes sendonly or inactive,
// RFC 3264), where the answer copied our old offer's a=sendrecv.
TEST_F(RtpSessions, AnUnchangedReOfferIsAnsweredWithTheAgreedDirection) {
  SAL::SmartPtr<MediaDialog> dialog;
  m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
  ASSERT_TRUE(dialog);
  dialog->setListener(m_listener.get());
  ASSERT_TRUE(dialog->addMedia("video", MediaDialog::Attributes(17), false));
  dialog->sendOffer();
  MessagePtr invite = last("INVITE ");
  ASSERT_TRUE(invite);
  ASSERT_TRUE(contains(section(bodyOf(invite), "video"), "a=sendrecv")) << bodyOf(invite);
  const std::string answer = sdp("1", {"m=video 5006 RTP/AVP 99", "a=rtpmap:99 H264/90000",
                                       "a=fmtp:99 profile-level-id=42e00b;packetization-mode=1", "a=recvonly"});
  inject(response(invite, 200, answer));
  ASSERT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState()) << lastText("BYE ");
  SAL::SmartPtr<TestRtpSession> video = videoOf();
  ASSERT_TRUE(video->getLocalActive().isSendOnly());

  inject(inDialog(invite, "INVITE", 2, answer, "", "application/sdp"));
  if (dialog->getSDPState() == MediaDialog::SDPStateActiveOfferRecvd) dialog->acceptPendingChange();
  MessagePtr ok = last("SIP/2.0 200");
  ASSERT_TRUE(ok);
  ASSERT_EQ(aString("2 INVITE"), ok->getCSeq());
  const std::string video200 = section(bodyOf(ok), "video");
  EXPECT_TRUE(contains(video200, "a=sendonly")) << video200;
  EXPECT_FALSE(contains(video200, "a=sendrecv")) << video200;
  inject(inDialog(invite, "ACK", 2, ""));
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
  EXPECT_TRUE(video->getLocalActive().isSendOnly());
  dialog->hangUp(0, nullptr);
}

// The receive thread looks up the offer's formats for a payload type it has
// no chain for while a re-INVITE (hold, resume) rebuilds them on the stack's
// thread: the two never touch the formats at the same time (the thread
// sanitizer holds this test to it).
TEST_F(RtpSessions, PacketsOfAnUnknownTypeWhileAReInviteRebuildsTheFormats) {
  SAL::SmartPtr<MediaDialog> dialog = answeredCall("rebuild");
  ASSERT_TRUE(dialog);
  SAL::SmartPtr<TestRtpSession> video = videoOf();
  ASSERT_EQ(video->getState(), SIP::MediaSession::STATE_ACTIVE);
  SAL::SmartPtr<SIP::RtpRtcpTransport> rtp = video->getTransport()->getRtpRtcp();
  std::atomic<bool> done{false};
  std::atomic<int> fed{0};
  std::thread receiver([&] {
    const char nal[] = {0x65, 0x11, 0x22};
    while (!done.load()) {
      SIP::RTPPacket stray;
      stray.setPayload(nal, 3);
      stray.setPayloadType(33);
      stray.setSsrc(0xBEEF);
      rtp->onRtpPacket(stray);
      ++fed;
    }
  });
  // The receiver is running before the first re-INVITE, however loaded the
  // machine is.
  EXPECT_TRUE(testsupport::waitUntil([&] { return fed.load() > 0; }, 10000)) << "the receiver never ran";
  int cseq = 2;
  for (const char* direction : {"sendonly", "sendrecv", "sendonly", "sendrecv"}) {
    inject(request("INVITE", "rebuild", cseq, localTag("rebuild"),
                   videoOffer(std::to_string(cseq), "RTP/AVP", {}, direction)));
    dialog->acceptPendingChange();
    inject(request("ACK", "rebuild", cseq, localTag("rebuild"), ""));
    ++cseq;
  }
  done = true;
  receiver.join();
  EXPECT_GT(fed.load(), 0);
  EXPECT_FALSE(video->hasUnpacker(33));
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());
}

TEST_F(RtpSessions, ARawCameraGetsTheH264EncoderWhoseRateFollowsTheFactor) {
  m_rtp->rawFormat = "I420";
  SAL::SmartPtr<MediaDialog> dialog = answeredCall("raw");
  ASSERT_TRUE(dialog);
  SAL::SmartPtr<TestRtpSession> video = videoOf();
  ASSERT_EQ(video->getState(), SIP::MediaSession::STATE_ACTIVE);
  SAL::SmartPtr<SIP::Codec> encoder = video->getEncoder();
  ASSERT_TRUE(encoder);
  auto* h264 = dynamic_cast<SIP::OpenH264Encoder*>(encoder.get());
  ASSERT_TRUE(h264);
  EXPECT_EQ(std::string(h264->getInputType().c_str()), "I420");
  testsupport::LogCapture log("sip.media.session.rtp");
  video->reopenEncoder(0.55f);
  EXPECT_EQ(h264->getRequestedBitrate(), int32_t(128000 * 0.55f));
  EXPECT_FALSE(log.contains("--TODO--"));
}

TEST_F(RtpSessions, ReceivedPacketsBuildTheChainAndCountLoss) {
  SAL::SmartPtr<MediaDialog> dialog = answeredCall("rx");
  ASSERT_TRUE(dialog);
  SAL::SmartPtr<TestRtpSession> video = videoOf();
  SAL::SmartPtr<CountingSink> raw;
  raw.attach(new CountingSink);
  video->setMediaDevice(static_cast<SAL::MediaSampleHandler*>(raw.get()));
  SAL::SmartPtr<SIP::RtpRtcpTransport> rtp = video->getTransport()->getRtpRtcp();
  testsupport::LogCapture log("sip.media.session.rtp");
  // An unknown payload type is dropped.
  SIP::RTPPacket stray;
  const char nal[] = {0x65, 0x11, 0x22};
  stray.setPayload(nal, 3);
  stray.setPayloadType(33);
  stray.setSsrc(0xBEEF);
  rtp->onRtpPacket(stray);
  EXPECT_TRUE(log.contains("Unknown payload type 33"));
  EXPECT_FALSE(video->hasUnpacker(33));
  // 210 packets after the first (which only starts the source's
  // probation), of which 10 never arrive.
  for (int i = 0; i < 211; ++i) {
    if (i % 21 == 5) continue;
    SIP::RTPPacket p;
    p.setPayload(nal, 3);
    p.setPayloadType(99);
    p.setSsrc(0xBEEF);
    p.setSequenceNumber(uint16_t(1000 + i));
    p.setTimestamp(uint32_t(i) * 3000u);
    p.setMarker(true);
    rtp->onRtpPacket(p);
  }
  EXPECT_TRUE(video->hasUnpacker(99));
  EXPECT_EQ(video->getReceivePayloadType(), 99);
  EXPECT_EQ(video->getRemoteSsrc(), 0xBEEFu);
  SAL::Map<aString, aString> stats;
  video->getStatistics(stats);
  aString value;
  ASSERT_TRUE(stats.lookup("PacketsLost", value));
  EXPECT_EQ(std::string(value.c_str()), "10");
  ASSERT_TRUE(stats.lookup("PacketsReceived", value));
  EXPECT_EQ(std::string(value.c_str()), "200");
  ASSERT_TRUE(stats.lookup("PacketLossRatio", value));
  EXPECT_EQ(std::string(value.c_str()), "5.00%");
  ASSERT_TRUE(stats.lookup("CallLength", value));
  EXPECT_EQ(std::string(value.c_str()), "00:00");
}

// A python3 peer on loopback that sends every RTP datagram back to where it
// came from (a media loopback), at most 50 of them, and prints the sequence
// number of each one it gets; its RTCP port takes the reports.
const char* const kRtpReflector = R"(
import socket, sys
port = int(sys.argv[1])
rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rtp.bind(('127.0.0.1', port))
rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rtcp.bind(('127.0.0.1', port + 1))
print('listening', flush=True)
echoed = 0
while True:
    data, source = rtp.recvfrom(4096)
    if len(data) >= 12:
        print('RTP %d' % int.from_bytes(data[2:4], 'big'), flush=True)
    if echoed < 50:
        echoed += 1
        rtp.sendto(data, source)
)";

// Our own packets that come back to us (a peer or a network element that
// loops the media back, or anyone sending under our SSRC) are not sent out
// again: each of our packets leaves once, where every returning packet was
// taken for one of our packer's and sent back, so each packet went round
// between us and the loop without end.
TEST_F(RtpSessions, OurPacketsLoopedBackAreNotSentAgain) {
  testsupport::ExternalProgram reflector;
  const int port = reflector.startWithPort(
      [&](int p) { return std::vector<std::string>{"python3", "-u", "-c", kRtpReflector, std::to_string(p)}; },
      [&](int) { return reflector.output().find("listening") != std::string::npos; }, testsupport::PORT_UDP, 10000,
      "", 2);
  ASSERT_NE(0, port) << reflector.describe();
  const std::string offer =
      sdp("1", {"m=audio 5004 RTP/AVP 0", "a=sendrecv", "m=video " + std::to_string(port) + " RTP/AVP 99",
                "c=IN IP4 127.0.0.1", "a=rtpmap:99 H264/90000",
                "a=fmtp:99 profile-level-id=42e00b;packetization-mode=1", "a=sendrecv"});
  SAL::SmartPtr<MediaDialog> dialog = call("loop", offer);
  ASSERT_TRUE(dialog);
  dialog->acceptPendingChange();
  inject(request("ACK", "loop", 1, localTag("loop"), ""));
  SAL::SmartPtr<TestRtpSession> video = videoOf();
  ASSERT_EQ(video->getState(), SIP::MediaSession::STATE_ACTIVE);
  SAL::SmartPtr<SIP::RtpRtcpTransport> rtp = video->getTransport()->getRtpRtcp();
  ASSERT_TRUE(rtp);
  ASSERT_EQ(port, int(rtp->getRtpRemoteAddress().getPort()));

  const auto sendOurs = [&](uint16_t seq) {
    SIP::RTPPacket p;
    const char nal[] = {0x65, 0x11, 0x22};
    p.setPayload(nal, 3);
    p.setPayloadType(99);
    p.setSsrc(video->getSsrc());
    p.setSequenceNumber(seq);
    p.setTimestamp(90000);
    ASSERT_TRUE(rtp->sendRTP(p));
  };
  const auto seen = [&](uint16_t seq) {
    const std::string output = reflector.output();
    const std::string line = "RTP " + std::to_string(seq) + "\n";
    int n = 0;
    for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) ++n;
    return n;
  };
  // The first packet goes out and comes back; once the transport has taken
  // it back, a second one marks the end of the run.
  sendOurs(31000);
  ASSERT_TRUE(testsupport::waitUntil([&] { return seen(31000) >= 1; }, 10000)) << reflector.describe();
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        SIP::RtpSourceStats stats;
        return rtp->getSourceStats(video->getSsrc(), stats) && stats.packetsReceived >= 1;
      },
      10000));
  sendOurs(31001);
  ASSERT_TRUE(testsupport::waitUntil([&] { return seen(31001) >= 1; }, 10000)) << reflector.describe();
  EXPECT_EQ(1, seen(31000)) << reflector.output();
  dialog->hangUp(0, nullptr);
}

// A python3 peer on 127.0.0.1 with its RTP port, the port after it and the
// port three above the RTP port: it prints the port each datagram reaches
// ("RTP", "RTCP+1" or "RTCP+3") with the datagram's second byte (the RTCP
// packet type).
const char* const kRtcpPortPeer = R"(
import select, socket, sys
port = int(sys.argv[1])
names = {}
for offset, name in ((0, 'RTP'), (1, 'RTCP+1'), (3, 'RTCP+3')):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', port + offset))
    names[s] = name
print('listening', flush=True)
while True:
    ready, _, _ = select.select(list(names), [], [])
    for s in ready:
        data, source = s.recvfrom(4096)
        if len(data) >= 2:
            print('%s %d' % (names[s], data[1]), flush=True)
)";

// The peer's a=rtcp attribute (RFC 3605) names the port, and the address
// when it has one, where it takes RTCP: our reports go there, where they
// always went to the RTP port plus one.
TEST_F(RtpSessions, ReportsGoToThePortOfThePeersRtcpAttribute) {
  const struct {
    const char* name;
    const char* connection;  // the video line's address
    std::string attribute;   // the value after "a=rtcp:", {+3} the RTP port plus 3
    const char* expected;    // the line the peer prints for our SR (type 200)
  } cases[] = {
      {"port", "127.0.0.1", "{+3}", "RTCP+3 200"},
      // Only the attribute's address reaches the peer.
      {"port and address", "127.0.0.2", "{+3} IN IP4 127.0.0.1", "RTCP+3 200"},
      {"no attribute", "127.0.0.1", "", "RTCP+1 200"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ExternalProgram peer;
    const int port = peer.startWithPort(
        [&](int p) { return std::vector<std::string>{"python3", "-u", "-c", kRtcpPortPeer, std::to_string(p)}; },
        [&](int) { return peer.output().find("listening") != std::string::npos; }, testsupport::PORT_UDP, 10000, "",
        4);
    ASSERT_NE(0, port) << peer.describe();
    std::vector<std::string> video = {"m=video " + std::to_string(port) + " RTP/AVP 99",
                                      std::string("c=IN IP4 ") + c.connection,
                                      "a=rtpmap:99 H264/90000",
                                      "a=fmtp:99 profile-level-id=42e00b;packetization-mode=1", "a=sendrecv"};
    if (!c.attribute.empty()) {
      std::string value = c.attribute;
      value.replace(value.find("{+3}"), 4, std::to_string(port + 3));
      video.push_back("a=rtcp:" + value);
    }
    std::vector<std::string> lines = {"m=audio 5004 RTP/AVP 0", "a=sendrecv"};
    lines.insert(lines.end(), video.begin(), video.end());
    const std::string callId = std::string("rtcp-port-") + std::to_string(n);
    SAL::SmartPtr<MediaDialog> dialog = call(callId, sdp("1", lines));
    ASSERT_TRUE(dialog);
    dialog->acceptPendingChange();
    inject(request("ACK", callId, 1, localTag(callId), ""));
    SAL::SmartPtr<TestRtpSession> session = videoOf(n++);
    ASSERT_EQ(session->getState(), SIP::MediaSession::STATE_ACTIVE);
    // The media start sent the first sender report; one more makes sure.
    session->sendReport();
    ASSERT_TRUE(testsupport::waitUntil([&] { return peer.output().find(" 200\n") != std::string::npos; }, 10000))
        << peer.output();
    EXPECT_NE(std::string::npos, peer.output().find(c.expected)) << peer.output();
    EXPECT_EQ(std::string::npos, peer.output().find(std::string(c.expected) == "RTCP+3 200" ? "RTCP+1" : "RTCP+3"))
        << peer.output();
    dialog->hangUp(0, nullptr);
  }
}

// The m= lines of an SDP body, in order.
std::vector<std::string> mediaLines(const std::string& body) {
  std::vector<std::string> out;
  static const std::regex line("(^|\r\n)(m=[^\r\n]*)");
  for (std::sregex_iterator it(body.begin(), body.end(), line), end; it != end; ++it) out.push_back((*it)[2]);
  return out;
}

// A line offered with port 0 (RFC 3264: offered but not to be used) is
// answered with port 0, in an initial offer (where the answer gave it the
// port of a receiver bound for it, as if the stream were taken) and as a
// new line of a re-offer.
TEST_F(RtpSessions, ALineOfferedWithPortZeroIsAnsweredWithPortZero) {
  const std::string zeroVideo = "m=video 0 RTP/AVP 99";
  // Initial offer: audio, and video at port 0.
  SAL::SmartPtr<MediaDialog> first =
      call("zero-initial", sdp("1", {"m=audio 5004 RTP/AVP 0", "a=sendrecv", zeroVideo, "a=rtpmap:99 H264/90000"}));
  ASSERT_TRUE(first);
  first->acceptPendingChange();
  std::vector<std::string> lines = mediaLines(bodyOf(last("SIP/2.0 200")));
  ASSERT_EQ(2u, lines.size()) << bodyOf(last("SIP/2.0 200"));
  EXPECT_EQ(0u, lines[1].rfind("m=video 0 ", 0)) << lines[1];
  inject(request("ACK", "zero-initial", 1, localTag("zero-initial"), ""));

  // Re-offer of an answered call with a third line at port 0.
  SAL::SmartPtr<MediaDialog> second = answeredCall("zero-reoffer");
  ASSERT_TRUE(second);
  inject(request("INVITE", "zero-reoffer", 2, localTag("zero-reoffer"),
                 videoOffer("2", "RTP/AVP", {zeroVideo, "a=rtpmap:99 H264/90000"})));
  if (second->getSDPState() == MediaDialog::SDPStateActiveOfferRecvd) second->acceptPendingChange();
  MessagePtr ok = last("SIP/2.0 200");
  ASSERT_TRUE(ok);
  ASSERT_EQ(aString("2 INVITE"), ok->getCSeq());
  lines = mediaLines(bodyOf(ok));
  ASSERT_EQ(3u, lines.size()) << bodyOf(ok);
  EXPECT_NE(0u, lines[1].rfind("m=video 0 ", 0)) << lines[1];
  EXPECT_EQ(0u, lines[2].rfind("m=video 0 ", 0)) << lines[2];
  inject(request("ACK", "zero-reoffer", 2, localTag("zero-reoffer"), ""));
  EXPECT_EQ(MediaDialog::SDPStateActive, second->getSDPState());
  first->hangUp(0, nullptr);
  second->hangUp(0, nullptr);
}

TEST_F(RtpSessions, FirAndPliForceKeyFramesAndStopTheLossReaction) {
  SAL::SmartPtr<MediaDialog> dialog = answeredCall("fb");
  ASSERT_TRUE(dialog);
  SAL::SmartPtr<TestRtpSession> video = videoOf();
  EXPECT_TRUE(video->remoteSupportsNack());
  EXPECT_TRUE(video->remoteSupportsPli());
  const int before = video->keyFrames;
  video->onPacketLossRemote(0.1f);
  EXPECT_EQ(video->keyFrames, before + 1);
  SIP::RTCPPacket fir(SIP::RTCPPacket::FIR, 0, aString());
  fir.setSsrc(0xBEEF);
  video->onRtcpPacket(fir);
  EXPECT_EQ(video->keyFrames, before + 2);
  EXPECT_FALSE(video->getKeyFrameOnLoss());
  testsupport::LogCapture log("sip.media.session.rtp");
  video->onPacketLossRemote(0.1f);
  EXPECT_EQ(video->keyFrames, before + 2);
  EXPECT_TRUE(log.contains("Not requesting key frame"));
  SIP::RTCPPacket pli;
  pli.makePli(0xBEEF, video->getSsrc());
  video->onRtcpPacket(pli);
  EXPECT_EQ(video->keyFrames, before + 3);
}

TEST_F(RtpSessions, ReportsRunWhileActiveAndStopAtTeardown) {
  SAL::SmartPtr<MediaDialog> dialog = answeredCall("sr");
  ASSERT_TRUE(dialog);
  SAL::SmartPtr<TestRtpSession> video = videoOf();
  EXPECT_EQ(video->getReportPeriod(), 1000);
  const int32_t armed = m_timers->getTimerCount();
  inject(request("BYE", "sr", 2, localTag("sr"), ""));
  EXPECT_EQ(video->getState(), SIP::MediaSession::STATE_REMOVED);
  EXPECT_FALSE(video->getTransport());
  EXPECT_LT(m_timers->getTimerCount(), armed);
  advance(3000);  // no report timer fires on a torn-down session
}

TEST_F(RtpSessions, RtcpBandwidthAndCapabilityLines) {
  struct Case {
    int period;
    int rr;
  } cases[] = {{1000, 640}, {0, 0}, {500, 1280}};
  for (const Case& c : cases) {
    SAL::ConfigurationStore::setInt("MediaDialog.PeriodSR", c.period);
    SAL::ConfigurationStore::setString("video.acap.1", "one");
    SAL::ConfigurationStore::setString("video.acap.3", "three");
    SAL::SmartPtr<MediaDialog> dialog;
    m_manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
    SAL::SmartPtr<TestRtpSession> session;
    session.attach(new TestRtpSession(dialog.get(), 0, false));
    session->getParameters().setAt("Direction", "recvonly");
    ASSERT_TRUE(session->generateOffer(static_cast<const SDPMediaDescription*>(nullptr)));
    SDPMediaDescription& offer = session->getLocalSDPOffer();
    EXPECT_TRUE(offer.isRecvOnly());
    EXPECT_EQ(offer.getCapabilityNegotiation().m_acap.getCount(), 1);
    session->addBandwidth(offer);
    int32_t value = -1;
    ASSERT_TRUE(offer.getBandwidths().lookup("RR", value));
    EXPECT_EQ(value, c.rr);
    ASSERT_TRUE(offer.getBandwidths().lookup("RS", value));
    EXPECT_EQ(value, c.rr);
    session->teardownMedia();
    dialog->quit();
  }
}

}  // namespace
}  // namespace mediatest
