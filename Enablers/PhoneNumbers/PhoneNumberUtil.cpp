// The utility object: its process-wide instance, its per-region settings,
// and classification and validity of parsed numbers.
#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"

#include <cstring>
#include <new>

namespace {

// The process-wide instance: one reference held here, released at exit.
struct InstanceSlot {
  // Recursive in use: createInstance holds it while the constructor, through setInstance, locks it
  // again on the same thread.
  SAL::Mutex lock;  // guards instance
  PhoneNumberUtil* instance = nullptr;
  // Clears the slot before releasing, because the last release runs ~PhoneNumberUtil, which locks
  // and reads this same slot. The members are still alive while this body runs, so that nested
  // access works.
  ~InstanceSlot() {
    PhoneNumberUtil* util = instance;
    instance = nullptr;
    if (util) util->release();
  }
};

InstanceSlot& instanceSlot() {
  static InstanceSlot s_slot;
  return s_slot;
}

}  // namespace

// The slot takes over the creation reference, so code that constructs an object must not release
// it as its own. Constructing a second object replaces the first and releases it.
PhoneNumberUtil::PhoneNumberUtil() { setInstance(this); }

PhoneNumberUtil::~PhoneNumberUtil() {
  InstanceSlot& slot = instanceSlot();
  SAL::MutexLock lock(slot.lock);
  // An object already replaced through setInstance finds another pointer here and must leave it in
  // place.
  if (slot.instance == this) slot.instance = nullptr;
}

SAL::SmartPtr<PhoneNumberUtil> PhoneNumberUtil::getInstance() {
  InstanceSlot& slot = instanceSlot();
  SAL::MutexLock lock(slot.lock);
  // The smart pointer is built under the lock, so setInstance cannot swap out and release the
  // object between the read and the construction. It is empty when no instance exists.
  return SAL::SmartPtr<PhoneNumberUtil>(slot.instance);
}

void PhoneNumberUtil::setInstance(PhoneNumberUtil* util) {
  InstanceSlot& slot = instanceSlot();
  PhoneNumberUtil* previous = nullptr;
  {
    SAL::MutexLock lock(slot.lock);
    // Setting the current instance again must change nothing: otherwise it would become its own
    // predecessor and be released while the slot still points at it.
    if (slot.instance == util) return;
    previous = slot.instance;
    slot.instance = util;
  }
  // Released after the inner scope has given up the lock, since this may run the destructor of the
  // previous object.
  if (previous) previous->release();
}

// The answer can be outdated as soon as the lock is dropped; createInstance tests and creates
// under one lock instead.
bool PhoneNumberUtil::instanceMissing() {
  InstanceSlot& slot = instanceSlot();
  SAL::MutexLock lock(slot.lock);
  return slot.instance == nullptr;
}

SAL::SmartPtr<PhoneNumberUtil> PhoneNumberUtil::createInstance() {
  InstanceSlot& slot = instanceSlot();
  SAL::MutexLock lock(slot.lock);
  // The result of new is dropped because the constructor has stored the pointer. If the allocation
  // fails, no constructor runs, the slot stays null and the caller gets an empty pointer.
  if (!slot.instance) new (std::nothrow) PhoneNumberUtil;  // registers itself (the lock is recursive)
  return SAL::SmartPtr<PhoneNumberUtil>(slot.instance);
}

// ---- configuration ------------------------------------------------------------------

void PhoneNumberUtil::setDefaultCarrierCode() {
  SAL::MutexLock lock(m_lock);
  m_carrierCodes["BR"] = "21";
}

void PhoneNumberUtil::setIntlPrefixOverride(const char* regionCode, const char* prefix) {
  SAL::MutexLock lock(m_lock);
  m_intlPrefixOverrides[regionCode ? regionCode : ""] = aString(prefix);
}

aString PhoneNumberUtil::carrierCodeFor(const char* regionCode) {
  SAL::MutexLock lock(m_lock);
  return m_carrierCodes[regionCode ? regionCode : ""];
}

aString PhoneNumberUtil::intlPrefixOverrideFor(const char* regionCode) const {
  SAL::MutexLock lock(m_lock);
  auto* node = m_intlPrefixOverrides.findNode(regionCode ? regionCode : "");
  // The text is copied before the lock is released. A region without an override and one stored
  // with an empty text give the same answer.
  return node ? node->value : aString();
}

// ---- classification and validity ----------------------------------------------------

NumberType PhoneNumberUtil::numberTypeFor(const char* nationalNumber, const RegionMetadata* record) {
  if (!record) return NumberType::Unknown;
  const char* nsn = nationalNumber ? nationalNumber : "";
  // Tested ahead of the general pattern, so an emergency number is recognised even when the
  // general pattern does not cover it.
  if (record->m_emergencyDesc.matches(nsn)) return NumberType::Emergency;
  if (!record->m_generalDesc.matches(nsn)) return NumberType::Unknown;
  // From here the first match wins, so the order decides overlaps: a number matching both the
  // premium-rate and toll-free patterns is PremiumRate.
  if (record->m_premiumRateDesc.matches(nsn)) return NumberType::PremiumRate;
  if (record->m_tollFreeDesc.matches(nsn)) return NumberType::TollFree;
  if (record->m_sharedCostDesc.matches(nsn)) return NumberType::SharedCost;
  if (record->m_voipDesc.matches(nsn)) return NumberType::Voip;
  if (record->m_personalNumberDesc.matches(nsn)) return NumberType::PersonalNumber;
  if (record->m_pagerDesc.matches(nsn)) return NumberType::Pager;
  if (record->m_uanDesc.matches(nsn)) return NumberType::Uan;
  if (record->m_voicemailDesc.matches(nsn)) return NumberType::Voicemail;
  if (record->m_fixedLineDesc.matches(nsn)) {
    if (record->m_fixedMobileShared || record->m_mobileDesc.matches(nsn)) return NumberType::FixedLineOrMobile;
    return NumberType::FixedLine;
  }
  // With shared ranges the fixed-line pattern has already decided for both kinds, so the mobile
  // pattern is not consulted.
  if (record->m_fixedMobileShared) return NumberType::Unknown;
  if (record->m_mobileDesc.matches(nsn)) return NumberType::Mobile;
  return NumberType::Unknown;
}

