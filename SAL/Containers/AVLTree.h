#pragma once
// SAL::HeightBalancedTree<T, Less>: an AVL tree whose nodes carry the value
// inline with their subtree height and subtree size, so that it answers the
// value at a position in order (getAt) and the position of a value (indexOf)
// in logarithmic time.
//
// Nodes are handed out as handles at insertion and removed by handle, so
// several values with equal keys can live in one tree and each can still be
// removed individually. Among equal values the one inserted last comes first
// in order (the timer manager fires the timer set last first when two are due
// at the same time).
//
// The order is Less (T's operator< by default): a lesser value goes left.
// The tree owns its nodes; they are allocated one by one and moved only by
// relinking, never by copying values, so a handle stays valid until its node
// is removed.
//
// Each node-level operation also exists as a static function that takes a
// subtree root and returns the new root of that subtree (insert, remove,
// traverse, size, destroyAll), for owners that keep the root themselves.
//
// A tree made with OwnsNodes false never allocates nor frees a node: the
// owner builds each node (inside the object it orders, say), links it and
// unlinks it; emptying such a tree forgets its nodes.
//
// No lock: the owner serialises access (the timer manager's critical section).
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "SAL/Log/Assert.h"

namespace SAL {

template <class T, class Less = std::less<T>, bool OwnsNodes = true>
class HeightBalancedTree {
 public:
  struct Node {
    Node* m_pLeft;
    Node* m_pRight;
    int32_t m_nHeight;        // 1 + the greater child height; a leaf has 1
    int32_t m_nSubtreeCount;  // nodes of the subtree rooted here, this one included
    T m_Value;

    explicit Node(const T& value) : m_pLeft(nullptr), m_pRight(nullptr), m_nHeight(1), m_nSubtreeCount(1), m_Value(value) {}
    const T& value() const { return m_Value; }
    T& value() { return m_Value; }
  };

  // Visitor of forEach/traverse: false stops the walk.
  using Visitor = bool (*)(Node* node, void* context);

  HeightBalancedTree() noexcept : m_pRoot(nullptr) {}
  ~HeightBalancedTree() { destroyAll(); }
  HeightBalancedTree(const HeightBalancedTree&) = delete;
  HeightBalancedTree& operator=(const HeightBalancedTree&) = delete;

  // Inserts a copy of the value; its handle, or null when no node could be
  // allocated (the tree is then unchanged).
  Node* insert(const T& value) {
    static_assert(OwnsNodes, "a tree that does not own its nodes is given them by link");
    Node* node = nullptr;
    m_pRoot = insert(m_pRoot, value, node);
    return node;
  }
  // Unlinks the node, destroys its value and frees it (only unlinks it in a
  // tree that does not own its nodes). A handle that is not in the tree
  // changes nothing.
  void remove(Node* node) {
    if (node) m_pRoot = remove(m_pRoot, node);
  }
  // A tree that does not own its nodes: links a node that is in no tree
  // (its links are reset first), and unlinks one.
  void link(Node* node) {
    static_assert(!OwnsNodes, "a tree that owns its nodes makes them in insert");
    node->m_pLeft = node->m_pRight = nullptr;
    node->m_nHeight = node->m_nSubtreeCount = 1;
    m_pRoot = link(m_pRoot, node);
  }
  void unlink(Node* node) {
    static_assert(!OwnsNodes, "a tree that owns its nodes frees them in remove");
    remove(node);
  }
  // Destroys every node (forgets them when the tree does not own them); the
  // tree is empty afterwards.
  void destroyAll() {
    destroyAll(m_pRoot);
    m_pRoot = nullptr;
  }

  int getCount() const { return size(m_pRoot); }
  bool isEmpty() const { return m_pRoot == nullptr; }
  Node* getRoot() const { return m_pRoot; }

  // The node at the 0-based position in order, or null.
  Node* getAt(int index) const {
    Node* node = m_pRoot;
    while (node) {
      const int c = size(node->m_pLeft);
      if (index == c) return node;
      if (index < c) {
        node = node->m_pLeft;
      } else {
        index -= c + 1;
        node = node->m_pRight;
      }
    }
    return nullptr;
  }

