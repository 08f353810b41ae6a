// AVX2 forms of engine::quant::dotQ4kQ8 and dotQ6kQ8 (one activation, or several with
// the weight block unpacked once). The integer sums of each group of values are exact:
// a product of a 4- or 6-bit value (taken unsigned) and a code is below 2^13, a pair of
// them fits 16 bits, and the pairs are summed in 32. Each group's f32 term is made in
// its own lane with the portable form's operations, one rounding each as there, and the
// terms are then added one by one in the portable order, so both forms give the same
// bits. Half-precision scales are widened by F16C (exact).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/quant.h"
#include "ymm_transpose.h"

namespace engine::quant::avx2 {

namespace {

// Products of 32 unsigned bytes and 32 codes, summed in fours into eight 32-bit lanes
// (lane i holds values 4i .. 4i + 3).
__m256i dotFours(__m256i u, __m256i c) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(u, c), _mm256_set1_epi16(1));
}

// Lane j of the result: the sum of the eight lanes of v[j] (exact in 32 bits).
__m256i laneSums8(const __m256i (&v)[8]) {
  const __m256i b0 = _mm256_hadd_epi32(_mm256_hadd_epi32(v[0], v[1]), _mm256_hadd_epi32(v[2], v[3]));
  const __m256i b1 = _mm256_hadd_epi32(_mm256_hadd_epi32(v[4], v[5]), _mm256_hadd_epi32(v[6], v[7]));
  return _mm256_add_epi32(_mm256_permute2x128_si256(b0, b1, 0x20), _mm256_permute2x128_si256(b0, b1, 0x31));
}

// A Q4_K block's eight group scales and mins (six bits each, from its 12 scale bytes
// at q) as f32 lanes, group j in lane j.
inline void q4kScaleMins(const std::uint8_t* q, __m256& sc, __m256& m) {
  std::uint32_t u0, u1, u2;
  std::memcpy(&u0, q, 4);
  std::memcpy(&u1, q + 4, 4);
  std::memcpy(&u2, q + 8, 4);
  // Groups 0-3 keep six bits of bytes 0-3 (scales) and 4-7 (mins); groups 4-7 take four
  // bits of bytes 8-11 and, above them, the top two bits of bytes 0-3 or 4-7.
  const std::uint64_t s8 = (std::uint64_t{(u2 & 0x0F0F0F0Fu) | ((u0 >> 2) & 0x30303030u)} << 32) | (u0 & 0x3F3F3F3Fu);
  const std::uint64_t m8 =
      (std::uint64_t{((u2 >> 4) & 0x0F0F0F0Fu) | ((u1 >> 2) & 0x30303030u)} << 32) | (u1 & 0x3F3F3F3Fu);
  sc = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(s8))));
  m = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(m8))));
}

// A Q4_K block's group factors d * sc and dmin * m, group j in lane j, each rounded as
// the scalar form rounds it.
inline void q4kFactors(const std::uint8_t* blk_p, __m256& fs, __m256& fm) {
  __m256 sc, mn;
  q4kScaleMins(blk_p + 4, sc, mn);
  fs = _mm256_mul_ps(_mm256_set1_ps(_cvtsh_ss(u16At(blk_p, 0))), sc);
  fm = _mm256_mul_ps(_mm256_set1_ps(_cvtsh_ss(u16At(blk_p, 2))), mn);
}

// Each group's term of the block's sum from its groups' integer dots v[j] (eight lanes
// each) and the activation's group sums sb: (d * sc) * I - (dmin * m) * S rounded as in
// the scalar form, group j in lane j.
inline __m256 q4kTerms(__m256 fs, __m256 fm, const __m256i (&v)[8], const std::int32_t* sb) {
  const __m256 I = _mm256_cvtepi32_ps(laneSums8(v));
  const __m256 S = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sb)));
  return _mm256_sub_ps(_mm256_mul_ps(fs, I), _mm256_mul_ps(fm, S));
}

// The lanes of t[0 .. n) added one by one in order from 0.
inline float addInOrder(const __m256* t, int n) {
  alignas(32) float term[16];
  for (int j = 0; j < n; ++j) _mm256_store_ps(term + 8 * j, t[j]);
  float blk = 0.0f;
  for (int j = 0; j < 8 * n; ++j) blk = blk + term[j];
  return blk;
}

// The block's sum: the eight terms added in order from 0.
inline float q4kSum(__m256 fs, __m256 fm, const __m256i (&v)[8], const std::int32_t* sb) {
  const __m256 t[1] = {q4kTerms(fs, fm, v, sb)};
  return addInOrder(t, 1);
}

// A Q6_K block's sixteen sub-block scales as floats and its six-bit values, unsigned:
// u[4n + g] holds values 128n + 32g + l.
struct Q6kBlock {
  __m256 sc0, sc1;
  __m256i u[8];
  float d;
};

