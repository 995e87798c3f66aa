/*
 * Exercises the hash map from its bucket sizing and string hashes up to insertion, lookup,
 * removal, iteration, copying and swapping. An insertion takes a node from a preallocated block
 * and links it into a bucket chosen by its hash; once the average chain is four nodes long, the
 * next new key moves the map to a larger prime number of buckets. Buckets and blocks appear with
 * the first insertion and survive removals, so several tests compare sizes and block counts before
 * and after a step. Iteration walks positions, which are node pointers, and a removed node's
 * pointer must not be used to go on.
 */
#include "SAL/Containers/Map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"

using SAL::Map;
using SAL::NoCaseMap;

namespace {

template <class M>
std::vector<typename M::Node*> positions(const M& map) {
  std::vector<typename M::Node*> out;
  for (auto* pos = map.getStartPosition(); pos; pos = map.getNext(pos)) out.push_back(pos);
  return out;
}

// Different numbers give different texts, such as "key-7" for 7, so a loop over n numbers adds
// exactly n entries.
aString keyOf(int i) { return aString::formatted("key-%d", i); }

}  // namespace

// The result is the smallest table prime not below the request: 18 gives 23 and 212 gives 257.
// Requests above the last prime, 13316089, come back unchanged, prime or not.
TEST(MapTest, NextTableSizeFollowsThePrimeTable) {
  const struct {
    uint32_t n, expected;
  } cases[] = {{0, 17},        {1, 17},          {17, 17},         {18, 23},   {100, 103},
               {204, 211},     {211, 211},       {212, 257},       {2532, 2591}, {8388617, 8388617},
               {8388618, 10568993}, {13316089, 13316089}, {13316090, 13316090}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const auto& c : cases) EXPECT_EQ(c.expected, (Map<int, int>::nextTableSize(c.n))) << "n=" << c.n;

  // The table holds 60 increasing primes; each maps to itself and the value
  // after it to the next entry.
  std::vector<uint32_t> table;
  // Asking for one more than the last answer steps to the next entry: 0 gives 17, then 18 gives
  // 23. The loop stops by count, because past the last prime the function echoes its argument and
  // would never signal an end.
  for (uint32_t n = 0; table.size() < 60;) {
    const uint32_t size = SAL::mapNextTableSize(n);
    table.push_back(size);
    n = size + 1;
  }
  // Ties the count to the content: a table with one entry more or fewer would put another number
  // in the 60th place.
  EXPECT_EQ(13316089u, table.back());
  for (size_t i = 0; i < table.size(); ++i) {
    // Trial division up to the square root is enough to prove a prime. The largest entry needs
    // divisors only up to 3649, so d * d stays far from overflowing 32 bits.
    for (uint32_t d = 2; d * d <= table[i]; ++d) ASSERT_NE(0u, table[i] % d) << table[i];
    // Entry i is at least 2^(4 + i/3), so sizes double about every three entries: entry 0 is 17
    // against 16, entry 1 is 23 against about 20.2. The small tolerance absorbs rounding in exp2.
    EXPECT_GE(double(table[i]), std::exp2(4.0 + double(i) / 3.0) - 1e-6);
  }
}

// The bucket count is known before any bucket exists, so getHashTableSize alone does not tell
// whether memory was taken; hasHashTable does. Lookups, removals and iteration must cope with the
// missing buckets and must not create them.
TEST(MapTest, NewMapAllocatesNothing) {
  Map<aString, int> map;
  EXPECT_EQ(17u, map.getHashTableSize());
  EXPECT_EQ(0u, map.getCount());
  EXPECT_EQ(8, map.getBlockSize());
  EXPECT_FALSE(map.hasHashTable());
  EXPECT_EQ(nullptr, map.getStartPosition());
  EXPECT_EQ(nullptr, map.findNode("x"));
  EXPECT_EQ(0, map.removeKey("x"));
  EXPECT_FALSE(map.hasHashTable());
  EXPECT_EQ(0, map.getBlockCount());
  EXPECT_TRUE(map.begin() == map.end());

  // The constructor's hint goes through the prime table: 100 becomes 103, and 300 below becomes
  // 331.
  Map<int, int> hinted(100);
  EXPECT_EQ(103u, hinted.getHashTableSize());
  hinted.initHashTable(300);  // still before the first insertion
  EXPECT_EQ(331u, hinted.getHashTableSize());
  // The first insertion creates the buckets and thereby fixes the size against later initHashTable
  // calls.
  hinted[1] = 1;
  hinted.initHashTable(17);  // buckets exist: reported, nothing changes
  EXPECT_EQ(331u, hinted.getHashTableSize());
}

