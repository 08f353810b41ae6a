// AVX2 copy of the frame DFT (native/dft_frames.inc): eight bins per vector, three frames
// by two vectors per block (twelve sums in registers).
#include <immintrin.h>

#include <cstddef>

#include "i8mm_internal.h"

namespace {

struct V {
  using T = __m256;
  static constexpr size_t kW = 8;
  static T zero() { return _mm256_setzero_ps(); }
  static T load(const float* p) { return _mm256_loadu_ps(p); }
  static T bcast(float x) { return _mm256_set1_ps(x); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  static void store(float* p, T x) { _mm256_storeu_ps(p, x); }
};
constexpr size_t kF = 3, kB = 2;

#include "dft_frames.inc"

}  // namespace

void orv_avx2_dft_frames(const float* v, size_t frames, size_t n_fft, const float* cs, size_t stride, float* out) {
  dftAll(v, frames, n_fft, cs, stride, out);
}
