#include "engine/gemma4/gemma4_pack.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>

#include "engine/quant.h"
#include "env.h"
#include "par.h"

namespace engine::gemma4_pack {

namespace {

std::atomic<long> g_fail_at{-1};
std::atomic<long> g_fail_rows_at{-1};

// True when the test seam counting down in `at` says this call is to fail.
bool countdownHits(std::atomic<long>& at) {
  long cur = at.load(std::memory_order_relaxed);
  while (cur >= 0) {
    if (at.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) return cur == 0;
  }
  return false;
}

bool injectedFailure() { return countdownHits(g_fail_at); }

std::size_t roundUp256(std::size_t n) { return (n + BLK - 1) / BLK * BLK; }

// a * b, or nothing when the product does not fit (in elements of `unit` bytes).
bool mulFits(std::size_t a, std::size_t b, std::size_t unit, std::size_t& out) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / unit / a) return false;
  out = a * b;
  return true;
}

// Vectors of the given lengths, or OutOfMemory (nothing kept).
template <class VA, class VB>
Status allocPair(VA& a, std::size_t na, VB& b, std::size_t nb) {
  try {
    a.assign(na, typename VA::value_type{});
    b.assign(nb, typename VB::value_type{});
  } catch (const std::bad_alloc&) {
    a = {};
    b = {};
    return fail(Err::OutOfMemory);
  }
  return {};
}

// Rows 0..n-1 quantised over the pool: fill(r, buf) writes the first columns of row r
// into a worker buffer of kp floats whose remaining columns stay zero, then the block rule
// writes row r of q and s, and of ws (when given) the sums of each block's codes. False
// when a worker could not get its buffer.
template <class Fill>
bool quantRowsPooled(std::size_t n, std::size_t kp, std::int8_t* q, float* s, std::int32_t* ws, Fill&& fill) {
  std::atomic<bool> short_of_memory{false};
  const std::size_t nb = kp / BLK;
  par::run_coarse(n, [&](std::size_t rs, std::size_t re) {
    std::vector<float> buf;
    try {
      buf.assign(kp, 0.0f);
    } catch (const std::bad_alloc&) {
      short_of_memory.store(true, std::memory_order_relaxed);
      return;
    }
    for (std::size_t r = rs; r < re; ++r) {
      fill(r, buf.data());
      kernels::quant_row_q8(buf.data(), kp, q + r * kp, s + r * nb);
      if (ws != nullptr) kernels::code_block_sums(q + r * kp, nb, ws + r * nb);
    }
  });
  return !short_of_memory.load(std::memory_order_relaxed);
}

// An n x kp pack whose rows come from fill (see quantRowsPooled).
template <class Fill>
Result<PackedWeight> packPooled(std::size_t n, std::size_t kp, Fill&& fill) {
  if (injectedFailure()) return fail(Err::OutOfMemory);
  PackedWeight p;
  std::size_t nq = 0, ns = 0;
  if (!mulFits(n, kp, 1, nq) || !mulFits(n, kp / BLK, sizeof(float), ns)) return fail(Err::OutOfMemory);
  if (auto st = allocPair(p.q, nq, p.s, ns); !st) return fail(st.error());
  p.n = n;
  p.k = kp;
  if (n == 0 || kp == 0) return p;
  // The block sums spare the products a pass over every weight row per call to find them.
  if (PackedWeight::wsumEnabled()) {
    try {
      p.wsum.assign(ns, 0);
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);
    }
  }
  if (!quantRowsPooled(n, kp, p.q.data(), p.s.data(), p.wsum.empty() ? nullptr : p.wsum.data(), fill))
    return fail(Err::OutOfMemory);
  return p;
}

}  // namespace

namespace testing {
void failPackAt(long n) { g_fail_at.store(n, std::memory_order_relaxed); }
void failRowStageAt(long n) { g_fail_rows_at.store(n, std::memory_order_relaxed); }
}  // namespace testing

