// Batched prefill: a block of consecutive prompt positions goes through every
// layer at once. Each projection is computed for all rows of the block (one pass
// over its weights), the attention rows run in increasing position so each sees
// exactly the earlier ones, and only the last row reaches the output head.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/dense.h"
#include "engine/gdn_chunk.h"
#include "engine/quant.h"
#include "engine/runner/block_attn.h"
#include "engine/runner/runner.h"
#include "engine/runner/internal.h"
#include "engine/runner/step.h"
#include "env.h"
#include "i8mm.h"
#include "kernels.h"
#include "par.h"

namespace engine::runner {

using NP = NativePack;

namespace {

// Set on the thread running a prefill block while its kernel teams are kept awake.
thread_local bool t_block_on_kernel_team = false;

// f(s, e) over contiguous chunks of [0, n). Inside a prefill block whose kernel teams
// are awake (KernelTeamsWarm) the chunks go to that OpenMP team, which is waiting
// anyway, instead of waking the pools between two kernel calls; elsewhere they go
// over the pools. Every item is computed the same way either way.
template <class F>
void blockLoop(std::size_t n, F&& f) {
  if (!t_block_on_kernel_team) {
    par::run(n, f);
    return;
  }
  par::kernelTeamRun(n, f);
}

}  // namespace

HybridModel::Rows allocRows(std::size_t n, std::size_t w) {
  HybridModel::Rows rows;
  try {
    rows.resize(n);
  } catch (const std::bad_alloc&) {
    panic("OOM");
  }
  // The rows are allocated and zeroed in parallel: a block's rows are many
  // megabytes, and the first touch of fresh pages is what costs.
  std::atomic<bool> oom{false};
  blockLoop(n, [&](std::size_t s, std::size_t e) {
    try {
      for (std::size_t t = s; t < e; ++t) rows[t].assign(w, 0.0f);
    } catch (const std::bad_alloc&) {
      oom.store(true);
    }
  });
  if (oom.load()) panic("OOM");
  return rows;
}

std::vector<float> af32(std::size_t n) { return scratch<float>(n); }

namespace {

// Buffers of a block that a thread frees are kept for its next block: the chunks a prompt
// is fed in beside decoding sequences are small and follow one another, and a fresh
// mapping for each of their buffers cost page faults and, once unmapped, a stop of every
// core running a thread of the process. While a block runs its layers (a BlockScope
// lives on the thread) buffers of any size are kept as well, for the next layer and the
// next block of the prompt: the server maps every allocation of 128 KiB or more afresh,
// and a block of 512 rows faulted in its megabytes of products layer after layer (more
// than half the prefill's time on this machine's virtual memory). They are freed when
// the outermost scope ends.
struct BlockCache {
  static constexpr std::size_t kSlots = 16;
  // Sizes of the buffers kept: smaller ones come from the heap's free lists anyway.
  static constexpr std::size_t kMinBytes = std::size_t{64} << 10;
  // The largest kept outside a scope.
  static constexpr std::size_t kMaxBytes = std::size_t{512} << 10;
  struct Kept {
    void* p = nullptr;
    std::size_t bytes = 0;
  };
  std::array<Kept, kSlots> kept{};
  std::size_t scopes = 0;  // open BlockScopes of the thread
  ~BlockCache() {
    for (Kept& k : kept) std::free(k.p);
  }
  // The smallest kept buffer of at least `bytes`, taken out of the cache; null if none.
  // A buffer over twice the size asked for (beyond the sizes kept outside a scope) is
  // left for a request of its own size.
  Kept take(std::size_t bytes) {
    if (bytes < kMinBytes) return {};
    const std::size_t most = std::max(kMaxBytes, 2 * bytes);
    Kept* best = nullptr;
    for (Kept& k : kept)
      if (k.p != nullptr && k.bytes >= bytes && k.bytes <= most && (best == nullptr || k.bytes < best->bytes))
        best = &k;
    if (best == nullptr) return {};
    return std::exchange(*best, Kept{});
  }
  void give(void* p, std::size_t bytes) {
    if (bytes >= kMinBytes && (bytes <= kMaxBytes || scopes != 0)) {
      for (Kept& k : kept) {
        if (k.p != nullptr) continue;
        k = Kept{p, bytes};
        return;
      }
    }
    std::free(p);
  }
  // The outermost scope ended: the buffers kept beyond the usual sizes go.
  void release() {
    for (Kept& k : kept)
      if (k.bytes > kMaxBytes) std::free(std::exchange(k, Kept{}).p);
  }
};
thread_local BlockCache t_block_cache;

// Keeps the block buffers this thread frees, whatever their size, while it lives (see
// BlockCache).
struct BlockScope {
  BlockScope() { ++t_block_cache.scopes; }
  ~BlockScope() {
    if (--t_block_cache.scopes == 0) t_block_cache.release();
  }
  BlockScope(const BlockScope&) = delete;
  BlockScope& operator=(const BlockScope&) = delete;
};

template <class V>
struct BlockFree {
  std::size_t bytes = 0;  // the buffer's whole size
  void operator()(V* p) const noexcept { t_block_cache.give(p, bytes); }
};
template <class V = float>
using BlockBuf = std::unique_ptr<V[], BlockFree<V>>;

// n values left unset, for buffers that are written whole before they are read ("OOM"
// stops the process).
template <class V = float>
BlockBuf<V> blockBuffer(std::size_t n) {
  static_assert(std::is_trivially_default_constructible_v<V> && std::is_trivially_destructible_v<V>);
  const std::size_t bytes = std::max<std::size_t>(n, 1) * sizeof(V);
  BlockCache::Kept k = t_block_cache.take(bytes);
  if (k.p == nullptr) {
    k.p = std::malloc(bytes);
    if (k.p == nullptr) panic("OOM");
    k.bytes = bytes;
  }
  return BlockBuf<V>(static_cast<V*>(k.p), BlockFree<V>{k.bytes});
}

// A block of fewer rows than this, outside a kept-awake kernel team, runs its products
// on the pools: each wakes the kernel team's sleeping threads otherwise, a fixed cost
// per call that made a block of a few rows as slow as several decode steps.
constexpr std::size_t kPoolBlockRows = 16;

// Under the thread checker every block does so: it cannot see into the OpenMP runtime.
bool poolProducts(std::size_t m) {
  return (m < kPoolBlockRows || par::kThreadChecked) && !t_block_on_kernel_team && kernels::gemv_rows_as_gemm();
}

}  // namespace

bool blockRowsOnPools(std::size_t m) { return poolProducts(m); }

namespace {

// The m rows (k apart) quantised as the GEMMs quantise their input.
struct BlockCodes {
  BlockBuf<std::int8_t> q;
  BlockBuf<float> s;
  BlockCodes(const float* in, std::size_t m, std::size_t k)
      : q(blockBuffer<std::int8_t>(m * k)), s(blockBuffer<float>(m * (k / 256))) {
    for (std::size_t t = 0; t < m; ++t) kernels::gemm_quant_row(in + t * k, k, q.get() + t * k, s.get() + t * (k / 256));
  }
};

// out (m rows, p.n apart) = the pack times m f32 rows (p.k apart) with gemm_f32's bits, on
// the pools.
void poolGemm(const kernels::PackedWeight& p, const float* in, std::size_t m, float* out) {
  const BlockCodes c(in, m, p.k);
  par::run(p.n, [&](std::size_t r0, std::size_t r1) {
    packRowsRange(p, c.q.get(), c.s.get(), m, [&](std::size_t t) { return out + t * p.n; }, r0, r1);
  });
}

// ffn_swiglu_f32 of m rows (g.k apart) into out (m rows, d.n apart), with its bits, on the
// pools.
void poolFfn(const kernels::PackedWeight& g, const kernels::PackedWeight& u, const kernels::PackedWeight& d,
             const float* in, std::size_t m, float* out) {
  const std::size_t ffn = g.n;
  const BlockCodes c(in, m, g.k);
  BlockBuf<float> gate = blockBuffer(m * ffn), up = blockBuffer(m * ffn);
  par::run(ffn, [&](std::size_t r0, std::size_t r1) {
    packRowsRange(g, c.q.get(), c.s.get(), m, [&](std::size_t t) { return gate.get() + t * ffn; }, r0, r1);
    packRowsRange(u, c.q.get(), c.s.get(), m, [&](std::size_t t) { return up.get() + t * ffn; }, r0, r1);
    for (std::size_t t = 0; t < m; ++t) kernels::swiglu(gate.get() + t * ffn + r0, up.get() + t * ffn + r0, r1 - r0);
  });
  BlockBuf<std::int8_t> hq = blockBuffer<std::int8_t>(m * ffn);
  BlockBuf<float> hs = blockBuffer(m * (ffn / 256));
  par::run_coarse(m, [&](std::size_t s, std::size_t e) {
    for (std::size_t t = s; t < e; ++t)
      kernels::gemm_quant_row(gate.get() + t * ffn, ffn, hq.get() + t * ffn, hs.get() + t * (ffn / 256));
  });
  par::run(d.n, [&](std::size_t r0, std::size_t r1) {
    packRowsRange(d, hq.get(), hs.get(), m, [&](std::size_t t) { return out + t * d.n; }, r0, r1);
  });
}

// The pools as the delta-net scan's loops.
const OrvLoops kPoolLoops{nullptr, [](void*, int n, void (*body)(void*, int, int), void* body_ctx) {
                            par::run_coarse(static_cast<std::size_t>(n), [&](std::size_t s, std::size_t e) {
                              body(body_ctx, static_cast<int>(s), static_cast<int>(e));
                            });
                          }};

// Where the scan of a block of m rows runs its loops (null: its OpenMP team).
const OrvLoops* scanLoops(std::size_t m) { return poolProducts(m) ? &kPoolLoops : nullptr; }

// gemm_f32 of m rows at in (padded to M rows): on the pools for a small block.
void blockGemm(const kernels::PackedWeight& p, const float* in, std::size_t m, std::size_t M, float* out) {
  if (poolProducts(m)) {
    poolGemm(p, in, m, out);
    return;
  }
  kernels::gemm_f32(p, in, M, out);
}

// rows[t][0 .. w) to dst + t * w, or back (to_rows), rows in parallel.
void copyRows(HybridModel::Rows& rows, float* dst, std::size_t w, bool to_rows) {
  blockLoop(rows.size(), [&](std::size_t s, std::size_t e) {
    for (std::size_t t = s; t < e; ++t) {
      if (to_rows) {
        std::copy_n(dst + t * w, w, rows[t].begin());
      } else {
        std::copy_n(rows[t].begin(), w, dst + t * w);
      }
    }
  });
}

// ffn_swiglu_f32 of M rows with the packs' block sums and tile copies.
void ffnKernel(const kernels::PackedWeight& g, const kernels::PackedWeight& u, const kernels::PackedWeight& d,
               const float* in, std::size_t M, float* out) {
  std::optional<kernels::FfnSums> sums;
  if (!g.wsum.empty() || !g.bp.empty() || !u.bp.empty() || !d.bp.empty()) {
    kernels::FfnSums s;
    s.g = g.wsum;
    s.u = u.wsum;
    s.d = d.wsum;
    s.gbp = g.bp;
    s.ubp = u.bp;
    s.dbp = d.bp;
    sums = s;
  }
  kernels::ffn_swiglu_f32(g, u, d, in, M, out, sums ? &*sums : nullptr);
}

}  // namespace

bool fastPrefillEnabled() {
  static env::Cached<bool> cache{[] {
    auto v = env::get("ORV_FAST_PREFILL");
    if (!v || *v == "0") return false;
    if (v->size() == 5) {
      bool is_false = true;
      for (std::size_t i = 0; i < 5; ++i) {
        char c = (*v)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "false"[i]) is_false = false;
      }
      if (is_false) return false;
    }
    return true;
  }};
  return cache.get();
}

