#pragma once
// SLOW_TEST and SLOW_TEST_F declare a test exactly as TEST and TEST_F do, and
// mark it slow: tests/CMakeLists.txt reads every test source for these
// markers and labels the tests they name `slow`, so that the run under the
// sanitizers can leave them out (ctest -LE slow). Use them for a test that
// takes more than about a minute there (a whole Strativo run, say), with the
// reason in a comment above it.
//
// Write the marker at the start of its line, with the suite and the test's
// name as plain words: that is what the labelling reads.

#include <gtest/gtest.h>

#define SLOW_TEST(Suite, Name) TEST(Suite, Name)
#define SLOW_TEST_F(Fixture, Name) TEST_F(Fixture, Name)
