/*
 * Follows the SIM from slot to card to application and fetches the identity of each application.
 * An added slot connects the UICC sink to it, an added card connects the application sink, and an
 * added application gets a Sim record. OnSimAppNotify and QueryAll start the reads, whose
 * completions find their record again by serial number. A failed IMSI read leaves the record in
 * EFailed, and the next OnSimAppNotify for it reads EF IMSI instead. The first SIM to become ready
 * on the current executor is made active and reported to the observer.
 */
#include "Monitors/RcseSimSinks.h"

#include <cstdio>

#include "Monitors/RcseCallMonitorObserver.h"
#include "Monitors/RcseCellularSinks.h"
#include "Monitors/RcseSimRecords.h"
#include "Monitors/RcseSinkOwner.h"
#include "RcseService/RcseConfigDictionary.h"
#include "RcseService/RcseConfigurationInterface.h"
#include "RcseService/RcseTrace.h"
#include "RcseService/RcseTraceScope.h"

using namespace Platform::Cellular;

namespace {

// Connect and Disconnect return nothing, so a failed registration shows up in the trace alone.
void traceFailed(const char* method, int32_t result) {
  if (result < 0) RCSE_TRACE_LINE(method, "FAILED hr=0x" << std::hex << static_cast<uint32_t>(result));
}

// The platform's context pointer carries a serial number, not the address of a Sim. A completion
// that arrives after Reset then finds no record, where an address would point at freed memory.
void* contextOf(uint64_t serial) { return reinterpret_cast<void*>(static_cast<uintptr_t>(serial)); }
uint64_t serialOf(void* context) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)); }

// Decimal bytes run together without a separator, so {1, 23} and {12, 3} both give 123. That
// serves the trace; OnSimAppNotify compares the bytes themselves.
std::string appIdText(const std::vector<uint8_t>& id) {
  std::string text;
  for (uint8_t b : id) text += std::to_string(b);
  return text;
}

}  // namespace

// ---- RcseSlot

RcseSlot::RcseSlot(RcseSinkOwner& owner) : RcseComProxy(owner) {}

void RcseSlot::Connect(Counted* object) {
  RcseTraceScope scope("RcseSlot::Connect");
  // An object that is null or not a modem fails the cast and is passed over.
  if (auto* modem = dynamic_cast<Modem*>(object))
    traceFailed("RcseSlot::Connect", modem->RegisterSlotExistence(this));
}

void RcseSlot::Disconnect(Counted* object) {
  RcseTraceScope scope("RcseSlot::Disconnect");
  if (auto* modem = dynamic_cast<Modem*>(object))
    traceFailed("RcseSlot::Disconnect", modem->UnregisterSlotExistence(this));
}

int32_t RcseSlot::OnOemSlotAdded(Slot* slot, Modem* modem) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseSlot::OnOemSlotAdded");
  RCSE_TRACE_LINE("RcseSlot::OnOemSlotAdded", "pSlot = " << slot << " pCellularModem = " << modem);
  if (!slot) return S_Ok;
  // Recorded before the UICC sink connects. In the opposite order a stop could read the list
  // between the two steps, miss the slot and leave the sink registered with it.
  AddImplementation(slot);
  // Undone at once when a stop has begun to unregister the UICC sink.
  if (auto uicc = Owner().Uicc()) uicc->ConnectRecorded(slot);
  return S_Ok;
}

int32_t RcseSlot::OnOemSlotRemoved(Slot* slot, Modem* modem) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseSlot::OnOemSlotRemoved");
  RCSE_TRACE_LINE("RcseSlot::OnOemSlotRemoved", "pSlot = " << slot << " pCellularModem = " << modem);
  // Only the recorded reference goes; the UICC sink is not unregistered from the slot here.
  RemoveImplementation(slot);
  return S_Ok;
}

int32_t RcseSlot::OnOemSlotExistenceDone(Modem*) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseSlot::OnOemSlotExistenceDone");
  return S_Ok;
}

