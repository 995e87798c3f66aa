// The container members the modules rely on beyond the families' own tests:
// first-taker and broadcast dispatch with the counts they leave, removal of
// map nodes and removal through a position variable, the merging and key
// copies of maps, the transfer queue's list and array of smart pointers, and
// the socket handlers of the message transports.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/TCPMessageTransport.h"

using SAL::aString;
using SAL::SmartPtr;

namespace {

template <class T>
SmartPtr<T> adoptNew(T* object) {
  SmartPtr<T> p;
  p.attach(object);
  return p;
}

// ---- dispatch -------------------------------------------------------------------------

struct Offer : virtual RefCounter {};

struct OfferHandler : virtual RefCounter {
  virtual bool onOffer(int value, SmartPtr<Offer> offer) = 0;
};

struct CountingHandler : OfferHandler {
  explicit CountingHandler(bool takes) : takes(takes) {}
  bool onOffer(int value, SmartPtr<Offer> offer) override {
    ++calls;
    lastValue = value;
    argumentAddresses.push_back(&offer);
    offerCounts.push_back(offer ? offer->getRefCount() : 0);
    return takes;
  }
  bool takes;
  int calls = 0;
  int lastValue = 0;
  std::vector<const void*> argumentAddresses;
  std::vector<int32_t> offerCounts;
};

TEST(CatalogueDispatch, FirstTakerCallsUpToTheTakerAndLeavesEveryCountAsItWas) {
  SAL::Handlers<OfferHandler> handlers;
  auto first = adoptNew(new CountingHandler(false));
  auto second = adoptNew(new CountingHandler(true));
  auto third = adoptNew(new CountingHandler(true));
  for (auto* h : {first.get(), second.get(), third.get()}) handlers.add(h);
  // Ours and the list's.
  const int32_t handlerCount = first->getRefCount();
  ASSERT_EQ(2, handlerCount);

  auto offer = adoptNew(new Offer);
  SmartPtr<OfferHandler> taker = handlers.firstTaker(&OfferHandler::onOffer, 42, offer);

  EXPECT_EQ(second.get(), taker.get());
  EXPECT_EQ(1, first->calls);
  EXPECT_EQ(1, second->calls);
  EXPECT_EQ(0, third->calls);
  EXPECT_EQ(42, second->lastValue);
  // Each call had a copy of its own: one reference more than the caller's.
  EXPECT_EQ((std::vector<int32_t>{2}), first->offerCounts);
  EXPECT_EQ((std::vector<int32_t>{2}), second->offerCounts);
  // Afterwards: the copies are gone, the snapshot is gone; the result holds
  // one reference of its own to the taker.
  EXPECT_EQ(1, offer->getRefCount());
  EXPECT_EQ(handlerCount, first->getRefCount());
  EXPECT_EQ(handlerCount + 1, second->getRefCount());
  EXPECT_EQ(handlerCount, third->getRefCount());
  taker.clear();
  EXPECT_EQ(handlerCount, second->getRefCount());
}

TEST(CatalogueDispatch, AnEmptyListCallsNothingAndGivesNullUnderBothKinds) {
  SAL::Handlers<OfferHandler> handlers;
  auto offer = adoptNew(new Offer);
  int adapterCalls = 0;
  // Broadcast: the adapter goes on after every handler.
  SmartPtr<OfferHandler> broadcast = handlers.forEach([&adapterCalls](OfferHandler*) {
    ++adapterCalls;
    return true;
  });
  EXPECT_EQ(nullptr, broadcast.get());
  EXPECT_EQ(nullptr, handlers.firstTaker(&OfferHandler::onOffer, 1, offer).get());
  EXPECT_EQ(0, adapterCalls);
  EXPECT_EQ(1, offer->getRefCount());

  // A broadcast over handlers that would all take still gives null.
  auto a = adoptNew(new CountingHandler(true));
  auto b = adoptNew(new CountingHandler(true));
  handlers.add(a.get());
  handlers.add(b.get());
  handlers.notifyAll(&OfferHandler::onOffer, 5, offer);
  EXPECT_EQ(1, a->calls);
  EXPECT_EQ(1, b->calls);
  EXPECT_EQ(1, offer->getRefCount());
}

// ---- maps: removal of a node, removal through a position variable -------------

// 17 buckets: 1, 18 and 35 share bucket 1; each new key heads its chain.
using IntMap = SAL::Map<int32_t, int32_t>;

std::vector<int32_t> walk(const IntMap& map) {
  std::vector<int32_t> keys;
  for (auto* pos = map.getStartPosition(); pos; pos = map.getNext(pos)) keys.push_back(pos->key);
  return keys;
}

TEST(CatalogueMapRemoveNode, RelinksTheChainAroundTheRemovedNode) {
  struct Case {
    const char* name;
    int32_t removed;  // 0: a null position
    int expectedResult;
    std::vector<int32_t> chainAfter;
  };
  const Case cases[] = {
      {"second node of the chain", 18, 1, {35, 1}},
      {"head of the chain", 35, 1, {18, 1}},
      {"last node of the chain", 1, 1, {35, 18}},
      {"null position", 0, 0, {35, 18, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntMap map;
    ASSERT_EQ(17u, map.getHashTableSize());
    for (int32_t key : {1, 18, 35}) map[key] = key * 10;
    map[5] = 50;  // another bucket, walked after bucket 1
    ASSERT_EQ((std::vector<int32_t>{35, 18, 1, 5}), walk(map));

    IntMap::Node* node = c.removed ? map.findNode(c.removed) : nullptr;
    EXPECT_EQ(c.expectedResult, map.removeNode(node));
    std::vector<int32_t> expected = c.chainAfter;
    expected.push_back(5);
    EXPECT_EQ(expected, walk(map));
    EXPECT_EQ(uint32_t(expected.size()), map.getCount());
    for (int32_t key : expected) EXPECT_EQ(key * 10, map.get(key));
    if (c.removed) EXPECT_EQ(nullptr, map.findNode(c.removed));
    // The freed node is reused by the next insertion.
    map[99] = 990;
    EXPECT_EQ(990, map.get(99));
  }
}

// Removes every entry while walking with the position variable; the keys
// visited, in order. Checks that the position ends null and the map empty.
template <class MapType>
std::vector<typename MapType::KeyType> removeWhileWalking(MapType& map) {
  std::vector<typename MapType::KeyType> visited;
  typename MapType::Position pos = map.getStartPosition();
  while (pos) {
    visited.push_back(pos->key);
    EXPECT_EQ(1, map.removeAt(pos));
  }
  EXPECT_EQ(nullptr, pos);
  EXPECT_EQ(0u, map.getCount());
  EXPECT_EQ(nullptr, map.getStartPosition());
  return visited;
}

TEST(CatalogueMapRemoveAt, RemovalThroughAPositionVisitsEachEntryOnceUnderEveryTrait) {
  for (int count : {1, 2, 17, 100}) {
    SCOPED_TRACE(count);
    IntMap ints;
    SAL::Map<aString, int32_t> exact;
    SAL::NoCaseMap<int32_t> noCase;
    SAL::Map<const void*, int32_t> pointers;
    std::vector<char> storage(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      ints[i * 17] = i;  // every key in one bucket until the map grows
      exact[aString::formatted("Key%d", i)] = i;
      noCase[aString::formatted("Header-%d", i)] = i;
      pointers[&storage[size_t(i)]] = i;
    }
    auto visitedInts = removeWhileWalking(ints);
    EXPECT_EQ(size_t(count), std::set<int32_t>(visitedInts.begin(), visitedInts.end()).size());
    std::set<std::string> texts;
    for (const aString& key : removeWhileWalking(exact)) texts.insert(key.c_str());
    EXPECT_EQ(size_t(count), texts.size());
    texts.clear();
    for (const aString& key : removeWhileWalking(noCase)) texts.insert(key.c_str());
    EXPECT_EQ(size_t(count), texts.size());
    auto visitedPointers = removeWhileWalking(pointers);
    EXPECT_EQ(size_t(count), std::set<const void*>(visitedPointers.begin(), visitedPointers.end()).size());
  }
}

// ---- maps: key copies and merging -----------------------------------------------

TEST(CatalogueMapCopies, GetKeysAndSetAll) {
  // getKeys of an empty map empties the array and answers 0; the growth
  // step stays.
  SAL::Map<aString, int32_t> empty;
  SAL::Array<aString> keys;
  keys.setSize(0, 16);
  keys.add(aString("stale"));
  EXPECT_EQ(0, empty.getKeys(keys));
  EXPECT_EQ(0, keys.size());
  EXPECT_EQ(16, keys.getGrowBy());

  // getKeys gives the keys in iteration order.
  SAL::Map<aString, int32_t> source;
  source[aString("a")] = 1;
  source[aString("b")] = 2;
  EXPECT_EQ(2, source.getKeys(keys));
  std::vector<std::string> ordered;
  for (auto* pos = source.getStartPosition(); pos; pos = source.getNext(pos)) ordered.push_back(pos->key.c_str());
  ASSERT_EQ(2, keys.size());
  EXPECT_EQ(ordered[0], keys[0].c_str());
  EXPECT_EQ(ordered[1], keys[1].c_str());

  // setAll: shared keys take the source's value, the target's others stay.
  SAL::Map<aString, int32_t> target;
  target[aString("b")] = 20;
  target[aString("c")] = 30;
  target.setAll(source);
  EXPECT_EQ(3u, target.getCount());
  EXPECT_EQ(1, target.get(aString("a")));
  EXPECT_EQ(2, target.get(aString("b")));
  EXPECT_EQ(30, target.get(aString("c")));
  EXPECT_EQ(2u, source.getCount());
  // Merging into itself changes nothing.
  target.setAll(target);
  EXPECT_EQ(3u, target.getCount());
  EXPECT_EQ(30, target.get(aString("c")));
}

// ---- the transfer queue: lists and arrays of smart pointers ---------------------

struct Transfer : virtual RefCounter {
  explicit Transfer(int id) : id(id) {}
  int id;
};
using TransferPtr = SmartPtr<Transfer>;

std::vector<int> ids(const SAL::List<TransferPtr>& list) {
  std::vector<int> out;
  for (const TransferPtr& t : list) out.push_back(t ? t->id : -1);
  return out;
}

TEST(CatalogueTransferQueue, ListOperationsKeepTheCounts) {
  const uint32_t liveBefore = RefCounter::getLiveCount();
  {
    TransferPtr t1 = adoptNew(new Transfer(1)), t2 = adoptNew(new Transfer(2)), t3 = adoptNew(new Transfer(3));
    SAL::List<TransferPtr> queue;
    for (const TransferPtr& t : {t1, t2, t3}) queue.addTail(t);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), ids(queue));
    EXPECT_EQ(2, t1->getRefCount());

    // The whole-list addTail: a copy taken as under the manager's lock.
    SAL::List<TransferPtr> local;
    local.addTail(queue);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), ids(local));
    EXPECT_EQ(3, t2->getRefCount());

