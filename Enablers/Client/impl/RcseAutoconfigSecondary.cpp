// Auto-configuration of a secondary device: the MSISDN and country typed by
// the user, the host pool of every network of that country, and the
// secondary-device request kinds.
#include <cstring>

#include "Enablers/Client/impl/OperatorTable.h"
#include "Enablers/Client/impl/RcseAutoconfig.h"
#include "Enablers/PhoneNumbers/MetadataRegistry.h"
#include "Enablers/PhoneNumbers/PhoneNumberUtil.h"
#include "SAL/Log/LogChannel.h"

SAL_LOG_CHANNEL(getAc2Log, "rcse.autoconfig.2nd")

using SAL::aString;

namespace RCS {

RcseAutoconfigSecondary::RcseAutoconfigSecondary() { m_currentRequest = AC_REQ_SECONDARY; }

int32_t RcseAutoconfigSecondary::init(const Environment& environment, const char* imsi) {
  const int32_t result = RcseAutoconfig::init(environment, imsi);
  if (result != 0) return result;
  // A stored configuration of this device is provisioned again, never revalidated.
  if (m_state.load() == AC_NEED_VALIDATION) m_state = AC_NEED_FIRST_TIME;
  return 0;
}

int32_t RcseAutoconfigSecondary::firstTime() {
  if (m_state.load() == AC_NEED_FIRST_TIME && m_msisdn.isEmpty()) {
    fireMsisdnRequired();
    return 0;
  }
  return RcseAutoconfig::firstTime();
}

void RcseAutoconfigSecondary::resetToFirstRequest() { m_currentRequest = AC_REQ_SECONDARY; }

int32_t RcseAutoconfigSecondary::isSimAllowed(const aString&) { return 0; }

bool RcseAutoconfigSecondary::getCountryCodes(SAL::Array<CountryCodePair>& codes, int32_t& result) {
  codes.removeAll();
  for (const SIP::OperatorInfo* row = SIP::g_operatorTable; row->name; ++row) {
    bool listed = false;
    for (const CountryCodePair& pair : codes)
      if (std::strcmp(pair.country, row->country) == 0) listed = true;
    if (listed) continue;
    const char* dialling = MetadataRegistry::diallingCodeForRegion(row->country);
    if (dialling && *dialling == '+') ++dialling;
    codes.add(CountryCodePair{row->country, dialling});
  }
  result = codes.isEmpty() ? -1 : 0;
  return true;
}

void RcseAutoconfigSecondary::onInputMsisdn(const aString& number, const char* region) {
  if (m_state.load() != AC_NEED_MSISDN) return;
  m_country = region ? region : "";
  SAL::SmartPtr<PhoneNumberUtil> util = PhoneNumberUtil::createInstance();
  ParsedNumber parsed;
  if (util && util->parse(parsed, number.c_str(), m_country.c_str())) {
    if (!parsed.m_nationalNumber.isEmpty())
      m_msisdn = aString::formatted("+%s%s", parsed.m_countryCode.c_str(), parsed.m_nationalNumber.c_str());
  } else {
    // The number as typed, without its blanks and punctuation.
    aString typed;
    if (!PhoneNumberUtil::takeTypedNumber(number.c_str(), typed)) typed = number;
    const char* dialling = MetadataRegistry::diallingCodeForRegion(m_country.c_str());
    if (dialling && *dialling == '+') ++dialling;
    m_msisdn = aString(dialling ? dialling : "") + typed;
  }
  SAL_LOG_INFO(getAc2Log, "MSISDN is %s, country %s", m_msisdn.c_str(), m_country.c_str());
  m_state = AC_NEED_FIRST_TIME;
  m_currentRequest = AC_REQ_SECONDARY;
  resetUrl();
  if (m_hosts.isEmpty()) {
    SAL_LOG_WARN(getAc2Log, "Autoconfig host pool is empty - cannot proceed");
    fireError(PROV_INTERNAL_ERROR);
    return;
  }
  runNextRequest();
}

void RcseAutoconfigSecondary::getDefaultHosts(SAL::Array<aString>& hosts) {
  for (const SIP::OperatorInfo* row = SIP::g_operatorTable; row->name; ++row) {
    if (std::strcmp(row->country, m_country.c_str()) != 0) continue;
    hosts.add(aString::formatted("config.rcs.mnc%03u.mcc%03u.pub.3gppnetwork.org", unsigned(row->mnc),
                                 unsigned(row->mcc)));
    hosts.add(aString::formatted("acs%03u%02u.rcse", unsigned(row->mcc), unsigned(row->mnc)));
  }
}

}  // namespace RCS
