// fuzz-links: sal
// Differential run of the SAL containers: the input is a script of
// operations (insertions, removals by key and by position, removal through a
// position variable while walking, swap, assignment, merging, growth, sort)
// applied at once to SAL::Map under each key trait, SAL::List and
// SAL::Array and to the standard containers that model them; after every
// step the two must hold the same contents.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"

namespace {

// Appending a container to another while the script swaps them doubles both
// each round; beyond this size an append is skipped (the checks would only
// measure memory).
constexpr size_t kMaxElements = 4096;

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "containers_fuzz: %s\n", what);
  std::abort();
}
#define CHECK(cond)                  \
  do {                               \
    if (!(cond)) mismatch(#cond);    \
  } while (0)

class Script {
 public:
  Script(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool more() const { return m_pos < m_size; }
  uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  int32_t value() { return int32_t(uint32_t(byte()) | uint32_t(byte()) << 8); }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A key text from a byte: a few stems, the number, and letters whose case
// the top bits choose (so that the case-insensitive map sees spellings of
// one key, the exact one distinct keys).
std::string keyText(uint8_t b, uint8_t caseBits) {
  static const char* const stems[] = {"via", "Content-Type", "x", "Key", ""};
  std::string s = std::string(stems[b % 5]) + std::to_string(b / 5 % 23);
  for (size_t i = 0; i < s.size() && i < 8; ++i)
    if (caseBits & (1u << i)) s[i] = char(std::toupper(static_cast<unsigned char>(s[i])));
  return s;
}

// ---- maps -------------------------------------------------------------------------------

// A SAL map and its model (model key -> value; for the case-insensitive
// map the model key is the lower-cased text).
template <class MapType, class ModelKey>
struct MapPair {
  MapType map;
  std::unordered_map<ModelKey, int32_t> model;
};

template <class MapType, class ModelKey, class ToModel>
void checkMap(const MapPair<MapType, ModelKey>& p, ToModel toModel) {
  CHECK(p.map.getCount() == p.model.size());
  size_t walked = 0;
  std::unordered_map<ModelKey, int> seen;
  for (auto* pos = p.map.getStartPosition(); pos; pos = p.map.getNext(pos)) {
    ++walked;
    CHECK(walked <= p.model.size());
    const ModelKey key = toModel(pos->key);
    CHECK(++seen[key] == 1);
    auto it = p.model.find(key);
    CHECK(it != p.model.end());
    CHECK(it->second == pos->value);
    CHECK(p.map.findNode(pos->key) == pos);
  }
  CHECK(walked == p.model.size());
}

template <class MapType, class ModelKey, class MakeKey, class ToModel>
void mapStep(Script& s, MapPair<MapType, ModelKey>& a, MapPair<MapType, ModelKey>& b, MakeKey makeKey,
             ToModel toModel) {
  const uint8_t op = s.byte() % 10;
  switch (op) {
    case 0:
    case 1: {  // insert or overwrite
      const auto key = makeKey(s.byte(), s.byte());
      const int32_t v = s.value();
      if (op == 0)
        a.map[key] = v;
      else
        a.map.setAt(key, v);
      a.model[toModel(key)] = v;
      break;
    }
    case 2: {  // remove by key
      const auto key = makeKey(s.byte(), s.byte());
      const int removed = a.map.removeKey(key);
      CHECK(size_t(removed) == a.model.erase(toModel(key)));
      break;
    }
    case 3: {  // remove a known node (or a null one)
      const auto key = makeKey(s.byte(), s.byte());
      const int removed = a.map.removeNode(a.map.findNode(key));
      CHECK(size_t(removed) == a.model.erase(toModel(key)));
      break;
    }
    case 4: {  // removal through a position variable while walking
      const uint8_t modulus = uint8_t(s.byte() % 4 + 1);
      auto pos = a.map.getStartPosition();
      while (pos) {
        if (uint32_t(pos->value) % modulus == 0) {
          a.model.erase(toModel(pos->key));
          CHECK(a.map.removeAt(pos) == 1);
        } else {
          pos = a.map.getNext(pos);
        }
      }
      break;
    }
    case 5:  // swap
      a.map.swap(b.map);
      a.model.swap(b.model);
      break;
    case 6:  // assignment
      a.map = b.map;
      a.model = b.model;
      break;
    case 7: {  // merge
      a.map.setAll(b.map);
      for (const auto& [key, value] : b.model) a.model[key] = value;
      break;
    }
    case 8: {  // look-up of a key
      const auto key = makeKey(s.byte(), s.byte());
      auto* node = a.map.findNode(key);
      auto it = a.model.find(toModel(key));
      CHECK((node != nullptr) == (it != a.model.end()));
      if (node) CHECK(node->value == it->second);
      break;
    }
    default:  // removeAll, or copy construction
      if (s.byte() & 1) {
        a.map.removeAll();
        a.model.clear();
      } else {
        MapType copy(b.map);
        a.map.swap(copy);
        a.model = b.model;
      }
      break;
  }
  checkMap(a, toModel);
  checkMap(b, toModel);
}

// ---- list --------------------------------------------------------------------------------

void checkList(const SAL::List<int32_t>& list, const std::list<int32_t>& model) {
  CHECK(size_t(list.size()) == model.size());
  auto it = model.begin();
  for (auto pos = list.getHeadPosition(); pos;) {
    CHECK(it != model.end());
    CHECK(list.getNext(pos) == *it);
    ++it;
  }
  CHECK(it == model.end());
  // And backwards.
  auto rit = model.rbegin();
  for (auto pos = list.getTailPosition(); pos;) {
    CHECK(list.getPrev(pos) == *rit);
    ++rit;
  }
}

void listStep(Script& s, SAL::List<int32_t>& a, std::list<int32_t>& ma, SAL::List<int32_t>& b,
              std::list<int32_t>& mb) {
  const uint8_t op = s.byte() % 9;
  switch (op) {
    case 0: {
      const int32_t v = s.value();
      a.addTail(v);
      ma.push_back(v);
      break;
    }
    case 1: {
      const int32_t v = s.value();
      a.addHead(v);
      ma.push_front(v);
      break;
    }
    case 2:
      if (!ma.empty()) {
        CHECK(a.removeHead() == ma.front());
        ma.pop_front();
      }
      break;
    case 3:
      if (!ma.empty()) {
        CHECK(a.removeTail() == ma.back());
        ma.pop_back();
      }
      break;
    case 4: {  // remove at an index through a position variable, or insert before it
      if (ma.empty()) break;
      const size_t index = s.byte() % ma.size();
      auto pos = a.getHeadPosition();
      for (size_t i = 0; i < index; ++i) pos = pos->m_pNext;
      auto it = std::next(ma.begin(), long(index));
      if (s.byte() & 1) {
        CHECK(a.removeAt(pos));
        it = ma.erase(it);
        CHECK((pos == nullptr) == (it == ma.end()));
        if (pos) CHECK(a.getAt(pos) == *it);
      } else {
        const int32_t v = s.value();
        a.insertBefore(pos, v);
        ma.insert(it, v);
      }
      break;
    }
    case 5: {  // remove every element with a property while walking
      const int32_t modulus = s.byte() % 3 + 2;
      for (auto pos = a.getHeadPosition(); pos;) {
        if (a.getAt(pos) % modulus == 0)
          a.removeAt(pos);
        else
          pos = pos->m_pNext;
      }
      ma.remove_if([modulus](int32_t v) { return v % modulus == 0; });
      break;
    }
    case 6:
      a.swap(b);
      ma.swap(mb);
      break;
    case 7:
      if (s.byte() & 1) {
        a = b;
        ma = mb;
      } else if (ma.size() + mb.size() <= kMaxElements) {
        a.addTail(b);
        ma.insert(ma.end(), mb.begin(), mb.end());
      }
      break;
    default:
      a.removeAll();
      ma.clear();
      break;
  }
  checkList(a, ma);
  checkList(b, mb);
}

// ---- array ---------------------------------------------------------------------------------

void checkArray(const SAL::Array<SAL::aString>& array, const std::vector<std::string>& model) {
  CHECK(size_t(array.size()) == model.size());
  CHECK(array.capacity() >= array.size());
  for (size_t i = 0; i < model.size(); ++i) {
    const SAL::aString& e = array[int(i)];
    CHECK(size_t(e.getLength()) == model[i].size());
    CHECK(std::memcmp(e.c_str(), model[i].data(), model[i].size()) == 0);
  }
}

void arrayStep(Script& s, SAL::Array<SAL::aString>& a, std::vector<std::string>& ma, SAL::Array<SAL::aString>& b,
               std::vector<std::string>& mb) {
  const uint8_t op = s.byte() % 9;
  switch (op) {
    case 0: {
      const std::string v = keyText(s.byte(), s.byte());
      a.add(SAL::aString(v.c_str()));
      ma.push_back(v);
      break;
    }
    case 1: {  // insert at an index (beyond the end: the gap is filled with empty texts)
      const size_t index = s.byte() % (ma.size() + 3);
      const std::string v = keyText(s.byte(), s.byte());
      CHECK(a.insertAt(int(index), SAL::aString(v.c_str())) == int(index));
      if (index > ma.size()) ma.resize(index);
      ma.insert(ma.begin() + long(index), v);
      break;
    }
    case 2: {  // an element of the array itself appended (it may move while the array grows)
      if (ma.empty()) break;
      const size_t index = s.byte() % ma.size();
      a.add(a[int(index)]);
      ma.push_back(ma[index]);
      break;
    }
    case 3: {
      if (ma.empty()) break;
      const size_t index = s.byte() % ma.size();
      const size_t count = s.byte() % (ma.size() - index + 1);
      CHECK(a.removeAt(int(index), int(count)));
      ma.erase(ma.begin() + long(index), ma.begin() + long(index + count));
      break;
    }
    case 4: {  // growth and shrinking, with or without a growth step
      const int size = s.byte() % 80;
      const int growBy = int(s.byte() % 40) - 1;
      CHECK(a.setSize(size, growBy));
      ma.resize(size_t(size));
      break;
    }
    case 5: {
      const bool ascending = s.byte() & 1;
      auto less = [](const SAL::aString& x, const SAL::aString& y) { return std::strcmp(x.c_str(), y.c_str()) < 0; };
      a.sort(less, ascending);
      if (ascending)
        std::sort(ma.begin(), ma.end());
      else
        std::sort(ma.begin(), ma.end(), std::greater<std::string>());
      break;
    }
    case 6:
      a.swap(b);
      ma.swap(mb);
      break;
    case 7:
      if (s.byte() & 1) {
        a = b;
        ma = mb;
      } else if (ma.size() + mb.size() <= kMaxElements) {
        a.append(b);
        ma.insert(ma.end(), mb.begin(), mb.end());
      }
      break;
    default: {
      SAL::Array<SAL::aString> copy(b);
      a.swap(copy);
      ma = mb;
      break;
    }
  }
  checkArray(a, ma);
  checkArray(b, mb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Script s(data, size);

  MapPair<SAL::Map<int32_t, int32_t>, int32_t> ints[2];
  MapPair<SAL::Map<SAL::aString, int32_t>, std::string> exact[2];
  MapPair<SAL::NoCaseMap<int32_t>, std::string> noCase[2];
  SAL::List<int32_t> lists[2];
  std::list<int32_t> listModels[2];
  SAL::Array<SAL::aString> arrays[2];
  std::vector<std::string> arrayModels[2];

  auto intKey = [](uint8_t k, uint8_t hi) { return int32_t(k) + int32_t(hi % 4) * 17; };
  auto intModel = [](int32_t k) { return k; };
  auto textKey = [](uint8_t k, uint8_t caseBits) { return SAL::aString(keyText(k, caseBits).c_str()); };
  auto exactModel = [](const SAL::aString& k) { return std::string(k.c_str(), size_t(k.getLength())); };
  auto noCaseModel = [](const SAL::aString& k) { return lower(std::string(k.c_str(), size_t(k.getLength()))); };

  while (s.more()) {
    const uint8_t which = s.byte();
    const int first = (which >> 3) & 1;
    switch (which % 5) {
      case 0:
        mapStep(s, ints[first], ints[1 - first], intKey, intModel);
        break;
      case 1:
        mapStep(s, exact[first], exact[1 - first], textKey, exactModel);
        break;
      case 2:
        mapStep(s, noCase[first], noCase[1 - first], textKey, noCaseModel);
        break;
      case 3:
        listStep(s, lists[first], listModels[first], lists[1 - first], listModels[1 - first]);
        break;
      default:
        arrayStep(s, arrays[first], arrayModels[first], arrays[1 - first], arrayModels[1 - first]);
        break;
    }
  }
  return 0;
}