bool HybridModel::ilBatchEnabled() {
  static env::Cached<bool> cache{[] {
    auto v = env::get("ORV_ILBATCH");
    return v && *v == "1";
  }};
  return cache.get();
}

void HybridModel::forwardHybrid(float* x, std::size_t pos, HybridState& st, float* logits) const {
  const auto p = static_cast<std::int32_t>(pos);
  forwardHybridMm(x, pos, p, p, p, {}, st, logits);
}

// ---- projections of a block ----------------------------------------------------------

void HybridModel::matmulF32Batch(const std::vector<float>& w, std::size_t out_len, std::size_t in_len,
                                 const Rows& xs, Rows& outs) {
  for (std::size_t t = 0; t < xs.size(); ++t)
    dense::DenseModel::matvecF32(w.data(), out_len, in_len, xs[t].data(), outs[t].data());
}

void HybridModel::nativeMatmulBatch(const kernels::PackedWeight& p, const Rows& xs, Rows& outs) {
  const std::size_t m = xs.size();
  const std::size_t M = (m + 1) & ~static_cast<std::size_t>(1);
  BlockBuf<float> in = blockBuffer(M * p.k), out = blockBuffer(M * p.n);
  blockLoop(m, [&](std::size_t s, std::size_t e) {
    for (std::size_t t = s; t < e; ++t) std::copy(xs[t].begin(), xs[t].begin() + p.k, in.get() + t * p.k);
  });
  std::fill(in.get() + m * p.k, in.get() + M * p.k, 0.0f);  // the padding row
  blockGemm(p, in.get(), m, M, out.get());
  blockLoop(m, [&](std::size_t s, std::size_t e) {
    for (std::size_t t = s; t < e; ++t) {
      const std::size_t n = std::min(outs[t].size(), p.n);
      std::copy(out.get() + t * p.n, out.get() + t * p.n + n, outs[t].begin());
    }
  });
}

