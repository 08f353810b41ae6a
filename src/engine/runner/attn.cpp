// Full-attention layer of a hybrid model for one token: projections with an
// optional output gate, per-head norms, partial multi-axis rotary embedding, the
// KV write and grouped-query attention over every cached position.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/dense.h"
#include "engine/javamath.h"
#include "engine/quant.h"
#include "engine/runner/runner.h"
#include "engine/runner/internal.h"
#include "engine/runner/step.h"
#include "env.h"
#include "i8mm.h"
#include "i8mm_internal.h"
#include "par.h"

namespace engine::runner {

bool fastAttnEnabled() {
  static env::Cached<bool> fa_cache{[] {
    auto v = env::get("ORV_FAST_ATTN");
    if (!v) return false;
    if (*v == "0") return false;
    if (v->size() == 5) {
      bool is_false = true;
      const char* w = "false";
      for (std::size_t i = 0; i < 5; ++i) {
        char c = (*v)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != w[i]) is_false = false;
      }
      if (is_false) return false;
    }
    return true;
  }};
  return fa_cache.get();
}

void HybridModel::headRms(float* v, std::size_t n_heads, const float* w) const {
  for (std::size_t h = 0; h < n_heads; ++h) {
    float* x = v + h * hd;
    const float inv = rmsInv(x, hd, eps);
    for (std::size_t i = 0; i < hd; ++i) x[i] = (inv * x[i]) * w[i];
  }
}

void HybridModel::ropePartial3d(float* v, std::size_t n_heads, std::int32_t pt, std::int32_t ph,
                                std::int32_t pw) const {
  if (rope_dim < 2) return;
  const std::size_t half = rope_dim / 2;
  std::int64_t s0 = static_cast<std::int64_t>(half), s1 = 0;
  // An empty section list counts as none (one position component for all pairs).
  if (rope_sec && !rope_sec->empty()) {
    s0 = (*rope_sec)[0];
    s1 = rope_sec->size() < 2 ? 0 : (*rope_sec)[1];
  }
  float* cs = threadFloats(ThreadSlot::rope_cos, half);
  float* sn = threadFloats(ThreadSlot::rope_sin, half);
  for (std::size_t j = 0; j < half; ++j) {
    const std::int64_t jj = static_cast<std::int64_t>(j);
    const std::int32_t p = jj < s0 ? pt : (jj < s0 + s1 ? ph : pw);
    const float angle_f = static_cast<float>(p) * rope_inv_f[j];
    const double angle = static_cast<double>(angle_f);
    cs[j] = static_cast<float>(javamath::cos(angle));
    sn[j] = static_cast<float>(javamath::sin(angle));
  }
  rotateHalfHeads(v, n_heads, hd, half, cs, sn);
}

