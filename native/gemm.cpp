// Int8 GEMM dispatcher, the f32-input variants and the fused SwiGLU block. This unit
// is compiled for plain x86-64: it decides which per-ISA kernel runs and does the
// element-wise work (quantising rows, SiLU gating) itself.
#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "i8mm.h"
#include "i8mm_internal.h"

namespace {

// Stage buffer slots.
enum : int32_t {
  kSlotTiles = 0,
  kSlotGemmInQ = 2,
  kSlotGemmInS = 3,
  kSlotFfnGate = 4,
  kSlotFfnUp = 5,
  kSlotFfnHidQ = 6,
  kSlotFfnHidS = 7,
  kSlotFfnInQ = 8,
  kSlotFfnInS = 9,
  kSlotActTiles = 12,
  kSlotSrcTile = 13,  // a thread's tile of weight rows from a source
  kSlotSrcRows = 14,
};

// One row of K values to codes and K/256 scales: amax/127 per block, codes by lrintf
// (round to nearest, ties to even) clamped to [-127, 127]. Four values at a time with
// the baseline SSE2 set, giving lrintf's codes exactly: where lrintf has no long to
// return (NaN, infinities, magnitudes of 2^63 and up) it yields LONG_MIN, clamped to
// -127; every other value is clamped first and then rounded by CVTPS2DQ under the
// same default rounding mode, which gives the same code.
void quant_row_x86(const float* x, int K, int8_t* q, float* s) {
  const int nb = K / 256;
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 lo = _mm_set1_ps(-127.0f), hi = _mm_set1_ps(127.0f), huge = _mm_set1_ps(0x1p63f);
  const __m128i lowest = _mm_set1_epi32(-127);
  for (int b = 0; b < nb; ++b) {
    const float* xb = x + b * 256;
    __m128 m4 = _mm_setzero_ps();
    for (int i = 0; i < 256; i += 4) m4 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(xb + i), abs_mask), m4);
    alignas(16) float m[4];
    _mm_store_ps(m, m4);
    float amax = 0.0f;
    for (float v : m)
      if (v > amax) amax = v;
    const float scale = amax / 127.0f;
    const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
    s[b] = scale;
    const __m128 inv4 = _mm_set1_ps(inv);
    int8_t* qb = q + b * 256;
    for (int i = 0; i < 256; i += 16) {
      __m128i c[4];
      for (int j = 0; j < 4; ++j) {
        const __m128 v = _mm_mul_ps(inv4, _mm_loadu_ps(xb + i + 4 * j));
        const __m128i ok = _mm_castps_si128(_mm_cmplt_ps(_mm_and_ps(v, abs_mask), huge));
        const __m128i r = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(v, lo), hi));
        c[j] = _mm_or_si128(_mm_and_si128(ok, r), _mm_andnot_si128(ok, lowest));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(qb + i),
                       _mm_packs_epi16(_mm_packs_epi32(c[0], c[1]), _mm_packs_epi32(c[2], c[3])));
    }
  }
}

void gemmRest(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
              const int32_t* wsum, float* out, int m0, int M, int N, int K) {
  const int tier = orvandel_native_tier();
  if (tier >= 2)
    orv_vnni_gemm_rows(lhs, lhs_scale, rhs, rhs_scale, wsum, nullptr, out, m0, M, N, K);
  else if (tier == 1)
    avx2_gemm_rows(lhs, lhs_scale, rhs, rhs_scale, out, m0, M, N, K);
  else
    orv_scalar_gemm_rows(lhs, lhs_scale, rhs, rhs_scale, out, m0, M, N, K);
}

}  // namespace

void orv_quant_row(const float* x, int K, int8_t* codes, float* scales) { quant_row_x86(x, K, codes, scales); }

void orv_swiglu(float* g, const float* u, long n) {
  for (long f = 0; f < n; ++f) {
    const float x = g[f];
    g[f] = (x / (1.0f + expf(-x))) * u[f];
  }
}

