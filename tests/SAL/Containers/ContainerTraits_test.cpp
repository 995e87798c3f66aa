// The key traits and element handling that the container instances of the
// SAL core and the phone-side layer rely on: which string keys ignore letter
// case, timers of one due time, the growth step of copied JSON arrays, the
// two-level string table, and which types may be moved as raw bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <tinyxml.h>
#include <vector>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Containers.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/Containers/wString.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/JSON.h"
#include "SAL/Utils/Parameters.h"

using SAL::aString;

// ---- bytewise relocation ----------------------------------------------------------
// SAL::Array moves its elements with memcpy: types that point into themselves
// (a short std::string keeps its text inside the object, a std::list's end
// node is part of the list, a std::map's header node likewise, a mutex must
// not move at all, a TinyXML document's children point back at it) must not
// be taken for relocatable.
static_assert(!SAL::IsRelocatableV<std::string>);
static_assert(!SAL::IsRelocatableV<std::list<int>>);
static_assert(!SAL::IsRelocatableV<std::map<int, int>>);
static_assert(!SAL::IsRelocatableV<std::map<std::string, std::string>>);
static_assert(!SAL::IsRelocatableV<std::mutex>);
static_assert(!SAL::IsRelocatableV<std::atomic<int>>);
static_assert(!SAL::IsRelocatableV<TiXmlDocument>);
static_assert(!SAL::IsRelocatableV<TiXmlElement>);
static_assert(!SAL::IsRelocatableV<std::pair<aString, std::string>>);
// ... while the SAL's own containers and strings, which hold only pointers to
// heap blocks, are.
static_assert(SAL::IsRelocatableV<aString>);
static_assert(SAL::IsRelocatableV<SAL::wString>);
static_assert(SAL::IsRelocatableV<SAL::Array<aString>>);
static_assert(SAL::IsRelocatableV<SAL::List<aString>>);
static_assert(SAL::IsRelocatableV<SAL::Map<aString, aString>>);
static_assert(SAL::IsRelocatableV<SAL::NoCaseMap<SAL::Array<aString>>>);
static_assert(SAL::IsRelocatableV<SAL::SmartPtr<RefCounter>>);
static_assert(SAL::IsRelocatableV<json::value>);
static_assert(SAL::IsRelocatableV<std::pair<aString, int>>);
// The opt-in is not inherited: a class derived from a relocatable one that
// adds members of its own must declare it again.
namespace {
struct WithText {
  SAL_RELOCATABLE(WithText)
  aString text;
};
struct WithTextAndList : WithText {
  std::list<int> items;
};
}  // namespace
static_assert(SAL::IsRelocatableV<WithText>);
static_assert(!SAL::IsRelocatableV<WithTextAndList>);

