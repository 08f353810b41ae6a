// The spark prompt prefill: chunks of up to 64 prompt rows through the int8 packs, each
// block's activations quantised once per chunk; rotary and cache appends per row, then
// attention per (block of rows, KV head), every row attending causally to the cache.
// The row-wise steps before a product (residual add, norm or GELU, then the quantisation
// and tile layout of the rows) run as one pool loop over 16-row blocks; the head gate and
// the quantisation of the attention output run inside the attention loop, and the gate
// and up products share one loop: few waits per block on the pool.
#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <new>
#include <optional>

#include "engine/gemma4/gemma4_pack.h"
#include "engine/spark/engine.h"
#include "kernels.h"
#include "par.h"

static_assert(16 % kernels::kAttnMaxRows == 0, "row blocks of attention tile the 16-row blocks");

namespace engine::spark {

namespace {

constexpr std::size_t kChunk = 64;

// The working rows of one prefill call.
struct Rows {
  gemma4_pack::BatchAct ba;
  kernels::LineBytes tiles;  // the batch's codes in tile layout (kernels::gemm_i8_pool)
  std::vector<float> x, xn, qkv, att, ob, gt, up, dn, sc;
  std::vector<float> gs;  // the head gate's factors, one per (row, query head)
};

}  // namespace

Status Engine::prefill(std::span<const std::uint32_t> toks, float* logits) {
  if (toks.empty()) return {};
  if (!m->packs) {
    for (std::size_t i = 0; i < toks.size(); ++i)
      if (auto st = stepInner(toks[i], i + 1 == toks.size() ? logits : nullptr); !st) return st;
    return {};
  }
  if (toks.size() == 1) return stepInner(toks[0], logits);
  return prefillChunked(toks, logits);
}

Status Engine::prefillChunked(std::span<const std::uint32_t> toks, float* logits) {
  const Dims& d = m->d;
  const std::size_t n = toks.size(), cap = std::min(n, kChunk), cap2 = cap + cap % 2;
  const std::size_t total = n_past + n, lane = total, group = d.heads / d.kv_heads;
  Rows w;
  try {
    auto ba = gemma4_pack::BatchAct::init(cap2, std::max({d.dim, d.q_w, d.ffn}));
    if (!ba) return fail(ba.error());
    w.ba = std::move(*ba);
    for (auto [v, width] : {std::pair{&w.x, d.dim}, {&w.xn, d.dim}, {&w.qkv, d.qkv_w}, {&w.att, d.q_w},
                            {&w.ob, d.dim}, {&w.gt, d.ffn}, {&w.up, d.ffn}, {&w.dn, d.dim}})
      v->assign(cap2 * width, 0.0f);
    w.sc.assign(cap * lane * d.heads, 0.0f);
    w.gs.assign(cap * d.heads, 0.0f);
    w.tiles.resize(w.ba.q.size());
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }

  // Whether the products take the tile path (a pack where it does not takes gemm_i8).
  const bool tiled = !m->packs->layer.empty() && kernels::gemm_i8_tiles_ok(m->packs->layer[0].qkv, 16);
  // Without the tile path the products run on the kernel's own team: its threads wait
  // busy between the chunk's products instead of being woken for each one.
  std::optional<par::KernelTeamsWarm> warm;
  if (!tiled && n >= 16 && !par::kThreadChecked) warm.emplace(par::KernelTeamsWarm::kPrefillMs);
  for (std::size_t base = 0; base < n; base += kChunk) {
    const std::size_t rows = std::min(kChunk, n - base), even = rows + rows % 2, pos0 = n_past;
    const std::size_t blocks = (rows + kernels::kAttnMaxRows - 1) / kernels::kAttnMaxRows;
    // Row blocks of the batch: 16 rows each (the tile layout's), the last one shorter.
    const std::size_t rblocks = (even + 15) / 16;
    const bool layout = tiled && even >= 16;
    for (std::size_t j = 0; j < rows; ++j)
      if (auto st = m->embedRow(toks[base + j], w.x.data() + j * d.dim); !st) return st;
    // One pool loop over the row blocks: prep(j0, j1) makes rows j0 .. j1 - 1 of in (width
    // values each), up to `step` rows at a time, then those rows are quantised (with a
    // zero row after an odd count) while they are still in the cache; when the tile path
    // runs, each block is laid out in tiles. The batch then multiplies any pack of that
    // width.
    auto quantRows = [&](std::vector<float>& in, std::size_t width, std::size_t step, auto&& prep) {
      const std::size_t nb = width / 256;
      par::run_coarse(rblocks, [&](std::size_t s, std::size_t e) {
        for (std::size_t rb = s; rb < e; ++rb) {
          const std::size_t j0 = rb * 16, j1 = std::min(even, j0 + 16);
          for (std::size_t a = j0; a < j1; a += step) {
            const std::size_t b = std::min(j1, a + step);
            if (a < std::min(b, rows)) prep(a, std::min(b, rows));
            for (std::size_t j = a; j < b; ++j) {
              float* row = in.data() + j * width;
              if (j >= rows) std::fill_n(row, width, 0.0f);
              kernels::quant_row_q8(row, width, w.ba.q.data() + j * width, w.ba.s.data() + j * nb);
            }
          }
          if (layout && j1 - j0 == 16) kernels::gemm_i8_tile_rows(w.ba.q.data(), width, rb, rb + 1, w.tiles.data());
        }
      });
      w.ba.rows = even;
      w.ba.k = width;
    };
    // The batch times one or more packs of its width, in one pool loop on the tile path.
    auto gemm = [&](std::initializer_list<kernels::TiledProduct> ps) {
      if (layout) return kernels::gemm_i8_tiled({ps.begin(), ps.size()}, w.ba.q.data(), w.ba.s.data(), w.ba.rows,
                                                w.tiles.data());
      for (const auto& p : ps) {
        if (w.ba.rows <= 8) {
          w.ba.gemm(*p.w, p.out);
        } else {
          kernels::gemm_i8_pool(*p.w, w.ba.q.data(), w.ba.s.data(), w.ba.rows, p.out, w.tiles.data());
        }
      }
    };
    for (std::size_t l = 0; l < d.layers; ++l) {
      const LayerPacks& lp = m->packs->layer[l];
      if (!m->lt[l].attn_gate) return fail(Err::MissingTensor);

      // The previous block's feed-forward output joins the residual here.
      quantRows(w.xn, d.dim, 16, [&](std::size_t j0, std::size_t j1) {
        if (l > 0) addRows(w.x.data() + j0 * d.dim, w.dn.data() + j0 * d.dim, (j1 - j0) * d.dim);
        rmsNormRows(w.xn.data() + j0 * d.dim, w.x.data() + j0 * d.dim, j1 - j0, lp.attn_norm_w.data(), d.dim);
      });
      gemm({{&lp.qkv, w.qkv.data()}});
      // Rotary and cache appends per row, with the row's head gate factors (they read only
      // the normed input, so they need not wait for the attention).
      par::run_coarse(rows, [&](std::size_t s, std::size_t e) {
        for (std::size_t j = s; j < e; ++j) {
          ropeAppendOne(l, pos0 + j, w.qkv.data() + j * d.qkv_w);
          (void)headGateScales(l, w.xn.data() + j * d.dim, w.gs.data() + j * d.heads);
        }
      });
      // Every row's key and value are in the cache now: row j attends to the positions up
      // to its own. Items are blocks of up to four rows with one KV head (its query heads
      // together, score row j * heads + h for head h), so each key and value row read
      // serves all of them. Workers claim items one by one, the latest (longest) rows
      // first, so the shares even out whatever the load on each core. An item scales its
      // heads by their gate factors; the item finishing a row block last quantises the
      // block's rows (with the zero row after an odd count), and the one finishing a
      // 16-row block last lays it out in tiles: the output product follows directly.
      const std::size_t items = blocks * d.kv_heads, nbq = d.q_w / 256;
      std::atomic<std::size_t> next_item{0};
      std::array<std::atomic<std::size_t>, kChunk / kernels::kAttnMaxRows> heads_done{};
      std::array<std::atomic<std::size_t>, kChunk / 16> blocks_done{};
      par::run_coarse(par::num_threads(), [&](std::size_t, std::size_t) {
        for (std::size_t t = next_item.fetch_add(1); t < items; t = next_item.fetch_add(1)) {
          const std::size_t b = blocks - 1 - t / d.kv_heads, h0 = t % d.kv_heads * group;
          const std::size_t j = b * kernels::kAttnMaxRows, nr = std::min(kernels::kAttnMaxRows, rows - j);
          attendRows(l, pos0 + j, nr, w.qkv.data() + j * d.qkv_w, d.qkv_w, h0, group, w.att.data() + j * d.q_w,
                     d.q_w, w.sc.data() + (j * d.heads + h0) * lane, d.heads * lane, lane);
          for (std::size_t r = j; r < j + nr; ++r)
            for (std::size_t h = h0; h < h0 + group; ++h) {
              const float f = w.gs[r * d.heads + h];
              float* a = w.att.data() + r * d.q_w + h * kHead;
              for (std::size_t i = 0; i < kHead; ++i) a[i] *= f;
            }
          if (heads_done[b].fetch_add(1, std::memory_order_acq_rel) + 1 != d.kv_heads) continue;
          const std::size_t j1 = b + 1 == blocks ? even : j + nr;
          for (std::size_t r = j; r < j1; ++r) {
            float* row = w.att.data() + r * d.q_w;
            if (r >= rows) std::fill_n(row, d.q_w, 0.0f);
            kernels::quant_row_q8(row, d.q_w, w.ba.q.data() + r * d.q_w, w.ba.s.data() + r * nbq);
          }
          const std::size_t rb = j / 16, per = 16 / kernels::kAttnMaxRows;
          const std::size_t in_rb = std::min(blocks, (rb + 1) * per) - rb * per;
          if (blocks_done[rb].fetch_add(1, std::memory_order_acq_rel) + 1 == in_rb && layout &&
              std::min(even, rb * 16 + 16) - rb * 16 == 16)
            kernels::gemm_i8_tile_rows(w.ba.q.data(), d.q_w, rb, rb + 1, w.tiles.data());
        }
      });
      w.ba.rows = even;
      w.ba.k = d.q_w;
      gemm({{&lp.o, w.ob.data()}});

      quantRows(w.xn, d.dim, 16, [&](std::size_t j0, std::size_t j1) {
        addRows(w.x.data() + j0 * d.dim, w.ob.data() + j0 * d.dim, (j1 - j0) * d.dim);
        rmsNormRows(w.xn.data() + j0 * d.dim, w.x.data() + j0 * d.dim, j1 - j0, lp.ffn_norm_w.data(), d.dim);
      });
      gemm({{&lp.gate, w.gt.data()}, {&lp.up, w.up.data()}});  // the same quantised rows
      quantRows(w.gt, d.ffn, 1, [&](std::size_t j0, std::size_t j1) {
        geluMulRow(w.gt.data() + j0 * d.ffn, w.up.data() + j0 * d.ffn, (j1 - j0) * d.ffn);
      });
      gemm({{&lp.down, w.dn.data()}});
    }
    addRows(w.x.data(), w.dn.data(), rows * d.dim);
    n_past = pos0 + rows;
    if (base + rows == n && logits) return lmHead(w.x.data() + (rows - 1) * d.dim, logits);
  }
  return {};
}

}  // namespace engine::spark
