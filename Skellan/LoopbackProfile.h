#pragma once
// Built-in profiles: the phone side's files a run on this machine needs,
// written under the data root before the service starts. "loopback" signs
// alice@rcse.test in manually to a SIP registrar on 127.0.0.1:<port>, over
// a simulated Wi-Fi connection with a SIM of the test network 001-01, and
// sends MSRP through the relay at msrp://127.0.0.1:<port>;tcp.
#include <string>

namespace Skellan {

struct ProfileSettings {
  std::string name;          // --profile
  int sipPort = 0;           // --sip-port
  std::string passwordFile;  // --password-file
};

// Whether a profile of this name is built in.
bool IsKnownProfile(const std::string& name);

// Reads the password: the file's first line (a final CR dropped), 1 to 128
// bytes without control bytes. False (why says so) otherwise.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& why);

// Writes the profile's files (shared/rcse_rnd_settings.txt,
// shared/rcse_settings.txt, shared/cfg_mc_rcse.test.txt 0600,
// local/device.conf). False (why says so) on the first failure.
bool WriteProfile(const ProfileSettings& settings, std::string& why);

}  // namespace Skellan
