#pragma once
// A location as it crosses the phone-side link: latitude, longitude, radius
// and two time values in one text, "%3.5f#%3.5f#%d#%4.5f#%4.5f#" (in
// downlink events the fourth value is the expiry time and the fifth the
// validity time, in seconds). The uplink's location-share commands carry the
// same text in field 6; it is read back by splitting at runs of "#".
//
// A value of the caller's frame; not shared between threads.
#include <cstddef>
#include <cstdint>

class IRcseIpcArg;

class RcseLocation {
 public:
  static constexpr size_t kTextSize = 256;  // at most 255 characters

  // The values, with an empty text (Format writes it).
  RcseLocation(int32_t radius, double latitude, double longitude, double fourth, double fifth);
  // Field 6 of a received command, read as below.
  explicit RcseLocation(IRcseIpcArg& record);
  // Reads a location text: its first 255 characters are kept (a longer text
  // is traced), split at "#" (runs count as one, an empty value does not
  // count); missing values read as 0 and parts after the fifth are ignored.
  explicit RcseLocation(const char* text);

  // Writes the text form of the values.
  void Format();

  const char* Text() const { return m_text; }
  double Latitude() const { return m_latitude; }
  double Longitude() const { return m_longitude; }
  int32_t Radius() const { return m_radius; }
  double FourthValue() const { return m_fourth; }
  double FifthValue() const { return m_fifth; }

 private:
  void Read(const char* text);

  char m_text[kTextSize];
  double m_latitude;
  double m_longitude;
  int32_t m_radius;
  // Times stay doubles: seconds since 1970 do not fit a float's precision.
  double m_fourth;
  double m_fifth;
};
