// ctest-labels: asan;release
// The snapshot byte format: round trips of every KV kind with attention and delta-net
// layers, the byte count of the KV arrays, damaged images (every flipped bit, every
// cut, appended bytes), hand-built sections the reader must refuse, the head reader,
// the model-shape check, and a huge declared size refused without allocating.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "engine/kv_snapshot.h"
#include "engine/runner/runner.h"
#include "support/kv_snap.h"

namespace {

namespace ks = engine::kv_snapshot;
using engine::kv_cache::Kind;
using testsupport::makeSnapshot;
using testsupport::SnapRecipe;
using Bytes = std::vector<std::uint8_t>;

// The string is 52 bytes long, so in images that carry it the fixed header of 20 bytes ends at
// offset 72, where the first section tag begins.
constexpr std::string_view kCompat = "gguf=m;bytes=123;fp=00112233445566778899aabbccddeeff";

// An empty list stands for the default ids, one per position, so this helper cannot write an image
// without tokens. The cases with no ids build their bytes through Blob instead.
Bytes serialize(const SnapRecipe& recipe, std::vector<std::uint32_t> toks = {}) {
  if (toks.empty()) toks = testsupport::snapTokens(recipe.n);
  auto snap = makeSnapshot(recipe);
  return ks::serializeEntry(kCompat, toks, *snap).value();
}

// A snapshot image built section by section, for inputs the writer never makes.
struct Blob {
  Bytes b;
  // Header order: 8 magic bytes, then three u32 words (format version, numerics version, compat
  // length) and the compat bytes. The bit-flip test depends on these offsets.
  explicit Blob(std::string_view compat = kCompat) {
    b.assign(ks::MAGIC.begin(), ks::MAGIC.end());
    u32(1);
    u32(1);
    u32(static_cast<std::uint32_t>(compat.size()));
    b.insert(b.end(), compat.begin(), compat.end());
  }
  Blob& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Blob& u32(std::uint32_t v) {
    // Copies the word in host byte order, which matches the low-byte-first output of payload() on
    // a little-endian machine.
    b.insert(b.end(), reinterpret_cast<std::uint8_t*>(&v), reinterpret_cast<std::uint8_t*>(&v) + 4);
    return *this;
  }
  Blob& u64(std::uint64_t v) {
    b.insert(b.end(), reinterpret_cast<std::uint8_t*>(&v), reinterpret_cast<std::uint8_t*>(&v) + 8);
    return *this;
  }
  // A section is a u32 tag, a u64 payload length and the payload, so it costs 12 bytes beyond its
  // contents. Returning the Blob lets calls be chained in file order.
  Blob& section(std::uint32_t tag, const Bytes& payload) {
    u32(tag).u64(payload.size());
    b.insert(b.end(), payload.begin(), payload.end());
    return *this;
  }
  // Writes a checksum of 0 as a placeholder and lets fixCrc patch it once all other bytes are in
  // place. Any section must therefore be added before this call, and a refused image is then
  // judged on its sections and not on a stale checksum.
  Bytes end() {
    u32(ks::TAG_END).u64(4).u32(0);
    EXPECT_TRUE(testsupport::fixCrc(b));
    return b;
  }
};

// Packs (width in bytes, value) pairs without padding, low byte first: {4, 0x01020304} becomes 04
// 03 02 01. Widths stay at 8 or below, since a larger one would shift a 64-bit value by 64 bits or
// more.
Bytes payload(std::initializer_list<std::pair<int, std::uint64_t>> fields) {
  Bytes p;
  for (auto [w, v] : fields)
    for (int i = 0; i < w; ++i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return p;
}
Bytes meta(std::uint64_t n, std::uint8_t kind = 0) { return payload({{8, n}, {1, kind}}); }
Bytes toks(std::initializer_list<std::uint32_t> ids) {
  Bytes p = payload({{8, ids.size()}});
  for (auto id : ids) {
    Bytes one = payload({{4, id}});
    p.insert(p.end(), one.begin(), one.end());
  }
  return p;
}
// KV header of one layer (live flag given), arrays appended by the caller.
Bytes kvHead(std::uint32_t kv_dim, std::uint32_t nblk, std::uint64_t cap, std::uint8_t live, std::uint8_t kind = 0) {
  return payload({{1, kind}, {4, 1}, {4, kv_dim}, {4, nblk}, {8, cap}, {1, live}});
}
Bytes ssmEmpty(std::uint64_t n) { return payload({{8, n}, {4, 0}, {8, 0}, {4, 0}}); }

// A valid image with one fp16 layer of kv_dim 32 and cap 2 (n 2).
Blob validTail(Blob b, std::uint32_t kv_dim = 32, std::uint32_t nblk = 1, std::uint8_t live = 1) {
  Bytes kv = kvHead(kv_dim, nblk, 2, live);
  // A live layer has two arrays of 2 positions x kv_dim values x 2 bytes, 256 bytes for kv_dim 32.
  // A layer that is not live has no array bytes at all.
  kv.resize(kv.size() + (live ? 2 * 2 * kv_dim * 2 : 0), 0x11);
  b.section(ks::TAG_META, meta(2)).section(ks::TAG_TOKS, toks({5, 6})).section(ks::TAG_KV, kv);
  b.section(ks::TAG_SSM, ssmEmpty(2));
  return b;
}

TEST(KvSnapshot, RoundTripsEveryKindWithAttentionAndDeltaNetLayers) {
  for (Kind kind : {Kind::fp16, Kind::q8, Kind::q4}) {
    SCOPED_TRACE(static_cast<int>(kind));
    SnapRecipe recipe;
    recipe.kind = kind;
    recipe.pattern = "LAALA";
    recipe.n = 7;
    auto snap = makeSnapshot(recipe);
    const auto ids = testsupport::snapTokens(recipe.n);
    const Bytes bytes = ks::serializeEntry(kCompat, ids, *snap).value();
    const ks::Shape shape = recipe.shape();
    // The cast gives both list elements the same pointer type, which the braced list needs. The
    // null pass decodes without a model shape, the other one with a matching shape.
    for (const ks::Shape* fit : {static_cast<const ks::Shape*>(nullptr), &shape}) {
      auto e = ks::deserializeEntry(kCompat, bytes, fit);
      ASSERT_TRUE(e.has_value()) << errName(e.error());
      EXPECT_EQ(e->toks, ids);
      // The decoded snapshot starts with one reference, the one held by the result.
      EXPECT_EQ(e->snap->rc.load(), 1u);
      EXPECT_EQ(e->snap->kv.live_layers, (std::vector<std::uint8_t>{0, 1, 1, 0, 1}));
      EXPECT_TRUE(testsupport::sameSnapshot(*e->snap, *snap));
    }
    auto m = ks::peekMeta(kCompat, bytes);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->n, 7u);
    EXPECT_EQ(m->kind, kind);
    EXPECT_EQ(m->toks, ids);
  }
}

// The KV section carries exactly the arrays: 2 x n x 64 x 2 bytes in fp16; in q4
// 2 x n x 32 code bytes plus 4 x n x 2 x 2 bytes of scales and minimums.
TEST(KvSnapshot, KvArraysHaveTheSizeOfTheCache) {
  // With kv_dim 64 a row has 64 / 32 = 2 blocks. For 9 positions the arrays come to 2304 bytes in
  // fp16, 576 + 144 = 720 in q4 and 1152 + 144 = 1296 in q8.
  for (auto [kind, arrays] : {std::pair{Kind::fp16, std::size_t{2 * 9 * 64 * 2}},
                              std::pair{Kind::q4, std::size_t{2 * 9 * 32 + 4 * 9 * 2 * 2}},
                              std::pair{Kind::q8, std::size_t{2 * 9 * 64 + 4 * 9 * 2 * 2}}}) {
    SnapRecipe recipe;
    recipe.kind = kind;
    recipe.pattern = "A";
    recipe.kv_dim = 64;
    recipe.n = 9;
    const Bytes b = serialize(recipe);
    // Sections after the header: meta (12 + 9), tokens (12 + 8 + 4n), then KV.
    std::size_t off = 20 + kCompat.size() + 21 + 12 + 8 + 4 * 9;
    std::uint32_t tag;
    std::uint64_t len;
    // The offset works out as 72 + 21 + 56 = 149, which is not aligned for a u32 or u64, so the
    // fields are copied out instead of read through a cast pointer.
    std::memcpy(&tag, b.data() + off, 4);
    std::memcpy(&len, b.data() + off + 4, 8);
    EXPECT_EQ(tag, ks::TAG_KV);
    EXPECT_EQ(len, 21u + 1u + arrays) << "header, one live byte, arrays";
  }
}

TEST(KvSnapshot, EveryFlippedBitAndEveryCutIsRefusedWithItsError) {
  SnapRecipe recipe;
  recipe.kind = Kind::q8;
  recipe.pattern = "LA";
  recipe.kv_dim = 32;
  recipe.n = 2;
  recipe.ring_len = 6;
  recipe.state_len = 4;
  // The recipe is kept tiny because the whole image is decoded again for each of its bits and each
  // of its lengths.
  const Bytes good = serialize(recipe);
  const std::size_t first_tag = 20 + kCompat.size();
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    Bytes b = good;
    b[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const std::size_t at = bit / 8;
    // Corrupt is the default for everything from the first section tag on. Header bytes have
    // errors of their own, which must win over the damage a checksum would report.
    Err want = Err::Corrupt;
    if (at < 8) want = Err::BadMagic;
    else if (at < 12) want = Err::BadFormatVersion;
    else if (at < 16) want = Err::NumericsMismatch;
    else if (at >= 20 && at < first_tag) want = Err::CompatMismatch;
    else if (at < 20) continue;  // the compat length: shorter is a mismatch, longer runs out
    auto e = ks::deserializeEntry(kCompat, b);
    ASSERT_FALSE(e.has_value()) << "bit " << bit;
    ASSERT_EQ(e.error(), want) << "bit " << bit;
  }
  // Cut 0 is the empty input, and the full length is left out because it is valid. A cut inside
  // the magic is also Corrupt, not BadMagic: too few bytes is a different answer from wrong bytes.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    auto e = ks::deserializeEntry(kCompat, std::span(good).first(cut));
    ASSERT_FALSE(e.has_value()) << "cut " << cut;
    ASSERT_EQ(e.error(), Err::Corrupt) << "cut " << cut;
  }
  // Bytes after the end section (one, or what looks like another section) are damage.
  for (const Bytes& tail : {Bytes{0}, Bytes{1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF, 0xFF}}) {
    // The original image stays intact in front of the tail, so the refusal has to come from
    // noticing that input remains after the end section.
    Bytes longer = good;
    longer.insert(longer.end(), tail.begin(), tail.end());
    auto e = ks::deserializeEntry(kCompat, longer);
    ASSERT_FALSE(e.has_value()) << tail.size() << " bytes appended";
    EXPECT_EQ(e.error(), Err::Corrupt);
  }
  EXPECT_EQ(ks::deserializeEntry("gguf=other", good).error(), Err::CompatMismatch);
}

