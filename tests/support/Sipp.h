#pragma once
// sipp on loopback for a test: the scenario is written into the program's
// own folder, sipp binds a free UDP port, and its short-message and error
// logs ("short.log", "errors.log") stay beside it for the checks and the
// failure message.
#include <fstream>
#include <string>
#include <vector>

#include "ExternalProgram.h"

namespace testsupport {

// Starts sipp on the scenario for one call (-m 1) with the extra arguments;
// answers its port, or 0.
inline int startSipp(ExternalProgram& sipp, const std::string& scenario, const std::vector<std::string>& extra = {}) {
  const std::string file = sipp.dir().file("scenario.xml");
  std::ofstream(file) << scenario;
  return sipp.startWithPort(
      [&](int port) {
        std::vector<std::string> args = {"sipp", "-sf", file, "-i", "127.0.0.1", "-p", std::to_string(port),
                                         "-m", "1", "-nostdin", "-trace_shortmsg", "-shortmessage_file",
                                         sipp.dir().file("short.log"), "-trace_err", "-error_file",
                                         sipp.dir().file("errors.log")};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
      },
      [&](int port) { return processHoldsUdpPort(sipp.pid(), port); }, PORT_UDP);
}

// The steps of a sipp scenario that registers `user`@rcs.test with its UAS
// port ([uasport]) as contact: a REGISTER, the 401, the REGISTER with the
// credentials (password s3cret), the 200.
inline std::string sippRegisterSteps(const std::string& user) {
  const auto request = [&user](bool authenticated) {
    std::string s = R"(  <send>
    <![CDATA[
REGISTER sip:rcs.test SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:)" + user + "@rcs.test>;tag=[pid]" + user + R"(reg[call_number]
To: <sip:)" + user + R"(@rcs.test>
Call-ID: [call_id]
CSeq: [cseq] REGISTER
Contact: <sip:)" + user + R"(@127.0.0.1:[uasport]>
)";
    if (authenticated) s += "[authentication username=" + user + " password=s3cret]\n";
    return s + R"(Expires: 3600
Max-Forwards: 70
Content-Length: 0

]]>
  </send>
)";
  };
  return request(false) + "  <recv response=\"401\" auth=\"true\" />\n" + request(true) +
         "  <recv response=\"200\" />\n";
}

}  // namespace testsupport
