/*
 * Turns samples into a normalised log mel spectrogram. The signal is padded and windowed, and each
 * frame's power spectrum is summed under every filter into one column of the result. Scaling needs
 * further passes over the whole array, because the clamp level depends on the overall maximum, so
 * frames cannot be finished one at a time. The filter bank is built separately and passed in by
 * the caller.
 */
#include "media/asr/mel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "media/asr/stft.h"
#include "media/libmath.h"

namespace media::asr {

namespace {

constexpr std::size_t kFft = 400, kBins = kFft / 2 + 1, kHop = 160, kPad = 200;

}  // namespace

std::size_t mel_frames(std::size_t n) noexcept { return n < kHop ? 0 : n / kHop; }

namespace {

// The whole computation; allocation failures surface as exceptions and become
// OutOfMemory in log_mel_var.
Result<Mel> compute(std::pmr::memory_resource& gpa, std::span<const float> x, std::span<const float> filters,
                    std::size_t n_mels) {
  Mel mel{std::pmr::vector<float>(&gpa), n_mels, 0};
  const std::size_t n = x.size();
  const std::size_t frames = mel_frames(n);
  if (frames == 0) return mel;
  mel.frames = frames;
  mel.data.resize(n_mels * frames);

  stft::Scratch<float> padded(gpa, n + 2 * kPad);
  stft::reflectPad(x, kPad, padded.data());
  stft::Scratch<float> w(gpa, kFft);
  stft::hannPeriodic(w.data(), kFft);
  auto tab = stft::makeTables(gpa, kFft, stft::Angle::kScaledBin);
  if (!tab) return fail(tab.error());

  stft::Scratch<stft::Support> sup(gpa, n_mels);
  stft::filterSupport(filters.data(), n_mels, kBins, sup.data());

  float p[kBins];
  stft::eachSpectrum(gpa, padded.data(), kHop, frames, w.data(), *tab, [&](std::size_t t, const float* re,
                                                                               const float* im) {
    bool finite = true;
    for (std::size_t k = 0; k < kBins; ++k) {
      p[k] = re[k] * re[k] + im[k] * im[k];
      finite = finite && std::isfinite(p[k]);
    }
    for (std::size_t m = 0; m < n_mels; ++m) {
      const float* fm = filters.data() + m * kBins;
      // Skipping a filter's zero weights gives the full sum only while the powers are finite. Zero
      // times infinity is NaN, so a frame with a non-finite power is summed over all the bins.
      const std::size_t lo = finite ? sup[m].lo : 0, hi = finite ? sup[m].hi : kBins;
      float acc = 0.0f;
      for (std::size_t k = lo; k < hi; ++k) acc += fm[k] * p[k];
      mel.data[m * frames + t] = acc;
    }
  });

  float top = -std::numeric_limits<float>::infinity();
  for (float& e : mel.data) {
    // The lower bound keeps the logarithm of silence at -10. The argument order matters: std::max
    // returns its first argument when a comparison with NaN fails, so a NaN stays visible.
    const float lv = static_cast<float>(libmath::log10(static_cast<double>(std::max(e, 1e-10f))));
    e = lv;
    top = std::max(top, lv);
  }
  const float floor = top - 8.0f;
  // With a maximum of 2 the floor is -6, and the output runs from -0.5 to 1.5.
  for (float& e : mel.data) e = (std::max(e, floor) + 4.0f) * 0.25f;
  return mel;
}

}  // namespace

Result<std::pmr::vector<float>> mel_filters(std::pmr::memory_resource& gpa) noexcept {
  try {
    std::pmr::vector<float> f(stft::kMels * kBins, &gpa);
    stft::slaneyFilters(f.data(), kFft, 16000.0, stft::kTopMel8k);
    return f;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<Mel> log_mel_var(std::pmr::memory_resource& gpa, std::span<const float> samples, std::span<const float> filters,
                        std::size_t n_mels) noexcept {
  try {
    return compute(gpa, samples, filters, n_mels);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::asr
