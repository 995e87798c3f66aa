// The configuration store. Its table uses the standard containers: the
// logger reads its levels from here, and the SAL containers report failed
// checks through the logger.
#include "SAL/Utils/ConfigurationStore.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#if __has_include("SAL/Containers/aString.h")
#include "SAL/Containers/SALString.h"
#include "SAL/Containers/Unicode.h"
#include "SAL/Containers/aString.h"
// Compiles in the aString overloads at the end of the class.
#define SAL_CONFIG_HAS_ASTRING 1
#endif
#include "Platform/DataRoot.h"

namespace SAL {

namespace {

// Both members are read and changed under storeLock().
struct Store {
  ConfigurationStore::EntryMap table;
  std::string path;  // the last file loaded
};

// Created by store() on first use and null again after destroy(), so reach it through store().
Store* g_store = nullptr;
// When on, a line starting with '[' is kept as a layout line even if it contains '='. When off,
// such a line is parsed as a key and value.
bool g_rawSectionLines = false;

// Counts the changes to the table: every writer bumps it under the lock, so
// a value read under the lock at one count holds for as long as the count
// stays.
std::atomic<uint64_t> g_generation{1};
// The release order pairs with the acquire load in getInt(). The count starts at 1, so a
// zero-filled cache slot (generation 0) never looks current.
void tableChanged() { g_generation.fetch_add(1, std::memory_order_release); }

// Numbers are read on every message (timers, transport switches): each
// thread keeps the last numbers it read, by the key's address and text,
// valid while the table's change count stays. A key has a run of four slots
// (from its address's hash); a miss takes a free or stale one of them, else
// each in turn.
struct IntSlot {
  // Compared as an address first, then by text: a caller may reuse one buffer for different keys,
  // and the address alone would return the wrong number.
  const char* key;
  uint64_t generation;  // 0: empty
  int32_t value;
  bool found;
  // Room for 42 characters and the terminator.
  char text[43];  // the key's text; a longer key is not kept
};
// Tied to the shift in intRunOf(), which yields 6 bits; changing one means changing the other.
constexpr size_t kIntSlots = 64;
constexpr size_t kIntRun = 4;
struct IntCache {
  IntSlot slots[kIntSlots];
  // Picks the victim within a run when its four slots are all current and hold other keys.
  uint32_t turn;
};
thread_local IntCache t_intCache;

// Hashes the address and not the text, so the same key text at two addresses takes two slots. A
// run may wrap around: one that starts at 62 uses slots 62, 63, 0 and 1.
size_t intRunOf(const char* key) {
  const uint64_t bits = reinterpret_cast<uintptr_t>(key);
  return size_t((bits * 0x9E3779B97F4A7C15ull) >> 58);  // 6 bits: 0..63
}

// Made before any other code runs and never destroyed, so that a use during
// process exit still finds it.
std::recursive_mutex& storeLock() {
  // Recursive, so a thread that holds the lock through lock() for a batch can still call the
  // setters, which take it again.
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}
// Forces the lock into being during static initialization instead of at the first call.
[[maybe_unused]] const bool g_lockMade = (storeLock(), true);

// Under the lock.
Store& store() {
  if (!g_store) g_store = new Store;
  return *g_store;
}

// A null key and an empty key name the same entry.
std::string keyOf(const char* key) { return key ? std::string(key) : std::string(); }

// The pointer refers into the table, so it may be used only while the lock is held.
const ConfigurationStore::Entry* findEntry(const char* key) {
  auto& table = store().table;
  auto it = table.find(keyOf(key));
  return it == table.end() ? nullptr : &it->second;
}

// False for an entry that was registered with a description but no default text; readers treat
// that entry as missing.
bool isSetFlags(uint32_t flags) {
  return (flags & (ConfigurationStore::FLAG_DEFAULT | ConfigurationStore::FLAG_VALUE)) != 0;
}

// Clearing FLAG_DEFAULT is what turns an entry into a configured one (see isConfigured). A
// registered description and its flag survive.
void setEntryValue(ConfigurationStore::Entry& entry, std::string value) {
  entry.value = std::move(value);
  entry.flags = (entry.flags & ~uint32_t(ConfigurationStore::FLAG_DEFAULT | ConfigurationStore::FLAG_VALUE)) |
                ConfigurationStore::FLAG_VALUE;
}

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// Tests the very start of the string, so callers strip leading blanks first.
bool isComment(const std::string& s) { return startsWith(s, ";") || startsWith(s, "#") || startsWith(s, "//"); }

// Parses a configuration text into a table, collecting the layout lines
// (keys, comments, section lines and blank lines) in order.
void parseText(const char* text, size_t size, ConfigurationStore::EntryMap& table, std::vector<std::string>* layout) {
  size_t pos = 0;
  bool multiLine = false;
  std::string multiKey, terminator, collected;
  while (pos < size) {
    size_t eol = pos;
    while (eol < size && text[eol] != '\n' && text[eol] != '\r') ++eol;
    if (eol >= size) break;  // a last line without a line end is ignored
    size_t next;
    if (text[eol] == '\r') {
      if (eol + 1 >= size || text[eol + 1] != '\n') break;  // a lone CR ends the parse
      next = eol + 2;
    } else {
      next = eol + 1;
    }
    std::string line(text + pos, eol - pos);
    pos = next;
    if (line.empty()) {
      if (layout) layout->emplace_back();
      continue;
    }
    if (multiLine) {
      // The terminator is matched as a prefix of the untrimmed line, so an indented one does not
      // end the block. The block is stored only now, with '\n' after each of its lines whatever
      // line ends the text used.
      if (startsWith(line, terminator.c_str())) {
        if (layout) layout->push_back(multiKey);
        setEntryValue(table[multiKey], collected);
        multiLine = false;
      } else {
        collected += line;
        collected += '\n';
      }
      continue;
    }
    // Comes after the multi-line branch, so lines inside a block keep their indentation.
    size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    line.erase(0, start);
    if (line.empty()) continue;
    if (isComment(line)) {
      if (layout) layout->push_back(line);
      continue;
    }
    if (g_rawSectionLines && line[0] == '[') {
      if (layout) layout->push_back(line);
      continue;
    }
    const size_t equals = line.find('=');
    // Lines without a key before '=' set nothing; only section lines among them are remembered for
    // the layout.
    if (equals == std::string::npos || equals == 0) {
      if (line[0] == '[' && layout) layout->push_back(line);
      continue;
    }
    std::string key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // "key=<<<END" starts a block that runs until a line beginning with END. The marker must
    // follow the equals sign directly: "key= <<<END" is an ordinary value, "<<<END".
    if (line.compare(equals, 4, "=<<<") == 0) {
      std::string word = line.substr(equals + 4);
      if (word.empty()) continue;
      multiLine = true;
      multiKey = key;
      terminator = word;
      collected.clear();
      continue;
    }
    // Blanks are dropped around the equals sign but not at the end of the line: "Subscribe.Expires
    // = 60 " gives the key "Subscribe.Expires" and the value "60 ".
    size_t valueStart = equals + 1;
    while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
    // A key with nothing after '=' is skipped, so a value set earlier stays.
    if (valueStart >= line.size()) continue;
    if (layout) layout->push_back(key);
    setEntryValue(table[key], line.substr(valueStart));
  }
}

// Joins surrogate pairs: the bytes 3D D8 00 DE are the units D83D and DE00, which make U+1F600. An
// odd last byte is ignored.
std::string utf16leToUtf8(const unsigned char* p, size_t size) {
  std::string out;
  size_t i = 0;
  while (i + 1 < size) {
    uint32_t c = uint32_t(p[i]) | (uint32_t(p[i + 1]) << 8);
    i += 2;
    if (unicode::isHighSurrogate(c) && i + 1 < size) {
      const uint32_t low = uint32_t(p[i]) | (uint32_t(p[i + 1]) << 8);
      if (unicode::isLowSurrogate(low)) {
        c = unicode::combineSurrogates(c, low);
        i += 2;
      } else {
        // Only the lone high surrogate is replaced. The unit after it has not been consumed and is
        // decoded on the next pass.
        c = unicode::REPLACEMENT_CHARACTER;
      }
    } else if (unicode::isSurrogate(c)) {
      c = unicode::REPLACEMENT_CHARACTER;
    }
    unicode::appendUtf8(out, c);
  }
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st;
  // Directories and other non-regular files do not count.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folders a relative configuration path is tried in, in order.
std::vector<std::string> searchFolders() {
  // The application documents folder and the application folder are the
  // same folder here: the service account's local application folder.
  return {Platform::folderPathWithSlash(Platform::Folder::AppLocal)};
}

// Tries the path as given, then inside each search folder. If neither exists the given path comes
// back unchanged, so load() fails on it and save() creates the file there.
std::string resolvePath(const char* path) {
  std::string p = path ? path : "";
  if (fileExists(p)) return p;
  for (std::string folder : searchFolders()) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    if (fileExists(folder + p)) return folder + p;
  }
  return p;
}

// Reads the whole file as 8-bit text (UTF-16LE with FF FE converted to UTF-8).
bool readTextFile(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char chunk[1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(chunk, size_t(n));
  }
  ::close(fd);
  if (data.size() >= 2 && (unsigned char)data[0] == 0xFF && (unsigned char)data[1] == 0xFE) {
    text = utf16leToUtf8(reinterpret_cast<const unsigned char*>(data.data()) + 2, data.size() - 2);
  } else {
    text = std::move(data);
  }
  return true;
}

// Strips spaces only; tabs stay.
std::string trimSpaces(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

std::string dateAndTime() {
  const time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s %d %s %04d %02d:%02d:%02d", kDays[local.tm_wday % 7], local.tm_mday,
                kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// A registered default carries both flags, so it does not count. This is the test that keeps
// defaults out of saved files.
bool isConfigured(const ConfigurationStore::Entry& e) {
  return (e.flags & ConfigurationStore::FLAG_VALUE) && !(e.flags & ConfigurationStore::FLAG_DEFAULT);
}

// Searches the untouched input and edits a copy, so a "$config{" inside an inserted value is not
// expanded again. In "a$config{k}b$config{k}" with k set to "xy", the first replacement turns 10
// characters into 2 and offset becomes -8; the second match, at input position 12, is then
// replaced at result position 4. A reference to an unset key stays as written.
void expandText(std::string& text) {
  const std::string input = text;
  std::string result = input;
  long offset = 0;  // result position minus input position
  size_t pos = 0;
  for (;;) {
    const size_t open = input.find("$config{", pos);
    if (open == std::string::npos) break;
    const size_t close = input.find('}', open + 8);
    if (close == std::string::npos) break;
    const std::string key = input.substr(open + 8, close - open - 8);
    if (ConfigurationStore::isSet(key.c_str())) {
      const std::string value = ConfigurationStore::getStdString(key.c_str(), "");
      const size_t spanLength = close + 1 - open;
      result.replace(size_t(long(open) + offset), spanLength, value);
      offset += long(value.size()) - long(spanLength);
    }
    pos = close + 1;
  }
  text = std::move(result);
}

}  // namespace

// Orders by the first byte that differs after lowering, then shorter first. The casts matter:
// tolower is undefined for negative char values.
bool ConfigurationStore::KeyLess::operator()(const std::string& a, const std::string& b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;  // equal bytes are equal in any case
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

void ConfigurationStore::lock() { storeLock().lock(); }
void ConfigurationStore::unlock() { storeLock().unlock(); }

// On false, value is left as the caller had it. A registered default counts as a value here.
bool ConfigurationStore::getValue(const char* key, std::string& value) {
  std::lock_guard<std::recursive_mutex> guard(storeLock());
  const Entry* entry = findEntry(key);
  if (!entry || !isSetFlags(entry->flags)) return false;
  value = entry->value;
  return true;
}

bool ConfigurationStore::isSet(const char* key) {
  std::lock_guard<std::recursive_mutex> guard(storeLock());
  const Entry* entry = findEntry(key);
  return entry && isSetFlags(entry->flags);
}

// Unlike isSet(), false while the entry holds just its registered default.
bool ConfigurationStore::isExplicitlySet(const char* key) {
  std::lock_guard<std::recursive_mutex> guard(storeLock());
  const Entry* entry = findEntry(key);
  return entry && isConfigured(*entry);
}

std::string ConfigurationStore::getStdString(const char* key, const char* defaultText) {
  std::string value;
  if (getValue(key, value)) return value;
  return defaultText ? std::string(defaultText) : std::string();
}

// Looks in this thread's cache without the lock and falls back to the table. Missing keys are
// cached too, with found false, so the caller's own default is applied at each return and is never
// stored.
int32_t ConfigurationStore::getInt(const char* key, int32_t defaultValue) {
  // Needed for the strcmp and strlen below, and consistent with keyOf().
  if (!key) key = "";
  IntCache& cache = t_intCache;
  const size_t run = intRunOf(key);
  const uint64_t current = g_generation.load(std::memory_order_acquire);
  IntSlot* spare = nullptr;
  for (size_t i = 0; i < kIntRun; ++i) {
    IntSlot& slot = cache.slots[(run + i) % kIntSlots];
    // The generation is tested first: a stale slot must not answer, even if its key matches.
    if (slot.generation == current && slot.key == key && std::strcmp(slot.text, key) == 0)
      return slot.found ? slot.value : defaultValue;
    // A slot with the same address but other text is reused, so a buffer holding changing keys
    // does not fill the run.
    if (!spare && (slot.generation != current || slot.key == key)) spare = &slot;
  }
  std::string value;
  uint64_t generation = 0;
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> guard(storeLock());
    // Read again under the lock, because the table may have changed since `current` was loaded.
    // This count belongs to the text copied below.
    generation = g_generation.load(std::memory_order_relaxed);
    const Entry* entry = findEntry(key);
    if (entry && isSetFlags(entry->flags)) {
      value = entry->value;
      found = true;
    }
  }
  int32_t number = 0;
  if (found) {
    const char* text = value.c_str();
    // Hexadecimal needs the 0x prefix: "0x1F" gives 31, while "010" gives 10, not octal 8. Text
    // that does not start with a number gives 0, not the default.
    const int base = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
    const long n = std::strtol(text, nullptr, base);
    // Clamps instead of wrapping: where long has 64 bits, "3000000000" becomes 2147483647.
    number = n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : int32_t(n);
  }
  const size_t length = std::strlen(key);
  if (length < sizeof spare->text) {
    // Without a stale or matching slot the four take turns being replaced.
    IntSlot& slot = spare ? *spare : cache.slots[(run + cache.turn++ % kIntRun) % kIntSlots];
    std::memcpy(slot.text, key, length + 1);
    slot.key = key;
    slot.value = number;
    slot.found = found;
    slot.generation = generation;
  }
  return found ? number : defaultValue;
}

double ConfigurationStore::getDouble(const char* key, double defaultValue) {
  std::string value;
  if (!getValue(key, value)) return defaultValue;
  // Stored numbers use a decimal point whatever the process locale says.
  return SAL::strtod(value.c_str());
}

// Null text is stored as an empty value, and the key then counts as set.
void ConfigurationStore::setString(const char* key, const char* text) {
  std::lock_guard<std::recursive_mutex> guard(storeLock());
  setEntryValue(store().table[keyOf(key)], text ? std::string(text) : std::string());
  // Bumped before the lock is released, so getInt() cannot pair the new text with the old count.
  tableChanged();
}

void ConfigurationStore::setInt(const char* key, int32_t value) {
  // The longest number, -2147483648, takes 11 characters and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  setString(key, text);
}

void ConfigurationStore::setDouble(const char* key, double value) {
  // Large enough for the longest "%f" output: a sign, 309 digits, the point and 6 decimals.
  // Smaller digits are lost: 0.1234567 is stored as "0.123457".
  char text[512];
  // Written with a decimal point whatever the process locale says.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  // uselocale changes the calling thread only, so other threads keep their locale. It must be put
  // back before returning.
  const locale_t old = c ? uselocale(c) : locale_t(0);
  std::snprintf(text, sizeof text, "%f", value);
  if (c) uselocale(old);
  setString(key, text);
}

// Erases the whole entry, including a registered default and description.
void ConfigurationStore::remove(const char* key) {
  std::lock_guard<std::recursive_mutex> guard(storeLock());
  store().table.erase(keyOf(key));
  tableChanged();
}

void ConfigurationStore::registerDefault(const char* key, const char* description, const char* defaultText) {
  std::lock_guard<std::recursive_mutex> guard(storeLock());
  Entry& entry = store().table[keyOf(key)];
  tableChanged();
  entry.description = description ? description : "";
  // An earlier registered default also passes this test, so a second registration changes the
  // description but not the default.
  if (isSetFlags(entry.flags)) {
    entry.flags |= FLAG_DESCRIBED;  // a value that came first wins over the default
    return;
  }
  // With no default text the entry is described but stays unset.
  entry.flags = FLAG_DESCRIBED;
  entry.value.clear();
  if (defaultText) {
    entry.value = defaultText;
    entry.flags = FLAG_DESCRIBED | FLAG_DEFAULT | FLAG_VALUE;
  }
}

// Registered defaults go too; the path of the last loaded file stays.
void ConfigurationStore::clear() {
  std::lock_guard<std::recursive_mutex> guard(storeLock());
  store().table.clear();
  tableChanged();
}

// The copy can be used without the lock, for example as the entries given to save().
void ConfigurationStore::copyTo(EntryMap& target) {
  std::lock_guard<std::recursive_mutex> guard(storeLock());
  target = store().table;
}

void ConfigurationStore::expand(std::string& text) { expandText(text); }

// Merges into the current table. Null text changes no entry and still returns true.
bool ConfigurationStore::loadFromText(const char* text) {
  std::lock_guard<std::recursive_mutex> guard(storeLock());
  if (text) parseText(text, std::strlen(text), store().table, nullptr);
  tableChanged();
  return true;
}

bool ConfigurationStore::load(const char* path, bool replace) {
  const std::string resolved = resolvePath(path);
  std::lock_guard<std::recursive_mutex> guard(storeLock());
  // The clearing happens before the file is read, so a failed load with replace leaves an empty
  // table. It needs its own change count because that path returns early.
  if (replace) {
    store().table.clear();
    tableChanged();
  }
  std::string text;
  if (!readTextFile(resolved, text)) return false;
  parseText(text.data(), text.size(), store().table, nullptr);
  tableChanged();
  // Recorded only after a successful read, and as the resolved path.
  store().path = resolved;
  return true;
}

// Rewrites the file along its old layout, so comments, sections and key order survive, then
// appends the new keys. It works on the given entries and leaves the store's table alone.
bool ConfigurationStore::save(const EntryMap& entries, const char* path, const char* header) {
  const std::string resolved = resolvePath(path);
  EntryMap old;
  std::vector<std::string> layout;
  std::string oldText;
  // Must come before the open below, which truncates the file. If there is no old file the layout
  // is empty and every configured entry is appended.
  if (readTextFile(resolved, oldText)) parseText(oldText.data(), oldText.size(), old, &layout);

  // Configuration files may hold secrets: private to the service account.
  const int fd = ::open(resolved.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string out;
  if (header) out += header;
  // Keys are erased from this copy as they are written; what is left over is new to the file.
  EntryMap working = entries;
  const std::string now = dateAndTime();
  // Holds a time stamp comment until the key line after it shows whether the stamp still applies.
  std::string pending;
  auto writeLine = [&out](const std::string& line) {
    out += line;
    out += "\r\n";
  };
  for (size_t i = 0; i < layout.size(); ++i) {
    const std::string line = trimSpaces(layout[i]);
    if (line.size() < 2) {
      while (i + 1 < layout.size() && trimSpaces(layout[i + 1]).empty()) ++i;
      writeLine(line);
      continue;
    }
    if (isComment(line)) {
      if (startsWith(line, ";Added at ") || startsWith(line, ";Updated at ") || startsWith(line, ";Removed at ")) {
        pending = line;
      } else {
        writeLine(line);
      }
      continue;
    }
    if (line[0] == '[') {
      pending.clear();
      writeLine(line);
      continue;
    }
    // A layout line for a setting is just its key; values come from the maps. Lookup ignores
    // letter case, and the spelling already in the file is kept.
    auto it = working.find(line);
    auto was = old.find(line);
    if (it != working.end() && isConfigured(it->second)) {
      // An unchanged value keeps its old stamp. A changed one loses it and gets a new "Updated"
      // stamp.
      if (was != old.end() && was->second.value == it->second.value) {
        if (!pending.empty()) writeLine(pending);
      } else {
        writeLine(";Updated at " + now);
      }
      writeLine(line + "=" + it->second.value);
      // Erased only after its value has been written, since the iterator is used above.
      working.erase(it);
    } else if (was != old.end()) {
      // Also reached when the key is present but holds only a default. The old setting stays in
      // the file as a comment, which later saves copy like other comments.
      writeLine(";Removed at " + now);
      writeLine(";" + line + "=" + was->second.value);
    }
    pending.clear();
  }
  bool first = true;
  for (const auto& [key, entry] : working) {
    // Defaults are left out, so a changed built-in default still takes effect later.
    if (!isConfigured(entry)) continue;
    if (first) {
      out += "\r\n\r\n;Added at " + now + "\r\n";
      first = false;
    }
    writeLine(key + "=" + entry.value);
  }
  const char* p = out.data();
  size_t left = out.size();
  // write may accept only part of the data, so continue from where it stopped.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
  ::close(fd);
  return true;
}

// Affects later parses, including the one save() makes of the old file.
void ConfigurationStore::setRawSectionLines(bool on) {
  std::lock_guard<std::recursive_mutex> guard(storeLock());
  g_rawSectionLines = on;
}

std::string ConfigurationStore::getLoadedPath() {
  std::lock_guard<std::recursive_mutex> guard(storeLock());
  return store().path;
}

// The lock itself outlives the store. Bumping the count makes the numbers cached by threads stale.
void ConfigurationStore::destroy() {
  std::lock_guard<std::recursive_mutex> guard(storeLock());
  delete g_store;
  g_store = nullptr;
  tableChanged();
}

void ConfigurationStore::registerSubscribeDefaults() {
  registerDefault("Subscribe.Expires", "Default SUBSCRIBE expire time", "3600");
}

#ifdef SAL_CONFIG_HAS_ASTRING
bool ConfigurationStore::getValue(const char* key, aString& value) {
  std::string text;
  if (!getValue(key, text)) return false;
  // The length is passed along, so the text is not measured again.
  value = aString(text.data(), int(text.size()));
  return true;
}

aString ConfigurationStore::getString(const char* key, const char* defaultText) {
  const std::string text = getStdString(key, defaultText);
  return aString(text.data(), int(text.size()));
}

void ConfigurationStore::expand(aString& text) {
  std::string s(text.c_str(), size_t(text.getLength()));
  expandText(s);
  text = aString(s.data(), int(s.size()));
}
#endif

}  // namespace SAL
