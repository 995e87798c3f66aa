#pragma once
// One command or event crossing the bridge: its code, its bytes (an argument
// record text), the decoded record on demand, and optionally the link through
// which it sends itself.
#include <cstdint>

#include "Penlark/IpcArg/IpcArg.h"
#include "Penlark/PenlarkApi.h"

// How data is sent: a downlink handler implements it. Called on the caller's
// thread (the middleware's thread that raises the event).
class IRcseSendLinkInternal {
 public:
  // Negative means failure.
  virtual int32_t SendData(uint32_t code, const uint8_t* bytes, uint32_t length) = 0;
  virtual int32_t SendMedia(const uint8_t* bytes, uint32_t length) = 0;

 protected:
  ~IRcseSendLinkInternal() = default;
};

class PENLARK_API CRcseRpcData {
 public:
  explicit CRcseRpcData(IRcseSendLinkInternal* link);
  // The bytes are borrowed: the caller keeps them alive.
  CRcseRpcData(IRcseSendLinkInternal* link, uint32_t code, const uint8_t* bytes, uint32_t length);
  virtual ~CRcseRpcData();
  CRcseRpcData(const CRcseRpcData&) = delete;
  CRcseRpcData& operator=(const CRcseRpcData&) = delete;

  // Replaces the owned copy; the length becomes the given one only when the
  // copy could be allocated (else no copy and length 0).
  void SetOwnedData(const uint8_t* bytes, uint32_t length);
  void SetName(uint32_t code) { m_code = code; }
  uint32_t CommandName() const { return m_code; }
  // The owned copy when there is one, else the borrowed bytes.
  const uint8_t* Data() const { return m_owned ? m_owned : m_borrowed; }
  uint32_t DataLen() const { return m_length; }
  // The argument record, created empty on first use (throws std::bad_alloc
  // when it cannot be allocated).
  IpcArgRecord& Argument();
  // Decodes the current data into the record and takes the code from it.
  // 1 on success, 0 for no data, more than 10000 bytes, or a failure.
  int DecodeArgument();
  // Encodes the record with this object's code and sends it through the link.
  // 1 on success, 0 otherwise.
  int Enqueue();

 private:
  IRcseSendLinkInternal* m_link;
  uint32_t m_code;
  const uint8_t* m_borrowed;
  uint8_t* m_owned;
  uint32_t m_length;
  IpcArgRecord* m_argument;
};
