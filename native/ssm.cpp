// The gated delta-net scan over T tokens of one sequence, and the plain f32 GEMM of the
// vision and audio encoders. Portable code with OpenMP teams; the exponentials and
// log1p are the platform library's, in double precision.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include <omp.h>
#include <xmmintrin.h>

#include "err.h"
#include "i8mm.h"
#include "i8mm_internal.h"

namespace {

enum : int32_t { kSlotConv = 10, kSlotPre = 11 };

// Heads up to this width keep the recurrence's scratch vector on the stack; wider
// heads use a heap vector per team thread.
constexpr int kStackHead = 1024;

float siluD(float v) { return float(double(v) / (std::exp(-double(v)) + 1.0)); }

// y[i] = siluD(x[i]) for i < n (x and y may be the same): eight values at a time where
// the AVX-512 copy of the library's exp gives its bits.
void siluDRow(const float* x, float* y, int n) {
  if (!orv_libm_exp_copied()) {
    for (int i = 0; i < n; ++i) y[i] = siluD(x[i]);
    return;
  }
  orv_avx512_silu_libm_f32(x, y, size_t(n));
}

#include "ssm_loops.inc"

}  // namespace

void orv_ssm_conv_taps(const float* convW, int convDim, int convK, float* taps) {
  for (int i = 0; i < convK; ++i)
    for (int c = 0; c < convDim; ++c) taps[size_t(i) * convDim + c] = convW[size_t(c) * convK + i];
}

void orv_ssm_conv_channels(float* convRing, const float* convW, const float* convWTaps, const float* qkv, float* out,
                           int convDim, int convK, int count, int c0, int c1) {
  // Tier 2: the scan's own sums for one token (the same products, added in the same
  // order; count is the row count after the token), then the SiLU of the row.
  constexpr int kChannels = 256, kMaxK = 16;
  if (orvandel_native_tier() >= 2 && count >= 1 && convK <= kMaxK) {
    float wT[kChannels * kMaxK];
    for (int a = c0; a < c1; a += kChannels) {
      const int b = c1 - a < kChannels ? c1 : a + kChannels;
      orv_avx512_ssm_conv_sums(convRing, convW, qkv, out, convDim, convK, count - 1, 1, a, b, wT, convWTaps);
    }
    siluDRow(out + c0, out + c0, c1 - c0);
    return;
  }
  for (int c = c0; c < c1; ++c) {
    // The ring's column c moves up one row and takes the token's channel value.
    if (convK > 0) {
      for (int r = 0; r + 1 < convK; ++r) convRing[size_t(r) * convDim + c] = convRing[size_t(r + 1) * convDim + c];
      convRing[size_t(convK - 1) * convDim + c] = qkv[c];
    }
    if (count < 1) {
      out[c] = 0.0f;
      continue;
    }
    float acc = 0.0f;
    for (int i = convK - count; i < convK; ++i) acc = acc + convW[size_t(c) * convK + i] * convRing[size_t(i) * convDim + c];
    out[c] = float(double(acc) / (std::exp(-double(acc)) + 1.0));
  }
}

void orv_ssm_qk_norm(float* row, int kh, int hd, float eps, int i0, int i1) {
  if (orvandel_native_tier() >= 2) {
    orv_avx512_ssm_qk_norm(row, kh, hd, eps, i0, i1);
    return;
  }
  const int kDim = kh * hd;
  for (int i = i0; i < i1; ++i) {
    float* q = row + size_t(i) * hd;
    float* k = row + kDim + size_t(i) * hd;
    float qn = 0.0f, kn = 0.0f;
    for (int j = 0; j < hd; ++j) {
      qn = qn + q[j] * q[j];
      kn = kn + k[j] * k[j];
    }
    const float qInv = float(1.0 / std::sqrt(double(qn + eps)));
    const float kInv = float(1.0 / std::sqrt(double(kn + eps)));
    for (int j = 0; j < hd; ++j) {
      q[j] = q[j] * qInv;
      k[j] = k[j] * kInv;
    }
  }
}

void orv_ssm_delta_head(int h, const float* conv, const float* alpha, const float* beta, const float* ssmA,
                        const float* ssmDt, float* ssmState, float* pre, int T, int kh, int vh, int hd, int gdnConsec,
                        float* u) {
  const float invSqrtDk = float(1.0 / std::sqrt(double(hd)));
  if (orvandel_native_tier() >= 2) {
    // Every token's gates once, for all of the AVX-512 copy's column strips (kept
    // here: the per-ISA units hold no library templates).
    thread_local std::vector<float> gb;
    try {
      if (gb.size() < 2 * size_t(T)) gb.resize(2 * size_t(T));
    } catch (const std::bad_alloc&) {
      panic("OOM");
    }
    for (int t = 0; t < T; ++t)
      deltaGates(h, t, alpha, beta, ssmA, ssmDt, vh, gb[2 * size_t(t)], gb[2 * size_t(t) + 1]);
    orv_avx512_ssm_delta_head(h, conv, alpha, beta, ssmA, ssmDt, ssmState, pre, T, kh, vh, hd, gdnConsec, invSqrtDk,
                              gb.data(), u);
    return;
  }
  deltaHead(h, conv, alpha, beta, ssmA, ssmDt, ssmState, pre, T, kh, vh, hd, gdnConsec, invSqrtDk, u);
}

