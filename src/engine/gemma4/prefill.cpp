// Batched prefill: runs of prompt rows through the layer stack in chunks of up to 128, so
// that every weight matrix is streamed once per chunk instead of once per token. The
// per-row arithmetic is the one-token step's; the projections become int8 GEMMs over the
// chunk (the kernel takes an even row count: an odd chunk gets one all-zero row), while
// attention and the mixture-of-experts block run row by row because they depend on the
// row's position and routing. Raw-block mode plays no part here.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <optional>

#include "engine/gemma4/fwd.h"
#include "engine/quant.h"
#include "env.h"
#include "kernels.h"
#include "par.h"

namespace engine::gemma4_dense {

namespace {

constexpr std::size_t kChunk = kPrefillChunk;

std::atomic<bool> g_fail_prefill{false};



// The per-call buffers, R rows each (R = the chunk rows rounded up to even).
struct Bufs {
  gemma4_pack::BatchAct ba;
  std::vector<float> X, XN, Q, K, V, ATT, O, G, U, D, PLE, PG, LG;
  MoeRows moe;                     // router and experts of the chunk's rows
  ChunkRows attn;                  // scores of the attention's row blocks
  kernels::LineBytes tiles;  // the batch's codes in tile layout (kernels::gemm_i8_pool)
};

}  // namespace

bool batchPrefillEnabled() {
  static env::Cached<bool> cache{[] {
    const auto v = env::get("ORV_G4_BATCH_PREFILL");
    return !(v && (*v == "0" || env::asciiIeq(*v, "false")));
  }};
  return cache.get();
}

namespace testing {
void failNextPrefillAlloc() { g_fail_prefill.store(true, std::memory_order_relaxed); }
}  // namespace testing

void parMatmulT(std::span<const std::uint8_t> data, T w, std::size_t out_len, std::size_t in_len, std::size_t t_n,
                const float* xs, std::size_t xs_stride, float* ys, std::size_t ys_stride, ChunkRows& rows) {
  const std::size_t row_bytes = quant::rowBytes(w.ty, in_len);
  rows.rewind();
  par::run_coarse(out_len, [&](std::size_t rs, std::size_t re) {
    float* row = rows.claim();
    for (std::size_t r = rs; r < re; ++r) {
      quant::dequantRow(data.data(), w.ty, w.base + r * row_bytes, in_len, row);
      for (std::size_t t = 0; t < t_n; ++t) ys[t * ys_stride + r] = quant::dot(row, xs + t * xs_stride, in_len);
    }
  });
}

std::vector<PrefillChunk> prefillChunks(std::size_t n) {
  std::vector<PrefillChunk> out;
  const std::size_t cap = std::min(n, kChunk);
  for (std::size_t done = 0; done < n; done += cap) {
    const std::size_t rows = std::min(n - done, cap);
    out.push_back({done, rows, rows + rows % 2});
  }
  return out;
}

Status Fwd::prefill(KvCache& cache, std::span<const std::uint32_t> tokens, std::span<float> logits) {
  return prefillInner(cache, tokens, logits, nullptr);
}

Status Fwd::prefillLogitsAll(KvCache& cache, std::span<const std::uint32_t> tokens, float* all) {
  return prefillInner(cache, tokens, {}, all);
}

Status Fwd::prefillInner(KvCache& cache, std::span<const std::uint32_t> tokens, std::span<float> logits, float* all) {
  const Gemma4Model& md = *m;
  const Packs& pk = *md.packs;
  const std::size_t n = tokens.size(), dim = md.dim, vocab = md.vocab, pd = md.ple_dim;
  const std::size_t ple_total = pd * md.n_layers;
  const std::size_t cap = std::min(n, kChunk), R = cap + cap % 2;
  std::size_t max_qd = 0, max_kvd = 0, max_group = 1;
  for (const Layer& L : md.layer) {
    max_qd = std::max(max_qd, md.heads * L.hd);
    max_kvd = std::max(max_kvd, L.kvh * L.hd);
    if (L.kvh > 0) max_group = std::max(max_group, md.heads / L.kvh);
  }
  const auto map = md.file->mapping();

  // Everything the chunks need, before any token runs: a failure leaves the cache as it was.
  Bufs b;
  std::vector<PrefillChunk> chunks;
  try {
    chunks = prefillChunks(n);
    if (g_fail_prefill.exchange(false, std::memory_order_relaxed)) throw std::bad_alloc();
    auto ba = gemma4_pack::BatchAct::init(R, r256(std::max({md.ffn, max_qd, dim, pd})));
    if (!ba) return fail(ba.error());
    b.ba = std::move(*ba);
    b.tiles.assign(b.ba.q.size(), 0);
    b.X.assign(R * dim, 0.0f);
    b.XN.assign(R * dim, 0.0f);
    b.Q.assign(R * max_qd, 0.0f);
    b.K.assign(R * max_kvd, 0.0f);
    b.V.assign(R * max_kvd, 0.0f);
    b.ATT.assign(R * max_qd, 0.0f);
    b.O.assign(R * dim, 0.0f);
    b.G.assign(R * md.ffn, 0.0f);
    b.U.assign(R * md.ffn, 0.0f);
    b.D.assign(R * dim, 0.0f);
    b.PLE.assign(R * ple_total, 0.0f);
    b.PG.assign(R * pd, 0.0f);
    if (all) b.LG.assign(R * vocab, 0.0f);
    auto attn = ChunkRows::init(kernels::kAttnMaxRows * max_group * (cache.len + n));
    if (!attn) return fail(attn.error());
    b.attn = std::move(*attn);
    auto moe = MoeRows::init(md, R);
    if (!moe) return fail(moe.error());
    b.moe = std::move(*moe);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }

  std::size_t nrow = 0, rp = 0;
  ChunkRows& scratch_rows = rows;
  // The chunk's rows of `in` (width columns) quantised for the int8 GEMMs that follow; an
  // odd chunk's extra row is zeroed first, so the kernel always gets an even count.
  // Whether the quantised rows of a loop below are in tile layout too (b.tiles holds the
  // whole 16-row blocks of the codes in b.ba): the products then skip their own layout loop.
  const bool tiled = !pk.layer.empty() && kernels::gemm_i8_tiles_ok(pk.layer[0].q, 16);
  // Without the tile path the products run on the kernel's own team: its threads wait
  // busy between the chunk's products instead of being woken for each one.
  std::optional<par::KernelTeamsWarm> warm;
  if (!tiled && n >= 16 && !par::kThreadChecked) warm.emplace(par::KernelTeamsWarm::kPrefillMs);
  bool laid = false;
  auto quantise = [&](float* in, std::size_t width) {
    std::fill(in + nrow * width, in + rp * width, 0.0f);
    b.ba.set(in, rp, width);
    laid = false;
  };
  // The chunk's products split over the pool (the bits of BatchAct::gemm), so the loops
  // between them and the products keep one set of threads awake.
  auto gemm = [&](const PackedWeight& p, float* out) {
    if (b.ba.rows < 16) return b.ba.gemm(p, out);
    if (laid) {
      const kernels::TiledProduct tp{&p, out};
      return kernels::gemm_i8_tiled({&tp, 1}, b.ba.q.data(), b.ba.s.data(), b.ba.rows, b.tiles.data());
    }
    kernels::gemm_i8_pool(p, b.ba.q.data(), b.ba.s.data(), b.ba.rows, out, b.tiles.data());
  };
  // Products of one input, in one pair of pool loops (one when the rows are laid out).
  auto gemms = [&](std::initializer_list<const PackedWeight*> ps, std::initializer_list<float*> outs) {
    if (b.ba.rows < 16) {
      for (std::size_t i = 0; i < ps.size(); ++i) b.ba.gemm(*ps.begin()[i], outs.begin()[i]);
      return;
    }
    bool same_k = ps.size() <= kernels::kPoolGroupMax;
    for (const PackedWeight* p : ps) same_k = same_k && p->k == b.ba.k;
    if (laid && same_k) {
      kernels::TiledProduct tp[kernels::kPoolGroupMax];
      for (std::size_t i = 0; i < ps.size(); ++i) tp[i] = {ps.begin()[i], outs.begin()[i]};
      return kernels::gemm_i8_tiled({tp, ps.size()}, b.ba.q.data(), b.ba.s.data(), b.ba.rows, b.tiles.data());
    }
    kernels::gemm_i8_pool_group({ps.begin(), ps.size()}, {outs.begin(), outs.size()}, b.ba.q.data(), b.ba.s.data(),
                                b.ba.rows, b.tiles.data());
  };
  // row(j) for every row of the chunk, rows over the pool (each row's arithmetic alone).
  // The workers claim rows one at a time, so one slowed by other load on its core holds
  // up no fixed share; row(j, slot) gets a scratch slot of its worker (from scratch_rows).
  // claimBlocks: the same over blocks of g rows, block(j0, j1, slot) for rows j0 .. j1 - 1
  // (the norms' sums of several rows run side by side).
  auto claimBlocks = [&](std::size_t count, std::size_t g, auto&& block) {
    const std::size_t nb = (count + g - 1) / g;
    std::atomic<std::size_t> next{0};
    scratch_rows.rewind();
    par::run_coarse(std::min(nb, par::num_threads()), [&](std::size_t, std::size_t) {
      float* slot = scratch_rows.claim();
      for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < nb;
           i = next.fetch_add(1, std::memory_order_relaxed))
        block(i * g, std::min(count, (i + 1) * g), slot);
    });
  };
  auto claimRows = [&](std::size_t count, auto&& row) {
    claimBlocks(count, 1, [&](std::size_t j, std::size_t, float* slot) { row(j, slot); });
  };
  // rows(j0, j1) over the chunk's rows in blocks of eight (the norms' native unit).
  constexpr std::size_t kRowBlock = 8;
  auto eachRows = [&](auto&& rows_fn) {
    claimBlocks(nrow, kRowBlock, [&](std::size_t j0, std::size_t j1, float*) { rows_fn(j0, j1); });
  };
  auto noRows = [](std::size_t, std::size_t) {};
  // The same, where rows(j0, j1) writes those rows of `in` (width columns), each row then quantised
  // for the int8 GEMMs that follow as quantise does it (an odd chunk's extra row zeroed).
  // When the products take the tile path, the worker that quantises the last row of a
  // whole 16-row block also lays that block out in tiles (the layout gemm_i8_pool makes).
  // quantRows: rows [j0, j1) of `in` (within one 16-row block; rows from nrow on zeroed
  // first) quantised, and with lay the block laid out once all its rows are in
  // (block_rows counts them).
  auto layOk = [&](std::size_t width) { return tiled && rp >= 16 && width % 64 == 0; };
  auto quantRows = [&](float* in, std::size_t width, std::atomic<std::size_t>* block_rows, std::size_t j0,
                       std::size_t j1) {
    const std::size_t nb = width / gemma4_pack::BLK;
    for (std::size_t j = j0; j < j1; ++j) {
      float* r = in + j * width;
      if (j >= nrow) std::fill(r, r + width, 0.0f);
      kernels::quant_row_q8(r, width, b.ba.q.data() + j * width, b.ba.s.data() + j * nb);
    }
    const std::size_t blk = j0 / 16;
    if (layOk(width) && (blk + 1) * 16 <= rp &&
        block_rows[blk].fetch_add(j1 - j0, std::memory_order_acq_rel) + (j1 - j0) == 16)
      kernels::gemm_i8_tile_rows(b.ba.q.data(), width, blk, blk + 1, b.tiles.data());
  };
  auto rowsQuantised = [&](float* in, std::size_t width, auto&& rows_fn) {
    const bool lay = layOk(width);
    std::atomic<std::size_t> block_rows[kChunk / 16] = {};
    static_assert(16 % kRowBlock == 0);
    claimBlocks(rp, kRowBlock, [&](std::size_t j0, std::size_t j1, float*) {
      if (j0 < nrow) rows_fn(j0, std::min(j1, nrow));
      quantRows(in, width, block_rows, j0, j1);
    });
    b.ba.rows = rp;
    b.ba.k = width;
    laid = lay;
  };

