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

// Gives the free memory of the heap back to the system (the C library keeps
// what a burst of work freed, in every thread's arena, until told to).
void giveBackFree();

}  // namespace Heap
}  // namespace SAL
