// Tier-1 (AVX2) forms of the K-quant GEMV kernels (raw Q4_K / Q5_K / Q6_K rows and the
// four-row interleaved groups) and of the Q8_0 row kernel. Only the integer dot product
// of each sub-block is vectorised: the K-quant weight values (at most 31 for Q4_K / Q5_K,
// 63 for Q6_K) times int8 codes go through the unsigned-by-signed 16-bit multiply-add,
// whose pair sums stay below 2 * 63 * 128 = 16128 in magnitude, and the two such sums
// added in 16 bits below 32256, so nothing saturates even for a code of -128; Q8_0 codes
// are widened to 16 bits first. The rest is widened to 32 bits and summed exactly. Every
// float step is the portable kernel's (native/gemv_scalar.cpp) operation on the same
// operands in the same order, either in scalar code or in vector lanes that each hold
// one independent weight row, so both give the same bits.
// Everything here has internal linkage except the table, so no code built with these
// flags can be picked by the linker for a portable caller.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gemv_internal.h"

namespace {

uint16_t u16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// binary16 to f32 by F16C: exact for every pattern, as orv_half_to_float.
float halfAt(const uint8_t* p) { return _cvtsh_ss(u16At(p)); }

__m128i load32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// Lane s of the result: the sum of the eight 32-bit lanes of p[s].
__m256i laneSums8(const __m256i p[8]) {
  const __m256i a = _mm256_hadd_epi32(p[0], p[1]), b = _mm256_hadd_epi32(p[2], p[3]);
  const __m256i c = _mm256_hadd_epi32(p[4], p[5]), d = _mm256_hadd_epi32(p[6], p[7]);
  const __m256i ab = _mm256_hadd_epi32(a, b), cd = _mm256_hadd_epi32(c, d);
  return _mm256_add_epi32(_mm256_permute2x128_si256(ab, cd, 0x20), _mm256_permute2x128_si256(ab, cd, 0x31));
}

// orv_unpack_k4_scales, inlined: bytes 0..7 the eight 6-bit scales, 8..15 the minimums.
void unpackScales(const uint8_t* q, uint8_t sm[16]) {
  for (int j = 0; j < 4; ++j) {
    sm[j] = q[j] & 63;
    sm[8 + j] = q[j + 4] & 63;
    sm[4 + j] = static_cast<uint8_t>((q[j + 8] & 0xF) | ((q[j] >> 6) << 4));
    sm[12 + j] = static_cast<uint8_t>((q[j + 8] >> 4) | ((q[j + 4] >> 6) << 4));
  }
}

// 0x10 in each byte of qh whose bit `bit` is set.
__m256i fifthBits(__m256i qh, int bit) {
  const __m256i m = _mm256_set1_epi8(static_cast<char>(1u << bit));
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(qh, m), m), _mm256_set1_epi8(0x10));
}

// ---- raw Q4_K / Q5_K rows --------------------------------------------------------------

// The eight sub-block terms of one block of one row, as the portable kernel forms them:
// (d * scale) * isum - (dmin * min) * asum.
template <bool Five>
void q45Terms(const uint8_t* blk, const int8_t* a, const int32_t* asum, float term[8]) {
  const __m256i m4 = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
  const uint8_t* qs = blk + (Five ? 48 : 16);
  __m256i qh = _mm256_setzero_si256();
  if constexpr (Five) qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 16));
  __m256i p[8];
  for (int j = 0; j < 4; ++j) {
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * j));
    __m256i lo = _mm256_and_si256(q, m4), hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), m4);
    if constexpr (Five) {
      lo = _mm256_or_si256(lo, fifthBits(qh, 2 * j));
      hi = _mm256_or_si256(hi, fifthBits(qh, 2 * j + 1));
    }
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 64 * j));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 64 * j + 32));
    p[2 * j] = _mm256_madd_epi16(_mm256_maddubs_epi16(lo, a0), ones);
    p[2 * j + 1] = _mm256_madd_epi16(_mm256_maddubs_epi16(hi, a1), ones);
  }
  const __m256 isum = _mm256_cvtepi32_ps(laneSums8(p));
  uint8_t sm[16];
  unpackScales(blk + 4, sm);
  const __m128i smv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sm));
  const __m256 sc = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(smv));
  const __m256 mn = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(smv, 8)));
  const __m256 as = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(asum)));
  const __m256 d = _mm256_set1_ps(halfAt(blk)), dmin = _mm256_set1_ps(halfAt(blk + 2));
  const __m256 t = _mm256_sub_ps(_mm256_mul_ps(_mm256_mul_ps(d, sc), isum), _mm256_mul_ps(_mm256_mul_ps(dmin, mn), as));
  _mm256_storeu_ps(term, t);
}

