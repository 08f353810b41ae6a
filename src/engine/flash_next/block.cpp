// Flash-next prompts in blocks of positions: the block buffers, the block products by
// name and the layer loop of a block.
#include "engine/flash_next/block.h"

#include <algorithm>
#include <new>

#include "engine/flash_next/matvec.h"
#include "engine/quant.h"
#include "env.h"
#include "par.h"

namespace engine::flash_next {

Status RowBlock::reserve(std::size_t rows) {
  cap = rows;
  // Each row brings kExpertsUsed picks, so with 10 picks a block of 512 rows has 5120 pairs; eg,
  // eu and ed hold 5120 + 512 rows each, the shared expert taking the last 512.
  const std::size_t pairs = rows * kExpertsUsed;
  try {
    for (auto [v, w] : {std::pair{&x, kStreamsW}, {&in, kHidden}, {&sub, kHidden}, {&w4, kStreams},
                        {&xn, kStreamsW}, {&gate, kStreamsW}, {&bott, kHcBottleneck}, {&wide, kQProj},
                        {&z, kGdnValW}, {&ab, 2 * kGdnVHeads}, {&heads, kAttnOutIn}, {&router, kExperts},
                        {&mw, kExpertsUsed}}) {
      v->assign(rows * w, 0.0f);
    }
    // Per pair: gate and up of the picked experts, then the shared expert's rows.
    for (auto [v, w] : {std::pair{&eg, kExpertW}, {&eu, kExpertW}, {&ed, kHidden}}) v->assign((pairs + rows) * w, 0.0f);
    midx.assign(pairs, 0);
    pair_row.assign(pairs, 0);
    pair_at.assign(pairs, 0);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  // qa is refilled for inputs of different widths (kHidden and kGdnValW in gdnRows), so it gets
  // the full stream width, which is larger than both.
  if (auto st = qa.reserve(rows, kStreamsW); !st) return st;
  return qe.reserve(pairs + rows, kHidden);
}

Result<BlockProduct> blockJob(const Model& m, std::string_view name, std::size_t e, const float* x,
                              std::size_t x_stride, const BlockAct& qa, std::size_t qrow, std::size_t rows,
                              float* out, std::size_t out_stride) {
  auto ref = m.tensorAbs(name);
  if (!ref) return fail(ref.error());
  const std::size_t in = ref->width(), n = ref->rows();
  if (in > kMaxIn || e >= ref->experts()) return fail(Err::BadDimensions);
  const gguf::GgmlType t = ref->t->ty;
  const bool fused = fusedOk(t, in);
  // The fused path reads qa instead of x, so qa must already be set for an input of this width;
  // the naive path ignores it.
  if (fused && qa.in != in) return fail(Err::BadDimensions);
  // Expert slices lie back to back, n rows each: with n = 640, expert 3 starts 1920 rows past the
  // tensor's start. The product only points at x, qa and out, so they must stay alive and
  // unchanged until it has run.
  const BlockProduct p{.data = m.bytes(), .t = t, .base = ref->abs + e * n * quant::rowBytes(t, in), .in = in,
                       .out_n = n, .fused = fused, .x = x, .x_stride = x_stride, .qa = &qa, .qrow = qrow,
                       .rows = rows, .out = out, .out_stride = out_stride};
  return p;
}

std::size_t promptBlock() { return block_rows::envBlock("ORV_FNX_BLOCK", 512); }

namespace {

// The debug dumps are written by the token step only.
bool fnxDumpsOn() {
  return env::get("ORV_FNX_LDUMP").has_value() || env::get("ORV_FNX_HID").has_value() ||
         env::get("ORV_FNX_MOE").has_value();
}

// Every row's sub-block output into its streams.
void combineRows(RowBlock& b, std::size_t rows) {
  // Rows can run in parallel because each one touches only its own slices of x, sub and w4.
  par::run(rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r)
      hcCombine(std::span<float, kStreamsW>(b.x.data() + r * kStreamsW, kStreamsW),
                std::span<const float, kHidden>(b.sub.data() + r * kHidden, kHidden),
                std::span<const float, kStreams>(b.w4.data() + r * kStreams, kStreams));
  });
}

}  // namespace

