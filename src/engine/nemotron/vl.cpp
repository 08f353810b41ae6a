/*
 * Turns a picture into rows for a language model in three stages: the pixels are scaled, centred
 * and normalised; the tower embeds patches and runs them through its transformer blocks; the
 * projector then joins each 2 x 2 group of patches into one output row. The weights must be loaded
 * first, because the forward steps index them by the sizes in dims without checking again.
 * Parallel workers report a failed allocation through a flag, and the calling thread throws once
 * they are done. The outer entry points turn that exception into an error result.
 */
#include "engine/nemotron/vl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <new>

#include "engine/nemotron/model.h"
#include "i8mm.h"
#include "par.h"

namespace engine::nemotron_vl {

namespace {

// One tensor to read: name, value count and destination, in load order.
struct VlItem {
  std::string name;
  std::size_t count;
  F32s* dst;
};

// y = X W^T + bias on the shared f32 GEMM (sizes fit an int32 at every call site).
void vlGemm(const float* x, const F32s& w, const float* bias, float* y, std::size_t n, std::size_t in,
            std::size_t out) {
  vit_gemm_f32(x, w.data(), bias, y, static_cast<std::int32_t>(n), static_cast<std::int32_t>(in),
               static_cast<std::int32_t>(out));
}

// The residual add of a block. The loop runs over x, so y must be at least as long.
void vlAddInto(F32s& x, const F32s& y) {
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] + y[i];
}

// Per-channel mean and deviation in red, green, blue order, for values already scaled to 0..1.
constexpr float kVlMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kVlStd[3] = {0.229f, 0.224f, 0.225f};

}  // namespace

// ---- loading ------------------------------------------------------------------------------

Result<F32s> VisionTower::deqAlloc(const gguf::ModelFile& mf, std::string_view name, std::size_t count) {
  const gguf::TensorEntry* t = mf.gguf().tensor(name);
  if (!t) return fail(Err::MissingTensor);
  // A longer tensor is as wrong as a short one: its rows would be read at the wrong stride.
  if (t->element_count() != count) return fail(Err::BadDimensions);
  return nemotron::dequantCount(mf, name, count);
}