namespace {

// ---- the SAL core -------------------------------------------------------------------

class ContainerTraitsSalCore : public ::testing::Test {
 protected:
  void SetUp() override { SAL::ConfigurationStore::clear(); }
  void TearDown() override { SAL::ConfigurationStore::destroy(); }
};

// Counts the timers that fire and that are cancelled, by name.
class CountingTimerHandler : public SAL::TimerHandler {
 public:
  void onTimer(uint64_t, void*, const aString& name) override { fired.push_back(name.c_str()); }
  void onTimerCancel(uint64_t, void*, const aString& name) override { cancelled.push_back(name.c_str()); }
  std::vector<std::string> fired;
  std::vector<std::string> cancelled;
};

TEST_F(ContainerTraitsSalCore, ConfigurationKeysIgnoreCaseTimerAndJsonNamesDoNot) {
  // Configuration keys: one entry whatever the spelling.
  SAL::ConfigurationStore::setString("Stack.Transport.Mode", "tcp");
  SAL::ConfigurationStore::setString("STACK.transport.MODE", "tls");
  EXPECT_EQ(SAL::ConfigurationStore::getStdString("stack.transport.mode", ""), "tls");
  EXPECT_TRUE(SAL::ConfigurationStore::isSet("Stack.Transport.Mode"));
  SAL::ConfigurationStore::EntryMap entries;
  SAL::ConfigurationStore::copyTo(entries);
  EXPECT_EQ(entries.size(), 1u);
  SAL::ConfigurationStore::remove("stack.TRANSPORT.mode");
  EXPECT_FALSE(SAL::ConfigurationStore::isSet("Stack.Transport.Mode"));

  // Timer names: "Retry" and "retry" are two timers; cancelling one by name
  // leaves the other armed.
  SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(1000);
  SAL::SmartPtr<CountingTimerHandler> handler;
  handler.attach(new CountingTimerHandler);
  ASSERT_TRUE(timers->setTimer(100, handler.get(), nullptr, "Retry"));
  ASSERT_TRUE(timers->setTimer(100, handler.get(), nullptr, "retry"));
  EXPECT_EQ(timers->getTimerCount(), 2);
  EXPECT_FALSE(timers->cancelTimer(nullptr, "RETRY"));
  EXPECT_TRUE(timers->cancelTimer(nullptr, "retry"));
  EXPECT_EQ(timers->getTimerCount(), 1);
  timers->fireDueTimers(1100);
  EXPECT_EQ(handler->fired, std::vector<std::string>({"Retry"}));
  timers->quit();

  // JSON member names are case-sensitive, and so is the object map.
  json::value doc;
  ASSERT_TRUE(doc.parse("{\"Name\":1,\"name\":2}"));
  EXPECT_EQ(doc.count(), 2);
  EXPECT_EQ(doc["Name"].asInt(), 1);
  EXPECT_EQ(doc["name"].asInt(), 2);
  EXPECT_FALSE(doc["NAME"].isset());
  static_assert(std::is_base_of_v<SAL::ExactStringKey, json::object::Traits>);
}

TEST_F(ContainerTraitsSalCore, TimersWithOneDueTimeBothStayAndCancellingOneByHandleLeavesTheOther) {
  SAL::SmartPtr<SAL::TimerManager> timers = SAL::TimerManager::createVirtual(5000);
  SAL::SmartPtr<CountingTimerHandler> handler;
  handler.attach(new CountingTimerHandler);
  // Three timers due at the same millisecond; the middle one is cancelled.
  TimerToken first("first", true), second("second", true), third("third", true);
  ASSERT_TRUE(timers->setTimer(250, handler.get(), nullptr, first));
  ASSERT_TRUE(timers->setTimer(250, handler.get(), nullptr, second));
  ASSERT_TRUE(timers->setTimer(250, handler.get(), nullptr, third));
  EXPECT_EQ(timers->getTimerCount(), 3);
  timers->cancel(second);
  EXPECT_FALSE(second.isArmed());
  EXPECT_TRUE(first.isArmed());
  EXPECT_TRUE(third.isArmed());
  EXPECT_EQ(timers->getTimerCount(), 2);
  timers->fireDueTimers(5249);
  EXPECT_TRUE(handler->fired.empty());
  timers->fireDueTimers(5250);
  std::vector<std::string> fired = handler->fired;
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, std::vector<std::string>({"first", "third"}));
  EXPECT_EQ(handler->cancelled, std::vector<std::string>({"second"}));
  EXPECT_EQ(timers->getTimerCount(), 0);
  timers->quit();
}

