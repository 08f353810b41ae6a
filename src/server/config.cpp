/*
 * Turns the bytes of a properties file plus a list of overrides into a ServerConfig. The text is
 * re-encoded as UTF-8, cut into logical lines, split into key and value, and only then unescaped;
 * overrides replace file entries by key before any value is interpreted. Recognised server keys
 * fill typed fields, and the other keys go to the ordered provider entries, grouped by the text
 * before their first dot. Defaults that depend on other entries come last, when the final values
 * are known. A bad port is the one failure raised here.
 */
#include "server/config.h"

#include "fsx.h"
#include "utf8.h"

namespace server::config {

namespace {

// Written out rather than using std::isspace, whose answer depends on the locale and which is
// undefined for negative char values.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimLeft(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return s.substr(i);
}

// The count's parity decides continuation: in "a\\" the two backslashes are one escaped backslash
// and the line ends, while an odd count leaves one that joins the next line.
std::size_t trailingBackslashes(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  return n;
}

// Replace-or-append on an ordered list of pairs.
void upsert(std::vector<Prop>& list, std::string key, std::string value) {
  for (auto& p : list) {
    if (p.key == key) {
      p.value = std::move(value);
      return;
    }
  }
  list.push_back(Prop{std::move(key), std::move(value)});
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Also rejects a lone sign, since the sign has already been removed.
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  std::uint64_t v = 0;
  char prev = 0;
  for (char c : text) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
      prev = c;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never exceeds max. With max 65535 and v 6553, the digit 5
    // passes (6553 > 6553 is false) and 6 fails (6553 > 6552).
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
    prev = c;
  }
  // "-0" is accepted as 0; any other negative number is refused.
  if (negative && v != 0) return std::nullopt;
  return v;
}

std::string latin1ToUtf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // The unsigned loop variable keeps high bytes positive: 0xE9 becomes code point U+00E9, written
  // as C3 A9, instead of a sign-extended value.
  for (unsigned char c : raw) utf8::append(out, c);
  return out;
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= text.size()) break;  // a lone trailing backslash is dropped
    char n = text[++i];
    switch (n) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        // Takes up to four characters and consumes them whether or not they are hex digits; the
        // loop's own ++i then steps past the last one.
        std::string_view digits = text.substr(i + 1, 4);
        i += digits.size();
        std::uint32_t cp = 0;
        bool ok = digits.size() == 4;
        for (char d : digits) {
          int h = hexVal(d);
          if (h < 0) ok = false;
          cp = cp * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
        }
        if (ok && !(cp >= 0xD800 && cp <= 0xDFFF)) {
          utf8::append(out, cp);
        } else {
          out.push_back('u');
          out.append(digits);
        }
        break;
      }
      default: out.push_back(n); break;
    }
  }
  return out;
}

Prop splitKeyValue(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == '\\') {
      // Skips the escaped character so that it cannot end the key: "a\:b=c" gives the key "a\:b"
      // and the value "c".
      i += 2;
      continue;
    }
    if (c == ':' || c == '=' || isSpace(c)) break;
    ++i;
  }
  // A backslash as the last character makes the skip overshoot by one.
  if (i > line.size()) i = line.size();
  std::string_view key = line.substr(0, i);
  std::size_t v = i;
  while (v < line.size() && isSpace(line[v])) ++v;
  // At most one separator is consumed, so "a = = b" has the value "= b". With white space alone,
  // as in "a b", the value starts right after it.
  if (v < line.size() && (line[v] == ':' || line[v] == '=')) {
    ++v;
    while (v < line.size() && isSpace(line[v])) ++v;
  }
  return Prop{std::string(key), std::string(line.substr(v))};
}

std::vector<Prop> parsePropertiesList(std::string_view text) {
  // Physical lines: cut at every CR and every LF separately.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));

  std::vector<Prop> out;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    std::string_view line = trimLeft(pieces[p]);
    // Tested only where a logical line starts, so a continuation piece beginning with '#' is
    // joined as ordinary text, and a comment ending in a backslash does not continue.
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    std::string logical(line);
    while (trailingBackslashes(logical) % 2 == 1 && p + 1 < pieces.size()) {
      logical.pop_back();
      ++p;
      std::string_view next = trimLeft(pieces[p]);
      if (next.empty()) break;
      logical.append(next);
    }
    Prop kv = splitKeyValue(logical);
    // Unescaping comes after the split, so escaped separators stay in the key, and before the
    // comparison, so differently escaped spellings of a key count as duplicates.
    upsert(out, unescape(kv.key), unescape(kv.value));
  }
  return out;
}