void HybridModel::ilMatmulBatch(const kernels::Q4il* il4, const kernels::Q5il* il5, std::size_t in_len,
                                const Rows& xs, Rows& outs) {
  const std::size_t m = xs.size();
  const std::size_t n = il4 ? il4->n : il5->n;
  const std::size_t K = il4 ? il4->k : il5->k;
  std::vector<std::int8_t> codes = scratch<std::int8_t>(m * in_len);
  std::vector<float> scales = scratch<float>(m * in_len / 256), out = scratch<float>(m * n);
  std::vector<std::int32_t> sums = scratch<std::int32_t>(m * in_len / 32);
  for (std::size_t t = 0; t < m; ++t)
    quant::quantQ8(xs[t].data(), in_len, codes.data() + t * in_len, scales.data() + t * (in_len / 256),
                   sums.data() + t * (in_len / 32));
  par::par_ranges(n / 4, [&](std::size_t g0, std::size_t g1) {
    if (il4)
      il4->gemvMulti(codes.data(), scales.data(), sums.data(), out.data(), m, n, g0, g1);
    else
      il5->gemvMulti(codes.data(), scales.data(), sums.data(), out.data(), m, n, g0, g1);
  });
  (void)K;
  for (std::size_t t = 0; t < m; ++t) std::copy(out.begin() + t * n, out.begin() + (t + 1) * n, outs[t].begin());
}

