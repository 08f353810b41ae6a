/*
 * Checks how KvCache stores key and value rows as half floats, 8-bit codes or 4-bit codes. Rows go
 * in through write, are inspected in the raw arrays, and come back through readK and readV, the
 * layer views or a prefix copy. In each layer, element e of position pos has index pos * kv_dim +
 * e. The quantized kinds also keep a half-float scale and minimum per block of 32 elements, at pos
 * * nblk + block.
 */
#include "engine/kv_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/quant.h"

using engine::kv_cache::Kind;
using engine::kv_cache::Kind_fromFlag;
using engine::kv_cache::KvCache;
namespace quant = engine::quant;

namespace {

KvCache make(Kind kind, std::size_t layers, std::size_t kv_dim, std::size_t cap, std::vector<bool> live = {}) {
  // std::vector<bool> packs its bits and cannot be viewed as a span of bool, so the flags are
  // copied to a real array. An empty list gives an empty span, which makes every layer live.
  std::unique_ptr<bool[]> mask(new bool[live.size() + 1]);
  for (std::size_t i = 0; i < live.size(); ++i) mask[i] = live[i];
  auto c = KvCache::allocMasked(kind, layers, kv_dim, cap, std::span<const bool>(mask.get(), live.size()));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

unsigned q4Code(const KvCache& c, std::size_t layer, std::size_t pos, std::size_t e) {
  // Two codes share a byte, the even element in the low half. With kv_dim 32, element 3 of
  // position 1 is index 35, so it is the high half of byte 17.
  const std::uint8_t byte = c.k_q[layer][(pos * c.kv_dim + e) / 2];
  return (e & 1) ? byte >> 4 : byte & 0xF;
}

}  // namespace

TEST(KvKind, FromFlag) {
  struct Case {
    std::optional<std::string_view> flag;
    Kind want;
  };
  // The digit may follow "q", "kv" or nothing, in either case. Everything else, including a
  // leading space or no flag at all, falls back to fp16.
  const Case cases[] = {
      {"Q8", Kind::q8},   {"KV4", Kind::q4},  {"kv8", Kind::q8},      {"4", Kind::q4},     {"8", Kind::q8},
      {"q4", Kind::q4},   {"Kv8", Kind::q8},  {"q16", Kind::fp16},    {"kv", Kind::fp16},  {"", Kind::fp16},
      {std::nullopt, Kind::fp16}, {"q5", Kind::fp16}, {"kv44", Kind::fp16}, {" q8", Kind::fp16}, {"fp16", Kind::fp16},
  };
  for (const Case& c : cases) EXPECT_EQ(Kind_fromFlag(c.flag), c.want) << (c.flag ? *c.flag : "<none>");
  // The numeric values are pinned too, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(Kind::fp16), 0);
  EXPECT_EQ(static_cast<int>(Kind::q8), 1);
  EXPECT_EQ(static_cast<int>(Kind::q4), 2);
}

TEST(KvCacheAlloc, ArraysOfTheKindAndByteAccounting) {
  // fp16, 2 of 3 layers live, kv_dim 64, cap 10: 2 * 4 * 10 * 64 bytes.
  KvCache f = make(Kind::fp16, 3, 64, 10, {true, false, true});
  EXPECT_EQ(f.bytes(), 5120u);
  EXPECT_TRUE(f.layerLive(0));
  EXPECT_FALSE(f.layerLive(1));
  EXPECT_TRUE(f.layerLive(2));
  // An index past the last layer is answered with false.
  EXPECT_FALSE(f.layerLive(3));
  EXPECT_EQ(f.k_f.size(), 3u);
  // A layer that is not live keeps an empty slot, so layer indexes stay valid, while the arrays of
  // the other kinds have no slots at all.
  EXPECT_TRUE(f.k_f[1].empty());
  EXPECT_TRUE(f.k_q.empty());
  EXPECT_TRUE(f.k_s.empty());
  for (auto v : f.v_f[2]) ASSERT_EQ(v, 0);

  KvCache q8 = make(Kind::q8, 3, 64, 10, {true, false, true});
  EXPECT_EQ(q8.nblk, 2u);
  // Keys and values of a live layer each take 640 code bytes plus 4 bytes of scale and minimum for
  // each of 20 blocks. That is 720 bytes, four times over: 2880.
  EXPECT_EQ(q8.bytes(), 2u * 2 * (10 * 64 + 4 * 10 * 2));
  EXPECT_TRUE(q8.k_f.empty());
  EXPECT_EQ(q8.k_q[0].size(), 640u);

  KvCache q4 = make(Kind::q4, 3, 64, 10);  // every layer live
  EXPECT_EQ(q4.bytes(), 3u * 2 * (10 * 64 / 2 + 4 * 10 * 2));
  EXPECT_EQ(q4.k_q[1].size(), 320u);

  // The element count would be 2^80, which wraps to 0 in a 64-bit size_t, so the overflow has to
  // be noticed before anything is allocated.
  auto huge = KvCache::alloc(Kind::fp16, 1, std::size_t(1) << 40, std::size_t(1) << 40);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), Err::OutOfMemory);
}