// The hash starts at 0 and takes each byte as hash * 33 + byte, modulo 2^32. For "ab" this is 97 *
// 33 + 98 = 3299.
TEST(MapTest, StringHashes) {
  EXPECT_EQ(0u, SAL::hashKey(aString()));
  EXPECT_EQ(0u, SAL::hashKeyNoCase(aString("")));
  EXPECT_EQ(uint32_t('a') * 33u + uint32_t('b'), SAL::hashKey(aString("ab")));
  // Bytes are taken as signed: 0xFF adds 0xFFFFFFFF.
  EXPECT_EQ(0xFFFFFFFFu, SAL::hashKey(aString("\xff")));
  // The literal is split because a hex escape takes every hex digit that follows, and 'A' is one.
  // The sum wraps to -33 + 65 = 32.
  EXPECT_EQ((0xFFFFFFFFu * 33u) + uint32_t('A'), SAL::hashKey(aString("\xff" "A")));
  // The case-insensitive hash equals the plain hash of the lower-case text, so spellings that
  // differ only in case meet in one bucket.
  EXPECT_EQ(SAL::hashKey(aString("content-type")), SAL::hashKeyNoCase(aString("Content-TYPE")));
  EXPECT_NE(SAL::hashKey(aString("Content-Type")), SAL::hashKey(aString("content-type")));
  // Embedded zero bytes count.
  EXPECT_NE(SAL::hashKey(aString("a\0b", 3)), SAL::hashKey(aString("a")));
  // C text and aString must hash alike, or a lookup by literal would search a different bucket
  // from the one the key was stored in.
  EXPECT_EQ(SAL::hashKey("abc"), SAL::hashKey(aString("abc")));
  EXPECT_EQ(0u, SAL::hashKey(static_cast<const char*>(nullptr)));

  // Against the byte-by-byte definition, for every length up to 40 and bytes
  // of both signs.
  std::string text;
  // The text grows by one byte at the end of each pass, so at the top of the loop its length is
  // len and the first pass checks the empty string.
  for (int len = 0; len <= 40; ++len) {
    uint32_t exact = 0, noCase = 0;
    for (char c : text) {
      exact = exact * 33u + uint32_t(int32_t(static_cast<signed char>(c)));
      // Only A to Z are folded; high bytes go into the hash unchanged.
      const char lower = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
      noCase = noCase * 33u + uint32_t(int32_t(static_cast<signed char>(lower)));
    }
    // The length is passed explicitly because the generated text gets a zero byte when len is 19
    // (19 * 37 + 65 = 768), and a C-string constructor would stop there.
    const aString key(text.data(), int(text.size()));
    ASSERT_EQ(exact, SAL::hashKey(key)) << len;
    ASSERT_EQ(noCase, SAL::hashKeyNoCase(key)) << len;
    text.push_back(char(len * 37 + 'A'));  // walks through letters, digits and high bytes
  }
}

// Growth is decided before a new key is linked, by the integer quotient of count and buckets. With
// 67 keys 67 / 17 is 3 and nothing happens; with 68 it is 4, so the 69th key triggers the rehash.
TEST(MapTest, DefaultMapRehashesOnThe69thKey) {
  Map<aString, int> map;
  for (int i = 0; i < 68; ++i) map[keyOf(i)] = i;
  EXPECT_EQ(68u, map.getCount());
  EXPECT_EQ(17u, map.getHashTableSize());
  EXPECT_EQ(4u, map.getLoad());

  map[keyOf(68)] = 68;
  // 211 is the table prime for 204, which is three times the 68 keys present; likewise 3 * 844 =
  // 2532 leads to 2591 below.
  EXPECT_EQ(211u, map.getHashTableSize());
  EXPECT_EQ(69u, map.getCount());

  // Every key is still found with its value and visited exactly once.
  std::multiset<int> seen;
  // A multiset keeps duplicates, so a node linked into two chains by the rehash would show as a
  // count of 2 instead of vanishing.
  for (auto* pos = map.getStartPosition(); pos; pos = map.getNext(pos)) {
    seen.insert(pos->value);
    // Each node stores the full hash of its key, not the bucket index, so the value stays right
    // when the bucket count changes.
    EXPECT_EQ(SAL::hashKey(pos->key), pos->hash);
  }
  ASSERT_EQ(69u, seen.size());
  for (int i = 0; i < 69; ++i) {
    EXPECT_EQ(1u, seen.count(i));
    auto* node = map.findNode(keyOf(i));
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(i, node->value);
  }

  // The next growth comes with the 845th key (844 / 211 = 4), to 2591.
  for (int i = 69; i < 844; ++i) map[keyOf(i)] = i;
  // The 844th key still saw 843 / 211 = 3, so the table has not grown yet.
  EXPECT_EQ(211u, map.getHashTableSize());
  map[keyOf(844)] = 844;
  EXPECT_EQ(2591u, map.getHashTableSize());
  for (int i = 0; i <= 844; ++i) ASSERT_EQ(i, map.get(keyOf(i)));
}

