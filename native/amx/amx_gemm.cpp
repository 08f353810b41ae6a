// AMX-INT8 GEMM for full 16-row blocks. Compiled with AMX flags and reached only when
// i8mm_amx_usable() said yes. The kernel touches tiles only through an OrvTileOps
// table (the hardware one below, or a software one installed by tests).
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "i8mm.h"
#include "i8mm_internal.h"

namespace {
#include "transpose16.inc"

// The 64-byte record read by the tile-configuration instruction.
struct alignas(64) amx_tilecfg {
  uint8_t palette_id;
  uint8_t start_row;
  uint8_t rsv[14];
  uint16_t colsb[16];
  uint8_t rows[16];
};
static_assert(sizeof(amx_tilecfg) == 64);

int hwPermit() { return orv_amx_request_permission(); }
void hwConfig(const void* cfg) { _tile_loadconfig(cfg); }
void hwRelease() { _tile_release(); }
void hwZeroC() { _tile_zero(0); }
void hwLoadA(const void* base, size_t stride) { _tile_loadd(1, base, stride); }
void hwLoadB(const void* base, size_t stride) { _tile_loadd(2, base, stride); }
void hwDp() { _tile_dpbssd(0, 1, 2); }
void hwStoreC(void* base, size_t stride) { _tile_stored(0, base, stride); }

constexpr OrvTileOps kHwOps = {hwPermit, hwConfig, hwRelease, hwZeroC, hwLoadA, hwLoadB, hwDp, hwStoreC};

}  // namespace

const OrvTileOps* orv_amx_hw_tile_ops(void) { return &kHwOps; }

namespace {

// Tile operations through a table (the software tile unit of the tests).
struct TableTiles {
  const OrvTileOps* ops;
  void zero_c() const { ops->zero_c(); }
  void load_a(const void* base, size_t stride) const { ops->load_a(base, stride); }
  void load_b(const void* base, size_t stride) const { ops->load_b(base, stride); }
  void dp() const { ops->dp(); }
  void store_c(void* base, size_t stride) const { ops->store_c(base, stride); }
};

// Output tile (mi, ni): for each 256-value block the integer products of four
// 64-value steps in tile 0, then (float(T) * lhs_scale) * rhs_scale added lane by
// lane to the 16 x 16 sums kept in registers.
template <class Tiles>
void tileItem(const Tiles& tiles, const int8_t* lhs, const float* lhs_scale, const int8_t* bp, const float* rhs_scale,
              float* out, long mi, long ni, int N, int K) {
  const int nb = K / 256;
  const long tilesK = K / 64;
  __m512 acc[16];
  for (int m = 0; m < 16; ++m) acc[m] = _mm512_setzero_ps();
  alignas(64) int32_t T[16][16];
  alignas(64) float rs[16];
  for (int b = 0; b < nb; ++b) {
    tiles.zero_c();
    for (int kk = 0; kk < 4; ++kk) {
      const long tk = 4L * b + kk;
      tiles.load_a(lhs + (16 * mi) * K + 64 * tk, size_t(K));
      tiles.load_b(bp + (ni * tilesK + tk) * 1024, 64);
      tiles.dp();
    }
    tiles.store_c(T, 64);
    for (int n = 0; n < 16; ++n) rs[n] = rhs_scale[(16 * ni + n) * nb + b];
    const __m512 rsv = _mm512_load_ps(rs);
    for (int m = 0; m < 16; ++m) {
      const __m512 t = _mm512_cvtepi32_ps(_mm512_load_si512(T[m]));
      const __m512 ls = _mm512_set1_ps(lhs_scale[(16 * mi + m) * nb + b]);
      acc[m] = _mm512_add_ps(acc[m], _mm512_mul_ps(_mm512_mul_ps(t, ls), rsv));
    }
  }
  for (int m = 0; m < 16; ++m) _mm512_storeu_ps(out + (16 * mi + m) * N + 16 * ni, acc[m]);
}

// tileItem on the hardware tiles with two accumulator tiles (0 and 3) taking the
// 256-value blocks in turn: the products of block b + 1 run on the tile unit while
// the sums of block b are stored and added, so the vector part no longer waits for
// every tile store. Every output keeps the order of tileItem: block by block,
// (float(T) * lhs_scale) * rhs_scale added to its running sum.
void tileItemHw(const int8_t* lhs, const float* lhs_scale, const int8_t* bp, const float* rhs_scale, float* out,
                long mi, long ni, int N, int K) {
  const int nb = K / 256;
  const long tilesK = K / 64;
  __m512 acc[16];
#pragma GCC unroll 16
  for (int m = 0; m < 16; ++m) acc[m] = _mm512_setzero_ps();
  alignas(64) int32_t T[2][16][16];
  const int8_t* a = lhs + (16 * mi) * K;
  const int8_t* w = bp + ni * tilesK * 1024;
  const float* ls = lhs_scale + (16 * mi) * nb;
  // Lane n reads the scale of weight row 16 * ni + n.
  const __m512i rsIdx = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                           _mm512_set1_epi32(nb));
  const float* rsBase = rhs_scale + (16 * ni) * nb;
  // The four 64-value steps of block b into accumulator tile C (a literal: the tile
  // instructions take their register numbers as text).
#define ORV_BLOCK_PRODUCTS(b, C)              \
  do {                                        \
    _tile_zero(C);                            \
    for (int kk = 0; kk < 4; ++kk) {          \
      const long tk = 4L * (b) + kk;          \
      _tile_loadd(1, a + 64 * tk, size_t(K)); \
      _tile_loadd(2, w + tk * 1024, 64);      \
      _tile_dpbssd(C, 1, 2);                  \
    }                                         \
  } while (0)
  auto sums = [&](int b, const int32_t (*Tb)[16]) {
    const __m512 rsv = _mm512_i32gather_ps(rsIdx, rsBase + b, 4);
#pragma GCC unroll 16
    for (int m = 0; m < 16; ++m) {
      const __m512 t = _mm512_cvtepi32_ps(_mm512_load_si512(Tb[m]));
      const __m512 l = _mm512_set1_ps(ls[m * nb + b]);
      acc[m] = _mm512_add_ps(acc[m], _mm512_mul_ps(_mm512_mul_ps(t, l), rsv));
    }
  };
  if (nb > 0) ORV_BLOCK_PRODUCTS(0, 0);
  for (int b = 0; b < nb; b += 2) {
    // Block b is in tile 0, block b + 1 goes to tile 3.
    if (b + 1 < nb) ORV_BLOCK_PRODUCTS(b + 1, 3);
    _tile_stored(0, T[0], 64);
    sums(b, T[0]);
    if (b + 1 >= nb) break;
    if (b + 2 < nb) ORV_BLOCK_PRODUCTS(b + 2, 0);
    _tile_stored(3, T[1], 64);
    sums(b + 1, T[1]);
  }
#undef ORV_BLOCK_PRODUCTS
#pragma GCC unroll 16
  for (int m = 0; m < 16; ++m) _mm512_storeu_ps(out + (16 * mi + m) * N + 16 * ni, acc[m]);
}