  // Raw-block mode takes the expert layers' dense branch as the one-token step does.
  const bool raw = w4Mode() != W4Mode::off || q40ilEnabled();
  for (const PrefillChunk& c : chunks) {
    const std::size_t done = c.start;
    nrow = c.rows;
    rp = c.gemm_rows;
    const std::size_t pos0 = cache.len;
    const std::uint32_t* tok = tokens.data() + done;

    // The token embeddings, row by row in the chunk's first loop over the pool (the first
    // layer's, or the one that quantises them for the per-layer input product).
    auto embedRows = [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) embed(tok[j], b.X.data() + j * dim);
    };
    bool embedded = false;
    if (pd > 0 || md.n_layers == 0) {
      if (const PackedWeight* p = pd > 0 ? opt(pk.ple_model_proj) : nullptr) {
        rowsQuantised(b.X.data(), dim, embedRows);
        gemm(*p, b.PLE.data());
      } else {
        eachRows(embedRows);
        if (pd > 0)
          parMatmulT(map, *md.ple_model_proj, ple_total, dim, nrow, b.X.data(), dim, b.PLE.data(), ple_total,
                     scratch_rows);
      }
      embedded = true;
    }
    if (pd > 0) {
      for (std::size_t j = 0; j < nrow; ++j) pleFinish(b.PLE.data() + j * ple_total, tok[j]);
    }

