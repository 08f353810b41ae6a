// The gated delta rule of one value head, built with the AVX-512 flags so its loops
// across the head's values run sixteen wide. The same source as the portable copy in
// native/ssm.cpp; reached only on tier 2.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "i8mm_internal.h"

namespace {
#include "ssm_delta.inc"
}  // namespace

void orv_avx512_ssm_delta_head(int h, const float* conv, const float* alpha, const float* beta, const float* ssmA,
                               const float* ssmDt, float* ssmState, float* pre, int T, int kh, int vh, int hd,
                               int gdnConsec, float invSqrtDk, float* u) {
  deltaHead(h, conv, alpha, beta, ssmA, ssmDt, ssmState, pre, T, kh, vh, hd, gdnConsec, invSqrtDk, u);
}
