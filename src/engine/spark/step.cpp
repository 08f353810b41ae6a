// The spark sequence state and the forward pass of one token.
#include <cmath>
#include <limits>
#include <new>

#include "engine/quant.h"
#include "engine/spark/engine.h"
#include "kernels.h"
#include "par.h"

namespace engine::spark {

namespace {

// a * b * c elements, or nothing when the count overflows.
bool countOf(std::size_t a, std::size_t b, std::size_t c, std::size_t& out) {
  // Both products are checked, then the byte size, so that a float array of this count can be
  // asked for. On false, out may hold a wrapped value.
  std::size_t ab = 0;
  return !__builtin_mul_overflow(a, b, &ab) && !__builtin_mul_overflow(ab, c, &out) &&
         out <= std::numeric_limits<std::size_t>::max() / sizeof(float);
}

}  // namespace

// The engine keeps a pointer to m, so the model must outlive it and stay at its address.
Result<Engine> Engine::initCtx(const Model& m, std::size_t max_ctx) {
  const Dims& d = m.d;
  std::size_t kv = 0, sc = 0;
  if (!countOf(d.layers, max_ctx, d.kv_w, kv) || !countOf(d.heads, max_ctx, 1, sc)) return fail(Err::OutOfMemory);
  Engine e;
  e.m = &m;
  e.max_ctx = max_ctx;
  try {
    // Not cleared: positions at or above n_past are never read.
    for (FloatArray* a : {&e.kv_k, &e.kv_v}) {
      a->p = std::make_unique_for_overwrite<float[]>(kv);
      a->n = kv;
    }
    // One block for all the buffers of a step; its score part has max_ctx floats per query head,
    // the spacing ropeAppendAttend uses.
    e.scratch.assign(3 * d.dim + d.qkv_w + d.q_w + 2 * d.ffn + sc, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  return e;
}

void Engine::deinit() {
  kv_k = FloatArray{};
  kv_v = FloatArray{};
  scratch = {};
  n_past = 0;
}

// v is one qkv row: query heads, key heads, value heads. Queries and keys are rotated in place,
// values are not; then keys and values go into the cache at pos. The queries stay in v for the
// attention.
void Engine::ropeAppendOne(std::size_t l, std::size_t pos, float* v) {
  const Dims& d = m->d;
  const std::size_t half = nRot(l);
  const float* table = isFullAttnLayer(l) ? m->rope_full.data() : m->rope_swa.data();
  float cs[128], sn[128];
  for (std::size_t i = 0; i < half; ++i) {
    const float ang = static_cast<float>(pos) * table[i];
    cs[i] = std::cos(ang);
    sn[i] = std::sin(ang);
  }
  // The query heads, then the key heads that follow them.
  for (std::size_t h = 0; h < d.heads + d.kv_heads; ++h) {
    float* hv = v + h * kHead;
    // Element i pairs with i + half, not with its neighbour, and turns by pos * table[i]. Both are
    // read before either is written.
    for (std::size_t i = 0; i < half; ++i) {
      const float a = hv[i], b = hv[i + half];
      hv[i] = a * cs[i] - b * sn[i];
      hv[i + half] = a * sn[i] + b * cs[i];
    }
  }
  std::copy(v + d.q_w, v + d.q_w + d.kv_w, keys(l, pos));
  std::copy(v + d.q_w + d.kv_w, v + d.q_w + 2 * d.kv_w, values(l, pos));
}

void Engine::attendHead(std::size_t l, std::size_t pos, const float* q, std::size_t h, float* out,
                        float* sc) const {
  // With one row and one head the strides are only ever multiplied by 0, so 0 will do.
  attendRows(l, pos, 1, q, 0, h, 1, out, 0, sc, 0, 0);
}

// Attention of nr consecutive rows for the query heads h0 .. h0 + nh - 1, which must share one KV
// head. Keys and values up to pos + nr - 1 must already be in the cache, and nr may not exceed
// kAttnMaxRows. q and out point at head 0 of the first row, but scores at the lane of head h0;
// each lane needs room for all len key rows.
void Engine::attendRows(std::size_t l, std::size_t pos, std::size_t nr, const float* q, std::size_t qstride,
                        std::size_t h0, std::size_t nh, float* out, std::size_t ostride, float* scores,
                        std::size_t sstride, std::size_t ld) const {
  const Dims& d = m->d;
  // A windowed layer sees kWindow positions including p itself. The comparison keeps the unsigned
  // subtraction from wrapping near the start.
  auto startOf = [&](std::size_t p) { return !isFullAttnLayer(l) && p >= kWindow - 1 ? p - (kWindow - 1) : 0; };
  // Key rows u0 .. pos + nr - 1 serve all rows; row r uses [lo[r], hi[r]) of them.
  const std::size_t u0 = startOf(pos), len = pos + nr - u0;
  // With a window of 4, pos 10 and two rows, u0 is 7 and len is 5: row 0 uses [0, 4), positions 7
  // to 10, and row 1 uses [1, 5), positions 8 to 11.
  int lo[kernels::kAttnMaxRows], hi[kernels::kAttnMaxRows];
  for (std::size_t r = 0; r < nr; ++r) {
    lo[r] = static_cast<int>(startOf(pos + r) - u0);
    hi[r] = static_cast<int>(pos + r + 1 - u0);
  }
  // With 8 query heads and 2 KV heads, heads 0 to 3 read KV head 0 and heads 4 to 7 read KV head
  // 1.
  const std::size_t kvh = h0 / (d.heads / d.kv_heads);
  const float* k0 = keys(l, u0) + kvh * kHead;
  const float* v0 = values(l, u0) + kvh * kHead;
  const kernels::AttnRows a{nr, nh, kHead, q + h0 * kHead, qstride, scores, sstride, ld};
  const bool native = kernels::nativeTier() > 0;
  if (native) {
    // The kernel is given no lo or hi. Scores outside a row's range do no harm, because the
    // softmax and the value sum below keep to [lo, hi).
    kernels::attn_scores_f32(a, k0, d.kv_w, len, 0.0625f);
  } else {
    for (std::size_t r = 0; r < nr; ++r)
      for (std::size_t i = 0; i < nh; ++i)
        for (int u = lo[r]; u < hi[r]; ++u)
          scores[r * sstride + i * ld + u] =
              quant::dot(a.q + r * qstride + i * kHead, k0 + u * d.kv_w, kHead) * 0.0625f;
  }
  // Softmax weights in place: max, exp and sum in f64, then each weight as f32.
  float* rows[kernels::kAttnMaxRows * kMaxHeads];
  int lens[kernels::kAttnMaxRows * kMaxHeads];
  for (std::size_t r = 0; r < nr; ++r)
    for (std::size_t i = 0; i < nh; ++i) {
      // Each softmax starts at the row's own lo and spans only its range, so later rows of the
      // block get no weight and attention stays causal.
      rows[r * nh + i] = scores + r * sstride + i * ld + lo[r];
      lens[r * nh + i] = hi[r] - lo[r];
    }
  kernels::attn_softmax_rows_libm(rows, nr * nh, lens);
  if (native) {
    kernels::attn_values_f32(a, v0, d.kv_w, lo, hi, out + h0 * kHead, ostride);
    return;
  }
  for (std::size_t r = 0; r < nr; ++r)
    for (std::size_t i = 0; i < nh; ++i) {
      float* oh = out + r * ostride + (h0 + i) * kHead;
      const float* sc = scores + r * sstride + i * ld;
      for (std::size_t c = 0; c < kHead; ++c) oh[c] = 0.0f;
      for (int u = lo[r]; u < hi[r]; ++u) {
        const float w = sc[u];
        const float* vv = v0 + u * d.kv_w;
        for (std::size_t c = 0; c < kHead; ++c) oh[c] += w * vv[c];
      }
    }
}

void Engine::ropeAppendAttend(std::size_t l, std::size_t pos, float* q, float* out, float* sc) {
  // This must finish before the loop: every head also attends to pos itself.
  ropeAppendOne(l, pos, q);
  // Items are parts of the query heads of one KV head (each part reads the key and value
  // rows once), split finely enough that every worker gets one where the KV heads are
  // fewer than the workers.
  const std::size_t group = m->d.heads / m->d.kv_heads;
  // With 8 query heads, 2 KV heads and 6 threads, the first loop stops at 3 parts and the second
  // moves on to 4, which divides the group of 4: 8 items of one head. As parts divides group, no
  // item spans two KV heads.
  std::size_t parts = 1;
  while (parts < group && m->d.kv_heads * parts < par::num_threads()) ++parts;
  while (group % parts != 0) ++parts;
  const std::size_t nh = group / parts;
  par::run_coarse(m->d.kv_heads * parts, [&](std::size_t s, std::size_t e) {
    for (std::size_t t = s; t < e; ++t)
      attendRows(l, pos, 1, q, 0, t * nh, nh, out, 0, sc + t * nh * max_ctx, 0, max_ctx);
  });
}

// One sigmoid factor per query head, computed in f64 from the gate product of the normed attention
// input.
Status Engine::headGateScales(std::size_t l, const float* xn_in, float* s) const {
  float g[kMaxHeads];
  if (auto st = matvecDeq(*m, m->lt[l].attn_gate, xn_in, g); !st) return st;
  for (std::size_t h = 0; h < m->d.heads; ++h)
    s[h] = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(g[h]))));
  return {};
}

