#pragma once
// MetadataRegistry: the process-wide index of the numbering-plan entries by
// region code and by country calling code. Registering an entry compiles
// nothing; its record is built by the entry's generated builder at the first
// lookup and kept for the life of the registry.
//
// Keys: regions by their region code ("US", letter case ignored), the
// non-geographic entities (region "001") by their calling code ("800").
// Region lists are keyed by calling code, compared exactly, in registration
// order (so "1" lists AG first, "44" GB first).
//
// Thread safety: the registry is created once (function-local static) and
// its maps do not change after construction; the first lookup of each entry
// builds its record under the registry's build lock, so concurrent first
// lookups get one and the same record. Records are read-only afterwards.
#include <atomic>

#include "Enablers/PhoneNumbers/RegionMetadata.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"

// A registered entry: its builder and the record it built (null until the
// first lookup, and again after a builder that gave nothing).
struct RegionFactoryEntry {
  RegionMetadata* (*m_create)() = nullptr;
  std::atomic<RegionMetadata*> m_record{nullptr};

  RegionFactoryEntry() = default;
  // Copies are made only while the map is filled, before any lookup.
  RegionFactoryEntry(const RegionFactoryEntry& other) : m_create(other.m_create), m_record(other.m_record.load()) {}
  RegionFactoryEntry& operator=(const RegionFactoryEntry& other) {
    m_create = other.m_create;
    m_record.store(other.m_record.load());
    return *this;
  }
};

class MetadataRegistry : public virtual RefCounter {
 public:
  using Builder = RegionMetadata* (*)();

  // The process-wide registry, created with all entries on the first call.
  static MetadataRegistry* getInstance();

  // ---- lookups (each starts from getInstance) --------------------------------
  // The record of a region, built on first use; null when not registered or
  // when its builder gave nothing (the next lookup tries again).
  static RegionMetadata* metadataForRegion(const char* regionCode);
  // The record of a non-geographic entity, by calling code.
  static RegionMetadata* metadataForCallingCode(const char* countryCode);
  // The entity of the calling code when the region is exactly "001", else
  // the region's record.
  static RegionMetadata* metadataFor(const char* countryCode, const char* regionCode);
  // Copies the regions of a calling code in registration order into `out`
  // (emptied first); false, leaving `out` alone, when the code is unknown.
  static bool regionsForCallingCode(const char* countryCode, SAL::List<aString>& out);
  // The first region registered for a calling code ("001" for an entity),
  // or null. The text lives as long as the registry.
  static const char* firstRegionForCallingCode(const char* countryCode);
  // "+44" for "GB", "+979" for "001"; null when the region is not registered.
  static const char* diallingCodeForRegion(const char* regionCode);
  // Calls `callback` with each entry key in map order; answers the last
  // result (null without entries).
  static void* forEachRegionKey(void* (*callback)(const char* key, void* arg), void* arg);

  // ---- registration (used while the registry is built) -----------------------
  void registerRegion(const char* regionCode, const char* countryCode, Builder create);
  void registerNonGeographic(const char* countryCode, Builder create);

  // How many times builders ran (for diagnostics and tests).
  static int buildCount();

  MetadataRegistry();
  ~MetadataRegistry() override;

 private:
  RegionMetadata* recordOf(const char* key);

  // Entries by region code or entity calling code.
  SAL::NoCaseMap<RegionFactoryEntry> m_entries{17};
  // Region codes by calling code, in registration order.
  SAL::Map<aString, SAL::List<aString>> m_regionLists{17};
  // "+" and the calling code, by region code.
  SAL::NoCaseMap<aString> m_diallingCodes;
  // Serialises building records; the maps need no lock once constructed.
  SAL::Mutex m_buildLock;
};
