/*
 * Checks that error codes give their names and travel through a failed Result, and that both
 * stderr writers deliver text complete and in call order.
 */
#include "err.h"

#include <gtest/gtest.h>

#include <string>

#include "support/stderr_capture.h"

TEST(Err, NamesAreTheEnumeratorNames) {
  EXPECT_EQ(errName(Err::OutOfMemory), "OutOfMemory");
  EXPECT_EQ(errName(Err::UnexpectedEof), "UnexpectedEof");
  EXPECT_EQ(errName(Err::FfmpegSpawnFailed), "FfmpegSpawnFailed");
}

TEST(Err, ResultCarriesTheError) {
  Result<int> r = fail(Err::ModelNotFound);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Err::ModelNotFound);
}

TEST(Err, StderrLinesAreWrittenWhole) {
  // At 3000 characters, this argument exposes a formatter that cuts lines at a smaller fixed
  // buffer.
  const std::string long_arg(3000, 'x');
  testsupport::StderrCapture cap;
  stderrWrite("first line\n");
  stderrPrintf("[diag] %s %d\n", long_arg.c_str(), 7);
  stderrPrintf("short %s\n", "one");
  EXPECT_EQ(cap.finish(), "first line\n[diag] " + long_arg + " 7\nshort one\n");
}
