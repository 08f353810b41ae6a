// Pieces shared by the two log-mel front ends (media/asr/mel.h for recognition,
// media/tts/mel.h for the speaker encoder): the Slaney mel filter bank, the periodic
// Hann window, the cosine and sine tables of a direct DFT, reflection padding and the
// DFT of windowed frames. Everything is deterministic: transcendental functions come
// from media::libmath / engine::javamath and every sum has a fixed order, so the
// spectra are the same bits on every machine and on every kernel tier.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>
#include <span>
#include <vector>

#include "err.h"

namespace media::asr::stft {

inline constexpr std::size_t kMels = 128;

// n values of uninitialised scratch from a memory resource, on a 64-byte boundary, given
// back when the owner goes. Construction throws bad_alloc when the resource refuses.
template <class T>
class Scratch {
 public:
  Scratch(std::pmr::memory_resource& r, std::size_t n) : r_(&r), n_(n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    p_ = static_cast<T*>(r.allocate(n * sizeof(T), kAlign));
  }
  Scratch(Scratch&& o) noexcept : r_(o.r_), n_(o.n_), p_(o.p_) { o.p_ = nullptr; }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  Scratch& operator=(Scratch&&) = delete;
  ~Scratch() {
    if (p_) r_->deallocate(p_, n_ * sizeof(T), kAlign);
  }
  T* data() const { return p_; }
  std::size_t size() const { return n_; }
  T& operator[](std::size_t i) const { return p_[i]; }

 private:
  static constexpr std::size_t kAlign = 64;
  std::pmr::memory_resource* r_;
  std::size_t n_;
  T* p_ = nullptr;
};

// Top of the mel range of each bank, as the Slaney scale gives it for 8000 and 12000 Hz.
inline constexpr double kTopMel8k = 45.245640471924965;
inline constexpr double kTopMel12k = 51.14316230071505;

// Slaney mel to Hz: linear below 1000 Hz, logarithmic above.
double melToHz(double mel);

// 128 rows of n_fft / 2 + 1 weights (row-major) over 0 .. top_mel at rate sr: the
// triangle of mel m spans the points f_m .. f_{m+2} of 130 evenly spaced mels, scaled by
// 2 / (f_{m+2} - f_m); computed in f64, stored as f32.
void slaneyFilters(float* out, std::size_t n_fft, double sr, double top_mel);

// w[i] = 0.5 - 0.5 * cos((i * 2pi) / n), in f64, stored as f32.
void hannPeriodic(float* w, std::size_t n);

// Cosine and sine tables of a direct DFT of n_fft points over `bins` bins, laid out for
// the frame kernel: row i (input index) holds cos of bins [0, stride) and then sin of
// bins [0, stride); bins past `bins` are 0. stride is `bins` rounded up to 16.
struct Tables {
  Scratch<float> cs;
  std::size_t n_fft = 0;
  std::size_t bins = 0;
  std::size_t stride = 0;
};

inline std::size_t tableStride(std::size_t bins) { return (bins + 15) / 16 * 16; }

// How the angle of entry (bin k, index i) is formed, in f64 (2pi = 6.283185307179586):
//   kScaledBin:    (i * (k * -2pi)) / n_fft
//   kExactProduct: ((k * i) * -2pi) / n_fft, k * i an exact integer
enum class Angle { kScaledBin, kExactProduct };

// The tables with cos and sin from media::libmath, in storage from gpa. OutOfMemory.
Result<Tables> makeTables(std::pmr::memory_resource& gpa, std::size_t n_fft, Angle angle);

// The padded signal of n + 2 * pad values: x in the middle, reflected without its edge
// sample on both sides, indices clamped to the signal (n >= 1).
//   left[pad - i] = x[min(i, n - 1)], right[pad + n - 1 + i] = x[n - 1 - min(i, n - 1)].
void reflectPad(std::span<const float> x, std::size_t pad, float* out);

// For frames t < frames: v[i] = padded[hop * t + i] * w[i] (f32), then for every bin k
// re[k] = sum v[i] * cos[i][k] and im[k] = sum v[i] * sin[i][k], each accumulated in f32
// in order i = 0 .. n_fft - 1 from 0. Frame t's values land at out + t * 2 * stride:
// re of bins [0, stride), then im. `v` is scratch of frames * n_fft floats.
void dftFrames(const float* padded, std::size_t hop, std::size_t frames, const float* w, const Tables& tab,
               float* v, float* out);

// The bins [lo, hi) outside of which a filter row holds only zeros (lo = hi for a row of
// zeros). A mel sum in bin order over finite, non-negative spectrum values can skip the
// zero weights: each skipped term is +0 and leaves the non-negative sum as it is. With a
// non-finite value in the spectrum (0 * inf is NaN) the whole row must be summed.
struct Support {
  std::size_t lo = 0;
  std::size_t hi = 0;
};
void filterSupport(const float* bank, std::size_t rows, std::size_t bins, Support* out);

// Frames per call of dftFrames in eachSpectrum: a multiple of the kernels' frame blocks
// (3 and 6), so only the last call has frames left over.
inline constexpr std::size_t kFrameChunk = 48;

// The DFT of every frame of the padded signal, kFrameChunk frames per kernel call, each
// handed on as fn(t, re, im) with the tab.bins values of frame t. Scratch from gpa
// (bad_alloc when refused).
template <class Fn>
void eachSpectrum(std::pmr::memory_resource& gpa, const float* padded, std::size_t hop, std::size_t frames,
                  const float* w, const Tables& tab, Fn&& fn) {
  const std::size_t stride = tab.stride;
  Scratch<float> v(gpa, kFrameChunk * tab.n_fft), spectra(gpa, kFrameChunk * 2 * stride);
  for (std::size_t t0 = 0; t0 < frames; t0 += kFrameChunk) {
    const std::size_t nt = frames - t0 < kFrameChunk ? frames - t0 : kFrameChunk;
    dftFrames(padded + t0 * hop, hop, nt, w, tab, v.data(), spectra.data());
    for (std::size_t u = 0; u < nt; ++u) {
      const float* re = spectra.data() + u * 2 * stride;
      fn(t0 + u, re, re + stride);
    }
  }
}

}  // namespace media::asr::stft
