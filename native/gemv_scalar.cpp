// Portable GEMV implementations: the table the entry points use below tier 2. They
// read the same layouts and perform the same float operations in the same order as
// the AVX-512 kernels, so both give identical outputs.
#include <cstdint>
#include "engine/quant.h"
#include <cstring>

#include "gemv_internal.h"

namespace {

// Multiplies quantised weight rows by int8 activation rows using plain loops, with one kernel per
// weight layout. Each kernel walks its rows block by block, rebuilds the integer codes, sums code
// times activation exactly in int32, and only then applies the float scales and adds to the row's
// accumulator. Layouts with unsigned codes are corrected with sums of the activations that the
// caller has already computed. The kernels share no mutable state and overwrite only the outputs
// of the requested rows or groups, so separate ranges are independent. Callers reach them through
// the table at the end.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Copies the bytes because a block pointer need not be aligned for float. The value is taken in
// the machine's byte order, whereas u16 always puts the low byte first.
float f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// Value of column c0 + j (low nibble) or c0 + 4 + j (high nibble) of row r in a
// 16-byte nibble chunk.
int nib(const uint8_t* chunk, int r, int j, bool high) {
  // Each row owns four adjacent bytes of the chunk: r = 2, j = 1 reads byte 9, which holds columns
  // c0 + 1 and c0 + 5.
  const uint8_t b = chunk[4 * r + j];
  return high ? b >> 4 : b & 0xF;
}

// ---- interleaved groups ------------------------------------------------------------

void q45il(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* asum, float* out, int M,
           long outStride, int K, int gStart, int gEnd, bool five) {
  const int nb = K / 256;
  // A block is 16 bytes of d, 16 of dmin, 32 scale codes, 32 minimum codes and 512 bytes of
  // nibbles, 608 in all. The five-bit form appends 128 bytes of top bits.
  const int bytes = five ? 736 : 608;
  for (int g = gStart; g < gEnd; ++g) {
    const uint8_t* base = packed + size_t(g) * nb * bytes;
    for (int m = 0; m < M; ++m) {
      const int8_t* a = act + long(m) * K;
      float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int b = 0; b < nb; ++b) {
        const uint8_t* blk = base + size_t(b) * bytes;
        for (int r = 0; r < 4; ++r) {
          const float d = f32(blk + 4 * r), dmin = f32(blk + 16 + 4 * r);
          float bs = 0.0f;
          for (int s = 0; s < 8; ++s) {
            int32_t isum = 0;
            for (int t = 0; t < 4; ++t) {
              const uint8_t* chunk = blk + 96 + 64 * s + 16 * t;
              const uint8_t* bits = blk + 608 + 16 * s;
              for (int j = 0; j < 4; ++j) {
                const int pos = 4 * r + j;
                int lo = nib(chunk, r, j, false), hi = nib(chunk, r, j, true);
                if (five) {
                  // Each chunk has four bytes of top bits, two for its low nibbles and two for its
                  // high ones. With t = 1, r = 2, j = 3, pos is 11, so the bits are bit 3 of bytes
                  // 5 and 7.
                  lo += ((bits[4 * t + pos / 8] >> (pos % 8)) & 1) << 4;
                  hi += ((bits[4 * t + 2 + pos / 8] >> (pos % 8)) & 1) << 4;
                }
                const int c = 256 * b + 32 * s + 8 * t + j;
                isum += lo * a[c] + hi * a[c + 4];
              }
            }
            // A weight is d * scale * code - dmin * minimum, so the minimum part needs only the
            // sum of the 32 activations, not another pass over them.
            const float term = (d * float(blk[32 + 4 * s + r])) * float(isum) -
                               (dmin * float(blk[64 + 4 * s + r])) * float(asum[long(m) * (K / 32) + 8 * b + s]);
            bs = bs + term;
          }
          // The activation scale is applied once per block, after its eight terms are added.
          // Applying it to each term would round differently.
          acc[r] = acc[r] + bs * as[long(m) * nb + b];
        }
      }
      for (int r = 0; r < 4; ++r) out[long(m) * outStride + 4 * g + r] = acc[r];
    }
  }
}

