/*
 * Checks a height-balanced tree by driving it through insertions, removals and lookups, then
 * recomputing heights and subtree counts from the raw nodes and comparing them with the stored
 * ones. Structure and order are verified separately: checkTree recurses over the links, while
 * inOrder, names and getAt read the values in sequence. Nodes returned by an insertion serve as
 * handles for later removals, so several tests depend on the addresses of the surviving nodes
 * staying valid. The last tests compare long random runs with a sorted vector, and with nodes that
 * live inside other objects and must outlive their tree.
 */
#include "SAL/Containers/AVLTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

using SAL::HeightBalancedTree;

namespace {

// A timer-like record: ordered by due time only, told apart by its name.
struct Timer {
  // The sole sort key: two timers with the same due time are equal to the tree, whatever their
  // names.
  int64_t due;
  std::string name;
  bool operator<(const Timer& other) const { return due < other.due; }
};

using IntTree = HeightBalancedTree<int>;
using TimerTree = HeightBalancedTree<Timer>;

// Checks heights, counts and the balance of every node; returns the height.
template <class Node>
int checkNode(const Node* node, int& count) {
  // An empty subtree has height 0, so a leaf must store height 1 and count 1.
  if (!node) {
    count = 0;
    return 0;
  }
  int leftCount = 0, rightCount = 0;
  // The children are measured first. Their counts come from the actual walk, so a stale
  // m_nSubtreeCount cannot hide behind another stored one.
  const int hl = checkNode(node->m_pLeft, leftCount);
  const int hr = checkNode(node->m_pRight, rightCount);
  EXPECT_LE(std::abs(hl - hr), 1) << "unbalanced node";
  EXPECT_EQ(1 + std::max(hl, hr), node->m_nHeight);
  count = 1 + leftCount + rightCount;
  EXPECT_EQ(count, node->m_nSubtreeCount);
  return node->m_nHeight;
}

template <class Tree>
void checkTree(const Tree& tree) {
  int count = 0;
  checkNode(tree.getRoot(), count);
  EXPECT_EQ(count, tree.getCount());
}

std::vector<int> inOrder(const IntTree& tree) {
  std::vector<int> values;
  tree.forEach([&](IntTree::Node* node) {
    values.push_back(node->m_Value);
    return true;
  });
  return values;
}

std::vector<std::string> names(const TimerTree& tree) {
  std::vector<std::string> out;
  // Goes through getAt rather than forEach, so the subtree counts that checkNode verifies are also
  // tested as the basis of access by position.
  for (int i = 0; i < tree.getCount(); ++i) out.push_back(tree.getAt(i)->m_Value.name);
  return out;
}

}  // namespace

TEST(AVLTreeTest, EmptyTree) {
  IntTree tree;
  EXPECT_EQ(0, tree.getCount());
  EXPECT_TRUE(tree.isEmpty());
  EXPECT_EQ(nullptr, tree.getAt(0));
  // A missing key gives the element count, which is 0 here. The same rule is tested on filled
  // trees below.
  EXPECT_EQ(0, tree.indexOf(5));
  int calls = 0;
  // forEach answers true when no visitor stopped it, which includes the case of no visits at all.
  EXPECT_TRUE(tree.forEach([&](IntTree::Node*) { return ++calls, true; }));
  EXPECT_EQ(0, calls);
  tree.remove(nullptr);
  tree.destroyAll();
  EXPECT_EQ(0, IntTree::size(nullptr));
}

TEST(AVLTreeTest, RotationsOnInsertion) {
  IntTree ascending;
  // Ascending keys would form a chain of height 7 without rotations. Here 3 lifts 2 to the root, 6
  // lifts 4 to the root, and 7 completes a full tree of height 3.
  for (int v = 1; v <= 7; ++v) ASSERT_NE(nullptr, ascending.insert(v));
  EXPECT_EQ(4, ascending.getRoot()->m_Value);
  EXPECT_EQ(3, ascending.getRoot()->m_nHeight);
  EXPECT_EQ(7, ascending.getRoot()->m_nSubtreeCount);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7}), inOrder(ascending));
  checkTree(ascending);

  // One order for each rotation case: right-right, left-left, left-right and right-left. The last
  // two need a double rotation, and all four must end with 2 above 1 and 3.
  const std::vector<std::vector<int>> orders = {{1, 2, 3}, {3, 2, 1}, {3, 1, 2}, {1, 3, 2}};
  for (const auto& order : orders) {
    IntTree tree;
    for (int v : order) tree.insert(v);
    EXPECT_EQ(2, tree.getRoot()->m_Value);
    EXPECT_EQ(2, tree.getRoot()->m_nHeight);
    checkTree(tree);
  }
}

