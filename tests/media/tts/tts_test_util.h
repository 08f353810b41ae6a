// Helpers of the speech-synthesis tests: eight pool workers, array comparisons against
// the f64 reference, and running a call on one thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <string>

#include "media/tts/array2d.h"
#include "par.h"
#include "support/tts_ref.h"

namespace tts_test {

// Eight pool workers whatever the machine, set before any pool starts.
struct EightThreads : ::testing::Environment {
  void SetUp() override {
    setenv("ORV_THREADS", "8", 1);
    par::testing::resetThreadCount();
  }
};
inline const auto* const kEightThreads = ::testing::AddGlobalTestEnvironment(new EightThreads);

inline std::pmr::memory_resource& heap() { return *std::pmr::new_delete_resource(); }

inline testsupport::tts_ref::Mat toMat(media::tts::RowList a) {
  testsupport::tts_ref::Mat m;
  for (const auto row : a) m.emplace_back(row.begin(), row.end());
  return m;
}

// Largest |y - r| against the largest |r| (plus a floor for all-zero references).
inline void expectClose(media::tts::RowList y, const testsupport::tts_ref::Mat& r, double rel, const std::string& what) {
  ASSERT_EQ(y.size(), r.size()) << what;
  double err = 0.0, big = 1e-3;
  for (std::size_t i = 0; i < r.size(); ++i) {
    ASSERT_EQ(y[i].size(), r[i].size()) << what << " row " << i;
    for (std::size_t t = 0; t < r[i].size(); ++t) {
      err = std::max(err, std::fabs(double(y[i][t]) - r[i][t]));
      big = std::max(big, std::fabs(r[i][t]));
    }
  }
  EXPECT_LE(err, rel * big) << what;
}

inline bool sameBits(media::tts::RowList a, media::tts::RowList b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].size() != b[i].size() || std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(float)) != 0)
      return false;
  return true;
}

// f() run as a loop nested in a pool chunk, where every loop runs inline: one thread.
template <class F>
auto onOneThread(F&& f) {
  std::optional<decltype(f())> r;
  par::run_coarse(2, [&](std::size_t s, std::size_t) {
    if (s == 0) r.emplace(f());
  });
  return std::move(*r);
}

}  // namespace tts_test