void HybridModel::attnHeadInto(const float* q, const KvCache& kvc, std::size_t layer, std::size_t h,
                               std::size_t len, float* out, float* scores, float* krow, float* vrow) const {
  const std::size_t group = heads / kv;
  const std::size_t kvh = h / group;
  const std::size_t kv_off = kvh * hd;
  const std::size_t kv_dim = kvc.kv_dim;
  const float* qh = q + h * hd;
  float* oh = out + h * hd;
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
  // The native row kernels serve fp16 and q8 rows when the model carries native
  // packs, ORV_FAST_ATTN is on and heads are whole blocks of 32; the in-order
  // loops are the portable form (and the only one for q4 rows).
  const bool fast = native.on && hd % 32 == 0 && fastAttnEnabled();
  const std::uint16_t *f16k = nullptr, *f16v = nullptr;
  if (kvc.kind == KvKind::fp16) {
    auto l16 = kvc.f16Layer(layer);
    f16k = l16->k.data();
    f16v = l16->v.data();
  }
  const bool f16 = f16k != nullptr;
  std::optional<kv_cache::Q8Layer> q8;
  if (fast && kvc.kind == KvKind::q8) q8 = kvc.q8Layer(layer);
  const std::size_t nblk = kvc.nblk;
  const std::int32_t blk0 = static_cast<std::int32_t>(kv_off / 32), n = static_cast<std::int32_t>(hd);

  // fp16 rows without the fast kernels: the in-order loops, run by the row kernels
  // that keep their order (several positions' sums at once; the value update across
  // the head's dimensions), with exact widening.
  const bool rows16 = f16 && !fast;
  if (rows16) {
    orv_attn_scores_f16(&qh, 1, f16k + kv_off, kv_dim, static_cast<int>(len), n, scale, &scores);
  } else {
    for (std::size_t t = 0; t < len; ++t) {
      float acc = 0.0f;
      if (f16) {
        acc = orv_attn_dot_f16(qh, f16k + t * kv_dim + kv_off, n);
      } else if (q8) {
        acc = orv_attn_dot_q8(qh, q8->k_codes.data() + t * kv_dim + kv_off, q8->k_scales.data() + t * nblk,
                              q8->k_mins.data() + t * nblk, blk0, n);
      } else {
        kvc.read(true, layer, t, kv_off, hd, krow);
        for (std::size_t j = 0; j < hd; ++j) acc = acc + krow[j] * qh[j];
      }
      scores[t] = acc * scale;
    }
  }
  softmaxWeights(scores, len);
  if (rows16) {
    const float* w = scores;
    orv_attn_values_f16(&oh, 1, f16v + kv_off, kv_dim, static_cast<int>(len), n, &w);
    return;
  }
  for (std::size_t j = 0; j < hd; ++j) oh[j] = 0.0f;
  for (std::size_t t = 0; t < len; ++t) {
    const float w = scores[t];
    if (f16) {
      orv_attn_axpy_f16(oh, f16v + t * kv_dim + kv_off, w, n);
    } else if (q8) {
      orv_attn_axpy_q8(oh, q8->v_codes.data() + t * kv_dim + kv_off, q8->v_scales.data() + t * nblk,
                       q8->v_mins.data() + t * nblk, blk0, w, n);
    } else {
      kvc.read(false, layer, t, kv_off, hd, vrow);
      for (std::size_t j = 0; j < hd; ++j) oh[j] = w * vrow[j] + oh[j];
    }
  }
}

void softmaxWeights(float* scores, std::size_t len) {
  const int n = static_cast<int>(len);
  orv_attn_softmax_rows(&scores, 1, &n);
}

bool attnRowsShareF16(const HybridModel& m, const KvCache& kvc) {
  return kvc.kind == KvKind::fp16 && !(m.native.on && m.hd % 32 == 0 && fastAttnEnabled());
}

void attnGroupRowsF16(const HybridModel& m, const KvCache& kvc, std::size_t layer, std::size_t g,
                      std::span<const float* const> qrows, std::span<const std::size_t> lens,
                      std::span<float* const> outs) {
  const std::size_t hd = m.hd, group = m.heads / m.kv, kv_dim = kvc.kv_dim, nrows = qrows.size();
  const auto l16 = kvc.f16Layer(layer);
  const std::uint16_t* kb = l16->k.data() + g * hd;
  const std::uint16_t* vb = l16->v.data() + g * hd;
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
  std::size_t longest = 0;
  for (std::size_t len : lens) longest = std::max(longest, len);
  // Scores of every query (row r, head g * group + i) in one buffer each.
  float* all = threadFloats(ThreadSlot::scores, nrows * group * longest);
  // Every key and value row is read once for all the queries that reach it.
  const float* qs[kAttnMaxRowQueries];
  float* ss[kAttnMaxRowQueries];
  float* os[kAttnMaxRowQueries];
  int ls[kAttnMaxRowQueries];
  std::size_t nq = 0;
  auto flush = [&] {
    if (nq == 0) return;
    const int n = static_cast<int>(nq);
    orv_attn_scores_f16_rows(qs, n, kb, kv_dim, ls, static_cast<int>(hd), scale, ss);
    orv_attn_softmax_rows(ss, n, ls);
    orv_attn_values_f16_rows(os, n, vb, kv_dim, ls, static_cast<int>(hd), ss);
    nq = 0;
  };
  for (std::size_t r = 0; r < nrows; ++r)
    for (std::size_t i = 0; i < group; ++i) {
      qs[nq] = qrows[r] + (g * group + i) * hd;
      ss[nq] = all + (r * group + i) * longest;
      os[nq] = outs[r] + (g * group + i) * hd;
      ls[nq] = static_cast<int>(lens[r]);
      if (++nq == static_cast<std::size_t>(kAttnMaxRowQueries)) flush();
    }
  flush();
}

void HybridModel::attention(const float* q, const KvCache& kvc, std::size_t layer, std::size_t len,
                            float* out) const {
  par::team([&](par::Team& tm) { attentionHeads(*this, tm, q, kvc, layer, len, out, nullptr); });
}