// ---- RcseUicc

RcseUicc::RcseUicc(RcseSinkOwner& owner) : RcseComProxy(owner) {}

void RcseUicc::Connect(Counted* object) {
  RcseTraceScope scope("RcseUicc::Connect");
  if (auto* slot = dynamic_cast<Slot*>(object)) traceFailed("RcseUicc::Connect", slot->RegisterUiccExistence(this));
}

void RcseUicc::Disconnect(Counted* object) {
  RcseTraceScope scope("RcseUicc::Disconnect");
  if (auto* slot = dynamic_cast<Slot*>(object))
    traceFailed("RcseUicc::Disconnect", slot->UnregisterUiccExistence(this));
}

int32_t RcseUicc::OnOemSlotStateChanged(uint32_t state) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseUicc::OnOemSlotStateChanged");
  RCSE_TRACE_LINE("RcseUicc::OnOemSlotStateChanged", " state = " << state);
  // States 1 to 3 are reported as a removed SIM, any other is only traced. The Sim records are not
  // touched by this method itself.
  if (state >= 1 && state <= 3) {
    if (RcseCallMonitorObserver* observer = Owner().Observer()) observer->OnSIMRemoved();
  }
  return S_Ok;
}

int32_t RcseUicc::OnOemUiccAdded(Platform::Cellular::Uicc* uicc, Slot* slot) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseUicc::OnOemUiccAdded");
  RCSE_TRACE_LINE("RcseUicc::OnOemUiccAdded", "pUicc = " << uicc << " pSlot = " << slot);
  if (!uicc) return S_Ok;
  // Recorded first for the same reason as a slot, and also because Executor looks the card up in
  // this list when its applications are added.
  AddImplementation(uicc);
  // Undone at once when a stop has begun to unregister the application sink.
  if (auto app = Owner().UiccApp()) app->ConnectRecorded(uicc);
  return S_Ok;
}

int32_t RcseUicc::OnOemUiccRemoved(Platform::Cellular::Uicc* uicc, Slot* slot) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseUicc::OnOemUiccRemoved");
  RCSE_TRACE_LINE("RcseUicc::OnOemUiccRemoved", "pUicc = " << uicc << " pSlot = " << slot);
  RemoveImplementation(uicc);
  return S_Ok;
}

int32_t RcseUicc::OnOemFirstSnapshotDone() {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseUicc::OnOemFirstSnapshotDone");
  return S_Ok;
}

// The index is the card's place in the recorded list, or -1 when it is not there. With two cards
// the second gives 1, and it gives 0 once the first has been removed; Sim records keep the index
// they were given when added.
int32_t RcseUicc::Executor(Platform::Cellular::Uicc* uicc) const {
  int32_t index = -1;
  const auto objects = Implementations();
  for (size_t i = 0; i < objects.size(); ++i) {
    // A recorded object that is not a Uicc casts to null, so without the test of uicc a null
    // argument would match it.
    if (dynamic_cast<Platform::Cellular::Uicc*>(objects[i].get()) == uicc && uicc) {
      index = static_cast<int32_t>(i);
      break;
    }
  }
  RCSE_TRACE_LINE("RcseUicc::Executor", "Uicc found at index " << index);
  return index;
}

// ---- RcseUiccApp

RcseUiccApp::RcseUiccApp(RcseSinkOwner& owner) : RcseComProxy(owner) {
  // The configured slot applies unless the dictionary holds the override key, and without a
  // configuration the executor is 0. UpdateSIM makes a SIM active only when its executor equals
  // this number.
  int32_t executor = 0;
  if (RcseConfigurationInterface* configuration = owner.ConfigurationMonitor()) {
    executor = configuration->GetSimSlotInUse();
    RcseConfigDictionary& dictionary = configuration->Dictionary();
    if (dictionary.Contains(SlotOverrideKey)) executor = dictionary.GetInt(SlotOverrideKey);
  }
  {
    SAL::MutexLock guard(m_lock);
    m_currentExecutor = executor;
  }
  RCSE_TRACE_LINE("RcseUiccApp::RcseUiccApp", "Current Executor = " << executor);
}

