// Compute backend names and the start-up backend decision record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "err.h"
#include "server/config.h"

namespace backend::mod {

// The backend the configuration asks for (key "backend").
enum class Requested : std::uint8_t { cpu = 0, auto_ = 1, cuda = 2, rocm = 3, metal = 4 };
// The backend that serves.
enum class BackendKind : std::uint8_t { cpu = 0, cuda = 1, rocm = 2, metal = 3 };

// Exactly "cpu", "auto", "cuda", "rocm" or "metal" (case-sensitive); none otherwise.
std::optional<Requested> Requested_parse(std::string_view text);
std::string_view Requested_str(Requested r);
std::string_view BackendKind_str(BackendKind k);

// Text trimmed of ASCII whitespace: "true" or "1" is true, "false" or "0" is false (the
// words in any letter case); anything else is none.
std::optional<bool> parseBool(std::string_view text);
// Text trimmed of ASCII whitespace, read as an unsigned decimal 64-bit number; else none.
std::optional<std::uint64_t> parseUsize(std::string_view text);

// The settings of the configuration group "gpu".
struct GpuConfig {
  std::string device = "auto";
  std::string vendor_priority = "cuda,rocm";
  std::string offload = "all";
  std::string adapter_path;
  std::uint64_t memory_reserve_mb = 1024;
  std::uint64_t minimum_memory_mb = 0;
  bool allow_startup_fallback = true;
  bool retry_on_failure = false;

  // The defaults overridden by the group's members in order. The first bad member fails
  // with InvalidGpuConfig and its message in `message`.
  static Result<GpuConfig> parse(std::span<const server::config::Value::MapEntry> members, std::string& message);
};

// A GPU device found by an add-on's probe.
struct Device {
  std::string vendor;
  std::string name;
  std::string uuid;
  std::uint64_t memory_total_mb = 0;
  std::uint64_t memory_free_mb = 0;
  std::string backend;
  std::string adapter_path;
};

// The start-up decision between the CPU and a GPU add-on.
struct Selection {
  std::optional<std::string> fallback_reason;
  std::optional<Device> device;
  Requested requested = Requested::cpu;
  BackendKind selected = BackendKind::cpu;
  bool accelerated = false;
};

}  // namespace backend::mod
