#pragma once
// The platform's phone information as the handset identity getters ask it:
// the model name and the version of the phone's software. The default knows
// neither (both calls fail); a platform layer or a test installs another.
// Asked on the caller's thread of the configuration getters.
#include <cstdint>
#include <string>

class RcsePhoneInfo {
 public:
  virtual ~RcsePhoneInfo() = default;
  // The handset's model name; false when unknown.
  virtual bool QueryPhoneInformation(std::u16string& model) {
    (void)model;
    return false;
  }
  // The phone software's major and minor version; false when unknown.
  virtual bool GetPhoneVersion(uint32_t& major, uint32_t& minor) {
    (void)major;
    (void)minor;
    return false;
  }

  // The one in use (never null).
  static RcsePhoneInfo& Current();
  // Installs one (null: the default again). The object outlives its use.
  static void Install(RcsePhoneInfo* info);
};