// Runs before the base destructor, so the Sim records give up their applications and packet
// services before the recorded objects are released.
RcseUiccApp::~RcseUiccApp() { Reset(); }

void RcseUiccApp::Connect(Counted* object) {
  RcseTraceScope scope("RcseUiccApp::Connect");
  if (auto* uicc = dynamic_cast<Platform::Cellular::Uicc*>(object))
    traceFailed("RcseUiccApp::Connect", uicc->RegisterUiccAppExistence(this));
}

void RcseUiccApp::Disconnect(Counted* object) {
  RcseTraceScope scope("RcseUiccApp::Disconnect");
  // Drops every Sim record, whichever card it came from and even when the object is not a card.
  // Reads still under way then complete with a serial that matches nothing.
  Reset();
  if (auto* uicc = dynamic_cast<Platform::Cellular::Uicc*>(object))
    traceFailed("RcseUiccApp::Disconnect", uicc->UnregisterUiccAppExistence(this));
}

int32_t RcseUiccApp::UiccIccId() { return S_Ok; }

std::vector<uint8_t> RcseUiccApp::AppId(UiccApp* app) {
  std::vector<uint8_t> id;
  if (!app) return id;
  uint8_t buffer[MaxAppId] = {};
  uint32_t length = MaxAppId;
  // The reported length is cut to MaxAppId so that the copy stays inside the buffer. A null
  // application or a failed call gives an empty id.
  if (app->GetId(buffer, &length) >= 0) id.assign(buffer, buffer + std::min<uint32_t>(length, MaxAppId));
  return id;
}

const char* RcseUiccApp::StateName(int32_t state) {
  switch (state) {
    case ENotReady: return "Sim::ENotReady";
    case EFailed: return "Sim::EFailed";
    case EFetching: return "Sim::EFetching";
    case EReady: return "Sim::EReady";
    default: return "NA";
  }
}

int32_t RcseUiccApp::OnOemUiccAppAdded(UiccApp* app, Platform::Cellular::Uicc* uicc) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseUiccApp::OnOemUiccAppAdded");
  if (!app) return S_Ok;
  AddImplementation(app);
  uint32_t type = 1;
  app->GetType(&type);
  RCSE_TRACE_LINE("RcseUiccApp::OnOemUiccAppAdded", "type   = " << type);
  const std::vector<uint8_t> id = AppId(app);
  RCSE_TRACE_TEXT("RcseUiccApp::OnOemUiccAppAdded", "SIM application id (zero fix) = " + appIdText(id));
  // OnSimAppAdded: the record, with the slot index of its UICC.
  int32_t executor = 0;
  if (uicc) {
    auto uiccSink = Owner().Uicc();
    executor = uiccSink ? uiccSink->Executor(uicc) : -1;
  }
  // Filled in before the lock is taken, because Executor and AppId call another sink and the
  // platform.
  auto sim = std::make_unique<Sim>();
  sim->simApp = Ref<UiccApp>(app);
  sim->executor = executor;
  sim->appId = AppId(app);
  SAL::MutexLock guard(m_lock);
  // Serials rise by one and Reset does not set them back, so a late completion cannot hit a newer
  // record.
  sim->serial = m_nextSerial++;
  m_sims.push_back(std::move(sim));
  return S_Ok;
}

int32_t RcseUiccApp::OnOemUiccAppRemoved(UiccApp* app, Platform::Cellular::Uicc*) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseUiccApp::OnOemUiccAppRemoved");
  // The Sim record keeps its own reference to the application and stays in the list until Reset.
  RemoveImplementation(app);
  return S_Ok;
}

int32_t RcseUiccApp::OnOemUiccAppFetchDone(Platform::Cellular::Uicc*) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseUiccApp::OnOemUiccAppFetchDone");
  // The packet services are connected at this point, not as each application is added.
  if (auto can = Owner().Can()) can->ConnectAllPDPContexts();
  return S_Ok;
}