void orv_ssm_gated_norm(const float* pre, const float* z, float* normed, const float* ssmNorm, int hd, float eps, int h0,
                        int h1) {
  if (orv_libm_exp_copied()) {
    orv_avx512_ssm_gated_norm(pre, z, normed, ssmNorm, hd, eps, h0, h1);
    return;
  }
  for (int h = h0; h < h1; ++h) {
    const float* o = pre + size_t(h) * hd;
    const float* zr = z + size_t(h) * hd;
    float* dst = normed + size_t(h) * hd;
    float ss = 0.0f;
    for (int j = 0; j < hd; ++j) ss = ss + o[j] * o[j];
    const float ms = ss / float(hd) + eps;
    const float r = float(1.0 / std::sqrt(double(ms)));
    constexpr int kChunk = 64;
    float sz[kChunk];
    for (int j0 = 0; j0 < hd; j0 += kChunk) {
      const int n = hd - j0 < kChunk ? hd - j0 : kChunk;
      siluDRow(zr + j0, sz, n);
      for (int j = 0; j < n; ++j) dst[j0 + j] = ((r * o[j0 + j]) * ssmNorm[j0 + j]) * sz[j];
    }
  }
}

namespace {

// f(s, e) over a partition of [0, n): on the caller's loops when given, else on an
// OpenMP team (one item per call; the caller alone when parallel is false).
template <class F>
void scanLoop(const OrvLoops* loops, int n, bool parallel, F&& f) {
  if (n <= 0) return;
  if (loops != nullptr) {
    loops->run(
        loops->ctx, n, [](void* c, int s, int e) { (*static_cast<std::remove_reference_t<F>*>(c))(s, e); }, &f);
    return;
  }
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < n; ++i) f(i, i + 1);
}

}  // namespace

void ssm_scan_f32(const float* qkv, const float* alpha, const float* beta, const float* z, const float* convW,
                  const float* ssmA, const float* ssmDt, const float* ssmNorm, float* convRing, float* ssmState,
                  int32_t* convCount, float* normed, int32_t T, int32_t kh, int32_t vh, int32_t hd, int32_t convK,
                  int32_t gdnConsec, float eps) {
  ssm_scan_f32_on(nullptr, qkv, alpha, beta, z, convW, ssmA, ssmDt, ssmNorm, convRing, ssmState, convCount, normed, T,
                  kh, vh, hd, convK, gdnConsec, eps);
}