Status Engine::headGate(std::size_t l, const float* xn_in, float* att_io) const {
  float s[kMaxHeads];
  if (auto st = headGateScales(l, xn_in, s); !st) return st;
  for (std::size_t h = 0; h < m->d.heads; ++h) {
    float* a = att_io + h * kHead;
    for (std::size_t i = 0; i < kHead; ++i) a[i] *= s[h];
  }
  return {};
}

// Without packs the weights are decoded into t(), so the pointer holds only until the next such
// call; callers use it at once.
Result<const float*> Engine::normWeights(const std::vector<float>* packed, const gguf::TensorEntry* raw) {
  if (packed) return packed->data();
  if (!raw) return fail(Err::MissingTensor);
  quant::dequantRow(m->bytes(), raw->ty, m->absOf(*raw), m->d.dim, t());
  return t();
}

// Takes the normed input in xn() and leaves GELU(gate) * up in gate(), the input of the down
// product.
Status Engine::ffnGateUp(std::size_t l) {
  const Dims& d = m->d;
  const LayerTensors& lt = m->lt[l];
  const LayerPacks* lp = m->packs ? &m->packs->layer[l] : nullptr;
  if (lp && !m->force_int8_decode && lp->gate_il && lp->up_il) {
    // Both in decode forms: one q8 copy of xn serves both products.
    Q8Act a;
    quant::quantQ8(xn(), d.dim, a.q, a.s, a.sum);
    gemvIlQ2Gelu(*lp->gate_il, gate(), *lp->up_il, up(), a.q, a.s, a.sum);
    return {};
  }
  if (lp && (m->force_int8_decode || (!lp->gate_il && !lp->up_il))) {
    Q8Act a;
    kernels::quant_row_q8(xn(), d.dim, a.q, a.s);
    gemvPackedQ(lp->gate, a.q, a.s, gate());
    gemvPackedQ(lp->up, a.q, a.s, up());
    geluMulPar(gate(), up(), d.ffn);
    return {};
  }
  // No packs, or exactly one decode form: each product on its own route.
  if (auto st = matvecIl(*m, lp && lp->gate_il ? &*lp->gate_il : nullptr, lp ? &lp->gate : nullptr, lt.ffn_gate,
                         xn(), gate());
      !st)
    return st;
  if (auto st = matvecIl(*m, lp && lp->up_il ? &*lp->up_il : nullptr, lp ? &lp->up : nullptr, lt.ffn_up, xn(), up());
      !st)
    return st;
  geluMulPar(gate(), up(), d.ffn);
  return {};
}

