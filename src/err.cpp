/*
 * Turns error values into their names and writes diagnostics to standard error. stderrPrintf
 * formats first and hands the finished text to stderrWrite, so the lock is held only while
 * writing; panic takes the same lock if it is free, then aborts.
 */
#include "err.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

std::string_view errName(Err e) noexcept {
  switch (e) {
#define ORV_ERR_NAME(name) \
  case Err::name:          \
    return #name;
    ORV_ERR_LIST(ORV_ERR_NAME)
#undef ORV_ERR_NAME
  }
  // Reached only by a value outside the enum, such as one cast from an integer.
  return "Unknown";
}

namespace {

std::mutex& stderrMutex() noexcept {
  static std::mutex mu;
  return mu;
}

void writeLocked(std::string_view text) noexcept {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void stderrWrite(std::string_view text) noexcept {
  std::lock_guard<std::mutex> lock(stderrMutex());
  writeLocked(text);
}

void stderrPrintf(const char* fmt, ...) noexcept {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The first vsnprintf uses up ap, so the second, larger pass needs its own copy.
  va_copy(again, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  // n leaves out the NUL: 511 characters fit in small, 512 do not.
  if (static_cast<std::size_t>(n) < sizeof small) {
    va_end(again);
    stderrWrite(std::string_view(small, static_cast<std::size_t>(n)));
    return;
  }
  try {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, again);
    big.pop_back();
    stderrWrite(big);
  } catch (...) {
    // Out of memory for a diagnostic line: what fits is written.
    stderrWrite(std::string_view(small, sizeof small - 1));
  }
  va_end(again);
}

void panic(std::string_view msg) noexcept {
  // The lock is taken when it is free; a panic never waits on a line being written.
  std::unique_lock<std::mutex> lock(stderrMutex(), std::try_to_lock);
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}