// The pointer goes into the entries vector; an insert that appends may reallocate it and leave the
// pointer dangling.
const Value* ProviderConfig::get(std::string_view key) const {
  for (const auto& e : entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

std::optional<std::string_view> ProviderConfig::getStr(std::string_view key) const {
  const Value* v = get(key);
  if (v == nullptr || !v->isStr()) return std::nullopt;
  return std::string_view(v->str);
}

void ProviderConfig::insert(std::string_view key, Value value) {
  for (auto& e : entries) {
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  entries.push_back(Entry{std::string(key), std::move(value)});
}

void ProviderConfig::insertNested(std::string_view group, std::string_view sub, std::string_view text) {
  for (auto& e : entries) {
    if (e.key != group || !e.value.isMap()) continue;
    for (auto& m : e.value.map) {
      if (m.key == sub) {
        m.value = std::string(text);
        return;
      }
    }
    e.value.map.push_back(Value::MapEntry{std::string(sub), std::string(text)});
    return;
  }
  Value v;
  v.kind = Value::Kind::map;
  v.map.push_back(Value::MapEntry{std::string(sub), std::string(text)});
  // Reached when no map of that name exists; insert then appends the group or overwrites a text
  // entry with the same key.
  insert(group, std::move(v));
}

Result<ServerConfig> ServerConfig::load(std::string_view path, const std::vector<Prop>& overrides) {
  auto bytes = fsx::readWholeAlloc(path);
  std::string_view raw;
  if (bytes) raw = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return fromText(raw, overrides);
}

Result<ServerConfig> ServerConfig::fromText(std::string_view raw, const std::vector<Prop>& overrides) {
  std::vector<Prop> list = parsePropertiesList(latin1ToUtf8(raw));
  // Overrides are used as given, without re-encoding or unescaping. A replaced key keeps its place
  // from the file.
  for (const auto& o : overrides) upsert(list, o.key, o.value);

  ServerConfig cfg;
  // A blank value counts as not set, so an empty override also cancels the file's setting.
  auto optionalText = [](std::string_view v) -> std::optional<std::string> {
    std::string_view t = trimSpace(v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  for (auto& p : list) {
    const std::string& k = p.key;
    if (k == "server.port") {
      // Unlike the other server keys, a blank port is an error; 0 is accepted.
      auto v = parseUnsigned(trimSpace(p.value), 65535);
      if (!v) return fail(Err::InvalidPort);
      cfg.port = static_cast<std::uint16_t>(*v);
    } else if (k == "server.host") {
      std::string_view t = trimSpace(p.value);
      if (!t.empty()) {
        cfg.host = std::string(t);
        cfg.host_configured = true;
      }
    } else if (k == "server.api-key") {
      cfg.api_key = optionalText(p.value);
    } else if (k == "server.ssl-cert") {
      cfg.ssl_cert = optionalText(p.value);
    } else if (k == "server.ssl-key") {
      cfg.ssl_key = optionalText(p.value);
    } else if (k == "server.ssl-keystore") {
      cfg.ssl_keystore = optionalText(p.value);
    } else if (k == "server.ssl-keystore-password") {
      cfg.ssl_keystore_password = optionalText(p.value);
    } else {
      std::size_t dot = k.find('.');
      // Only the first dot splits: "a.b.c" becomes member "b.c" of group "a". Unrecognised
      // "server." keys and keys starting with a dot stay flat under their full name.
      if (dot == std::string::npos || dot == 0 || k.starts_with("server.")) {
        cfg.provider.insert(k, Value::text(p.value));
      } else {
        cfg.provider.insertNested(std::string_view(k).substr(0, dot), std::string_view(k).substr(dot + 1),
                                  p.value);
      }
    }
  }

  if (!cfg.provider.containsKey("backend")) cfg.provider.insert("backend", Value::text("cpu"));
  auto dir = cfg.provider.getStr("models-dir");
  auto model = cfg.provider.getStr("model");
  if (dir && model) {
    // Copied because dir and model are views into the entries, which the inserts below may move.
    std::string dirS(*dir), modelS(*model);
    if (!cfg.provider.containsKey("model-path")) {
      std::string path = dirS + "/" + modelS + ".gguf";
      auto st = fsx::statPath(path.c_str());
      // The derived path is stored only if the file exists: "/m" and "a" give "/m/a.gguf". An
      // explicit entry wins.
      if (st.ok && st.is_file) cfg.provider.insert("model-path", Value::text(path));
    }
    auto vision = cfg.provider.getStr("enable-vision");
    bool visionOn = false;
    // Provider values are not trimmed, so "TRUE" matches but "true" followed by a space does not.
    if (vision && vision->size() == 4) {
      std::string lower;
      for (char c : *vision) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      visionOn = lower == "true";
    }
    if (visionOn && !cfg.provider.containsKey("mmproj-path")) {
      std::string path = dirS + "/" + modelS + "-mmproj.gguf";
      auto st = fsx::statPath(path.c_str());
      if (st.ok && st.is_file) cfg.provider.insert("mmproj-path", Value::text(path));
    }
  }
  return cfg;
}

}  // namespace server::config
