/*
 * Compares the draws of JavaRandom with recorded ones. Every draw moves the generator on, so the
 * calls must follow the order of the columns.
 */
#include "engine/javarandom.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

using engine::javarandom::JavaRandom;

// Reference draws produced once by java.util.Random (golden/JavaRandomGolden.java).
TEST(JavaRandom, MatchesJavaUtilRandom) {
  std::ifstream in(ORV_SOURCE_DIR "/tests/engine/golden/javarandom.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream row(line);
    std::int64_t seed;
    row >> seed;
    JavaRandom r = JavaRandom::init(seed);
    // After the seed, a row holds four doubles as hexadecimal bit patterns, three signed 32-bit
    // integers and two single bits.
    for (int i = 0; i < 4; ++i) {
      std::string hex;
      row >> hex;
      const std::uint64_t bits = std::stoull(hex, nullptr, 16);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r.nextDouble()), bits) << "seed " << seed << " draw " << i;
    }
    for (int i = 0; i < 3; ++i) {
      std::int64_t v;
      row >> v;
      EXPECT_EQ(static_cast<std::int32_t>(r.next(32)), v) << "seed " << seed << " int " << i;
    }
    for (int i = 0; i < 2; ++i) {
      std::uint32_t v;
      row >> v;
      EXPECT_EQ(r.next(1), v) << "seed " << seed << " bool " << i;
    }
    // A missing or malformed number makes the stream fail, so a damaged row cannot pass unnoticed.
    ASSERT_FALSE(row.fail()) << line;
    ++lines;
  }
  // Guards against a file with too few rows.
  EXPECT_GE(lines, 10);
}

TEST(JavaRandom, FirstDrawsOfSeeds42And0) {
  EXPECT_EQ(JavaRandom::init(42).nextDouble(), 0.7275636800328681);
  EXPECT_EQ(JavaRandom::init(0).nextDouble(), 0.730967787376657);
}
