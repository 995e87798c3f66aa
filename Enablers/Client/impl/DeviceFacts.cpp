/*
 * Answers SIM queries through two replaceable function pointers, each in its own atomic, so
 * lookups take no lock and a null pointer selects the fallback text.
 */
#include "Enablers/Client/impl/DeviceFacts.h"

#include <atomic>

namespace SIP {

namespace {
std::atomic<DeviceFacts::TextFn> g_mccMnc{nullptr};
std::atomic<DeviceFacts::TextFn> g_imsi{nullptr};
}  // namespace

SAL::aString DeviceFacts::getMccMnc() {
  const TextFn fn = g_mccMnc.load();
  return fn ? fn() : SAL::aString("000000");
}

SAL::aString DeviceFacts::getIMSI() {
  const TextFn fn = g_imsi.load();
  return fn ? fn() : SAL::aString();
}

void DeviceFacts::install(TextFn mccMnc, TextFn imsi) {
  g_mccMnc.store(mccMnc);
  g_imsi.store(imsi);
}

}  // namespace SIP
