#pragma once
// The presence mode: which XDM documents and presence rules are provisioned
// and how watchers are treated. Read from "Presence.Mode" at each call.
#include <cstdint>

namespace SIP {

enum PresenceMode : int32_t {
  PRESENCE_MODE_BASIC = 0,
  PRESENCE_MODE_BASIC_ALLOW = 1,
  PRESENCE_MODE_RCS = 16,
  PRESENCE_MODE_RCS_POLITE = 17,
  PRESENCE_MODE_OMA_WHITELIST = 18,
  PRESENCE_MODE_OMA_WHITELIST_POLITE = 19,
  PRESENCE_MODE_OMA_BLACKLIST = 20,
  PRESENCE_MODE_OMA_BLACKLIST_POLITE = 21,
  PRESENCE_MODE_RCS3 = 22,
  PRESENCE_MODE_RCS3_POLITE = 23,
  PRESENCE_MODE_RCS4 = 24,
};

// "Presence.Mode" lower-cased and looked up; basic (0) when it names no mode.
PresenceMode getPresenceMode();
// Every RCS mode (16 and above, the OMA modes included).
bool isRcsPresenceMode();
// rcs3, rcs3_polite or rcs4.
bool isRcs3PresenceMode();
bool isRcs4PresenceMode();
bool isRcsPolitePresenceMode();

}  // namespace SIP
