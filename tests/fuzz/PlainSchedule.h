#pragma once
// libFuzzer's entropic schedule keeps a list of the rare features and looks
// every feature of every run up in it. The list is pruned only when a run
// finds a new feature once the list's commonest one has been seen 256
// times: a run resumed from a corpus (every feature new while the corpus
// loads, none seen that often) keeps all of them, so each run's features
// each scan the whole list. A target that drives a whole stack has
// thousands of features a run, and spends more time in that scan than in
// its own code; the plain schedule explores such a target as well in the
// same time. A target includes this header and calls it from its
// LLVMFuzzerInitialize to make the plain schedule its default; an
// -entropic flag given on the command line still decides.
#include <vector>

namespace fuzzsupport {

inline void preferPlainSchedule(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char plainSchedule[] = "-entropic=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + (*argc > 0 ? 1 : 0), plainSchedule);  // before the caller's flags: theirs win
  args.push_back(nullptr);
  *argc = int(args.size()) - 1;
  *argv = args.data();
}

}  // namespace fuzzsupport
