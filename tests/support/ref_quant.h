// Simple reference quantisers for the GGML block formats the model generator
// writes: F32, F16, BF16, Q8_0, Q4_0, Q4_K, Q5_K, Q6_K. They aim for valid,
// reasonably accurate blocks, not for the best possible error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gguf.h"

namespace testsupport {

// True when rows of `cols` values can be stored in type t (whole blocks).
bool quantFits(gguf::GgmlType t, std::uint64_t cols);

// Encodes rows of `cols` values (values.size() a multiple of cols) as type t.
// The type must be one of the eight above and fit the row width.
std::vector<std::uint8_t> quantizeRows(gguf::GgmlType t, std::span<const float> values, std::uint64_t cols);
// The same encoding appended to out (so a large tensor can be built a few rows at a time).
void quantizeRowsAppend(gguf::GgmlType t, std::span<const float> values, std::uint64_t cols,
                        std::vector<std::uint8_t>& out);

}  // namespace testsupport
