#include "api/base64.h"

#include <mbedtls/base64.h>

#include <new>

namespace api::base64 {

namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The library also skips line breaks and blanks; the strict form allows none of them.
bool wellFormed(std::string_view t) {
  if (t.empty() || t.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (t.back() == '=') ++pad;
  if (t.size() >= 2 && t[t.size() - 2] == '=') ++pad;
  if (pad == 1 && t.back() != '=') return false;  // "x=" + "y": padding before a data character
  for (std::size_t i = 0; i < t.size() - pad; ++i) {
    if (!inAlphabet(t[i])) return false;
  }
  return true;
}

// n bytes of the arena, or null when it has no room.
unsigned char* take(Arena& arena, std::size_t n) {
  try {
    return static_cast<unsigned char*>(arena.allocate(n, 1));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

Result<std::optional<std::span<const std::uint8_t>>> decodeStrict(Arena& arena, std::string_view text) {
  using Out = std::optional<std::span<const std::uint8_t>>;
  if (!wellFormed(text)) return Out{};
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t cap = text.size() / 4 * 3;
  unsigned char* dst = take(arena, cap);
  if (dst == nullptr) return fail(Err::OutOfMemory);
  std::size_t n = 0;
  if (mbedtls_base64_decode(dst, cap, &n, src, text.size()) != 0) return Out{};
  return Out{std::span<const std::uint8_t>(dst, n)};
}

Result<std::string_view> encode(Arena& arena, std::span<const std::uint8_t> bytes) {
  const std::size_t cap = (bytes.size() + 2) / 3 * 4 + 1;  // the library also writes a NUL
  unsigned char* dst = take(arena, cap);
  if (dst == nullptr) return fail(Err::OutOfMemory);
  std::size_t n = 0;
  if (mbedtls_base64_encode(dst, cap, &n, bytes.data(), bytes.size()) != 0) return fail(Err::OutOfMemory);
  return std::string_view(reinterpret_cast<const char*>(dst), n);
}

}  // namespace api::base64
