// DNS message codec: header, questions, resource records and domain names.
#include "SAL/OS/DNSMessage.h"

#include <cstring>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"

SAL_LOG_CHANNEL(getDnsLog, "sal.dns")

namespace SAL {
namespace dns {

namespace {

// High byte first: the bytes 01 00 give 256.
inline uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t get32(const uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more shifted by
  // 24 would not fit.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The caller owns the new object. Null means a type without a decoder; such a record is kept, only
// without typed data.
RData* makeRData(int32_t type) {
  switch (type) {
    case DNS_T_A: return new ARData;
    case DNS_T_AAAA: return new AAAARData;
    case DNS_T_NS: return new NSRData;
    case DNS_T_CNAME: return new CNAMERData;
    case DNS_T_SOA: return new SOARData;
    case DNS_T_MX: return new MXRData;
    case DNS_T_SRV: return new SRVRData;
    case DNS_T_NAPTR: return new NAPTRRData;
    default: return nullptr;
  }
}

// One record at `p` with `left` bytes to the end of the message.
int decodeRecord(DnsRR& rr, const uint8_t* message, const uint8_t* p, int left) {
  const int nameLength = decodeName(rr.name, message, p, left);
  // Passes on 0 for input that ends too early and -1 for malformed input, so the caller can still
  // tell them apart.
  if (nameLength < 1) return nameLength;
  p += nameLength;
  left -= nameLength;
  if (left < 4) return 0;
  rr.type = get16(p);
  rr.rclass = get16(p + 2);
  p += 4;
  left -= 4;
  if (left < 6) return 0;
  rr.ttl = get32(p);
  rr.rdlength = get16(p + 4);
  p += 6;
  left -= 6;
  // From here on the data is known to lie wholly inside the message.
  if (rr.rdlength > left) return 0;
  rr.rawData = p;
  // Frees what an earlier decode left in this record, which owns its data object.
  delete rr.data;
  rr.data = makeRData(rr.type);
  if (rr.data) {
    // The decoder gets the record's own length, not the rest of the message, so its fields cannot
    // run into the next record. A 0 from it becomes -1, because the data is complete and more
    // input would not help.
    if (rr.data->decode(message, p, rr.rdlength) <= 0) return -1;
  } else {
    SAL_LOG_DEBUG(getDnsLog, "unhandled rdata of type:%d", rr.type);
  }
  // Steps by the declared length, even if the decoder used less, so the next record starts in the
  // right place. An A record whose name is a 2-byte pointer takes 2 + 10 + 4 = 16 bytes.
  return nameLength + 10 + rr.rdlength;
}

}  // namespace

// ---- flags ----

void DnsFlags::decode(uint16_t value) {
  // For example 0x8180 gives qr = 1, rd = 1 and ra = 1, with opcode and rcode 0.
  raw = value;
  qr = (value >> 15) & 1;
  opcode = (value >> 11) & 0xF;
  aa = (value >> 10) & 1;
  tc = (value >> 9) & 1;
  rd = (value >> 8) & 1;
  ra = (value >> 7) & 1;
  z = (value >> 6) & 1;
  ad = (value >> 5) & 1;
  cd = (value >> 4) & 1;
  rcode = value & 0xF;
}

uint16_t DnsFlags::encode() {
  // Each field is masked to its width, so a value that is too large cannot spill into its
  // neighbours.
  raw = uint16_t(((qr & 1) << 15) | ((opcode & 0xF) << 11) | ((aa & 1) << 10) | ((tc & 1) << 9) | ((rd & 1) << 8) |
                 ((ra & 1) << 7) | ((z & 1) << 6) | ((ad & 1) << 5) | ((cd & 1) << 4) | (rcode & 0xF));
  return raw;
}

// ---- names ----

int decodeName(aString& out, const uint8_t* message, const uint8_t* position, int left) {
  out.empty();
  if (!message || !position) return -1;
  const uint8_t* p = position;
  const uint8_t* segment = position;
  // Bytes reached through a pointer lie elsewhere in the message and do not count as consumed, so
  // the length is fixed at the first pointer and later ones leave it alone.
  int result = -1;  // length recorded at the first pointer
  bool pointerPending = false;
  int offset = 0;
  for (;;) {
    if (pointerPending) {
      const uint8_t* target = message + offset;
      // Measured from the start of the current run of labels, not from the pointer itself. Every
      // jump therefore lands before the previous run, which ends the loop even for pointers that
      // refer to each other. The new run may only reach up to where the old one began: from a name
      // at offset 40, a pointer to 12 leaves 28 bytes.
      const long distance = long(segment - target);
      if (distance <= 0) return -1;  // the pointer must lead strictly backwards
      left = int(distance);
      segment = target;
      p = target;
      pointerPending = false;
    }
    if (left <= 0) return 0;
    const uint8_t length = *p;
    // The +1 is the zero byte itself: 1 a 2 b c 0 is "a.bc" and consumes 6 bytes.
    if (length == 0) return result > 0 ? result : int(p - position) + 1;
    const uint8_t top = length & 0xC0;
    // The top two bits tell a label (00) from a pointer (11); the other two patterns are neither.
    if (top == 0x40 || top == 0x80) return -1;
    if (top == 0xC0) {
      if (left < 2) return 0;
      // The offset is the low 14 bits of the two bytes: C0 0C points to 12, the first byte after
      // the header.
      offset = ((length & 0x3F) << 8) | p[1];
      if (result < 0) result = int(p - position) + 2;
      pointerPending = true;
      continue;
    }
    // A label needs its length byte and its text inside the current run.
    if (left < length + 1) return 0;
    if (!out.isEmpty()) out.append('.');
    out.append(reinterpret_cast<const char*>(p + 1), length);
    p += length + 1;
    left -= length + 1;
  }
}

int encodeName(const char* name, uint8_t* out, int room) {
  if (!name) name = "";
  size_t length = std::strlen(name);
  if (length > 0 && name[length - 1] == '.') --length;
  if (length == 0) {
    if (room < 1) return -1;
    out[0] = 0;
    return 1;
  }
  // Labels plus one length byte each plus the final zero: length + 2.
  const size_t needed = length + 2;
  // Checked once for the whole name, so the loop needs no room test of its own. "example.com" has
  // 11 characters and needs 13 bytes: 7 and the label, 3 and the label, then 0. The 255 test comes
  // first, so the cast to int cannot overflow.
  if (needed > 255 || int(needed) > room) return -1;
  size_t pos = 0;
  const char* label = name;
  const char* end = name + length;
  while (label <= end) {
    const char* dot = static_cast<const char*>(std::memchr(label, '.', size_t(end - label)));
    const char* labelEnd = dot ? dot : end;
    const size_t labelLength = size_t(labelEnd - label);
    // An empty label would read as the end of the name, and a length above 63 would set the bits
    // that mark a pointer.
    if (labelLength == 0 || labelLength > 63) return -1;
    out[pos++] = uint8_t(labelLength);
    std::memcpy(out + pos, label, labelLength);
    pos += labelLength;
    if (!dot) break;
    label = dot + 1;
    if (label == end) return -1;  // "a..": an empty last label cannot happen after the drop, but guard
  }
  out[pos++] = 0;
  return int(pos);
}

int decodeCharString(aString& out, const uint8_t* position, int left) {
  out.empty();
  if (left < 1) return 0;
  const int length = position[0];
  if (left < length + 1) return 0;
  out.assign(reinterpret_cast<const char*>(position + 1), length);
  // An empty string still consumes its length byte and returns 1, which leaves 0 free to mean that
  // the input is too short.
  return length + 1;
}

// ---- record data ----

int ARData::decode(const uint8_t*, const uint8_t* data, int length) {
  if (length != 4) return -1;
  address = Host(Host::IPv4);
  address.setIPv4Bytes(data);
  address.setPort(0);
  return 4;
}

int AAAARData::decode(const uint8_t*, const uint8_t* data, int length) {
  if (length != 16) return -1;
  address = Host(Host::IPv6);
  address.setIPv6(data);
  address.setPort(0);
  return 16;
}

int NSRData::decode(const uint8_t* message, const uint8_t* data, int length) {
  return decodeName(nameServer, message, data, length);
}

int CNAMERData::decode(const uint8_t* message, const uint8_t* data, int length) {
  return decodeName(canonicalName, message, data, length);
}

int SOARData::decode(const uint8_t* message, const uint8_t* data, int length) {
  const int n1 = decodeName(primary, message, data, length);
  if (n1 < 1) return -1;
  const int n2 = decodeName(mailbox, message, data + n1, length - n1);
  if (n2 < 1) return -1;
  // Exactly five 32-bit numbers must follow the two names, 5 * 4 = 20 bytes.
  if (length - n1 - n2 != 20) return -1;
  const uint8_t* p = data + n1 + n2;
  serial = get32(p);
  refresh = get32(p + 4);
  retry = get32(p + 8);
  expire = get32(p + 12);
  minimum = get32(p + 16);
  return length;
}

int MXRData::decode(const uint8_t* message, const uint8_t* data, int length) {
  if (length < 2) return -1;
  preference = get16(data);
  const int n = decodeName(exchange, message, data + 2, length - 2);
  return n < 1 ? -1 : n + 2;
}

int SRVRData::decode(const uint8_t* message, const uint8_t* data, int length) {
  // Three 16-bit numbers and at least the single zero byte of an empty name: 6 + 1 = 7.
  if (length < 7) return -1;
  priority = get16(data);
  weight = get16(data + 2);
  port = get16(data + 4);
  const int n = decodeName(target, message, data + 6, length - 6);
  return n < 1 ? -1 : n + 6;
}

int NAPTRRData::decode(const uint8_t* message, const uint8_t* data, int length) {
  // The smallest form: two 16-bit numbers, three empty strings of one byte each and an empty name,
  // 4 + 3 + 1 = 8.
  if (length < 8) return -1;
  order = get16(data);
  preference = get16(data + 2);
  int pos = 4;
  aString* strings[3] = {&flags, &services, &regexp};
  for (aString* s : strings) {
    const int n = decodeCharString(*s, data + pos, length - pos);
    if (n < 1) return -1;
    pos += n;
  }
  const int n = decodeName(replacement, message, data + pos, length - pos);
  // The name has to end exactly where the data ends; leftover bytes make the record malformed.
  if (n < 1 || pos + n != length) return -1;
  return length;
}

// ---- records ----

DnsRR& DnsRR::operator=(const DnsRR& other) {
  // Without this test, the delete below would destroy the very object that is about to be cloned.
  if (this == &other) return *this;
  name = other.name;
  type = other.type;
  rclass = other.rclass;
  ttl = other.ttl;
  rdlength = other.rdlength;
  // Only the pointer is copied, so the copy depends on the same received buffer as the original.
  rawData = other.rawData;
  receiveTime = other.receiveTime;
  // The copy constructor comes through here too; its data is still null from the member
  // initialiser, so the delete does nothing.
  delete data;
  data = nullptr;
  if (other.data) {
    switch (other.type) {
      case DNS_T_A:
      case DNS_T_AAAA:
      case DNS_T_CNAME:
      case DNS_T_SRV:
      case DNS_T_NAPTR:
        data = other.data->clone();
        break;
      default:
        SAL_LOG_INFO(getDnsLog, "not cloning rr type:%d", other.type);
        break;
    }
  }
  return *this;
}

// The cast also covers a matching type with no data object, such as a copied NS or MX record, and
// answers null for it.
#define SAL_DNS_ACCESSOR(fn, Type, code, text) \
  const Type* DnsRR::fn() const {              \
    SAL_ASSERT_MSG(type == code, text);        \
    return type == code ? dynamic_cast<const Type*>(data) : nullptr; \
  }
SAL_DNS_ACCESSOR(getA, ARData, DNS_T_A, "type == DNS_T_A")
SAL_DNS_ACCESSOR(getAAAA, AAAARData, DNS_T_AAAA, "type == DNS_T_AAAA")
SAL_DNS_ACCESSOR(getNS, NSRData, DNS_T_NS, "type == DNS_T_NS")
SAL_DNS_ACCESSOR(getCNAME, CNAMERData, DNS_T_CNAME, "type == DNS_T_CNAME")
SAL_DNS_ACCESSOR(getSRV, SRVRData, DNS_T_SRV, "type == DNS_T_SRV")
SAL_DNS_ACCESSOR(getNAPTR, NAPTRRData, DNS_T_NAPTR, "type == DNS_T_NAPTR")
SAL_DNS_ACCESSOR(getMX, MXRData, DNS_T_MX, "type == DNS_T_MX")
#undef SAL_DNS_ACCESSOR

// ---- messages ----

int DnsMessage::decode(const uint8_t* buffer, int length) {
  // Cleared before any check, so records of an earlier message never survive a failed decode.
  // Entries decoded before a failure do stay, so look at the result first.
  questions.removeAll();
  RRs.removeAll();
  if (!buffer || length < 12) return 0;
  header.id = get16(buffer);
  header.flags.decode(get16(buffer + 2));
  header.nquestions = get16(buffer + 4);
  header.nanswers = get16(buffer + 6);
  header.nauth = get16(buffer + 8);
  header.nother = get16(buffer + 10);
  int pos = 12;
  for (int i = 0; i < header.nquestions; ++i) {
    DnsQuestion q;
    const int n = decodeName(q.name, buffer, buffer + pos, length - pos);
    if (n < 1) return n;
    pos += n;
    if (length - pos < 4) return 0;
    q.type = get16(buffer + pos);
    q.qclass = get16(buffer + pos + 2);
    pos += 4;
    questions.add(q);
  }
  // The three sections are read as one run; the first nanswers entries of RRs are the answers. The
  // sum is taken as int because three 16-bit counts can reach 196605.
  const int records = int(header.nanswers) + int(header.nauth) + int(header.nother);
  for (int i = 0; i < records; ++i) {
    // Every record needs at least 11 bytes: never size by the count alone.
    if (length - pos < 11) return 0;
    // The empty record is added first and decoded in its slot. Adding a decoded one would copy it,
    // and copying drops the data of NS, SOA and MX records.
    const int index = RRs.add(DnsRR());
    if (index < 0) return -1;
    const int n = decodeRecord(RRs[index], buffer, buffer + pos, length - pos);
    if (n < 1) return n;
    pos += n;
  }
  return pos;
}

int DnsMessage::encode(uint8_t* buffer, int size) {
  if (header.nanswers != 0 || header.nauth != 0 || header.nother != 0 || RRs.size() != 0) {
    SAL_ASSERT_MSG(false, "header.nanswers == 0 && header.nauth == 0 && header.nother == 0 && RRs.size() == 0");
    return -1;
  }
  if (!buffer) return -1;
  if (size > kDnsBufferSize) size = kDnsBufferSize;
  if (size < 12) return -1;
  put16(buffer, header.id);
  put16(buffer + 2, header.flags.encode());
  // Taken from the list itself, so the count on the wire matches the questions written below.
  header.nquestions = uint16_t(questions.size());
  put16(buffer + 4, header.nquestions);
  put16(buffer + 6, 0);
  put16(buffer + 8, 0);
  put16(buffer + 10, 0);
  int pos = 12;
  for (int i = 0; i < questions.size(); ++i) {
    const int n = encodeName(questions[i].name.c_str(), buffer + pos, size - pos);
    if (n < 0) return -1;
    pos += n;
    // The name has used up part of the room, so the 4 bytes for type and class are checked
    // separately.
    if (size - pos < 4) return -1;
    put16(buffer + pos, uint16_t(questions[i].type));
    put16(buffer + pos + 2, questions[i].qclass);
    pos += 4;
  }
  return pos;
}

void DnsMessage::setRequest(uint16_t id, const char* name, int32_t type) {
  header = DnsHeader();
  header.id = id;
  header.flags.rd = 1;
  // Brings the raw value in step with the fields; with only rd set it is 0x0100.
  header.flags.encode();
  questions.removeAll();
  RRs.removeAll();
  DnsQuestion q;
  q.name = name ? name : "";
  q.type = type;
  q.qclass = DNS_C_IN;
  questions.add(q);
  header.nquestions = 1;
}

int buildRequest(uint16_t id, const char* name, int32_t type, uint8_t* buffer, int size) {
  DnsMessage message;
  message.setRequest(id, name, type);
  const int n = message.encode(buffer, size);
  // A request for "example.com" is 12 + 13 + 4 = 29 bytes long. No valid request has length 0, so
  // 0 can stand for failure.
  return n < 0 ? 0 : n;
}

}  // namespace dns
}  // namespace SAL
