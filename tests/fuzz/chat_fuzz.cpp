// fuzz-links: rcs
// Fuzzes what one-to-one chat reads from outside: the first byte chooses
// (0) a MESSAGE request through the enabler's incoming-request handler,
// (1) an INVITE whose first message is read from its message/cpim part,
// (2) rows of the notifications and messages tables read back when the
// enabler starts. The enabler works without client or stack (nothing is
// sent) and keeps its database in a private temporary folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Enablers/RCS/impl/ChatHistoryStore.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "SAL/Log/Logger.h"
#include "SIP/Types/SipMessage.h"

namespace {

std::string& folder() {
  static std::string path = [] {
    // In memory where the system has it: the database syncs every write,
    // which on a disk costs far more than the code the input drives.
    char inMemory[] = "/dev/shm/chat-fuzz-XXXXXX";
    char onDisk[] = "/tmp/chat-fuzz-XXXXXX";
    const char* made = mkdtemp(inMemory);
    if (!made) made = mkdtemp(onDisk);
    std::string root = made ? made : "/tmp";
    setenv("RCSE_DATA_ROOT", root.c_str(), 1);
    return root;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  folder();
  const char* text = reinterpret_cast<const char*>(data + 1);
  const int length = int(size - 1);
  switch (data[0] % 3) {
    case 0: {
      static SAL::SmartPtr<RCS::ChatImpl> chat = [] {
        SAL::SmartPtr<RCS::ChatImpl> made;
        RCS::ChatImpl::create(made, nullptr, nullptr, nullptr, nullptr);
        return made;
      }();
      SIP::MessagePtr request(text, length);
      if (request) {
        SAL::SmartPtr<SIP::Transaction> none;
        chat->onTransactionStart(request, none);
      }
      break;
    }
    case 1: {
      SIP::MessagePtr invite(text, length);
      SIP::CPIMMessage cpim;
      SIP::SimpleMessage message;
      if (invite && RCS::ChatImpl::ChatState::readInviteMessage(invite, cpim, message)) {
        SAL::SmartPtr<SIP::IMDN> record;
        SIP::IMDN::createInstance(record);
        SAL::aString id;
        SIP::ImdnRequestFlags requested = 0;
        record->saveImdnNotificationInfo(cpim, id, requested);
      }
      break;
    }
    default: {
      // Rows as the tables would hold them: split at the first two NUL bytes.
      const std::string all(text, size_t(length));
      const size_t first = all.find('\0');
      const size_t second = first == std::string::npos ? std::string::npos : all.find('\0', first + 1);
      const std::string a = all.substr(0, first);
      const std::string b = first == std::string::npos ? std::string() : all.substr(first + 1, second - first - 1);
      const std::string c = second == std::string::npos ? std::string() : all.substr(second + 1);
      const std::string path = folder() + "/local/chathistory.db3";
      RCS::ChatHistoryStore store(SAL::aString(path.c_str()));
      store.insertMessage({SAL::aString(a.c_str()), SAL::aString(b.c_str()), SAL::aString(c.c_str())});
      store.writeNotifications({{SAL::aString(a.c_str()), SAL::aString(b.c_str()), SAL::aString(c.c_str())}});
      SAL::SmartPtr<RCS::ChatImpl> chat;
      RCS::ChatImpl::create(chat, nullptr, nullptr, nullptr, nullptr);
      chat->quit();
      store.deleteMessage(SAL::aString(), SAL::aString(c.c_str()));
      break;
    }
  }
  return 0;
}
