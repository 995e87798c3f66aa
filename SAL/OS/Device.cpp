// The device-information store: eight fixed buffers behind one small lock,
// so that a store and a read on two threads never see a half-written text.
// Also the platform's audio factories, which have nothing to make here.
#include "SAL/OS/Device.h"

#include <cstring>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Media.h"
#include "SAL/OS/Mutex.h"
#include "SAL/Utils/ConfigurationStore.h"

// Phone-side calls to RcseStack pass through store, which logs the text and cuts it to its slot's
// limit, and the SAL::Device getters return copies made by read. Both sides index one table of
// buffers by Slot and take the same lock around the bytes. A getter called before its store call
// yields the slot's initial text, and Reset brings that text back. The client vendor and version
// bypass the table and come from the configuration store.
SAL_LOG_CHANNEL(getDeviceLog, "sal.device")

namespace {

struct Buffer {
  // Storage is the same for each slot; size is the limit that counts, terminator included, and
  // must not exceed 50.
  char text[50];
  int size;
  const char* initial;
};

// The order must match the rows of g_buffers, because a Slot is used directly as the index.
// SLOT_COUNT stays last, as it gives the table its length.
enum Slot { IMSI, MCCMNC, OPMCCMNC, IMEI, LANGUAGE, SWVERSION, MODEL, VENDOR, SLOT_COUNT };

Buffer g_buffers[SLOT_COUNT] = {
    {"0000000000", 50, "0000000000"}, {"000000", 20, "000000"},   {"000000", 20, "000000"},
    {"000000000000000", 20, "000000000000000"}, {"EN", 10, "EN"}, {"WP8", 50, "WP8"},
    {"Pellisk", 50, "Pellisk"},      {"KDRA", 50, "KDRA"},
};

// A function-local static is built on first use, so the lock works even when another static
// initialiser stores or reads a value.
SAL::Mutex& storeLock() {
  static SAL::Mutex lock;
  return lock;
}

void store(Slot slot, const char* name, const char* text) {
  if (!text) text = "";
  SAL_LOG_INFO(getDeviceLog, "%s: value = %s", name, text);
  Buffer& buffer = g_buffers[slot];
  size_t length = std::strlen(text);
  // One byte is kept for the terminator: the language slot has size 10, so a 12-character text
  // keeps its first 9.
  if (length > size_t(buffer.size - 1)) length = size_t(buffer.size - 1);  // cut to the buffer
  SAL::MutexLock lock(storeLock());
  std::memcpy(buffer.text, text, length);
  buffer.text[length] = 0;
}

SAL::aString read(Slot slot) {
  // The returned string is built before the lock is released, so the copy is complete when another
  // store may begin.
  SAL::MutexLock lock(storeLock());
  return SAL::aString(g_buffers[slot].text);
}

}  // namespace

namespace SAL {
namespace Device {

aString getIMSI() { return read(IMSI); }
aString getMccMnc() { return read(MCCMNC); }
aString getMccMncOperator() { return read(OPMCCMNC); }
aString getIMEI() { return read(IMEI); }
aString getHandsetLanguage() { return read(LANGUAGE); }
aString getHandsetSwVersion() { return read(SWVERSION); }
aString getHandsetModel() { return read(MODEL); }
aString getHandsetVendor() { return read(VENDOR); }
bool getDeviceId(aString& out) {
  out = read(IMEI);
  return true;
}
aString getSvn() { return aString(); }
bool isCapableLte() { return false; }
aString getClientVendor() { return ConfigurationStore::getString("Client.Vendor", ""); }
aString getClientVersion() { return ConfigurationStore::getString("Client.Version", ""); }

int32_t getGlobalMaxEncodeLevel() { return 101; }
int32_t getMaxDecodeLevel() { return 101; }

}  // namespace Device

// No audio capture or playback object on this platform.
SmartPtr<WaveIn> WaveIn::createInstance() { return SmartPtr<WaveIn>(); }
SmartPtr<WaveOut> WaveOut::createInstance() { return SmartPtr<WaveOut>(); }

}  // namespace SAL

void RcseStack::StoreIMSI(const char* text) { store(IMSI, "RcseStack::StoreIMSI", text); }
void RcseStack::StoreMccMnc(const char* text) { store(MCCMNC, "RcseStack::StoreMccMnc", text); }
void RcseStack::StoreOpMccMnc(const char* text) { store(OPMCCMNC, "RcseStack::StoreOpMccMnc", text); }
void RcseStack::StoreIMEI(const char* text) { store(IMEI, "RcseStack::StoreIMEI", text); }
void RcseStack::StoreHandsetLanguage(const char* text) { store(LANGUAGE, "RcseStack::StoreHandsetLanguage", text); }
void RcseStack::StoreHandsetSwVersion(const char* text) { store(SWVERSION, "RcseStack::StoreHandsetSwVersion", text); }
void RcseStack::StoreHandsetModel(const char* text) { store(MODEL, "RcseStack::StoreHandsetModel", text); }
void RcseStack::StoreHandsetVendor(const char* text) { store(VENDOR, "RcseStack::StoreHandsetVendor", text); }
void RcseStack::Reset() {
  SAL::MutexLock lock(storeLock());
  // The plain copy fits because each initial text is shorter than its buffer's size; a new row
  // must keep to that.
  for (Buffer& buffer : g_buffers) std::strcpy(buffer.text, buffer.initial);
}
