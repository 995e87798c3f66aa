#pragma once
// SAL::List<T>: doubly linked list whose nodes come from a block pool owned
// by the list.
//
// A position is a node pointer (null stands for none); it stays valid until
// its node is removed. Removed nodes go back to a free list and are reused;
// blocks are freed only when the list is destroyed. Not synchronised: the
// owner guards a shared list with its own lock.
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "SAL/Containers/Containers.h"
#include "SAL/Log/Assert.h"

namespace SAL {

template <class T>
class List {
  // Nodes live in the pool's heap blocks, never inside the list object.
  SAL_RELOCATABLE(List)

 public:
  struct Node {
    Node* m_pPrev;
    Node* m_pNext;
    T data;
  };
  using Position = Node*;

  explicit List(int32_t blockSize = 8) noexcept : m_pool(blockSize) {}
  // A copy has the source's block size and copies of its elements.
  List(const List& src) : m_pool(src.m_pool.m_nBlockSize) { addTail(src); }
  List(List&& src) noexcept : m_pool(src.m_pool.m_nBlockSize) { swap(src); }
  ~List() {
    removeAll();
    SAL_ASSERT(size() == 0);
    m_pool.freeAll();
  }

  // Empties this list (its blocks stay), then appends copies of the source's
  // elements in order. Assigning a list to itself changes nothing.
  List& operator=(const List& src) {
    if (this == &src) return *this;
    removeAll();
    addTail(src);
    return *this;
  }
  List& operator=(List&& src) noexcept {
    if (this != &src) {
      List tmp(std::move(src));
      swap(tmp);
    }
    return *this;
  }

  // --- access -------------------------------------------------------------------
  int size() const noexcept { return m_nCount; }
  int getCount() const noexcept { return m_nCount; }
  bool isEmpty() const noexcept { return m_nCount == 0; }

  Position getHeadPosition() const noexcept { return m_pHead; }
  Position getTailPosition() const noexcept { return m_pTail; }

  // The first / last element; the list must not be empty ("m_pHead" /
  // "m_pTail" is reported and a scratch element answered otherwise).
  T& getHead() {
    if (m_pHead) [[likely]] return m_pHead->data;
    SAL_REPORT("m_pHead");
    return detail::scratchElement<T>();
  }
  const T& getHead() const {
    if (m_pHead) [[likely]] return m_pHead->data;
    SAL_REPORT("m_pHead");
    return detail::scratchElement<T>();
  }
  T& getTail() {
    if (m_pTail) [[likely]] return m_pTail->data;
    SAL_REPORT("m_pTail");
    return detail::scratchElement<T>();
  }
  const T& getTail() const {
    if (m_pTail) [[likely]] return m_pTail->data;
    SAL_REPORT("m_pTail");
    return detail::scratchElement<T>();
  }

  // The element at the position; the position moves to the next (previous)
  // node, null after the tail (before the head). A null position is reported
  // as "Pos" and stays null.
  T& getNext(Position& pos) {
    if (!pos) [[unlikely]] return badPosition();
    Node* node = pos;
    pos = node->m_pNext;
    return node->data;
  }
  const T& getNext(Position& pos) const {
    if (!pos) [[unlikely]] return badPosition();
    Node* node = pos;
    pos = node->m_pNext;
    return node->data;
  }
  T& getPrev(Position& pos) {
    if (!pos) [[unlikely]] return badPosition();
    Node* node = pos;
    pos = node->m_pPrev;
    return node->data;
  }
  const T& getPrev(Position& pos) const {
    if (!pos) [[unlikely]] return badPosition();
    Node* node = pos;
    pos = node->m_pPrev;
    return node->data;
  }
  T& getAt(Position pos) {
    if (!pos) [[unlikely]] return badPosition();
    return pos->data;
  }
  const T& getAt(Position pos) const {
    if (!pos) [[unlikely]] return badPosition();
    return pos->data;
  }