    // A layer's last residual add and output scale, run in the next layer's first loop
    // (or after the last layer).
    const Layer* tail = nullptr;
    auto layerTail = [&](const Layer& T, std::size_t j0, std::size_t j1) {
      const bool add = pd > 0 || !T.isMoe();
      if (add) rmsRowsInto(b.D.data(), b.D.data(), dim, j0, j1, pd > 0 ? T.ple_post_norm : T.ffn_post_norm, md.eps);
      for (std::size_t j = j0; j < j1; ++j)
        addScaleInto(b.X.data() + j * dim, add ? b.D.data() + j * dim : nullptr, T.out_scale, dim);
    };
    for (std::size_t li = 0; li < md.n_layers; ++li) {
      const Layer& L = md.layer[li];
      const LayerPacks& lp = pk.layer[li];
      const std::size_t hd = L.hd, qd = md.heads * hd, kvd = L.kvh * hd, F = L.ffn;

      rowsQuantised(b.XN.data(), dim, [&](std::size_t j0, std::size_t j1) {
        if (!embedded) embedRows(j0, j1);
        if (tail) layerTail(*tail, j0, j1);
        rmsRowsInto(b.XN.data(), b.X.data(), dim, j0, j1, L.attn_norm, md.eps);
      });
      embedded = true;
      if (!lp.k) {
        gemm(lp.q, b.Q.data());
      } else if (lp.v) {
        gemms({&lp.q, &*lp.k, &*lp.v}, {b.Q.data(), b.K.data(), b.V.data()});
      } else {
        gemms({&lp.q, &*lp.k}, {b.Q.data(), b.K.data()});
        std::copy(b.K.begin(), b.K.begin() + static_cast<std::ptrdiff_t>(nrow * kvd), b.V.begin());
      }
      // Every row's keys and values are in the cache before any row attends.
      claimRows(nrow, [&](std::size_t j, float* cs) {
        float* kr = lp.k ? b.K.data() + j * kvd : nullptr;
        qkNormRopeWith(li, b.Q.data() + j * qd, kr, b.V.data() + j * kvd, pos0 + j, cs);
        if (kr) cache.writeKv(li, pos0 + j, kvd, kr, b.V.data() + j * kvd);
      });
      // Attention of every row (each over its own window) and head in one parallel loop.
      // A row block's outputs are quantised (and laid out) by the worker that completes
      // them, inside the attention's loop; the last block takes the padding row along.
      std::atomic<std::size_t> att_rows[kChunk / 16] = {};
      auto attDone = [&](std::size_t j0, std::size_t j1) {
        quantRows(b.ATT.data(), qd, att_rows, j0, j1 == nrow ? rp : j1);
      };
      const RowsDone done{&attDone, [](void* c, std::size_t j0, std::size_t j1) {
                            (*static_cast<decltype(attDone)*>(c))(j0, j1);
                          }};
      static_assert(16 % kernels::kAttnMaxRows == 0);
      if (attnRows(cache, L, pos0, nrow, b.Q.data(), b.ATT.data(), &b.attn, &done)) {
        b.ba.rows = rp;
        b.ba.k = qd;
        laid = layOk(qd);
      } else {
        rowsQuantised(b.ATT.data(), qd, noRows);
      }
      gemm(lp.o, b.O.data());
      // The residual add after the attention's post norm (normalised in place), and the
      // feed-forward's normalised and quantised input.
      auto attnOut = [&](std::size_t j0, std::size_t j1) {
        rmsRowsInto(b.O.data(), b.O.data(), dim, j0, j1, L.attn_post_norm, md.eps);
        for (std::size_t j = j0; j < j1; ++j) addInto(b.X.data() + j * dim, b.O.data() + j * dim, dim);
      };
      auto attnOutNormed = [&](std::size_t j0, std::size_t j1) {
        attnOut(j0, j1);
        rmsRowsInto(b.XN.data(), b.X.data(), dim, j0, j1, L.ffn_norm, md.eps);
      };
      auto geluRows = [&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j < j1; ++j) geluMul(b.G.data() + j * F, b.U.data() + j * F, F);
      };

