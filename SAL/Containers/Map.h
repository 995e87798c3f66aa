#pragma once
// SAL::Map<K,V,KT>: the chained hash map of the system (configuration keys,
// header maps, URI parameters, JSON objects, timers by name, sessions and
// dialogs by identifier).
//
// - The buckets are a prime number of node pointers, allocated zeroed on the
//   first insertion; the bucket count comes from a fixed table of 60 primes
//   (nextTableSize) and never shrinks.
// - Nodes come from the map's own block pool, 8 nodes per block; a removed
//   node goes to the free list and is reused, blocks are freed only when the
//   map is destroyed.
// - Each node stores the key's 32-bit hash; lookups compare it before the
//   key, so a full key comparison runs only on a hash match.
// - A new key is linked at the head of its bucket; before it is linked, a map
//   whose count divided by its bucket count is 4 or more grows to
//   nextTableSize(3 x count) buckets.
// - Iteration is in bucket order, newest first within a bucket; it is neither
//   insertion nor key order and changes after a rehash.
//
// A position is a pointer to a node (null for none); callers read `pos->key`
// and `pos->value` directly. It stays valid until its node is removed.
//
// Key traits (the third parameter) give `hash(key)` and `equal(a, b)`:
// - MapKeyTraits<K>: integers, enumerations and pointers are their own hash;
//   aString keys compare exactly (hashKey); a class with `hash()` and `==`
//   (SAL::Host, SAL::UUID) uses those.
// - NoCaseStringKey: aString keys compared without regard to letter case
//   (configuration keys, header names, URI and header parameters);
//   `SAL::NoCaseMap<V>` is that map.
// A traits class may also accept other lookup types (the string traits take
// `const char*`), which findNode/operator[]/removeKey then accept directly.
//
// Not synchronised: owners that share a map hold their own lock around every
// call and every whole iteration. The map holds no pointer into itself, so it
// may be moved bytewise (it is an element of SAL::Array in several places).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "SAL/Containers/Containers.h"
#include "SAL/Containers/Heap.h"
#include "SAL/Containers/aString.h"
#include "SAL/Log/Assert.h"

namespace SAL {

// ---- bucket counts ------------------------------------------------------------

// The first entry of the 60-prime table (17, 23, 29, ..., 13316089) that is not
// below n; n itself when n exceeds the last entry.
uint32_t mapNextTableSize(uint32_t n);

// ---- string hashes --------------------------------------------------------------

namespace detail {
struct LowerTable {
  unsigned char v[256];
};
constexpr LowerTable makeLowerTable() {
  LowerTable t{};
  for (int i = 0; i < 256; ++i) t.v[i] = static_cast<unsigned char>((i >= 'A' && i <= 'Z') ? i + ('a' - 'A') : i);
  return t;
}
// ASCII lower-case of a byte (the "C" locale's tolower).
inline constexpr LowerTable g_mapLower = makeLowerTable();
inline constexpr const unsigned char* g_mapLowerTable = g_mapLower.v;
}  // namespace detail

namespace detail {
inline uint32_t signedByte(unsigned char b) { return uint32_t(int32_t(static_cast<signed char>(b))); }
// h * 33^4 + b0 * 33^3 + b1 * 33^2 + b2 * 33 + b3: four steps of h * 33 + b
// at once (the same value in unsigned 32-bit arithmetic, with a shorter
// chain of dependent multiplications).
template <class Fold>
inline uint32_t hash33(const char* data, size_t length, Fold fold) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  uint32_t h = 0;
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    h = h * 1185921u + signedByte(fold(p[i])) * 35937u + signedByte(fold(p[i + 1])) * 1089u +
        signedByte(fold(p[i + 2])) * 33u + signedByte(fold(p[i + 3]));
  }
  for (; i < length; ++i) h = h * 33u + signedByte(fold(p[i]));
  return h;
}
}  // namespace detail

