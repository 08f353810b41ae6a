// AVX2 + FMA forms of engine::quant::dotOffStored and dotOffRowsStored: F16 and Q8_0
// weight rows decoded in registers and summed exactly as dotOff sums an f32 row.
//
// A decoded value is the one dequantRow stores: F16C widening is exact (subnormals,
// infinities and NaNs included), and a Q8_0 value is the code's exact f32 times the
// block's widened scale, one rounding, as in the f32 copy. Lane k of the two eight-wide
// accumulators is dotOff's accumulator g[k / 4][k % 4], each lane running over the
// groups of 16 in order, and the fold and tail are dotOff's.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace engine::quant::avx2 {

namespace {

constexpr std::size_t kQ8Bytes = 34;  // f16 scale, 32 codes
constexpr std::size_t kQ8Ahead = 1024;  // prefetch distance of the one-input rows

inline float halfAt(const std::uint8_t* p) {
  std::uint16_t h;
  std::memcpy(&h, p, sizeof h);
  return _cvtsh_ss(h);
}

// Eight stored values from i on.
inline __m256 f16x8(const std::uint8_t* w, std::size_t i) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i)));
}

// Values 8j .. 8j + 7 of the Q8_0 block at b, d its widened scale.
inline __m256 q8x8(const std::uint8_t* b, int j, __m256 d) {
  const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 2 + 8 * j));
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c)), d);
}

// dotOff's fold of the two accumulators into four lanes, then its groups of four and
// last products over F16 values from i on.
inline __attribute__((always_inline)) float finishF16(__m256 acc0, __m256 acc1, const float* x,
                                                      const std::uint8_t* w, std::size_t i, std::size_t n) {
  __m128 c = _mm_add_ps(_mm256_castps256_ps128(acc0), _mm256_extractf128_ps(acc0, 1));
  c = _mm_add_ps(c, _mm256_castps256_ps128(acc1));
  c = _mm_add_ps(c, _mm256_extractf128_ps(acc1, 1));
  for (; i + 4 <= n; i += 4)
    c = _mm_fmadd_ps(_mm_loadu_ps(x + i), _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 2 * i))),
                     c);
  alignas(16) float l[4];
  _mm_store_ps(l, c);
  float s = (l[0] + l[1]) + (l[2] + l[3]);
  for (; i < n; ++i) {
    const float p = x[i] * halfAt(w + 2 * i);
    s = s + p;
  }
  return s;
}

// The same for Q8_0 rows, whose whole blocks leave no groups of four after the 16s.
inline __attribute__((always_inline)) float finishQ8(__m256 acc0, __m256 acc1) {
  __m128 c = _mm_add_ps(_mm256_castps256_ps128(acc0), _mm256_extractf128_ps(acc0, 1));
  c = _mm_add_ps(c, _mm256_castps256_ps128(acc1));
  c = _mm_add_ps(c, _mm256_extractf128_ps(acc1, 1));
  alignas(16) float l[4];
  _mm_store_ps(l, c);
  return (l[0] + l[1]) + (l[2] + l[3]);
}

// x[0 .. 32) against the Q8_0 block at b: two of dotOff's groups of 16.
inline __attribute__((always_inline)) void q8Step(const float* x, const std::uint8_t* b, __m256& acc0, __m256& acc1) {
  const __m256 d = _mm256_set1_ps(halfAt(b));
  acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(x), q8x8(b, 0, d), acc0);
  acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 8), q8x8(b, 1, d), acc1);
  acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 16), q8x8(b, 2, d), acc0);
  acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 24), q8x8(b, 3, d), acc1);
}

}  // namespace

void dotOffQ8_0(const float* x, const std::uint8_t* w, std::size_t n, std::size_t rows, float* out) {
  const std::size_t nb = n / 32, rb = nb * kQ8Bytes;
  // One row after another, so the rows stream from memory in order; the prefetch runs
  // kQ8Ahead bytes in front (a prefetch never faults, past the end included). Two
  // chains per row keep the units busy as well as more rows at once did.
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* wr = w + r * rb;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (std::size_t b = 0; b < nb; ++b) {
      _mm_prefetch(reinterpret_cast<const char*>(wr + b * kQ8Bytes + kQ8Ahead), _MM_HINT_T0);
      q8Step(x + 32 * b, wr + b * kQ8Bytes, a0, a1);
    }
    out[r] = finishQ8(a0, a1);
  }
}

