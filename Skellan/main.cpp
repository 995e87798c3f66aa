// The service host program: runs the middleware's service object from the
// system copy of libdorvel it is linked against, or from a checked update copy.
#include "RcseService/RcseServiceExports.h"
#include "RcseService/SkellanUtil.h"
#include "Skellan/ServiceProgram.h"

namespace {

RcseServiceInterface* systemFactory() {
  RcseServiceFactory factory;
  return factory.NewInstance();
}

void softReset() { SkellanUtil::SoftReset(); }

}  // namespace

int main(int argc, char** argv) {
  Skellan::HostHooks hooks;
  hooks.systemFactory = systemFactory;
  // An address inside the system copy, to find its file (dladdr).
  hooks.systemAnchor = reinterpret_cast<const void*>(&RCS_CreateServiceInstance);
  hooks.softReset = softReset;
  return Skellan::ScvMain(argc, argv, hooks);
}