// Rows [n, n + R) together: their float chains are independent and overlap.
template <bool Five, int R>
void q45Rows(const uint8_t* w, const int8_t* act, const float* as, const int32_t* asum, float* out, int nb, int n) {
  constexpr int bytes = Five ? 176 : 144;
  float acc[R];
  for (int r = 0; r < R; ++r) acc[r] = 0.0f;
  for (int b = 0; b < nb; ++b) {
    float term[R][8];
    for (int r = 0; r < R; ++r)
      q45Terms<Five>(w + (size_t(n + r) * nb + b) * bytes, act + 256 * b, asum + 8 * b, term[r]);
    float bs[R];
    for (int r = 0; r < R; ++r) bs[r] = 0.0f;
    for (int s = 0; s < 8; ++s)
      for (int r = 0; r < R; ++r) bs[r] = bs[r] + term[r][s];
    for (int r = 0; r < R; ++r) acc[r] = acc[r] + bs[r] * as[b];
  }
  for (int r = 0; r < R; ++r) out[n + r] = acc[r];
}

template <bool Five>
void q45(const uint8_t* w, const int8_t* act, const float* as, const int32_t* asum, float* out, int K, int nStart,
         int nEnd) {
  const int nb = K / 256;
  int n = nStart;
  for (; n + 4 <= nEnd; n += 4) q45Rows<Five, 4>(w, act, as, asum, out, nb, n);
  for (; n < nEnd; ++n) q45Rows<Five, 1>(w, act, as, asum, out, nb, n);
}

void q4k(const uint8_t* w, const int8_t* act, const float* as, const int32_t* asum, float* out, int K, int nStart,
         int nEnd) {
  q45<false>(w, act, as, asum, out, K, nStart, nEnd);
}

void q5k(const uint8_t* w, const int8_t* act, const float* as, const int32_t* asum, float* out, int K, int nStart,
         int nEnd) {
  q45<true>(w, act, as, asum, out, K, nStart, nEnd);
}

// ---- raw Q6_K rows -----------------------------------------------------------------------

// The sixteen sub-block products float(scale) * float(isum - 32 * xsum) of one block.
void q6Products(const uint8_t* blk, const int8_t* a, const int32_t* xs, float prod[16]) {
  const __m256i m4 = _mm256_set1_epi8(0x0F), m30 = _mm256_set1_epi8(0x30), ones = _mm256_set1_epi16(1);
  __m256i p[8];  // p[4h + k]: lane 0 partials of sub-block 8h + 2k, lane 1 of 8h + 2k + 1
  for (int h = 0; h < 2; ++h) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 64 * h));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 64 * h + 32));
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 128 + 32 * h));
    __m256i v[4];
    v[0] = _mm256_or_si256(_mm256_and_si256(x, m4), _mm256_and_si256(_mm256_slli_epi16(q, 4), m30));
    v[1] = _mm256_or_si256(_mm256_and_si256(y, m4), _mm256_and_si256(_mm256_slli_epi16(q, 2), m30));
    v[2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(x, 4), m4), _mm256_and_si256(q, m30));
    v[3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(y, 4), m4),
                           _mm256_and_si256(_mm256_srli_epi16(q, 2), m30));
    for (int k = 0; k < 4; ++k) {
      const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 128 * h + 32 * k));
      p[4 * h + k] = _mm256_madd_epi16(_mm256_maddubs_epi16(v[k], av), ones);
    }
  }
  // Lane 0 of each half: sub-blocks 0, 2, 4, 6 (+8h); lane 1: 1, 3, 5, 7 (+8h).
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int h = 0; h < 2; ++h) {
    const __m256i A = _mm256_hadd_epi32(p[4 * h], p[4 * h + 1]), B = _mm256_hadd_epi32(p[4 * h + 2], p[4 * h + 3]);
    __m256i isum = _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(A, B), order);
    const __m256i x32 = _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs + 8 * h)), 5);
    isum = _mm256_sub_epi32(isum, x32);
    const __m128i sc8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(blk + 192 + 8 * h));
    const __m256 scale = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(sc8));
    _mm256_storeu_ps(prod + 8 * h, _mm256_mul_ps(scale, _mm256_cvtepi32_ps(isum)));
  }
}

