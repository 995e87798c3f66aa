// fuzz-links: rcs
// Fuzzes the end-user confirmation manager's reading of a received body: the
// first byte picks one of the four Content-Types (request, notification,
// acknowledgement, system request), the rest is the MESSAGE body. Without a
// stack nothing is answered; persistent requests go into a private data root.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Enablers/RCS/impl/EndUserConfirmationManagerImpl.h"
#include "SIP/Types/Method.h"

namespace {

class DroppingListener : public RCS::EndUserConfirmationListener {
 public:
  void onEndUserConfirmation(RCS::EndUserConfirmationDocument* document) override {
    // Reads every accessor, as the phone side does.
    (void)document->getId();
    (void)document->getFlags();
    (void)document->getSubject();
    (void)document->getText();
    (void)document->getButtonAccept();
    (void)document->getButtonReject();
    (void)document->hasErrorStatus();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SAL::SmartPtr<RCS::EndUserConfirmationManagerImpl> manager = [] {
    char pattern[] = "/tmp/eucr-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    setenv("RCSE_DATA_ROOT", made ? made : "/tmp", 1);
    SAL::SmartPtr<RCS::EndUserConfirmationManagerImpl> made_ = RCS::EndUserConfirmationManagerImpl::create();
    SAL::SmartPtr<RCS::EndUserConfirmationListener> listener;
    listener.attach(new DroppingListener);
    made_->setListener(listener.get());
    return made_;
  }();
  static const char* const kTypes[] = {
      "application/end-user-confirmation-request+xml", "application/end-user-notification-request+xml",
      "application/end-user-confirmation-ack+xml", "application/system-request+xml"};
  if (size < 1) return 0;
  SIP::MessagePtr request = SIP::MessagePtr::createRequest(SIP::Method::MESSAGE, SIP::SipUri("sip:+15550001@rcs.test"));
  request->setHeader("Content-Type", kTypes[data[0] % 4]);
  manager->handleIncoming(request, SAL::aString(reinterpret_cast<const char*>(data + 1), int(size - 1)));
  return 0;
}
