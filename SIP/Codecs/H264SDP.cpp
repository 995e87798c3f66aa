// H.264 fmtp parameters and levels.
#include "SIP/Codecs/H264SDP.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Device.h"
#include "SAL/Utils/Base64.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/H264Utils.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/Types/SDPRecords.h"

// Turns H.264 fmtp text into an H264SDP record and back, then derives from that record what may be
// sent. Parsing fills in defaults, overwrites them with the parameters found and caps the level at
// the local limit; applyServiceScheme can lower the level further. The size, frame rate and
// bitrate methods read the resulting level, so they belong after those steps. A level is ten times
// the level byte of profile-level-id, except 101 for level 1b, and 0 means that no level is set.
SAL_LOG_CHANNEL(getLogH264Sdp, "h264.sdp")

namespace SIP {

namespace {

// value is the internal level, text the spelling that levelToString returns, and alt a second
// spelling that stringToLevel also accepts, null when there is none.
struct LevelRow {
  int32_t value;
  const char* text;
  const char* alt;
};

// 101 lies between 100 and 110, so range tests such as level < 110 group 1b with level 1 and keep
// it below 1.1.
const LevelRow kLevels[] = {
    {100, "1", "1.0"},   {101, "1.b", "1b"}, {110, "1.1", nullptr}, {120, "1.2", nullptr}, {130, "1.3", nullptr},
    {200, "2", "2.0"},   {210, "2.1", nullptr}, {220, "2.2", nullptr}, {300, "3", "3.0"},   {310, "3.1", nullptr},
    {320, "3.2", nullptr}, {400, "4", "4.0"},   {410, "4.1", nullptr}, {420, "4.2", nullptr}, {500, "5", "5.0"},
    {510, "5.1", nullptr},
};

bool configSet(const char* key, int32_t def) { return SAL::ConfigurationStore::getInt(key, def) != 0; }

// Reads hexadecimal digits until the first foreign character.
uint32_t readHex(const std::string& s) {
  // Text without a leading hex digit gives 0. Beyond eight digits the earliest ones are shifted
  // out of the 32 bits.
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    v = (v << 4) | uint32_t(d);
  }
  return v;
}

// Skips leading spaces and stops at the first non-digit. No digits at all gives 0, and so does a
// value above INT32_MAX; checking after each digit keeps the 64-bit sum from overflowing.
int32_t readDec(const std::string& s) {
  int64_t v = 0;
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > INT32_MAX) return 0;
  }
  return int32_t(v);
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}

}  // namespace

// Baseline profile (66) at level 1.2. Only the low four bits of constraints are cleared, as those
// hold the parsed flags; the high four survive here, in parseFmtp and in setLevel. localMaxLevel
// is reset too, so a caller that needs it must save it first.
void H264SDP::setDefaults(H264SDP& r) {
  r.avcConfig.empty();
  r.sps.empty();
  r.pps.empty();
  r.profile = 66;
  r.level = 120;
  r.localMaxLevel = 0;
  r.packetizationMode = 0;
  r.reserved = 1;
  r.constraints = uint8_t(r.constraints & 0xF0);
}

int32_t H264SDP::getMaxEncodeLevel() { return SAL::Device::getGlobalMaxEncodeLevel(); }

// Without an fmtp attribute the record gets plain defaults, which also clears localMaxLevel; the
// parseFmtp path preserves it. The result is true either way.
bool H264SDP::parseSdp(H264SDP& record, const SDPAttributeList* format) {
  const SDPAttribute* fmtp = format ? SDPFormat::hasFmtp(*format) : nullptr;
  if (!fmtp) {
    setDefaults(record);
    return true;
  }
  parseFmtp(record, fmtp->getValue().c_str());
  return true;
}

