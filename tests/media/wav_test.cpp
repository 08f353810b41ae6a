// ctest-labels: asan
// WAV input: the chunk walk, the checks and their order, the accepted sample rates, the
// caller's length bound, the sample conversions, channel averaging, the resampling
// threshold and the linear resampler, on files built by the test writer. Every case also
// runs under a counting allocator that must end empty.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "media/asr/wav.h"
#include "support/budget_resource.h"
#include "support/wav_writer.h"

namespace {

namespace asr = media::asr;
using testsupport::WavBytes;
using testsupport::WavFmt;
using testsupport::WavWriter;
using F = std::vector<float>;

// want holds either the expected samples or the expected error. The target and the bound come last
// with defaults, so rows that don't depend on them can leave them out.
struct Case {
  const char* name;
  WavBytes file;
  std::variant<F, Err> want;
  std::size_t target = 16000;
  std::size_t max_samples = asr::kWavAnyLength;
};

WavBytes header(std::size_t extra) {
  WavBytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  // The filler is shorter than the 8 bytes of a chunk header for the lengths used below, so its
  // content is never taken for a chunk.
  b.resize(12 + extra, 'x');
  return b;
}

std::vector<Case> cases() {
  // 16-bit samples are divided by 32768, so these two become 0.5 and -0.5.
  const std::int16_t half[] = {16384, -16384};
  // 8-bit samples are unsigned with 128 as silence: 0 becomes -1, 128 becomes 0, and 255 becomes
  // 127 / 128 = 0.9921875.
  const std::uint8_t u8[] = {0, 128, 255};
  // Rows with two defects pin the order of the checks: missing data, zero channels, zero bits,
  // sample rate, then format. 7 bits count as zero because they hold no whole byte. The format is
  // judged when there is a frame to decode, so 12-bit data without a frame gives an empty result.
  // At 8000 Hz two samples become four, read at positions 0, 0.5, 1 and 1.5. The last lies past
  // the end and repeats the final sample, hence 0.5, 0, -0.5, -0.5.
  std::vector<Case> c = {
      {"odd chunk then its pad byte",
       WavWriter().fmt({}).chunk("junk", {1, 2, 3}).data(testsupport::pcm16(half)).bytes(), F{0.5f, -0.5f}},
      {"fmt after data, 8-bit values", WavWriter().data(testsupport::pcm8(u8)).fmt({.bits = 8}).bytes(),
       F{-1.0f, 0.0f, 0.9921875f}},
      {"second data chunk wins",
       WavWriter().fmt({}).data(testsupport::pcm16(half)).data(testsupport::pcm16(std::span(half, 1))).bytes(),
       F{0.5f}},
      {"second fmt wins",
       WavWriter().fmt({.channels = 2}).fmt({.bits = 8}).data(testsupport::pcm8(u8)).bytes(),
       F{-1.0f, 0.0f, 0.9921875f}},
      {"data size past the end", WavWriter().fmt({}).data(testsupport::pcm16(half), 100000).bytes(), F{0.5f, -0.5f}},
      {"data size past the end, odd bytes present",
       WavWriter().fmt({}).raw({'d', 'a', 't', 'a', 0xA0, 0x86, 0x01, 0x00, 0x00, 0x40, 0x00}).bytes(), F{0.5f}},
      {"16-bit stereo, 3 data bytes", testsupport::wavFile({.channels = 2}, {1, 2, 3}), F{}},
      {"stereo 16384 and -16384", testsupport::wavFile({.channels = 2}, testsupport::pcm16(half)), F{0.0f}},
      {"three channels averaged in f32",
       testsupport::wavFile({.channels = 3, .bits = 8}, {255, 255, 0, 129, 129, 129}),
       F{((0.9921875f + 0.9921875f) + -1.0f) / 3.0f, 0.0078125f}},
      {"extensible PCM", testsupport::wavFile({.tag = 0xFFFE, .sub_format = 1}, testsupport::pcm16(half)),
       F{0.5f, -0.5f}},
      {"extensible float",
       testsupport::wavFile({.tag = 0xFFFE, .bits = 32, .sub_format = 3}, testsupport::f32le(F{0.25f, -3.5f})),
       F{0.25f, -3.5f}},
      {"extensible, 18-byte fmt, one frame", testsupport::wavFile({.tag = 0xFFFE, .body_len = 18}, {1, 2}),
       Err::UnsupportedFormat},
      {"extensible, 18-byte fmt, no frame", testsupport::wavFile({.tag = 0xFFFE, .body_len = 18}, {1}), F{}},
      {"12-bit", testsupport::wavFile({.bits = 12}, {1, 2}), Err::UnsupportedFormat},
      {"12-bit, no frame", testsupport::wavFile({.bits = 12}, {}), F{}},
      {"7-bit", testsupport::wavFile({.bits = 7}, {1, 2}), Err::ZeroBits},
      {"64-bit float", testsupport::wavFile({.tag = 3, .bits = 64}, WavBytes(8, 0)), Err::UnsupportedFormat},
      {"16-bit float", testsupport::wavFile({.tag = 3, .bits = 16}, WavBytes(2, 0)), Err::UnsupportedFormat},
      {"24-bit extremes",
       testsupport::wavFile({.bits = 24}, testsupport::pcm24(std::vector<std::int32_t>{0x7FFFFF, -0x800000, -1})),
       F{0x7FFFFFp-23f, -1.0f, -0x1p-23f}},
      {"32-bit extremes (rounded to f32 first)",
       testsupport::wavFile({.bits = 32},
                            testsupport::pcm32(std::vector<std::int32_t>{INT32_MAX, INT32_MIN, 0x40000001})),
       F{1.0f, -1.0f, 0.5f}},
      {"11 bytes", [] { auto b = header(0); b.resize(11); return b; }(), Err::NotWave},
      {"RIFX", [] { auto b = testsupport::wavFile({}, {1, 2}); b[3] = 'X'; return b; }(), Err::NotWave},
      {"no WAVE", [] { auto b = testsupport::wavFile({}, {1, 2}); b[8] = 'w'; return b; }(), Err::NotWave},
      {"15-byte fmt", testsupport::wavFile({.body_len = 15}, {1, 2}), Err::TruncatedFmt},
      {"fmt cut by the end of the file",
       [] {
         auto b = WavWriter().fmt({}).bytes();
         // The fmt chunk is the last one here, so dropping a byte leaves it shorter than it
         // declares. A cut fmt chunk is an error, whereas a data chunk that runs past the end is
         // used as far as it goes.
         b.resize(b.size() - 1);
         return b;
       }(),
       Err::TruncatedFmt},
      {"a later short fmt", WavWriter().fmt({}).data({1, 2}).fmt({.body_len = 14}).bytes(), Err::TruncatedFmt},
      {"no fmt", WavWriter().data({1, 2}).bytes(), Err::MissingFmt},
      {"no data", WavWriter().fmt({}).chunk("LIST", {1, 2}).bytes(), Err::MissingData},
      {"no data beats zero channels", WavWriter().fmt({.channels = 0}).bytes(), Err::MissingData},
      {"zero channels", testsupport::wavFile({.channels = 0}, {1, 2}), Err::ZeroChannels},
      {"zero channels beats zero bits", testsupport::wavFile({.channels = 0, .bits = 0}, {1, 2}), Err::ZeroChannels},
      // Rates: 8000 to 192000 Hz, whatever the target.
      {"rate 0", testsupport::wavFile({.rate = 0}, testsupport::pcm16(half)), Err::BadSampleRate},
      {"rate 1", testsupport::wavFile({.rate = 1}, testsupport::pcm16(half)), Err::BadSampleRate},
      {"rate 7999", testsupport::wavFile({.rate = 7999}, testsupport::pcm16(half)), Err::BadSampleRate},
      {"rate 7999, target 8000", testsupport::wavFile({.rate = 7999}, testsupport::pcm16(half)), Err::BadSampleRate,
       8000},
      {"rate 8000", testsupport::wavFile({.rate = 8000}, testsupport::pcm16(half)), F{0.5f, 0.0f, -0.5f, -0.5f}},
      {"rate 192000", testsupport::wavFile({.rate = 192000}, testsupport::pcm16(std::vector<std::int16_t>(12, 16384))),
       F{0.5f}},
      {"rate 192001", testsupport::wavFile({.rate = 192001}, testsupport::pcm16(half)), Err::BadSampleRate},
      {"rate 4294967295", testsupport::wavFile({.rate = 0xFFFFFFFF}, testsupport::pcm16(half)), Err::BadSampleRate},
      {"rate 1 with no frame", testsupport::wavFile({.rate = 1}, {}), Err::BadSampleRate},
      {"zero bits beats the rate", testsupport::wavFile({.rate = 1, .bits = 0}, {1, 2}), Err::ZeroBits},
      {"the rate beats the format", testsupport::wavFile({.rate = 1, .bits = 12}, {1, 2}), Err::BadSampleRate},
      {"the rate of the later fmt", WavWriter().fmt({}).data(testsupport::pcm16(half)).fmt({.rate = 2}).bytes(),
       Err::BadSampleRate},
      // Lying sizes: the samples come from the bytes present, at the declared rate.
      {"data declares 4 GiB at 8 kHz",
       WavWriter().fmt({.rate = 8000}).data(testsupport::pcm16(half), 0xFFFFFFFF).bytes(), F{0.5f, 0.0f, -0.5f, -0.5f}},
      {"byte rate and block align lie",
       [&half] {
         auto b = testsupport::wavFile({.rate = 8000}, testsupport::pcm16(half));
         // Offset 28 is 12 bytes of RIFF header, 8 of chunk header, then the format tag, the
         // channel count and the sample rate. The expected samples are those of the unmodified
         // file, so the frame size has to come from channels and bits, not from these fields.
         std::memset(b.data() + 28, 0xFF, 6);  // the byte rate and the block alignment
         return b;
       }(),
       F{0.5f, 0.0f, -0.5f, -0.5f}},
      // The caller's bound, on the length after resampling.
      {"as long as the bound", testsupport::wavFile({}, testsupport::pcm16(half)), F{0.5f, -0.5f}, 16000, 2},
      {"a sample past the bound", testsupport::wavFile({}, testsupport::pcm16(half)), Err::AudioTooLong, 16000, 1},
      {"8 kHz doubled to the bound", testsupport::wavFile({.rate = 8000}, testsupport::pcm16(half)),
       F{0.5f, 0.0f, -0.5f, -0.5f}, 16000, 4},
      {"8 kHz doubled past the bound", testsupport::wavFile({.rate = 8000}, testsupport::pcm16(half)),
       Err::AudioTooLong, 16000, 3},
      {"48 kHz to one sample, bound 0", testsupport::wavFile({.rate = 48000}, testsupport::pcm16(half)),
       Err::AudioTooLong, 16000, 0},
      {"no frame, bound 0", testsupport::wavFile({.rate = 8000}, {}), F{}, 16000, 0},
      {"a lying data size past the bound",
       WavWriter().fmt({.rate = 8000}).data(testsupport::pcm16(half), 0xFFFFFFFF).bytes(), Err::AudioTooLong, 16000,
       3},
      {"24 kHz kept for a 24 kHz target", testsupport::wavFile({.rate = 24001}, testsupport::pcm16(half)),
       F{0.5f, -0.5f}, 24000},
      {"resampled to 1 sample", testsupport::wavFile({.rate = 48000}, testsupport::pcm16(half)), F{0.5f}},
  };
  // Zero to seven bytes after the WAVE tag are too few for a chunk header, so the walk ends
  // without having found a chunk. The missing fmt is reported before the missing data.
  for (std::size_t extra = 0; extra <= 7; ++extra)
    c.push_back({"12 to 19 bytes", header(extra), Err::MissingFmt});
  return c;
}

TEST(Wav, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    testsupport::BudgetResource mem;
    {
      // The result lives in an inner scope, so its samples are released before the allocator is
      // checked for leftovers.
      auto r = asr::parse_wav_mono(mem, c.file, c.target, c.max_samples);
      if (const Err* e = std::get_if<Err>(&c.want)) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(errName(r.error()), errName(*e));
        // A refused file was judged on its header: nothing was allocated for it.
        if (*e != Err::UnsupportedFormat) {
          EXPECT_EQ(mem.peak(), 0u);
        }
      } else {
        ASSERT_TRUE(r.has_value()) << errName(r.error());
        const F& want = std::get<F>(c.want);
        ASSERT_EQ(r->size(), want.size());
        // The comparison is exact. The expected values are either representable in f32 or, like
        // the three-channel average, computed with the same order of f32 operations.
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*r)[i], want[i]) << i;
      }
    }
    EXPECT_EQ(mem.live(), 0u);
    // The length from the header alone is the decoded one, or the one the bound refused;
    // a header that does not read fails as decoding does.
    auto n = asr::wav_length(c.file, c.target);
    if (const Err* e = std::get_if<Err>(&c.want); e && *e == Err::AudioTooLong) {
      ASSERT_TRUE(n.has_value());
      EXPECT_GT(*n, c.max_samples);
    } else if (e && *e != Err::UnsupportedFormat) {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(errName(n.error()), errName(*e));
    } else if (!e) {
      ASSERT_TRUE(n.has_value()) << errName(n.error());
      EXPECT_EQ(*n, std::get<F>(c.want).size());
    }
  }
}

