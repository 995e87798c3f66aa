#pragma once
// A library's file version, read from its ELF note (Platform/VersionNote.h)
// without loading it: a bounded reader of the ELF header, the program headers
// and the notes of the PT_NOTE segments. Anything it cannot read, or a file
// without the note, has no version (a caller counts that as 0.0.0.0).
#include <cstddef>
#include <cstdint>
#include <functional>

namespace Skellan {

// Reads length bytes at offset into out; false when they are not all there.
using ByteReader = std::function<bool(uint64_t offset, void* out, size_t length)>;

// Searches a 64-bit ELF image of the host's byte order, fileSize bytes long,
// for the version note; on success writes both words.
bool ReadVersionNote(const ByteReader& read, uint64_t fileSize, uint32_t& versionMS, uint32_t& versionLS);

// The same over bytes in memory.
bool ReadVersionNoteFromMemory(const uint8_t* data, size_t size, uint32_t& versionMS, uint32_t& versionLS);

// The same over an open file (read with pread; the offset is left alone).
bool ReadVersionNoteFromFd(int fd, uint32_t& versionMS, uint32_t& versionLS);

// The version of the file at path; on failure false, both outputs untouched.
bool RcseGetFileVersion(const char* path, uint32_t& versionMS, uint32_t& versionLS);

// Compares two versions word by word (major, minor, build, revision): <0, 0, >0.
int CompareFileVersions(uint32_t ms1, uint32_t ls1, uint32_t ms2, uint32_t ls2);

}  // namespace Skellan