// The caller holds m_lock and may use the result only while it does, since Reset can drop the
// record afterwards.
RcseUiccApp::Sim* RcseUiccApp::FindLocked(uint64_t serial) {
  for (auto& sim : m_sims)
    if (sim->serial == serial) return sim.get();
  return nullptr;
}

void RcseUiccApp::SetStateIfFetching(uint64_t serial, SimState state) {
  SAL::MutexLock guard(m_lock);
  // The read was requested without the lock, so its completion may already have set EReady, or
  // Reset may have removed the record. Only a record still in EFetching takes the new state.
  if (Sim* sim = FindLocked(serial); sim && sim->state == EFetching) {
    sim->state = state;
    RCSE_TRACE_LINE("RcseUiccApp::SetState", "Failed. SIM->m_State = " << StateName(state));
  }
}

// The result tells only whether the read was started; the IMSI itself arrives in
// OnGetIMSICompletion under the same serial.
int32_t RcseUiccApp::GetIMSI(UiccApp* app, uint64_t serial) {
  if (!app) return E_Fail;
  return app->ReadImsi(this, contextOf(serial));
}

int32_t RcseUiccApp::GetMSISND(UiccApp* app, uint64_t serial) {
  if (!app) return E_Fail;
  return app->ReadSubscriberNumbers(this, contextOf(serial));
}

// Called without m_lock, which SetStateIfFetching and the completions take themselves. The caller
// has already put the record in EFetching, or a request that fails at once would leave its state
// unchanged.
void RcseUiccApp::RequestReads(const Ref<UiccApp>& app, uint64_t serial, bool efImsi) {
  constexpr const char* M = "RcseUiccApp::RequestReads";
  if (efImsi) {
    RCSE_TRACE_TEXT(M, "IMSI read has failed => Going to read SIM record ");
    const int32_t result = app ? app->ReadRecord(this, FileEfImsi, 0, contextOf(serial)) : E_Fail;
    RCSE_TRACE_LINE(M, "ReadRecord of sim with result " << result);
    if (result < 0) SetStateIfFetching(serial, EFailed);
    return;
  }
  RCSE_TRACE_TEXT(M, "Getting IMSI & MCCMNC for sim ..");
  const int32_t result = GetIMSI(app.get(), serial);
  // The number is requested even when the IMSI request failed, and its own failure does not change
  // the SIM's state.
  const int32_t numbers = GetMSISND(app.get(), serial);
  RCSE_TRACE_LINE(M, "GetSubscriberNumbers done with result " << numbers);
  if (result < 0) SetStateIfFetching(serial, EFailed);
}

