// Frame decoding: codebook embedding, the first causal convolution, the pre-transformer,
// two upsampling blocks, the decoder stack and the clamped output.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>

#include "i8mm.h"

#include "media/tts/codec.h"
#include "media/tts/conv.h"
#include "media/tts/layers.h"
#include "media/tts/recycle.h"
#include "par.h"

namespace media::tts {

namespace {

// Embeds every frame into x (codec_embd rows, one column per frame): per frame, the
// 16 codebook rows projected (each output's products added in input order from 0) and
// summed codebook by codebook. One codebook's rows for all frames go through
// vit_gemm_f32 at once, whose sums run in that order, so the values are those of the
// frame-by-frame loop. OutOfMemory.
Status decodeEmbed(const Codec& c, std::span<const Frame> frames, RowList x, std::pmr::memory_resource& gpa) {
  const std::size_t cb = c.dims.codebook_dim, e_n = c.dims.codec_embd, t_n = frames.size();
  if (t_n == 0) return {};
  // The row counts and widths go to vit_gemm_f32 as int32, so this keeps t_n times the wider of
  // the two sizes within that type. With the default widths (256 and 512) the limit is 4194303
  // frames.
  if (t_n > static_cast<std::size_t>(INT32_MAX) / std::max(cb, e_n)) return fail(Err::OutOfMemory);
  // An absent tensor turns into an empty span here, without an error, and the loops below read
  // through it unchecked. The caller must have run missing() first, as decode() does.
  const auto first = c.wt("tok_dec.vq_first.output_proj.weight").value_or(std::span<const float>{});
  const auto rest = c.wt("tok_dec.vq_rest.output_proj.weight").value_or(std::span<const float>{});
  std::span<const float> books[kCodebooks];
  books[0] = c.wt("tok_dec.vq_first.0.codebook").value_or(std::span<const float>{});
  // Codebook 0 has its own name, so the others are numbered one lower in the file: books[3] is
  // vq_rest.2.
  for (std::size_t q = 1; q < kCodebooks; ++q)
    books[q] = c.wtf("tok_dec.vq_rest.%zu.codebook", q - 1).value_or(std::span<const float>{});
  auto rows = alloc2dUnset(gpa, 1, t_n * cb);  // this codebook's row of every frame
  if (!rows) return fail(rows.error());
  auto proj = alloc2dUnset(gpa, 1, t_n * e_n);  // their projections, frame by frame
  if (!proj) return fail(proj.error());
  auto acc = alloc2dConst(gpa, 1, t_n * e_n);
  if (!acc) return fail(acc.error());
  float* const xr = (*rows)[0].data();
  float* const y = (*proj)[0].data();
  float* const a = (*acc)[0].data();
  for (std::size_t q = 0; q < kCodebooks; ++q) {
    for (std::size_t f = 0; f < t_n; ++f) {
      // A code at or above kCodebookRows reads row 0, which keeps the copy inside the table.
      const std::size_t r = frames[f][q] < kCodebookRows ? static_cast<std::size_t>(frames[f][q]) : 0;
      std::copy_n(books[q].data() + r * cb, cb, xr + f * cb);
    }
    // Codebook 0 has a projection of its own; the remaining codebooks share the other one. y is
    // refilled for each codebook, so it must be added to a before the next pass.
    vit_gemm_f32(xr, (q == 0 ? first : rest).data(), nullptr, y, static_cast<std::int32_t>(t_n),
                 static_cast<std::int32_t>(cb), static_cast<std::int32_t>(e_n));
    for (std::size_t i = 0; i < t_n * e_n; ++i) a[i] = a[i] + y[i];
  }
  // The sums lie frame by frame, while the convolutions take one row per channel, so this
  // transposes. With e_n = 512, channel 3 of frame 2 comes from a[1027].
  for (std::size_t o = 0; o < e_n; ++o)
    for (std::size_t f = 0; f < t_n; ++f) x[o][f] = a[f * e_n + o];
  return {};
}

}  // namespace

// Gives the name of a tensor that is absent or holds fewer than the n values its dimensions call
// for, or nothing when all pass. A tensor longer than n is accepted.
std::optional<std::string> Codec::missing() const {
  std::optional<std::string> first;
  codecTensors(dims, [&](std::string_view name, std::size_t n, std::size_t) {
    const auto v = wt(name);
    if (v && v->size() >= n) return true;
    first.emplace(name);
    return false;
  });
  return first;
}

// A residual block: g, the upsampled input, is kept while d, p and q carry the branch computed
// from it, and the branch is added back into g scaled by gamma. The result therefore has
// codec_latent rows and twice the columns of h.
Result<Array2d> Codec::upsampleBlock(std::pmr::memory_resource& gpa, RowList h, std::size_t u) const {
  const auto t = [&](const char* part) {
    return wtf("tok_dec.upsample.%zu.%s", u, part).value_or(std::span<const float>{});
  };
  const std::size_t c_n = dims.codec_latent, ff = dims.upsample_ffn;
  // With kernel and stride both 2 the length is 2 + 2 (T - 1) = 2T, so 5 columns become 10 and the
  // causal form has nothing to trim.
  auto g = convTranspose1dCausal(gpa, h, t("conv.weight"), t("conv.bias"), c_n, 2, 2);
  if (!g) return g;
  const std::size_t t_n = g->empty() ? 0 : (*g)[0].size();
  auto d = depthwiseConv1dCausal(gpa, *g, t("dwconv.weight"), t("dwconv.bias"), c_n, kUpsampleDwKernel);
  if (!d) return d;
  if (auto ok = layerNormChan(*d, t("norm.weight"), t("norm.bias"), c_n, t_n); !ok) return fail(ok.error());
  auto p = linChan(gpa, *d, t("pwconv1.weight"), t("pwconv1.bias"), c_n, ff, t_n);
  if (!p) return p;
  // The branch is finished with d once p exists. Freeing it here lowers the peak, as p is
  // upsample_ffn rows wide (4096 against 1024 by default).
  free2d(*d);
  geluChan(*p);
  auto q = linChan(gpa, *p, t("pwconv2.weight"), t("pwconv2.bias"), ff, c_n, t_n);
  if (!q) return q;
  free2d(*p);
  const auto gamma = t("gamma");
  // The loop below indexes gamma by channel with no check of its own, so a short tensor has to be
  // refused first.
  if (gamma.size() < c_n) return fail(Err::BadDimensions);
  const RowList gl = *g, ql = *q;
  // Each range of channels writes its own rows of g and reads the matching rows of q, so the
  // ranges need no locking and the split can't change the values.
  par::run_coarse(c_n, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const std::span<float> gr = gl[c], qr = ql[c];
      for (std::size_t i = 0; i < t_n; ++i) {
        const float pr = gamma[c] * qr[i];
        gr[i] = gr[i] + pr;
      }
    }
  });
  return g;
}