std::string VisionTower::tn(std::size_t block, std::string_view suffix) {
  char buf[96];
  // The suffix is printed with an explicit length because a string_view need not end in a zero
  // byte. Block 3 with "ln1.weight" gives "v.blk.3.ln1.weight".
  const int n = std::snprintf(buf, sizeof buf, "v.blk.%zu.%.*s", block, static_cast<int>(suffix.size()), suffix.data());
  // snprintf returns the length it wanted, which can exceed the buffer, or a negative number on
  // error. The clamp to 0..95 keeps the string within what was written.
  return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

Result<std::unique_ptr<VisionTower>> VisionTower::load(const gguf::ModelFile& mf, const Dims& d) {
  const gguf::MetadataValue* kind = mf.gguf().metadata("clip.projector_type");
  if (!kind) return fail(Err::MissingMetadata);
  if (kind->as_str() != std::optional<std::string_view>("nemotron_v2_vl")) return fail(Err::UnsupportedProjector);
  try {
    auto t = std::make_unique<VisionTower>();
    t->dims = d;
    // Sized before the items are collected: they hold pointers into these blocks, and a later
    // resize would leave them dangling.
    t->blocks.resize(d.blocks);
    const std::size_t w = d.width;
    // With the default sizes a patch has 3 * 16 * 16 = 768 values, so the patch weight holds 1280
    // * 768. The position table covers the patches but not the class tokens.
    std::vector<VlItem> items = {
        {"v.patch_embd.weight", w * d.patchIn(), &t->patch_w},
        {"v.position_embd.weight", d.patches() * w, &t->pos},
        {"v.class_embd", d.cls * w, &t->cls},
    };
    for (std::size_t i = 0; i < d.blocks; ++i) {
      VBlock& b = t->blocks[i];
      // The query, key and value matrices are stored as one, hence 3 * w outputs; attention()
      // splits each output row into those thirds again.
      const VlItem block[] = {
          {tn(i, "ln1.weight"), w, &b.ln1_w},           {tn(i, "ln1.bias"), w, &b.ln1_b},
          {tn(i, "ln2.weight"), w, &b.ln2_w},           {tn(i, "ln2.bias"), w, &b.ln2_b},
          {tn(i, "attn_qkv.weight"), 3 * w * w, &b.qkv_w}, {tn(i, "attn_qkv.bias"), 3 * w, &b.qkv_b},
          {tn(i, "attn_out.weight"), w * w, &b.o_w},    {tn(i, "attn_out.bias"), w, &b.o_b},
          {tn(i, "ffn_up.weight"), d.mlp * w, &b.up_w}, {tn(i, "ffn_up.bias"), d.mlp, &b.up_b},
          {tn(i, "ffn_down.weight"), w * d.mlp, &b.dn_w}, {tn(i, "ffn_down.bias"), w, &b.dn_b},
      };
      items.insert(items.end(), std::begin(block), std::end(block));
    }
    const VlItem proj[] = {
        {"mm.model.mlp.0.weight", d.shuffled(), &t->mm_norm},
        {"mm.model.mlp.1.weight", d.proj_hidden * d.shuffled(), &t->mm_up},
        {"mm.model.mlp.3.weight", d.out * d.proj_hidden, &t->mm_down},
    };
    items.insert(items.end(), std::begin(proj), std::end(proj));
    // The first tensor that fails ends the load, and leaving the function destroys t with all that
    // was read so far.
    for (const VlItem& it : items) {
      auto v = deqAlloc(mf, it.name, it.count);
      if (!v) return fail(v.error());
      *it.dst = std::move(*v);
    }
    return t;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

void VisionTower::deinit() {
  // The assignment below resets dims to the defaults as well, so the sizes are put aside and
  // restored; the arrays end up empty.
  const Dims d = dims;
  *this = VisionTower{};
  dims = d;
}

// ---- preprocessing ------------------------------------------------------------------------

std::vector<std::uint32_t> resizeBilinear(std::span<const std::uint32_t> px, std::size_t w, std::size_t h,
                                          std::size_t nw, std::size_t nh) {
  // Needs w and h of at least 1, since h - 1 and w - 1 are unsigned and would wrap at zero.
  // preprocess() handles empty pictures before it gets here.
  std::vector<std::uint32_t> out(nw * nh);
  // Channel 0 is taken from bits 16..23 and channel 2 from the low byte, the same shifts that put
  // the result together below.
  auto chan = [&](std::size_t x, std::size_t y, int c) -> float {
    return static_cast<float>((px[y * w + x] >> (16 - 8 * c)) & 0xFFu);
  };
  for (std::size_t y = 0; y < nh; ++y) {
    // Going from h = 5 to nh = 8, row 7 maps to 7 * 4 / 8 = 3.5, an even blend of rows 3 and 4.
    const float fy = static_cast<float>(y) * static_cast<float>(h - 1) / static_cast<float>(nh);
    const std::size_t y0 = static_cast<std::size_t>(fy);
    const float dy = fy - static_cast<float>(y0);
    const std::size_t y1 = std::min(y0 + 1, h - 1);  // a one-row picture has no row below
    for (std::size_t x = 0; x < nw; ++x) {
      const float fx = static_cast<float>(x) * static_cast<float>(w - 1) / static_cast<float>(nw);
      const std::size_t x0 = static_cast<std::size_t>(fx);
      const float dx = fx - static_cast<float>(x0);
      const std::size_t x1 = std::min(x0 + 1, w - 1);
      std::uint32_t v = 0;
      for (int c = 0; c < 3; ++c) {
        const float top = chan(x0, y0, c) + (chan(x1, y0, c) - chan(x0, y0, c)) * dx;
        const float bottom = chan(x0, y1, c) + (chan(x1, y1, c) - chan(x0, y1, c)) * dx;
        const float val = top + (bottom - top) * dy;
        v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(static_cast<int>(val))) << (16 - 8 * c);
      }
      out[y * nw + x] = v;
    }
  }
  return out;
}

std::vector<std::uint32_t> compositeCentered(std::span<const std::uint32_t> px, std::size_t w, std::size_t h,
                                             std::size_t side) {
  // Both w and h must be at most side, or the unsigned differences below wrap. With side = 512 and
  // w = 301 the picture starts at column 105, and the odd spare column falls on its right.
  std::vector<std::uint32_t> canvas(side * side, 0);
  const std::size_t ox = (side - w) / 2, oy = (side - h) / 2;
  for (std::size_t y = 0; y < h; ++y)
    std::copy_n(px.begin() + static_cast<std::ptrdiff_t>(y * w), w, canvas.begin() + static_cast<std::ptrdiff_t>((oy + y) * side + ox));
  return canvas;
}

Status preprocess(const media::png::Image& img, std::span<float> out, std::size_t side) {
  try {
    const std::size_t w = img.width, h = img.height;
    // Both buffers are checked before anything is written, because the loops below index them by
    // these sizes alone.
    if (out.size() < side * side * 3 || img.rgb.size() < w * h) return fail(Err::BadDimensions);
    std::vector<std::uint32_t> canvas;
    if (w == 0 || h == 0) {
      canvas.assign(side * side, 0);
    } else {
      const float fs = static_cast<float>(side);
      // The smaller ratio makes the longer side fit: 1024 x 300 on a side of 512 gives s = 0.5 and
      // a size of 512 x 150.
      const float s = std::min(fs / static_cast<float>(w), fs / static_cast<float>(h));
      // Rounding up keeps a very thin picture at least one pixel wide. The cap holds the result
      // within the canvas when w * s comes out just above side.
      const std::size_t nw = std::min(static_cast<std::size_t>(std::ceil(static_cast<float>(w) * s)), side);
      const std::size_t nh = std::min(static_cast<std::size_t>(std::ceil(static_cast<float>(h) * s)), side);
      const std::span<const std::uint32_t> px(img.rgb.data(), w * h);
      // At equal size the resize would still step by (w - 1) / w and blend neighbours, so a
      // picture that already fits is copied unchanged.
      if (nw != w || nh != h) {
        const std::vector<std::uint32_t> resized = resizeBilinear(px, w, h, nw, nh);
        canvas = compositeCentered(resized, nw, nh, side);
      } else {
        canvas = compositeCentered(px, w, h, side);
      }
    }
    for (std::size_t i = 0; i < side * side; ++i) {
      for (int c = 0; c < 3; ++c) {
        const float v = static_cast<float>((canvas[i] >> (16 - 8 * c)) & 0xFFu);
        // The black border goes through this too: a red value of 0 becomes -0.485 / 0.229, about
        // -2.118.
        out[i * 3 + static_cast<std::size_t>(c)] = (v / 255.0f - kVlMean[c]) / kVlStd[c];
      }
    }
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- forward ------------------------------------------------------------------------------

void VisionTower::patchEmbed(std::span<const float> pixels, float* out) const {
  const Dims& d = dims;
  const std::size_t P = d.patch, G = d.grid(), K = d.patchIn(), W = d.width, side = d.image;
  // The weights input-major (one row of all outputs per patch value), so each patch's
  // outputs build side by side, every one summed over its values in order.
  std::vector<float> wt(K * W);
  for (std::size_t j = 0; j < W; ++j)
    for (std::size_t k = 0; k < K; ++k) wt[k * W + j] = patch_w[j * K + k];
  // Workers return early instead of throwing; the flag brings the failure back to the calling
  // thread.
  std::atomic<bool> oom{false};
  par::run(d.patches(), [&](std::size_t s, std::size_t e) {
    std::vector<float> v;
    try {
      v.resize(K);
    } catch (const std::bad_alloc&) {
      oom = true;
      return;
    }
    for (std::size_t p = s; p < e; ++p) {
      // Patch 33 of a grid 32 wide is row 1, column 1, so with P = 16 its first pixel lies at row
      // 16, column 16.
      const std::size_t py = p / G, px = p % G;
      // The patch as the weight rows order it: colour plane, then row, then column.
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t dy = 0; dy < P; ++dy)
          for (std::size_t dx = 0; dx < P; ++dx)
            v[(c * P + dy) * P + dx] = pixels[((py * P + dy) * side + px * P + dx) * 3 + c];
      vit_colsum_f32(v.data(), wt.data(), static_cast<std::int64_t>(W), static_cast<std::int32_t>(K),
                     static_cast<std::int32_t>(W), out + p * W);
    }
  });
  if (oom) throw std::bad_alloc();
}

// Each row is normalised by itself, with mean and variance taken in double and the variance
// divided by n. The 1e-6 inside the root keeps a constant row from dividing by zero; such a row
// comes out as b. The sums are complete before the first write, so y may be the same array as x.
void VisionTower::layerNorm(const float* x, float* y, std::size_t rows, std::size_t n, const float* w,
                            const float* b) {
  par::run(rows, [&](std::size_t rs, std::size_t re) {
    for (std::size_t r = rs; r < re; ++r) {
      const float* xr = x + r * n;
      float* yr = y + r * n;
      double sum = 0;
      for (std::size_t i = 0; i < n; ++i) sum += xr[i];
      const double mean = sum / static_cast<double>(n);
      double var = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double dv = static_cast<double>(xr[i]) - mean;
        var += dv * dv;
      }
      var /= static_cast<double>(n);
      const float inv = static_cast<float>(1.0 / std::sqrt(var + 1e-6));
      for (std::size_t i = 0; i < n; ++i)
        yr[i] = static_cast<float>(static_cast<double>(xr[i]) - mean) * inv * w[i] + b[i];
    }
  });
}

// The tanh approximation of GELU, with sqrt(2 / pi) as the inner factor. It is worked in double
// and rounded to float once at the end; an input of 1 gives about 0.841.
void VisionTower::geluTanh(float* v, std::size_t n) {
  par::run(n, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) {
      const double u = v[i];
      v[i] = static_cast<float>(0.5 * u * (1.0 + std::tanh(0.7978845608028654 * (u + 0.044715 * u * u * u))));
    }
  });
}