      if (L.isMoe()) {
        // The dense branch as the chunk's products where the one-token step takes the int8
        // packs for it (the same bits); the router and the experts row by row.
        const bool dense_rows = raw || !lp.down;
        if (dense_rows) {
          eachRows(attnOut);
        } else {
          rowsQuantised(b.XN.data(), dim, attnOutNormed);
          gemms({&lp.gate, &lp.up}, {b.G.data(), b.U.data()});
          rowsQuantised(b.G.data(), F, geluRows);
          gemm(*lp.down, b.D.data());
          eachRows([&](std::size_t j0, std::size_t j1) {
            rmsRowsInto(b.D.data(), b.D.data(), dim, j0, j1, L.moe_post_norm1, md.eps);
          });
        }
        if (!dense_rows && moeRowsApply(L)) {
          moeRoutedRows(L, b.moe, b.X.data(), b.D.data(), nrow, b.O.data());
          eachRows([&](std::size_t j0, std::size_t j1) {
            rmsRowsInto(b.O.data(), b.O.data(), dim, j0, j1, L.ffn_post_norm, md.eps);
            for (std::size_t j = j0; j < j1; ++j) addInto(b.X.data() + j * dim, b.O.data() + j * dim, dim);
          });
        }
        for (std::size_t j = 0; j < nrow && (dense_rows || !moeRowsApply(L)); ++j) {
          float* xj = b.X.data() + j * dim;
          std::copy(xj, xj + dim, x.begin());
          if (dense_rows) {
            moeFfn(L, li);
          } else {
            std::copy(b.D.begin() + static_cast<std::ptrdiff_t>(j * dim),
                      b.D.begin() + static_cast<std::ptrdiff_t>((j + 1) * dim), moe_mlp.begin());
            moeRouted(L);
          }
          rmsInto(xn.data(), down.data(), dim, L.ffn_post_norm, md.eps);
          addInto(xj, xn.data(), dim);
        }
      } else {
        rowsQuantised(b.XN.data(), dim, attnOutNormed);
        gemms({&lp.gate, &lp.up}, {b.G.data(), b.U.data()});
        if (lp.down) {
          rowsQuantised(b.G.data(), F, geluRows);
          gemm(*lp.down, b.D.data());
        } else {
          geluGate(b.G.data(), b.U.data(), nrow * F);
          for (std::size_t j = 0; j < nrow; ++j)
            parMatvec(map, L.down_w, dim, F, b.G.data() + j * F, b.D.data() + j * dim, scratch_rows);
        }
      }
      // The residual add after the feed-forward's post norm (dense layers; an expert
      // layer has added its block already).
      auto ffnOut = [&](std::size_t j0, std::size_t j1) {
        if (L.isMoe()) return;
        rmsRowsInto(b.D.data(), b.D.data(), dim, j0, j1, L.ffn_post_norm, md.eps);
        for (std::size_t j = j0; j < j1; ++j) addInto(b.X.data() + j * dim, b.D.data() + j * dim, dim);
      };