  // --- insertion ----------------------------------------------------------------
  // A copy linked before the head / after the tail; its position, or null
  // when no node could be had (the list is then unchanged).
  Position addHead(const T& element) {
    Node* node = newNode(element, nullptr, m_pHead);
    if (!node) return nullptr;
    if (m_pHead)
      m_pHead->m_pPrev = node;
    else
      m_pTail = node;
    m_pHead = node;
    return node;
  }
  Position addTail(const T& element) {
    Node* node = newNode(element, m_pTail, nullptr);
    if (!node) return nullptr;
    if (m_pTail)
      m_pTail->m_pNext = node;
    else
      m_pHead = node;
    m_pTail = node;
    return node;
  }
  // Appends copies of all the other list's elements, head to tail.
  void addTail(const List& other) {
    if (&other == this) {
      // Appending a list to itself: copy the current elements once.
      int n = m_nCount;
      for (Node* node = m_pHead; node && n > 0; node = node->m_pNext, --n) addTail(node->data);
      return;
    }
    for (Node* node = other.m_pHead; node; node = node->m_pNext) addTail(node->data);
  }
  // A copy linked before the position; a null position adds at the head.
  Position insertBefore(Position pos, const T& element) {
    if (!pos) return addHead(element);
    Node* node = newNode(element, pos->m_pPrev, pos);
    if (!node) return nullptr;
    if (pos->m_pPrev) {
      pos->m_pPrev->m_pNext = node;
    } else {
      SAL_ASSERT_MSG(pos == m_pHead, "pOld==m_pHead");
      m_pHead = node;
    }
    pos->m_pPrev = node;
    return node;
  }
  // Inserts before the first element whose key is greater than the new
  // element's (by less(a, b)), else at the tail: equal keys keep their order.
  template <class Less>
  Position insertSorted(const T& element, Less less) {
    for (Node* node = m_pHead; node; node = node->m_pNext)
      if (less(element, node->data)) return insertBefore(node, element);
    return addTail(element);
  }
  Position insertSorted(const T& element) {
    return insertSorted(element, [](const T& a, const T& b) { return a < b; });
  }

  // --- removal ------------------------------------------------------------------
  // A copy of the first / last element, whose node is removed; the list must
  // not be empty ("m_pHead" / "m_pTail" is reported and a default element
  // answered otherwise).
  T removeHead() {
    if (!m_pHead) {
      SAL_REPORT("m_pHead");
      return T();
    }
    T result(m_pHead->data);
    dropHead();
    return result;
  }
  T removeTail() {
    if (!m_pTail) {
      SAL_REPORT("m_pTail");
      return T();
    }
    T result(m_pTail->data);
    dropTail();
    return result;
  }
  // Removes the first / last node: true, false for an empty list.
  bool dropHead() {
    Node* node = m_pHead;
    if (!node) return false;
    m_pHead = node->m_pNext;
    if (m_pHead)
      m_pHead->m_pPrev = nullptr;
    else
      m_pTail = nullptr;
    freeNode(node);
    return true;
  }
  bool dropTail() {
    Node* node = m_pTail;
    if (!node) return false;
    m_pTail = node->m_pPrev;
    if (m_pTail)
      m_pTail->m_pNext = nullptr;
    else
      m_pHead = nullptr;
    freeNode(node);
    return true;
  }
  // Removes the node at the position: true, false for a null position. The
  // form taking a position variable first moves it to the following node
  // (null after the tail), so a caller can remove while walking forward.
  bool removeAt(const Position& pos) {
    if (!pos) return false;
    unlinkAndFree(pos);
    return true;
  }
  bool removeAt(Position& pos) {
    Node* node = pos;
    if (!node) return false;
    pos = node->m_pNext;
    unlinkAndFree(node);
    return true;
  }
  // A copy of the element at the position, whose node is removed. A null
  // position is reported as "Pos" and gives a default element.
  T takeAt(Position pos) {
    if (!pos) {
      SAL_REPORT("Pos");
      return T();
    }
    T result(pos->data);
    unlinkAndFree(pos);
    return result;
  }
  // Moves the node to the front: false for a null position, true otherwise.
  bool moveToHead(Position pos) {
    if (!pos) return false;
    if (pos == m_pHead) return true;
    if (!pos->m_pNext) {
      SAL_ASSERT_MSG(pos == m_pTail, "pNode==m_pTail");
      m_pTail = pos->m_pPrev;
    } else {
      pos->m_pNext->m_pPrev = pos->m_pPrev;
    }
    SAL_ASSERT_MSG(pos->m_pPrev, "pNode->m_pPrev");
    if (pos->m_pPrev) pos->m_pPrev->m_pNext = pos->m_pNext;
    m_pHead->m_pPrev = pos;
    pos->m_pNext = m_pHead;
    pos->m_pPrev = nullptr;
    m_pHead = pos;
    return true;
  }
  // Destroys every element, head first; the blocks stay for reuse.
  void removeAll() {
    while (m_nCount > 0) {
      Node* node = m_pHead;
      if (!node) {
        SAL_REPORT("pNode");
        break;
      }
      m_pHead = node->m_pNext;
      freeNode(node);
    }
    SAL_ASSERT_MSG(m_nCount == 0, "m_nCount==0");
    m_pTail = nullptr;
    m_pHead = nullptr;
  }