// Hand-built images: each row is one header or section the reader must judge.
TEST(KvSnapshot, SectionTable) {
  struct Row {
    const char* what;
    Bytes bytes;
    std::optional<Err> err;  // none: decodes
  };
  // A live layer must bring its arrays whatever nonzero value marks it, hence the 2 x 2 x 32 x 2 =
  // 256 bytes added next.
  Bytes live7 = kvHead(32, 1, 2, 7);
  live7.resize(live7.size() + 2 * 2 * 32 * 2, 0);
  // Rows 4, 5 and 6 are decoded again by index after the loop, so new rows belong after the
  // repeated-section row, or those indexes must move too.
  std::vector<Row> rows;
  rows.push_back({"valid", validTail(Blob()).end(), std::nullopt});
  // 48 / 32 rounds down to 1, so nblk agrees and the arrays have the declared length. What remains
  // to refuse is a kv_dim that is not a multiple of 32.
  rows.push_back({"kv_dim 48", validTail(Blob(), 48, 1).end(), Err::Corrupt});
  rows.push_back({"nblk not kv_dim / 32", validTail(Blob(), 64, 1).end(), Err::Corrupt});
  // Zero passes both the multiple-of-32 and the nblk comparison and needs no array bytes, so it
  // takes a check of its own.
  rows.push_back({"kv_dim 0", validTail(Blob(), 0, 0).end(), Err::Corrupt});
  rows.push_back({"live byte 7 counts as live",
                  Blob().section(0, meta(2)).section(1, toks({1, 2})).section(2, live7).section(3, ssmEmpty(2)).end(),
                  std::nullopt});
  rows.push_back({"empty tokens section",
                  Blob().section(0, meta(0)).section(1, toks({})).section(2, kvHead(32, 1, 0, 0)).section(3, ssmEmpty(0)).end(),
                  std::nullopt});
  rows.push_back({"a repeated section replaces the earlier one",
                  [] {
                    Blob b;
                    b.section(1, toks({9, 9, 9}));
                    return validTail(b).end();
                  }(),
                  std::nullopt});
  rows.push_back({"no tokens section",
                  Blob().section(0, meta(2)).section(2, kvHead(32, 1, 0, 0)).section(3, ssmEmpty(0)).end(),
                  Err::Corrupt});
  rows.push_back({"no meta section",
                  Blob().section(1, toks({})).section(2, kvHead(32, 1, 0, 0)).section(3, ssmEmpty(0)).end(),
                  Err::Corrupt});
  rows.push_back({"meta kind 3", Blob().section(0, meta(0, 3)).end(), Err::Corrupt});
  // Both counts are within the cap of 2, and an empty token list is accepted when no shape is
  // given, which leaves the disagreement of 1 with 0.
  rows.push_back({"meta n differs from SSM n",
                  Blob().section(0, meta(1)).section(1, toks({})).section(2, kvHead(32, 1, 2, 0)).section(3, ssmEmpty(0)).end(),
                  Err::Corrupt});
  // Here meta and SSM agree on 3 positions, but the KV header has room for only 2.
  rows.push_back({"SSM n above the cap",
                  Blob().section(0, meta(3)).section(1, toks({})).section(2, kvHead(32, 1, 2, 0)).section(3, ssmEmpty(3)).end(),
                  Err::Corrupt});
  rows.push_back({"kinds differ",
                  Blob().section(0, meta(0, 1)).section(1, toks({})).section(2, kvHead(32, 1, 0, 0)).section(3, ssmEmpty(0)).end(),
                  Err::Corrupt});
  rows.push_back({"unknown section stepped over",
                  [] {
                    Blob b;
                    // A reader that does not know tag 77 can still use the length field to skip
                    // its 5 bytes and find the meta section behind it.
                    b.section(77, Bytes(5, 9));
                    return validTail(b).end();
                  }(),
                  std::nullopt});
  rows.push_back({"end section of length 5", [] {
                    Blob b = validTail(Blob());
                    // Spelled out by hand because end() writes a length of 4.
                    b.u32(ks::TAG_END).u64(5).u32(0).u8(0);
                    return b.b;
                  }(),
                  Err::Corrupt});
  // Three ids need 12 bytes and only 4 follow the count.
  rows.push_back({"token count beyond the payload", Blob().section(1, payload({{8, 3}, {4, 1}})).end(), Err::Corrupt});
  rows.push_back({"row count beyond the payload",
                  Blob().section(3, payload({{8, 0}, {4, 0xFFFFFFFF}})).end(), Err::Corrupt});
  // With 4-byte values, 2^62 of them come to 2^64 bytes, which is 0 in 64-bit arithmetic. A length
  // check that multiplies first would take this row as fitting.
  rows.push_back({"row length beyond the payload",
                  Blob().section(3, payload({{8, 0}, {4, 1}, {8, 1ull << 62}})).end(), Err::Corrupt});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto e = ks::deserializeEntry(kCompat, r.bytes);
    if (r.err) {
      // The assertion must come before error(), which may only be called on a result that holds no
      // value.
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error(), *r.err);
    } else {
      ASSERT_TRUE(e.has_value()) << errName(e.error());
    }
  }
  auto e = ks::deserializeEntry(kCompat, rows[4].bytes).value();
  EXPECT_TRUE(e.snap->kv.layerLive(0));
  // Two positions of 32 values each give 64 elements, so the layer marked with 7 really had its
  // arrays read.
  EXPECT_EQ(e.snap->kv.k_f[0].size(), 64u);
  EXPECT_TRUE(ks::deserializeEntry(kCompat, rows[5].bytes).value().toks.empty());
  EXPECT_EQ(ks::deserializeEntry(kCompat, rows[6].bytes).value().toks, (std::vector<std::uint32_t>{5, 6}));
}

