// Tier detection and the AMX verdict from canned CPUID/XCR0 registers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "i8mm.h"
#include "i8mm_internal.h"
#include "kernels.h"
#include "support/kernels_ref.h"

namespace {

constexpr uint32_t bit(int b) { return 1u << b; }

// A tier-2 machine: AVX-512 F/DQ/BW/VNNI, AVX2, FMA, F16C, OSXSAVE, full XCR0.
OrvCpuRegs tier2Regs() {
  // Value-initialised, so the fields not set below are zero. l7_edx stays 0, which is why the AMX
  // test starts from a machine without the AMX-INT8 bit.
  OrvCpuRegs r{};
  r.max_leaf = 0xD;
  r.l1_ecx = bit(12) | bit(27) | bit(29);
  r.l7_ebx = bit(5) | bit(16) | bit(17) | bit(30);
  r.l7_ecx = bit(11);
  // Bits 0 to 2 and 5 to 7. The detection cases clear part of them: 0x67 drops bit 7, 0x7 drops
  // bits 5 to 7, and 0x3 also drops the AVX state in bit 2.
  r.xcr0 = 0xE7;
  return r;
}

struct TierCase {
  const char* what;
  OrvCpuRegs regs;
  int tier;
};

TEST(CpuTier, DetectionFollowsTheRegisterRules) {
  // Each case edits its own copy of the full tier-2 registers, so a feature removed in one case is
  // still present in the next.
  auto with = [](auto f) {
    OrvCpuRegs r = tier2Regs();
    f(r);
    return r;
  };
  // The F16C, FMA and AVX2 cases clear l7_ecx as well. Without VNNI tier 2 is already out of
  // reach, so the expected 0 shows that tier 1 needs the feature too.
  const TierCase cases[] = {
      {"all features", tier2Regs(), 2},
      {"no VNNI", with([](OrvCpuRegs& r) { r.l7_ecx = 0; }), 1},
      {"no AVX512DQ", with([](OrvCpuRegs& r) { r.l7_ebx &= ~bit(17); }), 1},
      {"no AVX512BW", with([](OrvCpuRegs& r) { r.l7_ebx &= ~bit(30); }), 1},
      {"ZMM state not enabled", with([](OrvCpuRegs& r) { r.xcr0 = 0x7; }), 1},
      {"upper ZMM registers not enabled", with([](OrvCpuRegs& r) { r.xcr0 = 0x67; }), 1},
      {"no OSXSAVE", with([](OrvCpuRegs& r) { r.l1_ecx &= ~bit(27); }), 0},
      {"no F16C", with([](OrvCpuRegs& r) { r.l1_ecx &= ~bit(29); r.l7_ecx = 0; }), 0},
      {"no FMA", with([](OrvCpuRegs& r) { r.l1_ecx &= ~bit(12); r.l7_ecx = 0; }), 0},
      {"no AVX2", with([](OrvCpuRegs& r) { r.l7_ebx = 0; r.l7_ecx = 0; }), 0},
      {"AVX state off", with([](OrvCpuRegs& r) { r.xcr0 = 0x3; }), 0},
      {"max leaf 6", with([](OrvCpuRegs& r) { r.max_leaf = 6; }), 0},
      {"max leaf 0", OrvCpuRegs{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(orv_tier_from_regs(&c.regs), c.tier) << c.what;
}

TEST(CpuTier, EnvironmentOnlyLowersByItsFirstCharacter) {
  struct Case {
    const char* env;
    int detected, want;
  };
  // The result is the smaller of the detected tier and the leading digit: "9" on 2 stays 2, "1" on
  // 0 stays 0, and "0x" gives 0. A first character that is no digit, as in " 1" or "-1", changes
  // nothing.
  const Case cases[] = {
      {"1", 2, 1}, {"2", 2, 2}, {"9", 2, 2}, {"0x", 2, 0}, {"1", 0, 0}, {"0", 1, 0},
      {nullptr, 2, 2}, {"", 2, 2}, {" 1", 2, 2}, {"1", 1, 1}, {"-1", 2, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(orv_tier_lowered(c.detected, c.env), c.want) << (c.env ? c.env : "(unset)") << " on " << c.detected;
}

// The exported queries with canned registers: cached once, lowered by the environment.
class CannedCpu : public ::testing::Test {
 protected:
  // The reset comes last, after the variables and canned hooks are gone, so that no later test
  // sees a tier derived from them.
  void TearDown() override {
    unsetenv("ORV_NATIVE_TIER");
    unsetenv("ORV_I8MM");
    unsetenv("ORVANDEL_NO_AMX");
    orv_test_set_cpu_regs(nullptr);
    orv_test_set_tile_ops(nullptr);
    kernels::resetTierForTests();
  }
  void use(const OrvCpuRegs& r) {
    orv_test_set_cpu_regs(&r);
    kernels::resetTierForTests();
  }
};

TEST_F(CannedCpu, NativeTierIsDetectedOnceAndLowered) {
  use(tier2Regs());
  setenv("ORV_NATIVE_TIER", "1", 1);
  // use() has already reset the tier, but before the variable was set; this second reset makes the
  // detection see it.
  kernels::resetTierForTests();
  EXPECT_EQ(orvandel_native_tier(), 1);
  setenv("ORV_NATIVE_TIER", "0", 1);
  EXPECT_EQ(orvandel_native_tier(), 1) << "read once per process";
  EXPECT_EQ(orvandel_i8mm_supported(), 1) << "no cache, no environment";
  // Unlike the i8mm query, this one follows the lowered tier: 1 at tier 1, and 0 below once the
  // tier is 0.
  EXPECT_EQ(orvandel_avx2_supported(), 1);
  kernels::resetTierForTests();
  EXPECT_EQ(orvandel_native_tier(), 0);
  EXPECT_EQ(orvandel_avx2_supported(), 0);

  OrvCpuRegs old = tier2Regs();
  old.l7_ebx = 0;
  old.l7_ecx = 0;
  // With "0" still set, the tier would be 0 whatever the registers say.
  unsetenv("ORV_NATIVE_TIER");
  use(old);
  EXPECT_EQ(orvandel_native_tier(), 0);
  EXPECT_EQ(orvandel_i8mm_supported(), 0);
}

TEST_F(CannedCpu, MainProgramTierHonoursOrvI8mm) {
  use(tier2Regs());
  struct Case {
    const char* v;
    int want;
  };
  // The whole value must be "0" or "false" in any letter case; "00" and "false " with its trailing
  // space leave the tier at 2.
  const Case cases[] = {{"0", 0}, {"FALSE", 0}, {"fAlSe", 0}, {"00", 2}, {"no", 2}, {"off", 2}, {"false ", 2}, {"", 2}};
  for (const auto& c : cases) {
    setenv("ORV_I8MM", c.v, 1);
    kernels::resetTierForTests();
    EXPECT_EQ(kernels::nativeTier(), c.want) << '"' << c.v << '"';
    EXPECT_EQ(orvandel_native_tier(), 2) << "the library keeps the hardware tier";
  }
}

TEST_F(CannedCpu, AmxNeedsTheCpuBitAndThePermission) {
  OrvCpuRegs r = tier2Regs();
  use(r);
  orv_test_set_tile_ops(kref::amxEmulatorOps());  // grants permission
  EXPECT_EQ(i8mm_amx_usable(), 0) << "no AMX-INT8 bit";

  r.l7_edx = bit(25);
  use(r);
  EXPECT_EQ(i8mm_amx_usable(), 1);
  // No reset follows the changes of this variable, so the answer has to track the environment on
  // every call.
  setenv("ORVANDEL_NO_AMX", "", 1);
  EXPECT_EQ(i8mm_amx_usable(), 0) << "set to the empty string still disables AMX";
  unsetenv("ORVANDEL_NO_AMX");
  EXPECT_EQ(i8mm_amx_usable(), 1);

  // The real permission request: this machine's kernel refuses the tile data state.
  orv_test_set_tile_ops(nullptr);
  // The canned registers still carry the AMX bit, so only the permission can make the answer 0. On
  // a CPU with AMX the kernel may grant it, hence the skip.
  kernels::resetTierForTests();
  OrvCpuRegs hw;
  orv_cpu_regs_hw(&hw);
  if ((hw.l7_edx >> 25) & 1) GTEST_SKIP() << "this CPU has AMX";
  EXPECT_EQ(i8mm_amx_usable(), 0);
}

TEST(CpuTierHw, AgreesWithTheCompilersFeatureProbe) {
  OrvCpuRegs r;
  orv_cpu_regs_hw(&r);
  __builtin_cpu_init();
  const bool t2 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                  __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
  const bool t1 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  // Tier 2 is asked first because a CPU with AVX-512 normally passes the tier-1 probe as well.
  EXPECT_EQ(orv_tier_from_regs(&r), t2 ? 2 : t1 ? 1 : 0);
}

}  // namespace