// Subscript and setAt both find or create the entry; they differ in that setAt also stores a value
// and returns the node. The lookups at the end must report absence without adding the key.
TEST(MapTest, SubscriptInsertsOnlyAbsentKeys) {
  Map<int, aString> map;
  aString& slot = map[7];
  EXPECT_TRUE(slot.isEmpty());
  EXPECT_EQ(1u, map.getCount());
  slot = "seven";
  EXPECT_EQ(aString("seven"), map[7]);
  EXPECT_EQ(1u, map.getCount());

  auto* pos = map.setAt(8, "eight");
  ASSERT_NE(nullptr, pos);
  EXPECT_EQ(8, pos->key);
  // Setting an existing key replaces the value inside the same node, so positions held by a caller
  // stay valid.
  EXPECT_EQ(pos, map.setAt(8, "EIGHT"));
  EXPECT_EQ(aString("EIGHT"), map.get(8));
  EXPECT_EQ(2u, map.getCount());

  aString out;
  EXPECT_TRUE(map.lookup(7, out));
  EXPECT_EQ(aString("seven"), out);
  EXPECT_FALSE(map.lookup(9, out));
  EXPECT_TRUE(map.contains(8));
  EXPECT_FALSE(map.contains(9));
  EXPECT_EQ(8, map.find(8)->key);
  EXPECT_TRUE(map.find(9) == map.end());
}

TEST(MapTest, CaseInsensitiveAndExactStringKeys) {
  NoCaseMap<int> noCase;
  noCase["Content-Type"] = 1;
  noCase["content-type"] = 2;
  // Reaches the entry created by the first spelling: the value goes from 1 to 2 and then to 12.
  noCase[aString("CONTENT-TYPE")] += 10;
  EXPECT_EQ(1u, noCase.getCount());
  auto* node = noCase.findNode("cOnTeNt-TyPe");
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(12, node->value);
  EXPECT_EQ(aString("Content-Type"), node->key);  // the first spelling stays
  // One character fewer or more must miss, so the comparison covers the whole length and not just
  // a common prefix.
  EXPECT_EQ(nullptr, noCase.findNode("Content-Typ"));
  EXPECT_EQ(nullptr, noCase.findNode("Content-Types"));
  EXPECT_EQ(1, noCase.removeKey("CONTENT-type"));
  EXPECT_EQ(0u, noCase.getCount());

  Map<aString, int> exact;
  exact["Content-Type"] = 1;
  exact["content-type"] = 2;
  EXPECT_EQ(2u, exact.getCount());
  EXPECT_EQ(1, exact.get("Content-Type"));
  EXPECT_EQ(2, exact.get("content-type"));
  EXPECT_EQ(nullptr, exact.findNode("CONTENT-TYPE"));

  // The empty string is a valid key and hashes to 0.
  exact[""] = 5;
  auto* empty = exact.findNode(aString());
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(0u, empty->hash);
  EXPECT_EQ(5, empty->value);
  // Keys with embedded zero bytes are distinct from their prefix.
  exact[aString("a\0b", 3)] = 6;
  exact["a"] = 7;
  EXPECT_EQ(6, exact.get(aString("a\0b", 3)));
  EXPECT_EQ(7, exact.get("a"));
}

// Nodes come in blocks of 8 and return to a free list in the map, not to the heap. The block count
// therefore shows whether a step allocated.
TEST(MapTest, RemovalReusesNodesAndRemoveAllKeepsBuckets) {
  Map<int, int> map;
  EXPECT_EQ(0, map.removeKey(1));
  for (int i = 0; i < 100; ++i) map[i] = i;
  EXPECT_EQ(211u, map.getHashTableSize());
  const int blocks = map.getBlockCount();
  EXPECT_EQ(13, blocks);  // ceil(100 / 8)

  // Kept only to compare addresses after the removal; the node behind it is no longer an entry.
  auto* removed = map.findNode(42);
  EXPECT_EQ(1, map.removeKey(42));
  EXPECT_EQ(0, map.remove(42));
  EXPECT_EQ(99u, map.getCount());
  // 13 blocks hold 104 nodes, so four unused ones were available as well. Getting the removed one
  // back shows that the free list is last in, first out.
  EXPECT_EQ(removed, map.setAt(1000, 1));  // the freed node is taken first
  EXPECT_EQ(blocks, map.getBlockCount());

  EXPECT_EQ(0, map.removeNode(nullptr));
  // Drops the entries but keeps both the 211 buckets and the 13 blocks, which is what lets the
  // refill run without allocation or rehash.
  map.removeAll();
  EXPECT_EQ(0u, map.getCount());
  EXPECT_EQ(211u, map.getHashTableSize());
  EXPECT_TRUE(map.hasHashTable());
  EXPECT_EQ(nullptr, map.getStartPosition());
  EXPECT_EQ(blocks, map.getBlockCount());
  for (int i = 0; i < 100; ++i) map[i] = i;  // refilling allocates nothing
  EXPECT_EQ(blocks, map.getBlockCount());
  EXPECT_EQ(211u, map.getHashTableSize());
}

