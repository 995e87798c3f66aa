// fuzz-links: rcs
// Fuzzes what group chat reads from outside: the first byte chooses the
// reader. 0: a stored "groupchat" row (seven columns split at NUL bytes, a
// column made of the single byte 0x01 is NULL) through GrChFromDb; 1: a CPIM
// received on the group session through MyGroupChat::onMSRPCPIM (also as an
// is-composing sender); 2: a stored "message_queue" body read back as the
// start does (plain and CPIM) and queued.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Enablers/RCS/impl/GroupChatStore.h"
#include "Enablers/RCS/impl/MyGroupChat.h"
#include "SIP/Types/CpimMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode == 0) {
    std::vector<std::string> columns;
    size_t start = 0;
    while (columns.size() < 7) {
      const size_t end = input.find('\0', start);
      columns.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    const char* values[7] = {};
    for (size_t i = 0; i < columns.size(); ++i) values[i] = columns[i] == "\x01" ? nullptr : columns[i].c_str();
    RCS::GroupChatRecord record;
    if (RCS::GrChFromDb(record, int(columns.size()), values)) {
      // A decoded record makes a chat.
      SAL::SmartPtr<RCS::MyGroupChat> chat = RCS::MyGroupChat::createInstance(record);
      RCS::GroupChatInfo info;
      chat->fillChatInfo(info);
    }
    return 0;
  }
  RCS::GroupChatRecord record;
  record.contributionId = "fuzz01";
  SAL::SmartPtr<RCS::MyGroupChat> chat = RCS::MyGroupChat::createInstance(record);
  if (mode == 1) {
    SIP::CPIMMessage cpim;
    if (cpim.parse(input.c_str(), int(input.size()))) {
      chat->onMSRPCPIM(nullptr, SAL::aString("m1"), cpim);
      const SIP::Uri sender(cpim.getHeader("From"));
      chat->onMSRPIsComposing(nullptr, sender, true);
      chat->onMSRPIsComposing(nullptr, sender, false);
    }
    return 0;
  }
  SIP::SimpleMessage plain;
  if (plain.parse("", 0, input.c_str(), int(input.size()), false)) chat->addToQueue(plain, SAL::aString("q1"));
  SIP::CPIMMessage cpim;
  if (cpim.parse(input.c_str(), int(input.size()))) chat->addToQueue(cpim, SAL::aString("q2"));
  chat->cancelQueuedMessage(SAL::aString("q1"));
  chat->changeSentMessagesTo(RCS::ChatMessageError);
  return 0;
}
