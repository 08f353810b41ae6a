/*
 * Assembles RIFF files in memory by appending to one byte buffer. The constructor lays down the
 * header, chunk() frames the format and sample bodies, and bytes() fills in the overall size last.
 * Chunks land in call order and nothing checks that they agree with each other, so a caller can
 * produce inconsistent files on purpose. The sample helpers only serialise values; wavLayouts
 * combines all of it into a list of sample files.
 */
#include "support/wav_writer.h"

#include <cstring>

namespace testsupport {

namespace {

// Bits above the low 16 are dropped, which lets put32 pass its upper half by a shift.
void put16(WavBytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(WavBytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

}  // namespace

WavWriter::WavWriter() {
  b_ = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
}

WavWriter& WavWriter::fmt(const WavFmt& f) {
  WavBytes body;
  put16(body, f.tag);
  put16(body, f.channels);
  put32(body, f.rate);
  // Bytes per second, then bytes per frame: 48000 Hz, mono, 24 bits gives 144000 and 3.
  put32(body, f.rate * f.channels * (f.bits / 8u));
  put16(body, static_cast<std::uint32_t>(f.channels * (f.bits / 8u)));
  put16(body, f.bits);
  // The presence of sub_format selects this branch, not the tag, and body_len is then ignored.
  if (f.sub_format) {
    // Counts the bytes after this field: 2 for valid bits, 4 for the channel mask, 16 for the
    // GUID. With the 18 before them the body is 40.
    put16(body, 22);
    put16(body, f.bits);
    put32(body, f.channels == 1 ? 0x4 : 0x3);
    put16(body, *f.sub_format);
    static constexpr std::uint8_t kTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                               0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    body.insert(body.end(), kTail, kTail + 14);
  } else {
    // Cuts or zero-extends the 16 bytes written so far; 18 adds a zero extension size.
    body.resize(f.body_len, 0);
  }
  return chunk("fmt ", body);
}

WavWriter& WavWriter::data(const WavBytes& body, std::optional<std::uint32_t> declared) {
  return chunk("data", body, declared);
}

WavWriter& WavWriter::chunk(const std::string& id, const WavBytes& body, std::optional<std::uint32_t> declared) {
  for (std::size_t i = 0; i < 4; ++i) b_.push_back(i < id.size() ? static_cast<std::uint8_t>(id[i]) : ' ');
  // A declared size changes this field alone; the whole body is still appended.
  put32(b_, declared.value_or(static_cast<std::uint32_t>(body.size())));
  b_.insert(b_.end(), body.begin(), body.end());
  // The pad follows the real body length and is not counted in the size: 5 bytes are stored as
  // size 5 plus 6 bytes.
  if (body.size() & 1) b_.push_back(0);
  return *this;
}

WavWriter& WavWriter::raw(const WavBytes& b) {
  b_.insert(b_.end(), b.begin(), b.end());
  return *this;
}

WavBytes WavWriter::bytes() const {
  // Patching a copy leaves the builder usable for more chunks. The 12-byte header is always there,
  // so the subtraction cannot wrap.
  WavBytes out = b_;
  const std::uint32_t n = static_cast<std::uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

WavBytes pcm8(std::span<const std::uint8_t> v) { return WavBytes(v.begin(), v.end()); }

WavBytes pcm16(std::span<const std::int16_t> v) {
  WavBytes b;
  for (std::int16_t s : v) put16(b, static_cast<std::uint16_t>(s));
  return b;
}

WavBytes pcm24(std::span<const std::int32_t> v) {
  WavBytes b;
  for (std::int32_t s : v) {
    const auto u = static_cast<std::uint32_t>(s);
    // Dropping the top byte keeps two's complement: -99 becomes 9D FF FF.
    b.insert(b.end(), {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                       static_cast<std::uint8_t>(u >> 16)});
  }
  return b;
}

WavBytes pcm32(std::span<const std::int32_t> v) {
  WavBytes b;
  for (std::int32_t s : v) put32(b, static_cast<std::uint32_t>(s));
  return b;
}

WavBytes f32le(std::span<const float> v) {
  WavBytes b;
  for (float f : v) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    put32(b, u);
  }
  return b;
}

WavBytes wavFile(const WavFmt& f, const WavBytes& body) { return WavWriter().fmt(f).data(body).bytes(); }

std::vector<WavBytes> wavLayouts() {
  // Six samples divide into whole frames for 1, 2 and 3 channels.
  const std::uint8_t u8[] = {0, 64, 128, 200, 255, 7};
  const std::int16_t s16[] = {0, 1000, -1000, 32767, -32768, 5};
  const std::int32_t s24[] = {0, 0x7FFFFF, -0x800000, 1234, -99, 42};
  const std::int32_t s32[] = {0, 0x7FFFFFFF, INT32_MIN, 65536, -7, 3};
  const float fl[] = {0.0f, 0.5f, -0.25f, 1.0f, -1.0f, 0.125f};
  // Five bytes, so chunk() has to add a pad byte.
  const WavBytes lst = {'I', 'N', 'F', 'O', 'x'};
  return {
      wavFile({.bits = 8}, pcm8(u8)),
      wavFile({.channels = 2, .bits = 16}, pcm16(s16)),
      wavFile({.rate = 48000, .bits = 24}, pcm24(s24)),
      wavFile({.channels = 3, .rate = 8000, .bits = 32}, pcm32(s32)),
      wavFile({.tag = 3, .channels = 2, .rate = 24000, .bits = 32}, f32le(fl)),
      wavFile({.tag = 0xFFFE, .channels = 2, .rate = 44100, .bits = 16, .sub_format = 1}, pcm16(s16)),
      wavFile({.tag = 0xFFFE, .bits = 32, .sub_format = 3}, f32le(fl)),
      wavFile({.rate = 22050, .bits = 16, .body_len = 18}, pcm16(s16)),
      WavWriter().chunk("LIST", lst).fmt({.bits = 16}).chunk("fact", {1, 2, 3, 4}).data(pcm16(s16)).bytes(),
      WavWriter().data(pcm8(u8)).fmt({.rate = 16002, .bits = 8}).bytes(),
      WavWriter().fmt({.bits = 16}).data(pcm16(s16), 4000).bytes(),
      WavWriter().fmt({.bits = 16}).data(pcm16(s16)).data(pcm16(std::span(s16, 3))).bytes(),
  };
}

}  // namespace testsupport
