// ctest-labels: asan
// A mutation fuzzer over the guarded image decoder. Seeds are small files of every format
// and layout the encoders, the test writers and ffmpeg make; each round stacks a few
// mutations (bit flips, interesting values, dimension fields, cut, copied and spliced
// ranges; PNG checksums repaired half the time so that mutations get past them), decodes,
// and checks that the answer is a picture that obeys the size rule or one of the
// decoder's failure texts.
// Inputs that decode join the pool.
//
// CI runs a short, fixed-seed round count. A long run is opt-in:
//   ORV_FUZZ_SECONDS=600 [ORV_FUZZ_SEED=n] build-asan/tests/t_media_image_fuzz_test
// (the AddressSanitizer build is what makes a memory fault a finding).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "media/png.h"
#include "runtime/runtime.h"
#include "support/image_enc.h"
#include "support/image_fixtures.h"

namespace {

using testsupport::Bytes;
using testsupport::PngKind;

std::vector<Bytes> seeds() {
  Bytes px;
  for (int i = 0; i < 13 * 9; ++i) {
    px.insert(px.end(), {static_cast<std::uint8_t>(i * 5), static_cast<std::uint8_t>(i * 11),
                         static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i % 3 == 0 ? 255 : i * 2)});
  }
  Bytes rgb, grey;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    rgb.insert(rgb.end(), {px[i], px[i + 1], px[i + 2]});
    grey.push_back(px[i]);
  }
  std::vector<Bytes> out = {
      testsupport::encodePng(13, 9, px),
      testsupport::encodePng(13, 9, px, PngKind::palette, true),
      testsupport::encodePng(13, 9, px, PngKind::gray_alpha),
      testsupport::encodePng(13, 9, px, PngKind::gray, true),
      testsupport::encodeJpeg(13, 9, rgb),
      testsupport::encodeJpeg(13, 9, rgb, false, true),
      testsupport::encodeJpeg(13, 9, grey, true),
      testsupport::encodeWebp(13, 9, px),
      testsupport::encodeWebp(13, 9, px, false),
      testsupport::webpHeaderOnly(300, 200, 40),
  };
  // Every other format and variant, from the test writers and (where it runs) ffmpeg.
  for (auto& f : testsupport::formatFixtures(13, 9, true)) out.push_back(std::move(f.bytes));
  return out;
}

bool isPngBytes(const Bytes& b) { return b.size() >= 8 && b[0] == 0x89 && b[1] == 'P'; }

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  Bytes mutate(Bytes b, const std::vector<Bytes>& pool) {
    const std::size_t rounds = 1 + below(4);
    for (std::size_t r = 0; r < rounds; ++r) {
      switch (below(8)) {
        case 0:  // flip a bit
          if (!b.empty()) b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
          break;
        case 1: {  // an interesting byte
          static constexpr std::uint8_t kBytes[] = {0, 1, 0x7F, 0x80, 0xFF, 0x10, 0x40};
          if (!b.empty()) b[below(b.size())] = kBytes[below(std::size(kBytes))];
          break;
        }
        case 2: {  // an interesting 16- or 32-bit value, either byte order (sizes live here)
          static constexpr std::uint32_t kWords[] = {0,     1,     0xFFFFFFFF, 0x7FFFFFFF, 50000001, 65535,
                                                     16384, 10000, 5001,       0x80000000, 256,      7072};
          const std::uint32_t v = kWords[below(std::size(kWords))];
          const std::size_t width = below(2) ? 4 : 2;
          if (b.size() < width) break;
          const std::size_t at = below(b.size() - width + 1);
          const bool big = below(2);
          for (std::size_t i = 0; i < width; ++i) {
            const std::size_t sh = 8 * (big ? width - 1 - i : i);
            b[at + i] = static_cast<std::uint8_t>(v >> sh);
          }
          break;
        }
        case 3:  // cut the end
          if (!b.empty()) b.resize(below(b.size()));
          break;
        case 4: {  // remove a range
          if (b.size() < 2) break;
          const std::size_t at = below(b.size());
          const std::size_t n = 1 + below(std::min<std::size_t>(64, b.size() - at));
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
          break;
        }
        case 5: {  // repeat a range
          if (b.empty()) break;
          const std::size_t at = below(b.size());
          const std::size_t n = 1 + below(std::min<std::size_t>(64, b.size() - at));
          Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(below(b.size() + 1)), piece.begin(), piece.end());
          break;
        }
        case 6: {  // splice with another input
          const Bytes& o = pool[below(pool.size())];
          if (o.empty() || b.empty()) break;
          const std::size_t keep = below(b.size());
          const std::size_t from = below(o.size());
          b.resize(keep);
          b.insert(b.end(), o.begin() + static_cast<std::ptrdiff_t>(from), o.end());
          break;
        }
        default: {  // random bytes over a short range
          if (b.empty()) break;
          const std::size_t at = below(b.size());
          const std::size_t n = 1 + below(std::min<std::size_t>(16, b.size() - at));
          for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(rng_());
          break;
        }
      }
    }
    if (isPngBytes(b) && below(2) == 0) testsupport::fixPngCrcs(b);
    return b;
  }

 private:
  std::mt19937_64 rng_;
};

