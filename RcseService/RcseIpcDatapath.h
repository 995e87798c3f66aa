#pragma once
// The IPC datapath: the middleware's one owner of the RPC bridge's uplink and
// downlink objects. It fans received commands out to its observers (the
// service stub, the real service, the configuration monitor), handles the
// link's own command 8000, and writes events, media and installation queries
// to the application.
//
// RcseIpcCommandEvent: one downlink event, built on its producer's stack,
// encoded, let through the event gate and written once.
//
// Threads: commands arrive on the bridge's worker threads, one at a time;
// Open, DeregisterObserver and Close run on the service's start and stop
// paths; writes on whatever thread produces an event. The observer list is
// guarded and walked as a snapshot; a bridge object is destroyed outside the
// lock, and never by the bridge thread that runs inside it.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Penlark/IpcArg/IpcArg.h"
#include "Penlark/PenlarkDownlink.h"
#include "Penlark/PenlarkUplink.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"

class RcseIpcCommandEvent;

// Decides whether and how an outgoing event is written (the real service).
class RcseEventGate {
 public:
  virtual ~RcseEventGate() = default;
  // True: write it now; useBackgroundAgent set to nonzero: through the
  // application's background agent.
  virtual bool OkToProceed(RcseIpcCommandEvent& event, int32_t& useBackgroundAgent) = 0;

  // The process-wide gate; null while no service exists (events are then
  // not written).
  static RcseEventGate* Installed();
  static void Install(RcseEventGate* gate);
};

class RcseIpcDatapath : public IPenlarkUplinkObserver {
 public:
  // The code the application sends when it starts: resets the downlink.
  static constexpr uint32_t StartCommand = 8000;

  static RcseIpcDatapath& GetInstance();

  // Adds the observer (once) and creates the uplink, then the downlink, when
  // missing. Always true.
  bool Open(IPenlarkUplinkObserver* observer);
  void DeregisterObserver(IPenlarkUplinkObserver* observer);
  // Destroys both bridge objects and forgets every observer. Called on a
  // bridge thread (inside a command) it only forgets the observers.
  void Close();

  // IPenlarkUplinkObserver
  void DataReceived(CRcseRpcData& data) override;
  void ClientConnected() override;
  void ClientDisconnected() override;

  bool Write(uint32_t code, const uint8_t* bytes, uint32_t length);
  bool WriteToOba(uint32_t code, const uint8_t* bytes, uint32_t length);
  bool WriteMedia(const uint8_t* bytes, uint32_t length);
  // True when the platform answered that the application is installed;
  // answered (when given) tells whether it answered at all: a query that
  // failed (no downlink, no binding, a failed call) is no answer.
  bool IsAppInstalled(const char16_t* appId, bool* answered = nullptr);
  bool IsAppAtForeground();
  bool SetMediaObserver(IPenlarkUplinkMediaObserver* observer);
  void ClearMediaObserver();
  // Clears the media observer only when it is this one; true when it was.
  bool ClearMediaObserver(IPenlarkUplinkMediaObserver* installed);

  // For tests: whether bridge objects exist, and the observer count.
  bool HasBridge();
  size_t ObserverCount();
  // For tests: the downlink used from now on (a double), until Close.
  void UseDownlink(std::shared_ptr<CPenlarkDownlinkImpl> downlink);

 private:
  RcseIpcDatapath();
  ~RcseIpcDatapath();
  std::vector<IPenlarkUplinkObserver*> Snapshot();
  std::shared_ptr<CPenlarkDownlinkImpl> Downlink();

  SAL::Mutex m_lock;
  std::unique_ptr<CPenlarkUplinkImpl> m_uplink SAL_GUARDED_BY(m_lock);
  std::shared_ptr<CPenlarkDownlinkImpl> m_downlink SAL_GUARDED_BY(m_lock);
  std::vector<IPenlarkUplinkObserver*> m_observers SAL_GUARDED_BY(m_lock);
  IPenlarkUplinkMediaObserver* m_mediaObserver SAL_GUARDED_BY(m_lock) = nullptr;
};

class RcseIpcCommandEvent {
 public:
  explicit RcseIpcCommandEvent(RcseIpcDatapath& datapath);
  RcseIpcCommandEvent(const RcseIpcCommandEvent&) = delete;
  RcseIpcCommandEvent& operator=(const RcseIpcCommandEvent&) = delete;

  // Encodes, asks the gate and writes (see the file comment). True when it
  // was written, or when the gate kept it and it encoded.
  bool Enqueue();

  int32_t Code() const { return m_record.GetCode(); }
  IpcArgRecord& Record() { return m_record; }
  RcseIpcDatapath& Datapath() { return m_datapath; }
  // Keeps a text that is put into the record after its producer filled it
  // (the gate's hub identifier), so that it lives as long as the event: the
  // record holds only the pointer. Returns the kept text.
  const char* KeepText(std::string text) {
    m_kept = std::move(text);
    return m_kept.c_str();
  }

 private:
  RcseIpcDatapath& m_datapath;
  IpcArgRecord m_record;
  std::string m_kept;
};
