// The kernels' OpenMP runtime must honour KMP_BLOCKTIME set by start-up, so teams sleep
// between calls instead of spinning against the thread pools. That is LLVM's libomp.
#include <gtest/gtest.h>
#include <link.h>
#include <omp.h>

#include <cstdlib>
#include <string>

extern "C" int kmp_get_blocktime(void) __attribute__((weak));

namespace {

int findLib(struct dl_phdr_info* info, size_t, void* data) {
  auto* names = static_cast<std::string*>(data);
  if (info->dlpi_name != nullptr) names->append(info->dlpi_name).append("\n");
  return 0;
}

TEST(OpenMpRuntime, IsLibompAndHonoursBlocktimeSetBeforeTheFirstTeam) {
  setenv("KMP_BLOCKTIME", "0", 1);  // what start-up does, before any kernel runs
  int threads = 0;
#pragma omp parallel
  {
#pragma omp single
    threads = omp_get_num_threads();
  }
  EXPECT_GE(threads, 1);
  std::string libs;
  dl_iterate_phdr(findLib, &libs);
  EXPECT_NE(libs.find("libomp"), std::string::npos) << libs;
  EXPECT_EQ(libs.find("libgomp"), std::string::npos) << libs;
  ASSERT_NE(kmp_get_blocktime, nullptr);
  EXPECT_EQ(kmp_get_blocktime(), 0);
}

}  // namespace
