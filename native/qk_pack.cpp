// Int8 packs of Q4_K, Q5_K and Q6_K rows with derived codes: the dispatchers and the
// portable forms (the AVX-512 ones are in native/avx512/qk_pack.cpp). The portable code
// dequantises each block as the model's dequantisation does, takes the weight
// quantiser's code of every value and runs the pack GEMV on the derived rows.
#include <cmath>
#include <cstdint>

#include "engine/quant.h"
#include "i8mm.h"
#include "i8mm_internal.h"

namespace {

int qkBlockBytes(int type) {
  switch (static_cast<gguf::GgmlType>(type)) {
    case gguf::GgmlType::Q4_K: return 144;
    case gguf::GgmlType::Q5_K: return 176;
    case gguf::GgmlType::Q6_K: return 210;
    default: return 0;
  }
}

void qkCodesPortable(int type, const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst) {
  const int nb = K / 256;
  const size_t bytes = size_t(qkBlockBytes(type)), rowBytes = size_t(nb) * bytes;
  float v[256];
  for (int r = r0; r < r1; ++r) {
    int8_t* out = dst + size_t(r - r0) * K;
    for (int b = 0; b < nb; ++b) {
      engine::quant::dequantRow(src, static_cast<gguf::GgmlType>(type), size_t(r) * rowBytes + size_t(b) * bytes, 256,
                                v);
      const float scale = scales[size_t(r) * nb + b];
      const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
      for (int i = 0; i < 256; ++i) {
        float t = inv * v[i];
        t = t != t ? 0.0f : std::fmin(std::fmax(t, -127.0f), 127.0f);
        out[256 * b + i] = static_cast<int8_t>(std::nearbyint(t));
      }
    }
  }
}

// Q4_K and Q5_K codes are byte permutes of per-sub-block tables on CPUs with VBMI.
bool qkBytePermutes(int type) {
  const auto t = static_cast<gguf::GgmlType>(type);
  return (t == gguf::GgmlType::Q4_K || t == gguf::GgmlType::Q5_K) && orv_q40_vbmi() != 0;
}

}  // namespace

int orv_qk_fast(int type) { return qkBlockBytes(type) != 0 && orvandel_native_tier() >= 2 ? 1 : 0; }

int orv_qk_tier1(int type) {
  return static_cast<gguf::GgmlType>(type) == gguf::GgmlType::Q4_K && orvandel_native_tier() == 1 ? 1 : 0;
}

int orv_qk_plain(int type, const uint8_t* src, const float* scales, int K, int n) {
  const int bytes = qkBlockBytes(type);
  if (bytes == 0) return 0;
  const size_t blocks = size_t(n) * size_t(K / 256);
  // Offsets of the f16 scales: d and dmin first, or Q6_K's d last.
  const int first = bytes == 210 ? 208 : 0, last = bytes == 210 ? 208 : 2;
  for (size_t b = 0; b < blocks; ++b) {
    const float scale = scales[b];
    const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
    if (scale != 0.0f && !(scale >= 0x1p-126f && inv - inv == 0.0f)) return 0;
    const uint8_t* blk = src + b * size_t(bytes);
    for (int off = first; off <= last; off += 2)
      if ((blk[off + 1] & 0x7C) == 0x7C) return 0;  // f16 exponent all ones
  }
  return 1;
}

void orv_qk_codes(int type, const uint8_t* src, const float* scales, int K, int r0, int r1, int8_t* dst, int plain) {
  if (r0 >= r1 || qkBlockBytes(type) == 0) return;
  if (qkBytePermutes(type)) return orv_avx512vbmi_qk_codes(type, src, scales, K, r0, r1, dst, plain);
  if (orv_qk_fast(type)) return orv_avx512_qk_codes(type, src, scales, K, r0, r1, dst, plain);
  if (orv_qk_tier1(type)) return orv_avx2_q4k_codes(src, scales, K, r0, r1, dst, plain);
  qkCodesPortable(type, src, scales, K, r0, r1, dst);
}

void orv_qk_gemv(int type, const int8_t* act, const float* act_scale, const uint8_t* src, const float* scales,
                 const int32_t* wsum, float* out, int K, int nStart, int nEnd, int plain) {
  if (nStart >= nEnd || qkBlockBytes(type) == 0) return;
  if (qkBytePermutes(type))
    return (static_cast<gguf::GgmlType>(type) == gguf::GgmlType::Q4_K ? orv_avx512vbmi_q4k_gemv_multi
                                                                        : orv_avx512vbmi_q5k_gemv_multi)(
        act, act_scale, 1, src, scales, wsum, &out, K, nStart, nEnd, plain);
  if (orv_qk_fast(type))
    return orv_avx512_qk_gemv(type, act, act_scale, src, scales, wsum, out, K, nStart, nEnd, plain);
  // Rows derived a few at a time, then the pack GEMV on them.
  struct Src {
    int type;
    const uint8_t* src;
    const float* scales;
    int K;
    int plain;
  } ctx{type, src, scales, K, plain};
  if (orv_qk_tier1(type)) {
    orv_gemv_derived_rows(act, act_scale, scales, wsum, out, K, nStart, nEnd, &ctx,
                          [](const void* c, int r0, int r1, int8_t* dst) {
                            const Src& x = *static_cast<const Src*>(c);
                            orv_avx2_q4k_codes(x.src, x.scales, x.K, r0, r1, dst, x.plain);
                          });
    return;
  }
  orv_gemv_derived_rows(act, act_scale, scales, wsum, out, K, nStart, nEnd, &ctx,
                        [](const void* c, int r0, int r1, int8_t* dst) {
                          const Src& x = *static_cast<const Src*>(c);
                          qkCodesPortable(x.type, x.src, x.scales, x.K, r0, r1, dst);
                        });
}
