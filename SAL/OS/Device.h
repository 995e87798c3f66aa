#pragma once
// The device-information store: facts about the handset (IMSI, IMEI, MCC-MNC,
// language, model, vendor, software version) that the phone side pushes in
// as it learns them (RcseStack::Store...) and that the SDK reads back through
// SAL::Device. Each value lives in a fixed buffer with a process-lifetime
// initial value; a text longer than its buffer is cut to fit.
#include <cstdint>

#include "SAL/Containers/aString.h"

namespace SAL {
namespace Device {

// The stored text, or the empty text when the buffer is empty.
aString getIMSI();
aString getMccMnc();
aString getMccMncOperator();
aString getIMEI();
aString getHandsetLanguage();
aString getHandsetSwVersion();
aString getHandsetModel();
aString getHandsetVendor();
// The IMEI buffer (empty text when empty); always true.
bool getDeviceId(aString& out);
// No software version number for the IMEI-SV on this platform: always empty.
aString getSvn();
bool isCapableLte();
// "Client.Vendor" and "Client.Version" of the configuration (empty when unset).
aString getClientVendor();
aString getClientVersion();
// The highest H.264 level the device encodes and decodes, as level_idc x 10
// (101 is level 1b); no hardware codec on this platform: always level 1b.
int32_t getGlobalMaxEncodeLevel();
int32_t getMaxDecodeLevel();

}  // namespace Device
}  // namespace SAL

// The store operations of the phone side.
class RcseStack {
 public:
  static void StoreIMSI(const char* text);
  static void StoreMccMnc(const char* text);
  static void StoreOpMccMnc(const char* text);
  static void StoreIMEI(const char* text);
  static void StoreHandsetLanguage(const char* text);
  static void StoreHandsetSwVersion(const char* text);
  static void StoreHandsetModel(const char* text);
  static void StoreHandsetVendor(const char* text);
  // Every buffer back to its initial value (tests).
  static void Reset();
};
