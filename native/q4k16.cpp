// Q4_K rows in groups of sixteen for products of several activation rows at once: the
// repack and the portable kernel (the entry point, q4k16_gemv_multi, is in gemv.cpp and
// takes the AVX-512 VNNI kernel on tier 2). Both kernels give, for every row and
// activation row, the bits of the raw Q4_K kernel on that pair (the same integer sums,
// the same float steps in the same order).
#include <cstdint>
#include <cstring>

#include "gemv_internal.h"
#include "i8mm.h"

namespace {

constexpr int kQ4k16Rows = 16;
constexpr size_t kQ4k16Block = 3072;  // bytes of one superblock of sixteen rows

uint32_t q4k16Ld32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

float q4k16F32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

void orv_q4k16_portable(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* asum, float* out,
                        int M, long outStride, int K, int gStart, int gEnd) {
  const int nb = K / 256;
  for (int g = gStart; g < gEnd; ++g) {
    const uint8_t* base = packed + size_t(g) * size_t(nb) * kQ4k16Block;
    for (int m = 0; m < M; ++m) {
      const int8_t* a = act + long(m) * K;
      for (int r = 0; r < kQ4k16Rows; ++r) {
        float acc = 0.0f;
        for (int b = 0; b < nb; ++b) {
          const uint8_t* blk = base + size_t(b) * kQ4k16Block;
          float bs = 0.0f;
          for (int s = 0; s < 8; ++s) {
            int32_t isum = 0;
            for (int i = 0; i < 8; ++i) {
              const uint32_t w = q4k16Ld32(blk + 1024 + 64 * (8 * (s / 2) + i) + 4 * r);
              for (int j = 0; j < 4; ++j) {
                const int v = int((w >> (8 * j + (s % 2 == 1 ? 4 : 0))) & 0xF);
                isum += v * a[256 * b + 32 * s + 4 * i + j];
              }
            }
            const float term = q4k16F32(blk + 64 * s + 4 * r) * float(isum) -
                               q4k16F32(blk + 512 + 64 * s + 4 * r) * float(asum[long(m) * (K / 32) + 8 * b + s]);
            bs = bs + term;
          }
          acc = acc + bs * as[long(m) * nb + b];
        }
        out[long(m) * outStride + kQ4k16Rows * g + r] = acc;
      }
    }
  }
}

size_t q4k16_group_bytes(int32_t K) { return size_t(K / 256) * kQ4k16Block; }

// Per superblock: d * scale of sub-block s for row r at float 16 s + r, dmin * minimum at
// 128 + 16 s + r (the products the raw kernel forms), then from byte 1024 the packed
// nibble bytes 4i .. 4i + 3 of the pair of sub-blocks 2J, 2J + 1 of row r at
// 1024 + 64 (8J + i) + 4r (low nibbles: sub-block 2J, high: 2J + 1).
void q4k16_repack(const uint8_t* rows, int32_t K, uint8_t* dst) {
  if (orvandel_native_tier() >= 2) return orv_avx512_q4k16_repack(rows, K, dst);  // the same bytes in vectors
  const int nb = K / 256;
  const size_t rb = size_t(nb) * 144;
  // Row after row, block after block: the sixteen rows are one run of the file, read
  // front to back.
  for (int r = 0; r < kQ4k16Rows; ++r) {
    for (int b = 0; b < nb; ++b) {
      uint8_t* o = dst + size_t(b) * kQ4k16Block;
      const uint8_t* blk = rows + size_t(r) * rb + size_t(b) * 144;
      uint16_t hd, hm;
      std::memcpy(&hd, blk, 2);
      std::memcpy(&hm, blk + 2, 2);
      const float d = orv_half_to_float(hd), dmin = orv_half_to_float(hm);
      uint8_t sm[16];
      orv_unpack_k4_scales(blk + 4, sm);
      for (int s = 0; s < 8; ++s) {
        const float dsc = d * float(sm[s]), dmn = dmin * float(sm[8 + s]);
        std::memcpy(o + 64 * s + 4 * r, &dsc, 4);
        std::memcpy(o + 512 + 64 * s + 4 * r, &dmn, 4);
      }
      for (int u = 0; u < 32; ++u) std::memcpy(o + 1024 + 64 * u + 4 * r, blk + 16 + 4 * u, 4);
    }
  }
}
