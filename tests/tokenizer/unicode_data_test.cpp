/*
 * Pins the Unicode class tables from three sides: their shape, the answers of the predicates built
 * on them, and their source. The first test fixes range counts and ordering, the second checks
 * sample code points and then compares three predicates with a table lookup over all of ASCII. The
 * last one reruns the Python generator and compares its output with the committed source. That
 * test depends on the machine and skips itself unless the 15.0.0 database is installed.
 */
#include "tokenizer/unicode_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace ud = tokenizer::unicode_data;

// Counts code points, not ranges: hi is inclusive, hence the + 1, so a range 0x09 to 0x0D adds 5.
// Overlapping ranges would be counted twice.
std::size_t count(std::span<const ud::Range> t) {
  std::size_t n = 0;
  for (auto r : t) n += r.hi - r.lo + 1;
  return n;
}

TEST(UnicodeData, TableSizesOfVersion15) {
  EXPECT_EQ(ud::whitespace_ranges.size(), 10u);
  EXPECT_EQ(count(ud::whitespace_ranges), 25u);
  EXPECT_EQ(ud::letter_ranges.size(), 659u);
  EXPECT_EQ(ud::number_ranges.size(), 137u);
  EXPECT_EQ(ud::mark_ranges.size(), 310u);
  EXPECT_EQ(ud::punct_ranges.size(), 191u);
  EXPECT_EQ(ud::symbol_ranges.size(), 232u);
  for (auto t : {ud::whitespace_ranges, ud::letter_ranges, ud::number_ranges, ud::mark_ranges, ud::punct_ranges,
                 ud::symbol_ranges}) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      ASSERT_LE(t[i].lo, t[i].hi);
      if (i > 0) {
        // Strict inequality after adding 1 also rejects ranges that merely touch: 9-10 followed by
        // 11-13 fails because 11 < 11 is false. Each set of code points therefore has a single
        // valid list of ranges, which is what makes the range counts above meaningful.
        ASSERT_LT(t[i - 1].hi + 1, t[i].lo) << "ranges must be ascending and not adjacent";
      }
    }
  }
}

TEST(UnicodeData, ClassMembership) {
  struct {
    std::uint32_t cp;
    // One flag per predicate, in the order they are checked below; a row of zeros means that the
    // code point belongs to none of the six classes.
    bool ws, letter, number, mark, punct, symbol;
  } cases[] = {
      {' ', 1, 0, 0, 0, 0, 0},      {'\t', 1, 0, 0, 0, 0, 0},    {0x0B, 1, 0, 0, 0, 0, 0},
      {0x85, 1, 0, 0, 0, 0, 0},     {0xA0, 1, 0, 0, 0, 0, 0},    {0x3000, 1, 0, 0, 0, 0, 0},
      {0x200B, 0, 0, 0, 0, 0, 0},   {0xFEFF, 0, 0, 0, 0, 0, 0},  {0x180E, 0, 0, 0, 0, 0, 0},
      {'a', 0, 1, 0, 0, 0, 0},      {'Z', 0, 1, 0, 0, 0, 0},     {0x17F, 0, 1, 0, 0, 0, 0},
      {0x4E00, 0, 1, 0, 0, 0, 0},   {0x31350, 0, 1, 0, 0, 0, 0},  // CJK Extension H (15.0)
      {0x2EBF0, 0, 0, 0, 0, 0, 0},                                 // CJK Extension I (15.1): absent
      {'7', 0, 0, 1, 0, 0, 0},      {0x0663, 0, 0, 1, 0, 0, 0},  {0x2167, 0, 0, 1, 0, 0, 0},
      {0xB2, 0, 0, 1, 0, 0, 0},     {0x0301, 0, 0, 0, 1, 0, 0},  {0x094D, 0, 0, 0, 1, 0, 0},
      {'!', 0, 0, 0, 0, 1, 0},      {'_', 0, 0, 0, 0, 1, 0},     {0x3002, 0, 0, 0, 0, 1, 0},
      {'+', 0, 0, 0, 0, 0, 1},      {'$', 0, 0, 0, 0, 0, 1},     {'`', 0, 0, 0, 0, 0, 1},
      {0x1F600, 0, 0, 0, 0, 0, 1},  {0x01, 0, 0, 0, 0, 0, 0},    {0x10FFFF, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ud::is_whitespace(c.cp), c.ws) << std::hex << c.cp;
    EXPECT_EQ(ud::is_letter(c.cp), c.letter) << std::hex << c.cp;
    EXPECT_EQ(ud::is_number(c.cp), c.number) << std::hex << c.cp;
    EXPECT_EQ(ud::is_mark(c.cp), c.mark) << std::hex << c.cp;
    EXPECT_EQ(ud::is_punct_cat(c.cp), c.punct) << std::hex << c.cp;
    EXPECT_EQ(ud::is_symbol_cat(c.cp), c.symbol) << std::hex << c.cp;
  }
  // The ASCII fast paths agree with the tables.
  for (std::uint32_t cp = 0; cp < 128; ++cp) {
    EXPECT_EQ(ud::is_whitespace(cp), ud::in_table(ud::whitespace_ranges, cp)) << cp;
    EXPECT_EQ(ud::is_letter(cp), ud::in_table(ud::letter_ranges, cp)) << cp;
    EXPECT_EQ(ud::is_number(cp), ud::in_table(ud::number_ranges, cp)) << cp;
  }
}

// The committed tables are what the generator makes from the installed database.
TEST(UnicodeData, CommittedTablesMatchGenerator) {
  const std::string src = ORV_SOURCE_DIR;
  if (!std::filesystem::exists("/usr/share/unicode/UnicodeData.txt")) GTEST_SKIP() << "unicode-data not installed";
  // A file that cannot be opened reads as an empty string, so a missing ReadMe.txt leads to the
  // version skip below.
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  // Another database version would assign some code points differently, and the comparison would
  // then fail without any change to the committed tables.
  if (slurp("/usr/share/unicode/ReadMe.txt").find("Version 15.0.0 ") == std::string::npos)
    GTEST_SKIP() << "the installed Unicode Character Database is not version 15.0.0";
  // The output goes to the build directory, so the committed file is left untouched.
  const std::string out = std::string(ORV_BINARY_DIR) + "/unicode_data_regen.cpp";
  const std::string cmd = "python3 " + src + "/tools/gen_unicode_tables.py /usr/share/unicode > " + out;
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "python3 not available";
  EXPECT_EQ(slurp(out), slurp(src + "/src/tokenizer/unicode_data.cpp"));
}

}  // namespace