TEST(KvSnapshot, HeadReader) {
  // A large file: its first MiB holds meta and tokens.
  SnapRecipe recipe;
  recipe.pattern = "AA";
  recipe.kv_dim = 1024;
  recipe.n = 400;  // 3.2 MB of KV rows
  const Bytes big = serialize(recipe);
  // Two layers x 2 arrays x 400 x 1024 x 2 bytes is 3,276,800, just above 3 MiB. Meta and tokens
  // end at byte 1713, so the 1 MiB head holds both while the KV section is cut.
  ASSERT_GT(big.size(), 3u << 20);
  auto m = ks::peekMeta(kCompat, std::span(big).first(1 << 20));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->n, 400u);
  EXPECT_EQ(m->toks, testsupport::snapTokens(400));
  // Meta and tokens that do not fit the head.
  const std::vector<std::uint32_t> many(262144, 1);
  SnapRecipe tiny;
  tiny.pattern = "L";
  tiny.n = 1;
  auto snap = makeSnapshot(tiny);
  const Bytes wide = ks::serializeEntry(kCompat, many, *snap).value();
  EXPECT_EQ(ks::peekMeta(kCompat, std::span(wide).first(1 << 20)).error(), Err::Corrupt);
  // The same image passes when given whole, which shows that the cut caused the refusal and not
  // the mismatch between 262144 ids and one position.
  EXPECT_TRUE(ks::peekMeta(kCompat, wide).has_value());
  // Meta after the end section.
  const Bytes late = [] {
    Blob b;
    b.section(1, toks({1}));
    // The checksum can stay 0: the head reader accepts heads that stop long before the end of the
    // file, so it cannot depend on it.
    b.u32(ks::TAG_END).u64(4).u32(0);
    b.section(0, meta(1));
    return b.b;
  }();
  EXPECT_EQ(ks::peekMeta(kCompat, late).error(), Err::Corrupt);
  // The header errors come first, as in the full reader.
  Bytes bad = big;
  // Byte 13 lies in the numerics word at bytes 12 to 15. A 128-byte head also cuts the token list,
  // so getting NumericsMismatch proves that the header is judged before the sections.
  bad[13] ^= 1;
  EXPECT_EQ(ks::peekMeta(kCompat, std::span(bad).first(128)).error(), Err::NumericsMismatch);
  EXPECT_EQ(ks::peekMeta("x", std::span(big).first(128)).error(), Err::CompatMismatch);
}

