// AMX-INT8 GEMM for full 16-row blocks. Compiled with AMX flags and reached only when
// i8mm_amx_usable() said yes. The kernel touches tiles only through an OrvTileOps
// table (the hardware one below, or a software one installed by tests).
// GCC 12 warns about the deliberately undefined source operands inside its own AVX-512 headers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include <omp.h>

#include "avx512/zmm_transpose.h"
#include "i8mm.h"
#include "i8mm_internal.h"

namespace {

// The 64-byte record read by the tile-configuration instruction.
struct alignas(64) amx_tilecfg {
  uint8_t palette_id;
  uint8_t start_row;
  uint8_t rsv[14];
  uint16_t colsb[16];
  uint8_t rows[16];
};
static_assert(sizeof(amx_tilecfg) == 64);

// Tiles 0 .. n - 1 of 16 rows of 64 bytes.
amx_tilecfg tileConfig(int n) {
  amx_tilecfg cfg;
  std::memset(&cfg, 0, sizeof cfg);
  cfg.palette_id = 1;
  for (int t = 0; t < n; ++t) {
    cfg.colsb[t] = 64;
    cfg.rows[t] = 16;
  }
  return cfg;
}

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

// Tile operations straight from the instructions (inlined into the kernel).
struct HwTiles {
  static void zero_c() { _tile_zero(0); }
  static void load_a(const void* base, size_t stride) { _tile_loadd(1, base, stride); }
  static void load_b(const void* base, size_t stride) { _tile_loadd(2, base, stride); }
  static void dp() { _tile_dpbssd(0, 1, 2); }
  static void store_c(void* base, size_t stride) { _tile_stored(0, base, stride); }
};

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

// Output tiles (mi, ni) for NM consecutive m-blocks mi = m0 .. m0 + NM - 1, with the
// roles swapped: the weight rows, as stored (row-major, stride K), are the 16 x 64
// operand (tile 4, loaded once for all NM blocks) and the activation rows in tile layout
// (ap) the 1024-byte one (tiles 5 and 6 in turn), so tile mi - m0 holds T[n][m]. The NM
// accumulator tiles are independent, so their products overlap. Each lane then gets
// (float(T) * lhs_scale) * rhs_scale added per block exactly as tileItem does, and the
// 16 x 16 sums are transposed before they are stored: the same bits without a tile copy
// of the weights. NI consecutive weight blocks ni0 .. ni0 + NI - 1 take their turn on each
// 256-value step, so the later ones find that step's activation tiles in the nearest
// cache; each output tile keeps its own sums in the same order.
template <int NM, int NI>
void tileGroupT(const int8_t* ap, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale, float* out,
                long m0, long ni0, int N, int K) {
  const int nb = K / 256;
  const long tilesK = K / 64;
  alignas(64) float acc[NI][NM][16][16];
  alignas(64) int32_t T[NM][16][16];
  for (int j = 0; j < NI; ++j)
    for (int i = 0; i < NM; ++i)
      for (int n = 0; n < 16; ++n) _mm512_store_ps(acc[j][i][n], _mm512_setzero_ps());
  const __m512i lidx = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                          _mm512_set1_epi32(nb));
  for (int b = 0; b < nb; ++b) {
    __m512 lsv[NM];
#pragma GCC unroll 4
    for (int i = 0; i < NM; ++i) lsv[i] = _mm512_i32gather_ps(lidx, lhs_scale + (16 * (m0 + i)) * nb + b, 4);
    for (int j = 0; j < NI; ++j) {
      const long ni = ni0 + j;
      const int8_t* wrow = rhs + (16 * ni) * long(K);
      // One weight block per item: its rows are read once, mostly from memory, so ask
      // for the block after next now. Paired blocks leave this to the hardware, which
      // keeps ahead of their two row streams better than a burst of requests does.
      if constexpr (NI == 1)
        if (b + 2 < nb)
          for (int n = 0; n < 16; ++n)
            for (int c = 0; c < 4; ++c)
              _mm_prefetch(reinterpret_cast<const char*>(wrow + n * long(K) + 256L * (b + 2) + 64 * c), _MM_HINT_T0);
      _tile_zero(0);
      if constexpr (NM > 1) _tile_zero(1);
      if constexpr (NM > 2) _tile_zero(2);
      if constexpr (NM > 3) _tile_zero(3);
      for (int kk = 0; kk < 4; ++kk) {
        const long tk = 4L * b + kk;
        const int8_t* a = ap + (m0 * tilesK + tk) * 1024;
        _tile_loadd(4, wrow + 64 * tk, size_t(K));
        _tile_loadd(5, a, 64);
        _tile_dpbssd(0, 4, 5);
        if constexpr (NM > 1) {
          _tile_loadd(6, a + tilesK * 1024, 64);
          _tile_dpbssd(1, 4, 6);
        }
        if constexpr (NM > 2) {
          _tile_loadd(5, a + 2 * tilesK * 1024, 64);
          _tile_dpbssd(2, 4, 5);
        }
        if constexpr (NM > 3) {
          _tile_loadd(6, a + 3 * tilesK * 1024, 64);
          _tile_dpbssd(3, 4, 6);
        }
      }
      _tile_stored(0, T[0], 64);
      if constexpr (NM > 1) _tile_stored(1, T[1], 64);
      if constexpr (NM > 2) _tile_stored(2, T[2], 64);
      if constexpr (NM > 3) _tile_stored(3, T[3], 64);
      for (int n = 0; n < 16; ++n) {
        const __m512 rs = _mm512_set1_ps(rhs_scale[(16 * ni + n) * nb + b]);
#pragma GCC unroll 4
        for (int i = 0; i < NM; ++i) {
          const __m512 t = _mm512_cvtepi32_ps(_mm512_load_si512(T[i][n]));
          const __m512 add = _mm512_mul_ps(_mm512_mul_ps(t, lsv[i]), rs);
          _mm512_store_ps(acc[j][i][n], _mm512_add_ps(_mm512_load_ps(acc[j][i][n]), add));
        }
      }
    }
  }
  for (int j = 0; j < NI; ++j)
    for (int i = 0; i < NM; ++i) {
      __m512 r[16];
      for (int n = 0; n < 16; ++n) r[n] = _mm512_load_ps(acc[j][i][n]);
      transpose16(r);
      for (int m = 0; m < 16; ++m) _mm512_storeu_ps(out + (16 * (m0 + i) + m) * N + 16 * (ni0 + j), r[m]);
    }
}