template <int R>
void q6Rows(const uint8_t* w, const int8_t* act, const float* as, const int32_t* xsum16, float* out, int nb, int n) {
  float acc[R];
  for (int r = 0; r < R; ++r) acc[r] = 0.0f;
  for (int b = 0; b < nb; ++b) {
    float prod[R][16];
    for (int r = 0; r < R; ++r) q6Products(w + (size_t(n + r) * nb + b) * 210, act + 256 * b, xsum16 + 16 * b, prod[r]);
    float bs[R];
    for (int r = 0; r < R; ++r) bs[r] = 0.0f;
    for (int s = 0; s < 16; ++s)
      for (int r = 0; r < R; ++r) bs[r] = bs[r] + prod[r][s];
    for (int r = 0; r < R; ++r) acc[r] = acc[r] + bs[r] * (halfAt(w + (size_t(n + r) * nb + b) * 210 + 208) * as[b]);
  }
  for (int r = 0; r < R; ++r) out[n + r] = acc[r];
}

void q6k(const uint8_t* w, const int8_t* act, const float* as, const int32_t* xsum16, float* out, int K, int nStart,
         int nEnd) {
  const int nb = K / 256;
  int n = nStart;
  for (; n + 4 <= nEnd; n += 4) q6Rows<4>(w, act, as, xsum16, out, nb, n);
  for (; n < nEnd; ++n) q6Rows<1>(w, act, as, xsum16, out, nb, n);
}

// ---- interleaved groups -------------------------------------------------------------------

// Byte 4r + j of a 16-byte nibble chunk holds row r's values for codes j (low nibble) and
// 4 + j (high nibble) of the chunk's eight codes. A register holds two chunks, one per
// lane, whose sixteen codes are broadcast to both lanes; these pick each byte's code.
__m256i selLow() {
  return _mm256_setr_epi8(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 8, 9, 10, 11, 8, 9, 10, 11, 8, 9, 10, 11, 8,
                          9, 10, 11);
}
__m256i selHigh() {
  return _mm256_setr_epi8(4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14,
                          15, 12, 13, 14, 15);
}

__m256i bcast16(const void* p) { return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p))); }

// Rows 0..3 (lanes) of the sum of the two lanes of eight 32-bit sums per row pair.
__m128i foldLanes(__m256i v) { return _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); }

// Fifth bits of the chunk pair (2tp, 2tp + 1) of a Q5_K sub-block: the bit of byte p of
// chunk t is bit p % 8 of bits[4t + p / 8] (low nibble) or bits[4t + 2 + p / 8] (high).
__m256i fifthIl(__m256i bits, int tp, bool high) {
  const char o = static_cast<char>(8 * tp + (high ? 2 : 0));
  const __m256i idx = _mm256_setr_epi8(o, o, o, o, o, o, o, o, char(o + 1), char(o + 1), char(o + 1), char(o + 1),
                                       char(o + 1), char(o + 1), char(o + 1), char(o + 1), char(o + 4), char(o + 4),
                                       char(o + 4), char(o + 4), char(o + 4), char(o + 4), char(o + 4), char(o + 4),
                                       char(o + 5), char(o + 5), char(o + 5), char(o + 5), char(o + 5), char(o + 5),
                                       char(o + 5), char(o + 5));
  const __m256i m = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, char(128), 1, 2, 4, 8, 16, 32, 64, char(128), 1, 2, 4, 8,
                                     16, 32, 64, char(128), 1, 2, 4, 8, 16, 32, 64, char(128));
  const __m256i b = _mm256_and_si256(_mm256_shuffle_epi8(bits, idx), m);
  return _mm256_and_si256(_mm256_cmpeq_epi8(b, m), _mm256_set1_epi8(0x10));
}