void orv_quant_rows(const float* x, int M, int K, int8_t* codes, float* scales) {
  const int nb = K / 256;
  if (nb == 0) return;
#pragma omp parallel for schedule(static)
  for (int m = 0; m < M; ++m) quant_row_x86(x + size_t(m) * K, K, codes + size_t(m) * K, scales + size_t(m) * nb);
}

void orv_scalar_gemm_rows(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                          float* out, int m0, int M, int N, int K) {
  if (m0 >= M || N <= 0) return;
  const int nb = K / 256;
  const long total = long(M - m0) * N;
#pragma omp parallel for schedule(static)
  for (long i = 0; i < total; ++i) {
    const long m = m0 + i / N, n = i % N;
    float c = 0.0f;
    for (int b = 0; b < nb; ++b) {
      const int8_t* a = lhs + m * K + b * 256;
      const int8_t* w = rhs + n * K + b * 256;
      int32_t d = 0;
      for (int j = 0; j < 256; ++j) d += int32_t(a[j]) * int32_t(w[j]);
      c += (float(d) * lhs_scale[m * nb + b]) * rhs_scale[n * nb + b];
    }
    out[m * N + n] = c;
  }
}

int i8mm_amx_rowmajor_usable(void) { return i8mm_amx_usable() == 1 && orv_gemm_amx_rowmajor_ok() ? 1 : 0; }

namespace {
// The GEMM on stored weights (src null) or weights from a source: tier 2 without a tile
// unit makes the codes tile by tile inside the row kernels; elsewhere every row's codes
// are made first and the stored-weight path runs on them.
void gemmAny(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const OrvRowSrc* src,
             const float* rhs_scale, const int32_t* wsum, const int8_t* bp, float* out, int32_t M, int32_t N,
             int32_t K);
}  // namespace

void i8mm_gemm_pre(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                   const int32_t* wsum, const int8_t* bp, float* out, int32_t M, int32_t N, int32_t K) {
  gemmAny(lhs, lhs_scale, rhs, nullptr, rhs_scale, wsum, bp, out, M, N, K);
}

void i8mm_gemm_src(const int8_t* lhs, const float* lhs_scale, const OrvRowSrc* src, const float* rhs_scale,
                   const int32_t* wsum, float* out, int32_t M, int32_t N, int32_t K) {
  gemmAny(lhs, lhs_scale, nullptr, src, rhs_scale, wsum, nullptr, out, M, N, K);
}

