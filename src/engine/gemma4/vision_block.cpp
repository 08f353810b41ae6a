// The encoder layer of the vision tower, in its f32 form (row by row, two passes) and its
// int8 form (ten stages over all rows), with the rotary encoding and both attention
// variants.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include "engine/gemma4/fwd.h"
#include "engine/gemma4/vision_tower.h"
#include "engine/gemma4/tower_work.h"
#include "env.h"
#include "i8mm.h"
#include "kernels.h"
#include "media/libmath.h"
#include "par.h"

namespace engine::gemma4_towers {

namespace {

std::atomic<bool> g_last_gemm{false};

// Cosines and sines of the rotary angles of one half-head at position pos.
void ropeTable(std::size_t half, std::size_t pos, float theta, float* c, float* s) {
  // The angle is pos * theta^(-2i / half), one for each pair of the half-head: with half 32 and
  // theta 100, i = 8 gives 100^-0.5 = 0.1, and position 5 turns that pair by 0.5 radians.
  const std::size_t quarter = half / 2;
  for (std::size_t i = 0; i < quarter; ++i) {
    const double inv =
        media::libmath::pow(static_cast<double>(theta), -2.0 * static_cast<double>(i) / static_cast<double>(half));
    const float angle = static_cast<float>(static_cast<double>(pos) * inv);
    c[i] = media::libmath::cosf(angle);
    s[i] = media::libmath::sinf(angle);
  }
}

// Turns pairs (i, i + quarter) by the table.
void ropeTurn(float* x, std::size_t quarter, const float* c, const float* s) {
  for (std::size_t i = 0; i < quarter; ++i) {
    const float a = x[i], b = x[i + quarter];
    x[i] = a * c[i] - b * s[i];
    x[i + quarter] = a * s[i] + b * c[i];
  }
}

// Head norms, the two-dimensional rotation of q and k and the plain norm of v, for row r.
// rope: 4 * (hd / 4) floats.
void headsRow(const VisionTower& t, const VBlock& B, std::size_t r, std::size_t nx, float* q, float* k, float* v,
              float* rope) {
  const std::size_t d = t.n_embd, hd = t.hd, half = hd / 2, quarter = half / 2;
  float* cx = rope;
  float* sx = rope + quarter;
  float* cy = rope + 2 * quarter;
  float* sy = rope + 3 * quarter;
  ropeTable(half, r % nx, t.theta, cx, sx);
  ropeTable(half, r / nx, t.theta, cy, sy);
  for (std::size_t h = 0; h < t.n_head; ++h) {
    float* qh = q + r * d + h * hd;
    float* kh = k + r * d + h * hd;
    float* vh = v + r * d + h * hd;
    // The norm comes before the turn because its weights belong to fixed components; a turn mixes
    // components in pairs, so the swapped order would give other values. v is normed but not
    // turned, as position enters through the scores alone.
    TowerOps::rmsW({qh, hd}, B.q_norm, t.eps);
    TowerOps::rmsW({kh, hd}, B.k_norm, t.eps);
    ropeTurn(qh, quarter, cx, sx);
    ropeTurn(qh + half, quarter, cy, sy);
    ropeTurn(kh, quarter, cx, sx);
    ropeTurn(kh + half, quarter, cy, sy);
    TowerOps::rmsPlain({vh, hd}, t.eps);
  }
}

// Query rows per attention tile, and per call of the score kernel.
constexpr std::size_t kAttnTileRows = 8, kVitScoreRows = 4;

// Softmax of the n scores of one query in place: the weights sc[j] / sum.
void softmaxWeights(float* sc, std::size_t n) {
  // Taking the maximum off first makes the largest exponent 0, so for finite scores exp cannot
  // overflow and the sum is at least 1. Scores 1000 and 998 become 0 and -2, then 1 and 0.135,
  // then the weights 0.881 and 0.119.
  float m = -kF32Max;
  for (std::size_t j = 0; j < n; ++j) m = std::max(m, sc[j]);
  for (std::size_t j = 0; j < n; ++j) sc[j] = sc[j] - m;
  media::libmath::expfRows(sc, sc, n);
  float sum = 0.0f;
  for (std::size_t j = 0; j < n; ++j) sum = sum + sc[j];
  for (std::size_t j = 0; j < n; ++j) sc[j] = sc[j] / sum;
}

// The weighted sums of the head's v columns (from col) for nr queries (weights w + r * n,
// out + r * ostride, hd values each): products rounded, added in key order from 0.
void weightedValues(float* w, std::size_t nr, std::size_t n, const float* v, std::size_t d, std::size_t col,
                    std::size_t hd, float* out, std::size_t ostride) {
  // The kernel is used for head widths that are multiples of 16; other widths take the plain loop
  // below. Every query gets the key range 0 to n, so no key is masked out.
  if (hd % 16 == 0) {
    int lo[kernels::kAttnMaxRows] = {}, hi[kernels::kAttnMaxRows];
    std::fill(std::begin(hi), std::end(hi), static_cast<int>(n));
    for (std::size_t r0 = 0; r0 < nr; r0 += kernels::kAttnMaxRows) {
      kernels::AttnRows a;
      a.nr = std::min(kernels::kAttnMaxRows, nr - r0), a.nq = 1, a.hd = hd;
      a.scores = w + r0 * n, a.sstride = n, a.ld = n;
      kernels::attn_values_f32(a, v + col, d, lo, hi, out + r0 * ostride, ostride);
    }
    return;
  }
  for (std::size_t r = 0; r < nr; ++r) {
    float* o = out + r * ostride;
    // out may still hold the values of an earlier row or layer, so the sums have to start from
    // zero.
    std::fill(o, o + hd, 0.0f);
    for (std::size_t j = 0; j < n; ++j) {
      const float p = w[r * n + j];
      const float* vj = v + j * d + col;
      for (std::size_t c = 0; c < hd; ++c) o[c] = o[c] + p * vj[c];
    }
  }
}

// Attention of row r over all heads into out (n_embd values); sc holds n scores. Keys in
// groups of 8 with one accumulator each, then one at a time.
void attnRow(const VisionTower& t, std::size_t r, std::size_t n, const float* q, const float* k, const float* v,
             float* out, float* sc) {
  const std::size_t d = t.n_embd, hd = t.hd;
  for (std::size_t h = 0; h < t.n_head; ++h) {
    const float* qh = q + r * d + h * hd;
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
      // Eight keys share one pass over the head's components, but each key sums its own products
      // in component order, as the single-key loop below does. With n = 20, two groups cover 16
      // keys and the loop takes the last 4.
      float acc[8] = {};
      const float* kj = k + j * d + h * hd;
      for (std::size_t c = 0; c < hd; ++c)
        for (std::size_t jj = 0; jj < 8; ++jj) {
          const float p = qh[c] * kj[jj * d + c];
          acc[jj] = acc[jj] + p;
        }
      for (std::size_t jj = 0; jj < 8; ++jj) sc[j + jj] = acc[jj];
    }
    for (; j < n; ++j) {
      const float* kj = k + j * d + h * hd;
      float s = 0.0f;
      for (std::size_t c = 0; c < hd; ++c) s = s + qh[c] * kj[c];
      sc[j] = s;
    }
    // The scores enter the softmax as plain dot products, with no division by a root of hd.
    softmaxWeights(sc, n);
    weightedValues(sc, 1, n, v, d, h * hd, hd, out + h * hd, d);
  }
}

}  // namespace