void HybridModel::matmulBatchDispatch(const kernels::PackedWeight* p, const F32Copies& wc, std::size_t l,
                                      const kernels::Q4il* il4, const kernels::Q5il* il5, std::size_t out_len,
                                      std::size_t in_len, const Rows& xs, Rows& outs) const {
  const std::size_t m = xs.size();
  if (m <= 8 && native.on && in_len % 256 == 0 && (il4 || il5) && ilBatchEnabled()) {
    ilMatmulBatch(il4, il5, in_len, xs, outs);
    return;
  }
  if (p && native.on) {
    nativeMatmulBatch(*p, xs, outs);
    return;
  }
  const std::vector<float>& w = wc[l];
  if (w.size() != out_len * in_len) panic("batched projection without its f32 copy");
  matmulF32Batch(w, out_len, in_len, xs, outs);
}

// ---- feed-forward of a block ---------------------------------------------------------

void HybridModel::nativeFfnBatch(std::size_t l, const Rows& xf, Rows& x) const {
  const kernels::PackedWeight* g = NP::at(native.gate, l);
  const kernels::PackedWeight* u = NP::at(native.up, l);
  const kernels::PackedWeight* d = NP::at(native.down, l);
  // A layer left without its three packs (widths the int8 packs cannot hold)
  // takes the quantised rows instead.
  if (!g || !u || !d) {
    denseFfnBatched(l, xf, x);
    return;
  }
  const std::size_t t_n = xf.size();
  const std::size_t M = (t_n + 1) & ~static_cast<std::size_t>(1);
  BlockBuf<float> in = blockBuffer(M * dim), out = blockBuffer(M * dim);
  blockLoop(t_n, [&](std::size_t s, std::size_t e) {
    for (std::size_t t = s; t < e; ++t) std::copy(xf[t].begin(), xf[t].begin() + dim, in.get() + t * dim);
  });
  std::fill(in.get() + t_n * dim, in.get() + M * dim, 0.0f);  // the padding row
  if (poolProducts(t_n)) {
    poolFfn(*g, *u, *d, in.get(), t_n, out.get());
  } else {
    ffnKernel(*g, *u, *d, in.get(), M, out.get());
  }
  blockLoop(t_n, [&](std::size_t s, std::size_t e) {
    for (std::size_t t = s; t < e; ++t)
      for (std::size_t i = 0; i < dim; ++i) x[t][i] += out[t * dim + i];
  });
}

