// The capability publisher against a contact-store stand-in: the values of
// a batch by the restriction key and the stack's cache states, the commit on
// the last contact, Publish, and the callback's registration.
#include "RcseService/RcseCapabilityPublisher.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Platform/DataRoot.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseMonitorDoubles.h"

namespace {

using monitortest::FakeServices;

// Keeps the store's contract: a call of the callback in progress ends before
// setCallback changes it.
struct FakeStore : Platform::PhoneContactStore {
  // Taken before lock. Holding it across the whole callback makes setCallback wait for a running
  // call; a callback that itself called setCallback or ask would deadlock.
  std::mutex callLock;  // held while the callback runs
  // Guards the fields below and is held only briefly, never across the callback, because the
  // answer comes back through setCapability, which takes it too.
  std::mutex lock;
  Callback callback = nullptr;
  void* context = nullptr;
  std::vector<std::vector<std::pair<std::u16string, int32_t>>> answers;
  int32_t setCallback(Callback cb, void* ctx) override {
    std::lock_guard<std::mutex> calling(callLock);
    std::lock_guard<std::mutex> hold(lock);
    callback = cb;
    context = ctx;
    return 0;
  }
  int32_t setCapability(uint32_t count, const Capability* entries) override {
    std::vector<std::pair<std::u16string, int32_t>> answer;
    // The contact text is copied into a string, so a recorded answer does not depend on the
    // caller's buffers.
    for (uint32_t i = 0; i < count; ++i) answer.emplace_back(entries[i].contact, entries[i].capability);
    std::lock_guard<std::mutex> hold(lock);
    answers.push_back(answer);
    return 0;
  }
  // Asks about a batch as the store does; false when no callback is set.
  bool ask(const std::vector<std::u16string>& contacts) {
    std::lock_guard<std::mutex> calling(callLock);
    Callback cb;
    void* ctx;
    {
      // Copies the pair under the lock and releases it before the call. The copy stays valid
      // because callLock keeps setCallback out.
      std::lock_guard<std::mutex> hold(lock);
      cb = callback;
      ctx = context;
    }
    if (!cb) return false;
    // These pointers borrow from contacts and hold only for the duration of the call.
    std::vector<const char16_t*> pointers;
    for (const std::u16string& c : contacts) pointers.push_back(c.c_str());
    cb(ctx, uint32_t(pointers.size()), pointers.data());
    return true;
  }
  std::vector<std::pair<std::u16string, int32_t>> last() {
    std::lock_guard<std::mutex> hold(lock);
    // An empty result means either no answer yet or an answer with no entries.
    return answers.empty() ? std::vector<std::pair<std::u16string, int32_t>>() : answers.back();
  }
};

class RcseCapabilityPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Platform::ensureFolder(Platform::Folder::Shared)); }
  std::vector<int32_t> values() {
    std::vector<int32_t> out;
    for (auto& entry : store.last()) out.push_back(entry.second);
    return out;
  }
  FakeServices services;
  FakeStore store;
  RcseConfigurationMonitor configuration;
};

TEST_F(RcseCapabilityPublisherTest, OnlyCapableContactsGet2WhenTheKeyIsOn) {
  services.cacheState = {{"a", 0}, {"b", 1}, {"c", 2}};
  for (const char* key : std::vector<const char*>{"1", "0", "abc", nullptr}) {
    SCOPED_TRACE(key ? key : "absent");
    // The services outlive each round, so the calls of the previous key must go before the list is
    // compared.
    services.calls.clear();
    RcseConfigurationMonitor config;
    if (key) config.StoreConfigValue("Vesmo.Rcse.CapsPublisherOnlyCapable", key);
    RcseCapabilityPublisher publisher(&services, &config, &store);
    ASSERT_TRUE(store.ask({u"a", u"b", u"c"}));
    // Only "1" turns the restriction on; "0", "abc" and an absent key all give 2 for each contact.
    const bool on = key && std::string(key) == "1";
    EXPECT_EQ(values(), on ? (std::vector<int32_t>{1, 1, 2}) : (std::vector<int32_t>{2, 2, 2}));
    EXPECT_EQ(store.last()[1].first, u"b");
    std::vector<std::string> expected{"added a", "added b"};
    // With the key on, b (cache state 1) is answered 1 and also looked up, before c is added; a
    // (state 0) gets 1 without a lookup.
    if (on) expected.push_back("discover b");
    expected.push_back("added c commit");
    EXPECT_EQ(services.all(), expected);
    publisher.Publish("sip:d@x", 0);
    // No capabilities give 1 with the key on and 2 otherwise, while 0x40 below gives 2 either way.
    EXPECT_EQ(values(), (std::vector<int32_t>{on ? 1 : 2}));
    publisher.Publish("sip:d@x", 0x40);
    EXPECT_EQ(values(), (std::vector<int32_t>{2}));
  }
  // Gone: the store no longer calls it.
  EXPECT_FALSE(store.ask({u"a"}));
}

TEST_F(RcseCapabilityPublisherTest, LongIdentifiersAreCutAndEmptyBatchesAnswered) {
  RcseCapabilityPublisher publisher(&services, &configuration, &store);
  ASSERT_TRUE(store.ask({std::u16string(150, u'x')}));
  EXPECT_EQ(services.all().back(), "added " + std::string(100, 'x') + " commit");
  ASSERT_TRUE(store.ask({}));
  // The one-entry answer to the first batch is still recorded, so an empty last answer proves that
  // the empty batch was answered too.
  EXPECT_TRUE(store.last().empty());
}

TEST_F(RcseCapabilityPublisherTest, DeletionRacesTheStoresBatches) {
  for (int round = 0; round < 20; ++round) {
    auto publisher = std::make_unique<RcseCapabilityPublisher>(&services, &configuration, &store);
    std::thread asker([&] {
      // The result is ignored: a batch may come before or after the callback is removed.
      for (int i = 0; i < 20; ++i) store.ask({u"a", u"b"});
    });
    publisher.reset();
    asker.join();
  }
}

}  // namespace