  // The in-order position of a node whose value equals the given one, or
  // getCount() when there is none.
  int indexOf(const T& value) const {
    Node* node = m_pRoot;
    if (!node) return 0;
    int pos = size(node->m_pLeft);
    while (node) {
      if (less(value, node->m_Value)) {
        node = node->m_pLeft;
        if (node) pos -= size(node->m_pRight) + 1;
      } else if (less(node->m_Value, value)) {
        node = node->m_pRight;
        if (node) pos += size(node->m_pLeft) + 1;
      } else {
        return pos;
      }
    }
    return getCount();
  }

  // Calls visitor(node, context) for every node in order; false as soon as a
  // visitor answers false, else true. A node's right link is read before the
  // visitor runs for it. The visitor must not change the tree.
  bool forEach(Visitor visitor, void* context) const { return traverse(m_pRoot, visitor, context); }
  bool traverse(Visitor visitor, void* context) const { return traverse(m_pRoot, visitor, context); }
  // The same with any callable taking the node and answering bool.
  template <class F>
  bool forEach(F&& visitor) const {
    return traverse(m_pRoot, [](Node* node, void* ctx) { return bool((*static_cast<std::remove_reference_t<F>*>(ctx))(node)); },
                    static_cast<void*>(&visitor));
  }

  // Exchanges the two roots.
  void swap(HeightBalancedTree& other) noexcept { std::swap(m_pRoot, other.m_pRoot); }

  // ---- node level: each takes a subtree root and returns its new root ------------

  static int height(const Node* node) { return node ? node->m_nHeight : 0; }
  static int size(const Node* node) { return node ? node->m_nSubtreeCount : 0; }

  // Inserts a copy of the value below root; the new node through `inserted`
  // (null when the allocation failed).
  static Node* insert(Node* root, const T& value, Node*& inserted) {
    static_assert(OwnsNodes, "a tree that does not own its nodes is given them by link");
    inserted = new (std::nothrow) Node(value);
    return inserted ? link(root, inserted) : root;
  }

  // Links the new node (no children, height and count 1) below root.
  static Node* link(Node* root, Node* node) {
    if (!root) return node;
    if (less(node->m_Value, root->m_Value)) {
      setLeft(root, link(root->m_pLeft, node));
    } else if (less(root->m_Value, node->m_Value)) {
      setRight(root, link(root->m_pRight, node));
    } else {
      // Equal values go left, so the newest of them comes first in order.
      setLeft(root, link(root->m_pLeft, node));
    }
    return rebalance(root);
  }

  // Unlinks and destroys the node x below root (only unlinks it in a tree
  // that does not own its nodes).
  static Node* remove(Node* root, Node* x) {
    if (!root) return nullptr;
    const int cmp = compare(x->m_Value, root->m_Value);
    if (root == x) {
      SAL_ASSERT_MSG(cmp == 0, "cmp == 0");
      if (!x->m_pRight) {
        Node* left = x->m_pLeft;
        dispose(x);
        return left;
      }
      if (!x->m_pLeft) {
        Node* right = x->m_pRight;
        dispose(x);
        return right;
      }
      // Both children: x trades places with its in-order predecessor P (the
      // rightmost node of its left subtree), then is removed from P's new left
      // subtree, where it has no right child.
      Node* left = x->m_pLeft;
      Node* right = x->m_pRight;
      Node* top;
      if (!left->m_pRight) {
        top = left;  // P is x's left child
        x->m_pLeft = left->m_pLeft;
        x->m_pRight = nullptr;
        update(x);
        top->m_pRight = right;
        setLeft(top, x);
      } else {
        Node* parent = left;
        Node* p = left->m_pRight;
        while (p->m_pRight) {
          parent = p;
          p = p->m_pRight;
        }
        x->m_pLeft = p->m_pLeft;
        x->m_pRight = nullptr;
        update(x);
        parent->m_pRight = x;  // the counts on the way down are mended by the removal below
        p->m_pRight = right;
        setLeft(p, left);
        top = p;
      }
      setLeft(top, remove(top->m_pLeft, x));
      return rebalance(top);
    }
    if (cmp < 0) {
      setLeft(root, remove(root->m_pLeft, x));
    } else if (cmp > 0) {
      setRight(root, remove(root->m_pRight, x));
    } else {
      // Equal values, another node: find on which side x lies.
      const int side = findSide(root, x);
      SAL_ASSERT_MSG(side != 0, "cmp != 0");
      if (side < 0) {
        setLeft(root, remove(root->m_pLeft, x));
      } else {
        setRight(root, remove(root->m_pRight, x));
      }
    }
    return rebalance(root);
  }

