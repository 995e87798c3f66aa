// Payload types of the SDP model: the static table of RFC 3551, the format
// record and the registry of dynamic payload types of a media dialog.
#include <cstring>

#include "SAL/Containers/SALString.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Parameters.h"
#include "SIP/Types/SDPMediaDescription.h"
#include "SIP/Types/SDPSession.h"

namespace SIP {

namespace {
// Encoding names of the static payload types 0 to 34 (RFC 3551, tables 4
// and 5); null for the reserved and unassigned numbers.
const char* const kStaticNames[35] = {
    "PCMU/8000",   nullptr,       nullptr,        "GSM/8000",    "G723/8000",  "DVI4/8000",  "DVI4/16000",
    "LPC/8000",    "PCMA/8000",   "G722/8000",    "L16/44100/2", "L16/44100/1", "QCELP/8000", "CN/8000",
    "MPA/90000",   "G728/8000",   "DVI4/11025",   "DVI4/22050",  "G729/8000",  nullptr,      nullptr,
    nullptr,       nullptr,       nullptr,        nullptr,       "CelB/90000", "JPEG/90000", nullptr,
    "nv/90000",    nullptr,       nullptr,        "H261/90000",  "MPV/90000",  "MP2T/90000", "H263/90000",
};

int32_t configuredFirstDynamicType() { return SAL::ConfigurationStore::getInt("RTP.FirstDynamicPayloadType", 115); }
}  // namespace

// A gap inside the table, such as 1 or 19, gives null, while a number outside 0 to 34, such as 96,
// gives an empty string. Callers have to handle both.
const char* SDP::staticPayloadTypeName(int32_t payloadType) {
  if (payloadType >= 0 && payloadType <= 34) return kStaticNames[payloadType];
  return "";
}

// The whole table text has to match, clock rate included, but not its case: "pcma/8000" gives 8,
// "PCMA" alone gives -1.
int32_t SDP::staticPayloadTypeByName(const char* name) {
  if (!name) return -1;
  for (int32_t i = 0; i <= 34; ++i)
    if (kStaticNames[i] && SAL::stricmp(kStaticNames[i], name) == 0) return i;
  return -1;
}

// ---- SDPFormat ---------------------------------------------------------------------------

void SDPFormat::setPayloadType(int32_t payloadType) {
  const int32_t nType = m_nPayloadType;
  const int32_t nPayloadType = payloadType;
  // Only a format already in the dynamic range may be renumbered, and only to 96 or above, because
  // a static number fixes the codec.
  SAL_ASSERT_MSG((nType >= SDP_FIRST_DYNAMIC_PAYLOAD_TYPE) && (nPayloadType >= SDP_FIRST_DYNAMIC_PAYLOAD_TYPE),
                 "(nType >= SDP_FIRST_DYNAMIC_PAYLOAD_TYPE) && (nPayloadType >= SDP_FIRST_DYNAMIC_PAYLOAD_TYPE)");
  m_nPayloadType = payloadType;
}

// The result points into the caller's list, so it is good only while that list stays unchanged.
const SDPAttribute* SDPFormat::hasAttribute(const SDPAttributeList& list, const char* name) {
  if (!name) return nullptr;
  for (const SDPAttribute& attribute : list)
    if (attribute.m_name == name) return &attribute;
  return nullptr;
}

// ---- SDPPayloadTypeRegistry ------------------------------------------------------------------

void SDPPayloadTypeRegistry::create(SAL::SmartPtr<SDPPayloadTypeRegistry>& out) {
  out = nullptr;
  out.attach(new SDPPayloadTypeRegistry());
}

// Asking again for the same name and parameters yields the number given before; a new number is
// taken only when no entry matches. A null fmtp counts as no parameters.
int32_t SDPPayloadTypeRegistry::assign(const char* name, const char* fmtp) {
  Entry entry;
  entry.name = name ? name : "";
  if (fmtp) SAL::parseParameterMap(aString(fmtp), entry.parameters);
  for (auto pos = m_entries.getHeadPosition(); pos;) {
    const Entry& existing = m_entries.getNext(pos);
    if (existing.name != entry.name || existing.parameters.getCount() != entry.parameters.getCount()) continue;
    bool same = true;
    for (auto node = entry.parameters.getStartPosition(); node && same; node = entry.parameters.getNext(node)) {
      // With equal counts, finding each new key with the same value proves the maps equal in any
      // order. Without the count test, a request for {a=1} would match an entry holding {a=1,
      // b=2}.
      const auto* other = existing.parameters.findNode(node->key);
      same = other && other->value == node->value;
    }
    if (same) return existing.payloadType;
  }
  entry.payloadType = nextFreePayloadType();
  m_entries.addTail(entry);
  return entry.payloadType;
}

int32_t SDPPayloadTypeRegistry::nextFreePayloadType() const {
  int32_t candidate = configuredFirstDynamicType();
  if (candidate > SDP_LAST_DYNAMIC_PAYLOAD_TYPE) return -1;
  // The entries are not sorted, so one walk is not enough. With entries 116, 115 and a start of
  // 115, the first walk moves to 116, the second to 117, and the third finds no clash.
  for (bool moved = true; moved;) {
    moved = false;
    for (auto pos = m_entries.getHeadPosition(); pos;) {
      if (m_entries.getNext(pos).payloadType == candidate) {
        ++candidate;
        moved = true;
      }
    }
    if (candidate > SDP_LAST_DYNAMIC_PAYLOAD_TYPE) return -1;
  }
  return candidate;
}

// Entries numbered like a format of first make way for the formats of second, which keep the
// numbers they carry. Later assign calls then treat those numbers as taken.
void SDPPayloadTypeRegistry::syncFromMedia(const SDPMediaDescription& first, const SDPMediaDescription& second) {
  for (const SDPFormat& format : first.getFormats()) {
    for (auto pos = m_entries.getHeadPosition(); pos; pos = pos->m_pNext) {
      if (pos->data.payloadType == format.m_nPayloadType) {
        // The loop must end here, since its step would read the link of the removed node.
        m_entries.removeAt(pos);
        break;
      }
    }
  }
  aString fmtp;
  const bool hasFmtp = second.getAttribute("fmtp", fmtp);
  for (const SDPFormat& format : second.getFormats()) {
    Entry entry;
    entry.name = format.m_name;
    if (hasFmtp) SAL::parseParameterMap(fmtp, entry.parameters);
    entry.payloadType = format.m_nPayloadType;
    m_entries.addTail(entry);
  }
}

}  // namespace SIP
