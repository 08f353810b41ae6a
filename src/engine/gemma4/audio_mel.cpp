// The audio tower's front end: log-mel frames, the two subsampling convolutions and the
// input projection. Each pass splits its rows over the pool; rows write disjoint parts
// of the output. Every buffer and worker scratch is taken through detail::takeBuffer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "engine/gemma4/audio_tower.h"
#include "engine/gemma4/tower_work.h"
#include "i8mm_internal.h"
#include "kernels.h"
#include "media/libmath.h"
#include "par.h"

namespace engine::gemma4_towers {

namespace {

constexpr std::size_t kF0 = 64;   // frequency steps after the first convolution
constexpr std::size_t kC0 = 128;  // channels of the first convolution
constexpr std::size_t kF1 = 32;   // frequency steps after the second convolution
constexpr std::size_t kC1 = 32;   // channels of the second convolution
constexpr std::size_t kGroup = 8;  // transform bins summed side by side (each in its own order)

// |X_k| for k = k0 .. k0 + G - 1 of the windowed frame w: products in f32 summed in f64
// in index order, the table index advanced by k and wrapped at 512.
template <std::size_t G>
void bins(const float* w, const float* trig, std::size_t k0, float* mag) {
  constexpr std::size_t N = AudioTower::kFrame;
  double re[G] = {}, im[G] = {};
  std::size_t idx[G] = {};
  for (std::size_t j = 0; j < N; ++j) {
    const float x = w[j];
    for (std::size_t g = 0; g < G; ++g) {
      re[g] += static_cast<double>(x * trig[idx[g]]);
      im[g] += static_cast<double>(x * trig[N + idx[g]]);
      idx[g] += k0 + g;
      if (idx[g] >= N) idx[g] -= N;
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    const double r = re[g], i = -im[g];
    mag[g] = static_cast<float>(std::sqrt(r * r + i * i));
  }
}

// One frame's 128 log-mel values from the 512 padded samples at `in` (the one-frame form,
// for machines without the vector units).
void melFrame(const AudioTower& t, const float* in, float* w, float* mag, float* out) {
  constexpr std::size_t N = AudioTower::kFrame, K = AudioTower::kBins;
  for (std::size_t j = 0; j < N; ++j) w[j] = t.hann[j] * in[j];
  std::size_t k = 0;
  for (; k + kGroup <= K; k += kGroup) bins<kGroup>(w, t.trig.data(), k, mag + k);
  for (; k < K; ++k) bins<1>(w, t.trig.data(), k, mag + k);
  for (std::size_t m = 0; m < AudioTower::kMel; ++m) {
    const float* fb = t.mel_filters.data() + m * K;
    double s = 0.0;
    for (std::size_t b = 0; b < K; ++b) s += static_cast<double>(mag[b] * fb[b]);
    out[m] = static_cast<float>(media::libmath::log(std::max(s, 0.001)));
  }
}

constexpr std::size_t kMelBlock = 8;  // frames per call of the vector sums

// Floats of a worker's scratch for the blocked form: windowed frames, magnitudes, and
// the f64 sums of the transform and of the filters (two floats per double).
constexpr std::size_t kMelScratch =
    kMelBlock * (AudioTower::kFrame + AudioTower::kBins + 2 * AudioTower::kDftCols + 2 * AudioTower::kMel);

void mulsumF64(std::uint8_t tier, const float* v, std::size_t ldv, std::size_t rows, std::size_t n, const float* tab,
               std::size_t cols, double* out) {
  if (tier >= 2) orv_avx512_mulsum_f64(v, ldv, rows, n, tab, cols, out);
  else orv_avx2_mulsum_f64(v, ldv, rows, n, tab, cols, out);
}

// Up to kMelBlock frames (f0 .. f0 + rows - 1) through the vector sums: the same products
// in the same order as melFrame, so the same bits. A frame's trailing samples that the
// window zeroed (compared equal to 0, so never a NaN) add nothing to a sum that starts at
// +0 and can never be -0, and are left out.
void melBlock(const AudioTower& t, std::uint8_t tier, const float* padded, std::size_t f0, std::size_t rows,
              float* buf, float* out) {
  constexpr std::size_t N = AudioTower::kFrame, K = AudioTower::kBins, C = AudioTower::kDftCols;
  float* w = buf;
  float* mag = w + kMelBlock * N;
  double* acc = new (mag + kMelBlock * K) double[kMelBlock * C];
  double* mel = new (acc + kMelBlock * C) double[kMelBlock * AudioTower::kMel];
  std::size_t n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* in = padded + (f0 + r) * AudioTower::kHop;
    float* wr = w + r * N;
    std::size_t len = 0;
    for (std::size_t j = 0; j < N; ++j) {
      wr[j] = t.hann[j] * in[j];
      if (!(wr[j] == 0.0f)) len = j + 1;
    }
    n = std::max(n, len);
  }
  mulsumF64(tier, w, N, rows, n, t.dft_tab.data(), C, acc);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t k = 0; k < K; ++k) {
      const double re = acc[r * C + k], im = acc[r * C + C / 2 + k];
      mag[r * K + k] = static_cast<float>(std::sqrt(re * re + im * im));
    }
  mulsumF64(tier, mag, K, rows, K, t.mel_bank_t.data(), AudioTower::kMel, mel);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t m = 0; m < AudioTower::kMel; ++m)
      out[r * AudioTower::kMel + m] =
          static_cast<float>(media::libmath::log(std::max(mel[r * AudioTower::kMel + m], 0.001)));
}

}  // namespace

