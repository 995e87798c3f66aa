// fuzz-links: siptypes
// Feeds one input to the readers of is-composing, conference-info and
// resource-list documents, and writes back what they read.
#include <cstddef>
#include <cstdint>

#include "SIP/Types/ConferenceInfo.h"
#include "SIP/Types/IsComposing.h"
#include "SIP/Types/ResourceList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 300000) return 0;
  const aString text(reinterpret_cast<const char*>(data), int(size));

  SIP::IsComposing composing;
  if (composing.parseBody(text)) (void)composing.Generate();

  // Applied twice: the second pass works on the state the first one left.
  SIP::ConferenceInfoNotifyImpl conference;
  conference.parseBody(text);
  const SIP::ConferenceInfoImpl before = conference.getConferenceInfo();
  conference.parseBody(text);
  SAL::Array<SIP::Uri> changed;
  conference.getChangedUsers(before, changed);

  SIP::ResourceLists::Document lists;
  if (SIP::ResourceLists::parse(lists, text)) {
    const aString written = SIP::ResourceLists::generate(lists);
    SIP::ResourceLists::Document again;
    SIP::ResourceLists::parse(again, written);
  }
  return 0;
}
