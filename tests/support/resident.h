// Which pages of a range the process has mapped in: for checks that a loader let go of
// the file pages a copy of its own replaced.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/quant.h"
#include "gguf.h"

namespace testsupport {

// Whole pages inside [p, p + bytes) present in the process's page table (bit 63 of each
// /proc/self/pagemap entry), or -1 when that cannot be read.
inline long residentPages(const void* p, std::size_t bytes) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page;
  const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(p) + bytes) / page;
  if (b <= a) return 0;
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<std::uint64_t> e(b - a);
  const auto want = static_cast<ssize_t>(e.size() * sizeof(std::uint64_t));
  const ssize_t got = ::pread(fd, e.data(), static_cast<std::size_t>(want), static_cast<off_t>(a * 8));
  ::close(fd);
  if (got != want) return -1;
  long n = 0;
  for (std::uint64_t x : e) n += static_cast<long>(x >> 63);
  return n;
}

// Reads one byte of every page of [p, p + bytes), so each is mapped in.
inline void touchPages(const void* p, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const volatile std::uint8_t* b = static_cast<const std::uint8_t*>(p);
  std::uint8_t sink = 0;
  for (std::size_t i = 0; i < bytes; i += page) sink = static_cast<std::uint8_t>(sink ^ b[i]);
  (void)sink;
}

// The bytes of an n x k tensor whose first row starts at `base` of the file's mapping.
struct FileRange {
  const std::uint8_t* p;
  std::size_t bytes;
};
inline FileRange tensorRange(const gguf::ModelFile& f, std::uint64_t base, gguf::GgmlType ty, std::size_t n,
                             std::size_t k) {
  return {f.mapping().data() + base, n * engine::quant::rowBytes(ty, k)};
}

}  // namespace testsupport