// The interleaved kernels unpack each sub-block's weight values once and multiply them
// with up to eight activation rows; every row keeps its own sums in the portable order.
constexpr int kRowsPerPass = 8;

// Runs rows.operator()<R>(group data, g, m0) for every group [gStart, gEnd) and every
// pass of R (up to kRowsPerPass) of the M activation rows.
template <class Rows>
void ilPasses(const uint8_t* packed, size_t groupBytes, int M, int gStart, int gEnd, Rows rows) {
  for (int g = gStart; g < gEnd; ++g) {
    const uint8_t* base = packed + size_t(g) * groupBytes;
    for (int m0 = 0; m0 < M; m0 += kRowsPerPass) {
      switch (M - m0 < kRowsPerPass ? M - m0 : kRowsPerPass) {
        case 1: rows.template operator()<1>(base, g, m0); break;
        case 2: rows.template operator()<2>(base, g, m0); break;
        case 3: rows.template operator()<3>(base, g, m0); break;
        case 4: rows.template operator()<4>(base, g, m0); break;
        case 5: rows.template operator()<5>(base, g, m0); break;
        case 6: rows.template operator()<6>(base, g, m0); break;
        case 7: rows.template operator()<7>(base, g, m0); break;
        default: rows.template operator()<8>(base, g, m0); break;
      }
    }
  }
}

template <bool Five, int R>
void q45ilRows(const uint8_t* base, const int8_t* act, const float* as, const int32_t* asum, float* out, long outStride,
               int K, int g) {
  const int nb = K / 256;
  constexpr int bytes = Five ? 736 : 608;
  const __m256i m4 = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
  const __m256i sl = selLow(), sh = selHigh();
  __m128 acc[R];
  for (int m = 0; m < R; ++m) acc[m] = _mm_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    const uint8_t* blk = base + size_t(b) * bytes;
    const __m128 d = _mm_loadu_ps(reinterpret_cast<const float*>(blk));
    const __m128 dmin = _mm_loadu_ps(reinterpret_cast<const float*>(blk + 16));
    __m128 bs[R];
    for (int m = 0; m < R; ++m) bs[m] = _mm_setzero_ps();
    for (int s = 0; s < 8; ++s) {
      const uint8_t* chunks = blk + 96 + 64 * s;
      __m256i bits = _mm256_setzero_si256();
      if constexpr (Five) bits = bcast16(blk + 608 + 16 * s);
      __m256i lo[2], hi[2];
      for (int tp = 0; tp < 2; ++tp) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunks + 32 * tp));
        lo[tp] = _mm256_and_si256(q, m4);
        hi[tp] = _mm256_and_si256(_mm256_srli_epi16(q, 4), m4);
        if constexpr (Five) {
          lo[tp] = _mm256_or_si256(lo[tp], fifthIl(bits, tp, false));
          hi[tp] = _mm256_or_si256(hi[tp], fifthIl(bits, tp, true));
        }
      }
      const __m128 dsc = _mm_mul_ps(d, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(load32(blk + 32 + 4 * s))));
      const __m128 dmn = _mm_mul_ps(dmin, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(load32(blk + 64 + 4 * s))));
      for (int m = 0; m < R; ++m) {
        const int8_t* a = act + long(m) * K + 256 * b + 32 * s;
        __m256i sum = _mm256_setzero_si256();
        for (int tp = 0; tp < 2; ++tp) {
          const __m256i av = bcast16(a + 16 * tp);
          const __m256i pr = _mm256_add_epi16(_mm256_maddubs_epi16(lo[tp], _mm256_shuffle_epi8(av, sl)),
                                              _mm256_maddubs_epi16(hi[tp], _mm256_shuffle_epi8(av, sh)));
          sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pr, ones));
        }
        const __m128 isum = _mm_cvtepi32_ps(foldLanes(sum));
        const __m128 xs = _mm_set1_ps(float(asum[long(m) * (K / 32) + 8 * b + s]));
        bs[m] = _mm_add_ps(bs[m], _mm_sub_ps(_mm_mul_ps(dsc, isum), _mm_mul_ps(dmn, xs)));
      }
    }
    for (int m = 0; m < R; ++m) acc[m] = _mm_add_ps(acc[m], _mm_mul_ps(bs[m], _mm_set1_ps(as[long(m) * nb + b])));
  }
  for (int m = 0; m < R; ++m) _mm_storeu_ps(out + long(m) * outStride + 4 * g, acc[m]);
}

