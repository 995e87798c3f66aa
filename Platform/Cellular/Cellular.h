#pragma once
// The phone's cellular side as typed interfaces: one interface per platform
// object (the cellular object, modems, CANs, registration information, SIM
// slots, UICCs and UICC applications) and one per notification or
// completion the platform calls back. Every object counts its references
// itself (atomic, intrusive); there is no interface query: a caller holds the
// typed interface it needs.
//
// Registering hands one of the caller's sinks to a platform object, which
// then calls it on the platform's own threads (or inline, on the registering
// thread, for the snapshot of what exists) until it is unregistered; the
// platform holds one reference to every registered sink. Results are
// HRESULT-style: negative is a failure.
//
// The records a notification or completion carries are typed here; the bytes
// that come from the network or the card keep their wire form (the SMS
// user-data header of TS 23.040, EF IMSI of TS 31.102).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Platform::Cellular {

constexpr int32_t S_Ok = 0;
constexpr int32_t E_Fail = static_cast<int32_t>(0x80004005u);

// Reference counting every object and sink of this layer has.
class Counted {
 public:
  virtual uint32_t AddRef() = 0;
  // Destroys the object when the count reaches 0.
  virtual uint32_t Release() = 0;

 protected:
  ~Counted() = default;
};

// An object that counts its own references: starts at 1.
class RefCounted : public virtual Counted {
 public:
  uint32_t AddRef() override { return static_cast<uint32_t>(m_refs.fetch_add(1, std::memory_order_relaxed) + 1); }
  uint32_t Release() override {
    const int32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return static_cast<uint32_t>(left);
  }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

 private:
  std::atomic<int32_t> m_refs{1};
};

// Holds one reference.
template <typename T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller owns.
  static Ref adopt(T* object) {
    Ref ref;
    ref.m_object = object;
    return ref;
  }
  // Adds a reference of its own.
  explicit Ref(T* object) : m_object(object) {
    if (m_object) m_object->AddRef();
  }
  Ref(const Ref& other) : Ref(other.m_object) {}
  Ref(Ref&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (T* object = std::exchange(m_object, nullptr)) object->Release();
  }
  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  T* m_object = nullptr;
};

class Modem;
class Can;
class Slot;
class Uicc;
class UiccApp;
class RegistrationInfo;

// ---- Sinks: what the platform calls (on its threads). Every call answers S_Ok.

class ModemExistenceSink : public virtual Counted {
 public:
  virtual int32_t OnOemModemAdded(Modem* modem) = 0;
  virtual int32_t OnOemModemRemoved(Modem* modem) = 0;
  virtual int32_t OnOemModemExistenceDone() = 0;
};

// Modem power states.
enum PowerState : int32_t {
  PowerOff = 1,
  PowerGoingOn = 2,
  PowerOn = 3,
  PowerGoingOff = 4,
  PowerShuttingDown = 5,
};

class PowerStateSink : public virtual Counted {
 public:
  virtual int32_t OnPowerStateChange(int32_t state) = 0;
};

class CanExistenceSink : public virtual Counted {
 public:
  virtual int32_t OnOemCanAdded(Can* can) = 0;
  virtual int32_t OnOemCanRemoved(Can* can) = 0;
  virtual int32_t OnOemCanDone() = 0;
};

// Kind of device information that carries the IMEI.
constexpr int32_t DeviceInfoImei = 4;

class DeviceInfoCompletion : public virtual Counted {
 public:
  // text: UTF-16, valid during the call.
  virtual int32_t OnGetInfoCompletion(int32_t result, const std::u16string& text, int32_t kind) = 0;
};

class RegistrationStatusSink : public virtual Counted {
 public:
  virtual int32_t OnOemRegistrationStatusChanged(RegistrationInfo* info, int32_t result) = 0;
};

// Opaque modem notifications: a code and a record of the type the code names.
constexpr uint32_t NotifyMessageIn = 0x100000FD;     // MessageInRecord
constexpr uint32_t NotifyCallProgress = 0x100000FE;  // CallProgressRecord

// Call directions and states of a call-progress record.
enum CallDirection : uint32_t { CallIncoming = 1, CallOutgoing = 2 };
enum CallStatus : uint32_t {
  CallUnknown = 1,
  CallNewOutgoing = 2,
  CallNewIncoming = 3,
  CallConnected = 4,
  CallDisconnected = 5,
  CallOnHold = 6,
};
constexpr uint32_t CallMultipartyConference = 2;