// Scales by the root mean square without subtracting a mean. A row of 3 and 4 with unit weights
// has a mean square of 12.5 and becomes about 0.849 and 1.131; a zero row stays zero.
void VisionTower::rmsNorm(float* x, std::size_t rows, std::size_t n, const float* w) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* xr = x + r * n;
    double ss = 0;
    for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(xr[i]) * static_cast<double>(xr[i]);
    const float inv = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + 1e-6));
    for (std::size_t i = 0; i < n; ++i) xr[i] = xr[i] * inv * w[i];
  }
}

// Each row of qkv holds W query values, then W key values, then W value values, and head h owns HD
// consecutive entries in each third. Heads write separate columns of out, so they can run side by
// side without locking.
void VisionTower::attention(const float* qkv, float* out) const {
  const Dims& d = dims;
  const std::size_t T = d.tokens(), W = d.width, HD = d.headDim(), row = 3 * W;
  const float scale = 1.0f / std::sqrt(static_cast<float>(HD));
  std::atomic<bool> oom{false};
  par::run_coarse(d.heads, [&](std::size_t hs, std::size_t he) {
    // Keys of the head transposed (one row per key value), so the scores of all keys
    // build side by side; one score row and one output row per query.
    std::vector<float> kt, sc, o;
    try {
      kt.resize(HD * T);
      sc.resize(T);
      o.resize(HD);
    } catch (const std::bad_alloc&) {
      oom = true;
      return;
    }
    for (std::size_t h = hs; h < he; ++h) {
      for (std::size_t j = 0; j < T; ++j) {
        const float* k = qkv + j * row + W + h * HD;
        for (std::size_t c = 0; c < HD; ++c) kt[c * T + j] = k[c];
      }
      for (std::size_t i = 0; i < T; ++i) {
        const float* q = qkv + i * row + h * HD;
        // Every key's dot with the query, summed value by value in order.
        vit_colsum_f32(q, kt.data(), static_cast<std::int64_t>(T), static_cast<std::int32_t>(HD),
                       static_cast<std::int32_t>(T), sc.data());
        // Subtracting the maximum makes the largest exponent 0. For finite scores exp then cannot
        // overflow, and the sum is at least 1, so the division is well defined.
        float mx = -INFINITY;
        for (std::size_t j = 0; j < T; ++j) {
          sc[j] = sc[j] * scale;
          mx = std::max(mx, sc[j]);
        }
        float sum = 0.0f;
        for (std::size_t j = 0; j < T; ++j) {
          sc[j] = static_cast<float>(std::exp(static_cast<double>(sc[j] - mx)));
          sum = sum + sc[j];
        }
        for (std::size_t j = 0; j < T; ++j) sc[j] = sc[j] / sum;
        // The output: the value rows weighted by the probabilities, summed key by key.
        vit_colsum_f32(sc.data(), qkv + 2 * W + h * HD, static_cast<std::int64_t>(row), static_cast<std::int32_t>(T),
                       static_cast<std::int32_t>(HD), o.data());
        std::copy(o.begin(), o.end(), out + i * W + h * HD);
      }
    }
  });
  if (oom) throw std::bad_alloc();
}