template <bool Five>
void q45il(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* asum, float* out, int M,
           long outStride, int K, int gStart, int gEnd) {
  const int nb = K / 256;
  ilPasses(packed, size_t(nb) * (Five ? 736 : 608), M, gStart, gEnd, [&]<int R>(const uint8_t* base, int g, int m0) {
    q45ilRows<Five, R>(base, act + long(m0) * K, as + long(m0) * nb, asum + long(m0) * (K / 32),
                       out + long(m0) * outStride, outStride, K, g);
  });
}

void q4kil(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* asum, float* out, int M,
           long outStride, int K, int gStart, int gEnd) {
  q45il<false>(packed, act, as, asum, out, M, outStride, K, gStart, gEnd);
}

void q5kil(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* asum, float* out, int M,
           long outStride, int K, int gStart, int gEnd) {
  q45il<true>(packed, act, as, asum, out, M, outStride, K, gStart, gEnd);
}

// Byte 4r + j of the 32 low-bit bytes of a sub-block: values j and 4 + j of row r (lane 0)
// or 8 + j and 12 + j (lane 1); their top two bits are bit pairs 0/1 and 2/3 (lane 0) or
// 4/5 and 6/7 (lane 1) of the sub-block's high-bit byte 4r + j.
template <int R>
void q6ilRows(const uint8_t* base, const int8_t* act, const float* as, const int32_t* xsum16, float* out,
              long outStride, int K, int g) {
  const int nb = K / 256;
  const __m256i m4 = _mm256_set1_epi8(0x0F), m30 = _mm256_set1_epi8(0x30), ones = _mm256_set1_epi16(1);
  const __m256i sl = selLow(), sh = selHigh();
  __m128 acc[R];
  for (int m = 0; m < R; ++m) acc[m] = _mm_setzero_ps();
  for (int b = 0; b < nb; ++b) {
    const uint8_t* blk = base + size_t(b) * 848;
    __m128 bs[R];
    for (int m = 0; m < R; ++m) bs[m] = _mm_setzero_ps();
    for (int s = 0; s < 16; ++s) {
      const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 80 + 32 * s));
      const __m256i h = bcast16(blk + 592 + 16 * s);
      const __m256i hl = _mm256_and_si256(_mm256_blend_epi32(_mm256_slli_epi16(h, 4), h, 0xF0), m30);
      const __m256i hh =
          _mm256_and_si256(_mm256_blend_epi32(_mm256_slli_epi16(h, 2), _mm256_srli_epi16(h, 2), 0xF0), m30);
      const __m256i vl = _mm256_or_si256(_mm256_and_si256(lo, m4), hl);
      const __m256i vh = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(lo, 4), m4), hh);
      const __m128 sc = _mm_cvtepi32_ps(_mm_cvtepi8_epi32(load32(blk + 16 + 4 * s)));
      for (int m = 0; m < R; ++m) {
        const __m256i av = bcast16(act + long(m) * K + 256 * b + 16 * s);
        const __m256i pr = _mm256_add_epi16(_mm256_maddubs_epi16(vl, _mm256_shuffle_epi8(av, sl)),
                                            _mm256_maddubs_epi16(vh, _mm256_shuffle_epi8(av, sh)));
        __m128i isum = foldLanes(_mm256_madd_epi16(pr, ones));
        isum = _mm_sub_epi32(isum, _mm_set1_epi32(32 * xsum16[long(m) * (K / 16) + 16 * b + s]));
        bs[m] = _mm_add_ps(bs[m], _mm_mul_ps(sc, _mm_cvtepi32_ps(isum)));
      }
    }
    const __m128 d = _mm_loadu_ps(reinterpret_cast<const float*>(blk));
    for (int m = 0; m < R; ++m)
      acc[m] = _mm_add_ps(acc[m], _mm_mul_ps(bs[m], _mm_mul_ps(_mm_set1_ps(as[long(m) * nb + b]), d)));
  }
  for (int m = 0; m < R; ++m) _mm_storeu_ps(out + long(m) * outStride + 4 * g, acc[m]);
}