TEST(AVLTreeTest, EqualKeysNewestFirstAndRemovableByHandle) {
  TimerTree tree;
  auto* a = tree.insert({100, "A"});
  auto* b = tree.insert({100, "B"});
  EXPECT_EQ((std::vector<std::string>{"B", "A"}), names(tree));
  // A stands behind B under the same key, so the node itself must be found among equals; a removal
  // by due time alone could take B.
  tree.remove(a);
  EXPECT_EQ((std::vector<std::string>{"B"}), names(tree));

  TimerTree other;
  a = other.insert({100, "A"});
  b = other.insert({100, "B"});
  other.remove(b);
  EXPECT_EQ((std::vector<std::string>{"A"}), names(other));

  // Many timers due at the same time among others: each removed exactly.
  TimerTree timers;
  std::vector<TimerTree::Node*> handles;
  // Ten timers (i = 0, 4, ... 36) share 500. The others fall due between 10 and 390, so the equal
  // ones form the end of the order.
  for (int i = 0; i < 40; ++i) handles.push_back(timers.insert({i % 4 == 0 ? 500 : i * 10, "t" + std::to_string(i)}));
  checkTree(timers);
  // Those due at 500 come newest first.
  std::vector<std::string> due500;
  for (const auto& n : names(timers))
    if (n == "t0" || (n.size() > 1 && std::stoi(n.substr(1)) % 4 == 0)) due500.push_back(n);
  EXPECT_EQ((std::vector<std::string>{"t36", "t32", "t28", "t24", "t20", "t16", "t12", "t8", "t4", "t0"}), due500);
  // Among the equal keys, 36 is the first, 0 the last, and 8 and 20 lie between, so both ends and
  // the inside of the run are covered.
  for (int i : {8, 0, 36, 20}) {
    timers.remove(handles[i]);
    checkTree(timers);
  }
  auto remaining = names(timers);
  for (int i : {8, 0, 36, 20})
    EXPECT_EQ(remaining.end(), std::find(remaining.begin(), remaining.end(), "t" + std::to_string(i)));
  EXPECT_EQ(36, timers.getCount());
}

TEST(AVLTreeTest, RemovingInnerNodeKeepsOtherHandles) {
  IntTree tree;
  std::vector<IntTree::Node*> handles;
  for (int v = 1; v <= 15; ++v) handles.push_back(tree.insert(v * 10));
  IntTree::Node* root = tree.getRoot();
  // With two children, the root's place must be taken by another node. Moving that node's value
  // into the root and freeing the node would break a handle held by the caller.
  ASSERT_NE(nullptr, root->m_pLeft);
  ASSERT_NE(nullptr, root->m_pRight);
  // Copied out beforehand, because the node may not be read after its removal.
  const int removed = root->m_Value;
  tree.remove(root);
  checkTree(tree);
  std::vector<int> expected;
  for (int v = 1; v <= 15; ++v)
    if (v * 10 != removed) expected.push_back(v * 10);
  EXPECT_EQ(expected, inOrder(tree));
  for (auto* h : handles) {
    // The removed handle is compared as an address and skipped before anything is read through it.
    if (h == root) continue;
    EXPECT_EQ(h, tree.getAt(tree.indexOf(h->m_Value)));
  }
  EXPECT_EQ(150, tree.getAt(tree.getCount() - 1)->m_Value);
  // Ascending insertion leaves 80 at the root. Its sorted position would now be 7, but the answer
  // is 14, the count: indexOf reports absence, not an insertion point.
  EXPECT_EQ(tree.getCount(), tree.indexOf(removed));
}

