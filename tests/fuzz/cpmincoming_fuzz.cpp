// fuzz-links: rcs
// Fuzzes CPM standalone messaging's reading of a received CPIM (pager-mode
// MESSAGE bodies and large-mode contents): notifications, multipart bodies
// and file parts, which are saved into a private temporary download folder
// and deleted again by the listener.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Enablers/RCS/impl/cpm/StandaloneMessaging.h"
#include "SAL/Utils/ConfigurationStore.h"

namespace {

class DroppingListener : public RCS::ChatListener {
 public:
  void onIsComposing(const SIP::Uri&, int32_t) override {}
  void onMessage(const SIP::Uri&, const SAL::aString&, const SIP::SimpleMessage&, uint32_t, bool) override {}
  void onDispositionNotification(const SIP::Uri&, const SAL::aString&, uint32_t) override {}
  bool onFileReceived(const SIP::Uri&, const SAL::aString&, const SAL::aString&, const SAL::aString&, bool) override {
    return false;  // the file is deleted
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SAL::SmartPtr<RCS::CpmStandaloneMessagingImpl> cpm = [] {
    char pattern[] = "/tmp/cpm-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    const std::string root = made ? made : "/tmp";
    setenv("RCSE_DATA_ROOT", root.c_str(), 1);
    const std::string downloads = root + "/local/Temp";
    const std::string local = root + "/local";
    ::mkdir(local.c_str(), 0700);
    ::mkdir(downloads.c_str(), 0700);
    SAL::ConfigurationStore::setString("RCS.Chat.LargeMode.DownloadFolder", downloads.c_str());
    SAL::SmartPtr<RCS::CpmStandaloneMessagingImpl> enabler;
    RCS::CpmStandaloneMessagingImpl::create(enabler, nullptr, nullptr, nullptr);
    SAL::SmartPtr<RCS::ChatListener> listener;
    listener.attach(new DroppingListener);
    enabler->setListener(listener.get());
    return enabler;
  }();
  const SAL::aString body(reinterpret_cast<const char*>(data), int(size));
  cpm->processIncomingCpim(SIP::SipUri("sip:+15550001@rcs.test"), SAL::aString("f1"), SAL::aString("message/cpim"),
                           body, SAL::aString("c1"));
  return 0;
}