inline Q6kBlock q6kBlock(const std::uint8_t* p) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i two = _mm256_set1_epi8(0x03);
  const std::uint8_t* ql = p;
  const std::uint8_t* qh = p + 128;
  const std::uint8_t* sc = p + 192;
  Q6kBlock k;
  k.d = _cvtsh_ss(u16At(p, 208));
  k.sc0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sc))));
  k.sc1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sc + 8))));
  for (int n = 0; n < 2; ++n) {
    const __m256i l0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 64 * n));
    const __m256i l1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 64 * n + 32));
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qh + 32 * n));
    // Values 128n + 32g + l for g = 0 .. 3: low nibbles of l0 and l1, then their high
    // nibbles, each with two bits of h above.
    k.u[4 * n] = _mm256_or_si256(_mm256_and_si256(l0, low4), _mm256_slli_epi16(_mm256_and_si256(h, two), 4));
    k.u[4 * n + 1] = _mm256_or_si256(_mm256_and_si256(l1, low4),
                                     _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 2), two), 4));
    k.u[4 * n + 2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), low4),
                                     _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 4), two), 4));
    k.u[4 * n + 3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), low4),
                                     _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(h, 6), two), 4));
  }
  return k;
}

// The block's sixteen products sc[k] * I[k] against one activation's codes cb, sub-block
// k in lane k % 8 of p[k / 8]. A value is u - 32, so a sub-block's integer sum is that of
// u * code less 32 times that of its codes.
inline void q6kProducts(const Q6kBlock& k, const std::int8_t* cb, __m256 (&p)[2]) {
  const __m256i bias = _mm256_set1_epi8(32);
  // Sub-block sums come out of the lane sums as 0, 2, 4, 6, 1, 3, 5, 7: back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  __m256i s[8];
  _Pragma("GCC unroll 8") for (int g = 0; g < 8; ++g) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + 32 * g));
    s[g] = _mm256_sub_epi32(dotFours(k.u[g], c), dotFours(bias, c));
  }
  // Halves of s[g]: sub-blocks 2g and 2g + 1.
  const __m256i h0 = _mm256_hadd_epi32(_mm256_hadd_epi32(s[0], s[1]), _mm256_hadd_epi32(s[2], s[3]));
  const __m256i h1 = _mm256_hadd_epi32(_mm256_hadd_epi32(s[4], s[5]), _mm256_hadd_epi32(s[6], s[7]));
  p[0] = _mm256_mul_ps(k.sc0, _mm256_cvtepi32_ps(_mm256_permutevar8x32_epi32(h0, order)));
  p[1] = _mm256_mul_ps(k.sc1, _mm256_cvtepi32_ps(_mm256_permutevar8x32_epi32(h1, order)));
}

// The block's sum against cb: the sixteen products added in order from 0.
inline float q6kBlockSum(const Q6kBlock& k, const std::int8_t* cb) {
  __m256 p[2];
  q6kProducts(k, cb, p);
  return addInOrder(p, 2);
}

// One block's step for every row of a several-activation dot, rows t < n:
// acc[t] = acc[t] + blk_t * factor(t), where blk_t adds row t's NT * 8 terms (from
// terms(t, v)) in order from 0. Eight rows go together: their term vectors are
// transposed so that one vector addition per term makes that step of all eight sums,
// row k in lane k, each with the same additions in the same order as alone.
template <int NT, class Terms, class Factor>
inline void addBlockRows(std::size_t n, float* acc, Terms terms, Factor factor) {
  std::size_t t = 0;
  for (; t + 8 <= n; t += 8) {
    __m256 r[NT][8];
    for (int k = 0; k < 8; ++k) {
      __m256 v[NT];
      terms(t + k, v);
      for (int j = 0; j < NT; ++j) r[j][k] = v[j];
    }
    __m256 blk = _mm256_setzero_ps();
    for (int j = 0; j < NT; ++j) {
      transpose8(r[j]);
      for (int i = 0; i < 8; ++i) blk = _mm256_add_ps(blk, r[j][i]);
    }
    alignas(32) float f[8];
    for (int k = 0; k < 8; ++k) f[k] = factor(t + k);
    _mm256_storeu_ps(acc + t, _mm256_add_ps(_mm256_loadu_ps(acc + t), _mm256_mul_ps(blk, _mm256_load_ps(f))));
  }
  for (; t < n; ++t) {
    __m256 v[NT];
    terms(t, v);
    acc[t] = acc[t] + addInOrder(v, NT) * factor(t);
  }
}

// Rows in runs of at most this many share a block's decoding and a local accumulator.
constexpr std::size_t kRowRun = 64;

// Rows are read once, front to back: the lines of a block kAhead bytes on are asked
// for now (a prefetch never faults, past the end included).
constexpr std::size_t kAhead = 1024;
inline void prefetchAhead(const std::uint8_t* blk, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; i += 64)
    _mm_prefetch(reinterpret_cast<const char*>(blk + kAhead + i), _MM_HINT_T0);
}

}  // namespace

