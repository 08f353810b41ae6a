/*
 * Encodes single-precision samples as a mono 16-bit PCM WAV image in one block from gpa. The
 * sample count is checked first because both size fields of the header derive from it; the header
 * is then written field by field and the converted samples follow. The caller owns the returned
 * block.
 */
#include "media/tts/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace media::tts {

namespace {

void wavPut32(std::uint8_t* p, std::uint32_t v) {
  // Lowest byte first, as RIFF requires, whatever the host's byte order.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void wavPut16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

Result<std::span<std::uint8_t>> to_wav(std::pmr::memory_resource& gpa, std::span<const float> samples,
                                       std::uint32_t rate) {
  const std::size_t n = samples.size();
  if (n > (std::size_t{0xFFFFFFFF} - 36) / 2) return fail(Err::InvalidData);  // the size fields are 32 bits
  try {
    const std::size_t bytes = kWavHeaderBytes + 2 * n;
    // Allocated with alignment 1, so it must be released with the span's size and that same
    // alignment.
    auto* h = static_cast<std::uint8_t*>(gpa.allocate(bytes, 1));
    const auto data_bytes = static_cast<std::uint32_t>(2 * n);
    std::memcpy(h, "RIFF", 4);
    wavPut32(h + 4, 36 + data_bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    wavPut32(h + 16, 16);
    wavPut16(h + 20, 1);  // PCM
    wavPut16(h + 22, 1);  // one channel
    wavPut32(h + 24, rate);
    // Bytes per second: one channel of two bytes a sample.
    wavPut32(h + 28, rate * 2);
    wavPut16(h + 32, 2);
    wavPut16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    wavPut32(h + 40, data_bytes);
    std::uint8_t* d = h + kWavHeaderBytes;
    for (std::size_t i = 0; i < n; ++i) {
      std::int16_t v = 0;  // NaN: clamping keeps it, and it has no integer value
      const float x = samples[i];
      if (!std::isnan(x)) {
        const float s = std::max(std::min(x, 1.0f), -1.0f);
        // Rounds to nearest with halves upwards: 0.5 gives 16384, -0.5 gives -16383, and -1 gives
        // -32767, so -32768 is never produced.
        v = static_cast<std::int16_t>(std::floor(static_cast<double>(s) * 32767.0 + 0.5));
      }
      wavPut16(d + 2 * i, static_cast<std::uint16_t>(v));
    }
    return std::span<std::uint8_t>(h, bytes);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::tts