void q4kil(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* asum, float* out, int M,
           long outStride, int K, int gStart, int gEnd) {
  q45il(packed, act, as, asum, out, M, outStride, K, gStart, gEnd, false);
}

void q5kil(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* asum, float* out, int M,
           long outStride, int K, int gStart, int gEnd) {
  q45il(packed, act, as, asum, out, M, outStride, K, gStart, gEnd, true);
}

// Blocks take 848 bytes: four float scales, 64 signed sub-block scales, 512 bytes of low nibbles
// and 256 of top bit pairs. xsum16 holds one activation sum per 16 columns, not per 32 as asum
// does elsewhere.
void q6kil(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* xsum16, float* out, int M,
           long outStride, int K, int gStart, int gEnd) {
  const int nb = K / 256;
  for (int g = gStart; g < gEnd; ++g) {
    const uint8_t* base = packed + size_t(g) * nb * 848;
    for (int m = 0; m < M; ++m) {
      const int8_t* a = act + long(m) * K;
      const int32_t* xs = xsum16 + long(m) * (K / 16);
      float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int b = 0; b < nb; ++b) {
        const uint8_t* blk = base + size_t(b) * 848;
        for (int r = 0; r < 4; ++r) {
          float bs = 0.0f;
          for (int s = 0; s < 16; ++s) {
            const uint8_t* lo = blk + 80 + 32 * s;
            const uint8_t* hp = blk + 592 + 16 * s;
            int32_t isum = 0;
            for (int j = 0; j < 4; ++j) {
              // One byte carries the top two bits of four codes whose columns are 4 apart. For h =
              // 0xE4 the pairs are 0, 1, 2, 3, adding 0, 16, 32 and 48 to v0 to v3.
              const uint8_t h = hp[4 * r + j];
              const int v0 = (lo[4 * r + j] & 0xF) | ((h & 3) << 4);
              const int v1 = (lo[4 * r + j] >> 4) | (((h >> 2) & 3) << 4);
              const int v2 = (lo[16 + 4 * r + j] & 0xF) | (((h >> 4) & 3) << 4);
              const int v3 = (lo[16 + 4 * r + j] >> 4) | (((h >> 6) & 3) << 4);
              const int c = 256 * b + 16 * s + j;
              isum += v0 * a[c] + v1 * a[c + 4] + v2 * a[c + 8] + v3 * a[c + 12];
            }
            // Codes are stored as 0 to 63 but mean -32 to 31, so 32 times the activation sum is
            // taken off here rather than 32 from every code.
            isum -= 32 * xs[16 * b + s];
            bs = bs + float(int8_t(blk[16 + 4 * s + r])) * float(isum);
          }
          acc[r] = acc[r] + bs * (as[long(m) * nb + b] * f32(blk + 4 * r));
        }
      }
      for (int r = 0; r < 4; ++r) out[long(m) * outStride + 4 * g + r] = acc[r];
    }
  }
}

void q40il(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* asum, float* out, int K,
           int gStart, int gEnd) {
  const int nblk = K / 32;
  // Blocks are stored in sets of eight, each with 64 bytes of half scales and then 512 of nibbles.
  // A partial last set still takes its full size: K = 288 gives 9 blocks and 1152 bytes per group.
  const size_t groupBytes = size_t((nblk + 7) / 8) * 576;
  for (int g = gStart; g < gEnd; ++g) {
    const uint8_t* base = packed + size_t(g) * groupBytes;
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int j = 0; j < nblk; ++j) {
      const uint8_t* o = base + size_t(j / 8) * 576;
      const int b = j % 8;
      for (int r = 0; r < 4; ++r) {
        int32_t isum = 0;
        for (int t = 0; t < 4; ++t)
          for (int jj = 0; jj < 4; ++jj) {
            const uint8_t* chunk = o + 64 + 64 * b + 16 * t;
            const int c = 32 * j + 8 * t + jj;
            isum += nib(chunk, r, jj, false) * act[c] + nib(chunk, r, jj, true) * act[c + 4];
          }
        const float d = orv_half_to_float(u16(o + 8 * b + 2 * r));
        // One activation scale covers 256 values, hence j / 8 for blocks of 32. Subtracting 8 *
        // asum[j] recentres the 0 to 15 codes on zero.
        acc[r] = acc[r] + (as[j / 8] * d) * float(isum - 8 * asum[j]);
      }
    }
    for (int r = 0; r < 4; ++r) out[4 * g + r] = acc[r];
  }
}

