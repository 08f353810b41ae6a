/*
 * Encodes float rows into GGUF tensor formats, from plain floats to block formats with scaled
 * integer codes. quantizeRowsAppend checks the row length with quantFits, then hands each block of
 * 32 or 256 values to its encoder, which appends a fixed number of bytes. The 256-value formats
 * choose codes against scales already rounded to their stored form, so the error of storing a
 * scale doesn't add to that of the codes.
 */
#include "support/ref_quant.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/quant.h"

namespace testsupport {

using gguf::GgmlType;

namespace {

void putF16(std::vector<std::uint8_t>& out, float v) {
  std::uint16_t h = engine::quant::f32ToF16(v);
  out.push_back(static_cast<std::uint8_t>(h & 0xFF));
  out.push_back(static_cast<std::uint8_t>(h >> 8));
}

// Gives the value a reader gets back after 16-bit storage.
float roundF16(float v) { return engine::quant::f16ToF32(engine::quant::f32ToF16(v)); }

// Room for `need` bytes, growing geometrically so rows appended in chunks stay linear.
void growFor(std::vector<std::uint8_t>& out, std::size_t need) {
  if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
int nearest(float v) { return static_cast<int>(std::lround(v)); }

void q8_0(const float* x, std::vector<std::uint8_t>& out) {
  float amax = 0;
  for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[i]));
  const float d = amax / 127.0f;
  const float id = d > 0 ? 1.0f / d : 0.0f;
  putF16(out, d);
  for (int i = 0; i < 32; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(
      std::clamp(nearest(x[i] * id), -127, 127))));
}

// Writes 18 bytes. The value of largest magnitude, sign included, maps to code 0, which stands for
// -8 steps. With a peak of -4 the step is 0.5, so -4 gives 0, 1.0 gives 10, and +4 would give 16
// and is cut to 15.
void q4_0(const float* x, std::vector<std::uint8_t>& out) {
  float amax = 0, mx = 0;
  for (int i = 0; i < 32; ++i)
    if (std::fabs(x[i]) > amax) {
      amax = std::fabs(x[i]);
      mx = x[i];
    }
  const float d = mx / -8.0f;
  const float id = d != 0 ? 1.0f / d : 0.0f;
  putF16(out, d);
  for (int i = 0; i < 16; ++i) {
    // Adding 8.5 shifts the codes by 8 and makes the truncating cast round to nearest. Value i
    // takes the low nibble and value i + 16 the high one.
    int a = std::min(15, static_cast<int>(x[i] * id + 8.5f));
    int b = std::min(15, static_cast<int>(x[i + 16] * id + 8.5f));
    out.push_back(static_cast<std::uint8_t>(std::max(a, 0) | (std::max(b, 0) << 4)));
  }
}

// Per-32 scales and mins of a 256 block, 6-bit each, with super-block d and dmin.
struct KScales {
  float d = 0, dmin = 0;
  std::uint8_t sc[8]{}, m[8]{};
};

KScales kScales(const float* x, int levels) {
  float scale[8], mins[8];
  for (int j = 0; j < 8; ++j) {
    // Starting both at 0 keeps zero inside the range, so the stored min, -lo, is never negative. A
    // sub-block from -1 to 2 with 15 levels gets scale 0.2 and min 1.
    float lo = 0, hi = 0;
    for (int i = 0; i < 32; ++i) {
      lo = std::min(lo, x[32 * j + i]);
      hi = std::max(hi, x[32 * j + i]);
    }
    scale[j] = (hi - lo) / static_cast<float>(levels);
    mins[j] = -lo;
  }
  KScales k;
  float ms = *std::max_element(scale, scale + 8), mm = *std::max_element(mins, mins + 8);
  // The largest scale and min map to about 63, the six-bit limit. Rounding to f16 comes first, so
  // that the multipliers below are chosen for the stored factors.
  k.d = roundF16(ms / 63.0f);
  k.dmin = roundF16(mm / 63.0f);
  for (int j = 0; j < 8; ++j) {
    // Round the scale up so every value stays inside the code range.
    k.sc[j] = k.d > 0 ? static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::ceil(scale[j] / k.d)), 0, 63)) : 0;
    k.m[j] = k.dmin > 0 ? static_cast<std::uint8_t>(std::clamp(nearest(mins[j] / k.dmin), 0, 63)) : 0;
  }
  return k;
}