F32s VisionTower::forward(std::span<const float> pixels) const {
  const Dims& d = dims;
  const std::size_t T = d.tokens(), W = d.width, C = d.cls;
  F32s x(T * W);
  std::copy(cls.begin(), cls.end(), x.begin());
  patchEmbed(pixels, x.data() + C * W);
  // pos has one row per patch, so the offset C * W leaves the class rows in front without a
  // position.
  for (std::size_t i = 0; i < pos.size(); ++i) x[C * W + i] = x[C * W + i] + pos[i];
  // These buffers are shared by the blocks, each step overwriting the last result. proj serves
  // both the attention and the MLP branch, which works because it is added to x before it is
  // reused.
  F32s t(T * W), qkv(T * 3 * W), att(T * W), proj(T * W), u(T * d.mlp);
  for (const VBlock& b : blocks) {
    layerNorm(x.data(), t.data(), T, W, b.ln1_w.data(), b.ln1_b.data());
    vlGemm(t.data(), b.qkv_w, b.qkv_b.data(), qkv.data(), T, W, 3 * W);
    attention(qkv.data(), att.data());
    vlGemm(att.data(), b.o_w, b.o_b.data(), proj.data(), T, W, W);
    vlAddInto(x, proj);
    layerNorm(x.data(), t.data(), T, W, b.ln2_w.data(), b.ln2_b.data());
    vlGemm(t.data(), b.up_w, b.up_b.data(), u.data(), T, W, d.mlp);
    geluTanh(u.data(), u.size());
    vlGemm(u.data(), b.dn_w, b.dn_b.data(), proj.data(), T, d.mlp, W);
    vlAddInto(x, proj);
  }
  // The class rows take part in every attention step but are not part of the result, so the patch
  // rows move to the front.
  x.erase(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(C * W));
  return x;
}