Result<Array2d> Codec::embedFrames(std::pmr::memory_resource& gpa, std::span<const Frame> frames) const {
  const std::size_t t_n = frames.size();
  auto x = alloc2dConst(gpa, dims.codec_embd, t_n);
  if (!x) return x;
  if (auto st = decodeEmbed(*this, frames, *x, gpa); !st) return fail(st.error());
  return conv1dCausal(gpa, *x, wt("tok_dec.pre_conv.weight").value_or(std::span<const float>{}),
                      wt("tok_dec.pre_conv.bias").value_or(std::span<const float>{}), dims.codec_embd,
                      dims.codec_latent, kPreConvKernel, 1);
}

Result<std::pmr::vector<float>> Codec::decode(std::pmr::memory_resource& gpa, std::span<const Frame> frames,
                                              std::string* why, std::pmr::memory_resource& upstream,
                                              const std::function<bool()>& keep_going) const {
  try {
    // This check comes before the empty-input return, so a codec lacking a tensor fails even for
    // zero frames. It is also the one failure that fills in why.
    if (auto name = missing()) {
      if (why) *why = "missing " + *name;
      return fail(Err::Failed);
    }
    const std::size_t t_n = frames.size();
    // The result comes from gpa and the intermediates from work, so the samples outlive the
    // scratch memory. The zero fill leaves silence at the end if the decoder stack yields fewer
    // samples than this.
    std::pmr::vector<float> out(kSamplesPerFrame * t_n, 0.0f, &gpa);
    if (t_n == 0) return out;
    // An empty keep_going means run to the end. It is polled between stages, so a stage that has
    // begun completes before a stop takes effect.
    const auto stopped = [&keep_going] { return keep_going && !keep_going(); };
    // Declared ahead of the arrays that draw on it, so that it is destroyed after them.
    RecycleResource work(upstream);
    if (stopped()) return fail(Err::ClientLeft);
    auto e = embedFrames(work, frames);
    if (!e) return fail(e.error());
    if (stopped()) return fail(Err::ClientLeft);
    auto p = preTransformer(work, *e, t_n);
    if (!p) return fail(p.error());
    free2d(*e);
    Array2d h = std::move(*p);
    // Each pass doubles the columns, and h is replaced only after the block has finished reading
    // it.
    for (std::size_t u = 0; u < kUpsampleBlocks; ++u) {
      if (stopped()) return fail(Err::ClientLeft);
      auto g = upsampleBlock(work, h, u);
      if (!g) return fail(g.error());
      h = std::move(*g);
    }
    if (stopped()) return fail(Err::ClientLeft);
    auto s = decStack(work, h, work);
    if (!s) return fail(s.error());
    free2d(h);
    const std::span<const float> row = (*s)[0];
    // Samples beyond the space reserved for the frames are dropped.
    const std::size_t m = std::min(row.size(), out.size());
    for (std::size_t i = 0; i < m; ++i) out[i] = std::clamp(row[i], -1.0f, 1.0f);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::tts
