// Token lists of the argument record.
#include "RcseService/RcseIpcTokenList.h"

#include <cstring>
#include <new>
#include <string>

#include "Penlark/IpcArg/IpcArg.h"
#include "RcseService/RcseTrace.h"

void IpcTokenList::Init() {
  m_buffer.reset();
  m_text = nullptr;
  m_length = 0;
  m_read = nullptr;
  m_count = 0;
  m_item.clear();
}

// Free resets the counters only when this list made a buffer. m_read is cleared here as well, so a
// second Attach starts Next at the new text.
void IpcTokenList::Attach(const char* received) {
  Free();
  m_text = received;
  m_read = nullptr;
}

int IpcTokenList::Add(const char* item) {
  if (!item) item = "";
  if (!m_buffer) {
    if (m_text) return 0;  // a list attached for reading takes no items
    m_buffer.reset(new (std::nothrow) char[kCapacity]());
    if (!m_buffer) return 0;
    m_text = m_buffer.get();
    m_length = 0;
  } else if (m_count >= kMaxItems) {
    return 0;
  }
  const size_t length = std::strlen(item);
  if (length > kMaxItem || !IpcArgAppendListItem(m_buffer.get(), m_length, kCapacity, item)) {
    RCSE_TRACE_TEXT("IpcTokenList::Add", "item of " + std::to_string(length) + " bytes left out, " +
                                             std::to_string(m_length) + " bytes in use");
    return 0;
  }
  ++m_count;
  return 1;
}

int IpcTokenList::Next(const char** item) {
  if (!m_text) return 0;
  if (!m_read) m_read = m_text;
  // Room for the whole item, up to its end byte (or the text's end).
  const char* end = std::strchr(m_read, kIpcArgListEnd);
  // One byte more than the item leaves room for its zero byte. For "ab", 0x03, "c", 0x03 the
  // length is 2, m_item gets 3 bytes and is cut back to 2.
  const size_t length = end ? size_t(end - m_read) : std::strlen(m_read);
  m_item.assign(length + 1, '\0');
  if (!IpcArgNextListItem(&m_read, m_item.data(), m_item.size())) return 0;
  m_item.resize(length);
  if (item) *item = m_item.c_str();
  return 1;
}

// An attached text belongs to the caller, so without a buffer nothing changes and the text stays
// readable.
void IpcTokenList::Free() {
  if (m_buffer) {
    m_buffer.reset();
    m_text = nullptr;
    m_length = 0;
    m_read = nullptr;
    m_count = 0;
  }
}
