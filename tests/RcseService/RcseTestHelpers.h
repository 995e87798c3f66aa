#pragma once
// Small helpers the service's tests share: texts of bytes and of repeated
// pieces, a device file, a started service with the hub installed, the
// commands the stand-in application received, and a configuration observer's
// calls kept as text.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/DataRoot.h"
#include "RcseService/RcseObserverInterfaces.h"
#include "RcseService/RcseServiceExports.h"
#include "RcseService/RcseShellDoubles.h"
#include "tools/phoneapp/PhoneApp.h"

namespace rcsetest {

// The bytes as lower-case hexadecimal, two digits a byte.
inline std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The piece, count times over.
inline std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// A device file: a SIM, an IMEI, a bearer and a connection.
constexpr const char* kDevice = "imsi=001010123456789\nimei=490154203237518\nbearer=100\nconnected=1\n";

// The device file of the test's data root.
inline void writeDevice(const shelltest::ShellRoot& root, const std::string& text) {
  ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::AppLocal));
  testsupport::writeFile(root.path("local/device.conf"), text);
}

// The stand-in application's downlinks up and the hub ("hub-1" unless named)
// installed, then a service object from the export, started. The caller
// connects the uplink.
inline void startServiceWithHub(phoneapp::PhoneApp& app, std::unique_ptr<RcseServiceInterface>& service,
                                const char* hub = "hub-1") {
  ASSERT_TRUE(app.StartDownlinks());
  app.SetInstalled(hub, true);
  ASSERT_TRUE(RcseService::SetHubGuid(hub));
  service.reset(RCS_CreateServiceInstance());
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->Start(), 1);
}

// The commands with the code that the stand-in application received on the
// downlink of the source ("app", "oba"), oldest first.
inline std::vector<phoneapp::Event> commandsFrom(phoneapp::PhoneApp& app, const std::string& source, int32_t code) {
  std::vector<phoneapp::Event> out;
  for (const phoneapp::Event& e : app.Events())
    if (e.kind == "command" && e.source == source && e.code == code) out.push_back(e);
  return out;
}

// A configuration observer that keeps its calls as text, in order; the
// calls may come from any thread. A test's observer says what each call
// adds.
struct ConfigurationCallLog : RcseConfigurationObserver {
  std::mutex lock;
  std::vector<std::string> calls;
  void add(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> hold(lock);
    return calls;
  }
};

}  // namespace rcsetest
