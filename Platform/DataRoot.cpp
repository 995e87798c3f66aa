// The data root: folder roles to paths.
#include "Platform/DataRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace Platform {

namespace {

const char* subFolder(Folder role) {
  switch (role) {
    case Folder::Root: return "";
    case Folder::Shared: return "shared";
    case Folder::SharedUpdate: return "shared/Update";
    case Folder::Transfer: return "shared/Transfer";
    case Folder::SharedTempSource: return "shared/tempsource";
    case Folder::AppLocal: return "local";
    case Folder::AppTemp: return "local/Temp";
    case Folder::PublicDocuments: return "documents";
    case Folder::Runtime: return "run";
  }
  return "";
}

// Removes trailing "/" (but keeps a lone "/").
std::string stripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Splits a path into its components.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Canonical form of a path that may not exist yet: the longest existing
// prefix is resolved with realpath, the rest is normalised lexically.
std::string canonicalise(const std::string& path) {
  std::string prefix = path;
  std::vector<std::string> rest;
  while (true) {
    char buffer[PATH_MAX];
    if (realpath(prefix.c_str(), buffer)) {
      std::string result = buffer;
      std::vector<std::string> parts = components(result);
      bool backUp = false;
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        if (*it == ".") continue;
        if (*it == "..") {
          if (!parts.empty()) parts.pop_back();
          backUp = true;
          continue;
        }
        parts.push_back(*it);
      }
      std::string out;
      for (const auto& p : parts) out += "/" + p;
      if (out.empty()) return "/";
      // A ".." after a missing folder may lead back into existing ones, links
      // among them: the path handed back is resolved once more (it has no
      // ".." left, so this ends).
      return backUp ? canonicalise(out) : out;
    }
    size_t slash = prefix.find_last_of('/');
    if (slash == std::string::npos) return "";
    rest.push_back(prefix.substr(slash + 1));
    prefix = slash == 0 ? "/" : prefix.substr(0, slash);
    if (prefix == "/" && rest.back().empty()) return "";
  }
}

}  // namespace

std::string dataRoot() {
  const char* env = getenv("RCSE_DATA_ROOT");
  if (env && *env) return stripTrailingSlashes(env);
  const char* home = getenv("HOME");
  if (home && *home) return stripTrailingSlashes(std::string(home) + "/.local/share/rcse");
  return "/var/lib/rcse";
}

std::string folderPath(Folder role) {
  std::string root = dataRoot();
  const char* sub = subFolder(role);
  if (!*sub) return root;
  if (root == "/") return root + sub;
  return root + "/" + sub;
}

std::string folderPathWithSlash(Folder role) {
  std::string path = folderPath(role);
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

bool isPrivate(Folder role) {
  return role == Folder::AppLocal || role == Folder::AppTemp || role == Folder::Runtime;
}

unsigned folderMode(Folder role) {
  // The runtime folder holds the local RPC sockets: the phone applications'
  // group must reach them, nobody else.
  if (role == Folder::Runtime) return 0750;
  return isPrivate(role) ? 0700 : 0755;
}

bool makeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string current = path[0] == '/' ? "" : ".";
  for (const auto& part : components(path)) {
    current += "/" + part;
    struct stat st;
    if (stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (mkdir(current.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ensureFolder(Folder role) {
  const bool priv = isPrivate(role);
  const std::string root = dataRoot();
  // The root and the public folders are readable by others; the private ones are not.
  if (!makeDirectories(root, 0755)) return false;
  const std::string path = folderPath(role);
  if (role == Folder::Root) return true;
  // Parents of a private folder below the root (local/ for local/Temp) are private too.
  if (role == Folder::AppTemp && !ensureFolder(Folder::AppLocal)) return false;
  if ((role == Folder::SharedUpdate || role == Folder::Transfer || role == Folder::SharedTempSource) &&
      !ensureFolder(Folder::Shared))
    return false;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // A private folder must be our own directory, not a link to elsewhere.
      if (priv) return false;
      return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!S_ISDIR(st.st_mode)) return false;
    const unsigned mode = folderMode(role);
    if (priv && st.st_uid == geteuid() && (st.st_mode & 0777 & ~mode) != 0) chmod(path.c_str(), mode);
    return true;
  }
  if (mkdir(path.c_str(), folderMode(role)) != 0 && errno != EEXIST) return false;
  if (priv) chmod(path.c_str(), folderMode(role));  // not narrowed by the umask, but be explicit
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string plainName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    out += c;
  }
  if (out == "." || out == "..") return "";
  return out;
}

std::string resolveUnderPath(const std::string& folder, std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return "";
  if (relative[0] == '/' || relative[0] == '\\') return "";
  std::string rel(relative);
  for (char& c : rel)
    if (c == '\\') c = '/';
  const std::string base = canonicalise(stripTrailingSlashes(folder));
  if (base.empty()) return "";
  const std::string joined = canonicalise(stripTrailingSlashes(folder) + "/" + rel);
  if (joined.empty()) return "";
  const std::string prefix = base == "/" ? "/" : base + "/";
  if (joined.compare(0, prefix.size(), prefix) != 0 || joined.size() == prefix.size()) return "";
  return joined;
}

std::string resolveUnder(Folder role, std::string_view relative) {
  return resolveUnderPath(folderPath(role), relative);
}

}  // namespace Platform