TEST(KvCacheQuant, Q4RowOfZeroToThirtyOne) {
  KvCache c = make(Kind::q4, 1, 32, 2);
  std::vector<float> k(32), v(32, 0.0f);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<float>(i);
  c.write(0, 1, k, v);
  EXPECT_EQ(c.k_s[0][1], quant::f32ToF16(31.0f / 15.0f));
  EXPECT_EQ(c.k_m[0][1], quant::f32ToF16(0.0f));
  // The step is 31 / 15, about 2.07. Value 1 gives 0.48 and rounds to code 0, 2 gives 0.97 and
  // rounds to 1, and 31 gives 15.
  for (unsigned e = 0; e < 32; ++e) EXPECT_EQ(q4Code(c, 0, 1, e), e / 2) << e;  // 0, 0, 1, 1, ..., 15, 15
  EXPECT_EQ(c.k_q[0][16], 0x00);  // position 1 starts at byte 16: codes 0 and 0
  EXPECT_EQ(c.k_q[0][17], 0x11);
  EXPECT_EQ(c.k_q[0][31], 0xFF);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(c.k_q[0][i], 0) << "position 0 untouched";

  std::vector<float> out(32);
  c.readK(0, 1, 0, out);
  // Decoding uses the stored half-float step, not the exact 31 / 15, so the expected values are
  // built from what was stored.
  const float step = quant::f16ToF32(c.k_s[0][1]);
  for (int i = 0; i < 32; ++i) {
    EXPECT_LE(std::fabs(out[i] - k[i]), step) << i;
    EXPECT_EQ(out[i], step * static_cast<float>(i / 2) + 0.0f);
  }
  // The value row of all zeros: scale 0, codes 0, decodes to zeros.
  c.readV(0, 1, 0, out);
  for (float x : out) EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(c.v_s[0][1], 0);
}

TEST(KvCacheQuant, EqualValuesGiveScaleZeroAndDecodeToTheirHalfRounding) {
  for (Kind kind : {Kind::q8, Kind::q4}) {
    KvCache c = make(kind, 1, 64, 1);
    std::vector<float> k(64, 0.1f), v(64, -3.3f);
    c.write(0, 0, k, v);
    // The range is 0, so the scale is 0 and has no usable reciprocal. All codes are 0 and each
    // element decodes to the block's minimum, rounded to a half float.
    EXPECT_EQ(c.k_s[0][0], 0);
    EXPECT_EQ(c.k_s[0][1], 0);
    for (auto b : c.k_q[0]) EXPECT_EQ(b, 0);
    std::vector<float> out(64);
    c.readK(0, 0, 0, out);
    for (float x : out) EXPECT_EQ(x, quant::f16ToF32(quant::f32ToF16(0.1f)));
    c.readV(0, 0, 0, out);
    for (float x : out) EXPECT_EQ(x, quant::f16ToF32(quant::f32ToF16(-3.3f)));
  }
}