// ---- int8 pack rows ----------------------------------------------------------------

void gemvRows(const int8_t* act, const float* as, const int8_t* rhs, const float* rs, const int32_t* wsum, float* out,
              int N, int K, int nStart, int nEnd) {
  const int nb = K / 256;
  for (int n = nStart; n < nEnd; ++n) {
    float c = 0.0f;
    for (int b = 0; b < nb; ++b) {
      const int8_t* w = rhs + long(n) * K + 256 * b;
      // 256 products of int8 values stay within 4194304 in magnitude, so the sum cannot overflow
      // and its conversion to float is exact.
      int32_t d = 0;
      for (int i = 0; i < 256; ++i) d += int32_t(act[256 * b + i]) * w[i];
      c = c + (float(d) * as[b]) * rs[long(n) * nb + b];
    }
    out[n] = c;
  }
}

// ---- raw GGML blocks ---------------------------------------------------------------

void q45(const uint8_t* w, const int8_t* act, const float* as, const int32_t* asum, float* out, int K, int nStart,
         int nEnd, bool five) {
  const int nb = K / 256;
  // A raw block has two half scales, 12 bytes of packed sub-block scales, then 32 bytes of top
  // bits in the five-bit form only, then 128 bytes of nibbles.
  const int bytes = five ? 176 : 144;
  for (int n = nStart; n < nEnd; ++n) {
    float acc = 0.0f;
    for (int b = 0; b < nb; ++b) {
      const uint8_t* blk = w + (size_t(n) * nb + b) * bytes;
      const float d = orv_half_to_float(u16(blk)), dmin = orv_half_to_float(u16(blk + 2));
      uint8_t sm[16];
      orv_unpack_k4_scales(blk + 4, sm);
      const uint8_t* qh = five ? blk + 16 : nullptr;
      const uint8_t* qs = blk + (five ? 48 : 16);
      float bs = 0.0f;
      for (int s = 0; s < 8; ++s) {
        // Sub-blocks share bytes in pairs, the even one in the low nibbles and the odd one in the
        // high. For s = 5 the codes are the high nibbles of qs[64] to qs[95], with bit 5 of each
        // qh byte on top.
        const int j = s / 2;
        const bool high = s % 2 == 1;
        int32_t isum = 0;
        for (int i = 0; i < 32; ++i) {
          int v = high ? qs[32 * j + i] >> 4 : qs[32 * j + i] & 0xF;
          if (qh != nullptr) v += ((qh[i] >> s) & 1) << 4;
          isum += v * act[256 * b + 32 * s + i];
        }
        const float term = (d * float(sm[s])) * float(isum) - (dmin * float(sm[8 + s])) * float(asum[8 * b + s]);
        bs = bs + term;
      }
      acc = acc + bs * as[b];
    }
    out[n] = acc;
  }
}

void q4k(const uint8_t* w, const int8_t* act, const float* as, const int32_t* asum, float* out, int K, int nStart,
         int nEnd) {
  q45(w, act, as, asum, out, K, nStart, nEnd, false);
}

void q5k(const uint8_t* w, const int8_t* act, const float* as, const int32_t* asum, float* out, int K, int nStart,
         int nEnd) {
  q45(w, act, as, asum, out, K, nStart, nEnd, true);
}

