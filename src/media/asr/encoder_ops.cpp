// The row operations of the audio encoder: token count, windows, LayerNorm, the linear
// map, GELU and the stride-2 convolution.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "i8mm.h"
#include "media/asr/encoder.h"
#include "media/vision/encoder.h"
#include "par.h"

namespace media::asr {

namespace {

constexpr std::size_t kAsrWindow = 104;

// Output length of one stride-2, padding-1, 3-wide axis (0 for 0).
std::size_t asrHalf(std::size_t x) { return x == 0 ? 0 : (x - 1) / 2 + 1; }

}  // namespace

std::size_t featOutLen(std::size_t frames) noexcept {
  return 13 * (frames / 100) + asrHalf(asrHalf(asrHalf(frames % 100)));
}

std::vector<std::size_t> buildCu(std::size_t n) {
  std::vector<std::size_t> cu;
  cu.reserve(n / kAsrWindow + 2);
  cu.push_back(0);
  for (std::size_t e = kAsrWindow; e < n; e += kAsrWindow) cu.push_back(e);
  if (n > 0) cu.push_back(n);
  return cu;
}

void ln(const float* x, std::size_t d, const float* w, const float* b, float* out) noexcept {
  float sum = 0.0f;
  for (std::size_t i = 0; i < d; ++i) sum += x[i];
  const float mean = sum / static_cast<float>(d);
  float sq = 0.0f;
  for (std::size_t i = 0; i < d; ++i) {
    const float c = x[i] - mean;
    sq += c * c;
  }
  const float var = sq / static_cast<float>(d);
  const float r = static_cast<float>(1.0 / std::sqrt(static_cast<double>(var + 1e-5f)));
  for (std::size_t i = 0; i < d; ++i) out[i] = (x[i] - mean) * r * w[i] + b[i];
}

void gemmB(const float* x, std::size_t rows, std::size_t in, const float* w, const float* bias, std::size_t out,
           float* y) noexcept {
  if (rows == 0 || out == 0) return;
  // A null bias starts every sum from 0, as a zero bias array would.
  vit_gemm_f32(x, w, bias, y, static_cast<std::int32_t>(rows), static_cast<std::int32_t>(in),
               static_cast<std::int32_t>(out));
}

double erf(double z) noexcept { return media::vision::erf(z); }

float gelu(float x) noexcept { return media::vision::gelu_erf(x); }

namespace detail {

// The convolution as a matrix product: row p = a·wo + b of `cols` holds the 3×3 input
// patch of output position (a, b) for every input channel, index i·9 + r·3 + s (zero
// outside the input), so that vit_gemm_f32's in-order sums start from the bias and add
// the products in the order of the direct loop; padding adds exact zeros.
void convInto(const float* in, std::size_t cin, std::size_t h, std::size_t w, const float* wt, const float* bias,
              std::size_t cout, float* out, bool act, std::vector<float>& cols, std::vector<float>& prod) {
  const std::size_t ho = asrHalf(h), wo = asrHalf(w), np = ho * wo, k = cin * 9;
  if (np == 0 || cout == 0) return;
  if (cols.size() < np * k) cols.resize(np * k);
  if (prod.size() < np * cout) prod.resize(np * cout);
  float* X = cols.data();
  par::run(np, [&](std::size_t ps, std::size_t pe) {
    for (std::size_t p = ps; p < pe; ++p) {
      const std::size_t a = p / wo, b = p % wo;
      float* row = X + p * k;
      for (std::size_t i = 0; i < cin; ++i) {
        const float* plane = in + i * h * w;
        for (std::size_t r = 0; r < 3; ++r) {
          const std::size_t y = 2 * a + r;  // input row + 1
          for (std::size_t s = 0; s < 3; ++s) {
            const std::size_t xcol = 2 * b + s;  // input column + 1
            const bool inside = y >= 1 && y <= h && xcol >= 1 && xcol <= w;
            row[i * 9 + r * 3 + s] = inside ? plane[(y - 1) * w + (xcol - 1)] : 0.0f;
          }
        }
      }
    }
  });
  gemmB(X, np, k, wt, bias, cout, prod.data());
  const float* Y = prod.data();
  // Back to channel-major, one output channel per item.
  par::run(cout, [&](std::size_t os, std::size_t oe) {
    for (std::size_t o = os; o < oe; ++o) {
      float* dst = out + o * np;
      if (act) {
        for (std::size_t p = 0; p < np; ++p) dst[p] = gelu(Y[p * cout + o]);
      } else {
        for (std::size_t p = 0; p < np; ++p) dst[p] = Y[p * cout + o];
      }
    }
  });
}

}  // namespace detail

Result<std::pmr::vector<float>> conv2d(std::pmr::memory_resource& gpa, std::span<const float> input, std::size_t cin,
                                       std::size_t h, std::size_t w, std::span<const float> weight,
                                       std::span<const float> bias, std::size_t cout) {
  try {
    std::pmr::vector<float> out(cout * asrHalf(h) * asrHalf(w), &gpa);
    std::vector<float> cols, prod;
    detail::convInto(input.data(), cin, h, w, weight.data(), bias.data(), cout, out.data(), false, cols, prod);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::asr
