// The RTP media session: local offer and receiver binding, SDES keys,
// answers, media start and sending, receiving, RTCP feedback, statistics
// and teardown.
#include "SIP/UA/MediaSessions/RTPMediaSession.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/Base64.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Codecs/CompressedMediaSource.h"
#include "SIP/Codecs/OpenH264Codecs.h"
#include "SIP/Codecs/VideoRTPUnpacker.h"
#include "SIP/Stack/MediaFormatFactory.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/UA/MediaSessions/MediaDialog.h"
#include "SIP/UA/MediaSessions/MediaPortPool.h"

// Runs one RTP line of a call from its description to its last packet. generateOffer fills the
// local description, makes the SRTP contexts and opens the transport; handleOffer or handleAnswer
// then matches the peer's formats and keys, and startMedia builds the packer and encoder. The
// receive side is lazy: onRtpPacket has createReceiver build an unpacker and decoder when a
// payload type first arrives. m_refLock guards the transport, packer and encoder pointers;
// m_RecvSetupLock guards chain set-up and the descriptions it reads, and is taken before the
// unpacker, decoder and payload name locks. Teardown ends sending first, then receiving.
SAL_LOG_CHANNEL(getLog, "sip.media.session.rtp")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

// Upper bound of the queue of RED packets that wait for a media chain; past it the oldest packet
// is dropped.
constexpr int kMaxPendingRed = 13;
// A 16-byte master key followed by a 14-byte master salt, the layout used by writeCryptoLines and
// parseCrypto.
constexpr int kKeyLength = 30;
// Base64 turns 3 bytes into 4 characters, so 30 bytes give exactly 40 characters and no padding.
constexpr int kKeyTextLength = 40;

bool isDigitChar(char c) { return c >= '0' && c <= '9'; }
bool isBlankChar(char c) { return c == ' ' || c == '\t'; }

// What may follow the 40 key characters of a crypto line for us to take it:
// an optional lifetime ("|" ["2^"] digits), then nothing, or blanks and
// session parameters we can honour. A master key identifier ("|" MKI ":"
// length) puts bytes into every packet that our contexts do not expect, a
// second key (";" key-param) is only allowed with MKIs, and a mandatory
// session parameter we do not know changes what the peer sends
// (UNENCRYPTED_SRTP and the like): such a line is not ours to take. The
// window-size hint, a key derivation rate of 0 (the default) and optional
// ("-") parameters are ignored.
bool isUsableKeyTail(const char* p) {
  // Traced: "|2^20" skips the bar and "2^", reads the digits 20 and ends, so it is accepted.
  // "|1:4" reads the digit 1 and stops at the colon, which is neither the end nor a blank, so it
  // is refused as a key identifier.
  if (*p == '|') {
    ++p;
    // p[1] is read only when p[0] is '2', so the test does not run past the end of the string.
    // "|20" has no caret and is read as plain digits.
    if (p[0] == '2' && p[1] == '^') p += 2;
    if (!isDigitChar(*p)) return false;
    while (isDigitChar(*p)) ++p;
  }
  if (*p == '\0') return true;
  if (!isBlankChar(*p)) return false;
  while (*p) {
    while (isBlankChar(*p)) ++p;
    // Trailing blanks after the last parameter end the line normally.
    if (*p == '\0') break;
    const char* parameter = p;
    while (*p && !isBlankChar(*p)) ++p;
    const size_t length = size_t(p - parameter);
    if (parameter[0] == '-') continue;
    // The length test wants at least one character after "WSH=", so a bare "WSH=" is refused
    // below.
    if (length > 4 && std::strncmp(parameter, "WSH=", 4) == 0) continue;
    // A key derivation rate of 0 is the default: the keys are derived once.
    if (length == 5 && std::strncmp(parameter, "KDR=0", 5) == 0) continue;
    return false;
  }
  return true;
}

bool startsNoCase(const aString& text, const char* prefix) { return text.startsWithNoCase(prefix); }

// Formats that accompany a codec and cannot carry the media alone. handleOffer and handleAnswer
// keep them beside the chosen codec but do not count them as one, so a description with nothing
// else is refused. The slash in the prefix demands a clock rate after the name.
bool isAuxiliary(const aString& name) {
  return startsNoCase(name, "red/") || startsNoCase(name, "ulpfec/") || startsNoCase(name, "telephone-event/");
}

bool isVideoFormat(const aString& name) {
  if (startsNoCase(name, "H263") || startsNoCase(name, "H264") || startsNoCase(name, "FLV1")) return true;
  static const char* const raw[] = {"VP8", "I420", "YV12", "RGB3", "R565"};
  for (const char* r : raw)
    if (name.compareNoCase(r) == 0) return true;
  return false;
}

// Turns the peer's direction into ours: if the peer only sends, we only receive. Sendrecv and
// inactive are their own mirror image.
int32_t mirror(int32_t direction) {
  if (direction == SDP_DIRECTION_SENDONLY) return SDP_DIRECTION_RECVONLY;
  if (direction == SDP_DIRECTION_RECVONLY) return SDP_DIRECTION_SENDONLY;
  return direction;
}

// Clears the four direction attributes before adding one, so that a description does not end up
// with two that contradict each other.
void setDirectionAttribute(SDPMediaDescription& media, int32_t direction) {
  media.removeAttribute("sendrecv");
  media.removeAttribute("sendonly");
  media.removeAttribute("recvonly");
  media.removeAttribute("inactive");
  media.addAttribute(SDPMediaDescription::directionToString(direction));
}

// Gives an empty string for an unknown payload type, so callers can build an aString or print the
// result without a null test.
const char* nameOf(const SDPMediaDescription& media, int32_t payloadType) {
  const char* name = media.getFormatName(payloadType);
  return name ? name : "";
}

// The primary payload type of a RED payload (RFC 2198): the first block
// header with the F bit clear; -1 when there is none.
int32_t redPrimary(const RTPPacket& packet) {
  const aString& payload = packet.getPayload();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(payload.c_str());
  const int n = payload.getLength();
  int at = 0;
  while (at < n) {
    // A set top bit announces that another block follows, and such a header is 4 bytes long; the
    // last header is a single byte with the bit clear. With 0xE1 at index 0 the loop moves on to
    // index 4, and 0x60 there gives payload type 96.
    if ((p[at] & 0x80) == 0) return p[at] & 0x7F;
    at += 4;
  }
  return -1;
}

bool isUsable(const aString& address) { return MediaDialog::isUsableAddress(address); }