template <int NI>
void tileGroupN(int nm, const int8_t* ap, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                float* out, long m0, long ni0, int N, int K) {
  switch (nm) {
    case 1: tileGroupT<1, NI>(ap, lhs_scale, rhs, rhs_scale, out, m0, ni0, N, K); break;
    case 2: tileGroupT<2, NI>(ap, lhs_scale, rhs, rhs_scale, out, m0, ni0, N, K); break;
    case 3: tileGroupT<3, NI>(ap, lhs_scale, rhs, rhs_scale, out, m0, ni0, N, K); break;
    default: tileGroupT<4, NI>(ap, lhs_scale, rhs, rhs_scale, out, m0, ni0, N, K); break;
  }
}

}  // namespace

int orv_gemm_amx_rowmajor_ok(void) { return orv_tile_ops() == orv_amx_hw_tile_ops() ? 1 : 0; }

namespace {

// Items are a 16-row block of weights with up to four 16-row blocks of activations.
constexpr int kGroup = 4;
// Where the activation rows make one group (up to 64 rows), an item is a pair of
// weight blocks: the second block multiplies the activation tiles of each 256-value
// step while they are still in the first-level cache.
constexpr int kPair = 2;

long itemCount(int Mfull, int N) {
  if (Mfull / 16 <= kGroup) return (N / 16 + kPair - 1) / kPair;
  return long((Mfull / 16 + kGroup - 1) / kGroup) * (N / 16);
}

// Activation groups per chunk: about half a megabyte of activation rows, which stays in the
// second-level cache while the weight blocks pass over it. Items run chunk by chunk,
// inside a chunk column block by column block (a thread's consecutive items share a
// weight block, which stays in its first-level cache), so a long prompt does not read
// all its activation rows again for every column block. Every output tile is computed
// the same way in any order.
long chunkGroups(int K) {
  const long g = K > 0 ? (1L << 19) / (16L * kGroup * K) : 0;
  return g > 0 ? g : 1;
}

// Items [i0, i1) on the calling thread, its tiles configured already.
void runItems(const int8_t* ap, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale, float* out,
                   int Mfull, int N, int K, long i0, long i1) {
  const int mBlocks = Mfull / 16, mGroups = (mBlocks + kGroup - 1) / kGroup;
  if (mGroups == 1) {
    const long nBlocks = N / 16;
    for (long i = i0; i < i1; ++i) {
      const long ni = i * kPair;
      if (ni + kPair <= nBlocks)
        tileGroupN<kPair>(mBlocks, ap, lhs_scale, rhs, rhs_scale, out, 0, ni, N, K);
      else
        tileGroupN<1>(mBlocks, ap, lhs_scale, rhs, rhs_scale, out, 0, ni, N, K);
    }
    return;
  }
  const long cg = chunkGroups(K), perChunk = cg * (N / 16);
  for (long i = i0; i < i1; ++i) {
    const long c = i / perChunk, r = i % perChunk, g0 = c * cg;
    const long gc = mGroups - g0 < cg ? mGroups - g0 : cg;
    const long ni = r / gc, m0 = (g0 + r % gc) * kGroup;
    tileGroupN<1>(int(mBlocks - m0 < kGroup ? mBlocks - m0 : kGroup), ap, lhs_scale, rhs, rhs_scale, out, m0, ni, N,
                  K);
  }
}

}  // namespace

