// fuzz-links: rcseservice
// Reads one input as the location text of a location-share command: at most
// 255 characters are kept, the values written back always fit the text, and
// a text written from finite values reads back to the same radius and to
// within the five decimals of latitude and longitude.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RcseService/RcseLocation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string text = input.substr(0, input.find('\0'));
  const RcseLocation read(text.c_str());
  if (std::strlen(read.Text()) > RcseLocation::kTextSize - 1) abort();
  if (text.compare(0, std::strlen(read.Text()), read.Text()) != 0) abort();

  RcseLocation written(read.Radius(), read.Latitude(), read.Longitude(), read.FourthValue(), read.FifthValue());
  written.Format();
  const size_t length = std::strlen(written.Text());
  if (length > RcseLocation::kTextSize - 1) abort();
  const bool small = std::fabs(read.Latitude()) <= 180 && std::fabs(read.Longitude()) <= 180 &&
                     std::isfinite(read.FourthValue()) && std::fabs(read.FourthValue()) < 1e30f &&
                     std::isfinite(read.FifthValue()) && std::fabs(read.FifthValue()) < 1e30f;
  if (small) {
    const RcseLocation again(written.Text());
    if (again.Radius() != read.Radius()) abort();
    if (std::fabs(again.Latitude() - read.Latitude()) > 1e-5) abort();
    if (std::fabs(again.Longitude() - read.Longitude()) > 1e-5) abort();
  }
  return 0;
}
