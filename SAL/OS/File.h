#pragma once
// SAL::File: a thin wrapper over a file descriptor, plus static operations on
// paths (existence, directories, listing, recursive removal, sizes, times,
// full paths, free space). Paths are UTF-8; the UTF-16 forms convert first.
#include <atomic>
#include <cstdint>

namespace SAL {

class aString;
struct Timeval;
template <class T>
class Array;

class File {
 public:
  // Open mode word: access | creation | caching | sharing.
  enum Mode : int {
    ACCESS_READ = 0x0,
    ACCESS_WRITE = 0x1,
    ACCESS_READWRITE = 0x2,
    ACCESS_MASK = 0xF,

    CREATE_OPEN_EXISTING = 0x00,      // open an existing file
    CREATE_TRUNCATE_EXISTING = 0x10,  // open and truncate an existing file
    CREATE_OPEN_ALWAYS = 0x20,        // open or create
    CREATE_ALWAYS = 0x30,             // always create (truncating)
    CREATE_MASK = 0x30,

    CACHE_SEQUENTIAL = 0x00,
    CACHE_SEQUENTIAL_WRITE_THROUGH = 0x40,
    CACHE_RANDOM = 0x80,
    CACHE_RANDOM_WRITE_THROUGH = 0xC0,
    CACHE_MASK = 0xC0,

    SHARE_NONE = 0x100,       // no sharing
    SHARE_READ_ONLY = 0x200,  // others may only read

    // A file created by this open is readable and writable by the owner only
    // (0600); for files that hold secrets. Without it new files are 0644.
    CREATE_PRIVATE = 0x1000,
    // Create a new file only: the open fails (errno EEXIST) when the name
    // exists, and a symbolic link in its place is never followed. Takes
    // precedence over the CREATE_MASK choice.
    CREATE_NEW = 0x2000,

    // The two modes in use.
    MODE_READ_EXISTING = 0,                              // 0
    MODE_WRITE_CREATE = ACCESS_WRITE | CREATE_ALWAYS,    // 49
  };

  static constexpr int INVALID_HANDLE = -1;

  File() = default;
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens the path (an open file is closed first). A null path is reported.
  virtual bool open(const char* path, int mode);
  bool open(const char16_t* path, int mode);
  void close();
  bool isOpen() const { return m_Handle != INVALID_HANDLE; }
  int getHandle() const { return m_Handle; }

  // Bytes read / written, -1 on failure.
  int read(void* buffer, int count);
  int write(const void* buffer, int count);
  void flush();
  // Moves to the offset from the start.
  bool seek(int64_t offset, int64_t* newPosition = nullptr);
  bool seek(int64_t offset, int64_t& newPosition) { return seek(offset, &newPosition); }
  bool getSize(int64_t& size);

  // --- static operations -------------------------------------------------
  static bool deleteFile(const char* path);
  static bool deleteFile(const char16_t* path);
  // One level; an existing folder gives false.
  static bool createDirectory(const char* path);
  static bool createDirectory(const char16_t* path);
  // Something that is not a directory exists at the path.
  static bool exists(const char* path);
  static bool exists(const char16_t* path);
  static bool isDirectory(const char* path);
  static bool isDirectory(const char16_t* path);
  // Removes the folder and everything below it; symbolic links are removed,
  // never followed. False when the path is not a directory.
  static bool removeDirectory(const char* path);
  // Names of the entries (without "." and ".."); returns their number.
  static int listDirectory(const char* path, Array<aString>& names);
  // The last "." of the last component and what follows, or "".
  static const char* getExtension(const char* path);
  static const char16_t* getExtension(const char16_t* path);
  static aString getFullPath(const char* path);
  static bool getSize(const char* path, int64_t& size);
  static bool getCreationTime(const char* path, Timeval& time);
  static bool getModificationTime(const char* path, Timeval& time);
  // Free bytes available to the caller on the path's volume, -1 on failure.
  static int64_t getFreeSpace(const char* path);
  static char getPathSeparator() { return '/'; }
  // Text after the last "/" or "\" (the whole text when there is none).
  static const char* getFileName(const char* path);
  // Text up to and including the last "/" or "\"; "" when there is none.
  static aString getDirectory(const char* path);
  // The file name without its extension.
  static aString getBaseName(const char* path);
  // Joins root (or none) and the folder names with "/", creating each
  // missing folder; "" when a step is a file or cannot be created.
  static aString createPath(const char* root, const Array<aString>& folders);

  // Writes the bytes under a temporary name in the path's folder (created
  // with `mode`, exactly, whatever the file-creation mask), syncs them to the disk and renames the file over the path, then
  // syncs the folder, so the path holds either its old contents or all of
  // the new ones, even across a power cut; a link at the path is replaced,
  // not followed. False (no temporary file left, the path untouched) when
  // the write or the file's sync fails.
  static bool writeReplacing(const char* path, const void* bytes, int count, int mode = 0600);

  // The service account's local application folder, ending in "/"
  // (created 0700 when missing).
  static aString getAppDocumentsFolderUTF8();
  static aString getAppFolderUTF8();
  // The service's private temporary folder (the data root's "local/Temp/",
  // created when missing), with a trailing separator.
  static aString getAppTempFolderUTF8();
  // The application's cache folder: the same folder as the temporary one.
  static aString getAppCacheFolderUTF8();

 protected:
  // Atomic: an owner's quit and a session's teardown may close one file on
  // two threads; only the one that takes the handle closes it.
  std::atomic<int> m_Handle{INVALID_HANDLE};
};

}  // namespace SAL
