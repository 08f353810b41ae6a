// ctest-labels: asan
// A mutation fuzzer over the WAV reader at both callers' rates (16 and 24 kHz). Seeds are
// the writer's layouts (every sample format, the extensible header, extra, odd-sized and
// reordered chunks, a lying data size); each round stacks a few mutations and parses
// under a 64 MiB allocation budget. A result is one of the reader's errors or samples no
// longer than the data allows at the lowest accepted rate, and nothing stays allocated. Inputs that parse join
// the pool (up to 200, then replacing earlier ones).
//
// CI runs a short, fixed-seed round count. A long run is opt-in:
//   ORV_FUZZ_SECONDS=600 [ORV_FUZZ_SEED=n] build-asan/tests/t_media_wav_fuzz_test
// (the AddressSanitizer build is what makes a memory fault a finding).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "media/asr/wav.h"
#include "support/budget_resource.h"
#include "support/mutator.h"
#include "support/wav_writer.h"

namespace {

bool readerError(Err e) {
  switch (e) {
    case Err::NotWave:
    case Err::TruncatedFmt:
    case Err::MissingFmt:
    case Err::MissingData:
    case Err::ZeroChannels:
    case Err::ZeroBits:
    case Err::UnsupportedFormat:
    case Err::BadSampleRate:
    case Err::OutOfMemory: return true;
    default: return false;
  }
}

TEST(WavFuzz, MutatedFilesGiveSamplesOrAnError) {
  const char* seed_env = std::getenv("ORV_FUZZ_SEED");
  const std::uint64_t seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : 58;
  testsupport::Mutator mut(seed);
  std::vector<testsupport::WavBytes> pool = testsupport::wavLayouts();
  const std::size_t seeds = pool.size();
  std::size_t ok = 0, failed = 0, i = 0;
  for (; testsupport::fuzzMore(i, 200000); ++i) {
    testsupport::WavBytes data = pool[mut.below(pool.size())];
    mut.mutate(data, 4, pool);
    bool parsed = false;
    for (std::size_t target : {16000u, 24000u}) {
      testsupport::BudgetResource mem(std::size_t{64} << 20);
      {
        auto r = media::asr::parse_wav_mono(mem, data, target);
        if (r) {
          ++ok;
          parsed = true;
          // Without resampling there is at most one sample per data byte; resampling to
          // `target` from at least 8000 Hz multiplies that by at most target / 8000, and
          // rounding adds at most one sample.
          ASSERT_LE(r->size(), data.size() * target / 8000 + 1) << "iteration " << i;
        } else {
          ++failed;
          ASSERT_TRUE(readerError(r.error())) << errName(r.error()) << " at iteration " << i;
        }
      }
      ASSERT_EQ(mem.live(), 0u) << "iteration " << i;
    }
    if (parsed && pool.size() < seeds + 200) pool.push_back(std::move(data));
    else if (parsed) pool[seeds + mut.below(200)] = std::move(data);
  }
  std::printf("%zu rounds: %zu parsed, %zu refused\n", i, ok, failed);
  EXPECT_GT(ok, 0u);
  EXPECT_GT(failed, 0u);
}

}  // namespace
