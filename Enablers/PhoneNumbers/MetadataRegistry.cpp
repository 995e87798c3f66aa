/*
 * Fills three maps from the generated region table while the single instance is constructed, then
 * answers static lookups from them. Regions are filed under their region code and non-geographic
 * entries under their calling code, so both kinds share one entry map and go through recordOf,
 * which runs a builder on first use and keeps the record. The other two maps are read directly.
 * Registration must be over before the first lookup, because the maps are read without a lock; the
 * build lock covers only the making of records.
 */
#include "Enablers/PhoneNumbers/MetadataRegistry.h"

#include <atomic>
#include <cstring>
#include <new>

#include "Enablers/PhoneNumbers/Generated/RegionBuilders.h"

namespace {

std::atomic<int> g_buildCount{0};

const char* keyOf(const char* text) { return text ? text : ""; }

}  // namespace

MetadataRegistry::MetadataRegistry() {
  for (int i = 0; i < kRegionEntryCount; ++i) {
    const RegionEntry& e = kRegionEntries[i];
    if (e.nonGeographic)
      registerNonGeographic(e.countryCode, e.create);
    else
      registerRegion(e.key, e.countryCode, e.create);
  }
}

MetadataRegistry::~MetadataRegistry() {
  for (auto* pos = m_entries.getStartPosition(); pos; pos = m_entries.getNext(pos)) {
    delete pos->value.m_record.exchange(nullptr);
  }
  for (auto* pos = m_regionLists.getStartPosition(); pos; pos = m_regionLists.getNext(pos)) pos->value.removeAll();
}

MetadataRegistry* MetadataRegistry::getInstance() {
  // Built once even when first callers race; released at process end.
  static SAL::SmartPtr<MetadataRegistry> s_instance = [] {
    SAL::SmartPtr<MetadataRegistry> p;
    p.attach(new MetadataRegistry);
    return p;
  }();
  return s_instance.get();
}

void MetadataRegistry::registerRegion(const char* regionCode, const char* countryCode, Builder create) {
  if (!countryCode) return;
  m_entries[keyOf(regionCode)].m_create = create;
  // Appending keeps the order of the generated table, and the first region added is the one whose
  // formats a shared calling code uses.
  m_regionLists[countryCode].addTail(aString(regionCode));
  aString dialling("+");
  dialling.append(countryCode);
  m_diallingCodes[keyOf(regionCode)] = dialling;
}

void MetadataRegistry::registerNonGeographic(const char* countryCode, Builder create) {
  if (!countryCode) return;
  m_entries[countryCode].m_create = create;
  m_regionLists[countryCode].addTail(aString("001"));
  aString dialling("+");
  dialling.append(countryCode);
  // Entities share the key "001" here, so the one registered last decides what
  // diallingCodeForRegion("001") returns.
  m_diallingCodes["001"] = dialling;
}

RegionMetadata* MetadataRegistry::recordOf(const char* key) {
  auto* node = m_entries.findNode(keyOf(key));
  if (!node) return nullptr;
  RegionFactoryEntry& entry = node->value;
  RegionMetadata* record = entry.m_record.load(std::memory_order_acquire);
  if (record) return record;
  SAL::MutexLock lock(m_buildLock);
  // Another thread may have built the record between the first load and taking the lock; without
  // this second look it would be built twice.
  record = entry.m_record.load(std::memory_order_acquire);
  if (!record && entry.m_create) {
    record = entry.m_create();
    g_buildCount.fetch_add(1, std::memory_order_relaxed);
    // The release store pairs with the acquire load above, so a thread that sees the pointer
    // without taking the lock also sees the finished record.
    entry.m_record.store(record, std::memory_order_release);
  }
  return record;
}

RegionMetadata* MetadataRegistry::metadataForRegion(const char* regionCode) {
  return getInstance()->recordOf(regionCode);
}

RegionMetadata* MetadataRegistry::metadataForCallingCode(const char* countryCode) {
  return getInstance()->recordOf(countryCode);
}

RegionMetadata* MetadataRegistry::metadataFor(const char* countryCode, const char* regionCode) {
  if (regionCode && std::strcmp(regionCode, "001") == 0) return metadataForCallingCode(countryCode);
  return metadataForRegion(regionCode);
}

bool MetadataRegistry::regionsForCallingCode(const char* countryCode, SAL::List<aString>& out) {
  auto* node = getInstance()->m_regionLists.findNode(keyOf(countryCode));
  if (!node) return false;
  out.removeAll();
  out.addTail(node->value);
  return true;
}

const char* MetadataRegistry::firstRegionForCallingCode(const char* countryCode) {
  auto* node = getInstance()->m_regionLists.findNode(keyOf(countryCode));
  if (!node || node->value.isEmpty()) return nullptr;
  return node->value.getHead().c_str();
}

const char* MetadataRegistry::diallingCodeForRegion(const char* regionCode) {
  auto* node = getInstance()->m_diallingCodes.findNode(keyOf(regionCode));
  return node ? node->value.c_str() : nullptr;
}

void* MetadataRegistry::forEachRegionKey(void* (*callback)(const char* key, void* arg), void* arg) {
  void* result = nullptr;
  MetadataRegistry* registry = getInstance();
  for (auto* pos = registry->m_entries.getStartPosition(); pos; pos = registry->m_entries.getNext(pos))
    result = callback(pos->key.c_str(), arg);
  return result;
}

int MetadataRegistry::buildCount() { return g_buildCount.load(std::memory_order_relaxed); }
