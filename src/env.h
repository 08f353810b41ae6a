// Environment switches. Each switch is read once and cached; tests that change the
// environment call env::resetForTests() so every cached switch reads it again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace env {

// The variable's value, or nullopt when it is not set.
std::optional<std::string> get(const char* name);

// True when the variable is set (to anything, the empty string included).
bool isSet(const char* name);

// Equal ignoring ASCII letter case; b is lower case. Switch values are compared with it.
inline bool asciiIeq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Current cache generation; starts at 1 and grows with every resetForTests().
std::uint64_t generation() noexcept;
void resetForTests() noexcept;

// A value computed from the environment once per cache generation.
//   static env::Cached<int> threads{[] { return parseThreads(env::get("ORV_THREADS")); }};
//   int n = threads.get();
template <class T>
class Cached {
 public:
  using Fn = T (*)();
  constexpr explicit Cached(Fn fn) : fn_(fn) {}
  T get() {
    std::uint64_t g = generation();
    if (gen_.load(std::memory_order_acquire) == g) return value_;
    std::lock_guard<std::mutex> lock(mu_);
    if (gen_.load(std::memory_order_relaxed) != g) {
      value_ = fn_();
      gen_.store(g, std::memory_order_release);
    }
    return value_;
  }

 private:
  Fn fn_;
  std::atomic<std::uint64_t> gen_{0};
  std::mutex mu_;
  T value_{};
};

}  // namespace env
