// Tier-1 kernels (AVX2, FMA, F16C): the int8 GEMM/GEMV fallback and the attention
// rows. Compiled with AVX2 flags; reached only after the tier check of a dispatcher.
// Everything here has internal linkage except the entry points, so no code built with
// these flags can be picked by the linker for a portable caller.
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>

#include "i8mm.h"
#include "i8mm_internal.h"
#include "ymm_transpose.h"

namespace {

constexpr int kRowsPerChunk = 8;  // weight rows sharing one activation load
constexpr int kActGroup = 8;      // activation rows sharing one weight block in L1

// Exact integer dot products of one 256-code activation block with the same block of
// eight weight rows; lane j of the result belongs to w[j]. |a| times sign-adjusted w
// through the unsigned-by-signed 16-bit multiply-add never saturates, because both
// factors stay within 127 (2 * 127 * 127 < 32768).
__m256i dot8x256(const int8_t* a, const int8_t* const w[kRowsPerChunk]) {
  const __m256i ones = _mm256_set1_epi16(1);
  // Named accumulators rather than an array keep GCC from spilling them every step.
  __m256i c0 = _mm256_setzero_si256(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
  const int8_t *w0 = w[0], *w1 = w[1], *w2 = w[2], *w3 = w[3], *w4 = w[4], *w5 = w[5], *w6 = w[6], *w7 = w[7];
  for (int s = 0; s < 256; s += 32) {
    const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + s));
    const __m256i ax = _mm256_abs_epi8(av);
#define ORV_STEP(j)                                                                                    \
  c##j = _mm256_add_epi32(                                                                             \
      c##j, _mm256_madd_epi16(                                                                         \
                _mm256_maddubs_epi16(                                                                  \
                    ax, _mm256_sign_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w##j + s)), av)), \
                ones));
    ORV_STEP(0) ORV_STEP(1) ORV_STEP(2) ORV_STEP(3) ORV_STEP(4) ORV_STEP(5) ORV_STEP(6) ORV_STEP(7)
#undef ORV_STEP
  }
  const __m256i t01 = _mm256_hadd_epi32(c0, c1);
  const __m256i t23 = _mm256_hadd_epi32(c2, c3);
  const __m256i t45 = _mm256_hadd_epi32(c4, c5);
  const __m256i t67 = _mm256_hadd_epi32(c6, c7);
  const __m256i u0 = _mm256_hadd_epi32(t01, t23);  // per 128-bit lane: rows 0..3
  const __m256i u1 = _mm256_hadd_epi32(t45, t67);  // per 128-bit lane: rows 4..7
  return _mm256_add_epi32(_mm256_permute2x128_si256(u0, u1, 0x20), _mm256_permute2x128_si256(u0, u1, 0x31));
}

// out[m*ldo + n] for m in [mA, mB) and n in [nA, nB): the blocks in increasing order,
// each term (float(dot) * lhs_scale) * rhs_scale added to a sum that starts at 0.
void rowsRange(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale, float* out,
               long ldo, int mA, int mB, int nA, int nB, int N, int K) {
  const int nb = K / 256;
  for (int n0 = nA; n0 < nB; n0 += kRowsPerChunk) {
    const int nvalid = nB - n0 < kRowsPerChunk ? nB - n0 : kRowsPerChunk;
    long rows[kRowsPerChunk];
    for (int j = 0; j < kRowsPerChunk; ++j) rows[j] = j < nvalid ? n0 + j : n0 + nvalid - 1;
    for (int mg = mA; mg < mB; mg += kActGroup) {
      const int mcount = mB - mg < kActGroup ? mB - mg : kActGroup;
      __m256 c[kActGroup];
      for (int i = 0; i < kActGroup; ++i) c[i] = _mm256_setzero_ps();
      for (int b = 0; b < nb; ++b) {
        const int8_t* w[kRowsPerChunk];
        alignas(32) float rs[kRowsPerChunk];
        for (int j = 0; j < kRowsPerChunk; ++j) {
          w[j] = rhs + rows[j] * K + b * 256;
          rs[j] = rhs_scale[rows[j] * nb + b];
        }
        const __m256 rsv = _mm256_load_ps(rs);
        for (int i = 0; i < mcount; ++i) {
          const long m = mg + i;
          const __m256i d = dot8x256(lhs + m * K + b * 256, w);
          __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(d), _mm256_set1_ps(lhs_scale[m * nb + b]));
          c[i] = _mm256_add_ps(c[i], _mm256_mul_ps(t, rsv));
        }
      }
      for (int i = 0; i < mcount; ++i) {
        alignas(32) float tmp[kRowsPerChunk];
        _mm256_store_ps(tmp, c[i]);
        float* o = out + long(mg + i) * ldo + n0;
        for (int j = 0; j < nvalid; ++j) o[j] = tmp[j];
      }
    }
  }
}

float reduce8(__m256 v) {
  alignas(32) float a[8];
  _mm256_store_ps(a, v);
  return ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
}

