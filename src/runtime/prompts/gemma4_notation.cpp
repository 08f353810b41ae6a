/*
 * Turns JSON values and tool schemas into Gemma4's compact notation by appending to one growing
 * string. g4Declaration, g4Call and g4Response build whole entries; below them g4Parameters and
 * itemsEntries call each other to walk nested schemas, and g4Argument recurses through plain
 * values. Keys taken from the input are listed through g4DictSort, so their order does not depend
 * on how the client sent them, save for keys that differ only in letter case. Separators come
 * mostly from g4Comma, with one flag for each pair of braces or brackets.
 */
#include "runtime/prompts/gemma4_notation.h"

#include <algorithm>
#include <new>

#include "api/arena_text.h"
#include "runtime/prompts/qwen38_template.h"

namespace runtime {

namespace j = api::jsonutil;
using j::Kind;
using j::Member;
using j::Value;

namespace {

// Folds ASCII letters alone and ignores the locale, so the key order is the same on every machine
// and the bytes of UTF-8 characters pass unchanged.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void quoted(std::string& out, std::string_view s) {
  out.append(kG4Quote);
  out.append(s);
  out.append(kG4Quote);
}

// A member's value when the value looked in is an object.
std::optional<Value> member(const std::optional<Value>& v, std::string_view key) {
  if (!v) return std::nullopt;
  return j::get(*v, key);
}

std::optional<std::string_view> memberStr(const std::optional<Value>& v, std::string_view key) {
  if (!v) return std::nullopt;
  return j::getStr(*v, key);
}

bool isObject(const std::optional<Value>& v) { return v && v->kind() == Kind::object; }
bool isArray(const std::optional<Value>& v) { return v && v->kind() == Kind::array; }

// The entries of a schema's "items" object.
void itemsEntries(j::Arena& arena, std::string& out, const Value& items) {
  bool written = false;
  for (const Member* m : g4DictSort(items)) {
    // Nulls are passed over before g4Comma runs, so they leave neither a key nor a stray comma.
    if (m->value.isNull()) continue;
    g4Comma(out, written);
    // The braces are written even when the value is not an object, which then gives an empty
    // properties:{}; "required" does the same with its brackets.
    if (m->key == "properties") {
      out.append("properties:{");
      if (m->value.kind() == Kind::object) g4Parameters(arena, out, m->value, false);
      out.append("}");
    } else if (m->key == "required") {
      out.append("required:[");
      if (m->value.kind() == Kind::array) g4RequiredList(arena, out, m->value.items());
      out.append("]");
    } else if (m->key == "type") {
      out.append("type:");
      if (m->value.kind() == Kind::array) {
        // The upper-case type of each element, as an array of strings.
        out.push_back('[');
        bool any = false;
        // A non-string element still takes its place in the list, as an empty quoted text, because
        // g4Upper gives nothing for it.
        for (const Value& e : m->value.items()) {
          g4Comma(out, any);
          quoted(out, g4Upper(e));
        }
        out.push_back(']');
      } else if (m->value.kind() == Kind::string) {
        quoted(out, g4Upper(m->value));
      } else {
        g4Argument(out, m->value, true);
      }
    } else {
      // A nested "items" also lands here, so for an array of arrays the inner schema is written as
      // a plain value: its keys are quoted and {"type":"string"} keeps string in lower case.
      out.append(m->key);
      out.append(":");
      g4Argument(out, m->value, true);
    }
  }
}

// Words that describe a schema rather than name a property. When g4Parameters reads an object
// schema's own keys as its properties, these must be left out, or "type" itself would be listed as
// a property.
constexpr std::string_view kSchemaKeys[] = {"description", "type", "properties", "required", "nullable"};

}  // namespace

bool g4KeyLess(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The first differing byte decides after folding: "Zip" sorts after "city" because z is
    // greater than c, although a plain byte comparison would put the capital first.
    const char x = fold(a[i]), y = fold(b[i]);
    // Compared as unsigned so that bytes from 0x80 up sort after ASCII whether or not char is
    // signed on the platform.
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

// The pointers refer to the object's own member storage, so the result may be used only while that
// storage lives and is not changed.
std::vector<const Member*> g4DictSort(const Value& object) {
  std::vector<const Member*> order;
  order.reserve(object.members().size());
  for (const Member& m : object.members()) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return g4KeyLess(a->key, b->key); });
  return order;
}

