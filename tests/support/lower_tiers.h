// Runs a check again on every native kernel tier below the one this CPU has: for each of
// "0" (portable) and "1" (AVX2) under the detected tier, ORV_NATIVE_TIER is set to it for
// the call and the cached tiers are forgotten; afterwards the detected tier is back.
#pragma once

#include "kernels.h"
#include "support/env_set.h"

namespace testsupport {

template <class F>
void forEachLowerTier(F&& f) {
  kernels::resetTierForTests();
  const int detected = kernels::nativeTier();
  for (const char* tier : {"0", "1"}) {
    if (tier[0] - '0' >= detected) continue;
    EnvSet env("ORV_NATIVE_TIER", tier);
    kernels::resetTierForTests();
    f(tier);
  }
  kernels::resetTierForTests();
}

}  // namespace testsupport
