// The settings files the phone application writes into the shared folder:
// "rcse_settings.txt" (UTF-16LE "#"-separated keys and values, also any file
// uplink command 110 names) and the older binary "rcse_rnd_settings.txt".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Platform/DataRoot.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseTrace.h"
#include "RcseService/RcseTraceScope.h"
#include "RcseService/RcseUtil.h"

namespace {

constexpr size_t kMaxSettingsBytes = 10000;
constexpr size_t kSettingDataSize = 316;

// Reads at most limit bytes from the start of the file; false when it cannot
// be opened or read. Only a regular file is read: a pipe or a device named
// there would hold the reader (and the configuration lock) indefinitely.
bool readPrefix(const std::string& path, size_t limit, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  bytes.assign(limit, '\0');
  size_t got = 0;
  bool ok = true;
  while (got < limit) {
    const ssize_t n = ::read(fd, &bytes[got], limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return ok;
}

// A number as the settings file means it: leading white space and a sign,
// digits up to the first other character, none read as 0; clamped to 32 bits.
int32_t settingsNumber(const std::string& text) {
  const long long number = std::strtoll(text.c_str(), nullptr, 10);
  return number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : static_cast<int32_t>(number);
}

// The next "#"-separated token from pos, as strtok finds it: leading "#"
// skipped; the token ends at the next "#" (pos then after it) or at the end.
bool nextToken(const std::string& text, size_t& pos, size_t& begin, size_t& end) {
  while (pos < text.size() && text[pos] == '#') ++pos;
  if (pos >= text.size()) return false;
  begin = pos;
  const size_t hash = text.find('#', pos);
  end = hash == std::string::npos ? text.size() : hash;
  pos = hash == std::string::npos ? text.size() : hash + 1;
  return true;
}

std::string int32Text(int32_t value) { return std::to_string(value); }

}  // namespace

std::string RcseConfigurationMonitor::SafeDecodeString(const char* text) {
  constexpr const char* Method = "RcseConfigurationMonitor::SafeDecodeString";
  if (!text) return std::string();
  std::string decoded(text);
  RCSE_TRACE_TEXT(Method, "NickName before decode:" + decoded);
  for (char& c : decoded)
    if (c == '\x03') c = '#';
  RCSE_TRACE_TEXT(Method, "NickName after decode:" + decoded);
  return decoded;
}

void RcseConfigurationMonitor::ReadConfiguration(Configuration& record, std::u16string_view path) {
  constexpr const char* Method = "RcseConfigurationMonitor::ReadConfiguration";
  RcseTraceScope scope(Method);
  std::string bytes;
  if (!readPrefix(RcseUtil::ToUtf8(path), kMaxSettingsBytes, bytes)) return;
  // UTF-16 little-endian units up to the first zero unit.
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  const std::string text = RcseUtil::ToUtf8(units);
  if (text.size() > kMaxSettingsBytes) {
    RCSE_TRACE_TEXT(Method, "Widechar to multibyte conversion failed!");
    return;
  }
  RCSE_TRACE_TEXT(Method, "file content  : " + text);

  size_t pos = 0, keyBegin = 0, keyEnd = 0;
  while (nextToken(text, pos, keyBegin, keyEnd)) {
    const std::string key = text.substr(keyBegin, keyEnd - keyBegin);
    std::string value;
    if (keyEnd < text.size()) {
      // The character right after the key's separator.
      if (keyEnd + 1 < text.size() && text[keyEnd + 1] == '#') {
        pos = keyEnd + 2;
      } else {
        size_t valueBegin = 0, valueEnd = 0;
        if (nextToken(text, pos, valueBegin, valueEnd)) value = text.substr(valueBegin, valueEnd - valueBegin);
      }
    }
    RCSE_TRACE_TEXT(Method, " key=" + key + ", value=" + value);
    auto saved = [&](const std::string& now) { RCSE_TRACE_TEXT(Method, "   Saved ( " + now + " )"); };
    if (key == "ServiceAvailability") {
      if (!value.empty()) {
        record.StoreServiceAvailability(settingsNumber(value) != 0);
        saved(int32Text(record.Enabled()));
      }
    } else if (key == "UseWhileRoaming") {
      if (!value.empty()) {
        record.StoreUseWhileRoaming(settingsNumber(value) != 0);
        saved(int32Text(record.UseWhileRoaming()));
      }
    } else if (key == "AutoMaticallyAccept") {
      if (!value.empty()) {
        record.StoreAutomaticallyAccept(settingsNumber(value) != 0);
        saved(int32Text(record.GetAutomaticallyAccept()));
      }
    } else if (key == "MyMSISDN") {
      record.StoreMSISDN(value.c_str());
      saved(record.Msisdn());
    } else if (key == "MyNickName") {
      record.StoreNickName(SafeDecodeString(value.c_str()).c_str());
      saved(record.NickName());
    } else if (key == "SimSlotInUse") {
      if (!value.empty()) {
        record.StoreSimSlotInUse(settingsNumber(value));
        saved(int32Text(record.GetSimSlotInUse()));
      }
    }
  }
}

void RcseConfigurationMonitor::ReadSettingData(Configuration& record) {
  constexpr const char* Method = "RcseConfigurationMonitor::ReadSettingData";
  RcseTraceScope scope(Method);
  RCSE_TRACE_TEXT(Method, "Loading Settings (depricated)");
  const std::string path = Platform::folderPathWithSlash(Platform::Folder::Shared) + "rcse_rnd_settings.txt";
  std::string bytes;
  if (!readPrefix(path, kSettingDataSize, bytes)) return;
  // A short file reads as zeros beyond its end.
  bytes.resize(kSettingDataSize, '\0');
  auto word = [&](size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= uint32_t(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return static_cast<int32_t>(value);
  };
  // A text field: up to its first zero, at most 99 characters.
  auto field = [&](size_t offset) {
    const std::string raw = bytes.substr(offset, 99);
    return raw.substr(0, raw.find('\0'));
  };
  const int32_t reserved = word(0);
  const int32_t enabled = word(4);
  const std::string proxy = field(8);
  const std::string identity = field(108);
  const int32_t uriScheme = word(208);
  const std::string conferenceFactory = field(216);
  RCSE_TRACE_TEXT(Method, "File content");
  RCSE_TRACE_TEXT(Method, "m_Reserved=" + int32Text(reserved));
  RCSE_TRACE_TEXT(Method, "m_bEnabled=" + int32Text(enabled));
  RCSE_TRACE_TEXT(Method, "m_szProxyAddress=" + proxy);
  RCSE_TRACE_TEXT(Method, "m_szIdentity=" + identity);
  RCSE_TRACE_TEXT(Method, "m_nUriScheme=" + int32Text(uriScheme));
  RCSE_TRACE_TEXT(Method, "m_szConferenceFactoryUri=" + conferenceFactory);

  int32_t provisionType = EProvisionTypeAuto;
  if (!proxy.empty() && proxy.find('.') != std::string::npos) {
    RCSE_TRACE_TEXT(Method, "proxy address from file  : " + proxy);
    if (proxy.find(':') == std::string::npos) {
      RCSE_TRACE_TEXT(Method, "Provision = EProvisionTypeAutoUrl");
      record.StoreAutoconfigUrl(proxy.c_str());
      provisionType = EProvisionTypeAutoUrl;
    } else {
      RCSE_TRACE_TEXT(Method, "SIP address, lets check identity");
      record.StoreProxyAddress(proxy.c_str());
      if (!identity.empty() &&
          (identity.find("sip:") != std::string::npos || identity.find("tel:") != std::string::npos)) {
        RCSE_TRACE_TEXT(Method, "Identity from file  : " + identity);
        record.StoreIdentity(identity.c_str());
        RCSE_TRACE_TEXT(Method, "Provision = EProvisionTypeManual");
        provisionType = EProvisionTypeManual;
      }
    }
  }
  record.StorePcapTracing(reserved != 0);
  record.StoreWLANUsage(1);
  record.StoreProvisionType(provisionType);
}