namespace {
// Tier 1 on weights from a source: a tile of weight rows at a time is made into the
// thread's own buffer and multiplied with every activation row while it is in cache.
// Each output is the same dot product in the same block order as on stored codes,
// whichever tile and thread hold its row, so the bits are those of avx2_gemm_rows.
void srcTiles(const int8_t* lhs, const float* lhs_scale, const OrvRowSrc* src, const float* rhs_scale, float* out,
              int32_t M, int32_t N, int32_t K) {
  // 32 rows of the widest feed-forward rows (10240 codes) stay well within a 1 MiB L2
  // beside the activation rows the inner loops stream.
  constexpr int kTileRows = 32;
  const int nb = K / 256;
  const int tiles = (N + kTileRows - 1) / kTileRows;
#pragma omp parallel for schedule(dynamic, 1)
  for (int t = 0; t < tiles; ++t) {
    const int nA = t * kTileRows, nB = N - nA < kTileRows ? N : nA + kTileRows;
    auto* tile = static_cast<int8_t*>(stage_buf(kSlotSrcTile, size_t(kTileRows) * size_t(K)));
    src->rows(src->ctx, nA, nB, tile);
    orv_avx2_gemm_tile(lhs, lhs_scale, tile, rhs_scale + long(nA) * nb, out + nA, N, 0, M, nB - nA, K);
  }
}

void gemmAny(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const OrvRowSrc* src,
             const float* rhs_scale, const int32_t* wsum, const int8_t* bp, float* out, int32_t M, int32_t N,
             int32_t K) {
  if (M <= 0 || N <= 0) return;
  if (K < 0) K = 0;
  if (src != nullptr) {
    if (orvandel_native_tier() >= 2 && i8mm_amx_usable() == 0) {
      orv_vnni_gemm_rows(lhs, lhs_scale, nullptr, rhs_scale, wsum, src, out, 0, M, N, K);
      return;
    }
    // Tier 1 where every row takes the AVX2 row kernel (no tile unit for 16 rows and more).
    const bool amxRows = M >= 16 && K % 64 == 0 && N % 16 == 0 && i8mm_amx_usable();
    if (orvandel_native_tier() == 1 && !amxRows) {
      srcTiles(lhs, lhs_scale, src, rhs_scale, out, M, N, K);
      return;
    }
    auto* all = static_cast<int8_t*>(stage_buf(kSlotSrcRows, size_t(N) * size_t(K)));
    constexpr int kRows = 64;
#pragma omp parallel for schedule(static)
    for (int r0 = 0; r0 < N; r0 += kRows)
      src->rows(src->ctx, r0, N - r0 < kRows ? N : r0 + kRows, all + size_t(r0) * size_t(K));
    rhs = all;
  }
  int Mfull = 0;
  if (M >= 16 && K % 64 == 0 && N % 16 == 0 && i8mm_amx_usable()) {
    Mfull = M / 16 * 16;
    const int8_t* tiles = bp;
    if (tiles == nullptr && orv_gemm_amx_rowmajor_ok()) {
      // No tile copy of the weights: the activation rows (far fewer bytes) go into the
      // tile layout instead and the weights are read as stored.
      auto* ap = static_cast<int8_t*>(stage_buf(kSlotActTiles, size_t(Mfull) * size_t(K)));
      i8mm_amx_pack_b(lhs, ap, Mfull, K);
      orv_gemm_amx_full_rowmajor(ap, lhs_scale, rhs, rhs_scale, out, Mfull, N, K);
    } else if (tiles == nullptr) {
      auto* buf = static_cast<int8_t*>(stage_buf(kSlotTiles, size_t(N) * size_t(K)));
      i8mm_amx_pack_b(rhs, buf, N, K);
      tiles = buf;
      orv_gemm_amx_full(lhs, lhs_scale, tiles, rhs_scale, out, Mfull, N, K);
    } else {
      orv_gemm_amx_full(lhs, lhs_scale, tiles, rhs_scale, out, Mfull, N, K);
    }
  }
  if (Mfull < M) gemmRest(lhs, lhs_scale, rhs, rhs_scale, wsum, out, Mfull, M, N, K);
}
}  // namespace

void i8mm_gemm_ws(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                  const int32_t* wsum, float* out, int32_t M, int32_t N, int32_t K) {
  i8mm_gemm_pre(lhs, lhs_scale, rhs, rhs_scale, wsum, nullptr, out, M, N, K);
}

void i8mm_gemm(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale, float* out,
               int32_t M, int32_t N, int32_t K) {
  i8mm_gemm_pre(lhs, lhs_scale, rhs, rhs_scale, nullptr, nullptr, out, M, N, K);
}

namespace {
// The f32 rows quantised, then the GEMM on stored weights or a source.
void gemmF32Any(const float* lhs, const int8_t* rhs, const OrvRowSrc* src, const float* rhs_scale,
                const int32_t* wsum, const int8_t* bp, float* out, int32_t M, int32_t N, int32_t K) {
  if (M <= 0 || N <= 0) return;
  if (K < 0) K = 0;
  const size_t nb = size_t(K) / 256;
  auto* q = static_cast<int8_t*>(stage_buf(kSlotGemmInQ, size_t(M) * size_t(K)));
  auto* s = static_cast<float*>(stage_buf(kSlotGemmInS, size_t(M) * nb * sizeof(float)));
  orv_quant_rows(lhs, M, K, q, s);
  gemmAny(q, s, rhs, src, rhs_scale, wsum, bp, out, M, N, K);
}
}  // namespace

void i8mm_gemm_f32_pre(const float* lhs, const int8_t* rhs, const float* rhs_scale, const int32_t* wsum,
                       const int8_t* bp, float* out, int32_t M, int32_t N, int32_t K) {
  gemmF32Any(lhs, rhs, nullptr, rhs_scale, wsum, bp, out, M, N, K);
}