struct CallProgressRecord {
  uint32_t executor = 0;
  int32_t callId = 0;
  uint32_t direction = 0;
  uint32_t status = 0;
  uint32_t multiparty = 0;
  char16_t number[257] = {};  // the other party, zero-terminated
  uint32_t disconnectDetails = 0;
  uint32_t disconnectDetails2 = 0;
};

// Message types, address types and numbering plans of a message-in record.
constexpr uint32_t MsgTypeInDeliver = 0x10001;
constexpr uint32_t AddrTypeInternational = 1;
constexpr uint32_t AddrTypeNational = 2;
constexpr uint32_t NumPlanTelephone = 1;

struct MessageInRecord {
  uint32_t executor = 0;
  uint32_t type = 0;
  uint32_t addressType = 0;
  uint32_t numberingPlan = 0;
  char16_t address[257] = {};  // originating address, zero-terminated
  uint32_t alphabet = 0;
  uint32_t headerLength = 0;   // bytes of header used; at most sizeof(header)
  uint32_t messageLength = 0;  // characters of body
  uint8_t header[256] = {};    // the user-data header's information elements (TS 23.040), without its length byte
  char16_t body[630] = {};     // zero-terminated
};

class OpaqueNotificationSink : public virtual Counted {
 public:
  // data: the record the code names, size its bytes; valid during the call.
  virtual int32_t OnOpaqueModemNotifications(uint32_t code, const void* data, size_t size) = 0;
};

class SlotExistenceSink : public virtual Counted {
 public:
  virtual int32_t OnOemSlotAdded(Slot* slot, Modem* modem) = 0;
  virtual int32_t OnOemSlotRemoved(Slot* slot, Modem* modem) = 0;
  virtual int32_t OnOemSlotExistenceDone(Modem* modem) = 0;
};

class UiccExistenceSink : public virtual Counted {
 public:
  virtual int32_t OnOemSlotStateChanged(uint32_t state) = 0;
  virtual int32_t OnOemUiccAdded(Uicc* uicc, Slot* slot) = 0;
  virtual int32_t OnOemUiccRemoved(Uicc* uicc, Slot* slot) = 0;
  virtual int32_t OnOemFirstSnapshotDone() = 0;
};

class UiccAppExistenceSink : public virtual Counted {
 public:
  virtual int32_t UiccIccId() = 0;
  virtual int32_t OnOemUiccAppAdded(UiccApp* app, Uicc* uicc) = 0;
  virtual int32_t OnOemUiccAppRemoved(UiccApp* app, Uicc* uicc) = 0;
  virtual int32_t OnOemUiccAppFetchDone(Uicc* uicc) = 0;
};

// Answer of an IMSI read.
struct ImsiInfo {
  std::u16string imsi;
  uint32_t mcc = 0;
  uint32_t mnc = 0;
};

class ImsiCompletion : public virtual Counted {
 public:
  // info is null on failure; context as given to the read.
  virtual int32_t OnGetIMSICompletion(int32_t result, const ImsiInfo* info, void* context) = 0;
};

// One subscriber number of the card.
struct SubscriberNumber {
  uint32_t params = 0;
  uint32_t addressType = 0;
  uint32_t numberingPlan = 0;
  std::u16string address;
  std::u16string description;
  uint32_t service = 0;
};

class SubscriberNumbersCompletion : public virtual Counted {
 public:
  virtual int32_t OnGetSubscriberNumbersCompletion(int32_t result, const std::vector<SubscriberNumber>* numbers,
                                                   void* context) = 0;
};

class ReadRecordCompletion : public virtual Counted {
 public:
  // data: the file's bytes as the card gives them (EF IMSI: TS 31.102).
  virtual int32_t OnReadRecordCompletion(int32_t result, const uint8_t* data, size_t length, void* context) = 0;
};

// ---- Platform objects: what the system calls.

class Cellular : public virtual Counted {
 public:
  virtual int32_t RegisterModemExistence(ModemExistenceSink* sink) = 0;
  virtual int32_t UnregisterModemExistence(ModemExistenceSink* sink) = 0;
  // The shut-down pair, called in this order before the last release.
  virtual int32_t BeginShutdown() = 0;
  virtual int32_t Shutdown() = 0;
};