F32s VisionTower::pixelShuffle(const float* rows) const {
  const Dims& d = dims;
  // Expects an even grid, so that H * H equals dims.outRows(), the row count imageEmbeds() works
  // with.
  const std::size_t G = d.grid(), H = G / 2, W = d.width;
  F32s out(H * H * 4 * W);
  for (std::size_t r = 0; r < H; ++r) {
    for (std::size_t c = 0; c < H; ++c) {
      float* o = out.data() + (r * H + c) * 4 * W;
      // The four patches of a square, upper pair first. With G = 32, output row 0 joins patches 0,
      // 1, 32 and 33.
      const std::size_t at[4] = {2 * r * G + 2 * c, 2 * r * G + 2 * c + 1, (2 * r + 1) * G + 2 * c,
                                 (2 * r + 1) * G + 2 * c + 1};
      for (std::size_t q = 0; q < 4; ++q) std::copy_n(rows + at[q] * W, W, o + q * W);
    }
  }
  return out;
}

Result<F32s> VisionTower::imageEmbeds(std::span<const float> pixels) const {
  try {
    const Dims& d = dims;
    if (pixels.size() < d.pixels()) return fail(Err::BadDimensions);
    F32s y;
    {
      // The inner scope frees the patch rows as soon as they are shuffled, before the much larger
      // hidden buffer is allocated.
      const F32s patches = forward(pixels);
      y = pixelShuffle(patches.data());
    }
    const std::size_t N = d.outRows(), S = d.shuffled();
    rmsNorm(y.data(), N, S, mm_norm.data());
    F32s hid(N * d.proj_hidden);
    {
      // The projector matrices come without a bias, so vlGemm gets zeros in its place.
      const F32s zero(d.proj_hidden, 0.0f);
      vlGemm(y.data(), mm_up, zero.data(), hid.data(), N, S, d.proj_hidden);
    }
    // Moving in an empty vector gives up the storage before the output is allocated; clear() would
    // keep the capacity.
    y = F32s{};
    for (float& v : hid) {
      // Squared ReLU: -2 becomes 0 and 3 becomes 9.
      const float m = std::max(v, 0.0f);
      v = m * m;
    }
    F32s out(N * d.out);
    const F32s zero(d.out, 0.0f);
    vlGemm(hid.data(), mm_down, zero.data(), out.data(), N, d.proj_hidden, d.out);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace engine::nemotron_vl
