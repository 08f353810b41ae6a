// withCount<K>(k, f): f(std::integral_constant<int, k>{}) for a run-time k in 1 .. K, so
// that a kernel's counts (queries, vectors, blocks) become constants and its sums stay in
// registers. Internal linkage: each unit that includes it keeps its own copy.
#pragma once

#include <type_traits>

namespace {

template <int K, class F>
__attribute__((always_inline)) inline void withCount(int k, F&& f) {
  if constexpr (K >= 1) {
    if (k == K) return f(std::integral_constant<int, K>{});
    withCount<K - 1>(k, f);
  }
}

}  // namespace
