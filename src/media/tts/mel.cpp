/*
 * Turns samples into log-mel frames: the signal is reflect-padded, windowed and transformed every
 * kHop samples, and each spectrum's magnitudes are weighted by the filter bank and logged. compute
 * does the work and may throw; tts_mel wraps it and turns allocation exceptions into error
 * results.
 */
#include "media/tts/mel.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "media/asr/stft.h"
#include "media/libmath.h"

namespace media::tts {

namespace {

namespace stft = media::asr::stft;

constexpr std::size_t kFft = 1024, kBins = kFft / 2 + 1, kHop = 256, kPad = 384, kMels = stft::kMels;

Result<TtsMel> compute(std::pmr::memory_resource& gpa, std::span<const float> x) {
  TtsMel out{std::pmr::vector<float>(&gpa), 0};
  const std::size_t n = x.size();
  if (n < kHop) return out;
  // Equals n / 256 rounded down: n = 1000 gives 744 / 256 + 1 = 3. The early return above keeps
  // the unsigned subtraction from wrapping.
  const std::size_t frames = (n + 2 * kPad - kFft) / kHop + 1;
  out.t_n = frames;
  out.data.resize(frames * kMels);

  stft::Scratch<float> w(gpa, kFft);
  stft::hannPeriodic(w.data(), kFft);
  stft::Scratch<float> filters(gpa, kMels * kBins);
  stft::slaneyFilters(filters.data(), kFft, 24000.0, stft::kTopMel12k);
  stft::Scratch<float> padded(gpa, n + 2 * kPad);
  stft::reflectPad(x, kPad, padded.data());
  auto tab = stft::makeTables(gpa, kFft, stft::Angle::kExactProduct);
  if (!tab) return fail(tab.error());

  stft::Support sup[kMels];
  stft::filterSupport(filters.data(), kMels, kBins, sup);

  // One buffer reused by every frame, so the callback must not run for two frames at once.
  float mag[kBins];
  stft::eachSpectrum(gpa, padded.data(), kHop, frames, w.data(), *tab, [&](std::size_t t, const float* re,
                                                                               const float* im) {
    bool finite = true;
    for (std::size_t k = 0; k < kBins; ++k) {
      const double r = re[k], i = im[k];
      mag[k] = static_cast<float>(std::sqrt(r * r + i * i + 1e-9));
      finite = finite && std::isfinite(mag[k]);
    }
    float* o = out.data.data() + t * kMels;
    for (std::size_t m = 0; m < kMels; ++m) {
      const float* fm = filters.data() + m * kBins;
      // A non-finite frame sums all bins, because a zero weight times infinity or NaN is NaN and
      // skipping those bins would hide it.
      const std::size_t lo = finite ? sup[m].lo : 0, hi = finite ? sup[m].hi : kBins;
      double s = 0.0;
      for (std::size_t k = lo; k < hi; ++k) s += static_cast<double>(fm[k]) * static_cast<double>(mag[k]);
      // The floor limits the output to about -11.51 at the lowest. With s as the first argument,
      // std::max passes a NaN through.
      o[m] = static_cast<float>(libmath::log(std::max(s, 1e-5)));
    }
  });
  return out;
}

}  // namespace

Result<TtsMel> tts_mel(std::pmr::memory_resource& gpa, std::span<const float> samples) noexcept {
  try {
    return compute(gpa, samples);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    // Thrown by resize when the requested length exceeds the vector's max_size.
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::tts
