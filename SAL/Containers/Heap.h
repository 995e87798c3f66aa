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

// The size of a huge page, the alignment and size unit of a large block.
constexpr std::size_t kHugePageSize = std::size_t(2) << 20;
// The smallest content worth a large block.
constexpr std::size_t kHugePageBlock = std::size_t(4) << 20;

// A zeroed block for large content, mapped from the system at a huge-page
// boundary: `size` bytes brought up to whole pages (largeBlockSize gives a
// size of whole huge pages), advised to be backed by huge pages where the
// system offers them, so that a buffer written through takes one fault per
// huge page instead of one per page. Null when nothing could be mapped; the
// advice is only a hint. It goes back with unmapBlock, given its size.
void* mapLargeBlock(std::size_t size);
// `size` brought up to whole huge pages.
std::size_t largeBlockSize(std::size_t size);
// Grows a block of mapLargeBlock (or remapLargeBlock) from oldSize to
// newSize bytes with its content: its pages move with it, none is copied
// nor faulted in again, and the block stays at a huge-page boundary. Null
// when it could not (the block is then unchanged and still valid).
void* remapLargeBlock(void* block, std::size_t oldSize, std::size_t newSize);

}  // namespace Heap
}  // namespace SAL