bool RcseUiccApp::OnSimAppNotify(UiccApp* app, RcsePacketService* packetService) {
  // Written out in place of the macro, which returns a platform result code where this method
  // answers a bool.
  RcseComProxy::CallbackScope rcseCallback_(*this);
  if (!rcseCallback_.entered()) return false;
  RcseTraceScope scope("RcseUiccApp::OnSimAppNotify");
  constexpr const char* M = "RcseUiccApp::OnSimAppNotify";
  // Fetched before the lock is taken, as it calls the platform.
  const std::vector<uint8_t> id = AppId(app);
  bool found = false;
  bool request = false;
  bool efImsi = false;
  uint64_t serial = 0;
  Ref<UiccApp> readThrough;
  if (app) {
    SAL::MutexLock guard(m_lock);
    Sim* sim = nullptr;
    for (auto& entry : m_sims)
      if (entry->simApp.get() == app) {
        sim = entry.get();
        break;
      }
    if (!sim) {
      // The platform may present the same application through another object, so equal id bytes
      // count as a match when the pointer does not.
      RCSE_TRACE_TEXT(M, "SIM not found. Trying with appid");
      for (auto& entry : m_sims)
        if (entry->appId == id) {
          sim = entry.get();
          break;
        }
    }
    if (sim) {
      found = true;
      RCSE_TRACE_TEXT(M, "SIM found");
      // The packet service is replaced even when no read is needed.
      sim->packetService = Ref<RcsePacketService>(packetService);
      if (sim->state == EFetching || sim->state == EReady) {
        RCSE_TRACE_TEXT(M, "SIM is ready or IMSI fetch in progress");
      } else {
        // Must be read before the state is overwritten: EFailed leads to the EF IMSI record, any
        // other state here to the plain IMSI read. Setting EFetching under the same lock keeps a
        // second notification from starting the read again.
        efImsi = sim->state == EFailed;
        sim->state = EFetching;
        request = true;
        serial = sim->serial;
        // This reference keeps the application alive for the read after the lock is dropped, even
        // if Reset runs meanwhile. It is the recorded object, which may differ from app after a
        // match by id.
        readThrough = sim->simApp;
      }
    }
  }
  if (!found) {
    RCSE_TRACE_TEXT(M, "SIM not found or SIM app is NULL");
    // With no record to match, every SIM that is not ready or has failed is asked instead.
    QueryAll();
  } else if (request) {
    RequestReads(readThrough, serial, efImsi);
  }
  // The answer does not depend on whether a SIM was found: it is true only when the given packet
  // service is the CAN sink's first one.
  auto can = Owner().Can();
  return can && packetService && can->FirstPacketService().get() == packetService;
}

// Returns the number of records, not of reads started. With one SIM in EReady, one in EFetching
// and one in EFailed, a single read starts and the answer is 3.
int32_t RcseUiccApp::QueryAll() {
  RcseTraceScope scope("RcseUiccApp::QueryAll");
  std::vector<std::pair<Ref<UiccApp>, uint64_t>> reads;
  int32_t count;
  {
    SAL::MutexLock guard(m_lock);
    count = static_cast<int32_t>(m_sims.size());
    for (auto& sim : m_sims) {
      if (sim->state == ENotReady || sim->state == EFailed) {
        sim->state = EFetching;
        // Collected here and sent after the lock is dropped, each entry holding its own reference
        // to the application.
        reads.emplace_back(sim->simApp, sim->serial);
      } else {
        RCSE_TRACE_TEXT("RcseUiccApp::QueryAll", "Nothing to do");
      }
    }
  }
  // Passing false makes a failed SIM repeat the plain IMSI read, whereas OnSimAppNotify would go
  // to the EF IMSI record.
  for (auto& [app, serial] : reads) RequestReads(app, serial, false);
  return count;
}

int32_t RcseUiccApp::OnGetIMSICompletion(int32_t result, const ImsiInfo* info, void* context) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseUiccApp::OnGetIMSICompletion");
  const uint64_t serial = serialOf(context);
  if (result >= 0 && info) {
    // UpdateSIM takes m_lock itself, so this path returns before the guard below.
    UpdateSIM(info->imsi, info->mcc, info->mnc, serial);
    return S_Ok;
  }
  SAL::MutexLock guard(m_lock);
  if (Sim* sim = FindLocked(serial)) {
    RCSE_TRACE_TEXT("RcseUiccApp::OnGetIMSICompletion", "IMSI fetch failed => Going to read SIM record in next activity");
    // EFailed is what makes the next OnSimAppNotify choose the EF IMSI record.
    sim->state = EFailed;
  }
  return S_Ok;
}