Result<PackedWeight> packTensor(std::span<const std::uint8_t> data, gguf::GgmlType ty, std::uint64_t base,
                                std::size_t n, std::size_t k) {
  const std::size_t row_bytes = quant::rowBytes(ty, k);
  return packPooled(n, k, [&](std::size_t r, float* buf) {
    quant::dequantRow(data.data(), ty, base + r * row_bytes, k, buf);
  });
}

Result<PackedWeight> packTensorInPlace(std::span<const std::uint8_t> data, gguf::GgmlType ty, std::uint64_t base,
                                       std::size_t n, std::size_t k, bool kquants) {
  const bool kq = kquants && (ty == gguf::GgmlType::Q4_K || ty == gguf::GgmlType::Q5_K || ty == gguf::GgmlType::Q6_K);
  if ((ty != gguf::GgmlType::Q4_0 && !kq) || k % BLK != 0 || kernels::nativeTier() < 2 ||
      (kq && !PackedWeight::qkFast(ty)))
    return packTensor(data, ty, base, n, k);
  if (injectedFailure()) return fail(Err::OutOfMemory);
  if (kq) return PackedWeight::packQk(ty, data.data() + base, n, k);
  return PackedWeight::packQ40(data.data() + base, n, k);
}

Result<PackedWeight> packRowsPadded(std::span<const float> w, std::size_t n, std::size_t k_logical) {
  const std::size_t kp = roundUp256(k_logical);
  return packPooled(n, kp, [&](std::size_t r, float* buf) {
    const float* src = w.data() + r * k_logical;
    for (std::size_t i = 0; i < k_logical; ++i) buf[i] = src[i];
  });
}

std::size_t pwBytes(const PackedWeight& p) { return p.q.size() + 4 * p.s.size() + 4 * p.wsum.size(); }

// ---- BatchAct ------------------------------------------------------------------------

Result<BatchAct> BatchAct::init(std::size_t max_rows, std::size_t max_k) {
  BatchAct b;
  const std::size_t rows = max_rows + (max_rows % 2), kp = roundUp256(max_k);
  std::size_t nq = 0, ns = 0;
  if (!mulFits(rows, kp, 1, nq) || !mulFits(rows, kp / BLK, sizeof(float), ns)) return fail(Err::OutOfMemory);
  if (auto st = allocPair(b.q, nq, b.s, ns); !st) return fail(st.error());
  return b;
}

void BatchAct::set(const float* x, std::size_t n_rows, std::size_t width) {
  const std::size_t nb = width / BLK;
  par::run_coarse(n_rows, [&](std::size_t rs, std::size_t re) {
    for (std::size_t i = rs; i < re; ++i)
      kernels::quant_row_q8(x + i * width, width, q.data() + i * width, s.data() + i * nb);
  });
  rows = n_rows;
  k = width;
}

void BatchAct::gemm(const PackedWeight& pack, float* y) const {
  // A handful of rows (decode steps of several requests) is below the GEMM's 16-row
  // tiles: each row runs the row kernel a lone step uses
  // (same bits), block of 32 weight rows by block so a block is read from memory once
  // for all the rows.
  constexpr std::size_t kRowKernelMaxRows = 8, kBlock = 32;
  if (rows > kRowKernelMaxRows) {
    kernels::gemm_i8(pack, q.data(), s.data(), rows, y);
    return;
  }
  const std::size_t nb = k / BLK;
  par::run(pack.n, [&](std::size_t rs, std::size_t re) {
    for (std::size_t b = rs; b < re; b += kBlock) {
      const std::size_t be = std::min(re, b + kBlock);
      for (std::size_t i = 0; i < rows; ++i) pack.gemv_rows(q.data() + i * k, s.data() + i * nb, y + i * pack.n, b, be);
    }
  });
}

void BatchAct::deinit() { *this = BatchAct{}; }

// ---- QuantAct ------------------------------------------------------------------------

Result<QuantAct> QuantAct::init(std::size_t max_k) {
  QuantAct a;
  const std::size_t kp = roundUp256(max_k);
  if (auto st = allocPair(a.q, kp, a.s, kp / BLK); !st) return fail(st.error());
  return a;
}