// Output tiles (mi, ni) and (mi, ni + 1) with the weight rows as the first tile
// operand, read in place (16 rows of 64 codes at the row stride K, no tile copy of the
// weights), and the activation codes as tiles of ap (i8mm_amx_pack_b's layout of the
// activation rows); the two column blocks share each activation tile. The tile sums
// come out transposed (row n, lane m); each output gets (float(T) * lhs_scale) *
// rhs_scale added block by block as in tileItem, and each finished 16 x 16 block is
// transposed back in registers. Accumulator tiles 0/4 (column block ni, ni + 1) and
// 3/5 take the 256-value blocks in turn, as in tileItemHw. NN is 1 or 2 column blocks.
template <int NN>
void tileItemRows(const int8_t* ap, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale, float* out,
                  long mi, long ni, int N, int K) {
  const int nb = K / 256;
  const long tilesK = K / 64;
  __m512 acc[NN][16];
  for (int j = 0; j < NN; ++j)
#pragma GCC unroll 16
    for (int n = 0; n < 16; ++n) acc[j][n] = _mm512_setzero_ps();
  alignas(64) int32_t T[2][NN][16][16];
  const int8_t* w0 = rhs + (16 * ni) * long(K);
  const int8_t* w1 = w0 + 16 * long(K);
  const int8_t* x = ap + mi * tilesK * 1024;
  const float* rs = rhs_scale + (16 * ni) * nb;
  // Lane m reads the scale of activation row 16 * mi + m.
  const __m512i lsIdx = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                           _mm512_set1_epi32(nb));
  const float* lsBase = lhs_scale + (16 * mi) * nb;
  // The four 64-value steps of block b into accumulator tiles C0 (and C1); tile
  // numbers are literals (the tile instructions take them as text).
#define ORV_BLOCK_PRODUCTS(b, C0, C1)                 \
  do {                                                \
    _tile_zero(C0);                                   \
    if (NN == 2) _tile_zero(C1);                      \
    for (int kk = 0; kk < 4; ++kk) {                  \
      const long tk = 4L * (b) + kk;                  \
      _tile_loadd(2, x + tk * 1024, 64);              \
      _tile_loadd(1, w0 + 64 * tk, size_t(K));        \
      _tile_dpbssd(C0, 1, 2);                         \
      if (NN == 2) {                                  \
        _tile_loadd(6, w1 + 64 * tk, size_t(K));      \
        _tile_dpbssd(C1, 6, 2);                       \
      }                                               \
    }                                                 \
  } while (0)
  auto sums = [&](int b, const int32_t (*Tb)[16][16]) {
    const __m512 lsv = _mm512_i32gather_ps(lsIdx, lsBase + b, 4);
    for (int j = 0; j < NN; ++j) {
#pragma GCC unroll 16
      for (int n = 0; n < 16; ++n) {
        const __m512 t = _mm512_cvtepi32_ps(_mm512_load_si512(Tb[j][n]));
        const __m512 r = _mm512_set1_ps(rs[(16 * j + n) * nb + b]);
        acc[j][n] = _mm512_add_ps(acc[j][n], _mm512_mul_ps(_mm512_mul_ps(t, lsv), r));
      }
    }
  };
  if (nb > 0) ORV_BLOCK_PRODUCTS(0, 0, 4);
  for (int b = 0; b < nb; b += 2) {
    if (b + 1 < nb) ORV_BLOCK_PRODUCTS(b + 1, 3, 5);
    _tile_stored(0, T[0][0], 64);
    if (NN == 2) _tile_stored(4, T[0][NN - 1], 64);
    sums(b, T[0]);
    if (b + 1 >= nb) break;
    if (b + 2 < nb) ORV_BLOCK_PRODUCTS(b + 2, 0, 4);
    _tile_stored(3, T[1][0], 64);
    if (NN == 2) _tile_stored(5, T[1][NN - 1], 64);
    sums(b + 1, T[1]);
  }
