// Tier-2 GEMM rows on AVX-512 VNNI. Compiled with AVX-512 flags and reached only from
// the dispatcher after the tier check; everything but the entry point has internal
// linkage so no code built with these flags can serve a portable caller.
//
// Two kernels, both exact in their integer parts and identical in their float steps:
//  - few activation rows: weight rows stream once, 16 at a time, against each
//    activation row; the activation is made unsigned (+128) and the weight block sums
//    correct the products;
//  - many activation rows: each thread re-arranges a panel of 48 weight rows into the
//    four-bytes-per-lane layout (+128 on the weights), then an 8-row by 48-column
//    register block multiplies it with broadcast activation quads; the activation
//    block sums correct the products.
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#include <omp.h>

#include <cstdint>
#include <cstring>

#include "i8mm.h"
#include "i8mm_internal.h"

namespace {

// acc += unsigned u8 x signed s8 products, in place. The intrinsic form makes GCC 12
// copy and spill every accumulator of a register block on each step.
#define ORV_DPBUSD(acc, u8, s8) __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u8), "v"(s8))

// ---- few rows ----------------------------------------------------------------------
constexpr int kChunk = 16;   // weight rows per chunk (one 16-lane reduction)
constexpr int kActGroup = 8; // activation rows sharing a weight block in L1
constexpr int kPrefetchBlocks = 4;

// 16 vectors of 16 i32 to one vector whose lane j is the sum of v[j].
__m512i reduce16(__m512i v[16]) {
  __m512i u[8];
  for (int i = 0; i < 8; ++i)
    u[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(v[2 * i], v[2 * i + 1]),
                            _mm512_unpackhi_epi32(v[2 * i], v[2 * i + 1]));
  __m512i w[4];
  for (int i = 0; i < 4; ++i)
    w[i] = _mm512_add_epi32(_mm512_unpacklo_epi64(u[2 * i], u[2 * i + 1]),
                            _mm512_unpackhi_epi64(u[2 * i], u[2 * i + 1]));
  // w[g], 128-bit lane L: partial sums of rows 4g..4g+3 over that lane's elements.
  const __m512i z01 = _mm512_add_epi32(_mm512_shuffle_i32x4(w[0], w[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm512_shuffle_i32x4(w[0], w[1], _MM_SHUFFLE(3, 1, 3, 1)));
  const __m512i z23 = _mm512_add_epi32(_mm512_shuffle_i32x4(w[2], w[3], _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm512_shuffle_i32x4(w[2], w[3], _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm512_add_epi32(_mm512_shuffle_i32x4(z01, z23, _MM_SHUFFLE(2, 0, 2, 0)),
                          _mm512_shuffle_i32x4(z01, z23, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Rows [mA, mB) x weight rows [n0, n0 + nvalid) (nvalid <= 16).
void fewRowsChunk(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                  const int32_t* wsum, float* out, int mA, int mB, int n0, int nvalid, int N, int K) {
  const int nb = K / 256;
  const __m512i flip = _mm512_set1_epi8(int8_t(0x80));
  const __m512i onesU8 = _mm512_set1_epi8(1);
  long rows[kChunk];
  for (int j = 0; j < kChunk; ++j) rows[j] = j < nvalid ? n0 + j : n0 + nvalid - 1;
  const __mmask16 keep = nvalid >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << nvalid) - 1);
  for (int mg = mA; mg < mB; mg += kActGroup) {
    const int mcount = mB - mg < kActGroup ? mB - mg : kActGroup;
    __m512 c[kActGroup];
    for (int i = 0; i < kActGroup; ++i) c[i] = _mm512_setzero_ps();
    for (int b = 0; b < nb; ++b) {
      const int8_t* w[kChunk];
      alignas(64) float rs[kChunk];
      alignas(64) int32_t ws[kChunk];
      for (int j = 0; j < kChunk; ++j) {
        w[j] = rhs + rows[j] * K + b * 256;
        rs[j] = rhs_scale[rows[j] * nb + b];
        if (wsum != nullptr) ws[j] = wsum[rows[j] * nb + b];
      }
      __m512i wsv;
      if (wsum != nullptr) {
        wsv = _mm512_load_si512(ws);
      } else {  // weight_block_sums in the same pass: the weights against a vector of ones
        __m512i acc[kChunk];
#pragma GCC unroll 16
        for (int j = 0; j < kChunk; ++j) acc[j] = _mm512_setzero_si512();
        for (int s = 0; s < 256; s += 64) {
#pragma GCC unroll 16
          for (int j = 0; j < kChunk; ++j)
            ORV_DPBUSD(acc[j], onesU8, _mm512_loadu_si512(w[j] + s));
        }
        wsv = reduce16(acc);
      }
      const __m512i corr = _mm512_slli_epi32(wsv, 7);
      const __m512 rsv = _mm512_load_ps(rs);
      if (b + kPrefetchBlocks < nb) {  // the weight streams run ahead of the loads
#pragma GCC unroll 16
        for (int j = 0; j < kChunk; ++j)
          for (int s = 0; s < 256; s += 64)
            _mm_prefetch(reinterpret_cast<const char*>(w[j] + kPrefetchBlocks * 256 + s), _MM_HINT_T0);
      }
      for (int i = 0; i < mcount; ++i) {
        const long m = mg + i;
        const int8_t* a = lhs + m * K + b * 256;
        __m512i acc[kChunk];
#pragma GCC unroll 16
        for (int j = 0; j < kChunk; ++j) acc[j] = _mm512_setzero_si512();
        for (int s = 0; s < 256; s += 64) {
          const __m512i av = _mm512_xor_si512(_mm512_loadu_si512(a + s), flip);
#pragma GCC unroll 16
          for (int j = 0; j < kChunk; ++j) ORV_DPBUSD(acc[j], av, _mm512_loadu_si512(w[j] + s));
        }
        const __m512i d = _mm512_sub_epi32(reduce16(acc), corr);
        const __m512 t = _mm512_mul_ps(_mm512_cvtepi32_ps(d), _mm512_set1_ps(lhs_scale[m * nb + b]));
        c[i] = _mm512_add_ps(c[i], _mm512_mul_ps(t, rsv));
      }
    }
    for (int i = 0; i < mcount; ++i) _mm512_mask_storeu_ps(out + long(mg + i) * N + n0, keep, c[i]);
  }
}

void fewRows(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
             const int32_t* wsum, float* out, int m0, int M, int N, int K) {
  const int mGroups = (M - m0 + kActGroup - 1) / kActGroup;
  const int nChunks = (N + kChunk - 1) / kChunk;
  const long items = long(mGroups) * nChunks;
#pragma omp parallel for schedule(static)
  for (long it = 0; it < items; ++it) {
    const int mg = m0 + int(it / nChunks) * kActGroup;
    const int n0 = int(it % nChunks) * kChunk;
    const int mEnd = mg + kActGroup < M ? mg + kActGroup : M;
    const int nvalid = N - n0 < kChunk ? N - n0 : kChunk;
    fewRowsChunk(lhs, lhs_scale, rhs, rhs_scale, wsum, out, mg, mEnd, n0, nvalid, N, K);
  }
}

// ---- many rows -----------------------------------------------------------------------
constexpr int kMR = 8;              // activation rows per register block
constexpr int kNV = 3;              // 16-column vectors per register block
constexpr int kPanelCols = 16 * kNV;

// r[i] = 16 dwords of row i; afterwards r[i] lane j = old r[j] lane i.
void transpose16(__m512i r[16]) {
  __m512i t[16], u[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int g = 0; g < 4; ++g) {
    u[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g + 0], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g + 0], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  // u[4g + e], 128-bit lane L: rows 4g..4g+3 at element 4L + e.
  for (int e = 0; e < 4; ++e) {
    const __m512i x0 = _mm512_shuffle_i32x4(u[e], u[4 + e], _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i x1 = _mm512_shuffle_i32x4(u[e], u[4 + e], _MM_SHUFFLE(3, 2, 3, 2));
    const __m512i y0 = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i y1 = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], _MM_SHUFFLE(3, 2, 3, 2));
    r[0 + e] = _mm512_shuffle_i32x4(x0, y0, _MM_SHUFFLE(2, 0, 2, 0));
    r[4 + e] = _mm512_shuffle_i32x4(x0, y0, _MM_SHUFFLE(3, 1, 3, 1));
    r[8 + e] = _mm512_shuffle_i32x4(x1, y1, _MM_SHUFFLE(2, 0, 2, 0));
    r[12 + e] = _mm512_shuffle_i32x4(x1, y1, _MM_SHUFFLE(3, 1, 3, 1));
  }
}

size_t panelBytes(int K) { return size_t(K) / 4 * (64 * kNV) + size_t(K / 256) * kPanelCols * sizeof(float); }

// Weight rows p0 .. p0+47 (clamped to N-1) as unsigned codes (+128): quad q of the
// panel holds, for vector v, four consecutive codes of rows p0+16v .. p0+16v+15 at
// byte q*192 + v*64 + 4*lane. The transposed scales follow the codes.
void arrangePanel(const int8_t* rhs, const float* rhs_scale, int p0, int N, int K, uint8_t* panel) {
  const int nb = K / 256;
  const __m512i flip = _mm512_set1_epi8(int8_t(0x80));
  float* rsT = reinterpret_cast<float*>(panel + size_t(K) / 4 * (64 * kNV));
  for (int v = 0; v < kNV; ++v) {
    const int8_t* src[16];
    for (int j = 0; j < 16; ++j) {
      int row = p0 + 16 * v + j;
      if (row >= N) row = N - 1;
      src[j] = rhs + long(row) * K;
      for (int b = 0; b < nb; ++b) rsT[b * kPanelCols + 16 * v + j] = rhs_scale[long(row) * nb + b];
    }
    for (int kc = 0; kc < K / 64; ++kc) {
      __m512i r[16];
#pragma GCC unroll 16
      for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_si512(src[j] + kc * 64);
      transpose16(r);
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i)
        _mm512_store_si512(panel + (size_t(kc) * 16 + i) * (64 * kNV) + v * 64, _mm512_xor_si512(r[i], flip));
    }
  }
}

// One 8 x 48 register block over all blocks of K; rows beyond `mvalid` repeat the last
// valid row and are not stored, columns beyond N are not stored. The 24 accumulators are
// named variables (not an array) so the compiler keeps every one of them in a register.
void microBlock(const int8_t* lhs, const float* lhs_scale, const int32_t* asum, const uint8_t* panel, float* out,
                int m, int mvalid, int p0, int N, int K) {
  const int nb = K / 256;
  const float* rsT = reinterpret_cast<const float*>(panel + size_t(K) / 4 * (64 * kNV));
  long mrow[kMR];
  for (int i = 0; i < kMR; ++i) mrow[i] = m + (i < mvalid ? i : mvalid - 1);
  const int8_t* const r0 = lhs + mrow[0] * K;
  const int8_t* const r1 = lhs + mrow[1] * K;
  const int8_t* const r2 = lhs + mrow[2] * K;
  const int8_t* const r3 = lhs + mrow[3] * K;
  const int8_t* const r4 = lhs + mrow[4] * K;
  const int8_t* const r5 = lhs + mrow[5] * K;
  const int8_t* const r6 = lhs + mrow[6] * K;
  const int8_t* const r7 = lhs + mrow[7] * K;
  alignas(64) float c[kMR][kPanelCols];
  std::memset(c, 0, sizeof c);
  for (int b = 0; b < nb; ++b) {
#define ORV_ACC(i) __m512i a##i##0 = _mm512_setzero_si512(), a##i##1 = a##i##0, a##i##2 = a##i##0;
    ORV_ACC(0) ORV_ACC(1) ORV_ACC(2) ORV_ACC(3) ORV_ACC(4) ORV_ACC(5) ORV_ACC(6) ORV_ACC(7)
#undef ORV_ACC
    const uint8_t* pw = panel + size_t(b) * 64 * (64 * kNV);
    const long kb = long(b) * 256;
    for (int q = 0; q < 64; ++q) {
      const uint8_t* pq = pw + q * (64 * kNV);
      const __m512i w0 = _mm512_load_si512(pq);
      const __m512i w1 = _mm512_load_si512(pq + 64);
      const __m512i w2 = _mm512_load_si512(pq + 128);
      const long off = kb + 4 * q;
#define ORV_ROW(i)                                                                   \
  {                                                                                  \
    int32_t quad;                                                                    \
    std::memcpy(&quad, r##i + off, 4);                                               \
    const __m512i av = _mm512_set1_epi32(quad);                                      \
    ORV_DPBUSD(a##i##0, w0, av);                                                     \
    ORV_DPBUSD(a##i##1, w1, av);                                                     \
    ORV_DPBUSD(a##i##2, w2, av);                                                     \
  }
      ORV_ROW(0) ORV_ROW(1) ORV_ROW(2) ORV_ROW(3) ORV_ROW(4) ORV_ROW(5) ORV_ROW(6) ORV_ROW(7)
#undef ORV_ROW
    }
    const float* rsb = rsT + b * kPanelCols;
    const __m512 rs0 = _mm512_load_ps(rsb), rs1 = _mm512_load_ps(rsb + 16), rs2 = _mm512_load_ps(rsb + 32);
#define ORV_EPI(i)                                                                                 \
  {                                                                                                \
    const __m512i corr = _mm512_set1_epi32(asum[mrow[i] * nb + b] * 128);                         \
    const __m512 ls = _mm512_set1_ps(lhs_scale[mrow[i] * nb + b]);                                \
    float* ci = c[i];                                                                              \
    _mm512_store_ps(ci, _mm512_add_ps(_mm512_load_ps(ci),                                          \
                                      _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(              \
                                                                      _mm512_sub_epi32(a##i##0, corr)), \
                                                                  ls),                             \
                                                    rs0)));                                        \
    _mm512_store_ps(ci + 16, _mm512_add_ps(_mm512_load_ps(ci + 16),                                \
                                           _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(         \
                                                                           _mm512_sub_epi32(a##i##1, corr)), \
                                                                       ls),                        \
                                                         rs1)));                                   \
    _mm512_store_ps(ci + 32, _mm512_add_ps(_mm512_load_ps(ci + 32),                                \
                                           _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(         \
                                                                           _mm512_sub_epi32(a##i##2, corr)), \
                                                                       ls),                        \
                                                         rs2)));                                   \
  }
    ORV_EPI(0) ORV_EPI(1) ORV_EPI(2) ORV_EPI(3) ORV_EPI(4) ORV_EPI(5) ORV_EPI(6) ORV_EPI(7)
#undef ORV_EPI
  }
  const int ncols = N - p0 < kPanelCols ? N - p0 : kPanelCols;
  for (int i = 0; i < mvalid; ++i) {
    float* o = out + long(m + i) * N + p0;
    for (int v = 0; v < kNV; ++v) {
      const int left = ncols - 16 * v;
      if (left <= 0) break;
      const __mmask16 keep = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
      _mm512_mask_storeu_ps(o + 16 * v, keep, _mm512_load_ps(&c[i][16 * v]));
    }
  }
}

void manyRows(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale, float* out,
              int m0, int M, int N, int K) {
  const int nb = K / 256;
  const int R = M - m0;
  const int panels = (N + kPanelCols - 1) / kPanelCols;
  const int mBlocks = (R + kMR - 1) / kMR;
  const int threads = omp_get_max_threads();
  // Few panels: split the rows too so every thread has work (each slice arranges its
  // own copy of the panel).
  int slices = 1;
  if (panels < threads) {
    slices = (threads + panels - 1) / panels;
    if (slices > mBlocks) slices = mBlocks;
  }
  const size_t pbytes = (panelBytes(K) + 63) / 64 * 64;
  auto* panels_buf = static_cast<uint8_t*>(stage_buf(0, pbytes * size_t(threads)));
  auto* asum = static_cast<int32_t*>(stage_buf(1, size_t(M) * size_t(nb) * sizeof(int32_t)));
  const long items = long(panels) * slices;
#pragma omp parallel
  {
#pragma omp for schedule(static)
    for (int m = m0; m < M; ++m)
      for (int b = 0; b < nb; ++b) {
        const int8_t* a = lhs + long(m) * K + b * 256;
        __m512i acc = _mm512_setzero_si512();
        const __m512i onesU8 = _mm512_set1_epi8(1);
        for (int s = 0; s < 256; s += 64) acc = _mm512_dpbusd_epi32(acc, onesU8, _mm512_loadu_si512(a + s));
        asum[long(m) * nb + b] = _mm512_reduce_add_epi32(acc);
      }
    uint8_t* panel = panels_buf + pbytes * size_t(omp_get_thread_num());
#pragma omp for schedule(static)
    for (long it = 0; it < items; ++it) {
      const int p = int(it / slices), s = int(it % slices);
      const int bA = int(long(mBlocks) * s / slices), bB = int(long(mBlocks) * (s + 1) / slices);
      if (bA == bB) continue;
      const int p0 = p * kPanelCols;
      arrangePanel(rhs, rhs_scale, p0, N, K, panel);
      for (int mb = bA; mb < bB; ++mb) {
        const int m = m0 + mb * kMR;
        const int mvalid = M - m < kMR ? M - m : kMR;
        microBlock(lhs, lhs_scale, asum, panel, out, m, mvalid, p0, N, K);
      }
    }
  }
}

constexpr int kManyRowsMin = 4;

}  // namespace

void orv_vnni_gemm_rows(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                        const int32_t* wsum, float* out, int m0, int M, int N, int K) {
  if (m0 >= M || N <= 0) return;
  if (K < 256) {
    for (long i = long(m0) * N; i < long(M) * N; ++i) out[i] = 0.0f;
    return;
  }
  if (M - m0 >= kManyRowsMin)
    manyRows(lhs, lhs_scale, rhs, rhs_scale, out, m0, M, N, K);
  else
    fewRows(lhs, lhs_scale, rhs, rhs_scale, wsum, out, m0, M, N, K);
}
