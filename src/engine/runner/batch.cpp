// Batched decode step: several independent sequences of one model advance by one token
// each in one pass over the weights. The rows of all sequences are stacked for every
// projection, the feed-forward and the output head; what depends on a sequence's own
// history (attention over its KV rows, its convolution ring and state matrices) runs
// per sequence, split over the pools as (sequence, head) or (sequence, channel) items
// so that a few sequences with many heads still fill every worker. A prompt chunk of
// another sequence may ride the step: its rows join the products' kernel calls, and its
// attention and delta-net scan run as steps of the same team, all with the block
// prefill's arithmetic.
#include "engine/runner/batch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

#include "engine/dense.h"
#include "engine/quant.h"
#include "engine/runner/block_attn.h"
#include "engine/runner/internal.h"
#include "engine/runner/runner.h"
#include "engine/runner/step.h"
#include "i8mm.h"
#include "i8mm_internal.h"
#include "kernels.h"
#include "par.h"

namespace engine::runner {

using gguf::GgmlType;
using NP = NativePack;

namespace {

// The native delta-net pieces take states up to this width (as in the single-token step).
constexpr std::size_t kScanMaxState = 1024;

// Weight bytes per member from which a product's rows are claimed in pieces rather than
// split once (see claimRows in the step).
constexpr std::size_t kClaimedShareBytes = std::size_t{4} << 20;

// Entries of a step whose per-entry norms, codes and residual additions run on one
// member of the team (see perSeq in the step).
constexpr std::size_t kSerialRows = 1;

// Quantises b_n rows of k values (k apart) to the int8 packs' activation form.
void packActs(BatchScratch& s, const float* in, std::size_t b_n, std::size_t k) {
  for (std::size_t t = 0; t < b_n; ++t) kernels::quant_row_q8(in + t * k, k, s.codes8() + t * k, s.codeScales() + t * (k / 256));
}

template <class Out>
void packGemvRows(const BatchScratch& s, const kernels::PackedWeight& p, std::size_t b_n, Out&& out_of,
                  std::size_t r0, std::size_t r1) {
  packRowsRange(p, s.codes8(), s.codeScales(), b_n, out_of, r0, r1);
}

void packRows(BatchScratch& s, const kernels::PackedWeight& p, const float* in, std::size_t b_n, float* out) {
  packActs(s, in, b_n, p.k);
  par::run(p.n, [&](std::size_t r0, std::size_t r1) {
    packGemvRows(s, p, b_n, [&](std::size_t t) { return out + t * p.n; }, r0, r1);
  });
}

// out rows (out_len apart) = W times in rows (in_len apart) for b_n rows: the
// interleaved multi-row kernels for up to 8 rows when ORV_ILBATCH asks for them, else
// the int8 pack in blocks of rows shared by the group, else the f32 copy row by row.
void batchProduct(const HybridModel& m, BatchScratch& s, const kernels::PackedWeight* p, const F32Copies& wc,
                  std::size_t l, const kernels::Q4il* il4, const kernels::Q5il* il5, std::size_t out_len,
                  std::size_t in_len, float* in, std::size_t b_n, float* out) {
  if (b_n <= 8 && m.native.on && in_len % 256 == 0 && (il4 || il5) && HybridModel::ilBatchEnabled()) {
    std::int8_t* codes = s.codes8();
    float* scales = s.codeScales();
    std::int32_t* sums = s.codeSums();
    for (std::size_t t = 0; t < b_n; ++t)
      quant::quantQ8(in + t * in_len, in_len, codes + t * in_len, scales + t * (in_len / 256),
                     sums + t * (in_len / 32));
    const std::size_t n = il4 ? il4->n : il5->n;
    par::par_ranges(n / 4, [&](std::size_t g0, std::size_t g1) {
      if (il4)
        il4->gemvMulti(codes, scales, sums, out, b_n, n, g0, g1);
      else
        il5->gemvMulti(codes, scales, sums, out, b_n, n, g0, g1);
    });
    return;
  }
  if (p && m.native.on && p->n == out_len && p->k == in_len) {
    packRows(s, *p, in, b_n, out);
    return;
  }
  const std::vector<float>& w = wc[l];
  if (w.size() != out_len * in_len) panic("batched projection without its f32 copy");
  for (std::size_t t = 0; t < b_n; ++t)
    dense::DenseModel::matvecF32(w.data(), out_len, in_len, in + t * in_len, out + t * out_len);
}

// The flat items [s, e) of b_n x per items cut per sequence: f(b, ua, ub) for the
// sub-range [ua, ub) of sequence b's per items.
template <class F>
void sweep(std::size_t per, std::size_t s, std::size_t e, F&& f) {
  while (s < e) {
    const std::size_t b = s / per, ua = s % per;
    const std::size_t ub = std::min(per, ua + (e - s));
    f(b, ua, ub);
    s += ub - ua;
  }
}

// f(i, a, e) for the part [a, e) of part i's items that the flat items [s, e) cover,
// the parts' items laid one after another (sizes[i] items each).
template <class F>
void batchParts(std::span<const std::size_t> sizes, std::size_t s, std::size_t e, F&& f) {
  std::size_t off = 0;
  for (std::size_t i = 0; i < sizes.size() && off < e; ++i) {
    const std::size_t a = s > off ? s - off : 0, b = e - off < sizes[i] ? e - off : sizes[i];
    if (a < b) f(i, a, b);
    off += sizes[i];
  }
}

}  // namespace

// ---- feed-forward without packs --------------------------------------------------------

void HybridModel::denseFfnBatchedExact(std::size_t l, const float* xf, std::span<float* const> x,
                                       BatchScratch& s) const {
  const std::uint8_t* data = file->mapping().data();
  const T g = gate_ffn[l], u = up_ffn[l], d = down_ffn[l];
  const std::size_t g_row = quant::rowBytes(g.ty, dim), u_row = quant::rowBytes(u.ty, dim);
  const std::size_t d_row = quant::rowBytes(d.ty, ffn);
  const std::size_t t_n = x.size();
  std::int8_t* codes = s.codes8();
  float* scales = s.codeScales();
  std::int32_t* sums = s.codeSums();
  float* act = s.f(BatchScratch::act);
  // The operations of the single-token feed-forward without packs, row for row: fused
  // q8 dots when gate and up are Q4_K (down when it is Q6_K), else dequantised rows.
  const bool fuse_gu = g.ty == GgmlType::Q4_K && u.ty == GgmlType::Q4_K;
  if (fuse_gu)
    for (std::size_t t = 0; t < t_n; ++t)
      quant::quantQ8(xf + t * dim, dim, codes + t * dim, scales + t * (dim / 256), sums + t * (dim / 32));
  par::run(ffn, [&](std::size_t r0, std::size_t r1) {
    float* gr = fuse_gu ? nullptr : threadFloats(ThreadSlot::gate, dim);
    float* ur = fuse_gu ? nullptr : threadFloats(ThreadSlot::up, dim);
    for (std::size_t r = r0; r < r1; ++r) {
      if (!fuse_gu) {
        quant::dequantRow(data, g.ty, g.base + r * g_row, dim, gr);
        quant::dequantRow(data, u.ty, u.base + r * u_row, dim, ur);
      }
      for (std::size_t t = 0; t < t_n; ++t) {
        float gv, uv;
        if (fuse_gu) {
          gv = quant::dotQ4kQ8(data, g.base + r * g_row, dim, codes + t * dim, scales + t * (dim / 256),
                               sums + t * (dim / 32));
          uv = quant::dotQ4kQ8(data, u.base + r * u_row, dim, codes + t * dim, scales + t * (dim / 256),
                               sums + t * (dim / 32));
        } else {
          gv = quant::dot(gr, xf + t * dim, dim);
          uv = quant::dot(ur, xf + t * dim, dim);
        }
        act[t * ffn + r] = silu(gv) * uv;
      }
    }
  });
  const bool fuse_d = d.ty == GgmlType::Q6_K;
  if (fuse_d)
    for (std::size_t t = 0; t < t_n; ++t)
      quant::quantQ8(act + t * ffn, ffn, codes + t * ffn, scales + t * (ffn / 256), sums + t * (ffn / 32));
  par::run(dim, [&](std::size_t r0, std::size_t r1) {
    float* dr = fuse_d ? nullptr : threadFloats(ThreadSlot::row, ffn);
    for (std::size_t r = r0; r < r1; ++r) {
      if (fuse_d) {
        for (std::size_t t = 0; t < t_n; ++t)
          x[t][r] = x[t][r] + quant::dotQ6kQ8(data, d.base + r * d_row, ffn, codes + t * ffn, scales + t * (ffn / 256));
      } else {
        quant::dequantRow(data, d.ty, d.base + r * d_row, ffn, dr);
        for (std::size_t t = 0; t < t_n; ++t) x[t][r] = x[t][r] + quant::dot(dr, act + t * ffn, ffn);
      }
    }
  });
}

// ---- the step --------------------------------------------------------------------------

void HybridModel::forwardHybridBatch(std::span<float* const> xs, std::span<const std::size_t> poss,
                                     std::span<HybridState* const> sts, std::span<float* const> lgs) const {
  BatchScratch s;
  if (!s.reserve(*this, xs.size())) panic("OOM");
  forwardHybridBatch(s, xs, poss, sts, lgs);
}

namespace {

// Whether the whole step can run as one team of the pools: every product on an int8
// pack of its shape (none of them starts loops of its own) and no experts.
bool teamable(const HybridModel& m, std::size_t b_n) {
  const NativePack& np = m.native;
  if (!np.on || m.n_exp != 0 || (b_n <= 8 && HybridModel::ilBatchEnabled())) return false;
  if (!np.lm || np.lm->n != m.vocab || np.lm->k != m.dim) return false;
  auto fits = [](const kernels::PackedWeight* p, std::size_t n, std::size_t k) { return p && p->n == n && p->k == k; };
  const std::size_t q_out = m.heads * m.hd, kv_out = m.kvDim(), cd = m.convDim(), v_dim = m.ssm_vh * m.ssm_state;
  for (std::size_t l = 0; l < m.layers; ++l) {
    const bool mix = m.attn_layer[l]
                         ? fits(NP::at(np.q, l), m.qWidth(), m.dim) && fits(NP::at(np.k, l), kv_out, m.dim) &&
                               fits(NP::at(np.v, l), kv_out, m.dim) && fits(NP::at(np.o, l), m.dim, q_out)
                         : fits(NP::at(np.ssm_qkv, l), cd, m.dim) && fits(NP::at(np.ssm_gate, l), v_dim, m.dim) &&
                               fits(NP::at(np.ssm_out, l), m.dim, v_dim);
    if (!mix || !fits(NP::at(np.gate, l), m.ffn, m.dim) || !fits(NP::at(np.up, l), m.ffn, m.dim) ||
        !fits(NP::at(np.down, l), m.dim, m.ffn))
      return false;
  }
  return true;
}

}  // namespace

bool HybridModel::canRide(std::size_t positions) const {
  return positions >= 1 && positions <= 512 && blockRowsOnPools(positions) && !ilBatchEnabled() &&
         ssm_state <= kScanMaxState && !(fastPrefillEnabled() && positions >= 16) && teamable(*this, positions + 8);
}

// The step is one team (par::team): on the broadcast pool its loops cost a barrier each
// instead of a dispatch, which matters with dozens of loops per layer. A model that
// needs products with loops of their own runs the same steps on the caller alone.
// On a team every row is quantised once, by the step that makes it, and the products
// of one input (attention q, k, v; delta-net qkv, gate, alpha, beta with the
// convolution) share one loop, so a layer costs about as many barriers as the
// single-token step's.
void HybridModel::forwardHybridBatch(BatchScratch& s, std::span<float* const> xs, std::span<const std::size_t> poss,
                                     std::span<HybridState* const> sts, std::span<float* const> lgs,
                                     const StepRider* ride) const {
  const std::size_t b_n = xs.size();
  if (b_n == 0 || poss.size() != b_n || sts.size() != b_n || lgs.size() != b_n)
    panic("batched step with mismatched lists");
  // The riding chunk: its rows, and where its layers run in this step.
  const std::size_t r_n = ride != nullptr ? ride->to - ride->from : 0;
  if (ride != nullptr && (ride->st == nullptr || ride->x == nullptr || ride->from >= ride->to ||
                          ride->to > ride->ids.size() || ride->l0 >= ride->l1 || ride->l1 > layers || !canRide(r_n)))
    panic("batched step with a bad riding chunk");
  std::array<float*, 512> rx{};
  if (ride != nullptr) {
    Rows& x = *ride->x;
    if (ride->l0 == 0) {
      x = allocRows(r_n, dim);
      for (std::size_t t = 0; t < r_n; ++t) embedRow(ride->ids[ride->from + t], x[t].data());
    }
    if (x.size() != r_n) panic("batched step with a bad riding chunk");
    for (std::size_t t = 0; t < r_n; ++t) rx[t] = x[t].data();
  }
  auto riding = [&](std::size_t l) { return ride != nullptr && l >= ride->l0 && l < ride->l1; };
  BatchScratch::SharedLoops& shared = s.sharedLoops();
  shared.reset();
  const bool prof = tickProfOn();
  std::uint64_t t0 = prof ? monoNanos() : 0;
  using B = BatchScratch;
  float *xn = s.f(B::xn), *mix = s.f(B::mix), *xf = s.f(B::xf), *xos = s.f(B::xos);
  const std::size_t q_out = heads * hd, kv_out = kvDim(), qw = qWidth();
  const std::size_t cd = convDim(), vh = ssm_vh, kh = ssm_kh, d = ssm_state, v_dim = vh * d;
  const std::size_t ratio = vh / kh;
  const NativePack& np = native;
  const bool team = teamable(*this, b_n);
  const bool kernel = np.on && d <= kScanMaxState;
  // The delta-net projections, alpha, beta and the convolution in one loop.
  const bool ssm_fused = team && kernel;
  const bool lm_pack = np.on && np.lm && np.lm->n == vocab && np.lm->k == dim;
  // Runs of entries that share a state: run k is entries [runs[k], runs[k + 1]).
  std::size_t* runs = s.runStarts();
  std::size_t n_runs = 0;
  std::size_t max_len = 0;  // the longest attention span of the group
  for (std::size_t b = 0; b < b_n; ++b) {
    if (b == 0 || sts[b] != sts[b - 1]) runs[n_runs++] = b;
    max_len = std::max(max_len, poss[b] + 1);
  }
  runs[n_runs] = b_n;
  const bool single_runs = n_runs == b_n;
  // With the native pieces, the convolution's count of seen positions of every
  // delta-net layer, entry after entry within a run, before the layers: row l of
  // seen_at holds layer l's counts, so the layers' per-entry steps need no order.
  std::size_t* seen_at = s.seens();
  if (kernel) {
    const auto k32 = static_cast<std::int32_t>(ssm_conv);
    for (std::size_t l = 0; l < layers; ++l) {
      if (attn_layer[l]) continue;
      for (std::size_t b = 0; b < b_n; ++b) {
        std::int32_t& count = sts[b]->conv_count[l];
        count = count + 1 < k32 ? count + 1 : k32;
        seen_at[l * b_n + b] = static_cast<std::size_t>(count);
      }
    }
  }
  // The entries that reach the output head, in order: heads_of[t] is the t-th one's
  // logits, and its normed row is row t of the head's quantised input.
  std::size_t n_heads = 0;
  float** heads_of = s.headOuts();
  for (std::size_t b = 0; b < b_n; ++b)
    if (lgs[b] != nullptr) heads_of[n_heads++] = lgs[b];

  // Every claimed loop of the step starts from item 0.
  std::atomic<std::size_t>* claims = s.claims();
  const std::size_t n_claims = BatchScratch::kClaimsPerLayer * layers + 1;
  for (std::size_t i = 0; i < n_claims; ++i) claims[i].store(0, std::memory_order_relaxed);

  par::team(
      [&](par::Team& tm) {
        std::size_t claimed = 0;  // claimed loops so far (the same count on every member)
        std::size_t routines = 0;  // shared-loop routines so far (likewise)
        auto mark = [&](std::size_t p) {
          if (prof) tm.serial([&] { t0 = tick_prof.add(p, t0); });
        };
        // Row b of in (k values apart) in the packs' activation form, at row t of the codes.
        auto quantRow = [&](const float* in, std::size_t b, std::size_t k, std::size_t t) {
          kernels::quant_row_q8(in + b * k, k, s.codes8() + t * k, s.codeScales() + t * (k / 256));
        };
        // body(b) for every entry. A lone entry's norms and codes take less than a
        // barrier costs, so up to kSerialRows of them run on one member as a serial
        // step, which shares the barrier of the loop before it. Several entries run in a
        // loop of their own: four entries' norms, codes and cache rows on one member
        // took near a tenth of a tick while the others waited.
        auto perRange = [&](auto&& body) {
          if (b_n <= kSerialRows) {
            tm.serial([&] { body(std::size_t{0}, b_n); });
            return;
          }
          tm.loop(b_n, [&](std::size_t b0, std::size_t b1) { body(b0, b1); }, 1);
        };
        auto perSeq = [&](auto&& body) {
          perRange([&](std::size_t b0, std::size_t b1) {
            for (std::size_t b = b0; b < b1; ++b) body(b);
          });
        };
        // Row t of the riding chunk's input in (k values apart) quantised as the block's
        // GEMMs quantise it, to row b_n + t of the codes, after the entries' rows: one
        // kernel call then serves both, and every output keeps its single-row product's
        // bits.
        auto rideQuant = [&](const float* in, std::size_t t, std::size_t k) {
          kernels::gemm_quant_row(in + t * k, k, s.codes8() + (b_n + t) * k, s.codeScales() + (b_n + t) * (k / 256));
        };
        // perRange's body over the entries, and with the chunk riding layer l, rider(t0,
        // t1) over its rows in the same loop.
        auto perRangeRide = [&](std::size_t l, auto&& body, auto&& rider) {
          if (!riding(l)) {
            perRange(body);
            return;
          }
          tm.loop(
              b_n + r_n,
              [&](std::size_t i0, std::size_t i1) {
                if (i0 < b_n) body(i0, std::min(i1, b_n));
                if (i1 > b_n) rider(std::max(i0, b_n) - b_n, i1 - b_n);
              },
              1);
        };
        // Rows of the riding chunk in a loop of their own.
        auto perRideRow = [&](auto&& body) {
          tm.loop(r_n, [&](std::size_t t0, std::size_t t1) {
            for (std::size_t t = t0; t < t1; ++t) body(t);
          }, 1);
        };
        // Entries [b0, b1) of out (dim apart) = the RMS norms of their x rows with weights w.
        auto norms = [&](std::size_t b0, std::size_t b1, const float* w, float* out) {
          rmsRows([&](std::size_t b) { return xs[b]; }, [&](std::size_t b) { return out + b * dim; }, b0, b1, w, dim,
                  eps);
        };
        // body(b) for the entries of every run in order, the runs in parallel.
        auto perRun = [&](auto&& body) {
          tm.loop(
              n_runs,
              [&](std::size_t k0, std::size_t k1) {
                for (std::size_t k = k0; k < k1; ++k)
                  for (std::size_t b = runs[k]; b < runs[k + 1]; ++b) body(b);
              },
              1);
        };
        // f(a, e) over [0, n) in pieces of `piece` items, each taken by whichever member
        // is free first: the members' shares follow their speed (the memory streams of
        // a few cores run slower at times). Every item is computed as in a split loop.
        // With `grow`, a piece is a multiple of `piece` near a share of what is left over
        // twice the members: few claims while much is left, and pieces of `piece` at the
        // end, so that the members finish within a small piece of each other.
        // Without a team of several members, an ordinary loop.
        auto claimLoop = [&](std::size_t n, std::size_t piece, auto&& f, std::size_t min_par = 64,
                             bool grow = false) {
          if (!team || tm.size() == 1) {  // ordinary loops, or one member
            tm.loop(n, [&](std::size_t a, std::size_t e) { f(a, e); }, min_par);
            return;
          }
          if (claimed >= n_claims) panic("batched step with more claimed loops than counters");
          std::atomic<std::size_t>& next = claims[claimed++];
          const std::size_t spread = 2 * tm.size();
          tm.loop(
              tm.size(),
              [&](std::size_t, std::size_t) {
                if (!grow) {
                  for (std::size_t a; (a = next.fetch_add(piece, std::memory_order_relaxed)) < n;)
                    f(a, std::min(n, a + piece));
                  return;
                }
                std::size_t a = next.load(std::memory_order_relaxed);
                while (a < n) {
                  const std::size_t take = std::max<std::size_t>(1, (n - a) / spread / piece) * piece;
                  if (!next.compare_exchange_weak(a, a + take, std::memory_order_relaxed)) continue;
                  f(a, std::min(n, a + take));
                  a = next.load(std::memory_order_relaxed);
                }
              },
              1);
        };
        // The smallest pieces of rows of a product over activation rows of k values (the
        // claims grow them while much is left): about 64 KiB of weight rows and sixteen
        // pieces per member at least, whole blocks of 32 rows.
        auto rowPiece = [&](std::size_t n, std::size_t k) {
          const std::size_t by_bytes = 65536 / std::max<std::size_t>(k, 1);
          const std::size_t by_share = n / (16 * tm.size());
          return std::max<std::size_t>(32, std::min(by_bytes, by_share) / 32 * 32);
        };
        // f(r0, r1) over the n rows of a product over activation rows of k values. Each
        // claimed piece starts afresh (the kernel lays out the activation rows again and
        // the weight stream is fetched cold), which only a long share repays: a product
        // of many rows per member (the output head) is claimed in growing pieces, a
        // smaller one is split by the members' learnt speeds and each member streams one
        // run of rows.
        auto claimRows = [&](std::size_t n, std::size_t k, auto&& f) {
          if (n * k / tm.size() >= kClaimedShareBytes) {
            claimLoop(n, rowPiece(n, k), f, 64, true);
            return;
          }
          tm.loop(n, [&](std::size_t r0, std::size_t r1) { f(r0, r1); });
        };
        // Rows [r0, r1) of pack p times every row quantised last, into out (p->n apart).
        auto packPart = [&](const kernels::PackedWeight& p, float* out, std::size_t r0, std::size_t r1) {
          packGemvRows(s, p, b_n, [&](std::size_t t) { return out + t * p.n; }, r0, r1);
        };
        // The same, and with the chunk riding layer l its rows into rout (p->n apart).
        auto packBoth = [&](std::size_t l, const kernels::PackedWeight& p, float* out, float* rout, std::size_t r0,
                            std::size_t r1) {
          if (!riding(l)) {
            packPart(p, out, r0, r1);
            return;
          }
          packGemvRows(s, p, b_n + r_n,
                       [&](std::size_t t) { return t < b_n ? out + t * p.n : rout + (t - b_n) * p.n; }, r0, r1);
        };
        // One product for all rows: on a team the rows quantised in parallel, then the
        // pack's blocks of rows as the loop's items; otherwise the product's own dispatch.
        // With the chunk riding layer l, its rows of rin are quantised alongside and go
        // to rout over the same blocks of weight rows.
        auto product = [&](const kernels::PackedWeight* p, const F32Copies& wc, std::size_t l,
                           const kernels::Q4il* il4, const kernels::Q5il* il5, std::size_t out_len, std::size_t in_len,
                           float* in, float* out, float* rin = nullptr, float* rout = nullptr) {
          if (!team) {
            tm.serial([&] { batchProduct(*this, s, p, wc, l, il4, il5, out_len, in_len, in, b_n, out); });
            return;
          }
          perRangeRide(
              l,
              [&](std::size_t b0, std::size_t b1) {
                for (std::size_t b = b0; b < b1; ++b) quantRow(in, b, in_len, b);
              },
              [&](std::size_t t0, std::size_t t1) {
                for (std::size_t t = t0; t < t1; ++t) rideQuant(rin, t, in_len);
              });
          claimRows(p->n, p->k, [&](std::size_t r0, std::size_t r1) { packBoth(l, *p, out, rout, r0, r1); });
        };

        for (std::size_t l = 0; l < layers; ++l) {
          // The norm and, on a team, the row's codes for the mixing products: every
          // entry on its own, the positions of a prompt's run too.
          float* rxn = s.r(B::r_xn);
          perRangeRide(
              l,
              [&](std::size_t b0, std::size_t b1) {
                norms(b0, b1, attn_norm[l].data(), xn);
                if (team)
                  for (std::size_t b = b0; b < b1; ++b) quantRow(xn, b, dim, b);
              },
              [&](std::size_t t0, std::size_t t1) {
                for (std::size_t t = t0; t < t1; ++t) {
                  rmsInto(rxn + t * dim, rx[t], attn_norm[l].data(), dim);
                  rideQuant(rxn, t, dim);
                  if (attn_layer[l]) continue;
                  dense::DenseModel::matvecF32(ssm_alpha[l].data(), vh, dim, rxn + t * dim, s.r(B::r_al) + t * vh);
                  dense::DenseModel::matvecF32(ssm_beta[l].data(), vh, dim, rxn + t * dim, s.r(B::r_be) + t * vh);
                }
              });

          if (attn_layer[l]) {
            float *qg = s.f(B::qg), *kk = s.f(B::k), *vv = s.f(B::v);
            float *qb = s.f(B::qb), *gateb = s.f(B::gateb), *att = s.f(B::att);
            if (team) {
              const kernels::PackedWeight* ps[] = {NP::at(np.q, l), NP::at(np.k, l), NP::at(np.v, l)};
              float* os[] = {qg, kk, vv};
              float* ros[] = {s.r(B::r_qg), s.r(B::r_k), s.r(B::r_v)};
              const std::size_t sizes[] = {qw, kv_out, kv_out};
              claimRows(qw + 2 * kv_out, dim, [&](std::size_t r0, std::size_t r1) {
                batchParts(sizes, r0, r1, [&](std::size_t i, std::size_t a, std::size_t e) {
                  packBoth(l, *ps[i], os[i], ros[i], a, e);
                });
              });
            } else {
              product(NP::at(np.q, l), q_w, l, NP::at(np.q_il, l), nullptr, qw, dim, xn, qg);
              product(NP::at(np.k, l), k_w, l, NP::at(np.k_il, l), nullptr, kv_out, dim, xn, kk);
              product(NP::at(np.v, l), v_w, l, NP::at(np.v_il, l), nullptr, kv_out, dim, xn, vv);
            }
            mark(TickProf::rms_proj);
            const bool att_codes = team && hd % 256 == 0;
            // Each entry writes its own position's keys and values.
            perSeq([&](std::size_t b) {
              float* kb = kk + b * kv_out;
              headRms(kb, kv, kn[l].data());
              const auto p = static_cast<std::int32_t>(poss[b]);
              ropePartial3d(kb, kv, p, p, p);
              sts[b]->kv.write(l, poss[b], std::span<const float>(kb, kv_out),
                               std::span<const float>(vv + b * kv_out, kv_out));
            });
            // One item per (entry, query head); a member takes its heads of each entry
            // from the projection, norms and rotates them, then attends with the heads
            // of one KV head together where the fp16 row kernels serve. Pieces of a
            // member's share at most and within one KV head's query heads.
            const std::size_t group = kv != 0 && heads % kv == 0 ? heads / kv : 1;
            std::size_t att_piece = std::clamp<std::size_t>(b_n * heads / tm.size(), 1, group);
            while (group % att_piece != 0) --att_piece;
            claimLoop(
                b_n * heads, att_piece,
                [&](std::size_t i0, std::size_t i1) {
                  sweep(heads, i0, i1, [&](std::size_t b, std::size_t h0, std::size_t h1) {
                    const float* g = qg + b * qw;
                    float *q = qb + b * q_out, *gt = gateb + b * q_out, *out = att + b * q_out;
                    for (std::size_t h = h0; h < h1; ++h) {
                      if (attn_gated) {
                        std::copy_n(g + 2 * h * hd, hd, q + h * hd);
                        std::copy_n(g + (2 * h + 1) * hd, hd, gt + h * hd);
                      } else {
                        std::copy_n(g + h * hd, hd, q + h * hd);
                      }
                    }
                    const auto p = static_cast<std::int32_t>(poss[b]);
                    headRms(q + h0 * hd, h1 - h0, qn[l].data());
                    ropePartial3d(q + h0 * hd, h1 - h0, p, p, p);
                    const KvCache& kvc = sts[b]->kv;
                    if (attnRowsShareF16(*this, kvc) && kv != 0 && heads % kv == 0) {
                      attnHeadsF16(*this, kvc, l, q, poss[b] + 1, h0, h1, out);
                    } else {
                      float* scores = threadFloats(ThreadSlot::scores, max_len);
                      float* krow = threadFloats(ThreadSlot::krow, hd);
                      float* vrow = threadFloats(ThreadSlot::vrow, hd);
                      for (std::size_t h = h0; h < h1; ++h)
                        attnHeadInto(q, kvc, l, h, poss[b] + 1, out, scores, krow, vrow);
                    }
                    if (attn_gated) gateOutputs(gt, out, h0 * hd, h1 * hd);
                    // A head of whole blocks is quantised for the output product here
                    // (no member reads the codes during this loop).
                    if (att_codes)
                      kernels::quant_row_q8(out + h0 * hd, (h1 - h0) * hd, s.codes8() + b * q_out + h0 * hd,
                                            s.codeScales() + b * (q_out / 256) + h0 * hd / 256);
                  });
                },
                1);
            float *rmix = s.r(B::r_mix), *ratt = s.r(B::r_att);
            if (riding(l)) {
              const BlockAttn ba(*this, *ride->st, l, ride->from, r_n, RowsOf{s.r(B::r_qg), qw},
                                 RowsOf{s.r(B::r_k), kv_out}, RowsOf{s.r(B::r_v), kv_out},
                                 RowsOf{s.r(B::r_query), q_out}, RowsOf{ratt, q_out}, tm.size());
              tm.loop(r_n, [&](std::size_t t0, std::size_t t1) { ba.prep(t0, t1); }, 1);
              tm.loop(ba.items(), [&](std::size_t i0, std::size_t i1) { ba.attend(i0, i1); }, 1);
              // (Without the entries' codes made in the loop above, the product below
              // quantises the chunk's rows with theirs.)
              if (att_codes) perRideRow([&](std::size_t t) { rideQuant(ratt, t, q_out); });
            }
            if (att_codes) {
              const kernels::PackedWeight* po = NP::at(np.o, l);
              claimRows(po->n, po->k, [&](std::size_t r0, std::size_t r1) {
                packBoth(l, *po, mix, rmix, r0, r1);
              });
            } else {
              product(NP::at(np.o, l), o_w, l, NP::at(np.o_il, l), nullptr, dim, q_out, att, mix, ratt, rmix);
            }
            mark(TickProf::attn);
          } else {
            float *qkv = s.f(B::qkv), *al = s.f(B::al), *be = s.f(B::be), *z = s.f(B::z);
            float *convs = s.f(B::convs), *outs = s.f(B::outs), *normed = s.f(B::normed);
            // Without the native pieces the ring advance fills row 0 layer by layer.
            std::size_t* seens = kernel ? seen_at + l * b_n : s.seens();
            // alpha and beta rows of entry b over [r0, r1) (f32 rows, a few per sequence).
            auto alphaBeta = [&](std::size_t b, std::size_t r0, std::size_t r1, bool alpha) {
              const float* w = alpha ? ssm_alpha[l].data() : ssm_beta[l].data();
              float* o = (alpha ? al : be) + b * vh;
              for (std::size_t r = r0; r < r1; ++r) o[r] = quant::dotOff(xn + b * dim, w, r * dim, dim);
            };
            // The convolution of channels [c0, c1) of every entry, entry after entry
            // within a run; with the native pieces the ring moves inside.
            auto convRange = [&](std::size_t k, std::size_t c0, std::size_t c1) {
              for (std::size_t b = runs[k]; b < runs[k + 1]; ++b) {
                const auto seen = static_cast<std::int32_t>(seens[b]);
                if (kernel) {
                  orv_ssm_conv_channels(sts[b]->conv_ring[l].data(), ssm_conv_w[l].data(), convTaps(l),
                                        qkv + b * cd, convs + b * cd, static_cast<int>(cd),
                                        static_cast<int>(ssm_conv), seen, static_cast<int>(c0), static_cast<int>(c1));
                } else {
                  ssmConvChannels(l, sts[b]->conv_ring[l].data(), seen, convs + b * cd, c0, c1);
                }
              }
            };
            // Key heads [i0, i1) of run k: each head's query and key norms, then every
            // value head reading it, entry after entry within the run.
            auto keyHead = [&](std::size_t k, std::size_t i0, std::size_t i1, float* u) {
              for (std::size_t b = runs[k]; b < runs[k + 1]; ++b) {
                float* cb = convs + b * cd;
                for (std::size_t i = i0; i < i1; ++i) {
                  if (kernel) {
                    orv_ssm_qk_norm(cb, static_cast<int>(kh), static_cast<int>(d), eps, static_cast<int>(i),
                                    static_cast<int>(i + 1));
                  } else {
                    ssmQkNormHeads(cb, i, i + 1);
                  }
                  for (std::size_t j = 0; j < ratio; ++j) {
                    const std::size_t h = gdn_consec ? i * ratio + j : i + j * kh;
                    if (kernel) {
                      orv_ssm_delta_head(static_cast<int>(h), cb, al + b * vh, be + b * vh, ssm_a[l].data(),
                                         ssm_dt[l].data(), sts[b]->ssm_state[l].data(), outs + b * v_dim, 1,
                                         static_cast<int>(kh), static_cast<int>(vh), static_cast<int>(d),
                                         gdn_consec ? 1 : 0, u);
                      orv_ssm_gated_norm(outs + b * v_dim, z + b * v_dim, normed + b * v_dim, ssm_norm[l].data(),
                                         static_cast<int>(d), eps, static_cast<int>(h), static_cast<int>(h + 1));
                    } else {
                      ssmDeltaHeads(l, cb, al + b * vh, be + b * vh, sts[b]->ssm_state[l].data(), outs + b * v_dim,
                                    h, h + 1);
                      ssmGatedHeads(l, outs + b * v_dim, z + b * v_dim, normed + b * v_dim, h, h + 1);
                    }
                  }
                }
              }
            };
            if (ssm_fused) {
              // Each member convolves the channels whose projections it made.
              const kernels::PackedWeight *pq = NP::at(np.ssm_qkv, l), *pg = NP::at(np.ssm_gate, l);
              const std::size_t sizes[] = {cd, v_dim, vh, vh};
              tm.loop(cd + v_dim + 2 * vh, [&](std::size_t r0, std::size_t r1) {
                batchParts(sizes, r0, r1, [&](std::size_t i, std::size_t a, std::size_t e) {
                  if (i == 0) {
                    packBoth(l, *pq, qkv, s.r(B::r_qkv), a, e);
                    for (std::size_t k = 0; k < n_runs; ++k) convRange(k, a, e);
                  } else if (i == 1) {
                    packBoth(l, *pg, z, s.r(B::r_z), a, e);
                  } else {
                    for (std::size_t b = 0; b < b_n; ++b) alphaBeta(b, a, e, i == 2);
                  }
                });
              });
              mark(TickProf::ssm_proj);
            } else {
              product(NP::at(np.ssm_qkv, l), ssm_qkv, l, nullptr, NP::at(np.ssm_qkv_il5, l), cd, dim, xn, qkv);
              product(NP::at(np.ssm_gate, l), ssm_gate, l, NP::at(np.ssm_gate_il, l), nullptr, v_dim, dim, xn, z);
              // Without the native pieces the ring moves here, entry by entry (together
              // with the convolution when a run has several entries).
              perRun([&](std::size_t b) {
                alphaBeta(b, 0, vh, true);
                alphaBeta(b, 0, vh, false);
                if (!kernel && single_runs)
                  seens[b] = static_cast<std::size_t>(
                      ssmRingAdvance(l, qkv + b * cd, sts[b]->conv_ring[l].data(), sts[b]->conv_count[l]));
              });
              mark(TickProf::ssm_proj);
              if (kernel || single_runs) {
                tm.loop(n_runs * cd, [&](std::size_t i0, std::size_t i1) {
                  sweep(cd, i0, i1, [&](std::size_t k, std::size_t ua, std::size_t ub) { convRange(k, ua, ub); });
                });
              } else {
                perRun([&](std::size_t b) {
                  const std::int32_t seen =
                      ssmRingAdvance(l, qkv + b * cd, sts[b]->conv_ring[l].data(), sts[b]->conv_count[l]);
                  ssmConvChannels(l, sts[b]->conv_ring[l].data(), seen, convs + b * cd, 0, cd);
                });
              }
            }
            // One item per (run, key head): the head's query and key norms, then every
            // value head reading it, entry after entry within the run. The loop counts
            // one unit per (entry, key head), run after run, so a run of a prompt's
            // positions weighs its length in the split; a member takes the items that
            // start in its units, taking one unit at a time as it comes free.
            claimLoop(
                b_n * kh, 1,
                [&](std::size_t u0, std::size_t u1) {
                  float* u = threadFloats(ThreadSlot::u, 2 * d);
                  std::size_t k = 0;
                  for (std::size_t unit = u0; unit < u1; ++unit) {
                    while (unit >= runs[k + 1] * kh) ++k;
                    const std::size_t len = runs[k + 1] - runs[k], off = unit - runs[k] * kh;
                    if (off % len != 0) continue;
                    keyHead(k, off / len, off / len + 1, u);
                  }
                },
                1);
            // The riding chunk's scan, a step of its own: the member with item 0 runs it,
            // and every member takes its loops' items.
            float* rnormed = s.r(B::r_normed);
            if (riding(l)) {
              const std::size_t routine = ++routines;
              auto scan = [&] {
                HybridState& rst = *ride->st;
                const OrvLoops loops{&shared, [](void* c, int n, void (*body)(void*, int, int), void* body_ctx) {
                                       static_cast<BatchScratch::SharedLoops*>(c)->run(n, body, body_ctx);
                                     }};
                ssm_scan_f32_on(&loops, s.r(B::r_qkv), s.r(B::r_al), s.r(B::r_be), s.r(B::r_z),
                                ssm_conv_w[l].data(), ssm_a[l].data(), ssm_dt[l].data(), ssm_norm[l].data(),
                                rst.conv_ring[l].data(), rst.ssm_state[l].data(), &rst.conv_count[l], rnormed,
                                static_cast<std::int32_t>(r_n), static_cast<std::int32_t>(kh),
                                static_cast<std::int32_t>(vh), static_cast<std::int32_t>(d),
                                static_cast<std::int32_t>(ssm_conv), gdn_consec ? 1 : 0, eps);
                shared.end(routine);
              };
              tm.loop(
                  tm.size(),
                  [&](std::size_t a, std::size_t) {
                    if (a == 0) {
                      scan();
                    } else {
                      shared.help(routine);
                    }
                  },
                  1);
            }
            mark(TickProf::ssm_mid);
            product(NP::at(np.ssm_out, l), ssm_out, l, nullptr, NP::at(np.ssm_out_il5, l), dim, v_dim, normed, mix,
                    rnormed, s.r(B::r_mix));
            mark(TickProf::ssm_proj);
          }

          const kernels::PackedWeight *gp = NP::at(np.gate, l), *up = NP::at(np.up, l), *dp = NP::at(np.down, l);
          const bool ffn_packs = n_exp == 0 && np.on && gp && up && dp && gp->k == dim && up->k == dim &&
                                 gp->n == ffn && up->n == ffn && dp->k == ffn && dp->n == dim;
          float* rmix = s.r(B::r_mix);
          perRangeRide(
              l,
              [&](std::size_t b0, std::size_t b1) {
                for (std::size_t b = b0; b < b1; ++b) {
                  float* x = xs[b];
                  const float* m = mix + b * dim;
                  for (std::size_t i = 0; i < dim; ++i) x[i] += m[i];
                }
                norms(b0, b1, ffn_norm[l].data(), xf);
                if (ffn_packs)
                  for (std::size_t b = b0; b < b1; ++b) quantRow(xf, b, dim, b);
              },
              [&](std::size_t t0, std::size_t t1) {
                float* rxf = s.r(B::r_xf);
                for (std::size_t t = t0; t < t1; ++t) {
                  float* x = rx[t];
                  const float* m = rmix + t * dim;
                  for (std::size_t i = 0; i < dim; ++i) x[i] += m[i];
                  rmsInto(rxf + t * dim, x, ffn_norm[l].data(), dim);
                  rideQuant(rxf, t, dim);
                }
              });
          mark(TickProf::rms_proj);

          if (n_exp != 0) {
            tm.serial([&] {
              for (std::size_t b = 0; b < b_n; ++b) moeFfn(l, xf + b * dim, xs[b]);
            });
          } else if (ffn_packs) {
            // SwiGLU on the int8 packs, each block of weight rows read once for the
            // group: gate and up rows with the hidden values made at once, then the
            // down rows added (mix holds them on the way), as the single-token step
            // does per sequence.
            float* act = s.f(B::act);
            claimRows(ffn, dim, [&](std::size_t r0, std::size_t r1) {
              // The up rows of this piece, one row of ffn values per sequence.
              float* u = threadFloats(ThreadSlot::up, b_n * ffn);
              float *rg = s.r(B::r_gate), *ru = s.r(B::r_up);
              packBoth(l, *gp, act, rg, r0, r1);
              packBoth(l, *up, u, ru, r0, r1);
              for (std::size_t t = 0; t < b_n; ++t) {
                // silu(g) a vector at a time (the same values), then times u.
                float *g = act + t * ffn, *ut = u + t * ffn;
                orv_silu_f32(g + r0, g + r0, r1 - r0);
                for (std::size_t i = r0; i < r1; ++i) g[i] = g[i] * ut[i];
              }
              // The chunk's hidden values as the block's SwiGLU makes them.
              if (riding(l))
                for (std::size_t t = 0; t < r_n; ++t) kernels::swiglu(rg + t * ffn + r0, ru + t * ffn + r0, r1 - r0);
            });
            perRangeRide(
                l,
                [&](std::size_t b0, std::size_t b1) {
                  for (std::size_t b = b0; b < b1; ++b) quantRow(act, b, ffn, b);
                },
                [&](std::size_t t0, std::size_t t1) {
                  for (std::size_t t = t0; t < t1; ++t) rideQuant(s.r(B::r_gate), t, ffn);
                });
            claimRows(dim, ffn, [&](std::size_t r0, std::size_t r1) {
              packBoth(l, *dp, mix, rmix, r0, r1);
              for (std::size_t b = 0; b < b_n; ++b) {
                float* x = xs[b];
                const float* m = mix + b * dim;
                for (std::size_t i = r0; i < r1; ++i) x[i] = x[i] + m[i];
              }
              if (!riding(l)) return;
              for (std::size_t t = 0; t < r_n; ++t) {
                float* x = rx[t];
                const float* m = rmix + t * dim;
                for (std::size_t i = r0; i < r1; ++i) x[i] += m[i];
              }
            });
          } else {
            // Without packs, and where a layer's packs are missing, the exact
            // operations of the single-token feed-forward on the file's rows.
            tm.serial([&] { denseFfnBatchedExact(l, xf, xs, s); });
          }
          mark(TickProf::ffn);
        }

        // The output norm; with the head pack, the rows with logits quantised one
        // after the other.
        perRange([&](std::size_t b0, std::size_t b1) {
          norms(b0, b1, out_norm.data(), xos);
          for (std::size_t b = b0; b < b1; ++b) {
            if (!lm_pack || lgs[b] == nullptr) continue;
            std::size_t t = 0;
            for (std::size_t j = 0; j < b; ++j) t += lgs[j] != nullptr ? 1 : 0;
            quantRow(xos, b, dim, t);
          }
        });
        mark(TickProf::rms_proj);
        if (lm_pack) {
          claimRows(vocab, dim, [&](std::size_t r0, std::size_t r1) {
            packGemvRows(s, *np.lm, n_heads, [&](std::size_t t) { return heads_of[t]; }, r0, r1);
          });
        } else {
          tm.serial([&] {
            for (std::size_t b = 0; b < b_n; ++b)
              if (lgs[b] != nullptr) matvecQ8Dispatch(output_t, vocab, dim, xos + b * dim, lgs[b]);
          });
        }
        mark(TickProf::lm_head);
      },
      team);
  if (ride != nullptr && ride->l1 == layers && ride->logits != nullptr) blockLogits(*ride->x, ride->logits);
  if (prof) tick_prof.ticks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace engine::runner
