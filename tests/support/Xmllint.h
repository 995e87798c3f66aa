#pragma once
// Checks a document with "xmllint --noout", run as a child without a shell.
#include <string>

#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace testsupport {

// True when xmllint accepts the text as well-formed XML.
inline bool xmllintAccepts(const std::string& text) {
  TempDir dir("xmllint");
  if (!dir.ok()) return false;
  const std::string path = dir.write("document.xml", text);
  return runProgram({"xmllint", "--noout", path}) == 0;
}

}  // namespace testsupport
