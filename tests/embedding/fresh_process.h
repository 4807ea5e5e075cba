// The embedder's state is process-wide and moves to ready once, for good; tests of the paths
// before that run in a fresh process of this test program.
#pragma once

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Runs the statements in a new process (the test program re-executed for this one test) and
// fails when any expectation inside failed; the child's messages show in the failure.
#define IN_FRESH_PROCESS(...)                                    \
  do {                                                           \
    GTEST_FLAG_SET(death_test_style, "threadsafe");              \
    EXPECT_EXIT(                                                 \
        {                                                        \
          __VA_ARGS__;                                           \
          std::exit(::testing::Test::HasFailure() ? 1 : 0);      \
        },                                                       \
        ::testing::ExitedWithCode(0), ::testing::_);             \
  } while (0)
