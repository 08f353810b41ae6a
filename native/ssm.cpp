// The gated delta-net scan over T tokens of one sequence, and the plain f32 GEMM of the
// vision and audio encoders. Portable code with OpenMP teams; the exponentials and
// log1p are the platform library's, in double precision.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "err.h"
#include "i8mm.h"

namespace {

enum : int32_t { kSlotConv = 10, kSlotPre = 11 };

// Heads up to this width keep the recurrence's scratch vector on the stack; wider
// heads use a heap vector per team thread.
constexpr int kStackHead = 1024;

float siluD(float v) { return float(double(v) / (std::exp(-double(v)) + 1.0)); }

// Gated delta rule of value head h over all T tokens; u is hd floats of scratch.
void deltaHead(int h, const float* conv, const float* alpha, const float* beta, const float* ssmA,
               const float* ssmDt, float* ssmState, float* pre, int T, int kh, int vh, int hd, int gdnConsec,
               float invSqrtDk, float* u) {
  const int kDim = kh * hd, vDim = vh * hd, convDim = 2 * kDim + vDim;
  const int ratio = vh / kh > 0 ? vh / kh : 1;
  const int kHead = gdnConsec != 0 ? h / ratio : h % kh;
  float* S = ssmState + size_t(h) * hd * hd;
  for (int t = 0; t < T; ++t) {
    const float* row = conv + size_t(t) * convDim;
    const float* q = row + size_t(kHead) * hd;
    const float* k = row + kDim + size_t(kHead) * hd;
    const float* v = row + 2 * kDim + size_t(h) * hd;
    const float a = ssmDt[h] + alpha[size_t(t) * vh + h];
    const float sp = a > 20.0f ? a : float(std::log1p(std::exp(double(a))));
    const float g = float(std::exp(double(sp * ssmA[h])));
    const float b = float(1.0 / (std::exp(-double(beta[size_t(t) * vh + h])) + 1.0));
    // Two passes over the state, row by row: decay each row before it enters u, and
    // update each row before it enters the read-out. Every element sees the same
    // operations in the same order as with one pass per step.
#pragma omp simd
    for (int j = 0; j < hd; ++j) u[j] = 0.0f;
    for (int p = 0; p < hd; ++p) {
      const float kp = k[p];
      float* Sp = S + size_t(p) * hd;
#pragma omp simd
      for (int j = 0; j < hd; ++j) {
        Sp[j] = Sp[j] * g;
        u[j] = u[j] + kp * Sp[j];
      }
    }
    float* o = pre + size_t(t) * vDim + size_t(h) * hd;
#pragma omp simd
    for (int j = 0; j < hd; ++j) o[j] = 0.0f;
    for (int p = 0; p < hd; ++p) {
      const float kp = k[p], qp = q[p];
      float* Sp = S + size_t(p) * hd;
#pragma omp simd
      for (int j = 0; j < hd; ++j) {
        Sp[j] = Sp[j] + (kp * (v[j] - u[j])) * b;
        o[j] = o[j] + Sp[j] * qp;
      }
    }
#pragma omp simd
    for (int j = 0; j < hd; ++j) o[j] = o[j] * invSqrtDk;
  }
}

}  // namespace

void ssm_scan_f32(const float* qkv, const float* alpha, const float* beta, const float* z, const float* convW,
                  const float* ssmA, const float* ssmDt, const float* ssmNorm, float* convRing, float* ssmState,
                  int32_t* convCount, float* normed, int32_t T, int32_t kh, int32_t vh, int32_t hd, int32_t convK,
                  int32_t gdnConsec, float eps) {
  if (T < 1 || kh < 1 || vh < 1 || hd < 1) return;
  const int kDim = kh * hd, vDim = vh * hd, convDim = 2 * kDim + vDim;
  const float invSqrtDk = float(1.0 / std::sqrt(double(hd)));
  auto* conv = static_cast<float*>(stage_buf(kSlotConv, size_t(T) * convDim * sizeof(float)));
  auto* pre = static_cast<float*>(stage_buf(kSlotPre, size_t(T) * vDim * sizeof(float)));

  // Serial phase: ring, causal convolution with SiLU, q/k normalisation.
  int cc = *convCount;
  for (int t = 0; t < T; ++t) {
    if (convK > 0) {
      std::memmove(convRing, convRing + convDim, size_t(convK - 1) * convDim * sizeof(float));
      std::memcpy(convRing + size_t(convK - 1) * convDim, qkv + size_t(t) * convDim, size_t(convDim) * sizeof(float));
    }
    cc = cc + 1 < convK ? cc + 1 : convK;
    float* row = conv + size_t(t) * convDim;
    for (int c = 0; c < convDim; ++c) {
      if (cc < 1) {
        row[c] = 0.0f;
        continue;
      }
      float acc = 0.0f;
      for (int i = convK - cc; i < convK; ++i) acc = acc + convW[size_t(c) * convK + i] * convRing[size_t(i) * convDim + c];
      row[c] = float(double(acc) / (std::exp(-double(acc)) + 1.0));
    }
    for (int i = 0; i < kh; ++i) {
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
  *convCount = cc;

  // Region 1: the recurrence, one value head per iteration.
#pragma omp parallel
  {
    float small[kStackHead];
    std::vector<float> big;
    float* u = small;
    if (hd > kStackHead) {
      try {
        big.resize(size_t(hd));
      } catch (const std::bad_alloc&) {
        panic("OOM");
      }
      u = big.data();
    }
#pragma omp for schedule(static)
    for (int h = 0; h < vh; ++h)
      deltaHead(h, conv, alpha, beta, ssmA, ssmDt, ssmState, pre, T, kh, vh, hd, gdnConsec, invSqrtDk, u);
  }

  // Region 2: gated RMS norm, one token per iteration.
#pragma omp parallel for schedule(static)
  for (int t = 0; t < T; ++t)
    for (int h = 0; h < vh; ++h) {
      const float* o = pre + size_t(t) * vDim + size_t(h) * hd;
      const float* zr = z + size_t(t) * vDim + size_t(h) * hd;
      float* dst = normed + size_t(t) * vDim + size_t(h) * hd;
      float ss = 0.0f;
      for (int j = 0; j < hd; ++j) ss = ss + o[j] * o[j];
      const float ms = ss / float(hd) + eps;
      const float r = float(1.0 / std::sqrt(double(ms)));
      for (int j = 0; j < hd; ++j) dst[j] = ((r * o[j]) * ssmNorm[j]) * siluD(zr[j]);
    }
}

void vit_gemm_f32(const float* X, const float* W, const float* bias, float* Y, int32_t n, int32_t in, int32_t out) {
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
