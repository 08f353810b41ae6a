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
#include "lane_sums.h"

namespace {

// acc += unsigned u8 x signed s8 products, in place. The intrinsic form makes GCC 12
// copy and spill every accumulator of a register block on each step.
#define ORV_DPBUSD(acc, u8, s8) __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u8), "v"(s8))

// ---- few rows ----------------------------------------------------------------------
// One weight row at a time streams against each activation row: sixteen blocks of 256
// codes accumulate in sixteen registers, one reduction turns them into sixteen block dot
// products (lane k = block k), and the block terms are added in block order.

// Lane k of the result is the sum of the 16 lanes of vk.
__attribute__((always_inline)) inline __m512i reduce16(__m512i v0, __m512i v1, __m512i v2, __m512i v3, __m512i v4,
                                                       __m512i v5, __m512i v6, __m512i v7, __m512i v8, __m512i v9,
                                                       __m512i v10, __m512i v11, __m512i v12, __m512i v13,
                                                       __m512i v14, __m512i v15) {
  return comb4(laneSums(v0, v1, v2, v3), laneSums(v4, v5, v6, v7), laneSums(v8, v9, v10, v11),
               laneSums(v12, v13, v14, v15));
}

// Per-block dot products of up to 16 blocks (cnt) starting at byte 0 of x and w: x is
// read unsigned (+128 when FLIP) or is the all-ones vector when ONES.
template <bool ONES, bool FULL>
__attribute__((always_inline)) inline __m512i blockDots16(const int8_t* x, const int8_t* w, int cnt) {
  const __m512i flip = _mm512_set1_epi8(int8_t(0x80));
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i d0 = _mm512_setzero_si512(), d1 = d0, d2 = d0, d3 = d0, d4 = d0, d5 = d0, d6 = d0, d7 = d0, d8 = d0,
          d9 = d0, d10 = d0, d11 = d0, d12 = d0, d13 = d0, d14 = d0, d15 = d0;
  // Steps outermost: the sixteen block chains are independent and interleave.
#define ORV_B(k)                                                                           \
  if (FULL || k < cnt) {                                                                   \
    __m512i xv = ones;                                                                     \
    if constexpr (!ONES) xv = _mm512_xor_si512(_mm512_loadu_si512(x + k * 256 + s), flip); \
    ORV_DPBUSD(d##k, xv, _mm512_loadu_si512(w + k * 256 + s));                             \
  }
#pragma GCC unroll 4
  for (int s = 0; s < 256; s += 64) {
    ORV_B(0) ORV_B(1) ORV_B(2) ORV_B(3) ORV_B(4) ORV_B(5) ORV_B(6) ORV_B(7)
    ORV_B(8) ORV_B(9) ORV_B(10) ORV_B(11) ORV_B(12) ORV_B(13) ORV_B(14) ORV_B(15)
  }
#undef ORV_B
  return reduce16(d0, d1, d2, d3, d4, d5, d6, d7, d8, d9, d10, d11, d12, d13, d14, d15);
}

}  // namespace

// out[m*N + n] for rows m in [m0, M) and weight rows n in [nA, nB); no threads.
void orv_vnni_rows_range(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                         const int32_t* wsum, float* out, int m0, int M, int nA, int nB, int N, int K) {
  const int nb = K / 256;
  for (int n = nA; n < nB; ++n) {
    const int8_t* w = rhs + long(n) * K;
    const float* rs = rhs_scale + long(n) * nb;
    for (int m = m0; m < M; ++m) {
      const int8_t* a = lhs + long(m) * K;
      const float* ls = lhs_scale + long(m) * nb;
      float c = 0.0f;
      for (int b0 = 0; b0 < nb; b0 += 16) {
        const int cnt = nb - b0 < 16 ? nb - b0 : 16;
        const __mmask16 keep = cnt >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << cnt) - 1);
        const __m512i dots = cnt == 16 ? blockDots16<false, true>(a + b0 * 256, w + b0 * 256, 16)
                                       : blockDots16<false, false>(a + b0 * 256, w + b0 * 256, cnt);
        const __m512i ws = wsum != nullptr ? _mm512_maskz_loadu_epi32(keep, wsum + long(n) * nb + b0)
                                           : blockDots16<true, false>(nullptr, w + b0 * 256, cnt);
        const __m512i d = _mm512_sub_epi32(dots, _mm512_slli_epi32(ws, 7));
        const __m512 t = _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(d), _mm512_maskz_loadu_ps(keep, ls + b0)),
                                       _mm512_maskz_loadu_ps(keep, rs + b0));
        alignas(64) float term[16];
        _mm512_store_ps(term, t);
        for (int k = 0; k < cnt; ++k) c += term[k];
      }
      out[long(m) * N + n] = c;
    }
  }
}