bool g4Truthy(const std::optional<Value>& v) {
  if (!v) return false;
  switch (v->kind()) {
    case Kind::null: return false;
    case Kind::boolean: return v->boolValue();
    case Kind::integer: return v->intValue() != 0;
    case Kind::float_: return v->floatValue() != 0.0;
    // A number kept as text is judged by its length, not its value: the number text 0 counts as
    // true, while the integer 0 is false.
    case Kind::number_string:
    case Kind::string: return !v->text().empty();
    case Kind::array: return !v->items().empty();
    case Kind::object: return !v->members().empty();
  }
  return false;
}

std::string g4Upper(const std::optional<Value>& v) {
  if (!v || v->kind() != Kind::string) return {};
  std::string out(v->text());
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Call it only once it is certain that an entry follows, with a flag that starts false at each
// opening brace or bracket; the comma is written before the entry, so nothing has to be removed at
// the end.
void g4Comma(std::string& out, bool& written) {
  if (written) out.push_back(',');
  written = true;
}

// Recurses through arrays and objects and writes their brackets itself, so callers add none. With
// escape_keys false, {"b":[true,null],"A":"x"} becomes {A:x,b:[true,null]}, where x stands between
// quote markers.
void g4Argument(std::string& out, const Value& v, bool escape_keys) {
  switch (v.kind()) {
    case Kind::null: out.append("null"); return;
    case Kind::boolean: out.append(v.boolValue() ? "true" : "false"); return;
    case Kind::integer:
    case Kind::float_:
    case Kind::number_string: q38Number(out, v); return;
    case Kind::string: quoted(out, v.text()); return;
    case Kind::array: {
      out.push_back('[');
      bool written = false;
      for (const Value& e : v.items()) {
        g4Comma(out, written);
        g4Argument(out, e, escape_keys);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      out.push_back('{');
      bool written = false;
      for (const Member* m : g4DictSort(v)) {
        g4Comma(out, written);
        if (escape_keys) {
          quoted(out, m->key);
        } else {
          out.append(m->key);
        }
        out.push_back(':');
        g4Argument(out, m->value, escape_keys);
      }
      out.push_back('}');
      return;
    }
  }
}

std::optional<Value> g4ArgsObject(j::Arena& arena, const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  if (v->kind() == Kind::object) return v;
  if (v->kind() != Kind::string) return std::nullopt;
  std::string_view t = api::arena_text::trim6(v->text());
  if (t.empty()) return std::nullopt;
  auto parsed = j::parse(arena, t);
  if (!parsed) {
    // Running out of memory must not pass for invalid JSON, which would quietly turn the call's
    // arguments into none.
    if (parsed.error() == Err::OutOfMemory) throw std::bad_alloc();
    return std::nullopt;
  }
  if (parsed->kind() != Kind::object) return std::nullopt;
  return *parsed;
}

void g4RequiredList(j::Arena& arena, std::string& out, std::span<const Value> items) {
  bool written = false;
  for (const Value& e : items) {
    g4Comma(out, written);
    if (e.kind() == Kind::string) {
      quoted(out, e.text());
      continue;
    }
    // The element's JSON text goes between quote markers like a name would: true is listed as a
    // quoted true.
    auto text = j::stringify(arena, e);
    if (!text) throw std::bad_alloc();
    quoted(out, *text);
  }
}

// Each property becomes NAME:{...} with its entries in a fixed order and the type last:
// {"city":{"type":"string","description":"Town"}} gives city:{description:Town,type:STRING}, with
// Town and STRING between quote markers. Object properties recurse, so nested schemas take the
// same form.
void g4Parameters(j::Arena& arena, std::string& out, const Value& props, bool filter_keys) {
  bool first = true;
  for (const Member* m : g4DictSort(props)) {
    if (filter_keys && std::find(std::begin(kSchemaKeys), std::end(kSchemaKeys), m->key) != std::end(kSchemaKeys))
      continue;
    if (!first) out.push_back(',');
    first = false;
    const std::optional<Value> v = m->value;
    out.append(m->key);
    out.append(":{");
    bool written = false;  // anything written since the opening brace
    if (auto d = memberStr(v, "description"); d && !d->empty()) {
      g4Comma(out, written);
      out.append("description:");
      quoted(out, *d);
    }
    // A missing type or a list of types gives an empty text here, which matches none of the
    // branches below and is still written as an empty quoted type.
    const std::string ty = g4Upper(member(v, "type"));
    if (ty == "STRING") {
      if (auto e = member(v, "enum"); g4Truthy(e)) {
        g4Comma(out, written);
        out.append("enum:");
        g4Argument(out, *e, true);
      }
    } else if (ty == "ARRAY") {
      if (auto items = member(v, "items"); isObject(items) && !items->members().empty()) {
        g4Comma(out, written);
        out.append("items:{");
        itemsEntries(arena, out, *items);
        out.append("}");
      }
    }
    if (g4Truthy(member(v, "nullable"))) {
      g4Comma(out, written);
      out.append("nullable:true");
    }
    if (ty == "OBJECT") {
      g4Comma(out, written);
      out.append("properties:{");
      // An object schema without "properties" is walked itself with the filter on:
      // {"type":"object","x":{"type":"string"}} lists only x. In the first branch the filter stays
      // off, so that a real property named "type" or "description" is kept.
      if (auto p = member(v, "properties"); isObject(p)) {
        g4Parameters(arena, out, *p, false);
      } else {
        g4Parameters(arena, out, *v, true);
      }
      out.append("}");
      if (auto r = member(v, "required"); isArray(r) && !r->items().empty()) {
        // The comma can be fixed because properties:{...} has just been written before it.
        out.append(",required:[");
        g4RequiredList(arena, out, r->items());
        out.append("]");
      }
    }
    // The type entry is written for every property, so the braces are never empty; the comma
    // depends on whether anything came before it.
    g4Comma(out, written);
    out.append("type:");
    quoted(out, ty);
    out.append("}");
  }
}

// The description is written even when the tool has none, as an empty quoted text, so the later
// sections can start with a fixed comma. A tool named now, described as Time and without
// parameters gives declaration:now{description:Time}, Time between quote markers.
std::string g4Declaration(j::Arena& arena, const Value& fn) {
  std::string out = "declaration:";
  out.append(j::getStr(fn, "name").value_or(""));
  out.append("{description:");
  quoted(out, j::getStr(fn, "description").value_or(""));
  const std::optional<Value> p = j::get(fn, "parameters");
  // An empty "parameters" object is not truthy, so the whole section is left out for it.
  if (g4Truthy(p)) {
    out.append(",parameters:{");
    if (auto props = member(p, "properties"); isObject(props) && !props->members().empty()) {
      out.append("properties:{");
      g4Parameters(arena, out, *props, false);
      out.append("},");
    }
    if (auto r = member(p, "required"); isArray(r) && !r->items().empty()) {
      out.append("required:[");
      g4RequiredList(arena, out, r->items());
      out.append("],");
    }
    // Only the type entry closes the parameters brace.
    if (auto ty = member(p, "type"); g4Truthy(ty)) {
      out.append("type:");
      quoted(out, g4Upper(ty));
      out.append("}");
    }
  }
  if (const std::optional<Value> r = j::get(fn, "response")) {
    out.append(",response:{");
    if (auto d = memberStr(r, "description"); d && !d->empty()) {
      out.append("description:");
      quoted(out, *d);
      out.append(",");
    }
    if (g4Upper(member(r, "type")) == "OBJECT") {
      out.append("type:");
      quoted(out, "OBJECT");
      out.append("}");
    }
  }
  out.append("}");
  return out;
}

// Expects args to be an object or none, as g4ArgsObject returns it: g4Argument supplies the braces
// of an object, and any other value would be written without them.
std::string g4Call(std::string_view name, const std::optional<Value>& args) {
  std::string out = "call:";
  out.append(name);
  if (args) {
    g4Argument(out, *args, false);
  } else {
    out.append("{}");
  }
  return out;
}

std::string g4Response(std::string_view name, const std::optional<Value>& response) {
  std::string out = "response:";
  out.append(name);
  // An object brings its own braces from g4Argument; other results need a pair here and a key to
  // stand under, so the string ok from tool f gives response:f{value:ok}, ok between quote
  // markers.
  if (response && response->kind() == Kind::object) {
    g4Argument(out, *response, false);
    return out;
  }
  out.push_back('{');
  if (response) {
    out.append("value:");
    g4Argument(out, *response, false);
  }
  out.push_back('}');
  return out;
}

}  // namespace runtime