// Runs one token at position n_past. n_past moves only after the last layer, so an error in a
// layer leaves it as it was and a repeated step writes the same cache row again. An error in
// lmHead comes after the move.
Status Engine::stepInner(std::uint32_t token, float* logits) {
  const Dims& d = m->d;
  const std::size_t pos = n_past;
  if (auto st = m->embedRow(token, x()); !st) return st;
  for (std::size_t l = 0; l < d.layers; ++l) {
    const LayerTensors& lt = m->lt[l];
    const LayerPacks* lp = m->packs ? &m->packs->layer[l] : nullptr;
    auto il = [](const std::optional<IlPack>& p) { return p ? &*p : nullptr; };

    auto wa = normWeights(lp ? &lp->attn_norm_w : nullptr, lt.attn_norm);
    if (!wa) return fail(wa.error());
    rmsNormInto(xn(), x(), *wa, d.dim);
    if (auto st = matvecIl(*m, lp ? il(lp->qkv_il) : nullptr, lp ? &lp->qkv : nullptr, lt.attn_qkv, xn(), qkv()); !st)
      return st;
    ropeAppendAttend(l, pos, qkv(), att(), scores());
    // Must run before the output product, which reuses xn() as its destination and so destroys the
    // gate's input.
    if (auto st = headGate(l, xn(), att()); !st) return st;
    if (auto st = matvecIl(*m, lp ? il(lp->o_il) : nullptr, lp ? &lp->o : nullptr, lt.attn_output, att(), xn()); !st)
      return st;
    for (std::size_t i = 0; i < d.dim; ++i) x()[i] += xn()[i];

    auto wf = normWeights(lp ? &lp->ffn_norm_w : nullptr, lt.ffn_norm);
    if (!wf) return fail(wf.error());
    rmsNormInto(xn(), x(), *wf, d.dim);
    if (auto st = ffnGateUp(l); !st) return st;
    if (auto st = matvecIl(*m, lp ? il(lp->down_il) : nullptr, lp ? &lp->down : nullptr, lt.ffn_down, gate(), xn());
        !st)
      return st;
    for (std::size_t i = 0; i < d.dim; ++i) x()[i] += xn()[i];
  }
  n_past = pos + 1;
  if (logits) return lmHead(x(), logits);
  return {};
}

// Overwrites xn(). Without packs the product uses the embedding tensor as its weights.
Status Engine::lmHead(const float* hidden, float* logits) {
  auto w = normWeights(m->packs ? &m->packs->out_norm_w : nullptr, m->out_norm);
  if (!w) return fail(w.error());
  rmsNormInto(xn(), hidden, *w, m->d.dim);
  const Packs* p = m->packs.get();
  return matvecIl(*m, p && p->lm_il ? &*p->lm_il : nullptr, p ? &p->lm : nullptr, m->embd, xn(), logits);
}

}  // namespace engine::spark