void H264SDP::parseFmtp(H264SDP& record, const char* text) {
  // setDefaults zeroes the local limit, yet the clamp at the end of this method needs it.
  const int32_t keepLocal = record.localMaxLevel;
  setDefaults(record);
  record.localMaxLevel = keepLocal;
  std::string fmtp = text ? text : "";
  // A leading payload type ("96 ...") is not a parameter.
  {
    size_t i = 0;
    while (i < fmtp.size() && fmtp[i] >= '0' && fmtp[i] <= '9') ++i;
    // The digits are dropped only when a space follows them, so "96 profile-level-id=..." loses
    // its "96 " while text that merely starts with a digit stays whole.
    if (i > 0 && i < fmtp.size() && fmtp[i] == ' ') fmtp = fmtp.substr(i + 1);
  }
  bool haveProfileLevel = false;
  // Parameters: name=value, ended by ";", values may be quoted.
  size_t pos = 0;
  while (pos < fmtp.size()) {
    std::string name, value;
    bool inQuote = false, inValue = false;
    // Collects one parameter per pass of the outer loop. Quote characters are dropped, and a
    // semicolon inside quotes belongs to the value. Only the first "=" separates name from value;
    // later ones stay in the value, which preserves base64 padding in sprop-parameter-sets.
    for (; pos < fmtp.size(); ++pos) {
      const char c = fmtp[pos];
      if (c == '"') {
        inQuote = !inQuote;
        continue;
      }
      if (!inQuote && c == ';') {
        // Steps over the semicolon before leaving; otherwise the next outer pass would start on it
        // again and never advance.
        ++pos;
        break;
      }
      if (!inValue && c == '=') {
        inValue = true;
        continue;
      }
      (inValue ? value : name) += c;
    }
    name = trim(name);
    value = trim(value);
    if (strcasecmp(name.c_str(), "packetization-mode") == 0) {
      if (configSet("H264.SingleNalMode", 0) || configSet("Codec.H264.SingleNalMode", 0)) {
        SAL_LOG_WARN(getLogH264Sdp, "%s(): Single unit nal mode forced (SDP was %s)", "parseSdp", value.c_str());
        record.packetizationMode = 0;
      } else {
        record.packetizationMode = readDec(value);
      }
    } else if (strcasecmp(name.c_str(), "sprop-parameter-sets") == 0) {
      int pieces = 0;
      size_t start = 0;
      // Using <= lets a trailing comma yield one last empty piece. Without a further comma, start
      // becomes size + 1 and the loop ends. The first piece is the SPS, the second the PPS, and
      // others are only logged.
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        const std::string piece = value.substr(start, comma - start);
        if (pieces == 0) record.sps = SAL::Base64::decode(aString(piece.c_str()));
        else if (pieces == 1) record.pps = SAL::Base64::decode(aString(piece.c_str()));
        else
          SAL_LOG_WARN(getLogH264Sdp, "%s(): Received more than 2 parameter-sets, don't know what to do with it",
                       "parseSdp");
        ++pieces;
        start = comma + 1;
      }
      // The avcC header repeats bytes 1 to 3 of the SPS (profile, constraints, level), hence the
      // minimum of four bytes. With either set absent no avcConfig is built.
      if (pieces >= 2 && record.sps.getLength() >= 4 && !record.pps.isEmpty())
        SAL::H264Utils::makeAvcC(reinterpret_cast<const uint8_t*>(record.sps.data()), record.sps.getLength(),
                                 reinterpret_cast<const uint8_t*>(record.pps.data()), record.pps.getLength(),
                                 record.avcConfig);
    } else if (strcasecmp(name.c_str(), "profile-level-id") == 0 && !value.empty()) {
      haveProfileLevel = true;
      // For "42e01e" the value is 0x42e01e: level byte 0x1e = 30 gives level 300 (3.0), and the
      // top byte 0x42 gives profile 66.
      const uint32_t v = readHex(value);
      record.level = int32_t(v & 0xFF) * 10;
      record.profile = int32_t((v >> 16) & 0xFF);
      // The upper four bits of the middle byte are stored in reverse order: 0x80 becomes 1 and
      // 0x10 becomes 8. So 0xe0 is kept as 7. addToSdp reverses this mapping.
      const uint32_t c = (v >> 8) & 0xFF;
      uint8_t bits = 0;
      if (c & 0x80) bits |= 1;
      if (c & 0x40) bits |= 2;
      if (c & 0x20) bits |= 4;
      if (c & 0x10) bits |= 8;
      record.constraints = uint8_t((record.constraints & 0xF0) | bits);
      // Level 1b shares level byte 11 with level 1.1 and differs by constraint bit 0x10: "42f00b"
      // first gives 110 and then 101, while "42e00b" stays at 110.
      if ((bits & 8) && record.level == 110) {
        SAL_LOG_DEBUG(getLogH264Sdp, "%s(): Found level 1b", "parseSdp");
        record.level = 101;
      }
      SAL_LOG_DEBUG(getLogH264Sdp, "%s(): Parsed level %s (%d)", "parseSdp", levelToString(record.level),
                    int(v & 0xFF));
    }
  }
  // An empty profile-level-id counts as missing as well. The default level 120 then stands, and
  // the local limit is not applied to it.
  if (!haveProfileLevel) {
    SAL_LOG_WARN(getLogH264Sdp, "%s(): Profile-level-id not set", "parseSdp");
    return;
  }
  // A localMaxLevel of 0 means not set, and the device's encode limit is used in its place. With a
  // peer at 300 and a limit of 130 the record ends at 130; a lower peer level is left alone.
  const int32_t local = record.localMaxLevel ? record.localMaxLevel : getMaxEncodeLevel();
  if (local < record.level)
    SAL_LOG_DEBUG(getLogH264Sdp, "%s(): Remote receive level is %s is more than local send level %s", "parseSdp",
                  levelToString(record.level), levelToString(local));
  else if (local > record.level)
    SAL_LOG_DEBUG(getLogH264Sdp, "%s(): Remote receive level is %s is less local send level %s", "parseSdp",
                  levelToString(record.level), levelToString(local));
  if (local < record.level) record.level = local;
}

