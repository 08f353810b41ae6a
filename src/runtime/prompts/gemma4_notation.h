// The compact notation in which Gemma4 prompts show tools, past calls and tool results:
// a tool becomes 'declaration:NAME{description:...,parameters:{...}}' derived from its
// JSON schema, a call 'call:NAME{key:value,...}', a result 'response:NAME{...}'. Strings
// stand between quote markers (a token of the model) instead of JSON quotes, there are
// no spaces, and every object lists its keys in one fixed order (letters folded to
// lower case, ties in insertion order).
//
// Every function here builds plain text; the only failure is running out of memory,
// reported by throwing std::bad_alloc (the renderers turn it into OutOfMemory).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"

namespace runtime {

// The quote marker: less-than, vertical bar, double quote, vertical bar, greater-than.
inline constexpr std::string_view kG4Quote = "<|\"|>";

// Key order: bytes compared with A-Z folded to a-z, a prefix before its extensions.
// Keys equal but for letter case compare equal (a stable sort keeps their order).
bool g4KeyLess(std::string_view a, std::string_view b);
// The members of an object in key order (stable); empty for any other value.
std::vector<const api::jsonutil::Member*> g4DictSort(const api::jsonutil::Value& object);

// null false, booleans themselves, numbers when not zero (-0 is false), strings,
// number texts and arrays when not empty, objects with at least one member; no value
// is false.
bool g4Truthy(const std::optional<api::jsonutil::Value>& v);
// A string with a-z upper-cased; the empty text for any other value or none.
std::string g4Upper(const std::optional<api::jsonutil::Value>& v);
// "," when an entry was already written within the current braces; then marks one was.
void g4Comma(std::string& out, bool& written);

// Appends a value in notation; with `escape_keys` object keys (at every depth) stand
// between quote markers too.
void g4Argument(std::string& out, const api::jsonutil::Value& v, bool escape_keys);
// A call's arguments as an object: an object as it is, a string holding the JSON text
// of an object parsed; anything else (blank, invalid, an array, no value) none.
std::optional<api::jsonutil::Value> g4ArgsObject(api::jsonutil::Arena& arena,
                                                 const std::optional<api::jsonutil::Value>& v);

// Appends the quoted elements of a "required" array, comma-separated (non-strings as
// their compact JSON).
void g4RequiredList(api::jsonutil::Arena& arena, std::string& out, std::span<const api::jsonutil::Value> items);
// Appends the property list of a schema "properties" object; with `filter_keys` the
// five standard schema keys are skipped (an object schema without "properties" lists
// its own other keys as properties).
void g4Parameters(api::jsonutil::Arena& arena, std::string& out, const api::jsonutil::Value& props,
                  bool filter_keys);
// The declaration of one tool from its "function" object (untrimmed).
std::string g4Declaration(api::jsonutil::Arena& arena, const api::jsonutil::Value& fn);

// 'call:NAME{key:value,...}' with the keys of the arguments object in key order and
// unquoted; no arguments give 'call:NAME{}'.
std::string g4Call(std::string_view name, const std::optional<api::jsonutil::Value>& args);
// 'response:NAME{...}': an object result as its members, any other result (null
// included) as 'value:...', no result as nothing between the braces.
std::string g4Response(std::string_view name, const std::optional<api::jsonutil::Value>& response);

}  // namespace runtime
