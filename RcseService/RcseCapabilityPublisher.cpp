/*
 * Links the stack's view of a contact to the phone's contact store in two ways. The store can ask
 * about a batch through the registered callback, which puts each contact to the stack and returns
 * the values in one array, or the stack's own report comes in through Publish as an array of one.
 * Both paths end in setCapability with a value of 1 or 2 for each contact. The callback and the
 * destructor share m_callbackLock and m_closed, so a batch and the teardown do not overlap;
 * Publish uses neither.
 */
#include "RcseService/RcseCapabilityPublisher.h"

#include <string>
#include <vector>

#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseObserverInterfaces.h"
#include "RcseService/RcseTrace.h"

// A null store selects the simulated one. Registering comes last, when the members are set,
// because the store may call back on its own thread from then on.
RcseCapabilityPublisher::RcseCapabilityPublisher(RcseObserverServices* services,
                                                 RcseConfigurationMonitor* configuration,
                                                 Platform::PhoneContactStore* store)
    : m_services(services),
      m_configuration(configuration),
      m_store(store ? *store : Platform::PhoneContactStore::simulated()) {
  constexpr const char* Method = "RcseCapabilityPublisher::RcseCapabilityPublisher";
  RCSE_TRACE_ENTRY(Method);
  RCSE_TRACE_TEXT(Method, "Setting RcsePFNCallback");
  // The result is only traced: after a refused registration the object still exists and Publish
  // can still be used.
  const int32_t result = m_store.setCallback(&RcseCapabilityPublisher::CallbackEntry, this);
  RCSE_TRACE_LINE(Method, "Ret val:" << result);
  RCSE_TRACE_EXIT(Method);
}

RcseCapabilityPublisher::~RcseCapabilityPublisher() {
  RCSE_TRACE_ENTRY("RcseCapabilityPublisher::~RcseCapabilityPublisher");
  m_store.setCallback(nullptr, nullptr);
  // A batch in progress is answered before the publisher goes.
  std::lock_guard<std::mutex> hold(m_callbackLock);
  m_closed = true;
  RCSE_TRACE_EXIT("RcseCapabilityPublisher::~RcseCapabilityPublisher");
}

void RcseCapabilityPublisher::CallbackEntry(void* context, uint32_t count, const char16_t* const* contacts) {
  if (context) static_cast<RcseCapabilityPublisher*>(context)->RcsePFNCallback(count, contacts);
}

bool RcseCapabilityPublisher::OnlyCapable() {
  return m_configuration && m_configuration->Dictionary().GetInt("Vesmo.Rcse.CapsPublisherOnlyCapable") != 0;
}

void RcseCapabilityPublisher::RcsePFNCallback(uint32_t count, const char16_t* const* contacts) {
  constexpr const char* Method = "RcseCapabilityPublisher::RcsePFNCallback";
  RCSE_TRACE_ENTRY(Method);
  std::lock_guard<std::mutex> hold(m_callbackLock);
  if (m_closed) return;
  // Read once, so that a setting changed meanwhile cannot split a batch.
  const bool onlyCapable = OnlyCapable();
  std::vector<Platform::PhoneContactStore::Capability> entries(count);
  // Counted over the whole batch: the commit with its last contact reloads
  // the stack's contact list when any contact of the batch was stored, not
  // only when the last one was.
  int32_t added = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const char16_t* id = contacts ? contacts[i] : nullptr;
    const std::string text = id ? RcseTraceToNarrow(id, kMaxContact + 1) : std::string();
    RCSE_TRACE_LINE(Method, "Checking capability of " << text);
    const int32_t before = added;
    const int32_t state = m_services ? m_services->OnContactAdded(text.c_str(), &added, i + 1 == count) : -1;
    // Stays 2 when the setting is off, and for states other than 0 and 1, including the -1 used
    // without services.
    int32_t value = 2;
    if (onlyCapable) {
      if (state == 0) {
        value = 1;
      } else if (state == 1) {
        if (m_services) m_services->DiscoverRcseServices(text.c_str());
        value = 1;
      }
    }
    RCSE_TRACE_LINE(Method, "Was " << text << " added to db: " << (added > before ? 1 : 0));
    RCSE_TRACE_LINE(Method, "Setting capability of " << text << " : " << value);
    // Keeps the store's own pointer, not the narrowed text, and the same index; a null id
    // therefore still has its entry.
    entries[i] = {id, value};
  }
  RCSE_TRACE_TEXT(Method, "Giving back the array of caps");
  const int32_t result = m_store.setCapability(count, entries.data());
  RCSE_TRACE_LINE(Method, "Result of RCSeSetCapability " << result);
  RCSE_TRACE_EXIT(Method);
}

// With the setting on, sdkCaps 0 gives 1 and sdkCaps 5 gives 2; with it off, both give 2.
void RcseCapabilityPublisher::Publish(const char* contact, int32_t sdkCaps) {
  constexpr const char* Method = "RcseCapabilityPublisher::Publish";
  RCSE_TRACE_ENTRY(Method);
  const std::u16string wide = RcseTraceToWide(contact ? contact : "", kMaxContact + 1);
  const int32_t value = OnlyCapable() && sdkCaps <= 0 ? 1 : 2;
  RCSE_TRACE_LINE(Method, "Publishing contact " << (contact ? contact : "") << " caps " << value);
  const Platform::PhoneContactStore::Capability entry{wide.c_str(), value};
  const int32_t result = m_store.setCapability(1, &entry);
  RCSE_TRACE_LINE(Method, "Result of RCSeSetCapability " << result);
  RCSE_TRACE_EXIT(Method);
}
