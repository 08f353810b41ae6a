// The kernel tests again on emulated CPUs without AVX-512 (Haswell: tier 1) and without
// AVX2 (qemu64: tier 0). The emulator has no AVX-512, so any instruction that a tier
// does not allow ends the run with SIGILL instead of passing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct Outcome {
  int status;
  std::string out;
};

Outcome runCmd(const std::string& cmd) {
  Outcome r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

TEST(EmulatedCpus, KernelTestsPassWithoutAvx512AndWithoutAvx2) {
  const Outcome which = runCmd("command -v qemu-x86_64");
  if (which.status != 0 || which.out.empty()) GTEST_SKIP() << "qemu-x86_64 (Debian qemu-user) not installed";
  const std::string qemu = which.out.substr(0, which.out.find('\n'));
  // The cases made for one tier each run the portable tier's on qemu64 only: on Haswell
  // they would run the same code again, at a tenth of native speed.
  const struct {
    const char* name;
    const char* args;
  } cpus[] = {{"Haswell", " --gtest_filter='-Tiers/*/0:Tiers/*/Tier0'"}, {"qemu64", ""}};
  for (const auto& cpu : cpus)
    for (const char* bin : {"t_native_gemm_test", "t_native_attn_test", "t_core_kernels_test", "t_native_cpu_test",
                            "t_native_gemv_test", "t_native_ssm_test", "t_core_kernels_il_test"}) {
      const std::string path = ORV_BINARY_DIR "/tests/" + std::string(bin);
      const Outcome r = runCmd(qemu + " -cpu " + cpu.name + " " + path + cpu.args + " 2>&1");
      const bool ok = WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
      EXPECT_TRUE(ok) << cpu.name << " " << bin << " status " << r.status << "\n" << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
      EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << cpu.name << " " << bin;
    }
}

}  // namespace
