// The decoder's attention over an fp16 cache (and over the same cache widened to f32 for
// a block of queries, whose forms for several queries take the AVX-512 unit on tier 2
// for head widths a multiple of 16): the AVX2 unit on tier 1 and up, otherwise the plain loops below,
// which read each fp16 value through the widening table.
#include <cstddef>
#include <cstdint>

#include "i8mm.h"
#include "i8mm_internal.h"

// Computes attention in two steps, a scaled dot product of the query with each cached key row,
// then a sum of value rows weighted by inv * e[t]. The orv_plain_ loops are the scalar fallback,
// and the functions without that prefix choose between them and the vector units by CPU tier. Keys
// and values come either as fp16 rows looked up in half, or as the f32 arrays kt and vw that
// orv_f16_widen_rows fills, which must cover every position read before the f32 forms run.
void orv_plain_f16_attn_scores(const float* q, const uint16_t* k, size_t stride, size_t len, size_t hd, float scale,
                               const float* half, float* sc) {
  for (size_t t = 0; t < len; ++t) {
    const uint16_t* kr = k + t * stride;
    float acc = 0.0f;
    // The raw 16-bit pattern is the index, so half needs an entry for every pattern the cache can
    // hold, up to 65536.
    for (size_t d = 0; d < hd; ++d) acc += q[d] * half[kr[d]];
    sc[t] = scale * acc;
  }
}

void orv_plain_f16_attn_values(const float* e, float inv, const uint16_t* v, size_t stride, size_t len, size_t hd,
                               const float* half, float* out) {
  // Clearing first makes the later += valid and leaves zeros when len is 0.
  for (size_t d = 0; d < hd; ++d) out[d] = 0.0f;
  for (size_t t = 0; t < len; ++t) {
    const float w = inv * e[t];
    const uint16_t* vr = v + t * stride;
    for (size_t d = 0; d < hd; ++d) out[d] += w * half[vr[d]];
  }
}

bool orv_plain_f32t_attn_scores(const float* q, const float* kt, size_t kt_stride, size_t len, size_t hd, float scale,
                                float* sc) {
  bool nan = false;
  for (size_t t = 0; t < len; ++t) {
    float acc = 0.0f;
    // kt is transposed: one row per dimension, one column per position. With kt_stride 512, d = 2
    // and t = 5 read kt[1029].
    for (size_t d = 0; d < hd; ++d) acc += q[d] * kt[d * kt_stride + t];
    sc[t] = scale * acc;
    // Only NaN differs from itself. The loop carries on after a hit, so sc is completely written
    // even when the result is true.
    nan |= sc[t] != sc[t];
  }
  return nan;
}

bool orv_plain_f32_attn_values(const float* e, float inv, const float* vw, size_t len, size_t hd, float* out) {
  for (size_t d = 0; d < hd; ++d) out[d] = 0.0f;
  for (size_t t = 0; t < len; ++t) {
    const float w = inv * e[t];
    const float* vr = vw + t * hd;
    for (size_t d = 0; d < hd; ++d) out[d] += w * vr[d];
  }
  bool nan = false;
  // One check at the end is enough, since a NaN entering a sum stays through every later addition.
  for (size_t d = 0; d < hd; ++d) nan |= out[d] != out[d];
  return nan;
}

void orv_f16_attn_scores(const float* q, const uint16_t* k, size_t stride, size_t len, size_t hd, float scale,
                         const float* half, float* sc) {
  if (orvandel_native_tier() >= 1) return orv_avx2_f16_attn_scores(q, k, stride, len, hd, scale, half, sc);
  orv_plain_f16_attn_scores(q, k, stride, len, hd, scale, half, sc);
}

void orv_f16_attn_values(const float* e, float inv, const uint16_t* v, size_t stride, size_t len, size_t hd,
                         const float* half, float* out) {
  if (orvandel_native_tier() >= 1) return orv_avx2_f16_attn_values(e, inv, v, stride, len, hd, half, out);
  orv_plain_f16_attn_values(e, inv, v, stride, len, hd, half, out);
}

