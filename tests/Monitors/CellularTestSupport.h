/*
 * Gives a test one object that owns a simulated modem, a configuration and a recording observer,
 * and starts a call monitor wired to them. Constructing the harness publishes its modem through a
 * process-wide pointer and installs a factory that reads it; the destructor clears both. The test
 * drives the modem with records built by the helper functions, and what the monitor reports lands
 * in the observer as lines of text to compare. Because the pointer and the factory belong to the
 * whole process, harnesses must not overlap.
 */
#pragma once
// What the cellular tests share: an owner's observer that keeps its calls as
// text, records for the simulated modem, and a call monitor started on a
// simulated modem the test drives.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Monitors/RcseCallMonitor.h"
#include "Platform/Cellular/SimulatedModem.h"
#include "RcseService/RcseConfigDictionary.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace celltest {

using namespace Platform::Cellular;

// The capability monitor's stand-in: each call as one line of text.
class TestObserver : public RcseCallMonitorObserver {
 public:
  // The flag is written as 1 or 0: incoming call 49 with status 4 and direction 1 gives "connected
  // +4915550002 49 4 1 0".
  void OnCallConnected(const char* number, int32_t id, int32_t status, int32_t direction, bool multiparty) override {
    add("connected " + std::string(number) + " " + std::to_string(id) + " " + std::to_string(status) + " " +
        std::to_string(direction) + " " + std::to_string(multiparty));
  }
  // Carries one field more than the connected line: existing stands before multiparty.
  void OnCallDisconnected(const char* number, int32_t id, int32_t status, int32_t direction, bool existing,
                          bool multiparty) override {
    add("disconnected " + std::string(number) + " " + std::to_string(id) + " " + std::to_string(status) + " " +
        std::to_string(direction) + " " + std::to_string(existing) + " " + std::to_string(multiparty));
  }
  void OnRegStatusChanged(int32_t status, int32_t type) override {
    add("reg " + std::to_string(status) + " " + std::to_string(type));
  }
  void OnSIMRemoved() override { add("simremoved"); }
  void OnSIMReady(const char* imsi, const char* mccMnc) override {
    add("simready " + std::string(imsi) + " " + mccMnc);
  }
  void OnSMSReceived(const char* originator) override { add("sms " + std::string(originator)); }
  // The port is written in decimal, so port bytes 0x91 0x99 end the line as 37273.
  int32_t OnOTPReceived(const char* message, uint32_t port) override {
    add("otp " + std::string(message) + " " + std::to_string(port));
    return 0;
  }
  void OnFirstConfigurationRequested(const char* imsi) override { add("firstconfig " + std::string(imsi)); }
  void OnReConfigurationRequested(const char* impi) override { add("reconfig " + std::string(impi)); }
  void OnEnteringFlightMode() override { add("flight on"); }
  void OnExitingFlightMode() override { add("flight off"); }

  // Copying out and emptying happen under one lock, so a call arriving meanwhile is kept for the
  // next take().
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::exchange(m_calls, {});
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
  }
  // Matches whole lines only; a prefix such as "simready" alone counts nothing.
  size_t count(const std::string& call) {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<size_t>(std::count(m_calls.begin(), m_calls.end(), call));
  }

 private:
  // Calls can come from the modem's worker while the test thread reads, so every access to m_calls
  // holds m_lock.
  void add(std::string call) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.push_back(std::move(call));
  }
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

