#pragma once
// Penlark's plain formatted output: one line per message on standard error,
// written only while the switch is on (environment variable RCSE_PENLARK_LOG
// set to a value other than "0", or SetEnabled). Never pass secrets or full
// command texts.
#include <functional>
#include <string>

namespace penlark::log {

void SetEnabled(bool enabled);
bool Enabled();
// Every message also goes to this sink when one is set (tests use it); null
// removes it.
void SetSink(std::function<void(const std::string&)> sink);

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace penlark::log
