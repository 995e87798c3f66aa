#pragma once
// A locale whose decimal point is a comma, for tests that numbers are read
// and written the same whatever the process locale.
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/RunProgram.h"

namespace testsupport {

// The name of such a locale: an installed one, else one built from the
// system's locale sources into a fresh temporary folder (its path goes to
// tempDir, and LOCPATH is set to it; the caller removes both); empty when
// neither can be had.
inline std::string commaLocale(std::string& tempDir) {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE"}) {
    if (locale_t l = newlocale(LC_NUMERIC_MASK, name, locale_t(0))) {
      freelocale(l);
      return name;
    }
  }
  if (access("/usr/share/i18n/locales/de_DE", R_OK) != 0 || access("/usr/share/i18n/charmaps/UTF-8.gz", R_OK) != 0)
    return "";
  char pattern[] = "/tmp/comma-locale-XXXXXX";
  if (!mkdtemp(pattern)) return "";
  tempDir = pattern;
  if (runProgram({"localedef", "-i", "de_DE", "-f", "UTF-8", tempDir + "/de_DE.UTF-8"}) != 0 &&
      access((tempDir + "/de_DE.UTF-8/LC_NUMERIC").c_str(), R_OK) != 0)
    return "";
  setenv("LOCPATH", tempDir.c_str(), 1);
  return "de_DE.UTF-8";
}

}  // namespace testsupport