// Writes the parameters in the form parseFmtp reads. Mode 1 is offered unless single NAL mode is
// configured, whatever record.packetizationMode holds. Level 300 with constraints 7 gives
// "42e01e"; with level 0 profile-level-id is left out.
bool H264SDP::addToSdp(const H264SDP& record, aString& text) {
  int mode = 1;
  if (configSet("H264.SingleNalMode", 0)) {
    SAL_LOG_WARN(getLogH264Sdp, "%s(): Single unit nal mode forced", "addToSdp");
    mode = 0;
  }
  text = aString::formatted("packetization-mode=%d; level-asymmetry-allowed=1", mode);
  if (record.level != 0) {
    int levelIdc = record.level / 10;
    int c = 0;
    if (record.constraints & 1) c |= 0x80;
    if (record.constraints & 2) c |= 0x40;
    if (record.constraints & 4) c |= 0x20;
    if (record.constraints & 8) c |= 0x10;
    // 101 / 10 would give level byte 10, which is level 1. Level 1b is written as byte 11 plus
    // constraint bit 0x10, the pair that parseFmtp turns back into 101.
    if (record.level == 101) {
      levelIdc = 11;
      c |= 0x10;
    }
    text.appendFormat("; profile-level-id=%02x%02x%02x", 66, c & 0xFF, levelIdc & 0xFF);
    SAL_LOG_DEBUG(getLogH264Sdp, "%s(): constraints %02X, level %02X (%d), result: '%s'", "addToSdp", c, levelIdc,
                  levelIdc, text.c_str());
  }
  // The sets are written only as a pair, in the order SPS then PPS that parseFmtp relies on.
  if (!record.sps.isEmpty() && !record.pps.isEmpty()) {
    text.append("; sprop-parameter-sets=\"");
    text.append(SAL::Base64::encode(record.sps));
    text.append(",");
    text.append(SAL::Base64::encode(record.pps));
    text.append("\"");
  }
  return true;
}

