// Row products on GGML weight rows read in place from a mapped file, shared by the
// model families that multiply stored weights without repacking them.
//
// fusedRows: rows [s, e) of a weight of type t (row r at w + r · rowBytes(t, in))
// times an activation in the q8 format (codes, one scale per 256, one sum per 32),
// with the native raw-block kernel of the type, or engine::quant::dotQ5_1Q8 row by
// row for Q5_1. Types: Q4_0, Q5_1, Q8_0, Q4_K, Q5_K, Q6_K, IQ2_XS, IQ4_NL; each
// family decides which it takes for which widths.
//
// naiveRows: rows [s, e) dequantised one at a time into `row` (in values) and dotted
// with x in f64 — values widened, products added in index order — the sum rounded
// once to f32. Any type engine::quant reads. With a native tier, eight rows at a time
// share a vector (one lane per row, each lane that same in-order sum): F32, F16, BF16,
// Q8_0 and Q4_0 are read in place, other types dequantised into eight rows first; the
// bits are those of the one-row loop either way.
//
// naiveRowsMulti: the same rows for several inputs at once, each weight row read once
// for all of them (with a native tier, groups of eight rows are laid out lane by lane
// once and every input passes over them); every output has the bits of naiveRows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gguf.h"

namespace engine::raw_rows {

// The q8 form of x[0 .. n) zero-padded to a multiple of 256 values (copied into buf,
// which holds the padded length, when padding is needed); returns the padded length.
std::size_t quantPadded(const float* x, std::size_t n, float* buf, std::int8_t* xq, float* xs, std::int32_t* xsum);

void fusedRows(gguf::GgmlType t, const std::uint8_t* w, const std::int8_t* xq, const float* xs,
               const std::int32_t* xsum, float* y, std::size_t in, std::size_t s, std::size_t e);

void naiveRows(const std::uint8_t* data, gguf::GgmlType t, std::uint64_t base, std::size_t in, const float* x,
               float* y, std::size_t s, std::size_t e, float* row);

// Input r at x + r * xs, its outputs y[r * ys + k] for rows k in [s, e), r < m.
void naiveRowsMulti(const std::uint8_t* data, gguf::GgmlType t, std::uint64_t base, std::size_t in, const float* x,
                    std::size_t xs, std::size_t m, float* y, std::size_t ys, std::size_t s, std::size_t e);

}  // namespace engine::raw_rows