void gateOutputs(const float* gate, float* out, std::size_t i0, std::size_t i1) {
  constexpr std::size_t kChunk = 64;
  double ex[kChunk];
  for (std::size_t c = i0; c < i1; c += kChunk) {
    const std::size_t n = std::min(kChunk, i1 - c);
    for (std::size_t k = 0; k < n; ++k) ex[k] = -static_cast<double>(gate[c + k]);
    orv_exp_fdlibm(ex, ex, n);
    for (std::size_t k = 0; k < n; ++k) out[c + k] = static_cast<float>(1.0 / (1.0 + ex[k])) * out[c + k];
  }
}

void attnHeadsF16(const HybridModel& m, const KvCache& kvc, std::size_t layer, const float* q, std::size_t len,
                  std::size_t h0, std::size_t h1, float* out) {
  const std::size_t hd = m.hd, group = m.heads / m.kv, kv_dim = kvc.kv_dim;
  const auto l16 = kvc.f16Layer(layer);
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
  float* all = threadFloats(ThreadSlot::scores, std::min(group, h1 - h0) * len);
  const float* qs[kAttnMaxRowQueries];
  float* ss[kAttnMaxRowQueries];
  float* os[kAttnMaxRowQueries];
  int ls[kAttnMaxRowQueries];
  for (std::size_t a = h0; a < h1;) {
    const std::size_t g = a / group, b = std::min(h1, (g + 1) * group);
    const int n = static_cast<int>(b - a);
    for (std::size_t h = a; h < b; ++h) {
      const std::size_t i = h - a;
      qs[i] = q + h * hd;
      ss[i] = all + i * len;
      os[i] = out + h * hd;
      ls[i] = static_cast<int>(len);
    }
    orv_attn_scores_f16_rows(qs, n, l16->k.data() + g * hd, kv_dim, ls, static_cast<int>(hd), scale, ss);
    orv_attn_softmax_rows(ss, n, ls);
    orv_attn_values_f16_rows(os, n, l16->v.data() + g * hd, kv_dim, ls, static_cast<int>(hd), ss);
    a = b;
  }
}

namespace {

// The RMS norm (weights norm) and rotary embedding at (pt, ph, pw) of the query heads a
// member attends with, made by that member right before (each head on its own).
struct QueryPrep {
  float* q = nullptr;
  const float* norm = nullptr;
  std::int32_t pt = 0, ph = 0, pw = 0;
};

// attentionHeads, with the queries of each member's heads first prepared by prep
// (when given).
void headsStep(const HybridModel& m, par::Team& tm, const float* q, const KvCache& kvc, std::size_t layer,
               std::size_t len, float* out, const float* gate, const QueryPrep* prep) {
  const std::size_t hd = m.hd;
  const bool rows = attnRowsShareF16(m, kvc) && m.kv != 0 && m.heads % m.kv == 0;
  tm.loop(
      m.heads,
      [&](std::size_t s, std::size_t e) {
        if (prep) {
          m.headRms(prep->q + s * hd, e - s, prep->norm);
          m.ropePartial3d(prep->q + s * hd, e - s, prep->pt, prep->ph, prep->pw);
        }
        if (rows) {
          attnHeadsF16(m, kvc, layer, q, len, s, e, out);
        } else {
          float* scores = threadFloats(ThreadSlot::scores, len);
          float* krow = threadFloats(ThreadSlot::krow, hd);
          float* vrow = threadFloats(ThreadSlot::vrow, hd);
          for (std::size_t h = s; h < e; ++h) m.attnHeadInto(q, kvc, layer, h, len, out, scores, krow, vrow);
        }
        if (gate) gateOutputs(gate, out, s * hd, e * hd);
      },
      2);
}

}  // namespace

void attentionHeads(const HybridModel& m, par::Team& tm, const float* q, const KvCache& kvc, std::size_t layer,
                    std::size_t len, float* out, const float* gate) {
  headsStep(m, tm, q, kvc, layer, len, out, gate, nullptr);
}

