#pragma once
// The downlink handlers: one per called interface. A handler binds lazily,
// keeps what it could not deliver in a queue of at most 20 copies, lets a
// short-lived connection thread bind while it is idle, and rebinds once when
// a call fails because the application went away.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "Penlark/RcseRpcData.h"
#include "Penlark/Rpc/LocalRpc.h"

constexpr int32_t kPenlarkEFail = int32_t(0x80004005u);

class CPenlarkDownlinkHandlerBase : public IRcseSendLinkInternal {
 public:
  static constexpr size_t kMaxQueue = 20;
  enum State { kIdle = 0, kConnected = 1, kClosing = 2 };

  explicit CPenlarkDownlinkHandlerBase(const penlark::rpc::InterfaceId& iface);
  CPenlarkDownlinkHandlerBase(const CPenlarkDownlinkHandlerBase&) = delete;
  CPenlarkDownlinkHandlerBase& operator=(const CPenlarkDownlinkHandlerBase&) = delete;

  int32_t SendData(uint32_t code, const uint8_t* bytes, uint32_t length) override;
  int32_t SendMedia(const uint8_t* bytes, uint32_t length) override;
  virtual ~CPenlarkDownlinkHandlerBase();
  virtual int32_t DoSendData(uint32_t code, const uint8_t* bytes, uint32_t length) = 0;
  virtual int32_t DoSendMedia(const uint8_t* bytes, uint32_t length);
  virtual void OnBound() {}
  virtual void OnUnbind() {}

  // Unbinds, deletes the queued entries and goes back to idle; waits for the
  // connection thread.
  void Reset();

  // For tests.
  size_t QueueSize();
  int CurrentState();
  bool IsBound();
  // Waits until no connection thread runs.
  void WaitIdleThread();

 protected:
  // Subclass destructors call this first: it marks the handler closing and
  // joins the connection thread, which may still call the subclass.
  void Shutdown();
  static bool IsTransportFailure(int32_t status) { return status == 1722 || status == 1726 || status == 1727; }

  // All with m_lock held.
  int32_t InitializeRPC();
  int32_t Rebind();
  int32_t QueueData(uint32_t code, const uint8_t* bytes, uint32_t length);
  int32_t SendWithRebind(uint32_t code, const uint8_t* bytes, uint32_t length);
  int32_t FlushQueue();
  // Media and the installed query are never retried, but a binding whose call
  // failed on the transport is dead: it goes, so that the next call binds
  // afresh instead of failing on it for good.
  void DropDeadBinding(int32_t status);
  void StartConnectionThread();
  void ConnectionThread();

  const penlark::rpc::InterfaceId& m_iface;
  std::unique_ptr<penlark::rpc::Binding> m_binding;
  std::deque<std::unique_ptr<CRcseRpcData>> m_queue;
  int m_state = kIdle;
  std::thread m_thread;
  bool m_threadRunning = false;
  std::recursive_mutex m_lock;
};

class CPenlarkAppDownlinkHandler final : public CPenlarkDownlinkHandlerBase {
 public:
  CPenlarkAppDownlinkHandler();
  ~CPenlarkAppDownlinkHandler() override;
  int32_t DoSendData(uint32_t code, const uint8_t* bytes, uint32_t length) override;
  int32_t DoSendMedia(const uint8_t* bytes, uint32_t length) override;
  void OnBound() override;
  void OnUnbind() override;
  uint32_t Context();

 private:
  uint32_t m_context = 0;  // the application context, 0 until opened
};

class CPenlarkObaDownlinkHandler final : public CPenlarkDownlinkHandlerBase {
 public:
  CPenlarkObaDownlinkHandler();
  ~CPenlarkObaDownlinkHandler() override;
  int32_t DoSendData(uint32_t code, const uint8_t* bytes, uint32_t length) override;
  int32_t IsAppInstalled(const char16_t* appId, uint32_t& result);
};
