/*
 * Limits token choice to text that continues a JSON value, by running a pushdown automaton one
 * code point at a time. The state holds a mode, small sub-states for numbers, literals and
 * escapes, and a stack of open containers. Building a mask files the token pieces in a trie by
 * code point and sorts them by how they behave inside a string. Masking then walks the trie from
 * the current state, or inside a string uses the precomputed table, and sets refused logits to
 * minus infinity. The caller's state moves on only through advance or consume, so a chosen token
 * must be fed back before the next mask.
 */
#include "engine/guided.h"

#include "utf8.h"

#include <algorithm>
#include <limits>
#include <new>

namespace engine::guided {

namespace {

constexpr char32_t DQ = U'"';
constexpr char32_t BS = U'\\';

bool isWs(char32_t c) { return c == U'\t' || c == U'\n' || c == U'\r' || c == U' '; }
bool isDigit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool isHex(char32_t c) {
  return isDigit(c) || (c >= U'A' && c <= U'F') || (c >= U'a' && c <= U'f');
}

// Opens a container. At MAX_DEPTH the bracket is refused with the state untouched, so deeper
// nesting is masked out like a syntax error.
bool push(St& s, std::uint8_t mark, std::uint8_t mode) {
  if (s.depth >= MAX_DEPTH) return false;
  s.stack[s.depth++] = mark;
  s.mode = mode;
  return true;
}

// Takes the first character of a value; leading whitespace leaves the mode as it is. A closing
// bracket is refused here, which is why "[1,]" fails: the comma switched the mode to VALUE, not
// back to ARR_START.
bool stepValue(St& s, char32_t c) {
  if (isWs(c)) return true;
  switch (c) {
    case DQ:
      s.mode = IN_STRING;
      // The flag may still be set from an earlier object key; clearing it makes the closing quote
      // lead to AFTER_VALUE instead of AFTER_KEY.
      s.key_string = false;
      return true;
    case U'-':
      s.mode = IN_NUMBER;
      s.num_state = NUM_SIGN;
      return true;
    case U'0':
      s.mode = IN_NUMBER;
      s.num_state = NUM_INT_ZERO;
      return true;
    case U'[': return push(s, ARRAY_MARK, ARR_START);
    case U'{': return push(s, OBJECT_MARK, OBJ_START);
    // lit_expected views what remains of the literal after its first letter. The view points into
    // a string literal, so copies of the state stay valid.
    case U't': s.mode = IN_LITERAL; s.lit_expected = "rue"; return true;
    case U'f': s.mode = IN_LITERAL; s.lit_expected = "alse"; return true;
    case U'n': s.mode = IN_LITERAL; s.lit_expected = "ull"; return true;
    default: break;
  }
  if (c >= U'1' && c <= U'9') {
    s.mode = IN_NUMBER;
    s.num_state = NUM_INT;
    return true;
  }
  return false;
}

// Pops the container on top of the stack when it carries the given marker.
bool close(St& s, std::uint8_t mark) {
  if (s.depth == 0 || s.stack[s.depth - 1] != mark) return false;
  s.stack[--s.depth] = 0;
  s.mode = AFTER_VALUE;
  return true;
}

bool stepAfterValue(St& s, char32_t c) {
  if (isWs(c)) return true;
  switch (c) {
    case U',':
      if (s.depth == 0) return false;
      // The innermost container decides what a comma demands. NEED_KEY, unlike OBJ_START, has no
      // case for a closing brace, so a trailing comma in an object is refused.
      s.mode = s.stack[s.depth - 1] == OBJECT_MARK ? NEED_KEY : VALUE;
      return true;
    case U']': return close(s, ARRAY_MARK);
    case U'}': return close(s, OBJECT_MARK);
    default: return false;
  }
}

// A character that ends a number is handled as after a value; on refusal the number
// state is kept.
bool endNumber(St& s, char32_t c) {
  const std::uint8_t ns = s.num_state;
  s.mode = AFTER_VALUE;
  if (stepAfterValue(s, c)) return true;
  s.mode = IN_NUMBER;
  s.num_state = ns;
  return false;
}

// A number has no terminator of its own, so only states that already form a whole number pass
// other characters to endNumber. In "[12,", the comma arrives in NUM_INT, ends the number and
// leaves the mode at VALUE. In "01", the 1 reaches endNumber from NUM_INT_ZERO and is refused,
// which rules out leading zeros.
bool stepNumber(St& s, char32_t c) {
  switch (s.num_state) {
    case NUM_SIGN:
      if (c == U'0') { s.num_state = NUM_INT_ZERO; return true; }
      if (c >= U'1' && c <= U'9') { s.num_state = NUM_INT; return true; }
      return false;
    case NUM_INT_ZERO:
      if (c == U'.') { s.num_state = NUM_DOT; return true; }
      if (c == U'e' || c == U'E') { s.num_state = NUM_EXP_SIGN; return true; }
      return endNumber(s, c);
    case NUM_INT:
      if (isDigit(c)) return true;
      if (c == U'.') { s.num_state = NUM_DOT; return true; }
      if (c == U'e' || c == U'E') { s.num_state = NUM_EXP_SIGN; return true; }
      return endNumber(s, c);
    case NUM_DOT:
      if (isDigit(c)) { s.num_state = NUM_FRAC; return true; }
      return false;
    case NUM_FRAC:
      if (isDigit(c)) return true;
      if (c == U'e' || c == U'E') { s.num_state = NUM_EXP_SIGN; return true; }
      return endNumber(s, c);
    case NUM_EXP_SIGN:
      // A sign still needs a digit after it: "1e+" is not a number.
      if (c == U'+' || c == U'-') { s.num_state = NUM_EXP_DIGIT; return true; }
      if (isDigit(c)) { s.num_state = NUM_EXP; return true; }
      return false;
    case NUM_EXP_DIGIT:
      if (isDigit(c)) { s.num_state = NUM_EXP; return true; }
      return false;
    case NUM_EXP:
      if (isDigit(c)) return true;
      return endNumber(s, c);
    default: return false;
  }
}

}  // namespace

// Feeds one code point to the automaton. A refusal returns false and leaves the state as it was:
// each branch either tests before it writes or puts back what it changed.
bool advance(St& s, char32_t c) {
  switch (s.mode) {
    case VALUE: return stepValue(s, c);
    case IN_STRING:
      if (c == DQ) {
        s.mode = s.key_string ? AFTER_KEY : AFTER_VALUE;
        return true;
      }
      if (c == BS) { s.mode = IN_ESCAPE; return true; }
      // Raw control characters below 32 are refused inside a string; JSON requires them to be
      // escaped.
      return c >= 32;
    case IN_ESCAPE:
      switch (c) {
        case DQ: case U'/': case BS: case U'b': case U'f': case U'n': case U'r': case U't':
          s.mode = IN_STRING;
          return true;
        case U'u':
          s.mode = IN_UNICODE;
          s.unicode_left = 4;
          return true;
        default: return false;
      }
    case IN_UNICODE:
      if (!isHex(c)) return false;
      // Counts down the four hex digits after the u. Only their form is checked, so unpaired
      // surrogates pass.
      if (--s.unicode_left == 0) s.mode = IN_STRING;
      return true;
    case IN_NUMBER: return stepNumber(s, c);
    case IN_LITERAL:
      if (s.lit_expected.empty() || c != static_cast<unsigned char>(s.lit_expected[0])) return false;
      s.lit_expected.remove_prefix(1);
      if (s.lit_expected.empty()) s.mode = AFTER_VALUE;
      return true;
    case AFTER_VALUE: return stepAfterValue(s, c);
    case OBJ_START:
      if (isWs(c)) return true;
      if (c == DQ) {
        s.mode = IN_STRING;
        s.key_string = true;
        return true;
      }
      if (c == U'}') return close(s, OBJECT_MARK);
      return false;
    case AFTER_KEY:
      if (isWs(c)) return true;
      if (c == U':') { s.mode = VALUE; return true; }
      return false;
    case NEED_KEY:
      if (isWs(c)) return true;
      if (c == DQ) {
        s.mode = IN_STRING;
        s.key_string = true;
        return true;
      }
      return false;
    case ARR_START:
      if (isWs(c)) return true;
      if (c == U']') return close(s, ARRAY_MARK);
      // Any first element is handled as an ordinary value. The mode has to be set first because
      // stepValue leaves it alone on whitespace and overwrites it on success; on refusal ARR_START
      // is put back so that "]" stays possible.
      s.mode = VALUE;
      if (stepValue(s, c)) return true;
      s.mode = ARR_START;
      return false;
    default: return false;
  }
}

// True when the text so far may end here. A top-level number such as "12" never reaches
// AFTER_VALUE by itself, so the number states that form a whole number count too; "-", "1." and
// "1e" do not.
bool complete(const St& s) {
  if (s.depth != 0) return false;
  if (s.mode == AFTER_VALUE) return true;
  return s.mode == IN_NUMBER && (s.num_state == NUM_INT_ZERO || s.num_state == NUM_INT ||
                                 s.num_state == NUM_FRAC || s.num_state == NUM_EXP);
}

// Decodes at i and moves i past the code point. False means either the end of the text or a
// malformed sequence, so callers that must tell them apart compare i with the size first.
bool nextCodePoint(std::string_view text, std::size_t& i, char32_t& cp) {
  if (i >= text.size()) return false;
  std::uint32_t c;
  const std::size_t len = utf8::decode(text, i, c);
  if (len == 0) return false;
  cp = c;
  i += len;
  return true;
}

bool validUtf8(std::string_view text) { return utf8::valid(text); }

// Tries the whole text on a copy, so the given state is not changed. Empty text is accepted.
bool accepts(const St& s, std::string_view text) {
  St t = s;
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    if (!nextCodePoint(text, i, cp)) return false;
    if (!advance(t, cp)) return false;
  }
  return true;
}

