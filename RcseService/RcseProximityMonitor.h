#pragma once
// Follows the proximity sensor during a call and tells its observer, the
// capability monitor, of each change between something near (1) and nothing
// near (0); with nothing near it also passes the remote party it was started
// for.
//
// Threads: Start and Stop on the capability monitor's call and capability
// report threads; readings on the sensor's thread. A lock keeps a reading
// from overlapping Stop or a new Start, and the sensor's stop returns only
// when no reading is delivered any more, so Stop never races a reading.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Platform/ProximitySensor.h"

class RcseProximityObserver {
 public:
  virtual ~RcseProximityObserver() = default;
  virtual void OnObjectDetected() = 0;
  virtual void OnObjectNotDetected(const char* remote) = 0;
};

class RcseProximityMonitor {
 public:
  explicit RcseProximityMonitor(RcseProximityObserver* observer, Platform::ProximitySensor* sensor = nullptr);
  // Stops an open sensor.
  ~RcseProximityMonitor();
  RcseProximityMonitor(const RcseProximityMonitor&) = delete;
  RcseProximityMonitor& operator=(const RcseProximityMonitor&) = delete;

  // Keeps the remote party (at most 49 bytes) and opens the sensor.
  bool Start(const char* remote);
  void Stop();
  // 0 closed, the handle while open, kInvalid after a failed open.
  Platform::ProximitySensor::Handle SensorHandle();

  bool PrxOpen();
  bool PrxClose();
  void PrxDataReceived(const uint8_t* record, size_t length);

 private:
  static void SensorCallback(void* context, const uint8_t* record, size_t length);

  RcseProximityObserver* m_Observer;
  Platform::ProximitySensor& m_platform;
  std::recursive_mutex m_lock;  // guards the three fields below
  Platform::ProximitySensor::Handle m_Sensor = 0;
  int32_t m_LastValue = -1;
  char m_Remote[50] = {};
};
