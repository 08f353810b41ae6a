// Int8 packs of Q4_0 rows with derived codes: the dispatchers and the portable forms
// (the AVX-512 ones are in native/avx512/q40_pack.cpp). The portable code derives each
// code with the weight quantiser's rule and runs the pack GEMV on the derived rows.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/quant.h"
#include "err.h"
#include "i8mm.h"
#include "i8mm_internal.h"

namespace {

constexpr int kBlockBytes = 18;

void codesPortable(const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst) {
  const int nb = K / 256;
  const size_t rowBytes = size_t(K / 32) * kBlockBytes;
  for (int r = r0; r < r1; ++r) {
    const uint8_t* row = src + size_t(r) * rowBytes;
    int8_t* out = dst + size_t(r - r0) * K;
    for (int b = 0; b < nb; ++b) {
      const float scale = scales[size_t(r) * nb + b];
      const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
      for (int j = 0; j < 8; ++j) {
        const uint8_t* blk = row + size_t(8 * b + j) * kBlockBytes;
        uint16_t h;
        std::memcpy(&h, blk, 2);
        const float d = engine::quant::f16ToF32(h);
        for (int i = 0; i < 32; ++i) {
          const int nib = i < 16 ? (blk[2 + i] & 0x0F) : (blk[2 + i - 16] >> 4);
          float t = inv * (static_cast<float>(nib - 8) * d);
          t = t != t ? 0.0f : std::fmin(std::fmax(t, -127.0f), 127.0f);
          out[256 * b + 32 * j + i] = static_cast<int8_t>(std::nearbyint(t));
        }
      }
    }
  }
}

}  // namespace

int orv_q40_vbmi(void) {
  static const int vbmi = [] {
    OrvCpuRegs r;
    orv_cpu_regs_hw(&r);
    return (r.l7_ecx >> 1) & (r.l7_ecx >> 8) & 1u ? 1 : 0;  // VBMI and GFNI
  }();
  return orvandel_native_tier() >= 2 && vbmi != 0 ? 1 : 0;
}

int orv_q40_plain(const uint8_t* src, const float* scales, int K, int n) {
  const size_t units = size_t(n) * size_t(K / 256);
  for (size_t u = 0; u < units; ++u) {
    const float scale = scales[u];
    const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
    if (scale != 0.0f && !(scale >= 0x1p-126f && inv - inv == 0.0f)) return 0;
    for (int j = 0; j < 8; ++j)
      if ((src[(8 * u + j) * kBlockBytes + 1] & 0x7C) == 0x7C) return 0;  // f16 exponent all ones
  }
  return 1;
}

void orv_q40_codes(const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst) {
  if (r0 >= r1) return;
  if (orv_q40_vbmi()) return orv_avx512vbmi_q40_codes(src, scales, K, r0, r1, dst);
  if (orvandel_native_tier() >= 2) return orv_avx512_q40_codes(src, scales, K, r0, r1, dst);
  if (orvandel_native_tier() == 1) return orv_avx2_q40_codes(src, scales, K, r0, r1, dst, 0);
  codesPortable(src, scales, K, r0, r1, dst);
}

void orv_q40_gemv(const int8_t* act, const float* act_scale, const uint8_t* src, const float* scales,
                  const int32_t* wsum, float* out, int K, int nStart, int nEnd, int plain) {
  if (nStart >= nEnd) return;
  if (orv_q40_vbmi()) return orv_avx512vbmi_q40_gemv(act, act_scale, src, scales, wsum, out, K, nStart, nEnd, plain);
  if (orvandel_native_tier() >= 2)
    return orv_avx512_q40_gemv(act, act_scale, src, scales, wsum, out, K, nStart, nEnd, plain);
  // Below tier 2: rows derived a few at a time, then the pack GEMV on them.
  struct Src {
    const uint8_t* src;
    const float* scales;
    int K;
    int plain;
  } ctx{src, scales, K, plain};
  if (orvandel_native_tier() == 1) {
    orv_gemv_derived_rows(act, act_scale, scales, wsum, out, K, nStart, nEnd, &ctx,
                          [](const void* c, int r0, int r1, int8_t* dst) {
                            const Src& x = *static_cast<const Src*>(c);
                            orv_avx2_q40_codes(x.src, x.scales, x.K, r0, r1, dst, x.plain);
                          });
    return;
  }
  orv_gemv_derived_rows(act, act_scale, scales, wsum, out, K, nStart, nEnd, &ctx,
                        [](const void* c, int r0, int r1, int8_t* dst) {
                          const Src& x = *static_cast<const Src*>(c);
                          codesPortable(x.src, x.scales, x.K, r0, r1, dst);
                        });
}

void orv_gemv_derived_rows(const int8_t* act, const float* act_scale, const float* scales, const int32_t* wsum,
                           float* out, int K, int nStart, int nEnd, const void* ctx,
                           void (*derive)(const void* ctx, int r0, int r1, int8_t* dst)) {
  // Eight rows (the row kernel's unit) of the usual widths stay in the first-level cache
  // between their derivation and the product.
  constexpr int kRows = 8;
  thread_local std::vector<int8_t> rows;
  if (rows.size() < size_t(kRows) * size_t(K)) {
    try {
      rows.resize(size_t(kRows) * size_t(K));
    } catch (const std::bad_alloc&) {
      panic("OOM");
    }
  }
  const int nb = K / 256;
  for (int n0 = nStart; n0 < nEnd; n0 += kRows) {
    const int n1 = nEnd - n0 < kRows ? nEnd : n0 + kRows;
    derive(ctx, n0, n1, rows.data());
    // The rows' own view: row n0 of the matrix is row 0 of the buffer.
    i8mm_gemv_rows_ws(act, act_scale, rows.data(), scales + size_t(n0) * nb,
                      wsum != nullptr ? wsum + size_t(n0) * nb : nullptr, out + n0, n1 - n0, K, 0, n1 - n0);
  }
}
