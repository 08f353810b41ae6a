/*
 * Decodes weight rows stored in GGML formats to f32 and takes dot products against such rows, with
 * inputs that are either f32 or quantised to int8. Decoding goes block by block through one small
 * function per format. The integer dots skip that step and read the packed blocks directly; they
 * need the codes, scales and sums that quantQ8 makes, with one scale for 256 values and one sum
 * for 32. Most dots hand over to an AVX2 form when the CPU has one. The portable loops keep a
 * fixed summation order, because regrouping float sums changes the last bits.
 */
#include "engine/quant.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "err.h"
#include "i8mm.h"
#include "i8mm_internal.h"

namespace engine::quant {

// AVX2 + FMA forms of the f32 dots (native/avx2/quant_dots.cpp); same bits as the
// portable forms below.
namespace avx2 {
float dot(const float* a, const float* b, std::size_t n);
void dotRows(const float* a, const float* b, std::size_t stride, std::size_t n, std::size_t rows, float* out);
// Unlike the public dotOff, this form takes no offset; the caller moves w to the start of the row
// first.
float dotOff(const float* x, const float* w, std::size_t n);
void dotOffRows(const float* x, std::size_t x_stride, std::size_t rows, const float* w, std::size_t n, float* out,
                std::size_t out_stride);
float dotBf16(const std::uint16_t* w, const float* x, std::size_t n);
void dotBf16Rows(const std::uint16_t* w, std::size_t stride, std::size_t rows, const float* x, std::size_t n,
                 float* out);
// native/avx2/stored_dots.cpp: dotOff against F16 and Q8_0 rows decoded in registers.
void dotOffF16(const float* x, const std::uint8_t* w, std::size_t n, std::size_t rows, float* out);
void dotOffQ8_0(const float* x, const std::uint8_t* w, std::size_t n, std::size_t rows, float* out);
void dotOffRowsF16(const float* x, std::size_t x_stride, std::size_t x_rows, const std::uint8_t* w, std::size_t n,
                   float* out, std::size_t out_stride);
void dotOffRowsQ8_0(const float* x, std::size_t x_stride, std::size_t x_rows, const std::uint8_t* w, std::size_t n,
                    float* out, std::size_t out_stride);
// native/avx2/q51_dot.cpp: the integer block dots vectorised, the f32 sum as below.
float dotQ5_1Q8(const std::uint8_t* row, const std::int8_t* codes, const float* scales, const std::int32_t* sums,
                std::size_t k);
// native/avx2/kquant_dots.cpp: the same for Q4_K and Q6_K rows.
float dotQ4kQ8(const std::uint8_t* w, std::size_t off, std::size_t in_len, const std::int8_t* codes,
               const float* scales, const std::int32_t* sums);
// Takes no sums: Q6_K values have no separate minimum, so there is no constant term that would
// need them.
float dotQ6kQ8(const std::uint8_t* w, std::size_t off, std::size_t in_len, const std::int8_t* codes,
               const float* scales);
void dotQ4kQ8Rows(const std::uint8_t* w, std::size_t off, std::size_t in_len, std::size_t rows,
                  const std::int8_t* codes, std::size_t code_stride, const float* scales, std::size_t scale_stride,
                  const std::int32_t* sums, std::size_t sum_stride, float* out, std::size_t out_stride);
void dotQ6kQ8Rows(const std::uint8_t* w, std::size_t off, std::size_t in_len, std::size_t rows,
                  const std::int8_t* codes, std::size_t code_stride, const float* scales, std::size_t scale_stride,
                  float* out, std::size_t out_stride);
// native/avx2/q40_dot.cpp: the same for Q4_0 rows.
float dotQ4_0Q8(const std::uint8_t* w, std::size_t off, std::size_t in_len, const std::int8_t* codes,
                const float* scales, const std::int32_t* sums);
}  // namespace avx2

namespace {

// Relaxed order is enough for this flag, since no other data is published through it.
std::atomic<bool> force_portable{false};

// Whether the AVX2 + FMA dots may run (CPU and operating system support).
bool useAvx2() {
  // Both features are needed, and the answer is kept after the first call. The switch is checked
  // separately so that tests can change it at any time.
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok && !force_portable.load(std::memory_order_relaxed);
}

struct BlockShape {
  std::size_t elems;
  std::size_t bytes;
};

// The supported subset of the GGML types.
bool isSupported(GgmlType t) {
  // A block type added here also needs a case in dequantRow, which otherwise reaches its panicking
  // default.
  switch (t) {
    case GgmlType::F32:
    case GgmlType::F16:
    case GgmlType::Q4_0:
    case GgmlType::Q5_1:
    case GgmlType::Q8_0:
    case GgmlType::Q2_K:
    case GgmlType::Q3_K:
    case GgmlType::Q4_K:
    case GgmlType::Q5_K:
    case GgmlType::Q6_K:
    case GgmlType::IQ2_XS:
    case GgmlType::IQ3_XXS:
    case GgmlType::IQ4_NL:
    case GgmlType::IQ4_XS:
    case GgmlType::BF16:
    case GgmlType::MXFP4:
      return true;
    default:
      return false;
  }
}

// Elements and bytes per block, from the GGUF reader's table of every type id.
BlockShape blockShape(GgmlType t) { return {gguf::GgmlType_blockElems(t), gguf::GgmlType_blockBytes(t)}; }

// The type name is appended directly, so what should end in a space, as in "blockBytes ".
[[noreturn]] void panicType(const char* what, GgmlType t) {
  std::string msg(what);
  msg += gguf::GgmlType_name(t);
  panic(msg);
}

BlockShape shapeOf(GgmlType t, const char* what) {
  // Checked before the table is read: the GGUF reader's table also covers types that cannot be
  // decoded here, and their sizes must not be handed out.
  if (!isSupported(t)) panicType(what, t);
  return blockShape(t);
}

// ---- one block of each type ------------------------------------------------------
// Each writes the block's values to y in element order with GGML's reference
// float operation order.

void deqQ4_0(const std::uint8_t* b, float* y) {
  // A block is 18 bytes: an f16 scale, then 16 bytes of two 4-bit codes each. Low nibbles are
  // elements 0..15 and high nibbles elements 16..31. Codes are stored with 8 added, so a first
  // byte of 0x3F makes element 0 equal 7 * d and element 16 equal -5 * d.
  const float d = f16At(b, 0);
  const std::uint8_t* qs = b + 2;
  for (int j = 0; j < 16; ++j) {
    const int x0 = (qs[j] & 0x0F) - 8;
    const int x1 = (qs[j] >> 4) - 8;
    y[j] = static_cast<float>(x0) * d;
    y[j + 16] = static_cast<float>(x1) * d;
  }
}

void deqQ5_1(const std::uint8_t* b, float* y) {
  // A block is 24 bytes: scale, minimum, a 32-bit mask with the fifth bit of each code, then 16
  // bytes of nibbles. Codes run from 0 to 31 without an offset; the added m shifts them instead.
  const float d = f16At(b, 0);
  const float m = f16At(b, 2);
  const std::uint32_t qh = static_cast<std::uint32_t>(b[4]) | (static_cast<std::uint32_t>(b[5]) << 8) |
                           (static_cast<std::uint32_t>(b[6]) << 16) | (static_cast<std::uint32_t>(b[7]) << 24);
  const std::uint8_t* qs = b + 8;
  for (int j = 0; j < 16; ++j) {
    // Both lines bring the element's mask bit to position 4. Element j uses bit j, moved down to 0
    // and up by 4. Element j + 16 uses bit j + 16, and a shift by j + 12 leaves it at 4: for j =
    // 3, bit 19 moves down by 15.
    const std::uint32_t xh0 = ((qh >> j) << 4) & 0x10;
    const std::uint32_t xh1 = (qh >> (j + 12)) & 0x10;
    const int x0 = static_cast<int>((qs[j] & 0x0Fu) | xh0);
    const int x1 = static_cast<int>((qs[j] >> 4) | xh1);
    y[j] = static_cast<float>(x0) * d + m;
    y[j + 16] = static_cast<float>(x1) * d + m;
  }
}

void deqQ8_0(const std::uint8_t* b, float* y) {
  const float d = f16At(b, 0);
  // The bytes are read as signed, so 0xFF means -1. Without the inner cast, negative weights would
  // come out as large positive ones.
  for (int j = 0; j < 32; ++j) y[j] = static_cast<float>(static_cast<std::int8_t>(b[2 + j])) * d;
}

void deqQ2_K(const std::uint8_t* b, float* y) {
  // A block is 84 bytes: 16 scale bytes, 64 bytes of 2-bit codes, then the two f16 factors. Each
  // scale byte serves 16 elements, with the scale in its low nibble and the minimum in its high
  // nibble.
  const std::uint8_t* scales = b;
  const std::uint8_t* q = b + 16;
  const float d = f16At(b, 80);
  const float dmin = f16At(b, 82);
  int is = 0;
  for (int n = 0; n < 256; n += 128) {
    // Every 32 code bytes hold 128 elements in four layers of two bits, and each pass of j reads
    // one layer. Element 70 lies in layer 70 / 32 = 2 at position 6, so it is bits 4..5 of q[6].
    int shift = 0;
    for (int j = 0; j < 4; ++j) {
      std::uint8_t sc = scales[is++];
      float dl = d * static_cast<float>(sc & 0xF);
      float ml = dmin * static_cast<float>(sc >> 4);
      // With a scale byte of 0x25, dl is 5 * d and ml is 2 * dmin, so a code of 3 becomes 15 * d -
      // 2 * dmin.
      for (int l = 0; l < 16; ++l) *y++ = dl * static_cast<float>((q[l] >> shift) & 3) - ml;
      sc = scales[is++];
      dl = d * static_cast<float>(sc & 0xF);
      ml = dmin * static_cast<float>(sc >> 4);
      for (int l = 0; l < 16; ++l) *y++ = dl * static_cast<float>((q[l + 16] >> shift) & 3) - ml;
      shift += 2;
    }
    q += 32;
  }
}

// The sixteen 6-bit scales of a Q3_K block (before subtracting 32).
void unpackQ3Scales(const std::uint8_t* s12, std::int8_t* out16) {
  // The first eight bytes hold the low four bits: low nibbles for scales 0..7, high nibbles for
  // 8..15. The last four bytes hold the upper two bits, four pairs to a byte. Scale 9 is made of
  // the high nibble of byte 1 and bits 4..5 of byte 9. Working on 32-bit words handles four scales
  // at once.
  std::uint32_t aux[4];
  std::memcpy(aux, s12, 12);
  const std::uint32_t kmask1 = 0x03030303u, kmask2 = 0x0f0f0f0fu;
  const std::uint32_t tmp = aux[2];
  // The upper two words come first because they need aux[0] and aux[1] in their packed form, and
  // the lines after them overwrite those. tmp saves the third word for the same reason.
  aux[2] = ((aux[0] >> 4) & kmask2) | (((tmp >> 4) & kmask1) << 4);
  aux[3] = ((aux[1] >> 4) & kmask2) | (((tmp >> 6) & kmask1) << 4);
  aux[0] = (aux[0] & kmask2) | (((tmp >> 0) & kmask1) << 4);
  aux[1] = (aux[1] & kmask2) | (((tmp >> 2) & kmask1) << 4);
  std::memcpy(out16, aux, 16);
}

void deqQ3_K(const std::uint8_t* b, float* y) {
  // A block is 110 bytes: 32 mask bytes with one bit per element, 64 bytes of 2-bit codes, 12
  // bytes of packed scales and an f16 factor. There is no minimum; codes and scales are both
  // signed.
  const std::uint8_t* hm = b;
  const std::uint8_t* q = b + 32;
  std::int8_t scales[16];
  unpackQ3Scales(b + 96, scales);
  const float d_all = f16At(b, 108);
  // m selects the mask bit and moves up once per 32 elements. It is not reset for the second half,
  // because hm stays in place while q moves on. Element 200 is in run 6 at position 8, so it uses
  // bit 6 of hm[8].
  std::uint8_t m = 1;
  int is = 0;
  for (int n = 0; n < 256; n += 128) {
    int shift = 0;
    for (int j = 0; j < 4; ++j) {
      // The packed scales are 0..63, so subtracting 32 gives a range of -32..31.
      float dl = d_all * static_cast<float>(scales[is++] - 32);
      // A clear mask bit subtracts 4, which makes the codes run from -4 to 3: low bits of 1 mean 1
      // with the mask bit set and -3 without it.
      for (int l = 0; l < 16; ++l)
        *y++ = dl * static_cast<float>(((q[l] >> shift) & 3) - ((hm[l] & m) ? 0 : 4));
      dl = d_all * static_cast<float>(scales[is++] - 32);
      for (int l = 0; l < 16; ++l)
        *y++ = dl * static_cast<float>(((q[l + 16] >> shift) & 3) - ((hm[l + 16] & m) ? 0 : 4));
      shift += 2;
      m = static_cast<std::uint8_t>(m << 1);
    }
    q += 32;
  }
}

void deqQ4_K(const std::uint8_t* b, float* y) {
  // A block is 144 bytes: two f16 factors, 12 bytes of packed scales and minimums for eight
  // sub-blocks of 32 elements, then 128 bytes of 4-bit codes.
  const float d = f16At(b, 0);
  const float dmin = f16At(b, 2);
  const std::uint8_t* scales = b + 4;
  const std::uint8_t* q = b + 16;
  int is = 0;
  for (int j = 0; j < 256; j += 64) {
    ScaleMin a = unpackKsm(is, scales);
    const float d1 = d * static_cast<float>(a.sc), m1 = dmin * static_cast<float>(a.m);
    a = unpackKsm(is + 1, scales);
    const float d2 = d * static_cast<float>(a.sc), m2 = dmin * static_cast<float>(a.m);
    // The 32 low nibbles come first and then the 32 high nibbles of the same bytes, each half with
    // its own scale and minimum. Element 40 is therefore the high nibble of q[8].
    for (int l = 0; l < 32; ++l) *y++ = d1 * static_cast<float>(q[l] & 0xF) - m1;
    for (int l = 0; l < 32; ++l) *y++ = d2 * static_cast<float>(q[l] >> 4) - m2;
    q += 32;
    is += 2;
  }
}

void deqQ5_K(const std::uint8_t* b, float* y) {
  const float d = f16At(b, 0);
  const float dmin = f16At(b, 2);
  const std::uint8_t* scales = b + 4;
  // The head is laid out as in Q4_K. After it come 32 bytes with the fifth bit of each code and
  // 128 bytes with the low four bits, 176 bytes in all.
  const std::uint8_t* qh = b + 16;
  const std::uint8_t* ql = b + 48;
  int is = 0;
  // u1 serves the low nibbles and u2 the high ones. Both move up two bits per 64 elements while qh
  // stays in place, so four rounds use all eight bits of its 32 bytes. Element 150 is in round 2
  // at position 22, which is bit 4 of qh[22].
  std::uint8_t u1 = 1, u2 = 2;
  for (int j = 0; j < 256; j += 64) {
    ScaleMin a = unpackKsm(is, scales);
    const float d1 = d * static_cast<float>(a.sc), m1 = dmin * static_cast<float>(a.m);
    a = unpackKsm(is + 1, scales);
    const float d2 = d * static_cast<float>(a.sc), m2 = dmin * static_cast<float>(a.m);
    for (int l = 0; l < 32; ++l) *y++ = d1 * static_cast<float>((ql[l] & 0xF) + ((qh[l] & u1) ? 16 : 0)) - m1;
    for (int l = 0; l < 32; ++l) *y++ = d2 * static_cast<float>((ql[l] >> 4) + ((qh[l] & u2) ? 16 : 0)) - m2;
    ql += 32;
    is += 2;
    u1 = static_cast<std::uint8_t>(u1 << 2);
    u2 = static_cast<std::uint8_t>(u2 << 2);
  }
}

void deqQ6_K(const std::uint8_t* b, float* y) {
  // A block is 210 bytes: 128 bytes of low nibbles, 64 bytes of upper bit pairs, 16 signed scales
  // and an f16 factor. Each scale covers 16 elements.
  const std::uint8_t* ql = b;
  const std::uint8_t* qh = b + 128;
  const std::int8_t* sc = reinterpret_cast<const std::int8_t*>(b + 192);
  const float d = f16At(b, 208);
  for (int n = 0; n < 256; n += 128) {
    for (int l = 0; l < 32; ++l) {
      // Each pass fills four runs of 32 elements at once. is picks the first or second scale of a
      // run, and the offsets 2, 4 and 6 below lead to the scales of the other three runs.
      const int is = l / 16;
      // A low nibble of 5 with an upper pair of 2 makes 5 + 32 = 37, and taking off 32 leaves 5.
      // The result lies in -32..31.
      const int q1 = ((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32;
      const int q2 = ((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
      const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
      const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
      y[l] = d * static_cast<float>(sc[is]) * static_cast<float>(q1);
      y[l + 32] = d * static_cast<float>(sc[is + 2]) * static_cast<float>(q2);
      y[l + 64] = d * static_cast<float>(sc[is + 4]) * static_cast<float>(q3);
      y[l + 96] = d * static_cast<float>(sc[is + 6]) * static_cast<float>(q4);
    }
    y += 128;
    ql += 64;
    qh += 32;
    sc += 8;
  }
}

void deqIQ2_XS(const std::uint8_t* b, float* y) {
  // A block is 74 bytes: an f16 factor, 32 codes of 16 bits from byte 2, then eight scale bytes
  // from byte 66. Each code stands for eight elements.
  const float d = f16At(b, 0);
  const std::uint8_t* scales = b + 66;
  for (int ib32 = 0; ib32 < 8; ++ib32) {
    // One scale byte covers 32 elements, the low nibble the first 16 and the high nibble the rest.
    // A nibble of 3 gives d * 3.5 * 0.25 = 0.875 * d. The added half keeps the scale from being
    // zero at nibble 0.
    const float db0 = d * (0.5f + static_cast<float>(scales[ib32] & 0xf)) * 0.25f;
    const float db1 = d * (0.5f + static_cast<float>(scales[ib32] >> 4)) * 0.25f;
    for (int l = 0; l < 4; ++l) {
      const std::uint16_t qs = u16At(b, 2 + 2 * static_cast<std::size_t>(4 * ib32 + l));
      // The low nine bits index the grid of magnitudes and the upper seven the sign patterns, so
      // 0x0602 picks grid entry 2 and sign pattern 3. Nine and seven bits match table sizes of 512
      // and 128, so neither index can leave its table.
      const std::uint64_t g = iq2xs_grid[qs & 511];
      const std::uint8_t signs = ksigns_iq2xs[qs >> 9];
      const float db = l < 2 ? db0 : db1;
      for (int j = 0; j < 8; ++j) {
        const float grid = static_cast<float>((g >> (8 * j)) & 0xFF);
        y[j] = db * grid * ((signs >> j) & 1 ? -1.f : 1.f);
      }
      y += 8;
    }
  }
}

void deqIQ3_XXS(const std::uint8_t* b, float* y) {
  const float d = f16At(b, 0);
  const std::uint8_t* qs = b + 2;
  // The words here follow the f16 factor and 64 grid index bytes, and there is one 32-bit word for
  // every 32 elements, which makes a block of 98 bytes.
  const std::uint8_t* scales_and_signs = b + 2 + 64;
  for (int ib32 = 0; ib32 < 8; ++ib32) {
    std::uint32_t aux32;
    std::memcpy(&aux32, scales_and_signs + 4 * ib32, 4);
    // The top four bits of the word are the scale, and the 28 below hold four 7-bit sign indexes.
    // A scale field of 4 gives d * 4.5 * 0.5 = 2.25 * d.
    const float db = d * (0.5f + static_cast<float>(aux32 >> 28)) * 0.5f;
    for (int l = 0; l < 4; ++l) {
      // One sign pattern spans two grid entries: its low four bits go with g1 and its high four
      // with g2, hence the j + 4 below.
      const std::uint8_t signs = ksigns_iq2xs[(aux32 >> (7 * l)) & 127];
      const std::uint32_t g1 = iq3xxs_grid[qs[2 * l]];
      const std::uint32_t g2 = iq3xxs_grid[qs[2 * l + 1]];
      for (int j = 0; j < 4; ++j) {
        y[j] = db * static_cast<float>((g1 >> (8 * j)) & 0xFF) * ((signs >> j) & 1 ? -1.f : 1.f);
        y[j + 4] = db * static_cast<float>((g2 >> (8 * j)) & 0xFF) * ((signs >> (j + 4)) & 1 ? -1.f : 1.f);
      }
      y += 8;
    }
    qs += 8;
  }
}

void deqIQ4_NL(const std::uint8_t* b, float* y) {
  // The layout is that of Q4_0, but a nibble is an index into a table of unevenly spaced values
  // instead of a number with an offset.
  const float d = f16At(b, 0);
  const std::uint8_t* qs = b + 2;
  for (int j = 0; j < 16; ++j) {
    y[j] = d * kvalues_iq4nl[qs[j] & 0xf];
    y[j + 16] = d * kvalues_iq4nl[qs[j] >> 4];
  }
}

void deqIQ4_XS(const std::uint8_t* b, float* y) {
  // A block is 136 bytes: an f16 factor, 16 bits with the upper scale bits, four bytes with the
  // lower scale bits, then 128 bytes of table indexes.
  const float d = f16At(b, 0);
  const std::uint16_t scales_h = u16At(b, 2);
  const std::uint8_t* scales_l = b + 4;
  const std::uint8_t* qs = b + 8;
  for (int ib = 0; ib < 8; ++ib) {
    // Each 6-bit scale is put together from two places. For ib = 3 the low four bits are the high
    // nibble of scales_l[1], and the upper two are bits 6..7 of scales_h. Subtracting 32 on the
    // next line makes it signed.
    const int ls = ((scales_l[ib / 2] >> (4 * (ib % 2))) & 0xf) | (((scales_h >> (2 * ib)) & 3) << 4);
    const float dl = d * static_cast<float>(ls - 32);
    for (int j = 0; j < 16; ++j) {
      y[j] = dl * kvalues_iq4nl[qs[j] & 0xf];
      y[j + 16] = dl * kvalues_iq4nl[qs[j] >> 4];
    }
    y += 32;
    qs += 16;
  }
}

// 2^(e - 128): half the E8M0 scale, because the value table is doubled.
float e8m0Half(std::uint8_t e) {
  // From e = 2 on, e - 1 goes straight into the exponent field: e = 128 gives 127 there, which is
  // 1.0. The two smallest results are subnormal and have to be written as fraction bits:
  // 0x00200000 is 2^-128, and shifted up once it is 2^-127.
  const std::uint32_t bits = e < 2 ? (0x00200000u << e) : (static_cast<std::uint32_t>(e - 1) << 23);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

void deqMXFP4(const std::uint8_t* b, float* y) {
  // A block is 17 bytes: one exponent byte and 16 bytes of nibbles. The halved scale cancels the
  // doubled table, so b[0] = 127 gives d = 0.5, and code 2 with its table entry of 2 becomes 1.0.
  const float d = e8m0Half(b[0]);
  const std::uint8_t* qs = b + 1;
  for (int j = 0; j < 16; ++j) {
    y[j] = kvalues_mxfp4[qs[j] & 0x0F] * d;
    y[j + 16] = kvalues_mxfp4[qs[j] >> 4] * d;
  }
}

// The block function is a template argument, so each format gets its own loop with a direct call
// that the compiler can inline.
template <void (*Block)(const std::uint8_t*, float*)>
void deqBlocks(const std::uint8_t* p, std::size_t nb, std::size_t bytes, std::size_t elems, float* out) {
  for (std::size_t i = 0; i < nb; ++i) Block(p + i * bytes, out + i * elems);
}

// Sum of products of 32 weight values and codes, in integers.
inline std::int32_t idot32(const std::int8_t* a, const std::int8_t* b) {
  // Cannot overflow: 32 products of at most 128 * 128 add up to no more than 524288.
  std::int32_t s = 0;
  for (int i = 0; i < 32; ++i) s += static_cast<std::int32_t>(a[i]) * b[i];
  return s;
}

}  // namespace

bool supported(GgmlType t) { return isSupported(t); }

// Reaches the dots that ask useAvx2(). quantQ8 and f32ToF16Row choose by orvandel_native_tier()
// and do not look at this switch.
void testing::forcePortableDots(bool on) { force_portable.store(on, std::memory_order_relaxed); }

std::size_t blockElems(GgmlType t) { return shapeOf(t, "blockElems ").elems; }

std::size_t blockBytes(GgmlType t) { return shapeOf(t, "blockBytes ").bytes; }

std::size_t rowBytes(GgmlType t, std::size_t in_len) {
  const BlockShape s = shapeOf(t, "blockElems ");
  // Counts whole blocks, so in_len should be a multiple of the block length; the division drops a
  // remainder. A Q4_K row of 512 values takes 2 * 144 = 288 bytes.
  return in_len / s.elems * s.bytes;
}

float f16ToF32(std::uint16_t h) {
  // Branch-free widening: normal numbers (and infinities, NaNs) by re-biasing the
  // exponent with one exact multiplication by 2^-112; subnormals through a magic
  // number subtraction that is exact as well.
  const std::uint32_t w = static_cast<std::uint32_t>(h) << 16;
  const std::uint32_t sign = w & 0x80000000u;
  // Doubling pushes the sign out of the word, which leaves the five exponent bits at the top for
  // the comparison and the shifts below.
  const std::uint32_t two_w = w + w;
  // For 1.0, h is 0x3C00 and two_w is 0x78000000. The shift and the addition make 0x77800000,
  // which is 2^112, and the product is 1.0. An exponent field of 31 becomes 31 + 224 = 255, so
  // infinities and NaNs keep their kind.
  const float normalized = std::bit_cast<float>((two_w >> 4) + (0xE0u << 23)) * 0x1p-112f;
  // The ten fraction bits are placed at the bottom of 0.5, where one unit is worth 2^-24. Taking
  // 0.5 away leaves just the fraction, so h = 1 gives 2^-24 and h = 0 gives 0.
  const float denormalized = std::bit_cast<float>((two_w >> 17) | (126u << 23)) - 0.5f;
  // two_w is below 2^27 exactly when the exponent field is zero, which is the subnormal or zero
  // case. The sign is put back last, so -0 survives.
  const std::uint32_t bits =
      sign | (two_w < (1u << 27) ? std::bit_cast<std::uint32_t>(denormalized) : std::bit_cast<std::uint32_t>(normalized));
  return std::bit_cast<float>(bits);
}

// Rounds to nearest, with ties to even, in integer arithmetic alone, so the result does not depend
// on the floating-point rounding mode. The cases are taken from the largest magnitude down, and
// each test relies on the ones before it.
std::uint16_t f32ToF16(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t ax = x & 0x7FFFFFFFu;
  // The quiet bit is forced on, so a NaN whose upper fraction bits are all zero cannot turn into
  // infinity.
  if (ax > 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7E00u | ((ax >> 13) & 0x3FFu));  // NaN
  // The bound is 65520, halfway between 65504, the largest finite half, and 65536. The tie goes
  // up, so it already counts as infinity.
  if (ax >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // rounds to infinity
  // The bound is 2^-14, the smallest normal half.
  if (ax < 0x38800000u) {
    // Result is subnormal (or zero): units of 2^-24.
    if (ax <= 0x33000000u) return sign;  // at most half the smallest subnormal: ties to even zero
    const std::uint32_t e = ax >> 23;
    const std::uint32_t m = (ax & 0x7FFFFFu) | 0x800000u;
    // The shift turns the 24-bit significand into units of 2^-24. For an input of 2^-24, e is 103
    // and the shift 23, which gives r = 1. The exits above keep the shift between 14 and 24, so it
    // stays within the word.
    const std::uint32_t shift = 126 - e;
    std::uint32_t r = m >> shift;
    const std::uint32_t rem = m & ((1u << shift) - 1);
    const std::uint32_t half = 1u << (shift - 1);
    // A carry may reach 0x400. That is the encoding of the smallest normal half, so it needs no
    // special case.
    if (rem > half || (rem == half && (r & 1))) ++r;
    return static_cast<std::uint16_t>(sign | r);
  }
  // Taking off 112 changes the exponent bias from 127 to 15: 1.0 has exponent 127 and becomes 15
  // << 10 = 0x3C00.
  std::uint32_t r = (((ax >> 23) - 112) << 10) | ((ax & 0x7FFFFFu) >> 13);
  const std::uint32_t rem = ax & 0x1FFFu;
  // A carry out of the fraction runs into the exponent, which is the right result. 0x3FFFF000
  // gives r = 0x3FFF with a remainder of exactly half; r is odd, so it goes up to 0x4000, which is
  // 2.0.
  if (rem > 0x1000u || (rem == 0x1000u && (r & 1))) ++r;
  return static_cast<std::uint16_t>(sign | r);
}

void f32ToF16Row(const float* x, std::uint16_t* y, std::size_t n) {
  if (orvandel_native_tier() >= 1) return orv_avx2_f32_to_f16(x, y, n);
  for (std::size_t i = 0; i < n; ++i) y[i] = f32ToF16(x[i]);
}

// Reads the packed row into a buffer of its own and decodes it there. If the read fails or there
// is no memory for the buffer, it decodes from the file's mapping instead, so the caller sees no
// error from either.
void dequantRowRead(const gguf::ModelFile& f, GgmlType t, std::uint64_t off, std::size_t in_len, float* out) {
  const std::size_t rb = rowBytes(t, in_len);
  // Rows up to 16 KiB use the stack and need no allocation; a Q4_K row of 4096 values takes 2304
  // bytes.
  alignas(64) std::uint8_t small[16384];
  std::uint8_t* buf = small;
  thread_local std::vector<std::uint8_t> large;
  if (rb > sizeof small) {
    try {
      // The buffer grows but does not shrink, so a thread that decodes many rows of one size
      // allocates once. Being thread_local, it is not shared between workers.
      if (large.size() < rb) large.resize(rb);
      buf = large.data();
    } catch (const std::bad_alloc&) {
      // Null marks the failed allocation and leads past the read to the mapping below.
      buf = nullptr;
    }
  }
  // The buffer starts at the row itself, so the offset handed on is 0, whereas the mapping needs
  // off.
  if (buf != nullptr && f.read(off, std::span<std::uint8_t>(buf, rb))) {
    dequantRow(buf, t, 0, in_len, out);
    return;
  }
  dequantRow(f.mapping().data(), t, off, in_len, out);
}

void dequantRow(const std::uint8_t* data, GgmlType t, std::size_t off, std::size_t in_len, float* out) {
  // An empty row converts nothing; its destination may be the null storage of an empty vector.
  if (in_len == 0) return;
  const std::uint8_t* p = data + off;
  switch (t) {
    case GgmlType::F32:
      std::memcpy(out, p, in_len * sizeof(float));
      return;
    case GgmlType::F16:
      for (std::size_t i = 0; i < in_len; ++i) out[i] = f16At(p, 2 * i);
      return;
    case GgmlType::BF16:
      for (std::size_t i = 0; i < in_len; ++i) out[i] = bf16At(p, 2 * i);
      return;
    default:
      break;
  }
  // The three plain formats have returned above, so what remains is a block format or a type that
  // is not handled.
  if (!isSupported(t)) panicType("dequantRow ", t);
  const BlockShape shape = blockShape(t);
  const std::size_t elems = shape.elems;
  const std::size_t bytes = shape.bytes;
  // A remainder shorter than a block is not decoded, and the matching end of out stays as it was.
  const std::size_t nb = in_len / elems;
  switch (t) {
    case GgmlType::Q4_0: deqBlocks<deqQ4_0>(p, nb, bytes, elems, out); break;
    case GgmlType::Q5_1: deqBlocks<deqQ5_1>(p, nb, bytes, elems, out); break;
    case GgmlType::Q8_0: deqBlocks<deqQ8_0>(p, nb, bytes, elems, out); break;
    case GgmlType::Q2_K: deqBlocks<deqQ2_K>(p, nb, bytes, elems, out); break;
    case GgmlType::Q3_K: deqBlocks<deqQ3_K>(p, nb, bytes, elems, out); break;
    case GgmlType::Q4_K: deqBlocks<deqQ4_K>(p, nb, bytes, elems, out); break;
    case GgmlType::Q5_K: deqBlocks<deqQ5_K>(p, nb, bytes, elems, out); break;
    case GgmlType::Q6_K: deqBlocks<deqQ6_K>(p, nb, bytes, elems, out); break;
    case GgmlType::IQ2_XS: deqBlocks<deqIQ2_XS>(p, nb, bytes, elems, out); break;
    case GgmlType::IQ3_XXS: deqBlocks<deqIQ3_XXS>(p, nb, bytes, elems, out); break;
    case GgmlType::IQ4_NL: deqBlocks<deqIQ4_NL>(p, nb, bytes, elems, out); break;
    case GgmlType::IQ4_XS: deqBlocks<deqIQ4_XS>(p, nb, bytes, elems, out); break;
    case GgmlType::MXFP4: deqBlocks<deqMXFP4>(p, nb, bytes, elems, out); break;
    // Reached if isSupported accepts a type that has no case above, so the two lists have to be
    // kept in step.
    default: panicType("dequantRow ", t);
  }
}

// Codes blocks of 256 values as int8 with one scale each, and adds up every 32 codes. n should be
// a multiple of 256, because the portable loop leaves a shorter remainder without codes. For n =
// 512 it writes 512 codes, 2 scales and 16 sums.
void quantQ8(const float* x, std::size_t n, std::int8_t* codes, float* scales, std::int32_t* sums) {
  if (orvandel_native_tier() >= 2) return orv_avx512_quant_q8_sums(x, n, codes, scales, sums);
  const std::size_t nb = n / 256;
  for (std::size_t b = 0; b < nb; ++b) {
    const float* xb = x + 256 * b;
    float amax = 0.0f;
    for (int i = 0; i < 256; ++i) {
      const float a = std::fabs(xb[i]);
      // The comparison is false for a NaN, so NaN inputs do not affect the scale and are coded as
      // 0 further down.
      if (a > amax) amax = a;
    }
    const float scale = amax / 127.0f;
    // A block of zeros has scale 0; the inverse is then set to 0 as well, which makes all its
    // codes 0 instead of dividing by zero.
    const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
    scales[b] = scale;
    std::int8_t* cb = codes + 256 * b;
    for (int i = 0; i < 256; ++i) {
      const float t = inv * xb[i];
      // floor(t + 0.5) in double, clamped; the floor is done by truncation and
      // a step down for negative fractions (no library call in the hot loop).
      const double v = static_cast<double>(t) + 0.5;
      int c;
      if (v >= 128.0) {
        c = 127;
      } else if (v >= -127.0) {
        // The cast truncates toward zero, which is one too high for negative fractions. For t =
        // -2.8, v is -2.3, the cast gives -2 and the step down -3. Ties go upward: t = -50.5 gives
        // -50.
        c = static_cast<int>(v);
        if (static_cast<double>(c) > v) --c;
      } else if (v < -127.0) {
        // Codes stop at -127, so -128 does not occur and the range is symmetric.
        c = -127;
      } else {
        c = 0;  // NaN
      }
      cb[i] = static_cast<std::int8_t>(c);
    }
    // A format with a minimum or a code offset adds a constant times the sum of the input codes.
    // Having these sums ready lets the dots apply that term without another pass. Each is at most
    // 32 * 127 = 4064 in size, so it converts to float exactly.
    for (int j = 0; j < 8; ++j) {
      std::int32_t s = 0;
      for (int i = 0; i < 32; ++i) s += cb[32 * j + i];
      sums[8 * b + j] = s;
    }
  }
}

float dotQ4kQ8(const std::uint8_t* w, std::size_t off, std::size_t in_len, const std::int8_t* codes,
               const float* scales, const std::int32_t* sums) {
  // Over one sub-block, the sum of (sc * q - m) * c splits into sc times the sum of q * c, minus m
  // times the sum of c. The first sum is taken in integers below, and the second comes from sums.
  // The codes must be those that quantQ8 made for the same input.
  if (useAvx2()) return avx2::dotQ4kQ8(w, off, in_len, codes, scales, sums);
  float acc = 0.0f;
  const std::size_t nb = in_len / 256;
  for (std::size_t b = 0; b < nb; ++b) {
    const std::uint8_t* blk_p = w + off + b * 144;
    const float d = f16At(blk_p, 0);
    const float dmin = f16At(blk_p, 2);
    const std::uint8_t* sc = blk_p + 4;
    const std::uint8_t* qs = blk_p + 16;
    const std::int8_t* cb = codes + 256 * b;
    float blk = 0.0f;
    for (int j = 0; j < 8; ++j) {
      const ScaleMin a = unpackKsm(j, sc);
      // Two sub-blocks share 32 bytes: j / 2 picks the bytes and the lowest bit of j the nibble.
      // Sub-block 5 is the high nibbles of bytes 64..95.
      const std::uint8_t* q = qs + 32 * (j / 2);
      const int shift = (j & 1) ? 4 : 0;
      std::int32_t I = 0;
      // The sum is at most 32 * 15 * 127 = 60960 in size, so neither the integer nor its
      // conversion to float loses anything.
      for (int l = 0; l < 32; ++l) I += static_cast<std::int32_t>((q[l] >> shift) & 0xF) * cb[32 * j + l];
      blk = blk + ((d * static_cast<float>(a.sc)) * static_cast<float>(I) -
                   (dmin * static_cast<float>(a.m)) * static_cast<float>(sums[8 * b + j]));
    }
    // The input scale covers the whole block of 256 and is applied once, after the eight
    // sub-blocks are added.
    acc = acc + blk * scales[b];
  }
  return acc;
}

float dotQ6kQ8(const std::uint8_t* w, std::size_t off, std::size_t in_len, const std::int8_t* codes,
               const float* scales) {
  if (useAvx2()) return avx2::dotQ6kQ8(w, off, in_len, codes, scales);
  float acc = 0.0f;
  const std::size_t nb = in_len / 256;
  for (std::size_t b = 0; b < nb; ++b) {
    const std::uint8_t* p = w + off + b * 210;
    const std::uint8_t* ql = p;
    const std::uint8_t* qh = p + 128;
    const std::int8_t* sc = reinterpret_cast<const std::int8_t*>(p + 192);
    const float d = f16At(p, 208);
    const std::int8_t* cb = codes + 256 * b;
    // Integer sums of the 16 sub-blocks of 16 elements, element e in sub-block e / 16.
    std::int32_t I[16] = {};
    // The unpacking mirrors deqQ6_K and has to stay in step with it; the values go into integer
    // sums instead of being scaled one by one.
    for (int n = 0; n < 2; ++n) {
      const std::uint8_t* l4 = ql + 64 * n;
      const std::uint8_t* h2 = qh + 32 * n;
      for (int l = 0; l < 32; ++l) {
        const int q1 = ((l4[l] & 0xF) | (((h2[l] >> 0) & 3) << 4)) - 32;
        const int q2 = ((l4[l + 32] & 0xF) | (((h2[l] >> 2) & 3) << 4)) - 32;
        const int q3 = ((l4[l] >> 4) | (((h2[l] >> 4) & 3) << 4)) - 32;
        const int q4 = ((l4[l + 32] >> 4) | (((h2[l] >> 6) & 3) << 4)) - 32;
        const int e = 128 * n + l;
        // One pass feeds four sub-blocks. For n = 1 and l = 20, e is 148, and the four products go
        // to sub-blocks 9, 11, 13 and 15.
        I[e / 16] += q1 * cb[e];
        I[(e + 32) / 16] += q2 * cb[e + 32];
        I[(e + 64) / 16] += q3 * cb[e + 64];
        I[(e + 96) / 16] += q4 * cb[e + 96];
      }
    }
    float blk = 0.0f;
    for (int k = 0; k < 16; ++k) blk = blk + static_cast<float>(sc[k]) * static_cast<float>(I[k]);
    // The weight factor and the input scale are the same for the whole block, so their product is
    // applied once to the finished sum.
    acc = acc + blk * (d * scales[b]);
  }
  return acc;
}

// One weight row against several input rows. Each stride counts elements of its own array: tightly
// packed inputs of 512 values have strides of 512 codes, 2 scales and 16 sums. Results are written
// out_stride apart, so they can go straight into a column of a matrix.
void dotQ4kQ8Rows(const std::uint8_t* w, std::size_t off, std::size_t in_len, std::size_t rows,
                  const std::int8_t* codes, std::size_t code_stride, const float* scales, std::size_t scale_stride,
                  const std::int32_t* sums, std::size_t sum_stride, float* out, std::size_t out_stride) {
  if (useAvx2()) {
    avx2::dotQ4kQ8Rows(w, off, in_len, rows, codes, code_stride, scales, scale_stride, sums, sum_stride, out,
                       out_stride);
    return;
  }
  for (std::size_t t = 0; t < rows; ++t)
    out[t * out_stride] =
        dotQ4kQ8(w, off, in_len, codes + t * code_stride, scales + t * scale_stride, sums + t * sum_stride);
}

void dotQ6kQ8Rows(const std::uint8_t* w, std::size_t off, std::size_t in_len, std::size_t rows,
                  const std::int8_t* codes, std::size_t code_stride, const float* scales, std::size_t scale_stride,
                  float* out, std::size_t out_stride) {
  if (useAvx2()) {
    avx2::dotQ6kQ8Rows(w, off, in_len, rows, codes, code_stride, scales, scale_stride, out, out_stride);
    return;
  }
  // Each input row has its own codes and scales, while the weight row stays the same throughout.
  for (std::size_t t = 0; t < rows; ++t)
    out[t * out_stride] = dotQ6kQ8(w, off, in_len, codes + t * code_stride, scales + t * scale_stride);
}

float dotQ4_0Q8(const std::uint8_t* w, std::size_t off, std::size_t in_len, const std::int8_t* codes,
                const float* scales, const std::int32_t* sums) {
  if (useAvx2()) return avx2::dotQ4_0Q8(w, off, in_len, codes, scales, sums);
  float acc = 0.0f;
  const std::size_t nb = in_len / 32;
  for (std::size_t i = 0; i < nb; ++i) {
    // Weight blocks hold 32 values but input scales cover 256, so eight blocks in a row share
    // scales[i / 8], while sums has an entry for each block.
    const std::uint8_t* p = w + off + i * 18;
    const float d = f16At(p, 0);
    const std::uint8_t* qs = p + 2;
    const std::int8_t* c = codes + 32 * i;
    std::int32_t I = 0;
    for (int j = 0; j < 16; ++j) {
      I += static_cast<std::int32_t>(qs[j] & 0xF) * c[j];
      I += static_cast<std::int32_t>(qs[j] >> 4) * c[j + 16];
    }
    // Stored codes are 8 too high, so the sum of (q - 8) * c is I - 8 * sums[i]. With I = 900 and
    // a code sum of 100 it is 100. The correction is made in integers, before any rounding.
    acc = acc + (d * scales[i / 8]) * static_cast<float>(I - 8 * sums[i]);
  }
  return acc;
}

// Weight codes are signed already, so no sums are needed. w must point at the row itself, as there
// is no offset argument. This dot has no AVX2 branch, so the test switch makes no difference to
// it.
float dotQ8_0Q8(const std::uint8_t* w, std::size_t in_len, const std::int8_t* codes, const float* scales) {
  float acc = 0.0f;
  const std::size_t nb = in_len / 32;
  for (std::size_t i = 0; i < nb; ++i) {
    const std::uint8_t* p = w + i * 34;
    const float d = f16At(p, 0);
    const std::int32_t I = idot32(reinterpret_cast<const std::int8_t*>(p + 2), codes + 32 * i);
    acc = acc + (d * scales[i / 8]) * static_cast<float>(I);
  }
  return acc;
}

float dotQ5_1Q8(const std::uint8_t* row, const std::int8_t* codes, const float* scales, const std::int32_t* sums,
                std::size_t k) {
  if (useAvx2()) return avx2::dotQ5_1Q8(row, codes, scales, sums, k);
  float acc = 0.0f;
  const std::size_t nb = k / 32;
  for (std::size_t b = 0; b < nb; ++b) {
    const std::uint8_t* p = row + b * 24;
    const float d = f16At(p, 0);
    const float m = f16At(p, 2);
    const std::uint32_t qh = static_cast<std::uint32_t>(p[4]) | (static_cast<std::uint32_t>(p[5]) << 8) |
                             (static_cast<std::uint32_t>(p[6]) << 16) | (static_cast<std::uint32_t>(p[7]) << 24);
    const std::uint8_t* qs = p + 8;
    const std::int8_t* c = codes + 32 * b;
    std::int32_t I = 0;
    for (int j = 0; j < 16; ++j) {
      // The same 5-bit unpacking as in deqQ5_1, kept as integers; a change to one has to be made
      // in the other.
      const std::int32_t x0 = static_cast<std::int32_t>((qs[j] & 0x0Fu) | (((qh >> j) << 4) & 0x10u));
      const std::int32_t x1 = static_cast<std::int32_t>((qs[j] >> 4) | ((qh >> (j + 12)) & 0x10u));
      I += x0 * c[j] + x1 * c[j + 16];
    }
    // A weight is q * d + m, so the block's dot is d times the sum of q * c plus m times the sum
    // of c. One sum covers exactly one weight block, and one scale covers eight of them.
    acc = acc + (m * static_cast<float>(sums[b]) + d * static_cast<float>(I)) * scales[b / 8];
  }
  return acc;
}

void dotRows(const float* a, const float* b, std::size_t stride, std::size_t n, std::size_t rows, float* out) {
  if (useAvx2()) {
    avx2::dotRows(a, b, stride, n, rows, out);
    return;
  }
  // Rows of b lie stride floats apart, so a stride larger than n skips padding between them.
  for (std::size_t r = 0; r < rows; ++r) out[r] = dot(a, b + r * stride, n);
}

float dot(const float* a, const float* b, std::size_t n) {
  if (useAvx2()) return avx2::dot(a, b, n);
  // Four separate sums, each taking every fourth element, match a vector of four lanes. For n =
  // 10, elements 0..7 go to the lanes and 8 and 9 are added at the end.
  float l0 = 0.0f, l1 = 0.0f, l2 = 0.0f, l3 = 0.0f;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    l0 = std::fma(a[i], b[i], l0);
    l1 = std::fma(a[i + 1], b[i + 1], l1);
    l2 = std::fma(a[i + 2], b[i + 2], l2);
    l3 = std::fma(a[i + 3], b[i + 3], l3);
  }
  // The pairing of the lanes is part of the result: adding them one after another could round
  // differently.
  float s = (l0 + l1) + (l2 + l3);
  // The tail multiplies and adds as two steps where the lanes use std::fma, so moving elements
  // between the two can change the last bits.
  for (; i < n; ++i) {
    const float p = a[i] * b[i];
    s = s + p;
  }
  return s;
}

void dotOffRows(const float* x, std::size_t x_stride, std::size_t rows, const float* w, std::size_t n, float* out,
                std::size_t out_stride) {
  if (useAvx2()) {
    avx2::dotOffRows(x, x_stride, rows, w, n, out, out_stride);
    return;
  }
  // The vector form takes the rows together; here each goes through dotOff with an offset of 0,
  // because w already points at the weight row.
  for (std::size_t t = 0; t < rows; ++t) out[t * out_stride] = dotOff(x + t * x_stride, w, 0, n);
}

float dotOff(const float* x, const float* w, std::size_t w_off, std::size_t n) {
  const float* wp = w + w_off;
  if (useAvx2()) return avx2::dotOff(x, wp, n);
  // Sixteen running sums in four groups of four lanes. For n = 23, elements 0..15 go to the
  // groups, 16..19 to the folded lanes and the last three to the tail. dot() sums in a different
  // order, so the two may differ in the last bits and cannot stand in for each other.
  float g[4][4] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int j = 0; j < 4; ++j)
      for (int l = 0; l < 4; ++l) g[j][l] = std::fma(x[i + 4 * j + l], wp[i + 4 * j + l], g[j][l]);
  float c[4];
  // The groups are folded lane by lane first, and the lanes are joined further down. The remaining
  // fours are added in between, to the folded lanes.
  for (int l = 0; l < 4; ++l) c[l] = ((g[0][l] + g[1][l]) + g[2][l]) + g[3][l];
  for (; i + 4 <= n; i += 4)
    for (int l = 0; l < 4; ++l) c[l] = std::fma(x[i + l], wp[i + l], c[l]);
  float s = (c[0] + c[1]) + (c[2] + c[3]);
  for (; i < n; ++i) {
    const float p = x[i] * wp[i];
    s = s + p;
  }
  return s;
}

namespace {

// dotOff's portable sums with value i of the weight row given by w(i).
template <class W>
float dotOffWith(const float* x, const W& w, std::size_t n) {
  // Follows dotOff step for step, so a stored row gives the same result as decoding it and calling
  // dotOff. A change to the summation order has to be made in both. Values are decoded one at a
  // time as they are needed, so there is no row buffer.
  float g[4][4] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int j = 0; j < 4; ++j)
      for (int l = 0; l < 4; ++l) g[j][l] = std::fma(x[i + 4 * j + l], w(i + 4 * j + l), g[j][l]);
  float c[4];
  for (int l = 0; l < 4; ++l) c[l] = ((g[0][l] + g[1][l]) + g[2][l]) + g[3][l];
  for (; i + 4 <= n; i += 4)
    for (int l = 0; l < 4; ++l) c[l] = std::fma(x[i + l], w(i + l), c[l]);
  float s = (c[0] + c[1]) + (c[2] + c[3]);
  for (; i < n; ++i) {
    const float p = x[i] * w(i);
    s = s + p;
  }
  return s;
}

// Value i of a stored F16 or Q8_0 row, as dequantRow makes it.
struct F16Value {
  const std::uint8_t* p;
  float operator()(std::size_t i) const { return f16At(p, 2 * i); }
};
struct Q8_0Value {
  const std::uint8_t* p;
  float operator()(std::size_t i) const {
    // A block is 34 bytes for 32 values. Value 70 is in block 2, which starts at byte 68, and is
    // code 6 there, at b[8]. The factor is read again for each value, which keeps the accessor
    // free of state.
    const std::uint8_t* b = p + i / 32 * 34;
    return static_cast<float>(static_cast<std::int8_t>(b[2 + i % 32])) * f16At(b, 0);
  }
};

void panicStored(GgmlType t) { panicType("dotOffStored ", t); }

}  // namespace

// The two types the stored dots accept. Both functions below panic on any other, so callers with a
// type of unknown kind should ask here first.
bool dotOffStoredType(GgmlType t) { return t == GgmlType::F16 || t == GgmlType::Q8_0; }

// One input row against several weight rows that are left in their stored form, with one result
// per weight row.
void dotOffStored(const float* x, const std::uint8_t* w, GgmlType t, std::size_t n, std::size_t rows, float* out) {
  if (!dotOffStoredType(t)) panicStored(t);
  const bool q8 = t == GgmlType::Q8_0;
  if (useAvx2()) {
    if (q8) avx2::dotOffQ8_0(x, w, n, rows, out);
    else avx2::dotOffF16(x, w, n, rows, out);
    return;
  }
  // Weight rows follow each other without gaps: a Q8_0 row of 64 values is 2 * 34 = 68 bytes, so
  // row 3 starts at byte 204.
  const std::size_t rb = rowBytes(t, n);
  for (std::size_t r = 0; r < rows; ++r)
    out[r] = q8 ? dotOffWith(x, Q8_0Value{w + r * rb}, n) : dotOffWith(x, F16Value{w + r * rb}, n);
}

// The other way round from dotOffStored: several input rows meet a single weight row, so it is x
// that moves by a stride and the results are spread by out_stride.
void dotOffRowsStored(const float* x, std::size_t x_stride, std::size_t x_rows, const std::uint8_t* w, GgmlType t,
                      std::size_t n, float* out, std::size_t out_stride) {
  if (!dotOffStoredType(t)) panicStored(t);
  const bool q8 = t == GgmlType::Q8_0;
  if (useAvx2()) {
    if (q8) avx2::dotOffRowsQ8_0(x, x_stride, x_rows, w, n, out, out_stride);
    else avx2::dotOffRowsF16(x, x_stride, x_rows, w, n, out, out_stride);
    return;
  }
  for (std::size_t k = 0; k < x_rows; ++k)
    out[k * out_stride] = q8 ? dotOffWith(x + k * x_stride, Q8_0Value{w}, n) : dotOffWith(x + k * x_stride, F16Value{w}, n);
}

float dotBf16(const std::uint16_t* w, const float* x, std::size_t n) {
  if (useAvx2()) return avx2::dotBf16(w, x, n);
  // Eight lanes here, against four in dot(). For n = 19, elements 0..15 go to the lanes and the
  // last three are added one by one.
  float lane[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) lane[l] = std::fma(bf16ToF32(w[i + l]), x[i + l], lane[l]);
  // Neighbouring lanes are added in pairs, then the pairs, then the halves. This order is fixed
  // for the same reason as in dot().
  float s = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
  for (; i < n; ++i) {
    const float p = bf16ToF32(w[i]) * x[i];
    s = s + p;
  }
  return s;
}

void dotBf16Rows(const std::uint16_t* w, std::size_t stride, std::size_t rows, const float* x, std::size_t n,
                 float* out) {
  if (useAvx2()) return avx2::dotBf16Rows(w, stride, rows, x, n, out);
  // The stride counts 16-bit values, not bytes.
  for (std::size_t r = 0; r < rows; ++r) out[r] = dotBf16(w + r * stride, x, n);
}

// ---- lookup tables -------------------------------------------------------------

// Sign patterns: bit k set means element k of a group of eight is negative; bit 7
// makes the count of set bits even.
const std::uint8_t ksigns_iq2xs[128] = {
    0,   129, 130, 3,   132, 5,   6,   135, 136, 9,   10,  139, 12,  141, 142, 15,
    144, 17,  18,  147, 20,  149, 150, 23,  24,  153, 154, 27,  156, 29,  30,  159,
    160, 33,  34,  163, 36,  165, 166, 39,  40,  169, 170, 43,  172, 45,  46,  175,
    48,  177, 178, 51,  180, 53,  54,  183, 184, 57,  58,  187, 60,  189, 190, 63,
    192, 65,  66,  195, 68,  197, 198, 71,  72,  201, 202, 75,  204, 77,  78,  207,
    80,  209, 210, 83,  212, 85,  86,  215, 216, 89,  90,  219, 92,  221, 222, 95,
    96,  225, 226, 99,  228, 101, 102, 231, 232, 105, 106, 235, 108, 237, 238, 111,
    240, 113, 114, 243, 116, 245, 246, 119, 120, 249, 250, 123, 252, 125, 126, 255,
};

// Indexed by the 4-bit code of the IQ4 formats, in rising order. The steps are narrower around
// zero and widest at the two ends, where they are 23 and 24. Zero itself is not in the table, so a
// code stands for an exact zero just when the block's scale is zero.
const float kvalues_iq4nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};

// E2M1 values, doubled.
const float kvalues_mxfp4[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

// 512 grid points of eight magnitudes each (0x08, 0x19 or 0x2b), one per u64, byte 0 first.
const std::uint64_t iq2xs_grid[512] = {
    0x0808080808080808, 0x080808080808082b, 0x0808080808081919, 0x0808080808082b08,
    0x0808080808082b2b, 0x0808080808190819, 0x0808080808191908, 0x080808080819192b,
    0x0808080808192b19, 0x08080808082b0808, 0x08080808082b082b, 0x08080808082b1919,
    0x08080808082b2b08, 0x0808080819080819, 0x0808080819081908, 0x080808081908192b,
    0x0808080819082b19, 0x0808080819190808, 0x080808081919082b, 0x0808080819191919,
    0x0808080819192b08, 0x08080808192b0819, 0x08080808192b1908, 0x080808082b080808,
    0x080808082b08082b, 0x080808082b081919, 0x080808082b082b08, 0x080808082b190819,
    0x080808082b191908, 0x080808082b192b19, 0x080808082b2b0808, 0x0808081908080819,
    0x0808081908081908, 0x080808190808192b, 0x0808081908082b19, 0x0808081908190808,
    0x080808190819082b, 0x0808081908191919, 0x0808081908192b08, 0x0808081908192b2b,
    0x08080819082b0819, 0x08080819082b1908, 0x0808081919080808, 0x080808191908082b,
    0x0808081919081919, 0x0808081919082b08, 0x0808081919190819, 0x0808081919191908,
    0x08080819192b0808, 0x08080819192b2b08, 0x080808192b080819, 0x080808192b081908,
    0x080808192b190808, 0x0808082b08080808, 0x0808082b0808082b, 0x0808082b08081919,
    0x0808082b08082b08, 0x0808082b08190819, 0x0808082b08191908, 0x0808082b082b0808,
    0x0808082b19080819, 0x0808082b19081908, 0x0808082b19190808, 0x0808082b19191919,
    0x0808082b2b080808, 0x0808082b2b082b2b, 0x0808190808080819, 0x0808190808081908,
    0x080819080808192b, 0x0808190808082b19, 0x0808190808190808, 0x080819080819082b,
    0x0808190808191919, 0x0808190808192b08, 0x08081908082b0819, 0x08081908082b1908,
    0x0808190819080808, 0x080819081908082b, 0x0808190819081919, 0x0808190819082b08,
    0x0808190819190819, 0x0808190819191908, 0x080819081919192b, 0x08081908192b0808,
    0x080819082b080819, 0x080819082b081908, 0x080819082b190808, 0x0808191908080808,
    0x080819190808082b, 0x0808191908081919, 0x0808191908082b08, 0x0808191908190819,
    0x0808191908191908, 0x08081919082b0808, 0x0808191919080819, 0x0808191919081908,
    0x0808191919190808, 0x08081919192b0819, 0x080819192b080808, 0x0808192b08080819,
    0x0808192b08081908, 0x0808192b08190808, 0x0808192b082b192b, 0x0808192b19080808,
    0x0808192b1908082b, 0x0808192b2b081908, 0x08082b0808080808, 0x08082b080808082b,
    0x08082b0808081919, 0x08082b0808082b08, 0x08082b0808082b2b, 0x08082b0808190819,
    0x08082b0808191908, 0x08082b08082b0808, 0x08082b08082b1919, 0x08082b0819080819,
    0x08082b0819081908, 0x08082b0819190808, 0x08082b0819192b08, 0x08082b082b080808,
    0x08082b082b2b0808, 0x08082b082b2b2b2b, 0x08082b1908080819, 0x08082b1908081908,
    0x08082b1908190808, 0x08082b1919080808, 0x08082b192b080819, 0x08082b192b082b19,
    0x08082b2b08080808, 0x08082b2b082b0808, 0x08082b2b082b2b08, 0x08082b2b2b19192b,
    0x08082b2b2b2b0808, 0x0819080808080819, 0x0819080808081908, 0x081908080808192b,
    0x0819080808082b19, 0x0819080808190808, 0x081908080819082b, 0x0819080808191919,
    0x0819080808192b08, 0x08190808082b0819, 0x08190808082b1908, 0x0819080819080808,
    0x081908081908082b, 0x0819080819081919, 0x0819080819082b08, 0x0819080819190819,
    0x0819080819191908, 0x08190808192b0808, 0x08190808192b2b2b, 0x081908082b080819,
    0x081908082b081908, 0x081908082b190808, 0x0819081908080808, 0x081908190808082b,
    0x0819081908081919, 0x0819081908082b08, 0x0819081908190819, 0x0819081908191908,
    0x08190819082b0808, 0x0819081919080819, 0x0819081919081908, 0x0819081919190808,
    0x081908192b080808, 0x081908192b191908, 0x081908192b19192b, 0x0819082b08080819,
    0x0819082b08081908, 0x0819082b0808192b, 0x0819082b08190808, 0x0819082b19080808,
    0x0819082b192b0808, 0x0819190808080808, 0x081919080808082b, 0x0819190808081919,
    0x0819190808082b08, 0x0819190808190819, 0x0819190808191908, 0x08191908082b0808,
    0x0819190819080819, 0x0819190819081908, 0x0819190819082b19, 0x0819190819190808,
    0x08191908192b1908, 0x081919082b080808, 0x0819191908080819, 0x0819191908081908,
    0x0819191908190808, 0x0819191919080808, 0x0819192b08080808, 0x0819192b08191908,
    0x0819192b19082b19, 0x08192b0808080819, 0x08192b0808081908, 0x08192b0808190808,
    0x08192b080819082b, 0x08192b0819080808, 0x08192b0819191908, 0x08192b082b08192b,
    0x08192b1908080808, 0x08192b1908081919, 0x08192b19192b192b, 0x08192b2b19190819,
    0x08192b2b2b2b2b19, 0x082b080808080808, 0x082b08080808082b, 0x082b080808081919,
    0x082b080808082b08, 0x082b080808082b2b, 0x082b080808190819, 0x082b080808191908,
    0x082b0808082b0808, 0x082b080819080819, 0x082b080819081908, 0x082b080819190808,
    0x082b08082b080808, 0x082b08082b2b0808, 0x082b081908080819, 0x082b081908081908,
    0x082b081908190808, 0x082b081919080808, 0x082b081919082b08, 0x082b0819192b1919,
    0x082b082b08080808, 0x082b082b082b082b, 0x082b082b2b080808, 0x082b082b2b2b2b08,
    0x082b190808080819, 0x082b190808081908, 0x082b190808190808, 0x082b1908082b2b19,
    0x082b190819080808, 0x082b191908080808, 0x082b191919080819, 0x082b19191919082b,
    0x082b19192b192b19, 0x082b192b08080819, 0x082b192b08192b2b, 0x082b192b2b2b192b,
    0x082b2b0808080808, 0x082b2b0808082b08, 0x082b2b0808082b2b, 0x082b2b08082b0808,
    0x082b2b0819191919, 0x082b2b082b082b08, 0x082b2b082b2b082b, 0x082b2b19192b2b08,
    0x082b2b192b190808, 0x082b2b2b08082b08, 0x082b2b2b082b0808, 0x082b2b2b2b08082b,
    0x082b2b2b2b082b08, 0x082b2b2b2b082b2b, 0x1908080808080819, 0x1908080808081908,
    0x190808080808192b, 0x1908080808082b19, 0x1908080808190808, 0x190808080819082b,
    0x1908080808191919, 0x1908080808192b08, 0x19080808082b0819, 0x19080808082b1908,
    0x1908080819080808, 0x190808081908082b, 0x1908080819081919, 0x1908080819082b08,
    0x1908080819082b2b, 0x1908080819190819, 0x1908080819191908, 0x19080808192b0808,
    0x19080808192b1919, 0x190808082b080819, 0x190808082b081908, 0x190808082b190808,
    0x1908081908080808, 0x190808190808082b, 0x1908081908081919, 0x1908081908082b08,
    0x1908081908190819, 0x1908081908191908, 0x19080819082b0808, 0x1908081919080819,
    0x1908081919081908, 0x1908081919190808, 0x190808192b080808, 0x190808192b081919,
    0x190808192b2b082b, 0x1908082b08080819, 0x1908082b08081908, 0x1908082b08190808,
    0x1908082b0819082b, 0x1908082b082b2b19, 0x1908082b19080808, 0x1908190808080808,
    0x190819080808082b, 0x1908190808081919, 0x1908190808082b08, 0x1908190808190819,
    0x1908190808191908, 0x1908190808192b19, 0x19081908082b0808, 0x1908190819080819,
    0x1908190819081908, 0x1908190819190808, 0x190819082b080808, 0x190819082b191908,
    0x1908191908080819, 0x1908191908081908, 0x1908191908190808, 0x19081919082b1908,
    0x1908191919080808, 0x190819192b192b2b, 0x1908192b08080808, 0x1908192b08082b2b,
    0x1908192b19081908, 0x1908192b19190808, 0x19082b0808080819, 0x19082b0808081908,
    0x19082b0808190808, 0x19082b0819080808, 0x19082b0819081919, 0x19082b0819191908,
    0x19082b08192b082b, 0x19082b1908080808, 0x19082b1908190819, 0x19082b1919081908,
    0x19082b1919190808, 0x19082b19192b2b19, 0x19082b2b08081908, 0x1919080808080808,
    0x191908080808082b, 0x1919080808081919, 0x1919080808082b08, 0x1919080808190819,
    0x1919080808191908, 0x19190808082b0808, 0x19190808082b2b08, 0x1919080819080819,
    0x1919080819081908, 0x1919080819190808, 0x191908082b080808, 0x1919081908080819,
    0x1919081908081908, 0x1919081908190808, 0x1919081908191919, 0x1919081919080808,
    0x191908191908082b, 0x1919082b08080808, 0x1919082b19081908, 0x1919082b2b2b2b2b,
    0x1919190808080819, 0x1919190808081908, 0x1919190808190808, 0x19191908082b0819,
    0x1919190819080808, 0x19191908192b0808, 0x191919082b080819, 0x191919082b2b0819,
    0x1919191908080808, 0x1919191908082b08, 0x191919192b080808, 0x191919192b082b08,
    0x1919192b082b0819, 0x1919192b192b2b08, 0x1919192b2b2b0819, 0x19192b0808080808,
    0x19192b0808191908, 0x19192b0819080819, 0x19192b0819190808, 0x19192b082b192b19,
    0x19192b1908192b2b, 0x19192b1919080808, 0x19192b191908082b, 0x19192b2b2b081919,
    0x192b080808080819, 0x192b080808081908, 0x192b080808190808, 0x192b080819080808,
    0x192b080819191908, 0x192b0808192b082b, 0x192b08082b08192b, 0x192b08082b2b2b19,
    0x192b081908080808, 0x192b082b082b1908, 0x192b082b19082b2b, 0x192b082b2b19082b,
    0x192b190808080808, 0x192b19080819192b, 0x192b191908190808, 0x192b191919080808,
    0x192b191919081919, 0x192b19192b2b1908, 0x192b2b0808080819, 0x192b2b08192b2b2b,
    0x192b2b19082b1919, 0x192b2b2b0808192b, 0x192b2b2b19191908, 0x192b2b2b192b082b,
    0x2b08080808080808, 0x2b0808080808082b, 0x2b08080808081919, 0x2b08080808082b08,
    0x2b08080808190819, 0x2b08080808191908, 0x2b080808082b0808, 0x2b080808082b2b2b,
    0x2b08080819080819, 0x2b08080819081908, 0x2b08080819190808, 0x2b0808082b080808,
    0x2b0808082b08082b, 0x2b0808082b2b2b08, 0x2b0808082b2b2b2b, 0x2b08081908080819,
    0x2b08081908081908, 0x2b0808190808192b, 0x2b08081908190808, 0x2b08081919080808,
    0x2b08081919190819, 0x2b08081919192b19, 0x2b08082b08080808, 0x2b08082b082b0808,
    0x2b08082b2b080808, 0x2b08082b2b08082b, 0x2b08082b2b2b0808, 0x2b08082b2b2b2b08,
    0x2b08190808080819, 0x2b08190808081908, 0x2b08190808190808, 0x2b0819080819082b,
    0x2b08190808191919, 0x2b08190819080808, 0x2b081908192b0808, 0x2b0819082b082b19,
    0x2b08191908080808, 0x2b08191919081908, 0x2b0819192b2b1919, 0x2b08192b08192b08,
    0x2b08192b192b2b2b, 0x2b082b0808080808, 0x2b082b0808082b08, 0x2b082b08082b1919,
    0x2b082b0819192b2b, 0x2b082b082b080808, 0x2b082b082b08082b, 0x2b082b082b2b2b08,
    0x2b082b190808192b, 0x2b082b2b082b082b, 0x2b082b2b2b080808, 0x2b082b2b2b082b08,
    0x2b082b2b2b19192b, 0x2b082b2b2b2b2b08, 0x2b19080808080819, 0x2b19080808081908,
    0x2b19080808190808, 0x2b19080819080808, 0x2b1908081919192b, 0x2b1908082b081908,
    0x2b19081908080808, 0x2b190819082b082b, 0x2b190819192b1908, 0x2b19082b1919192b,
    0x2b19082b2b082b19, 0x2b19190808080808, 0x2b19190808081919, 0x2b19190819081908,
    0x2b19190819190808, 0x2b19190819192b08, 0x2b191919082b2b19, 0x2b1919192b190808,
    0x2b1919192b19082b, 0x2b19192b19080819, 0x2b192b0819190819, 0x2b192b082b2b192b,
    0x2b192b1919082b19, 0x2b192b2b08191919, 0x2b192b2b192b0808, 0x2b2b080808080808,
    0x2b2b08080808082b, 0x2b2b080808082b08, 0x2b2b080808082b2b, 0x2b2b0808082b0808,
    0x2b2b0808082b2b2b, 0x2b2b08082b2b0808, 0x2b2b081919190819, 0x2b2b081919192b19,
    0x2b2b08192b2b192b, 0x2b2b082b08080808, 0x2b2b082b0808082b, 0x2b2b082b08082b08,
    0x2b2b082b082b2b2b, 0x2b2b082b2b080808, 0x2b2b082b2b2b0808, 0x2b2b190819080808,
    0x2b2b19082b191919, 0x2b2b192b192b1919, 0x2b2b192b2b192b08, 0x2b2b2b0808082b2b,
    0x2b2b2b08082b0808, 0x2b2b2b08082b082b, 0x2b2b2b08082b2b08, 0x2b2b2b082b2b0808,
    0x2b2b2b082b2b2b08, 0x2b2b2b1908081908, 0x2b2b2b192b081908, 0x2b2b2b192b08192b,
    0x2b2b2b2b082b2b08, 0x2b2b2b2b082b2b2b, 0x2b2b2b2b2b190819, 0x2b2b2b2b2b2b2b2b,
};

// 256 grid points of four magnitudes each (4, 12, ..., 52, 62), one per u32, byte 0 first.
const std::uint32_t iq3xxs_grid[256] = {
    0x04040404, 0x04040414, 0x04040424, 0x04040c0c, 0x04040c1c, 0x04040c3e, 0x04041404, 0x04041414,
    0x04041c0c, 0x04042414, 0x04043e1c, 0x04043e2c, 0x040c040c, 0x040c041c, 0x040c0c04, 0x040c0c14,
    0x040c140c, 0x040c142c, 0x040c1c04, 0x040c1c14, 0x040c240c, 0x040c2c24, 0x040c3e04, 0x04140404,
    0x04140414, 0x04140424, 0x04140c0c, 0x04141404, 0x04141414, 0x04141c0c, 0x04141c1c, 0x04141c3e,
    0x04142c0c, 0x04142c3e, 0x04143e2c, 0x041c040c, 0x041c043e, 0x041c0c04, 0x041c0c14, 0x041c142c,
    0x041c3e04, 0x04240c1c, 0x04241c3e, 0x04242424, 0x04242c3e, 0x04243e1c, 0x04243e2c, 0x042c040c,
    0x042c043e, 0x042c1c14, 0x042c2c14, 0x04341c2c, 0x04343424, 0x043e0c04, 0x043e0c24, 0x043e0c34,
    0x043e241c, 0x043e340c, 0x0c04040c, 0x0c04041c, 0x0c040c04, 0x0c040c14, 0x0c04140c, 0x0c04141c,
    0x0c041c04, 0x0c041c14, 0x0c041c24, 0x0c04243e, 0x0c042c04, 0x0c0c0404, 0x0c0c0414, 0x0c0c0c0c,
    0x0c0c1404, 0x0c0c1414, 0x0c14040c, 0x0c14041c, 0x0c140c04, 0x0c140c14, 0x0c14140c, 0x0c141c04,
    0x0c143e14, 0x0c1c0404, 0x0c1c0414, 0x0c1c1404, 0x0c1c1c0c, 0x0c1c2434, 0x0c1c3434, 0x0c24040c,
    0x0c24042c, 0x0c242c04, 0x0c2c1404, 0x0c2c1424, 0x0c2c2434, 0x0c2c3e0c, 0x0c34042c, 0x0c3e1414,
    0x0c3e2404, 0x14040404, 0x14040414, 0x14040c0c, 0x14040c1c, 0x14041404, 0x14041414, 0x14041434,
    0x14041c0c, 0x14042414, 0x140c040c, 0x140c041c, 0x140c042c, 0x140c0c04, 0x140c0c14, 0x140c140c,
    0x140c1c04, 0x140c341c, 0x140c343e, 0x140c3e04, 0x14140404, 0x14140414, 0x14140c0c, 0x14140c3e,
    0x14141404, 0x14141414, 0x14141c3e, 0x14142404, 0x14142c2c, 0x141c040c, 0x141c0c04, 0x141c0c24,
    0x141c3e04, 0x141c3e24, 0x14241c2c, 0x14242c1c, 0x142c041c, 0x142c143e, 0x142c240c, 0x142c3e24,
    0x143e040c, 0x143e041c, 0x143e0c34, 0x143e242c, 0x1c04040c, 0x1c040c04, 0x1c040c14, 0x1c04140c,
    0x1c04141c, 0x1c042c04, 0x1c04342c, 0x1c043e14, 0x1c0c0404, 0x1c0c0414, 0x1c0c1404, 0x1c0c1c0c,
    0x1c0c2424, 0x1c0c2434, 0x1c14040c, 0x1c14041c, 0x1c140c04, 0x1c14142c, 0x1c142c14, 0x1c143e14,
    0x1c1c0c0c, 0x1c1c1c1c, 0x1c241c04, 0x1c24243e, 0x1c243e14, 0x1c2c0404, 0x1c2c0434, 0x1c2c1414,
    0x1c2c2c2c, 0x1c340c24, 0x1c341c34, 0x1c34341c, 0x1c3e1c1c, 0x1c3e3404, 0x24040424, 0x24040c3e,
    0x24041c2c, 0x24041c3e, 0x24042c1c, 0x24042c3e, 0x240c3e24, 0x24141404, 0x24141c3e, 0x24142404,
    0x24143404, 0x24143434, 0x241c043e, 0x241c242c, 0x24240424, 0x24242c0c, 0x24243424, 0x242c142c,
    0x242c241c, 0x242c3e04, 0x243e042c, 0x243e0c04, 0x243e0c14, 0x243e1c04, 0x2c040c14, 0x2c04240c,
    0x2c043e04, 0x2c0c0404, 0x2c0c0434, 0x2c0c1434, 0x2c0c2c2c, 0x2c140c24, 0x2c141c14, 0x2c143e14,
    0x2c1c0414, 0x2c1c2c1c, 0x2c240c04, 0x2c24141c, 0x2c24143e, 0x2c243e14, 0x2c2c0414, 0x2c2c1c0c,
    0x2c342c04, 0x2c3e1424, 0x2c3e2414, 0x34041424, 0x34042424, 0x34042434, 0x34043424, 0x340c140c,
    0x340c340c, 0x34140c3e, 0x34143424, 0x341c1c04, 0x341c1c34, 0x34242424, 0x342c042c, 0x342c2c14,
    0x34341c1c, 0x343e041c, 0x343e140c, 0x3e04041c, 0x3e04042c, 0x3e04043e, 0x3e040c04, 0x3e041c14,
    0x3e042c14, 0x3e0c1434, 0x3e0c2404, 0x3e140c14, 0x3e14242c, 0x3e142c14, 0x3e1c0404, 0x3e1c0c2c,
    0x3e1c1c1c, 0x3e1c3404, 0x3e24140c, 0x3e24240c, 0x3e2c0404, 0x3e2c0414, 0x3e2c1424, 0x3e341c04,
};

}  // namespace engine::quant
