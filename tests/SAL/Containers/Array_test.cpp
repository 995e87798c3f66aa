// SAL::Array: growth policy, element lifetimes, insertion, removal, search,
// copies and sorting.
#include "SAL/Containers/Array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "SAL/Containers/List.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "support/LogCapture.h"

// The failure tests ask for impossible sizes; the allocator must answer null.
// The container tests share one program, whose sanitizer options
// (allocator_may_return_null=1) are set once, in Heap_test.cpp.

namespace {

using testsupport::AssertCapture;

// Has exactly N bytes and no padding, so a test can choose the element size behind a capacity
// calculation.
template <int N>
struct Bytes {
  char b[N];
};

// An element that counts its lives and owns heap memory (a leak or a double
// destruction shows under ASan), relocatable by opt-in.
struct Tracked {
  // The mark allows an array to move elements to a new buffer as raw bytes, without a copy and a
  // destruction for each.
  SAL_RELOCATABLE(Tracked)
  static int live;
  int* value;
  Tracked() : value(new int(-1)) { ++live; }
  explicit Tracked(int v) : value(new int(v)) { ++live; }
  Tracked(const Tracked& o) : value(new int(*o.value)) { ++live; }
  // Writes into the int already owned. Copying the pointer would make two elements delete the same
  // memory; live stays as it is because no object begins or ends.
  Tracked& operator=(const Tracked& o) {
    *value = *o.value;
    return *this;
  }
  ~Tracked() {
    delete value;
    --live;
  }
  bool operator==(const Tracked& o) const { return *value == *o.value; }
  bool operator<(const Tracked& o) const { return *value < *o.value; }
};
int Tracked::live = 0;

// The user-written destructor keeps this type from being trivially copyable, so it needs the
// declaration below to count as relocatable.
struct Opaque {
  ~Opaque() {}
  int x;
};
}  // namespace
SAL_DECLARE_RELOCATABLE(Opaque);
namespace {

struct Derived : Tracked {};  // does not inherit the opt-in

static_assert(SAL::IsRelocatableV<int>);
static_assert(SAL::IsRelocatableV<Tracked>);
static_assert(!SAL::IsRelocatableV<Derived>);
static_assert(SAL::IsRelocatableV<Opaque>);
static_assert(!SAL::IsRelocatableV<std::string>);  // keeps a pointer into itself
// The element type does not matter here: std::string was refused just above, yet an array of it
// can itself be relocated.
static_assert(SAL::IsRelocatableV<SAL::Array<std::string>>);
static_assert(SAL::IsRelocatableV<SAL::List<int>>);
static_assert(SAL::IsRelocatableV<SAL::aString>);
static_assert(SAL::IsRelocatableV<std::pair<SAL::aString, int>>);

std::vector<int> values(const SAL::Array<int>& a) {
  std::vector<int> v;
  for (int x : a) v.push_back(x);
  return v;
}

class ArrayTest : public ::testing::Test {
 protected:
  void SetUp() override { Tracked::live = 0; }
  // Runs after the test body's locals are gone, so any remainder is a missed destruction and a
  // negative count is one too many.
  void TearDown() override { EXPECT_EQ(Tracked::live, 0); }
};

// The automatic step works as follows: at 144 ints an eighth is 18, so 162 ints or 648 bytes are
// needed; rounded up to 704 bytes, that gives the capacity 176 in the first list.
TEST_F(ArrayTest, GrowthFollowsSixtyFourByteBlocks) {
  // Adds elements one by one; answers the capacities seen.
  auto run = [](auto tag, int growBy, int adds) {
    using T = decltype(tag);
    SAL::Array<T> a;
    // Size 0 with a step stores the step and allocates nothing, as the next two checks confirm. A
    // step of 0 selects automatic growth.
    a.setSize(0, growBy);
    EXPECT_EQ(a.capacity(), 0);
    EXPECT_EQ(a.getData(), nullptr);
    std::vector<int> caps;
    for (int i = 0; i < adds; ++i) {
      EXPECT_EQ(a.add(T{}), i);
      // Records a capacity just when it changes, so the list shows each reallocation once.
      if (caps.empty() || caps.back() != a.capacity()) caps.push_back(a.capacity());
    }
    return caps;
  };
  // 4-byte elements: 64 bytes, then one 64-byte block more each time until
  // the step follows an eighth of the size.
  EXPECT_EQ(run(int{}, 0, 369),
            (std::vector<int>{16, 32, 48, 64, 80, 96, 112, 128, 144, 176, 208, 240, 272, 320, 368, 416}));
  // 24-byte elements: capacity 2, then max(3, 2 + 4) = 6 -> 192 bytes = 8,
  // then 8 + 4 = 12 -> 320 bytes = 13.
  EXPECT_EQ(run(Bytes<24>{}, 0, 9), (std::vector<int>{2, 8, 13}));
  // 124-byte elements: 128 bytes (1), then max(2, 1 + 4) = 5 -> 640 bytes = 5,
  // then 9 -> 1152 bytes = 9.
  EXPECT_EQ(run(Bytes<124>{}, 0, 6), (std::vector<int>{1, 5, 9}));
  // A fixed step of 10.
  EXPECT_EQ(run(Bytes<24>{}, 10, 11), (std::vector<int>{10, 21}));
  // The fixed step is rounded up to whole blocks too: 10 ints take 40 bytes, so 64 and capacity
  // 16; then 26 ints take 104, so 128 and capacity 32.
  EXPECT_EQ(run(int{}, 10, 17), (std::vector<int>{16, 32}));
}

TEST_F(ArrayTest, AutomaticStepIsAnEighthOfTheSizeUpTo1024) {
  // Three regions of the rule: 1000 / 8 = 125 is used as it is, 10000 / 8 = 1250 is cut to 1024,
  // and 16 / 8 = 2 is raised to 4.
  for (auto [size, step] : {std::pair{1000, 125}, std::pair{10000, 1024}, std::pair{16, 4}}) {
    // Each element fills one 64-byte block, so rounding adds nothing and the capacity shows the
    // bare step.
    SAL::Array<Bytes<64>> a;
    ASSERT_TRUE(a.setSize(size));
    EXPECT_EQ(a.capacity(), size);
    a.add(Bytes<64>{});
    EXPECT_EQ(a.capacity(), size + step) << size;
  }
}

TEST_F(ArrayTest, SetSizeConstructsAndDestroysExactly) {
  SAL::Array<Tracked> a;
  ASSERT_TRUE(a.setSize(10));
  EXPECT_EQ(Tracked::live, 10);
  EXPECT_EQ(*a[9].value, -1);
  const int capacity = a.capacity();
  Tracked* data = a.getData();
  for (int i = 0; i < 10; ++i) *a[i].value = i;

  ASSERT_TRUE(a.setSize(4));  // destroys exactly 4..9, keeps the storage
  EXPECT_EQ(Tracked::live, 4);
  EXPECT_EQ(a.capacity(), capacity);
  EXPECT_EQ(*a[3].value, 3);

  ASSERT_TRUE(a.setSize(capacity));  // grows within the capacity: no move
  EXPECT_EQ(a.getData(), data);
  // Slot 4 held 4 before the shrink. Reading -1 proves it was constructed anew and not merely
  // uncovered.
  EXPECT_EQ(*a[4].value, -1);
  EXPECT_EQ(Tracked::live, capacity);

  // Unlike the shrink to 4, size 0 gives the storage back.
  ASSERT_TRUE(a.setSize(0, 7));  // frees even with a step set
  EXPECT_EQ(a.getData(), nullptr);
  EXPECT_EQ(a.capacity(), 0);
  EXPECT_EQ(a.getGrowBy(), 7);
  EXPECT_EQ(Tracked::live, 0);

  SAL::Array<int> ints;
  ints.setSize(5);  // scalars come zeroed
  EXPECT_EQ(values(ints), (std::vector<int>{0, 0, 0, 0, 0}));
  AssertCapture asserts;
  EXPECT_FALSE(ints.setSize(-1));
  EXPECT_EQ(ints.size(), 5);
}

TEST_F(ArrayTest, InsertAtShiftsFillsAndAppends) {
  SAL::Array<Tracked> a;
  for (int i = 0; i < 3; ++i) a.add(Tracked(i));
  EXPECT_EQ(a.insertAt(3, Tracked(3)), 3);  // at the size: appends
  // The size is 4, so indexes 4 and 5 receive default elements, the new one lands at 6 and the
  // size becomes 7.
  EXPECT_EQ(a.insertAt(6, Tracked(6)), 6);  // beyond: fills the gap
  ASSERT_EQ(a.size(), 7);
  EXPECT_EQ(*a[4].value, -1);
  EXPECT_EQ(*a[5].value, -1);
  EXPECT_EQ(Tracked::live, 7);

  SAL::Array<int> full;
  // Sixteen ints fill the first 64-byte block exactly, so the next insertion must reallocate.
  full.setSize(16);
  ASSERT_EQ(full.capacity(), 16);
  for (int i = 0; i < 16; ++i) full[i] = i;
  EXPECT_EQ(full.insertAt(0, 100), 0);  // grows first, shifts every element
  EXPECT_EQ(full.size(), 17);
  EXPECT_EQ(full.capacity(), 32);
  EXPECT_EQ(full[0], 100);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(full[i + 1], i);

  AssertCapture asserts;
  // A negative index is reported and answered with -1, and the array keeps its size.
  EXPECT_EQ(full.insertAt(-1, 5), -1);
  EXPECT_EQ(asserts.count("nIndex >= 0"), 1);
  EXPECT_EQ(full.size(), 17);
}

TEST_F(ArrayTest, AddAndInsertOfOwnElementSurviveGrowth) {
  SAL::Array<Tracked> a;
  a.setSize(2);
  *a[0].value = 10;
  *a[1].value = 11;
  // The spare room is used up first; otherwise the next add would not reallocate and the case
  // would go untested.
  const int capacity = a.capacity();
  while (a.size() < capacity) a.add(a[0]);
  a.add(a[1]);  // full: the buffer moves while the source lives in it
  EXPECT_EQ(*a[a.size() - 1].value, 11);

  // The source shifts with the insertion.
  a.insertAt(0, a[1]);
  // Before the call the array began 10, 11; afterwards it begins 11, 10, 11. Reading the source's
  // old slot after the shift would have given 10.
  EXPECT_EQ(*a[0].value, 11);
  EXPECT_EQ(*a[2].value, 11);
  // a[1] is 10 by now. The source must also survive an insertion that first fills a gap of two
  // default elements.
  a.insertAt(a.size() + 2, a[1]);
  EXPECT_EQ(*a[a.size() - 1].value, 10);
}

TEST_F(ArrayTest, RemoveAtMovesTheTailDown) {
  SAL::Array<Tracked> a;
  for (int i = 0; i < 5; ++i) a.add(Tracked(i));
  EXPECT_TRUE(a.removeAt(4));  // the last: nothing moves
  // Leaves 0 and 3 from 0, 1, 2, 3: the tail moves down over the removed pair.
  EXPECT_TRUE(a.removeAt(1, 2));
  ASSERT_EQ(a.size(), 2);
  EXPECT_EQ(*a[0].value, 0);
  EXPECT_EQ(*a[1].value, 3);
  EXPECT_EQ(Tracked::live, 2);

  AssertCapture asserts;
  // With two elements left, 1 + 2 and 2 + 1 both exceed the size. The negative index and negative
  // count are refused under the same assertion.
  EXPECT_FALSE(a.removeAt(1, 2));
  EXPECT_FALSE(a.removeAt(2));
  EXPECT_FALSE(a.removeAt(-1));
  EXPECT_FALSE(a.removeAt(0, -1));
  EXPECT_EQ(asserts.count("(nIndex+nSize)<=m_nSize"), 4);
  EXPECT_EQ(a.size(), 2);
  // Removing nothing at the end is valid, since 2 + 0 does not exceed 2.
  EXPECT_TRUE(a.removeAt(2, 0));
}

TEST_F(ArrayTest, FindRemoveAndContains) {
  SAL::Array<int> a;
  for (int x : {5, 7, 5, 9}) a.add(x);
  EXPECT_EQ(a.find(5), 0);
  EXPECT_EQ(a.find(5, 1), 2);
  EXPECT_EQ(a.find(4), -1);
  // A start equal to the size is allowed and simply finds nothing.
  EXPECT_EQ(a.find(9, 4), -1);
  EXPECT_TRUE(a.contains(9));
  EXPECT_EQ(a.findIf([](int x) { return x > 6; }), 1);
  EXPECT_TRUE(a.remove(5));  // only the first
  EXPECT_EQ(values(a), (std::vector<int>{7, 5, 9}));
  EXPECT_FALSE(a.remove(4));

  AssertCapture asserts;
  EXPECT_EQ(a.find(7, -1), -1);
  // One element has been removed, so the size is 3 and a start of 4 is out of range. The result is
  // -1 as for a missing value; the assertion is what tells the two apart.
  EXPECT_EQ(a.find(7, 4), -1);
  EXPECT_EQ(asserts.count("nIndex>=0 && nIndex<=size()"), 2);
  SAL::Array<int> empty;
  EXPECT_EQ(empty.find(1), -1);
}

TEST_F(ArrayTest, FindNoCaseOnStrings) {
  SAL::Array<SAL::aString> names;
  names.add(SAL::aString("Via"));
  names.add(SAL::aString("Content-Type"));
  names.add(SAL::aString("content-type"));
  // The first match in array order wins, even though a later element differs from it just in case.
  EXPECT_EQ(names.findNoCase("CONTENT-TYPE"), 1);
  EXPECT_EQ(names.findNoCase(SAL::aString("via")), 0);
  EXPECT_EQ(names.findNoCase("To"), -1);
  EXPECT_EQ(names.find(SAL::aString("content-type")), 2);  // case-sensitive
  SAL::Array<SAL::aString> empty;
  EXPECT_EQ(empty.findNoCase("x"), -1);
}

TEST_F(ArrayTest, OutOfRangeIndexTouchesNothingOutside) {
  AssertCapture asserts;
  SAL::Array<int> a;
  a.add(1);
  a[5] = 42;   // goes to a scratch element
  a[-1] = 42;
  const SAL::Array<int>& c = a;
  // Reads 0 although 42 was written out of range twice, so those stray writes do not show up in a
  // later read.
  EXPECT_EQ(c[1], 0);
  EXPECT_EQ(asserts.count("nIndex >= 0 && nIndex<m_nSize"), 3);
  EXPECT_EQ(values(a), (std::vector<int>{1}));

  // Iterators stop at the end and stay there.
  auto it = a.begin();
  ++it;
  ++it;
  EXPECT_EQ(it, a.end());
  // Reading at the end is the fourth report. The second increment added none: it just left the
  // iterator at the end.
  EXPECT_EQ(*it, 0);
  EXPECT_EQ(asserts.count("nIndex >= 0 && nIndex<m_nSize"), 4);
}

TEST_F(ArrayTest, AssignmentAppendAndAssign) {
  SAL::Array<Tracked> src;
  src.setSize(0, 3);
  for (int i = 0; i < 4; ++i) src.add(Tracked(i));
  SAL::Array<Tracked> dst;
  for (int i = 0; i < 9; ++i) dst.add(Tracked(100));
  dst = src;
  EXPECT_EQ(dst.getGrowBy(), 3);  // the step comes along
  EXPECT_TRUE(dst == src);
  // Four elements in each array: the nine old ones of dst were destroyed or reused without a leak.
  EXPECT_EQ(Tracked::live, 8);

  SAL::Array<Tracked> copy(src);
  copy.append(src);
  ASSERT_EQ(copy.size(), 8);
  EXPECT_EQ(*copy[5].value, 1);
  EXPECT_FALSE(copy == src);

  {
    AssertCapture asserts;
    dst = dst;
    EXPECT_EQ(dst.size(), 4);
    // The source is the array that grows, so the append must stop at the original four elements
    // instead of chasing its own end.
    dst.append(dst);  // reported; appends its own elements once
    EXPECT_EQ(asserts.count("this!=&Src"), 2);
    ASSERT_EQ(dst.size(), 8);
    EXPECT_EQ(*dst[7].value, 3);
  }

  const Tracked run[] = {Tracked(7), Tracked(8)};
  dst.assign(run, run + 2);
  ASSERT_EQ(dst.size(), 2);
  EXPECT_EQ(*dst[1].value, 8);
  // An empty range is valid and empties the array, whereas the reversed range below is refused and
  // leaves the contents alone.
  dst.assign(run, run);
  EXPECT_EQ(dst.size(), 0);
  {
    AssertCapture asserts;
    copy.assign(run + 2, run);
    EXPECT_EQ(asserts.count("first <= last"), 1);
    EXPECT_EQ(copy.size(), 8);
  }

  SAL::Array<Tracked> a, b;
  a.add(Tracked(1));
  a.swap(b);
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(*b[0].value, 1);
  EXPECT_TRUE(SAL::Array<Tracked>() == SAL::Array<Tracked>());
}

TEST_F(ArrayTest, SmartPointerElementsKeepCountsRight) {
  struct Obj : virtual RefCounter {};
  SAL::SmartPtr<Obj> obj;
  // attach takes over the reference the new object starts with, so the count is 1 here and each
  // array element adds one.
  obj.attach(new Obj);
  {
    SAL::Array<SAL::SmartPtr<Obj>> a;
    for (int i = 0; i < 40; ++i) a.add(obj);  // several relocations
    // 40 elements and obj itself. Relocation must neither add nor drop a reference, or the total
    // would drift with each growth.
    EXPECT_EQ(obj->getRefCount(), 41);
    a.insertAt(3, obj);
    a.removeAt(0, 10);
    // 41 elements less 10 leave 31, plus obj. The 19 added by setSize(50) are null and count
    // nothing.
    EXPECT_EQ(obj->getRefCount(), 32);
    a.setSize(50);
    EXPECT_TRUE(a[49].isNull());
    a.setSize(5);
    EXPECT_EQ(obj->getRefCount(), 6);
    SAL::Array<SAL::SmartPtr<Obj>> b;
    b = a;
    EXPECT_EQ(obj->getRefCount(), 11);
  }
  EXPECT_EQ(obj->getRefCount(), 1);
}

TEST_F(ArrayTest, NestedArraysAndStrings) {
  SAL::Array<SAL::Array<SAL::aString>> rows;
  for (int r = 0; r < 20; ++r) {
    SAL::Array<SAL::aString> row;
    for (int c = 0; c <= r; ++c) row.add(SAL::aString("cell"));
    rows.add(row);
  }
  rows.removeAt(3);
  // Row r starts with r + 1 cells. With the row of 4 gone, index 5 holds the row of 7, which is
  // copied to the front while it shifts within the same array.
  rows.insertAt(0, rows[5]);
  EXPECT_EQ(rows[0].size(), 7);
  EXPECT_EQ(rows[19].size(), 20);
  EXPECT_TRUE(rows[19][19] == "cell");
}

TEST_F(ArrayTest, SortsLikeTheReferenceOrder) {
  const char* input[] = {"aaa", "Aaa", "Abc", "xXx", "abC", "FFF", "eee"};
  SAL::Array<SAL::aString> s;
  for (const char* t : input) s.add(SAL::aString(t));
  s.sort();
  // Case-sensitive order: capitals come before small letters, so "FFF" precedes "aaa".
  const char* expected[] = {"Aaa", "Abc", "FFF", "aaa", "abC", "eee", "xXx"};
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(s[i] == expected[i]) << i;

  SAL::Array<int> empty;
  empty.sort();
  SAL::Array<int> one;
  one.add(3);
  one.sort();
  EXPECT_EQ(values(one), (std::vector<int>{3}));

  std::mt19937 rng(7);
  std::vector<int> ref;
  SAL::Array<int> a;
  for (int i = 0; i < 2000; ++i) {
    ref.push_back(int(rng() % 100));
    a.add(ref.back());
  }
  a.sort();
  std::sort(ref.begin(), ref.end());
  EXPECT_EQ(values(a), ref);
  a.sort(false);
  std::reverse(ref.begin(), ref.end());
  EXPECT_EQ(values(a), ref);

  // Ordered input (the worst case for a first-element pivot) keeps a shallow stack.
  SAL::Array<int> ordered;
  for (int i = 0; i < 5000; ++i) ordered.add(i);
  ordered.sort(false);
  EXPECT_EQ(ordered[0], 4999);
  // Each last digit occurs 500 times. The checks look at the digit alone, so no order among equal
  // elements is assumed.
  ordered.sort([](int x, int y) { return x % 10 < y % 10; });
  EXPECT_EQ(ordered[0] % 10, 0);
  EXPECT_EQ(ordered[4999] % 10, 9);

  SAL::Array<Tracked> t;
  for (int v : {3, 1, 2}) t.add(Tracked(v));
  t.sort();
  EXPECT_EQ(*t[0].value, 1);
  EXPECT_EQ(*t[2].value, 3);
}

TEST_F(ArrayTest, FailedGrowthLeavesTheArrayUnchanged) {
  AssertCapture asserts;
  SAL::Array<Bytes<1 << 20>> big;  // 1 MiB elements
  // 2^30 elements of 2^20 bytes come to 2^50 bytes, a product that needs 64-bit arithmetic and an
  // allocation meant to fail.
  EXPECT_FALSE(big.setSize(1 << 30));
  EXPECT_EQ(asserts.count("m_pData"), 1);
  EXPECT_EQ(big.size(), 0);
  EXPECT_EQ(big.getData(), nullptr);

  ASSERT_TRUE(big.setSize(1));
  void* data = big.getData();
  // Now a buffer exists, so the failure takes the reallocation path, reported under another name.
  // The old buffer may be given up only once the new one is there, which the unchanged address and
  // size confirm.
  EXPECT_FALSE(big.setSize(1 << 30));
  EXPECT_EQ(asserts.count("pData"), 1);
  EXPECT_EQ(big.size(), 1);
  EXPECT_EQ(big.getData(), data);
}

}  // namespace