// h = h * 33 + b over the bytes b taken as signed 8-bit values, from h = 0, in
// unsigned 32-bit arithmetic; embedded zero bytes count; "" hashes to 0.
inline uint32_t hashKey(const char* data, size_t length) {
  return detail::hash33(data, length, [](unsigned char b) { return b; });
}
// The same with every byte lower-cased first.
inline uint32_t hashKeyNoCase(const char* data, size_t length) {
  return detail::hash33(data, length, [](unsigned char b) { return detail::g_mapLowerTable[b]; });
}
inline uint32_t hashKey(const char* str) { return str ? hashKey(str, std::strlen(str)) : 0; }
inline uint32_t hashKeyNoCase(const char* str) { return str ? hashKeyNoCase(str, std::strlen(str)) : 0; }
inline uint32_t hashKey(const aString& key) { return hashKey(key.c_str(), size_t(key.getLength())); }
inline uint32_t hashKeyNoCase(const aString& key) { return hashKeyNoCase(key.c_str(), size_t(key.getLength())); }

// Equality of two byte runs without regard to ASCII letter case.
inline bool equalNoCase(const char* a, size_t na, const char* b, size_t nb) {
  if (na != nb) return false;
  if (a == b || std::memcmp(a, b, na) == 0) return true;  // the usual case: same spelling
  for (size_t i = 0; i < na; ++i) {
    if (a[i] != b[i] && detail::g_mapLowerTable[static_cast<unsigned char>(a[i])] !=
                            detail::g_mapLowerTable[static_cast<unsigned char>(b[i])])
      return false;
  }
  return true;
}

// ---- key traits -----------------------------------------------------------------

// aString keys compared byte for byte (same length and same bytes).
struct ExactStringKey {
  static uint32_t hash(const aString& key) { return hashKey(key); }
  static uint32_t hash(const char* key) { return hashKey(key); }
  static bool equal(const aString& a, const aString& b) {
    const int n = a.getLength();
    return n == b.getLength() && (a.c_str() == b.c_str() || std::memcmp(a.c_str(), b.c_str(), size_t(n)) == 0);
  }
  static bool equal(const aString& a, const char* b) {
    const size_t n = b ? std::strlen(b) : 0;
    return size_t(a.getLength()) == n && std::memcmp(a.c_str(), b ? b : "", n) == 0;
  }
};

// aString keys compared without regard to letter case: "Content-Type" and
// "content-type" are one key.
struct NoCaseStringKey {
  static uint32_t hash(const aString& key) { return hashKeyNoCase(key); }
  static uint32_t hash(const char* key) { return hashKeyNoCase(key); }
  static bool equal(const aString& a, const aString& b) {
    return equalNoCase(a.c_str(), size_t(a.getLength()), b.c_str(), size_t(b.getLength()));
  }
  static bool equal(const aString& a, const char* b) {
    return equalNoCase(a.c_str(), size_t(a.getLength()), b ? b : "", b ? std::strlen(b) : 0);
  }
};

// Integers, enumerations and pointers: the value is its own hash (a 64-bit
// value or pointer folds its high half into the low one).
template <class K>
struct IdentityKey {
  static uint32_t hash(const K& key) {
    uint64_t v;
    if constexpr (std::is_pointer_v<K>) {
      v = uint64_t(reinterpret_cast<uintptr_t>(key));
    } else if constexpr (std::is_enum_v<K>) {
      v = uint64_t(static_cast<std::underlying_type_t<K>>(key));
    } else {
      v = uint64_t(key);
    }
    if constexpr (sizeof(K) <= sizeof(uint32_t)) return uint32_t(v);  // a 32-bit key is its hash
    return uint32_t(v) ^ uint32_t(v >> 32);
  }
  static bool equal(const K& a, const K& b) { return a == b; }
};

// A class with its own `hash()` (unsigned 32-bit) and `operator==`.
template <class K>
struct MemberHashKey {
  static uint32_t hash(const K& key) { return uint32_t(key.hash()); }
  static bool equal(const K& a, const K& b) { return a == b; }
};