int32_t H264SDP::stringToLevel(const char* text) {
  const char* t = text ? text : "";
  for (const LevelRow& row : kLevels) {
    // Level 1b is matched without regard to case, so "1B" works too; the other spellings must
    // match exactly. Null is treated as empty text and, like any unknown spelling, ends as level
    // 100.
    if (row.value == 101) {
      if (strcasecmp(t, "1b") == 0 || strcasecmp(t, "1.b") == 0) return 101;
      continue;
    }
    if (strcmp(t, row.text) == 0 || (row.alt && strcmp(t, row.alt) == 0)) return row.value;
  }
  SAL_LOG_WARN(getLogH264Sdp, "%s(): Unknown level %s, defaulting to level 1", "stringToLevel", t);
  return 100;
}

const char* H264SDP::levelToString(int32_t level) {
  for (const LevelRow& row : kLevels)
    if (row.value == level) return row.text;
  return "Not set";
}

void H264SDP::setLevel(H264SDP& record, int32_t level) {
  SAL_LOG_DEBUG(getLogH264Sdp, "%s(): '%s' (%d) => '%s' (%d)", "setLevel", levelToString(record.level),
                int(record.level), levelToString(level), int(level));
  record.level = level;
  // Replaces the four flag bits: 1 is set in every case and 8 only for level 1b, while 2 and 4 are
  // cleared. For level 101 the flags are 9, which addToSdp writes as 0x90.
  record.constraints = uint8_t((record.constraints & 0xF0) | 1 | (level == 101 ? 8 : 0));
}

// size is both input and output: it brings the wanted resolution and returns the permitted one.
// The choice depends on width alone. With level 0 the method returns false and leaves size
// untouched.
bool H264SDP::getBestSendVideoSize(const H264SDP& record, VideoSize& size) {
  static const char* kFn = "getBestSendVideoSize";
  const int32_t level = record.level;
  if (level == 0) {
    SAL_LOG_WARN(getLogH264Sdp, "%s(): Profile-level-id not set", kFn);
    return false;
  }
  const char* lt = levelToString(level);
  int32_t w = size.width, h = size.height;
  if (level >= 200) {
    // The three checks build on each other, so their order matters. With none of the keys
    // configured, 1920x1080 becomes 1280x720 and then 640x480, where it stays because VGA is on by
    // default.
    if (!configSet("VideoIn.FHD", 0) && w >= 1920) w = 1280, h = 720;
    if (!configSet("VideoIn.HD", 0) && !configSet("H264.HD", 0) && w >= 1280) w = 640, h = 480;
    if (!configSet("VideoIn.VGA", 1) && w >= 640) w = 320, h = 240;
  } else if (level == 110) {
    // Level 1.1 passes widths up to 176 and exactly 320; other widths become 176x144.
    if (!(w < 177 || w == 320)) {
      SAL_LOG_WARN(getLogH264Sdp, "%s(): Clipping resolution %dx%d level %s to QCIF", kFn, w, h, lt);
      w = 176, h = 144;
    }
  } else if (level < 110) {
    if (w != 176) SAL_LOG_WARN(getLogH264Sdp, "%s(): Clipping resolution %dx%d level %s to QCIF", kFn, w, h, lt);
    w = 176, h = 144;
  } else if (w >= 352) {
    // Reached for levels from 120 up to 199. Widths below 352 pass unchanged and larger ones
    // become 352x288, unless the key admits VGA from level 1.3 on; then a width of 640 is kept and
    // a larger one becomes 640x480.
    if (level >= 130 && configSet("H264.VgaIn13", 0) && w >= 640) {
      SAL_LOG_INFO(getLogH264Sdp, "%s(): VGA allowed in level %s due to config", kFn, lt);
      if (w > 640) {
        SAL_LOG_WARN(getLogH264Sdp, "%s(): Clipping resolution %dx%d level %s to VGA", kFn, w, h, lt);
        w = 640, h = 480;
      }
    } else {
      SAL_LOG_WARN(getLogH264Sdp, "%s(): Clipping resolution %dx%d level %s to CIF", kFn, w, h, lt);
      w = 352, h = 288;
    }
  }
  size.width = w;
  size.height = h;
  SAL_LOG_DEBUG(getLogH264Sdp, "%s(): Based on profile-level-id %s set resolution %d x %d", kFn, lt, w, h);
  return true;
}

