// The host program as the tests run it: the program's own logic, linked
// against a stand-in system copy (StubService.cpp) instead of libdorvel.so;
// its soft reset appends "host SoftReset" to $RCSE_STUB_LOG.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "RcseService/RcseServiceExports.h"
#include "Skellan/ServiceProgram.h"

namespace {

RcseServiceInterface* systemFactory() {
  RcseServiceFactory factory;
  return factory.NewInstance();
}

void softReset() {
  const char* path = std::getenv("RCSE_STUB_LOG");
  if (!path || !*path) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = "host SoftReset\n";
  const ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Skellan::HostHooks hooks;
  hooks.systemFactory = systemFactory;
  hooks.systemAnchor = reinterpret_cast<const void*>(&RCS_CreateServiceInstance);
  hooks.softReset = softReset;
  return Skellan::ScvMain(argc, argv, hooks);
}
