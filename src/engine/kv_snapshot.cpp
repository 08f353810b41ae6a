// Writer and readers of the snapshot byte format (see kv_snapshot.h).
#include "engine/kv_snapshot.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

#include "engine/runner/runner.h"

namespace engine::kv_snapshot {

namespace {

using runner::HybridSnapshot;

// The three 4-byte fields leave 8 bytes for the magic, which is why readHeader starts its cursor
// at 8.
constexpr std::size_t kHeader = 20;  // magic, two versions, compat length

std::uint32_t crcOf(std::span<const std::uint8_t> d) {
  // crc32_z takes a size_t length, so a buffer of 4 GiB or more needs no splitting as it would
  // with crc32.
  return static_cast<std::uint32_t>(crc32_z(0L, d.data(), d.size()));
}

// These return true on success, the opposite sense of the compiler builtins they wrap, so they
// chain with || into a single failure test.
bool mulOk(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool addOk(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Header steps shared by both readers; the offset of the first section.
Result<std::size_t> readHeader(std::string_view compat, std::span<const std::uint8_t> d) {
  // The magic comparison reads the first 8 bytes, so this length test must precede it.
  if (d.size() < 8) return fail(Err::Corrupt);
  if (std::memcmp(d.data(), MAGIC.data(), MAGIC.size()) != 0) return fail(Err::BadMagic);
  Cursor c{d, 8};
  std::uint32_t v = 0;
  if (!c.r32(v)) return fail(Err::Corrupt);
  // The versions are checked before anything that follows them is interpreted, and each mismatch
  // has its own error so a caller can tell an outdated snapshot from a damaged one.
  if (v != FORMAT_VERSION) return fail(Err::BadFormatVersion);
  if (!c.r32(v)) return fail(Err::Corrupt);
  if (v != CACHE_NUMERICS_VERSION) return fail(Err::NumericsMismatch);
  std::uint32_t clen = 0;
  std::span<const std::uint8_t> cbytes;
  if (!c.r32(clen) || !c.take(clen, cbytes)) return fail(Err::Corrupt);
  // Lengths are compared first, so memcmp sees equal sizes; an empty compat string skips it, since
  // its pointers may be null.
  if (clen != compat.size() || (clen != 0 && std::memcmp(cbytes.data(), compat.data(), clen) != 0))
    return fail(Err::CompatMismatch);
  return c.off;
}

bool kindOf(std::uint8_t b, Kind& k) {
  // Only 0, 1 and 2 are enumerators of Kind, so larger bytes are refused before the cast.
  if (b > 2) return false;
  k = static_cast<Kind>(b);
  return true;
}

struct MetaSec {
  std::uint64_t n = 0;
  Kind kind = Kind::fp16;
};

// The cursor is passed by value, so the caller's position does not move. The payload needs 8 bytes
// of n and 1 of kind; bytes beyond those are ignored.
Status readMeta(Cursor p, MetaSec& m) {
  std::uint8_t kb = 0;
  if (p.left() < 9 || !p.r64(m.n) || !p.r8(kb) || !kindOf(kb, m.kind)) return fail(Err::Corrupt);
  return {};
}

Status readToks(Cursor p, std::vector<std::uint32_t>& toks, const Shape* fit) {
  std::uint64_t count = 0;
  // Bounding the count by the bytes present keeps a damaged count from causing a huge resize. In a
  // 20-byte payload 12 bytes follow the count, so at most 3 ids are accepted.
  if (!p.r64(count) || count > p.left() / 4) return fail(Err::Corrupt);
  toks.resize(static_cast<std::size_t>(count));
  if (!p.intoSlice(std::span<std::uint32_t>(toks))) return fail(Err::Corrupt);
  // Ids are held to the vocabulary only when a model shape is given.
  if (fit) {
    for (std::uint32_t id : toks)
      if (id >= fit->vocab) return fail(Err::Corrupt);
  }
  return {};
}

// Bytes of one live layer's arrays, or none when the sizes overflow.
std::optional<std::uint64_t> layerBytes(Kind kind, std::uint64_t kv_dim, std::uint64_t nblk, std::uint64_t cap) {
  // Each multiplication is checked because cap comes straight from the snapshot. Example for q4
  // with kv_dim 64, nblk 2 and cap 10: 640 elements take 320 code bytes, doubled for K and V to
  // 640; 20 blocks take 8 bytes each, 160; the total is 800.
  std::uint64_t elems = 0, blocks = 0, codes = 0, sides = 0, total = 0;
  if (!mulOk(cap, kv_dim, elems) || !mulOk(cap, nblk, blocks)) return std::nullopt;
  if (kind == Kind::fp16) {
    if (!mulOk(elems, 4, total)) return std::nullopt;  // K and V, 2 bytes each
    return total;
  }
  codes = kind == Kind::q8 ? elems : elems / 2;
  // The 8 bytes per block are a scale and a minimum of 2 bytes each, for both K and V.
  if (!mulOk(codes, 2, codes) || !mulOk(blocks, 8, sides) || !addOk(codes, sides, total)) return std::nullopt;
  return total;
}

Status readKv(Cursor p, kv_cache::KvCache& out, const Shape* fit) {
  std::uint8_t kb = 0;
  std::uint32_t layers = 0, kv_dim = 0, nblk = 0;
  std::uint64_t cap = 0;
  Kind kind{};
  // 21 is the fixed part: 1 for the kind, three 4-byte fields and 8 for cap. Once it is known to
  // be present, the five reads below need no checks of their own.
  if (p.left() < 21) return fail(Err::Corrupt);
  p.r8(kb);
  p.r32(layers);
  p.r32(kv_dim);
  p.r32(nblk);
  p.r64(cap);
  // Blocks hold 32 values, so a row must be a whole number of blocks, and the stored nblk has to
  // agree with kv_dim.
  if (!kindOf(kb, kind) || kv_dim == 0 || kv_dim % 32 != 0 || nblk != kv_dim / 32) return fail(Err::Corrupt);
  std::span<const std::uint8_t> live_bytes;
  // Taking one byte per layer also bounds layers by the payload before anything is allocated from
  // it.
  if (!p.take(layers, live_bytes)) return fail(Err::Corrupt);
  if (fit && (layers != fit->layers || kv_dim != fit->kv_dim)) return fail(Err::Corrupt);
  std::uint64_t n_live = 0;
  for (std::size_t l = 0; l < layers; ++l) {
    const bool live = live_bytes[l] != 0;
    n_live += live;
    // The set of live layers must match the model exactly: a missing layer would leave its
    // attention without rows.
    if (fit && live != (fit->live[l] != 0)) return fail(Err::Corrupt);
  }
  // Every array must be in the payload before the cache is sized from the header.
  auto per = layerBytes(kind, kv_dim, nblk, cap);
  std::uint64_t need = 0;
  if (!per || !mulOk(*per, n_live, need) || need > p.left()) return fail(Err::Corrupt);

  // Turns the stored bytes into real bools, as allocMasked takes a span of bool. A bad_alloc
  // thrown here is caught in deserializeEntry.
  std::unique_ptr<bool[]> live(new bool[layers == 0 ? 1 : layers]);
  for (std::size_t l = 0; l < layers; ++l) live[l] = live_bytes[l] != 0;
  auto c = kv_cache::KvCache::allocMasked(kind, layers, kv_dim, static_cast<std::size_t>(cap),
                                          std::span<const bool>(live.get(), layers));
  if (!c) return fail(c.error());
  for (std::size_t l = 0; l < layers; ++l) {
    if (!live[l]) continue;
    bool ok;
    // The arrays come in the order serializeEntry writes them. Their lengths are not stored; they
    // follow from the sizes allocMasked gave the vectors.
    if (kind == Kind::fp16) {
      ok = p.intoSlice(std::span(c->k_f[l])) && p.intoSlice(std::span(c->v_f[l]));
    } else {
      ok = p.intoSlice(std::span(c->k_q[l])) && p.intoSlice(std::span(c->v_q[l])) &&
           p.intoSlice(std::span(c->k_s[l])) && p.intoSlice(std::span(c->v_s[l])) &&
           p.intoSlice(std::span(c->k_m[l])) && p.intoSlice(std::span(c->v_m[l]));
    }
    if (!ok) return fail(Err::Corrupt);
  }
  // out is assigned only after every array was read, so a failure leaves it as it was.
  out = std::move(*c);
  return {};
}

// The decoded recurrent-state section, kept apart until decode has checked its n against the other
// sections.
struct SsmSec {
  std::uint64_t n = 0;
  Rows rings;
  std::vector<std::int32_t> counts;
  Rows states;
};

// Reads n, rings, fill counts and states in the order serializeEntry writes them. readRows takes
// the cursor by reference, so each part starts where the previous one ended.
Status readSsm(Cursor p, SsmSec& s, const Shape* fit) {
  if (!p.r64(s.n)) return fail(Err::Corrupt);
  auto rings = readRows(p, fit ? &fit->ring_len : nullptr);
  if (!rings) return fail(rings.error());
  std::uint64_t count = 0;
  if (!p.r64(count) || count > p.left() / 4) return fail(Err::Corrupt);
  // This check also keeps the index into ring_len below within range.
  if (fit && count != fit->layers) return fail(Err::Corrupt);
  std::vector<std::int32_t> counts(static_cast<std::size_t>(count));
  if (!p.intoSlice(std::span<std::int32_t>(counts))) return fail(Err::Corrupt);
  if (fit) {
    // A fill count tells how many ring rows the convolution reads.
    for (std::size_t l = 0; l < counts.size(); ++l) {
      // A layer without a ring has length 0 in the shape and may only have a fill count of 0.
      const std::int32_t most = fit->ring_len[l] != 0 ? fit->max_fill : 0;
      if (counts[l] < 0 || counts[l] > most) return fail(Err::Corrupt);
    }
  }
  auto states = readRows(p, fit ? &fit->state_len : nullptr);
  if (!states) return fail(states.error());
  s.rings = std::move(*rings);
  s.counts = std::move(counts);
  s.states = std::move(*states);
  return {};
}

// Validates the header, then the framing and CRC, then decodes the sections and checks them
// against each other before building the snapshot. With a null fit the sections only have to agree
// among themselves; with a shape they must also match that model. Vector allocations may throw,
// which deserializeEntry turns into OutOfMemory.
Result<LoadedEntry> decode(std::string_view compat, std::span<const std::uint8_t> bytes, const Shape* fit) {
  auto start = readHeader(compat, bytes);
  if (!start) return fail(start.error());

  // First walk: framing and the CRC; nothing is decoded before the CRC matched.
  Cursor c{bytes, *start};
  for (;;) {
    std::uint32_t tag = 0;
    std::uint64_t len = 0;
    // Testing len against the bytes left makes the later cast and advance exact. Each pass
    // consumes at least 12 bytes, so the loop ends even on damaged input.
    if (!c.r32(tag) || !c.r64(len) || len > c.left()) return fail(Err::Corrupt);
    if (tag == TAG_END) {
      std::uint32_t stored = 0;
      if (len != 4) return fail(Err::Corrupt);
      // The CRC covers everything after the 8-byte magic up to and including the end section's tag
      // and length. It must be computed before the stored value is read, as that moves c.off.
      const std::uint32_t crc = crcOf(bytes.subspan(8, c.off - 8));
      if (!c.r32(stored) || stored != crc) return fail(Err::Corrupt);
      // The end section ends the snapshot: bytes after it are damage like any other.
      if (c.left() != 0) return fail(Err::Corrupt);
      break;
    }
    c.off += static_cast<std::size_t>(len);
  }

  // Second walk: decode each section through a cursor bounded by its payload.
  std::optional<MetaSec> meta;
  std::optional<std::vector<std::uint32_t>> toks;
  std::optional<kv_cache::KvCache> kv;
  std::optional<SsmSec> ssm;
  c = Cursor{bytes, *start};
  for (;;) {
    std::uint32_t tag = 0;
    std::uint64_t len = 0;
    std::span<const std::uint8_t> payload;
    if (!c.r32(tag) || !c.r64(len) || !c.take(static_cast<std::size_t>(len), payload)) return fail(Err::Corrupt);
    if (tag == TAG_END) break;
    Cursor p{payload, 0};
    switch (tag) {
      case TAG_META: {
        MetaSec m;
        if (auto s = readMeta(p, m); !s) return fail(s.error());
        // A repeated section replaces the earlier one.
        meta = m;
        break;
      }
      case TAG_TOKS: {
        std::vector<std::uint32_t> t;
        if (auto s = readToks(p, t, fit); !s) return fail(s.error());
        toks = std::move(t);
        break;
      }
      case TAG_KV: {
        kv_cache::KvCache k;
        if (auto s = readKv(p, k, fit); !s) return fail(s.error());
        kv = std::move(k);
        break;
      }
      case TAG_SSM: {
        SsmSec s;
        if (auto st = readSsm(p, s, fit); !st) return fail(st.error());
        ssm = std::move(s);
        break;
      }
      default:
        break;  // unknown sections are stepped over
    }
  }

  // Sections may come in any order, so their presence and mutual agreement can only be tested
  // after the walk.
  if (!toks || !kv || !ssm || !meta) return fail(Err::Corrupt);
  // Both parts must describe the same number of positions, and the key and value arrays must have
  // room for them.
  if (ssm->n > kv->cap || meta->n != ssm->n || meta->kind != kv->kind) return fail(Err::Corrupt);
  // To continue a sequence, the ids must be exactly the positions held.
  if (fit && toks->size() != meta->n) return fail(Err::Corrupt);

  auto snap = std::make_unique<HybridSnapshot>();
  snap->kv = std::move(*kv);
  try {
    auto sizes = [](const Rows& rows) {
      std::vector<std::size_t> n(rows.size());
      for (std::size_t r = 0; r < rows.size(); ++r) n[r] = rows[r].size();
      return n;
    };
    snap->layNew(sizes(ssm->rings), sizes(ssm->states));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  // The destinations are spans, so layNew has to lay out their storage, with these same sizes,
  // before the values are copied in.
  for (std::size_t l = 0; l < ssm->rings.size(); ++l) std::ranges::copy(ssm->rings[l], snap->conv_ring[l].begin());
  for (std::size_t l = 0; l < ssm->states.size(); ++l) std::ranges::copy(ssm->states[l], snap->ssm_state[l].begin());
  snap->conv_count = std::move(ssm->counts);
  snap->n = static_cast<std::size_t>(meta->n);
  // This single reference belongs to the SnapPtr made below, whose deleter calls release on the
  // snapshot instead of deleting it.
  snap->rc.store(1);
  return LoadedEntry{std::move(*toks), SnapPtr(snap.release())};
}

}  // namespace

// ---- helpers -----------------------------------------------------------------------------

void SnapRelease::operator()(runner::HybridSnapshot* s) const {
  if (s) s->release();
}

Shape Shape::of(const runner::HybridModel& m) {
  Shape s;
  s.layers = m.layers;
  s.kv_dim = m.kvDim();
  s.live.assign(m.attn_layer.begin(), m.attn_layer.end());
  s.ring_len.resize(m.layers);
  s.state_len.resize(m.layers);
  for (std::size_t l = 0; l < m.layers; ++l) {
    // Attention layers keep ring and state lengths of 0, so readRows demands empty rows for them
    // and readSsm a fill count of 0.
    if (m.attn_layer[l]) continue;
    s.ring_len[l] = m.ssm_conv * m.convDim();
    // One square matrix of ssm_state by ssm_state per ssm_vh: with 4 and 16 that is 4 * 16 * 16 =
    // 1024 floats.
    s.state_len[l] = m.ssm_vh * m.ssm_state * m.ssm_state;
  }
  // Clamped before narrowing, because fill counts are stored as int32 and a wrapped limit could
  // turn negative.
  s.max_fill = static_cast<std::int32_t>(std::min<std::uint64_t>(m.ssm_conv, std::numeric_limits<std::int32_t>::max()));
  s.vocab = m.vocab;
  return s;
}

// Integers are copied in the machine's own byte order, here and in patch64.
void Buf::w32(std::uint32_t v) { bytes(&v, 4); }
void Buf::w64(std::uint64_t v) { bytes(&v, 8); }
void Buf::bytes(const void* p, std::size_t n) {
  const auto* u = static_cast<const std::uint8_t*>(p);
  if (n != 0) b.insert(b.end(), u, u + n);
}
// Overwrites in place without growing the buffer, so the 8 bytes at this offset must already have
// been written.
void Buf::patch64(std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

bool Cursor::take(std::size_t n, std::span<const std::uint8_t>& out) {
  // Comparing n with what is left, instead of adding it to off, cannot overflow. On failure
  // neither the cursor nor out changes.
  if (n > left()) return false;
  out = d.subspan(off, n);
  off += n;
  return true;
}
bool Cursor::r8(std::uint8_t& v) { return intoSlice(std::span<std::uint8_t>(&v, 1)); }
bool Cursor::r32(std::uint32_t& v) { return intoSlice(std::span<std::uint32_t>(&v, 1)); }
bool Cursor::r64(std::uint64_t& v) { return intoSlice(std::span<std::uint64_t>(&v, 1)); }

Result<Rows> readRows(Cursor& c, const std::vector<std::size_t>* want) {
  std::uint32_t count = 0;
  if (!c.r32(count)) return fail(Err::Corrupt);
  // Every row needs at least its 8-byte length, so the count is bounded by the bytes left.
  if (count > c.left() / 8 || (want && count != want->size())) return fail(Err::Corrupt);
  try {
    Rows rows(count);
    for (std::size_t r = 0; r < count; ++r) {
      std::uint64_t n = 0;
      // A row's length is bounded by the bytes left before it is resized, and must equal the
      // wanted length exactly when one is given.
      if (!c.r64(n) || n > c.left() / 4 || (want && n != (*want)[r])) return fail(Err::Corrupt);
      rows[r].resize(static_cast<std::size_t>(n));
      if (!c.intoSlice(std::span<float>(rows[r]))) return fail(Err::Corrupt);
    }
    return rows;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

// Swapping with an empty temporary gives the memory back at once, whereas clear would keep the
// outer vector's capacity.
void freeRows(Rows& rows) { Rows().swap(rows); }

// ---- writer --------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> serializeEntry(std::string_view compat, std::span<const std::uint32_t> toks,
                                                 const runner::HybridSnapshot& snap, std::vector<std::uint8_t> into) {
  const kv_cache::KvCache& kv = snap.kv;
  // Mirrors the rows writer below: 4 bytes for the row count, then 8 for each length and 4 per
  // float. A change to one needs the same change in the other, or the reserved size is off.
  auto rowBytes = [](const std::vector<std::span<float>>& rows) {
    std::size_t n = 4;
    for (const auto& r : rows) n += 8 + 4 * r.size();
    return n;
  };
  try {
    Buf o;
    // Takes over the caller's buffer; clear keeps its capacity, so a buffer that is large enough
    // is reused without allocating.
    o.b = std::move(into);
    o.b.clear();
    // The whole file is built in one pass; reserving its size up front keeps the
    // arrays from being copied again as the list grows.
    o.b.reserve(kHeader + compat.size() + 12 * 5 + 9 + 8 + 4 * toks.size() + 21 + kv.layers + kv.bytes() + 8 +
                rowBytes(snap.conv_ring) + 8 + 4 * snap.conv_count.size() + rowBytes(snap.ssm_state) + 4);
    o.bytes(MAGIC.data(), MAGIC.size());
    o.w32(FORMAT_VERSION);
    o.w32(CACHE_NUMERICS_VERSION);
    o.w32(static_cast<std::uint32_t>(compat.size()));
    o.bytes(compat.data(), compat.size());

    const auto kind = static_cast<std::uint8_t>(kv.kind);
    // Meta and tokens come first so that peekMeta can stop after them and needs only the head of a
    // snapshot. The length 9 is known in advance: 8 for n and 1 for the kind.
    o.w32(TAG_META);
    o.w64(9);
    o.w64(snap.n);
    o.w8(kind);

    // Writes the tag and a zero length that close fills in later. It returns an offset, not a
    // pointer, because the buffer may move as it grows.
    auto open = [&o](std::uint32_t tag) {
      o.w32(tag);
      const std::size_t at = o.b.size();
      o.w64(0);
      return at;
    };
    // The length excludes its own 8 bytes: opened at offset 100 and closed at size 128, the
    // payload is 20 bytes.
    auto close = [&o](std::size_t at) { o.patch64(at, o.b.size() - at - 8); };

    std::size_t at = open(TAG_TOKS);
    o.w64(toks.size());
    o.slice(toks);
    close(at);

    at = open(TAG_KV);
    o.w8(kind);
    o.w32(static_cast<std::uint32_t>(kv.layers));
    o.w32(static_cast<std::uint32_t>(kv.kv_dim));
    o.w32(static_cast<std::uint32_t>(kv.nblk));
    o.w64(kv.cap);
    // The live flags precede the arrays, because readKv needs them to work out which arrays follow
    // and how large they are.
    for (std::size_t l = 0; l < kv.layers; ++l) o.w8(kv.layerLive(l) ? 1 : 0);
    for (std::size_t l = 0; l < kv.layers; ++l) {
      if (!kv.layerLive(l)) continue;
      if (kv.kind == Kind::fp16) {
        o.slice(std::span(kv.k_f[l]));
        o.slice(std::span(kv.v_f[l]));
      } else {
        o.slice(std::span(kv.k_q[l]));
        o.slice(std::span(kv.v_q[l]));
        o.slice(std::span(kv.k_s[l]));
        o.slice(std::span(kv.v_s[l]));
        o.slice(std::span(kv.k_m[l]));
        o.slice(std::span(kv.v_m[l]));
      }
    }
    close(at);

    auto rows = [&o](const std::vector<std::span<float>>& rs) {
      o.w32(static_cast<std::uint32_t>(rs.size()));
      for (const auto& r : rs) {
        o.w64(r.size());
        o.slice(std::span<const float>(r));
      }
    };
    at = open(TAG_SSM);
    o.w64(snap.n);
    rows(snap.conv_ring);
    o.w64(snap.conv_count.size());
    o.slice(std::span(snap.conv_count));
    rows(snap.ssm_state);
    close(at);

    // The end section is written directly because its length must be final before the CRC is taken
    // over it. The CRC argument is evaluated before w32 appends, so it does not cover itself.
    o.w32(TAG_END);
    o.w64(4);
    o.w32(crcOf(std::span<const std::uint8_t>(o.b).subspan(8)));
    return std::move(o.b);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- readers -------------------------------------------------------------------------------

Result<LoadedEntry> deserializeEntry(std::string_view compat, std::span<const std::uint8_t> bytes, const Shape* fit) {
  // decode allocates in many places, and catching here maps those exceptions to one error while
  // destructors free what was partly built.
  try {
    return decode(compat, bytes, fit);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

// Reads only as far as the meta and token sections, so head may be a truncated snapshot. The CRC
// lies at the end and is not checked here; deserializeEntry can still refuse bytes that pass this.
Result<Meta> peekMeta(std::string_view compat, std::span<const std::uint8_t> head) {
  auto start = readHeader(compat, head);
  if (!start) return fail(start.error());
  try {
    std::optional<MetaSec> meta;
    std::optional<std::vector<std::uint32_t>> toks;
    Cursor c{head, *start};
    while (!meta || !toks) {
      std::uint32_t tag = 0;
      // Before take, len is clamped to SIZE_MAX so that a narrower size_t cannot wrap a huge
      // length into a small one that fits.
      std::uint64_t len = 0;
      std::span<const std::uint8_t> payload;
      if (!c.r32(tag) || !c.r64(len)) return fail(Err::Corrupt);
      // The end before both meta and tokens: this head cannot be indexed.
      if (tag == TAG_END || !c.take(static_cast<std::size_t>(std::min<std::uint64_t>(len, SIZE_MAX)), payload))
        return fail(Err::Corrupt);
      Cursor p{payload, 0};
      if (tag == TAG_META) {
        MetaSec m;
        if (auto s = readMeta(p, m); !s) return fail(s.error());
        meta = m;
      } else if (tag == TAG_TOKS) {
        std::vector<std::uint32_t> t;
        // No shape is available here, so ids are not compared with a vocabulary.
        if (auto s = readToks(p, t, nullptr); !s) return fail(s.error());
        toks = std::move(t);
      }
    }
    return Meta{static_cast<std::size_t>(meta->n), std::move(*toks), meta->kind};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace engine::kv_snapshot
