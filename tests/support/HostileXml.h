#pragma once
// XML a hostile peer sends to exhaust a parser, for the tests of every place
// that reads a document from the network or from storage: one nested far
// deeper than any real document (a recursive parser runs out of stack), one
// far larger than any real one (a parser builds a node per element). Each
// entry point must end such a document on its own failure path, without a
// crash and with memory bounded; peakResidentGrowthKiB measures the latter.
#include <cstddef>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/ProcessStats.h"

namespace testsupport {

struct HostileXml {
  const char* name;
  std::string text;
};

// The root element with elements "a" nested inside it, `depth` levels in
// all (some 700 KB for 100,000: below the size limits of most readers, so
// that their depth limit is what refuses it).
inline std::string deeplyNestedXml(const std::string& root, int depth = 100000) {
  std::string text;
  text.reserve(size_t(depth) * 7 + 2 * root.size() + 5);
  text += "<" + root + ">";
  for (int i = 1; i < depth; ++i) text += "<a>";
  for (int i = 1; i < depth; ++i) text += "</a>";
  text += "</" + root + ">";
  return text;
}

// A well-formed document of `bytes` bytes: the root element full of empty
// child elements, the form that costs a tree-building parser the most
// memory per byte of text.
inline std::string hugeXml(const std::string& root, size_t bytes = size_t(64) << 20) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + root + ">";
  const std::string tail = "</" + root + ">";
  std::string block;
  for (int i = 0; i < 1024; ++i) block += "<e/>";
  std::string text;
  text.reserve(bytes);
  text += head;
  while (text.size() + block.size() + tail.size() <= bytes) text += block;
  while (text.size() + 4 + tail.size() <= bytes) text += "<e/>";
  text.append(bytes - text.size() - tail.size(), ' ');
  text += tail;
  return text;
}

// The two documents (100,000 deep; 64 MiB, or `hugeMiB`) with the given root
// element. A reader whose largest limit is far below 64 MiB can be given a
// huge document just past that limit: the test then costs a fraction of the
// time and memory under the sanitizers, and still crosses every limit.
inline std::vector<HostileXml> hostileXmlDocuments(const std::string& root, size_t hugeMiB = 64) {
  return {{"nested 100000 deep", deeplyNestedXml(root)},
          {hugeMiB == 64 ? "64 MiB" : "huge", hugeXml(root, hugeMiB << 20)}};
}

// What reading one hostile document may add to the process's peak resident
// size: the transport keeps the received body (with its buffer growth, and
// the sanitizers keep freed blocks a while), but no tree of it is built. A
// parsed tree of the 64 MiB document would take over 3 GiB (and
// ThreadSanitizer's shadow memory a multiple of what the program touches).
#if defined(RCSE_TEST_TSAN)
inline constexpr long kHostileXmlMemoryBoundKiB = 2048L * 1024;
#else
inline constexpr long kHostileXmlMemoryBoundKiB = 512L * 1024;
#endif

// Runs `work` and answers by how much the process's peak resident size
// during it exceeded its resident size before it (KiB; 0 when it did not),
// or -1 when the peak cannot be reset.
inline long peakResidentGrowthKiB(const std::function<void()>& work) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    if (!reset) return -1;
    reset << "5";  // the peak starts again from the current resident size
    reset.flush();
    if (!reset) return -1;
  }
  const long before = residentKiB();
  work();
  const long growth = procStatusField("VmHWM") - before;
  return growth > 0 ? growth : 0;
}

}  // namespace testsupport