namespace detail {

void noteAttnGemm(bool gemm) { g_last_gemm.store(gemm); }

}  // namespace detail

namespace testing {
bool lastAttnWasGemm() { return g_last_gemm.load(); }
}  // namespace testing

void VisionTower::rope2dHalf(float* x, std::size_t half, std::size_t pos, float theta) {
  const std::size_t quarter = half / 2;
  std::vector<float> cs(2 * quarter);
  ropeTable(half, pos, theta, cs.data(), cs.data() + quarter);
  ropeTurn(x, quarter, cs.data(), cs.data() + quarter);
}

bool VisionTower::attnGemmEnabled() {
  const auto v = env::get("ORV_G4_ATTN_GEMM");
  if (!v) return true;
  std::string_view s = *v;
  if (s == "0") return false;
  static constexpr std::string_view kFalse = "false";
  // Equal length is settled first, so the loop cannot read past kFalse. Values such as no or off
  // are not recognised and leave the GEMM variant on.
  if (s.size() != kFalse.size()) return true;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != kFalse[i]) return true;
  return false;
}

Status VisionTower::attnRows(std::size_t n, const float* q, const float* k, const float* v, float* ao) const {
  const bool ok = detail::rowsWithScratch(n, n, [&](std::size_t s, std::size_t e, float* sc) {
    for (std::size_t r = s; r < e; ++r) attnRow(*this, r, n, q, k, v, ao + r * n_embd, sc);
  });
  if (!ok) return fail(Err::OutOfMemory);
  return {};
}