// The answer obeys the rules whatever the input was.
void check(const Bytes& in, std::size_t round) {
  runtime::ErrMsg e;
  auto r = runtime::RealEngine::decodeGuarded(in, e);
  if (r) {
    ASSERT_TRUE(media::png::checkDims(r->width, r->height)) << "round " << round;
    ASSERT_EQ(r->rgb.size(), r->width * r->height) << "round " << round;
    for (std::uint32_t w : r->rgb) ASSERT_EQ(w >> 24, 0u) << "round " << round;
    return;
  }
  ASSERT_EQ(r.error(), Err::Failed) << "round " << round;
  static const std::vector<std::string> kTexts = {"image: Unsupported", "image: InvalidData", "image: BadDimensions",
                                                  "image: OutOfMemory", "image: Truncated"};
  // A declared size refused for the picture's bytes says so after the name.
  const bool explained = e.msg.starts_with("image: BadDimensions (") && e.msg.ends_with(")");
  ASSERT_TRUE(explained || std::find(kTexts.begin(), kTexts.end(), e.msg) != kTexts.end())
      << "round " << round << ": " << e.msg;
}

TEST(ImageFuzz, GuardedDecodeHoldsItsRules) {
  const char* secs_env = std::getenv("ORV_FUZZ_SECONDS");
  const char* seed_env = std::getenv("ORV_FUZZ_SEED");
  const long seconds = secs_env ? std::atol(secs_env) : 0;
  const std::uint64_t seed = seed_env ? std::strtoull(seed_env, nullptr, 10)
                             : seconds > 0 ? static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())
                                           : 1;
  constexpr std::size_t kCiRounds = 20000;
  std::vector<Bytes> pool = seeds();
  const std::size_t n_seeds = pool.size();
  for (const Bytes& s : pool) check(s, 0);
  Mutator m(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::size_t round = 0, decoded = 0;
  for (;; ++round) {
    if (seconds > 0 ? std::chrono::steady_clock::now() >= end : round >= kCiRounds) break;
    Bytes in = m.mutate(pool[m.below(pool.size())], pool);
    check(in, round);
    if (::testing::Test::HasFatalFailure()) {
      std::fprintf(stderr, "seed %llu, round %zu, %zu bytes\n", static_cast<unsigned long long>(seed), round, in.size());
      return;
    }
    runtime::ErrMsg e;
    if (runtime::RealEngine::decodeGuarded(in, e) && in.size() < 4096) {
      ++decoded;
      if (pool.size() < n_seeds + 256) pool.push_back(std::move(in));
      else pool[n_seeds + m.below(256)] = std::move(in);
    }
  }
  std::fprintf(stderr, "image fuzz: seed %llu, %zu rounds, %zu decoded\n", static_cast<unsigned long long>(seed),
               round, decoded);
}

}  // namespace