void ssm_scan_f32_on(const OrvLoops* loops, const float* qkv, const float* alpha, const float* beta, const float* z,
                     const float* convW, const float* ssmA, const float* ssmDt, const float* ssmNorm, float* convRing,
                     float* ssmState, int32_t* convCount, float* normed, int32_t T, int32_t kh, int32_t vh,
                     int32_t hd, int32_t convK, int32_t gdnConsec, float eps) {
  if (T < 1 || kh < 1 || vh < 1 || hd < 1) return;
  const int kDim = kh * hd, vDim = vh * hd, convDim = 2 * kDim + vDim;
  auto* conv = static_cast<float*>(stage_buf(kSlotConv, size_t(T) * convDim * sizeof(float)));
  auto* pre = static_cast<float*>(stage_buf(kSlotPre, size_t(T) * vDim * sizeof(float)));

  // Ring and causal convolution with SiLU: each channel is independent of the others,
  // so chunks of channels go over the threads, each through all T tokens in order; the
  // row count after token t is min(count + t + 1, convK) for every channel alike. A
  // chunk is a kilobyte of each row: a long prompt's rows lie on thousands of pages, and
  // each page visited should serve many channels.
  const int cc0 = *convCount;
  constexpr int kChannels = 256;
  const bool wide = orvandel_native_tier() >= 2;
  const int chunks = (convDim + kChannels - 1) / kChannels;
  scanLoop(loops, chunks, T > 1, [&](int i0, int i1) {
    float wT[kChannels * 16];
    std::vector<float> wbig;
    float* w = wT;
    if (convK > 16) {
      try {
        wbig.resize(size_t(convK) * kChannels);
      } catch (const std::bad_alloc&) {
        panic("OOM");
      }
      w = wbig.data();
    }
    for (int i = i0; i < i1; ++i) {
      const int c0 = i * kChannels;
      const int c1 = c0 + kChannels < convDim ? c0 + kChannels : convDim;
      if (wide) {
        orv_avx512_ssm_conv_sums(convRing, convW, qkv, conv, convDim, convK, cc0, T, c0, c1, w, nullptr);
      } else {
        convSums(convRing, convW, qkv, conv, convDim, convK, cc0, T, c0, c1, w, nullptr);
      }
      for (int t = 0; t < T; ++t) siluDRow(conv + size_t(t) * convDim + c0, conv + size_t(t) * convDim + c0, c1 - c0);
    }
  });
  int cc = cc0;
  for (int t = 0; t < T; ++t) cc = cc + 1 < convK ? cc + 1 : convK;
  *convCount = cc;
  // Query and key normalisation, token by token.
  scanLoop(loops, T, T > 1, [&](int t0, int t1) {
    for (int t = t0; t < t1; ++t) orv_ssm_qk_norm(conv + size_t(t) * convDim, kh, hd, eps, 0, kh);
  });

  // The recurrence, one value head per item.
  scanLoop(loops, vh, true, [&](int h0, int h1) {
    float small[2 * kStackHead];
    std::vector<float> big;
    float* u = small;
    if (hd > kStackHead) {
      try {
        big.resize(2 * size_t(hd));
      } catch (const std::bad_alloc&) {
        panic("OOM");
      }
      u = big.data();
    }
    for (int h = h0; h < h1; ++h)
      orv_ssm_delta_head(h, conv, alpha, beta, ssmA, ssmDt, ssmState, pre, T, kh, vh, hd, gdnConsec, u);
  });

  // Gated RMS norm, one token per item.
  scanLoop(loops, T, true, [&](int t0, int t1) {
    for (int t = t0; t < t1; ++t)
      orv_ssm_gated_norm(pre + size_t(t) * vDim, z + size_t(t) * vDim, normed + size_t(t) * vDim, ssmNorm, hd, eps, 0,
                         vh);
  });
}

void vit_gemm_f32_ref(const float* X, const float* W, const float* bias, float* Y, int32_t n, int32_t in,
                      int32_t out) {
  if (n < 1 || out < 1) return;
  const long total = long(n) * out;
#pragma omp parallel for schedule(static)
  for (long idx = 0; idx < total; ++idx) {
    const long i = idx / out, o = idx % out;
    const float* x = X + i * in;
    const float* w = W + o * in;
    float acc = bias != nullptr ? bias[o] : 0.0f;
    for (int k = 0; k < in; ++k) acc = acc + x[k] * w[k];
    Y[idx] = acc;
  }
}

void vit_gemv_f32(const float* x, const float* W, int64_t ldw, const float* bias, float* y, int32_t in, int32_t out) {
  if (out < 1) return;
  const int tier = orvandel_native_tier();
  if (tier >= 1 && in >= 1) {
    const auto gemv = tier >= 2 ? orv_avx512_vit_gemv : orv_avx2_vit_gemv;
    for (int o0 = 0; o0 < out; o0 += 16) gemv(x, W, ldw, bias, y, in, o0, std::min(16, out - o0));
    return;
  }
  for (int o = 0; o < out; ++o) {
    const float* w = W + int64_t(o) * ldw;
    float acc = bias != nullptr ? bias[o] : 0.0f;
    for (int k = 0; k < in; ++k) acc = acc + x[k] * w[k];
    y[o] = acc;
  }
}

void vit_colsum_f32(const float* a, const float* B, int64_t ldb, int32_t rows, int32_t n, float* y) {
  if (n < 1) return;
  const int tier = orvandel_native_tier();
  if (tier >= 2) return orv_avx512_vit_colsum(a, B, ldb, rows, n, y);
  if (tier >= 1) return orv_avx2_vit_colsum(a, B, ldb, rows, n, y);
  for (int j = 0; j < n; ++j) {
    float s = 0.0f;
    for (int r = 0; r < rows; ++r) s = s + a[r] * B[r * ldb + j];
    y[j] = s;
  }
}