// Moves the live state over the text. Malformed UTF-8 is ignored as a whole, and a refused
// character is skipped while the rest is still fed.
void consume(St& s, std::string_view text) {
  if (!validUtf8(text)) return;
  std::size_t i = 0;
  char32_t cp;
  while (nextCodePoint(text, i, cp)) (void)advance(s, cp);
}

// Finds or adds the child for c. keys[k] belongs to kids[k], so both must grow together.
Node* Node::childMut(char32_t c) {
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (keys[k] == c) return &kids[k];
  keys.push_back(c);
  kids.emplace_back();
  return &kids.back();
}

namespace {

// The trie walk on one working state: each child is tried by advancing in place and then
// undoing the step. One step changes the small fields and at most one stack byte (a push
// writes the slot at the old depth, a pop clears the one below it), so saving those is as
// good as copying the whole state.
void dfsInPlace(const Node& node, St& s, std::span<std::uint8_t> allowed, std::size_t n) {
  const std::string_view lit = s.lit_expected;
  const std::uint16_t depth = s.depth;
  const std::uint8_t mode = s.mode, num_state = s.num_state, unicode_left = s.unicode_left;
  const bool key_string = s.key_string;
  const std::uint8_t below = depth > 0 ? s.stack[depth - 1] : 0;
  const std::uint8_t at = depth < MAX_DEPTH ? s.stack[depth] : 0;
  for (std::size_t k = 0; k < node.keys.size(); ++k) {
    if (advance(s, node.keys[k])) {
      const Node& kid = node.kids[k];
      // Every piece ending at this node is spelled by the accepted path, and pieces with equal
      // text share the node. Ids past the end of the logits are skipped.
      for (std::uint32_t id : kid.ids)
        if (id < n) allowed[id] = 1;
      dfsInPlace(kid, s, allowed, n);
    }
    // The recursive call has already undone its own steps, so s is back to just after this one and
    // a single undo suffices. A refused child skips its whole subtree.
    s.lit_expected = lit;
    s.depth = depth;
    s.mode = mode;
    s.num_state = num_state;
    s.unicode_left = unicode_left;
    s.key_string = key_string;
    if (depth > 0) s.stack[depth - 1] = below;
    if (depth < MAX_DEPTH) s.stack[depth] = at;
  }
}

}  // namespace