// fps must hold the wanted rate on entry, as it is only ever lowered. At level 110 and width 320
// the cap is 10: a wanted 15 becomes 10, a wanted 8 stays 8.
bool H264SDP::getBestSendFameRate(const H264SDP& record, const VideoSize& size, int32_t& fps) {
  static const char* kFn = "getBestSendFameRate";
  const int32_t level = record.level;
  if (level == 0) {
    SAL_LOG_WARN(getLogH264Sdp, "%s(): Profile-level-id not set", kFn);
    return false;
  }
  const int32_t w = size.width;
  // Starting value for width and level pairs without an entry below. They are logged as
  // unsupported, but the method still caps fps at 5 and returns true.
  int32_t r = 5;
  bool supported = true;
  if (level < 110) {
    if (w == 176) r = 15;
    else {
      if (w == 352)
        SAL_LOG_WARN(getLogH264Sdp, "%s(): Using %dx%d with profile-level-id <= 1.1 will yield low frame rate", kFn,
                     352, size.height);
      supported = false;
    }
  } else if (level == 110) {
    if (w == 176) r = 30;
    else if (w == 320) r = 10;
    else if (w == 352) {
      SAL_LOG_WARN(getLogH264Sdp, "%s(): Using CIF with profile-level-id <= 1.1 will yield low frame rate", kFn);
      r = 7;
    } else supported = false;
  } else {
    if (w == 176) r = 30;
    else if (w == 320) r = 20;
    else if (w == 352) r = 10;
    else supported = false;
  }
  if (!supported) SAL_LOG_WARN(getLogH264Sdp, "%s(): This resolution or level combination is not supported", kFn);
  else SAL_LOG_DEBUG(getLogH264Sdp, "%s(): Size %d x %d @ %d fps", kFn, w, size.height, r);
  if (r < fps) fps = r;
  return true;
}

bool H264SDP::getMaxSendBitrate(const H264SDP& record, int32_t& out) {
  static const char* kFn = "getMaxSendBitrate";
  // A configured bitrate wins outright: neither the record's level nor the hardware limit is
  // consulted.
  if (SAL::ConfigurationStore::isSet("Codec.H264.Bitrate")) {
    out = SAL::ConfigurationStore::getInt("Codec.H264.Bitrate", 0);
    SAL_LOG_INFO(getLogH264Sdp, "%s(): user-defined bitrate %d bps", kFn, out);
    return true;
  }
  // Works on a copy, so the fallback to 1b and the hardware clipping do not change the record.
  int32_t level = record.level;
  SAL_LOG_INFO(getLogH264Sdp, "%s(): Encode level is %s", kFn, levelToString(level));
  if (level == 0) {
    SAL_LOG_WARN(getLogH264Sdp, "%s(): Profile-level-id not set, defaulting to level 1b", kFn);
    level = 101;
  }
  const int32_t hw = getMaxEncodeLevel();
  if (level > hw) {
    SAL_LOG_INFO(getLogH264Sdp, "%s(): Clipping encode level from %s to HW maximum of %s", kFn, levelToString(level),
                 levelToString(hw));
    level = hw;
  }
  // Each bound is the next level up, so a level falls into its own band: 101 gives 128000 and 110
  // gives 192000. A record at 300 on hardware limited to 130 gets 768000.
  if (level < 101) out = 64000;
  else if (level < 110) out = 128000;
  else if (level < 120) out = 192000;
  else if (level < 130) out = 384000;
  else if (level < 200) out = 768000;
  else out = 2000000;
  SAL_LOG_INFO(getLogH264Sdp, "%s(): Max bitrate for level %s is %d bps", kFn, levelToString(level), out);
  return true;
}

