/*
 * Turns newly arrived frames into samples by running the codec's stages on them plus just enough
 * earlier context. Three things carry over between calls: past_ for the attention, tail_ for the
 * upsampling and the decoder stack, and done_ for the position. past_ and tail_ move on in the
 * middle of a call but done_ only at its end, so a failed call leaves them out of step.
 */
#include "media/tts/chunk_decode.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "media/tts/recycle.h"

namespace media::tts {

namespace {

// A view of columns [from, from + n) of every row of a.
std::pmr::vector<std::span<float>> columnView(std::pmr::memory_resource& mr, RowList a, std::size_t from,
                                              std::size_t n) {
  // Copies no values: a must outlive the view, and every row needs at least from + n columns.
  std::pmr::vector<std::span<float>> v(&mr);
  v.reserve(a.size());
  for (const std::span<float> r : a) v.push_back(r.subspan(from, n));
  return v;
}

// Rows of a's columns followed by b's (as many rows as b).
Result<Array2d> joinColumns(std::pmr::memory_resource& mr, RowList a, RowList b) {
  const std::size_t na = a.empty() ? 0 : a[0].size(), nb = b.empty() ? 0 : b[0].size();
  auto y = alloc2dUnset(mr, b.size(), na + nb);
  if (!y) return y;
  for (std::size_t r = 0; r < b.size(); ++r) {
    // On the first chunk a has no rows, so a[r] must not be touched.
    if (na) std::memcpy((*y)[r].data(), a[r].data(), na * sizeof(float));
    std::memcpy((*y)[r].data() + na, b[r].data(), nb * sizeof(float));
  }
  return y;
}

}  // namespace

ChunkDecoder::ChunkDecoder(const Codec& codec, std::pmr::memory_resource& gpa, std::pmr::memory_resource& work)
    : codec_(codec), work_(work), out_(&gpa) {}

Status ChunkDecoder::decodeMore(std::span<const Frame> frames, std::string* why,
                                const std::function<bool()>& keep_going) {
  try {
    if (!checked_) {
      if (auto name = codec_.missing()) {
        if (why) *why = "missing " + *name;
        return fail(Err::Failed);
      }
      past_.resize(codec_.dims.pre_layers);
      // The keys and values outlive the call, so they come from work_, not from the per-call
      // recycler.
      for (PreLayerPast& p : past_) p.mr = &work_;
      checked_ = true;
    }
    const std::size_t s = done_, e = frames.size();
    if (e <= s) return {};
    const auto stopped = [&keep_going] { return keep_going && !keep_going(); };
    // Declared before the arrays that draw on it, so that they are destroyed first.
    RecycleResource work(work_);
    if (stopped()) return fail(Err::ClientLeft);

    // The first convolution of frames [s, e) reads the frames before s its kernel reaches.
    const std::size_t s0 = s - std::min(s, kPreConvKernel - 1);
    auto emb = codec_.embedFrames(work, frames.subspan(s0, e - s0));
    if (!emb) return fail(emb.error());
    if (stopped()) return fail(Err::ClientLeft);
    const auto x = columnView(work, *emb, s - s0, e - s);
    auto p = codec_.preTransformerAt(work, x, s, e - s, past_);
    if (!p) return fail(p.error());
    // Not earlier: x points into these rows.
    free2d(*emb);

    // Pre-transformer output of frames [s - tail, e), upsampled to latent columns.
    const std::size_t tail = tail_.empty() ? 0 : tail_[0].size();
    auto h = joinColumns(work, tail_, *p);
    if (!h) return fail(h.error());
    free2d(*p);
    const std::size_t keep = std::min(e, kChunkPreTail);
    {
      auto next = alloc2dUnset(work_, h->size(), keep);
      if (!next) return fail(next.error());
      // h starts at frame s - tail. With s = 12, e = 15 and a tail of 10 it has 13 columns, and
      // the copy starts at column 3 to keep the last 10.
      for (std::size_t r = 0; r < h->size(); ++r)
        std::memcpy((*next)[r].data(), (*h)[r].data() + (e - (s - tail)) - keep, keep * sizeof(float));
      tail_ = std::move(*next);
    }
    for (std::size_t u = 0; u < kUpsampleBlocks; ++u) {
      if (stopped()) return fail(Err::ClientLeft);
      auto g = codec_.upsampleBlock(work, *h, u);
      if (!g) return fail(g.error());
      *h = std::move(*g);
    }
    if (stopped()) return fail(Err::ClientLeft);

    // The decoder stack over latent columns [4 s - kDecReach, 4 e); the samples of the
    // columns before 4 s are dropped.
    const std::size_t l_first = kLatentPerFrame * (s - tail), l_end = kLatentPerFrame * e;
    const std::size_t l_from = kLatentPerFrame * s - std::min(kLatentPerFrame * s, kDecReach);
    // Also keeps the unsigned offset l_from - l_first from wrapping.
    if (l_from < l_first || (*h)[0].size() != l_end - l_first) return fail(Err::BadDimensions);
    const auto dv = columnView(work, *h, l_from - l_first, l_end - l_from);
    auto d = codec_.decStack(work, dv, work);
    if (!d) return fail(d.error());
    free2d(*h);
    const std::span<const float> row = (*d)[0];
    // kDecReach works out to 20, so s = 12 gives l_from = 28 and skip = 20 * 480 = 9600; three
    // frames then add n = 5760.
    const std::size_t skip = (kLatentPerFrame * s - l_from) * kSamplesPerLatent, n = (e - s) * kSamplesPerFrame;
    if (row.size() < skip + n) return fail(Err::BadDimensions);
    for (std::size_t i = 0; i < n; ++i) out_.push_back(std::clamp(row[skip + i], -1.0f, 1.0f));
    done_ = e;
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::tts
