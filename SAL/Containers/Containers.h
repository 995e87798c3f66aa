#pragma once
// Shared pieces of the SAL container templates:
//  - SAL::IsRelocatable<T>: whether a T may be moved as raw bytes (the array
//    relocates its elements with memcpy/memmove);
//  - SAL::BlockPool: the node pool that the list and map templates embed.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace SAL {

// ---------------------------------------------------------------------------
// Bytewise relocation.
//
// A type is relocatable when a bitwise copy of an object, with the original's
// storage then treated as raw memory (its destructor not run), is a valid
// object. That holds for every type that keeps no pointer into itself.
// Trivially copyable types that can be copied or moved at all are
// relocatable by default (clang counts a type whose copy and move operations
// are all deleted, such as std::mutex or std::atomic, as trivially copyable;
// such a type has an identity and must stay where it is). Other types opt in:
//   - inside the class body:      SAL_RELOCATABLE(ClassName)
//     (a derived class does not inherit the opt-in; it declares its own);
//   - at global scope, after it:  SAL_DECLARE_RELOCATABLE(Namespace::Type);
//   - or by specialising SAL::IsRelocatable<T> directly.
// ---------------------------------------------------------------------------
namespace detail {
template <class T, class = void>
struct HasRelocatableTag : std::false_type {};
template <class T>
struct HasRelocatableTag<T, std::void_t<typename T::SalRelocatableTag>>
    : std::is_same<typename T::SalRelocatableTag, T> {};
}  // namespace detail

template <class T>
struct IsRelocatable
    : std::bool_constant<(std::is_trivially_copyable_v<T> &&
                          (std::is_copy_constructible_v<T> || std::is_move_constructible_v<T>)) ||
                         detail::HasRelocatableTag<T>::value> {};

template <class A, class B>
struct IsRelocatable<std::pair<A, B>>
    : std::bool_constant<IsRelocatable<A>::value && IsRelocatable<B>::value> {};

template <class T>
inline constexpr bool IsRelocatableV = IsRelocatable<T>::value;

}  // namespace SAL

// Inside a class body: the class may be moved as raw bytes.
#define SAL_RELOCATABLE(ClassName) \
 public:                           \
  using SalRelocatableTag = ClassName;

// At global scope: the named type may be moved as raw bytes.
#define SAL_DECLARE_RELOCATABLE(...) \
  template <>                        \
  struct SAL::IsRelocatable<__VA_ARGS__> : std::true_type {}

namespace SAL {

// ---------------------------------------------------------------------------
// Block pool: a chain of node blocks, each one heap allocation that begins
// with a link word to the block allocated before it; the items follow. Blocks
// are never freed one by one, only all together.
// ---------------------------------------------------------------------------
struct BlockPool {
  // Bytes in front of the items of a block: the link word, padded so that the
  // items are aligned for any fundamental type.
  static constexpr std::size_t kHeaderSize = alignof(std::max_align_t) > sizeof(void*)
                                                 ? alignof(std::max_align_t)
                                                 : sizeof(void*);

  int32_t m_nBlockSize = 0;  // items per block, above 0
  void* m_pBlocks = nullptr;  // newest block, null when none

  BlockPool() noexcept = default;
  explicit BlockPool(int32_t blockSize) noexcept { init(blockSize); }
  // A copy takes the block size only and starts with no blocks.
  BlockPool(const BlockPool& other) noexcept { init(other.m_nBlockSize); }
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() { freeAll(); }

  // Stores the block size (reports "blockSize > 0" when it is not positive)
  // and starts an empty chain. Any blocks held are not freed.
  void init(int32_t blockSize) noexcept;
  // A block of m_nBlockSize items of itemSize bytes, linked at the head of the
  // chain; the address of its first item, or null (reported as "block").
  void* allocBlock(std::size_t itemSize) noexcept;
  // Frees every block, newest first, and leaves the chain empty.
  void freeAll() noexcept;
  // Exchanges block size and chain.
  void swap(BlockPool& other) noexcept {
    std::swap(m_nBlockSize, other.m_nBlockSize);
    std::swap(m_pBlocks, other.m_pBlocks);
  }
  // Number of blocks in the chain (diagnostic; walks the chain).
  int32_t blockCount() const noexcept;
};

// Frees every block of the pool's chain and leaves it empty.
inline void freeBlockChain(BlockPool& pool) noexcept { pool.freeAll(); }

namespace detail {
// The stand-in element an accessor hands back after reporting a bad index or
// an empty container, so that no memory outside the container is touched.
// Each call resets it to a default-constructed value.
template <class T>
T& scratchElement() {
  static thread_local T s_scratch{};
  s_scratch = T();
  return s_scratch;
}
}  // namespace detail

}  // namespace SAL
