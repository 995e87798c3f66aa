#pragma once
// The simulated modem: a cellular object with one modem, its CAN, and one
// slot with a UICC and one SIM application per card, which tests and the
// command-line tools drive. Registering a sink reports what exists at once
// (modems, CANs, slots, UICCs and applications, each followed by its done
// notification; the current registration to a registration sink); the
// driving calls below report changes to every sink registered for them.
//
// Notifications and completions are delivered inline (on the calling thread,
// no lock of the modem held) or by one worker thread in the order they were
// made; completions can be held back by a delay, and requests and answers
// can be made to fail.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Cellular/Cellular.h"

namespace Platform {
class SimulatedDevice;
}

namespace Platform::Cellular {

class SimulatedModem {
 public:
  enum class Delivery { Inline, Worker };

  // One card: its application and what its reads answer.
  struct Sim {
    std::string imsi;  // the IMSI read's digits
    uint32_t mcc = 0;
    uint32_t mnc = 0;
    std::vector<uint8_t> appId{0xA0, 0x00, 0x00, 0x00, 0x87, 0x10, 0x02};
    std::vector<SubscriberNumber> numbers;
    std::vector<uint8_t> efImsi;    // the EF IMSI read's bytes
    int32_t imsiRequest = S_Ok;     // a negative value refuses the request
    int32_t imsiResult = S_Ok;      // a negative value fails the completion
    int32_t recordRequest = S_Ok;
    int32_t recordResult = S_Ok;
    int32_t numbersResult = S_Ok;
    int32_t idResult = S_Ok;
  };

  struct Config {
    std::string imei;
    int32_t deviceInfoResult = S_Ok;
    std::vector<Sim> sims;
    int32_t registration = RegHome;
    int32_t radio = RadioLte;
    uint32_t operatorMcc = 1;
    uint32_t operatorMnc = 1;
  };

  // A configuration from the device file's values: its IMSI (MCC from the
  // first three digits, MNC from "mccmnc" when given, else the next two),
  // IMEI and MSISDN; the serving network from "opmccmnc", else the SIM's.
  static Config fromDevice(const SimulatedDevice& device);

  explicit SimulatedModem(Config config, Delivery delivery = Delivery::Inline);
  // Delivers what is queued, then stops the worker; later notifications
  // are delivered inline.
  ~SimulatedModem();
  SimulatedModem(const SimulatedModem&) = delete;
  SimulatedModem& operator=(const SimulatedModem&) = delete;

  // The cellular object (one reference for the caller).
  Ref<Cellular> cellular();

  // ---- Driving (any thread)
  void setRegistration(int32_t status, int32_t radio, uint32_t mcc, uint32_t mnc);
  void setPower(int32_t state);
  void setSlotState(uint32_t state);
  void callProgress(const CallProgressRecord& record);
  void messageIn(const MessageInRecord& record);
  // A notification with raw bytes (a short or odd record).
  void notify(uint32_t code, std::vector<uint8_t> bytes);
  // Removes the UICC of card index from its slot (the UICC sinks hear it).
  void removeUicc(size_t index);
  // Replaces what card index answers from now on.
  void setSim(size_t index, const Sim& sim);
  void setDeviceInfo(const std::string& imei, int32_t result);
  // Completions wait this long on the worker before they are delivered.
  void setCompletionDelay(std::chrono::milliseconds delay);
  // While held, the worker delivers no completion (notifications still go
  // past them); released, it delivers them in order.
  void holdCompletions(bool hold);
  // Every register and unregister call fails from now on (or no longer).
  void failRegistrations(bool fail);

  // Waits until the worker has delivered everything queued so far (but the
  // completions held).
  void drain();
  // Sinks registered now, over all objects.
  size_t registeredSinks() const;
  // Requests made so far: device information, IMSI reads, record reads.
  int deviceInfoRequests() const;
  int imsiRequests() const;
  int recordRequests() const;

  struct World;

 private:
  std::shared_ptr<World> m_world;
};

}  // namespace Platform::Cellular
