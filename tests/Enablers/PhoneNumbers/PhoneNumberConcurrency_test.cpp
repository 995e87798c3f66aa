// First use of the registry, of the utility instance and of each record
// from several threads at once: every thread gets the same objects and each
// record is built exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/PhoneNumbers/Generated/RegionBuilders.h"
#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"
#include "support/OwnProcess.h"

namespace {

constexpr int kThreads = 8;

// Spins until every thread has arrived, so the first calls overlap.
class StartLine {
 public:
  void arriveAndWait() {
    m_arrived.fetch_add(1);
    while (m_arrived.load() < kThreads) std::this_thread::yield();
  }

 private:
  std::atomic<int> m_arrived{0};
};

// The registry is built once per process: the test runs in a process of
// its own, where nothing has used it yet.
TEST(PhoneNumberConcurrency, FirstUseFromManyThreads) {
  testsupport::inOwnProcess([] {
    ASSERT_EQ(MetadataRegistry::buildCount(), 0) << "this test needs a process of its own";
    StartLine start;
    std::vector<PhoneNumberUtil*> utils(kThreads, nullptr);
    std::vector<std::vector<RegionMetadata*>> records(kThreads, std::vector<RegionMetadata*>(kRegionEntryCount));
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arriveAndWait();
        SAL::SmartPtr<PhoneNumberUtil> util = PhoneNumberUtil::createInstance();
        utils[t] = util.get();
        // Each thread walks the entries from a different starting point.
        for (int i = 0; i < kRegionEntryCount; ++i) {
          const int index = (i + t * 31) % kRegionEntryCount;
          const RegionEntry& e = kRegionEntries[index];
          records[t][index] = e.nonGeographic ? MetadataRegistry::metadataForCallingCode(e.key)
                                              : MetadataRegistry::metadataForRegion(e.key);
        }
        std::string out;
        for (const char* region : {"US", "GB", "CO", "SM", "RU", "AG", "DE", "JP"}) {
          ParsedNumber n;
          if (!util->parse(n, "+442079460018", region)) continue;
          aString text;
          util->formatForDialling(n, region, text);
          out += text.c_str();
          util->formatForUri(n, text);
          out += text.c_str();
          util->setIntlPrefixOverride("PE", "191200");
          util->formatFromAbroad(n, "PE", text);
          out += text.c_str();
        }
        results[t] = out;
      });
    }
    for (auto& th : threads) th.join();

    for (int t = 1; t < kThreads; ++t) {
      EXPECT_EQ(utils[t], utils[0]);
      EXPECT_EQ(results[t], results[0]);
    }
    // Same record per entry in every thread.
    for (int i = 0; i < kRegionEntryCount; ++i) {
      RegionMetadata* expected = records[0][i];
      ASSERT_NE(expected, nullptr);
      for (int t = 1; t < kThreads; ++t) EXPECT_EQ(records[t][i], expected) << kRegionEntries[i].key;
    }
    EXPECT_EQ(MetadataRegistry::buildCount(), kRegionEntryCount);
    EXPECT_FALSE(PhoneNumberUtil::instanceMissing());
  });
}

// Replacing the instance while others read it never hands out a freed one.
TEST(PhoneNumberConcurrency, InstanceReplacedWhileRead) {
  StartLine start;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arriveAndWait();
      for (int i = 0; i < 200; ++i) {
        if (t == 0) {
          new PhoneNumberUtil;  // becomes the instance, releasing the previous one
        } else {
          SAL::SmartPtr<PhoneNumberUtil> util = PhoneNumberUtil::createInstance();
          ASSERT_TRUE(util);
          ParsedNumber n;
          EXPECT_TRUE(util->parse(n, "2125550123", "US"));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(PhoneNumberUtil::instanceMissing());
}

}  // namespace
