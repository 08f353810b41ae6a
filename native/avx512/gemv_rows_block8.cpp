// Tier-2 product of int8 pack rows with two to eight activation rows, eight weight rows
// per pass. The activation rows are re-arranged once per call so that one vector holds
// the same short stretch of every row (four rows x 16 codes, or two rows x 32 codes,
// made unsigned); each weight row's stretch is broadcast to the vector's lanes and one
// dot-product step meets all the rows at once. A block's integer sums then need only a
// small reduction (four or eight dwords per output instead of sixteen), and the eight
// weight rows' block dots of every activation row come out in one or a few vectors,
// whose float steps are done sixteen outputs at a time. The weight rows are a stored
// pack's or codes a caller makes eight rows at a time into a small buffer (derived packs).
//
// Per output the integer dot of each block is exact, the correction by the weight sums
// and the float steps, (float(dot) * act_scale) * weight_scale added to the output's sum
// in block order, are those of the single-row kernel (native/avx512/gemv_vnni.cpp), so
// every output has its bits.
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>

#include "gemv_internal.h"
#include "lane_sums.h"

namespace {

// acc += unsigned u8 x signed s8 products, in place (the intrinsic form makes GCC copy
// the accumulators of a register block on each step).
#define ORV_B8_DPBUSD(acc, u8, s8) __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u8), "v"(s8))

constexpr int kB8Rows = 8;          // weight rows per pass
constexpr int kB8ActBytes = 65536;  // re-arranged activation bytes at most (on the stack)
constexpr int kB8MaxTerms = 256;    // blocks x output vectors of the activation-scale table
constexpr int kB8Prefetch = 1024;   // bytes ahead in each weight row's stream

// The layout of a configuration: G activation rows share a vector (4: 16 codes each,
// 2: 32 codes each), V vectors per stretch (G * V rows, the last ones padding).
template <int G, int V>
struct B8Shape {
  static constexpr int kChunk = 64 / G;        // codes of one row per vector
  static constexpr int kChunks = 256 / kChunk;  // vectors per block and activation group
  // Output vectors per block: (weight row, activation row) pairs / 16.
  static constexpr int kOuts = kB8Rows * G * V / 16;
  // Weight row r and activation row m of lane l of output vector o.
  static constexpr int row(int o, int l) { return G == 4 ? 4 * (o & 1) + (l & 3) : 4 * ((l >> 2) >> 1) + (l & 3); }
  static constexpr int act(int o, int l) { return G == 4 ? 4 * (o >> 1) + (l >> 2) : (l >> 2) & 1; }
  // Output vectors with distinct weight-row maps (the first kMaps of them).
  static constexpr int kMaps = G == 4 ? 2 : 1;
};

// Index tables for the weight sums and scales of block i of a group of four: lane l of
// map o takes dword 4 * row(o, l) + i of the two vectors holding rows 0-3 and 4-7.
template <int G, int V>
struct B8Index {
  alignas(64) int32_t idx[B8Shape<G, V>::kMaps][4][16];
  constexpr B8Index() : idx{} {
    for (int o = 0; o < B8Shape<G, V>::kMaps; ++o)
      for (int i = 0; i < 4; ++i)
        for (int l = 0; l < 16; ++l) idx[o][i][l] = 4 * B8Shape<G, V>::row(o, l) + i;
  }
};

__m512i b8Ld(const void* p) { return _mm512_loadu_si512(p); }

// The activation rows re-arranged: vector (v, b, c) at dst + 64 * ((v * nb + b) * kChunks
// + c) holds, in its part j, codes [256 b + kChunk c, + kChunk) of row G v + j plus 128
// (zero for rows past M).
template <int G, int V>
void b8Arrange(const int8_t* act, int M, int K, int8_t* dst) {
  using S = B8Shape<G, V>;
  const int nb = K / 256;
  const __m512i flip = _mm512_set1_epi8(int8_t(0x80));
  for (int v = 0; v < V; ++v) {
    const int8_t* row[G];
    for (int j = 0; j < G; ++j) row[j] = G * v + j < M ? act + long(G * v + j) * K : nullptr;
    for (int b = 0; b < nb; ++b) {
      int8_t* out = dst + 64L * ((long(v) * nb + b) * S::kChunks);
      for (int q = 0; q < 4; ++q) {  // 64 codes of each row at a time
        __m512i r[G];
        for (int j = 0; j < G; ++j)
          r[j] = row[j] != nullptr ? _mm512_xor_si512(b8Ld(row[j] + 256 * b + 64 * q), flip) : _mm512_setzero_si512();
        if constexpr (G == 4) {
          const __m512i t0 = _mm512_shuffle_i32x4(r[0], r[1], _MM_SHUFFLE(1, 0, 1, 0));
          const __m512i t1 = _mm512_shuffle_i32x4(r[0], r[1], _MM_SHUFFLE(3, 2, 3, 2));
          const __m512i t2 = _mm512_shuffle_i32x4(r[2], r[3], _MM_SHUFFLE(1, 0, 1, 0));
          const __m512i t3 = _mm512_shuffle_i32x4(r[2], r[3], _MM_SHUFFLE(3, 2, 3, 2));
          _mm512_store_si512(out + 64 * (4 * q + 0), _mm512_shuffle_i32x4(t0, t2, _MM_SHUFFLE(2, 0, 2, 0)));
          _mm512_store_si512(out + 64 * (4 * q + 1), _mm512_shuffle_i32x4(t0, t2, _MM_SHUFFLE(3, 1, 3, 1)));
          _mm512_store_si512(out + 64 * (4 * q + 2), _mm512_shuffle_i32x4(t1, t3, _MM_SHUFFLE(2, 0, 2, 0)));
          _mm512_store_si512(out + 64 * (4 * q + 3), _mm512_shuffle_i32x4(t1, t3, _MM_SHUFFLE(3, 1, 3, 1)));
        } else {
          _mm512_store_si512(out + 64 * (2 * q + 0), _mm512_shuffle_i32x4(r[0], r[1], _MM_SHUFFLE(1, 0, 1, 0)));
          _mm512_store_si512(out + 64 * (2 * q + 1), _mm512_shuffle_i32x4(r[0], r[1], _MM_SHUFFLE(3, 2, 3, 2)));
        }
      }
    }
  }
}

// The activation scales of output vector o's lanes for every block: at tab + 16 * (b *
// kOuts + o) (zero for rows past M).
template <int G, int V>
struct B8ActIndex {
  alignas(64) int32_t idx[B8Shape<G, V>::kOuts][16];
  constexpr B8ActIndex() : idx{} {
    for (int o = 0; o < B8Shape<G, V>::kOuts; ++o)
      for (int l = 0; l < 16; ++l) idx[o][l] = B8Shape<G, V>::act(o, l);
  }
};

template <int G, int V>
void b8Scales(const float* as, int M, int nb, float* tab) {
  using S = B8Shape<G, V>;
  static constexpr B8ActIndex<G, V> kAct{};
  const int rows = M < G * V ? M : G * V;
  for (int b = 0; b < nb; ++b) {
    alignas(64) float v[16] = {};
    for (int m = 0; m < rows; ++m) v[m] = as[long(m) * nb + b];
    const __m512 sv = _mm512_load_ps(v);
#pragma GCC unroll 4
    for (int o = 0; o < S::kOuts; ++o)
      _mm512_store_ps(tab + 16 * (b * S::kOuts + o), _mm512_permutexvar_ps(_mm512_load_si512(kAct.idx[o]), sv));
  }
}

// Weight row r's stretch of kChunk codes at p, in every part of a vector.
template <int G>
__m512i b8Weights(const int8_t* p) {
  if constexpr (G == 4)
    return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  else
    return _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Dword 4r + i = x[r] lane i, for four 128-bit values.
__m512i b8Join(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
  const __m512i lo = _mm512_inserti32x4(_mm512_castsi128_si512(x0), x1, 1);
  return _mm512_inserti32x4(_mm512_inserti32x4(lo, x2, 2), x3, 3);
}

// Block sums of blocks b0 .. b0 + cnt - 1 of the weight row at w (lane i: block b0 + i).
__m128i b8RowSums(const int8_t* w, int b0, int cnt) {
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i ws[4];
  for (int i = 0; i < 4; ++i) {
    ws[i] = _mm512_setzero_si512();
    if (i >= cnt) continue;
    const int8_t* wb = w + 256 * (b0 + i);
    __m512i q = _mm512_dpbusd_epi32(_mm512_setzero_si512(), ones, b8Ld(wb));
    q = _mm512_dpbusd_epi32(q, ones, b8Ld(wb + 64));
    q = _mm512_dpbusd_epi32(q, ones, b8Ld(wb + 128));
    ws[i] = _mm512_dpbusd_epi32(q, ones, b8Ld(wb + 192));
  }
  const __m512i l = laneSums(ws[0], ws[1], ws[2], ws[3]);
  return _mm_add_epi32(_mm_add_epi32(_mm512_castsi512_si128(l), _mm512_extracti32x4_epi32(l, 1)),
                       _mm_add_epi32(_mm512_extracti32x4_epi32(l, 2), _mm512_extracti32x4_epi32(l, 3)));
}

// The eight weight rows' block dots of block b, as the kOuts output vectors.
template <int G, int V, bool kStream>
__attribute__((always_inline)) inline void b8BlockDots(const int8_t* const* w, const int8_t* x, long vstride, int b,
                                                       long K, __m512i* d) {
  using S = B8Shape<G, V>;
  __m512i acc[kB8Rows][V];
#pragma GCC unroll 8
  for (int r = 0; r < kB8Rows; ++r)
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_si512();
  const long off = 256L * b;
#pragma GCC unroll 16
  for (int c = 0; c < S::kChunks; ++c) {
    if (kStream && (c * S::kChunk) % 64 == 0) {
      // Each row's stream ahead; past its end, the same place in the next pass's row.
#pragma GCC unroll 8
      for (int r = 0; r < kB8Rows; ++r) {
        const long ahead = off + c * S::kChunk + kB8Prefetch;
        _mm_prefetch(reinterpret_cast<const char*>(w[r] + (ahead < K ? ahead : ahead + 7 * K)), _MM_HINT_T0);
      }
    }
    __m512i xv[V];
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v) xv[v] = _mm512_load_si512(x + v * vstride + 64L * c);
#pragma GCC unroll 8
    for (int r = 0; r < kB8Rows; ++r) {
      const __m512i wv = b8Weights<G>(w[r] + off + c * S::kChunk);
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) ORV_B8_DPBUSD(acc[r][v], xv[v], wv);
    }
  }
  if constexpr (G == 4) {
#pragma GCC unroll 2
    for (int v = 0; v < V; ++v)
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h)
        d[2 * v + h] = laneSums(acc[4 * h][v], acc[4 * h + 1][v], acc[4 * h + 2][v], acc[4 * h + 3][v]);
  } else {
    const __m512i a = laneSums(acc[0][0], acc[1][0], acc[2][0], acc[3][0]);
    const __m512i e = laneSums(acc[4][0], acc[5][0], acc[6][0], acc[7][0]);
    d[0] = _mm512_add_epi32(_mm512_shuffle_i32x4(a, e, _MM_SHUFFLE(2, 0, 2, 0)),
                            _mm512_shuffle_i32x4(a, e, _MM_SHUFFLE(3, 1, 3, 1)));
  }
}

