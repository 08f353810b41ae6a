// The mixture of experts on the rows of a prompt block: the router on every row, each
// picked expert once on the rows that picked it, the shared expert on every row, and
// each row's outputs summed in its step's order.
#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <vector>

#include "engine/flash_next/block.h"
#include "engine/flash_next/matvec.h"
#include "engine/flash_next/moe.h"
#include "engine/javamath.h"
#include "par.h"

namespace engine::flash_next {

namespace {

// Checks that a job is the width and height the block expects.
Status moeShape(const Result<BlockProduct>& j, std::size_t in, std::size_t out_n) {
  if (!j) return fail(j.error());
  if (j->in != in || j->out_n != out_n) return fail(Err::BadDimensions);
  return {};
}

}  // namespace

Status moeRows(const Model& m, std::size_t l, RowBlock& b, std::size_t rows) {
  constexpr std::size_t K = kExpertsUsed;
  const std::size_t P = rows * K;
  b.qa.set(b.in.data(), kHidden, rows, kHidden);
  {
    auto r = blockJob(m, tname(l, "ffn_gate_inp.weight"), 0, b.in.data(), kHidden, b.qa, 0, rows, b.router.data(),
                      kExperts);
    if (auto st = moeShape(r, kHidden, kExperts); !st) return st;
    block_rows::runAll(std::span<const BlockProduct>(&*r, 1));
  }
  par::run(rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      const MoePicks pk = moeRoute(std::span<const float, kExperts>(b.router.data() + r * kExperts, kExperts));
      std::copy(pk.idx.begin(), pk.idx.end(), b.midx.begin() + static_cast<std::ptrdiff_t>(r * K));
      std::copy(pk.w.begin(), pk.w.end(), b.mw.begin() + static_cast<std::ptrdiff_t>(r * K));
    }
  });
  // The pairs (row, pick) grouped by expert, rows ascending within an expert: the group of
  // expert e at [start[e], start[e + 1]); pair i of row-major order sits at pair_at[i].
  std::array<std::uint32_t, kExperts + 1> start{};
  for (std::size_t i = 0; i < P; ++i) ++start[b.midx[i] + 1];
  for (std::size_t e = 0; e < kExperts; ++e) start[e + 1] += start[e];
  {
    std::array<std::uint32_t, kExperts> fill;
    std::copy(start.begin(), start.end() - 1, fill.begin());
    for (std::size_t i = 0; i < P; ++i) {
      const std::uint32_t at = fill[b.midx[i]]++;
      b.pair_row[at] = static_cast<std::uint32_t>(i / K);
      b.pair_at[i] = at;
    }
  }

  const std::string g_name = tname(l, "ffn_gate_exps.weight"), u_name = tname(l, "ffn_up_exps.weight"),
                    d_name = tname(l, "ffn_down_exps.weight"), gs_name = tname(l, "ffn_gate_shexp.weight"),
                    us_name = tname(l, "ffn_up_shexp.weight"), ds_name = tname(l, "ffn_down_shexp.weight");
  // The gathered inputs: q8 rows always, plain rows when a gate or up product is naive.
  b.qe.in = b.qa.in;
  b.qe.pad = b.qa.pad;
  b.qe.rows = P;
  for (std::size_t i = 0; i < P; ++i) b.qe.copyRow(b.qa, b.pair_row[i], i);
  const float* xg = b.in.data();
  {
    auto g0 = blockJob(m, g_name, 0, b.in.data(), kHidden, b.qe, 0, 0, b.eg.data(), kExpertW);
    if (auto st = moeShape(g0, kHidden, kExpertW); !st) return st;
    auto u0 = blockJob(m, u_name, 0, b.in.data(), kHidden, b.qe, 0, 0, b.eu.data(), kExpertW);
    if (auto st = moeShape(u0, kHidden, kExpertW); !st) return st;
    if (!g0->fused || !u0->fused) {
      try {
        if (b.ex.size() < P * kHidden) b.ex.resize(P * kHidden);
      } catch (const std::bad_alloc&) {
        return fail(Err::OutOfMemory);
      }
      for (std::size_t i = 0; i < P; ++i)
        std::copy_n(b.in.data() + b.pair_row[i] * kHidden, kHidden, b.ex.data() + i * kHidden);
      xg = b.ex.data();
    }
  }

  std::vector<BlockProduct> jobs;
  try {
    jobs.reserve(2 * (kExperts + 1));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  // Gate and up: each picked expert on its group, the shared expert on every row (its
  // rows after the pairs').
  for (std::size_t e = 0; e < kExperts; ++e) {
    const std::size_t s = start[e], n = start[e + 1] - s;
    if (n == 0) continue;
    for (const auto& [name, y] : {std::pair{&g_name, b.eg.data()}, {&u_name, b.eu.data()}}) {
      auto j = blockJob(m, *name, e, xg + s * kHidden, kHidden, b.qe, s, n, y + s * kExpertW, kExpertW);
      if (!j) return fail(j.error());
      jobs.push_back(*j);
    }
  }
  for (const auto& [name, y] : {std::pair{&gs_name, b.eg.data()}, {&us_name, b.eu.data()}}) {
    auto j = blockJob(m, *name, 0, b.in.data(), kHidden, b.qa, 0, rows, y + P * kExpertW, kExpertW);
    if (auto st = moeShape(j, kHidden, kExpertW); !st) return st;
    jobs.push_back(*j);
  }
  block_rows::runAll(jobs);

  // The activations (into the up rows) and their q8 forms.
  const std::size_t all = P + rows;
  par::run(all, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i)
      moeSwiglu(b.eg.data() + i * kExpertW, b.eu.data() + i * kExpertW, b.eu.data() + i * kExpertW, kExpertW);
  });
  b.qe.set(b.eu.data(), kExpertW, all, kExpertW);
  jobs.clear();
  for (std::size_t e = 0; e < kExperts; ++e) {
    const std::size_t s = start[e], n = start[e + 1] - s;
    if (n == 0) continue;
    auto j = blockJob(m, d_name, e, b.eu.data() + s * kExpertW, kExpertW, b.qe, s, n, b.ed.data() + s * kHidden,
                      kHidden);
    if (auto st = moeShape(j, kExpertW, kHidden); !st) return st;
    jobs.push_back(*j);
  }
  {
    auto j = blockJob(m, ds_name, 0, b.eu.data() + P * kExpertW, kExpertW, b.qe, P, rows, b.ed.data() + P * kHidden,
                      kHidden);
    if (auto st = moeShape(j, kExpertW, kHidden); !st) return st;
    jobs.push_back(*j);
  }
  block_rows::runAll(jobs);

  // The shared expert's gate: a dot product of the input with one stored vector.
  std::vector<float> v;
  try {
    v.resize(kHidden);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  if (auto st = deqVec(m, tname(l, "ffn_gate_inp_shexp.weight"), v); !st) return st;
  par::run(rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      float* out = b.sub.data() + r * kHidden;
      std::fill(out, out + kHidden, 0.0f);
      for (std::size_t k = 0; k < K; ++k) {
        const float w = b.mw[r * K + k];
        const float* dk = b.ed.data() + std::size_t{b.pair_at[r * K + k]} * kHidden;
        for (std::size_t i = 0; i < kHidden; ++i) out[i] = w * dk[i] + out[i];
      }
      const float* in = b.in.data() + r * kHidden;
      double s = 0.0;
      for (std::size_t i = 0; i < kHidden; ++i) s += static_cast<double>(v[i]) * static_cast<double>(in[i]);
      const float sg = static_cast<float>(1.0 / (1.0 + javamath::exp(-s)));
      const float* ds = b.ed.data() + (P + r) * kHidden;
      for (std::size_t i = 0; i < kHidden; ++i) out[i] = sg * ds[i] + out[i];
    }
  });
  return {};
}

}  // namespace engine::flash_next
