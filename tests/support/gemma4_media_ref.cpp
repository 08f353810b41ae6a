/*
 * Evaluates the media projector in double from a generated model's tensors. decodeTensor turns
 * each stored tensor into plain values, and both reference functions derive their sizes from the
 * lengths of those vectors. An image cell passes through three layer norms, a linear embedding and
 * position offsets, then an RMS norm and the final projection; an audio frame goes straight to the
 * RMS norm and its own projection.
 */
#include "support/gemma4_media_ref.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace testsupport {

namespace {

double half(std::uint16_t h) {
  const int e = (h >> 10) & 31, f = h & 1023;
  const double s = (h & 0x8000) ? -1.0 : 1.0;
  // Exponent 0 marks subnormals, which have no implicit leading 1: the smallest is 2^-24.
  if (e == 0) return s * std::ldexp(f, -24);
  if (e == 31) return f ? NAN : s * INFINITY;
  // The implicit 1 is the 1024, and 25 is the bias 15 plus the 10 fraction bits: 0x3C00 has e =
  // 15, f = 0 and gives 1024 * 2^-10 = 1.
  return s * std::ldexp(1024 + f, e - 25);
}

std::uint16_t u16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

void layerNorm(std::vector<double>& x, const std::vector<double>& w, const std::vector<double>& b) {
  double mean = 0, var = 0;
  for (double v : x) mean += v;
  mean /= double(x.size());
  for (double v : x) var += (v - mean) * (v - mean);
  var /= double(x.size());
  const double inv = 1.0 / std::sqrt(var + 1e-5);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = (x[i] - mean) * inv * w[i] + b[i];
}

void rms(std::vector<double>& x) {
  double ss = 0;
  for (double v : x) ss += v * v;
  // The constant keeps an all-zero vector at zero instead of dividing by zero.
  const double inv = 1.0 / std::sqrt(ss / double(x.size()) + 1e-6);
  for (double& v : x) v *= inv;
}

}  // namespace

std::vector<double> decodeTensor(const GenModel& m, std::string_view name) {
  // The lookup is a non-const member; the tensor is only read here.
  const GenTensor* t = const_cast<GenModel&>(m).tensor(name);
  std::vector<double> out;
  if (!t) return out;
  const std::uint8_t* p = t->bytes.data();
  switch (t->ty) {
    case gguf::GgmlType::F32:
      for (std::size_t i = 0; i + 4 <= t->bytes.size(); i += 4) {
        float f;
        std::memcpy(&f, p + i, 4);
        out.push_back(f);
      }
      break;
    case gguf::GgmlType::F16:
      for (std::size_t i = 0; i + 2 <= t->bytes.size(); i += 2) out.push_back(half(u16(p + i)));
      break;
    case gguf::GgmlType::Q8_0:
      // A Q8_0 block is 34 bytes: a half-precision scale, then 32 signed bytes that it multiplies.
      for (std::size_t i = 0; i + 34 <= t->bytes.size(); i += 34)
        for (int j = 0; j < 32; ++j) out.push_back(half(u16(p + i)) * double(std::int8_t(p[i + 2 + j])));
      break;
    default:
      break;
  }
  return out;
}

std::vector<double> mediaImageRef(const GenModel& m, std::span<const float> rgb, std::size_t w, std::size_t h) {
  const auto pw = decodeTensor(m, "v.patch_embd.weight"), pb = decodeTensor(m, "v.patch_embd.bias");
  const auto l1w = decodeTensor(m, "v.patch_norm.1.weight"), l1b = decodeTensor(m, "v.patch_norm.1.bias");
  const auto l2w = decodeTensor(m, "v.patch_norm.2.weight"), l2b = decodeTensor(m, "v.patch_norm.2.bias");
  const auto l3w = decodeTensor(m, "v.patch_norm.3.weight"), l3b = decodeTensor(m, "v.patch_norm.3.bias");
  const auto pos = decodeTensor(m, "v.position_embd.weight"), proj = decodeTensor(m, "mm.input_projection.weight");
  // The position table holds ps rows for x followed by ps rows for y, hence the 2. Pixels beyond
  // the last whole 48 x 48 cell are dropped.
  const std::size_t D = pb.size(), P = l1w.size(), ps = pos.size() / (2 * D), gw = w / 48, gh = h / 48;
  std::vector<double> out;
  for (std::size_t py = 0; py < gh; ++py)
    for (std::size_t px = 0; px < gw; ++px) {
      std::vector<double> v(P);
      for (std::size_t k = 0; k < P; ++k) {
        // Patch weights are ordered by channel, row, column while rgb is interleaved: k = 2403 is
        // channel 1, y = 2, x = 3.
        const std::size_t c = k / 2304, y = k % 2304 / 48, x = k % 48;
        v[k] = rgb[((py * 48 + y) * w + px * 48 + x) * 3 + c];
      }
      layerNorm(v, l1w, l1b);
      std::vector<double> e(D);
      for (std::size_t o = 0; o < D; ++o) {
        double s = pb[o];
        for (std::size_t k = 0; k < P; ++k) s += pw[o * P + k] * v[k];
        e[o] = s;
      }
      layerNorm(e, l2w, l2b);
      for (std::size_t i = 0; i < D; ++i) e[i] += pos[px * D + i] + pos[(ps + py) * D + i];
      layerNorm(e, l3w, l3b);
      rms(e);
      for (std::size_t r = 0; r < D; ++r) {
        double s = 0;
        for (std::size_t i = 0; i < D; ++i) s += proj[r * D + i] * e[i];
        out.push_back(s);
      }
    }
  return out;
}

std::vector<double> mediaAudioRef(const GenModel& m, std::span<const float> samples) {
  const auto proj = decodeTensor(m, "mm.a.input_projection.weight");
  // Rounds up, so 641 samples give 2 tokens and none give 0.
  const std::size_t D = proj.size() / 640, n = (samples.size() + 639) / 640;
  std::vector<double> out;
  for (std::size_t t = 0; t < n; ++t) {
    std::vector<double> f(640, 0.0);
    for (std::size_t i = 0; i < 640 && t * 640 + i < samples.size(); ++i) f[i] = samples[t * 640 + i];
    // The mean is over all 640 values, padding included, so zeros in a short last frame raise the
    // gain on its real samples.
    rms(f);
    for (std::size_t r = 0; r < D; ++r) {
      double s = 0;
      for (std::size_t i = 0; i < 640; ++i) s += proj[r * 640 + i] * f[i];
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace testsupport
