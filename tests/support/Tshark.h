#pragma once
// Captures dissected by tshark for the tests that check what goes on the
// wire: payloads become UDP packets of a capture file through text2pcap, and
// tshark (run without a shell) answers its full dissection, chosen fields per
// frame, or its expert summary. Both come from scripts/install-deps (tshark,
// wireshark-common).
#include <chrono>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "support/ExternalProgram.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace testsupport {

// Where the UDP packets of a made-up capture travel.
struct UdpFlow {
  std::string source = "192.0.2.1";
  std::string destination = "192.0.2.2";
  int sourcePort = 5060;
  int destinationPort = 5060;
};

// text2pcap's input form of the packets: offset and hex bytes, 16 a line,
// a blank line after each packet.
inline std::string text2pcapInput(const std::vector<std::string>& packets) {
  std::string out;
  char item[32];
  for (const std::string& packet : packets) {
    for (size_t offset = 0; offset < packet.size(); offset += 16) {
      std::snprintf(item, sizeof item, "%06zx", offset);
      out += item;
      for (size_t i = offset; i < offset + 16 && i < packet.size(); ++i) {
        std::snprintf(item, sizeof item, " %02x", unsigned(static_cast<unsigned char>(packet[i])));
        out += item;
      }
      out += "\n";
    }
    out += "\n";
  }
  return out;
}

// Writes the payloads as UDP packets (IPv4, one frame each) into the capture
// file pcapPath. False, with text2pcap's output in *error, on failure.
inline bool writeUdpCapture(const std::string& pcapPath, const std::vector<std::string>& payloads,
                            const UdpFlow& flow = {}, std::string* error = nullptr) {
  const std::string inputPath = pcapPath + ".txt";
  FILE* f = std::fopen(inputPath.c_str(), "w");
  if (!f) {
    if (error) *error = "cannot write " + inputPath;
    return false;
  }
  const std::string input = text2pcapInput(payloads);
  const bool written = std::fwrite(input.data(), 1, input.size(), f) == input.size();
  std::fclose(f);
  if (!written) return false;
  std::string output;
  Redirect redirect;
  redirect.errorToOutput = true;
  const int code = runProgram({"text2pcap", "-q", "-4", flow.source + "," + flow.destination, "-u",
                               std::to_string(flow.sourcePort) + "," + std::to_string(flow.destinationPort),
                               inputPath, pcapPath},
                              &output, redirect);
  if (code != 0 && error) *error = "text2pcap (wireshark-common) failed: " + output;
  return code == 0;
}

// Runs "tshark -n -r pcapPath" with the extra arguments; answers the exit
// code (-1 when tshark could not run) with its standard output in *output.
inline int runTshark(const std::string& pcapPath, const std::vector<std::string>& arguments, std::string* output) {
  std::vector<std::string> args = {"tshark", "-n", "-r", pcapPath};
  args.insert(args.end(), arguments.begin(), arguments.end());
  return runProgram(args, output);
}

// Adds each item after the option ("-o", "-e").
inline void addOptions(std::vector<std::string>& args, const char* option, const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    args.push_back(option);
    args.push_back(item);
  }
}

// The full dissection ("-V") with the given preferences ("name:value").
inline std::string tsharkVerbose(const std::string& pcapPath, const std::vector<std::string>& preferences = {},
                                 int* exitCode = nullptr) {
  std::vector<std::string> args = {"-V"};
  addOptions(args, "-o", preferences);
  std::string output;
  const int code = runTshark(pcapPath, args, &output);
  if (exitCode) *exitCode = code;
  return output;
}

// Splits text at the separator (an empty text gives one empty piece).
inline std::vector<std::string> splitText(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

// The fields of each frame that passes the display filter (all frames when
// it is empty), one line per frame with the fields joined by '|' and the
// occurrences of one field joined by aggregator. preferences are "name:value".
inline std::vector<std::string> tsharkFieldLines(const std::string& pcapPath, const std::vector<std::string>& fields,
                                                 const std::string& filter = "",
                                                 const std::vector<std::string>& preferences = {},
                                                 const char* aggregator = ",", int* exitCode = nullptr) {
  std::vector<std::string> args = {"-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E",
                                   std::string("aggregator=") + aggregator};
  addOptions(args, "-o", preferences);
  if (!filter.empty()) addOptions(args, "-Y", {filter});
  addOptions(args, "-e", fields);
  std::string output;
  const int code = runTshark(pcapPath, args, &output);
  if (exitCode) *exitCode = code;
  std::vector<std::string> lines = splitText(output, '\n');
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The same, each line split into its fields.
inline std::vector<std::vector<std::string>> tsharkFields(const std::string& pcapPath,
                                                          const std::vector<std::string>& fields,
                                                          const std::string& filter = "", int* exitCode = nullptr) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& line : tsharkFieldLines(pcapPath, fields, filter, {}, ",", exitCode))
    out.push_back(splitText(line, '|'));
  return out;
}

// tshark's expert summary of errors ("-z expert,error"); it holds "Errors ("
// when the dissector reported one.
inline std::string tsharkExpertErrors(const std::string& pcapPath, int* exitCode = nullptr) {
  std::string output;
  const int code = runTshark(pcapPath, {"-q", "-z", "expert,error"}, &output);
  if (exitCode) *exitCode = code;
  return output;
}

// A live capture of the loopback traffic by dumpcap (wireshark-common) into a
// file in the program's own folder, limited by a capture filter such as
// "port 5060".
class LoopbackCapture {
 public:
  bool start(const std::string& filter) {
    m_file = m_program.dir().file("loopback.pcap");
    if (!m_program.start({"dumpcap", "-q", "-i", "lo", "-f", filter, "-w", m_file})) return false;
    return m_program.waitForOutput("Capturing on", 10000);
  }
  // Ends the capture and answers the capture file. The kernel hands packets
  // to dumpcap in blocks retired on a timeout, and what it has not handed
  // over when dumpcap stops is lost: the capture runs settleMs longer first.
  std::string finish(int settleMs = 1500) {
    if (m_program.running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
      m_program.stop();
    }
    return m_file;
  }
  std::string describe() const { return m_program.describe(); }

 private:
  ExternalProgram m_program;
  std::string m_file;
};

}  // namespace testsupport
