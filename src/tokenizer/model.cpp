/*
 * Builds the tables for byte-level merging and encodes pieces with them. The builder turns token
 * strings into raw bytes, resolves merge lines to id pairs, and then derives lookup tables from
 * the result, so its steps depend on their order. encode_chunk_into tries whole-piece lookups
 * first and otherwise starts from single-byte ids, merging by scan or by heap depending on length.
 * Both ways read the same pair table and leave the model unchanged.
 */
#include "tokenizer/model.h"

#include <algorithm>
#include <functional>
#include <new>

#include "tokenizer/byte_level.h"

namespace tokenizer::model {

// The result is a view of either text or scratch, so it lasts only until that storage changes. A
// leading space shows the difference: " a" holds byte 32, which is outside the alphabet and
// becomes U+0120, while "a" comes back as it is.
std::string_view canonicalize_surface(std::string_view text, std::string& scratch) {
  if (byte_level::is_valid_encoding(text)) return text;
  scratch.clear();
  byte_level::encode_into(text, scratch);
  return scratch;
}

namespace {

// Bytes that never occur in valid UTF-8 need no single-byte token.
bool byte_optional(unsigned b) { return b == 0xC0 || b == 0xC1 || b >= 0xF5; }

}  // namespace

Result<TiktokenModel> TiktokenModel::from_vocab_and_merge_specs(vocab::Arena& arena, const vocab::Vocabulary& vocab,
                                                                std::span<const std::string_view> merge_lines,
                                                                bool ignore_merges) {
  try {
    TiktokenModel m;
    m.ignore_merges = ignore_merges;
    const std::size_t n = vocab.tokens.size();

    m.token_bytes_by_id.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto raw = byte_level::decode_alloc(vocab.tokens[i]);
      if (!raw) return fail(Err::InvalidByteLevelToken);
      // raw is gone at the end of each pass, so the view kept in the table must point to an arena
      // copy.
      m.token_bytes_by_id[i] = arena.copy(*raw);
    }

    // Raw bytes -> smallest id with those bytes; only needed while reading merges.
    vocab::FlatMap<std::string_view, std::uint32_t> by_bytes;
    by_bytes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) by_bytes.emplace(m.token_bytes_by_id[i], static_cast<std::uint32_t>(i));

    m.merges.reserve(merge_lines.size());
    // Counts accepted merges, not lines: a skipped line uses up no rank.
    std::uint32_t rank = 0;
    // The left and right surfaces are in use at the same time, so each needs its own scratch; with
    // a shared one, the second call could overwrite the first result.
    std::string left_scratch, right_scratch, joined;
    for (std::string_view line : merge_lines) {
      std::size_t sp = line.find(' ');
      if (sp == std::string_view::npos) continue;
      std::string_view left = canonicalize_surface(line.substr(0, sp), left_scratch);
      std::string_view right = canonicalize_surface(line.substr(sp + 1), right_scratch);
      auto l = vocab.id(left);
      // A line that names a piece outside the vocabulary is skipped, whereas a known pair with no
      // token for its joined text fails the build below.
      if (!l) continue;
      auto r = vocab.id(right);
      if (!r) continue;
      joined.assign(left);
      joined.append(right);
      std::uint32_t merged;
      if (auto id = vocab.id(joined)) {
        merged = *id;
      } else {
        // With no token under the joined surface, the pair's raw bytes are tried instead.
        joined.assign(m.token_bytes_by_id[*l]);
        joined.append(m.token_bytes_by_id[*r]);
        const std::uint32_t* by_raw = by_bytes.find(joined);
        if (!by_raw) return fail(Err::MergedTokenNotFound);
        merged = *by_raw;
      }
      // Refusing a repeated pair gives each pair exactly one rank, which merge_by_heap relies on
      // to recognise outdated entries.
      if (!m.merges.emplace(pair_key(*l, *r), pack(rank, merged))) return fail(Err::DuplicateMergePair);
      ++rank;
    }

