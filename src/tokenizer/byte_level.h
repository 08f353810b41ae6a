// The byte-level alphabet of byte-level BPE vocabularies: every byte is shown as a
// printable code point, so token strings are valid UTF-8 whatever bytes they hold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tokenizer::byte_level {

struct Tables {
  // byte -> code point. Bytes 33-126, 161-172 and 174-255 map to themselves; the
  // other 68 bytes, in increasing order, map to 256, 257, ..., 323.
  std::array<std::uint32_t, 256> enc{};
  // code point -> byte for code points below 324.
  std::array<std::uint8_t, 324> dec{};
};

// The two constant tables.
const Tables& tables();

// The byte a code point of the alphabet stands for, or nullopt outside the alphabet.
std::optional<std::uint8_t> decode_single(std::uint32_t cp);

// Valid UTF-8 whose every code point belongs to the alphabet.
bool is_valid_encoding(std::string_view text);

// Each byte replaced by the UTF-8 encoding of its code point.
std::string encode_alloc(std::string_view bytes);
// Appends encode_alloc(bytes) to out.
void encode_into(std::string_view bytes, std::string& out);

// The bytes a byte-level string stands for, or nullopt when the text is not valid
// UTF-8 or holds a code point outside the alphabet.
std::optional<std::string> decode_alloc(std::string_view text);

}  // namespace tokenizer::byte_level
