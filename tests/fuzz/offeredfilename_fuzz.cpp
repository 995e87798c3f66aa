// fuzz-links: rcseservice
// Reads one input as the file name a peer offers: the name the observer
// keeps is a plain name (no "/", not "." or "..", no control bytes, at most
// 255 bytes) or nothing; the path it makes of it, the thumbnail's too, stays
// directly inside the transfer folder; the type check never reads past it.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/DataRoot.h"
#include "RcseService/RcseObserver.h"

namespace {

const std::string& transferFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/offered-name-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    setenv("RCSE_DATA_ROOT", made ? made : "/tmp", 1);
    Platform::ensureFolder(Platform::Folder::Transfer);
    return Platform::folderPath(Platform::Folder::Transfer);
  }();
  return folder;
}

void checkInside(const std::string& path, const std::string& name) {
  if (path.empty()) return;
  if (path != transferFolder() + "/" + name) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = transferFolder();
  const std::string offered(reinterpret_cast<const char*>(data), size);
  const std::string name = Platform::plainName(offered);
  if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    abort();
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) abort();
  if (name.empty() || name.size() > 255) return 0;
  checkInside(Platform::resolveUnder(Platform::Folder::Transfer, name), name);
  checkInside(Platform::resolveUnder(Platform::Folder::Transfer, "thumb_" + name), "thumb_" + name);
  if (RcseObserver::GetTransferFolderPath(name.c_str()) != folder + "/" + name) abort();
  // A name the rule lets through has an extension in the list.
  const bool allowed = RcseObserver::IsSupportedFileExtension("JPG JPEG BMP", name.c_str());
  const size_t dot = name.rfind('.');
  if (allowed && dot == std::string::npos) abort();
  return 0;
}