void HybridModel::denseFfnBatched(std::size_t l, const Rows& xf, Rows& x) const {
  const std::uint8_t* data = file->mapping().data();
  const T g = gate_ffn[l], u = up_ffn[l], d = down_ffn[l];
  const std::size_t g_row = quant::rowBytes(g.ty, dim), u_row = quant::rowBytes(u.ty, dim);
  const std::size_t d_row = quant::rowBytes(d.ty, ffn);
  const std::size_t t_n = xf.size();
  Rows act = allocRows(t_n, ffn);
  par::run(ffn, [&](std::size_t s, std::size_t e) {
    std::vector<float> gr = scratch<float>(dim), ur = scratch<float>(dim);
    for (std::size_t r = s; r < e; ++r) {
      quant::dequantRow(data, g.ty, g.base + r * g_row, dim, gr.data());
      quant::dequantRow(data, u.ty, u.base + r * u_row, dim, ur.data());
      for (std::size_t t = 0; t < t_n; ++t) {
        const float gv = quant::dot(xf[t].data(), gr.data(), dim);
        const float uv = quant::dot(xf[t].data(), ur.data(), dim);
        act[t][r] = silu(gv) * uv;
      }
    }
  });
  par::run(dim, [&](std::size_t s, std::size_t e) {
    std::vector<float> dr = scratch<float>(ffn);
    for (std::size_t r = s; r < e; ++r) {
      quant::dequantRow(data, d.ty, d.base + r * d_row, ffn, dr.data());
      for (std::size_t t = 0; t < t_n; ++t) x[t][r] += quant::dot(act[t].data(), dr.data(), ffn);
    }
  });
}

// ---- layer pass ------------------------------------------------------------------------

