/*
 * Computes the front end's tables and stages in double with direct loops. mel takes its filters
 * from melBank and its window from hann and returns frames of 128 log values. subsample takes such
 * frames, halves the time axis twice and projects each remaining step to a row of 1024. No state
 * is kept between calls.
 */
#include "support/gemma4_audio_ref.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace testsupport::audio_ref {

namespace {

constexpr double kPi2 = 2.0 * std::numbers::pi;

// Channel norm with weights, all in double.
void norm(double* x, std::size_t n, std::span<const float> w, double eps) {
  double mean = 0.0, var = 0.0;
  for (std::size_t i = 0; i < n; ++i) mean += x[i];
  mean /= static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
  var /= static_cast<double>(n);
  // With equal channels var is 0 and eps alone sets inv, 1000 at eps 1e-6, so the result is 0 and
  // not NaN.
  const double inv = 1.0 / std::sqrt(var + eps);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::max((x[i] - mean) * inv * w[i], 0.0);  // with ReLU
}

}  // namespace

std::vector<double> melBank() {
  std::vector<double> out(128 * 257, 0.0);
  const double top = 2595.0 * std::log10(1.0 + 8000.0 / 700.0);
  double f[130];
  // Filter edges are evenly spaced in mel, from 0 Hz at i = 0 to 8000 Hz at i = 129, where top is
  // about 2840.
  for (int i = 0; i < 130; ++i) f[i] = 700.0 * (std::pow(10.0, (top * i / 129.0) / 2595.0) - 1.0);
  for (int m = 0; m < 128; ++m)
    for (int k = 0; k < 257; ++k) {
      const double F = 31.25 * k, lo = f[m], c = f[m + 1], hi = f[m + 2];
      double w = 0.0;
      // Filter 0 spans 0 to about 27.9 Hz: bin 0 sits on its lower edge with weight 0 and bin 1,
      // at 31.25 Hz, lies past it, so that row stays zero.
      if (F >= lo && F <= c) w = (F - lo) / (c - lo);
      else if (F > c && F <= hi) w = (hi - F) / (hi - c);
      out[m * 257 + k] = w;
    }
  return out;
}

std::vector<double> hann() {
  std::vector<double> out(512, 0.0);
  // The period is 320 and not 319, which puts the peak of 1 at n = 160; entries 320 to 511 stay
  // zero and pad the window to the DFT length.
  for (int n = 0; n < 320; ++n) out[n] = 0.5 - 0.5 * std::cos(kPi2 * n / 320.0);
  return out;
}

std::vector<double> trig() {
  std::vector<double> out(1024);
  for (int k = 0; k < 512; ++k) {
    out[k] = std::cos(kPi2 * k / 512.0);
    out[512 + k] = std::sin(kPi2 * k / 512.0);
  }
  return out;
}

std::vector<double> rel(std::size_t n, std::span<const float> W) {
  const std::size_t half = n / 2;
  // Rates fall from 1 at j = 0 to 1/10000 at j = half - 1; the max keeps the divisor from reaching
  // 0 for small n.
  const double inc = std::log(10000.0) / static_cast<double>(std::max<std::size_t>(half, 2) - 1);
  std::vector<double> out(13 * n), s(n, 0.0);
  for (std::size_t r = 0; r < 13; ++r) {
    for (std::size_t j = 0; j < half; ++j) {
      const double a = static_cast<double>(r) * std::exp(-static_cast<double>(j) * inc);
      s[j] = std::sin(a);
      s[half + j] = std::cos(a);
    }
    for (std::size_t o = 0; o < n; ++o) {
      double acc = 0.0;
      for (std::size_t i = 0; i < n; ++i) acc += s[i] * W[o * n + i];
      out[r * n + o] = acc;
    }
  }
  return out;
}

