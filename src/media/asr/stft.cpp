/*
 * Turns windowed audio frames into DFT spectra and builds the tables, window and mel weights that
 * step needs. makeTables and hannPeriodic fill buffers that depend only on the transform size, so
 * they can be reused across signals. reflectPad's output feeds dftFrames, which applies the window
 * and then runs one frame kernel, native or portable, over the shared table layout. filterSupport
 * scans a finished filter bank for its non-zero spans.
 */
#include "media/asr/stft.h"

#include <algorithm>
#include <new>

#include "engine/javamath.h"
#include "i8mm_internal.h"
#include "kernels.h"
#include "media/libmath.h"

namespace media::asr::stft {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kFsp = 200.0 / 3.0;
constexpr double kMinLogHz = 1000.0;
constexpr double kMinLogMel = kMinLogHz / kFsp;   // 14.999999999999998
constexpr double kLogStep = 0.06875177742094912;  // ln(6.4) / 27

// The portable frame kernel: bins in groups of 16 whose sums the compiler keeps in
// vector lanes; each lane adds its products in index order, as the native kernels do.
void dftPortable(const float* v, std::size_t frames, std::size_t n_fft, const float* cs, std::size_t stride,
                 float* out) {
  constexpr std::size_t kG = 16;
  for (std::size_t t = 0; t < frames; ++t) {
    const float* vt = v + t * n_fft;
    float* o = out + t * 2 * stride;
    // Steps in whole groups, so stride must be a multiple of 16 or the last group would run past
    // its half of the row.
    for (std::size_t kb = 0; kb < stride; kb += kG) {
      float re[kG] = {}, im[kG] = {};
      for (std::size_t i = 0; i < n_fft; ++i) {
        const float x = vt[i];
        const float* c = cs + i * 2 * stride + kb;
        const float* s = c + stride;
        for (std::size_t j = 0; j < kG; ++j) {
          re[j] += x * c[j];
          im[j] += x * s[j];
        }
      }
      std::copy(re, re + kG, o + kb);
      std::copy(im, im + kG, o + stride + kb);
    }
  }
}

// cos and sin of every entry; the bins past t.bins are 0.
void fillTables(Tables& t, Angle angle) {
  const std::size_t n_fft = t.n_fft;
  const double nd = static_cast<double>(n_fft);
  for (std::size_t i = 0; i < n_fft; ++i) {
    float* c = t.cs.data() + i * 2 * t.stride;
    float* s = c + t.stride;
    for (std::size_t k = 0; k < t.bins; ++k) {
      // Both forms equal -2pi*k*i/n on paper but round at different points, so swapping them can
      // change the last bits of the tables.
      const double a = angle == Angle::kScaledBin
                           ? (static_cast<double>(i) * (static_cast<double>(k) * -kTwoPi)) / nd
                           : (static_cast<double>(k * i) * -kTwoPi) / nd;
      c[k] = static_cast<float>(libmath::cos(a));
      s[k] = static_cast<float>(libmath::sin(a));
    }
    // Scratch storage starts uninitialised and the kernel reads the full stride, so the padding
    // needs real zeros.
    std::fill(c + t.bins, c + t.stride, 0.0f);
    std::fill(s + t.bins, s + t.stride, 0.0f);
  }
}

}  // namespace

double melToHz(double mel) {
  if (mel < kMinLogMel) return mel * kFsp;
  return engine::javamath::exp((mel - kMinLogMel) * kLogStep) * kMinLogHz;
}

void slaneyFilters(float* out, std::size_t n_fft, double sr, double top_mel) {
  constexpr std::size_t kPoints = kMels + 2;
  double f[kPoints];
  // 130 points leave 129 gaps: i = 129 lands on top_mel.
  for (std::size_t i = 0; i < kPoints; ++i) f[i] = melToHz((static_cast<double>(i) * top_mel) / 129.0);
  const std::size_t bins = n_fft / 2 + 1;
  for (std::size_t m = 0; m < kMels; ++m) {
    const double f0 = f[m], f1 = f[m + 1], f2 = f[m + 2];
    const double norm = 2.0 / (f2 - f0);
    for (std::size_t k = 0; k < bins; ++k) {
      const double b = (static_cast<double>(k) * sr) / static_cast<double>(n_fft);
      const double lower = (b - f0) / (f1 - f0);
      const double upper = (f2 - b) / (f2 - f1);
      // The smaller slope is 1 at f1 and negative outside f0..f2, where the clamp makes it 0.
      out[m * bins + k] = static_cast<float>(norm * std::max(0.0, std::min(lower, upper)));
    }
  }
}

void hannPeriodic(float* w, std::size_t n) {
  // Dividing by n, not n - 1, makes it periodic: for n = 4 the weights are 0, 0.5, 1, 0.5.
  for (std::size_t i = 0; i < n; ++i)
    w[i] = static_cast<float>(0.5 - 0.5 * libmath::cos((static_cast<double>(i) * kTwoPi) / static_cast<double>(n)));
}

Result<Tables> makeTables(std::pmr::memory_resource& gpa, std::size_t n_fft, Angle angle) {
  // For n_fft = 400: 201 bins, stride 208, so 400 rows of 416 floats.
  const std::size_t bins = n_fft / 2 + 1, stride = tableStride(bins);
  try {
    Tables t{Scratch<float>(gpa, n_fft * 2 * stride), n_fft, bins, stride};
    fillTables(t, angle);
    return t;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

void reflectPad(std::span<const float> x, std::size_t pad, float* out) {
  const std::size_t n = x.size();
  std::copy(x.begin(), x.end(), out + pad);
  for (std::size_t i = 1; i <= pad; ++i) {
    // Clamping covers padding longer than the signal: x = {a, b, c} with pad 4 gives c c c b, a b
    // c, b a a a. An empty x would wrap n - 1.
    const std::size_t c = std::min(i, n - 1);
    out[pad - i] = x[c];
    out[pad + n - 1 + i] = x[n - 1 - c];
  }
}

void filterSupport(const float* bank, std::size_t rows, std::size_t bins, Support* out) {
  for (std::size_t m = 0; m < rows; ++m) {
    const float* row = bank + m * bins;
    // Stopping hi at lo gives an all-zero row the empty range lo = hi = bins.
    std::size_t lo = 0, hi = bins;
    while (lo < bins && row[lo] == 0.0f) ++lo;
    while (hi > lo && row[hi - 1] == 0.0f) --hi;
    out[m] = {lo, hi};
  }
}

void dftFrames(const float* padded, std::size_t hop, std::size_t frames, const float* w, const Tables& tab,
               float* v, float* out) {
  const std::size_t nf = tab.n_fft;
  for (std::size_t t = 0; t < frames; ++t) {
    const float* p = padded + hop * t;
    float* vt = v + t * nf;
    // Products go to v because frames overlap when hop < nf, so padded must stay unwindowed for
    // the next frame.
    for (std::size_t i = 0; i < nf; ++i) vt[i] = p[i] * w[i];
  }
  const std::uint8_t tier = kernels::nativeTier();
  if (tier >= 2) orv_avx512_dft_frames(v, frames, nf, tab.cs.data(), tab.stride, out);
  else if (tier == 1) orv_avx2_dft_frames(v, frames, nf, tab.cs.data(), tab.stride, out);
  else dftPortable(v, frames, nf, tab.cs.data(), tab.stride, out);
}

}  // namespace media::asr::stft
