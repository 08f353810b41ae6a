// The forward pass of the vision encoder: patch embedding, bilinear positions, the
// blocks with two-dimensional rotary attention, and the mergers of the deepstack taps
// and of the output.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/counts.h"
#include "media/vision/encoder.h"
#include "par.h"

namespace media::vision {

namespace {

// Linear::forward casts the row count, inp and out to int32_t without a check of its own, so sizes
// are bounded here first.
bool visFwdFitsI32(std::size_t v) { return v <= static_cast<std::size_t>(INT32_MAX); }

// A linear layer taking `inp` values; its output must also fit the kernel's i32 sizes.
bool visFwdLinOk(const Linear& l, std::size_t inp) {
  // inp must match exactly because it is also the stride between rows of W, while w and b may be
  // longer than needed. Dividing w.size() by inp avoids an out·inp product that could overflow:
  // with inp 4 and out 3, w needs at least 12 values.
  return l.inp == inp && l.out != 0 && visFwdFitsI32(l.inp) && visFwdFitsI32(l.out) &&
         l.w.size() / l.inp >= l.out && l.b.size() >= l.out;
}

bool visFwdMergerOk(const Merger& m, std::size_t hidden, std::size_t mdim) {
  // apply_merger picks its normalisation by the size of nw, so only the two widths it handles
  // pass. The bias has to cover the norm weight, and fc2 must take exactly what fc1 gives.
  return (m.nw.size() == hidden || m.nw.size() == mdim) && m.nb.size() >= m.nw.size() && visFwdLinOk(m.fc1, mdim) &&
         visFwdLinOk(m.fc2, m.fc1.out);
}

// x[i] += y[i] over n values.
void visFwdAdd(float* x, const float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + y[i];
}

}  // namespace

Result<VisResult> Encoder::forward(std::pmr::memory_resource& mem, const PreResult& pre) const {
  // ---- sizes, checked before anything is read ----
  const std::size_t H = hidden, hd = head_dim, mm = merge * merge;
  auto cells = engine::counts::product({pre.grid_t, pre.grid_h, pre.grid_w});
  if (!cells || *cells != pre.n) return fail(Err::BadDimensions);
  if (merge == 0 || pre.grid_h % merge != 0 || pre.grid_w % merge != 0) return fail(Err::BadDimensions);
  // visFwdLinOk refuses an out of 0, so requiring pe.out to equal H also rules out H = 0 before
  // the division by H further down.
  if (pre.feat != pe.inp || !visFwdLinOk(pe, pre.feat) || pe.out != H) return fail(Err::BadDimensions);
  auto in_vals = engine::counts::product({pre.n, pre.feat});
  if (!in_vals || pre.pixel_values.size() < *in_vals) return fail(Err::BadDimensions);
  if (hd == 0 || hd * heads != H || !visFwdFitsI32(pre.n)) return fail(Err::BadDimensions);
  const std::size_t seg = pre.grid_h * pre.grid_w;
  if (pos_embed.size() / H < grid_side * grid_side || grid_side == 0) return fail(Err::BadDimensions);
  std::size_t ffn = 0;
  for (const Block& b : blocks) {
    if (!visFwdLinOk(b.qkv, H) || b.qkv.out != 3 * H || !visFwdLinOk(b.proj, H) || b.proj.out != H ||
        !visFwdLinOk(b.fc1, H) || !visFwdLinOk(b.fc2, b.fc1.out) || b.fc2.out != H || b.n1w.size() < H ||
        b.n1b.size() < H || b.n2w.size() < H || b.n2b.size() < H) {
      return fail(Err::BadDimensions);
    }
    // One buffer serves the feed-forward step of every block, so it is sized for the widest fc1.
    ffn = std::max(ffn, b.fc1.out);
  }
  const std::size_t mdim = mm * H;
  if (!visFwdMergerOk(merger, H, mdim) || merger.fc2.out != out_hidden) return fail(Err::BadDimensions);
  for (const Deepstack& d : deepstack) {
    if (d.idx < depth && !visFwdMergerOk(d.m, H, mdim)) return fail(Err::BadDimensions);
  }
  const std::size_t n = pre.n;
  // Every working buffer's size, so a product that overflows is refused up front.
  if (!engine::counts::product({n, std::max({3 * H, ffn, mdim})}) || !engine::counts::product({n, hd, 2})) {
    return fail(Err::OutOfMemory);
  }

  try {
    VisResult res;
    res.n_embeds = n / mm;
    if (n == 0) {
      // An empty grid: no rows, but every tap that would fire still answers.
      for (const Deepstack& d : deepstack) {
        if (d.idx < depth && d.idx < blocks.size()) res.deepstack_features.emplace_back();
      }
      return res;
    }
    // x carries the token rows through all the blocks. h, qkv, att and big are scratch, allocated
    // once and overwritten by each block.
    std::pmr::vector<float> x(n * H, 0.0f, &mem);
    std::pmr::vector<float> h(n * H, 0.0f, &mem);
    std::pmr::vector<float> qkv(n * 3 * H, 0.0f, &mem);
    std::pmr::vector<float> att(n * H, 0.0f, &mem);
    std::pmr::vector<float> big(n * ffn, 0.0f, &mem);

    // 1. Patch embedding.
    pe.forward(pre.pixel_values.data(), n, x.data());

    // 2. Positions: resampled, reordered into merge blocks, repeated per temporal group.
    {
      position_embeddings(pre.grid_h, pre.grid_w, h.data());
      std::pmr::vector<float> ord(seg * H, 0.0f, &mem);
      const std::size_t mw = pre.grid_w / merge;
      for (std::size_t p = 0; p < seg; ++p) {
        const std::size_t blk = p / mm, in = p % mm;
        // Turns position p in merge-block order into a row-major index. With grid_w 4 and merge 2
        // there are mw = 2 blocks per block row; p = 5 is block 1, inner 1, hence row 0, column 3
        // and src = 3. rope_tables derives row and column the same way, and the two must stay in
        // step.
        const std::size_t src = ((blk / mw) * merge + in / merge) * pre.grid_w + (blk % mw) * merge + in % merge;
        std::memcpy(ord.data() + p * H, h.data() + src * H, H * sizeof(float));
      }
      for (std::size_t t = 0; t < pre.grid_t; ++t) visFwdAdd(x.data() + t * seg * H, ord.data(), seg * H);
    }

    // 3. Rotary tables, shared by every block and head.
    const Rope rope = rope_tables(mem, pre.grid_t, pre.grid_h, pre.grid_w);
    const float scaling = 1.0f / static_cast<float>(std::sqrt(static_cast<double>(hd)));
    const std::size_t half = hd / 2;
    // Rotates one token's heads in place, pairing value d with value d + half. Only the first half
    // of a table row is read, which is where rope_tables puts the row and column angles.
    auto rotate = [&](float* r, std::size_t i) {
      const float* cs = rope.cos.data() + i * hd;
      const float* sn = rope.sin.data() + i * hd;
      for (std::size_t hh = 0; hh < heads; ++hh) {
        float* v = r + hh * hd;
        for (std::size_t d = 0; d < half; ++d) {
          const float x1 = v[d], x2 = v[d + half], c = cs[d], s = sn[d];
          v[d] = x1 * c - x2 * s;
          v[d + half] = x1 * s + x2 * c;
        }
      }
    };

    // 4. Blocks.
    for (std::size_t l = 0; l < blocks.size(); ++l) {
      const Block& b = blocks[l];
      layer_norm(x.data(), h.data(), n, H, b.n1w.data(), b.n1b.data());
      b.qkv.forward(h.data(), n, qkv.data());
      // Queries and keys are rotated before attention; the values, at offset 2·H, stay as they
      // are. Each token touches only its own row of qkv, so ranges can run in parallel.
      par::run(n, [&](std::size_t s, std::size_t e) {
        for (std::size_t i = s; i < e; ++i) {
          rotate(qkv.data() + i * 3 * H, i);
          rotate(qkv.data() + i * 3 * H + H, i);
        }
      });
      AttnCtx c;
      c.q = qkv.data();
      c.k = qkv.data() + H;
      c.v = qkv.data() + 2 * H;
      // Query, key and value of a token lie side by side in one row, so all three pointers step by
      // 3·H.
      c.ld = 3 * H;
      c.out = att.data();
      c.n = n;
      c.seg = seg;
      c.hid = H;
      c.hd = hd;
      c.scaling = scaling;
      if (auto st = attention(mem, c); !st) return fail(st.error());
      b.proj.forward(att.data(), n, h.data());
      // Adds the attention result to the residual stream. h is free again afterwards, and the
      // second LayerNorm overwrites it.
      visFwdAdd(x.data(), h.data(), n * H);

      layer_norm(x.data(), h.data(), n, H, b.n2w.data(), b.n2b.data());
      const std::size_t f = b.fc1.out;
      b.fc1.forward(h.data(), n, big.data());
      par::run(n * f, [&](std::size_t s, std::size_t e) {
        for (std::size_t i = s; i < e; ++i) big[i] = gelu_tanh(big[i]);
      });
      b.fc2.forward(big.data(), n, h.data());
      visFwdAdd(x.data(), h.data(), n * H);

      // Taps read x after both residual additions of block l. Blocks run in increasing order, so
      // the features are appended in order of idx.
      for (const Deepstack& d : deepstack) {
        if (d.idx != l) continue;
        auto feat = apply_merger(H, merge, mem, d.m, x.data(), n);
        if (!feat) return fail(feat.error());
        res.deepstack_features.push_back(std::move(*feat));
      }
    }

    // 5. The output merger.
    auto emb = apply_merger(H, merge, mem, merger, x.data(), n);
    if (!emb) return fail(emb.error());
    res.image_embeds = std::move(*emb);
    return res;
  } catch (const std::bad_alloc&) {
    // Covers the working vectors and the result. A count beyond a vector's max_size throws
    // length_error instead of bad_alloc, and both end as the same error.
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::vision