// Codes made per pass (fill non-null: into buf) or streamed from rhs.
struct B8Src {
  const int8_t* rhs;
  OrvRowCodesFn fill;
  const void* ctx;
  int8_t* buf;
};

template <int G, int V, bool kFill>
void b8Rows(const int8_t* x, const float* asTab, int M, const B8Src& src, const float* rs, const int32_t* wsum,
            float* const* outs, int K, int nStart, int nEnd) {
  using S = B8Shape<G, V>;
  static constexpr B8Index<G, V> kIdx{};
  const int nb = K / 256;
  const long vstride = 64L * nb * S::kChunks;  // bytes between the activation groups' vectors
  for (int n0 = nStart; n0 < nEnd; n0 += kB8Rows) {
    const int valid = nEnd - n0 < kB8Rows ? nEnd - n0 : kB8Rows;
    int rowN[kB8Rows];
    const int8_t* w[kB8Rows];
    if constexpr (kFill) src.fill(src.ctx, n0, valid, src.buf);
    for (int r = 0; r < kB8Rows; ++r) {
      rowN[r] = n0 + (r < valid ? r : valid - 1);
      w[r] = kFill ? src.buf + long(rowN[r] - n0) * K : src.rhs + long(rowN[r]) * K;
    }
    __m512 c[S::kOuts];
#pragma GCC unroll 4
    for (int o = 0; o < S::kOuts; ++o) c[o] = _mm512_setzero_ps();
    for (int b0 = 0; b0 < nb; b0 += 4) {
      const int cnt = nb - b0 < 4 ? nb - b0 : 4;
      const __mmask8 mk = __mmask8((1u << cnt) - 1);
      // Rows 0-3 and 4-7 of this group's weight sums (times 128) and scales, dword 4r + i.
      __m128i ws[kB8Rows];
      __m128 sc[kB8Rows];
      for (int r = 0; r < kB8Rows; ++r) {
        ws[r] = wsum != nullptr ? _mm_maskz_loadu_epi32(mk, wsum + long(rowN[r]) * nb + b0) : b8RowSums(w[r], b0, cnt);
        ws[r] = _mm_slli_epi32(ws[r], 7);
        sc[r] = _mm_maskz_loadu_ps(mk, rs + long(rowN[r]) * nb + b0);
      }
      const __m512i corrLo = b8Join(ws[0], ws[1], ws[2], ws[3]), corrHi = b8Join(ws[4], ws[5], ws[6], ws[7]);
      const __m512 rsLo = _mm512_castsi512_ps(b8Join(_mm_castps_si128(sc[0]), _mm_castps_si128(sc[1]),
                                                     _mm_castps_si128(sc[2]), _mm_castps_si128(sc[3])));
      const __m512 rsHi = _mm512_castsi512_ps(b8Join(_mm_castps_si128(sc[4]), _mm_castps_si128(sc[5]),
                                                     _mm_castps_si128(sc[6]), _mm_castps_si128(sc[7])));
      for (int i = 0; i < cnt; ++i) {
        const int b = b0 + i;
        __m512i d[S::kOuts];
        b8BlockDots<G, V, !kFill>(w, x + 64L * b * S::kChunks, vstride, b, K, d);
        __m512i corr[S::kMaps];
        __m512 rsv[S::kMaps];
#pragma GCC unroll 2
        for (int o = 0; o < S::kMaps; ++o) {
          const __m512i idx = _mm512_load_si512(kIdx.idx[o][i]);
          corr[o] = _mm512_permutex2var_epi32(corrLo, idx, corrHi);
          rsv[o] = _mm512_permutex2var_ps(rsLo, idx, rsHi);
        }
        const float* ab = asTab + 16L * b * S::kOuts;
#pragma GCC unroll 4
        for (int o = 0; o < S::kOuts; ++o) {
          const int mp = o % S::kMaps;
          const __m512 t = _mm512_mul_ps(
              _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(d[o], corr[mp])), _mm512_load_ps(ab + 16 * o)),
              rsv[mp]);
          c[o] = _mm512_add_ps(c[o], t);
        }
      }
    }
    alignas(64) float cf[S::kOuts][16];
    for (int o = 0; o < S::kOuts; ++o) _mm512_store_ps(cf[o], c[o]);
    for (int o = 0; o < S::kOuts; ++o)
      for (int l = 0; l < 16; ++l) {
        const int r = S::row(o, l), m = S::act(o, l);
        if (r < valid && m < M) outs[m][n0 + r] = cf[o][l];
      }
  }
}