template <class K, class Enable = void>
struct MapKeyTraits : MemberHashKey<K> {};
template <class K>
struct MapKeyTraits<K, std::enable_if_t<std::is_integral_v<K> || std::is_enum_v<K> || std::is_pointer_v<K>>>
    : IdentityKey<K> {};
template <>
struct MapKeyTraits<aString> : ExactStringKey {};

// ---- the map --------------------------------------------------------------------

template <class K, class V, class KT = MapKeyTraits<K>>
class Map {
 public:
  struct Node {
    K key;
    V value;
    Node* next;     // next node of the bucket chain; for a free node, the next free node
    uint32_t hash;  // the key's hash, stored at insertion
    uint32_t tag;   // a word the map's owner may use (a cached fact about the key); 0 at insertion
  };
  using Position = Node*;
  using KeyType = K;
  using ValueType = V;
  using Traits = KT;

  // Iterator over the entries in iteration order; dereferences to the node.
  template <bool Const>
  class IteratorT {
   public:
    using MapType = std::conditional_t<Const, const Map, Map>;
    using NodeType = std::conditional_t<Const, const Node, Node>;
    IteratorT() = default;
    IteratorT(MapType* map, Node* pos) : m_pMap(map), m_pos(pos) {}
    NodeType& operator*() const { return *m_pos; }
    NodeType* operator->() const { return m_pos; }
    Node* position() const { return m_pos; }
    IteratorT& operator++() {
      m_pos = m_pMap->getNext(m_pos);
      return *this;
    }
    IteratorT operator++(int) {
      IteratorT old = *this;
      ++*this;
      return old;
    }
    bool operator==(const IteratorT& other) const { return m_pos == other.m_pos; }
    bool operator!=(const IteratorT& other) const { return m_pos != other.m_pos; }

   private:
    MapType* m_pMap = nullptr;
    Node* m_pos = nullptr;
  };
  using iterator = IteratorT<false>;
  using const_iterator = IteratorT<true>;

  static constexpr int kDefaultBlockSize = 8;
  static constexpr uint32_t kDefaultTableSize = 17;
  // A map grows when count / buckets reaches this before an insertion.
  static constexpr uint32_t kMaxLoad = 4;

  // No memory is allocated until the first insertion.
  explicit Map(uint32_t tableSizeHint = kDefaultTableSize)
      : m_pool(kDefaultBlockSize), m_pData(nullptr), m_pFreeList(nullptr),
        m_nSize(nextTableSize(tableSizeHint)), m_nCount(0) {
    SAL_ASSERT(m_nSize>0);
  }
  // Takes the source's block size and bucket count, then copies its entries.
  Map(const Map& other)
      : m_pool(other.m_pool.m_nBlockSize), m_pData(nullptr), m_pFreeList(nullptr), m_nSize(other.m_nSize),
        m_nCount(0) {
    *this = other;
  }
  ~Map() {
    removeAll();
    Heap::free(m_pData);
    m_pData = nullptr;
    m_pool.freeAll();
  }

  // Empties this map, takes the source's bucket count when it differs, then
  // inserts every source entry in source order with its stored hash.
  // Assigning a map to itself changes nothing.
  Map& operator=(const Map& src) {
    if (this == &src) return *this;
    removeAll();
    if (m_nSize != src.m_nSize) {
      Heap::free(m_pData);
      m_pData = nullptr;
      initHashTable(src.m_nSize);
      SAL_ASSERT(m_nSize == src.m_nSize);
    }
    for (Node* pos = src.getStartPosition(); pos; pos = src.getNext(pos)) {
      Node* node = newNode(pos->key, pos->hash);
      if (!node) break;
      node->value = pos->value;
    }
    return *this;
  }

