/*
 * Adds token-dependent embeddings to the residual streams of one block. A token and its two
 * predecessors are hashed to table rows, whose contents form the embedding; key and value
 * projections of it, matched against the streams, give gated vectors. These go normalised into a
 * history indexed by position, and a dilated convolution over that history is added to the streams
 * with the plain gated vectors. One entry point handles a single position, the other a run of
 * rows, and both need the history of earlier positions to be filled already.
 */
#include "engine/flash_next/ple.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/flash_next/block.h"
#include "engine/flash_next/matvec.h"
#include "engine/flash_next/numerics.h"
#include "engine/javamath.h"
#include "engine/quant.h"
#include "par.h"

namespace engine::flash_next {

using gguf::MetadataValue;

namespace {

// The returned span points into dst, so dst must outlive it. Entries beyond kPleHeads are dropped
// and a short array gives a short span, which leaves the length check to the caller.
template <class T>
std::span<const std::uint64_t> copyWidened(const std::vector<T>& src, std::span<std::uint64_t, kPleHeads> dst) {
  const std::size_t n = std::min(src.size(), dst.size());
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (sizeof(T) == 4) {
      // Going through u32 zero-extends: an int32 of -1 becomes 4294967295, not 2^64 - 1.
      dst[i] = static_cast<std::uint32_t>(src[i]);
    } else {
      dst[i] = static_cast<std::uint64_t>(src[i]);
    }
  }
  return {dst.data(), n};
}

}  // namespace

std::optional<std::span<const std::uint64_t>> metaArrU64(const gguf::Gguf& g, std::string_view key,
                                                         std::span<std::uint64_t, kPleHeads> dst) {
  const MetadataValue* v = g.metadata(key);
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case MetadataValue::arr_uint32: return copyWidened(std::get<std::vector<std::uint32_t>>(v->v), dst);
    case MetadataValue::arr_int32: return copyWidened(std::get<std::vector<std::int32_t>>(v->v), dst);
    case MetadataValue::arr_uint64: return copyWidened(std::get<std::vector<std::uint64_t>>(v->v), dst);
    case MetadataValue::arr_int64: return copyWidened(std::get<std::vector<std::int64_t>>(v->v), dst);
    default: return std::nullopt;
  }
}

// Stricter than metaArrU64: an array of another integer type counts as absent. The hash
// multipliers are read this way.
std::optional<std::span<const std::uint64_t>> metaU64Arr(const gguf::Gguf& g, std::string_view key,
                                                         std::span<std::uint64_t, kPleHeads> dst) {
  const MetadataValue* v = g.metadata(key);
  if (!v || v->kind() != MetadataValue::arr_uint64) return std::nullopt;
  return copyWidened(std::get<std::vector<std::uint64_t>>(v->v), dst);
}

// One key is enough to count as present, while read needs all three, so a partly described table
// ends in an error there.
bool PleMeta::present(const gguf::Gguf& g) {
  return g.metadata(kPleMultKey) || g.metadata(kPleOffsetKey) || g.metadata(kPleVocabKey);
}

Result<PleMeta> PleMeta::read(const gguf::Gguf& g) {
  PleMeta p;
  std::array<std::uint64_t, kPleHeads> buf{};
  // The multipliers pass through buf because the reader wants room for kPleHeads values; entries
  // past the size of p.mult are ignored.
  auto mult = metaU64Arr(g, kPleMultKey, buf);
  if (!mult || mult->size() < p.mult.size()) return fail(Err::MissingMetadata);
  std::copy_n(mult->begin(), p.mult.size(), p.mult.begin());
  auto off = metaArrU64(g, kPleOffsetKey, p.offset);
  auto voc = metaArrU64(g, kPleVocabKey, p.vocab);
  if (!off || !voc || off->size() < kPleHeads || voc->size() < kPleHeads) return fail(Err::MissingMetadata);
  // A zero size would make the hash divide by zero.
  for (std::uint64_t v : p.vocab)
    if (v == 0) return fail(Err::MissingMetadata);
  return p;
}

