// Random operations on the containers checked step by step against the
// standard library (a fixed seed, a bounded number of steps).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "SAL/Containers/AVLTree.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"

namespace {

using SAL::aString;

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A key from a small set, spelt in a random mix of cases.
std::string randomKey(std::mt19937& rng) {
  std::string key = "Key-" + std::to_string(rng() % 300);
  for (char& c : key)
    if (rng() % 2) c = char(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

// A case-insensitive map through insertions, removals by key, removals while
// walking and growth: one entry per key whatever its spelling, every value
// where the reference has it, and a walk meets every entry once.
TEST(ContainerModel, NoCaseMapAgainstStdMap) {
  std::mt19937 rng(20261217);
  SAL::NoCaseMap<int> map;
  std::map<std::string, int> reference;  // lower-case key -> value
  for (int step = 0; step < 6000; ++step) {
    const unsigned op = rng() % 100;
    const std::string key = randomKey(rng);
    if (op < 55) {
      const int value = int(rng() % 100000);
      map[aString(key.c_str())] = value;
      reference[lower(key)] = value;
    } else if (op < 85) {
      EXPECT_EQ(map.removeKey(aString(key.c_str())), int(reference.erase(lower(key))));
    } else if (op < 95) {
      // Remove every entry whose value is odd while walking.
      for (auto* pos = map.getStartPosition(); pos;) {
        if (pos->value % 2) {
          reference.erase(lower(std::string(pos->key.c_str())));
          map.removeAt(pos);
        } else {
          pos = map.getNext(pos);
        }
      }
    } else {
      SAL::NoCaseMap<int> copy(map);
      map.removeAll();
      map.swap(copy);
    }
    if (step % 100 == 0 || step > 5950) {
      ASSERT_EQ(size_t(map.getCount()), reference.size()) << step;
      std::map<std::string, int> seen;
      for (auto* pos = map.getStartPosition(); pos; pos = map.getNext(pos))
        ASSERT_TRUE(seen.emplace(lower(pos->key.c_str()), pos->value).second) << pos->key.c_str();
      ASSERT_EQ(seen, reference) << step;
      for (const auto& [k, v] : reference) {
        std::string spelt = k;
        spelt[0] = char(std::toupper(static_cast<unsigned char>(spelt[0])));
        auto* node = map.findNode(aString(spelt.c_str()));
        ASSERT_NE(node, nullptr) << k;
        EXPECT_EQ(node->value, v);
      }
    }
  }
}

// Insertions and removals anywhere in an array of strings, elements of the
// same array passed as the argument included.
TEST(ContainerModel, ArrayAgainstStdVector) {
  std::mt19937 rng(4242);
  SAL::Array<aString> array;
  std::vector<std::string> reference;
  for (int step = 0; step < 5000; ++step) {
    const unsigned op = rng() % 100;
    const int size = int(reference.size());
    if (op < 25 || size == 0) {
      const std::string text = "v" + std::to_string(step);
      array.add(aString(text.c_str()));
      reference.push_back(text);
    } else if (op < 40) {
      const int from = int(rng() % unsigned(size));
      const std::string copy = reference[size_t(from)];
      ASSERT_EQ(array.add(array[from]), size);
      reference.push_back(copy);
    } else if (op < 55) {
      const int at = int(rng() % unsigned(size + 1));
      const int from = int(rng() % unsigned(size));
      const std::string copy = reference[size_t(from)];
      ASSERT_EQ(array.insertAt(at, array[from]), at);
      reference.insert(reference.begin() + at, copy);
    } else if (op < 62) {
      // Beyond the end: the gap is filled with empty elements.
      const int at = size + int(rng() % 3);
      const int from = int(rng() % unsigned(size));
      const std::string copy = reference[size_t(from)];
      ASSERT_EQ(array.insertAt(at, array[from]), at);
      reference.resize(size_t(at), std::string());
      reference.push_back(copy);
    } else if (op < 90) {
      const int at = int(rng() % unsigned(size));
      const int count = 1 + int(rng() % unsigned(std::min(3, size - at)));
      ASSERT_TRUE(array.removeAt(at, count));
      reference.erase(reference.begin() + at, reference.begin() + at + count);
    } else if (op < 95) {
      SAL::Array<aString> other;
      other.add(aString("x"));
      other.append(array);
      array = other;
      reference.insert(reference.begin(), "x");
    } else {
      array.sort();
      std::sort(reference.begin(), reference.end());
    }
    ASSERT_EQ(array.size(), int(reference.size())) << step;
    if (step % 50 == 0 || step > 4950) {
      for (int i = 0; i < array.size(); ++i) ASSERT_STREQ(array[i].c_str(), reference[size_t(i)].c_str()) << step;
    }
  }
}

// A list through additions at both ends, insertions, removals while walking
// and moves to the head: the links agree with the reference both ways.
TEST(ContainerModel, ListAgainstStdDeque) {
  std::mt19937 rng(99);
  SAL::List<aString> list;
  std::deque<std::string> reference;
  for (int step = 0; step < 5000; ++step) {
    const unsigned op = rng() % 100;
    const std::string text = "e" + std::to_string(step);
    if (op < 20) {
      list.addHead(aString(text.c_str()));
      reference.push_front(text);
    } else if (op < 40) {
      list.addTail(aString(text.c_str()));
      reference.push_back(text);
    } else if (op < 55 && !reference.empty()) {
      // Insert before the n-th node (a copy of an element of the list itself).
      const size_t at = rng() % reference.size();
      auto pos = list.getHeadPosition();
      for (size_t i = 0; i < at; ++i) list.getNext(pos);
      list.insertBefore(pos, list.getAt(pos));
      reference.insert(reference.begin() + long(at), reference[at]);
    } else if (op < 75 && !reference.empty()) {
      const size_t at = rng() % reference.size();
      auto pos = list.getHeadPosition();
      for (size_t i = 0; i < at; ++i) list.getNext(pos);
      if (rng() % 2) {
        list.removeAt(pos);
        reference.erase(reference.begin() + long(at));
      } else {
        list.moveToHead(pos);
        const std::string moved = reference[at];
        reference.erase(reference.begin() + long(at));
        reference.push_front(moved);
      }
    } else if (op < 85) {
      // Remove every element whose step number is even while walking.
      for (auto pos = list.getHeadPosition(); pos;) {
        const std::string value = list.getAt(pos).c_str();
        if ((std::stoi(value.substr(1)) & 1) == 0)
          list.removeAt(pos);
        else
          list.getNext(pos);
      }
      reference.erase(std::remove_if(reference.begin(), reference.end(),
                                     [](const std::string& v) { return (std::stoi(v.substr(1)) & 1) == 0; }),
                      reference.end());
    } else if (op < 90 && !reference.empty()) {
      if (rng() % 2) {
        EXPECT_STREQ(list.removeHead().c_str(), reference.front().c_str());
        reference.pop_front();
      } else {
        EXPECT_STREQ(list.removeTail().c_str(), reference.back().c_str());
        reference.pop_back();
      }
    } else if (op < 93 && reference.size() < 100) {
      SAL::List<aString> copy(list);
      list.addTail(copy);
      const std::deque<std::string> twice = reference;
      reference.insert(reference.end(), twice.begin(), twice.end());
    }
    ASSERT_EQ(list.size(), int(reference.size())) << step;
    if (step % 50 == 0 || step > 4950) {
      size_t i = 0;
      for (auto pos = list.getHeadPosition(); pos; ++i) ASSERT_STREQ(list.getNext(pos).c_str(), reference[i].c_str());
      ASSERT_EQ(i, reference.size());
      for (auto pos = list.getTailPosition(); pos;) ASSERT_STREQ(list.getPrev(pos).c_str(), reference[--i].c_str());
      ASSERT_EQ(i, 0u);
    }
  }
}

// A tree of many equal keys, removed by handle in random order: the node
// removed is the one handed in (never another of the same key), the others
// stay in place, and equal keys keep newest-first order.
TEST(ContainerModel, TreeRemovesTheHandleItIsGiven) {
  struct Item {
    int key;
    int serial;
    bool operator<(const Item& other) const { return key < other.key; }
  };
  using Tree = SAL::HeightBalancedTree<Item>;
  std::mt19937 rng(31337);
  Tree tree;
  std::vector<Tree::Node*> live;
  int serial = 0;
  for (int step = 0; step < 4000; ++step) {
    if (live.empty() || rng() % 100 < 55) {
      live.push_back(tree.insert(Item{int(rng() % 8), serial++}));
    } else {
      const size_t i = rng() % live.size();
      tree.remove(live[i]);
      live.erase(live.begin() + long(i));
    }
    if (step % 40 == 0 || step > 3960) {
      std::set<Tree::Node*> inTree;
      std::vector<Item> order;
      tree.forEach([&](Tree::Node* node) {
        inTree.insert(node);
        order.push_back(node->m_Value);
        return true;
      });
      ASSERT_EQ(inTree, std::set<Tree::Node*>(live.begin(), live.end())) << step;
      for (size_t k = 1; k < order.size(); ++k) {
        ASSERT_LE(order[k - 1].key, order[k].key);
        if (order[k - 1].key == order[k].key) ASSERT_GT(order[k - 1].serial, order[k].serial) << step;
      }
    }
  }
}

}  // namespace
