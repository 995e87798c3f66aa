// bench-links: rcs
// File transfer over HTTP against apache2 on loopback (the test peer: digest
// in front of a python3 CGI that stores the upload, static files with Range
// answers), each beside curl on the same server and file:
// - a 64 MiB download through FileProgressiveDownload beside `curl -o`
//   (goal: at least 1.0x);
// - the upload of the same file through FtHttpUploader (empty POST for the
//   challenge, then the streamed multipart POST) beside
//   `curl --digest -F File=@...` to the same CGI (goal: at least 0.8x).
// Rounds alternate who goes first; every file is removed at the end. The
// MSRP file figures are msrp_bench's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Enablers/RCS/impl/FileProgressiveDownload.h"
#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "Enablers/RCS/impl/FtHttpUploader.h"
#include "SAL/Log/Logger.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Protocols/HTTPTransport.h"
#include "bench/SippSideBySide.h"
#include "tests/Enablers/RCS/FtHttpPeers.h"
#include "tests/support/RunProgram.h"

namespace {

using SAL::aString;
using namespace SIP;
using fthttptest::FtHttpApache;

// Each round moves the file once through the client's own classes and once through a curl child,
// and stores rate, CPU time and success as samples in a two-column table. The client classes
// report by callbacks, which the event classes turn into a Done that the benchmark thread blocks
// on. A sample is ok only if the transfer succeeded and the file it left has exactly kFileSize
// bytes. Every run therefore removes its result, or a leftover could make the next one look
// complete.
constexpr size_t kFileSize = 64u << 20;

// The static local runs its initialiser once per process, so the logger is shut down a single time
// although both benchmarks call this.
void quiet() {
  static const bool done = [] {
    SAL::Logger::shutdown();
    return true;
  }();
  (void)done;
}

// One event the benchmark waits for.
class Done {
 public:
  // Result and flag change under one lock, so a woken waiter sees both. Nothing resets m_done, so
  // an object serves one transfer only.
  void set(bool ok) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_done = true;
    m_ok = ok;
    m_changed.notify_all();
  }
  // The predicate is tested before sleeping, so a set() that came earlier is not lost. False means
  // either a reported failure or 300 seconds without an event.
  bool wait() {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(300), [&] { return m_done; }) && m_ok;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_done = false;
  bool m_ok = false;
};

// Passed to the download twice, once for each listener interface. The outcome and the end of the
// transfer arrive in separate callbacks, so the outcome is kept in m_successful until the
// completion hands it to the waiter.
class DownloadEvents : public RCS::FileTransferListener, public RCS::FtHttpDownloadListener, public Done {
 public:
  bool onIncomingFT(const RCS::FileTransferRecordPtr&) override { return true; }
  bool onIncomingGroupFT(const RCS::FileTransferRecordPtr&) override { return false; }
  void onFTStart(const RCS::FileTransferRecordPtr&) override {}
  void onFTStartDeferred(const RCS::FileTransferRecordPtr&) override {}
  void onFTEstablished(const RCS::FileTransferRecordPtr&) override {}
  void onFTProgress(const RCS::FileTransferRecordPtr&, uint64_t) override {}
  void onFTSuccessful(const RCS::FileTransferRecordPtr&) override { m_successful = true; }
  void onFTFailed(const RCS::FileTransferRecordPtr&, int32_t) override { m_successful = false; }
  void onFTDeferredAvailable(const RCS::FileTransferRecordPtr&) override {}
  void onThumbLoaded(const RCS::FileTransferRecordPtr&) override {}
  void onThumbLoadFailed(const RCS::FileTransferRecordPtr&) override {}
  bool onIncomingFTPull(const RCS::FileTransferRecordPtr&) override { return false; }
  void onDownloadCompleted(const aString&) override { set(m_successful); }
  // Starts false, so a completion without an earlier success report counts as a failure.
  std::atomic<bool> m_successful{false};
};

// Fills the sender argument of the download and drops whatever it is given, so no notification
// traffic enters the measurement.
class NoImdn : public RCS::ImdnSender {
 public:
  void sendImdn(const SIP::Uri&, const char*, const SIP::CPIMMessage&) override {}
};