TEST(KvCacheQuant, Q8CodesUseTheF32ScaleAndReadsCrossBlocks) {
  // Layer 1 and position 2 are used below so that a wrong layer or row offset shows up.
  KvCache c = make(Kind::q8, 2, 64, 3);
  std::vector<float> k(64), v(64);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<float>(i) * 0.1f;        // block 0: 0 .. 3.1
  for (int i = 32; i < 64; ++i) k[i] = -100.0f + static_cast<float>(i);   // block 1: -68 .. -37
  for (int i = 0; i < 64; ++i) v[i] = static_cast<float>(i % 7);
  c.write(1, 2, k, v);
  // Codes: floor(((x - mi) * (1 / ((ma - mi) / 255))) + 0.5) with f32 steps.
  for (int b = 0; b < 2; ++b) {
    float mi = k[32 * b], ma = k[32 * b];
    for (int j = 0; j < 32; ++j) {
      mi = std::min(mi, k[32 * b + j]);
      ma = std::max(ma, k[32 * b + j]);
    }
    // The codes come from this float scale, not from its stored half-float rounding, and by
    // multiplying with the reciprocal. Dividing by the scale could round differently.
    const float scale = (ma - mi) / 255.0f;
    const float inv = 1.0f / scale;
    EXPECT_EQ(c.k_s[1][2 * 2 + b], quant::f32ToF16(scale));
    EXPECT_EQ(c.k_m[1][2 * 2 + b], quant::f32ToF16(mi));
    for (int j = 0; j < 32; ++j) {
      const float t = (k[32 * b + j] - mi) * inv;
      // Adding 0.5 in double keeps a fraction just under one half from being rounded up by the
      // addition itself.
      const int code = static_cast<int>(std::floor(static_cast<double>(t) + 0.5));
      EXPECT_EQ(c.k_q[1][2 * 64 + 32 * b + j], std::clamp(code, 0, 255)) << b << " " << j;
    }
  }
  EXPECT_EQ(c.k_q[1][2 * 64 + 0], 0);
  EXPECT_EQ(c.k_q[1][2 * 64 + 31], 255);

  // A head slice from element 16 to 47: block 0's scale for 16..31, block 1's after.
  std::vector<float> full(64), slice(32);
  c.readK(1, 2, 0, full);
  c.readK(1, 2, 16, slice);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(slice[i], full[16 + i]) << i;
  const float s0 = quant::f16ToF32(c.k_s[1][4]), m0 = quant::f16ToF32(c.k_m[1][4]);
  const float s1 = quant::f16ToF32(c.k_s[1][5]), m1 = quant::f16ToF32(c.k_m[1][5]);
  // slice[15] is element 31, the last of block 0, and slice[16] is element 32, the first of block
  // 1, so the scale must change between them.
  EXPECT_EQ(slice[15], s0 * static_cast<float>(c.k_q[1][128 + 31]) + m0);
  EXPECT_EQ(slice[16], s1 * static_cast<float>(c.k_q[1][128 + 32]) + m1);
  // Rounding costs up to half a step. The steps are 3.1 / 255, about 0.012, and 31 / 255, about
  // 0.12, so both bounds leave a little room for the half-float rounding.
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(full[i], k[i], i < 32 ? 0.01 : 0.1) << i;

  // The view for the native kernels exposes the same arrays.
  auto view = c.q8Layer(1);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->nblk, 2u);
  // Equal pointers show that the view refers to the cache's own storage.
  EXPECT_EQ(view->k_codes.data(), c.k_q[1].data());
  EXPECT_EQ(view->v_mins.data(), c.v_m[1].data());
  EXPECT_FALSE(c.f16Layer(1).has_value());
  EXPECT_FALSE(make(Kind::q4, 1, 32, 1).q8Layer(0).has_value());
}