void q6kil(const uint8_t* packed, const int8_t* act, const float* as, const int32_t* xsum16, float* out, int M,
           long outStride, int K, int gStart, int gEnd) {
  const int nb = K / 256;
  ilPasses(packed, size_t(nb) * 848, M, gStart, gEnd, [&]<int R>(const uint8_t* base, int g, int m0) {
    q6ilRows<R>(base, act + long(m0) * K, as + long(m0) * nb, xsum16 + long(m0) * (K / 16), out + long(m0) * outStride,
                outStride, K, g);
  });
}

// ---- Q8_0 rows -----------------------------------------------------------------------------

// The eight 32-bit pair sums of a Q8_0 block's 32 codes times the activation codes a0
// (values 0..15) and a1 (16..31), both widened to 16 bits: exact for every pair, -128
// included.
__m256i q80Pairs(const uint8_t* blk, __m256i a0, __m256i a1) {
  const __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 2)));
  const __m256i w1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 18)));
  return _mm256_add_epi32(_mm256_madd_epi16(w0, a0), _mm256_madd_epi16(w1, a1));
}

__m256i widenCodes(const int8_t* a) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
}

// Rows n .. n + 7, one per lane: each block's exact integer sum, then the portable
// kernel's (scale * activation scale) * sum added to the row's total, block by block.
void q80Rows8(const uint8_t* w, const int8_t* act, const float* as, float* out, int nblk, int n) {
  __m256 acc = _mm256_setzero_ps();
  for (int j = 0; j < nblk; ++j) {
    const __m256i a0 = widenCodes(act + 32 * j), a1 = widenCodes(act + 32 * j + 16);
    __m256i p[8];
    alignas(16) uint16_t d[8];
    for (int r = 0; r < 8; ++r) {
      const uint8_t* blk = w + (size_t(n + r) * nblk + j) * 34;
      p[r] = q80Pairs(blk, a0, a1);
      d[r] = u16At(blk);
    }
    const __m256 isum = _mm256_cvtepi32_ps(laneSums8(p));
    const __m256 dv = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(d)));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_mul_ps(dv, _mm256_set1_ps(as[j / 8])), isum));
  }
  _mm256_storeu_ps(out + n, acc);
}

void q80Row(const uint8_t* w, const int8_t* act, const float* as, float* out, int nblk, int n) {
  float acc = 0.0f;
  for (int j = 0; j < nblk; ++j) {
    const uint8_t* blk = w + (size_t(n) * nblk + j) * 34;
    __m128i v = foldLanes(q80Pairs(blk, widenCodes(act + 32 * j), widenCodes(act + 32 * j + 16)));
    v = _mm_add_epi32(v, _mm_unpackhi_epi64(v, v));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 1));
    acc = acc + (halfAt(blk) * as[j / 8]) * float(_mm_cvtsi128_si32(v));
  }
  out[n] = acc;
}

void q80(const uint8_t* w, const int8_t* act, const float* as, float* out, int K, int nStart, int nEnd) {
  const int nblk = K / 32;
  int n = nStart;
  for (; n + 8 <= nEnd; n += 8) q80Rows8(w, act, as, out, nblk, n);
  for (; n < nEnd; ++n) q80Row(w, act, as, out, nblk, n);
}

OrvGemvOps makeTable() {
  OrvGemvOps t = *orv_gemv_scalar_ops();
  t.q4kil = q4kil;
  t.q5kil = q5kil;
  t.q6kil = q6kil;
  t.q4k = q4k;
  t.q5k = q5k;
  t.q6k = q6k;
  t.q80 = q80;
  return t;
}

}  // namespace

const OrvGemvOps* orv_gemv_avx2_ops(void) {
  static const OrvGemvOps table = makeTable();
  return &table;
}
