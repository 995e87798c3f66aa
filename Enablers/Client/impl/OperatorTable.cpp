/*
 * Finds public mobile networks by their MCC and MNC text in a static table that ends at a row with
 * a null name. The text is turned into numbers first and the rows are scanned in order, so the
 * first match wins. Returned rows point into the table and stay valid for the whole run.
 */
#include "Enablers/Client/impl/OperatorTable.h"

#include <cstring>

#include "SAL/OS/Device.h"

namespace SIP {

namespace {

// Leading decimal digits as an unsigned number; saturates instead of wrapping.
uint32_t leadingNumber(const char* text) {
  uint64_t n = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + uint64_t(*p - '0');
    // Checked at each digit, so n stays far below the 64-bit limit and an overlong number cannot
    // wrap round to a real code.
    if (n > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return uint32_t(n);
}

}  // namespace

SAL::aString getCountryOfMcc(const char* mccText) {
  if (!mccText) return SAL::aString();
  const uint32_t mcc = leadingNumber(mccText);
  if (mcc < 100 || mcc > 1000) return SAL::aString();
  for (const OperatorInfo* row = g_operatorTable; row->name; ++row) {
    if (row->mcc == mcc) return SAL::aString(row->country);
  }
  return SAL::aString();
}

const OperatorInfo* findOperatorByMccMnc(const char* mccMncText) {
  if (!mccMncText || std::strlen(mccMncText) <= 3) return nullptr;
  char mccText[4];
  std::memcpy(mccText, mccMncText, 3);
  mccText[3] = 0;
  const uint32_t mcc = leadingNumber(mccText);
  // "26201" gives MCC 262 and MNC 1; "262001" gives the same pair and so the same row.
  const uint32_t mnc = leadingNumber(mccMncText + 3);
  for (const OperatorInfo* row = g_operatorTable; row->name; ++row) {
    if (row->mcc == mcc && row->mnc == mnc) return row;
  }
  return nullptr;
}

const OperatorInfo* getSimOperator() {
  const SAL::aString mccMnc = SAL::Device::getMccMnc();
  return findOperatorByMccMnc(mccMnc.c_str());
}

const char* nameOrUnknown(const char* text) { return (text && *text) ? text : "?"; }

}  // namespace SIP
