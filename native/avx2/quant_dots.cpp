// AVX2 + FMA forms of the f32 dot products of engine::quant. Each keeps the
// portable form's accumulator layout and order of additions exactly, and a fused
// multiply-add rounds once on every machine, so both give the same bits.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace engine::quant::avx2 {

float dot(const float* a, const float* b, std::size_t n) {
  __m128 lane = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) lane = _mm_fmadd_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i), lane);
  alignas(16) float l[4];
  _mm_store_ps(l, lane);
  float s = (l[0] + l[1]) + (l[2] + l[3]);
  for (; i < n; ++i) {
    const float p = a[i] * b[i];
    s = s + p;
  }
  return s;
}

void dotRows(const float* a, const float* b, std::size_t stride, std::size_t n, std::size_t rows, float* out) {
  // Eight rows per pass, each with its own four lanes accumulating exactly as dot() does;
  // the eight chains are independent, so their multiply-adds overlap.
  const std::size_t n4 = n / 4 * 4;
  std::size_t r = 0;
  for (; r + 8 <= rows; r += 8) {
    const float* row = b + r * stride;
    __m128 acc[8];
    for (int k = 0; k < 8; ++k) acc[k] = _mm_setzero_ps();
    for (std::size_t i = 0; i < n4; i += 4) {
      const __m128 av = _mm_loadu_ps(a + i);
      _Pragma("GCC unroll 8") for (int k = 0; k < 8; ++k)
        acc[k] = _mm_fmadd_ps(av, _mm_loadu_ps(row + k * stride + i), acc[k]);
    }
    for (int k = 0; k < 8; ++k) {
      alignas(16) float l[4];
      _mm_store_ps(l, acc[k]);
      const float* rb = row + k * stride;
      float s = (l[0] + l[1]) + (l[2] + l[3]);
      for (std::size_t i = n4; i < n; ++i) {
        const float p = a[i] * rb[i];
        s = s + p;
      }
      out[r + k] = s;
    }
  }
  for (; r < rows; ++r) out[r] = dot(a, b + r * stride, n);
}

namespace {

// dotOff's steps after its groups of 16: the accumulators folded into four lanes, the
// remaining groups of four, the lane sums and the last products.
// Always inlined: a call that passes the accumulators made dotOff a third slower in the
// hybrid models' steps.
inline __attribute__((always_inline)) float dotOffFinish(__m256 acc0, __m256 acc1, const float* x, const float* w,
                                                         std::size_t i, std::size_t n) {
  __m128 c = _mm_add_ps(_mm256_castps256_ps128(acc0), _mm256_extractf128_ps(acc0, 1));
  c = _mm_add_ps(c, _mm256_castps256_ps128(acc1));
  c = _mm_add_ps(c, _mm256_extractf128_ps(acc1, 1));
  for (; i + 4 <= n; i += 4) c = _mm_fmadd_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(w + i), c);
  alignas(16) float l[4];
  _mm_store_ps(l, c);
  float s = (l[0] + l[1]) + (l[2] + l[3]);
  for (; i < n; ++i) {
    const float p = x[i] * w[i];
    s = s + p;
  }
  return s;
}

}  // namespace

float dotOff(const float* x, const float* w, std::size_t n) {
  // Lane k of (acc0, acc1) is accumulator g[k / 4][k % 4] of the portable form.
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(w + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(w + i + 8), acc1);
  }
  return dotOffFinish(acc0, acc1, x, w, i, n);
}

void dotOffRows(const float* x, std::size_t x_stride, std::size_t rows, const float* w, std::size_t n, float* out,
                std::size_t out_stride) {
  // Four rows per pass: eight independent chains of multiply-adds share each load of w,
  // each row's two chains being exactly dotOff's.
  std::size_t t = 0;
  for (; t + 4 <= rows; t += 4) {
    const float* x0 = x + t * x_stride;
    __m256 a0[4], a1[4];
    for (int k = 0; k < 4; ++k) a0[k] = a1[k] = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m256 w0 = _mm256_loadu_ps(w + i), w1 = _mm256_loadu_ps(w + i + 8);
      _Pragma("GCC unroll 4") for (int k = 0; k < 4; ++k) {
        a0[k] = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + k * x_stride + i), w0, a0[k]);
        a1[k] = _mm256_fmadd_ps(_mm256_loadu_ps(x0 + k * x_stride + i + 8), w1, a1[k]);
      }
    }
    for (std::size_t k = 0; k < 4; ++k)
      out[(t + k) * out_stride] = dotOffFinish(a0[k], a1[k], x0 + k * x_stride, w, i, n);
  }
  for (; t < rows; ++t) out[t * out_stride] = dotOff(x + t * x_stride, w, n);
}

namespace {

// Row w's bf16 values widened by shifting them into the high half of a float.
__attribute__((always_inline)) inline __m256 bf16At(const std::uint16_t* w) {
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

// The eight lanes' pairwise sum, then the products past the last whole vector (from i)
// added one by one.
float bf16Finish(__m256 acc, const std::uint16_t* w, const float* x, std::size_t i, std::size_t n) {
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  float s = ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
  for (; i < n; ++i) {
    const std::uint32_t u = static_cast<std::uint32_t>(w[i]) << 16;
    float wf;
    __builtin_memcpy(&wf, &u, sizeof wf);
    const float p = wf * x[i];
    s = s + p;
  }
  return s;
}

}  // namespace

float dotBf16(const std::uint16_t* w, const float* x, std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(bf16At(w + i), _mm256_loadu_ps(x + i), acc);
  return bf16Finish(acc, w, x, i, n);
}

void dotBf16Rows(const std::uint16_t* w, std::size_t stride, std::size_t rows, const float* x, std::size_t n,
                 float* out) {
  constexpr std::size_t kRows = 8;  // independent sums in flight, each in dotBf16's order
  std::size_t r = 0;
  for (; r + kRows <= rows; r += kRows) {
    const std::uint16_t* wr = w + r * stride;
    __m256 acc[kRows];
    for (std::size_t k = 0; k < kRows; ++k) acc[k] = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m256 xv = _mm256_loadu_ps(x + i);
      if (i % 32 == 0)
        for (std::size_t k = 0; k < kRows; ++k)
          _mm_prefetch(reinterpret_cast<const char*>(wr + k * stride + i + 512), _MM_HINT_T0);
#pragma GCC unroll 8
      for (std::size_t k = 0; k < kRows; ++k) acc[k] = _mm256_fmadd_ps(bf16At(wr + k * stride + i), xv, acc[k]);
    }
    for (std::size_t k = 0; k < kRows; ++k) out[r + k] = bf16Finish(acc[k], wr + k * stride, x, i, n);
  }
  for (; r < rows; ++r) out[r] = dotBf16(w + r * stride, x, n);
}

}  // namespace engine::quant::avx2
