/*
 * Turns raw proximity sensor records into observer calls, one for each change of the value to 1 or
 * 0. Start keeps the remote party and opens the sensor, whose callback leads through
 * SensorCallback to PrxDataReceived; Stop takes the handle away before it stops and closes the
 * sensor. The handle, the last value and the remote party are shared between the threads under
 * m_lock, while sensor and observer calls are made outside it.
 */
#include "RcseService/RcseProximityMonitor.h"

#include <cstring>
#include <string>

#include "RcseService/RcseTrace.h"

namespace {

// Builds the value from little-endian bytes: 01 00 00 00 gives 1. Each byte is widened to uint32_t
// first, since shifting a promoted int by 24 could reach its sign bit. The caller must have
// checked that four bytes follow the offset.
int32_t readWord(const uint8_t* record, size_t offset) {
  return static_cast<int32_t>(uint32_t(record[offset]) | uint32_t(record[offset + 1]) << 8 |
                              uint32_t(record[offset + 2]) << 16 | uint32_t(record[offset + 3]) << 24);
}

}  // namespace

RcseProximityMonitor::RcseProximityMonitor(RcseProximityObserver* observer, Platform::ProximitySensor* sensor)
    : m_Observer(observer), m_platform(sensor ? *sensor : Platform::ProximitySensor::simulated()) {
  RCSE_TRACE_ENTRY("RcseProximityMonitor::RcseProximityMonitor");
  RCSE_TRACE_EXIT("RcseProximityMonitor::RcseProximityMonitor");
}

RcseProximityMonitor::~RcseProximityMonitor() {
  RCSE_TRACE_ENTRY("RcseProximityMonitor::~RcseProximityMonitor");
  // An open sensor would call a destroyed monitor.
  if (SensorHandle() != 0) Stop();
  RCSE_TRACE_EXIT("RcseProximityMonitor::~RcseProximityMonitor");
}

Platform::ProximitySensor::Handle RcseProximityMonitor::SensorHandle() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_Sensor;
}

bool RcseProximityMonitor::Start(const char* remote) {
  RCSE_TRACE_ENTRY("RcseProximityMonitor::Start");
  {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Clearing the buffer and copying at most 49 bytes keeps the text terminated. A null remote
    // leaves it empty.
    std::memset(m_Remote, 0, sizeof m_Remote);
    if (remote) std::strncpy(m_Remote, remote, sizeof m_Remote - 1);
  }
  const bool opened = PrxOpen();
  RCSE_TRACE_EXIT("RcseProximityMonitor::Start");
  return opened;
}

void RcseProximityMonitor::Stop() {
  RCSE_TRACE_ENTRY("RcseProximityMonitor::Stop");
  PrxClose();
  RCSE_TRACE_EXIT("RcseProximityMonitor::Stop");
}

bool RcseProximityMonitor::PrxOpen() {
  constexpr const char* Method = "RcseProximityMonitor::PrxOpen";
  RCSE_TRACE_TEXT(Method, "SensorOpen()");
  Platform::ProximitySensor::Handle handle = m_platform.open(1, 0);
  {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Stored before the sensor is started, because PrxDataReceived drops readings while m_Sensor
    // is 0 or kInvalid.
    m_Sensor = handle;
    if (handle == Platform::ProximitySensor::kInvalid) {
      RCSE_TRACE_TEXT(Method, "SensorOpen() - failed ");
      return false;
    }
    RCSE_TRACE_LINE(Method, "handle = " << handle);
    // -1 equals neither 0 nor 1, so the first such reading after an open is reported even if it
    // repeats the one before the last close.
    m_LastValue = -1;
  }
  RCSE_TRACE_TEXT(Method, "SensorStart()");
  const int32_t rv = m_platform.start(handle, &RcseProximityMonitor::SensorCallback, this, 250000, 0);
  RCSE_TRACE_LINE(Method, "rv = " << rv);
  return true;
}

bool RcseProximityMonitor::PrxClose() {
  constexpr const char* Method = "RcseProximityMonitor::PrxClose";
  Platform::ProximitySensor::Handle handle;
  {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    handle = m_Sensor;
    // Taking the handle and clearing it in one locked step means that of two concurrent calls only
    // one stops and closes the sensor.
    m_Sensor = 0;
  }
  // Without an open sensor there is nothing to stop or close.
  if (handle != 0 && handle != Platform::ProximitySensor::kInvalid) {
    // Outside the lock: the sensor's stop waits for a reading in progress,
    // which takes the lock.
    RCSE_TRACE_TEXT(Method, "SensorStop()");
    RCSE_TRACE_LINE(Method, "rv = " << m_platform.stop(handle));
    RCSE_TRACE_TEXT(Method, "SensorClose()");
    RCSE_TRACE_LINE(Method, "SensorClose() done. OK = " << m_platform.close(handle));
  }
  return true;
}

void RcseProximityMonitor::SensorCallback(void* context, const uint8_t* record, size_t length) {
  if (context) static_cast<RcseProximityMonitor*>(context)->PrxDataReceived(record, length);
}

void RcseProximityMonitor::PrxDataReceived(const uint8_t* record, size_t length) {
  constexpr const char* Method = "RcseProximityMonitor::PrxDataReceived";
  // A record too short for its value is not a reading.
  if (!record || length < Platform::ProximitySensor::kRecordSize) {
    RCSE_TRACE_LINE(Method, "short record, size : " << length);
    return;
  }
  const int32_t type = readWord(record, 16);
  RCSE_TRACE_LINE(Method, "type : " << type << ", size : " << readWord(record, 0));
  if (type != 1) return;
  const int32_t value = readWord(record, 24);
  RCSE_TRACE_LINE(Method, "data : " << value);
  std::string remote;
  int32_t last;
  {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // A reading after Stop is not reported.
    if (m_Sensor == 0 || m_Sensor == Platform::ProximitySensor::kInvalid) return;
    last = m_LastValue;
    m_LastValue = value;
    // Copied because the observer is called without the lock, when a new Start may overwrite
    // m_Remote.
    remote = m_Remote;
  }
  // Readings 1, 1, 0 give one detected and one not-detected call. Other values are remembered but
  // not reported, so 1, 5, 1 reports detected twice.
  if (value == last || !m_Observer) return;
  if (value == 1)
    m_Observer->OnObjectDetected();
  else if (value == 0)
    m_Observer->OnObjectNotDetected(remote.c_str());
}