TEST(AVLTreeTest, ForEachStopsWhenTheVisitorSaysSo) {
  IntTree tree;
  for (int v : {5, 3, 8, 1, 4}) tree.insert(v);
  std::vector<int> seen;
  auto visitor = [](IntTree::Node* node, void* ctx) {
    auto* out = static_cast<std::vector<int>*>(ctx);
    out->push_back(node->m_Value);
    // False after the second value: 1 leaves size 1 and goes on, 3 makes it 2 and stops the walk,
    // so 4, 5 and 8 are not seen.
    return out->size() < 2;
  };
  EXPECT_FALSE(tree.forEach(visitor, &seen));
  EXPECT_EQ((std::vector<int>{1, 3}), seen);
  seen.clear();
  EXPECT_TRUE(tree.traverse([](IntTree::Node* node, void* ctx) {
    static_cast<std::vector<int>*>(ctx)->push_back(node->m_Value);
    return true;
  }, &seen));
  EXPECT_EQ((std::vector<int>{1, 3, 4, 5, 8}), seen);
}

TEST(AVLTreeTest, RootLevelOperations) {
  IntTree::Node* root = nullptr;
  std::vector<IntTree::Node*> nodes;
  for (int v : {9, 2, 7, 4, 4, 1}) {
    IntTree::Node* node = nullptr;
    // The root must be taken back from each call, since a rotation can put another node on top.
    // The new node comes back through the third argument, reset to null on each pass so that a
    // stale one cannot pass the check.
    root = IntTree::insert(root, v, node);
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(v, node->m_Value);
    nodes.push_back(node);
  }
  EXPECT_EQ(6, IntTree::size(root));
  // nodes[3] is the first of the two 4s; the other must stay.
  root = IntTree::remove(root, nodes[3]);
  EXPECT_EQ(5, IntTree::size(root));
  std::vector<int> values;
  IntTree::traverse(root, [](IntTree::Node* n, void* ctx) {
    static_cast<std::vector<int>*>(ctx)->push_back(n->m_Value);
    return true;
  }, &values);
  EXPECT_EQ((std::vector<int>{1, 2, 4, 7, 9}), values);
  // No tree object holds these nodes, so they must be freed by hand.
  IntTree::destroyAll(root);

  IntTree a, b;
  a.insert(1);
  a.swap(b);
  EXPECT_EQ(0, a.getCount());
  EXPECT_EQ(1, b.getCount());
}

// Random insertions and removals, duplicates included, against a sorted
// reference: the tree stays balanced, ordered and exactly counted.
TEST(AVLTreeTest, RandomOperationsKeepTheTreeBalancedAndOrdered) {
  std::mt19937 rng(12345);
  HeightBalancedTree<std::string> tree;  // a value with its own memory
  std::vector<HeightBalancedTree<std::string>::Node*> handles;
  std::vector<std::string> reference;
  for (int step = 0; step < 4000; ++step) {
    // With 55 insertions to 45 removals in a hundred, 4000 steps leave about 400 nodes, well over
    // the 100 required at the end.
    const bool insert = handles.empty() || rng() % 100 < 55;
    if (insert) {
      char buf[16];
      // Zero padding makes text order equal number order, and just 300 possible values force many
      // duplicates. None reaches "zzz", the missing key probed below.
      std::snprintf(buf, sizeof buf, "%03u", unsigned(rng() % 300));
      handles.push_back(tree.insert(buf));
      // The reference puts an equal string last while the tree puts it first. Equal strings cannot
      // be told apart, so the sequences still match.
      reference.insert(std::upper_bound(reference.begin(), reference.end(), std::string(buf)), buf);
    } else {
      const size_t i = rng() % handles.size();
      // A copy, because the node's string goes with the node and is still needed to find the
      // reference entry.
      const std::string value = handles[i]->m_Value;
      tree.remove(handles[i]);
      handles.erase(handles.begin() + long(i));
      reference.erase(std::lower_bound(reference.begin(), reference.end(), value));
    }
    if (step % 50 == 0 || step > 3900) {
      checkTree(tree);
      ASSERT_EQ(int(reference.size()), tree.getCount());
      for (int k = 0; k < tree.getCount(); ++k) ASSERT_EQ(reference[size_t(k)], tree.getAt(k)->m_Value);
      if (!reference.empty()) {
        const std::string& probe = reference[rng() % reference.size()];
        EXPECT_EQ(probe, tree.getAt(tree.indexOf(probe))->m_Value);
      }
      EXPECT_EQ(tree.getCount(), tree.indexOf("zzz"));
    }
  }
  // Height stays logarithmic: an AVL tree of n nodes is below 1.45 log2(n + 2).
  ASSERT_GT(tree.getCount(), 100);
  // At 400 nodes the bound is about 12.5, so a height of 12 passes and 13 fails.
  EXPECT_LT(tree.getRoot()->m_nHeight, 1.45 * std::log2(tree.getCount() + 2.0));
  // The destructor frees the rest (the sanitizer build reports leaks).
}