Status VisionTower::attnFullGemm(std::size_t n, const float* q, const float* k, const float* v, float* ao) const {
  const std::size_t d = n_embd;
  std::vector<float> kt;
  if (!detail::takeBuffer(kt, d * n)) return fail(Err::OutOfMemory);
  par::run(n, [&](std::size_t s, std::size_t e) {
    // Keys are transposed so that component c of all n keys lies in one run starting at c * n. The
    // ranges split the keys, and each range writes its own j positions of every run.
    for (std::size_t j = s; j < e; ++j)
      for (std::size_t c = 0; c < d; ++c) kt[c * n + j] = k[j * d + c];
  });
  const bool ok = detail::rowsWithScratch(n, kAttnTileRows * n, [&](std::size_t s, std::size_t e, float* tile) {
    for (std::size_t h = 0; h < n_head; ++h) {
      const float* kth = kt.data() + h * hd * n;
      // Tiles start at the range's own s, so their cuts depend on how the pool splits the rows. A
      // range of 14 rows gives tiles of 8 and 6, and the tile of 6 calls the score kernel with 4
      // and then 2 queries.
      for (std::size_t r0 = s; r0 < e; r0 += kAttnTileRows) {
        const std::size_t R = std::min(kAttnTileRows, e - r0);
        for (std::size_t p = 0; p < R; p += kVitScoreRows)
          orv_vit_scores_f32(q + (r0 + p) * d + h * hd, d, static_cast<int>(std::min(kVitScoreRows, R - p)), kth,
                             static_cast<int>(n), static_cast<int>(hd), 1.0f, tile + p * n);
        for (std::size_t rr = 0; rr < R; ++rr) softmaxWeights(tile + rr * n, n);
        weightedValues(tile, R, n, v, d, h * hd, hd, ao + r0 * d + h * hd, d);
      }
    }
  });
  if (!ok) return fail(Err::OutOfMemory);
  return {};
}

// Two passes are needed because the attention of one row reads k and v of all rows, so these must
// be complete before any row attends. The second pass can update X in place since attention reads
// q, k and v but not X. An out-of-memory error there can leave some rows of X updated and others
// not, so X is then no longer usable as the layer's input or output.
Status VisionTower::blockF32(const VBlock& B, std::size_t n, std::size_t nx, float* X, float* q, float* k,
                             float* v) const {
  const std::size_t d = n_embd, f = ffn, wide = std::max(d, f);
  const std::size_t rope = 4 * (hd / 4);
  // Pass 1: normed row, clamped copy and the rotary table.
  bool ok = detail::rowsWithScratch(n, 2 * d + rope, [&](std::size_t s, std::size_t e, float* buf) {
    float* hrow = buf;
    float* stage = buf + d;
    for (std::size_t r = s; r < e; ++r) {
      std::copy(X + r * d, X + r * d + d, hrow);
      rmsW({hrow, d}, B.ln1, eps);
      mv(B.q, hrow, q + r * d, stage);
      mv(B.k, hrow, k + r * d, stage);
      mv(B.v, hrow, v + r * d, stage);
      headsRow(*this, B, r, nx, q, k, v, buf + 2 * d);
    }
  });
  if (!ok) return fail(Err::OutOfMemory);
  // Pass 2: attention output, projected row, normed row, clamped copy, gate, up, scores.
  ok = detail::rowsWithScratch(n, 3 * d + wide + 2 * f + n, [&](std::size_t s, std::size_t e, float* buf) {
    float* ao = buf;
    float* o = ao + d;
    float* hrow = o + d;
    float* stage = hrow + d;
    // stage spans the wider of d and f because B.down takes f inputs where the other linears take
    // d.
    float* g = stage + wide;
    float* u = g + f;
    float* sc = u + f;
    for (std::size_t r = s; r < e; ++r) {
      float* x = X + r * d;
      attnRow(*this, r, n, q, k, v, ao, sc);
      mv(B.o, ao, o, stage);
      rmsW({o, d}, B.attn_post, eps);
      // The residual goes in before the copy below: the feed-forward half starts from x with the
      // attention result already added.
      gemma4_dense::addInto(x, o, d);
      std::copy(x, x + d, hrow);
      rmsW({hrow, d}, B.ln2, eps);
      mv(B.gate, hrow, g, stage);
      mv(B.up, hrow, u, stage);
      gemma4_dense::geluMul(g, u, f);
      mv(B.down, g, o, stage);
      rmsW({o, d}, B.ffn_post, eps);
      gemma4_dense::addInto(x, o, d);
    }
  });
  if (!ok) return fail(Err::OutOfMemory);
  return {};
}

