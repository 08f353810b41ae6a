/*
 * Reads environment variables and keeps the counter by which env::Cached tells a stale value.
 */
#include "env.h"

#include <cstdlib>

namespace env {

namespace {
// A Cached starts at generation 0, so its first get() always computes.
std::atomic<std::uint64_t> g_generation{1};
}

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool isSet(const char* name) { return std::getenv(name) != nullptr; }

std::uint64_t generation() noexcept { return g_generation.load(std::memory_order_acquire); }

void resetForTests() noexcept { g_generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace env
