// The delta-net scan's loops (the convolution sums across channels, the gated delta
// rule across a head's values), built with the AVX-512 flags so they run sixteen
// wide. The same source as the portable copies in native/ssm.cpp; tier 2 only.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "i8mm_internal.h"

namespace {
#include "ssm_loops.inc"
}  // namespace

void orv_avx512_ssm_delta_head(int h, const float* conv, const float* alpha, const float* beta, const float* ssmA,
                               const float* ssmDt, float* ssmState, float* pre, int T, int kh, int vh, int hd,
                               int gdnConsec, float invSqrtDk, float* u) {
  deltaHead(h, conv, alpha, beta, ssmA, ssmDt, ssmState, pre, T, kh, vh, hd, gdnConsec, invSqrtDk, u);
}

void orv_avx512_ssm_conv_sums(float* ring, const float* convW, const float* qkv, float* out, int convDim, int K,
                              int count0, int T, int c0, int c1, float* wT) {
  convSums(ring, convW, qkv, out, convDim, K, count0, T, c0, c1, wT);
}
