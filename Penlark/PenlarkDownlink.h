#pragma once
// The way out: events and media for the phone application and events for its
// background agent.
#include <cstdint>
#include <mutex>

#include "Penlark/PenlarkApi.h"

class CPenlarkAppDownlinkHandler;
class CPenlarkObaDownlinkHandler;

class PENLARK_API CPenlarkDownlinkImpl {
 public:
  CPenlarkDownlinkImpl();
  CPenlarkDownlinkImpl(const CPenlarkDownlinkImpl&) = delete;
  CPenlarkDownlinkImpl& operator=(const CPenlarkDownlinkImpl&) = delete;

  // Statuses: negative for a failure of this layer (E_FAIL), 0 or the
  // application's error_status_t for a completed call, a positive RPC status
  // when the call itself failed.
  virtual int32_t SendData(uint32_t code, const uint8_t* bytes, uint32_t length);
  virtual int32_t SendMedia(const uint8_t* bytes, uint32_t length);
  virtual int32_t SendDataToOba(uint32_t code, const uint8_t* bytes, uint32_t length);
  virtual int32_t IsAppInstalled(const char16_t* appId, uint32_t& result);
  // Forgets the application's binding and queued events (the background
  // agent's handler is not touched).
  virtual void Reset();
  virtual ~CPenlarkDownlinkImpl();

 private:
  CPenlarkObaDownlinkHandler* ObaHandler();

  CPenlarkAppDownlinkHandler* m_app;
  CPenlarkObaDownlinkHandler* m_oba;
  std::mutex m_obaLock;  // creation of the background-agent handler
};
