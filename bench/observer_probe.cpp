// The process that observer_bench times: the service observer with the
// doubles of its tests around it (phone-side configuration, applications,
// capability monitor, service), manual configuration of alice@rcse.test
// with digest over UDP through a registrar on loopback, on a connected Wi-Fi.
// Prints "83 <status>" as soon as the observer sends event 83 (registered),
// "1015 <reason>" when sign-in fails. SIGTERM or SIGINT: the final DeInit
// (signs out and waits for the unregistration), then the end.
//
//   observer_probe <registrar port> <password file>     (RCSE_DATA_ROOT: the data root)
#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "../tests/RcseService/RcseObserverDoubles.h"
#include "Platform/DataRoot.h"
#include "SAL/OS/Device.h"
#include "SIP/UA/MediaSessions/MediaSessionTracker.h"

namespace {

using namespace observertest;

// The recorder of the tests, which also prints the registration events.
struct PrintingRecorder : Recorder {
  void OnLocalRegistered(int32_t status) override {
    std::printf("83 %d\n", int(status));
    std::fflush(stdout);
    Recorder::OnLocalRegistered(status);
  }
  void OnSignInFailed(int32_t reason) override {
    std::printf("1015 %d\n", int(reason));
    std::fflush(stdout);
    Recorder::OnSignInFailed(reason);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <registrar port> <password file>\n", argv[0]);
    return 2;
  }
  std::string password;
  {
    std::ifstream in(argv[2]);
    std::getline(in, password);
  }
  if (password.empty()) {
    std::fprintf(stderr, "no password in %s\n", argv[2]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

  // The manual operator file of the identity's domain, as the loopback
  // profile writes it: credentials and SIP over UDP.
  if (!Platform::ensureFolder(Platform::Folder::Shared)) return 1;
  const std::string manual = Platform::folderPathWithSlash(Platform::Folder::Shared) + "cfg_mc_rcse.test.txt";
  const int fd = open(manual.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr) {
    std::fprintf(f, "IMPU\nalice\nPASSWORD\n%s\nProxy.Transport.Force\nSIPoUDP\n", password.c_str());
    std::fclose(f);
  } else {
    return 1;
  }

  RcseStack::StoreIMSI(kImsi);
  ObserverMonitor monitor;
  monitor.type = EProvisionTypeManual;
  monitor.bearer = ERcseBearerWIFI;
  monitor.connection = 5;
  monitor.identity = "sip:alice@rcse.test";
  monitor.proxy = std::string("sip:127.0.0.1:") + argv[1];
  monitor.enabled = true;
  PrintingRecorder recorder;
  SAL::SmartPtr<RcseObserver> observer =
      SAL::adopt(new RcseObserver(&recorder, &recorder, &recorder, &recorder, &monitor));
  recorder.observer = observer.get();
  if (!observer->Init()) {
    std::printf("init failed\n");
    std::fflush(stdout);
  }

  int signal = 0;
  sigwait(&stop, &signal);
  observer->DeInit(true);
  observer->quit();
  observer.clear();
  SIP::MediaSessionTrackerImpl::releaseInstance();
  return 0;
}