  // ---- size ---------------------------------------------------------------------
  uint32_t getCount() const { return m_nCount; }
  uint32_t size() const { return m_nCount; }
  bool isEmpty() const { return m_nCount == 0; }
  // The number of buckets.
  uint32_t getHashTableSize() const { return m_nSize; }
  // Entries per bucket (integer division).
  uint32_t getLoad() const { return m_nSize ? m_nCount / m_nSize : 0; }
  // The bucket of a hash.
  uint32_t getBucket(uint32_t hash) const { return hash % m_nSize; }
  // True once the bucket array exists.
  bool hasHashTable() const { return m_pData != nullptr; }
  int getBlockSize() const { return m_pool.m_nBlockSize; }
  // Node blocks held (diagnostic; walks the chain).
  int getBlockCount() const { return m_pool.blockCount(); }

  // Before the first insertion only: sets the bucket count to nextTableSize(n).
  void initHashTable(uint32_t n) {
    SAL_ASSERT(m_pData == 0);
    if (m_pData) return;
    m_nSize = nextTableSize(n);
  }

  static uint32_t nextTableSize(uint32_t n) { return mapNextTableSize(n); }

  // ---- lookup ---------------------------------------------------------------------

  // True when the key traits also take C texts as lookup keys (string keys):
  // findNode, operator[], removeKey and remove then accept them directly.
  static constexpr bool kCStringKeys =
      std::is_same_v<K, aString> && requires(const char* s, const K& k) {
        KT::hash(s);
        KT::equal(k, s);
      };

  // The key's node, or null; creates nothing.
  Node* findNode(const K& key) const { return lookupNode(key); }
  Node* findNode(const char* key) const requires kCStringKeys { return lookupNode(key); }
  // The node with this stored hash whose key `match` accepts: a lookup by a
  // key held in another form (a byte run) whose hash the caller computed.
  template <class Match>
  Node* findNodeIf(uint32_t hash, Match match) const {
    if (!m_pData) return nullptr;
    for (Node* node = m_pData[getBucket(hash)]; node; node = node->next) {
      if (node->hash == hash && match(node->key)) return node;
    }
    return nullptr;
  }

  iterator find(const K& key) { return iterator(this, findNode(key)); }
  const_iterator find(const K& key) const { return const_iterator(this, findNode(key)); }
  bool contains(const K& key) const { return findNode(key) != nullptr; }

  // Copies the value of a present key into `value`; false when absent.
  bool lookup(const K& key, V& value) const {
    Node* node = findNode(key);
    if (!node) return false;
    value = node->value;
    return true;
  }

  // The value of a key that must be present; reports "pPair" when it is not
  // and then answers a default value that belongs to no entry.
  V& get(const K& key) {
    Node* pPair = findNode(key);
    SAL_ASSERT(pPair);
    return pPair ? pPair->value : detail::scratchElement<V>();
  }
  const V& get(const K& key) const { return const_cast<Map*>(this)->get(key); }

  // The value slot of the key, inserted with a default value when absent.
  V& operator[](const K& key) { return valueAt(key); }
  V& operator[](const char* key) requires kCStringKeys { return valueAt(key); }

  // Finds or creates the entry, then assigns the value; the entry's position
  // (null only when the heap is exhausted).
  Node* setAt(const K& key, const V& value) {
    Node* node = findOrInsert(key);
    if (node) node->value = value;
    return node;
  }

  // ---- removal --------------------------------------------------------------------

  // 1 when the key was present and is now removed, else 0.
  int removeKey(const K& key) { return removeNode(findNode(key)); }
  int removeKey(const char* key) requires kCStringKeys { return removeNode(findNode(key)); }
  // The older name of removeKey.
  int remove(const K& key) { return removeKey(key); }
  int remove(const char* key) requires kCStringKeys { return removeKey(key); }

  // Unlinks the node from its bucket and frees it; 0 for a null position. The
  // position must belong to this map.
  int removeNode(Node* pos) {
    if (!pos) return 0;
    unlink(pos);
    freeNode(pos);
    return 1;
  }

