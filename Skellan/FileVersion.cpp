/*
 * Finds the version note in an ELF image through a reader callback, so memory and open files share
 * one parser. ReadVersionNote checks the header, walks the program headers and loads each PT_NOTE
 * segment of acceptable size for findInNotes. Offsets and sizes come from the file and are checked
 * against its length before use. The outputs are written only on success.
 */
#include "Skellan/FileVersion.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Platform/VersionNote.h"

namespace Skellan {

namespace {

// No note segment of ours comes near this; a larger one is not searched.
constexpr uint64_t kMaxNoteSegment = 64 * 1024;
// Program headers beyond this many are not read.
constexpr uint16_t kMaxProgramHeaders = 512;

// Subtracts instead of adding, so huge values cannot wrap. With fileSize 100, offset 90 and length
// 20, 20 exceeds the 10 bytes left and the result is false.
bool inFile(uint64_t offset, uint64_t length, uint64_t fileSize) {
  return offset <= fileSize && length <= fileSize - offset;
}

// align must be a power of two: with 4, a value of 5 becomes 8 and 8 stays 8.
uint64_t alignUp(uint64_t value, uint64_t align) { return (value + align - 1) & ~(align - 1); }

// Walks the notes of one segment already read into memory.
bool findInNotes(const uint8_t* notes, uint64_t size, uint64_t align, uint32_t& ms, uint32_t& ls) {
  const size_t nameSize = sizeof(RCSE_VERSION_NOTE_NAME);  // with the zero
  uint64_t at = 0;
  // at never passes size, because both lengths below are checked before it advances; the
  // subtraction therefore cannot wrap.
  while (size - at >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes + at, sizeof header);
    at += sizeof header;
    // Widened to 64 bits before rounding: a length of 0xFFFFFFFF becomes 0x100000000 and fails the
    // check, where 32 bits would wrap to 0.
    const uint64_t nameEnd = alignUp(uint64_t(header.n_namesz), align);
    const uint64_t descEnd = alignUp(uint64_t(header.n_descsz), align);
    if (nameEnd > size - at) return false;
    const uint8_t* name = notes + at;
    at += nameEnd;
    if (descEnd > size - at) return false;
    const uint8_t* desc = notes + at;
    at += descEnd;
    if (header.n_type == RCSE_VERSION_NOTE_TYPE && header.n_namesz == nameSize &&
        std::memcmp(name, RCSE_VERSION_NOTE_NAME, nameSize) == 0 && header.n_descsz == 8) {
      // Copied because desc need not be aligned for a 32-bit read. The words are in host byte
      // order, which ReadVersionNote has checked.
      std::memcpy(&ms, desc, 4);
      std::memcpy(&ls, desc + 4, 4);
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReadVersionNote(const ByteReader& read, uint64_t fileSize, uint32_t& versionMS, uint32_t& versionLS) {
  Elf64_Ehdr ehdr;
  if (fileSize < sizeof ehdr || !read(0, &ehdr, sizeof ehdr)) return false;
  if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_ident[EI_CLASS] != ELFCLASS64) return false;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (ehdr.e_ident[EI_DATA] != ELFDATA2LSB) return false;
#else
  if (ehdr.e_ident[EI_DATA] != ELFDATA2MSB) return false;
#endif
  if (ehdr.e_phentsize != sizeof(Elf64_Phdr) || ehdr.e_phnum == 0 || ehdr.e_phnum > kMaxProgramHeaders)
    return false;
  const uint64_t tableSize = uint64_t(ehdr.e_phnum) * sizeof(Elf64_Phdr);
  if (!inFile(ehdr.e_phoff, tableSize, fileSize)) return false;
  for (uint16_t i = 0; i < ehdr.e_phnum; ++i) {
    Elf64_Phdr phdr;
    // An unreadable program header ends the search, while an unusable note segment is only
    // skipped, since a later one may hold the note.
    if (!read(ehdr.e_phoff + uint64_t(i) * sizeof phdr, &phdr, sizeof phdr)) return false;
    if (phdr.p_type != PT_NOTE) continue;
    if (phdr.p_filesz == 0 || phdr.p_filesz > kMaxNoteSegment || !inFile(phdr.p_offset, phdr.p_filesz, fileSize))
      continue;
    // Notes are padded to 4 bytes, or to 8 in a segment aligned to 8.
    const uint64_t align = phdr.p_align == 8 ? 8 : 4;
    std::vector<uint8_t> notes(size_t(phdr.p_filesz));
    if (!read(phdr.p_offset, notes.data(), notes.size())) continue;
    uint32_t ms = 0, ls = 0;
    if (findInNotes(notes.data(), phdr.p_filesz, align, ms, ls)) {
      versionMS = ms;
      versionLS = ls;
      return true;
    }
  }
  return false;
}

bool ReadVersionNoteFromMemory(const uint8_t* data, size_t size, uint32_t& versionMS, uint32_t& versionLS) {
  const ByteReader read = [data, size](uint64_t offset, void* out, size_t length) {
    if (!inFile(offset, length, size)) return false;
    // With length 0 data may be null, which memcpy does not allow.
    if (length) std::memcpy(out, data + offset, length);
    return true;
  };
  return ReadVersionNote(read, size, versionMS, versionLS);
}

bool ReadVersionNoteFromFd(int fd, uint32_t& versionMS, uint32_t& versionLS) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
  const ByteReader read = [fd](uint64_t offset, void* out, size_t length) {
    size_t done = 0;
    // pread may return fewer bytes than asked. A return of 0 means the file ended early, for
    // instance because it shrank after fstat.
    while (done < length) {
      const ssize_t n = pread(fd, static_cast<uint8_t*>(out) + done, length - done, off_t(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  };
  return ReadVersionNote(read, uint64_t(st.st_size), versionMS, versionLS);
}

bool RcseGetFileVersion(const char* path, uint32_t& versionMS, uint32_t& versionLS) {
  if (!path || !*path) return false;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file check then
  // rejects it.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool ok = ReadVersionNoteFromFd(fd, versionMS, versionLS);
  close(fd);
  return ok;
}

// ls counts only when ms is equal: (1, 9) against (2, 0) gives -1.
int CompareFileVersions(uint32_t ms1, uint32_t ls1, uint32_t ms2, uint32_t ls2) {
  if (ms1 != ms2) return ms1 < ms2 ? -1 : 1;
  if (ls1 != ls2) return ls1 < ls2 ? -1 : 1;
  return 0;
}

}  // namespace Skellan
