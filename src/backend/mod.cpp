#include "backend/mod.h"

namespace backend::mod {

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

std::optional<bool> parseBool(std::string_view text) {
  std::string lower;
  for (char c : server::config::trimSpace(text)) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  if (lower == "true" || lower == "1") return true;
  if (lower == "false" || lower == "0") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> parseUsize(std::string_view text) {
  std::string_view t = server::config::trimSpace(text);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return server::config::parseUnsigned(t, UINT64_MAX);
}

Result<GpuConfig> GpuConfig::parse(std::span<const server::config::Value::MapEntry> members, std::string& message) {
  GpuConfig c;
  auto bad = [&](std::string text) -> Result<GpuConfig> {
    message = std::move(text);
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
      while (true) {
        std::size_t comma = rest.find(',');
        std::string_view item = server::config::trimSpace(rest.substr(0, comma));
        if (!item.empty() && item != "cuda" && item != "rocm") {
          return bad("gpu.vendor-priority: unknown vendor '" + std::string(item) + "' (allowed: cuda, rocm)");
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      c.vendor_priority = v;
    } else if (k == "offload") {
      if (v != "all") return bad("gpu.offload='" + v + "' unsupported (only 'all' in this release)");
      c.offload = v;
    } else if (k == "memory-reserve-mb" || k == "minimum-memory-mb") {
      auto n = parseUsize(v);
      if (!n) return bad("gpu." + k + "='" + v + "' is not a non-negative integer");
      (k == "memory-reserve-mb" ? c.memory_reserve_mb : c.minimum_memory_mb) = *n;
    } else if (k == "allow-startup-fallback" || k == "retry-on-failure") {
      auto b = parseBool(v);
      if (!b) return bad("gpu." + k + "='" + v + "' is not true/false");
      (k == "allow-startup-fallback" ? c.allow_startup_fallback : c.retry_on_failure) = *b;
    } else {
      return bad("unknown config key gpu." + k);
    }
  }
  return c;
}

}  // namespace backend::mod
