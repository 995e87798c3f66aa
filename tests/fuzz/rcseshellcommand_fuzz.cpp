// fuzz-links: rcseservice
// Feeds one input to the service shell: the first two bytes pick a command
// code, the rest is the command's record, dispatched by a real service whose
// observer records the calls; the same bytes are also read back as the hub
// identifier and language files.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "Platform/DataRoot.h"
#include "RcseService/RcseService.h"
#include "tests/RcseService/RcseShellDoubles.h"

namespace {

// Codes the dispatcher knows, and a few it does not (111 ends the process
// and is left out).
constexpr int32_t kCodes[] = {1,   3,   4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
                              16,  17,  18,   19,   20,   21,   22,   23,   24,   25,   26,   27,   28,   29,
                              30,  31,  32,   33,   34,   41,   42,   43,   44,   45,   46,   47,   48,   49,
                              103, 107, 112,  150,  152,  1052, 1053, 2050, 2051, 2053, 2055, 2056, 2057, 2058,
                              2059, 2060, 2061, 2062, 2064, 2065, 2066, 2,   8000, 9999};

struct Shell {
  Shell() {
    setenv("RCSE_DATA_ROOT", root.path().c_str(), 1);
    Platform::ensureFolder(Platform::Folder::Shared);
    service = std::make_unique<RcseService>(nullptr);
    service->OnCapabilityMonitorReady(true);
  }
  testsupport::TempDir root{"rcse-shell-fuzz"};
  shelltest::RecordingObserverFactory factory{true};
  std::unique_ptr<RcseService> service;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Shell* shell = new Shell();
  if (size < 2) return 0;
  const int32_t code = kCodes[((data[0] << 8) | data[1]) % (sizeof kCodes / sizeof kCodes[0])];
  CRcseRpcData command(nullptr, static_cast<uint32_t>(code), data + 2, static_cast<uint32_t>(size - 2));
  // Decoding takes the code from the record's first field: a record that
  // names 111 would end the process.
  CRcseRpcData probe(nullptr, static_cast<uint32_t>(code), data + 2, static_cast<uint32_t>(size - 2));
  if (probe.DecodeArgument() == 1 && probe.CommandName() == 111) return 0;
  shell->service->DataReceived(command);

  for (const char* name : {"hubguid.txt", "hublang.txt"}) {
    std::ofstream out(Platform::folderPathWithSlash(Platform::Folder::Shared) + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  char guid[RcseService::HubGuidBufferSize];
  if (RcseService::GetHubGuid(guid) && guid[RcseService::HubGuidBufferSize - 1] != 0) abort();
  char language[RcseService::LanguageBufferSize];
  if (RcseService::GetHandsetLanguage(language) && language[RcseService::LanguageBufferSize - 1] != 0) abort();
  return 0;
}