// Buckets are visited in rising index order, and a new node goes to the head of its chain. That
// gives 35, 18, 1 from bucket 1 before 3 from bucket 3, though 3 was inserted first.
TEST(MapTest, IterationOrderIsBucketOrderNewestFirst) {
  Map<int, int> map;
  // 1, 18 and 35 share bucket 1 of 17; 3 is alone in bucket 3.
  map[3] = 0;
  map[1] = 0;
  map[18] = 0;
  map[35] = 0;
  std::vector<int> keys;
  for (auto& node : map) keys.push_back(node.key);
  EXPECT_EQ((std::vector<int>{35, 18, 1, 3}), keys);

  // Key 3 sits in the last occupied bucket, so the search for a next node runs through the empty
  // buckets behind it and ends with null.
  auto* last = map.findNode(3);
  EXPECT_EQ(nullptr, map.getNext(last));
  EXPECT_EQ(nullptr, map.getNext(nullptr));  // reported

  // Negative integer keys hash to their own bit pattern.
  Map<int, int> negative;
  negative[-1] = 1;
  EXPECT_EQ(0xFFFFFFFFu, negative.findNode(-1)->hash);
  int dummy = 0;
  Map<int*, int> pointers;
  pointers[&dummy] = 3;
  EXPECT_EQ(3, pointers.get(&dummy));
}

// Two ways to remove during a walk: removeAt, which advances the position itself, and fetching the
// next position before removeNode. Both rely on removal never rehashing or moving other nodes.
TEST(MapTest, RemovalWhileIterating) {
  NoCaseMap<aString> map;
  for (int i = 0; i < 150; ++i) map[keyOf(i)] = keyOf(i);

  // removeAt moves the position first, then removes: every entry once.
  std::set<std::string> visited;
  auto* pos = map.getStartPosition();
  while (pos) {
    // Stores a copy of the key text, since the node may be removed a line later. The keys are
    // distinct, so the set grows by one on every visit.
    visited.insert(pos->key.c_str());
    if (visited.size() % 3 == 0) {
      // pos already names the following node after this call; another getNext here would skip an
      // entry. Removing at sizes 3, 6 and so on to 150 takes 50 nodes and leaves 100.
      EXPECT_EQ(1, map.removeAt(pos));
    } else {
      pos = map.getNext(pos);
    }
  }
  EXPECT_EQ(150u, visited.size());
  EXPECT_EQ(100u, map.getCount());

  // Taking the next position before removing the current node works too.
  for (auto* p = map.getStartPosition(); p;) {
    auto* next = map.getNext(p);
    map.removeNode(p);
    p = next;
  }
  EXPECT_EQ(0u, map.getCount());

  for (int i = 0; i < 20; ++i) map[keyOf(i)] = "v";
  int removed = 0;
  // The loop header has no step because removeAt moves p; each call adds 1 to the sum.
  for (auto* p = map.getStartPosition(); p;) removed += map.removeAt(p);
  EXPECT_EQ(20, removed);
  EXPECT_EQ(0u, map.getCount());
  // removeAt changes the position it is given, so the null has to be a variable of the node
  // pointer type.
  auto* none = static_cast<NoCaseMap<aString>::Node*>(nullptr);
  EXPECT_EQ(0, map.removeAt(none));  // reported
}

