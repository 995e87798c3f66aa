// A stand-in for the middleware library in the host program's tests: the
// three exports (each can be left out), a version note, and a service object
// whose Start, Stop and deletion append a line to the file named by
// $RCSE_STUB_LOG ("<library> <event>"); so do the library's unloading.
// $RCSE_STUB_START=0 makes Start answer 0.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/VersionNote.h"
#include "RcseService/RcseServiceExports.h"

#ifndef STUB_HAS_VERSION
#define STUB_HAS_VERSION 1
#endif
#ifndef STUB_HAS_CREATE
#define STUB_HAS_CREATE 1
#endif
#ifndef STUB_GOOD_HANDSHAKE
#define STUB_GOOD_HANDSHAKE 1
#endif

RCSE_VERSION_NOTE(STUB_MS, STUB_LS);

namespace {

void logEvent(const char* event) {
  const char* path = std::getenv("RCSE_STUB_LOG");
  if (!path || !*path) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::string(STUB_NAME) + " " + event + "\n";
  const ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

class StubService : public RcseServiceInterface {
 public:
  StubService() { logEvent("create"); }
  ~StubService() override { logEvent("delete"); }
  int32_t Start() override {
    logEvent("Start");
    const char* answer = std::getenv("RCSE_STUB_START");
    return answer && std::strcmp(answer, "0") == 0 ? 0 : 1;
  }
  void Stop() override { logEvent("Stop"); }
};

__attribute__((destructor)) void unloaded() { logEvent("unloaded"); }

}  // namespace

RcseServiceInterface* RcseServiceFactory::NewInstance() { return new StubService; }

#if STUB_HAS_CREATE
extern "C" RcseServiceInterface* RCS_CreateServiceInstance() { return RcseServiceFactory().NewInstance(); }
#endif

#if STUB_HAS_VERSION
extern "C" uint32_t RCS_Version(uint32_t number) {
  return STUB_GOOD_HANDSHAKE ? RcseVersionHandshake(number) : RcseVersionHandshake(number) + 1;
}
#endif