// Ensures that every id rows can produce lies inside the table, given the nonzero sizes that read
// enforces.
Status PleMeta::checkTable(const TensorRef& table) const {
  if (table.t->dims.empty() || table.t->dims[0] != kPleRowW) return fail(Err::MissingMetadata);
  // Row ids are 32-bit: a head may only reach rows that its u32 sum reaches unwrapped.
  const std::uint64_t limit = std::min<std::uint64_t>(table.t->rows(), std::uint64_t{1} << 32);
  // Testing the offset first keeps limit - offset from wrapping, and the subtraction avoids an
  // overflowing offset + vocab. With 1000 rows and offset 900, a vocab of 100 passes (last id 999)
  // and 101 fails.
  for (std::size_t h = 0; h < kPleHeads; ++h)
    if (offset[h] > limit || vocab[h] > limit - offset[h]) return fail(Err::MissingMetadata);
  return {};
}

// The first eight heads depend on the token and t1, the others on t2 as well. With multipliers 7,
// 11, 13 and token 5, t1 3, t2 2: h2 = 35 ^ 33 = 2 and h3 = 26 ^ 2 = 24, so a head with vocab 10
// and offset 100 gives row 102 from h2 or 104 from h3.
std::array<std::uint32_t, kPleHeads> PleMeta::rows(std::uint32_t token, std::uint32_t t1, std::uint32_t t2) const {
  std::array<std::uint32_t, kPleHeads> r{};
  const std::uint64_t h2 = (mult[0] * token) ^ (mult[1] * t1);
  for (std::size_t h = 0; h < 8; ++h)
    r[h] = static_cast<std::uint32_t>(h2 % vocab[h]) + static_cast<std::uint32_t>(offset[h]);
  const std::uint64_t h3 = (mult[2] * t2) ^ h2;
  for (std::size_t h = 8; h < kPleHeads; ++h)
    r[h] = static_cast<std::uint32_t>(h3 % vocab[h]) + static_cast<std::uint32_t>(offset[h]);
  return r;
}

// Metadata and table are checked again at each call, before any id is computed, so the modulo and
// the 32-bit sums in rows hold.
Result<std::array<std::uint32_t, kPleHeads>> pleHashRows(const Model& m, std::uint32_t token, std::uint32_t t1,
                                                         std::uint32_t t2) {
  auto meta = PleMeta::read(m.mf->gguf());
  if (!meta) return fail(meta.error());
  auto table = m.tensorAbs(kPleTable);
  if (!table) return fail(table.error());
  if (auto st = meta->checkTable(*table); !st) return fail(st.error());
  return meta->rows(token, t1, t2);
}

Status pleGatherRow(const Model& m, std::uint32_t row, std::span<float, kPleRowW> out) {
  auto table = m.tensorAbs(kPleTable);
  if (!table) return fail(table.error());
  // The width must match because the byte stride below is computed from kPleRowW.
  if (table->width() != kPleRowW || row >= table->rows()) return fail(Err::MissingMetadata);
  const gguf::GgmlType t = table->t->ty;
  quant::dequantRow(m.bytes(), t, table->abs + static_cast<std::uint64_t>(row) * quant::rowBytes(t, kPleRowW),
                    kPleRowW, out.data());
  return {};
}

namespace {

// The norm and convolution weights of the per-layer-embedding block l.
struct PleWeights {
  std::vector<float> key, query, conv;  // 10240 each
  // The taps of value i are adjacent, at kConvTaps * i + k, the order pleConvAdd reads them in.
  std::vector<float> taps;              // 4 per value
  Status load(const Model& m, std::size_t l) {
    try {
      for (auto* v : {&key, &query, &conv}) v->resize(kStreamsW);
      taps.resize(kConvTaps * kStreamsW);
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);
    }
    for (auto [v, s] : {std::pair{&key, "key"}, {&query, "query"}, {&conv, "conv"}}) {
      if (auto st = deqVec(m, tname(l, std::string("ple_norm_") + s + ".weight"), *v); !st) return st;
    }
    return deqAll(m, tname(l, "ple_conv1d.weight"), taps);
  }
};