std::vector<double> mel(std::span<const float> samples) {
  const std::size_t n = samples.size();
  if (n <= 160) return {};
  // The early return keeps n - 161 from wrapping. 161 to 320 samples give one frame, 321 give two.
  const std::size_t frames = (n - 161) / 160 + 1;
  const auto bank = melBank();
  const auto win = hann();
  std::vector<double> out(frames * 128);
  auto at = [&](long i) { return i >= 0 && static_cast<std::size_t>(i) < n ? static_cast<double>(samples[i]) : 0.0; };
  std::vector<double> mag(257);
  for (std::size_t f = 0; f < frames; ++f) {
    for (int k = 0; k < 257; ++k) {
      double re = 0.0, im = 0.0;
      for (int j = 0; j < 512; ++j) {
        const double x = win[j] * at(static_cast<long>(f * 160) - 160 + j);
        // Reducing k * j modulo 512 in integers is exact and keeps the angle below one turn.
        re += x * std::cos(kPi2 * ((k * j) % 512) / 512.0);
        im -= x * std::sin(kPi2 * ((k * j) % 512) / 512.0);
      }
      mag[k] = std::sqrt(re * re + im * im);
    }
    for (int m = 0; m < 128; ++m) {
      double s = 0.0;
      for (int k = 0; k < 257; ++k) s += mag[k] * bank[m * 257 + k];
      out[f * 128 + m] = std::log(std::max(s, 0.001));
    }
  }
  return out;
}

std::vector<double> subsample(const FrontWeights& w, std::span<const double> mel, std::size_t frames) {
  // Both steps round up: 5 frames give t1 = 3 and t2 = 2. frames must be at least 1, since frames
  // - 1 wraps at 0.
  const std::size_t t1 = (frames - 1) / 2 + 1, t2 = (t1 - 1) / 2 + 1;
  std::vector<double> c0(t1 * 64 * 128);
  for (std::size_t t = 0; t < t1; ++t)
    for (long q = 0; q < 64; ++q) {
      double y[128];
      for (int oc = 0; oc < 128; ++oc) {
        double acc = 0.0;
        for (long kt = 0; kt < 3; ++kt)
          for (long kf = 0; kf < 3; ++kf) {
            const long row = 2 * static_cast<long>(t) - 1 + kt, col = 2 * q - 1 + kf;
            // Skipped taps act as zero padding. col needs no upper check: q = 63 with kf = 2 gives
            // 127, the last bin.
            if (row < 0 || row >= static_cast<long>(frames) || col < 0) continue;
            acc += w.conv0[oc * 9 + kt * 3 + kf] * mel[row * 128 + col];
          }
        y[oc] = acc;
      }
      norm(y, 128, w.conv0_norm, w.eps);
      std::copy(y, y + 128, c0.begin() + (t * 64 + q) * 128);
    }
  std::vector<double> X(t2 * 1024), v(1024);
  for (std::size_t g = 0; g < t2; ++g) {
    for (long k = 0; k < 32; ++k) {
      double z[32];
      for (int oc = 0; oc < 32; ++oc) {
        double acc = 0.0;
        for (long kt = 0; kt < 3; ++kt)
          for (long kf = 0; kf < 3; ++kf) {
            const long row = 2 * static_cast<long>(g) - 1 + kt, col = 2 * k - 1 + kf;
            if (row < 0 || row >= static_cast<long>(t1) || col < 0) continue;
            for (int ic = 0; ic < 128; ++ic)
              acc += w.conv1[oc * 1152 + ic * 9 + kt * 3 + kf] * c0[(row * 64 + col) * 128 + ic];
          }
        z[oc] = acc;
      }
      norm(z, 32, w.conv1_norm, w.eps);
      for (int oc = 0; oc < 32; ++oc) v[k * 32 + oc] = z[oc];
    }
    for (std::size_t o = 0; o < 1024; ++o) {
      double acc = 0.0;
      for (std::size_t i = 0; i < 1024; ++i) acc += w.inp_proj[o * 1024 + i] * v[i];
      X[g * 1024 + o] = acc;
    }
  }
  return X;
}

}  // namespace testsupport::audio_ref