TEST_F(ContainerTraitsSalCore, CopiedJsonValuesCopyEveryMemberAndKeepTheArraysGrowthStep) {
  json::value list(json::array_type);
  list.asArray()->setSize(0, 12);
  for (int i = 0; i < 3; ++i) list.asArray()->add(json::value(i));

  const struct {
    const char* how;
    bool assign;
  } cases[] = {{"copy-constructed", false}, {"assigned over a string", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    json::value copy;
    if (c.assign) {
      copy = json::value("text");
      copy = list;
    } else {
      copy = json::value(list);
    }
    ASSERT_TRUE(copy.isArray());
    EXPECT_EQ(copy.asArray()->getGrowBy(), 12);
    EXPECT_EQ(copy.count(), 3);
    EXPECT_EQ(copy[2].asInt(), 2);
    EXPECT_NE(copy.asArray(), list.asArray());
  }

  json::value object;
  ASSERT_TRUE(object.parse("{\"a\":{\"b\":[1,2]},\"c\":\"d\",\"e\":true}"));
  json::value copy(object);
  object.asObject()->removeKey(aString("c"));
  EXPECT_EQ(copy.count(), 3);
  EXPECT_EQ(copy["a"]["b"][1].asInt(), 2);
  EXPECT_EQ(copy["c"].toString(), "d");
  EXPECT_TRUE(copy["e"].asBool());
}

// ---- the phone-side layer -----------------------------------------------------------

TEST(ContainerTraitsPhoneSide, KeysDifferingInCaseAreTwoEntriesExceptInTheNoCaseMaps) {
  const struct {
    const char* map;
    int entries;
    int (*fill)();
  } cases[] = {
      {"exact aString map", 2,
       [] {
         SAL::Map<aString, aString> map;
         map[aString("Domain")] = "a";
         map[aString("domain")] = "b";
         return int(map.getCount());
       }},
      {"exact parameter map", 2,
       [] {
         SAL::ExactParameterMap map;
         map.setAt(aString("Codec"), aString("a"));
         map.setAt(aString("CODEC"), aString("b"));
         return int(map.getCount());
       }},
      {"no-case parameter map", 1,
       [] {
         SAL::ParameterMap map;
         map.setAt(aString("Nonce"), aString("a"));
         map.setAt(aString("nonce"), aString("b"));
         return map.findNode("NONCE") && map.get(aString("nOnCe")) == "b" ? int(map.getCount()) : -1;
       }},
      {"no-case map of value lists", 1,
       [] {
         SAL::ParameterListMap map;
         map[aString("Transport")].add(aString("tcp"));
         map[aString("TRANSPORT")].add(aString("udp"));
         return map.get(aString("transport")).size() == 2 ? int(map.getCount()) : -1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map);
    EXPECT_EQ(c.fill(), c.entries);
  }
}

TEST(ContainerTraitsPhoneSide, TwoLevelStringTableCreatesEmptySectionsAndFreesEverything) {
  using Section = SAL::Map<aString, aString>;
  auto* table = new SAL::Map<aString, Section>;

  // An absent section: operator[] creates it, empty, with no memory of its own yet.
  Section& created = (*table)[aString("quarrol.example")];
  EXPECT_EQ(table->getCount(), 1u);
  EXPECT_EQ(created.getCount(), 0u);
  EXPECT_FALSE(created.hasHashTable());
  EXPECT_EQ(created.getHashTableSize(), 17u);
  EXPECT_EQ(created.getBlockSize(), 8);
  // The same section again, and section names keep their case.
  EXPECT_EQ(&(*table)[aString("quarrol.example")], &created);
  EXPECT_EQ(table->findNode(aString("Quarrol.example")), nullptr);

  // Enough sections and keys that both levels rehash and take several node
  // blocks; destroying the outer map must free every inner map and string
  // (the sanitizer's leak check fails the test otherwise).
  for (int s = 0; s < 80; ++s) {
    Section& section = (*table)[aString::formatted("section-%d.example", s)];
    for (int k = 0; k < 70; ++k) {
      section[aString::formatted("key-%d", k)] = aString::formatted("a value long enough to be heap text %d/%d", s, k);
    }
  }
  EXPECT_EQ(table->getCount(), 81u);
  EXPECT_EQ(table->get(aString("section-79.example")).get(aString("key-69")),
            "a value long enough to be heap text 79/69");
  EXPECT_GT(table->getHashTableSize(), 17u);
  EXPECT_GT(table->get(aString("section-0.example")).getHashTableSize(), 17u);

  // A copy is deep: changing it leaves the source as it was.
  SAL::Map<aString, Section> copy(*table);
  copy[aString("section-1.example")][aString("key-1")] = "changed";
  copy.removeKey(aString("section-2.example"));
  EXPECT_EQ(table->get(aString("section-1.example")).get(aString("key-1")), "a value long enough to be heap text 1/1");
  EXPECT_NE(table->findNode(aString("section-2.example")), nullptr);

  delete table;
}

}  // namespace
