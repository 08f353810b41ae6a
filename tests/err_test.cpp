#include "err.h"

#include <gtest/gtest.h>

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