// A few kilobytes that declare a rate far below the target, or more audio than the
// caller can use, are refused from the header alone. The file's samples and the result
// of a legal rate stay within a small multiple of the file's size.
TEST(Wav, MemoryIsBoundedByTheBytes) {
  // 0x80 is silence in 8-bit audio, so the content plays no part and the size alone matters.
  const WavBytes body(10 * 1024, 0x80);
  // At rate 1 these 10240 samples would grow to 163840000 at 16 kHz. 7999 lies just below the
  // lowest accepted rate.
  for (std::uint32_t rate : {1u, 2u, 100u, 7999u}) {
    testsupport::BudgetResource mem(std::size_t{1} << 20);
    auto r = asr::parse_wav_16k_mono(mem, testsupport::wavFile({.rate = rate, .bits = 8}, body));
    ASSERT_FALSE(r.has_value()) << rate;
    EXPECT_EQ(errName(r.error()), "BadSampleRate") << rate;
    // A peak of 0 shows that the refusal came before the first allocation, not from running into
    // the budget of 1 MiB.
    EXPECT_EQ(mem.peak(), 0u) << rate;
  }
  {
    // 10240 frames at 8 kHz become 20480 samples at 16 kHz: a caller that takes one
    // second gets none of them.
    testsupport::BudgetResource mem;
    auto r = asr::parse_wav_16k_mono(mem, testsupport::wavFile({.rate = 8000, .bits = 8}, body), 16000);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Err::AudioTooLong);
    EXPECT_EQ(mem.peak(), 0u);
  }
  for (std::size_t target : {16000u, 24000u}) {
    // The greatest growth: 8-bit mono at the lowest rate, one float per byte read and
    // target / 8000 floats per byte resampled.
    const WavBytes big(64 * 1024, 0x80);
    testsupport::BudgetResource mem;
    auto r = asr::parse_wav_mono(mem, testsupport::wavFile({.rate = 8000, .bits = 8}, big), target);
    ASSERT_TRUE(r.has_value()) << target;
    EXPECT_EQ(r->size(), big.size() * target / 8000) << target;
    // Two buffers may exist at once, the decoded samples and the resampled ones. For 65536 bytes
    // and a 16 kHz target that is 65536 floats plus 131072, or 786432 bytes in total. A third
    // copy, or a buffer that grows by doubling, would exceed the limit.
    EXPECT_LE(mem.peak(), big.size() * sizeof(float) * (1 + target / 8000)) << target;
  }
}

