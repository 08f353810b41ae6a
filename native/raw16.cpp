// Q4_0 and Q8_0 rows in groups of sixteen for products of several activation rows at
// once: the repack and the portable kernel (the entry points are in gemv.cpp and take
// the AVX-512 VNNI kernel on tier 2). Every output has the bits of the raw kernel on
// that row and activation row: the same integer block sums, then per block
// acc = acc + (d * activation scale) * float(sum), block after block.
//
// Layout, per 32-value block of the sixteen rows: the rows' scales d as f32 (row r at
// float r), then the codes as unsigned bytes, four per row and word: Q8_0 word i (codes
// 4i .. 4i + 3, each plus 128) of row r at 64 + 64 i + 4 r (eight words); Q4_0 the packed
// byte word i (low nibbles: values 4i .. 4i + 3, high: 16 + 4i .. 16 + 4i + 3) likewise
// (four words). The added 128 (Q8_0) and the nibbles' offset of 8 (Q4_0) come off the
// integer sum through the terms of the activation's block records (i8mm.h), which start it.
#include <cstdint>
#include <cstring>

#include "gemv_internal.h"
#include "i8mm.h"

namespace {

constexpr int kRaw16Rows = 16;

template <bool Q8>
constexpr size_t raw16Block() {
  return Q8 ? 64 + 512 : 64 + 256;
}

template <bool Q8>
void raw16Repack(const uint8_t* rows, int32_t K, int j0, int j1, uint8_t* dst) {
  constexpr size_t kIn = Q8 ? 34 : 18;
  const size_t rb = size_t(K / 32) * kIn;
  for (int r = 0; r < kRaw16Rows; ++r)
    for (int j = j0; j < j1; ++j) {
      const uint8_t* blk = rows + size_t(r) * rb + size_t(j) * kIn;
      uint8_t* o = dst + size_t(j) * raw16Block<Q8>();
      uint16_t h;
      std::memcpy(&h, blk, 2);
      const float d = orv_half_to_float(h);
      std::memcpy(o + 4 * r, &d, 4);
      for (int i = 0; i < (Q8 ? 8 : 4); ++i)
        for (int b = 0; b < 4; ++b) o[64 + 64 * i + 4 * r + b] = uint8_t(blk[2 + 4 * i + b] ^ (Q8 ? 0x80 : 0));
    }
}

template <bool Q8>
void raw16Portable(const uint8_t* packed, const uint8_t* act, float* out, int M, long outStride, int K, int gStart,
                   int gEnd) {
  const int nblk = K / 32;
  for (int g = gStart; g < gEnd; ++g) {
    const uint8_t* base = packed + size_t(g) * size_t(nblk) * raw16Block<Q8>();
    for (int m = 0; m < M; ++m) {
      const uint8_t* a = act + size_t(m) * raw16_act_bytes(K);
      for (int r = 0; r < kRaw16Rows; ++r) {
        float acc = 0.0f;
        for (int j = 0; j < nblk; ++j) {
          const uint8_t* blk = base + size_t(j) * raw16Block<Q8>();
          const uint8_t* rec = a + size_t(j) * kRaw16ActRecord;
          const auto code = [&](int i) { return int(int8_t(rec[i])); };
          int32_t isum;
          std::memcpy(&isum, rec + (Q8 ? 32 : 36), 4);
          for (int i = 0; i < (Q8 ? 8 : 4); ++i)
            for (int b = 0; b < 4; ++b) {
              const int v = blk[64 + 64 * i + 4 * r + b];
              if constexpr (Q8) {
                isum += v * code(4 * i + b);
              } else {
                isum += (v & 0xF) * code(4 * i + b) + (v >> 4) * code(16 + 4 * i + b);
              }
            }
          float d, as;
          std::memcpy(&d, blk + 4 * r, 4);
          std::memcpy(&as, rec + 40, 4);
          acc = acc + (d * as) * float(isum);
        }
        out[m * outStride + kRaw16Rows * g + r] = acc;
      }
    }
  }
}

}  // namespace

void orv_q40x16_portable(const uint8_t* packed, const uint8_t* act, float* out, int M, long outStride, int K,
                         int gStart, int gEnd) {
  raw16Portable<false>(packed, act, out, M, outStride, K, gStart, gEnd);
}

void orv_q80x16_portable(const uint8_t* packed, const uint8_t* act, float* out, int M, long outStride, int K,
                         int gStart, int gEnd) {
  raw16Portable<true>(packed, act, out, M, outStride, K, gStart, gEnd);
}

void raw16_act_row(const int8_t* q, const float* s, const int32_t* sum, int32_t K, uint8_t* rec) {
  const int nblk = (K + 255) / 256 * 8;
  for (int j = 0; j < nblk; ++j, rec += kRaw16ActRecord) {
    const int32_t terms[4] = {-128 * sum[j], -8 * sum[j], 0, 0};
    std::memcpy(rec, q + 32 * j, 32);
    std::memcpy(rec + 32, terms, sizeof terms);
    std::memcpy(rec + 40, s + j / 8, 4);
  }
}

size_t q40x16_group_bytes(int32_t K) { return size_t(K / 32) * raw16Block<false>(); }
size_t q80x16_group_bytes(int32_t K) { return size_t(K / 32) * raw16Block<true>(); }

void orv_raw16_repack_blocks(const uint8_t* rows, int K, bool q8, int j0, int j1, uint8_t* dst) {
  if (q8) {
    raw16Repack<true>(rows, K, j0, j1, dst);
  } else {
    raw16Repack<false>(rows, K, j0, j1, dst);
  }
}

void q40x16_repack(const uint8_t* rows, int32_t K, uint8_t* dst) {
  if (orvandel_native_tier() >= 2) return orv_avx512_raw16_repack(rows, K, false, dst);  // the same bytes in vectors
  raw16Repack<false>(rows, K, 0, K / 32, dst);
}

void q80x16_repack(const uint8_t* rows, int32_t K, uint8_t* dst) {
  if (orvandel_native_tier() >= 2) return orv_avx512_raw16_repack(rows, K, true, dst);
  raw16Repack<true>(rows, K, 0, K / 32, dst);
}
