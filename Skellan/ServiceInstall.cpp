/*
 * Builds the text of a systemd unit from the settings, and creates or removes the unit's file.
 * Values are checked before they are quoted, and an empty text is the sign that one was refused,
 * so installing stops before it touches the disk. Installing and removing derive the same path
 * from the settings, so both need the same unit folder to act on the same unit.
 */
#include "Skellan/ServiceInstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Skellan {

namespace {

bool hasControl(const std::string& text) {
  // A line feed in a value would end its line and start a new directive. The cast keeps bytes from
  // 0x80 up, as in UTF-8 paths, from counting as negative and so as control bytes.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// A user name the unit may name: [A-Za-z_][A-Za-z0-9_.-]*, at most 32, not root.
bool usableUser(const std::string& user) {
  if (user.empty() || user.size() > 32 || user == "root" || user == "0") return false;
  for (size_t i = 0; i < user.size(); ++i) {
    const char c = user[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool other = (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!(letter || (i > 0 && other))) return false;
  }
  return true;
}

std::string unitPath(const InstallSettings& settings) {
  return settings.unitDir + "/" + kServiceName + ".service";
}

}  // namespace

// With dollar set, a"b%c$d becomes "a\"b%%c$$d"; without it the "$" stays single, as Environment=
// does not expand variables.
std::string QuoteUnitValue(const std::string& value, bool dollar) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"')
      out += '\\';
    else if (c == '%')
      out += '%';
    else if (c == '$' && dollar)
      out += '$';
    out += c;
  }
  return out + "\"";
}

std::string ServiceUnitText(const InstallSettings& settings) {
  // The caller's path is empty when the program could not find its own file, and that ends here
  // too.
  if (settings.program.empty() || settings.program[0] != '/' || hasControl(settings.program)) return "";
  if (settings.dataRoot.empty() || hasControl(settings.dataRoot)) return "";
  if (!usableUser(settings.user)) return "";
  std::string text;
  text += "[Unit]\n";
  text += "Description=VesmoSkellan, the RCS service host\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + QuoteUnitValue(settings.program, true) + "\n";
  text += "User=" + settings.user + "\n";
  text += "Environment=" + QuoteUnitValue("RCSE_DATA_ROOT=" + settings.dataRoot, false) + "\n";
  // Exit code 187 is the middleware's own restart.
  text += "Restart=on-failure\n";
  return text;
}

int SvcInstall(const InstallSettings& settings, const HostLog& log) {
  const std::string text = ServiceUnitText(settings);
  if (text.empty()) {
    log.line("install failed: the program path, data root or user \"" + settings.user + "\" cannot be used");
    return 1;
  }
  const std::string path = unitPath(settings);
  // O_EXCL makes an existing unit fail with EEXIST instead of being truncated.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    log.line("install failed: " + path + ": " + (errno == EEXIST ? "exists already" : std::strerror(errno)));
    return 1;
  }
  // The mode given to open is reduced by the umask (077 would leave 0600), so it is set again.
  bool ok = fchmod(fd, 0644) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  // close stands first so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    // O_EXCL proved that this call created the file, so no earlier unit is lost; a partial one
    // left behind would block the next install.
    unlink(path.c_str());
    log.line("install failed: " + path + " cannot be written");
    return 1;
  }
  log.line("installed " + path);
  return 0;
}

int SvcDelete(const InstallSettings& settings, const HostLog& log) {
  const std::string path = unitPath(settings);
  if (unlink(path.c_str()) != 0) {
    log.line("uninstall failed: " + path + ": " + (errno == ENOENT ? "not installed" : std::strerror(errno)));
    return 1;
  }
  log.line("uninstalled " + path);
  return 0;
}

}  // namespace Skellan