// Rates within 1 Hz of the target keep the samples; 2 Hz away they are resampled.
TEST(Wav, ResampleThreshold) {
  // The length is chosen so that resampling by 2 Hz changes it: 8001 samples become 8000 from
  // 16002 Hz and 8002 from 15998 Hz. With a much shorter input the rounded length would be the
  // same either way.
  std::vector<std::int16_t> s(8001);
  // The ramp passes 32767 after sample 4681 and wraps around in the conversion. Sample 100, the
  // one compared below, is 700.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(i * 7);
  for (std::uint32_t rate : {15999u, 16000u, 16001u, 16002u, 15998u}) {
    testsupport::BudgetResource mem;
    auto r = asr::parse_wav_16k_mono(mem, testsupport::wavFile({.rate = rate}, testsupport::pcm16(s)));
    ASSERT_TRUE(r.has_value());
    const bool kept = rate >= 15999 && rate <= 16001;
    const std::size_t want = kept ? s.size() : static_cast<std::size_t>(std::floor(8001.0 * 16000.0 / rate + 0.5));
    EXPECT_EQ(r->size(), want) << rate;
    if (kept) {
      EXPECT_EQ((*r)[100], 700.0f / 32768.0f);
    }
  }
}

// The resampler's formula, evaluated here in f64.
F resampleFormula(const F& x, double from, double to) {
  // The input must not be empty, because n - 1 would wrap around. The empty case is tested on the
  // resampler directly.
  const std::size_t n = x.size();
  // The length is rounded to the nearest integer but is at least 1: one sample taken from 48 kHz
  // to 16 kHz gives 0.33, which would round to nothing.
  const std::size_t out = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(n * to / from + 0.5)));
  F y(out);
  for (std::size_t i = 0; i < out; ++i) {
    const double p = from / to * static_cast<double>(i);
    const std::size_t j = static_cast<std::size_t>(p);
    // Both neighbours are clamped to the last sample, so positions past the end repeat it. With
    // two samples doubled in rate, output 3 sits at 1.5, where both neighbours are sample 1.
    const double a = x[std::min(j, n - 1)], b = x[std::min(j + 1, n - 1)];
    // The order of these operations matters, because the caller compares the results bit for bit.
    y[i] = static_cast<float>((p - static_cast<double>(j)) * (b - a) + a);
  }
  return y;
}

