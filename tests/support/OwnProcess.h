#pragma once
// Running a test's body in a process of its own, for what the system sets up
// once per process (a setting read at its first use, a registry built on
// first use) and an earlier test of the same program may have set up already.
#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {

// Runs `body` in a new process of this test program that runs the current
// test alone (its fixture's SetUp included, before `body`), so what is set up
// once per process is set up there for the first time. The body's failures
// show in the output and fail the test through the new process's exit code.
template <class Body>
void inOwnProcess(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace testsupport
