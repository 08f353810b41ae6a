// The process's own memory figures from /proc/self, for tests that bound what an
// operation may take.
//
//   testsupport::resetPeakRss();
//   ... the operation ...
//   const auto peak_kb = testsupport::procStatusKb("VmHWM");
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace testsupport {

// A "Key:" line of /proc/self/status in kB (VmRSS, VmHWM, VmSize); 0 when absent.
inline std::uint64_t procStatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::strtoull(line.c_str() + n + 1, nullptr, 10);
  }
  return 0;
}

// Resets the peak resident size (VmHWM) to the current one; false where the kernel cannot.
inline bool resetPeakRss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

}  // namespace testsupport
