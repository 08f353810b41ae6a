/*
 * Turns text into token ids by merging neighbouring characters, and turns token strings back into
 * bytes. init runs first and fills two tables, pair ranks and byte token ids, which the const
 * encoding methods only read. encode_into rewrites spaces and cuts the text into segments, then
 * encodeWord merges each segment on its own, asking rankOf about the pairs it meets. The
 * vocabulary is not kept in the model, so encoding must be given the one init was built from, or
 * the stored byte ids would not match it.
 */
#include "tokenizer/gemma4.h"

#include <cstring>
#include <new>
#include <queue>

namespace tokenizer::gemma4 {

namespace {

constexpr std::uint32_t kNoToken = 0xFFFFFFFFu;
constexpr std::string_view kSpaceMark = "\xE2\x96\x81";  // U+2581
constexpr std::size_t kKeyBuf = 512;

// The length prefix keeps pairs with the same joined text apart: "ab" + "c" starts with 2 and "a"
// + "bc" with 1, though both continue with "abc". p must have room for 4 bytes plus both pieces.
void write_key(char* p, std::string_view left, std::string_view right) {
  auto n = static_cast<std::uint32_t>(left.size());
  p[0] = static_cast<char>(n & 0xFF);
  p[1] = static_cast<char>((n >> 8) & 0xFF);
  p[2] = static_cast<char>((n >> 16) & 0xFF);
  p[3] = static_cast<char>((n >> 24) & 0xFF);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!left.empty()) std::memcpy(p + 4, left.data(), left.size());
  if (!right.empty()) std::memcpy(p + 4 + left.size(), right.data(), right.size());
}

// Byte length of the character whose lead byte is b (1 for a byte that cannot lead).
std::uint32_t char_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC0 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF7) return 4;
  return 1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view Gemma4Model::pairKeyAlloc(vocab::Arena& arena, std::string_view left, std::string_view right) {
  std::size_t n = 4 + left.size() + right.size();
  char* p = arena.alloc(n);
  write_key(p, left, right);
  return {p, n};
}

Result<Gemma4Model> Gemma4Model::init(vocab::Arena& arena, const vocab::Vocabulary& vocab,
                                      std::span<const std::string_view> merge_lines) {
  try {
    Gemma4Model m;
    m.ranks.reserve(merge_lines.size());
    for (std::size_t r = 0; r < merge_lines.size(); ++r) {
      std::string_view line = merge_lines[r];
      // The search starts at index 1 so that the left piece may itself be a space: in "  x" the
      // separator is the second space.
      std::size_t sp = line.size() > 1 ? line.find(' ', 1) : std::string_view::npos;
      if (sp == std::string_view::npos) continue;
      std::string_view key = pairKeyAlloc(arena, line.substr(0, sp), line.substr(sp + 1));
      // The rank is the line's index, so skipped lines leave gaps in the ranks but never change
      // their order.
      m.ranks.emplace(key, static_cast<std::uint32_t>(r));
    }
    m.byte_ids.fill(kNoToken);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned b = 0; b < 256; ++b) {
      // Byte token names are looked up with upper-case digits: byte 10 is "<0x0A>".
      char name[6] = {'<', '0', 'x', kHex[b >> 4], kHex[b & 15], '>'};
      if (auto id = vocab.id(std::string_view(name, 6))) m.byte_ids[b] = *id;
    }
    return m;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

std::optional<std::uint32_t> Gemma4Model::rankOf(std::string_view left, std::string_view right) const {
  std::size_t n = 4 + left.size() + right.size();
  // Keeps the key inside the stack buffer. A pair whose two pieces exceed 508 bytes together
  // therefore counts as having no rank and is never merged.
  if (n > kKeyBuf) return std::nullopt;
  char buf[kKeyBuf];
  write_key(buf, left, right);
  const std::uint32_t* r = ranks.find(std::string_view(buf, n));
  if (!r) return std::nullopt;
  return *r;
}

void Gemma4Model::encode_into(const vocab::Vocabulary& vocab, std::string_view text,
                              std::vector<std::uint32_t>& out) const {
  std::string buf;
  buf.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    if (c == ' ') {
      buf.append(kSpaceMark);
    } else {
      buf.push_back(c);
    }
  }
  // Cuts the text into alternating runs with and without LF, so no merge crosses a line break:
  // "ab\n\nc" gives "ab", "\n\n" and "c".
  std::size_t i = 0;
  while (i < buf.size()) {
    bool lf = buf[i] == '\n';
    std::size_t j = i + 1;
    while (j < buf.size() && (buf[j] == '\n') == lf) ++j;
    encodeWord(vocab, std::string_view(buf).substr(i, j - i), out);
    i = j;
  }
}