void dotOffRowsQ8_0(const float* x, std::size_t x_stride, std::size_t x_rows, const std::uint8_t* w, std::size_t n,
                    float* out, std::size_t out_stride) {
  const std::size_t nb = n / 32;
  // Four rows of x per pass, each block's values decoded once for the four.
  std::size_t t = 0;
  for (; t + 4 <= x_rows; t += 4) {
    const float* x0 = x + t * x_stride;
    __m256 a0[4], a1[4];
    for (int k = 0; k < 4; ++k) a0[k] = a1[k] = _mm256_setzero_ps();
    for (std::size_t b = 0; b < nb; ++b) {
      const std::uint8_t* blk = w + b * kQ8Bytes;
      const __m256 d = _mm256_set1_ps(halfAt(blk));
      const __m256 v[4] = {q8x8(blk, 0, d), q8x8(blk, 1, d), q8x8(blk, 2, d), q8x8(blk, 3, d)};
      _Pragma("GCC unroll 4") for (int k = 0; k < 4; ++k) {
        const float* xk = x0 + k * x_stride + 32 * b;
        a0[k] = _mm256_fmadd_ps(_mm256_loadu_ps(xk), v[0], a0[k]);
        a1[k] = _mm256_fmadd_ps(_mm256_loadu_ps(xk + 8), v[1], a1[k]);
        a0[k] = _mm256_fmadd_ps(_mm256_loadu_ps(xk + 16), v[2], a0[k]);
        a1[k] = _mm256_fmadd_ps(_mm256_loadu_ps(xk + 24), v[3], a1[k]);
      }
    }
    for (std::size_t k = 0; k < 4; ++k) out[(t + k) * out_stride] = finishQ8(a0[k], a1[k]);
  }
  for (; t < x_rows; ++t) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (std::size_t b = 0; b < nb; ++b) q8Step(x + t * x_stride + 32 * b, w + b * kQ8Bytes, a0, a1);
    out[t * out_stride] = finishQ8(a0, a1);
  }
}

void dotOffF16(const float* x, const std::uint8_t* w, std::size_t n, std::size_t rows, float* out) {
  const std::size_t rb = 2 * n;
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const std::uint8_t* w0 = w + r * rb;
    __m256 a0[4], a1[4];
    for (int k = 0; k < 4; ++k) a0[k] = a1[k] = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m256 x0 = _mm256_loadu_ps(x + i), x1 = _mm256_loadu_ps(x + i + 8);
      _Pragma("GCC unroll 4") for (int k = 0; k < 4; ++k) {
        a0[k] = _mm256_fmadd_ps(x0, f16x8(w0 + k * rb, i), a0[k]);
        a1[k] = _mm256_fmadd_ps(x1, f16x8(w0 + k * rb, i + 8), a1[k]);
      }
    }
    for (std::size_t k = 0; k < 4; ++k) out[r + k] = finishF16(a0[k], a1[k], x, w0 + k * rb, i, n);
  }
  for (; r < rows; ++r) {
    const std::uint8_t* wr = w + r * rb;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), f16x8(wr, i), a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), f16x8(wr, i + 8), a1);
    }
    out[r] = finishF16(a0, a1, x, wr, i, n);
  }
}

void dotOffRowsF16(const float* x, std::size_t x_stride, std::size_t x_rows, const std::uint8_t* w, std::size_t n,
                   float* out, std::size_t out_stride) {
  std::size_t t = 0;
  for (; t + 4 <= x_rows; t += 4) {
    const float* x0 = x + t * x_stride;
    __m256 a0[4], a1[4];
    for (int k = 0; k < 4; ++k) a0[k] = a1[k] = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m256 v0 = f16x8(w, i), v1 = f16x8(w, i + 8);
      _Pragma("GCC unroll 4") for (int k = 0; k < 4; ++k) {
        a0[k] = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + k * x_stride + i), v0, a0[k]);
        a1[k] = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + k * x_stride + i + 8), v1, a1[k]);
      }
    }
    for (std::size_t k = 0; k < 4; ++k)
      out[(t + k) * out_stride] = finishF16(a0[k], a1[k], x0 + k * x_stride, w, i, n);
  }
  for (; t < x_rows; ++t) dotOffF16(x + t * x_stride, w, n, 1, out + t * out_stride);
}

}  // namespace engine::quant::avx2