// Works on a copy because the walk changes its state in place. allowed needs at least n entries
// and is only ever set to 1, so the caller clears it first.
void dfs(const Node& node, const St& state, std::span<std::uint8_t> allowed, std::size_t n) {
  St s = state;
  dfsInPlace(node, s, allowed, n);
}

// Sorts a piece by what it does from inside a string. Text that never closes the string, such as
// "abc", is FastAllow in any container, since no step touches the stack. Text that closes it is
// Check, and text refused before that is Neither.
InString classifyInString(std::string_view text) {
  if (text.empty()) return InString::Neither;
  St s;
  s.mode = IN_STRING;
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    if (!nextCodePoint(text, i, cp)) return InString::Neither;
    if (!advance(s, cp)) return InString::Neither;
    // What follows the closing quote depends on the containers open at the time, so such
    // a token is checked against the live state.
    if (s.mode == AFTER_VALUE || s.mode == AFTER_KEY) return validUtf8(text) ? InString::Check : InString::Neither;
  }
  return InString::FastAllow;
}

namespace {

template <class S>
Result<std::unique_ptr<JsonMask>> build(std::span<const S> pieces) {
  try {
    auto m = std::make_unique<JsonMask>();
    m->pieces.reserve(pieces.size());
    for (const auto& p : pieces) m->pieces.emplace_back(p);
    m->string_fast_allow.assign(pieces.size(), 0);
    for (std::size_t id = 0; id < m->pieces.size(); ++id) {
      const std::string& text = m->pieces[id];
      // Such pieces never enter the trie and are classified as Neither below, so the mask always
      // refuses them.
      if (text.empty() || !validUtf8(text)) continue;
      Node* node = &m->root;
      std::size_t i = 0;
      char32_t cp;
      while (nextCodePoint(text, i, cp)) node = node->childMut(cp);
      node->ids.push_back(static_cast<std::uint32_t>(id));
    }
    for (std::size_t id = 0; id < m->pieces.size(); ++id) {
      switch (classifyInString(m->pieces[id])) {
        case InString::FastAllow: m->string_fast_allow[id] = 1; break;
        case InString::Check: m->string_check_ids.push_back(static_cast<std::uint32_t>(id)); break;
        case InString::Neither: break;
      }
    }
    return m;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace

Result<std::unique_ptr<JsonMask>> JsonMask::init(std::span<const std::string> pieces) {
  return build(pieces);
}

Result<std::unique_ptr<JsonMask>> JsonMask::init(std::span<const std::string_view> pieces) {
  return build(pieces);
}

void JsonMask::mask(const St& state, std::span<float> logits) const {
  constexpr float NEG_INF = -std::numeric_limits<float>::infinity();
  const std::size_t n = logits.size();
  try {
    if (state.mode != IN_STRING) {
      std::vector<std::uint8_t> allowed(n, 0);
      dfs(root, state, allowed, n);
      for (std::size_t id = 0; id < n; ++id) logits[id] = allowed[id] ? logits[id] : NEG_INF;
      return;
    }
    std::vector<std::pair<std::uint32_t, float>> keep;
    // Must run before the table pass: check ids hold 0 in string_fast_allow, so that pass
    // overwrites their logits. Accepted ones are saved here and written back last.
    for (std::uint32_t id : string_check_ids) {
      if (id >= n) continue;
      if (accepts(state, pieces[id])) keep.emplace_back(id, logits[id]);
    }
    const std::size_t fast = string_fast_allow.size();
    const std::size_t m = std::min(n, fast);
    for (std::size_t id = 0; id < m; ++id) logits[id] = string_fast_allow[id] ? logits[id] : NEG_INF;
    // Logits beyond the known pieces have no text to check and are refused.
    for (std::size_t id = m; id < n; ++id) logits[id] = NEG_INF;
    for (const auto& [id, v] : keep) logits[id] = v;
  } catch (const std::bad_alloc&) {
    panic("guided scratch");
  }
}

// Swapping in an empty root drops the trie. A mask call afterwards finds no pieces and refuses
// every logit.
void JsonMask::deinit() {
  root = Node{};
  pieces.clear();
  pieces.shrink_to_fit();
  string_fast_allow.clear();
  string_fast_allow.shrink_to_fit();
  string_check_ids.clear();
  string_check_ids.shrink_to_fit();
}

}  // namespace engine::guided