int32_t RcseUiccApp::OnReadRecordCompletion(int32_t result, const uint8_t* data, size_t length, void* context) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseUiccApp::OnReadRecordCompletion");
  constexpr const char* M = "RcseUiccApp::OnReadRecordCompletion";
  const uint64_t serial = serialOf(context);
  if (result < 0) {
    SAL::MutexLock guard(m_lock);
    if (Sim* sim = FindLocked(serial)) {
      RCSE_TRACE_LINE(M, "Read record failed: 0x" << std::hex << static_cast<uint32_t>(result));
      sim->state = EFailed;
    }
    return S_Ok;
  }
  RcseEfImsi decoded;
  if (!RcseEfImsi::Decode(data, length, decoded)) return S_Ok;
  // Reading data[0] is allowed here because Decode has refused a null pointer and any length but
  // 9.
  RCSE_TRACE_LINE(M, "len: " << static_cast<int>(data[0]) << " IMSI: " << decoded.imsi);
  RCSE_TRACE_LINE(M, "MCC: " << decoded.mcc << " MNC: " << decoded.mnc);
  // Decode yields only the characters 0 to 9, so copying them one by one into UTF-16 loses
  // nothing.
  UpdateSIM(std::u16string(decoded.imsi.begin(), decoded.imsi.end()), decoded.mcc, decoded.mnc, serial);
  return S_Ok;
}

void RcseUiccApp::UpdateSIM(const std::u16string& imsi, uint32_t mcc, uint32_t mnc, uint64_t serial) {
  constexpr const char* M = "RcseUiccApp::UpdateSIM";
  std::string reportImsi;
  std::string reportMccMnc;
  bool report = false;
  {
    SAL::MutexLock guard(m_lock);
    Sim* sim = FindLocked(serial);
    if (!sim) {
      RCSE_TRACE_LINE(M, "SIM " << serial << " not found");
      return;
    }
    RCSE_TRACE_LINE(M, "Trying to set SIM " << serial << " to be active");
    // At most 15 digits: an IMSI has no more.
    sim->imsi = RcseTraceToNarrow(imsi.c_str(), 16);
    char text[24];
    // Both parts are padded to three digits, so 262 and 1 give 262001, and 310 and 260 give
    // 310260. Even two ten-digit values need only 21 bytes with the terminator.
    std::snprintf(text, sizeof text, "%.3u%.3u", mcc, mnc);
    sim->mccMnc.assign(text, std::min<size_t>(std::char_traits<char>::length(text), 19));
    sim->state = EReady;
    // SetSIM
    if (sim->executor == m_currentExecutor && m_activeSerial == 0 && !sim->imsi.empty() && !sim->mccMnc.empty()) {
      // Reached only while no SIM is active, so the first one ready stays active and OnSIMReady is
      // not repeated until Reset clears the serial. Other SIMs still become EReady with their
      // values stored.
      m_activeSerial = sim->serial;
      report = true;
      // Copied because the observer is called after the lock is dropped, when Reset may already
      // have removed the record.
      reportImsi = sim->imsi;
      reportMccMnc = sim->mccMnc;
    }
  }
  if (!report) {
    RCSE_TRACE_TEXT(M, "SIM is not active one");
    return;
  }
  RCSE_TRACE_TEXT(M, "Reporting SIM ready / change");
  if (RcseCallMonitorObserver* observer = Owner().Observer()) observer->OnSIMReady(reportImsi.c_str(), reportMccMnc.c_str());
}

