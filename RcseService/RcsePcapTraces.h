#pragma once
// Packet-capture files of the service: the name of a capture started at a
// given time, and the kept copies of the newest capture ("RcseNwLatest.pcap",
// the one before it in "RcseNwLatest_prev.pcap"). Everything lives in the
// capture folder (PcapFile::traceFolder()). Called on the thread that
// delivers new settings; the capture writer guards its own file.
#include <cstdint>
#include <string>

// "rcsenwtrace_" + UTC year, month, day, hour, minute, second + ".pcap".
std::string MakePcapTraceFileName(int64_t utcSeconds);

// The name of a capture started at the given time that names no file of the
// folder yet: MakePcapTraceFileName's, or when a life started in the same
// second has taken it, the same with "_1", "_2" ... before ".pcap".
std::string FreePcapTraceFileName(const std::string& folder, int64_t utcSeconds);

// Keeps a copy of the newest "rcsenwtrace_*.pcap" of the folder (latest
// last-write time; the first found on a tie) as "RcseNwLatest.pcap", after
// moving the former copy to "RcseNwLatest_prev.pcap". Copies are written to a
// temporary name and renamed (0600, links not followed). Nothing changes when
// the folder holds no capture.
void StoreOldPcap(const std::string& folder);