void orv_gemm_amx_full_rowmajor(const int8_t* ap, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                                float* out, int Mfull, int N, int K) {
  const long items = itemCount(Mfull, N);
  const amx_tilecfg cfg = tileConfig(7);
  const OrvTileOps* ops = orv_amx_hw_tile_ops();
#pragma omp parallel
  {
    ops->permit();
    _tile_loadconfig(&cfg);
    // As in orv_gemm_amx_full: a thread's items share weight rows, which stay in its cache.
    const int nt = omp_get_num_threads(), me = omp_get_thread_num();
    const long per = (items + nt - 1) / nt, i0 = per * me < items ? per * me : items;
    runItems(ap, lhs_scale, rhs, rhs_scale, out, Mfull, N, K, i0, i0 + per < items ? i0 + per : items);
#pragma omp barrier
    _tile_release();
  }
}

long i8mm_amx_rowmajor_items(int32_t Mfull, int32_t N) { return itemCount(Mfull, N); }

void i8mm_amx_rowmajor_run(const int8_t* ap, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                           float* out, int32_t Mfull, int32_t N, int32_t K, long i0, long i1) {
  if (i0 >= i1) return;
  const amx_tilecfg cfg = tileConfig(7);
  // The tile permission belongs to the process: one request (a system call), not one per run.
  static std::atomic<bool> permitted{false};
  if (!permitted.load(std::memory_order_acquire)) {
    orv_amx_hw_tile_ops()->permit();
    permitted.store(true, std::memory_order_release);
  }
  _tile_loadconfig(&cfg);
  runItems(ap, lhs_scale, rhs, rhs_scale, out, Mfull, N, K, i0, i1);
  _tile_release();
}

void orv_gemm_amx_full(const int8_t* lhs, const float* lhs_scale, const int8_t* bp, const float* rhs_scale,
                       float* out, int Mfull, int N, int K) {
  const OrvTileOps* ops = orv_tile_ops();
  const bool hw = ops == orv_amx_hw_tile_ops();
  const int nBlocks = N / 16, mBlocks = Mfull / 16;
  const long items = long(mBlocks) * nBlocks;
  const amx_tilecfg cfg = tileConfig(3);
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
        tileItem(HwTiles{}, lhs, lhs_scale, bp, rhs_scale, out, mi, ni, N, K);
      } else {
        tileItem(TableTiles{ops}, lhs, lhs_scale, bp, rhs_scale, out, mi, ni, N, K);
      }
    }
#pragma omp barrier
    ops->release();
  }
}
