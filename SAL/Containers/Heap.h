#pragma once
// Thin wrappers over the C run-time heap. Every SAL container and string
// takes its memory from here; an exhausted heap is logged on the channel
// "assert" and reported as a failed check, and the caller gets null back.
#include <cstddef>

namespace SAL {
namespace Heap {

// A block of `size` bytes, or null.
void* malloc(std::size_t size);

// A zeroed array of `count` pointer-sized words, or null.
void* calloc(std::size_t count);

// Moves `block` (which may be null) to a block of `size` bytes. A size of 0
// frees the block and answers null without a report.
void* realloc(void* block, std::size_t size);

// Frees a block; null is ignored.
void free(void* block);

// A zeroed block of whole pages, at least `size` bytes, mapped from the
// system outside the heap (no report when there is none: null). It goes
// back to the system whole with unmapBlock, given the same size; the
// allocator never keeps any of it.
void* mapBlock(std::size_t size);
void unmapBlock(void* block, std::size_t size);
// The size mapBlock maps for `size` bytes (whole pages).
std::size_t mappedSize(std::size_t size);
// Bytes mapped by mapBlock and not yet unmapped (diagnostic and tests).
std::size_t getMappedBytes();

// Gives the free memory of the heap back to the system (the C library keeps
// what a burst of work freed, in every thread's arena, until told to).
void giveBackFree();

// The smallest block adviseHugePages advises.
constexpr std::size_t kHugePageBlock = std::size_t(4) << 20;

// Asks the system to back the whole pages inside a large block (at least
// kHugePageBlock bytes; smaller ones are left alone) with huge pages where
// it offers them: a buffer about to be written through, such as a body
// received whole, then takes a fault per huge page rather than per page.
// Only a hint: nothing changes where the system has no huge pages.
void adviseHugePages(void* block, std::size_t size);

}  // namespace Heap
}  // namespace SAL