#undef ORV_BLOCK_PRODUCTS
  for (int j = 0; j < NN; ++j) {
    __m512i r[16];
#pragma GCC unroll 16
    for (int n = 0; n < 16; ++n) r[n] = _mm512_castps_si512(acc[j][n]);
    transpose16(r);
#pragma GCC unroll 16
    for (int m = 0; m < 16; ++m) _mm512_storeu_si512(out + (16 * mi + m) * N + 16 * (ni + j), r[m]);
  }
}

}  // namespace

// Stage slot of the activation tiles (free while the products run: the VNNI rows
// that use it come after).
constexpr int32_t kSlotActTiles = 1;

void orv_gemm_amx_rows(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                       float* out, int Mfull, int N, int K) {
  const int nBlocks = N / 16, mBlocks = Mfull / 16;
  // Items take column blocks in pairs (a lone last block when their count is odd).
  const int nPairs = (nBlocks + 1) / 2;
  const long items = long(mBlocks) * nPairs;
  const long tiles = long(mBlocks) * (K / 64);
  auto* ap = static_cast<int8_t*>(stage_buf(kSlotActTiles, size_t(Mfull) * size_t(K)));
  amx_tilecfg cfg;
  std::memset(&cfg, 0, sizeof cfg);
  cfg.palette_id = 1;
  // Tiles 0, 3, 4, 5 hold sums, 1 and 6 weight rows, 2 activation codes.
  for (int t = 0; t < 7; ++t) {
    cfg.colsb[t] = 64;
    cfg.rows[t] = 16;
  }
#pragma omp parallel
  {
    // The activation rows as tiles first (64 tiles per item), then the products.
#pragma omp for schedule(static)
    for (long c = 0; c < (tiles + 63) / 64; ++c)
      orv_avx512_tile_pack(lhs, ap, K, 64 * c, 64 * c + 64 < tiles ? 64 * c + 64 : tiles);
    orv_amx_request_permission();  // per thread; the verdict was settled before
    _tile_loadconfig(&cfg);
    // Column blocks outermost, as in orv_gemm_amx_full: a thread's weight rows stay
    // in its cache while the activation tiles are read again.
#pragma omp for schedule(static)
    for (long i = 0; i < items; ++i) {
      const long mi = i % mBlocks, ni = 2 * (i / mBlocks);
      if (ni + 1 < nBlocks) {
        tileItemRows<2>(ap, lhs_scale, rhs, rhs_scale, out, mi, ni, N, K);
      } else {
        tileItemRows<1>(ap, lhs_scale, rhs, rhs_scale, out, mi, ni, N, K);
      }
    }
#pragma omp barrier
    _tile_release();
  }
}

void orv_gemm_amx_full(const int8_t* lhs, const float* lhs_scale, const int8_t* bp, const float* rhs_scale,
                       float* out, int Mfull, int N, int K) {
  const OrvTileOps* ops = orv_tile_ops();
  const bool hw = ops == orv_amx_hw_tile_ops();
  const int nBlocks = N / 16, mBlocks = Mfull / 16;
  const long items = long(mBlocks) * nBlocks;
  amx_tilecfg cfg;
  std::memset(&cfg, 0, sizeof cfg);
  cfg.palette_id = 1;
  // Tiles 0 (and 3 on the hardware path, which alternates them) hold sums, 1
  // activation codes, 2 weight tiles.
  for (int t = 0; t < (hw ? 4 : 3); ++t) {
    cfg.colsb[t] = 64;
    cfg.rows[t] = 16;
  }
#pragma omp parallel
  {
    ops->permit();  // per thread; the verdict was settled before
    ops->config(&cfg);
    // Items run column block by column block: a thread's weight tiles (K/64 KiB per
    // block) stay in its cache while the activation rows, shared by all threads, are
    // read again from the outer cache. Every output tile is computed the same way in
    // any order.
#pragma omp for schedule(static)
    for (long i = 0; i < items; ++i) {
      const long ni = i / mBlocks, mi = i % mBlocks;
      if (hw) {
        tileItemHw(lhs, lhs_scale, bp, rhs_scale, out, mi, ni, N, K);
      } else {
        tileItem(TableTiles{ops}, lhs, lhs_scale, bp, rhs_scale, out, mi, ni, N, K);
      }
    }
#pragma omp barrier
    ops->release();
  }
}
