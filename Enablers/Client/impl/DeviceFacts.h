#pragma once
// The SIM facts the configuration model reads: the SIM's MCC and MNC and its
// IMSI. The device-information store answers them once it is installed here;
// until then the answers are "000000" (not known) and the empty text.
#include "SAL/Containers/aString.h"

namespace SIP {

class DeviceFacts {
 public:
  using TextFn = SAL::aString (*)();

  // The SIM's MCC and MNC as one text ("000000" when not known).
  static SAL::aString getMccMnc();
  // The SIM's IMSI (empty when not stored).
  static SAL::aString getIMSI();

  // Installs the providers (null restores the "not known" answers).
  static void install(TextFn mccMnc, TextFn imsi);
};

}  // namespace SIP