// A tree that does not own its nodes orders nodes living in other objects:
// linking, unlinking (and linking again) keep it balanced and ordered with
// equal keys newest first, and emptying it leaves every node to its owner
// (the sanitizer build reports a double free or a leak).
namespace {
// Declared ahead because the types depend on each other: Item contains a tree node, the node type
// names ItemLess, and ItemLess reads Item. The comparison body therefore waits until Item is
// complete.
struct Item;
struct ItemLess {
  bool operator()(const Item* a, const Item* b) const;
};
using ItemTree = HeightBalancedTree<Item*, ItemLess, false>;
struct Item {
  int due;
  int id;
  // The node's value is the address of the item around it, so an Item has to stay where it was
  // built; the test keeps them behind unique_ptr.
  ItemTree::Node place{this};
};
bool ItemLess::operator()(const Item* a, const Item* b) const { return a->due < b->due; }
}  // namespace

TEST(AVLTreeTest, NodesOwnedByTheirObjectsAreLinkedAndUnlinked) {
  std::mt19937 rng(777);
  std::vector<std::unique_ptr<Item>> items;
  for (int i = 0; i < 600; ++i) items.push_back(std::unique_ptr<Item>(new Item{int(rng() % 50), i}));
  std::vector<bool> linked(items.size(), false);
  {
    ItemTree tree;
    for (int step = 0; step < 5000; ++step) {
      const size_t i = rng() % items.size();
      // The flag decides the call, so a node is linked only while free and unlinked only while in
      // the tree.
      if (linked[i])
        tree.unlink(&items[i]->place);
      else
        tree.link(&items[i]->place);
      linked[i] = !linked[i];
      if (step % 100 == 0 || step > 4950) {
        checkTree(tree);
        ASSERT_EQ(int(std::count(linked.begin(), linked.end(), true)), tree.getCount());
        for (int k = 1; k < tree.getCount(); ++k)
          ASSERT_LE(tree.getAt(k - 1)->value()->due, tree.getAt(k)->value()->due);
      }
    }
    // Equal keys: the one linked last comes first.
    Item a{1000, -1}, b{1000, -2};
    // Keys of 1000 lie above the random 0 to 49, so a and b take the last two positions.
    tree.link(&a.place);
    tree.link(&b.place);
    EXPECT_EQ(&b, tree.getAt(tree.getCount() - 2)->value());
    EXPECT_EQ(&a, tree.getAt(tree.getCount() - 1)->value());
    tree.unlink(&b.place);
    tree.link(&b.place);
    EXPECT_EQ(&b, tree.getAt(tree.getCount() - 2)->value());
    // Both items are destroyed before the tree, being declared after it, so they must leave it
    // first.
    tree.unlink(&a.place);
    tree.unlink(&b.place);
    checkTree(tree);
    ASSERT_GT(tree.getCount(), 100);
  }  // the tree goes with most items still linked: they stay their owners'
  for (const auto& item : items) EXPECT_EQ(item.get(), item->place.value());
}

