#pragma once
// The way in: the uplink server that the phone application calls with
// commands, camera frames and its connection and foreground changes.
#include <cstdint>

#include "Penlark/PenlarkApi.h"
#include "Penlark/RcseRpcData.h"

// Implemented by the middleware.
class IPenlarkUplinkObserver {
 public:
  // One command; the data and its bytes are valid only during the call.
  virtual void DataReceived(CRcseRpcData& data) = 0;
  virtual void ClientConnected() = 0;
  virtual void ClientDisconnected() = 0;

 protected:
  ~IPenlarkUplinkObserver() = default;
};

class IPenlarkUplinkMediaObserver {
 public:
  // One camera frame; the bytes are valid only during the call.
  virtual void MediaReceived(const uint8_t* bytes, uint32_t length, int32_t extra) = 0;

 protected:
  ~IPenlarkUplinkMediaObserver() = default;
};

// Serves RcseUplink while it exists. The observers and the foreground flag
// are module-wide: one object works at a time, and a second one made while
// the first exists serves nothing and changes nothing.
class PENLARK_API CPenlarkUplinkImpl {
 public:
  explicit CPenlarkUplinkImpl(IPenlarkUplinkObserver* observer);
  CPenlarkUplinkImpl(const CPenlarkUplinkImpl&) = delete;
  CPenlarkUplinkImpl& operator=(const CPenlarkUplinkImpl&) = delete;
  // Clears the observers (waiting for a call in progress), stops serving and
  // joins every thread.
  virtual ~CPenlarkUplinkImpl();

  void SetObserver(IPenlarkUplinkObserver* observer);
  void SetMediaObserver(IPenlarkUplinkMediaObserver* observer);
  bool IsAppAtForeground();
  // Whether the uplink socket is being served.
  bool IsServing() const;

 private:
  struct Listener;
  Listener* m_listener;
};
