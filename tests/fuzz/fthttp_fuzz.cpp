// fuzz-links: rcs
// Fuzzes what file transfer over HTTP reads from outside: the first byte
// chooses (0) a file-info document received in chat (handleFtChatMessage,
// from a blocked sender so that no thumbnail is fetched), (1) the content
// server's answer to an upload (parseFinalResponse), (2) the response head
// of a resumed download (its Content-Range and Content-Length reading).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Enablers/RCS/impl/BlockedList.h"
#include "Enablers/RCS/impl/FileProgressiveDownload.h"
#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "Enablers/RCS/impl/FtHttpUploader.h"
#include "SAL/OS/File.h"
#include "SIP/Types/Imdn.h"
#include "tests/fuzz/FuzzStack.h"

namespace {

// Blocks whatever URI it is asked about and reports success on changes without storing them, so
// the verdict on the sender in case 0 cannot shift between inputs.
class AllBlocked : public RCS::BlockedList {
 public:
  bool getList(SAL::Array<SIP::Uri>&) override { return true; }
  bool isBlocked(const SIP::Uri&) override { return true; }
  bool addToList(const SIP::Uri&) override { return true; }
  bool removeFromList(const SIP::Uri&) override { return true; }
};

// Built once and shared by every input, so the manager and uploader live on from one run to the
// next. Both are handed raw pointers to members declared above them, which must therefore come
// first.
struct Fixture {
  std::string root;
  fuzzsupport::FuzzStack stack;
  SAL::SmartPtr<AllBlocked> blocked;
  SAL::SmartPtr<RCS::FileTransferManagerImpl> ft;
  SAL::SmartPtr<RCS::FtHttpUploader> uploader;
  int64_t now = 1000000;
  Fixture() {
    char folder[] = "/tmp/fthttp-fuzz-XXXXXX";
    // mkdtemp fills in the X's in place, so folder has to be a writable array; if it fails, files
    // go straight into /tmp.
    root = mkdtemp(folder) ? folder : "/tmp";
    setenv("RCSE_DATA_ROOT", root.c_str(), 1);
    stack.stack->setDefaultIdentityUri(stack.stack->createIdentity(SIP::SipUri("sip:+15550002@rcs.test"))->getUri());
    blocked.attach(new AllBlocked);
    RCS::FileTransferManagerImpl::create(ft, nullptr, blocked.get(), nullptr, stack.stack.get());
    uploader.attach(new RCS::FtHttpUploader(stack.timers.get(), 256));
    uploader->configure(SIP::HttpUri("http://127.0.0.1:9/up"), SAL::aString("u"), SAL::aString("p"));
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a selector byte, size - 1 below would wrap around. A single byte is enough and gives
  // an empty text.
  if (size < 1) return 0;
  Fixture& f = fixture();
  const SAL::aString text(reinterpret_cast<const char*>(data + 1), int(size - 1));
  // ASCII '0' is 48 and picks case 0, '1' is 49 and picks case 1, '2' is 50 and picks the default.
  switch (data[0] % 3) {
    case 0: {
      SIP::SimpleMessage content;
      content.setHeader("Content-Type", RCS::kFtHttpContentType);
      content.setBody(text, true);
      SIP::CPIMMessage cpim;
      SIP::IMDN::addNamespaceHeader(cpim);
      cpim.setHeader("imdn.Message-ID", "fuzz");
      f.ft->handleFtChatMessage(SIP::SipUri("sip:+15550001@rcs.test"), SAL::aString(), cpim, content,
                                SAL::aString());
      // The clean-up removes what was made.
      f.now += 20000;
      // The timers outlive the input, so the clock only moves forward: the first chat input fires
      // them at 1020000, the second at 1040000.
      f.stack.timers->fireDueTimers(f.now);
      break;
    }
    case 1:
      f.uploader->parseFinalResponse(text);
      break;
    default: {
      const std::string path = f.root + "/partial.bin";
      // A leftover from an earlier input goes first, so the file written here holds ten bytes at
      // most, a partial copy of the 100 declared below.
      SAL::File::deleteFile(path.c_str());
      SAL::File file;
      if (file.open(path.c_str(), SAL::File::MODE_WRITE_CREATE)) {
        file.write("0123456789", 10);
        file.close();
      }
      RCS::FileTransferRecordPtr record = SAL::adopt(new RCS::FileTransferRecord(
          SAL::aString("d"), 0, SAL::aString("x"), SIP::SipUri("sip:+15550001@rcs.test"), SAL::aString("x/y"),
          SAL::aString()));
      record->setFileSize(100);
      SAL::SmartPtr<RCS::FileProgressiveDownload> download;
      download.attach(new RCS::FileProgressiveDownload(nullptr, nullptr, nullptr, nullptr,
                                                       SIP::HttpUri("http://127.0.0.1:9/f"), SAL::aString(path.c_str()),
                                                       SIP::SipUri("sip:+15550001@rcs.test"), SAL::aString(),
                                                       SAL::aString("m"), record.get(), nullptr, nullptr));
      download->runNextRequest();  // asks for a range; no transport: nothing is sent
      SIP::HTTPMessage response;
      // The input supplies the header lines between a fixed 206 status line and the closing blank
      // line; passing its length keeps NUL bytes.
      const std::string head = "HTTP/1.1 206 Partial\r\n" + std::string(text.c_str(), size_t(text.getLength())) + "\r\n\r\n";
      if (response.parseHeader(head.c_str(), int(head.size()))) download->decideHeader(response);
      uint64_t start = 0;
      // The whole input also serves as a bare Content-Range value, so this reader runs even when
      // the head above fails to parse.
      RCS::FileProgressiveDownload::parseContentRangeStart(text, start);
      download->quit();
      break;
    }
  }
  return 0;
}