TEST(Wav, ResampleLinear) {
  testsupport::BudgetResource mem;
  {
    const F four = {0.25f, 0.5f, 0.75f, 1.0f};
    auto r = asr::resample_linear(mem, four, 48000.0f, 16000.0f);
    ASSERT_TRUE(r.has_value());
    // 4 / 3 rounds to one sample, and it is the first one: the resampler interpolates between
    // neighbours and does not average the samples it skips.
    EXPECT_EQ(*r, (std::pmr::vector<float>{0.25f}));
    const F one = {0.3f};
    auto up = asr::resample_linear(mem, one, 16000.0f, 48000.0f);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(*up, (std::pmr::vector<float>{0.3f, 0.3f, 0.3f}));
    // A source rate of zero or below gives no usable ratio, and the samples come back unchanged.
    for (float from : {0.0f, -5.0f}) {
      auto copy = asr::resample_linear(mem, four, from, 16000.0f);
      ASSERT_TRUE(copy.has_value());
      EXPECT_EQ(*copy, (std::pmr::vector<float>(four.begin(), four.end())));
    }
    auto none = asr::resample_linear(mem, F{}, 48000.0f, 16000.0f);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // The output would need about 1e30 samples, far more than a size can express, and this has to
    // come back as an error like a failed allocation does.
    EXPECT_EQ(asr::resample_linear(mem, one, 1.0f, 1e30f).error(), Err::OutOfMemory);

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    struct Run {
      std::size_t n;
      float from, to;
    };
    // The ratios include a whole number, 3 from 48 kHz to 16 kHz, where positions fall on samples,
    // a fraction, 2.75625 from 44.1 kHz, and two increases in rate. The run of 999 samples is
    // short and doubled.
    for (Run run : {Run{48000, 48000, 16000}, Run{44100, 44100, 16000}, Run{44100, 44100, 24000},
                    Run{16000, 16000, 24000}, Run{999, 8000, 16000}}) {
      F x(run.n);
      for (float& v : x) v = d(rng);
      auto got = asr::resample_linear(mem, x, run.from, run.to);
      ASSERT_TRUE(got.has_value());
      const F want = resampleFormula(x, run.from, run.to);
      ASSERT_EQ(got->size(), want.size()) << run.from << " -> " << run.to;
      // Comparing the bytes is stricter than comparing values: even a 0 and a -0 would count as
      // different.
      EXPECT_EQ(0, std::memcmp(got->data(), want.data(), want.size() * sizeof(float))) << run.from << " -> " << run.to;
    }
    // This checks the reference itself, so that an error in its length formula cannot hide behind
    // the same error in the resampler.
    EXPECT_EQ(resampleFormula(F(48000), 48000, 16000).size(), 16000u);
  }
  EXPECT_EQ(mem.live(), 0u);
}