NumberType PhoneNumberUtil::numberType(const ParsedNumber& number) const {
  const aString region = regionForNumber(number);
  // "001" is the world code of UN M.49, not one country, so the calling code picks the record.
  const RegionMetadata* record = region == "001" ? MetadataRegistry::metadataForCallingCode(number.m_countryCode.c_str())
                                                 : MetadataRegistry::metadataForRegion(region.c_str());
  if (!record) return NumberType::Unknown;
  return numberTypeFor(number.m_nationalNumber.c_str(), record);
}

aString PhoneNumberUtil::regionForNumber(const ParsedNumber& number) const {
  SAL::List<aString> regions;
  if (!MetadataRegistry::regionsForCallingCode(number.m_countryCode.c_str(), regions)) return aString();
  aString result;
  // A code with a single region answers it without testing the national number, so a result here
  // does not mean the number is valid.
  if (regions.size() == 1)
    result = regions.getHead();
  else
    result = regionFromList(number, regions);
  regions.removeAll();
  return result;
}

aString PhoneNumberUtil::regionFromList(const ParsedNumber& number, const SAL::List<aString>& regions) const {
  const char* nsn = number.m_nationalNumber.c_str();
  // A region known by its leading digits claims the numbers that begin with them.
  for (auto pos = regions.getHeadPosition(); pos;) {
    const aString& region = regions.getNext(pos);
    const RegionMetadata* record = MetadataRegistry::metadataForRegion(region.c_str());
    // This claim skips the type check: with leading digits "264", the number "2645551234" gives a
    // prefix match of 3 and the region is returned at once.
    if (record && record->m_leadingDigits && record->m_leadingDigits->prefixMatch(nsn) > 0) return region;
  }
  // Otherwise the first region whose patterns take the number: the main
  // region of the code first, then the others in the data's order.
  for (const bool main : {true, false}) {
    for (auto pos = regions.getHeadPosition(); pos;) {
      const aString& region = regions.getNext(pos);
      const RegionMetadata* record = MetadataRegistry::metadataForRegion(region.c_str());
      if (record && record->m_isMainRegion == main && numberTypeFor(nsn, record) != NumberType::Unknown) return region;
    }
  }
  return aString();
}

// Only the national number is tested against the region's record; the calling code in the number
// is not compared.
bool PhoneNumberUtil::isValidForRegion(const ParsedNumber& number, const char* regionCode) const {
  const RegionMetadata* record = MetadataRegistry::metadataForRegion(regionCode);
  if (!record) return false;
  // Without a general pattern only the length decides: 2 digits fail, 3 to 15 pass, 16 fail.
  if (!record->m_generalDesc.m_nationalPattern) {
    const int n = number.m_nationalNumber.getLength();
    return n >= 3 && n <= 15;
  }
  return numberTypeFor(number.m_nationalNumber.c_str(), record) != NumberType::Unknown;
}

bool PhoneNumberUtil::canDialInternationally(const ParsedNumber& number) const {
  const aString region = regionForNumber(number);
  const RegionMetadata* record = MetadataRegistry::metadataForRegion(region.c_str());
  if (!record) return true;
  const NumberTypeDesc& desc = record->m_noIntlDiallingDesc;
  // The answer is false only when both patterns exist and both match the whole number; an unknown
  // region or incomplete data counts as diallable.
  if (!desc.m_nationalPattern || !desc.m_possiblePattern) return true;
  const char* nsn = number.m_nationalNumber.c_str();
  if (!desc.m_possiblePattern->fullMatch(nsn)) return true;
  return !desc.m_nationalPattern->fullMatch(nsn);
}

bool PhoneNumberUtil::isSupportedRegion(const char* regionCode) {
  return MetadataRegistry::metadataForRegion(regionCode) != nullptr;
}

bool PhoneNumberUtil::isSupportedCallingCode(const char* countryCode) {
  return MetadataRegistry::firstRegionForCallingCode(countryCode) != nullptr;
}

bool PhoneNumberUtil::isNanpaRegion(const char* regionCode) {
  const char* code = MetadataRegistry::diallingCodeForRegion(regionCode);
  // The registry's text carries the "+", unlike m_countryCode. The null test covers unregistered
  // regions, which strcmp could not take.
  return code && std::strcmp(code, "+1") == 0;
}

aString PhoneNumberUtil::diallingCodeText(const char* regionCode) {
  return aString(MetadataRegistry::diallingCodeForRegion(regionCode));
}
