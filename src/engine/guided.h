// JSON-syntax guide: a character-level automaton that checks that generated text stays
// valid JSON, and a per-model mask that removes every token whose text cannot continue
// the JSON produced so far.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"

namespace engine::guided {

// Automaton modes.
inline constexpr std::uint8_t VALUE = 0;        // a value is expected
inline constexpr std::uint8_t IN_STRING = 1;
inline constexpr std::uint8_t IN_ESCAPE = 2;
inline constexpr std::uint8_t IN_UNICODE = 3;
inline constexpr std::uint8_t IN_NUMBER = 4;
inline constexpr std::uint8_t IN_LITERAL = 5;
inline constexpr std::uint8_t AFTER_VALUE = 6;
inline constexpr std::uint8_t OBJ_START = 7;    // just after an opening brace
inline constexpr std::uint8_t AFTER_KEY = 8;
inline constexpr std::uint8_t NEED_KEY = 9;     // after a comma in an object
inline constexpr std::uint8_t ARR_START = 10;   // just after an opening bracket

// Number sub-states while the mode is IN_NUMBER.
inline constexpr std::uint8_t NUM_SIGN = 0;      // after a minus sign
inline constexpr std::uint8_t NUM_INT_ZERO = 1;  // the integer part is the single digit 0
inline constexpr std::uint8_t NUM_INT = 2;
inline constexpr std::uint8_t NUM_DOT = 3;
inline constexpr std::uint8_t NUM_FRAC = 4;
inline constexpr std::uint8_t NUM_EXP_SIGN = 5;  // after e or E
inline constexpr std::uint8_t NUM_EXP = 6;       // at least one exponent digit seen
inline constexpr std::uint8_t NUM_EXP_DIGIT = 7; // after the exponent's sign: a digit must follow

inline constexpr std::size_t MAX_DEPTH = 256;
inline constexpr std::uint8_t ARRAY_MARK = 0x41;   // 'A'
inline constexpr std::uint8_t OBJECT_MARK = 0x4F;  // 'O'

// The automaton state; copied by value.
struct St {
  std::string_view lit_expected;  // rest of a literal still to come ("rue", "alse", "ull" ...)
  std::uint16_t depth = 0;        // open containers
  std::uint8_t mode = VALUE;
  std::uint8_t num_state = 0;
  std::uint8_t unicode_left = 0;  // hex digits still expected after \u
  bool key_string = false;        // the open string is an object key
  std::array<std::uint8_t, MAX_DEPTH> stack{};  // bottom first: ARRAY_MARK or OBJECT_MARK
};

// One step for one code point: true when c can continue valid JSON (the state is
// updated), false otherwise (the state is left as it was).
bool advance(St& s, char32_t c);

// The text so far is one complete JSON value.
bool complete(const St& s);

// On a copy of the state: the text is valid UTF-8 and every code point is accepted.
bool accepts(const St& s, std::string_view text);

// Advances the state by every code point of a valid UTF-8 text, ignoring rejections.
// Invalid UTF-8 leaves the state untouched.
void consume(St& s, std::string_view text);

// Strict UTF-8 decoding of the code point at text[i]: on success stores it in cp, moves i
// past it and returns true; returns false for a malformed, overlong, surrogate or
// out-of-range sequence.
bool nextCodePoint(std::string_view text, std::size_t& i, char32_t& cp);
bool validUtf8(std::string_view text);

// Token-text trie node.
struct Node {
  std::vector<char32_t> keys;       // code points, parallel to kids
  std::vector<Node> kids;
  std::vector<std::uint32_t> ids;   // tokens whose complete text ends here

  // The child for code point c, appended when absent (linear search of keys).
  Node* childMut(char32_t c);
};

// Marks in allowed every token id below n whose text the state accepts, walking the trie
// from node and pruning every subtree at its first refused code point.
void dfs(const Node& node, const St& state, std::span<std::uint8_t> allowed, std::size_t n);

// Classifies a token text for use inside an open string.
enum class InString : std::uint8_t { Neither, FastAllow, Check };
InString classifyInString(std::string_view text);

// The per-model JSON-mode mask; immutable after init and shared by all sequences.
struct JsonMask {
  Node root;                                 // trie of all token texts
  std::vector<std::string> pieces;           // each token's text, by id
  std::vector<std::uint8_t> string_fast_allow;  // 1: can always follow inside an open string
  std::vector<std::uint32_t> string_check_ids;  // close a string somewhere; checked one by one

  // Builds the trie and the string tables from the text of every token id, in id order.
  static Result<std::unique_ptr<JsonMask>> init(std::span<const std::string> pieces);
  static Result<std::unique_ptr<JsonMask>> init(std::span<const std::string_view> pieces);

  // Sets to -infinity the logit of every token that cannot follow the state.
  void mask(const St& state, std::span<float> logits) const;

  void deinit();
};

}  // namespace engine::guided