class Modem : public virtual Counted {
 public:
  virtual int32_t RegisterCanExistence(CanExistenceSink* sink) = 0;
  virtual int32_t UnregisterCanExistence(CanExistenceSink* sink) = 0;
  virtual int32_t RegisterSlotExistence(SlotExistenceSink* sink) = 0;
  virtual int32_t UnregisterSlotExistence(SlotExistenceSink* sink) = 0;
  virtual int32_t RegisterPowerState(PowerStateSink* sink) = 0;
  virtual int32_t UnregisterPowerState(PowerStateSink* sink) = 0;
  virtual int32_t RegisterOpaqueNotifications(OpaqueNotificationSink* sink) = 0;
  virtual int32_t UnregisterOpaqueNotifications(OpaqueNotificationSink* sink) = 0;
};

class Can : public virtual Counted {
 public:
  virtual int32_t RegisterRegistrationStatus(RegistrationStatusSink* sink) = 0;
  virtual int32_t UnregisterRegistrationStatus(RegistrationStatusSink* sink) = 0;
  // Asks for device information of a kind (DeviceInfoImei); the answer comes
  // to the completion.
  virtual int32_t GetDeviceInformation(int32_t kind, DeviceInfoCompletion* completion) = 0;
};

class Slot : public virtual Counted {
 public:
  virtual int32_t RegisterUiccExistence(UiccExistenceSink* sink) = 0;
  virtual int32_t UnregisterUiccExistence(UiccExistenceSink* sink) = 0;
};

class Uicc : public virtual Counted {
 public:
  virtual int32_t RegisterUiccAppExistence(UiccAppExistenceSink* sink) = 0;
  virtual int32_t UnregisterUiccAppExistence(UiccAppExistenceSink* sink) = 0;
};

// EF IMSI (TS 31.102).
constexpr uint32_t FileEfImsi = 0x6F07;

class UiccApp : public virtual Counted {
 public:
  // The application id: up to *length bytes into buffer; *length becomes the
  // id's length.
  virtual int32_t GetId(uint8_t* buffer, uint32_t* length) = 0;
  virtual int32_t GetType(uint32_t* type) = 0;
  virtual int32_t ReadRecord(ReadRecordCompletion* completion, uint32_t fileId, uint32_t record,
                             void* context) = 0;
  virtual int32_t ReadImsi(ImsiCompletion* completion, void* context) = 0;
  virtual int32_t ReadSubscriberNumbers(SubscriberNumbersCompletion* completion, void* context) = 0;
};

// The serving operator of a registration report.
struct OperatorInfo {
  uint32_t mcc = 0;
  uint32_t mnc = 0;
};

// Radio types of a registration report.
enum RadioType : int32_t {
  RadioNone = 0,
  RadioCdma = 3,
  RadioGsm = 4,
  RadioUmts = 8,
  RadioGsmUmts = 12,
  RadioLte = 16,
  RadioTdscdma = 32,
  RadioAll = 63,
};

// Registration states.
enum RegistrationStatus : int32_t {
  RegUnknown = 0,
  RegUnregistered = 1,
  RegHome = 2,
  RegAttempting = 3,
  RegDenied = 4,
  RegRoaming = 5,
};

class RegistrationInfo : public virtual Counted {
 public:
  // The SIM application the registration uses (one reference for the caller), or null.
  virtual int32_t GetSimApp(Ref<UiccApp>* app) = 0;
  virtual int32_t GetRadioType(int32_t* type) = 0;
  virtual int32_t GetRegistrationStatus(int32_t* status) = 0;
  virtual int32_t GetOperator(OperatorInfo* info) = 0;
};

// Creates the process's cellular object: by default a simulated modem
// (SimulatedModem.h) whose first SIM, IMEI and serving network come from the
// data root's device file (local/device.conf). Null when none can be made.
Ref<Cellular> createCellular();

// What createCellular makes instead (tests); an empty function restores the
// default. The factory is called on the caller's thread of createCellular.
using CellularFactory = Ref<Cellular> (*)();
void setCellularFactory(CellularFactory factory);

}  // namespace Platform::Cellular