    // removeHead hands over the head; the node's reference goes with it.
    std::vector<int> taken;
    while (local.size() != 0) {
      TransferPtr head = local.removeHead();
      taken.push_back(head->id);
      EXPECT_EQ(3, head->getRefCount());  // ours, the queue's, head
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3}), taken);
    EXPECT_EQ(2, t1->getRefCount());

    // removeAt through a position variable moves it on; the other form does not.
    auto pos = queue.getHeadPosition();
    EXPECT_TRUE(queue.removeAt(pos));
    ASSERT_NE(nullptr, pos);
    EXPECT_EQ(2, queue.getAt(pos)->id);
    EXPECT_EQ(1, t1->getRefCount());
    const auto tail = queue.getTailPosition();
    EXPECT_TRUE(queue.removeAt(tail));
    EXPECT_EQ((std::vector<int>{2}), ids(queue));
    EXPECT_EQ(1, t3->getRefCount());

    queue.removeAll();
    EXPECT_EQ(0, queue.size());
    EXPECT_EQ(1, t2->getRefCount());
  }
  EXPECT_EQ(liveBefore, RefCounter::getLiveCount());
}

TEST(CatalogueTransferQueue, SetSizeOfThePersistedTransfersMakesNullPointers) {
  TransferPtr kept = adoptNew(new Transfer(7));
  SAL::Array<TransferPtr> persisted;
  persisted.add(kept);
  ASSERT_TRUE(persisted.setSize(4));
  EXPECT_EQ(7, persisted[0]->id);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(nullptr, persisted[i].get()) << i;
  EXPECT_EQ(2, kept->getRefCount());
  // Shrinking destroys the dropped elements; size 0 empties the array.
  persisted.setSize(0);
  EXPECT_EQ(0, persisted.size());
  EXPECT_EQ(1, kept->getRefCount());
  // A grown array of null pointers assigned whole keeps nulls and counts.
  SAL::Array<TransferPtr> copy;
  persisted.setSize(3);
  persisted[1] = kept;
  copy = persisted;
  EXPECT_EQ(nullptr, copy[0].get());
  EXPECT_EQ(kept.get(), copy[1].get());
  EXPECT_EQ(nullptr, copy[2].get());
  EXPECT_EQ(3, kept->getRefCount());
}