      if (pd > 0) {
        if (lp.ple_gate) {
          rowsQuantised(b.X.data(), dim, ffnOut);
          gemm(*lp.ple_gate, b.PG.data());
        } else {
          eachRows(ffnOut);
          parMatmulT(map, *L.ple_gate, pd, dim, nrow, b.X.data(), dim, b.PG.data(), pd, scratch_rows);
        }
        auto pleGate = [&](std::size_t j0, std::size_t j1) {
          for (std::size_t j = j0; j < j1; ++j) geluMul(b.PG.data() + j * pd, b.PLE.data() + j * ple_total + li * pd, pd);
        };
        if (lp.ple_proj) {
          rowsQuantised(b.PG.data(), pd, pleGate);
          gemm(*lp.ple_proj, b.D.data());
        } else {
          eachRows(pleGate);
          parMatmulT(map, *L.ple_proj, dim, pd, nrow, b.PG.data(), pd, b.D.data(), dim, scratch_rows);
        }
      }
      tail = &L;
    }
    if (tail) eachRows([&](std::size_t j0, std::size_t j1) { layerTail(*tail, j0, j1); });

    if (all) {
      for (std::size_t j = 0; j < nrow; ++j)
        rmsInto(b.XN.data() + j * dim, b.X.data() + j * dim, dim, md.out_norm, md.eps);
      quantise(b.XN.data(), dim);
      gemm(pk.lm, b.LG.data());
      for (std::size_t j = 0; j < nrow; ++j) {
        float* dst = all + (done + j) * vocab;
        std::copy(b.LG.begin() + static_cast<std::ptrdiff_t>(j * vocab),
                  b.LG.begin() + static_cast<std::ptrdiff_t>((j + 1) * vocab), dst);
        softcap(dst, vocab);
      }
    }
    if (done + nrow == n) {
      std::copy(b.X.begin() + static_cast<std::ptrdiff_t>((nrow - 1) * dim),
                b.X.begin() + static_cast<std::ptrdiff_t>(nrow * dim), x.begin());
    }
    cache.len = pos0 + nrow;
  }

  if (!logits.empty()) {
    rmsInto(xn.data(), x.data(), dim, md.out_norm, md.eps);
    qa.set({xn.data(), dim});
    qa.gemv(pk.lm, logits.data());
    softcap(logits.data(), vocab);
  }
  return {};
}

}  // namespace engine::gemma4_dense
