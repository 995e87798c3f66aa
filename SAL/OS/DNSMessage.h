#pragma once
// The DNS message model and codec (RFC 1035, SRV of RFC 2782, NAPTR of
// RFC 3403): builds the one kind of request the resolver sends (one question,
// recursion desired) and decodes answers into records of the eight types the
// system understands. Multi-byte numbers on the wire are big-endian.
//
// Results of the decoders: bytes consumed (> 0), 0 when the input ends too
// early, -1 when it is malformed. Decoders never read outside the bytes they
// are given.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"

namespace SAL {
namespace dns {

enum : int32_t {
  DNS_T_A = 1,
  DNS_T_NS = 2,
  DNS_T_CNAME = 5,
  DNS_T_SOA = 6,
  DNS_T_MX = 15,
  DNS_T_AAAA = 28,
  DNS_T_SRV = 33,
  DNS_T_NAPTR = 35,
};
enum : uint16_t { DNS_C_IN = 1 };

// Size of the request and datagram buffers.
constexpr int kDnsBufferSize = 2048;

struct DnsFlags {
  uint16_t raw = 0;
  uint8_t qr = 0;      // 1 bit
  uint8_t opcode = 0;  // 4 bits
  uint8_t aa = 0;
  uint8_t tc = 0;
  uint8_t rd = 0;
  uint8_t ra = 0;
  uint8_t z = 0;
  uint8_t ad = 0;
  uint8_t cd = 0;
  uint8_t rcode = 0;  // 4 bits

  // Fields from the raw value.
  void decode(uint16_t value);
  // Raw value from the fields (kept in step).
  uint16_t encode();
};

struct DnsHeader {
  uint16_t id = 0;
  DnsFlags flags;
  uint16_t nquestions = 0;
  uint16_t nanswers = 0;
  uint16_t nauth = 0;
  uint16_t nother = 0;
};

struct DnsQuestion {
  SAL_RELOCATABLE(DnsQuestion)
  aString name;  // labels joined by "." without a final dot
  int32_t type = 0;
  uint16_t qclass = DNS_C_IN;
};

// Record data: one object per record type.
class RData {
 public:
  virtual ~RData() = default;
  // Decodes `length` bytes at `data`; names are read relative to `message`.
  // Returns > 0 on success, 0 or less when the data is malformed.
  virtual int decode(const uint8_t* message, const uint8_t* data, int length) = 0;
  virtual RData* clone() const = 0;
};

struct ARData : RData {
  Host address;  // IPv4, port 0
  int decode(const uint8_t* message, const uint8_t* data, int length) override;
  RData* clone() const override { return new ARData(*this); }
};
struct AAAARData : RData {
  Host address;  // IPv6, port 0
  int decode(const uint8_t* message, const uint8_t* data, int length) override;
  RData* clone() const override { return new AAAARData(*this); }
};
struct NSRData : RData {
  aString nameServer;
  int decode(const uint8_t* message, const uint8_t* data, int length) override;
  RData* clone() const override { return new NSRData(*this); }
};
struct CNAMERData : RData {
  aString canonicalName;
  int decode(const uint8_t* message, const uint8_t* data, int length) override;
  RData* clone() const override { return new CNAMERData(*this); }
};
struct SOARData : RData {
  aString primary;
  aString mailbox;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
  int decode(const uint8_t* message, const uint8_t* data, int length) override;
  RData* clone() const override { return new SOARData(*this); }
};
struct MXRData : RData {
  uint16_t preference = 0;
  aString exchange;
  int decode(const uint8_t* message, const uint8_t* data, int length) override;
  RData* clone() const override { return new MXRData(*this); }
};
struct SRVRData : RData {
  uint16_t priority = 0, weight = 0, port = 0;
  aString target;
  int decode(const uint8_t* message, const uint8_t* data, int length) override;
  RData* clone() const override { return new SRVRData(*this); }
};
struct NAPTRRData : RData {
  uint16_t order = 0, preference = 0;
  aString flags, services, regexp;
  aString replacement;
  int decode(const uint8_t* message, const uint8_t* data, int length) override;
  RData* clone() const override { return new NAPTRRData(*this); }
};

// One resource record; owns its data object.
class DnsRR {
  SAL_RELOCATABLE(DnsRR)
 public:
  DnsRR() = default;
  DnsRR(const DnsRR& other) { *this = other; }
  // Copies every field; the data object is cloned for A, AAAA, CNAME, SRV
  // and NAPTR (the types the record cache keeps), other types get none.
  DnsRR& operator=(const DnsRR& other);
  ~DnsRR() { delete data; }

  // Typed data; each asserts the record's type (and answers null when the
  // record has no data object of that type).
  const ARData* getA() const;
  const AAAARData* getAAAA() const;
  const NSRData* getNS() const;
  const CNAMERData* getCNAME() const;
  const SRVRData* getSRV() const;
  const NAPTRRData* getNAPTR() const;
  const MXRData* getMX() const;

  aString name;
  int32_t type = 0;
  uint16_t rclass = 0;
  uint32_t ttl = 0;
  uint16_t rdlength = 0;
  RData* data = nullptr;
  const uint8_t* rawData = nullptr;  // valid only while the received buffer lives
  int64_t receiveTime = 0;           // set by the record cache
};

class DnsMessage {
 public:
  DnsHeader header;
  Array<DnsQuestion> questions;
  Array<DnsRR> RRs;  // answer, authority and additional records in order

  // Decodes a received message; see the result convention above.
  int decode(const uint8_t* buffer, int length);
  // Encodes a message without records into `buffer` (`size` bytes, at most
  // kDnsBufferSize are used). Returns the length or -1.
  int encode(uint8_t* buffer, int size = kDnsBufferSize);
  // Makes this the request: id, recursion desired, one question (class IN).
  void setRequest(uint16_t id, const char* name, int32_t type);
};

// Builds the request for (id, name, type) into `buffer`; the length, or 0
// when encoding failed (for example a name the encoder refuses).
int buildRequest(uint16_t id, const char* name, int32_t type, uint8_t* buffer, int size = kDnsBufferSize);

// Decodes a domain name at `position` with `left` bytes up to the end of the
// message (or of the data that holds it); compression pointers are resolved
// relative to `message` and must each lead strictly backwards.
int decodeName(aString& out, const uint8_t* message, const uint8_t* position, int left);
// Writes the name in label form (a final "." is dropped; the empty name is
// the single byte 0). -1 when the room is too small, a label is empty or
// longer than 63 bytes, or the whole name exceeds 255 bytes.
int encodeName(const char* name, uint8_t* out, int room);
// A character-string: length byte and that many bytes. Returns 1 + length,
// or 0 when it does not fit.
int decodeCharString(aString& out, const uint8_t* position, int left);

}  // namespace dns
}  // namespace SAL