// ---- socket handlers of the message transports ----------------------------------

struct RecordingTransport : SAL::TCPMessageTransportEvents {
  void onListenEvent(SAL::SocketMessage& message) override {
    listenEvents.push_back(message.event);
    countDuringCall = getRefCount();
  }
  void onMessageConnected(SAL::SocketMessage& message) override {
    connectedEvents.push_back(message.event);
    countDuringCall = getRefCount();
  }
  std::vector<uint32_t> listenEvents;
  std::vector<uint32_t> connectedEvents;
  int32_t countDuringCall = 0;
};

TEST(CatalogueTransportSocketHandler, EventsReachTheTransportOnlyWhileItIsSet) {
  auto transport = adoptNew(new RecordingTransport);
  auto connected = adoptNew(new SAL::TransportSocketHandler(transport.get(), false));
  auto listening = adoptNew(new SAL::TransportSocketHandler(transport.get(), true));
  EXPECT_EQ(3, transport->getRefCount());

  SAL::SocketMessage read;
  read.event = SAL::SOCKET_EVENT_READ;
  connected->onMessage(read);
  // The handler held the transport by a local reference during the call.
  EXPECT_EQ(4, transport->countDuringCall);
  listening->onMessage(read);
  EXPECT_EQ((std::vector<uint32_t>{SAL::SOCKET_EVENT_READ}), transport->connectedEvents);
  EXPECT_EQ((std::vector<uint32_t>{SAL::SOCKET_EVENT_READ}), transport->listenEvents);
  EXPECT_EQ(3, transport->getRefCount());

  // Cut off: events have no effect.
  connected->clearTransport();
  listening->clearTransport();
  EXPECT_EQ(1, transport->getRefCount());
  connected->onMessage(read);
  listening->onMessage(read);
  EXPECT_EQ(1u, transport->connectedEvents.size());
  EXPECT_EQ(1u, transport->listenEvents.size());
}

TEST(CatalogueTransportSocketHandler, ReleasingTheLastReferenceFreesTheHandlerAndItsTransportReference) {
  auto transport = adoptNew(new RecordingTransport);
  SmartPtr<SAL::TransportSocketHandler> handler = adoptNew(new SAL::TransportSocketHandler(transport.get(), false));
  EXPECT_EQ(2, transport->getRefCount());
  const uint32_t live = RefCounter::getLiveCount();
  handler.clear();
  EXPECT_EQ(live - 1, RefCounter::getLiveCount());
  EXPECT_EQ(1, transport->getRefCount());
}

}  // namespace
