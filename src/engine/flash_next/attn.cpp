// Flash-next attention block: 24 query heads of 256 over 2 key/value heads (query
// heads 0-11 read head 0, 12-23 head 1), per-head RMS norm of queries and keys, rotary
// embedding on the first 64 values of each head (pairs i, i + 32, base 1e7), causal
// softmax attention over every position so far with scale 1/16, and a sigmoid output
// gate per query value taken from the query projection itself.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/flash_next/block.h"
#include "engine/flash_next/engine.h"
#include "engine/flash_next/matvec.h"
#include "engine/flash_next/numerics.h"
#include "engine/javamath.h"
#include "par.h"

namespace engine::flash_next {

namespace {

constexpr std::size_t kRopePairs = kRopeDims / 2;
// Key positions whose scores are summed side by side.
constexpr std::size_t kAttnLanes = 8;

// cos and sin of the 32 rotation angles at position p, each rounded to f32.
struct Rope {
  float c[kRopePairs], s[kRopePairs];
  explicit Rope(std::size_t p) {
    for (std::size_t i = 0; i < kRopePairs; ++i) {
      const double inv_freq = javamath::pow(1e7, (-2.0 * static_cast<double>(i)) * (1.0 / 64.0));
      const double theta = static_cast<double>(p) * inv_freq;
      c[i] = static_cast<float>(javamath::cos(theta));
      s[i] = static_cast<float>(javamath::sin(theta));
    }
  }
  // Rotates values i and i + 32 of one head for i < 32; values 64 to 255 stay.
  void apply(float* v) const {
    for (std::size_t i = 0; i < kRopePairs; ++i) {
      const float a = v[i], b = v[i + kRopePairs];
      v[i] = a * c[i] - b * s[i];
      v[i + kRopePairs] = a * s[i] + b * c[i];
    }
  }
};

void headNorm(float* v, const float* w) {
  const float inv = invRms(v, kHeadDim);
  for (std::size_t i = 0; i < kHeadDim; ++i) v[i] = (inv * v[i]) * w[i];
}

// Query head h of the projection qg (queries and gates) at position p over the key and
// value rows 0 .. p: softmax weights in f64 sums, the weighted values in f32, the
// sigmoid gate; into heads at h · 256. scores holds p + 1 values.
void attendHead(const float* qg, const float* kc, const float* vc, std::size_t p, std::size_t h, float* scores,
                float* heads) {
  const std::size_t g = h < kQHeads / kKvHeads ? 0 : 1;
  const float* q = qg + h * 2 * kHeadDim;
  const float* gate = q + kHeadDim;
  // Eight positions at a time: eight independent sums, each over i in order.
  std::size_t u = 0;
  for (; u + kAttnLanes <= p + 1; u += kAttnLanes) {
    const float* k0 = kc + u * kKvW + g * kHeadDim;
    double d[kAttnLanes] = {};
    for (std::size_t i = 0; i < kHeadDim; ++i) {
      const double qi = static_cast<double>(q[i]);
      for (std::size_t j = 0; j < kAttnLanes; ++j) d[j] += qi * static_cast<double>(k0[j * kKvW + i]);
    }
    for (std::size_t j = 0; j < kAttnLanes; ++j) scores[u + j] = static_cast<float>(d[j]) * 0.0625f;
  }
  for (; u <= p; ++u) {
    const float* ku = kc + u * kKvW + g * kHeadDim;
    double d = 0.0;
    for (std::size_t i = 0; i < kHeadDim; ++i) d += static_cast<double>(q[i]) * static_cast<double>(ku[i]);
    scores[u] = static_cast<float>(d) * 0.0625f;
  }
  float mx = -std::numeric_limits<float>::infinity();
  for (u = 0; u <= p; ++u)
    if (scores[u] > mx) mx = scores[u];
  double sum = 0.0;
  for (std::size_t u = 0; u <= p; ++u) {
    scores[u] = static_cast<float>(javamath::exp(static_cast<double>(scores[u] - mx)));
    sum += static_cast<double>(scores[u]);
  }
  float* o = heads + h * kHeadDim;
  std::fill(o, o + kHeadDim, 0.0f);
  for (std::size_t u = 0; u <= p; ++u) {
    const float w = static_cast<float>(static_cast<double>(scores[u]) / sum);
    const float* vu = vc + u * kKvW + g * kHeadDim;
    for (std::size_t i = 0; i < kHeadDim; ++i) o[i] = w * vu[i] + o[i];
  }
  for (std::size_t i = 0; i < kHeadDim; ++i) o[i] = sigmoidD(gate[i]) * o[i];
}

// Per-head norm and rotation of one position's queries and keys.
void normRotate(float* qg, float* k, const float* wq, const float* wk, std::size_t p) {
  const Rope rope(p);
  for (std::size_t h = 0; h < kQHeads; ++h) {
    headNorm(qg + h * 2 * kHeadDim, wq);
    rope.apply(qg + h * 2 * kHeadDim);
  }
  for (std::size_t g = 0; g < kKvHeads; ++g) {
    headNorm(k + g * kHeadDim, wk);
    rope.apply(k + g * kHeadDim);
  }
}

}  // namespace

Status Engine::attnStep(std::size_t l, std::size_t p, std::span<const float> in, std::span<float> out) {
  if (l >= kBlocks || !isAttnLayer(l) || in.size() != kHidden || out.size() != kHidden) {
    return fail(Err::BadDimensions);
  }
  std::vector<float>& kc = kv_k[l];
  std::vector<float>& vc = kv_v[l];
  if (kc.size() != p * kKvW || vc.size() != p * kKvW) return fail(Err::BadDimensions);

  std::vector<float> work, scores;
  try {
    work.resize(kQProj + 2 * kKvW + kAttnOutIn + 2 * kHeadDim);
    scores.resize(p + 1);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  float* qg = work.data();
  float* k = qg + kQProj;
  float* v = k + kKvW;
  float* heads = v + kKvW;
  float* wq = heads + kAttnOutIn;
  float* wk = wq + kHeadDim;

  QAct qa;
  qa.set(in.data(), kHidden);
  {  // the three projections in one parallel region
    std::array<RowJob, 3> jobs;
    std::size_t n = 0;
    for (const auto& [name, y] : {std::pair<const char*, std::span<float>>{"attn_q.weight", {qg, kQProj}},
                                  {"attn_k.weight", {k, kKvW}},
                                  {"attn_v.weight", {v, kKvW}}}) {
      auto j = rowJob(*m, tname(l, name), 0, in, &qa, y);
      if (!j) return fail(j.error());
      jobs[n++] = *j;
    }
    runJobs(*m, jobs);
  }
  if (auto st = deqVec(*m, tname(l, "attn_q_norm.weight"), {wq, kHeadDim}); !st) return st;
  if (auto st = deqVec(*m, tname(l, "attn_k_norm.weight"), {wk, kHeadDim}); !st) return st;

  normRotate(qg, k, wq, wk, p);

  // Room for the new row in both lists first (growing geometrically), so the two
  // appends cannot fail halfway.
  try {
    for (std::vector<float>* c : {&kc, &vc})
      if (c->capacity() < c->size() + kKvW) c->reserve(std::max(2 * c->capacity(), c->size() + kKvW));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  kc.insert(kc.end(), k, k + kKvW);
  vc.insert(vc.end(), v, v + kKvW);

  for (std::size_t h = 0; h < kQHeads; ++h) attendHead(qg, kc.data(), vc.data(), p, h, scores.data(), heads);
  return matvecDeq(*m, tname(l, "attn_output.weight"), {heads, kAttnOutIn}, out);
}


Status Engine::attnRows(std::size_t l, std::size_t p, RowBlock& b, std::size_t rows) {
  if (l >= kBlocks || !isAttnLayer(l)) return fail(Err::BadDimensions);
  std::vector<float>& kc = kv_k[l];
  std::vector<float>& vc = kv_v[l];
  if (kc.size() != p * kKvW || vc.size() != p * kKvW) return fail(Err::BadDimensions);
  float wq[kHeadDim], wk[kHeadDim];
  if (auto st = deqVec(*m, tname(l, "attn_q_norm.weight"), {wq, kHeadDim}); !st) return st;
  if (auto st = deqVec(*m, tname(l, "attn_k_norm.weight"), {wk, kHeadDim}); !st) return st;
  try {
    kc.resize((p + rows) * kKvW);
    vc.resize((p + rows) * kKvW);
  } catch (const std::bad_alloc&) {
    kc.resize(p * kKvW);
    vc.resize(p * kKvW);
    return fail(Err::OutOfMemory);
  }
  float* const knew = kc.data() + p * kKvW;
  float* const vnew = vc.data() + p * kKvW;
  b.qa.set(b.in.data(), kHidden, rows, kHidden);
  {  // the three projections in one parallel region
    std::array<BlockProduct, 3> ps;
    std::size_t n = 0;
    for (const auto& [name, y, w] : {std::tuple<const char*, float*, std::size_t>{"attn_q.weight", b.wide.data(), kQProj},
                                     {"attn_k.weight", knew, kKvW},
                                     {"attn_v.weight", vnew, kKvW}}) {
      auto j = blockJob(*m, tname(l, name), 0, b.in.data(), kHidden, b.qa, 0, rows, y, w);
      if (!j || j->in != kHidden || j->out_n != w) {
        kc.resize(p * kKvW);
        vc.resize(p * kKvW);
        return fail(j ? Err::BadDimensions : j.error());
      }
      ps[n++] = *j;
    }
    block_rows::runAll(ps);
  }
  par::run(rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) normRotate(b.wide.data() + r * kQProj, knew + r * kKvW, wq, wk, p + r);
  });
  // Row r sees the positions before it and itself, as its step would.
  std::atomic<bool> oom{false};
  par::run_coarse(rows * kQHeads, [&](std::size_t s, std::size_t e) {
    std::vector<float> scores;
    try {
      scores.resize(p + rows);
    } catch (const std::bad_alloc&) {
      oom.store(true, std::memory_order_relaxed);
      return;
    }
    for (std::size_t i = s; i < e; ++i) {
      const std::size_t r = i / kQHeads, h = i % kQHeads;
      attendHead(b.wide.data() + r * kQProj, kc.data(), vc.data(), p + r, h, scores.data(),
                 b.heads.data() + r * kAttnOutIn);
    }
  });
  if (oom.load()) return fail(Err::OutOfMemory);
  b.qa.set(b.heads.data(), kAttnOutIn, rows, kAttnOutIn);
  auto o = blockJob(*m, tname(l, "attn_output.weight"), 0, b.heads.data(), kAttnOutIn, b.qa, 0, rows, b.sub.data(),
                    kHidden);
  if (!o) return fail(o.error());
  if (o->in != kAttnOutIn || o->out_n != kHidden) return fail(Err::BadDimensions);
  block_rows::runAll(std::span<const BlockProduct>(&*o, 1));
  return {};
}

}  // namespace engine::flash_next