// Packs sixteen 6-bit numbers into 12 bytes. Scales 0-3 and mins 0-3 fill the low six bits of
// bytes 0-7; scales and mins 4-7 put their low nibbles in bytes 8-11 and their top two bits in the
// spare bits. Scale 5 at 45 puts 13 in byte 9 and 2 in the top of byte 1. The first four must go
// first, because they assign while the rest OR.
void packScales(const KScales& k, std::uint8_t* s) {
  std::memset(s, 0, 12);
  for (int j = 0; j < 8; ++j) {
    const std::uint8_t ls = k.sc[j], lm = k.m[j];
    if (j < 4) {
      s[j] = ls;
      s[j + 4] = lm;
    } else {
      s[j + 4] = static_cast<std::uint8_t>((ls & 0xF) | ((lm & 0xF) << 4));
      s[j - 4] |= static_cast<std::uint8_t>((ls >> 4) << 6);
      s[j] |= static_cast<std::uint8_t>((lm >> 4) << 6);
    }
  }
}

// Inverts value = step * code - min. With step 0.2 and min 1, 0.6 gives 1.6 / 0.2 = 8. A zero step
// gives code 0, which avoids the division.
int kCode(const KScales& k, int j, float v, int levels) {
  const float step = k.d * static_cast<float>(k.sc[j]);
  if (step <= 0) return 0;
  return std::clamp(nearest((v + k.dmin * static_cast<float>(k.m[j])) / step), 0, levels);
}

// Writes 144 bytes: two f16 factors, 12 bytes of scales and 128 of nibbles.
void q4_k(const float* x, std::vector<std::uint8_t>& out) {
  KScales k = kScales(x, 15);
  putF16(out, k.d);
  putF16(out, k.dmin);
  std::uint8_t s[12];
  packScales(k, s);
  out.insert(out.end(), s, s + 12);
  for (int c = 0; c < 4; ++c) {  // 64 values per chunk: sub-blocks 2c (low) and 2c+1 (high)
    for (int l = 0; l < 32; ++l) {
      int lo = kCode(k, 2 * c, x[64 * c + l], 15), hi = kCode(k, 2 * c + 1, x[64 * c + 32 + l], 15);
      out.push_back(static_cast<std::uint8_t>(lo | (hi << 4)));
    }
  }
}

// Writes 176 bytes. The low four bits of each code go to qs and the fifth to qh, where chunk c
// owns bits 2c and 2c + 1 of each byte. Code 21 leaves nibble 5 and a set bit. qh goes out before
// qs.
void q5_k(const float* x, std::vector<std::uint8_t>& out) {
  KScales k = kScales(x, 31);
  putF16(out, k.d);
  putF16(out, k.dmin);
  std::uint8_t s[12];
  packScales(k, s);
  out.insert(out.end(), s, s + 12);
  std::uint8_t qh[32]{}, qs[128]{};
  for (int c = 0; c < 4; ++c) {
    for (int l = 0; l < 32; ++l) {
      int lo = kCode(k, 2 * c, x[64 * c + l], 31), hi = kCode(k, 2 * c + 1, x[64 * c + 32 + l], 31);
      qs[32 * c + l] = static_cast<std::uint8_t>((lo & 15) | ((hi & 15) << 4));
      if (lo & 16) qh[l] |= static_cast<std::uint8_t>(1u << (2 * c));
      if (hi & 16) qh[l] |= static_cast<std::uint8_t>(1u << (2 * c + 1));
    }
  }
  out.insert(out.end(), qh, qh + 32);
  out.insert(out.end(), qs, qs + 128);
}