void attnMiddleStep(const HybridModel& m, par::Team& tm, std::size_t l, float* query, float* key, const float* value,
                    const float* gate, std::size_t pos, std::int32_t pt, std::int32_t ph, std::int32_t pw,
                    HybridState& st, float* out) {
  const std::size_t kv_out = m.kv * m.hd;
  // The keys go to the cache first; every member then prepares the queries of its own
  // heads (each head's values do not depend on the others).
  tm.serial([&] {
    m.headRms(key, m.kv, m.kn[l].data());
    m.ropePartial3d(key, m.kv, pt, ph, pw);
    st.kv.write(l, pos, std::span<const float>(key, kv_out), std::span<const float>(value, kv_out));
  });
  const QueryPrep prep{query, m.qn[l].data(), pt, ph, pw};
  headsStep(m, tm, query, st.kv, l, pos + 1, out, gate, &prep);
}

void HybridModel::attnMiddle(std::size_t l, float* query, float* key, const float* value, const float* gate,
                             std::size_t pos, std::int32_t pt, std::int32_t ph, std::int32_t pw, HybridState& st,
                             float* out) const {
  par::team([&](par::Team& tm) { attnMiddleStep(*this, tm, l, query, key, value, gate, pos, pt, ph, pw, st, out); });
}

void attnStep(const HybridModel& m, par::Team& tm, StepFrame& f, std::size_t l, StepIn x, std::size_t pos,
              std::int32_t pt, std::int32_t ph, std::int32_t pw, HybridState& st, float* out, bool add) {
  const std::size_t hd = m.hd, heads = m.heads, dim = m.dim;
  const std::size_t q_out = heads * hd, kv_out = m.kv * hd;
  const std::size_t q_rows = m.attn_gated ? 2 * q_out : q_out;
  using NP = NativePack;
  const NativePack& np = m.native;
  // The query projection lands in qp; with the output gate, query and gate of head h
  // lie there one after the other and are split into q and gate.
  float* q = m.attn_gated ? f.q : f.qp;
  const float* gate = m.attn_gated ? f.gate : nullptr;
  tm.serial([&] {
    x.prologue(m);
    f.r[0] = projRoute(m, W4Class::attn, m.q_t[l], NP::at(np.q_il, l), nullptr, nullptr, NP::at(np.q, l), q_rows, dim,
                       &m.q_w, l);
    f.r[1] = projRoute(m, W4Class::attn, m.k_t[l], NP::at(np.k_il, l), nullptr, nullptr, NP::at(np.k, l), kv_out, dim,
                       &m.k_w, l);
    f.r[2] = projRoute(m, W4Class::attn, m.v_t[l], NP::at(np.v_il, l), nullptr, NP::at(np.v_il6, l), NP::at(np.v, l),
                       kv_out, dim, &m.v_w, l);
    f.r[3] = projRoute(m, W4Class::attn, m.o_t[l], NP::at(np.o_il, l), nullptr, nullptr, NP::at(np.o, l), dim, q_out,
                       &m.o_w, l);
    f.in.set(x.in(), dim);
    for (int i = 0; i < 3; ++i) f.in.prepare(f.r[i]);
  });
  const Route* in[] = {&f.r[0], &f.r[1], &f.r[2]};
  float* outs[] = {f.qp, f.k, f.v};
  // With the output gate, the member that made query rows [r0, r1) splits them into
  // q and gate itself (row r of qp is value r % (2 hd) of head r / (2 hd)).
  tm.loop(totalItems(in), [&](std::size_t s, std::size_t e) {
    forRouteParts(in, s, e, [&](std::size_t i, std::size_t a0, std::size_t a1) {
      in[i]->run(f.in, outs[i], a0, a1);
      if (i != 0 || !m.attn_gated) return;
      for (std::size_t r = in[0]->rowOf(a0); r < in[0]->rowOf(a1); ++r) {
        const std::size_t h = r / (2 * hd), o = r % (2 * hd);
        (o < hd ? f.q[h * hd + o] : f.gate[h * hd + o - hd]) = f.qp[r];
      }
    });
  });
  attnMiddleStep(m, tm, l, q, f.k, f.v, gate, pos, pt, ph, pw, st, f.att);
  outputStep(tm, f, f.r[3], f.att, out, add);
}

void HybridModel::attnHybridMm(std::size_t l, const float* x, std::size_t pos, std::int32_t pt, std::int32_t ph,
                               std::int32_t pw, HybridState& st, float* out) const {
  StepArena& arena = stepArena();
  StepArena::Scope scope(arena);
  StepFrame f = StepFrame::make(*this, arena);
  par::team([&](par::Team& tm) { attnStep(*this, tm, f, l, StepIn{x}, pos, pt, ph, pw, st, out, false); });
}

}  // namespace engine::runner
