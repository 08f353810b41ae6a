// Soft tokens through the Gemma4 layer stack: rows a media encoder made enter in place of
// token embeddings, without the embedding scale. An audio row runs alone, like a token
// (stepEmbed); the rows of one picture run as a span (stepSpan) that goes layer by layer
// over all of them, so that every row of the picture attends to every other, later ones
// included. Each row's products are the single-token step's own, so a one-row span gives
// the bits of stepEmbed.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "engine/gemma4/fwd.h"

namespace engine::gemma4_dense {

namespace {

std::atomic<bool> g_fail_span{false};

}  // namespace

namespace testing {
void failNextSpanAlloc() { g_fail_span.store(true, std::memory_order_relaxed); }
}  // namespace testing

void Fwd::stepEmbed(KvCache& cache, std::span<const float> row) {
  std::copy_n(row.begin(), m->dim, x.begin());
  if (m->ple_dim > 0) computePle(0);
  runLayers(cache, {});
}

Status Fwd::stepSpan(KvCache& cache, std::span<const float> rows) {
  const std::size_t dim = m->dim;
  if (dim == 0 || rows.size() % dim != 0) return fail(Err::BadDimensions);
  const std::size_t n = rows.size() / dim, p0 = cache.len;
  if (n == 0) return {};
  if (n > cache.cap || p0 > cache.cap - n) return fail(Err::BadDimensions);
  const std::size_t ple_total = m->ple_dim * m->n_layers, qw = q.size();

  // Every buffer of the span before any layer runs: a failure leaves the cache as it was.
  std::vector<float> X, Q, PLE;
  try {
    if (g_fail_span.exchange(false, std::memory_order_relaxed)) throw std::bad_alloc();
    X.assign(rows.begin(), rows.end());
    Q.assign(n * qw, 0.0f);
    PLE.assign(n * ple_total, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }

  // Per-layer inputs of each row, as for token 0 from the unscaled row.
  if (ple_total > 0) {
    for (std::size_t r = 0; r < n; ++r) {
      std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(r * dim), dim, x.begin());
      computePle(0);
      std::copy_n(ple.begin(), ple_total, PLE.begin() + static_cast<std::ptrdiff_t>(r * ple_total));
    }
  }

  w4_ = w4Mode() != W4Mode::off || q40ilEnabled();
  const std::size_t pd = m->ple_dim;
  for (std::size_t li = 0; li < m->n_layers; ++li) {
    const Layer& L = m->layer[li];
    const LayerPacks* lp = m->packs ? &m->packs->layer[li] : nullptr;
    // Queries of every row, and every row's keys and values in the cache.
    for (std::size_t r = 0; r < n; ++r) {
      std::copy_n(X.begin() + static_cast<std::ptrdiff_t>(r * dim), dim, x.begin());
      attnProject(cache, L, lp, li, p0 + r);
      std::copy_n(q.begin(), qw, Q.begin() + static_cast<std::ptrdiff_t>(r * qw));
    }
    // Each row over the whole span (from its window start), then the rest of its layer.
    for (std::size_t r = 0; r < n; ++r) {
      std::copy_n(X.begin() + static_cast<std::ptrdiff_t>(r * dim), dim, x.begin());
      std::copy_n(Q.begin() + static_cast<std::ptrdiff_t>(r * qw), qw, q.begin());
      const std::size_t start = windowStart(L, p0 + r);
      attnOver(cache, L, start, p0 + n - start);
      attnOut(L, lp);
      if (pd > 0) {
        const float* kept = PLE.data() + r * ple_total + li * pd;
        std::copy_n(kept, pd, ple.begin() + static_cast<std::ptrdiff_t>(li * pd));
      }
      layerRest(L, lp, li);
      std::copy_n(x.begin(), dim, X.begin() + static_cast<std::ptrdiff_t>(r * dim));
    }
  }
  cache.len = p0 + n;
  return {};
}

}  // namespace engine::gemma4_dense
