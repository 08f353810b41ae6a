// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding) through Mbed TLS,
// with the strict reading that request fields need: no line breaks, blanks or other
// characters outside the alphabet, and a length that is a multiple of 4.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

#include "err.h"

namespace api::base64 {

using Arena = std::pmr::memory_resource;

// The decoded bytes in the arena; none for an empty text, a length that is not a
// multiple of 4, a character outside the alphabet, or padding anywhere but the last one
// or two places. Fails only with OutOfMemory.
Result<std::optional<std::span<const std::uint8_t>>> decodeStrict(Arena& arena, std::string_view text);

// The padded encoding in the arena. Fails only with OutOfMemory.
Result<std::string_view> encode(Arena& arena, std::span<const std::uint8_t> bytes);

}  // namespace api::base64
