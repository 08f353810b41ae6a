/*
 * Maps each of the 256 byte values to its own code point and back, so any byte string can be held
 * as valid UTF-8 text. Both directions use tables built at compile time.
 */
#include "utf8.h"
#include "tokenizer/byte_level.h"

#include "tokenizer/unicode_data.h"

namespace tokenizer::byte_level {

namespace {

// Bytes outside the three ranges get code points from 256 up in byte order: 0 becomes 256, a space
// (32) becomes 288, and the last, 173, becomes 323.
constexpr Tables make_tables() {
  Tables t{};
  std::uint32_t next = 256;
  for (std::uint32_t b = 0; b < 256; ++b) {
    bool self = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    std::uint32_t cp = self ? b : next++;
    t.enc[b] = cp;
    t.dec[cp] = static_cast<std::uint8_t>(b);
  }
  return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

const Tables& tables() { return kTables; }

std::optional<std::uint8_t> decode_single(std::uint32_t cp) {
  if (cp >= 324) return std::nullopt;
  // A 0 in `dec` marks an unused code point, except at 256, which really stands for byte 0.
  if (kTables.dec[cp] != 0 || cp == 256) return kTables.dec[cp];
  return std::nullopt;
}

bool is_valid_encoding(std::string_view text) {
  std::uint32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t l = utf8::decode(text, i, cp);
    if (l == 0 || !decode_single(cp)) return false;
    i += l;
  }
  return true;
}

void encode_into(std::string_view bytes, std::string& out) {
  for (unsigned char b : bytes) utf8::append(out, kTables.enc[b]);
}

std::string encode_alloc(std::string_view bytes) {
  std::string out;
  // Code points below 324 take at most two UTF-8 bytes.
  out.reserve(bytes.size() * 2);
  encode_into(bytes, out);
  return out;
}

std::optional<std::string> decode_alloc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::uint32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t l = utf8::decode(text, i, cp);
    if (l == 0) return std::nullopt;
    auto b = decode_single(cp);
    if (!b) return std::nullopt;
    out.push_back(static_cast<char>(*b));
    i += l;
  }
  return out;
}

}  // namespace tokenizer::byte_level