template <int G, int V, bool kFill>
void b8Run(const int8_t* act, const float* as, int M, const B8Src& src, const float* rs, const int32_t* wsum,
           float* const* outs, int K, int nStart, int nEnd) {
  alignas(64) int8_t x[kB8ActBytes];
  alignas(64) float asTab[16 * kB8MaxTerms];
  b8Arrange<G, V>(act, M, K, x);
  b8Scales<G, V>(as, M, K / 256, asTab);
  b8Rows<G, V, kFill>(x, asTab, M, src, rs, wsum, outs, K, nStart, nEnd);
}

template <bool kFill>
bool b8Dispatch(const int8_t* act, const float* as, int M, const B8Src& src, const float* rs, const int32_t* wsum,
                float* const* outs, int K, int nStart, int nEnd) {
  const int nb = K / 256;
  if (M < 2 || M > 8 || nb == 0 || nEnd - nStart < kB8Rows) return false;
  const int padded = M <= 2 ? 2 : M <= 4 ? 4 : 8;
  const int outsPerBlock = kB8Rows * padded / 16;
  if (long(padded) * K > kB8ActBytes || nb * outsPerBlock > kB8MaxTerms) return false;
  if (M <= 2)
    b8Run<2, 1, kFill>(act, as, M, src, rs, wsum, outs, K, nStart, nEnd);
  else if (M <= 4)
    b8Run<4, 1, kFill>(act, as, M, src, rs, wsum, outs, K, nStart, nEnd);
  else
    b8Run<4, 2, kFill>(act, as, M, src, rs, wsum, outs, K, nStart, nEnd);
  return true;
}

}  // namespace

bool orv_gemv_rows_block8_vnni(const int8_t* act, const float* as, int M, const int8_t* rhs, const float* rs,
                               const int32_t* wsum, float* const* outs, int K, int nStart, int nEnd) {
  return b8Dispatch<false>(act, as, M, B8Src{rhs, nullptr, nullptr, nullptr}, rs, wsum, outs, K, nStart, nEnd);
}

bool orv_gemv_rows_block8_fill_vnni(const int8_t* act, const float* as, int M, OrvRowCodesFn fill, const void* ctx,
                                    int8_t* buf, const float* rs, const int32_t* wsum, float* const* outs, int K,
                                    int nStart, int nEnd) {
  return b8Dispatch<true>(act, as, M, B8Src{nullptr, fill, ctx, buf}, rs, wsum, outs, K, nStart, nEnd);
}