void AudioTower::lnW(std::span<float> x, std::span<const float> w, float eps) {
  if (x.empty()) return;
  const double inv_len = 1.0 / static_cast<double>(x.size());
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v);
  const double mean = sum * inv_len;
  double sq = 0.0;
  for (float v : x) {
    const double d = static_cast<double>(v) - mean;
    sq += d * d;
  }
  const double var = sq * inv_len;
  const float inv = static_cast<float>(1.0 / std::sqrt(var + static_cast<double>(eps)));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(static_cast<double>(x[i]) - mean) * inv * w[i];
}

Result<std::vector<float>> AudioTower::melChunk(std::span<const float> samples) const {
  const ChunkCounts c = ChunkCounts::of(samples.size());
  if (c.frames == 0) return std::vector<float>{};
  const std::size_t total = std::max((c.frames - 1) * kHop + kFrame, samples.size() + kHop);
  std::vector<float> padded, mel;
  if (!detail::takeBuffer(padded, total) || !detail::takeBuffer(mel, c.frames * kMel)) return fail(Err::OutOfMemory);
  std::copy(samples.begin(), samples.end(), padded.begin() + kHop);
  const std::uint8_t tier = kernels::nativeTier();
  const bool vec = tier >= 1 && !dft_tab.empty();
  const std::size_t per = vec ? kMelScratch : kFrame + kBins;
  const bool ok = detail::rowsWithScratch(c.frames, per, [&](std::size_t s, std::size_t e, float* buf) {
    if (vec) {
      for (std::size_t f = s; f < e; f += kMelBlock)
        melBlock(*this, tier, padded.data(), f, std::min(kMelBlock, e - f), buf, mel.data() + f * kMel);
      return;
    }
    for (std::size_t f = s; f < e; ++f)
      melFrame(*this, padded.data() + f * kHop, buf, buf + kFrame, mel.data() + f * kMel);
  });
  if (!ok) return fail(Err::OutOfMemory);
  return mel;
}

Result<std::vector<float>> AudioTower::convPass0(std::span<const float> mel, std::size_t frames) const {
  const std::size_t t1 = frames == 0 ? 0 : (frames - 1) / 2 + 1;
  std::vector<float> out, wt;
  if (!detail::takeBuffer(out, t1 * kF0 * kC0) || !detail::takeBuffer(wt, 9 * kC0)) return fail(Err::OutOfMemory);
  {
    // The kernel as [tap][channel], so the channels' sums run side by side (each one
    // still adds its taps in kt, kf order).
    for (std::size_t oc = 0; oc < kC0; ++oc)
      for (std::size_t i = 0; i < 9; ++i) wt[i * kC0 + oc] = conv0[oc * 9 + i];
    par::run_coarse(t1, [&](std::size_t s, std::size_t e) {
      float y[kC0];
      for (std::size_t t = s; t < e; ++t)
        for (std::size_t q = 0; q < kF0; ++q) {
          std::fill(y, y + kC0, 0.0f);
          for (std::size_t kt = 0; kt < 3; ++kt) {
            const std::size_t row = 2 * t + kt;  // time row + 1
            if (row == 0 || row - 1 >= frames) continue;
            const float* m = mel.data() + (row - 1) * kMel;
            for (std::size_t kf = 0; kf < 3; ++kf) {
              const std::size_t col = 2 * q + kf;  // mel index + 1
              if (col == 0) continue;
              const float x = m[col - 1];
              const float* w = wt.data() + (kt * 3 + kf) * kC0;
              for (std::size_t oc = 0; oc < kC0; ++oc) y[oc] += w[oc] * x;
            }
          }
          lnW(std::span<float>(y, kC0), conv0_norm, eps);
          float* dst = out.data() + (t * kF0 + q) * kC0;
          for (std::size_t oc = 0; oc < kC0; ++oc) dst[oc] = std::max(y[oc], 0.0f);
        }
    });
  }
  return out;
}