    m.single_byte_token_id.fill(kNoToken);
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view b = m.token_bytes_by_id[i];
      if (b.size() != 1) continue;
      auto& slot = m.single_byte_token_id[static_cast<unsigned char>(b[0])];
      // The first token found for a byte stays, so the smallest id wins.
      if (slot == kNoToken) slot = static_cast<std::uint32_t>(i);
    }
    for (unsigned b = 0; b < 256; ++b) {
      // Merging starts from single-byte ids, so each byte that valid UTF-8 can contain needs one.
      // The 13 exempt values are C0, C1 and F5 to FF.
      if (m.single_byte_token_id[b] == kNoToken && !byte_optional(b)) return fail(Err::MissingSingletonByte);
    }

    // Marks the tokens that merging can produce: single bytes and merge results. Others, such as
    // control tokens no merge yields, stay out of exact, so a piece that spells one is not matched
    // there.
    std::vector<bool> mergeable(n, false);
    for (std::uint32_t id : m.single_byte_token_id) {
      if (id != kNoToken) mergeable[id] = true;
    }
    m.merges.for_each([&](std::uint64_t, std::uint64_t value) {
      std::uint32_t id = merged_id_of(value);
      if (id < n) mergeable[id] = true;
    });

    m.exact.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view b = m.token_bytes_by_id[i];
      if (!mergeable[i] || b.empty()) continue;
      // When mergeable tokens share the same bytes, the later and therefore larger id replaces the
      // earlier one.
      m.exact.insert_or_assign(b, static_cast<std::uint32_t>(i));
      if (b.size() > m.max_exact_token_bytes) m.max_exact_token_bytes = b.size();
    }

    if (ignore_merges) {
      m.vocab_all.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::string_view b = m.token_bytes_by_id[i];
        if (!b.empty()) m.vocab_all.emplace(b, static_cast<std::uint32_t>(i));
      }
    }
    return m;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

void TiktokenModel::encode_chunk_into(std::string_view piece, std::vector<std::uint32_t>& out) const {
  if (piece.empty()) return;
  // This lookup covers all non-empty tokens, including those no merge produces, and so must come
  // before the narrower one below. Single bytes are left to their own table.
  if (ignore_merges && piece.size() > 1) {
    if (const std::uint32_t* id = vocab_all.find(piece)) {
      out.push_back(*id);
      return;
    }
  }
  // The upper bound saves hashing a piece longer than any entry. Pieces of 2 or 3 bytes skip this
  // lookup and are merged.
  if (piece.size() > 3 && piece.size() <= max_exact_token_bytes) {
    if (const std::uint32_t* id = exact.find(piece)) {
      out.push_back(*id);
      return;
    }
  }
  if (piece.size() == 1) {
    // Pieces must be valid UTF-8, as the exempt byte values may have kNoToken in this table.
    out.push_back(single_byte_token_id[static_cast<unsigned char>(piece[0])]);
    return;
  }
  if (piece.size() >= kHeapMergeFrom) {
    merge_by_heap(piece, out);
  } else {
    merge_by_scan(piece, out);
  }
}

