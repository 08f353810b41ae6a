#include "media/asr/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace media::asr {

namespace {

std::uint16_t u16At(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t u32At(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool idIs(const std::uint8_t* p, const char (&id)[5]) { return std::memcmp(p, id, 4) == 0; }

struct Header {
  bool have_fmt = false;
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  const std::uint8_t* data = nullptr;
  std::uint64_t data_len = 0;
};

// The chunk walk: every chunk from offset 12 whose 8-byte head lies inside the file;
// bodies cut to the bytes present; a later "fmt " or "data" replaces an earlier one.
Result<Header> walkChunks(std::span<const std::uint8_t> bytes) {
  Header h;
  const std::uint64_t len = bytes.size();
  std::uint64_t pos = 12;
  while (pos + 8 <= len) {
    const std::uint8_t* head = bytes.data() + pos;
    const std::uint64_t size = u32At(head + 4);
    const std::uint64_t body = pos + 8;
    const std::uint64_t usable = std::min(body + size, len) - body;
    const std::uint8_t* b = bytes.data() + body;
    if (idIs(head, "fmt ")) {
      if (usable < 16) return fail(Err::TruncatedFmt);
      h.have_fmt = true;
      h.tag = u16At(b);
      h.channels = u16At(b + 2);
      h.rate = u32At(b + 4);
      h.bits = u16At(b + 14);
      if (h.tag == 0xFFFE && usable >= 26) h.tag = u16At(b + 24);
    } else if (idIs(head, "data")) {
      h.data = b;
      h.data_len = usable;
    }
    pos = body + size + (size & 1);
  }
  return h;
}

// One stored sample to a float, by format.
struct Pcm8 {
  static constexpr std::size_t kBytes = 1;
  static float get(const std::uint8_t* p) { return (static_cast<float>(p[0]) + -128.0f) * 0.0078125f; }
};
struct Pcm16 {
  static constexpr std::size_t kBytes = 2;
  static float get(const std::uint8_t* p) {
    return static_cast<float>(static_cast<std::int16_t>(u16At(p))) * 0x1p-15f;
  }
};
struct Pcm24 {
  static constexpr std::size_t kBytes = 3;
  static float get(const std::uint8_t* p) {
    const std::int32_t s = static_cast<std::int32_t>(p[0] | (p[1] << 8)) |
                           static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int8_t>(p[2])) << 16);
    return static_cast<float>(s) * 0x1p-23f;
  }
};
struct Pcm32 {
  static constexpr std::size_t kBytes = 4;
  static float get(const std::uint8_t* p) {
    return static_cast<float>(static_cast<std::int32_t>(u32At(p))) * 0x1p-31f;
  }
};
struct Float32 {
  static constexpr std::size_t kBytes = 4;
  static float get(const std::uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
};

// Channel averages of `frames` whole frames: the samples added in channel order in f32,
// the sum divided by f32(channels).
template <class Fmt>
void mixDown(const std::uint8_t* data, std::size_t frames, std::size_t channels, float* out) {
  const float div = static_cast<float>(channels);
  const std::size_t frame_bytes = channels * Fmt::kBytes;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::uint8_t* p = data + f * frame_bytes;
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += Fmt::get(p + c * Fmt::kBytes);
    out[f] = sum / div;
  }
}

bool convert(const Header& h, std::size_t frames, float* out) {
  const std::size_t ch = h.channels;
  if (h.tag == 1) {
    switch (h.bits) {
      case 8: mixDown<Pcm8>(h.data, frames, ch, out); return true;
      case 16: mixDown<Pcm16>(h.data, frames, ch, out); return true;
      case 24: mixDown<Pcm24>(h.data, frames, ch, out); return true;
      case 32: mixDown<Pcm32>(h.data, frames, ch, out); return true;
      default: return false;
    }
  }
  if (h.tag == 3 && h.bits == 32) {
    mixDown<Float32>(h.data, frames, ch, out);
    return true;
  }
  return false;
}

Result<Samples> vecOf(std::pmr::memory_resource& gpa, std::size_t n) {
  try {
    Samples v(&gpa);
    v.resize(n);
    return v;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

// The resampler's output count before its floor of 1: floor(n * to / from + 0.5) in f64.
double resampledCount(std::size_t n, float from, float to) {
  return std::floor(static_cast<double>(n) * static_cast<double>(to) / static_cast<double>(from) + 0.5);
}

// The header checks of parse_wav_mono in its order, with the file's frame count and the
// length of its result at target_sr as the resampler will count it (at least 1 sample
// from a frame).
struct Counted {
  Header h;
  std::uint64_t frames = 0;
  bool keep = false;  // the rate is within 1 Hz of target_sr: no resampling
  double out_n = 0;
};

Result<Counted> counted(std::span<const std::uint8_t> bytes, std::size_t target_sr) {
  if (bytes.size() < 12 || !idIs(bytes.data(), "RIFF") || !idIs(bytes.data() + 8, "WAVE")) return fail(Err::NotWave);
  auto hr = walkChunks(bytes);
  if (!hr) return fail(hr.error());
  Counted c;
  c.h = *hr;
  const Header& h = c.h;
  if (!h.have_fmt) return fail(Err::MissingFmt);
  if (h.data == nullptr) return fail(Err::MissingData);
  if (h.channels == 0) return fail(Err::ZeroChannels);
  if (h.bits < 8) return fail(Err::ZeroBits);
  if (h.rate < kWavMinRate || h.rate > kWavMaxRate) return fail(Err::BadSampleRate);

  // At most 65535 * 8191 bytes per frame, and never more frames than data bytes.
  const std::uint64_t frame_bytes = std::uint64_t{h.channels} * (h.bits / 8u);
  c.frames = h.data_len / frame_bytes;
  const std::uint64_t rate = h.rate;
  const std::uint64_t diff = rate > target_sr ? rate - target_sr : target_sr - rate;
  c.keep = diff <= 1;
  c.out_n = c.keep || c.frames == 0 ? static_cast<double>(c.frames)
                                    : std::max(1.0, resampledCount(static_cast<std::size_t>(c.frames),
                                                                   static_cast<float>(h.rate),
                                                                   static_cast<float>(target_sr)));
  return c;
}

}  // namespace

Result<std::size_t> wav_length(std::span<const std::uint8_t> bytes, std::size_t target_sr) noexcept {
  auto c = counted(bytes, target_sr);
  if (!c) return fail(c.error());
  // Beyond any size_t only for files far larger than memory; such a length is the largest.
  constexpr double kAll = static_cast<double>(std::numeric_limits<std::size_t>::max());
  if (c->out_n >= kAll) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(c->out_n);
}

Result<Samples> parse_wav_mono(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> bytes,
                               std::size_t target_sr, std::size_t max_samples) noexcept {
  auto c = counted(bytes, target_sr);
  if (!c) return fail(c.error());
  const Header& h = c->h;
  const std::uint64_t frames = c->frames;
  const bool keep = c->keep;
  // Neither buffer is taken for audio longer than the caller can use.
  if (c->out_n > static_cast<double>(max_samples)) return fail(Err::AudioTooLong);
  auto buf = vecOf(gpa, static_cast<std::size_t>(frames));
  if (!buf) return fail(buf.error());
  if (frames > 0 && !convert(h, static_cast<std::size_t>(frames), buf->data())) return fail(Err::UnsupportedFormat);

  if (keep) return std::move(*buf);
  return resample_linear(gpa, *buf, static_cast<float>(h.rate), static_cast<float>(target_sr));
}

Result<Samples> parse_wav_16k_mono(std::pmr::memory_resource& gpa, std::span<const std::uint8_t> bytes,
                                   std::size_t max_samples) noexcept {
  return parse_wav_mono(gpa, bytes, 16000, max_samples);
}

std::uint32_t wav_rate(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 12 || !idIs(bytes.data(), "RIFF") || !idIs(bytes.data() + 8, "WAVE")) return 0;
  auto h = walkChunks(bytes);
  return h && h->have_fmt ? h->rate : 0;
}

Result<Samples> resample_linear(std::pmr::memory_resource& gpa, std::span<const float> samples, float from,
                                float to) noexcept {
  const std::size_t n = samples.size();
  if (n == 0 || !(from > 0.0f)) {
    auto copy = vecOf(gpa, n);
    if (copy && n > 0) std::memcpy(copy->data(), samples.data(), n * sizeof(float));
    return copy;
  }
  const double f = from, t = to;
  const double want = resampledCount(n, from, to);
  if (want >= 0x1p62) return fail(Err::OutOfMemory);
  // A NaN or negative count (only from a target that is not a positive number) is 1.
  const std::size_t out_n = want >= 1.0 ? static_cast<std::size_t>(want) : 1;
  auto out = vecOf(gpa, out_n);
  if (!out) return out;
  const double step = f / t;
  const float* in = samples.data();
  float* o = out->data();
  const std::size_t last = n - 1;
  for (std::size_t i = 0; i < out_n; ++i) {
    const double p = step * static_cast<double>(i);
    // p is below n + 1 for every i; the guards only keep odd targets defined.
    const std::size_t j = p >= 0.0 ? (p < 0x1p63 ? static_cast<std::size_t>(p) : last) : 0;
    const double frac = p - static_cast<double>(j);
    const double a = in[std::min(j, last)];
    const double b = in[j >= last ? last : j + 1];
    o[i] = static_cast<float>(frac * (b - a) + a);
  }
  return out;
}

}  // namespace media::asr
