// Tier-2 GEMM rows on AVX-512 VNNI. Compiled with AVX-512 flags and reached only from
// the dispatcher after the tier check; everything but the entry point has internal
// linkage so no code built with these flags can serve a portable caller.
//
// Two kernels, both exact in their integer parts and identical in their float steps:
//  - up to three activation rows (decoding): the weight rows stream once, 16 at a time,
//    against each activation row; the activation is made unsigned (+128) and the weight
//    block sums correct the products;
//  - more rows: the activation rows are re-arranged once per call into vectors of 16 rows
//    x 4 codes (+128), and broadcast quads of 8 weight rows, read in place, meet up to
//    three such vectors; again the weight block sums correct the products.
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

// ---- middle row counts ----------------------------------------------------------------
// The activation rows are re-arranged once per call (16 rows x 4 codes per vector, +128),
// and each weight row is read in place: one broadcast quad of a weight row meets a vector
// of 16 activation rows. 8 weight rows x up to 3 such vectors form the register block.
// Nothing of the weights is re-arranged, which is what makes this cheaper than the
// panel kernel when few activation rows share each weight.
constexpr int kMidRows = 8;  // weight rows per register block
constexpr int kMidVecs = 3;  // 16-row activation vectors per register block

template <int MV>
void midBlock(const int8_t* rhs, const float* rhs_scale, const int32_t* ws, const uint8_t* actT, const float* lsT,
              float* out, int m0, int R, int g0, int n0, int nvalid, int N, int K, int Mpad) {
  const int nb = K / 256;
  const long quads = K / 4;
  long row[kMidRows];
  for (int j = 0; j < kMidRows; ++j) row[j] = n0 + (j < nvalid ? j : nvalid - 1);
  const int8_t* const w0 = rhs + row[0] * K;
  const int8_t* const w1 = rhs + row[1] * K;
  const int8_t* const w2 = rhs + row[2] * K;
  const int8_t* const w3 = rhs + row[3] * K;
  const int8_t* const w4 = rhs + row[4] * K;
  const int8_t* const w5 = rhs + row[5] * K;
  const int8_t* const w6 = rhs + row[6] * K;
  const int8_t* const w7 = rhs + row[7] * K;
  const uint8_t* const x0 = actT + (long(g0) * quads) * 64;
  const uint8_t* const x1 = actT + (long(g0 + (MV > 1 ? 1 : 0)) * quads) * 64;
  const uint8_t* const x2 = actT + (long(g0 + (MV > 2 ? 2 : 0)) * quads) * 64;
  alignas(64) float c[kMidRows][kMidVecs * 16];
  std::memset(c, 0, sizeof c);
  for (int b = 0; b < nb; ++b) {
#define ORV_ACC(j) __m512i a##j##0 = _mm512_setzero_si512(), a##j##1 = a##j##0, a##j##2 = a##j##0;
    ORV_ACC(0) ORV_ACC(1) ORV_ACC(2) ORV_ACC(3) ORV_ACC(4) ORV_ACC(5) ORV_ACC(6) ORV_ACC(7)
#undef ORV_ACC
    for (long Q = long(b) * 64; Q < long(b) * 64 + 64; ++Q) {
      const __m512i v0 = _mm512_load_si512(x0 + Q * 64);
      __m512i v1 = v0, v2 = v0;
      if constexpr (MV > 1) v1 = _mm512_load_si512(x1 + Q * 64);
      if constexpr (MV > 2) v2 = _mm512_load_si512(x2 + Q * 64);
#define ORV_W(j)                                       \
  {                                                    \
    int32_t quad;                                      \
    std::memcpy(&quad, w##j + 4 * Q, 4);               \
    const __m512i wb = _mm512_set1_epi32(quad);        \
    ORV_DPBUSD(a##j##0, v0, wb);                       \
    if constexpr (MV > 1) ORV_DPBUSD(a##j##1, v1, wb); \
    if constexpr (MV > 2) ORV_DPBUSD(a##j##2, v2, wb); \
  }
      ORV_W(0) ORV_W(1) ORV_W(2) ORV_W(3) ORV_W(4) ORV_W(5) ORV_W(6) ORV_W(7)
#undef ORV_W
    }
    const float* lsb = lsT + long(b) * Mpad + g0 * 16;
#define ORV_EPI_V(j, v)                                                                                       \
  {                                                                                                           \
    const __m512 t = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(a##j##v, corr)),                        \
                                   _mm512_load_ps(lsb + 16 * v));                                             \
    _mm512_store_ps(&c[j][16 * v], _mm512_add_ps(_mm512_load_ps(&c[j][16 * v]), _mm512_mul_ps(t, rsn)));       \
  }
#define ORV_EPI(j)                                                                  \
  {                                                                                 \
    const __m512i corr = _mm512_set1_epi32(ws[j * nb + b] * 128);                   \
    const __m512 rsn = _mm512_set1_ps(rhs_scale[row[j] * nb + b]);                  \
    ORV_EPI_V(j, 0)                                                                 \
    if constexpr (MV > 1) ORV_EPI_V(j, 1)                                           \
    if constexpr (MV > 2) ORV_EPI_V(j, 2)                                           \
  }
    ORV_EPI(0) ORV_EPI(1) ORV_EPI(2) ORV_EPI(3) ORV_EPI(4) ORV_EPI(5) ORV_EPI(6) ORV_EPI(7)
#undef ORV_EPI
#undef ORV_EPI_V
  }
  for (int v = 0; v < MV; ++v)
    for (int l = 0; l < 16; ++l) {
      const int r = (g0 + v) * 16 + l;
      if (r >= R) break;
      float* o = out + long(m0 + r) * N + n0;
      for (int j = 0; j < nvalid; ++j) o[j] = c[j][16 * v + l];
    }
}

void midRows(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
             const int32_t* wsum, float* out, int m0, int M, int N, int K) {
  const int nb = K / 256;
  const int R = M - m0;
  const int groups = (R + 15) / 16;
  const int Mpad = groups * 16;
  const long quads = K / 4;
  // Activation codes by 16-row group and quad (+128), then the scales by block and row.
  const size_t actBytes = size_t(Mpad) * size_t(K);
  auto* actT = static_cast<uint8_t*>(stage_buf(1, actBytes + size_t(nb) * Mpad * sizeof(float)));
  auto* lsT = reinterpret_cast<float*>(actT + actBytes);
  const int threads = omp_get_max_threads();
  const int chunks = (N + kMidRows - 1) / kMidRows;
  // A thread takes tiles of consecutive chunks (about 256 KiB of weights, but at least
  // one tile per thread) and runs every activation group over a tile before moving on,
  // so weights and activations both come from its own cache most of the time.
  int tileChunks = int(262144 / (size_t(kMidRows) * size_t(K)));
  if (tileChunks > chunks / threads) tileChunks = chunks / threads;
  if (tileChunks < 1) tileChunks = 1;
  const int tiles = (chunks + tileChunks - 1) / tileChunks;
  // Few tiles (small N): the activation group sets are split over the threads as well.
  const int groupSets = (groups + kMidVecs - 1) / kMidVecs;
  int splits = 1;
  if (tiles < threads) {
    splits = (threads + tiles - 1) / tiles;
    if (splits > groupSets) splits = groupSets;
  }
  const long items = long(tiles) * splits;
  const size_t wsBytes = (size_t(tileChunks) * kMidRows * nb * sizeof(int32_t) + 63) / 64 * 64;
  auto* wsAll = static_cast<uint8_t*>(stage_buf(0, wsBytes * size_t(threads)));
#pragma omp parallel
  {
#pragma omp for schedule(static)
    for (long gq = 0; gq < long(groups) * quads; ++gq) {
      const int g = int(gq / quads);
      const long Q = gq % quads;
      alignas(64) int32_t lane[16];
      for (int l = 0; l < 16; ++l) {
        const int r = g * 16 + l;
        int32_t v = int32_t(0x80808080u);
        if (r < R) {
          std::memcpy(&v, lhs + long(m0 + r) * K + 4 * Q, 4);
          v ^= int32_t(0x80808080u);
        }
        lane[l] = v;
      }
      std::memcpy(actT + (long(g) * quads + Q) * 64, lane, 64);
    }
#pragma omp for schedule(static)
    for (int b = 0; b < nb; ++b)
      for (int r = 0; r < Mpad; ++r) lsT[long(b) * Mpad + r] = r < R ? lhs_scale[long(m0 + r) * nb + b] : 0.0f;
    auto* wsTile = reinterpret_cast<int32_t*>(wsAll + wsBytes * size_t(omp_get_thread_num()));
    const __m512i onesU8 = _mm512_set1_epi8(1);
#pragma omp for schedule(static)
    for (long it = 0; it < items; ++it) {
      const int t = int(it / splits), sp = int(it % splits);
      const int setA = int(long(groupSets) * sp / splits), setB = int(long(groupSets) * (sp + 1) / splits);
      if (setA == setB) continue;
      const int chA = t * tileChunks;
      const int chB = chA + tileChunks < chunks ? chA + tileChunks : chunks;
      for (int ch = chA; ch < chB; ++ch) {
        const int n0 = ch * kMidRows;
        const int nvalid = N - n0 < kMidRows ? N - n0 : kMidRows;
        int32_t* ws = wsTile + size_t(ch - chA) * kMidRows * nb;
        for (int j = 0; j < kMidRows; ++j) {
          const long r = n0 + (j < nvalid ? j : nvalid - 1);
          for (int b = 0; b < nb; ++b) {
            if (wsum != nullptr) {
              ws[j * nb + b] = wsum[r * nb + b];
            } else {  // weight_block_sums for this chunk: the codes against a vector of ones
              __m512i acc = _mm512_setzero_si512();
              for (int s = 0; s < 256; s += 64)
                ORV_DPBUSD(acc, onesU8, _mm512_loadu_si512(rhs + r * K + b * 256 + s));
              ws[j * nb + b] = _mm512_reduce_add_epi32(acc);
            }
          }
        }
      }
      for (int g0 = setA * kMidVecs; g0 < groups && g0 < setB * kMidVecs; g0 += kMidVecs) {
        const int mv = groups - g0 < kMidVecs ? groups - g0 : kMidVecs;
        for (int ch = chA; ch < chB; ++ch) {
          const int n0 = ch * kMidRows;
          const int nvalid = N - n0 < kMidRows ? N - n0 : kMidRows;
          const int32_t* ws = wsTile + size_t(ch - chA) * kMidRows * nb;
          if (mv == 3)
            midBlock<3>(rhs, rhs_scale, ws, actT, lsT, out, m0, R, g0, n0, nvalid, N, K, Mpad);
          else if (mv == 2)
            midBlock<2>(rhs, rhs_scale, ws, actT, lsT, out, m0, R, g0, n0, nvalid, N, K, Mpad);
          else
            midBlock<1>(rhs, rhs_scale, ws, actT, lsT, out, m0, R, g0, n0, nvalid, N, K, Mpad);
        }
      }
    }
  }
}

constexpr int kMidRowsMin = 4;

}  // namespace

void orv_vnni_gemm_rows(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                        const int32_t* wsum, float* out, int m0, int M, int N, int K) {
  if (m0 >= M || N <= 0) return;
  if (K < 256) {
    for (long i = long(m0) * N; i < long(M) * N; ++i) out[i] = 0.0f;
    return;
  }
  if (M - m0 >= kMidRowsMin)
    midRows(lhs, lhs_scale, rhs, rhs_scale, wsum, out, m0, M, N, K);
  else
    fewRows(lhs, lhs_scale, rhs, rhs_scale, wsum, out, m0, M, N, K);
}