Result<std::vector<float>> AudioTower::convPass1(std::span<const float> c0, std::size_t t1) const {
  const std::size_t t2 = t1 == 0 ? 0 : (t1 - 1) / 2 + 1;
  const std::size_t n = n_embd;
  std::vector<float> X, wt;
  if (!detail::takeBuffer(X, t2 * n) || !detail::takeBuffer(wt, 9 * kC0 * kC1)) return fail(Err::OutOfMemory);
  {
    // The kernel as [kt][kf][ic][oc]: the 32 channels' sums run side by side, each in
    // kt, kf, ic order.
    for (std::size_t oc = 0; oc < kC1; ++oc)
      for (std::size_t ic = 0; ic < kC0; ++ic)
        for (std::size_t i = 0; i < 9; ++i) wt[(i * kC0 + ic) * kC1 + oc] = conv1[oc * kC0 * 9 + ic * 9 + i];
    // Rows in tiles of up to 16, so the projection reads each weight row once per tile.
    const std::size_t tile = std::min<std::size_t>(t2, 16);
    const bool ok = detail::rowsWithScratch(t2, 2 * tile * n, [&](std::size_t s, std::size_t e, float* buf) {
      float* stage = buf + tile * n;
      float z[kC1];
      for (std::size_t g = s; g < e; ++g) {
        float* v = buf + ((g - s) % tile) * n;
        for (std::size_t k = 0; k < kF1; ++k) {
          std::fill(z, z + kC1, 0.0f);
          for (std::size_t kt = 0; kt < 3; ++kt) {
            const std::size_t row = 2 * g + kt;  // time row + 1
            if (row == 0 || row - 1 >= t1) continue;
            for (std::size_t kf = 0; kf < 3; ++kf) {
              const std::size_t col = 2 * k + kf;  // frequency step + 1
              if (col == 0) continue;
              const float* x = c0.data() + ((row - 1) * kF0 + (col - 1)) * kC0;
              const float* w = wt.data() + (kt * 3 + kf) * kC0 * kC1;
              for (std::size_t ic = 0; ic < kC0; ++ic)
                for (std::size_t oc = 0; oc < kC1; ++oc) z[oc] += w[ic * kC1 + oc] * x[ic];
            }
          }
          lnW(std::span<float>(z, kC1), conv1_norm, eps);
          for (std::size_t oc = 0; oc < kC1; ++oc) v[k * kC1 + oc] = std::max(z[oc], 0.0f);
        }
        const std::size_t r0 = g + 1 - ((g - s) % tile + 1);  // the tile's first row
        if ((g - s) % tile == tile - 1 || g + 1 == e) mvRows(inp_proj, g + 1 - r0, buf, X.data() + r0 * n, stage);
      }
    });
    if (!ok) return fail(Err::OutOfMemory);
  }
  return X;
}

Result<std::vector<float>> AudioTower::frontEnd(std::span<const float> samples) const {
  const ChunkCounts c = ChunkCounts::of(samples.size());
  if (c.frames == 0) return std::vector<float>{};
  auto mel = melChunk(samples);
  if (!mel) return fail(mel.error());
  dumpStats("a_mel", *mel);
  Result<std::vector<float>> X = [&]() -> Result<std::vector<float>> {
    auto c0 = convPass0(*mel, c.frames);
    if (!c0) return fail(c0.error());
    return convPass1(*c0, c.t1);
  }();
  if (!X) return fail(X.error());
  dumpStats("a_sscp", *X);
  return X;
}

}  // namespace engine::gemma4_towers