void q6k(const uint8_t* w, const int8_t* act, const float* as, const int32_t* xsum16, float* out, int K, int nStart,
         int nEnd) {
  const int nb = K / 256;
  for (int n = nStart; n < nEnd; ++n) {
    float acc = 0.0f;
    for (int b = 0; b < nb; ++b) {
      const uint8_t* blk = w + (size_t(n) * nb + b) * 210;
      // The codes are unpacked first because neighbouring bytes feed distant columns, while the
      // sums below need 16 consecutive columns per scale.
      int v[256];
      for (int h = 0; h < 2; ++h)
        for (int l = 0; l < 32; ++l) {
          // Three bytes yield four codes 32 columns apart. With h = 1 and l = 5, bytes 69, 101 and
          // 165 give columns 133, 165, 197 and 229.
          const uint8_t x = blk[64 * h + l], y = blk[64 * h + 32 + l], q = blk[128 + 32 * h + l];
          v[128 * h + l] = (x & 0xF) | ((q & 3) << 4);
          v[128 * h + 32 + l] = (y & 0xF) | (((q >> 2) & 3) << 4);
          v[128 * h + 64 + l] = (x >> 4) | (((q >> 4) & 3) << 4);
          v[128 * h + 96 + l] = (y >> 4) | (((q >> 6) & 3) << 4);
        }
      float bs = 0.0f;
      for (int s = 0; s < 16; ++s) {
        int32_t isum = 0;
        for (int i = 0; i < 16; ++i) isum += v[16 * s + i] * act[256 * b + 16 * s + i];
        isum -= 32 * xsum16[16 * b + s];
        bs = bs + float(int8_t(blk[192 + s])) * float(isum);
      }
      acc = acc + bs * (orv_half_to_float(u16(blk + 208)) * as[b]);
    }
    out[n] = acc;
  }
}

void q40(const uint8_t* w, const int8_t* act, const float* as, const int32_t* asum, float* out, int K, int nStart,
         int nEnd) {
  const int nblk = K / 32;
  for (int n = nStart; n < nEnd; ++n) {
    float acc = 0.0f;
    for (int j = 0; j < nblk; ++j) {
      const uint8_t* blk = w + (size_t(n) * nblk + j) * 18;
      int32_t isum = 0;
      // Low nibbles are the first 16 columns and high nibbles the next 16, unlike the interleaved
      // layout, where the two are 4 columns apart.
      for (int i = 0; i < 16; ++i) isum += (blk[2 + i] & 0xF) * act[32 * j + i] + (blk[2 + i] >> 4) * act[32 * j + 16 + i];
      // Code 3 against activation 10 contributes 30 - 80 = -50, the same as a weight of -5.
      acc = acc + (orv_half_to_float(u16(blk)) * as[j / 8]) * float(isum - 8 * asum[j]);
    }
    out[n] = acc;
  }
}

// Codes are already signed, so no activation sums are needed. A block is a half scale followed by
// 32 codes.
void q80(const uint8_t* w, const int8_t* act, const float* as, float* out, int K, int nStart, int nEnd) {
  const int nblk = K / 32;
  for (int n = nStart; n < nEnd; ++n) {
    float acc = 0.0f;
    for (int j = 0; j < nblk; ++j) {
      const uint8_t* blk = w + (size_t(n) * nblk + j) * 34;
      int32_t isum = 0;
      for (int i = 0; i < 32; ++i) isum += int8_t(blk[2 + i]) * act[32 * j + i];
      acc = acc + (orv_half_to_float(u16(blk)) * as[j / 8]) * float(isum);
    }
    out[n] = acc;
  }
}

// Weight value for each nibble code. The steps are uneven, so codes must be looked up one by one
// and no activation sum can correct them as in q40.
constexpr int8_t kIq4nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};