bool orv_f32t_attn_scores(const float* q, const float* kt, size_t kt_stride, size_t len, size_t hd, float scale,
                          float* sc) {
  if (orvandel_native_tier() >= 1) return orv_avx2_f32t_attn_scores(q, kt, kt_stride, len, hd, scale, sc);
  return orv_plain_f32t_attn_scores(q, kt, kt_stride, len, hd, scale, sc);
}

bool orv_f32_attn_values(const float* e, float inv, const float* vw, size_t len, size_t hd, float* out) {
  if (orvandel_native_tier() >= 1) return orv_avx2_f32_attn_values(e, inv, vw, len, hd, out);
  return orv_plain_f32_attn_values(e, inv, vw, len, hd, out);
}

bool orv_f32t_attn_scores_rows(const float* q, size_t qstride, size_t nq, const float* kt, size_t kt_stride,
                               size_t len, size_t hd, float scale, float* sc, size_t sstride) {
  // A head width of 24 on tier 2 falls through to the AVX2 form. An nq above 4 reaches the plain
  // loop on every tier.
  if (orvandel_native_tier() >= 2 && nq >= 1 && nq <= 4 && hd % 16 == 0)
    return orv_avx512_f32t_attn_scores_rows(q, qstride, nq, kt, kt_stride, len, hd, scale, sc, sstride);
  if (orvandel_native_tier() >= 1 && nq >= 1 && nq <= 4)
    return orv_avx2_f32t_attn_scores_rows(q, qstride, nq, kt, kt_stride, len, hd, scale, sc, sstride);
  bool nan = false;
  // Each query sees one position more than the one before: len 10 with nq 3 scores 10, 11 and 12
  // positions, so kt must be filled up to len + nq - 1.
  for (size_t i = 0; i < nq; ++i)
    nan |= orv_plain_f32t_attn_scores(q + i * qstride, kt, kt_stride, len + i, hd, scale, sc + i * sstride);
  return nan;
}

bool orv_f32_attn_values_rows(const float* e, size_t estride, const float* inv, size_t nq, const float* vw, size_t len,
                              size_t hd, float* out, size_t ostride) {
  if (orvandel_native_tier() >= 2 && nq >= 1 && nq <= 4 && hd % 16 == 0)
    return orv_avx512_f32_attn_values_rows(e, estride, inv, nq, vw, len, hd, out, ostride);
  if (orvandel_native_tier() >= 1 && nq >= 1 && nq <= 4)
    return orv_avx2_f32_attn_values_rows(e, estride, inv, nq, vw, len, hd, out, ostride);
  bool nan = false;
  // The lengths grow as in the scores, and each row has its own inv.
  for (size_t i = 0; i < nq; ++i)
    nan |= orv_plain_f32_attn_values(e + i * estride, inv[i], vw, len + i, hd, out + i * ostride);
  return nan;
}

void orv_f16_widen_rows(const uint16_t* k, const uint16_t* v, size_t stride, size_t t0, size_t t1, size_t hd,
                        const float* half, float* kt, size_t kt_stride, float* vw) {
  // half is not passed on here; only the loop below reads it.
  if (orvandel_native_tier() >= 1) return orv_avx2_f16_widen_rows(k, v, stride, t0, t1, hd, kt, kt_stride, vw);
  // Only positions t0 to t1 - 1 are written, so earlier columns of kt and rows of vw stay intact
  // as the cache grows.
  for (size_t t = t0; t < t1; ++t)
    for (size_t d = 0; d < hd; ++d) {
      kt[d * kt_stride + t] = half[k[t * stride + d]];
      // vw rows are packed hd apart whatever the source stride, as orv_plain_f32_attn_values
      // expects.
      vw[t * hd + d] = half[v[t * stride + d]];
    }
}
