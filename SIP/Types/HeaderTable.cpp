// The known header names and their rules, with a case-insensitive lookup
// from a name to its id.
#include "SIP/Types/HeaderTable.h"

#include "SAL/Containers/Map.h"

namespace SIP {

namespace {

using F = HeaderInfo::Flags;
// Short aliases keep each table row on one line. Combining them with | yields an int, which
// SIP_HDR casts back to uint16_t.
constexpr uint16_t kSplit = F::SPLIT_LIST;
constexpr uint16_t kJoined = F::WRITE_JOINED;
constexpr uint16_t kJoinSend = F::JOIN_BEFORE_SEND;
// Marks the two rows that carry credentials, Authorization and Proxy-Authorization.
constexpr uint16_t kSecret = F::SECRET;
constexpr uint16_t kRequired = F::VALUE_REQUIRED;
constexpr uint16_t kAddress = F::ADDRESS;

// name must be a string literal, since sizeof counts its bytes with the terminator: "Via" gives 4
// - 1 = 3. compact 0 means no one-letter form. order is the header's position in kFixedWriteOrder,
// or -1 when it has none.
#define SIP_HDR(name, compact, order, flags) {name, uint8_t(sizeof(name) - 1), compact, int8_t(order), uint16_t(flags)}
// Indexed by HeaderId.
constexpr HeaderInfo kHeaderSource[HDR_COUNT] = {
    {"", 0, 0, -1, 0},
    SIP_HDR("Accept", 0, -1, kSplit | kJoinSend),
    SIP_HDR("Accept-Contact", 'a', -1, kSplit),
    SIP_HDR("Accept-Encoding", 0, -1, kSplit),
    SIP_HDR("Accept-Language", 0, -1, kSplit),
    SIP_HDR("Alert-Info", 0, -1, kSplit),
    SIP_HDR("Allow", 0, 9, kSplit | kJoined | kJoinSend),
    SIP_HDR("Allow-Events", 'u', -1, kSplit),
    SIP_HDR("Authorization", 0, 14, kSecret),
    SIP_HDR("Call-ID", 'i', 6, kRequired),
    SIP_HDR("Call-Info", 0, -1, kSplit),
    SIP_HDR("Contact", 'm', 3, kSplit | kRequired | kAddress),
    SIP_HDR("Content-Encoding", 'e', -1, kSplit),
    SIP_HDR("Content-Language", 0, -1, kSplit),
    SIP_HDR("Content-Length", 'l', -1, kRequired),
    SIP_HDR("Content-Type", 'c', -1, kRequired),
    SIP_HDR("CSeq", 0, 7, kRequired),
    SIP_HDR("Error-Info", 0, -1, kSplit),
    SIP_HDR("Event", 'o', -1, kRequired),
    SIP_HDR("Expires", 0, 8, kRequired),
    SIP_HDR("From", 'f', 5, kRequired | kAddress),
    SIP_HDR("Identity", 'y', -1, 0),
    SIP_HDR("Identity-Info", 'n', -1, 0),
    SIP_HDR("In-Reply-To", 0, -1, kSplit),
    SIP_HDR("Max-Forwards", 0, 1, kRequired),
    SIP_HDR("NS", 0, 15, 0),
    SIP_HDR("P-Associated-URI", 0, -1, kSplit | kAddress),
    SIP_HDR("Path", 0, 10, kSplit | kJoined | kRequired | kAddress),
    SIP_HDR("Proxy-Authorization", 0, 12, kSecret),
    SIP_HDR("Proxy-Require", 0, -1, kSplit | kRequired),
    SIP_HDR("Record-Route", 0, -1, kSplit | kRequired | kAddress),
    SIP_HDR("Refer-To", 'r', -1, kRequired | kAddress),
    SIP_HDR("Referred-By", 'b', -1, kAddress),
    SIP_HDR("Reject-Contact", 'j', -1, kSplit),
    SIP_HDR("Reply-To", 0, -1, kAddress),
    SIP_HDR("Request-Disposition", 'd', -1, kSplit),
    SIP_HDR("Require", 0, -1, kSplit | kJoinSend | kRequired),
    SIP_HDR("Route", 0, 2, kSplit | kRequired | kAddress),
    SIP_HDR("Service-Route", 0, 11, kSplit | kJoined | kRequired | kAddress),
    SIP_HDR("Session-Expires", 'x', -1, kRequired),
    SIP_HDR("Subject", 's', -1, 0),
    SIP_HDR("Supported", 'k', -1, kSplit | kJoinSend),
    SIP_HDR("To", 't', 4, kRequired | kAddress),
    SIP_HDR("Unsupported", 0, -1, kSplit),
    SIP_HDR("User-Agent", 0, 13, 0),
    SIP_HDR("Via", 'v', 0, kSplit | kRequired),
    SIP_HDR("Warning", 0, -1, kSplit),
};
#undef SIP_HDR

// Each known name as a static string text (see aString::overStatic), so a
// parsed message keys its known headers without allocating, and a key's id
// is found from its address.
using NameBlock = SAL::StaticText<32>;
static_assert(sizeof(NameBlock) == 48, "the bytes follow the header directly");
struct NameBlocks {
  NameBlock blocks[HDR_COUNT];
  constexpr NameBlocks() : blocks{} {
    for (int id = 0; id < HDR_COUNT; ++id) {
      const HeaderInfo& info = kHeaderSource[id];
      blocks[id].header = {-1, info.length, 0, 0};
      // Copies no terminator; blocks{} has zeroed the characters, so a name shorter than 32 stays
      // terminated.
      for (int i = 0; i < info.length; ++i) blocks[id].chars[i] = info.name[i];
    }
  }
};
// Built at compile time, so the name addresses can be used during static initialisation.
constexpr NameBlocks kNameBlocks{};

// The table as the rest of the code sees it: each name is the static text,
// so a lookup of any name taken from the table is found by address.
struct HeaderTable {
  HeaderInfo entries[HDR_COUNT];
  constexpr HeaderTable() : entries{} {
    for (int id = 0; id < HDR_COUNT; ++id) {
      entries[id] = kHeaderSource[id];
      // Replaces the literal's address with the block's; staticNameId would not recognise the
      // literal.
      entries[id].name = kNameBlocks.blocks[id].chars;
    }
  }
};
constexpr HeaderTable kTable{};
constexpr const HeaderInfo* kHeaders = kTable.entries;

// SAL::hashKeyNoCase of an ASCII name, at compile time.
constexpr uint32_t nameHash(const char* name, int length) {
  // Must stay equal to SAL::hashKeyNoCase, or lookups with a caller's hash miss. "To" folds to 't'
  // (116) and 'o' (111): 116 * 33 + 111 = 3939. Overflow wraps modulo 2^32.
  uint32_t h = 0;
  for (int i = 0; i < length; ++i) {
    const char c = name[i];
    h = h * 33u + uint32_t(uint8_t((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c));
  }
  return h;
}
struct NameHashes {
  uint32_t hashes[HDR_COUNT];
  constexpr NameHashes() : hashes{} {
    for (int id = 0; id < HDR_COUNT; ++id) hashes[id] = nameHash(kHeaderSource[id].name, kHeaderSource[id].length);
  }
};
constexpr NameHashes kNameHashes{};

// Open-addressed table from the low bits of a name's hash to its id.
constexpr unsigned kHashSlots = 256;
// Slot value 0 means empty, which works because id 0 is HDR_UNKNOWN and filling starts at 1. Ids
// are far fewer than slots, so every probe reaches an empty slot and ends.
struct HashIndex {
  uint8_t slots[kHashSlots];
  constexpr HashIndex() : slots{} {
    for (int id = 1; id < HDR_COUNT; ++id) {
      // For "To", 3939 & 255 = 99 is the first slot tried; a taken slot moves on by one, wrapping
      // at the end.
      unsigned s = kNameHashes.hashes[id] & (kHashSlots - 1);
      while (slots[s]) s = (s + 1) & (kHashSlots - 1);
      slots[s] = uint8_t(id);
    }
  }
};
constexpr HashIndex kHashIndex{};

// The id of a name lying inside the static name texts, else HDR_UNKNOWN.
inline HeaderId staticNameId(const char* name) {
  // Compares integers because ordering pointers into unrelated objects is unspecified.
  const uintptr_t at = reinterpret_cast<uintptr_t>(name);
  const uintptr_t base = reinterpret_cast<uintptr_t>(kNameBlocks.blocks[0].chars);
  if (at < base || at >= base + sizeof kNameBlocks) return HDR_UNKNOWN;
  const uintptr_t offset = at - base;
  // Only the start of a name counts: offset 96 is 2 * 48, id 2 (Accept-Contact), while 100 lies
  // inside that block and gives HDR_UNKNOWN.
  return offset % sizeof(NameBlock) == 0 ? HeaderId(offset / sizeof(NameBlock)) : HDR_UNKNOWN;
}

inline unsigned char lower(char c) { return SAL::detail::g_mapLowerTable[static_cast<unsigned char>(c)]; }

// Open-addressed table from a cheap hash of (length, first, last byte) to ids.
constexpr int kSlots = 256;
inline unsigned slotOf(const char* name, int length) {
  // Reads the first and last byte, so length must be at least 1. "To" gives 62 + 812 + 111 = 985,
  // and 985 & 255 = 217; folding case puts "TO" there too.
  return (unsigned(length) * 31u + unsigned(lower(name[0])) * 7u + unsigned(lower(name[length - 1]))) & (kSlots - 1);
}

struct Index {
  uint8_t slots[kSlots] = {};
  HeaderId compact[128] = {};
  Index() {
    for (int id = 1; id < HDR_COUNT; ++id) {
      const HeaderInfo& info = kHeaders[id];
      unsigned s = slotOf(info.name, info.length);
      while (slots[s]) s = (s + 1) & (kSlots - 1);
      slots[s] = uint8_t(id);
      if (info.compact) {
        // Both cases are stored, so 'm' and 'M' each lead to Contact without folding at lookup.
        compact[static_cast<unsigned char>(info.compact)] = HeaderId(id);
        compact[static_cast<unsigned char>(info.compact - 'a' + 'A')] = HeaderId(id);
      }
    }
  }
};

const Index& index() {
  // Built on the first call; C++ makes that initialisation thread-safe, and the table is constant
  // afterwards.
  static const Index s_index;
  return s_index;
}

}  // namespace

// Must agree with the order column of kHeaderSource: HDR_ROUTE stands at position 2 and its row
// says 2. Change both together.
const HeaderId kFixedWriteOrder[kFixedOrderCount] = {
    HDR_VIA,     HDR_MAX_FORWARDS, HDR_ROUTE, HDR_CONTACT,       HDR_TO,                  HDR_FROM,
    HDR_CALL_ID, HDR_CSEQ,         HDR_EXPIRES, HDR_ALLOW,       HDR_PATH,                HDR_SERVICE_ROUTE,
    HDR_PROXY_AUTHORIZATION,       HDR_USER_AGENT, HDR_AUTHORIZATION, HDR_NS};

namespace detail {
const HeaderInfo* const g_headerTable = kHeaders;
const char* const g_headerNameBase = kNameBlocks.blocks[0].chars;
const uint32_t* const g_headerNameHashes = kNameHashes.hashes;
static_assert(sizeof(NameBlock) == kHeaderNameBlock, "one name block per id");
}  // namespace detail

HeaderId findHeaderId(const char* name, int length) {
  // The shortest names, To and NS, have two letters; one-letter forms go through
  // findCompactHeaderId.
  if (!name || length < 2 || length > 32) return HDR_UNKNOWN;
  if (const HeaderId id = staticNameId(name)) {
    // The address alone isn't enough: the start of "Allow-Events" with length 5 means "Allow", so
    // a length mismatch falls through to the table search.
    if (kHeaders[id].length == length) return id;
  }
  const Index& idx = index();
  unsigned s = slotOf(name, length);
  while (const uint8_t id = idx.slots[s]) {
    const HeaderInfo& info = kHeaders[id];
    if (info.length == length && SAL::equalNoCase(info.name, size_t(length), name, size_t(length)))
      return HeaderId(id);
    s = (s + 1) & (kSlots - 1);
  }
  return HDR_UNKNOWN;
}

// hash must be the case-insensitive hash of this same name; a wrong one gives HDR_UNKNOWN even for
// a known header.
HeaderId findHeaderId(const char* name, int length, uint32_t hash) {
  if (!name || length < 2 || length > 32) return HDR_UNKNOWN;
  unsigned s = hash & (kHashSlots - 1);
  while (const uint8_t id = kHashIndex.slots[s]) {
    const HeaderInfo& info = kHeaders[id];
    // Comparing the full hash first rejects names that merely share a slot before any text is
    // compared.
    if (kNameHashes.hashes[id] == hash && info.length == length &&
        SAL::equalNoCase(info.name, size_t(length), name, size_t(length)))
      return HeaderId(id);
    s = (s + 1) & (kHashSlots - 1);
  }
  return HDR_UNKNOWN;
}

SAL::aString headerNameString(HeaderId id) {
  if (id <= HDR_UNKNOWN || id >= HDR_COUNT) return SAL::aString();
  return kNameBlocks.blocks[id].str();
}

HeaderId findCompactHeaderId(char letter) {
  const unsigned char c = static_cast<unsigned char>(letter);
  // The bound keeps bytes of 128 and up out of the 128-entry array; unused letters hold the zero
  // entry, HDR_UNKNOWN.
  return c < 128 ? index().compact[c] : HDR_UNKNOWN;
}

}  // namespace SIP