// With the model's shape, anything that would not restore into it is Corrupt.
TEST(KvSnapshot, ShapeOfTheModelIsChecked) {
  SnapRecipe recipe;
  recipe.pattern = "LAL";
  recipe.n = 4;
  const Bytes good = serialize(recipe);
  const ks::Shape base = recipe.shape();
  // The unchanged shape must fit first, otherwise the rows below would not show that their one
  // changed field is what gets refused.
  ASSERT_TRUE(ks::deserializeEntry(kCompat, good, &base).has_value());
  struct Row {
    const char* what;
    std::function<void(ks::Shape&)> change;
  };
  // Each row alters one field of a fresh copy of the shape. The kv_dim of 96 is still a multiple
  // of 32, so it is refused for differing from the image and not for being malformed.
  const std::vector<Row> rows = {
      {"layers", [](ks::Shape& s) { ++s.layers; }},
      {"kv_dim", [](ks::Shape& s) { s.kv_dim = 96; }},
      {"live flags", [](ks::Shape& s) { s.live = {1, 1, 0}; }},
      {"ring length", [](ks::Shape& s) { s.ring_len[2] += 1; }},
      {"state length", [](ks::Shape& s) { s.state_len[0] = 8; }},
      {"fill count above the ring", [](ks::Shape& s) { s.max_fill = 2; }},
      {"token id beyond the vocabulary", [](ks::Shape& s) { s.vocab = 10; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ks::Shape s = base;
    r.change(s);
    auto e = ks::deserializeEntry(kCompat, good, &s);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), Err::Corrupt);
    EXPECT_TRUE(ks::deserializeEntry(kCompat, good).has_value()) << "fine without a shape";
  }
  // Token ids that are not exactly the positions held.
  auto snap = makeSnapshot(recipe);
  // The recipe holds 4 positions and gets 3 ids. The writer accepts this, and so does a reader
  // without a shape; only the check against the model refuses it.
  const Bytes short_ids = ks::serializeEntry(kCompat, testsupport::snapTokens(3), *snap).value();
  EXPECT_EQ(ks::deserializeEntry(kCompat, short_ids, &base).error(), Err::Corrupt);
  EXPECT_TRUE(ks::deserializeEntry(kCompat, short_ids).has_value());
}