  // --- search -------------------------------------------------------------------
  // The first node from the head whose element equals the value, or null.
  Position find(const T& value) const {
    if (m_nCount == 0) return nullptr;
    return find(value, m_pHead);
  }
  // The same from the start position on; a null start is reported as "Pos".
  Position find(const T& value, Position start) const {
    return findIf([&value](const T& element) { return element == value; }, start);
  }
  template <class Pred>
  Position findIf(Pred pred, Position start) const {
    if (!start) {
      SAL_REPORT("Pos");
      return nullptr;
    }
    for (Node* node = start; node; node = node->m_pNext)
      if (pred(node->data)) return node;
    return nullptr;
  }

  // Exchanges all fields of the two lists, pools included.
  void swap(List& other) noexcept {
    m_pool.swap(other.m_pool);
    std::swap(m_nCount, other.m_nCount);
    std::swap(m_pHead, other.m_pHead);
    std::swap(m_pTail, other.m_pTail);
    std::swap(m_pFreeList, other.m_pFreeList);
  }

  // Number of pool blocks the list owns (diagnostic).
  int32_t blockCount() const noexcept { return m_pool.blockCount(); }

  // --- range-for over the elements -----------------------------------------
  template <class N, class E>
  class BasicIterator {
   public:
    explicit BasicIterator(N* node) : m_pNode(node) {}
    E& operator*() const { return m_pNode->data; }
    E* operator->() const { return &m_pNode->data; }
    BasicIterator& operator++() {
      m_pNode = m_pNode->m_pNext;
      return *this;
    }
    bool operator==(const BasicIterator& other) const { return m_pNode == other.m_pNode; }

   private:
    N* m_pNode;
  };
  using Iterator = BasicIterator<Node, T>;
  using ConstIterator = BasicIterator<const Node, const T>;
  Iterator begin() { return Iterator(m_pHead); }
  Iterator end() { return Iterator(nullptr); }
  ConstIterator begin() const { return ConstIterator(m_pHead); }
  ConstIterator end() const { return ConstIterator(nullptr); }

 private:
  static T& badPosition() {
    SAL_REPORT("Pos");
    return detail::scratchElement<T>();
  }

  void unlinkAndFree(Node* node) {
    if (node == m_pHead)
      m_pHead = node->m_pNext;
    else
      node->m_pPrev->m_pNext = node->m_pNext;
    if (node == m_pTail)
      m_pTail = node->m_pPrev;
    else
      node->m_pNext->m_pPrev = node->m_pPrev;
    freeNode(node);
  }

  // A node holding a copy of the element, with the given neighbours (the
  // caller links the neighbours to it); null when no block could be had.
  Node* newNode(const T& element, Node* prev, Node* next) {
    static_assert(alignof(Node) <= BlockPool::kHeaderSize, "list node alignment above the pool's");
    if (!m_pFreeList) {
      Node* block = static_cast<Node*>(m_pool.allocBlock(sizeof(Node)));
      if (!block) return nullptr;
      // Pushed last to first, so the block's first node is taken first.
      for (int32_t i = m_pool.m_nBlockSize - 1; i >= 0; --i) {
        block[i].m_pNext = m_pFreeList;
        m_pFreeList = &block[i];
      }
    }
    Node* node = m_pFreeList;
    m_pFreeList = node->m_pNext;
    ::new (static_cast<void*>(&node->data)) T(element);
    node->m_pPrev = prev;
    node->m_pNext = next;
    ++m_nCount;
    SAL_ASSERT_MSG(m_nCount > 0, "m_nCount>0");
    return node;
  }

  // Destroys the node's element and puts the node on the free list.
  void freeNode(Node* node) {
    node->data.~T();
    node->m_pNext = m_pFreeList;
    m_pFreeList = node;
    SAL_ASSERT_MSG(m_nCount > 0, "m_nCount>0");
    --m_nCount;
  }

  BlockPool m_pool;  // m_nBlockSize and m_pBlocks
  int32_t m_nCount = 0;
  Node* m_pHead = nullptr;
  Node* m_pTail = nullptr;
  Node* m_pFreeList = nullptr;
};

template <class T>
inline void swap(List<T>& a, List<T>& b) noexcept {
  a.swap(b);
}

}  // namespace SAL