void iq4nl(const uint8_t* w, const int8_t* act, const float* as, float* out, int K, int nStart, int nEnd) {
  const int nblk = K / 32;
  for (int n = nStart; n < nEnd; ++n) {
    float acc = 0.0f;
    for (int j = 0; j < nblk; ++j) {
      const uint8_t* blk = w + (size_t(n) * nblk + j) * 18;
      int32_t isum = 0;
      for (int i = 0; i < 16; ++i)
        isum += kIq4nl[blk[2 + i] & 0xF] * act[32 * j + i] + kIq4nl[blk[2 + i] >> 4] * act[32 * j + 16 + i];
      acc = acc + (orv_half_to_float(u16(blk)) * as[j / 8]) * float(isum);
    }
    out[n] = acc;
  }
}

void iq2xs(const uint8_t* w, const int8_t* act, const float* as, float* out, int K, int nStart, int nEnd) {
  const int nb = K / 256;
  for (int n = nStart; n < nEnd; ++n) {
    float acc = 0.0f;
    for (int b = 0; b < nb; ++b) {
      const uint8_t* blk = w + (size_t(n) * nb + b) * 74;
      const float d = orv_half_to_float(u16(blk));
      float bs = 0.0f;
      for (int G = 0; G < 8; ++G) {
        int32_t isum[2] = {0, 0};
        for (int l = 0; l < 4; ++l) {
          // Each 16-bit word describes eight columns: the low 9 bits pick a grid entry and the top
          // 7 a sign mask. The word 0x0403 selects grid entry 3 and mask 2.
          const uint16_t q = u16(blk + 2 + 2 * (4 * G + l));
          const uint64_t grid = engine::quant::iq2xs_grid[q & 511];
          const uint8_t signs = engine::quant::ksigns_iq2xs[q >> 9];
          for (int j = 0; j < 8; ++j) {
            // A grid entry packs eight magnitudes, one per byte with the lowest column first, and
            // bit j of the mask negates the j-th.
            int v = int((grid >> (8 * j)) & 0xFF);
            if (signs & (1u << j)) v = -v;
            // The two halves of a 32-column group are summed apart because each has its own 4-bit
            // scale.
            isum[l / 2] += v * act[256 * b + 32 * G + 8 * l + j];
          }
        }
        const uint8_t sc = blk[66 + G];
        // A scale nibble n stands for (n + 0.5) * d / 4, so 3 gives 0.875 * d and even 0 leaves a
        // nonzero factor.
        const float lo = ((float(sc & 0xF) + 0.5f) * d) * 0.25f;
        const float hi = ((float(sc >> 4) + 0.5f) * d) * 0.25f;
        bs = bs + (lo * float(isum[0]) + hi * float(isum[1]));
      }
      acc = acc + bs * as[b];
    }
    out[n] = acc;
  }
}

// Entries are matched to the members of OrvGemvOps by position. Several kernels have identical
// signatures, such as q4k and q5k, so swapping them would compile and silently read the wrong
// layout.
constexpr OrvGemvOps kScalarOps = {q4kil, q5kil, q6kil, q40il, gemvRows, q4k,   q5k,
                                   q6k,   q40,   q80,   iq4nl, iq2xs,    orv_q4k16_portable,
                                   orv_q40x16_portable, orv_q80x16_portable};

}  // namespace

// The table is a constant with static lifetime, so the pointer stays valid and must not be freed.
const OrvGemvOps* orv_gemv_scalar_ops(void) { return &kScalarOps; }

// Expands 12 bytes into sixteen 6-bit values, scales in sm[0..7] and minimums in sm[8..15]. The
// first four of each sit whole in the low bits of q[0..7]. The last four take a nibble from
// q[8..11] and their top two bits from q[0..7]: q[0] = 0xC5 and q[8] = 0x2A give sm[0] = 5 and
// sm[4] = 58.
void orv_unpack_k4_scales(const uint8_t* q, uint8_t sm[16]) {
  for (int j = 0; j < 8; ++j) {
    if (j < 4) {
      sm[j] = q[j] & 63;
      sm[8 + j] = q[j + 4] & 63;
    } else {
      sm[j] = static_cast<uint8_t>((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
      sm[8 + j] = static_cast<uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
  }
}

float orv_half_to_float(uint16_t h) { return engine::quant::f16ToF32(h); }
