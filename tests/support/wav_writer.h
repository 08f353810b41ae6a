// RIFF/WAVE files for tests, built chunk by chunk so a test can make every layout the
// reader meets: integer PCM of 8/16/24/32 bits, float, the extensible header, extra and
// odd-sized chunks, chunks in any order and sizes that lie about the body.
//
//   auto wav = testsupport::WavWriter().fmt({.channels = 2, .bits = 16}).data(pcm16({1, -1})).bytes();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

using WavBytes = std::vector<std::uint8_t>;

struct WavFmt {
  std::uint16_t tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
  // With the extensible tag: the body is 40 bytes and the SubFormat starts with this
  // code (the standard GUID tail follows). Without it the body stops after `body_len`.
  std::optional<std::uint16_t> sub_format = std::nullopt;
  std::size_t body_len = 16;  // 16, 18 (an empty extension) or any other cut
};

class WavWriter {
 public:
  WavWriter();
  // A "fmt " chunk.
  WavWriter& fmt(const WavFmt& f);
  // A "data" chunk; `declared` replaces the size field (a lying size).
  WavWriter& data(const WavBytes& body, std::optional<std::uint32_t> declared = std::nullopt);
  // Any chunk: a four-character id, the body, a pad byte after an odd body.
  WavWriter& chunk(const std::string& id, const WavBytes& body, std::optional<std::uint32_t> declared = std::nullopt);
  // Raw bytes appended as they are.
  WavWriter& raw(const WavBytes& b);
  // The file, with the RIFF size set to the bytes after offset 8.
  WavBytes bytes() const;

 private:
  WavBytes b_;
};

// Sample bodies, little-endian, interleaved as given.
WavBytes pcm8(std::span<const std::uint8_t> v);
WavBytes pcm16(std::span<const std::int16_t> v);
WavBytes pcm24(std::span<const std::int32_t> v);  // low 24 bits of each value
WavBytes pcm32(std::span<const std::int32_t> v);
WavBytes f32le(std::span<const float> v);

// A plain file: one "fmt " and one "data" chunk.
WavBytes wavFile(const WavFmt& f, const WavBytes& body);

// Files of every layout the reader accepts, each holding a few frames: the seeds of the
// fuzz driver.
std::vector<WavBytes> wavLayouts();

}  // namespace testsupport