// Works stage by stage because each mvB handles all rows at once. All seven linears of the layer
// need packs, as a missing one returns Unsupported with no switch to f32. X is first written in
// stage 6: an earlier error leaves it as it was, a later one leaves it with the attention result
// added.
Status VisionTower::blockPacked(const VBlock& B, std::size_t n, std::size_t nx, float* X, float* q, float* k,
                                float* v, float* ao, gemma4_pack::Scratch* sc) const {
  const std::size_t d = n_embd, f = ffn;
  std::vector<float> Xn, O, gb, ub;
  if (!detail::takeBuffer(Xn, n * d) || !detail::takeBuffer(O, n * d) || !detail::takeBuffer(gb, n * f) ||
      !detail::takeBuffer(ub, n * f))
    return fail(Err::OutOfMemory);
  // 1-2: normed rows and the three projections.
  std::copy(X, X + n * d, Xn.data());
  par::run(n, [&](std::size_t s, std::size_t e) { rmsRows(Xn.data() + s * d, e - s, d, B.ln1, eps); });
  if (auto s = mvB(B.q, n, sc, Xn.data(), q); !s) return s;
  if (auto s = mvB(B.k, n, sc, Xn.data(), k); !s) return s;
  if (auto s = mvB(B.v, n, sc, Xn.data(), v); !s) return s;
  // 3: head norms and rotation.
  const std::size_t rope = 4 * (hd / 4);
  if (!detail::rowsWithScratch(n, rope, [&](std::size_t s, std::size_t e, float* buf) {
        for (std::size_t r = s; r < e; ++r) headsRow(*this, B, r, nx, q, k, v, buf);
      }))
    return fail(Err::OutOfMemory);
  // 4-5: attention and its projection.
  const bool gemm = attnGemmEnabled();
  // Both variants read the same q, k and v and fill ao; the GEMM one takes an extra n * d buffer
  // for the transposed keys. The switch is looked up again for every layer.
  detail::noteAttnGemm(gemm);
  if (auto s = gemm ? attnFullGemm(n, q, k, v, ao) : attnRows(n, q, k, v, ao); !s) return s;
  if (auto s = mvB(B.o, n, sc, ao, O.data()); !s) return s;
  // 6: residual and the second norm.
  par::run(n, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r) {
      float* o = O.data() + r * d;
      float* x = X + r * d;
      rmsW({o, d}, B.attn_post, eps);
      gemma4_dense::addInto(x, o, d);
      // Xn is reused here: its first content is spent once q, k and v exist.
      std::copy(x, x + d, Xn.data() + r * d);
      rmsW({Xn.data() + r * d, d}, B.ln2, eps);
    }
  });
  // 7-9: feed-forward.
  if (auto s = mvB(B.gate, n, sc, Xn.data(), gb.data()); !s) return s;
  if (auto s = mvB(B.up, n, sc, Xn.data(), ub.data()); !s) return s;
  gemma4_dense::geluGate(gb.data(), ub.data(), n * f);
  if (auto s = mvB(B.down, n, sc, gb.data(), O.data()); !s) return s;
  // 10: residual.
  par::run(n, [&](std::size_t s, std::size_t e) {
    for (std::size_t r = s; r < e; ++r) {
      float* o = O.data() + r * d;
      rmsW({o, d}, B.ffn_post, eps);
      gemma4_dense::addInto(X + r * d, o, d);
    }
  });
  return {};
}

}  // namespace engine::gemma4_towers