  // In-order walk of the subtree; false as soon as a visitor answers false.
  static bool traverse(Node* root, Visitor visitor, void* context) {
    Node* node = root;
    while (node) {
      if (node->m_pLeft && !traverse(node->m_pLeft, visitor, context)) return false;
      Node* right = node->m_pRight;  // read before the visitor runs
      if (!visitor(node, context)) return false;
      node = right;
    }
    return true;
  }

  // Destroys every node of the subtree (nothing when the tree does not own
  // its nodes).
  static void destroyAll(Node* root) {
    if (!OwnsNodes) return;
    Node* node = root;
    while (node) {
      Node* left = node->m_pLeft;
      Node* right = node->m_pRight;
      delete node;
      destroyAll(left);
      node = right;
    }
  }

 private:
  static void dispose(Node* node) {
    if (OwnsNodes) delete node;
  }
  static bool less(const T& a, const T& b) { return Less()(a, b); }
  static int compare(const T& a, const T& b) { return less(a, b) ? -1 : (less(b, a) ? 1 : 0); }

  static void update(Node* node) {
    const int hl = height(node->m_pLeft);
    const int hr = height(node->m_pRight);
    node->m_nHeight = 1 + (hl > hr ? hl : hr);
    node->m_nSubtreeCount = 1 + size(node->m_pLeft) + size(node->m_pRight);
  }
  static void setLeft(Node* node, Node* child) {
    node->m_pLeft = child;
    update(node);
  }
  static void setRight(Node* node, Node* child) {
    node->m_pRight = child;
    update(node);
  }

  // -1 when x lies in node's left subtree, 1 when in its right one, 0 when in
  // neither (a full search, left first).
  static int findSide(const Node* node, const Node* x) {
    if (contains(node->m_pLeft, x)) return -1;
    if (contains(node->m_pRight, x)) return 1;
    return 0;
  }
  static bool contains(const Node* root, const Node* x) {
    while (root) {
      if (root == x) return true;
      if (contains(root->m_pLeft, x)) return true;
      root = root->m_pRight;
    }
    return false;
  }

  // Restores the height balance of a node whose children differ by 2.
  // When the taller child's own subtrees are equally high (only after a
  // removal) a single rotation is used: a double rotation there could leave
  // the demoted child two levels out of balance.
  static Node* rebalance(Node* node) {
    const int hl = height(node->m_pLeft);
    const int hr = height(node->m_pRight);
    if (hl - hr < 2 && hr - hl < 2) return node;
    if (hr > hl) {
      Node* r = node->m_pRight;
      if (height(r->m_pLeft) > height(r->m_pRight)) {
        Node* rl = r->m_pLeft;
        setRight(node, rl->m_pLeft);
        setLeft(r, rl->m_pRight);
        setRight(rl, r);
        setLeft(rl, node);
        return rl;
      }
      setRight(node, r->m_pLeft);
      setLeft(r, node);
      return r;
    }
    Node* l = node->m_pLeft;
    if (height(l->m_pRight) > height(l->m_pLeft)) {
      Node* lr = l->m_pRight;
      setLeft(node, lr->m_pRight);
      setRight(l, lr->m_pLeft);
      setLeft(lr, l);
      setRight(lr, node);
      return lr;
    }
    setLeft(node, l->m_pRight);
    setRight(l, node);
    return l;
  }

  Node* m_pRoot;
};

}  // namespace SAL