TEST(KvCacheFp16, WriteRoundsToNearestEvenAndReadsSlices) {
  KvCache c = make(Kind::fp16, 1, 8, 2);
  // The first two lie halfway between neighbouring half floats and go to the even one, 1.0 and 1 +
  // 2^-9. 65520 lies halfway between the largest half float, 65504, and 65536, so it becomes
  // infinity. 2^-25 is half the smallest subnormal and becomes 0.
  const std::vector<float> k = {1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f, -2.5f, 65520.0f, 0x1p-25f, 0.1f, 7.0f, -0.0f};
  const std::vector<float> v(8, 0.5f);
  c.write(0, 1, k, v);
  EXPECT_EQ(c.k_f[0][8 + 0], 0x3C00);  // tie -> even
  EXPECT_EQ(c.k_f[0][8 + 1], 0x3C02);
  EXPECT_EQ(c.k_f[0][8 + 3], 0x7C00);  // overflows to infinity
  EXPECT_EQ(c.k_f[0][8 + 4], 0x0000);
  std::vector<float> out(3);
  c.readK(0, 1, 5, out);
  EXPECT_EQ(out[0], quant::f16ToF32(quant::f32ToF16(0.1f)));
  EXPECT_EQ(out[1], 7.0f);
  EXPECT_TRUE(std::signbit(out[2]));
  auto view = c.f16Layer(0);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->v[8], 0x3800);
  EXPECT_FALSE(c.q8Layer(0).has_value());
}

TEST(KvCachePrefix, PrefixCopyKeepsLiveLayersAndRows) {
  for (Kind kind : {Kind::fp16, Kind::q8, Kind::q4}) {
    KvCache c = make(kind, 3, 64, 4, {true, false, true});
    std::mt19937 rng(static_cast<unsigned>(kind));
    std::uniform_real_distribution<float> u(-1, 1);
    // Layer 1 is not live and has no storage, so only layers 0 and 2 are written and read.
    for (std::size_t l : {0u, 2u})
      for (std::size_t p = 0; p < 4; ++p) {
        std::vector<float> k(64), v(64);
        for (auto& x : k) x = u(rng);
        for (auto& x : v) x = u(rng);
        c.write(l, p, k, v);
      }

    auto empty = c.prefixCopy(0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->cap, 0u);
    EXPECT_EQ(empty->layers, 3u);
    EXPECT_EQ(empty->kind, kind);
    // With no rows, the arrays of live layers are empty too, so liveness must be kept separately
    // from array sizes.
    EXPECT_TRUE(empty->layerLive(0));
    EXPECT_FALSE(empty->layerLive(1));
    EXPECT_TRUE(empty->layerLive(2));
    EXPECT_EQ(empty->bytes(), 0u);

    auto two = c.prefixCopy(2);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->cap, 2u);
    EXPECT_FALSE(two->layerLive(1));
    std::vector<float> a(64), b(64);
    for (std::size_t l : {0u, 2u})
      for (std::size_t p = 0; p < 2; ++p) {
        c.readK(l, p, 0, a);
        two->readK(l, p, 0, b);
        EXPECT_EQ(a, b);
        c.readV(l, p, 0, a);
        two->readV(l, p, 0, b);
        EXPECT_EQ(a, b);
      }
    // The copy owns its storage.
    std::vector<float> ones(64, 1.0f);
    // The source is overwritten after the copy. The random values lie below 1, so the copy can
    // equal the ones only if both share storage.
    c.write(0, 0, ones, ones);
    two->readK(0, 0, 0, b);
    EXPECT_NE(b, ones);

    // copyPrefixFrom into a larger cache leaves positions past n alone.
    KvCache big = make(kind, 3, 64, 4, {true, false, true});
    big.copyPrefixFrom(*two, 2);
    big.readK(2, 1, 0, a);
    two->readK(2, 1, 0, b);
    EXPECT_EQ(a, b);
    big.readK(2, 2, 0, a);
    // Rows that were never written decode to zero in each kind, so any other value would mean that
    // the copy went past position 1.
    for (float x : a) EXPECT_EQ(x, 0.0f);
  }
}