void i8mm_gemm_f32_src(const float* lhs, const OrvRowSrc* src, const float* rhs_scale, const int32_t* wsum,
                       float* out, int32_t M, int32_t N, int32_t K) {
  gemmF32Any(lhs, nullptr, src, rhs_scale, wsum, nullptr, out, M, N, K);
}

void i8mm_gemm_f32_ws(const float* lhs, const int8_t* rhs, const float* rhs_scale, const int32_t* wsum, float* out,
                      int32_t M, int32_t N, int32_t K) {
  i8mm_gemm_f32_pre(lhs, rhs, rhs_scale, wsum, nullptr, out, M, N, K);
}

void i8mm_gemm_f32(const float* lhs, const int8_t* rhs, const float* rhs_scale, float* out, int32_t M, int32_t N,
                   int32_t K) {
  i8mm_gemm_f32_pre(lhs, rhs, rhs_scale, nullptr, nullptr, out, M, N, K);
}

namespace {
void ffnAny(const int8_t* in_q, const float* in_s, const int8_t* gW, const OrvRowSrc* gSrc, const float* gS,
            const int8_t* uW, const OrvRowSrc* uSrc, const float* uS, const int8_t* dW, const OrvRowSrc* dSrc,
            const float* dS, const int32_t* gsum, const int32_t* usum, const int32_t* dsum, const int8_t* gbp,
            const int8_t* ubp, const int8_t* dbp, float* out, int32_t M, int32_t DIM, int32_t FFN);
}  // namespace

void ffn_swiglu_i8mm_pre(const int8_t* in_q, const float* in_s, const int8_t* gW, const float* gS,
                         const int8_t* uW, const float* uS, const int8_t* dW, const float* dS,
                         const int32_t* gsum, const int32_t* usum, const int32_t* dsum, const int8_t* gbp,
                         const int8_t* ubp, const int8_t* dbp, float* out, int32_t M, int32_t DIM, int32_t FFN) {
  ffnAny(in_q, in_s, gW, nullptr, gS, uW, nullptr, uS, dW, nullptr, dS, gsum, usum, dsum, gbp, ubp, dbp, out, M, DIM,
         FFN);
}

namespace {
void ffnAny(const int8_t* in_q, const float* in_s, const int8_t* gW, const OrvRowSrc* gSrc, const float* gS,
            const int8_t* uW, const OrvRowSrc* uSrc, const float* uS, const int8_t* dW, const OrvRowSrc* dSrc,
            const float* dS, const int32_t* gsum, const int32_t* usum, const int32_t* dsum, const int8_t* gbp,
            const int8_t* ubp, const int8_t* dbp, float* out, int32_t M, int32_t DIM, int32_t FFN) {
  if (M <= 0 || DIM <= 0) return;
  if (FFN < 0) FFN = 0;
  const size_t cells = size_t(M) * size_t(FFN);
  auto* g = static_cast<float*>(stage_buf(kSlotFfnGate, cells * sizeof(float)));
  auto* u = static_cast<float*>(stage_buf(kSlotFfnUp, cells * sizeof(float)));
  gemmAny(in_q, in_s, gW, gSrc, gS, gsum, gbp, g, M, FFN, DIM);
  gemmAny(in_q, in_s, uW, uSrc, uS, usum, ubp, u, M, FFN, DIM);
  const int hnb = FFN / 256;
  auto* hq = static_cast<int8_t*>(stage_buf(kSlotFfnHidQ, cells));
  auto* hs = static_cast<float*>(stage_buf(kSlotFfnHidS, size_t(M) * size_t(hnb) * sizeof(float)));
#pragma omp parallel for schedule(static)
  for (int m = 0; m < M; ++m) {
    orv_swiglu(g + size_t(m) * FFN, u + size_t(m) * FFN, FFN);
    quant_row_x86(g + size_t(m) * FFN, FFN, hq + size_t(m) * FFN, hs + size_t(m) * hnb);
  }
  gemmAny(hq, hs, dW, dSrc, dS, dsum, dbp, out, M, DIM, FFN);
}
}  // namespace

