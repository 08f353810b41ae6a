// The host facts the engine reads (memory, clocks, CPUs), with a seam for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace runtime {

// Test seams: the host facts the engine reads. Defaults read the real host.
struct HostHooks {
  // MemAvailable of /proc/meminfo in MiB, none when unreadable (the runner's reading).
  std::function<std::optional<std::size_t>()> available_mem_mb;
  // Total RAM in bytes (sysinfo), none when unreadable.
  std::function<std::optional<std::uint64_t>()> total_ram_bytes;
  std::function<std::int64_t()> mono_ns;  // monotonic clock, ns
  std::function<std::int64_t()> wall_s;   // wall clock, seconds since the epoch
};
HostHooks defaultHostHooks();

// Host facts read directly. Total RAM in bytes (sysinfo), none when unreadable or 0.
std::optional<std::uint64_t> totalRamBytes();
// Total RAM in MiB (bytes / 2^20), none when unreadable or 0.
std::optional<std::uint64_t> totalMemMb();
// Logical CPUs of this host (1 when the count cannot be read).
std::size_t logicalCpus();

}  // namespace runtime