// Unlike the download's, these final callbacks carry the outcome themselves, so no flag is needed
// in between.
class UploadEvents : public RCS::FtHttpUploadListener, public Done {
 public:
  void onUploadFailed(const aString&, int32_t) override { set(false); }
  void onUploadStart(const aString&) override {}
  void onUploadProgress(const aString&, uint64_t, uint64_t) override {}
  void onUploadCompleted(const aString&) override { set(true); }
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// With an error code, file_size() does not throw for a missing file but returns the largest value,
// so the answer is false. Only the length is compared, not the content.
bool sameSize(const std::string& path) {
  std::error_code error;
  return std::filesystem::file_size(path, error) == kFileSize && !error;
}

// Builds a fresh timer manager, transport and record for every run, so no connection of this
// client is carried over from the round before.
sippside::Sample ourDownload(const FtHttpApache& apache, const std::string& destination) {
  sippside::Sample sample;
  std::filesystem::remove(destination);
  SAL::SmartPtr<SAL::TimerManager> timers;
  timers.attach(new SAL::TimerManager());
  SAL::SmartPtr<SIP::HTTPTransport> transport;
  transport.attach(new SIP::HTTPTransport(nullptr, timers.get()));
  SAL::SmartPtr<DownloadEvents> events;
  events.attach(new DownloadEvents);
  SAL::SmartPtr<NoImdn> sender;
  sender.attach(new NoImdn);
  RCS::FileTransferRecordPtr record = SAL::adopt(new RCS::FileTransferRecord(
      aString("dl-1"), 0, aString("big.bin"), SipUri("sip:+15550001@rcs.test"), aString("x/y"), aString()));
  record->setFileSize(kFileSize);
  SAL::SmartPtr<RCS::FileProgressiveDownload> download;
  // Timers, transport and record already exist here; constructing the download object is the first
  // work that is counted.
  const double cpu = sippside::processCpu();
  const auto start = std::chrono::steady_clock::now();
  download.attach(new RCS::FileProgressiveDownload(
      nullptr, transport.get(), timers.get(), sender.get(), HttpUri(apache.url("/files/big.bin").c_str()),
      aString(destination.c_str()), SipUri("sip:+15550001@rcs.test"), aString("<urn:uuid:1>"), aString("abc"),
      record.get(), events.get(), events.get()));
  // The record must know its download before the first request can produce callbacks.
  record->setWork(RCS::FileTransferRecord::WorkDownload, download.get());
  download->runNextRequest();
  sample.ok = events->wait() && sameSize(destination);
  const double seconds = secondsSince(start);
  sample.cpuUs = (sippside::processCpu() - cpu) * 1e6;
  // Decimal megabytes: 67108864 bytes in 0.5 s give 134.2 MB/s.
  sample.rate = double(kFileSize) / seconds / 1e6;
  download->quit();
  // Gives open requests up to 10 s (1000 waits of 10 ms) to end before the transport quits. The
  // timers go last because the transport was built on them. The sample is already taken, so none
  // of this is timed.
  for (int i = 0; i < 1000 && transport->getActiveCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  transport->quit();
  timers->quit();
  std::filesystem::remove(destination);
  return sample;
}

// curl as a child: its CPU time is the children's (waited for) time.
double childrenCpu() {
  // The counter is cumulative and includes a child only once it has been waited for, so callers
  // take the difference around a finished run.
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The clock covers starting the process as well as the transfer. An empty check leaves the exit
// status as the only test.
sippside::Sample curlRun(const std::vector<std::string>& command, const std::string& check) {
  sippside::Sample sample;
  const double cpu = childrenCpu();
  const auto start = std::chrono::steady_clock::now();
  std::string output;
  const int status = testsupport::runProgram(command, &output);
  const double seconds = secondsSince(start);
  sample.ok = status == 0 && (check.empty() || sameSize(check));
  sample.cpuUs = (childrenCpu() - cpu) * 1e6;
  sample.rate = double(kFileSize) / seconds / 1e6;
  return sample;
}

std::string makeSource(const std::string& path) {
  std::string bytes(kFileSize, '\0');
  // Bits 24 to 31 of the product make the byte, so the content varies yet is the same in every
  // run: i = 1 gives 0x9E, i = 2 gives 0x3C.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 24);
  // The temporary stream is closed at the end of this statement, so the file is on hand when the
  // path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

void DownloadSideBySide(benchmark::State& state) {
  quiet();
  // Cleared before any client object exists, so settings left by another benchmark in this process
  // do not apply.
  SAL::ConfigurationStore::clear();
  FtHttpApache apache;
  if (!apache.start("alice", "secret")) {
    state.SkipWithError("apache did not start");
    return;
  }
  const std::string served = apache.filePath("big.bin");
  makeSource(served);
  ::chmod(served.c_str(), 0644);
  testsupport::TempDir out("fthttp-bench");
  const std::string destination = out.file("big.bin");
  const int rounds = int(state.range(0));
  // Column order must match the indexes used below: samples[0] is ours, samples[1] is curl's.
  sippside::Table table({"FileProgressiveDownload", "curl -o"});
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        // Round 0 runs sides 0, 1; round 1 runs 1, 0; round 2 runs 0, 1 again.
        const int side = (r + k) % 2;
        if (side == 0) {
          table.samples[0].push_back(ourDownload(apache, destination));
        } else {
          std::filesystem::remove(destination);
          // Without -f curl exits with 0 even for an HTTP error page, so here the size check is
          // what reveals a refused download.
          table.samples[1].push_back(
              curlRun({"curl", "-sS", "-o", destination, apache.url("/files/big.bin")}, destination));
          std::filesystem::remove(destination);
        }
      }
    }
  }
  std::printf("\n64 MiB download (MB/s; cpu us per file of the client)");
  table.print("MB/s");
  std::filesystem::remove(served);
}
// The argument is the number of rounds. One iteration holds all six transfers, so the per-side
// figures are in the printed table, not in the benchmark's own time.
BENCHMARK(DownloadSideBySide)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

sippside::Sample ourUpload(const FtHttpApache& apache, const std::string& source) {
  sippside::Sample sample;
  SAL::SmartPtr<SAL::TimerManager> timers;
  timers.attach(new SAL::TimerManager());
  SAL::SmartPtr<UploadEvents> events;
  events.attach(new UploadEvents);
  SAL::SmartPtr<RCS::FtHttpUploader> uploader;
  uploader.attach(new RCS::FtHttpUploader(timers.get(), RCS::kClientRegistered));
  uploader->configure(HttpUri(apache.url("/cgi-bin/upload.py").c_str()), aString("alice"), aString("secret"));
  // Address, credentials and handler are set before beginUpload(), since the result can reach the
  // waiter only through the handler.
  uploader->setHandler(events.get());
  const double cpu = sippside::processCpu();
  const auto start = std::chrono::steady_clock::now();
  uploader->beginUpload(aString(), aString(source.c_str()), aString("t1"));
  // Needs both the completion callback and the whole file stored on the server's side.
  sample.ok = events->wait() && sameSize(apache.filePath("up-big.bin"));
  const double seconds = secondsSince(start);
  sample.cpuUs = (sippside::processCpu() - cpu) * 1e6;
  sample.rate = double(kFileSize) / seconds / 1e6;
  uploader->quit();
  timers->quit();
  std::filesystem::remove(apache.filePath("up-big.bin"));
  return sample;
}

void UploadSideBySide(benchmark::State& state) {
  quiet();
  SAL::ConfigurationStore::clear();
  FtHttpApache apache;
  if (!apache.start("alice", "secret")) {
    state.SkipWithError("apache did not start");
    return;
  }
  testsupport::TempDir in("fthttp-bench-up");
  // The name matters: both sides upload as big.bin and look for the result as up-big.bin.
  const std::string source = makeSource(in.file("big.bin"));
  const int rounds = int(state.range(0));
  sippside::Table table({"FtHttpUploader", "curl --digest -F"});
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        const int side = (r + k) % 2;
        if (side == 0) {
          table.samples[0].push_back(ourUpload(apache, source));
        } else {
          // --digest makes curl answer a challenge as the uploader does, and -f turns an HTTP
          // error into a failing exit status.
          table.samples[1].push_back(curlRun({"curl", "-sS", "-f", "--digest", "-u", "alice:secret", "-F",
                                              "File=@" + source + ";filename=big.bin", "-o", "/dev/null",
                                              apache.url("/cgi-bin/upload.py")},
                                             apache.filePath("up-big.bin")));
          std::filesystem::remove(apache.filePath("up-big.bin"));
        }
      }
    }
  }
  std::printf("\n64 MiB upload (MB/s; cpu us per file of the client)");
  table.print("MB/s");
  std::filesystem::remove(source);
}
BENCHMARK(UploadSideBySide)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
