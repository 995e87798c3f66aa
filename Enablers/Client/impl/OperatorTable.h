#pragma once
// The built-in table of public mobile networks (MCC, MNC, country, operator
// name, operator group) and its two lookups. The rows are generated from the
// public MCC/MNC list by scripts/gen-operator-table; a row's address is the
// handle of a network for the callers.
#include <cstdint>

#include "SAL/Containers/aString.h"

namespace SIP {

struct OperatorInfo {
  uint16_t mcc;
  uint16_t mnc;         // the number; leading zeros of the text form are not kept
  char country[4];      // ISO 3166-1 alpha-2, lower case, NUL padded
  const char* name;
  uint32_t group;       // multiple of 10 shared by one operator group; 9999 = none
};

// Networks in no operator group.
constexpr uint32_t kNoOperatorGroup = 9999;

// The rows, ended by one all-zero row (null name).
extern const OperatorInfo g_operatorTable[];
extern const int g_operatorTableRows;

// The country of the first row with this MCC (the text's leading digits read
// as a number from 100 to 1000), or empty.
SAL::aString getCountryOfMcc(const char* mccText);

// The row of an MCC-MNC text: the first three characters are the MCC, the
// rest the MNC; a text of three characters or fewer, or no row, gives null.
const OperatorInfo* findOperatorByMccMnc(const char* mccMncText);

// The row of the SIM's network (the device's MCC-MNC text), or null.
const OperatorInfo* getSimOperator();

// The text itself when not empty, else "?".
const char* nameOrUnknown(const char* text);

}  // namespace SIP