void QuantAct::set(std::span<const float> x) { kernels::quant_row_q8(x.data(), x.size(), q.data(), s.data()); }

void QuantAct::gemv(const PackedWeight& pack, float* out) const {
  if (pack.n == 0) return;
  if (par::num_threads() == 1 || pack.n < 64) {  // inline, as par::run keeps loops this short
    par::run(pack.n, [&](std::size_t rs, std::size_t re) { pack.gemv_rows(q.data(), s.data(), out, rs, re); });
    return;
  }
  // Each worker claims stretches of about an eighth of its share until none are left, so
  // that one slowed by other load on its core (or by codes a derived pack makes on the
  // way) does not hold up the rest at the product's end. A row's output does not depend
  // on the stretch it falls in.
  const std::size_t workers = par::num_threads();
  const std::size_t step = std::max<std::size_t>(16, (pack.n + 8 * workers - 1) / (8 * workers));
  std::atomic<std::size_t> next{0};
  par::run_coarse(workers, [&](std::size_t, std::size_t) {
    for (std::size_t r = next.fetch_add(step); r < pack.n; r = next.fetch_add(step))
      pack.gemv_rows(q.data(), s.data(), out, r, std::min(pack.n, r + step));
  });
}

void QuantAct::deinit() { *this = QuantAct{}; }

// ---- clamped GEMM ----------------------------------------------------------------------

Result<Scratch> Scratch::init(std::size_t max_rows, std::size_t max_kp, std::size_t max_out) {
  Scratch sc;
  const std::size_t rows = max_rows + (max_rows % 2), kp = roundUp256(max_kp);
  std::size_t nq = 0, ns = 0, ny = 0;
  if (!mulFits(rows, kp, 1, nq) || !mulFits(rows, kp / BLK, sizeof(float), ns) ||
      !mulFits(rows, max_out, sizeof(float), ny))
    return fail(Err::OutOfMemory);
  if (auto st = allocPair(sc.q, nq, sc.s, ns); !st) return fail(st.error());
  try {
    sc.y.assign(ny, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  return sc;
}

void Scratch::deinit() { *this = Scratch{}; }

namespace {

float clampIn(float v, float lo, float hi) {
  if (v != v) return hi;
  return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

Status gemmClamped(const PackedWeight& pw, const float* X, std::size_t n, std::size_t in_len, ClampArg c,
                   Scratch* scratch, float* Y) {
  if (n == 0) return {};
  const std::size_t R = n + (n % 2), K = pw.k, N = pw.n;
  Scratch own;
  if (scratch == nullptr) {
    auto made = Scratch::init(R, K, N);
    if (!made) return fail(made.error());
    own = std::move(*made);
    scratch = &own;
  }
  const bool staged = !countdownHits(g_fail_rows_at) && quantRowsPooled(R, K, scratch->q.data(), scratch->s.data(), nullptr, [&](std::size_t r, float* buf) {
    if (r >= n) {
      for (std::size_t i = 0; i < in_len; ++i) buf[i] = 0.0f;
      return;
    }
    const float* src = X + r * in_len;
    for (std::size_t i = 0; i < in_len; ++i) buf[i] = c.active ? clampIn(src[i], c.in_min, c.in_max) : src[i];
  });
  if (!staged) return fail(Err::OutOfMemory);
  kernels::gemm_i8(pw, scratch->q.data(), scratch->s.data(), R, scratch->y.data());
  const float* y = scratch->y.data();
  auto copyRows = [&](std::size_t rs, std::size_t re) {
    for (std::size_t i = rs * N; i < re * N; ++i) Y[i] = c.active ? clampIn(y[i], c.out_min, c.out_max) : y[i];
  };
  par::run_coarse(n, copyRows);
  return {};
}

bool mediaPacksEnabled() {
  if (kernels::nativeTier() < 2) return false;
  const auto v = env::get("ORV_G4_MEDIA_PACKS");
  return !(v && (*v == "0" || env::asciiIeq(*v, "false")));
}

}  // namespace engine::gemma4_pack
