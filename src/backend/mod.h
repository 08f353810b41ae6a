// Compute backend names and the start-up backend decision record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace backend::mod {

// The backend the configuration asks for (key "backend").
enum class Requested : std::uint8_t { cpu = 0, auto_ = 1, cuda = 2, rocm = 3, metal = 4 };
// The backend that serves.
enum class BackendKind : std::uint8_t { cpu = 0, cuda = 1, rocm = 2, metal = 3 };

// Exactly "cpu", "auto", "cuda", "rocm" or "metal" (case-sensitive); none otherwise.
std::optional<Requested> Requested_parse(std::string_view text);
std::string_view Requested_str(Requested r);
std::string_view BackendKind_str(BackendKind k);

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
