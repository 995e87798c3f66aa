/*
 * Including this header registers a test environment that creates a temporary folder before the
 * tests run and deletes it after them. The recording classes copy what they are handed while
 * holding a mutex, because callbacks can arrive on other threads than the test's. A test reads the
 * copies through locked accessors, or waits on a condition variable that the command observer
 * signals after each change. An observer has to outlive its registration with the uplink, and a
 * log capture clears its sink when it ends.
 */
#pragma once
// Shared helpers of the bridge's tests: a temporary data root for the whole
// test program, observers that record what the uplink delivers, and a capture
// of the bridge's messages.
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Penlark/PenlarkLog.h"
#include "Penlark/PenlarkUplink.h"

namespace pentest {

// Points RCSE_DATA_ROOT at a fresh folder for the life of the program.
class TempDataRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable. The result points
    // into the same array, which is why it is copied to path before the function returns.
    char pattern[] = "/tmp/rcse-penlark-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    path = dir;
    ::setenv("RCSE_DATA_ROOT", dir, 1);
  }
  // FTW_DEPTH visits the contents before their folder, so a folder is empty when remove reaches
  // it. FTW_PHYS keeps the walk from following symbolic links out of the tree.
  void TearDown() override {
    ::nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  std::string path;
};

// An inline variable is one object for the whole program, however many tests include the header.
// It is initialised before main, and gtest takes ownership of the environment.
inline TempDataRoot* g_root = static_cast<TempDataRoot*>(::testing::AddGlobalTestEnvironment(new TempDataRoot));

// Collects the bridge's messages while it exists.
class LogCapture {
 public:
  LogCapture() {
    penlark::log::SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_lines.push_back(line);
    });
  }
  // The sink holds this object's address, so it is cleared before the members are destroyed.
  ~LogCapture() { penlark::log::SetSink(nullptr); }
  size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    // Counts lines that contain the text; two hits within one line add one.
    for (const std::string& line : m_lines) n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};

// Records what the middleware's datapath would receive.
struct ReceivedCommand {
  uint32_t code = 0;
  std::string field2;
  // Tells a null field 2 from an empty one, which the string alone cannot.
  bool field2Null = true;
  int32_t field8 = 0;
  uint32_t length = 0;
};

class RecordingObserver : public IPenlarkUplinkObserver {
 public:
  virtual ~RecordingObserver() = default;
  void DataReceived(CRcseRpcData& data) override {
    {
      // The call is announced before any other work, so a test can act while it is still in
      // progress. The lock is released in between; holding it through the sleep would block the
      // waiting test.
      std::lock_guard<std::mutex> lock(m_lock);
      ++started;
      m_changed.notify_all();
    }
    ReceivedCommand command;
    command.length = data.DataLen();
    if (data.DecodeArgument()) {
      IpcArgRecord& record = data.Argument();
      command.code = data.CommandName();
      command.field2Null = record.GetField2() == nullptr;
      if (record.GetField2()) command.field2 = record.GetField2();
      command.field8 = record.GetField8();
    }
    if (blockMs) std::this_thread::sleep_for(std::chrono::milliseconds(blockMs));
    std::lock_guard<std::mutex> lock(m_lock);
    // Recorded even when decoding failed; the code then stays 0 and length tells how much arrived.
    commands.push_back(command);
    m_changed.notify_all();
  }
  void ClientConnected() override {
    std::lock_guard<std::mutex> lock(m_lock);
    ++connected;
    m_changed.notify_all();
  }
  void ClientDisconnected() override {
    std::lock_guard<std::mutex> lock(m_lock);
    ++disconnected;
    m_changed.notify_all();
  }
  // Waits until pred() holds (under the lock); false after timeoutMs.
  template <class P>
  bool WaitFor(P pred, int timeoutMs = 5000) {
    // pred runs with the lock held, so it must read the members directly; calling With from it
    // would lock the same mutex twice.
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
  }
  template <class F>
  auto With(F f) {
    // The auto return type drops references, so the caller gets a copy that stays valid after the
    // lock is released.
    std::lock_guard<std::mutex> lock(m_lock);
    return f();
  }

  // Read without the lock, so it is to be set before commands can arrive.
  int blockMs = 0;
  int started = 0;  // DataReceived calls entered
  std::vector<ReceivedCommand> commands;
  int connected = 0;
  int disconnected = 0;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
};

class RecordingMediaObserver : public IPenlarkUplinkMediaObserver {
 public:
  virtual ~RecordingMediaObserver() = default;
  void MediaReceived(const uint8_t* bytes, uint32_t length, int32_t extra) override {
    std::lock_guard<std::mutex> lock(m_lock);
    // frames and extras grow together: the same index in both belongs to one call.
    frames.emplace_back(bytes, bytes + length);
    extras.push_back(extra);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return frames.size();
  }
  std::mutex m_lock;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<int32_t> extras;
};

}  // namespace pentest