namespace {

// The panel of outputs o0 .. o0 + nw - 1 over inputs k0 .. k0 + kc - 1, input-major:
// wp[k * nw + j] = W[(o0 + j) * in + k0 + k], zero for the outputs j >= nc. Four rows
// of W at a time, transposed four inputs at a time in registers.
void vitPackPanel(const float* W, int in, int o0, int nc, int nw, int k0, int kc, float* wp) {
  int j = 0;
  for (; j + 4 <= nc; j += 4) {
    const float* r0 = W + long(o0 + j) * in + k0;
    const float* r[4] = {r0, r0 + in, r0 + 2L * in, r0 + 3L * in};
    int k = 0;
    for (; k + 4 <= kc; k += 4) {
      __m128 a = _mm_loadu_ps(r[0] + k), b = _mm_loadu_ps(r[1] + k), c = _mm_loadu_ps(r[2] + k),
             d = _mm_loadu_ps(r[3] + k);
      _MM_TRANSPOSE4_PS(a, b, c, d);
      _mm_storeu_ps(wp + k * nw + j, a);
      _mm_storeu_ps(wp + (k + 1) * nw + j, b);
      _mm_storeu_ps(wp + (k + 2) * nw + j, c);
      _mm_storeu_ps(wp + (k + 3) * nw + j, d);
    }
    for (; k < kc; ++k)
      for (int u = 0; u < 4; ++u) wp[k * nw + j + u] = r[u][k];
  }
  for (; j < nc; ++j) {
    const float* wr = W + long(o0 + j) * in + k0;
    for (int k = 0; k < kc; ++k) wp[k * nw + j] = wr[k];
  }
  for (; j < nw; ++j)
    for (int k = 0; k < kc; ++k) wp[k * nw + j] = 0.0f;
}

}  // namespace

// Outputs in panels (32 on tier 2, 16 on tier 1), rows in blocks; a task takes one block
// of rows and a group of panels. It walks the inputs kVitDepth at a time: for each stretch
// it packs each of its panels' weights input-major (one vector of outputs per input) and
// runs them against every row of its block, whose running sums continue from where the
// previous stretch left them in Y, so each output still sums its products in input
// order. The block's stretch of inputs stays in the second-level cache while the group's
// panels pass over it.
void vit_gemm_f32(const float* X, const float* W, const float* bias, float* Y, int32_t n, int32_t in, int32_t out) {
  if (n < 1 || out < 1) return;
  const int tier = orvandel_native_tier();
  if (tier < 1 || in < 1) {
    vit_gemm_f32_ref(X, W, bias, Y, n, in, out);
    return;
  }
  if (n == 1) {
    // One row: 16 outputs per task straight from W, with no packed panel to build.
    const auto gemv = tier >= 2 ? orv_avx512_vit_gemv : orv_avx2_vit_gemv;
    const long groups = (long(out) + 15) / 16;
#pragma omp parallel for schedule(static)
    for (long g = 0; g < groups; ++g) {
      const int o0 = int(g * 16);
      gemv(X, W, in, bias, Y, in, o0, std::min(16, out - o0));
    }
    return;
  }
  constexpr int kVitDepth = 256, kVitMaxPanel = 32, kVitRowBlock = 512;
  const int nw = tier >= 2 ? 32 : 16;
  void (*rowsFn)(const float*, int64_t, const float*, const float*, float*, int64_t, int, int, int, int) =
      tier >= 2 ? orv_avx512_vit_rows : orv_avx2_vit_rows;
  const long panels = (long(out) + nw - 1) / nw;
  // Blocks of at most kVitRowBlock rows, evened out; enough panel groups for about four
  // tasks per thread.
  const long blocks = (long(n) + kVitRowBlock - 1) / kVitRowBlock;
  const int rb = int((n + blocks - 1) / blocks);
  const long want = 4L * omp_get_max_threads();
  const long split = std::clamp((want + blocks - 1) / blocks, 1L, panels);
  const long per_group = (panels + split - 1) / split, groups = (panels + per_group - 1) / per_group;
#pragma omp parallel for schedule(dynamic, 1)
  for (long task = 0; task < blocks * groups; ++task) {
    const int r0 = int(task / groups) * rb, rn = std::min(rb, n - r0);
    const long p0 = task % groups * per_group, p1 = std::min(panels, p0 + per_group);
    alignas(64) float wp[kVitDepth * kVitMaxPanel];
    alignas(64) float bp[kVitMaxPanel];
    for (int k0 = 0; k0 < in; k0 += kVitDepth) {
      const int kc = std::min(kVitDepth, in - k0);
      for (long p = p0; p < p1; ++p) {
        const int o0 = int(p * nw), nc = std::min(nw, out - o0);
        if (k0 == 0)
          for (int j = 0; j < nw; ++j) bp[j] = j < nc && bias != nullptr ? bias[o0 + j] : 0.0f;
        vitPackPanel(W, in, o0, nc, nw, k0, kc, wp);
        rowsFn(X + long(r0) * in + k0, in, wp, bp, Y + long(r0) * out + o0, out, rn, kc, k0 == 0, nc);
      }
    }
  }
}
