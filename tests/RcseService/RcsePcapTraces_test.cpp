/*
 * Checks trace file naming and the step that keeps the newest capture of a directory. Each storing
 * test fills its own temporary directory, runs StoreOldPcap on it and then looks at which files
 * exist and what they hold.
 */
#include "RcseService/RcsePcapTraces.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "support/TempDir.h"

namespace {

void setModified(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // A failed ASSERT returns from this helper only; the test is marked failed but its body runs on.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(RcsePcapTraces, FileNameCarriesTheUtcStartTime) {
  // 1393837507 is 2014-03-03 09:05:07 UTC, so single-digit fields must be zero-padded.
  EXPECT_EQ(MakePcapTraceFileName(1393837507), "rcsenwtrace_20140303090507.pcap");
  EXPECT_EQ(MakePcapTraceFileName(0), "rcsenwtrace_19700101000000.pcap");
}

TEST(RcsePcapTraces, NewestCaptureIsKeptAndTheFormerCopyMovesToPrevious) {
  testsupport::TempDir dir("rcse-pcap");
  setModified(dir.write("rcsenwtrace_20140101000000.pcap", "older"), 1000);
  setModified(dir.write("rcsenwtrace_20140102000000.pcap", "newer"), 2000);
  // A kept copy written later than every capture is no capture of its own.
  setModified(dir.write("RcseNwLatest.pcap", "kept"), 3000);
  // Its modification time is the present, later than both captures, so it would win if names were
  // not checked.
  dir.write("unrelated.pcap", "x");
  StoreOldPcap(dir.path());
  EXPECT_EQ(testsupport::readFile(dir.file("RcseNwLatest.pcap")), "newer");
  EXPECT_EQ(testsupport::readFile(dir.file("RcseNwLatest_prev.pcap")), "kept");
  struct stat info {};
  ASSERT_EQ(stat(dir.file("RcseNwLatest.pcap").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(stat(dir.file("RcseNwLatest.pcap.tmp").c_str(), &info), 0);
}

TEST(RcsePcapTraces, WithoutCapturesTheKeptCopiesStay) {
  testsupport::TempDir dir("rcse-pcap");
  dir.write("RcseNwLatest.pcap", "kept");
  dir.write("RcseNwLatest_prev.pcap", "prev");
  StoreOldPcap(dir.path());
  // A missing directory must leave the kept copies alone too.
  StoreOldPcap(dir.file("absent"));
  EXPECT_EQ(testsupport::readFile(dir.file("RcseNwLatest.pcap")), "kept");
  EXPECT_EQ(testsupport::readFile(dir.file("RcseNwLatest_prev.pcap")), "prev");
}

TEST(RcsePcapTraces, LinkedCaptureIsNotFollowed) {
  testsupport::TempDir dir("rcse-pcap");
  const std::string outside = dir.write("outside.txt", "secret");
  ASSERT_EQ(symlink(outside.c_str(), dir.file("rcsenwtrace_20140101000000.pcap").c_str()), 0);
  StoreOldPcap(dir.path());
  struct stat info {};
  // stat follows links, so this rules out both a copy of the target and the link itself moved into
  // place.
  EXPECT_NE(stat(dir.file("RcseNwLatest.pcap").c_str(), &info), 0);
}

}  // namespace
