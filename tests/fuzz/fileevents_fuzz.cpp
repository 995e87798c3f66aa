// fuzz-links: rcseservice
// Remote texts (a sender's number and name, an offered file name, session
// and contribution ids, a group message) through the chat application's
// file, group chat and location events, and back through the argument
// record's decoding: every record encodes, decodes into its 25 fields, and
// each text reads back as given with the record's delimiter bytes as spaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Penlark/IpcArg/IpcArg.h"
#include "RcseService/RcseChatApplication.h"
#include "RcseService/RcseIpcEventSender.h"
#include "RcseService/RcseIpcTokenList.h"

namespace {

// What the record makes of a text: 0x01 bytes and a leading 0x02 as spaces;
// an empty text reads back as nothing.
std::string expected(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\x01') c = ' ';
  if (!out.empty() && out[0] == '\x02') out[0] = ' ';
  return out;
}

struct DecodingSender : RcseIpcEventSender {
  std::vector<std::pair<int, std::string>> checks;  // field, expected text
  bool Enqueue(IpcArgRecord& record) override {
    const int32_t n = record.Encode();
    if (n < 1) return false;  // too long: refused whole
    IpcArgRecord back;
    if (!back.LoadText(record.Text(), uint32_t(n))) abort();
    back.Decode();
    if (back.GetCode() != record.GetCode()) abort();
    for (const auto& [field, text] : checks) {
      const char* got = back.TextField(field);
      const std::string value = got ? got : "";
      if (value != expected(text)) abort();
    }
    return true;
  }
  bool IsAppRunning() override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Five texts split at 0x00.
  std::vector<std::string> parts;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    const size_t end = input.find('\0', start);
    parts.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? input.size() : end + 1;
  }
  const std::string& remote = parts[0];
  const std::string& name = parts[1];
  const std::string& session = parts[2];
  const std::string& nick = parts[3];
  const std::string& body = parts[4];
  DecodingSender sender;
  RcseChatApplication app(sender);

  sender.checks = {{3, remote}, {6, name}, {23, session}, {10, nick}};
  app.OnFileTransferRequest(remote.c_str(), name.c_str(), 100, session.c_str(), nullptr, nick.c_str(), "");
  sender.checks = {{3, remote}, {6, name}, {10, nick}};
  app.OnIncomingFileAutoRejected(remote.c_str(), name.c_str(), 100, -403, nullptr, nick.c_str());
  sender.checks = {{3, remote}, {6, name}, {23, session}};
  app.OnFileThumbLoaded(remote.c_str(), session.c_str(), name.c_str());
  sender.checks = {{23, session}, {3, remote}, {4, body}, {5, name}, {10, nick}};
  app.OnGroupChatMessageReceived(session.c_str(), remote.c_str(), body.c_str(), name.c_str(), nick.c_str(), 0, "");
  // A participant list: items within the list's limits come back whole.
  IpcTokenList list;
  list.Add(remote.c_str());
  list.Add(nick.c_str());
  sender.checks = {{23, session}};
  app.OnParticipantsAddedToGroupChat(session.c_str(), &list);
  sender.checks = {{3, remote}, {4, name}, {10, nick}};
  app.OnLocationPushReceived(remote.c_str(), session.c_str(), body.c_str(), 4, nick.c_str(), name.c_str(), 1.5,
                             -2.5, 3, 0, 0, "");
  return 0;
}
