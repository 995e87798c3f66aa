#pragma once
// The choice of the middleware copy that serves: an update copy from the
// update folder when it is named plainly, belongs to root or the service
// user, carries a good signature, is at least as new as the system copy and
// answers the version handshake; otherwise the system copy the program is
// linked against. Every refusal is told with its reason.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "RcseService/RcseServiceExports.h"
#include "Skellan/HostLog.h"

namespace Skellan {

struct SelectionSettings {
  std::string updateFolder;    // where the descriptor and the update copy lie
  std::string systemCopyPath;  // the system copy, for its version
  std::string updateKeyPath;   // PEM public key; empty: no update is ever loaded
  uid_t serviceUid = 0;        // the service user (besides root) who may own the drop
  RcseServiceInterface* (*systemFactory)() = nullptr;  // the system copy's factory
};

// The loaded update copy (a dlopen handle); null when none is loaded.
extern void* gUpdateDll;

// Loads the update copy named by the descriptor and asks it for a service
// object; null (and nothing loaded) when any check refuses it.
RcseServiceInterface* LoadServiceInstanceFromDll(const SelectionSettings& settings, const HostLog& log,
                                                 int32_t version, const std::string& name, bool nameWhole = true);

// Unloads the update copy when one is loaded; false only when that fails.
bool FreeDll();

// The service object: the update copy's when it passes, else the system
// copy's. Null only when the system factory gives none.
RcseServiceInterface* SelectServiceInstance(const SelectionSettings& settings, const HostLog& log);

// The path of the loaded object that holds address (dladdr); empty when none.
std::string SystemCopyPathOf(const void* address);

// "major.minor.build.revision".
std::string VersionText(uint32_t versionMS, uint32_t versionLS);

}  // namespace Skellan
