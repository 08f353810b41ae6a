// The library side of the program entry: command-line splitting and the small
// configuration lookups start-up uses. (The namespace is main_ because a namespace
// may not share the name of the entry function.)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/config.h"

namespace main_ {

struct CommandLine {
  std::vector<server::config::Prop> overrides;   // "-Dorvandel.config.K=V", prefix removed
  std::vector<server::config::Prop> system_props;  // every other "-DK=V"
  bool allow_stub = false;                          // "--allow-stub"
  std::string config_path = "conf/server.properties";
};

CommandLine parseCommandLine(const std::vector<std::string_view>& args);

// The key's unsigned integer value, or the default when absent or unparsable.
std::size_t pint(const server::config::ProviderConfig& entries, std::string_view key, std::size_t def);
// True when some system property has exactly this key and this value.
bool propIs(const std::vector<server::config::Prop>& props, std::string_view key, std::string_view value);
// False only when the group "tuning" holds "batch" = "false" exactly.
bool useBatcher(const server::config::ProviderConfig& entries);

}  // namespace main_