// Writes 210 bytes for 16 sub-blocks of 16 values. There are no mins: codes are centred on 32, so
// the range is symmetric around zero.
void q6_k(const float* x, std::vector<std::uint8_t>& out) {
  float sub[16];
  float amax_s = 0;
  for (int j = 0; j < 16; ++j) {
    float a = 0;
    for (int i = 0; i < 16; ++i) a = std::max(a, std::fabs(x[16 * j + i]));
    sub[j] = a / 31.0f;
    amax_s = std::max(amax_s, sub[j]);
  }
  const float d = roundF16(amax_s / 127.0f);
  // Multipliers are rounded up so that a sub-block's peak stays within 31 steps, as far as the
  // limit of 127 allows.
  std::int8_t sc[16];
  for (int j = 0; j < 16; ++j)
    sc[j] = d > 0 ? static_cast<std::int8_t>(std::clamp(static_cast<int>(std::ceil(sub[j] / d)), 0, 127)) : 0;
  int q[256];
  for (int i = 0; i < 256; ++i) {
    const float step = d * static_cast<float>(sc[i / 16]);
    // With step 0.5, -3 gives -6 + 32 = 26. A zero step gives 32, the code for zero.
    q[i] = step > 0 ? std::clamp(nearest(x[i] / step) + 32, 0, 63) : 32;
  }
  std::uint8_t ql[128]{}, qh[64]{};
  // Each half of 128 values is split into four runs of 32. One ql byte joins the low nibbles of
  // two runs, and one qh byte the top two bits of all four. Code 26 splits into 10 and 1.
  for (int n = 0; n < 2; ++n) {
    const int* qq = q + 128 * n;
    std::uint8_t* l_ = ql + 64 * n;
    std::uint8_t* h_ = qh + 32 * n;
    for (int l = 0; l < 32; ++l) {
      const int q1 = qq[l], q2 = qq[l + 32], q3 = qq[l + 64], q4 = qq[l + 96];
      l_[l] = static_cast<std::uint8_t>((q1 & 15) | ((q3 & 15) << 4));
      l_[l + 32] = static_cast<std::uint8_t>((q2 & 15) | ((q4 & 15) << 4));
      h_[l] = static_cast<std::uint8_t>((q1 >> 4) | ((q2 >> 4) << 2) | ((q3 >> 4) << 4) | ((q4 >> 4) << 6));
    }
  }
  // Here the scales and the step follow the codes, unlike in the other block formats.
  out.insert(out.end(), ql, ql + 128);
  out.insert(out.end(), qh, qh + 64);
  for (int j = 0; j < 16; ++j) out.push_back(static_cast<std::uint8_t>(sc[j]));
  putF16(out, d);
}

}  // namespace

bool quantFits(GgmlType t, std::uint64_t cols) {
  switch (t) {
    case GgmlType::F32:
    case GgmlType::F16:
    case GgmlType::BF16: return cols > 0;
    case GgmlType::Q8_0:
    case GgmlType::Q4_0: return cols > 0 && cols % 32 == 0;
    case GgmlType::Q4_K:
    case GgmlType::Q5_K:
    case GgmlType::Q6_K: return cols > 0 && cols % 256 == 0;
    default: return false;
  }
}

std::vector<std::uint8_t> quantizeRows(GgmlType t, std::span<const float> values, std::uint64_t cols) {
  std::vector<std::uint8_t> out;
  quantizeRowsAppend(t, values, cols, out);
  return out;
}

// An unsupported type or row length aborts before `out` is touched. values must hold whole rows,
// since the block loops read 32 or 256 floats at a time. Bytes already in `out` stay in front.
void quantizeRowsAppend(GgmlType t, std::span<const float> values, std::uint64_t cols, std::vector<std::uint8_t>& out) {
  if (!quantFits(t, cols)) std::abort();
  const std::size_t n = values.size();
  const std::size_t at = out.size();
  switch (t) {
    case GgmlType::F32:
      out.resize(at + 4 * n);
      if (n) std::memcpy(out.data() + at, values.data(), 4 * n);
      break;
    case GgmlType::F16:
      out.resize(at + 2 * n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t h = engine::quant::f32ToF16(values[i]);
        out[at + 2 * i] = static_cast<std::uint8_t>(h & 0xFF);
        out[at + 2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
      }
      break;
    case GgmlType::BF16:
      growFor(out, at + 2 * n);
      for (float v : values) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        // The upper 16 bits are kept, and the added low bit sends ties to the even neighbour:
        // 0x3F808000 becomes 0x3F80 and 0x3F818000 becomes 0x3F82.
        u += 0x7FFF + ((u >> 16) & 1);  // round to nearest even (finite values)
        out.push_back(static_cast<std::uint8_t>((u >> 16) & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 24));
      }
      break;
    case GgmlType::Q8_0:
      growFor(out, at + n / 32 * 34);
      for (std::size_t i = 0; i < n; i += 32) q8_0(values.data() + i, out);
      break;
    case GgmlType::Q4_0:
      growFor(out, at + n / 32 * 18);
      for (std::size_t i = 0; i < n; i += 32) q4_0(values.data() + i, out);
      break;
    case GgmlType::Q4_K:
      growFor(out, at + n / 256 * 144);
      for (std::size_t i = 0; i < n; i += 256) q4_k(values.data() + i, out);
      break;
    case GgmlType::Q5_K:
      growFor(out, at + n / 256 * 176);
      for (std::size_t i = 0; i < n; i += 256) q5_k(values.data() + i, out);
      break;
    case GgmlType::Q6_K:
      growFor(out, at + n / 256 * 210);
      for (std::size_t i = 0; i < n; i += 256) q6_k(values.data() + i, out);
      break;
    default: std::abort();
  }
}

}  // namespace testsupport
