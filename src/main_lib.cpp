#include <limits>

#include "main.h"

namespace main_ {

using server::config::Prop;

CommandLine parseCommandLine(const std::vector<std::string_view>& args) {
  CommandLine cl;
  constexpr std::string_view kPrefix = "orvandel.config.";
  for (std::string_view a : args) {
    if (a.starts_with("-D")) {
      std::string_view kv = a.substr(2);
      std::size_t eq = kv.find('=');
      std::string_view key = kv.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1);
      if (key.starts_with(kPrefix)) {
        cl.overrides.push_back(Prop{std::string(key.substr(kPrefix.size())), std::string(value)});
      } else {
        cl.system_props.push_back(Prop{std::string(key), std::string(value)});
      }
    } else if (a == "--allow-stub") {
      cl.allow_stub = true;
    } else {
      cl.config_path = std::string(a);
    }
  }
  return cl;
}

std::size_t pint(const server::config::ProviderConfig& entries, std::string_view key, std::size_t def) {
  auto s = entries.getStr(key);
  if (!s) return def;
  auto v = server::config::parseUnsigned(server::config::trimSpace(*s), std::numeric_limits<std::size_t>::max());
  return v ? static_cast<std::size_t>(*v) : def;
}

bool propIs(const std::vector<Prop>& props, std::string_view key, std::string_view value) {
  for (const auto& p : props)
    if (p.key == key && p.value == value) return true;
  return false;
}

bool useBatcher(const server::config::ProviderConfig& entries) {
  const auto* v = entries.get("tuning");
  if (v == nullptr || !v->isMap()) return true;
  for (const auto& m : v->map)
    if (m.key == "batch" && m.value == "false") return false;
  return true;
}

}  // namespace main_