// Per-stream RMS normalisation of a 10240-value vector in place, then the weights w.
void normWith(float* v, const float* w) {
  normStreams(v, v);
  for (std::size_t i = 0; i < kStreamsW; ++i) v[i] = v[i] * w[i];
}

// Position t's gated vectors from its key (normalised in place), value and the streams x
// (query is scratch): gated (10240), and the history vector hist_t, normalised.
void pleGate(const PleWeights& pw, float* key, const float* value, const float* x, float* query, float* gated,
             float* hist_t) {
  normWith(key, pw.key.data());
  // The query is normalised in a copy, since x must keep its raw values for the later addition.
  std::copy(x, x + kStreamsW, query);
  normWith(query, pw.query.data());
  // Each stream gets the value vector with its own gate: the logistic of the signed
  // square root of the scaled key/query match (0.5 for no match).
  for (std::size_t c = 0; c < kStreams; ++c) {
    double d = 0.0;
    for (std::size_t i = 0; i < kHidden; ++i)
      d += static_cast<double>(key[c * kHidden + i]) * static_cast<double>(query[c * kHidden + i]);
    // Dividing by the root of the width keeps the match from growing with the vector length.
    d = d / std::sqrt(static_cast<double>(kHidden));
    const double s = d > 0.0 ? 1.0 : d < 0.0 ? -1.0 : 0.0;
    // For d = 4 the exponent is -2 and the gate about 0.88; for d = -4 it is about 0.12. The floor
    // of 1e-6 gives any nonzero match a root of at least 0.001.
    const float gate =
        static_cast<float>(1.0 / (1.0 + javamath::exp(-s * std::sqrt(std::max(std::fabs(d), 1e-6)))));
    for (std::size_t i = 0; i < kHidden; ++i) gated[c * kHidden + i] = gate * value[i];
  }
  // The history keeps the normalised vector; the streams receive the plain one.
  std::copy(gated, gated + kStreamsW, hist_t);
  normWith(hist_t, pw.conv.data());
}

// The convolution at position t over the history, added with gated into the streams x.
void pleConvAdd(const PleWeights& pw, const float* hist, std::size_t t, const float* gated, float* x) {
  // Tap k reads the history 9 - 3k positions back (tap 3 the current position); taps
  // before position 0 are skipped.
  const float* convw = pw.taps.data();
  for (std::size_t i = 0; i < kStreamsW; ++i) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < kConvTaps; ++k) {
      const std::size_t back = 9 - 3 * k;
      // The test also guards the unsigned subtraction. At t = 4 taps 0 and 1 (9 and 6 back) are
      // skipped, tap 2 reads position 1 and tap 3 position 4.
      if (t >= back) acc = acc + convw[kConvTaps * i + k] * hist[(t - back) * kStreamsW + i];
    }
    // The grouping matters for bit-equal results, as float addition is not associative.
    x[i] = (siluD(acc) + gated[i]) + x[i];
  }
}

}  // namespace

