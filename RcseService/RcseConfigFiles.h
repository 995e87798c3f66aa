#pragma once
// Key and value line files (the operator configuration files "cfg_ac_prov_",
// "cfg_ac_", "cfg_mc_"): 8-bit text, one key line then one value line per
// entry, a carriage return before a line feed dropped; "#" has no special
// meaning. Also the names such files are built from.
#include <string>
#include <string_view>

#include "RcseService/RcseConfigValueSink.h"

// Reads the file and hands every pair with a non-empty key to the sink, in
// file order. A pair whose key line is empty is dropped with its value line;
// a key on the last line gets an empty value. A missing file is traced
// "Config file does not exist", one that cannot be opened "Cannot open"; both
// change nothing. Answers whether the file was read.
bool DoReadConfigurationFile(const char* path, RcseConfigValueSink* sink);

// Outside names only become file names when they fit their kind; anything
// else reads no file.
bool RcseIsValidMccMnc(std::string_view text);  // [0-9]{5,6}
bool RcseIsValidImsi(std::string_view text);    // [0-9]{6,15}
bool RcseIsValidDomain(std::string_view text);  // [A-Za-z0-9.-]+, neither "." nor ".."

// What the name part of an operator configuration file is.
enum class RcseConfigName { MccMnc, Domain };

// The path of an operator configuration file in the shared folder: prefix +
// name + ".txt", the name lower-cased ("default" is a domain-like name). An
// empty text when the name does not fit its kind (traced with the caller's
// method name).
std::string RcseConfigFilePath(const char* method, std::string_view prefix, std::string_view name,
                               RcseConfigName kind);