void HybridModel::hybridLayers(std::span<const std::uint32_t> ids, std::size_t from, std::size_t to,
                               HybridState& st, Rows& x, std::size_t l0, std::size_t l1) const {
  l1 = std::min<std::size_t>(l1, layers);
  const std::size_t t_n = to - from;
  const BlockScope keep;
  // The block's kernel calls follow one another closely: their teams wait busy in
  // between instead of being woken for every call.
  std::optional<par::KernelTeamsWarm> warm;
  const bool was_on_team = t_block_on_kernel_team;
  if (t_n >= 16 && !par::kThreadChecked) {
    warm.emplace(par::KernelTeamsWarm::kPrefillMs);
    t_block_on_kernel_team = true;
  }
  struct Restore {
    bool v;
    ~Restore() { t_block_on_kernel_team = v; }
  } restore{was_on_team};
  // Row loops of the block: every row is independent, so they go over the pools.
  auto rows = [t_n](auto&& body) {
    blockLoop(t_n, [&](std::size_t s, std::size_t e) {
      for (std::size_t t = s; t < e; ++t) body(t);
    });
  };
  if (l0 == 0) rows([&](std::size_t t) { embedRow(ids[from + t], x[t].data()); });
  Rows xn = allocRows(t_n, dim), mix = allocRows(t_n, dim), xf = allocRows(t_n, dim);
  const std::size_t q_out = heads * hd, kv_out = kv * hd, qw = qWidth();

  // Whether layer l's recurrent block can run on contiguous rows: native packs of the
  // three projections in their plain shapes, and the routes the row-by-row code would
  // take for a block of this size (no interleaved small-batch product, no chunked scan).
  auto ssmBlockDirect = [&](std::size_t l, std::size_t n) {
    const kernels::PackedWeight *pq = NP::at(native.ssm_qkv, l), *pz = NP::at(native.ssm_gate, l),
                                *po = NP::at(native.ssm_out, l);
    if (!native.on || !pq || !pz || !po || n <= 8 || fastPrefillEnabled()) return false;
    const std::size_t v_dim = ssm_vh * ssm_state;
    return pq->n == convDim() && pq->k == dim && pz->n == v_dim && pz->k == dim && po->n == dim && po->k == v_dim;
  };

  for (std::size_t l = l0; l < l1; ++l) {
    rows([&](std::size_t t) { rmsInto(xn[t].data(), x[t].data(), attn_norm[l].data(), dim); });

    if (attn_layer[l]) {
      Rows qg = allocRows(t_n, qw), k = allocRows(t_n, kv_out), v = allocRows(t_n, kv_out);
      matmulBatchDispatch(NP::at(native.q, l), q_w, l, NP::at(native.q_il, l), nullptr, qw, dim, xn, qg);
      matmulBatchDispatch(NP::at(native.k, l), k_w, l, NP::at(native.k_il, l), nullptr, kv_out, dim, xn, k);
      matmulBatchDispatch(NP::at(native.v, l), v_w, l, NP::at(native.v_il, l), nullptr, kv_out, dim, xn, v);
      Rows attn_out = allocRows(t_n, q_out), query = allocRows(t_n, q_out);
      {
        // Every row's norms, rotary embedding and K/V write first: each row then
        // attends to positions 0 .. its own, all in the cache, exactly as when the
        // rows run one after the other.
        std::vector<float*> ptrs = scratch<float*>(5 * t_n);
        auto of = [&](Rows& r, std::size_t i) {
          for (std::size_t t = 0; t < t_n; ++t) ptrs[i * t_n + t] = r[t].data();
          return RowsOf{nullptr, 0, ptrs.data() + i * t_n};
        };
        const BlockAttn ba(*this, st, l, from, t_n, of(qg, 0), of(k, 1), of(v, 2), of(query, 3), of(attn_out, 4),
                           par::num_threads());
        auto prep = [&](std::size_t s, std::size_t e) { ba.prep(s, e); };
        auto attend = [&](std::size_t s, std::size_t e) { ba.attend(s, e); };
        if (t_block_on_kernel_team) {
          blockLoop(t_n, prep);
          blockLoop(ba.items(), attend);
        } else {
          par::team([&](par::Team& tm) {
            tm.loop(t_n, prep, 1);
            tm.loop(ba.items(), attend, 1);
          });
        }
      }
      matmulBatchDispatch(NP::at(native.o, l), o_w, l, NP::at(native.o_il, l), nullptr, dim, q_out, attn_out, mix);
    } else if (const std::size_t cd = convDim(), v_dim = ssm_vh * ssm_state; ssmBlockDirect(l, t_n)) {
      // The native scan of a block on contiguous rows end to end: the projections write
      // straight into the scan's inputs and the output projection reads the scan's
      // output, with no per-row copies in between (same kernels, same inputs).
      const std::size_t vh = ssm_vh, M = (t_n + 1) & ~static_cast<std::size_t>(1);
      const kernels::PackedWeight &pq = *NP::at(native.ssm_qkv, l), &pz = *NP::at(native.ssm_gate, l),
                                  &po = *NP::at(native.ssm_out, l);
      BlockBuf<float> bx = blockBuffer(M * dim), bq = blockBuffer(M * cd), ba = blockBuffer(t_n * vh),
                               bb = blockBuffer(t_n * vh), bz = blockBuffer(M * v_dim), bo = blockBuffer(M * v_dim),
                               bm = blockBuffer(M * dim);
      rows([&](std::size_t t) {
        std::copy_n(xn[t].begin(), dim, bx.get() + t * dim);
        dense::DenseModel::matvecF32(ssm_alpha[l].data(), vh, dim, xn[t].data(), ba.get() + t * vh);
        dense::DenseModel::matvecF32(ssm_beta[l].data(), vh, dim, xn[t].data(), bb.get() + t * vh);
      });
      std::fill(bx.get() + t_n * dim, bx.get() + M * dim, 0.0f);  // the padding row
      blockGemm(pq, bx.get(), t_n, M, bq.get());
      blockGemm(pz, bx.get(), t_n, M, bz.get());
      ssm_scan_f32_on(scanLoops(t_n), bq.get(), ba.get(), bb.get(), bz.get(), ssm_conv_w[l].data(), ssm_a[l].data(),
                      ssm_dt[l].data(),
                   ssm_norm[l].data(), st.conv_ring[l].data(), st.ssm_state[l].data(), &st.conv_count[l], bo.get(),
                   static_cast<std::int32_t>(t_n), static_cast<std::int32_t>(ssm_kh), static_cast<std::int32_t>(vh),
                   static_cast<std::int32_t>(ssm_state), static_cast<std::int32_t>(ssm_conv), gdn_consec ? 1 : 0,
                   eps);
      std::fill(bo.get() + t_n * v_dim, bo.get() + M * v_dim, 0.0f);  // the padding row
      blockGemm(po, bo.get(), t_n, M, bm.get());
      rows([&](std::size_t t) { std::copy_n(bm.get() + t * dim, dim, mix[t].begin()); });
    } else {
      const std::size_t d = ssm_state, vh = ssm_vh;
      Rows qkv = allocRows(t_n, cd), al = allocRows(t_n, vh), be = allocRows(t_n, vh), z = allocRows(t_n, v_dim);
      matmulBatchDispatch(NP::at(native.ssm_qkv, l), ssm_qkv, l, nullptr, NP::at(native.ssm_qkv_il5, l), cd, dim,
                          xn, qkv);
      rows([&](std::size_t t) {
        dense::DenseModel::matvecF32(ssm_alpha[l].data(), vh, dim, xn[t].data(), al[t].data());
        dense::DenseModel::matvecF32(ssm_beta[l].data(), vh, dim, xn[t].data(), be[t].data());
      });
      matmulBatchDispatch(NP::at(native.ssm_gate, l), ssm_gate, l, NP::at(native.ssm_gate_il, l), nullptr, v_dim,
                          dim, xn, z);
      Rows normed = allocRows(t_n, v_dim);
      if (fastPrefillEnabled() && t_n >= 16) {
        gdn_chunk::Dims dm{ssm_kh, vh, d, ssm_conv, eps, gdn_consec};
        gdn_chunk::ssmChunkedBatch(qkv, al, be, z, ssm_conv_w[l].data(), ssm_a[l].data(), ssm_dt[l].data(),
                                   ssm_norm[l].data(), st.conv_ring[l].data(), st.ssm_state[l].data(),
                                   st.conv_count[l], normed, dm);
      } else if (native.on) {
        BlockBuf<float> bq = blockBuffer(t_n * cd), ba = blockBuffer(t_n * vh), bb = blockBuffer(t_n * vh),
                                 bz = blockBuffer(t_n * v_dim), bo = blockBuffer(t_n * v_dim);
        copyRows(qkv, bq.get(), cd, false);
        copyRows(al, ba.get(), vh, false);
        copyRows(be, bb.get(), vh, false);
        copyRows(z, bz.get(), v_dim, false);
        ssm_scan_f32_on(scanLoops(t_n), bq.get(), ba.get(), bb.get(), bz.get(), ssm_conv_w[l].data(), ssm_a[l].data(),
                     ssm_dt[l].data(), ssm_norm[l].data(), st.conv_ring[l].data(), st.ssm_state[l].data(),
                     &st.conv_count[l], bo.get(), static_cast<std::int32_t>(t_n),
                     static_cast<std::int32_t>(ssm_kh), static_cast<std::int32_t>(vh), static_cast<std::int32_t>(d),
                     static_cast<std::int32_t>(ssm_conv), gdn_consec ? 1 : 0, eps);
        copyRows(normed, bo.get(), v_dim, true);
      } else {
        for (std::size_t t = 0; t < t_n; ++t)
          ssmMiddle(l, qkv[t].data(), al[t].data(), be[t].data(), z[t].data(), st, normed[t].data());
      }
      matmulBatchDispatch(NP::at(native.ssm_out, l), ssm_out, l, nullptr, NP::at(native.ssm_out_il5, l), dim, v_dim,
                          normed, mix);
    }

    rows([&](std::size_t t) {
      for (std::size_t i = 0; i < dim; ++i) x[t][i] += mix[t][i];
      rmsInto(xf[t].data(), x[t].data(), ffn_norm[l].data(), dim);
    });

    if (n_exp != 0) {
      for (std::size_t t = 0; t < t_n; ++t) denseFfn(l, xf[t].data(), x[t].data());
    } else if (native.on) {
      nativeFfnBatch(l, xf, x);
    } else {
      denseFfnBatched(l, xf, x);
    }
  }
}

