/*
 * Finds weights by name and runs the decoder stack, which turns latent columns into one row of
 * samples. decStack checks all its tensors once through decStackMissing; after that it and resUnit
 * replace a failed lookup with an empty span instead of reporting it. Each stage's input is freed
 * or replaced once its output exists, which limits how many large arrays are held together.
 */
#include "media/tts/codec.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <memory_resource>

#include "media/tts/conv.h"
#include "media/tts/layers.h"
#include "media/tts/recycle.h"
#include "par.h"

namespace media::tts {

std::optional<std::span<const float>> Codec::wt(std::string_view name) const {
  const auto it = w.find(name);
  if (it == w.end()) return std::nullopt;
  return it->second;
}

std::optional<std::span<const float>> Codec::wtf(const char* fmt, ...) const {
  char name[kTensorNameMax];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  // vsnprintf returns the full length even when it cuts the text, so 63 characters is the longest
  // name that fits. A cut name is rejected because it could match another tensor.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof name) return std::nullopt;
  return wt(std::string_view(name, static_cast<std::size_t>(n)));
}

std::optional<std::string> Codec::decStackMissing() const {
  std::optional<std::string> first;
  // Returning false stops the walk, so first holds the earliest gap in pipeline order. A tensor
  // longer than n passes; the row length is ignored.
  auto need = [&](std::string_view name, std::size_t n, std::size_t) {
    const auto v = wt(name);
    if (v && v->size() >= n) return true;
    first.emplace(name);
    return false;
  };
  decStackTensors(dims, need);
  return first;
}

Status Codec::resUnit(std::pmr::memory_resource& gpa, RowList x, int b, int r, std::size_t c_n,
                      std::size_t dilation) const {
  const auto t = [&](const char* part) { return wtf("tok_dec.dec.%d.res.%d.%s", b, r, part).value_or(std::span<const float>{}); };
  // u = snake of a copy of x, made in one pass.
  auto u = alloc2dUnset(gpa, x.size(), x.empty() ? 0 : x[0].size());
  // The snake writes to u because x must keep its values for the addition at the end.
  if (!u) return fail(u.error());
  if (auto ok = snakeTo(*u, x, t("act1.alpha"), t("act1.beta")); !ok) return ok;
  auto v = conv1dCausal(gpa, *u, t("conv1.weight"), t("conv1.bias"), c_n, c_n, kDecKernel, dilation);
  if (!v) return fail(v.error());
  free2d(*u);
  if (auto ok = snake(*v, t("act2.alpha"), t("act2.beta")); !ok) return ok;
  auto z = conv1dCausal(gpa, *v, t("conv2.weight"), t("conv2.bias"), c_n, c_n, 1, 1);
  if (!z) return fail(z.error());
  free2d(*v);
  const RowList zl = *z;
  // Each range writes just its own rows of x, so ranges can run at the same time.
  par::run_coarse(c_n, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const std::span<float> xr = x[c], zr = zl[c];
      for (std::size_t i = 0; i < xr.size(); ++i) xr[i] = xr[i] + zr[i];
    }
  });
  return {};
}

Result<Array2d> Codec::decStack(std::pmr::memory_resource& gpa, RowList h, std::pmr::memory_resource& upstream) const {
  if (decStackMissing()) return fail(Err::MissingTensor);
  // The residual units of a block make and free arrays of one shape again and again:
  // their rows are reused; everything goes back to upstream when the call returns.
  RecycleResource work(upstream);
  const auto t = [&](const char* name) { return wt(name).value_or(std::span<const float>{}); };
  std::size_t c_n = dims.dec_first;
  auto x = conv1dCausal(work, h, t("tok_dec.dec.0.conv.weight"), t("tok_dec.dec.0.conv.bias"), dims.codec_latent, c_n,
                        kDecKernel, 1);
  if (!x) return x;
  // Blocks count from 1 because dec.0 is the input convolution. Channels halve each time, to
  // dec_first / 16 at the end, while L columns grow to 8 L, 40 L, 160 L and 480 L.
  for (int b = 1; b <= 4; ++b) {
    const auto tb = [&](const char* part) { return wtf("tok_dec.dec.%d.%s", b, part).value_or(std::span<const float>{}); };
    const std::size_t s = kDecStrides[b - 1];
    if (auto ok = snake(*x, tb("snake.alpha"), tb("snake.beta")); !ok) return fail(ok.error());
    auto y = convTranspose1dCausal(work, *x, tb("conv_t.weight"), tb("conv_t.bias"), c_n / 2, 2 * s, s);
    if (!y) return y;
    *x = std::move(*y);
    c_n /= 2;
    for (int r = 0; r < 3; ++r)
      if (auto ok = resUnit(work, *x, b, r, c_n, kResDilations[r]); !ok) return fail(ok.error());
  }
  if (auto ok = snake(*x, t("tok_dec.dec.5.snake.alpha"), t("tok_dec.dec.5.snake.beta")); !ok) return fail(ok.error());
  auto out = conv1dCausal(work, *x, t("tok_dec.dec.6.conv.weight"), t("tok_dec.dec.6.conv.bias"), c_n, 1, kDecKernel, 1);
  if (!out) return out;
  free2d(*x);
  // out's storage belongs to work, which ends with this call, so the row has to be copied out.
  return clone2d(gpa, *out);  // only the result goes to gpa
}

}  // namespace media::tts