void ffn_swiglu_i8mm_ws(const int8_t* in_q, const float* in_s, const int8_t* gW, const float* gS, const int8_t* uW,
                        const float* uS, const int8_t* dW, const float* dS, const int32_t* gsum,
                        const int32_t* usum, const int32_t* dsum, float* out, int32_t M, int32_t DIM,
                        int32_t FFN) {
  ffn_swiglu_i8mm_pre(in_q, in_s, gW, gS, uW, uS, dW, dS, gsum, usum, dsum, nullptr, nullptr, nullptr, out, M, DIM,
                      FFN);
}

void ffn_swiglu_i8mm(const int8_t* in_q, const float* in_s, const int8_t* gW, const float* gS, const int8_t* uW,
                     const float* uS, const int8_t* dW, const float* dS, float* out, int32_t M, int32_t DIM,
                     int32_t FFN) {
  ffn_swiglu_i8mm_pre(in_q, in_s, gW, gS, uW, uS, dW, dS, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, out,
                      M, DIM, FFN);
}

void ffn_swiglu_i8mm_f32_pre(const float* in_f32, const int8_t* gW, const float* gS, const int8_t* uW,
                             const float* uS, const int8_t* dW, const float* dS, const int32_t* gsum,
                             const int32_t* usum, const int32_t* dsum, const int8_t* gbp, const int8_t* ubp,
                             const int8_t* dbp, float* out, int32_t M, int32_t DIM, int32_t FFN) {
  ffn_swiglu_i8mm_f32_src(in_f32, gW, nullptr, gS, uW, nullptr, uS, dW, nullptr, dS, gsum, usum, dsum, gbp, ubp,
                          dbp, out, M, DIM, FFN);
}

void ffn_swiglu_i8mm_f32_src(const float* in_f32, const int8_t* gW, const OrvRowSrc* gSrc, const float* gS,
                             const int8_t* uW, const OrvRowSrc* uSrc, const float* uS, const int8_t* dW,
                             const OrvRowSrc* dSrc, const float* dS, const int32_t* gsum, const int32_t* usum,
                             const int32_t* dsum, const int8_t* gbp, const int8_t* ubp, const int8_t* dbp, float* out,
                             int32_t M, int32_t DIM, int32_t FFN) {
  if (M <= 0 || DIM <= 0) return;
  const size_t nb = size_t(DIM) / 256;
  auto* q = static_cast<int8_t*>(stage_buf(kSlotFfnInQ, size_t(M) * size_t(DIM)));
  auto* s = static_cast<float*>(stage_buf(kSlotFfnInS, size_t(M) * nb * sizeof(float)));
  orv_quant_rows(in_f32, M, DIM, q, s);
  ffnAny(q, s, gW, gSrc, gS, uW, uSrc, uS, dW, dSrc, dS, gsum, usum, dsum, gbp, ubp, dbp, out, M, DIM, FFN);
}

void ffn_swiglu_i8mm_f32_ws(const float* in_f32, const int8_t* gW, const float* gS, const int8_t* uW,
                            const float* uS, const int8_t* dW, const float* dS, const int32_t* gsum,
                            const int32_t* usum, const int32_t* dsum, float* out, int32_t M, int32_t DIM,
                            int32_t FFN) {
  ffn_swiglu_i8mm_f32_pre(in_f32, gW, gS, uW, uS, dW, dS, gsum, usum, dsum, nullptr, nullptr, nullptr, out, M, DIM,
                          FFN);
}

void ffn_swiglu_i8mm_f32(const float* in_f32, const int8_t* gW, const float* gS, const int8_t* uW, const float* uS,
                         const int8_t* dW, const float* dS, float* out, int32_t M, int32_t DIM, int32_t FFN) {
  ffn_swiglu_i8mm_f32_pre(in_f32, gW, gS, uW, uS, dW, dS, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, out,
                          M, DIM, FFN);
}
