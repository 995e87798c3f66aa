// The middleware library's file version, from the project version (see
// Platform/VersionNote.h).
#include "Platform/VersionNote.h"

RCSE_VERSION_NOTE(RCSE_VERSION_MS, RCSE_VERSION_LS);