// Assignment replaces the entries and adopts the source's bucket count in both directions, 17 to
// 211 and back to 17. The copies hold nodes of their own with the same keys, values and hashes.
TEST(MapTest, AssignmentAndCopy) {
  Map<aString, aString> big;
  for (int i = 0; i < 100; ++i) big[keyOf(i)] = keyOf(i * 2);
  ASSERT_EQ(211u, big.getHashTableSize());

  Map<aString, aString> small;
  small["old"] = "gone";
  small = big;
  EXPECT_EQ(211u, small.getHashTableSize());
  EXPECT_EQ(100u, small.getCount());
  EXPECT_EQ(nullptr, small.findNode("old"));
  for (auto* pos = big.getStartPosition(); pos; pos = big.getNext(pos)) {
    auto* copy = small.findNode(pos->key);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(pos->value, copy->value);
    EXPECT_EQ(pos->hash, copy->hash);
  }

  // Assigning a small map to a big one takes the small bucket count.
  Map<aString, aString> one;
  one["a"] = "b";
  small = one;
  EXPECT_EQ(17u, small.getHashTableSize());
  EXPECT_EQ(1u, small.getCount());

  // Self-assignment leaves the map as it was.
  Map<aString, aString>& alias = big;
  big = alias;
  EXPECT_EQ(100u, big.getCount());

  const Map<aString, aString> copy(big);
  EXPECT_EQ(211u, copy.getHashTableSize());
  EXPECT_EQ(8, copy.getBlockSize());
  EXPECT_EQ(100u, copy.getCount());
  // Values were stored as twice the key number, so key-7 must hold key-14; a copy that mixed up
  // keys and values would fail here.
  EXPECT_EQ(keyOf(14), copy.get(keyOf(7)));

  // A copy of a case-insensitive map keeps its kind.
  NoCaseMap<int> params;
  params["Nonce"] = 1;
  NoCaseMap<int> params2;
  params2 = params;
  EXPECT_NE(nullptr, params2.findNode("nonce"));
}

// Swap exchanges buckets and sizes along with the entries: the member ends in the state of a new
// map, with 17 reported and nothing allocated.
TEST(MapTest, SwapAndCollections) {
  Map<aString, int> member;
  for (int i = 0; i < 80; ++i) member[keyOf(i)] = i;
  Map<aString, int> local;
  member.swap(local);
  EXPECT_EQ(0u, member.getCount());
  EXPECT_FALSE(member.hasHashTable());
  EXPECT_EQ(17u, member.getHashTableSize());
  EXPECT_EQ(80u, local.getCount());
  EXPECT_EQ(211u, local.getHashTableSize());
  EXPECT_EQ(79, local.get(keyOf(79)));

  SAL::Array<int> values;
  // A leftover element, to show that getValues replaces the array's content; if it appended, every
  // index below would be off by one.
  values.add(-1);
  EXPECT_EQ(80, local.getValues(values));
  SAL::Array<aString> keys;
  keys.add("stale");
  EXPECT_EQ(80, local.getKeys(keys));
  int i = 0;
  // The arrays are filled in iteration order, so index i of keys and values belongs to the same
  // node.
  for (auto* pos = local.getStartPosition(); pos; pos = local.getNext(pos), ++i) {
    EXPECT_EQ(pos->value, values[i]);
    EXPECT_EQ(pos->key, keys[i]);
  }
  // An empty map also clears the target array, leaving none of the 80 earlier keys behind.
  EXPECT_EQ(0, member.getKeys(keys));
  EXPECT_EQ(0, keys.size());
}

// A map must survive the array moving its elements to a larger buffer, even with arrays nested in
// its values. Each map carries its own index m as a value so that mixed-up elements would show.
TEST(MapTest, MapsLiveInArrays) {
  static_assert(SAL::IsRelocatableV<Map<aString, aString>>);
  static_assert(SAL::IsRelocatableV<NoCaseMap<SAL::Array<aString>>>);
  SAL::Array<NoCaseMap<SAL::Array<aString>>> maps;
  for (int m = 0; m < 40; ++m) {  // grows the array several times
    NoCaseMap<SAL::Array<aString>> map;
    for (int i = 0; i < 10; ++i) map[keyOf(i)].add(keyOf(m));
    ASSERT_GE(maps.add(map), 0);
  }
  for (int m = 0; m < 40; ++m) {
    ASSERT_EQ(10u, maps[m].getCount());
    auto* node = maps[m].findNode("KEY-3");
    ASSERT_NE(nullptr, node);
    ASSERT_EQ(1, node->value.size());
    EXPECT_EQ(keyOf(m), node->value[0]);
    // Adds an eleventh key, which makes the moved map use its own buckets and nodes for writing as
    // well as reading.
    maps[m]["new"].add("x");  // still usable after relocation
  }
  // Removing five at the front shifts the other 35 maps down; the new first one must still have
  // its 10 keys plus "new".
  maps.removeAt(0, 5);
  EXPECT_EQ(35, maps.size());
  EXPECT_EQ(11u, maps[0].getCount());
}