void Gemma4Model::encodeWord(const vocab::Vocabulary& vocab, std::string_view seg,
                             std::vector<std::uint32_t>& out) const {
  if (seg.empty()) return;
  // A run of line breaks is first tried as one token; if the vocabulary has none for that length,
  // it is merged like other text.
  if (seg.find_first_not_of('\n') == std::string_view::npos) {
    if (auto id = vocab.id(seg)) {
      out.push_back(*id);
      return;
    }
  }
  std::vector<Sym> syms;
  syms.reserve(seg.size());
  for (std::size_t p = 0; p < seg.size();) {
    std::uint32_t len = char_len(static_cast<unsigned char>(seg[p]));
    // A character cut off by the end of the segment is shortened to the bytes that are left, so
    // substr and the lengths stay in range.
    if (p + len > seg.size()) len = static_cast<std::uint32_t>(seg.size() - p);
    auto k = static_cast<std::int32_t>(syms.size());
    syms.push_back(Sym{static_cast<std::uint32_t>(p), len, k - 1, -1});
    if (k > 0) syms[k - 1].next = k;
    p += len;
  }
  auto text_of = [&](const Sym& s) { return seg.substr(s.start, s.len); };
  // priority_queue puts the largest element on top, so the arguments are swapped to bring out the
  // smallest rank.
  auto cmp = [](const Bigram& a, const Bigram& b) { return Bigram::lessThan(b, a); };
  std::priority_queue<Bigram, std::vector<Bigram>, decltype(cmp)> queue(cmp);
  // The symbol at left must have a next symbol, since its index is used unchecked.
  auto try_push = [&](std::int32_t left) {
    const Sym& l = syms[left];
    const Sym& r = syms[l.next];
    if (auto rank = rankOf(text_of(l), text_of(r))) queue.push(Bigram{*rank, left, l.len + r.len});
  };
  for (std::size_t k = 0; k + 1 < syms.size(); ++k) try_push(static_cast<std::int32_t>(k));
  while (!queue.empty()) {
    Bigram b = queue.top();
    queue.pop();
    Sym& l = syms[b.left];
    if (l.len == 0 || l.next < 0) continue;
    Sym& r = syms[l.next];
    // Entries are not removed when a symbol changes, so outdated ones are recognised here. Symbols
    // only grow, so if either side has merged since the push, the sum no longer equals the stored
    // size.
    if (r.len == 0 || l.len + r.len != b.size) continue;
    l.len = b.size;
    r.len = 0;
    l.next = r.next;
    if (l.next >= 0) syms[l.next].prev = b.left;
    // The merged symbol forms new pairs on both sides. The length and links above must be updated
    // first, because try_push reads them.
    if (l.prev >= 0 && syms[l.prev].len > 0) try_push(l.prev);
    if (l.next >= 0 && syms[l.next].len > 0) try_push(b.left);
  }
  // Index 0 can start the walk because a merge keeps the left symbol, so the first one is never
  // absorbed.
  for (std::int32_t k = 0; k >= 0; k = syms[k].next) {
    const Sym& s = syms[k];
    if (s.len == 0) continue;
    std::string_view piece = text_of(s);
    if (auto id = vocab.id(piece)) {
      out.push_back(*id);
      continue;
    }
    for (unsigned char c : piece) {
      if (byte_ids[c] != kNoToken) out.push_back(byte_ids[c]);
    }
  }
}

void Gemma4Model::piece_bytes(std::string_view token, std::string& out) {
  if (token.size() == 6 && token.starts_with("<0x") && token.back() == '>') {
    // For "<0x0A>" the digits are 0 and 10, giving byte 10. Lower-case digits are accepted too.
    int hi = hex_value(token[3]), lo = hex_value(token[4]);
    if (hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
    } else {
      // The shape matches but the digits do not, so the token stands for its own text.
      out.append(token);
    }
    return;
  }
  // U+2581 stands for a space.
  std::size_t from = 0;
  for (std::size_t at; (at = token.find(kSpaceMark, from)) != std::string_view::npos; from = at + kSpaceMark.size()) {
    out.append(token.substr(from, at - from));
    out.push_back(' ');
  }
  out.append(token.substr(from));
}

}  // namespace tokenizer::gemma4
