// Tokenizer metadata built in memory for the tokenizer tests: owns every string and
// hands out a gguf::Gguf whose values are views of them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "gguf.h"
#include "tokenizer/byte_level.h"

namespace tokfix {

class Meta {
 public:
  Meta() = default;
  Meta(const Meta&) = delete;
  Meta& operator=(const Meta&) = delete;

  Meta& str(std::string_view key, std::string_view value) {
    put(key, gguf::MetadataValue::Str(keep(value)));
    return *this;
  }
  Meta& strs(std::string_view key, const std::vector<std::string>& values) {
    std::vector<gguf::MetadataValue::Str> v;
    v.reserve(values.size());
    for (const auto& s : values) v.push_back(keep(s));
    put(key, std::move(v));
    return *this;
  }
  Meta& i32s(std::string_view key, std::vector<std::int32_t> values) {
    put(key, std::move(values));
    return *this;
  }
  Meta& u32(std::string_view key, std::uint32_t value) {
    put(key, value);
    return *this;
  }
  const gguf::Gguf& gguf() const { return g_; }

 private:
  template <class T>
  void put(std::string_view key, T value) {
    gguf::MetadataValue mv;
    mv.v = std::move(value);
    g_.metadata_map.insert(keep(key), std::move(mv));
  }
  std::string_view keep(std::string_view s) { return store_.emplace_back(s); }

  std::deque<std::string> store_;
  gguf::Gguf g_;
};

// The 256 single-byte tokens of a byte-level vocabulary (id = byte value), as surfaces.
inline std::vector<std::string> byte_tokens() {
  std::vector<std::string> v;
  for (int b = 0; b < 256; ++b) v.push_back(tokenizer::byte_level::encode_alloc(std::string(1, static_cast<char>(b))));
  return v;
}

}  // namespace tokfix