  // Moves the position variable to the entry that follows in iteration order,
  // then removes the entry it designated; lets a caller remove while it walks.
  int removeAt(Node*& pos) {
    SAL_ASSERT_MSG(pos, "Pos");
    if (!pos) return 0;
    Node* node = pos;
    pos = getNext(node);
    unlink(node);
    freeNode(node);
    return 1;
  }

  // Frees every entry; the bucket array, the bucket count and the node blocks stay.
  void removeAll() {
    if (m_pData) {
      for (uint32_t i = 0; i < m_nSize; ++i) {
        Node* node = m_pData[i];
        while (node) {
          Node* next = node->next;
          freeNode(node);
          node = next;
        }
        m_pData[i] = nullptr;
      }
    }
    SAL_ASSERT(getCount()==0);
  }

  // ---- iteration ------------------------------------------------------------------

  // The head of the first non-empty bucket, or null.
  Node* getStartPosition() const {
    if (!m_pData || m_nSize == 0) return nullptr;
    return firstFrom(0);
  }
  // The node after pos in iteration order, or null at the end. Removing
  // another node (or pos itself, after this call) does not disturb the walk.
  Node* getNext(Node* pos) const {
    SAL_ASSERT_MSG(pos, "Pos");
    if (!pos) return nullptr;
    if (pos->next) return pos->next;
    return firstFrom(getBucket(pos->hash) + 1);
  }
  // getNext that also hands out the entry's key and value.
  Node* getNextAssoc(Node*& pos, K& key, V& value) const {
    Node* node = pos;
    SAL_ASSERT_MSG(node, "Pos");
    if (!node) return nullptr;
    key = node->key;
    value = node->value;
    pos = getNext(node);
    return node;
  }

  iterator begin() { return iterator(this, getStartPosition()); }
  iterator end() { return iterator(this, nullptr); }
  const_iterator begin() const { return const_iterator(this, getStartPosition()); }
  const_iterator end() const { return const_iterator(this, nullptr); }

  // ---- whole-map operations ---------------------------------------------------------

  // Exchanges every field of the two maps; nothing is copied or freed.
  void swap(Map& other) noexcept {
    m_pool.swap(other.m_pool);
    std::swap(m_pData, other.m_pData);
    std::swap(m_pFreeList, other.m_pFreeList);
    std::swap(m_nSize, other.m_nSize);
    std::swap(m_nCount, other.m_nCount);
  }

  // Empties the array (elements and buffer), then appends a copy of every
  // value in iteration order; the new size.
  template <class ArrayOfValues>  // SAL::Array<V>
  int getValues(ArrayOfValues& values) const {
    values.setSize(0);
    for (Node* pos = getStartPosition(); pos; pos = getNext(pos)) values.add(pos->value);
    return values.size();
  }
  // Empties the array, then appends a copy of every key in iteration order;
  // the new size.
  template <class ArrayOfKeys>  // SAL::Array<K>
  int getKeys(ArrayOfKeys& keys) const {
    keys.setSize(0);
    for (Node* pos = getStartPosition(); pos; pos = getNext(pos)) keys.add(pos->key);
    return keys.size();
  }
  // Sets every entry of the source on this map (setAt, in the source's
  // iteration order); entries whose keys the source lacks stay. Merging a
  // map into itself changes nothing.
  void setAll(const Map& src) {
    if (this == &src) return;
    for (Node* pos = src.getStartPosition(); pos; pos = src.getNext(pos)) setAt(pos->key, pos->value);
  }

  // Inserts a node for a key known to be absent, with its hash; internal to
  // the template family but public for the owners that precompute hashes.
  Node* newNode(const K& key, uint32_t hash) { return insertNode(key, hash); }
  // The same, taking over the key (no copy of a freshly built key).
  Node* newNode(K&& key, uint32_t hash) { return insertNode(std::move(key), hash); }

  // No pointer into the map itself: SAL::Array may move it bytewise.
  SAL_RELOCATABLE(Map)

 private:
  template <class Q>
  Node* lookupNode(const Q& key) const {
    if (!m_pData) return nullptr;
    return findInChain(key, KT::hash(key));
  }

