// SAL::List: node pool, linking at both ends, removal while walking, search,
// copies and swaps.
#include "SAL/Containers/List.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "support/LogCapture.h"

namespace {

using testsupport::AssertCapture;

using IntList = SAL::List<int>;

// getNext answers the element at pos and moves pos on, to null after the tail. The size check
// catches a stored count that no longer agrees with the links.
std::vector<int> forward(const IntList& l) {
  std::vector<int> v;
  IntList::Position pos = l.getHeadPosition();
  while (pos) v.push_back(l.getNext(pos));
  EXPECT_EQ(int(v.size()), l.size());
  return v;
}

// Walks the links the other way. Comparing both directions shows up a node that was linked or
// unlinked on one side only.
std::vector<int> backward(const IntList& l) {
  std::vector<int> v;
  IntList::Position pos = l.getTailPosition();
  while (pos) v.push_back(l.getPrev(pos));
  return v;
}

IntList make(std::initializer_list<int> xs) {
  IntList l;
  for (int x : xs) l.addTail(x);
  return l;
}

TEST(List, NewListIsEmptyWithoutBlocks) {
  IntList l;
  EXPECT_EQ(l.size(), 0);
  EXPECT_EQ(l.getHeadPosition(), nullptr);
  EXPECT_EQ(l.getTailPosition(), nullptr);
  // Blocks are allocated when elements need them, not on construction.
  EXPECT_EQ(l.blockCount(), 0);
  EXPECT_EQ(l.find(3), nullptr);
}

TEST(List, LinksAtBothEndsAndTraversesBothWays) {
  IntList l;
  IntList::Position first = l.addTail(2);
  EXPECT_EQ(l.getHeadPosition(), first);
  EXPECT_EQ(l.getTailPosition(), first);
  l.addTail(3);
  l.addHead(1);
  EXPECT_EQ(forward(l), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(backward(l), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(l.getHead(), 1);
  EXPECT_EQ(l.getTail(), 3);
  // A position names a node, not an index, so adding elements on both sides leaves it at 2.
  EXPECT_EQ(l.getAt(first), 2);

  IntList h;
  h.addHead(5);  // on an empty list it is the tail as well
  EXPECT_EQ(h.getTailPosition(), h.getHeadPosition());

  // insertBefore: null position = head; before the head = new head; middle.
  l.insertBefore(nullptr, 0);
  l.insertBefore(l.getHeadPosition(), -1);
  l.insertBefore(l.getTailPosition(), 9);
  // From 1 2 3, the null position gives 0 1 2 3, the head gives -1 0 1 2 3, and the tail puts 9
  // between 2 and 3, so 3 stays the tail.
  EXPECT_EQ(forward(l), (std::vector<int>{-1, 0, 1, 2, 9, 3}));
  EXPECT_EQ(backward(l), (std::vector<int>{3, 9, 2, 1, 0, -1}));

  int sum = 0;
  for (int x : l) sum += x;
  EXPECT_EQ(sum, 14);
}

TEST(List, NodesComeFromBlocksOfEightAndAreReused) {
  IntList l;
  for (int i = 0; i < 8; ++i) l.addTail(i);
  EXPECT_EQ(l.blockCount(), 1);
  // Within a block nodes are handed out in ascending address order.
  EXPECT_LT(reinterpret_cast<char*>(l.getHeadPosition()), reinterpret_cast<char*>(l.getTailPosition()));
  // dropHead answers false once the list is empty, which ends the loop. The eight freed nodes then
  // serve the next eight adds without a second block.
  while (l.dropHead()) {
  }
  for (int i = 0; i < 8; ++i) l.addTail(i);
  EXPECT_EQ(l.blockCount(), 1);
  l.addTail(8);  // the ninth
  EXPECT_EQ(l.blockCount(), 2);
  l.removeAt(l.find(4));
  l.addHead(4);
  EXPECT_EQ(l.blockCount(), 2);

  IntList big;
  for (int i = 0; i < 20; ++i) big.addTail(i);
  big.removeAll();
  EXPECT_EQ(big.size(), 0);
  EXPECT_EQ(big.getHeadPosition(), nullptr);
  // Twenty elements need three blocks of eight, and removeAll keeps them. The 24 elements added
  // next fill exactly those nodes, so no fourth block appears.
  EXPECT_EQ(big.blockCount(), 3);
  for (int i = 0; i < 24; ++i) big.addTail(i);
  EXPECT_EQ(big.blockCount(), 3);
}

TEST(List, DropAndRemoveAtTheEnds) {
  IntList l;
  EXPECT_FALSE(l.dropHead());
  EXPECT_FALSE(l.dropTail());
  l.addTail(1);
  EXPECT_TRUE(l.dropTail());
  // Removing the only node has to clear both ends, whichever side it is dropped from. A stale
  // pointer would lead the next add to link to a freed node.
  EXPECT_EQ(l.getHeadPosition(), nullptr);
  EXPECT_EQ(l.getTailPosition(), nullptr);
  l.addTail(1);
  EXPECT_TRUE(l.dropHead());
  EXPECT_EQ(l.getTailPosition(), nullptr);

  l = make({1, 2, 3, 4});
  EXPECT_EQ(l.removeHead(), 1);
  EXPECT_EQ(l.removeTail(), 4);
  EXPECT_EQ(l.takeAt(l.getHeadPosition()), 2);
  EXPECT_EQ(forward(l), (std::vector<int>{3}));

  // Unlike the drop calls, which answer false, these calls need an element: each reports an
  // assertion and yields a default value, here 0. The two m_pHead reports come from removeHead and
  // getHead, the two m_pTail reports from removeTail and getTail, and the Pos report from takeAt.
  AssertCapture asserts;
  IntList empty;
  EXPECT_EQ(empty.removeHead(), 0);
  EXPECT_EQ(empty.removeTail(), 0);
  EXPECT_EQ(empty.takeAt(nullptr), 0);
  // The 5 must not leak into later results: getTail still reads 0 afterwards and the size stays 0.
  empty.getHead() = 5;  // a scratch element, not a crash
  EXPECT_EQ(empty.getTail(), 0);
  EXPECT_EQ(asserts.count("m_pHead"), 2);
  EXPECT_EQ(asserts.count("m_pTail"), 2);
  EXPECT_EQ(asserts.count("Pos"), 1);
  EXPECT_EQ(empty.size(), 0);
}

TEST(List, RemoveAtAndRemovalWhileWalking) {
  IntList l = make({1, 2, 3, 4, 5});
  EXPECT_FALSE(l.removeAt(static_cast<IntList::Position>(nullptr)));
  EXPECT_TRUE(l.removeAt(l.getTailPosition()));  // the tail moves back
  EXPECT_EQ(l.getTail(), 4);

  // The position variable moves to the following node.
  IntList::Position pos = l.getHeadPosition();
  // Since removeAt already moves pos on, only the other branch calls getNext; doing both would
  // skip an element. Over 1 2 3 4 the walk keeps 1, removes 2 and lands on 3, keeps 3, then
  // removes 4 and ends with null.
  while (pos) {
    if (l.getAt(pos) % 2 == 0)
      l.removeAt(pos);
    else
      l.getNext(pos);
  }
  EXPECT_EQ(forward(l), (std::vector<int>{1, 3}));
  EXPECT_EQ(backward(l), (std::vector<int>{3, 1}));
  pos = l.getTailPosition();
  EXPECT_TRUE(l.removeAt(pos));
  EXPECT_EQ(pos, nullptr);  // null after the tail

  IntList one = make({7});
  EXPECT_TRUE(one.removeAt(one.getHeadPosition()));
  EXPECT_EQ(one.size(), 0);
  EXPECT_EQ(one.getHeadPosition(), nullptr);
  EXPECT_EQ(one.getTailPosition(), nullptr);
}

TEST(List, MoveToHead) {
  IntList l = make({1, 2, 3, 4});
  EXPECT_FALSE(l.moveToHead(nullptr));
  // The head is already in place, so this succeeds and changes nothing.
  EXPECT_TRUE(l.moveToHead(l.getHeadPosition()));
  EXPECT_EQ(forward(l), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(l.moveToHead(l.getTailPosition()));
  EXPECT_EQ(forward(l), (std::vector<int>{4, 1, 2, 3}));
  EXPECT_EQ(backward(l), (std::vector<int>{3, 2, 1, 4}));
  // Moving a middle node must join its neighbours in both directions: 1 leaves 4 1 2 3, so 4 and 2
  // become adjacent before 1 goes in front.
  EXPECT_TRUE(l.moveToHead(l.find(1)));
  EXPECT_EQ(forward(l), (std::vector<int>{1, 4, 2, 3}));
  EXPECT_EQ(backward(l), (std::vector<int>{3, 2, 4, 1}));
}

TEST(List, FindAndSortedInsertion) {
  IntList l = make({1, 2, 3, 2});
  IntList::Position first = l.find(2);
  EXPECT_EQ(first, l.getHeadPosition()->m_pNext);  // the one nearer the head
  // The second argument is where the search starts, so passing the node after a hit resumes it:
  // from 3 onwards the next 2 is the tail.
  EXPECT_EQ(l.find(2, first->m_pNext), l.getTailPosition());
  EXPECT_EQ(l.find(9), nullptr);
  {
    AssertCapture asserts;
    // An explicit null start is reported and finds nothing, although 1 is in the list. Code that
    // resumes a search must check for a following node first.
    EXPECT_EQ(l.find(1, nullptr), nullptr);
    EXPECT_EQ(asserts.count("Pos"), 1);
  }

  // Equal keys keep their arrival order.
  using Pair = std::pair<int, int>;
  SAL::List<Pair> s;
  auto byKey = [](const Pair& a, const Pair& b) { return a.first < b.first; };
  // The second number records the arrival order and the comparator ignores it. So {5, 2} has to
  // land behind {5, 0}, and {1, 5}, the last to arrive, goes between {1, 1} and {3, 3}.
  for (Pair p : {Pair{5, 0}, Pair{1, 1}, Pair{5, 2}, Pair{3, 3}, Pair{9, 4}, Pair{1, 5}}) s.insertSorted(p, byKey);
  std::vector<Pair> got;
  for (const Pair& p : s) got.push_back(p);
  EXPECT_EQ(got, (std::vector<Pair>{{1, 1}, {1, 5}, {3, 3}, {5, 0}, {5, 2}, {9, 4}}));
}

TEST(List, StringsAssignmentAndSwap) {
  SAL::List<SAL::aString> src;
  for (const char* t : {"one", "two", "three"}) src.addTail(SAL::aString(t));
  SAL::List<SAL::aString> dst;
  // Nine elements take two blocks, so the assignment of three shows whether the target's blocks
  // survive.
  for (int i = 0; i < 9; ++i) dst.addTail(SAL::aString("old"));
  dst = src;
  ASSERT_EQ(dst.size(), 3);
  EXPECT_EQ(dst.blockCount(), 2);  // keeps its blocks
  EXPECT_TRUE(dst.getHead() == "one");
  EXPECT_TRUE(dst.getTail() == "three");
  // Clearing the target before copying would lose the elements here, as source and target are the
  // same list.
  dst = dst;  // harmless
  EXPECT_EQ(dst.size(), 3);

  SAL::List<SAL::aString> copy(dst);
  // The source grows during the copy, so the walk must stop after the three elements present at
  // the start; following the links to null would never end.
  copy.addTail(copy);
  EXPECT_EQ(copy.size(), 6);
  EXPECT_TRUE(copy.getTail() == "three");

  SAL::List<SAL::aString> other;
  other.addTail(SAL::aString("x"));
  other.swap(copy);
  EXPECT_EQ(other.size(), 6);
  EXPECT_EQ(copy.size(), 1);
  // The blocks change hands with the elements, so this list now has the single block that held
  // "x".
  EXPECT_EQ(copy.blockCount(), 1);
  EXPECT_TRUE(copy.getHead() == "x");
  EXPECT_EQ(other.find(SAL::aString("two")), other.getHeadPosition()->m_pNext);

  SAL::List<SAL::aString> moved(std::move(other));
  EXPECT_EQ(moved.size(), 6);
  EXPECT_EQ(other.size(), 0);
}

TEST(List, SmartPointerElementsDropTheirReferences) {
  struct Obj : virtual RefCounter {};
  SAL::SmartPtr<Obj> obj;
  obj.attach(new Obj);
  {
    SAL::List<SAL::SmartPtr<Obj>> l;
    for (int i = 0; i < 10; ++i) l.addTail(obj);
    EXPECT_EQ(obj->getRefCount(), 11);
    l.dropHead();
    l.removeAt(l.getTailPosition());
    // The two removed nodes return to the pool, but their elements must be destroyed at once, or
    // the count would stay at 11 while the blocks live.
    EXPECT_EQ(obj->getRefCount(), 9);
    SAL::SmartPtr<Obj> taken = l.removeHead();
    // The list gave up one reference and taken holds one instead, so the total does not change.
    EXPECT_EQ(obj->getRefCount(), 9);
    l.removeAll();
    // Only obj and taken are left.
    EXPECT_EQ(obj->getRefCount(), 2);
    // Leaves one element for the list's destructor to release. With taken gone as well, obj is the
    // sole holder after the scope.
    l.addTail(obj);
  }
  EXPECT_EQ(obj->getRefCount(), 1);
}

}  // namespace
