// The presence mode from the configuration.
#include "Enablers/Presence/impl/PresenceMode.h"

#include "SAL/Containers/aString.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace SIP {

namespace {
// Turns the configured mode name into a PresenceMode and answers yes/no questions about it. The
// table is searched by getPresenceMode alone, and the predicates call that afresh, so a changed
// setting shows at the next call.
const struct {
  const char* text;
  PresenceMode mode;
} kModes[] = {
    {"basic", PRESENCE_MODE_BASIC},
    {"basic_allow", PRESENCE_MODE_BASIC_ALLOW},
    {"rcs", PRESENCE_MODE_RCS},
    {"rcs_polite", PRESENCE_MODE_RCS_POLITE},
    {"rcs3", PRESENCE_MODE_RCS3},
    {"rcs3_polite", PRESENCE_MODE_RCS3_POLITE},
    {"rcs4", PRESENCE_MODE_RCS4},
    {"oma_whitelist", PRESENCE_MODE_OMA_WHITELIST},
    {"oma_whitelist_polite", PRESENCE_MODE_OMA_WHITELIST_POLITE},
    {"oma_blacklist", PRESENCE_MODE_OMA_BLACKLIST},
    {"oma_blacklist_polite", PRESENCE_MODE_OMA_BLACKLIST_POLITE},
};
}  // namespace

PresenceMode getPresenceMode() {
  aString text = SAL::ConfigurationStore::getString("Presence.Mode", "");
  // The table's names are lower case and compared exactly, so "RCS4" has to become "rcs4" to be
  // found.
  text.makeLower();
  for (const auto& entry : kModes)
    if (text == entry.text) return entry.mode;
  return PRESENCE_MODE_BASIC;
}

// Rests on the enum's numbering: a mode that is not RCS must stay below 16.
bool isRcsPresenceMode() { return getPresenceMode() >= PRESENCE_MODE_RCS; }

bool isRcs3PresenceMode() {
  const PresenceMode mode = getPresenceMode();
  return mode == PRESENCE_MODE_RCS3 || mode == PRESENCE_MODE_RCS3_POLITE || mode == PRESENCE_MODE_RCS4;
}

bool isRcs4PresenceMode() { return getPresenceMode() == PRESENCE_MODE_RCS4; }

// Matches rcs_polite alone; rcs3_polite and the OMA polite modes answer false.
bool isRcsPolitePresenceMode() { return getPresenceMode() == PRESENCE_MODE_RCS_POLITE; }

}  // namespace SIP
