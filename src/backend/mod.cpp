/*
 * Reads the gpu.* settings and decides which backend the server runs on. select starts the search:
 * probeGpu goes through the candidate paths and tryAdapterAt opens, probes and closes the add-on
 * at each until one yields a usable device. One reason string is passed down through these calls,
 * and select turns it into a fallback note for auto or an error for a named backend. Parsing
 * reports its failures through a message string in the same way.
 */
#include "backend/mod.h"

#include <sys/stat.h>

#include <new>

#include "backend/addon_file.h"
#include "backend/gpu_loader.h"

namespace backend::mod {

namespace {

// `out` = the formatted text, or its fixed stand-in when memory ran out on the way.
template <class F>
void setReason(std::string& out, std::string_view fixed, F format) {
  // The caller passes a function rather than a finished string so that the concatenation itself
  // runs inside this try.
  try {
    out = format();
  } catch (const std::bad_alloc&) {
    out = fixed;
  }
}

}  // namespace

std::optional<Requested> Requested_parse(std::string_view text) {
  if (text == "cpu") return Requested::cpu;
  if (text == "auto") return Requested::auto_;
  if (text == "cuda") return Requested::cuda;
  if (text == "rocm") return Requested::rocm;
  if (text == "metal") return Requested::metal;
  return std::nullopt;
}

std::string_view Requested_str(Requested r) {
  switch (r) {
    case Requested::cpu: return "cpu";
    case Requested::auto_: return "auto";
    case Requested::cuda: return "cuda";
    case Requested::rocm: return "rocm";
    case Requested::metal: return "metal";
  }
  // Reached only if r holds a value outside the enumerators.
  return "cpu";
}

std::string_view BackendKind_str(BackendKind k) {
  switch (k) {
    case BackendKind::cpu: return "cpu";
    case BackendKind::cuda: return "cuda";
    case BackendKind::rocm: return "rocm";
    case BackendKind::metal: return "metal";
  }
  return "cpu";
}

// "cpu" is not accepted here, so an add-on that reports it is turned down in tryAdapterAt as an
// unknown kind.
std::optional<BackendKind> BackendKind_fromAdapterStr(std::string_view text) {
  if (text == "cuda") return BackendKind::cuda;
  if (text == "rocm") return BackendKind::rocm;
  if (text == "metal") return BackendKind::metal;
  return std::nullopt;
}

std::optional<bool> parseBool(std::string_view text) {
  std::string_view t = server::config::trimSpace(text);
  if (t == "true" || t == "1") return true;
  if (t == "false" || t == "0") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> parseUsize(std::string_view text) {
  std::string_view t = server::config::trimSpace(text);
  // Signs, inner spaces and an empty text are refused here, so "-1" and "1 024" give nothing while
  // " 1024 " passes after trimming.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return server::config::parseUnsigned(t, UINT64_MAX);
}

// Stops at the first bad entry, with the message set. When a key occurs twice, the later value
// replaces the earlier one.
Result<GpuConfig> GpuConfig::parse(std::span<const server::config::Value::MapEntry> members, std::string& message) {
  GpuConfig c;
  std::string_view fixed;
  // Reads `fixed` by reference, so each branch must set it before calling this.
  auto bad = [&](auto format) -> Result<GpuConfig> {
    setReason(message, fixed, format);
    return fail(Err::InvalidGpuConfig);
  };
  for (const auto& m : members) {
    const std::string& k = m.key;
    const std::string& v = m.value;
    if (k == "device") {
      c.device = v;
    } else if (k == "adapter-path") {
      c.adapter_path = v;
    } else if (k == "vendor-priority") {
      std::string_view rest = v;
      // For "cuda, rocm" the first pass checks "cuda" and leaves " rocm"; the second finds no
      // comma, checks "rocm" and ends. Empty items are skipped, so "cuda," passes. The value is
      // stored as written, spaces included.
      while (true) {
        std::size_t comma = rest.find(',');
        std::string_view item = server::config::trimSpace(rest.substr(0, comma));
        if (!item.empty() && item != "cuda" && item != "rocm") {
          fixed = "gpu.vendor-priority invalid";
          return bad([&] { return "gpu.vendor-priority: unknown vendor '" + std::string(item) + "' (allowed: cuda, rocm)"; });
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      c.vendor_priority = v;
    } else if (k == "offload") {
      if (v != "all") {
        fixed = "gpu.offload invalid";
        return bad([&] { return "gpu.offload='" + v + "' unsupported (only 'all' in this release)"; });
      }
      c.offload = v;
    } else if (k == "memory-reserve-mb" || k == "minimum-memory-mb") {
      // Both integer keys share this branch, and the conditional below picks the field to assign.
      auto n = parseUsize(v);
      if (!n) return fail(badInt(k, v, message));
      (k == "memory-reserve-mb" ? c.memory_reserve_mb : c.minimum_memory_mb) = *n;
    } else if (k == "allow-startup-fallback" || k == "retry-on-failure") {
      auto b = parseBool(v);
      if (!b) return fail(badBool(k, v, message));
      (k == "allow-startup-fallback" ? c.allow_startup_fallback : c.retry_on_failure) = *b;
    } else {
      fixed = "unknown gpu.* key";
      return bad([&] { return "unknown config key gpu." + k; });
    }
  }
  return c;
}

Err GpuConfig::badInt(std::string_view key, std::string_view value, std::string& message) {
  setReason(message, "gpu.* not an integer",
            [&] { return "gpu." + std::string(key) + "='" + std::string(value) + "' is not a non-negative integer"; });
  return Err::InvalidGpuConfig;
}

Err GpuConfig::badBool(std::string_view key, std::string_view value, std::string& message) {
  setReason(message, "gpu.* not a bool",
            [&] { return "gpu." + std::string(key) + "='" + std::string(value) + "' is not true/false"; });
  return Err::InvalidGpuConfig;
}

// ---------------------------------------------------------------------------
// Search and selection
// ---------------------------------------------------------------------------

namespace {

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// On failure `reason` is replaced only if there was something at the path to complain about, so a
// search over several paths ends with the reason of the last add-on that was present but unusable.
std::optional<Device> tryAdapterAt(std::string_view path, std::string& reason) {
  const std::string p(path);
  auto opened = gpu_loader::open(path);
  if (!opened) {
    switch (opened.error()) {
      case Err::SymbolMissing:
        setReason(reason, "adapter missing ABI symbol", [&] { return "adapter " + p + ": missing ABI symbol"; });
        break;
      case Err::AbiMismatch:
        setReason(reason, "adapter ABI mismatch", [&] {
          return "adapter " + p + ": ABI version mismatch (want " + std::to_string(gpu_loader::ABI_VERSION) + ")";
        });
        break;
      default:
        // A path with nothing behind it leaves the reason as it was.
        if (fileExists(p)) {
          // This refers to the thread's own string, which the next openLibrary call clears, so the
          // text is copied into the reason right away.
          const std::string& last = addon_file::lastError();
          setReason(reason, "adapter failed to load", [&] {
            return p + " exists but failed to load: " + (last.empty() ? std::string("unknown dlopen error") : last);
          });
        }
        break;
    }
    return std::nullopt;
  }
  gpu_loader::Adapter adapter = *opened;
  gpu_loader::Probe probe = gpu_loader::probeDevice(adapter);
  // The probe holds its own copies of the texts, so they outlive the library.
  adapter.close();  // probing never keeps an add-on loaded
  if (!probe.ok) {
    setReason(reason, "no usable device", [&] { return "adapter " + p + ": no usable device (" + probe.err + ")"; });
    return std::nullopt;
  }
  // select dereferences the parsed kind without a test and relies on this refusal.
  if (!BackendKind_fromAdapterStr(probe.backend)) {
    setReason(reason, "unknown adapter backend kind",
              [&] { return "adapter " + p + ": unknown backend kind '" + probe.backend + "'"; });
    return std::nullopt;
  }
  Device d;
  d.vendor = std::move(probe.vendor);
  d.name = std::move(probe.name);
  d.uuid = std::move(probe.uuid);
  d.memory_total_mb = probe.memory_total_mb;
  d.memory_free_mb = probe.memory_free_mb;
  d.backend = std::move(probe.backend);
  d.adapter_path = p;
  return d;
}

std::optional<Device> probeGpu(const GpuConfig& cfg, const SearchDirs& dirs, std::string& reason) {
  // Set before the search, so it remains when nothing is found at the paths tried.
  reason = kNoAdapterReason;
  // A configured path is the sole candidate; if it fails, the default directories are not
  // searched.
  if (!cfg.adapter_path.empty()) return tryAdapterAt(cfg.adapter_path, reason);
  std::vector<std::string_view> order;
  // The executable's directory, when known, comes before the system one, and the first usable
  // device ends the search.
  if (dirs.exe_dir) order.push_back(*dirs.exe_dir);
  order.push_back(dirs.system_dir);
  for (std::string_view dir : order) {
    for (std::string_view name : default_adapter_names) {
      std::string path = std::string(dir) + "/" + std::string(name);
      if (auto d = tryAdapterAt(path, reason)) return d;
    }
  }
  return std::nullopt;
}

std::expected<Selection, std::string> select(Requested requested, const GpuConfig& cfg, const SearchDirs& dirs) {
  Selection s;
  s.requested = requested;
  // A request for cpu returns before the search, so no add-on code is run for it.
  if (requested == Requested::cpu) return s;
  std::string reason;
  std::optional<Device> device = probeGpu(cfg, dirs, reason);
  if (requested == Requested::auto_) {
    if (device) {
      // The kind has to be read before the device is moved into the selection below.
      s.selected = *BackendKind_fromAdapterStr(device->backend);
      s.accelerated = true;
      s.device = std::move(device);
    } else {
      // With auto a failed search is no error; the selection keeps its default backend and carries
      // the reason.
      s.fallback_reason = std::move(reason);
    }
    return s;
  }
  const std::string want(Requested_str(requested));
  std::string message;
  if (!device) {
    setReason(message, "gpu backend unavailable", [&] {
      return "backend=" + want + " requested but no usable GPU adapter: " + reason + ". Use backend=cpu or backend=auto.";
    });
    return std::unexpected(std::move(message));
  }
  // The search is not told which kind is wanted, so the match is checked here: asking for cuda and
  // finding a rocm add-on is an error, not a fallback.
  if (device->backend != want) {
    setReason(message, "adapter backend mismatch",
              [&] { return "backend=" + want + " requested but the adapter provides '" + device->backend + "'"; });
    return std::unexpected(std::move(message));
  }
  s.selected = *BackendKind_fromAdapterStr(device->backend);
  s.accelerated = true;
  s.device = std::move(device);
  return s;
}

}  // namespace backend::mod
