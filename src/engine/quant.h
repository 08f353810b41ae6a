// GGML quantisation block formats, dequantisation, the q8 activation format and
// the scalar dot products every model family shares.
//
// Supported element types (anything else is refused at load time; reaching
// rowBytes or dequantRow with another type stops the process):
//   F32, F16, BF16 (one element per "block"), Q4_0, Q5_1, Q8_0, IQ4_NL, MXFP4
//   (32-element blocks), Q2_K, Q3_K, Q4_K, Q5_K, Q6_K, IQ2_XS, IQ3_XXS, IQ4_XS
//   (256-element blocks). Block layouts are GGML's, little-endian.
//
// Q8 activation format, for n values (n a multiple of 256):
//   codes  n int8 in [-127, 127];
//   scales n/256 f32, the block's largest magnitude / 127;
//   sums   n/32 i32, sums[8b + j] = sum of codes 32j .. 32j+31 of block b.
// Code i of block b stands for codes[i] * scales[b].
//
// Everything here is pure over its arguments and allocates nothing, so any
// number of threads may call it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gguf.h"

namespace engine::quant {

using gguf::GgmlType;

// True for the sixteen element types this module handles.
bool supported(GgmlType t);

// Elements and bytes of one block. Unsupported types panic with
// "blockElems <name>" / "blockBytes <name>".
std::size_t blockElems(GgmlType t);
std::size_t blockBytes(GgmlType t);

// Bytes of in_len elements: whole blocks only (a trailing partial block is not
// counted). Unsupported types panic with "blockElems <name>".
std::size_t rowBytes(GgmlType t, std::size_t in_len);

// ---- half-precision helpers ----------------------------------------------------

// Exact widening of an IEEE binary16 bit pattern.
float f16ToF32(std::uint16_t h);
// Narrowing to binary16, round to nearest, ties to even (NaN stays NaN).
std::uint16_t f32ToF16(float f);
// y[i] = f32ToF16(x[i]) for i < n (the vector conversion on tier 1 and up, same bits).
void f32ToF16Row(const float* x, std::uint16_t* y, std::size_t n);
// Exact widening of a bfloat16 bit pattern (the bits become the upper half).
inline float bf16ToF32(std::uint16_t b) {
  std::uint32_t u = static_cast<std::uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Little-endian values at a byte offset of a mapping.
inline std::uint16_t u16At(const std::uint8_t* data, std::size_t off) {
  return static_cast<std::uint16_t>(data[off] | (data[off + 1] << 8));
}
inline float f16At(const std::uint8_t* data, std::size_t off) { return f16ToF32(u16At(data, off)); }
inline float bf16At(const std::uint8_t* data, std::size_t off) { return bf16ToF32(u16At(data, off)); }
inline float f32At(const std::uint8_t* data, std::size_t off) {
  std::uint32_t u = static_cast<std::uint32_t>(data[off]) | (static_cast<std::uint32_t>(data[off + 1]) << 8) |
                    (static_cast<std::uint32_t>(data[off + 2]) << 16) |
                    (static_cast<std::uint32_t>(data[off + 3]) << 24);
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// The 6-bit scale and minimum of sub-block j (0..7) from the 12 packed scale
// bytes of a Q4_K or Q5_K block.
struct ScaleMin {
  std::uint8_t sc;
  std::uint8_t m;
};
inline ScaleMin unpackKsm(int j, const std::uint8_t* q) {
  if (j < 4) return {static_cast<std::uint8_t>(q[j] & 63), static_cast<std::uint8_t>(q[j + 4] & 63)};
  return {static_cast<std::uint8_t>((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4)),
          static_cast<std::uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4))};
}

// ---- dequantisation ----------------------------------------------------------

// Writes in_len values (F32, F16, BF16) or the floor(in_len / block) whole
// blocks (block types) of the row starting at byte off of data to out.
// Unsupported types panic with "dequantRow <name>".
void dequantRow(const std::uint8_t* data, GgmlType t, std::size_t off, std::size_t in_len, float* out);

// dequantRow of the row at byte `off` of file f, its bytes read through the page cache
// (ModelFile::read) rather than touched through the mapping, which would bring the whole
// page-cache folio around the row into the resident set: for scattered lookups such as
// embedding rows. A row that cannot be read so is dequantised from the mapping.
void dequantRowRead(const gguf::ModelFile& f, GgmlType t, std::uint64_t off, std::size_t in_len, float* out);

// ---- q8 activations ----------------------------------------------------------

// Quantises floor(n / 256) blocks of x into the activation format; a remainder
// below 256 is ignored. Per block: amax = largest |x| (NaN does not raise it),
// scale = amax / 127, inv = 1 / scale (0 for a zero scale), code =
// floor(f32(inv * x) + 0.5) in double, clamped to [-127, 127] (NaN gives 0).
void quantQ8(const float* x, std::size_t n, std::int8_t* codes, float* scales, std::int32_t* sums);

// Dot of one weight row with a q8 activation. w is the mapping, off the byte
// offset of the row's first block; in_len counts elements (whole blocks).
float dotQ4kQ8(const std::uint8_t* w, std::size_t off, std::size_t in_len, const std::int8_t* codes,
               const float* scales, const std::int32_t* sums);
float dotQ6kQ8(const std::uint8_t* w, std::size_t off, std::size_t in_len, const std::int8_t* codes,
               const float* scales);
// One Q4_K or Q6_K weight row against several q8 activations: row t's codes, scales and
// sums start t strides on; out[t * out_stride] gets the bits of the one-activation dot.
// The weight blocks are unpacked once for all of them.
void dotQ4kQ8Rows(const std::uint8_t* w, std::size_t off, std::size_t in_len, std::size_t rows,
                  const std::int8_t* codes, std::size_t code_stride, const float* scales, std::size_t scale_stride,
                  const std::int32_t* sums, std::size_t sum_stride, float* out, std::size_t out_stride);
void dotQ6kQ8Rows(const std::uint8_t* w, std::size_t off, std::size_t in_len, std::size_t rows,
                  const std::int8_t* codes, std::size_t code_stride, const float* scales, std::size_t scale_stride,
                  float* out, std::size_t out_stride);
float dotQ4_0Q8(const std::uint8_t* w, std::size_t off, std::size_t in_len, const std::int8_t* codes,
                const float* scales, const std::int32_t* sums);
// w points at the row's first block.
float dotQ8_0Q8(const std::uint8_t* w, std::size_t in_len, const std::int8_t* codes, const float* scales);
// row points at the row's first Q5_1 block; k counts elements (whole blocks).
float dotQ5_1Q8(const std::uint8_t* row, const std::int8_t* codes, const float* scales, const std::int32_t* sums,
                std::size_t k);

// ---- f32 dots ------------------------------------------------------------------

// Four fused-multiply-add lanes, then (l0 + l1) + (l2 + l3), then the last n % 4
// products added one by one.
float dot(const float* a, const float* b, std::size_t n);
// out[r] = dot(a, b + r * stride, n) for r < rows, several rows at once (the same bits).
void dotRows(const float* a, const float* b, std::size_t stride, std::size_t n, std::size_t rows, float* out);
// x[0 .. n) against w[w_off .. w_off + n): sixteen accumulators over groups of
// 16, folded into four lanes, four lanes over the remaining groups of four, then
// (c0 + c1) + (c2 + c3) and the last n % 4 products one by one.
float dotOff(const float* x, const float* w, std::size_t w_off, std::size_t n);
// out[t * out_stride] = dotOff(x + t * x_stride, w, 0, n) for t < rows, several rows of
// x at once (the same bits).
void dotOffRows(const float* x, std::size_t x_stride, std::size_t rows, const float* w, std::size_t n, float* out,
                std::size_t out_stride);
// dotOff against rows stored as F16 or Q8_0, read in place: each value is the one
// dequantRow gives (an exact widening, or the block scale times the code in one f32
// product) and the sums are dotOff's, so the bits are those of dotOff on the
// dequantised row. Q8_0 rows hold whole blocks (n a multiple of 32).
bool dotOffStoredType(GgmlType t);
// out[r] = dotOff(x, row r, 0, n) for r < rows, row r starting at w + r * rowBytes(t, n).
void dotOffStored(const float* x, const std::uint8_t* w, GgmlType t, std::size_t n, std::size_t rows, float* out);
// out[k * out_stride] = dotOff(x + k * x_stride, row, 0, n) for k < x_rows: one stored
// row (at w) against several rows of x, the row's values decoded once for all of them.
void dotOffRowsStored(const float* x, std::size_t x_stride, std::size_t x_rows, const std::uint8_t* w, GgmlType t,
                      std::size_t n, float* out, std::size_t out_stride);
// bf16 weights (bit patterns) against f32 values: eight fused-multiply-add lanes,
// the lane sums added pairwise at the end, then the last n % 8 products.
float dotBf16(const std::uint16_t* w, const float* x, std::size_t n);
// out[r] = dotBf16(w + r * stride, x, n) for r < rows, several rows' sums in flight at once.
void dotBf16Rows(const std::uint16_t* w, std::size_t stride, std::size_t rows, const float* x, std::size_t n,
                 float* out);

namespace testing {
// Seam for tests: run the portable f32 dots even where the AVX2 forms could run.
void forcePortableDots(bool on);
}  // namespace testing

// ---- lookup tables (GGML's) --------------------------------------------------

extern const std::uint64_t iq2xs_grid[512];
extern const std::uint8_t ksigns_iq2xs[128];
extern const std::uint32_t iq3xxs_grid[256];
extern const float kvalues_iq4nl[16];
extern const float kvalues_mxfp4[16];

}  // namespace engine::quant