Result<bool> Engine::prefill(std::span<const std::uint32_t> ids, float* logits, std::size_t block,
                             const std::function<bool()>& keep_going) {
  // A block of 0 would also never advance the loop below. Empty ids return true with logits
  // untouched.
  if (block < 2 || fnxDumpsOn()) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (keep_going && !keep_going()) return false;
      if (auto st = stepInner(ids[i], i + 1 == ids.size() ? logits : nullptr); !st) return fail(st.error());
    }
    return true;
  }
  // After deinit scratch is empty, and the fixed-size span for the final mix needs all kScratch
  // values.
  if (scratch.size() != kScratch) return fail(Err::BadDimensions);
  RowBlock b;
  // One reservation serves every block: 1000 ids in blocks of 512 run as 512 and then 488 rows in
  // the same buffers.
  if (auto st = b.reserve(std::min(block, ids.size())); !st) return fail(st.error());
  for (std::size_t s = 0; s < ids.size(); s += block) {
    // Asked before anything is appended, so a stop leaves the engine whole at a block boundary.
    if (keep_going && !keep_going()) return false;
    // p0 is taken before toks grows, which makes it the position of the block's row 0.
    const std::size_t n = std::min(block, ids.size() - s), p0 = toks.size();
    try {
      toks.insert(toks.end(), ids.begin() + static_cast<std::ptrdiff_t>(s),
                  ids.begin() + static_cast<std::ptrdiff_t>(s + n));
      // The history slots of all the block's positions must exist before pleRows receives the
      // span.
      ple_hist.resize((p0 + n) * kStreamsW);
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);
    }
    for (std::size_t r = 0; r < n; ++r) {
      float* xr = b.x.data() + r * kStreamsW;
      if (auto st = m->embedRow(ids[s + r], std::span<float>(xr, kHidden)); !st) return fail(st.error());
      for (std::size_t c = 1; c < kStreams; ++c) std::copy(xr, xr + kHidden, xr + c * kHidden);
    }
    for (std::size_t l = 0; l < kBlocks; ++l) {
      if (l == kPleBlock) {
        if (auto st = pleRows(*m, p0, toks, b, n, ple_hist); !st) return fail(st.error());
      }
      // The mix fills b.in and b.w4, the mixer turns b.in into b.sub, and combineRows folds b.sub
      // into b.x using b.w4. The ffn half reuses the same buffers, so the first combine has to
      // finish before the second mix.
      if (auto st = hcMixRows(*m, l, "attn", b, n); !st) return fail(st.error());
      // init fills gdn[l] for exactly the layers that are not attention, so the dereference holds.
      const Status st = isAttnLayer(l) ? attnRows(l, p0, b, n) : gdnRows(*m, l, *gdn[l], b, n);
      if (!st) return fail(st.error());
      combineRows(b, n);
      if (auto st2 = hcMixRows(*m, l, "ffn", b, n); !st2) return fail(st2.error());
      if (auto st2 = moeRows(*m, l, b, n); !st2) return fail(st2.error());
      combineRows(b, n);
    }
    if (logits && s + n == ids.size()) {
      // The head for the last row only, as its step would run it.
      const std::span<float, kScratch> sc(scratch.data(), kScratch);
      const std::span<const float> xl(b.x.data() + (n - 1) * kStreamsW, kStreamsW);
      // b.in is free for the final hidden vector, as no layer reads it after the loop.
      const std::span<float> hid(b.in.data(), kHidden);
      if (auto st = hcMixFinal(*m, xl, sc, hid); !st) return fail(st.error());
      if (auto st = matvecDeq(*m, "output.weight", hid, std::span<float>(logits, kVocab)); !st)
        return fail(st.error());
    }
  }
  return true;
}

}  // namespace engine::flash_next
