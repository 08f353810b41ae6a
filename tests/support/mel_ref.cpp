/*
 * Turns samples into log-mel values in three stages: powerFrames gives the power per frame and
 * bin, slaneyBankRef the triangle weights per mel and bin, and asrMelRef or ttsMelRef sums their
 * products and takes the logarithm. The two front ends differ in frame size, padding, log and
 * output order. asrMelRef also scales against the maximum of the whole clip, so each of its values
 * can depend on every frame, while a ttsMelRef value depends on its own frame alone.
 */
#include "support/mel_ref.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace testsupport {

namespace {

constexpr std::size_t kMels = 128;

// Linear up to 1000 Hz at 200/3 Hz per mel, then logarithmic with 27 mels per factor of 6.4. The
// branches meet at mel 15, and 6400 Hz gives 15 + 27 = 42.
double hzToMel(double hz) {
  const double f_sp = 200.0 / 3.0;
  if (hz < 1000.0) return hz / f_sp;
  return 1000.0 / f_sp + std::log(hz / 1000.0) / (std::log(6.4) / 27.0);
}

// Inverse of hzToMel, with the split at mel 15; both must use the same constants.
double melToHz(double mel) {
  const double f_sp = 200.0 / 3.0, min_mel = 1000.0 / f_sp;
  if (mel < min_mel) return mel * f_sp;
  return 1000.0 * std::exp((mel - min_mel) * (std::log(6.4) / 27.0));
}

// x padded by `pad` values on each side by reflection (edge sample excluded, indices
// clamped), windowed by a periodic Hann window, one DFT per hop; returns |X_k|^2 per
// frame (frames x bins).
std::vector<double> powerFrames(const std::vector<float>& x, std::size_t n_fft, std::size_t hop, std::size_t pad,
                                std::size_t* frames_out) {
  const std::size_t n = x.size(), bins = n_fft / 2 + 1;
  // Index -1 reads x[1] and last + 1 reads x[last - 1]. The clamps matter when the signal is
  // shorter than the padding. An empty signal has no frames, so this is never called for it.
  auto at = [&](long i) -> double {
    const long last = static_cast<long>(n) - 1;
    if (i < 0) return x[std::min(-i, last)];
    if (i > last) return x[std::max(0L, 2 * last - i)];
    return x[i];
  };
  // A tail shorter than one hop gets no frame, and n < hop gives none at all. With pad 200 and
  // n_fft 400, frame t is centred on sample t * hop.
  const std::size_t frames = n / hop;
  *frames_out = frames;
  std::vector<double> out(frames * bins);
  const double two_pi = 2.0 * std::numbers::pi;
  for (std::size_t t = 0; t < frames; ++t) {
    std::vector<double> v(n_fft);
    for (std::size_t i = 0; i < n_fft; ++i) {
      // Dividing by n_fft, not n_fft - 1, makes the window periodic: it is 0 at i = 0 and 1 at
      // n_fft / 2.
      const double w = 0.5 - 0.5 * std::cos(two_pi * static_cast<double>(i) / static_cast<double>(n_fft));
      v[i] = w * at(static_cast<long>(t * hop + i) - static_cast<long>(pad));
    }
    for (std::size_t k = 0; k < bins; ++k) {
      double re = 0, im = 0;
      for (std::size_t i = 0; i < n_fft; ++i) {
        // The angle reduced modulo n_fft first: exact phases for any k * i.
        const double a = -two_pi * static_cast<double>((k * i) % n_fft) / static_cast<double>(n_fft);
        re += v[i] * std::cos(a);
        im += v[i] * std::sin(a);
      }
      out[t * bins + k] = re * re + im * im;
    }
  }
  return out;
}

}  // namespace

std::vector<double> slaneyBankRef(std::size_t n_fft, double sr, double top_hz) {
  const std::size_t bins = n_fft / 2 + 1;
  const double top = hzToMel(top_hz);
  std::vector<double> f(kMels + 2);
  // kMels + 2 points evenly spaced in mel: filter m rises from f[m], peaks at f[m + 1] and ends at
  // f[m + 2], so neighbours overlap.
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = melToHz(top * static_cast<double>(i) / (kMels + 1));
  std::vector<double> bank(kMels * bins);
  for (std::size_t m = 0; m < kMels; ++m)
    for (std::size_t k = 0; k < bins; ++k) {
      const double b = sr * static_cast<double>(k) / static_cast<double>(n_fft);
      const double up = (b - f[m]) / (f[m + 1] - f[m]), down = (f[m + 2] - b) / (f[m + 2] - f[m + 1]);
      // The smaller ramp is the triangle, and it is negative outside the filter, hence the clamp
      // to 0. The factor 2 / width gives each triangle an area of 1 in Hz.
      bank[m * bins + k] = 2.0 / (f[m + 2] - f[m]) * std::max(0.0, std::min(up, down));
    }
  return bank;
}

std::vector<double> asrMelRef(const std::vector<float>& x) {
  std::size_t frames = 0;
  const std::vector<double> p = powerFrames(x, 400, 160, 200, &frames);
  const std::vector<double> bank = slaneyBankRef(400, 16000.0, 8000.0);
  // 400 / 2 + 1, the row stride of both p and bank.
  const std::size_t bins = 201;
  std::vector<double> out(kMels * frames);
  double top = -INFINITY;
  for (std::size_t t = 0; t < frames; ++t)
    for (std::size_t m = 0; m < kMels; ++m) {
      double s = 0;
      for (std::size_t k = 0; k < bins; ++k) s += bank[m * bins + k] * p[t * bins + k];
      const double l = std::log10(std::max(s, 1e-10));
      out[m * frames + t] = l;
      top = std::max(top, l);
    }
  // Needs the final maximum, so it runs as a second pass. With top = 2, a value of -10 is raised
  // to -6 and becomes -0.5, while the peak becomes 1.5. All-zero input gives -1.5 throughout.
  for (double& v : out) v = (std::max(v, top - 8.0) + 4.0) / 4.0;
  return out;
}

std::vector<double> ttsMelRef(const std::vector<float>& x) {
  std::size_t frames = 0;
  const std::vector<double> p = powerFrames(x, 1024, 256, 384, &frames);
  const std::vector<double> bank = slaneyBankRef(1024, 24000.0, 12000.0);
  const std::size_t bins = 513;
  std::vector<double> out(frames * kMels);
  for (std::size_t t = 0; t < frames; ++t)
    for (std::size_t m = 0; m < kMels; ++m) {
      double s = 0;
      // Magnitude, not power: the root is taken per bin before weighting, with 1e-9 added under
      // it.
      for (std::size_t k = 0; k < bins; ++k) s += bank[m * bins + k] * std::sqrt(p[t * bins + k] + 1e-9);
      out[t * kMels + m] = std::log(std::max(s, 1e-5));
    }
  return out;
}

}  // namespace testsupport
