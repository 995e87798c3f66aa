#pragma once
// STUN messages as they run on the media ports: the standard format (magic
// cookie, 12-byte transaction id, padded attributes) and the classic one
// (16-byte transaction id, unpadded attributes). Besides MAPPED-ADDRESS,
// USERNAME and ERROR-CODE, the message reads XOR-MAPPED-ADDRESS and writes
// and checks MESSAGE-INTEGRITY and FINGERPRINT for ICE connectivity checks.
#include <cstdint>
#include <vector>

#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SIP/Codecs/NetworkPacket.h"

namespace SIP {

class STUNAttribute {
 public:
  enum : uint16_t {
    MAPPED_ADDRESS = 0x0001,
    USERNAME = 0x0006,
    MESSAGE_INTEGRITY = 0x0008,
    ERROR_CODE = 0x0009,
    XOR_MAPPED_ADDRESS = 0x0020,
    PRIORITY = 0x0024,
    USE_CANDIDATE = 0x0025,
    FINGERPRINT = 0x8028,
    ICE_CONTROLLED = 0x8029,
    ICE_CONTROLLING = 0x802A,
  };

  STUNAttribute() = default;
  STUNAttribute(uint16_t type, uint16_t length, bool noPadding) : m_type(type), m_length(length), m_noPadding(noPadding) {}
  virtual ~STUNAttribute() = default;
  STUNAttribute(const STUNAttribute&) = default;
  STUNAttribute& operator=(const STUNAttribute&) = default;

  uint16_t getType() const { return m_type; }
  uint16_t getLength() const { return m_length; }
  const aString& getValue() const { return m_value; }
  void setValue(const char* data, int length);
  bool getNoPadding() const { return m_noPadding; }
  // Copies the value into buffer (room for the padded length); answers the
  // padded length, or the raw length without padding.
  int copyValue(uint8_t* buffer) const;
  int paddedLength() const { return m_noPadding ? m_length : (m_length + 3) & ~3; }

  // The 8-byte MAPPED-ADDRESS value of an IPv4 host.
  void appendIPv4Address(const SAL::Host& host);
  void appendText(const aString& text);
  // The address of an 8-byte MAPPED-ADDRESS value; else logged and empty.
  SAL::Host getIPv4Address() const;
  // A MAPPED-ADDRESS or XOR-MAPPED-ADDRESS value of either family; empty
  // when malformed. transactionId is needed for IPv6 XOR addresses.
  SAL::Host getAddress(bool xored, const aString& transactionId) const;
  // Byte offset of this attribute's header in the message it was parsed
  // from; -1 for attributes made locally.
  int offset = -1;

 private:
  uint16_t m_type = 0;
  uint16_t m_length = 0;
  aString m_value;
  bool m_noPadding = false;
};

class STUNMessage : public NetworkPacket {
 public:
  enum : uint16_t {
    BindingRequest = 0x0001,
    BindingResponse = 0x0101,
    BindingErrorResponse = 0x0111,
  };
  static constexpr uint32_t kMagicCookie = 0x2112A442;

  explicit STUNMessage(bool classic = false) : m_classic(classic) {}
  ~STUNMessage() override = default;
  STUNMessage(const STUNMessage&) = default;
  STUNMessage& operator=(const STUNMessage&) = default;

  bool parse(const uint8_t* data, int length) override;
  void serialize(aString& out) const override;
  int passThrough(void* context, int value) override {
    (void)context;
    (void)value;
    return 0;
  }

  uint16_t getMessageType() const { return m_type; }
  void setMessageType(uint16_t type) { m_type = type; }
  uint16_t getLength() const { return m_length; }
  const aString& getTransactionId() const { return m_transactionId; }
  // Held as given; written cut or zero-filled to the format's size.
  void setTransactionId(const aString& id) { m_transactionId = id; }
  bool isClassic() const { return m_classic; }
  const std::vector<STUNAttribute>& getAttributes() const { return m_attributes; }

  void addAttribute(const STUNAttribute& attribute);
  const STUNAttribute* findAttribute(uint16_t type) const;
  // The error-response type for this message's type.
  uint16_t getErrorType() const;

  // XOR-MAPPED-ADDRESS when present and well formed, else MAPPED-ADDRESS,
  // else an empty host.
  SAL::Host getMappedAddress() const;
  // Appends XOR-MAPPED-ADDRESS for the host (standard format).
  void addXorMappedAddress(const SAL::Host& host);
  void addErrorCode(int code, const char* reason);
  // Appends MESSAGE-INTEGRITY (HMAC-SHA1 under key) over what precedes it.
  void addMessageIntegrity(const aString& key);
  // Appends FINGERPRINT (CRC-32 XOR 0x5354554E) over what precedes it.
  void addFingerprint();
  // For a parsed message: MESSAGE-INTEGRITY is present and matches key.
  bool checkMessageIntegrity(const aString& key) const;
  // For a parsed message: FINGERPRINT absent, or present and correct.
  bool checkFingerprint() const;
  bool hasMessageIntegrity() const { return findAttribute(STUNAttribute::MESSAGE_INTEGRITY) != nullptr; }

 private:
  // The wire form of the header and the attributes so far.
  void writeTo(aString& out) const;

  uint16_t m_type = 0;
  uint16_t m_length = 0;
  aString m_transactionId;
  std::vector<STUNAttribute> m_attributes;
  bool m_classic = false;
  aString m_wire;  // the datagram this message was parsed from
};

}  // namespace SIP