namespace {

// Stage slot of a thread's tile of weight rows made from a source.
constexpr int32_t kSlotSrcTile = 13;

void fewRows(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
             const int32_t* wsum, const OrvRowSrc* src, float* out, int m0, int M, int N, int K) {
  constexpr int kRowsPerItem = 16;
  const int items = (N + kRowsPerItem - 1) / kRowsPerItem;
  const int nb = K / 256;
#pragma omp parallel for schedule(static)
  for (int it = 0; it < items; ++it) {
    const int nA = it * kRowsPerItem;
    const int nB = nA + kRowsPerItem < N ? nA + kRowsPerItem : N;
    if (src == nullptr) {
      orv_vnni_rows_range(lhs, lhs_scale, rhs, rhs_scale, wsum, out, m0, M, nA, nB, N, K);
      continue;
    }
    // The item's rows made into this thread's tile, which stands for rows nA .. nB.
    auto* tile = static_cast<int8_t*>(stage_buf(kSlotSrcTile, size_t(kRowsPerItem) * size_t(K)));
    src->rows(src->ctx, nA, nB, tile);
    orv_vnni_rows_range(lhs, lhs_scale, tile, rhs_scale + long(nA) * nb,
                        wsum != nullptr ? wsum + long(nA) * nb : nullptr, out + nA, m0, M, 0, nB - nA, N, K);
  }
}

// ---- four rows and more ------------------------------------------------------------
// The activation rows are re-arranged once per call (16 rows x 4 codes per vector, +128),
// and each weight row is read in place: one broadcast quad of a weight row meets a vector
// of 16 activation rows. 8 weight rows x up to 3 such vectors form the register block.
// The weights are never re-arranged, so their bytes are read once per call and cost
// no shuffling however few rows share them.
constexpr int kMidRows = 8;  // weight rows per register block
constexpr int kMidVecs = 3;  // 16-row activation vectors per register block

template <int MV>
void midBlock(const int8_t* rhs, long rowBase, const float* rhs_scale, const int32_t* ws, const uint8_t* actT,
              const float* lsT, float* out, int m0, int R, int g0, int n0, int nvalid, int N, int K, int Mpad) {
  const int nb = K / 256;
  const long quads = K / 4;
  long row[kMidRows];
  for (int j = 0; j < kMidRows; ++j) row[j] = n0 + (j < nvalid ? j : nvalid - 1);
  const int8_t* const w0 = rhs + (row[0] - rowBase) * K;
  const int8_t* const w1 = rhs + (row[1] - rowBase) * K;
  const int8_t* const w2 = rhs + (row[2] - rowBase) * K;
  const int8_t* const w3 = rhs + (row[3] - rowBase) * K;
  const int8_t* const w4 = rhs + (row[4] - rowBase) * K;
  const int8_t* const w5 = rhs + (row[5] - rowBase) * K;
  const int8_t* const w6 = rhs + (row[6] - rowBase) * K;
  const int8_t* const w7 = rhs + (row[7] - rowBase) * K;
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
             const int32_t* wsum, const OrvRowSrc* src, float* out, int m0, int M, int N, int K) {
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
      // Weights from a source: the tile's rows made into this thread's buffer, which
      // stands for rows rowBase onwards.
      const int8_t* w = rhs;
      long rowBase = 0;
      if (src != nullptr) {
        rowBase = long(chA) * kMidRows;
        const int nEnd = chB * kMidRows < N ? chB * kMidRows : N;
        auto* tile = static_cast<int8_t*>(stage_buf(kSlotSrcTile, size_t(tileChunks) * kMidRows * size_t(K)));
        src->rows(src->ctx, int(rowBase), nEnd, tile);
        w = tile;
      }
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
                ORV_DPBUSD(acc, onesU8, _mm512_loadu_si512(w + (r - rowBase) * K + b * 256 + s));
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
            midBlock<3>(w, rowBase, rhs_scale, ws, actT, lsT, out, m0, R, g0, n0, nvalid, N, K, Mpad);
          else if (mv == 2)
            midBlock<2>(w, rowBase, rhs_scale, ws, actT, lsT, out, m0, R, g0, n0, nvalid, N, K, Mpad);
          else
            midBlock<1>(w, rowBase, rhs_scale, ws, actT, lsT, out, m0, R, g0, n0, nvalid, N, K, Mpad);
        }
      }
    }
  }
}

constexpr int kMidRowsMin = 4;  // below this the few-row kernel streams the weights faster

}  // namespace

void orv_vnni_gemm_rows(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                        const int32_t* wsum, const OrvRowSrc* src, float* out, int m0, int M, int N, int K) {
  if (m0 >= M || N <= 0) return;
  if (K < 256) {
    for (long i = long(m0) * N; i < long(M) * N; ++i) out[i] = 0.0f;
    return;
  }
  if (M - m0 >= kMidRowsMin)
    midRows(lhs, lhs_scale, rhs, rhs_scale, wsum, src, out, m0, M, N, K);
  else
    fewRows(lhs, lhs_scale, rhs, rhs_scale, wsum, src, out, m0, M, N, K);
}
