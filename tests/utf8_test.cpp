#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8, DecodeAcceptsWellFormedAndRefusesTheRest) {
  std::uint32_t cp = 0;
  EXPECT_EQ(utf8::decode("\xF0\x9F\x98\x80", 0, cp), 4u);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(utf8::decode("\xE2\x96\x81", 0, cp), 3u);
  EXPECT_EQ(cp, 0x2581u);
  EXPECT_EQ(utf8::decode("x\xC3\xA9", 1, cp), 2u);
  EXPECT_EQ(cp, 0xE9u);
  // Overlong forms, surrogates, above U+10FFFF, truncated, stray continuation.
  for (std::string_view bad : {"\xC1\xBF", "\xE0\x9F\xBF", "\xED\xBF\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
                               "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xC3", "\xE2\x96", "\xBF"}) {
    EXPECT_EQ(utf8::decode(bad, 0, cp), 0u) << testing::PrintToString(std::string(bad));
  }
}

TEST(Utf8, ValidAndAppendRoundTrip) {
  std::string s;
  for (std::uint32_t cp : {0x24u, 0xA2u, 0x20ACu, 0xD7FFu, 0xE000u, 0x10348u, 0x10FFFFu}) utf8::append(s, cp);
  EXPECT_EQ(s, "$\xC2\xA2\xE2\x82\xAC\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x8D\x88\xF4\x8F\xBF\xBF");
  EXPECT_TRUE(utf8::valid(s));
  EXPECT_TRUE(utf8::valid(""));
  // The ASCII fast path must not skip a bad byte at any position of an eight-byte word.
  for (std::size_t pos = 0; pos < 17; ++pos) {
    std::string t(17, 'a');
    t[pos] = '\xFF';
    EXPECT_FALSE(utf8::valid(t)) << pos;
  }
}