  template <class Q>
  Node* findInChain(const Q& key, uint32_t hash) const {
    for (Node* node = m_pData[getBucket(hash)]; node; node = node->next) {
      if (node->hash == hash && KT::equal(node->key, key)) return node;
    }
    return nullptr;
  }

  template <class Q>
  Node* findOrInsert(const Q& key) {
    const uint32_t hash = KT::hash(key);
    if (m_pData) {
      if (Node* node = findInChain(key, hash)) return node;
    }
    return insertNode(key, hash);
  }

  template <class Q>
  V& valueAt(const Q& key) {
    Node* node = findOrInsert(key);
    return node ? node->value : detail::scratchElement<V>();
  }

  Node* firstFrom(uint32_t bucket) const {
    for (uint32_t i = bucket; i < m_nSize; ++i) {
      if (m_pData[i]) return m_pData[i];
    }
    return nullptr;
  }

  // Insertion of a new key (the caller established that it is absent).
  template <class Q>
  Node* insertNode(Q&& key, uint32_t hash) {
    if (!m_pData) {
      m_pData = static_cast<Node**>(Heap::calloc(m_nSize));
      SAL_ASSERT(m_pData);
      if (!m_pData) return nullptr;
    }
    if (!m_pFreeList) {
      Node* block = static_cast<Node*>(m_pool.allocBlock(sizeof(Node)));
      if (!block) return nullptr;
      // Pushed from the last node to the first, so the first is taken first.
      for (int i = m_pool.m_nBlockSize - 1; i >= 0; --i) {
        block[i].next = m_pFreeList;
        m_pFreeList = &block[i];
      }
    }
    if (m_nCount / m_nSize >= kMaxLoad) rehash(nextTableSize(m_nCount * 3));

    Node* node = m_pFreeList;
    m_pFreeList = node->next;
    ::new (static_cast<void*>(&node->key)) K(std::forward<Q>(key));
    ::new (static_cast<void*>(&node->value)) V();
    node->hash = hash;
    node->tag = 0;
    Node*& head = m_pData[getBucket(hash)];
    node->next = head;
    head = node;
    ++m_nCount;
    SAL_ASSERT(m_nCount>0);
    return node;
  }

  // Relinks every node into a new bucket array of n buckets, in bucket order
  // and chain order, each at the head of its new bucket. A failed allocation
  // leaves the map as it was.
  void rehash(uint32_t n) {
    Node** data = static_cast<Node**>(Heap::calloc(n));
    SAL_ASSERT(data);
    if (!data) return;
    if (m_pData) {
      for (uint32_t i = 0; i < m_nSize; ++i) {
        Node* node = m_pData[i];
        while (node) {
          Node* next = node->next;
          Node*& head = data[node->hash % n];
          node->next = head;
          head = node;
          node = next;
        }
      }
      Heap::free(m_pData);
    }
    m_pData = data;
    m_nSize = n;
  }

  // Takes the node out of its bucket chain.
  void unlink(Node* pos) {
    Node** link = &m_pData[getBucket(pos->hash)];
    while (*link && *link != pos) link = &(*link)->next;
    if (*link) *link = pos->next;
  }

  // Destroys key and value and puts the node on the free list.
  void freeNode(Node* node) {
    node->key.~K();
    node->value.~V();
    node->next = m_pFreeList;
    m_pFreeList = node;
    SAL_ASSERT(m_nCount>0);
    if (m_nCount > 0) --m_nCount;
  }

  BlockPool m_pool;     // m_nBlockSize (8) and m_pBlocks
  Node** m_pData;       // the buckets; null until the first insertion
  Node* m_pFreeList;    // nodes not in use, linked through `next`
  uint32_t m_nSize;     // number of buckets
  uint32_t m_nCount;    // number of entries
};

// A map whose aString keys compare without regard to letter case.
template <class V>
using NoCaseMap = Map<aString, V, NoCaseStringKey>;

}  // namespace SAL
