#include "Penlark/RcseRpcData.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Penlark/PenlarkLog.h"

CRcseRpcData::CRcseRpcData(IRcseSendLinkInternal* link)
    : m_link(link), m_code(0), m_borrowed(nullptr), m_owned(nullptr), m_length(0), m_argument(nullptr) {}

CRcseRpcData::CRcseRpcData(IRcseSendLinkInternal* link, uint32_t code, const uint8_t* bytes, uint32_t length)
    : m_link(link), m_code(code), m_borrowed(bytes), m_owned(nullptr), m_length(length), m_argument(nullptr) {}

CRcseRpcData::~CRcseRpcData() {
  std::free(m_owned);
  delete m_argument;
}

void CRcseRpcData::SetOwnedData(const uint8_t* bytes, uint32_t length) {
  // The bytes may be this object's own copy (Data()): they are copied before
  // the previous copy goes. Always allocate at least one byte so that an
  // empty copy still counts as the current data.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(length ? length : 1));
  if (copy && length && bytes) std::memcpy(copy, bytes, length);
  std::free(m_owned);
  m_owned = copy;
  m_length = copy ? length : 0;
}

IpcArgRecord& CRcseRpcData::Argument() {
  if (!m_argument) m_argument = new IpcArgRecord();
  return *m_argument;
}

int CRcseRpcData::DecodeArgument() {
  const uint8_t* data = Data();
  if (!data) return 0;
  try {
    IpcArgRecord& record = Argument();
    record.Clear();
    if (m_length > IpcArgRecord::kMaxText) return 0;
    record.LoadText(data, m_length);
    record.Decode();
    m_code = uint32_t(record.GetCode());
    return 1;
  } catch (...) {
    penlark::log::Print("Decoding failed!");
    return 0;
  }
}

int CRcseRpcData::Enqueue() {
  if (!m_argument || !m_link) return 0;
  m_argument->SetCode(int32_t(m_code));
  int32_t length = m_argument->Encode();
  if (length <= 0) return 0;
  int32_t status = m_link->SendData(m_code, reinterpret_cast<const uint8_t*>(m_argument->Text()), uint32_t(length));
  return status >= 0 ? 1 : 0;
}