// The piece must not be empty, since the final walk reads index 0 unconditionally.
void TiktokenModel::merge_by_heap(std::string_view piece, std::vector<std::uint32_t>& out) const {
  // Symbols in a linked list over their first byte's index; a merge keeps the left
  // symbol's index, so list order is index order. Candidate pairs wait in a min-heap as
  // (rank, index); an entry no longer naming the current pair there is skipped. Ranks
  // are unique per pair, so an entry whose rank matches the pair now at its index names
  // that very pair. Lowest rank first, leftmost first among equal ranks: the order in
  // which the scan merges.
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  constexpr std::uint32_t kGone = 0xFFFFFFFEu;  // prev of a symbol merged into its left neighbour
  const std::size_t n = piece.size();
  std::vector<std::uint32_t> id(n), prev(n), next(n);
  for (std::size_t i = 0; i < n; ++i) {
    id[i] = single_byte_token_id[static_cast<unsigned char>(piece[i])];
    prev[i] = i == 0 ? kNone : static_cast<std::uint32_t>(i - 1);
    next[i] = i + 1 == n ? kNone : static_cast<std::uint32_t>(i + 1);
  }
  std::vector<std::uint64_t> heap;
  auto candidate = [&](std::uint32_t i) -> std::optional<std::uint64_t> {
    if (next[i] == kNone) return std::nullopt;
    auto v = get_pair(id[i], id[next[i]]);
    if (!v) return std::nullopt;
    // Packing the rank above the index lets one integer comparison order both: rank 5 at index 2
    // comes before rank 5 at index 7, and both before rank 6 at index 0.
    return (std::uint64_t{rank_of(*v)} << 32) | i;
  };
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (auto c = candidate(static_cast<std::uint32_t>(i))) heap.push_back(*c);
  }
  // Building the heap once from the full list takes linear time, less than pushing entries one by
  // one.
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  auto push = [&](std::uint32_t i) {
    if (auto c = candidate(i)) {
      heap.push_back(*c);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const std::uint64_t top = heap.back();
    heap.pop_back();
    const auto i = static_cast<std::uint32_t>(top);
    // The symbol at this index was absorbed or has become the last one, so the entry names no
    // pair.
    if (prev[i] == kGone || next[i] == kNone) continue;
    const std::uint32_t j = next[i];
    auto v = get_pair(id[i], id[j]);
    // One side has changed since the push. Nothing is lost by skipping, because the pair now here
    // got its own entry when it was formed.
    if (!v || rank_of(*v) != static_cast<std::uint32_t>(top >> 32)) continue;
    id[i] = merged_id_of(*v);
    prev[j] = kGone;
    next[i] = next[j];
    if (next[j] != kNone) prev[next[j]] = i;
    // push reads id and next, so both are updated before it. For "abc" with merges a+b at rank 0
    // and ab+c at rank 1, the first merge links index 0 to 2, and push(0) then queues rank 1.
    if (prev[i] != kNone) push(prev[i]);
    push(i);
  }
  // Index 0 has no left neighbour to absorb it, so it is still the head of the list.
  for (std::uint32_t i = 0; i != kNone; i = next[i]) out.push_back(id[i]);
}

void TiktokenModel::merge_by_scan(std::string_view piece, std::vector<std::uint32_t>& out) const {
  // Ranked merging. A pair entry of kAbsent has no merge.
  constexpr std::uint64_t kAbsent = ~std::uint64_t{0};
  std::vector<std::uint32_t> parts;
  std::vector<std::uint64_t> pairs;
  parts.reserve(piece.size());
  pairs.reserve(piece.size());
  for (unsigned char b : piece) parts.push_back(single_byte_token_id[b]);
  // pairs[i] describes parts[i] and parts[i + 1], so pairs stays one shorter than parts; the
  // erasures below keep the two aligned.
  auto lookup = [&](std::size_t i) {
    auto v = get_pair(parts[i], parts[i + 1]);
    return v ? *v : kAbsent;
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) pairs.push_back(lookup(i));
  for (;;) {
    std::size_t best = pairs.size();
    std::uint32_t best_rank = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i] == kAbsent) continue;
      std::uint32_t r = rank_of(pairs[i]);
      // The strict comparison keeps the leftmost of equal ranks.
      if (best == pairs.size() || r < best_rank) {
        best = i;
        best_rank = r;
      }
    }
    if (best == pairs.size()) break;
    // With parts a b c d and best 1, parts becomes a bc d and pairs drops the b-c entry. The
    // entries on either side still describe the old neighbours, so a-bc and bc-d are looked up
    // again; at the ends of the piece there is only one to renew.
    parts[best] = merged_id_of(pairs[best]);
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(best));
    if (best > 0) pairs[best - 1] = lookup(best - 1);
    if (best + 1 < parts.size()) pairs[best] = lookup(best);
  }
  out.insert(out.end(), parts.begin(), parts.end());
}

}  // namespace tokenizer::model
