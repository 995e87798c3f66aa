#pragma once
// Captures dissected by tshark for the tests that check what goes on the
// wire: payloads become UDP packets of a capture file through text2pcap, and
// tshark (run without a shell) answers its full dissection, chosen fields per
// frame, or its expert summary. Both come from scripts/install-deps (tshark,
// wireshark-common).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "support/ExternalProgram.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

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
// occurrences of one field joined by aggregator. preferences are "name:value";
// decodeAs are "-d" rules ("tcp.port==1-65535,data").
inline std::vector<std::string> tsharkFieldLines(const std::string& pcapPath, const std::vector<std::string>& fields,
                                                 const std::string& filter = "",
                                                 const std::vector<std::string>& preferences = {},
                                                 const char* aggregator = ",", int* exitCode = nullptr,
                                                 const std::vector<std::string>& decodeAs = {}) {
  std::vector<std::string> args = {"-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E",
                                   std::string("aggregator=") + aggregator};
  addOptions(args, "-o", preferences);
  addOptions(args, "-d", decodeAs);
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

// "-d" rules that read every UDP and TCP port of the capture as the
// protocol. tshark gives a frame to the dissector registered on its lower
// port first: a port drawn at random that some other protocol is registered
// on would read our payload as that protocol.
inline std::vector<std::string> everyPortAs(const std::string& pcapPath, const std::string& protocol) {
  std::vector<std::string> rules;
  for (const char* transport : {"udp", "tcp"}) {
    const std::string field = std::string(transport) + ".port";
    for (const std::string& line : tsharkFieldLines(pcapPath, {field}, transport)) {
      for (const std::string& port : splitText(line, ',')) {
        const std::string rule = field + "==" + port + "," + protocol;
        if (!port.empty() && std::find(rules.begin(), rules.end(), rule) == rules.end()) rules.push_back(rule);
      }
    }
  }
  return rules;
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
// "port 5060". dumpcap announces its capture a moment before the kernel hands
// it packets, and the kernel hands them over in blocks that it retires on a
// time-out: what it has not handed over when dumpcap stops is lost. So the
// capture also takes the datagrams sent to a probe port of its own, and both
// its start and its end wait until a probe is in the file: everything sent
// before that probe is in it too.
class LoopbackCapture {
 public:
  LoopbackCapture() = default;
  LoopbackCapture(const LoopbackCapture&) = delete;
  LoopbackCapture& operator=(const LoopbackCapture&) = delete;
  ~LoopbackCapture() {
    m_program.stop();
    if (m_probe >= 0) ::close(m_probe);
  }

  // True once the capture is live: a probe sent after the call is captured.
  bool start(const std::string& filter) {
    m_file = m_program.dir().file("loopback.pcap");
    if (!openProbe()) return false;
    const std::string probed = "(" + filter + ") or (udp dst port " + std::to_string(m_probePort) + ")";
    if (!m_program.start({"dumpcap", "-q", "-i", "lo", "-f", probed, "-w", m_file})) return false;
    return m_program.waitForOutput("Capturing on", 10000) && probeCaptured();
  }
  // Ends the capture and answers the capture file. With drain, every packet
  // sent before the call is in it (the capture runs until a probe sent now is
  // in the file); without, the capture just stops.
  std::string finish(bool drain = true) {
    if (m_program.running()) {
      if (drain) probeCaptured();
      m_program.stop();
    }
    return m_file;
  }
  std::string describe() const { return m_program.describe(); }

 private:
  // A UDP socket on loopback that the probes are sent to (and from).
  bool openProbe() {
    if (m_probe >= 0) return true;
    m_probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (m_probe < 0 || ::bind(m_probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(m_probe, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return false;
    m_probePort = ntohs(a.sin_port);
    return true;
  }
  // Sends probes, each with a text of its own, until one of them is in the
  // capture file (dumpcap writes the file as the kernel hands it packets).
  bool probeCaptured(int limitMs = 30000) {
    const std::string prefix = "rcse-capture-probe-" + std::to_string(::getpid()) + "-" + std::to_string(m_probePort) +
                               "-" + std::to_string(++m_rounds) + "-";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(m_probePort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sent = 0;
    return waitUntil(
        [&] {
          const std::string text = prefix + std::to_string(sent++) + ".";
          ::sendto(m_probe, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
          char drained[128];
          while (::recv(m_probe, drained, sizeof drained, MSG_DONTWAIT) > 0) {
          }
          return fileHolds(prefix);
        },
        std::chrono::milliseconds(limitMs), std::chrono::milliseconds(50));
  }
  // Whether the capture file holds the text, reading only what was added
  // since the last look (less the text's length, for a text cut in two).
  bool fileHolds(const std::string& text) {
    std::ifstream in(m_file, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < m_checked) m_checked = 0;
    const std::streamoff from = std::max<std::streamoff>(0, m_checked - std::streamoff(text.size()));
    std::string added(size_t(size - from), '\0');
    in.seekg(from);
    in.read(added.data(), std::streamsize(added.size()));
    added.resize(size_t(in.gcount()));
    m_checked = from + std::streamoff(added.size());
    return added.find(text) != std::string::npos;
  }

  ExternalProgram m_program;
  std::string m_file;
  int m_probe = -1;
  int m_probePort = 0;
  int m_rounds = 0;
  std::streamoff m_checked = 0;
};

}  // namespace testsupport