float halfToFloat(uint16_t h) { return _cvtsh_ss(h); }

}  // namespace

void avx2_gemm_rows(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                    float* out, int32_t m0, int32_t M, int32_t N, int32_t K) {
  if (m0 >= M || N <= 0) return;
  if (K < 256) {
    for (long i = long(m0) * N; i < long(M) * N; ++i) out[i] = 0.0f;
    return;
  }
  // Work items pair a group of activation rows with a chunk of weight rows, so a single
  // activation row still spreads over the team.
  const int mGroups = (M - m0 + kActGroup - 1) / kActGroup;
  const int nChunks = (N + kRowsPerChunk - 1) / kRowsPerChunk;
  const long items = long(mGroups) * nChunks;
#pragma omp parallel for schedule(static)
  for (long it = 0; it < items; ++it) {
    const int mg = m0 + int(it / nChunks) * kActGroup;
    const int n0 = int(it % nChunks) * kRowsPerChunk;
    const int mEnd = mg + kActGroup < M ? mg + kActGroup : M;
    const int nEnd = n0 + kRowsPerChunk < N ? n0 + kRowsPerChunk : N;
    rowsRange(lhs, lhs_scale, rhs, rhs_scale, out, N, mg, mEnd, n0, nEnd, N, K);
  }
}

void orv_avx2_gemm_tile(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                        float* out, long ldo, int m0, int M, int n, int K) {
  if (m0 >= M || n <= 0) return;
  if (K < 256) {
    for (long m = m0; m < M; ++m)
      for (int j = 0; j < n; ++j) out[m * ldo + j] = 0.0f;
    return;
  }
  rowsRange(lhs, lhs_scale, rhs, rhs_scale, out, ldo, m0, M, 0, n, n, K);
}

void i8mm_gemv_rows_avx2(const int8_t* act, const float* act_scale, const int8_t* rhs, const float* rhs_scale,
                         float* out, int32_t N, int32_t K, int32_t nStart, int32_t nEnd) {
  if (nStart >= nEnd) return;
  if (K < 256) {
    for (int n = nStart; n < nEnd; ++n) out[n] = 0.0f;
    return;
  }
  rowsRange(act, act_scale, rhs, rhs_scale, out, 0, 0, 1, nStart, nEnd, N, K);
}

float orv_avx2_attn_dot_f16(const float* q, const uint16_t* k, int n) {
  __m256 acc = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 kv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k + i)));
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), kv, acc);
  }
  float d = reduce8(acc);
  for (; i < n; ++i) d += halfToFloat(k[i]) * q[i];
  return d;
}

void orv_avx2_attn_axpy_f16(float* out, const uint16_t* v, float w, int n) {
  const __m256 wv = _mm256_set1_ps(w);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 vv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i)));
    _mm256_storeu_ps(out + i, _mm256_fmadd_ps(wv, vv, _mm256_loadu_ps(out + i)));
  }
  for (; i < n; ++i) out[i] += w * halfToFloat(v[i]);
}

float orv_avx2_attn_dot_q8(const float* q, const uint8_t* kq, const uint16_t* ksc, const uint16_t* kmn, int blk0,
                           int n) {
  if (n < 32) return 0.0f;
  float d = 0.0f;
  for (int b = 0; b < n / 32; ++b) {
    const float* qb = q + 32 * b;
    const uint8_t* cb = kq + 32 * b;
    __m256 sd = _mm256_setzero_ps(), sq = _mm256_setzero_ps();
    for (int g = 0; g < 4; ++g) {
      const __m256 qv = _mm256_loadu_ps(qb + 8 * g);
      const __m128i c8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + 8 * g));
      const __m256 cv = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(c8));
      sd = _mm256_fmadd_ps(qv, cv, sd);
      sq = _mm256_add_ps(sq, qv);
    }
    const float t1 = reduce8(sd) * halfToFloat(ksc[blk0 + b]);
    const float t2 = reduce8(sq) * halfToFloat(kmn[blk0 + b]);
    d += t1 + t2;
  }
  return d;
}

void orv_avx2_attn_axpy_q8(float* out, const uint8_t* vq, const uint16_t* vsc, const uint16_t* vmn, int blk0,
                           float w, int n) {
  if (n < 32) return;
  for (int b = 0; b < n / 32; ++b) {
    const __m256 a = _mm256_set1_ps(w * halfToFloat(vsc[blk0 + b]));
    const __m256 c = _mm256_set1_ps(w * halfToFloat(vmn[blk0 + b]));
    for (int g = 0; g < 4; ++g) {
      const __m128i c8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(vq + 32 * b + 8 * g));
      const __m256 cv = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(c8));
      float* o = out + 32 * b + 8 * g;
      _mm256_storeu_ps(o, _mm256_add_ps(_mm256_fmadd_ps(cv, a, c), _mm256_loadu_ps(o)));
    }
  }
}

