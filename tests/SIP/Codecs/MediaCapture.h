/*
 * Turns UDP payloads and their addresses into a capture file, building the IPv4 and UDP headers by
 * hand. The big-endian writers serve the packet headers and the little-endian one the pcap
 * headers, so they must not be swapped. The remaining helpers stand alone: they locate a program,
 * convert between bytes and hex text, and cut an Annex B stream into NAL units.
 */
#pragma once
// Test helper: writes UDP datagrams into a pcap file (raw IPv4 frames) for
// tshark to read, and finds the programs the media tests run.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace mediatest {

struct Datagram {
  uint32_t srcIp = 0x7F000001;  // host order
  uint16_t srcPort = 0;
  uint32_t dstIp = 0x7F000001;
  uint16_t dstPort = 0;
  std::string bytes;
};

inline void put16(std::string& s, uint16_t v) {
  s += char(v >> 8);
  s += char(v & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, uint16_t(v >> 16));
  put16(s, uint16_t(v));
}
inline void put32le(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}

// True when the capture was written.
inline bool writePcap(const std::string& path, const std::vector<Datagram>& datagrams) {
  std::string out;
  put32le(out, 0xA1B2C3D4);
  out += std::string("\x02\x00\x04\x00", 4);
  put32le(out, 0);
  put32le(out, 0);
  put32le(out, 65535);
  put32le(out, 101);  // raw IP
  uint32_t t = 1700000000;
  for (const Datagram& d : datagrams) {
    std::string frame;
    // IPv4 and UDP headers plus payload: 10 bytes give 38. The field has 16 bits, so a payload may
    // have at most 65507 bytes.
    const uint16_t total = uint16_t(20 + 8 + d.bytes.size());
    frame += char(0x45);
    frame += char(0);
    put16(frame, total);
    put16(frame, 0);
    put16(frame, 0x4000);
    frame += char(64);
    frame += char(17);
    // Zero while the header is summed, because the checksum covers its own field; bytes 10 and 11
    // are filled in afterwards.
    put16(frame, 0);
    put32(frame, d.srcIp);
    put32(frame, d.dstIp);
    // The IPv4 header checksum.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (uint32_t(uint8_t(frame[size_t(i)])) << 8) | uint8_t(frame[size_t(i + 1)]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t ck = uint16_t(~sum);
    frame[10] = char(ck >> 8);
    frame[11] = char(ck & 0xFF);
    put16(frame, d.srcPort);
    put16(frame, d.dstPort);
    put16(frame, uint16_t(8 + d.bytes.size()));
    // Over IPv4 a zero UDP checksum means that none was computed.
    put16(frame, 0);
    frame += d.bytes;
    // Stamps are one second apart in list order, not real sending times.
    put32le(out, t++);
    put32le(out, 0);
    put32le(out, uint32_t(frame.size()));
    put32le(out, uint32_t(frame.size()));
    out += frame;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  std::fclose(f);
  return ok;
}

// Searches these fixed folders in order and ignores PATH; an empty result means not found.
inline std::string findProgram(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin", "/usr/sbin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Spaces may stand between pairs but not inside one, and a last odd digit is dropped. Digits
// aren't validated; "4f" gives 4 * 16 + 15 = 79.
inline std::string unhex(const char* text) {
  std::string out;
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (const char* p = text; p[0] && p[1]; p += 2) {
    while (*p == ' ') ++p;
    if (!p[0] || !p[1]) break;
    out += char(val(p[0]) * 16 + val(p[1]));
  }
  return out;
}

// The NAL units of an Annex B stream (three- or four-byte start codes).
inline std::vector<std::string> annexBNals(const std::string& s) {
  std::vector<std::string> out;
  size_t start = std::string::npos;
  size_t i = 0;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        // A four-byte start code matches at its second zero, so its first zero still hangs on the
        // previous unit: 67 42 00 before 00 00 01 is cut to 67 42.
        size_t end = i;
        while (end > start && s[end - 1] == 0) --end;
        out.push_back(s.substr(start, end - start));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos && start < s.size()) out.push_back(s.substr(start));
  return out;
}

}  // namespace mediatest