void HybridModel::prefillHybridBatch(std::span<const std::uint32_t> ids, std::size_t from, std::size_t to,
                                     HybridState& st, float* logits) const {
  if (from >= to || to > ids.size()) panic("prefill of an empty or out-of-range block");
  // A long prompt goes through the layers in blocks of equal size, none over
  // kPrefillBlockRows: a block's activations then stay in the caches while its
  // products read each weight once, as for a short prompt (every row is computed the
  // same way in any block; the state carries the positions before it).
  constexpr std::size_t kPrefillBlockRows = 512;
  const std::size_t t_n = to - from, blocks = (t_n + kPrefillBlockRows - 1) / kPrefillBlockRows;
  const std::size_t per = (t_n + blocks - 1) / blocks;
  const BlockScope keep;  // every block's buffers serve the next
  Rows x;
  for (std::size_t a = from; a < to; a += per) {
    const std::size_t b = std::min(to, a + per);
    x = allocRows(b - a, dim);
    hybridLayers(ids, a, b, st, x);
  }
  if (logits != nullptr) blockLogits(x, logits);
}

void HybridModel::blockLogits(const Rows& x, float* logits) const {
  std::vector<float> xn = scratch<float>(dim);
  rmsInto(xn.data(), x.back().data(), out_norm.data(), dim);
  matvecQ8Dispatch(output_t, vocab, dim, xn.data(), logits);
}

void HybridModel::prefillHybridLayers(std::span<const std::uint32_t> ids, std::size_t from, std::size_t to,
                                      HybridState& st, Rows& x, std::size_t l0, std::size_t l1,
                                      float* logits) const {
  if (from >= to || to > ids.size() || to - from > 512 || l0 >= l1 || l1 > layers) panic("prefill of a bad block");
  if (l0 == 0 && l1 == layers) {
    prefillHybridBatch(ids, from, to, st, logits);
    return;
  }
  if (l0 == 0) x = allocRows(to - from, dim);
  hybridLayers(ids, from, to, st, x, l0, l1);
  if (l1 == layers && logits != nullptr) blockLogits(x, logits);
}

}  // namespace engine::runner
