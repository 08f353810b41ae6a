// The server's properties configuration: file syntax, command-line overrides, key
// grouping and the derived defaults. Loaded once at start-up, read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"

namespace server::config {

// One key/value pair: a parsed file line, a configuration override or a system property.
struct Prop {
  std::string key;
  std::string value;
  bool operator==(const Prop&) const = default;
};

// A configuration value: a text, or a group of sub-entries ("gpu.device" → group "gpu").
struct Value {
  struct MapEntry {
    std::string key;
    std::string value;
    bool operator==(const MapEntry&) const = default;
  };
  enum class Kind { str, map };

  Kind kind = Kind::str;
  std::string str;
  std::vector<MapEntry> map;

  static Value text(std::string s) { return Value{Kind::str, std::move(s), {}}; }
  bool isStr() const { return kind == Kind::str; }
  bool isMap() const { return kind == Kind::map; }
};

class ProviderConfig {
 public:
  struct Entry {
    std::string key;
    Value value;
  };

  std::vector<Entry> entries;

  const Value* get(std::string_view key) const;
  bool containsKey(std::string_view key) const { return get(key) != nullptr; }
  // The entry's text; none when absent or when the key names a group.
  std::optional<std::string_view> getStr(std::string_view key) const;
  // Replaces the value of the entry with an equal key (keeping its position) or appends.
  void insert(std::string_view key, Value value);
  // Adds group.sub = text: into the group's map when the group exists as a map,
  // otherwise the group (replacing a text entry of that name) with this one member.
  void insertNested(std::string_view group, std::string_view sub, std::string_view text);
};

struct ServerConfig {
  ProviderConfig provider;
  // Listening address. Loopback unless the configuration asks for another address.
  std::string host = "127.0.0.1";
  std::optional<std::string> api_key;
  std::optional<std::string> ssl_cert;
  std::optional<std::string> ssl_key;
  std::optional<std::string> ssl_keystore;
  std::optional<std::string> ssl_keystore_password;
  std::uint16_t port = 8081;
  // Whether "server.host" was given explicitly (start-up warns when it opens the
  // server beyond loopback without an API key).
  bool host_configured = false;

  // Reads the file (missing or unreadable: empty) and applies the overrides.
  // Errors: InvalidPort.
  static Result<ServerConfig> load(std::string_view path, const std::vector<Prop>& overrides);
  // The same on text already read (the file's raw bytes).
  static Result<ServerConfig> fromText(std::string_view raw, const std::vector<Prop>& overrides);

  bool tlsConfigured() const { return ssl_cert.has_value() && ssl_key.has_value(); }
};

// Bytes 0x80..0xFF taken as ISO-8859-1 and re-encoded as UTF-8; ASCII unchanged.
std::string latin1ToUtf8(std::string_view raw);
// The file's logical lines split into unescaped key/value pairs, duplicates resolved
// (last value wins, first position kept).
std::vector<Prop> parsePropertiesList(std::string_view text);
// Splits one logical line into its (still escaped) key and value.
Prop splitKeyValue(std::string_view line);
// \t \n \r \f, \uXXXX and backslash-anything; a lone trailing backslash is dropped.
std::string unescape(std::string_view text);

// Decimal unsigned parse as used by every integer key: optional '+', single
// underscores between digits; nullopt on anything else or on overflow of `max`.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max);
// Trims the six ASCII whitespace characters (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace server::config
