// The speaker encoder's network: the reflection-padded convolution, the Res2Net blocks
// with squeeze-excitation, the attentive statistics pooling and the embedding.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "chunk_rows.h"
#include "engine/javamath.h"
#include "media/libmath.h"
#include "media/tts/conv.h"
#include "media/tts/recycle.h"
#include "media/tts/speaker.h"
#include "media/tts/speaker_tensors.h"
#include "par.h"

namespace media::tts {

namespace {

using SpkRowVec = std::pmr::vector<std::span<float>>;

// Rows are shared out in ranges [s, e) and changed in place; the const reference covers the row
// table, not the values behind it. The test is v < 0, so a NaN stays a NaN.
void spkRelu(const Array2d& y) {
  par::run(y.size(), [&](std::size_t s, std::size_t e) {
    for (std::size_t o = s; o < e; ++o)
      for (float& v : y[o])
        if (v < 0.0f) v = 0.0f;
  });
}

// "{prefix}.weight" and "{prefix}.bias" of the speaker's map (the table guarantees both).
struct SpkLayer {
  // Views into the speaker's arena, valid as long as the speaker. w holds one output's inputs x
  // kernel values after another.
  std::span<const float> w, b;
};
// fmt takes at most two %zu: the block, then the group index. A format with fewer ignores the
// rest, which printf allows. With b = 2 and i = 3, "spk_enc.blk.%zu.res2net.%zu" becomes
// spk_enc.blk.2.res2net.3, and the two suffixes are then added to that.
SpkLayer spkLayer(const Speaker& s, const char* fmt, std::size_t b = 0, std::size_t i = 0) {
  char base[kTensorNameMax], name[kTensorNameMax + 8];  // base and ".weight"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(base, sizeof base, fmt, b, i);
#pragma GCC diagnostic pop
  SpkLayer l;
  std::snprintf(name, sizeof name, "%s.weight", base);
  l.w = s.wt(name);
  std::snprintf(name, sizeof name, "%s.bias", base);
  l.b = s.wt(name);
  return l;
}

Result<Array2d> spkConv(std::pmr::memory_resource& gpa, RowList x, const SpkLayer& l, std::size_t in_c,
                        std::size_t out_c, std::size_t k, std::size_t dil, bool relu) {
  return conv1dSameReflect(gpa, x, l.w, l.b, in_c, out_c, k, dil, relu);
}

// y = bias + sum_i w[o][i] v[i], the products added one by one from the bias, in single
// precision (the squeeze-excitation's two maps).
void spkDenseSeq(std::span<const float> w, std::span<const float> bias, const float* v, std::size_t in,
                 std::size_t out, float* y) {
  // Row o of w starts at o * in, so w must hold out * in values and bias out values.
  for (std::size_t o = 0; o < out; ++o) {
    float acc = bias[o];
    const float* wr = w.data() + o * in;
    for (std::size_t i = 0; i < in; ++i) {
      const float p = wr[i] * v[i];
      acc = acc + p;
    }
    y[o] = acc;
  }
}

// Attention-weighted mean and deviation of one channel (x: its values, e: its logits).
void spkPoolChannel(std::span<const float> x, std::span<const float> e, double* w, float& mu_out, float& sd_out) {
  const std::size_t t_n = x.size();
  float mx = -std::numeric_limits<float>::infinity();
  // Subtracting the largest logit makes the largest exponential exp(0) = 1. For finite logits
  // nothing overflows and sum is at least 1. Logits 1000 and 999 give 1 and 0.3679, so the weights
  // are 0.7311 and 0.2689.
  for (std::size_t t = 0; t < t_n; ++t) mx = std::max(mx, e[t]);
  double sum = 0.0;
  for (std::size_t t = 0; t < t_n; ++t) {
    const float d = e[t] - mx;
    w[t] = engine::javamath::exp(static_cast<double>(d));
    sum += w[t];
  }
  double mu = 0.0;
  // The weights are normalised in the pass that adds up the mean; the deviation needs the finished
  // mean and so a pass of its own. With those weights and values 2 and 4, mu is 2.538 and the
  // deviation 0.887.
  for (std::size_t t = 0; t < t_n; ++t) {
    w[t] = w[t] / sum;
    mu += w[t] * static_cast<double>(x[t]);
  }
  double var = 0.0;
  for (std::size_t t = 0; t < t_n; ++t) {
    const double d = static_cast<double>(x[t]) - mu;
    var += d * (d * w[t]);
  }
  mu_out = static_cast<float>(mu);
  // The floor keeps the deviation at 1e-6 or more: a single frame or a constant channel has
  // variance 0, and rounding cannot bring a negative value to the root.
  sd_out = static_cast<float>(std::sqrt(std::max(var, 1e-12)));
}

}  // namespace

Result<Array2d> reflectPad(std::pmr::memory_resource& gpa, RowList x, std::size_t p) {
  if (x.empty() || x[0].empty()) return fail(Err::BadDimensions);
  const std::size_t t_n = x[0].size(), h = p / 2;
  // Longer rows are accepted, but only their first t_n values are used.
  for (const auto row : x)
    if (row.size() < t_n) return fail(Err::BadDimensions);
  // Checked before the allocation so that neither t_n + 2 h nor its size in bytes can wrap around.
  if (h > (std::numeric_limits<std::size_t>::max() / sizeof(float) - t_n) / 2) return fail(Err::OutOfMemory);
  auto y = alloc2dUnset(gpa, x.size(), t_n + 2 * h);
  if (!y) return y;
  par::run(x.size(), [&](std::size_t s, std::size_t e) {
    for (std::size_t c = s; c < e; ++c) {
      const float* xr = x[c].data();
      float* yr = (*y)[c].data();
      std::copy_n(xr, t_n, yr + h);
      // With h = 2 the row a b c d becomes c b a b c d c b. With h = 3 the row a b is too short to
      // reflect that far, so m stays at 1 and the result is b b b a b a a a. A row of one value
      // repeats that value.
      for (std::size_t i = 1; i <= h; ++i) {
        const std::size_t m = std::min(i, t_n - 1);
        yr[h - i] = xr[m];
        yr[h + t_n - 1 + i] = xr[t_n - 1 - m];
      }
    }
  });
  return y;
}

Result<Array2d> conv1dSameReflect(std::pmr::memory_resource& gpa, RowList x, std::span<const float> w,
                                  std::span<const float> bias, std::size_t in_c, std::size_t out_c, std::size_t k,
                                  std::size_t dil, bool relu) {
  if (k == 0 || dil == 0 || x.size() < in_c) return fail(Err::BadDimensions);
  // Bounds the product before it is formed, so (k - 1) * dil cannot overflow.
  if (k - 1 > std::numeric_limits<std::size_t>::max() / 8 / dil) return fail(Err::BadDimensions);
  // The columns a convolution without padding loses. The network's kernels are 1, 3 and 5, so p is
  // even (k = 3, dil = 4 gives 8), and padding by p / 2 on both sides brings back exactly the
  // input's length.
  const std::size_t p = (k - 1) * dil;
  Result<Array2d> y;
  if (p < 2) {
    // Convolved as they are: a copy of the rows would change nothing.
    y = conv1d(gpa, x, w, bias, in_c, out_c, k, 1, 0, dil);
  } else {
    // Only the in_c rows the kernel reads are padded; the size check above makes first(in_c)
    // valid.
    auto padded = reflectPad(gpa, x.first(in_c), p);
    if (!padded) return fail(padded.error());
    y = conv1d(gpa, *padded, w, bias, in_c, out_c, k, 1, 0, dil);
  }
  if (y && relu) spkRelu(*y);
  return y;
}

Result<std::array<Array2d, kSpeakerGroups - 1>> Speaker::res2net(std::pmr::memory_resource& gpa, RowList h,
                                                                  std::size_t b, std::size_t dil) const {
  const std::size_t g_n = dims.spk_channels / kSpeakerGroups;
  if (h.size() < dims.spk_channels || h.empty() || h[0].empty()) return fail(Err::BadDimensions);
  const std::size_t t_n = h[0].size();
  std::array<Array2d, kSpeakerGroups - 1> out;
  // Groups must run in order, since each from 2 on adds the output before it. The field widens
  // along the chain: at dilation 2 a convolution reaches 2 frames to each side, so group 7, after
  // seven of them, reaches 14.
  for (std::size_t g = 1; g < kSpeakerGroups; ++g) {
    // Group 0 has no convolution, so both the tensor names and out are indexed by g - 1.
    const SpkLayer l = spkLayer(*this, "spk_enc.blk.%zu.res2net.%zu", b, g - 1);
    const RowList slice = h.subspan(g * g_n, g_n);
    Result<Array2d> y;
    if (g == 1) {
      y = spkConv(gpa, slice, l, g_n, g_n, 3, dil, true);
    } else {
      // The sum gets an array of its own, which leaves h as it was; it is released at the end of
      // each round.
      auto in = alloc2dUnset(gpa, g_n, t_n);
      if (!in) return fail(in.error());
      const Array2d& prev = out[g - 2];
      for (std::size_t r = 0; r < g_n; ++r)
        for (std::size_t t = 0; t < t_n; ++t) (*in)[r][t] = slice[r][t] + prev[r][t];
      y = spkConv(gpa, *in, l, g_n, g_n, 3, dil, true);
    }
    if (!y) return fail(y.error());
    out[g - 1] = std::move(*y);
  }
  return out;
}

// x is read again for the residual at the very end, so the caller must keep its rows until this
// returns.
Result<Array2d> Speaker::seRes2net(std::pmr::memory_resource& gpa, RowList x, std::size_t b, std::size_t dil) const {
  const std::size_t c_n = dims.spk_channels, g_n = c_n / kSpeakerGroups, se = dims.spk_se;
  if (x.size() < c_n || x.empty() || x[0].empty()) return fail(Err::BadDimensions);
  const std::size_t t_n = x[0].size();
  try {
    auto h = spkConv(gpa, x, spkLayer(*this, "spk_enc.blk.%zu.tdnn1", b), c_n, c_n, 1, 1, true);
    if (!h) return h;
    auto groups = res2net(gpa, *h, b, dil);
    if (!groups) return fail(groups.error());
    SpkRowVec cat(&gpa);
    cat.reserve(c_n);
    for (std::size_t r = 0; r < g_n; ++r) cat.push_back((*h)[r]);  // group 0 by reference
    // Appending groups 1 to 7 after group 0 restores the channel order of h, which is the order
    // tdnn2's weights expect. cat holds only views, so h and groups must live until that
    // convolution is done.
    for (const Array2d& g : *groups)
      for (std::size_t r = 0; r < g.size(); ++r) cat.push_back(g[r]);
    auto z = spkConv(gpa, RowList(cat), spkLayer(*this, "spk_enc.blk.%zu.tdnn2", b), c_n, c_n, 1, 1, true);
    if (!z) return z;
    // Released early to lower the peak memory; the views in cat are dead from here on and are not
    // used again.
    free2d(*h);
    for (Array2d& g : *groups) free2d(g);

    // Squeeze-excitation: channel means, bottleneck, per-channel gates.
    std::pmr::vector<float> m(c_n, &gpa), s1(se, &gpa), s2(c_n, &gpa);
    // The sum runs in double, so long recordings lose little precision before the mean is rounded
    // to float.
    for (std::size_t c = 0; c < c_n; ++c) {
      double sum = 0.0;
      for (float v : (*z)[c]) sum += v;
      m[c] = static_cast<float>(sum / static_cast<double>(t_n));
    }
    const SpkLayer c1 = spkLayer(*this, "spk_enc.blk.%zu.se.conv1", b);
    const SpkLayer c2 = spkLayer(*this, "spk_enc.blk.%zu.se.conv2", b);
    spkDenseSeq(c1.w, c1.b, m.data(), c_n, se, s1.data());
    for (float& v : s1)
      if (v < 0.0f) v = 0.0f;
    spkDenseSeq(c2.w, c2.b, s1.data(), se, c_n, s2.data());
    // The sigmoid maps each channel's value to a gate between 0 and 1; a value of 0 gives 0.5.
    for (float& v : s2) v = static_cast<float>(1.0 / (1.0 + engine::javamath::exp(-static_cast<double>(v))));

    // out = s z + x, written over z.
    const Array2d& zr = *z;
    // One gate scales a whole channel: with gate 0.5, z = 4 and x = 1 the output is 3. Channels
    // are independent, so they can be shared out among threads.
    par::run(c_n, [&](std::size_t s, std::size_t e) {
      for (std::size_t c = s; c < e; ++c) {
        float* zc = zr[c].data();
        const float* xc = x[c].data();
        const float sc = s2[c];
        for (std::size_t t = 0; t < t_n; ++t) {
          const float p = sc * zc[t];
          zc[t] = p + xc[t];
        }
      }
    });
    return z;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::pmr::vector<float>> Speaker::asp(std::pmr::memory_resource& gpa, RowList x) const {
  const std::size_t agg = kSpeakerBlocks * dims.spk_channels, at = dims.spk_attn;
  if (x.size() < agg || x.empty() || x[0].empty()) return fail(Err::BadDimensions);
  const std::size_t t_n = x[0].size();
  for (std::size_t c = 0; c < agg; ++c)
    if (x[c].size() < t_n) return fail(Err::BadDimensions);
  try {
    // Channel statistics, repeated over time: the global context's second and third parts.
    auto stats = alloc2dUnset(gpa, 2 * agg, t_n);
    if (!stats) return fail(stats.error());
    // Row c of stats gets the channel's mean and row agg + c its deviation, so no two ranges write
    // the same row. The variance divides by t_n, not t_n - 1: values 1 and 3 give mean 2 and
    // deviation 1, and one frame gives the floor of 1e-6.
    par::run(agg, [&](std::size_t s, std::size_t e) {
      for (std::size_t c = s; c < e; ++c) {
        double sum = 0.0;
        for (std::size_t t = 0; t < t_n; ++t) sum += x[c][t];
        const double mean = sum / static_cast<double>(t_n);
        double var = 0.0;
        for (std::size_t t = 0; t < t_n; ++t) {
          const double d = static_cast<double>(x[c][t]) - mean;
          var += d * d;
        }
        var /= static_cast<double>(t_n);
        std::fill((*stats)[c].begin(), (*stats)[c].end(), static_cast<float>(mean));
        std::fill((*stats)[agg + c].begin(), (*stats)[agg + c].end(), static_cast<float>(std::sqrt(std::max(var, 1e-12))));
      }
    });
    SpkRowVec ctx(&gpa);
    ctx.reserve(3 * agg);
    // The order values, means, deviations is the order of the 3 agg inputs in the tdnn weights.
    // Only views are stored, so stats may be freed only after the convolution.
    for (std::size_t c = 0; c < agg; ++c) ctx.push_back(x[c]);
    for (std::size_t c = 0; c < 2 * agg; ++c) ctx.push_back((*stats)[c]);
    auto a = spkConv(gpa, RowList(ctx), spkLayer(*this, "spk_enc.asp.tdnn"), 3 * agg, at, 1, 1, true);
    if (!a) return fail(a.error());
    free2d(*stats);
    const Array2d& ar = *a;
    par::run(at, [&](std::size_t s, std::size_t e) {
      for (std::size_t o = s; o < e; ++o)
        for (float& v : ar[o]) v = static_cast<float>(libmath::tanh(static_cast<double>(v)));
    });
    // No relu here: these are logits, one per channel and frame, and negative ones count. Every
    // channel gets its own softmax over time.
    auto logits = spkConv(gpa, *a, spkLayer(*this, "spk_enc.asp.conv"), at, agg, 1, 1, false);
    if (!logits) return fail(logits.error());
    free2d(*a);

    std::pmr::vector<float> pooled(2 * agg, &gpa);
    auto scratch = par::ChunkRows::init(2 * t_n, &gpa, false);  // t_n doubles per chunk
    if (!scratch) return fail(scratch.error());
    scratch->rewind();
    const Array2d& er = *logits;
    par::run(agg, [&](std::size_t s, std::size_t e) {
      // Each range claims its own row of scratch, so threads do not overwrite each other's
      // weights; within a range the row is reused from channel to channel.
      auto* w = reinterpret_cast<double*>(scratch->claim());
      // first(t_n) trims longer rows, because spkPoolChannel takes the frame count from x. Means
      // fill the first half of pooled and deviations the second, the order the final projection
      // reads.
      for (std::size_t c = s; c < e; ++c) spkPoolChannel(x[c].first(t_n), er[c], w, pooled[c], pooled[agg + c]);
    });
    return pooled;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<Array2d> Speaker::aggregate(std::pmr::memory_resource& gpa, std::span<const float> spectrogram,
                                   std::size_t t_n) const {
  const std::size_t c_n = dims.spk_channels;
  // Dividing the size instead of multiplying t_n avoids an overflow. Values beyond t_n frames are
  // ignored.
  if (t_n == 0 || spectrogram.size() / kSpeakerMels < t_n) return fail(Err::BadDimensions);
  try {
    auto mel = alloc2dUnset(gpa, kSpeakerMels, t_n);
    if (!mel) return mel;
    // Turns frame-major input into one row per mel: mel 5 of frame 2 comes from index 2 * 128 + 5
    // = 261.
    for (std::size_t t = 0; t < t_n; ++t)
      for (std::size_t m = 0; m < kSpeakerMels; ++m) (*mel)[m][t] = spectrogram[t * kSpeakerMels + m];
    auto x = spkConv(gpa, *mel, spkLayer(*this, "spk_enc.conv0"), kSpeakerMels, c_n, 5, 1, true);
    if (!x) return x;
    free2d(*mel);
    static constexpr std::size_t kDil[kSpeakerBlocks] = {2, 3, 4};
    std::array<Array2d, kSpeakerBlocks> blk;
    for (std::size_t b = 0; b < kSpeakerBlocks; ++b) {
      // Blocks count from 1 in the tensor names but from 0 in blk. Each block reads the one before
      // it, and the first reads conv0's output.
      auto y = seRes2net(gpa, b == 0 ? x->rows() : blk[b - 1].rows(), b + 1, kDil[b]);
      if (!y) return y;
      blk[b] = std::move(*y);
      // conv0's output can go once block 1 has added its residual. The block outputs all stay,
      // because the concatenation below refers to their rows.
      if (b == 0) free2d(*x);
    }
    SpkRowVec cat(&gpa);
    cat.reserve(kSpeakerBlocks * c_n);
    for (const Array2d& a : blk)
      for (std::size_t r = 0; r < a.size(); ++r) cat.push_back(a[r]);
    const std::size_t agg = kSpeakerBlocks * c_n;
    return spkConv(gpa, RowList(cat), spkLayer(*this, "spk_enc.mfa"), agg, agg, 1, 1, true);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::pmr::vector<float>> Speaker::embed(std::pmr::memory_resource& gpa, std::span<const float> spectrogram,
                                               std::size_t t_n, std::pmr::memory_resource& upstream) const {
  const std::size_t agg = kSpeakerBlocks * dims.spk_channels, out_n = dims.talker.dim;
  try {
    // Declared before everything that allocates from it, so it is destroyed last, after m, pooled,
    // cols and y.
    RecycleResource work(upstream);
    auto m = aggregate(work, spectrogram, t_n);
    if (!m) return fail(m.error());
    auto pooled = asp(work, *m);
    if (!pooled) return fail(pooled.error());
    free2d(*m);
    // The pooled values as rows of one column each.
    SpkRowVec cols(&work);
    cols.reserve(2 * agg);
    for (std::size_t i = 0; i < 2 * agg; ++i) cols.emplace_back(pooled->data() + i, 1);
    // With one column per row, a convolution of kernel 1 is a plain matrix product: 2 agg inputs
    // to out_n outputs.
    auto y = spkConv(work, RowList(cols), spkLayer(*this, "spk_enc.fc"), 2 * agg, out_n, 1, 1, false);
    if (!y) return fail(y.error());
    // Copied to gpa because y's memory belongs to work and ends with this call.
    std::pmr::vector<float> out(out_n, &gpa);
    for (std::size_t o = 0; o < out_n; ++o) out[o] = (*y)[o][0];
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::tts
