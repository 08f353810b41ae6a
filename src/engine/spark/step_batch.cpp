// The batched spark decode step and its multi-row products.
#include "engine/spark/step_batch.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "engine/quant.h"
#include "kernels.h"
#include "par.h"

namespace engine::spark {

namespace {

// Batched steps still to be failed on purpose. Relaxed order is enough, since no other data is
// published through this counter.
std::atomic<int> g_fail_batches{0};

bool injectedFailure() {
  int left = g_fail_batches.load(std::memory_order_relaxed);
  // A failed exchange reloads left, so the loop tests the fresh value: concurrent steps take one
  // count each and the counter stops at zero.
  while (left > 0) {
    if (g_fail_batches.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

const IlPack* il(const std::optional<IlPack>& p) { return p ? &*p : nullptr; }

}  // namespace

namespace testing {
void failBatchSteps(int n) { g_fail_batches.store(n, std::memory_order_relaxed); }
}  // namespace testing

Result<std::unique_ptr<StepBatchScratch>> StepBatchScratch::init(const Model& m, std::size_t max_r) {
  const Dims& d = m.d;
  // Rounds the widest quantised input up to a multiple of 256, which batchQuantRows requires: 1000
  // becomes 1255 / 256 * 256 = 1024, while 1024 stays 1024.
  const std::size_t k_max = (std::max({d.dim, d.q_w, d.ffn}) + 255) / 256 * 256;
  try {
    auto s = std::make_unique<StepBatchScratch>();
    // An odd batch on the int8 pack route writes one zero row behind its last, so max_r must leave
    // room for it: a batch of 3 needs at least 4.
    s->max_r = max_r;
    for (auto [v, width] : {std::pair{&s->X, d.dim}, {&s->XN, d.dim}, {&s->QKV, d.qkv_w}, {&s->ATT, d.q_w},
                            {&s->OB, d.dim}, {&s->GT, d.ffn}, {&s->UP, d.ffn}, {&s->DN, d.dim}, {&s->NL, d.dim},
                            {&s->LGB, kVocab}})
      v->assign(max_r * width, 0.0f);
    if (auto st = s->qa.reserve(max_r, k_max); !st) return fail(st.error());
    auto ba = gemma4_pack::BatchAct::init(max_r, k_max);
    if (!ba) return fail(ba.error());
    s->ba = std::move(*ba);
    return s;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Assigning an empty scratch frees the row blocks; max_r falls to 0, and a new init is needed
// before another step.
void StepBatchScratch::deinit() { *this = StepBatchScratch{}; }

void batchQuantRows(StepBatchScratch& s, const float* in, std::size_t rn, std::size_t in_w) {
  s.qa.set(in, in_w, rn, in_w);
}

void batchGemvIl(const IlPack& p, StepBatchScratch& s, std::size_t rn, std::size_t in_w, float* out,
                 std::size_t out_w) {
  if (const auto* f = std::get_if<FileRows>(&p.p)) {
    block_rows::BlockProduct bp;
    bp.data = f->w;
    bp.t = f->ty;
    bp.in = f->k;
    bp.out_n = f->n;
    bp.fused = true;
    bp.qa = &s.qa;
    bp.rows = rn;
    bp.out = out;
    bp.out_stride = out_w;
    block_rows::runAll({&bp, 1});
    return;
  }
  (void)in_w;  // the copy's own k; the quantised rows are laid out at that stride
  const std::int8_t* xq = s.qa.q(0);
  const float* xs = s.qa.s(0);
  if (const auto* q4 = std::get_if<kernels::Q4il>(&p.p)) {
    // The threads split the output in units of n / 4, so n = 1024 gives 256 units; each range is
    // computed for all rn rows.
    par::run(q4->n / 4, [&](std::size_t gs, std::size_t ge) {
      q4->gemvMulti(xq, xs, s.qa.sum(0), out, rn, out_w, gs, ge);
    });
  } else {
    const auto& q6 = std::get<kernels::Q6il>(p.p);
    par::run(q6.n / 4, [&](std::size_t gs, std::size_t ge) { q6.gemvMulti(xq, xs, out, rn, out_w, gs, ge); });
  }
}

Status batchMatvec(const Model& m, const IlPack* ilp, const PackedWeight* pack, const gguf::TensorEntry* raw,
                   StepBatchScratch& s, std::size_t rn, std::size_t in_w, std::size_t out_w, float* in, float* out) {
  if (ilp && !m.force_int8_decode) {
    batchQuantRows(s, in, rn, in_w);
    batchGemvIl(*ilp, s, rn, in_w, out, out_w);
    return {};
  }
  if (pack) {
    // The GEMM gets an even row count: with rn = 3, row 3 of in is zeroed and four rows are set.
    // Whatever in held there is lost.
    if (rn % 2 != 0) std::fill_n(in + rn * in_w, in_w, 0.0f);
    s.ba.set(in, rn + rn % 2, in_w);
    s.ba.gemm(*pack, out);
    return {};
  }
  for (std::size_t r = 0; r < rn; ++r)
    if (auto st = matvecDeq(m, raw, in + r * in_w, out + r * out_w); !st) return st;
  return {};
}

Status stepBatch(const Model& m, StepBatchScratch& s, std::span<const StepReq> rows) {
  const Dims& d = m.d;
  const std::size_t rn = rows.size(), dim = d.dim;
  // The step reads the packed norm weights; a model without packs never batches.
  if (!m.packs) return fail(Err::MissingTensor);
  for (std::size_t r = 0; r < rn; ++r)
    if (auto st = m.embedRow(rows[r].token, s.X.data() + r * dim); !st) return st;
  for (std::size_t l = 0; l < d.layers; ++l) {
    // Failing at the second block leaves the first block's attention calls already made on each
    // engine while n_past is unmoved, as a real error in mid-step would. A model of one layer
    // never takes a count.
    if (l == 1 && injectedFailure()) return fail(Err::MissingTensor);
    const LayerTensors& lt = m.lt[l];
    const LayerPacks& lp = m.packs->layer[l];
    for (std::size_t r = 0; r < rn; ++r)
      rmsNormInto(s.XN.data() + r * dim, s.X.data() + r * dim, lp.attn_norm_w.data(), dim);
    if (auto st = batchMatvec(m, il(lp.qkv_il), &lp.qkv, lt.attn_qkv, s, rn, dim, d.qkv_w, s.XN.data(), s.QKV.data());
        !st)
      return st;
    // Every layer uses the same n_past, which moves only at the end. An engine may appear once per
    // batch: two rows on it would both work at the same position.
    for (std::size_t r = 0; r < rn; ++r) {
      Engine& e = *rows[r].eng;
      e.ropeAppendAttend(l, e.n_past, s.QKV.data() + r * d.qkv_w, s.ATT.data() + r * d.q_w, e.scores());
    }
    // headGate is given the normalised attention input, so it must run before XN is refilled for
    // the feed-forward half.
    for (std::size_t r = 0; r < rn; ++r)
      if (auto st = rows[r].eng->headGate(l, s.XN.data() + r * dim, s.ATT.data() + r * d.q_w); !st) return st;
    if (auto st = batchMatvec(m, il(lp.o_il), &lp.o, lt.attn_output, s, rn, d.q_w, dim, s.ATT.data(), s.OB.data());
        !st)
      return st;
    addRows(s.X.data(), s.OB.data(), rn * dim);

    for (std::size_t r = 0; r < rn; ++r)
      rmsNormInto(s.XN.data() + r * dim, s.X.data() + r * dim, lp.ffn_norm_w.data(), dim);
    // Gate and up multiply the same XN, so when both take the same route the input is prepared
    // once for two products. With only one decode form present, batchMatvec picks a route for each
    // and prepares XN separately.
    if (m.force_int8_decode || (!lp.gate_il && !lp.up_il)) {
      if (rn % 2 != 0) std::fill_n(s.XN.data() + rn * dim, dim, 0.0f);
      s.ba.set(s.XN.data(), rn + rn % 2, dim);
      s.ba.gemm(lp.gate, s.GT.data());
      s.ba.gemm(lp.up, s.UP.data());
    } else if (lp.gate_il && lp.up_il) {
      batchQuantRows(s, s.XN.data(), rn, dim);
      batchGemvIl(*lp.gate_il, s, rn, dim, s.GT.data(), d.ffn);
      batchGemvIl(*lp.up_il, s, rn, dim, s.UP.data(), d.ffn);
    } else {
      if (auto st = batchMatvec(m, il(lp.gate_il), &lp.gate, lt.ffn_gate, s, rn, dim, d.ffn, s.XN.data(), s.GT.data());
          !st)
        return st;
      if (auto st = batchMatvec(m, il(lp.up_il), &lp.up, lt.ffn_up, s, rn, dim, d.ffn, s.XN.data(), s.UP.data()); !st)
        return st;
    }
    geluMulPar(s.GT.data(), s.UP.data(), rn * d.ffn);
    if (auto st = batchMatvec(m, il(lp.down_il), &lp.down, lt.ffn_down, s, rn, d.ffn, dim, s.GT.data(), s.DN.data());
        !st)
      return st;
    addRows(s.X.data(), s.DN.data(), rn * dim);
  }
  for (std::size_t r = 0; r < rn; ++r)
    rmsNormInto(s.NL.data() + r * dim, s.X.data() + r * dim, m.packs->out_norm_w.data(), dim);
  const Packs& p = *m.packs;
  if (auto st = batchMatvec(m, il(p.lm_il), &p.lm, m.embd, s, rn, dim, kVocab, s.NL.data(), s.LGB.data()); !st)
    return st;
  // Every call that can report an error is behind this point, so a failed step leaves all logits
  // buffers and positions untouched.
  for (std::size_t r = 0; r < rn; ++r) {
    std::copy_n(s.LGB.data() + r * kVocab, kVocab, rows[r].logits);
    rows[r].eng->n_past += 1;
  }
  return {};
}

}  // namespace engine::spark