// A small image that declares a cache of 2^40 positions (or rows of 2^62 values) is
// refused from its lengths: the child runs under a 1 GiB address-space limit, so any
// allocation sized from the header would fail there.
TEST(KvSnapshot, HugeDeclaredSizesAreRefusedWithoutAllocating) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes reserve more address space than the limit allows";
#else
  // Two live layers of kv_dim 64 with a matching nblk of 2, so the header agrees with itself. The
  // cap of 2^40 would need 2^48 bytes of arrays per layer, and 4096 bytes are supplied.
  Bytes kv = payload({{1, 0}, {4, 2}, {4, 64}, {4, 2}, {8, 1ull << 40}, {1, 1}, {1, 1}});
  kv.resize(kv.size() + 4096, 0);
  const Bytes huge_cap =
      Blob().section(0, meta(1)).section(1, toks({1})).section(2, kv).section(3, ssmEmpty(1)).end();
  // The payload ends right after the 21-byte header, so even one live byte for each of the
  // 4294967295 declared layers is absent.
  const Bytes huge_layers = Blob().section(2, payload({{1, 0}, {4, 0xFFFFFFFF}, {4, 32}, {4, 1}, {8, 1}})).end();
  const Bytes huge_rows =
      Blob().section(3, payload({{8, 1}, {4, 3}, {8, 1ull << 61}, {8, 1ull << 61}, {8, 1ull << 61}})).end();
  // Flushing first leaves the child with empty stdio buffers, so output pending in the parent
  // cannot be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The limit is set after the fork so that it binds the child alone. The images were built
    // before it, which leaves decoding as the only large work under the limit.
    rlimit lim{1ull << 30, 1ull << 30};
    setrlimit(RLIMIT_AS, &lim);
    int code = 0;
    for (const Bytes* b : {&huge_cap, &huge_layers, &huge_rows}) {
      auto e = ks::deserializeEntry(kCompat, *b);
      // Each image adds one base-4 digit: 0 Corrupt, 1 OutOfMemory, 2 another error, 3 decoded. If
      // only the second ran out of memory the code is (0 x 4 + 1) x 4 + 0 = 4. Three digits reach
      // at most 63, which fits the 8 bits of an exit status.
      code = code * 4 + (e.has_value() ? 3 : e.error() == Err::Corrupt ? 0 : e.error() == Err::OutOfMemory ? 1 : 2);
    }
    // Leaves without running exit handlers or returning into the test runner, which would
    // otherwise go on with the remaining tests in the child as well.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only after a normal exit. An exception that escapes the reader
  // would abort the child and be caught here.
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "each image must be Corrupt (code per image, base 4)";
#endif
}

}  // namespace