float dotQ4kQ8(const std::uint8_t* w, std::size_t off, std::size_t in_len, const std::int8_t* codes,
               const float* scales, const std::int32_t* sums) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  float acc = 0.0f;
  const std::size_t nb = in_len / 256;
  for (std::size_t b = 0; b < nb; ++b) {
    const std::uint8_t* blk_p = w + off + b * 144;
    prefetchAhead(blk_p, 144);
    const std::uint8_t* qs = blk_p + 16;
    const std::int8_t* cb = codes + 256 * b;
    // Groups 2p and 2p + 1 share 32 bytes: the low nibbles are group 2p, the high 2p + 1.
    __m256i v[8];
    for (int p = 0; p < 4; ++p) {
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * p));
      const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + 64 * p));
      const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + 64 * p + 32));
      v[2 * p] = dotFours(_mm256_and_si256(q, low4), c0);
      v[2 * p + 1] = dotFours(_mm256_and_si256(_mm256_srli_epi16(q, 4), low4), c1);
    }
    __m256 fs, fm;
    q4kFactors(blk_p, fs, fm);
    acc = acc + q4kSum(fs, fm, v, sums + 8 * b) * scales[b];
  }
  return acc;
}

float dotQ6kQ8(const std::uint8_t* w, std::size_t off, std::size_t in_len, const std::int8_t* codes,
               const float* scales) {
  float acc = 0.0f;
  const std::size_t nb = in_len / 256;
  for (std::size_t b = 0; b < nb; ++b) {
    const std::uint8_t* p = w + off + b * 210;
    prefetchAhead(p, 210);
    const Q6kBlock k = q6kBlock(p);
    acc = acc + q6kBlockSum(k, codes + 256 * b) * (k.d * scales[b]);
  }
  return acc;
}


void dotQ4kQ8Rows(const std::uint8_t* w, std::size_t off, std::size_t in_len, std::size_t rows,
                  const std::int8_t* codes, std::size_t code_stride, const float* scales, std::size_t scale_stride,
                  const std::int32_t* sums, std::size_t sum_stride, float* out, std::size_t out_stride) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const std::size_t nb = in_len / 256;
  for (std::size_t t0 = 0; t0 < rows; t0 += kRowRun) {
    const std::size_t n = rows - t0 < kRowRun ? rows - t0 : kRowRun;
    alignas(32) float acc[kRowRun] = {};
    for (std::size_t b = 0; b < nb; ++b) {
      // The block's factors and values, once for every row.
      const std::uint8_t* blk_p = w + off + b * 144;
      __m256 fs, fm;
      q4kFactors(blk_p, fs, fm);
      __m256i lo[4], hi[4];
      for (int p = 0; p < 4; ++p) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk_p + 16 + 32 * p));
        lo[p] = _mm256_and_si256(q, low4);
        hi[p] = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
      }
      const auto terms = [&](std::size_t t, __m256 (&v)[1]) {
        const std::int8_t* cb = codes + (t0 + t) * code_stride + 256 * b;
        __m256i d[8];
        _Pragma("GCC unroll 4") for (int p = 0; p < 4; ++p) {
          d[2 * p] = dotFours(lo[p], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + 64 * p)));
          d[2 * p + 1] = dotFours(hi[p], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + 64 * p + 32)));
        }
        v[0] = q4kTerms(fs, fm, d, sums + (t0 + t) * sum_stride + 8 * b);
      };
      addBlockRows<1>(n, acc, terms, [&](std::size_t t) { return scales[(t0 + t) * scale_stride + b]; });
    }
    for (std::size_t t = 0; t < n; ++t) out[(t0 + t) * out_stride] = acc[t];
  }
}

void dotQ6kQ8Rows(const std::uint8_t* w, std::size_t off, std::size_t in_len, std::size_t rows,
                  const std::int8_t* codes, std::size_t code_stride, const float* scales, std::size_t scale_stride,
                  float* out, std::size_t out_stride) {
  const std::size_t nb = in_len / 256;
  for (std::size_t t0 = 0; t0 < rows; t0 += kRowRun) {
    const std::size_t n = rows - t0 < kRowRun ? rows - t0 : kRowRun;
    alignas(32) float acc[kRowRun] = {};
    for (std::size_t b = 0; b < nb; ++b) {
      const Q6kBlock k = q6kBlock(w + off + b * 210);
      const auto terms = [&](std::size_t t, __m256 (&v)[2]) {
        q6kProducts(k, codes + (t0 + t) * code_stride + 256 * b, v);
      };
      addBlockRows<2>(n, acc, terms, [&](std::size_t t) { return k.d * scales[(t0 + t) * scale_stride + b]; });
    }
    for (std::size_t t = 0; t < n; ++t) out[(t0 + t) * out_stride] = acc[t];
  }
}

}  // namespace engine::quant::avx2