// Positions must be run in ascending order, because the convolution reads the entries of t - 3, t
// - 6 and t - 9 that earlier calls wrote.
Status pleBlockSeq(const Model& m, std::size_t l, std::size_t t, std::span<const float> e, std::span<float> x,
                   std::span<float> hist) {
  // The division counts whole positions: a history of kStreamsW values accepts t = 0 and rejects t
  // = 1.
  if (e.size() != kHidden || x.size() != kStreamsW || hist.size() / kStreamsW <= t) return fail(Err::BadDimensions);
  std::vector<float> work;
  try {
    work.resize(3 * kStreamsW + kHidden);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  float* key = work.data();
  float* query = key + kStreamsW;
  float* gated = query + kStreamsW;
  float* value = gated + kStreamsW;

  if (auto st = matvecDeq(m, tname(l, "ple_key.weight"), e, {key, kStreamsW}); !st) return st;
  if (auto st = matvecDeq(m, tname(l, "ple_value.weight"), e, {value, kHidden}); !st) return st;
  PleWeights pw;
  if (auto st = pw.load(m, l); !st) return st;
  // Every step that can fail is behind us, so an error leaves x and hist untouched. The gate comes
  // before the convolution, whose last tap reads the history entry written here.
  pleGate(pw, key, value, x.data(), query, gated, hist.data() + t * kStreamsW);
  pleConvAdd(pw, hist.data(), t, gated, x.data());
  return {};
}

// Row r stands for position p0 + r. toks and hist are indexed by absolute position, while the
// buffers in b are indexed by row.
Status pleRows(const Model& m, std::size_t p0, std::span<const std::uint32_t> toks, RowBlock& b, std::size_t rows,
               std::span<float> hist) {
  const std::size_t l = kPleBlock;
  if (toks.size() < p0 + rows || hist.size() / kStreamsW < p0 + rows) return fail(Err::BadDimensions);
  // The gathered embedding of each row into b.in.
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t p = p0 + r;
    // Predecessors come from toks even when they precede p0; only positions before the start of
    // the sequence use kCtxPad. Position 1 thus hashes toks[1], toks[0] and one pad.
    auto ids = pleHashRows(m, toks[p], p >= 1 ? toks[p - 1] : kCtxPad, p >= 2 ? toks[p - 2] : kCtxPad);
    if (!ids) return fail(ids.error());
    for (std::size_t h = 0; h < kPleHeads; ++h) {
      // Head h fills its own slice of the row, so the heads' order is part of the embedding's
      // layout.
      const std::span<float, kPleRowW> dst(b.in.data() + r * kHidden + h * kPleRowW, kPleRowW);
      if (auto st = pleGatherRow(m, (*ids)[h], dst); !st) return st;
    }
  }
  // Keys into xn, values into sub, gated vectors into gate; wide (12288 per row) is the
  // query scratch.
  b.qa.set(b.in.data(), kHidden, rows, kHidden);
  auto key = blockJob(m, tname(l, "ple_key.weight"), 0, b.in.data(), kHidden, b.qa, 0, rows, b.xn.data(), kStreamsW);
  if (!key) return fail(key.error());
  auto value = blockJob(m, tname(l, "ple_value.weight"), 0, b.in.data(), kHidden, b.qa, 0, rows, b.sub.data(),
                        kHidden);
  if (!value) return fail(value.error());
  // Checked before the products run, since their outputs go into buffers laid out for exactly
  // these widths.
  if (key->in != kHidden || key->out_n != kStreamsW || value->in != kHidden || value->out_n != kHidden)
    return fail(Err::BadDimensions);
  const BlockProduct ps[] = {*key, *value};
  block_rows::runAll(ps);
  // Loaded once, then only read by the workers.
  PleWeights pw;
  if (auto st = pw.load(m, l); !st) return st;
  // Every row's history vector first: a row's convolution reads rows up to nine back.
  par::run(rows, [&](std::size_t r0, std::size_t r1) {
    // Each row writes only its own slices, so rows can be split among workers freely. The streams
    // are still unmodified here, as the queries require.
    for (std::size_t r = r0; r < r1; ++r)
      pleGate(pw, b.xn.data() + r * kStreamsW, b.sub.data() + r * kHidden, b.x.data() + r * kStreamsW,
              b.wide.data() + r * kQProj, b.gate.data() + r * kStreamsW, hist.data() + (p0 + r) * kStreamsW);
  });
  // Kept as a second region because rows depend on each other's history: with p0 = 100, row 9
  // reads positions 100, 103, 106 and 109, the first three belonging to rows that another worker
  // may have handled.
  par::run(rows, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r)
      pleConvAdd(pw, hist.data(), p0 + r, b.gate.data() + r * kStreamsW, b.x.data() + r * kStreamsW);
  });
  return {};
}

}  // namespace engine::flash_next
