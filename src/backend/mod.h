// The compute backend: the requested backend and the gpu.* settings, the search for a
// GPU add-on library and its device probe, and the start-up decision between the CPU and
// the add-on. Probing never keeps an add-on loaded; the engine opens the chosen library
// again to serve requests.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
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
// An add-on's backend text "cuda", "rocm" or "metal" (exact); other texts have no kind.
std::optional<BackendKind> BackendKind_fromAdapterStr(std::string_view text);

// Text trimmed of ASCII whitespace: "true" or "1" is true, "false" or "0" is false
// (case-sensitive); anything else is none.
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
  // The messages of a bad number and a bad switch; both return InvalidGpuConfig.
  static Err badInt(std::string_view key, std::string_view value, std::string& message);
  static Err badBool(std::string_view key, std::string_view value, std::string& message);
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

// Library names tried in each search directory, in order.
inline constexpr std::array<std::string_view, 4> default_adapter_names = {
    "liborvandel_llamacpp.so", "liborvandel_llamacpp.dylib", "liborvandel_cuda.so", "liborvandel_rocm.so"};
inline constexpr std::string_view kSystemAdapterDir = "/opt/orvandel/lib";
inline constexpr std::string_view kNoAdapterReason = "no GPU adapter library found (CPU-only install)";

// Where the search looks when no gpu.adapter-path is set: the running executable's
// directory (when known), then the system directory. Tests point both elsewhere.
struct SearchDirs {
  std::optional<std::string> exe_dir;
  std::string system_dir = std::string(kSystemAdapterDir);
};

// Opens the add-on at `path`, probes it and closes it again. The device when the probe
// found one of a known kind; otherwise none, with `reason` explaining why (a missing
// file leaves `reason` as it was).
std::optional<Device> tryAdapterAt(std::string_view path, std::string& reason);

// The configured adapter-path alone, or else every default name in the search
// directories in order; the first device found wins. `reason` starts as
// kNoAdapterReason and ends with the last explanation.
std::optional<Device> probeGpu(const GpuConfig& cfg, const SearchDirs& dirs, std::string& reason);

// The start-up decision. cpu: no probe. auto: the probed device, or the CPU with the
// probe's reason. cuda/rocm/metal: a device of exactly that kind, else the message that
// stops start-up.
std::expected<Selection, std::string> select(Requested requested, const GpuConfig& cfg, const SearchDirs& dirs);

}  // namespace backend::mod