// ---- Attention over fp16 rows, in the order of the portable loops ----------------------
// Scores of eight positions at once (an 8 x 8 tile of keys widened and transposed so
// lane r holds position t0 + r, each lane an in-order sum of rounded products);
// values across the head's dimensions, position after position.

namespace {

// Eight halves from p, the first n of them (the rest zero).
__m256 loadHalves(const uint16_t* p, int n) {
  if (n >= 8) return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  alignas(16) uint16_t b[8] = {};
  for (int i = 0; i < n; ++i) b[i] = p[i];
  return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(b)));
}

}  // namespace

void orv_avx2_attn_scores_f16_rows(const float* const* q, int nq, const uint16_t* k, size_t stride, const int* lens,
                                   int hd, float scale, float* const* scores) {
  const __m256 sc = _mm256_set1_ps(scale);
  // Eight queries at a time share each widened, transposed tile; lanes past a query's
  // length are never stored.
  for (int c0 = 0; c0 < nq; c0 += 8) {
    const int nc = nq - c0 < 8 ? nq - c0 : 8;
    int longest = 0;
    for (int i = 0; i < nc; ++i) longest = lens[c0 + i] > longest ? lens[c0 + i] : longest;
    for (int t0 = 0; t0 < longest; t0 += 8) {
      const int nt = longest - t0 < 8 ? longest - t0 : 8;
      __m256 acc[8];
      for (int i = 0; i < nc; ++i) acc[i] = _mm256_setzero_ps();
      for (int j0 = 0; j0 < hd; j0 += 8) {
        const int nj = hd - j0 < 8 ? hd - j0 : 8;
        __m256 r[8];
        for (int i = 0; i < 8; ++i)
          r[i] = i < nt ? loadHalves(k + size_t(t0 + i) * stride + j0, nj) : _mm256_setzero_ps();
        transpose8(r);
        for (int i = 0; i < nc; ++i)
          for (int j = 0; j < nj; ++j)
            acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(r[j], _mm256_set1_ps(q[c0 + i][j0 + j])));
      }
      for (int i = 0; i < nc; ++i) {
        alignas(32) float o[8];
        _mm256_store_ps(o, _mm256_mul_ps(acc[i], sc));
        const int n = lens[c0 + i] - t0;
        for (int a = 0; a < n && a < nt; ++a) scores[c0 + i][t0 + a] = o[a];
      }
    }
  }
}

void orv_avx2_attn_values_f16_rows(float* const* out, int nq, const uint16_t* v, size_t stride, const int* lens,
                                   int hd, const float* const* w) {
  constexpr int kRegs = 4;  // 32 dimensions per pass over the rows
  for (int q = 0; q < nq; ++q) {
    const int len = lens[q];
    for (int j0 = 0; j0 < hd; j0 += 8 * kRegs) {
      const int span = hd - j0 < 8 * kRegs ? hd - j0 : 8 * kRegs;
      const int nv = (span + 7) / 8;
      __m256 acc[kRegs];
      for (int i = 0; i < kRegs; ++i) acc[i] = _mm256_setzero_ps();
      for (int t = 0; t < len; ++t) {
        const __m256 wt = _mm256_set1_ps(w[q][t]);
        const uint16_t* row = v + size_t(t) * stride + j0;
        for (int i = 0; i < nv; ++i) acc[i] = _mm256_add_ps(_mm256_mul_ps(wt, loadHalves(row + 8 * i, span - 8 * i)), acc[i]);
      }
      for (int i = 0; i < nv; ++i) {
        alignas(32) float o[8];
        _mm256_store_ps(o, acc[i]);
        const int n = span - 8 * i < 8 ? span - 8 * i : 8;
        for (int j = 0; j < n; ++j) out[q][j0 + 8 * i + j] = o[j];
      }
    }
  }
}

size_t orv_avx2_first_max_f32(const float* x, size_t n) {
  // max_ps(v, acc) returns acc when v is NaN, so NaN never enters an accumulator.
  __m256 a0 = _mm256_set1_ps(-__builtin_inff()), a1 = a0, a2 = a0, a3 = a0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_max_ps(_mm256_loadu_ps(x + i), a0);
    a1 = _mm256_max_ps(_mm256_loadu_ps(x + i + 8), a1);
    a2 = _mm256_max_ps(_mm256_loadu_ps(x + i + 16), a2);
    a3 = _mm256_max_ps(_mm256_loadu_ps(x + i + 24), a3);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_max_ps(_mm256_max_ps(a0, a1), _mm256_max_ps(a2, a3)));
  float best = -__builtin_inff();
  for (const float v : lanes) best = v > best ? v : best;
  for (; i < n; ++i) best = x[i] > best ? x[i] : best;
  const __m256 m = _mm256_set1_ps(best);
  for (i = 0; i + 8 <= n; i += 8) {
    const int eq = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), m, _CMP_EQ_OQ));
    if (eq != 0) return i + size_t(__builtin_ctz(unsigned(eq)));
  }
  for (; i < n; ++i)
    if (x[i] == best) return i;
  return n;
}
