/*
 * Cuts a text into pieces by trying the alternatives of one pattern in order at a code point index
 * and taking the first that matches. Splitter::split validates the text and prepares a
 * SplitIterator, which matches on the bytes when the text is ASCII and on a decoded array
 * otherwise; the matchers are templates so that both share one body. A matcher returns a length in
 * code points, with 0 for no match. next() moves the code point index and the byte offset
 * together, so the pieces come out in order and cover the whole text, unmatched stretches
 * included.
 */
#include "utf8.h"
#include "tokenizer/splitter.h"

#include <algorithm>
#include <new>

#include "tokenizer/unicode_data.h"

namespace tokenizer::splitter {

namespace ud = unicode_data;
using Cps = std::span<const std::uint32_t>;

namespace {

// The code points of an all-ASCII text are its bytes: matched in place, no array.
struct AsciiCps {
  const unsigned char* p;
  std::size_t n;
  std::uint32_t operator[](std::size_t i) const { return p[i]; }
  std::size_t size() const { return n; }
};

constexpr std::uint32_t CR = 0x0D;
constexpr std::uint32_t LF = 0x0A;
constexpr std::uint32_t SPACE = 0x20;

bool is_crlf(std::uint32_t c) { return c == CR || c == LF; }

// Neither whitespace, letter nor number.
bool is_other(std::uint32_t c) { return !ud::is_whitespace(c) && !ud::is_letter(c) && !ud::is_number(c); }
// As is_other, marks excluded as well.
bool is_other_nomark(std::uint32_t c) { return is_other(c) && !ud::is_mark(c); }
bool is_letter_or_mark(std::uint32_t c) { return ud::is_letter(c) || ud::is_mark(c); }
// Prefix of the letter runs of qwen2, qwen35 and llama3: not CR, LF, letter or number.
bool is_qwen_prefix(std::uint32_t c) { return !is_crlf(c) && !ud::is_letter(c) && !ud::is_number(c); }
// Space and tab still pass, while punctuation and symbols do not, so prefixed_run cannot pull a
// bracket into a word. match_spark handles ASCII punctuation before an ASCII letter in an earlier
// step.
bool is_spark_prefix(std::uint32_t c) {
  return !is_crlf(c) && !ud::is_letter(c) && !ud::is_punct_cat(c) && !ud::is_symbol_cat(c) && !ud::is_number(c);
}
bool is_punct_or_symbol(std::uint32_t c) { return ud::is_punct_cat(c) || ud::is_symbol_cat(c); }
bool is_ascii_letter(std::uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// The gaps between these four ranges are the digits, the upper-case and the lower-case letters.
bool is_ascii_punct(std::uint32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}
// Tekken's case classes: every letter but a-z is upper, every letter but A-Z is lower.
bool tekken_upper(std::uint32_t c) { return ud::is_letter(c) && !(c >= 'a' && c <= 'z'); }
// A letter outside ASCII is in both classes, so the upper run may swallow letters that a lower run
// needs; match_tekken_word steps back to find them.
bool tekken_lower(std::uint32_t c) { return ud::is_letter(c) && !(c >= 'A' && c <= 'Z'); }

// Returns i unchanged when nothing matches there, and accepts i equal to the size, so callers may
// pass i + 1 or i + m without a check.
template <class C, class F>
std::size_t run_end(const C& cps, std::size_t i, F in) {
  while (i < cps.size() && in(cps[i])) ++i;
  return i;
}

// " ?X+": an optional space then a maximal run of X.
template <class C, class X>
std::size_t optional_space_run(const C& cps, std::size_t i, X in) {
  // The space counts only when a member of X follows directly. For letters, " ab" gives 3 but "
  // ab" gives 0 at its first space, which is then left to the whitespace rule.
  if (cps[i] == SPACE && i + 1 < cps.size() && in(cps[i + 1])) return run_end(cps, i + 1, in) - i;
  if (in(cps[i])) return run_end(cps, i, in) - i;
  return 0;
}

// "Q?X+": an optional prefix code point of class Q then a maximal run of X.
template <class C, class Q, class X>
std::size_t prefixed_run(const C& cps, std::size_t i, Q prefix, X in) {
  // Where the prefix class and X overlap, as marks do for qwen35, this line and the next reach the
  // same end.
  if (prefix(cps[i]) && i + 1 < cps.size() && in(cps[i + 1])) return run_end(cps, i + 1, in) - i;
  if (in(cps[i])) return run_end(cps, i, in) - i;
  return 0;
}

// Optional-space run of other code points, then every directly following code point
// for which tail() holds.
template <class C, class X, class T>
std::size_t other_run_with_tail(const C& cps, std::size_t i, X other, T tail) {
  std::size_t m = optional_space_run(cps, i, other);
  // A tail alone is no match: a bare line break has to fall through to whitespace_tail, while "!"
  // and two line breaks give 3.
  if (m == 0) return 0;
  return run_end(cps, i + m, tail) - i;
}

std::uint32_t fold_ascii(std::uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Gets the effect of regex backtracking over "upper run, then lower run" by scanning the upper run
// once and stepping back. "fooBar" gives 3 at index 0 and 3 again for "Bar"; "ABc" gives 3.
template <class C>
std::size_t match_tekken_word(const C& cps, std::size_t i) {
  const std::size_t n = cps.size();
  std::uint32_t c = cps[i];
  // The prefix is not a letter itself, so no second attempt without it is needed; if no letter
  // follows, j equals s and the result is 0.
  std::size_t s = (!is_crlf(c) && !ud::is_letter(c) && !ud::is_number(c)) ? i + 1 : i;
  std::size_t j = run_end(cps, s, tekken_upper);
  // The largest k in [s, j] (inside the text) that begins a lower-case run.
  if (s < n) {
    // The search starts at j because the code point that stopped the upper run may be a-z. The
    // decrement sits inside the body so that the unsigned k cannot wrap when s is 0.
    for (std::size_t k = std::min(j, n - 1) + 1; k > s;) {
      --k;
      if (tekken_lower(cps[k])) return run_end(cps, k, tekken_lower) - i;
    }
  }
  // No lower run begins anywhere in the range, so the letters are A-Z alone: "AB1" gives 2.
  if (j > s) return j - i;
  return 0;
}

// Whitespace other than LF, taken whole before LF or at the end of the text.
template <class C>
std::size_t match_nemotron_whitespace(const C& cps, std::size_t i) {
  auto ws_not_lf = [](std::uint32_t c) { return c != LF && ud::is_whitespace(c); };
  if (!ws_not_lf(cps[i])) return 0;
  std::size_t e = run_end(cps, i, ws_not_lf);
  std::size_t len = e - i;
  if (e == cps.size() || cps[e] == LF) return len;
  // The last whitespace stays behind so that optional_space_run can join it to what follows: three
  // spaces before "x" give 2, then " x". A single one is taken, or the match would be empty.
  return len >= 2 ? len - 1 : len;
}

template <class C>
std::size_t contraction(const C& cps, std::size_t i, ContractionCase cc);
template <class C>
std::size_t whitespace_tail(const C& cps, std::size_t i, bool newline_branch);

// Letter, number, other and whitespace together cover the code points, so this does not return 0
// at an index inside the text.
template <class C>
std::size_t match_gpt2(const C& cps, std::size_t i) {
  // Must precede the other run, which would take the apostrophe alone: "don't" gives "don" and
  // "'t".
  if (std::size_t m = contraction(cps, i, ContractionCase::exact)) return m;
  if (std::size_t m = optional_space_run(cps, i, ud::is_letter)) return m;
  if (std::size_t m = optional_space_run(cps, i, ud::is_number)) return m;
  if (std::size_t m = optional_space_run(cps, i, is_other)) return m;
  return whitespace_tail(cps, i, false);
}

// qwen2, qwen35 and llama3 share one shape.
template <ContractionCase CC, bool Marks, std::size_t MaxDigits, class C>
std::size_t match_qwen(const C& cps, std::size_t i) {
  // An apostrophe is also a valid prefix, so this comes first: "'store" is cut after "'s", where
  // prefixed_run would take it whole.
  if (std::size_t m = contraction(cps, i, CC)) return m;
  if constexpr (Marks) {
    if (std::size_t m = prefixed_run(cps, i, is_qwen_prefix, is_letter_or_mark)) return m;
  } else {
    if (std::size_t m = prefixed_run(cps, i, is_qwen_prefix, ud::is_letter)) return m;
  }
  // No leading space is joined to digits. With MaxDigits 3, "2024" gives "202" and "4"; with 1,
  // each digit is a piece.
  if (ud::is_number(cps[i])) {
    std::size_t e = i + 1;
    while (e < cps.size() && e - i < MaxDigits && ud::is_number(cps[e])) ++e;
    return e - i;
  }
  // With Marks, a punctuation run stops before a mark, which belongs to the word run above.
  // Without it, a mark counts as other and stays in the run.
  if constexpr (Marks) {
    if (std::size_t m = other_run_with_tail(cps, i, is_other_nomark, is_crlf)) return m;
  } else {
    if (std::size_t m = other_run_with_tail(cps, i, is_other, is_crlf)) return m;
  }
  return whitespace_tail(cps, i, true);
}

// There is no contraction step: the apostrophe is simply a word prefix, so "don't" still gives
// "don" and "'t".
template <class C>
std::size_t match_tekken(const C& cps, std::size_t i) {
  if (std::size_t m = match_tekken_word(cps, i)) return m;
  if (ud::is_number(cps[i])) return 1;
  // A slash already belongs to the other run; naming it here lets the tail go on past a line
  // break, so "*", LF, "/" is one piece of 3.
  auto tail = [](std::uint32_t c) { return is_crlf(c) || c == '/'; };
  if (std::size_t m = other_run_with_tail(cps, i, is_other, tail)) return m;
  return whitespace_tail(cps, i, true);
}

template <class C>
std::size_t match_spark(const C& cps, std::size_t i) {
  const std::uint32_t c = cps[i];
  // Ideographs and kana runs are taken first and without a leading space; spark_is_word leaves
  // them out, so a word run stops where they begin.
  if (spark_is_cjk(c)) return run_end(cps, i, spark_is_cjk) - i;
  if (ud::is_number(c)) return 1;
  // Extends over ASCII letters alone: "(café" gives "(caf" and then "é".
  if (is_ascii_punct(c) && i + 1 < cps.size() && is_ascii_letter(cps[i + 1]))
    return run_end(cps, i + 1, is_ascii_letter) - i;
  if (std::size_t m = prefixed_run(cps, i, is_spark_prefix, spark_is_word)) return m;
  if (std::size_t m = optional_space_run(cps, i, is_punct_or_symbol)) return m;
  // A line break at i is a piece of its own, but one further along a run that starts with a space
  // is still taken by whitespace_tail.
  if (is_crlf(c)) return 1;
  return whitespace_tail(cps, i, false);
}

template <class C>
std::size_t match_nemotron(const C& cps, std::size_t i) {
  if (std::size_t m = contraction(cps, i, ContractionCase::exact)) return m;
  if (std::size_t m = optional_space_run(cps, i, ud::is_letter)) return m;
  // A space is not joined to a digit: " 7" gives " " and "7".
  if (ud::is_number(cps[i])) return 1;
  if (std::size_t m = optional_space_run(cps, i, is_other)) return m;
  if (cps[i] == LF) return 1;
  return match_nemotron_whitespace(cps, i);
}

}  // namespace

bool spark_is_cjk(std::uint32_t cp) { return (cp >= 0x4E00 && cp <= 0x9FA5) || (cp >= 0x3040 && cp <= 0x30FF); }

bool spark_is_word(std::uint32_t cp) { return is_letter_or_mark(cp) && !spark_is_cjk(cp); }

namespace {

// Looks no further than the contraction itself, so "'tis" gives 2. cps[i] is read unchecked: i
// must lie inside the text.
template <class C>
std::size_t contraction(const C& cps, std::size_t i, ContractionCase cc) {
  if (cps[i] != '\'' || i + 1 >= cps.size()) return 0;
  auto fold = [cc](std::uint32_t c) -> std::uint32_t {
    return cc == ContractionCase::exact ? c : fold_ascii(c);
  };
  std::uint32_t c1 = fold(cps[i + 1]);
  // U+017F, the long s, folds to "s" under Unicode case rules. The raw code point is tested
  // because fold_ascii leaves it alone.
  if (cc == ContractionCase::unicode && cps[i + 1] == 0x017F) c1 = 's';
  if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return 2;
  // Checked after the one-letter forms, so that "'s" at the very end of the text still matches.
  if (i + 2 >= cps.size()) return 0;
  std::uint32_t c2 = fold(cps[i + 2]);
  if ((c1 == 'l' && c2 == 'l') || ((c1 == 'r' || c1 == 'v') && c2 == 'e')) return 3;
  return 0;
}

template <class C>
std::size_t whitespace_tail(const C& cps, std::size_t i, bool newline_branch) {
  if (!ud::is_whitespace(cps[i])) return 0;
  std::size_t e = run_end(cps, i, ud::is_whitespace);
  if (newline_branch) {
    // Walks back to the last line break in the run and ends the piece there: space, LF, two
    // spaces, "x" gives 2 first, and the two spaces are matched afresh.
    for (std::size_t k = e; k > i; --k) {
      if (is_crlf(cps[k - 1])) return k - i;
    }
  }
  std::size_t len = e - i;
  if (e == cps.size()) return len;
  // Leaves one whitespace for the next piece, as an optional leading space; a run of one is taken
  // so that the split advances.
  return len >= 2 ? len - 1 : len;
}

template <class C>
std::size_t matchAt(Pattern p, const C& cps, std::size_t i) {
  // The matchers read cps[i] without a check and rely on this one.
  if (i >= cps.size()) return 0;
  switch (p) {
    case Pattern::gpt2:
      return match_gpt2(cps, i);
    case Pattern::qwen2:
      return match_qwen<ContractionCase::ascii, false, 1>(cps, i);
    case Pattern::qwen35:
      return match_qwen<ContractionCase::unicode, true, 1>(cps, i);
    case Pattern::llama3:
      return match_qwen<ContractionCase::ascii, false, 3>(cps, i);
    case Pattern::spark:
      return match_spark(cps, i);
    case Pattern::tekken:
      return match_tekken(cps, i);
    case Pattern::nemotron_parse:
      return match_nemotron(cps, i);
  }
  return 0;
}

// The UTF-8 length of a code point of valid text.
std::size_t utf8Width(std::uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

}  // namespace

std::size_t match_contraction(Cps cps, std::size_t i, ContractionCase cc) { return contraction(cps, i, cc); }

std::size_t ws_run_end(Cps cps, std::size_t i) { return run_end(cps, i, ud::is_whitespace); }

std::size_t match_whitespace_tail(Cps cps, std::size_t i, bool newline_branch) {
  return whitespace_tail(cps, i, newline_branch);
}

std::size_t match_at(Pattern p, Cps cps, std::size_t i) { return matchAt(p, cps, i); }

// The iterator keeps a view of text, not a copy, so the caller must keep the characters alive
// while iterating.
Result<SplitIterator> Splitter::split(std::string_view text) const {
  // Offsets are 32-bit: a text of 4 GiB or more cannot be split.
  if (text.size() >= 0xFFFFFFFFu) return fail(Err::OutOfMemory);
  try {
    SplitIterator it;
    it.text = text;
    it.pattern = pattern;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // Length of the ASCII prefix. It decides the mode, spares that part the validation and feeds
    // the capacity estimate. An empty text counts as ASCII and yields no piece.
    std::size_t first = 0;
    while (first < text.size() && p[first] < 0x80) ++first;
    it.ascii = first == text.size();
    if (it.ascii) return it;  // matched on the bytes themselves
    // Otherwise one code point array (no byte offsets: pieces are taken in order, so the
    // offset of the next one is kept as the iteration goes).
    if (!utf8::valid(text.substr(first))) return fail(Err::InvalidUtf8);
    // An estimate of two bytes per code point after the prefix: 30 bytes with a prefix of 10
    // reserve 21. A remainder that is largely ASCII makes the vector grow.
    it.cps.reserve(first + (text.size() - first) / 2 + 1);
    for (std::size_t i = 0; i < first; ++i) it.cps.push_back(p[i]);
    for (std::size_t i = first; i < text.size();) {
      std::uint32_t cp;
      std::size_t len = 1;
      if (p[i] < 0x80) {
        cp = p[i];
      } else {
        len = utf8::decode(text, i, cp);
        // valid() stepped through the same bytes with the same decode, so this should not trigger;
        // a length of 0 would keep the loop from advancing.
        if (len == 0) return fail(Err::InvalidUtf8);
      }
      it.cps.push_back(cp);
      i += len;
    }
    return it;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

std::size_t SplitIterator::count() const { return ascii ? text.size() : cps.size(); }

std::size_t SplitIterator::matchHere(std::size_t i) const {
  if (ascii) return matchAt(pattern, AsciiCps{reinterpret_cast<const unsigned char*>(text.data()), text.size()}, i);
  return matchAt(pattern, Cps(cps), i);
}

// `to` must not be below idx. Byte widths are summed over this piece alone, so a full iteration
// visits each code point once here.
std::string_view SplitIterator::take(std::size_t to) {
  std::size_t bytes = to - idx;
  if (!ascii) {
    bytes = 0;
    for (std::size_t k = idx; k < to; ++k) bytes += utf8Width(cps[k]);
  }
  std::string_view piece = text.substr(pos, bytes);
  pos += bytes;
  idx = to;
  return piece;
}

std::optional<std::string_view> SplitIterator::next() {
  // The previous call returned the unmatched stretch before this match, so idx already stands at
  // its start and nothing is matched again.
  if (pending_end) {
    std::size_t e = *pending_end;
    pending_end.reset();
    return take(e);
  }
  const std::size_t n = count();
  if (idx >= n) return std::nullopt;
  if (std::size_t m = matchHere(idx)) return take(idx + m);
  // Consecutive unmatched code points become one piece. With spark, U+0001 U+0001 "a" matches
  // nothing at 0 but 2 at index 1, so the first U+0001 is returned now and pending_end is 3.
  for (std::size_t j = idx + 1; j < n; ++j) {
    if (std::size_t m = matchHere(j)) {
      pending_end = j + m;
      return take(j);
    }
  }
  return take(n);
}

}  // namespace tokenizer::splitter