inline std::vector<std::string> lines(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

// Cuts text to N - 1 characters and always ends it with a zero: "12345" into a field of 4 leaves
// "123". Each char is widened by itself with no UTF-8 decoding, so text should be ASCII.
template <size_t N>
void copyText(char16_t (&field)[N], const std::string& text) {
  size_t i = 0;
  for (; i < text.size() && i + 1 < N; ++i) field[i] = static_cast<char16_t>(text[i]);
  field[i] = 0;
}

inline CallProgressRecord call(int32_t id, uint32_t status, uint32_t direction, const std::string& number,
                               uint32_t multiparty = 0) {
  CallProgressRecord record;
  record.callId = id;
  record.status = status;
  record.direction = direction;
  record.multiparty = multiparty;
  copyText(record.number, number);
  return record;
}

// A delivered SMS; header bytes as given.
inline std::unique_ptr<MessageInRecord> sms(const std::string& originator, const std::string& body,
                                            std::vector<uint8_t> header = {}, uint32_t alphabet = 3,
                                            uint32_t addressType = AddrTypeInternational,
                                            uint32_t plan = NumPlanTelephone) {
  auto record = std::make_unique<MessageInRecord>();
  record->type = MsgTypeInDeliver;
  record->addressType = addressType;
  record->numberingPlan = plan;
  copyText(record->address, originator);
  record->alphabet = alphabet;
  record->headerLength = static_cast<uint32_t>(header.size());
  // The copy is unbounded: header must fit into the record's array.
  std::copy(header.begin(), header.end(), record->header);
  // Taken from body, not from the copied text, so the two agree only while body and its terminator
  // fit the field.
  record->messageLength = static_cast<uint32_t>(body.size());
  copyText(record->body, body);
  return record;
}

// The test SIM: IMSI "001010123456789", MCC 1, MNC 1.
inline SimulatedModem::Sim testSim(const std::string& imsi = "001010123456789", uint32_t mcc = 1, uint32_t mnc = 1) {
  SimulatedModem::Sim sim;
  sim.imsi = imsi;
  sim.mcc = mcc;
  sim.mnc = mnc;
  return sim;
}

// Pass an empty vector for a modem without a SIM.
inline SimulatedModem::Config testConfig(std::vector<SimulatedModem::Sim> sims = {testSim()}) {
  SimulatedModem::Config config;
  config.imei = "490154203237518";
  config.sims = std::move(sims);
  return config;
}

// The modem the process's cellular factory hands out while a Cellular
// fixture runs.
inline SimulatedModem*& currentModem() {
  // A static local of an inline function is one variable for the whole program, even when several
  // test files include this header.
  static SimulatedModem* modem = nullptr;
  return modem;
}

inline Ref<Cellular> modemFactory() {
  SimulatedModem* modem = currentModem();
  // With no harness alive the factory answers with an empty Ref.
  return modem ? modem->cellular() : Ref<Cellular>();
}

// A call monitor on a simulated modem; the configuration's slot in use and
// dictionary can be set before start().
class CellularHarness {
 public:
  explicit CellularHarness(SimulatedModem::Config config = testConfig(),
                           SimulatedModem::Delivery delivery = SimulatedModem::Delivery::Inline)
      : modem(std::move(config), delivery), configuration(&dictionary) {
    // The modem is published before the factory is installed, so the factory has one to hand out
    // from its first call.
    currentModem() = &modem;
    setCellularFactory(&modemFactory);
  }
  ~CellularHarness() {
    // The monitor is stopped and destroyed first, while the modem and the observer it uses still
    // exist.
    if (monitor) monitor->Stop();
    monitor.reset();
    setCellularFactory(nullptr);
    currentModem() = nullptr;
  }
  // Starts the monitor; drained: waits until the worker has delivered what
  // the start set going.
  RcseCallMonitor& start(RcseClock* clock = nullptr, bool drained = true) {
    // The monitor is built here and not in the constructor, which leaves the test time to change
    // the configuration.
    monitor = std::make_unique<RcseCallMonitor>(&observer, &configuration, clock);
    monitor->Start();
    if (drained) modem.drain();
    return *monitor;
  }

  SimulatedModem modem;
  RcseConfigDictionary dictionary;
  RcseConfigurationMonitor::Configuration configuration;
  TestObserver observer;
  // Null until start(); declared last so that it is also destroyed before the members it was given
  // pointers to.
  std::unique_ptr<RcseCallMonitor> monitor;
};

}  // namespace celltest