// The RTCP endpoint that the description's a=rtcp attribute names (RFC
// 3605): "port" or "port IN IP4|IP6 address". The port goes with the RTP
// host's address unless the attribute gives a numeric address of its own.
// False without an attribute or with a port that is not 1 to 65535.
bool rtcpEndpointOf(const SDPMediaDescription& media, const SAL::Host& rtp, SAL::Host& out) {
  aString value;
  if (!media.getAttribute("rtcp", value)) return false;
  const char* p = value.c_str();
  while (*p == ' ') ++p;
  uint32_t port = 0;
  const char* digits = p;
  for (; *p >= '0' && *p <= '9'; ++p) {
    port = port * 10 + uint32_t(*p - '0');
    // The range is tested after each digit, so the value stays below 655360 and a long digit
    // string cannot wrap around.
    if (port > 65535) return false;
  }
  if (p == digits || port == 0 || (*p != '\0' && *p != ' ')) return false;
  // The default is the RTP host with the new port; the block below replaces it when the attribute
  // brings a full address of its own.
  out = rtp;
  out.setPort(uint16_t(port));
  SAL::Array<aString> words;
  SAL::split(p, " ", words);
  SAL::Array<aString> tokens;
  // The rest of the value starts with a blank and may hold several in a row, which split into
  // empty words; they are dropped so the token positions tested below are right.
  for (int i = 0; i < words.size(); ++i)
    if (!words[i].isEmpty()) tokens.add(words[i]);
  // Anything but exactly these three tokens, or an address that does not parse as numeric, keeps
  // the RTP host, and the function still reports success because the port was valid.
  if (tokens.size() == 3 && tokens[0] == "IN" && (tokens[1] == "IP4" || tokens[1] == "IP6")) {
    SAL::Host address;
    const int family = tokens[1] == "IP4" ? SAL::HOST_FAMILY_IPV4 : SAL::HOST_FAMILY_IPV6;
    if (SAL::_parseHostPort(tokens[2].c_str(), &address, 1, family, SAL::HOST_FLAG_NUMERIC) == 1) {
      address.setPort(uint16_t(port));
      out = address;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Object and offer

RTPMediaSession::RTPMediaSession(MediaDialog* dialog, int32_t mediaIndex, bool secure)
    : MediaSession(dialog, mediaIndex), m_bSecure(secure) {
  MediaPortPool::audioPool();
  MediaPortPool::videoPool();
  // Has to come before the next line, which draws the random SSRC that identifies our stream.
  SAL::Math::randomizeIfUnseeded();
  m_nSsrc = SAL::Math::random();
  m_nNoDevices = ConfigurationStore::getInt("MediaDialog.NoDevices", 0);
  m_nReportPeriod = ConfigurationStore::getInt("MediaDialog.PeriodSR", 1000);
  if (dialog) m_LocalSDPOffer.setPayloadTypeRegistry(dialog->getPayloadTypeRegistry());
}

RTPMediaSession::~RTPMediaSession() {
  // The ICE machine was given this object as its listener in init, so it has to stop before the
  // object goes away.
  if (m_Ice) m_Ice->stop();
}

SAL::SmartPtr<MediaSessionTransportRTP> RTPMediaSession::getTransport() {
  // The copy is taken under the lock and keeps the object alive for the caller, even if teardownRx
  // swaps the member out a moment later. Callers must test for null, which is the value before
  // binding and after teardown.
  SAL::MutexLock lock(m_refLock);
  return m_Transport;
}

SAL::SmartPtr<RTPPacker> RTPMediaSession::getPacker() {
  SAL::MutexLock lock(m_refLock);
  return m_Packer;
}

SAL::SmartPtr<Codec> RTPMediaSession::getEncoder() {
  SAL::MutexLock lock(m_refLock);
  return m_Encoder;
}

// Without a dialog or stack there is no local address to look at, and IPv4 is assumed. The answer
// steers the binding, the use of ICE and the packer's IP version.
bool RTPMediaSession::isIpv4Local() {
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  SAL::SmartPtr<SIPStack> stack = dialog ? dialog->getStack() : nullptr;
  if (!stack) return true;
  return stack->getLocalStackAddress().getType() != SAL::Host::IPv6;
}

int32_t RTPMediaSession::generateOffer(int32_t option) {
  (void)option;
  return generateOffer(static_cast<const SDPMediaDescription*>(nullptr)) ? 1 : 0;
}

// Builds m_LocalSDPOffer from scratch; remote is null for an offer of our own and the peer's
// description when we are about to answer. The order matters: formats first, then the crypto
// contexts, since the transport name depends on whether any exist, and the binding last, since it
// writes the port and addresses into the finished description.
bool RTPMediaSession::generateOffer(const SDPMediaDescription* remote) {
  SAL_LOG_INFO(getLog, "");
  if (m_nState == STATE_NONE) setState(STATE_NEW);
  const int32_t sdpState = getDialogSDPState();
  // The two "offer received" states are accepted too, because handleOffer matches the peer's
  // formats against this description and needs it filled beforehand.
  if (sdpState != MediaDialog::SDPStateNone && sdpState != MediaDialog::SDPStateActive &&
      sdpState != MediaDialog::SDPStateOfferRecvd && sdpState != MediaDialog::SDPStateActiveOfferRecvd) {
    SAL_LOG_WARN(getLog, "SDP state is '%d' not expected at this point - aborting", int(sdpState));
    return false;
  }
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  m_LocalSDPOffer.clear();
  if (dialog) m_LocalSDPOffer.setPayloadTypeRegistry(dialog->getPayloadTypeRegistry());
  m_LocalSDPOffer.setMediaType(getMediaName().c_str());
  // A removed line still lists its formats but goes out with port 0, without direction, key lines
  // or a socket.
  const bool removed = m_nState == STATE_REMOVED;
  if (!removed) {
    aString direction;
    // The "Direction" parameter of the session overrides the default sendrecv.
    if (m_Parameters.lookup("Direction", direction)) {
      SAL_LOG_INFO(getLog, "Using direction '%s'", direction.c_str());
      m_LocalSDPOffer.addAttribute(direction.c_str());
    } else {
      SAL_LOG_INFO(getLog, "Using direction sendrecv");
      m_LocalSDPOffer.addAttribute("sendrecv");
    }
  }
  addLocalFormats(remote);
  if (m_bSecure) makeCryptoContexts();
  // A secure line without keys would be RTP/SAVP in name only: it is
  // offered as plain RTP/AVP instead, so no agreed SAVP line ever flows
  // unprotected.
  if (m_bSecure && m_Crypto.size() > 0) {
    m_LocalSDPOffer.setTransport("RTP/SAVP");
  } else {
    if (m_bSecure) SAL_LOG_WARN(getLog, "No SRTP keys configured - offering RTP/AVP");
    m_LocalSDPOffer.setTransport(ConfigurationStore::getString("RTP.AVP", "RTP/AVP").c_str());
  }
  if (m_Policy && m_Policy->getRecord().isActive()) m_LocalSDPOffer.setPreconditions(m_Policy->getRecord());
  if (!removed) {
    writeCryptoLines(m_LocalSDPOffer);
    if (m_LocalSDPOffer.getFormatCount() == 0) {
      // A line with no format to offer goes out declined.
      m_LocalSDPOffer.setPort(0);
      // No socket is opened on this path, so there is nothing to wait for and the line is reported
      // ready right away.
      m_bMediaReady = true;
      onSDPReady();
      return true;
    }
    if (!bindLocalReceiver(remote, m_LocalSDPOffer)) return false;
  } else {
    m_LocalSDPOffer.setPort(0);
  }
  // Emptied first, so that entries written by the binding step or left over do not mix with the
  // configured ones.
  m_LocalSDPOffer.getCapabilityNegotiation().clear();
  addCapabilities(m_LocalSDPOffer);
  return true;
}

// Replaces the contexts with fresh ones, most preferred first: SHA1_80 under tag 1, then SHA1_32
// under tag 2. The order decides the order of the crypto lines in the offer and of the search in
// the match methods.
void RTPMediaSession::makeCryptoContexts() {
  m_Crypto.removeAll();
  // A deferred key belongs to a context of the old list and would be meaningless for the new ones.
  dropPendingKey();
  if (ConfigurationStore::getInt("srtp.encrypt.aes_f8", 0) == 1) SAL_LOG_WARN(getLog, "aes_f8 isn't supported");
  // With AES-CM turned off the list stays empty, and generateOffer falls back to an unencrypted
  // transport name.
  if (ConfigurationStore::getInt("srtp.encrypt.aes_cm", 1) != 1) return;
  const bool ondry = ConfigurationStore::getString("ServiceScheme", "").compareNoCase("Ondry") == 0;
  if (ConfigurationStore::getInt("srtp.auth.sha1_80", 1) == 1) {
    SAL::SmartPtr<SrtpContext> context;
    SrtpContext::create(context, SrtpContext::AUTH_HMAC_SHA1_80, 1);
    m_Crypto.add(context);
  }
  // The default of the shorter tag depends on the service scheme; an explicit setting wins over it
  // in both cases.
  if (ConfigurationStore::getInt("srtp.auth.sha1_32", ondry ? 0 : 1) == 1) {
    SAL::SmartPtr<SrtpContext> context;
    SrtpContext::create(context, SrtpContext::AUTH_HMAC_SHA1_32, 2);
    m_Crypto.add(context);
  }
}

// Brings a removed line back to life. The state returns to STATE_NONE so that generateOffer moves
// it to STATE_NEW and treats the line as live, and the old transport is let go so that
// bindLocalReceiver opens another. For a line that was not removed nothing is generated; the
// result then tells whether it is still in STATE_NONE.
bool RTPMediaSession::regenerateOffer() {
  if (m_nState == STATE_REMOVED) {
    SAL_LOG_INFO(getLog, "Calling generateOffer()");
    setState(STATE_NONE);
    {
      SAL::MutexLock lock(m_refLock);
      m_Transport.clear();
    }
    return generateOffer(static_cast<const SDPMediaDescription*>(nullptr));
  }
  return m_nState == STATE_NONE;
}

// Reads numbered settings such as "audio.acap.1", "audio.acap.2" for a media named audio, and the
// same for tcap and pcfg. The number in the key is also the number in the attribute.
void RTPMediaSession::addCapabilities(SDPMediaDescription& media) {
  const aString name = getMediaName();
  struct Kind {
    const char* key;
    int which;
  } kinds[] = {{"%s.acap.%d", 0}, {"%s.tcap.%d", 1}, {"%s.pcfg.%d", 2}};
  for (const Kind& kind : kinds) {
    for (int n = 1;; ++n) {
      char key[128];
      std::snprintf(key, sizeof key, kind.key, name.c_str(), n);
      const aString value = ConfigurationStore::getString(key, "");
      // The first missing or empty number ends the series: with 1 and 3 set but not 2, entry 3 is
      // not read.
      if (value.isEmpty()) break;
      SDPCapabilityNegotiation& capabilities = media.getCapabilityNegotiation();
      if (kind.which == 0) {
        capabilities.setAcap(n, value.c_str());
        SAL_LOG_INFO(getLog, "Added %s 'a=acap:%d %s'", name.c_str(), n, value.c_str());
      } else if (kind.which == 1) {
        capabilities.setTcap(n, value.c_str());
        SAL_LOG_INFO(getLog, "Added %s 'a=tcap:%d %s'", name.c_str(), n, value.c_str());
      } else {
        capabilities.setPcfg(n, value.c_str());
        SAL_LOG_INFO(getLog, "Added %s 'a=pcfg:%d %s'", name.c_str(), n, value.c_str());
      }
    }
  }
}

// Returns the payload type given to the format, or -1 without a dialog or when the factory does
// not know the name. The name is also noted for the receive side, so a packet with this payload
// type can be recognised before an answer has come.
int32_t RTPMediaSession::addOfferFormat(const char* name) {
  if (!getMediaDialog()) return -1;
  if (!MediaFormatFactory::getMediaFormat(name)) {
    SAL_LOG_WARN(getLog, "media format '%s' not supported", name);
    return -1;
  }
  const int32_t payloadType = m_LocalSDPOffer.addFormat(name, -1, nullptr);
  if (payloadType >= 0) setPayloadName(payloadType, name);
  return payloadType;
}

// Makes repeated calls harmless: a format that is in the offer keeps its payload type, which is
// returned unchanged.
int32_t RTPMediaSession::addOfferFormatOnce(const char* name) {
  if (!getMediaDialog()) return -1;
  const SDPFormat* existing = m_LocalSDPOffer.getFormatByName(name);
  if (existing) return existing->getPayloadType();
  const int32_t payloadType = m_LocalSDPOffer.addFormat(name, -1, nullptr);
  if (payloadType >= 0) setPayloadName(payloadType, name);
  return payloadType;
}

void RTPMediaSession::addOfferAttribute(const char* name, const char* value) { m_LocalSDPOffer.addAttribute(name, value); }

void RTPMediaSession::removeOfferFormat(int32_t payloadType) { m_LocalSDPOffer.removeFormat(payloadType); }

// The allowance falls as the report period grows: 1000 ms gives 640 and 5000 ms gives 128. A
// period of 0 means no reports, and the test also keeps it out of the division.
void RTPMediaSession::getRtcpBandwidth(int32_t& rs, int32_t& rr) {
  if (m_nReportPeriod > 0) {
    rs = rr = 640000 / m_nReportPeriod;
  } else {
    rs = rr = 0;
  }
}

void RTPMediaSession::addBandwidth(SDPMediaDescription& media) {
  if (ConfigurationStore::getInt("MediaDialog.BwSpecifiers", 1) == 0) return;
  int32_t rs = 0, rr = 0;
  getRtcpBandwidth(rs, rr);
  media.setBandwidth("RR", rr);
  media.setBandwidth("RS", rs);
  const aString type = getMediaType();
  const char* key = type.compareNoCase("audio") == 0   ? "MediaDialog.AudioBandwidth"
                    : type.compareNoCase("video") == 0 ? "MediaDialog.VideoBandwidth"
                                                       : nullptr;
  // The "AS" line is written only for audio or video and only when the setting exists, so an unset
  // limit is not announced as 0.
  if (key && ConfigurationStore::isSet(key)) media.setBandwidth("AS", ConfigurationStore::getInt(key, 0));
}

aString RTPMediaSession::getAcceptContact() {
  aString value;
  if (m_Parameters.lookup("AcceptContact", value)) {
    SAL_LOG_INFO(getLog, "Overriding AcceptContact to '%s'", value.c_str());
    return value;
  }
  return aString();
}

// Port 0 in the answer tells the peer that this line is declined.
void RTPMediaSession::removeFromResponse() {
  SAL_LOG_DEBUG(getLog, "(%s)", getMediaName().c_str());
  teardownMedia();
  m_LocalSDPAnswer.setPort(0);
  MediaSession::removeFromResponse();
}

// Clears both halves together, the context and the key bytes, so that no key outlives the re-offer
// it came with.
void RTPMediaSession::dropPendingKey() {
  m_PendingKeyContext.clear();
  std::memset(m_PendingRemoteKey, 0, sizeof m_PendingRemoteKey);
}

// Completes a re-offer that handleOffer examined. The key from the peer's crypto line was parked
// there and is handed to its context now, so packets were decrypted with the old key until this
// point.
void RTPMediaSession::acceptPendingChange() {
  MediaSession::acceptPendingChange();
  if (m_PendingKeyContext) {
    // The parked bytes hold the 16-byte key followed by the salt.
    m_PendingKeyContext->setRemoteMasterKey(m_PendingRemoteKey, m_PendingRemoteKey + 16);
    dropPendingKey();
  }
  SAL::MutexLock setup(m_RecvSetupLock);  // the receive thread reads the offer's formats
  // What has been agreed becomes the base for the next offer and for answers to later re-offers.
  m_LocalSDPOffer = m_LocalSDPActive;
}

// Prunes the offer and the answer to the given semicolon-separated names. Clock rate and channels
// are cut off before comparing, so "opus" covers "opus/48000/2".
void RTPMediaSession::setAllowedFormats(const aString& formats) {
  m_AllowedFormats.removeAll();
  SAL::split(formats.c_str(), ";", m_AllowedFormats);
  for (SDPMediaDescription* media : {&m_LocalSDPOffer, &m_LocalSDPAnswer}) {
    // Runs from the end because removing a format shifts the indices of those behind it.
    for (int i = media->getFormatCount() - 1; i >= 0; --i) {
      aString name = media->getFormatNameAt(i);
      const int slash = name.find('/');
      if (slash >= 0) name = name.left(slash);
      bool allowed = false;
      for (int k = 0; k < m_AllowedFormats.size(); ++k)
        if (m_AllowedFormats[k] == name) allowed = true;
      if (!allowed) media->removeFormat(media->getPayloadTypeAt(i));
    }
  }
}

void RTPMediaSession::updateOfferPreconditions(int32_t value) {
  (void)value;
  if (m_Policy) m_LocalSDPOffer.setPreconditions(m_Policy->getRecord());
}

// Copies the policy's present record into both descriptions, so whichever is sent next carries the
// current status. Without a policy the descriptions stay as they are.
void RTPMediaSession::updatePreconditions(int32_t value) {
  (void)value;
  if (!m_Policy) return;
  m_LocalSDPOffer.setPreconditions(m_Policy->getRecord());
  m_LocalSDPAnswer.setPreconditions(m_Policy->getRecord());
}

void RTPMediaSession::activateIce() {
  if (m_Ice) m_Ice->activate();
}

void RTPMediaSession::setMediaDevice(RefCounter* device) { m_RawMediaHandler = device; }

int32_t RTPMediaSession::setSQM(int32_t value) {
  (void)value;
  return 0;
}

void RTPMediaSession::setTransportHandler(RefCounter* handler) {
  SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport();
  // The handler is taken only if it can listen for call health and a transport exists; otherwise
  // the call has no effect.
  CallHealthListener* listener = dynamic_cast<CallHealthListener*>(handler);
  if (transport && listener) transport->addListener(listener);
}

// Tells whether the peer still seems to be there. A session that is not active or has no transport
// counts as alive, so a missing stream is not held against a line that has not started.
bool RTPMediaSession::isAlive(int32_t first, int32_t second) {
  (void)first;
  (void)second;
  SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport();
  if (m_nState != STATE_ACTIVE || !transport) return true;
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  // When the call's single media is audio that we only send, no RTP is due from the peer and
  // silence proves nothing.
  if (dialog && dialog->getMediaCount() == 1 && dialog->getMediaCount("audio") > 0 &&
      m_LocalSDPActive.isSendOnly())
    return true;
  return transport->isAlive(m_nSsrc, getLocalDirection());
}

bool RTPMediaSession::bindLocalReceiver(const SDPMediaDescription* remote, SDPMediaDescription& media) {
  (void)media;
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport();
  const bool ipv4 = isIpv4Local();
  const aString type = getMediaType();
  // An open transport is reused, which keeps the port stable across offers. One with local port 0
  // does not count as open and is replaced.
  if (!transport || transport->getLocalPort() == 0) {
    int32_t socketClass = SAL::Socket::CLASS_MEDIA;
    if (dialog && dialog->isEmergency()) {
      SAL_LOG_INFO(getLog, "Tagging sockets for emergency RTP/RTCP use");
      socketClass = SAL::Socket::CLASS_EMERGENCY;
    }
    transport.attach(new MediaSessionTransportRTP(type.c_str(), socketClass));
    {
      SAL::MutexLock lock(m_refLock);
      m_Transport = transport;
    }
    const bool iceWanted = ConfigurationStore::getInt("ICE.Enabled", 0) != 0;
    // For our own offer the setting alone turns ICE on. When answering, the peer must also have
    // sent valid candidates and the local address must be IPv4.
    if (!remote) {
      if (iceWanted) transport->enableIce();
    } else if (ipv4 && ICEMachine::hasValidCandidates(*remote) && iceWanted) {
      transport->enableIce();
    }
    MediaPortPool* pool = nullptr;
    // With this service scheme the ports come from the pool of the media type; otherwise pool
    // stays null and bindLocal gets none.
    if (ConfigurationStore::getString("ServiceScheme", "").startsWithNoCase("VoLTE201")) {
      if (type.compareNoCase("audio") == 0) pool = &MediaPortPool::audioPool();
      if (type.compareNoCase("video") == 0) pool = &MediaPortPool::videoPool();
    }
    SAL::SmartPtr<SIPStack> stack = dialog ? dialog->getStack() : nullptr;
    // A transport that did not open is no live line: the offer fails
    // instead of going out at port 0 as if it were.
    if (!transport->bindLocal(ipv4 ? 1 : 2, stack.get(), pool, nullptr)) {
      SAL_LOG_WARN(getLog, "Could not bind the local RTP receiver");
      return false;
    }
    SAL::SmartPtr<RtpRtcpTransport> rtp = transport->getRtpRtcp();
    // The session hears both RTP and RTCP from here on, so packets may arrive before the answer;
    // createReceiver is written with that in mind.
    rtp->setRtpHandler(this);
    rtp->setRtcpHandler(this);
  }
  transport->addToSDP(m_LocalSDPOffer, SAL::Host());
  // An IPv4 offer with ICE is not ready yet: its candidates have to be collected first.
  // m_pIceDescription remembers which description onSDPReady must complete, and the ready flag
  // stays false until then.
  if (!remote && ipv4 && transport->isIceEnabled()) {
    m_bMediaReady = false;
    m_pIceDescription = &m_LocalSDPOffer;
    ICEMachine::create(m_Ice);
    SAL::SmartPtr<SAL::TimerManager> timers = dialog ? dialog->getTimerManager() : nullptr;
    if (!m_Ice || !m_Ice->init(nullptr, m_LocalSDPOffer.getPort(), SAL::Host(), &m_LocalSDPOffer, timers.get(),
                               transport->getRtpRtcp().get(), this)) {
      SAL_LOG_WARN(getLog, "Could not start ICE");
      // Without this, later code that tests m_Ice would take the machine for a running one.
      m_Ice.clear();
      return false;
    }
  } else {
    m_bMediaReady = true;
    if (!ipv4) setMediaReady();
  }
  return true;
}

// ---------------------------------------------------------------------------
// SDES keys

aString RTPMediaSession::suiteName(int cipher, int authentication) {
  // Joins cipher and authentication, so cipher 1 with SHA1_80 gives "AES_CM_128_HMAC_SHA1_80". An
  // unknown pair gives "(null)", which cannot equal a suite parsed from the peer, since the parser
  // takes letters, digits and underscores only.
  const char* c = cipher == 1 ? "AES_CM_128_" : (cipher == 2 ? "F8_128_" : nullptr);
  const char* a = authentication == SrtpContext::AUTH_HMAC_SHA1_80   ? "HMAC_SHA1_80"
                  : authentication == SrtpContext::AUTH_HMAC_SHA1_32 ? "HMAC_SHA1_32"
                                                                     : nullptr;
  if (!c || !a) return aString("(null)");
  aString out(c);
  out.append(a);
  return out;
}

// Writes one crypto line per context, in list order. Old lines are removed first, so the method
// can run again after a match has narrowed the list, as handleAnswer does; with an empty list the
// description ends up without key lines.
void RTPMediaSession::writeCryptoLines(SDPMediaDescription& media) {
  media.removeAttribute("crypto");
  media.removeAttribute("3ge2ae");
  if (m_Crypto.size() == 0) return;
  const bool ondry = ConfigurationStore::getString("ServiceScheme", "").compareNoCase("Ondry") == 0;
  if (ondry || ConfigurationStore::getInt("MediaDialog.Srtp.3ge2ae", 0) != 0) media.addAttribute("3ge2ae", "requested");
  for (int i = 0; i < m_Crypto.size(); ++i) {
    SrtpContext* context = m_Crypto[i].get();
    uint8_t key[kKeyLength];
    std::memcpy(key, context->getLocalMasterKey(), 16);
    std::memcpy(key + 16, context->getLocalMasterSalt(), 14);
    char text[64];
    SAL::Base64::encodeRaw(key, kKeyLength, text);
    char value[160];
    // The value reads like "1 AES_CM_128_HMAC_SHA1_80 inline:" followed by the 40 key characters.
    std::snprintf(value, sizeof value, "%u %s inline:%s", unsigned(context->getCryptoTag()),
                  suiteName(1, context->getAuthAlgorithm()).c_str(), text);
    media.addAttribute("crypto", value);
    std::memset(key, 0, sizeof key);
  }
}

// Reads "tag suite inline:key" and compares it with one context. The context is left untouched
// unless the whole line passes, which lets callers try the same line on several contexts. strict
// is for answers, where the tag must be the one we offered. With keyOut the key is copied there
// instead of being put into force.
bool RTPMediaSession::parseCrypto(SrtpContext* context, const aString& value, bool strict, uint8_t* keyOut) {
  const char* p = value.c_str();
  uint32_t tag = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    // Nine digits fit into 32 bits, so the tag cannot overflow.
    if (++digits > 9) return false;
    tag = tag * 10 + uint32_t(*p - '0');
    ++p;
  }
  if (digits == 0 || (*p != ' ' && *p != '\t')) return false;
  while (*p == ' ' || *p == '\t') ++p;
  const char* suite = p;
  while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_') ++p;
  const aString suiteText(suite, int(p - suite));
  if (suiteText.isEmpty() || (*p != ' ' && *p != '\t')) return false;
  while (*p == ' ' || *p == '\t') ++p;
  if (std::strncmp(p, "inline:", 7) != 0) return false;
  p += 7;
  // Checks exactly 40 characters. The end of a short string is no Base64 character either, so the
  // loop stops there instead of reading on.
  for (int i = 0; i < kKeyTextLength; ++i) {
    const char c = p[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  if (!isUsableKeyTail(p + kKeyTextLength)) return false;
  if (!(suiteText == suiteName(1, context->getAuthAlgorithm()))) return false;
  uint8_t key[SAL::Base64::decodedCapacity(kKeyTextLength) + 3];
  const int length = SAL::Base64::decode(p, key, kKeyTextLength);
  // The full 30 bytes are required, because the code below splits them at fixed offsets.
  if (length != kKeyLength) return false;
  if (uint32_t(context->getCryptoTag()) != tag) {
    if (strict) {
      SAL_LOG_WARN(getLog, "Remote tag number does not match");
      return false;
    }
    // For an offer the tag is the peer's choice: taking it over makes the crypto line in our
    // answer name the line that was accepted.
    SAL_LOG_INFO(getLog, "Assigning crypto tag=%u from remote", tag);
    context->setCryptoTag(int(tag));
  }
  if (keyOut)
    std::memcpy(keyOut, key, kKeyLength);
  else
    context->setRemoteMasterKey(key, key + 16);
  std::memset(key, 0, sizeof key);
  return true;
}

// Walks the peer's crypto lines in their order and tries our contexts on each, so the peer's
// preference wins over ours. On success the matching context is left alone in m_Crypto; on failure
// the list is unchanged. With deferKey the new key waits in m_PendingRemoteKey until
// acceptPendingChange.
bool RTPMediaSession::matchCryptoOffer(const SDPMediaDescription& offer, bool deferKey) {
  for (int a = 0; a < offer.getAttributeCount(); ++a) {
    const SDPAttribute& attribute = offer.getAttributeAt(a);
    if (!(attribute.getName() == "crypto")) continue;
    for (int i = 0; i < m_Crypto.size(); ++i) {
      if (!parseCrypto(m_Crypto[i].get(), attribute.getValue(), false, deferKey ? m_PendingRemoteKey : nullptr))
        continue;
      SAL_LOG_INFO(getLog, "Remote offered a crypto line we support, tag=%u", unsigned(m_Crypto[i]->getCryptoTag()));
      // Holds a reference across removeAll, which would otherwise drop the list's own one.
      SAL::SmartPtr<SrtpContext> kept = m_Crypto[i];
      m_Crypto.removeAll();
      m_Crypto.add(kept);
      if (deferKey) m_PendingKeyContext = kept;
      return true;
    }
  }
  return false;
}

// Tries our contexts from the front and discards those that do not fit. After a match the agreed
// context is alone at index 0, where startMedia picks it up; if none fits, the list is empty.
bool RTPMediaSession::matchCryptoAnswer(const SDPMediaDescription& answer) {
  aString value;
  if (!answer.getAttribute("crypto", value)) return false;
  while (m_Crypto.size() > 0) {
    if (parseCrypto(m_Crypto[0].get(), value, true)) {
      SAL_LOG_INFO(getLog, "Found a match to our crypto offer, tag=%u", unsigned(m_Crypto[0]->getCryptoTag()));
      while (m_Crypto.size() > 1) m_Crypto.removeAt(1);
      return true;
    }
    m_Crypto.removeAt(0);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Answers

int32_t RTPMediaSession::matchRemoteFormat(const SDPFormat& format, const SDPAttributeList& attributes) {
  (void)attributes;
  // Matches by name, as the two sides may number the same format differently. The result is our
  // number, or -1 when we did not offer the format.
  const SDPFormat* local = m_LocalSDPOffer.getFormatByName(format.getName().c_str());
  return local ? local->getPayloadType() : -1;
}

bool RTPMediaSession::isFormatSupported(const aString& name, const SDPAttributeList& attributes) {
  MediaFormat* format = MediaFormatFactory::getMediaFormat(name.c_str());
  if (format) {
    // A trial packer is built and thrown away: a format may be known to the factory and still be
    // impossible to pack with these attributes.
    SAL::SmartPtr<RTPPacker> packer = makePacker(name, attributes);
    if (packer) return true;
  }
  SAL_LOG_INFO(getLog, "Media format %s cannot be created", name.c_str());
  return false;
}

// One usable format is enough. The loop goes on after a hit, so the log shows the verdict for the
// whole list.
bool RTPMediaSession::isRemoteFormatSupported(const SDPMediaDescription& remote) {
  bool any = false;
  for (int i = 0; i < remote.getFormatCount(); ++i) {
    const aString name = remote.getFormatNameAt(i);
    SDPAttributeList attributes;
    remote.getAttributesForFormat(remote.getPayloadTypeAt(i), attributes);
    if (isFormatSupported(name, attributes)) {
      SAL_LOG_INFO(getLog, "Format %s is supported", name.c_str());
      any = true;
    } else {
      SAL_LOG_INFO(getLog, "Media format %s is not supported", name.c_str());
    }
  }
  return any;
}

// Leaves just the telephone-event entry whose clock rate equals that of the chosen codec. With
// "AMR-WB/16000" chosen, telephone-event/8000 goes and telephone-event/16000 stays. A name that
// does not split into exactly two parts, such as one with a channel count, leaves the description
// alone.
void RTPMediaSession::removeUnneededTelEvent(SDPMediaDescription& media, const aString& chosen) {
  SAL::Array<aString> parts;
  if (SAL::split(chosen.c_str(), "/", parts) != 2 || atoi(parts[1].c_str()) <= 0) return;
  for (int i = media.getFormatCount() - 1; i >= 0; --i) {
    SAL::Array<aString> other;
    const aString name = media.getFormatNameAt(i);
    if (SAL::split(name.c_str(), "/", other) != 2) continue;
    if (other[0].compareNoCase("telephone-event") != 0 || other[1] == parts[1]) continue;
    SAL_LOG_DEBUG(getLog, "Removing payload %s", name.c_str());
    media.removeFormat(media.getPayloadTypeAt(i));
  }
}

void RTPMediaSession::intersectFeedback(const SDPMediaDescription& local, const SDPMediaDescription& remote,
                                        SDPMediaDescription& target) {
  SDPRtcpFeedback::FeedbackMap& map = target.getRtcpFeedbackMap();
  map.removeAll();
  // Feedback types are bits, and payload type -1 stands for the entry that covers the whole line.
  const uint32_t localAll = local.getRtcpFeedback(-1), remoteAll = remote.getRtcpFeedback(-1);
  const uint32_t all = localAll & remoteAll;
  if (all) map.setAt(-1, all);
  for (int i = 0; i < local.getFormatCount(); ++i) {
    const int32_t pt = local.getPayloadTypeAt(i);
    const uint32_t l = local.getRtcpFeedback(pt) | localAll;
    const uint32_t r = remote.getRtcpFeedback(pt) | remoteAll;
    // A type may be announced line-wide by one side and per format by the other. With local
    // wildcard 1, local format 2, remote wildcard 0 and remote format 3, both sides come to 3 and
    // the format gets 3. Bits that the common wildcard covers are left out, to avoid listing them
    // twice.
    const uint32_t bits = (l & r) & ~all;
    if (bits) map.setAt(pt, bits);
  }
}

// Judges the peer's offer and builds m_LocalSDPAnswer. The result says whether the line is added,
// updated, removed or unchanged, and whether that is acceptable. The session's active descriptions
// are not replaced here, so a refused re-offer leaves the agreed ones in force.
int32_t RTPMediaSession::handleOffer(const SDPMediaDescription& offer) {
  m_RemoteSDPOffer = offer;
  // A key parked by an earlier re-offer that was not accepted must not be applied with this one.
  dropPendingKey();
  // New means that no earlier exchange has left a live port on either side.
  const bool isNew = m_RemoteSDPActive.getPort() == 0 && m_LocalSDPAnswer.getPort() == 0;
  bool changed = !isNew && offer != m_RemoteSDPActive;
  bool goingOnHold = false, goingOffHold = false;
  if (m_nState == STATE_ACTIVE) {
    const int32_t active = m_RemoteSDPActive.getDirection(), offered = offer.getDirection();
    // Hold shows as the peer giving up reception: sendrecv becomes sendonly, or recvonly becomes
    // inactive. The reverse steps end it. These transitions are looked for on an active line only.
    goingOnHold = (active == SDP_DIRECTION_SENDRECV && offered == SDP_DIRECTION_SENDONLY) ||
                  (active == SDP_DIRECTION_RECVONLY && offered == SDP_DIRECTION_INACTIVE);
    goingOffHold = (active == SDP_DIRECTION_SENDONLY && offered == SDP_DIRECTION_SENDRECV) ||
                   (active == SDP_DIRECTION_INACTIVE && offered == SDP_DIRECTION_RECVONLY);
    if (goingOnHold || goingOffHold) changed = true;
  }
  if (m_Policy && offer.getPreconditions().isActive()) {
    // Merged before the formats are looked at, so a failed precondition refuses the offer without
    // further work.
    m_Policy->mergeRemote(offer.getPreconditions());
    if (m_Policy->getState() == PreconditionPolicy::STATE_FAILED) {
      SAL_LOG_INFO(getLog, "Preconditions failed for media '%s'", getMediaName().c_str());
      return MEDIA_OFFER_UPDATE_NOT_ACCEPTABLE;
    }
    m_LocalSDPAnswer.setPreconditions(m_Policy->getRecord());
  }
  if (!isNew) {
    if (!changed) {
      m_LocalSDPAnswer = m_LocalSDPOffer;
      // The offer in force gets the direction agreed for it, which is not
      // our last offer's when its answer did not mirror it (a sendrecv
      // offer answered recvonly left us sendonly).
      if (m_LocalSDPActive.getPort() != 0)
        setDirectionAttribute(m_LocalSDPAnswer, m_LocalSDPActive.getDirection());
      return MEDIA_OFFER_NO_CHANGE;
    }
    if (offer.getPort() == 0) {
      // The peer closes the line: the answer copies its port 0 and lists the formats we share
      // under the peer's payload types.
      m_LocalSDPAnswer.copyFrom(offer);
      m_LocalSDPAnswer.m_formats.removeAll();
      for (int i = 0; i < offer.getFormatCount(); ++i) {
        SDPAttributeList attributes;
        offer.getAttributesForFormat(offer.getPayloadTypeAt(i), attributes);
        const int32_t local = matchRemoteFormat(*offer.getFormatAt(i), attributes);
        if (local >= 0) m_LocalSDPAnswer.copyFormat(m_LocalSDPOffer, local, offer.getPayloadTypeAt(i));
      }
      return MEDIA_OFFER_REMOVE;
    }
  } else if (offer.getPort() == 0) {
    // Offered but not to be used (RFC 3264): the answer marks it port 0 too.
    m_LocalSDPAnswer = m_LocalSDPOffer;
    m_LocalSDPAnswer.setPort(0);
    return MEDIA_OFFER_NO_CHANGE;
  }
  if (m_nState == STATE_NONE) setState(STATE_NEW);
  m_LocalSDPAnswer.copyFrom(m_LocalSDPOffer);
  // The formats are emptied here and come back one at a time in the loop below, which copies those
  // that were accepted.
  m_LocalSDPAnswer.m_formats.removeAll();
  setDirectionAttribute(m_LocalSDPAnswer, mirror(offer.getDirection()));
  const int32_t failure = changed ? MEDIA_OFFER_UPDATE_NOT_ACCEPTABLE : (isNew ? MEDIA_OFFER_ADD_NOT_ACCEPTABLE : 0);
  auto fail = [&]() {
    // A new line is refused with port 0 in the answer. For a re-offer the port is left alone,
    // because the existing line goes on.
    if (isNew && !changed) m_LocalSDPAnswer.setPort(0);
    return failure;
  };
  if (!isRemoteFormatSupported(offer)) {
    SAL_LOG_WARN(getLog, "No formats are supported");
    return fail();
  }
  // A secure line takes only an offer with an acceptable key, whatever
  // the configuration; and a plain offer to a secure line without keys is
  // taken as plain.
  // An RTP/SAVP offer to a line that holds no keys gets fresh ones to
  // match against; it is refused when none matches.
  if (offer.isSecureRtp() && m_Crypto.size() == 0) makeCryptoContexts();
  // The key of a re-offer to an agreed line is taken with the offer: until
  // then (and for good when it is refused) the agreed key stays in force.
  if ((m_Crypto.size() > 0 || offer.isSecureRtp()) && (m_bSecure || offer.isSecureRtp()) &&
      !matchCryptoOffer(offer, !isNew && m_RemoteSDPActive.getPort() != 0)) {
    SAL_LOG_WARN(getLog, "We require SRTP but remote did not offer any acceptable crypto lines");
    return fail();
  }
  intersectFeedback(m_LocalSDPOffer, offer, m_LocalSDPAnswer);
  if (m_nState == STATE_ACTIVE && changed) {
    {
      // The receive thread reads the offer's formats (the name of a payload
      // type it has no chain for) while media flows.
      SAL::MutexLock setup(m_RecvSetupLock);
      while (m_LocalSDPOffer.getFormatCount() > 0) m_LocalSDPOffer.removeFormat(m_LocalSDPOffer.getPayloadTypeAt(0));
      addLocalFormats(&offer);
    }
    // The remembered names belong to the old format list; lookups that miss here fall back on the
    // formats of the offer through getOfferedFormatName.
    clearPayloadNames();
  }
  const char* preferKey = getMediaType().compareNoCase("video") == 0   ? "MediaSession.Video.PreferFormat"
                          : getMediaType().compareNoCase("audio") == 0 ? "MediaSession.Audio.PreferFormat"
                                                                       : nullptr;
  // The setting is a position in the peer's format list, not a payload type.
  const int prefer = preferKey ? ConfigurationStore::getInt(preferKey, -1) : -1;
  SAL::Array<int> order;
  // A position outside the list is ignored, and the peer's order stands. With 2 preferred among
  // four formats the order becomes 2, 0, 1, 3.
  if (prefer >= 0 && prefer < offer.getFormatCount()) order.add(prefer);
  for (int i = 0; i < offer.getFormatCount(); ++i)
    if (i != prefer) order.add(i);
  bool codecAccepted = false;
  aString chosen;
  std::map<int32_t, aString> noted;
  for (int k = 0; k < order.size(); ++k) {
    const SDPFormat& format = *offer.getFormatAt(order[k]);
    const int32_t offeredPt = format.getPayloadType();
    SDPAttributeList attributes;
    offer.getAttributesForFormat(offeredPt, attributes);
    const int32_t localPt = matchRemoteFormat(format, attributes);
    if (localPt < 0) {
      SAL_LOG_WARN(getLog, "Remote format %s is not in local formats", format.getName().c_str());
      continue;
    }
    const aString localName = nameOf(m_LocalSDPOffer, localPt);
    if (!isAuxiliary(format.getName())) {
      // The first supported codec in the chosen order wins and later codecs are skipped; auxiliary
      // formats do not pass through this test and are kept beside it.
      if (codecAccepted || !isFormatSupported(format.getName(), attributes)) continue;
      codecAccepted = true;
      chosen = localName;
      onFormatAccepted(format);
    }
    SAL::SmartPtr<RTPUnpacker> unpacker;
    {
      SAL::MutexLock lock(m_UnpackerLock);
      auto it = m_Unpackers.find(offeredPt);
      // The payload type now means another format than the one its unpacker was built for. The old
      // chain is taken out, and the next packet of this type makes onRtpPacket build a fitting
      // one.
      if (it != m_Unpackers.end() && it->second->getEncodingName().compareNoCase(localName.c_str()) != 0) {
        unpacker = it->second;
        m_Unpackers.erase(it);
      }
    }
    if (unpacker) {
      SAL_LOG_WARN(getLog,
                   "New SDP format %d (%s) does not match our previous SDP which had %s - closing the unpacker and "
                   "decoder",
                   int(offeredPt), localName.c_str(), unpacker->getEncodingName().c_str());
      // Handlers are detached before the references go, so that the old unpacker has nothing left
      // to call.
      unpacker->setPacketsLostHandler(nullptr);
      if (VideoRTPUnpacker* video = dynamic_cast<VideoRTPUnpacker*>(unpacker.get())) video->setHandler(static_cast<SAL::MediaSampleHandler*>(nullptr));
      onUnpackerRemoved(unpacker.get());
      // The decoder is taken from the map under the lock but stopped outside it, so other users of
      // the map do not wait for the stop.
      SAL::SmartPtr<Codec> decoder;
      {
        SAL::MutexLock lock(m_DecoderLock);
        auto it = m_Decoders.find(offeredPt);
        if (it != m_Decoders.end()) {
          decoder = it->second;
          m_Decoders.erase(it);
        }
      }
      if (decoder) {
        decoder->setHandler(nullptr);
        decoder->setEventListener(nullptr);
        decoder->stop();
      }
    }
    if (!isNew && localPt == offeredPt) {
      m_LocalSDPAnswer.copyFormat(m_LocalSDPOffer, localPt, -1);
    } else {
      // The format takes the number the peer offered, because the peer will send with the numbers
      // of this answer; noted keeps the name for the receive side.
      m_LocalSDPAnswer.copyFormat(m_LocalSDPOffer, localPt, offeredPt);
      noted[offeredPt] = format.getName();
    }
  }
  if (!codecAccepted) return fail();
  if (isNew) {
    {
      SAL::MutexLock lock(m_PayloadLock);
      // Replaces the names noted when our own description was built, whose numbers may differ from
      // the peer's.
      m_PayloadNames = noted;
    }
    if (SDPPayloadTypeRegistry* registry = m_LocalSDPOffer.getPayloadTypeRegistry())
      registry->syncFromMedia(m_LocalSDPOffer, m_LocalSDPAnswer);
  }
  for (int a = 0; a < m_LocalSDPOffer.getAttributeCount(); ++a) {
    const SDPAttribute& attribute = m_LocalSDPOffer.getAttributeAt(a);
    // Carries over line-wide attributes that have a value. Direction attributes have none and are
    // skipped, so the mirrored direction set above survives; crypto lines are written separately
    // below.
    if (attribute.getPayloadType() >= 0 || attribute.getValue().isEmpty() || attribute.getName() == "crypto")
      continue;
    bool present = false;
    for (int b = 0; b < m_LocalSDPAnswer.getAttributeCount(); ++b) {
      const SDPAttribute& existing = m_LocalSDPAnswer.getAttributeAt(b);
      if (existing.getName() == attribute.getName() && existing.getValue() == attribute.getValue()) present = true;
    }
    if (!present) m_LocalSDPAnswer.addAttribute(attribute.getName().c_str(), attribute.getValue().c_str());
  }
  writeCryptoLines(m_LocalSDPAnswer);
  if (m_Crypto.size() > 0 && offer.isSecureRtp()) m_LocalSDPAnswer.setTransport("RTP/SAVP");
  removeUnneededTelEvent(m_LocalSDPAnswer, chosen);
  if (goingOnHold) {
    // Overrides the direction for the hold transition: a sendonly offer is answered recvonly, an
    // inactive one inactive.
    setDirectionAttribute(m_LocalSDPAnswer, offer.isSendOnly() ? SDP_DIRECTION_RECVONLY : SDP_DIRECTION_INACTIVE);
  } else if (goingOffHold) {
    setDirectionAttribute(m_LocalSDPAnswer, offer.isSendRecv() ? SDP_DIRECTION_SENDRECV : SDP_DIRECTION_SENDONLY);
  }
  if (!isNew) {
    // For an existing line, a difference that touches neither hold nor the direction counts as no
    // change for the caller, although the answer has been rebuilt.
    if (!goingOnHold && !goingOffHold && m_LocalSDPActive.getDirection() == m_LocalSDPAnswer.getDirection())
      return MEDIA_OFFER_NO_CHANGE;
    return MEDIA_OFFER_UPDATE_ACCEPTABLE;
  }
  SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport();
  if (!transport) {
    setMediaReady();
    return MEDIA_OFFER_ADD_ACCEPTABLE;
  }
  const bool ipv4 = isIpv4Local();
  if (!ipv4 || !ICEMachine::hasValidCandidates(offer) || !transport->isIceEnabled()) {
    m_bMediaReady = true;
    if (!ipv4) setMediaReady();
    return MEDIA_OFFER_ADD_ACCEPTABLE;
  }
  // With ICE the answer is incomplete until our candidates are in it, so readiness waits for
  // onSDPReady, which writes them into the answer.
  m_bMediaReady = false;
  m_pIceDescription = &m_LocalSDPAnswer;
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  const SAL::Host endpoint = dialog ? dialog->getRemoteMediaHost(offer) : SAL::Host();
  if (endpoint.getType() == SAL::Host::Unknown) {
    SAL_LOG_WARN(getLog, "Could not retrieve media endpoints from SDP - rejecting the offer");
    return MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
  }
  ICEMachine::create(m_Ice);
  SAL::SmartPtr<SAL::TimerManager> timers = dialog ? dialog->getTimerManager() : nullptr;
  if (!m_Ice || !m_Ice->init(&offer, m_LocalSDPAnswer.getPort(), endpoint, &m_LocalSDPAnswer, timers.get(),
                             transport->getRtpRtcp().get(), this)) {
    m_Ice.clear();
    return MEDIA_OFFER_ADD_NOT_ACCEPTABLE;
  }
  // The peer's candidates came with its offer, so the machine can be activated right here; on the
  // offering side that step is left to activateIce.
  m_Ice->activate();
  return MEDIA_OFFER_ADD_ACCEPTABLE;
}

// Takes the peer's answer to our offer and puts the result into force. False means that the line
// cannot be used: no common codec on a live port, failed preconditions, no matching key, or no
// usable endpoint for ICE. Several of these tests come after the active descriptions have been
// stored, so a caller that gets false must not go on with the media.
bool RTPMediaSession::handleAnswer(const SDPMediaDescription& answer) {
  if (!(m_nState > STATE_NONE)) SAL_LOG_WARN(getLog, "Assertion failed: getState()>MediaStateNotActive");
  SDPMediaDescription local, remote;
  // The work is done on copies, and both active descriptions are replaced together under the lock
  // further down.
  local.copyFrom(m_LocalSDPOffer);
  remote.copyFrom(answer);
  int32_t chosenPt = -1;
  aString chosen;
  int codecs = 0;
  for (int i = 0; i < answer.getFormatCount(); ++i) {
    const SDPFormat& format = *answer.getFormatAt(i);
    SDPAttributeList attributes;
    answer.getAttributesForFormat(format.getPayloadType(), attributes);
    const int32_t localPt = matchRemoteFormat(format, attributes);
    if (localPt < 0) continue;
    local.copyFormat(m_LocalSDPOffer, localPt, -1);
    remote.copyFormat(answer, format.getPayloadType(), -1);
    if (!isAuxiliary(format.getName())) {
      // The first shared codec in the answer is the chosen one; later ones are merely counted.
      if (chosenPt < 0) {
        chosenPt = localPt;
        chosen = nameOf(m_LocalSDPOffer, localPt);
        chosen.makeLower();
      }
      ++codecs;
    }
  }
  // Port 0 is a valid refusal and needs no codec, while a live port without a shared one is an
  // error.
  if (answer.getPort() != 0 && codecs == 0) return false;
  if (answer.getPort() == 0) {
    SAL_LOG_INFO(getLog, "Remote port is 0, setting local port to 0 for future signalling");
    m_LocalSDPOffer.setPort(0);
  }
  // If we offered sendrecv, the peer's answer decides: recvonly there makes us sendonly. A
  // narrower direction that we offered ourselves stays as it was.
  setDirectionAttribute(local, m_LocalSDPOffer.isSendRecv() ? mirror(answer.getDirection())
                                                            : m_LocalSDPOffer.getDirection());
  setDirectionAttribute(remote, answer.getDirection());
  intersectFeedback(m_LocalSDPOffer, answer, remote);
  {
    // The receiver thread reads the descriptions in force when it sets up a
    // chain for a packet (which may come before the answer).
    SAL::MutexLock setup(m_RecvSetupLock);
    m_LocalSDPActive = local;
    m_RemoteSDPActive = remote;
    noteRemoteFeedback();
  }
  SAL_LOG_INFO(getLog, "Local direction %s, remote direction %s",
               SDPMediaDescription::directionToString(local.getDirection()),
               SDPMediaDescription::directionToString(remote.getDirection()));
  if (m_Policy) {
    if (answer.getPreconditions().isActive()) {
      m_Policy->mergeRemote(answer.getPreconditions());
      if (m_Policy->getState() == PreconditionPolicy::STATE_FAILED) {
        SAL_LOG_INFO(getLog, "Preconditions failed for media '%s'", getMediaName().c_str());
        return false;
      }
    } else if (m_Policy->getRecord().isActive()) {
      // The peer answered without preconditions; our record stays in the description for the next
      // offer.
      m_LocalSDPOffer.setPreconditions(m_Policy->getRecord());
    }
  }
  updateState();
  // An agreed RTP/SAVP line never flows unprotected.
  if ((m_bSecure && m_Crypto.size() > 0) || answer.isSecureRtp()) {
    if (!matchCryptoAnswer(answer)) {
      SAL_LOG_WARN(getLog, "No match for our crypto offers");
      return false;
    }
    // The match has left a single context, so further offers repeat the agreed key line instead of
    // the full list.
    writeCryptoLines(m_LocalSDPOffer);
  }
  if (m_Ice) {
    SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
    const SAL::Host endpoint = dialog ? dialog->getRemoteMediaHost(answer) : SAL::Host();
    if (endpoint.getType() == SAL::Host::Unknown) {
      SAL_LOG_WARN(getLog, "Could not get media endpoints from SDP");
      return false;
    }
    m_Ice->onRemoteAnswer(answer, endpoint);
  }
  bool prune = ConfigurationStore::getInt("MediDialog.RemoveOtherFormats", 0) != 0;
  if (!prune) {
    SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
    DialogPtr sip = dialog ? dialog->getDialog() : DialogPtr();
    // Once the dialog is confirmed or completed the other codecs are dropped from our offer;
    // before that they stay, unless the setting asks for early removal.
    prune = sip && (sip->isConfirmed() || sip->isCompleted());
  }
  if (prune && chosenPt >= 0) {
    SAL::MutexLock setup(m_RecvSetupLock);  // the receive thread reads the offer's formats
    for (int i = m_LocalSDPOffer.getFormatCount() - 1; i >= 0; --i) {
      const int32_t pt = m_LocalSDPOffer.getPayloadTypeAt(i);
      const aString name = m_LocalSDPOffer.getFormatNameAt(i);
      // Auxiliary formats survive here; telephone-event entries with another clock rate go in the
      // call after the loop.
      if (pt == chosenPt || isAuxiliary(name)) continue;
      SAL_LOG_INFO(getLog, "Removing PT=%d (%s) from our local offer", int(pt), name.c_str());
      m_LocalSDPOffer.removeFormat(pt);
    }
    removeUnneededTelEvent(m_LocalSDPOffer, chosen);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Media start and sending

bool RTPMediaSession::isRtcpNeeded() {
  // RTCP can be left out only when the live media are audio in both directions without hold. Other
  // kinds and one-way streams make it needed, and so does the lack of a dialog. For plain two-way
  // audio the setting decides.
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (!dialog) return true;
  for (int i = 0; i < dialog->getMediaCount(); ++i) {
    MediaSessionPtr media = dialog->getMedia(i);
    if (!media || media->isStateRemoved()) continue;
    if (media->getMediaType().compareNoCase("audio") != 0 || media->isLocalOnHold() || media->isRemoteOnHold() ||
        media->getLocalDirection() != SDP_DIRECTION_SENDRECV)
      return true;
  }
  return ConfigurationStore::getInt("MediaDialog.RTCP.Audio", 0) != 0;
}

// Sets where packets go. With both arguments the addresses found by ICE are used; otherwise they
// come from the peer's active description, so that must be in place before the call.
void RTPMediaSession::updateTransport(const SAL::Host* rtp, const SAL::Host* rtcp) {
  SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport();
  if (!transport) return;
  SAL_LOG_INFO(getLog, "isLocalOnHold=%d, Muted=%d, localSDPActive.dir=%s", int(m_bLocalOnHold), int(m_bMuted),
               SDPMediaDescription::directionToString(m_LocalSDPActive.getDirection()));
  if (rtp && rtcp) {
    transport->updateTransport(*rtp, *rtcp);
  } else {
    SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
    if (dialog) {
      SAL::Host host = dialog->getRemoteMediaHost(m_RemoteSDPActive);
      host.setPort(m_RemoteSDPActive.getPort());
      // RTCP goes to the port after the RTP port unless the peer names
      // another with a=rtcp.
      SAL::Host rtcp;
      if (rtcpEndpointOf(m_RemoteSDPActive, host, rtcp))
        transport->updateTransport(host, rtcp);
      else
        transport->updateTransport(host);
    }
  }
  if (SAL::SmartPtr<RtpRtcpTransport> object = transport->getRtpRtcp()) {
    object->setRtpHandler(this);
    object->setRtcpHandler(this);
  }
}

// A null result means that the factory could not make a packer for these attributes; callers have
// to test for it.
SAL::SmartPtr<RTPPacker> RTPMediaSession::makePacker(const aString& name, const SDPAttributeList& attributes) {
  SAL::SmartPtr<RTPPacker> packer;
  SAL::SmartPtr<VoiceConfig> voice;
  MediaFormatFactory::getVoiceConfigIn(voice, name.c_str(), 0);
  if (voice) SAL_LOG_INFO(getLog, "Got a voice config, format %s", name.c_str());
  MediaFormatFactory::createPacker(packer, name.c_str(), &attributes);
  return packer;
}

// Detaches the handlers before stopping, so that output produced while stopping does not reach a
// packer that is being dropped. The caller's pointer is cleared; callers take the encoder out of
// m_Encoder themselves, under m_refLock.
void RTPMediaSession::releaseEncoder(SAL::SmartPtr<Codec>& encoder) {
  if (!encoder) return;
  encoder->setHandler(nullptr);
  encoder->setEventListener(nullptr);
  SAL_LOG_DEBUG(getLog, "encoder \"%s\" => \"%s\" terminated", encoder->getInputType().c_str(),
                encoder->getOutputType().c_str());
  encoder->stop();
  encoder.clear();
}

void RTPMediaSession::dropPacker() {
  SAL::SmartPtr<RTPPacker> packer;
  {
    SAL::MutexLock lock(m_refLock);
    packer.swap(m_Packer);
  }
  if (!packer) return;
  packer->setSender(nullptr);
  // Kept so that startMedia can let the next packer continue from it under the same SSRC. An older
  // one that is still waiting is not overwritten.
  if (!m_PrevPacker) m_PrevPacker = packer;
}

void RTPMediaSession::setupPacker(RTPPacker* packer) {
  SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport();
  packer->setSSRC(m_nSsrc);
  packer->setIpVersion(!isIpv4Local());
  // The session is merely the first sender: after one packet sendPacket puts the transport in its
  // place.
  packer->setSender(this);
  SDPExtMap ext;
  // The header extension number is the one the peer assigned; a second URI for the same feature is
  // tried if the standard one is absent, and without either no number is set.
  int32_t id = m_RemoteSDPActive.findExtMapByUri("urn:3gpp:video-orientation", &ext);
  if (id < 0) id = m_RemoteSDPActive.findExtMapByUri("urn:fendal-tech:video-orientation", &ext);
  if (id >= 0) packer->setHeaderExtensionId(0, id);
}

void RTPMediaSession::sendReport() {
  SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport();
  if (m_nState != STATE_ACTIVE || !transport) return;
  SAL::SmartPtr<RTPPacker> packer = getPacker();
  // Before a packer exists nothing has been sent, and the report carries timestamp 0.
  const uint32_t timestamp = packer ? uint32_t(packer->getCurrentTimestamp()) : 0;
  transport->sendRtcpReport(m_nSsrc, timestamp, getLocalDirection());
}

void RTPMediaSession::acceptDescriptions() {
  // As for an answer: the receiver thread sets up its chains from them.
  SAL::MutexLock setup(m_RecvSetupLock);
  MediaSession::acceptDescriptions();
  noteRemoteFeedback();
}

// Starts or restarts media after each agreement, so it keeps what still fits: a packer whose
// payload type and format are unchanged stays in use, and otherwise packer and encoder are
// replaced. Hold returns early with both kept for the resume. If no packer can be made the call is
// hung up.
void RTPMediaSession::startMedia() {
  SAL_LOG_INFO(getLog, "(%s)", getMediaName().c_str());
  // With ICE in use the addresses come from onICECompleted instead.
  if (!m_Ice || ConfigurationStore::getInt("ICE.Enabled", 0) == 0) updateTransport(nullptr, nullptr);
  MediaSession::startMedia();
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  SAL::SmartPtr<SAL::TimerManager> timers = dialog ? dialog->getTimerManager() : nullptr;
  SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport();
  // The match methods have reduced the list to the agreed context at index 0.
  if (m_Crypto.size() > 0 && transport) transport->setSrtpContext(m_Crypto[0].get());
  // Worked out anew at each start, because hold and direction changes alter whether reports are
  // needed.
  m_nReportPeriod = isRtcpNeeded() ? ConfigurationStore::getInt("MediaDialog.PeriodSR", 1000) : 0;
  if (timers) {
    if (m_nReportPeriod < 1) {
      timers->cancel(m_ReportTimer);
    } else {
      // The first report goes out at once; onTimer sends the later ones and re-arms the timer.
      sendReport();
      timers->setTimer(uint32_t(m_nReportPeriod), this, nullptr, m_ReportTimer);
    }
  }
  if (m_bLocalOnHold || m_bRemoteOnHold) {
    SAL::MutexLock lock(m_UnpackerLock);
    for (auto& entry : m_Unpackers) entry.second->reset();
  }
  SAL::SmartPtr<Codec> encoder = getEncoder();
  const SAL::SmartPtr<RefCounter> compressedSource = getCompressedSourceRef();
  if (m_bLocalOnHold || m_bRemoteOnHold) {
    if (m_bLocalOnHold) SAL_LOG_INFO(getLog, "Media is on hold");
    if (m_bRemoteOnHold) SAL_LOG_INFO(getLog, "Media is remote hold");
    // Cutting the handler stops encoded output, while the encoder itself survives the hold.
    if (encoder) encoder->setHandler(nullptr);
    return;
  }
  SAL::SmartPtr<RTPPacker> packer = getPacker();
  if (encoder) {
    // A decoder that starts or resumes cannot use difference pictures until it has received a
    // complete one.
    forceKeyFrame();
    encoder->setHandler(packer.get());
  }
  const bool receiveOnly = m_LocalSDPActive.isRecvOnly() || m_RemoteSDPActive.isSendOnly();
  const bool sendCapable = m_LocalSDPActive.isSendOnly() || m_RemoteSDPActive.isSendRecv();
  if (packer) {
    // The packer fits if its payload type still stands for the same format in the peer's
    // description. A number that now names another format counts as missing.
    const char* name = m_RemoteSDPActive.getFormatName(packer->getPayloadType());
    if (!name || !(m_SendingFormat.compareNoCase(name) == 0)) {
      SAL_LOG_INFO(getLog, "Active sending payload is missing - releasing packer and encoder");
      {
        // The member is cleared under the lock, while the local reference is released outside it,
        // since stopping an encoder may take time.
        SAL::MutexLock lock(m_refLock);
        m_Encoder.clear();
      }
      releaseEncoder(encoder);
      dropPacker();
      packer.clear();
    }
  }
  if (m_nState != STATE_ACTIVE) return;
  if (packer) {
    // A fitting packer ends the work here, except when the line may send and has no encoder: then
    // it is rebuilt below together with one.
    if (!(sendCapable && !encoder)) return;
    dropPacker();
    packer.clear();
  }
  aString sendingName;
  SAL::SmartPtr<RTPPacker> made;
  // A line that only receives gets a packer too, because startKeepAlive needs one.
  if (receiveOnly) {
    SAL_LOG_INFO(getLog, "(%s): Media is recv only", getMediaName().c_str());
    const SDPFormat* first = m_LocalSDPActive.getFormatCount() > 0 ? m_LocalSDPActive.getFormatAt(0) : nullptr;
    if (!first || first->getPayloadType() < 0) {
      SAL_LOG_WARN(getLog, "(%s): First format has no payload type", getMediaName().c_str());
      if (dialog) dialog->hangUp(400, "No payloads found");
      return;
    }
    if (!MediaFormatFactory::getMediaFormat(first->getName().c_str())) {
      SAL_LOG_WARN(getLog, "(%s): Media format '%s' is not supported", getMediaName().c_str(),
                   first->getName().c_str());
      if (dialog) dialog->hangUp(500, nullptr);
      return;
    }
    SDPAttributeList attributes;
    m_LocalSDPActive.getAttributesForFormat(first->getPayloadType(), attributes);
    made = makePacker(first->getName(), attributes);
    if (made) {
      made->setPayloadType(first->getPayloadType());
      sendingName = first->getName();
    }
  } else {
    SAL::Array<aString> names;
    listFormatNames(m_RemoteSDPActive, names);
    SAL::Array<SAL::Array<int32_t>> sizes;
    listResolutions(m_RemoteSDPActive, sizes);
    // Tries names in the peer's order, then frame sizes in order of preference, then payload types
    // with that name. The last size round, where s equals the number of sizes, accepts a format of
    // whatever size: with two sizes, rounds 0 and 1 compare and round 2 does not.
    for (int n = 0; n < names.size() && !made; ++n) {
      for (int s = 0; s <= sizes.size() && !made; ++s) {
        for (int f = 0; f < m_RemoteSDPActive.getFormatCount() && !made; ++f) {
          const SDPFormat& format = *m_RemoteSDPActive.getFormatAt(f);
          if (!(format.getName() == names[n]) || format.getPayloadType() < 0) continue;
          if (s < sizes.size()) {
            int w = 0, h = 0;
            m_RemoteSDPActive.getFrameSize(format.getPayloadType(), w, h);
            // A format that states no frame size passes in the first round already.
            if (w > 0 && h > 0 && (w != sizes[s][0] || h != sizes[s][1])) continue;
          }
          if (!m_LocalSDPOffer.getFormatByName(format.getName().c_str()) &&
              !m_LocalSDPActive.getFormatByName(format.getName().c_str())) {
            SAL_LOG_WARN(getLog, "(%s): Media was not found in the remote SDP", getMediaName().c_str());
            break;
          }
          if (!MediaFormatFactory::getMediaFormat(format.getName().c_str())) {
            SAL_LOG_WARN(getLog, "(%s): Format %s is not supported locally", getMediaName().c_str(),
                         format.getName().c_str());
            continue;
          }
          SDPAttributeList attributes;
          m_RemoteSDPActive.getAttributesForFormat(format.getPayloadType(), attributes);
          SAL::SmartPtr<RTPPacker> candidate = makePacker(format.getName(), attributes);
          if (!candidate) {
            SAL_LOG_WARN(getLog, "(%s): Unable to create packer for payload type %d (%s)", getMediaName().c_str(),
                         int(format.getPayloadType()), format.getName().c_str());
            continue;
          }
          SAL_LOG_INFO(getLog, "(%s): Created packer for payload type %d (%s) SSRC %08X", getMediaName().c_str(),
                       int(format.getPayloadType()), format.getName().c_str(), m_nSsrc);
          candidate->setSSRC(m_nSsrc);
          candidate->setPayloadType(format.getPayloadType());
          // An encoder kept from before is reused, and a source that delivers compressed frames
          // needs none.
          if (!encoder && !compressedSource) {
            const aString raw = getRawFormat(nullptr, true);
            if (raw.compareNoCase(format.getName().c_str()) == 0) {
              SAL_LOG_INFO(getLog, "Raw %s format matches sending format, no need for an encoder",
                           format.getName().c_str());
            } else {
              SAL_LOG_INFO(getLog, "(%s): Creating encoder for payload type %d (%s)", getMediaName().c_str(),
                           int(format.getPayloadType()), format.getName().c_str());
              SAL::SmartPtr<Codec> created;
              MediaFormatFactory::createEncoder(created, format.getName().c_str(), &attributes);
              if (!created || !created->init(raw.c_str(), format.getName().c_str())) {
                SAL_LOG_WARN(getLog, "(%s): %s encoder not found or failed to initialize", getMediaName().c_str(),
                             format.getName().c_str());
                // A failed encoder does not end the search: the candidate packer is dropped and
                // the next format is tried.
                continue;
              }
              created->setEventListener(this);
              encoder = created;
              // Published under the lock, because the capture side fetches the encoder through
              // getEncoder.
              SAL::MutexLock lock(m_refLock);
              m_Encoder = created;
            }
          }
          made = candidate;
          sendingName = format.getName();
        }
      }
    }
  }
  if (!made) {
    SAL_LOG_WARN(getLog, "(%s): Could not create any suitable packer", getMediaName().c_str());
    if (dialog) dialog->hangUp(400, nullptr);
    return;
  }
  m_SendingFormat = sendingName;
  if (m_PrevPacker) {
    // Has to happen before the packer is published, so that the stream does not restart under an
    // SSRC the peer already knows.
    made->continueFrom(*m_PrevPacker);
    m_PrevPacker.clear();
  }
  {
    SAL::MutexLock lock(m_refLock);
    m_Packer = made;
  }
  onPackerCreated(made.get());
  if (!receiveOnly) {
    if (!sendingName.isEmpty() && transport) transport->setSendClockRate(sendingName);
    if (encoder) {
      encoder->setHandler(made.get());
    } else if (auto* source = dynamic_cast<CompressedMediaSource*>(compressedSource.get())) {
      source->setSink(getMediaName().c_str(), made.get());
    }
  }
  setupPacker(made.get());
  if (ConfigurationStore::getInt("MediaDialog.KeepAlive", 1) != 0 && timers) startKeepAlive(m_RemoteSDPActive, timers.get());
  const aString remoteHost = dialog ? dialog->getRemoteConnectionAddress() : aString();
  if (!isUsable(remoteHost)) {
    SAL_LOG_WARN(getLog, "Remote host is invalid, won't encode (%s)", nameOf(m_RemoteSDPActive, made->getPayloadType()));
    // Without a usable remote address there is nowhere to send, so capture is cut off and no
    // encoding work is done.
    setCaptureSink(nullptr);
  } else if (!receiveOnly && !compressedSource) {
    setCaptureSink(this);
  }
}

void RTPMediaSession::listFormatNames(const SDPMediaDescription& media, SAL::Array<aString>& out) {
  out.removeAll();
  for (int i = 0; i < media.getFormatCount(); ++i) {
    const aString name = media.getFormatNameAt(i);
    // RED and FEC wrap other formats and cannot be chosen as the sending format.
    if (startsNoCase(name, "red/") || startsNoCase(name, "ulpfec/")) continue;
    out.add(name);
  }
}

// Lists the frame sizes in the order startMedia should try them: those matching the preference
// first, then the rest, with landscape ahead of the others. Formats without a size are left out.
void RTPMediaSession::listResolutions(const SDPMediaDescription& media, SAL::Array<SAL::Array<int32_t>>& out) {
  out.removeAll();
  SAL::Array<SAL::Array<int32_t>> wide, other, listed;
  for (int i = 0; i < media.getFormatCount(); ++i) {
    int w = 0, h = 0;
    media.getFrameSize(media.getPayloadTypeAt(i), w, h);
    if (w <= 0 || h <= 0) continue;
    SAL::Array<int32_t> size;
    size.add(w);
    size.add(h);
    (w > h ? wide : other).add(size);
  }
  for (int i = 0; i < wide.size(); ++i) listed.add(wide[i]);
  for (int i = 0; i < other.size(); ++i) listed.add(other[i]);
  SAL::Array<SAL::Array<int32_t>> preference;
  getResolutionsPreference(preference);
  SAL::Array<bool> used;
  for (int i = 0; i < listed.size(); ++i) used.add(false);
  for (int p = 0; p < preference.size(); ++p) {
    if (preference[p].size() < 2) continue;
    // Sizes are compared by pixel count, so a preference of 640x480, that is 307200 pixels, also
    // picks 480x640. The product is formed in 64 bits to avoid overflow.
    const int64_t pixels = int64_t(preference[p][0]) * preference[p][1];
    for (int i = 0; i < listed.size(); ++i) {
      if (used[i] || int64_t(listed[i][0]) * listed[i][1] != pixels) continue;
      used[i] = true;
      out.add(listed[i]);
      // One preference claims one entry; a second entry of the same area needs another preference
      // or falls into the rest.
      break;
    }
  }
  for (int i = 0; i < listed.size(); ++i)
    if (!used[i]) out.add(listed[i]);
}

// Routes a captured sample: one that is in the sending format already goes straight to the packer,
// others go through the encoder. Without a transport, or without the object needed, the sample is
// dropped with a warning.
void RTPMediaSession::onMediaSample(SAL::MediaSample& sample) {
  aString sampleFormat = sample.getFormat();
  aString sending = m_SendingFormat;
  // A channel count of one may be left out of a format name. "PCMU/8000" is two characters shorter
  // than "PCMU/8000/1", so the missing "/1" is added before the names are compared.
  if (sampleFormat.getLength() + 2 == sending.getLength() && sending.endsWith("/1")) sampleFormat.append("/1");
  if (sending.getLength() + 2 == sampleFormat.getLength() && sampleFormat.endsWith("/1")) sending.append("/1");
  SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport();
  SAL::SmartPtr<RTPPacker> packer = getPacker();
  SAL::SmartPtr<Codec> encoder = getEncoder();
  if (sampleFormat.compareNoCase(sending.c_str()) == 0 && packer && transport) {
    packer->onMediaSample(sample);
  } else if (encoder && transport) {
    encoder->onMediaSample(sample);
  } else {
    SAL_LOG_WARN(getLog, "Sample %s not sent anywhere, sending format %s", sample.getFormat().c_str(),
                 m_SendingFormat.c_str());
  }
}

void RTPMediaSession::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId;
  (void)arg;
  if (!(timerName == m_ReportTimer.getName())) return;
  sendReport();
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  SAL::SmartPtr<SAL::TimerManager> timers = dialog ? dialog->getTimerManager() : nullptr;
  // The timer is armed afresh for each round, so a period changed by startMedia takes effect and a
  // period of 0 ends the series.
  if (timers && m_nReportPeriod > 0) armUnlessRemoved(timers.get(), uint32_t(m_nReportPeriod), m_ReportTimer);
}

// Testing the state and setting the timer happen under the timer manager's lock. teardownRtp sets
// STATE_REMOVED before it cancels: either the test here sees the state, or the timer is set
// already when the cancel comes. Without the lock a timer could be armed after the cancel.
void RTPMediaSession::armUnlessRemoved(SAL::TimerManager* timers, uint32_t delayMs, SAL::TimerToken& token) {
  timers->lock();
  if (m_nState != STATE_REMOVED) timers->setTimer(delayMs, this, nullptr, token);
  timers->unlock();
}

void RTPMediaSession::startKeepAlive(const SDPMediaDescription& remote, SAL::TimerManager* timers) {
  // Restarts with the packer and description now in force; the old object was built on the
  // previous ones.
  stopKeepAlive();
  SAL::SmartPtr<RTPPacker> packer = getPacker();
  SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport();
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (packer && transport && transport->getRtpRtcp() && dialog && isUsable(dialog->getRemoteConnectionAddress())) {
    RTPRTCPKeepalive::create(m_KeepAlive, timers, packer.get(), transport->getRtpRtcp().get(), &remote);
  } else {
    SAL_LOG_WARN(getLog, "Conditions for starting keep-alive were not met, something is wrong with this dialog");
  }
}

void RTPMediaSession::stopKeepAlive() {
  SAL_LOG_DEBUG(getLog, "");
  if (m_KeepAlive) {
    m_KeepAlive->stop();
    m_KeepAlive.clear();
  }
}

void RTPMediaSession::sendPacket(RTPPacket& packet, int flags) {
  (void)flags;
  // Local references keep the transport alive while the packet is sent, even if teardown runs at
  // the same time. After teardown the packet is dropped silently.
  SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport();
  SAL::SmartPtr<RtpRtcpTransport> rtp = transport ? transport->getRtpRtcp() : nullptr;
  if (!rtp) return;
  rtp->sendPacket(packet, 0);
  // Later packets go straight to the transport.
  if (SAL::SmartPtr<RTPPacker> packer = getPacker()) packer->setSender(rtp.get());
}

// ---------------------------------------------------------------------------
// Receiving

void RTPMediaSession::setPayloadName(int32_t payloadType, const aString& name) {
  SAL::MutexLock lock(m_PayloadLock);
  m_PayloadNames[payloadType] = name;
}

bool RTPMediaSession::getPayloadName(int32_t payloadType, aString& name) {
  SAL::MutexLock lock(m_PayloadLock);
  auto it = m_PayloadNames.find(payloadType);
  // On a miss name is left as it was, which onRtpPacket relies on when it asks the offer next.
  if (it == m_PayloadNames.end()) return false;
  name = it->second;
  return true;
}

void RTPMediaSession::removePayloadName(int32_t payloadType) {
  SAL::MutexLock lock(m_PayloadLock);
  m_PayloadNames.erase(payloadType);
}

void RTPMediaSession::clearPayloadNames() {
  SAL::MutexLock lock(m_PayloadLock);
  m_PayloadNames.clear();
}

bool RTPMediaSession::hasUnpacker(int32_t payloadType) {
  SAL::MutexLock lock(m_UnpackerLock);
  return m_Unpackers.count(payloadType) != 0;
}

bool RTPMediaSession::getOfferedFormatName(int32_t payloadType, aString& name) {
  // Takes m_RecvSetupLock because the signalling side replaces the offer's formats under it;
  // onRtpPacket therefore asks before it takes that lock itself. The name is copied, as the
  // pointer belongs to the description.
  SAL::MutexLock setup(m_RecvSetupLock);
  const char* offered = m_LocalSDPOffer.getFormatName(payloadType);
  if (!offered) return false;
  name = offered;
  return true;
}

int RTPMediaSession::getPendingRedCount() {
  SAL::MutexLock lock(m_RecvSetupLock);
  return m_PendingRed.size();
}

// Searches by name because the number is negotiated; -1 tells enableRedFec that no FEC format is
// known.
int32_t RTPMediaSession::fecPayloadType() {
  SAL::MutexLock lock(m_PayloadLock);
  for (const auto& entry : m_PayloadNames)
    if (startsNoCase(entry.second, "ulpfec/")) return entry.first;
  return -1;
}

bool RTPMediaSession::enableRedOn(RTPUnpacker* unpacker, int32_t redPayloadType) {
  return unpacker->enableRedFec(redPayloadType, fecPayloadType());
}

// Entry point for received packets, and for packets of our own packer on their way out, told apart
// by SSRC. For received ones the unpacker map is the fast path. A payload type without an unpacker
// is looked up by name, and a chain is built for it, with RED handled apart because its payload
// type shares the unpacker of the format inside.
void RTPMediaSession::onRtpPacket(RTPPacket& packet) {
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (!dialog) {
    SAL_LOG_WARN(getLog, "Media dialog is null; ignoring packet with pt %d, ssrc 0x%08x, size %d)",
                 packet.getPayloadType(), packet.getSsrc(), packet.getSize());
    return;
  }
  if (packet.getSsrc() != 0 && packet.getSsrc() == m_nSsrc) {
    // Only a packet our packer made is sent. One under our SSRC that came
    // from the network (our own looped back, or a sender using our SSRC) is
    // dropped: sent again it would go round the loop without end.
    if (packet.arrivalMs != 0 || packet.source.getPort() != 0) {
      SAL_LOG_DEBUG(getLog, "Dropping a received packet with our SSRC 0x%08x, seq %u", packet.getSsrc(),
                    unsigned(packet.getSequenceNumber()));
      return;
    }
    sendPacket(packet, 0);
    return;
  }
  if (m_nState == STATE_REMOVED) return;
  const int32_t pt = packet.getPayloadType();
  SAL::SmartPtr<RTPUnpacker> unpacker;
  {
    // The reference is copied under the lock and the packet is handled outside it, so unpacking
    // does not block other users of the map.
    SAL::MutexLock lock(m_UnpackerLock);
    auto it = m_Unpackers.find(pt);
    if (it != m_Unpackers.end()) unpacker = it->second;
  }
  if (unpacker) {
    unpacker->onPacket(packet);
    return;
  }
  aString name;
  // The negotiated names come first; our offer serves as the fallback for media that arrives
  // before the answer has been handled.
  if (!getPayloadName(pt, name) && !getOfferedFormatName(pt, name)) {
    SAL_LOG_INFO(getLog, "Unknown payload type %d", int(pt));
    return;
  }
  SAL_LOG_INFO(getLog, "(%p): Got packet, payload type %d (%s)", static_cast<void*>(this), int(pt), name.c_str());
  if (startsNoCase(name, "red/")) {
    // RED can be attached only to the chain of the format it carries, so the inner payload type
    // has to be found first.
    const int32_t primary = redPrimary(packet);
    if (primary < 0) {
      SAL_LOG_DEBUG(getLog, "Received RED packet but could not retrieve primary payload number");
      return;
    }
    aString primaryName;
    const bool known = getPayloadName(primary, primaryName) || getOfferedFormatName(primary, primaryName);
    SAL::MutexLock setup(m_RecvSetupLock);
    // FEC alone gives no hint which media chain it protects, so the packet waits in the queue.
    // Dropping down to 12 before adding leaves at most 13.
    if (known && startsNoCase(primaryName, "ulpfec/")) {
      while (m_PendingRed.size() > kMaxPendingRed - 1) m_PendingRed.dropHead();
      m_PendingRed.addTail(packet);
      return;
    }
    SAL::SmartPtr<RTPUnpacker> primaryUnpacker;
    {
      SAL::MutexLock lock(m_UnpackerLock);
      auto it = m_Unpackers.find(primary);
      if (it != m_Unpackers.end()) primaryUnpacker = it->second;
    }
    if (primaryUnpacker) {
      if (!enableRedOn(primaryUnpacker.get(), pt)) {
        SAL_LOG_WARN(getLog, "RED initialization failed for PT=%d (not supported for this unpacker?) - format will be ignored",
                     int(pt));
        removePayloadName(pt);
        m_PendingRed.removeAll();
        return;
      }
      {
        SAL::MutexLock lock(m_UnpackerLock);
        // From now on both payload types lead to the same unpacker, and later RED packets take the
        // fast path at the top.
        m_Unpackers[pt] = primaryUnpacker;
      }
      // The waiting packets are older and go in first, which keeps the order of arrival.
      while (!m_PendingRed.isEmpty()) {
        RTPPacket queued = m_PendingRed.getHead();
        m_PendingRed.dropHead();
        primaryUnpacker->onPacket(queued);
      }
      primaryUnpacker->onPacket(packet);
      return;
    }
    if (!known) {
      SAL_LOG_INFO(getLog, "Received RED packet with unrecognized primary payload %d", int(primary));
      return;
    }
    // No chain exists yet: one is built for the inner format and entered under the RED payload
    // type as well.
    createReceiver(packet, primary, primaryName, pt);
    return;
  }
  SAL::MutexLock setup(m_RecvSetupLock);
  createReceiver(packet, pt, name, -1);
}

// Builds the receive chain for a payload type, unpacker to decoder to renderer, and feeds it the
// packet that caused it. Both callers hold m_RecvSetupLock, which the reads of the active
// descriptions rely on. If a needed part is missing, the payload type's name is removed and false
// is returned. redPayloadType is -1 when the packet was not RED.
bool RTPMediaSession::createReceiver(RTPPacket& packet, int32_t payloadType, const aString& name,
                                     int32_t redPayloadType) {
  SDPAttributeList attributes;
  // For H.264 the parameters are taken from the peer's description, looked up by name because its
  // payload type may differ; other formats use our own.
  if (name.compareNoCase("H264/90000") == 0) {
    int32_t remotePt = m_RemoteSDPActive.findFormatPayloadID(name.c_str());
    if (remotePt < 0) {
      SAL_LOG_WARN(getLog, "(%s): Could not find remote PT for %s", getMediaName().c_str(), name.c_str());
      return false;
    }
    m_RemoteSDPActive.getAttributesForFormat(remotePt, attributes);
  } else {
    m_LocalSDPActive.getAttributesForFormat(payloadType, attributes);
  }
  SAL_LOG_INFO(getLog, "Creating unpacker for payload type %d (%s)", int(payloadType), name.c_str());
  SAL::SmartPtr<RTPUnpacker> unpacker;
  MediaFormatFactory::createUnpacker(unpacker, name.c_str(), &attributes);
  if (!unpacker) {
    SAL_LOG_WARN(getLog, "(%s): Error creating unpacker for payload type %d (%s)", getMediaName().c_str(),
                 int(payloadType), name.c_str());
  } else {
    unpacker->setRemoteSsrc(packet.getSsrc());
  }
  SAL::SmartPtr<Codec> decoder;
  {
    SAL::MutexLock lock(m_DecoderLock);
    // A decoder that exists for this payload type is used again rather than made a second time.
    auto it = m_Decoders.find(payloadType);
    if (it != m_Decoders.end()) decoder = it->second;
  }
  // A raw media handler takes the frames undecoded, so no decoder is built for it.
  if (!decoder && !m_RawMediaHandler) {
    SAL_LOG_INFO(getLog, "Creating decoder for payload type %d (%s)", int(payloadType), name.c_str());
    MediaFormatFactory::createDecoder(decoder, name.c_str(), &attributes);
    if (!decoder) {
      SAL_LOG_WARN(getLog, "Decoder not created");
    } else {
      const aString raw = getRawFormat(decoder.get(), false);
      if (!decoder->init(name.c_str(), raw.c_str())) {
        SAL_LOG_ERROR(getLog, "Decoder init failed for %s => %s", name.c_str(), raw.c_str());
      } else {
        SAL_LOG_INFO(getLog, "Decoder init OK for %s => %s", name.c_str(), raw.c_str());
        decoder->setEventListener(this);
      }
    }
  }
  if (!unpacker || (!decoder && !m_RawMediaHandler)) {
    SAL_LOG_WARN(getLog, "Error creating unpacker or decoder, disabling payload type %d (%s)", int(payloadType),
                 name.c_str());
    removePayloadName(payloadType);
    return false;
  }
  m_nRecvPayloadType = payloadType;
  onRecvFormatChanged(name);
  m_nRemoteSsrc = packet.getSsrc();
  SAL::SmartPtr<SAL::MediaSampleHandler> renderer = getRenderer();
  // Running without a renderer is tolerated only when the NoDevices setting says that there are
  // none.
  if (!renderer && m_nNoDevices == 0) {
    SAL_LOG_WARN(getLog, "No renderer or player for payload type %d (%s). disabling this payload", int(payloadType),
                 name.c_str());
    removePayloadName(payloadType);
    return false;
  }
  if (redPayloadType >= 0) {
    if (enableRedOn(unpacker.get(), redPayloadType)) {
      SAL::MutexLock lock(m_UnpackerLock);
      m_Unpackers[redPayloadType] = unpacker;
    } else {
      SAL_LOG_WARN(getLog, "RED initialization failed for PT=%d (not supported for this unpacker?) - PT will be ignored",
                   int(redPayloadType));
      // The chain itself still works without RED, so only the RED payload type is given up.
      removePayloadName(redPayloadType);
    }
  }
  VideoRTPUnpacker* video = dynamic_cast<VideoRTPUnpacker*>(unpacker.get());
  if (m_RawMediaHandler) {
    SAL_LOG_INFO(getLog, "Using raw media handler for media type %s", getMediaType().c_str());
    if (SAL::MediaHandler* handler = dynamic_cast<SAL::MediaHandler*>(m_RawMediaHandler.get()))
      unpacker->setHandler(handler);
    if (SAL::MediaSampleHandler* samples = dynamic_cast<SAL::MediaSampleHandler*>(m_RawMediaHandler.get()))
      if (video) video->setHandler(samples);
  } else {
    SAL_LOG_DEBUG(getLog, "Not video, or no demuxer set yet");
    if (isVideoFormat(name)) {
      SAL_LOG_DEBUG(getLog, "Setting packet lost handler");
      // A lost packet damages video until a new picture arrives, so for these formats the session
      // wants to hear about losses.
      unpacker->setPacketsLostHandler(this);
    }
    if (video && decoder) video->setHandler(decoder.get());
    if (decoder) decoder->setHandler(renderer.get());
  }
  // The hook and the wiring above come before the chain enters the maps, so other threads that
  // find it there see it complete.
  onReceiverCreated(unpacker.get(), decoder.get());
  {
    SAL::MutexLock lock(m_UnpackerLock);
    m_Unpackers[payloadType] = unpacker;
  }
  if (decoder) {
    SAL::MutexLock lock(m_DecoderLock);
    m_Decoders[payloadType] = decoder;
  }
  // The packet that caused the set-up goes through the new chain, so the start of the stream is
  // not lost.
  unpacker->onPacket(packet);
  return true;
}

void RTPMediaSession::onRecvFormatChanged(const aString& name) {
  if (SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport()) transport->setRecvClockRate(name);
}

// Asks the decoder of the payload type that last had a chain built; the result is empty if there
// is none.
aString RTPMediaSession::getReceiveFormatName() {
  SAL::MutexLock lock(m_DecoderLock);
  auto it = m_Decoders.find(m_nRecvPayloadType.load());
  return it == m_Decoders.end() ? aString() : it->second->getInputType();
}

bool RTPMediaSession::hasVideoOrientation() {
  return m_RemoteSDPActive.findExtMapByUri("urn:3gpp:video-orientation", nullptr) >= 0 ||
         m_RemoteSDPActive.findExtMapByUri("urn:fendal-tech:video-orientation", nullptr) >= 0;
}

// Reads an atomic copy of the peer's feedback bits instead of the description, so no lock is
// needed on the receive path.
bool RTPMediaSession::remoteSupportsNack() { return (m_nRemoteFeedback.load() & SDPRtcpFeedback::NACK) != 0; }

bool RTPMediaSession::remoteSupportsPli() { return (m_nRemoteFeedback.load() & SDPRtcpFeedback::NACK_PLI) != 0; }

void RTPMediaSession::handleRtcpFeedback(RTCPPacket& packet) {
  SAL::SmartPtr<RTPPacker> packer = getPacker();
  if (!packer) return;
  std::vector<RTCPPacket::NackItem> items;
  // The NACKs asked for are those that name our packer's SSRC; each reported item is passed on for
  // retransmission handling.
  if (packet.getNacks(packer->getSSRC(), items))
    for (const RTCPPacket::NackItem& item : items) handleFbNack(item);
  bool pli = packet.hasPli(m_nSsrc);
  // RTCP packets travel bundled, so the request may sit in the outer packet or in one of those
  // inside it.
  for (const RTCPPacket* p : packet.getPackets()) pli = pli || p->hasPli(m_nSsrc);
  if (getMediaType() == "video" && pli) {
    // The peer has shown that it asks for pictures itself, so guessing from reported loss is
    // switched off.
    m_bKeyFrameOnLoss = false;
    onPictureLoss();
    forceKeyFrame();
  }
}

void RTPMediaSession::onRtcpPacket(RTCPPacket& packet) {
  handleRtcpFeedback(packet);
  bool fir = packet.hasFir();
  for (const RTCPPacket* p : packet.getPackets()) fir = fir || p->hasFir();
  if (fir) {
    SAL_LOG_INFO(getLog, "Received an FIR RTCP, forcing key frame");
    // exchange returns the old value, so the change is logged once, however many requests follow.
    if (m_bKeyFrameOnLoss.exchange(false)) SAL_LOG_INFO(getLog, "Disabling key frame send on RR packet loss");
    onPictureLoss();
    forceKeyFrame();
  }
}

void RTPMediaSession::onPacketLossRemote(float fractionLost) {
  // Loss in a report forces a key frame only until the peer has sent its first picture request.
  if (m_bKeyFrameOnLoss) {
    SAL_LOG_INFO(getLog, "(%f): Forcing key frame", double(fractionLost));
    forceKeyFrame();
  } else {
    SAL_LOG_INFO(getLog, "(%f): Not requesting key frame", double(fractionLost));
  }
}

void RTPMediaSession::setFecOverhead(float fraction) {
  if (fraction == 0.99f) {
    SAL_LOG_DEBUG(getLog, "Send the Best_FEC_Overhead which is %f to RedRtpPacker->setFecOverhead", double(fraction));
    m_RedPacker.setFecOverhead(0.99f);
    m_fFecAccumulator = 0;
    return;
  }
  m_fFecAccumulator += fraction * 15.0f;
  ++m_nFecCount;
  // Other values are scaled by 15 and averaged over six calls. Six calls with 0.02 add 0.3 each,
  // 1.8 in total, and 1.8 divided by 6 hands 0.3 to the RED packer; fewer calls change nothing
  // yet.
  if (m_nFecCount > 5) {
    m_RedPacker.setFecOverhead(m_fFecAccumulator / float(m_nFecCount));
    m_fFecAccumulator = 0;
    m_nFecCount = 0;
  }
}

void RTPMediaSession::reopenEncoder(float factor) {
  SAL::SmartPtr<Codec> encoder = getEncoder();
  if (!encoder) return;
  // The factor is applied to the running H.264 encoder, so the stream goes on without a new
  // encoder.
  if (auto* h264 = dynamic_cast<H264Encoder*>(encoder.get())) {
    h264->setBitrateFactor(factor);
    return;
  }
  SAL_LOG_WARN(getLog, "--TODO-- this case not yet handled");
}

void RTPMediaSession::getInitialCrf(double& best, double& worst, double& start) {
  SAL::SmartPtr<Codec> encoder = getEncoder();
  // Without an encoder the caller's values stay as they were, so they should be set before the
  // call.
  if (!encoder) return;
  auto* h264 = dynamic_cast<H264Encoder*>(encoder.get());
  if (!h264 || !h264->getInitialCrf(best, worst, start)) SAL_LOG_WARN(getLog, "--TODO-- this case not yet handled");
}

void RTPMediaSession::setNewEncoderParam(int32_t frameRate, int32_t filterLevel, float crf) {
  SAL::SmartPtr<Codec> encoder = getEncoder();
  if (!encoder) return;
  auto* h264 = dynamic_cast<H264Encoder*>(encoder.get());
  if (!h264 || !h264->setQuality(frameRate, filterLevel, crf)) SAL_LOG_WARN(getLog, "--TODO-- this case not yet handled");
}

void RTPMediaSession::getNewEncoderParam(float& crf, int32_t& frameRate, int32_t& filterLevel) {
  SAL::SmartPtr<Codec> encoder = getEncoder();
  if (!encoder) return;
  auto* h264 = dynamic_cast<H264Encoder*>(encoder.get());
  if (!h264 || !h264->getQuality(crf, frameRate, filterLevel)) SAL_LOG_WARN(getLog, "--TODO-- this case not yet handled");
}

void RTPMediaSession::sendRtcpTmmbr(uint32_t maxBitrate, uint32_t overhead) {
  SAL_LOG_INFO(getLog, "mxTbr %u, overhead %u", maxBitrate, overhead);
  if (SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport())
    transport->sendRtcpTmmbr(m_nSsrc, maxBitrate, overhead);
}

void RTPMediaSession::sendRtcpTmmbn(uint32_t maxBitrate, uint32_t overhead) {
  SAL_LOG_INFO(getLog, "mxTbr %u, overhead %u", maxBitrate, overhead);
  if (SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport())
    transport->sendRtcpTmmbn(m_nSsrc, maxBitrate, overhead);
}

// Fills the map with text values for display. It starts empty, and entries without data are left
// out: jitter and the packet counts appear only once the transport can deliver them for the remote
// SSRC.
void RTPMediaSession::getStatistics(SAL::Map<aString, aString>& out) {
  out.removeAll();
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  char text[64];
  if (dialog) {
    const int64_t seconds = dialog->getCallDurationMs() / 1000;
    // 125000 ms give 125 seconds and "02:05". Minutes are not split into hours, so 3725 seconds
    // read "62:05".
    std::snprintf(text, sizeof text, "%02d:%02d", int(seconds / 60), int(seconds % 60));
    out.setAt("CallLength", text);
  } else {
    out.setAt("CallLength", "0");
  }
  if (m_nRecvPayloadType.load() >= 0) {
    out.setAt("RecvCodec", getReceiveFormatName());
  } else {
    // Before the first chain exists the codec in use is unknown, and the peer's offered names are
    // listed instead.
    aString names;
    for (int i = 0; i < m_RemoteSDPOffer.getFormatCount(); ++i) {
      if (i) names.append(";");
      names.append(m_RemoteSDPOffer.getFormatNameAt(i));
    }
    out.setAt("RecvCodec", names);
  }
  SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport();
  uint32_t remoteRate = 0, localRate = 0;
  if (transport) transport->getBitrates(remoteRate, localRate);
  std::snprintf(text, sizeof text, "%u", localRate * 8);
  out.setAt("RecvBitRate", text);
  for (int i = 0; i < m_RemoteSDPActive.getFormatCount(); ++i) {
    const aString name = m_RemoteSDPActive.getFormatNameAt(i);
    // The first of the peer's formats that we have as well is reported.
    if (m_LocalSDPActive.getFormatByName(name.c_str())) {
      out.setAt("SendCodec", name);
      break;
    }
  }
  std::snprintf(text, sizeof text, "%u", remoteRate * 8);
  out.setAt("SendBitRate", text);
  int32_t jitter = 0;
  if (transport && transport->getJitterMs(m_nRemoteSsrc.load(), jitter)) {
    std::snprintf(text, sizeof text, "%d", int(jitter));
    out.setAt("RtpJitter", text);
  }
  RtpSourceStats stats;
  SAL::SmartPtr<RtpRtcpTransport> rtp = transport ? transport->getRtpRtcp() : nullptr;
  if (rtp && m_nRecvPayloadType.load() >= 0 && rtp->getSourceStats(m_nRemoteSsrc.load(), stats)) {
    // Sequence numbers wrap at 65536, and cycles adds the completed rounds. From base 65530 to
    // maximum 5 after one wrap: 5 + 65536 - 65530 + 1 = 12, which is six packets before the wrap
    // and six after it.
    const uint32_t expected = uint32_t(stats.maxSeq) + stats.cycles - stats.baseSeq + 1;
    const uint32_t received = stats.packetsReceived;
    // Duplicates can push the received count above the expected one; the loss is then 0 instead of
    // a huge unsigned number.
    const uint32_t lost = expected > received ? expected - received : 0;
    std::snprintf(text, sizeof text, "%u", expected);
    out.setAt("PacketsExpected", text);
    std::snprintf(text, sizeof text, "%u", received);
    out.setAt("PacketsReceived", text);
    std::snprintf(text, sizeof text, "%u", lost);
    out.setAt("PacketsLost", text);
    // The ratio is taken against the received packets: 5 lost and 95 received give 5.26%. With
    // none received it is set to 0 to avoid the division.
    std::snprintf(text, sizeof text, "%.2f%%", received ? double(lost) / double(received) * 100.0 : 0.0);
    out.setAt("PacketLossRatio", text);
  }
}

void RTPMediaSession::onMediaError(uint32_t code) {
  SAL_LOG_WARN(getLog, "Media error code %d - aborting the call", int(code));
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  if (!dialog) return;
  // The listener is told before the hang-up, while the dialog is still in place.
  if (SAL::SmartPtr<MediaDialogListener> listener = dialog->getListener()) listener->onMediaError(dialog.get(), int32_t(code));
  dialog->hangUp(486, "Media device error");
}

void RTPMediaSession::onIdrNeeded() { SAL_LOG_INFO(getLog, ""); }

void RTPMediaSession::onSDPReady() {
  // The candidates are written into the description chosen when ICE was started, the offer or the
  // answer, before readiness is reported, because the description may be sent after that.
  if (m_Ice && m_pIceDescription) m_Ice->modifySDP(nullptr, *m_pIceDescription);
  setMediaReady();
}

// The addresses proven by ICE replace those from the description; startMedia leaves them alone
// while ICE is in use.
void RTPMediaSession::onICECompleted(const SAL::Host& rtp, const SAL::Host& rtcp) { updateTransport(&rtp, &rtcp); }

// ---------------------------------------------------------------------------
// Teardown

void RTPMediaSession::teardownTx() {
  SAL_LOG_DEBUG(getLog, "");
  SAL::SmartPtr<Codec> encoder;
  {
    SAL::MutexLock lock(m_refLock);
    // Swapping the member out under the lock makes later getEncoder calls return null, while the
    // slow release happens outside the lock.
    encoder.swap(m_Encoder);
  }
  // The encoder goes before the packer it delivers to.
  releaseEncoder(encoder);
  dropPacker();
  SAL::SmartPtr<RefCounter> source;  // released after the lock
  {
    SAL::MutexLock lock(m_sourceLock);
    source.swap(m_CompressedSource);
  }
}

void RTPMediaSession::teardownRx() {
  SAL_LOG_DEBUG(getLog, "");
  // The transport goes first: its stop ends the "RTP Receiver" thread, so
  // no packet is being unpacked or decoded when the decoders stop below.
  // It stops before the chain lock is taken, which that thread takes too.
  SAL::SmartPtr<MediaSessionTransportRTP> transport;
  {
    SAL::MutexLock lock(m_refLock);
    // After the swap getTransport returns null, so no other method starts new work on the
    // transport.
    transport.swap(m_Transport);
  }
  if (transport) {
    SAL_LOG_DEBUG(getLog, "Transport teardown");
    transport->teardown();
  }
  SAL::MutexLock setup(m_RecvSetupLock);
  std::map<int32_t, SAL::SmartPtr<RTPUnpacker>> unpackers;
  {
    SAL::MutexLock lock(m_UnpackerLock);
    // The map is emptied in one step under its lock, and the chains are taken apart from the local
    // copy.
    unpackers.swap(m_Unpackers);
  }
  for (auto& entry : unpackers) {
    // The handlers are removed before the decoders stop, so an unpacker held elsewhere cannot feed
    // a stopped decoder.
    entry.second->setPacketsLostHandler(nullptr);
    if (VideoRTPUnpacker* video = dynamic_cast<VideoRTPUnpacker*>(entry.second.get())) video->setHandler(static_cast<SAL::MediaSampleHandler*>(nullptr));
    onUnpackerRemoved(entry.second.get());
  }
  std::map<int32_t, SAL::SmartPtr<Codec>> decoders;
  {
    SAL::MutexLock lock(m_DecoderLock);
    decoders.swap(m_Decoders);
  }
  for (auto& entry : decoders) {
    entry.second->setHandler(nullptr);
    entry.second->setEventListener(nullptr);
    SAL_LOG_DEBUG(getLog, "decoder \"%s\" => \"%s\" terminated", entry.second->getInputType().c_str(),
                  entry.second->getOutputType().c_str());
    entry.second->stop();
  }
  m_PendingRed.removeAll();
  setCaptureSink(nullptr);
  m_RawMediaHandler.clear();
}

void RTPMediaSession::teardownMedia() {
  // Teardown can be asked for from several places; the first caller does the work and later ones
  // return.
  if (!beginTeardown()) {
    SAL_LOG_INFO(getLog, "Already being torn down");
    return;
  }
  teardownRtp();
  endTeardown();
}

void RTPMediaSession::teardownRtp() {
  SAL_LOG_DEBUG(getLog, "");
  // Set before anything is taken apart: onRtpPacket ignores packets from here on, sendReport does
  // nothing and armUnlessRemoved sets no more timers.
  m_nState = STATE_REMOVED;
  // Sending stops before the BYE, since media sent after it would contradict it.
  teardownTx();
  // Needs the transport, which teardownRx takes away at the end.
  if (SAL::SmartPtr<MediaSessionTransportRTP> transport = getTransport()) transport->sendRtcpBye(m_nSsrc);
  SAL::SmartPtr<MediaDialog> dialog = getMediaDialog();
  SAL::SmartPtr<SAL::TimerManager> timers = dialog ? dialog->getTimerManager() : nullptr;
  if (timers) timers->cancel(m_ReportTimer);
  // The keep-alive was built on the RTP transport, so it has to stop before that is torn down.
  stopKeepAlive();
  m_nState = STATE_REMOVED;
  // The receive side goes at once: no session kind here holds playout.
  SAL_LOG_INFO(getLog, "Not delayed");
  teardownRx();
}

}  // namespace SIP
