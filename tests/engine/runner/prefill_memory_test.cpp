// ctest-labels: asan;release
// Memory of the block prefill under the server's allocator settings (every allocation
// of 128 KiB or more mapped afresh, and unmapped when freed): a block keeps the buffers
// of its products from layer to layer and the next block of the prompt takes them
// again, so a prompt of three blocks faults in about the pages of one; and the results
// stay those of a prompt fed in other blocks, whose buffers came fresh.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstring>
#include <vector>

#include "engine/runner/runner.h"
#include "kernels.h"
#include "support/model_gen.h"
#include "support/tmpdir.h"

namespace {

using engine::runner::KvKind;

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCountsFaults = false;  // the sanitizer's allocator takes no such settings
#else
constexpr bool kCountsFaults = true;
#endif

TEST(PrefillMemory, BlocksTakeTheBuffersOfTheBlocksBefore) {
  if (kernels::nativeTier() == 0) GTEST_SKIP() << "no native kernels";
  if (kCountsFaults) {
    ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 128 * 1024), 1);
    ASSERT_EQ(mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024), 1);
  }
  auto r = testsupport::ModelRecipe::tiny("qwen35");
  r.pattern = "LALA";
  r.layers = 4;
  r.seed = 77;
  testsupport::TmpDir dir;
  auto lm = testsupport::writeAndLoad(testsupport::generateModel(r), dir.file("m.gguf"));
  ASSERT_TRUE(lm.has_value());
  const auto& m = *lm->model;
  // Blocks of 512 rows: their products' outputs are a megabyte and more each.
  constexpr std::size_t kBlock = 512, kTotal = 3 * kBlock;
  const auto ids = testsupport::promptIds(kTotal);
  std::vector<float> want(m.vocab), got(m.vocab);

  // The kernels' own staging and the states' pages first, then one block and three.
  auto warm = m.state(kTotal, KvKind::fp16);
  auto one = m.state(kTotal, KvKind::fp16);
  auto three = m.state(kTotal, KvKind::fp16);
  ASSERT_TRUE(warm && one && three);
  m.prefillHybridBatch(ids, 0, kTotal, *warm, want.data());
  const long f0 = minorFaults();
  m.prefillHybridBatch(ids, 0, kBlock, *one, got.data());
  const long f1 = minorFaults();
  m.prefillHybridBatch(ids, 0, kTotal, *three, got.data());
  const long f3 = minorFaults();
  if (kCountsFaults) {
    // Without the kept buffers every layer of every block faulted its buffers in again:
    // three blocks cost three times one. With them the later blocks fault in only their
    // cache rows and what a pool thread touches for the first time: about 1.6 times one
    // on a loaded machine, so the bound sits at twice.
    EXPECT_LT(f3 - f1, (f1 - f0) * 2) << "one block " << (f1 - f0) << " faults, three blocks " << (f3 - f1);
  }
  EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);

  // Cut where no block of the whole prompt ends: every block's buffers, kept or fresh,
  // are written whole before they are read.
  auto cut = m.state(kTotal, KvKind::fp16);
  ASSERT_TRUE(cut);
  m.prefillHybridBatch(ids, 0, 700, *cut, got.data());
  m.prefillHybridBatch(ids, 700, kTotal, *cut, got.data());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
}

}  // namespace