// Every allocation failure gives OutOfMemory and leaves nothing allocated; a budget that
// is large enough gives the same samples as an unlimited one.
TEST(Wav, AllocationFailures) {
  std::vector<WavBytes> files = testsupport::wavLayouts();
  std::vector<std::int16_t> s(3000, 1234);
  // At 44.1 kHz this file is resampled for both targets, so its failures can hit the decoded
  // buffer as well as the resampled one.
  files.push_back(testsupport::wavFile({.rate = 44100}, testsupport::pcm16(s)));
  for (const WavBytes& f : files) {
    for (std::size_t target : {16000u, 24000u}) {
      testsupport::BudgetResource full;
      auto want = asr::parse_wav_mono(full, f, target);
      ASSERT_TRUE(want.has_value());
      // The budget grows by the size of one float until a parse succeeds, so each allocation gets
      // its turn to be the first that does not fit. The success also ends the loop.
      for (std::size_t budget = 0;; budget += 4) {
        testsupport::BudgetResource mem(budget);
        {
          auto r = asr::parse_wav_mono(mem, f, target);
          if (r) {
            EXPECT_EQ(*r, *want);
            break;
          }
          // While the budget is too small, no other error is acceptable: these files are valid, as
          // the unlimited parse has shown.
          EXPECT_EQ(r.error(), Err::OutOfMemory);
        }
        EXPECT_EQ(mem.live(), 0u);
      }
    }
  }
}

}  // namespace