void H264SDP::applyScheme(H264SDP& record, VideoCapabilitySource* scheme, bool in) {
  const char* fn = in ? "applyServiceSchemeIn" : "applyServiceSchemeOut";
  if (!scheme) {
    SAL_LOG_WARN(getLogH264Sdp, "%s(): No scheme", fn);
    return;
  }
  int32_t up = 0, down = 0;
  scheme->getVideoCapability(scheme->getCurrentTechnology(), scheme->isCsCallActive(), &up, &down);
  // A zero in either direction counts as failure, even the one not needed here, and the record
  // keeps its level.
  if (up == 0 || down == 0) {
    SAL_LOG_WARN(getLogH264Sdp, "%s(): getVideoCapability failed", fn);
    return;
  }
  // The incoming direction is limited by the downlink figure, the outgoing one by the uplink.
  applyServiceScheme(record, int32_t(uint16_t(in ? down : up)), in ? "In" : "Out");
}

void H264SDP::applyServiceSchemeIn(H264SDP& record, VideoCapabilitySource* scheme) { applyScheme(record, scheme, true); }
void H264SDP::applyServiceSchemeOut(H264SDP& record, VideoCapabilitySource* scheme) {
  applyScheme(record, scheme, false);
}

// Lowers the level to what cap allows and leaves a level that already fits. A cap of 0 clears the
// level, after which isSupported and the size and frame rate methods return false.
void H264SDP::applyServiceScheme(H264SDP& record, int32_t cap, const char* prefix) {
  static const char* kFn = "applyServiceScheme";
  const char* pre = prefix ? prefix : "";
  if (cap == 0) {
    record.level = 0;
    return;
  }
  if (cap < 65 && record.level > 100) {
    record.level = 100;
    SAL_LOG_WARN(getLogH264Sdp, "%s%s(): Limiting level to %s", pre, kFn, levelToString(record.level));
  }
  struct Row {
    int32_t cap, above, to;
  };
  // In each row, a cap below the first number and a level above the second give the third. The
  // first match wins, so rows must stay in ascending cap order. Cap 200 with level 300 fails the
  // first two rows and matches 385, giving 120; cap 1000 with level 300 gives 200.
  static const Row rows[] = {{129, 101, 101}, {193, 110, 110}, {385, 120, 120}, {768, 130, 130}, {2000, 130, 200}};
  for (const Row& row : rows) {
    if (cap < row.cap && record.level > row.above) {
      // Without this exit the last row would raise a level between 131 and 199 to 200.
      if (row.cap == 2000 && record.level < 200) break;  // levels 1.3 to 1.x stay
      record.level = row.to;
      SAL_LOG_WARN(getLogH264Sdp, "%s%s(): Limiting level to %s", pre, kFn, levelToString(record.level));
      break;
    }
  }
}

// Accepts only profile 66, packetization modes below 2 and a level other than 0. As the default
// level is 120, a 0 comes from a zero level byte in the fmtp or from a zero cap.
bool H264SDP::isSupported(const H264SDP& record) {
  static const char* kFn = "isSupported";
  if (record.profile != 66) {
    SAL_LOG_WARN(getLogH264Sdp, "%s(): Unsupported profile %d", kFn, int(record.profile));
    return false;
  }
  if (record.packetizationMode >= 2) {
    SAL_LOG_WARN(getLogH264Sdp, "%s(): Unsupported packetization mode %d", kFn, int(record.packetizationMode));
    return false;
  }
  if (record.level == 0) {
    SAL_LOG_WARN(getLogH264Sdp, "%s(): Profile-level-id not set", kFn);
    return false;
  }
  return true;
}

}  // namespace SIP
