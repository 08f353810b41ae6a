// Hidden states for embeddings: the final-normed output of a prompt's last position,
// either the whole prompt as one block or one id at a time with spliced media rows
// and three-axis rotary positions.
#include <algorithm>
#include <new>

#include "engine/runner/runner.h"
#include "engine/runner/internal.h"

namespace engine::runner {

Status HybridModel::checkSplice(std::span<const std::uint32_t> ids, std::span<const std::int32_t> pos_t,
                                std::span<const std::int32_t> pos_h, std::span<const std::int32_t> pos_w,
                                std::span<const float> embeds, std::span<const std::span<const float>> deepstack,
                                std::uint32_t splice_token) const {
  const std::size_t n = ids.size();
  if (pos_t.size() != n || pos_h.size() != n || pos_w.size() != n) return fail(Err::InvalidData);
  std::size_t splices = 0;
  for (std::uint32_t id : ids) {
    if (id == splice_token)
      ++splices;
    else if (id >= vocab)
      return fail(Err::InvalidData);
  }
  if (embeds.size() != splices * dim) return fail(Err::InvalidData);
  for (const auto& ds : deepstack)
    if (ds.size() < splices * dim) return fail(Err::InvalidData);
  return {};
}

void HybridModel::prefillEmbedHidden(std::span<const std::uint32_t> ids, HybridState& st, float* out) const {
  const std::size_t n = ids.size();
  if (n == 0) panic("embedding of an empty prompt");
  Rows x = allocRows(n, dim);
  hybridLayers(ids, 0, n, st, x);
  rmsInto(out, x[n - 1].data(), out_norm.data(), dim);
}

Status HybridModel::embedMmHidden(std::span<const std::uint32_t> ids, std::span<const std::int32_t> pos_t,
                                  std::span<const std::int32_t> pos_h, std::span<const std::int32_t> pos_w,
                                  std::span<const float> embeds, std::span<const std::span<const float>> deepstack,
                                  std::uint32_t splice_token, KvKind kind, float* out) const {
  const std::size_t n = ids.size();
  if (n == 0) return fail(Err::InvalidData);
  if (auto ok = checkSplice(ids, pos_t, pos_h, pos_w, embeds, deepstack, splice_token); !ok) return ok;

  auto made = state(n + 1, kind);
  if (!made) return fail(Err::OutOfMemory);
  struct Owned {
    HybridState st;
    ~Owned() { st.deinit(); }
  } owned{std::move(*made)};

  // The request's own rows are allocated before the first token runs, so running out
  // of memory for them is an answer rather than a stop of the process (the steps take
  // their buffers from the thread's arena, kept from token to token).
  std::vector<float> x;
  std::vector<std::span<const float>> rows;
  try {
    x.assign(dim, 0.0f);
    rows.resize(deepstack.size());
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }

  std::size_t k = 0;
  for (std::size_t t = 0; t < n; ++t) {
    std::span<const std::span<const float>> ds;
    if (ids[t] == splice_token) {
      std::copy_n(embeds.begin() + k * dim, dim, x.begin());
      for (std::size_t l = 0; l < deepstack.size(); ++l) rows[l] = deepstack[l].subspan(k * dim, dim);
      ds = rows;
      ++k;
    } else {
      embedRow(ids[t], x.data());
    }
    forwardEmbedHiddenMm(x.data(), t, pos_t[t], pos_h[t], pos_w[t], ds, owned.st, out);
  }
  return {};
}

}  // namespace engine::runner