int32_t RcseUiccApp::OnGetSubscriberNumbersCompletion(int32_t result, const std::vector<SubscriberNumber>* numbers,
                                                      void* context) {
  RCSE_SINK_CALLBACK();
  RcseTraceScope scope("RcseUiccApp::OnGetSubscriberNumbersCompletion");
  constexpr const char* M = "RcseUiccApp::OnGetSubscriberNumbersCompletion";
  if (result < 0 || !numbers) return S_Ok;
  std::string msisdn;
  bool international = false;
  // The first usable international number wins; until one is found, each national number replaces
  // the one before. National A, national B, international C, international D therefore gives C,
  // with a plus in front.
  for (const SubscriberNumber& entry : *numbers) {
    RCSE_TRACE_LINE(M, "dwType = " << entry.addressType << " dwNumPlan = " << entry.numberingPlan
                                   << " dwService = " << entry.service);
    // Entries without an address or from another numbering plan are ignored.
    if (entry.address.empty() || entry.address[0] == 0 || entry.numberingPlan != NumPlanTelephone) continue;
    if (entry.addressType == AddrTypeInternational && !international) {
      std::string text = RcseTraceToNarrow(entry.address.c_str(), MaxMsisdn + 1);
      if (text.empty()) continue;
      if (text[0] != '+') {
        RCSE_TRACE_TEXT(M, "No intl prefix, adding +");
        text.insert(0, "+");
        // The added plus can make the text one character too long, so it is cut back to MaxMsisdn.
        if (text.size() > MaxMsisdn) text.resize(MaxMsisdn);
      }
      msisdn = text;
      international = true;
    } else if (entry.addressType == AddrTypeNational && !international) {
      msisdn = RcseTraceToNarrow(entry.address.c_str(), MaxMsisdn + 1);
    }
  }
  SAL::MutexLock guard(m_lock);
  Sim* sim = FindLocked(serialOf(context));
  // A number once stored is kept. An empty one does not count as stored, so a later completion can
  // still fill it in.
  if (!sim || !sim->msisdn.empty()) return S_Ok;
  sim->msisdn = msisdn;
  RCSE_TRACE_TEXT(M, "MSISDN = " + msisdn);
  return S_Ok;
}

void RcseUiccApp::Reset() {
  RcseTraceScope scope("RcseUiccApp::Reset");
  std::vector<std::unique_ptr<Sim>> dropped;
  {
    SAL::MutexLock guard(m_lock);
    // The swap empties the list in one step under the lock, so other threads see either all the
    // records or none.
    dropped.swap(m_sims);
    m_activeSerial = 0;
    m_currentExecutor = 0;
  }
  // Released outside the lock: the last reference of a packet service or an
  // application may go here.
  while (!dropped.empty()) {
    RCSE_TRACE_TEXT("RcseUiccApp::Reset", "Deleteting SIM entry (INSI) " + dropped.back()->imsi);
    dropped.pop_back();
  }
}

// False, with out untouched, when no record carries the active serial.
bool RcseUiccApp::IMSI(std::string& out) const {
  SAL::MutexLock guard(m_lock);
  for (const auto& sim : m_sims)
    if (sim->serial == m_activeSerial) {
      out = sim->imsi;
      return true;
    }
  return false;
}

bool RcseUiccApp::MccMnc(std::string& out) const {
  SAL::MutexLock guard(m_lock);
  for (const auto& sim : m_sims)
    if (sim->serial == m_activeSerial) {
      out = sim->mccMnc;
      return true;
    }
  return false;
}

// True as soon as a SIM is active, even if its number has not been read yet; out is then empty.
bool RcseUiccApp::MSISDN(std::string& out) const {
  SAL::MutexLock guard(m_lock);
  for (const auto& sim : m_sims)
    if (sim->serial == m_activeSerial) {
      out = sim->msisdn;
      return true;
    }
  return false;
}

int32_t RcseUiccApp::CurrentExecutor() const {
  SAL::MutexLock guard(m_lock);
  return m_currentExecutor;
}

size_t RcseUiccApp::SimCount() const {
  SAL::MutexLock guard(m_lock);
  return m_sims.size();
}

// The index follows the order in which applications were added, and -1 stands for an index past
// the end.
int32_t RcseUiccApp::SimStateAt(size_t index) const {
  SAL::MutexLock guard(m_lock);
  return index < m_sims.size() ? m_sims[index]->state : -1;
}

// An empty string means either an index past the end or an IMSI not read yet; SimStateAt tells the
// two apart.
std::string RcseUiccApp::SimImsiAt(size_t index) const {
  SAL::MutexLock guard(m_lock);
  return index < m_sims.size() ? m_sims[index]->imsi : std::string();
}

std::string RcseUiccApp::SimMccMncAt(size_t index) const {
  SAL::MutexLock guard(m_lock);
  return index < m_sims.size() ? m_sims[index]->mccMnc : std::string();
}
