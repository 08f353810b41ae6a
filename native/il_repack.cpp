// Four-row interleaved repacks of Q4_K, Q5_K, Q6_K and Q4_0 rows. Portable code: the
// layouts are written byte by byte from the unpacked values of each GGML block.
#include <cstdint>
#include <cstring>

#include "gemv_internal.h"
#include "i8mm.h"

namespace {

void putF32(uint8_t* dst, float v) { std::memcpy(dst, &v, 4); }

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Writes the 16-byte nibble chunk for columns c0 .. c0+7 of v[4][*].
void nibbleChunk(uint8_t* dst, const uint8_t v[4][256], int c0) {
  for (int r = 0; r < 4; ++r)
    for (int j = 0; j < 4; ++j)
      dst[4 * r + j] = static_cast<uint8_t>((v[r][c0 + j] & 0xF) | ((v[r][c0 + 4 + j] & 0xF) << 4));
}

// Values 0..15 (Q4_K) of one block, plus 16 where the fifth bit is set (Q5_K, qh non-null).
void unpackK4(const uint8_t* qs, const uint8_t* qh, uint8_t v[256]) {
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 32; ++i) {
      uint8_t lo = qs[32 * j + i] & 0xF, hi = qs[32 * j + i] >> 4;
      if (qh != nullptr) {
        lo = static_cast<uint8_t>(lo | (((qh[i] >> (2 * j)) & 1) << 4));
        hi = static_cast<uint8_t>(hi | (((qh[i] >> (2 * j + 1)) & 1) << 4));
      }
      v[64 * j + i] = lo;
      v[64 * j + 32 + i] = hi;
    }
}

uint32_t ld32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The nibble chunks of Q4_K and Q5_K (their low four bits) straight from the packed nibbles, four bytes at a time: the chunk
// of sub-block s, columns 32s + 8t .. +7, row r, byte j pairs the nibbles of columns
// 8t + j and 8t + 4 + j of sub-block s, which sit in the low (s even) or high (s odd)
// nibbles of bytes 32 (s / 2) + 8t + j and + 4 of the row's packed values. Every mask and
// shift stays inside a byte, so the bytes are those nibbleChunk writes.
void nibblesK45(const uint8_t* const qs[4], uint8_t* o) {
  for (int s = 0; s < 8; ++s)
    for (int t = 0; t < 4; ++t)
      for (int r = 0; r < 4; ++r) {
        const uint8_t* q = qs[r] + 32 * (s / 2) + 8 * t;
        const uint32_t w0 = ld32(q), w1 = ld32(q + 4);
        const uint32_t v = (s % 2 == 0) ? (w0 & 0x0F0F0F0Fu) | ((w1 & 0x0F0F0F0Fu) << 4)
                                        : ((w0 >> 4) & 0x0F0F0F0Fu) | (w1 & 0xF0F0F0F0u);
        std::memcpy(o + 96 + 64 * s + 16 * t + 4 * r, &v, 4);
      }
}

// Q4_K (qhOff < 0) or Q5_K block header, scales, nibbles; Q5_K also its fifth bits.
void repackK45(const uint8_t* const src[4], int nb, uint8_t* dst, int srcBlock, int dstBlock, int qhOff,
               int qsOff) {
  for (int b = 0; b < nb; ++b) {
    uint8_t* o = dst + size_t(b) * dstBlock;
    std::memset(o, 0, dstBlock);
    uint8_t v[4][256];
    const uint8_t* qs[4];
    for (int r = 0; r < 4; ++r) {
      const uint8_t* blk = src[r] + size_t(b) * srcBlock;
      putF32(o + 4 * r, orv_half_to_float(u16(blk)));
      putF32(o + 16 + 4 * r, orv_half_to_float(u16(blk + 2)));
      uint8_t sm[16];
      orv_unpack_k4_scales(blk + 4, sm);
      for (int s = 0; s < 8; ++s) {
        o[32 + 4 * s + r] = sm[s];
        o[64 + 4 * s + r] = sm[8 + s];
      }
      qs[r] = blk + qsOff;
      if (qhOff >= 0) unpackK4(blk + qsOff, blk + qhOff, v[r]);
    }
    nibblesK45(qs, o);
    if (qhOff < 0) continue;
    for (int s = 0; s < 8; ++s) {
      uint8_t* bits = o + 608 + 16 * s;
      for (int t = 0; t < 4; ++t)
        for (int j = 0; j < 16; ++j) {
          const int r = j / 4, jj = j % 4, c = 32 * s + 8 * t + jj;
          if (v[r][c] & 16) bits[4 * t + j / 8] |= static_cast<uint8_t>(1u << (j % 8));
          if (v[r][c + 4] & 16) bits[4 * t + 2 + j / 8] |= static_cast<uint8_t>(1u << (j % 8));
        }
    }
  }
}

}  // namespace

void q4kil_repack4(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3, int32_t nb,
                   uint8_t* dst) {
  const uint8_t* src[4] = {r0, r1, r2, r3};
  repackK45(src, nb, dst, 144, 608, -1, 16);
}

void q5kil_repack4(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3, int32_t nb,
                   uint8_t* dst) {
  const uint8_t* src[4] = {r0, r1, r2, r3};
  repackK45(src, nb, dst, 176, 736, 16, 48);
}

void q6kil_repack4(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3, int32_t nb,
                   uint8_t* dst) {
  const uint8_t* src[4] = {r0, r1, r2, r3};
  for (int b = 0; b < nb; ++b) {
    uint8_t* o = dst + size_t(b) * 848;
    std::memset(o, 0, 848);
    uint8_t v[4][256];
    for (int r = 0; r < 4; ++r) {
      const uint8_t* blk = src[r] + size_t(b) * 210;
      const uint8_t* ql = blk;
      const uint8_t* qh = blk + 128;
      putF32(o + 4 * r, orv_half_to_float(u16(blk + 208)));
      for (int s = 0; s < 16; ++s) o[16 + 4 * s + r] = blk[192 + s];
      for (int h = 0; h < 2; ++h)
        for (int l = 0; l < 32; ++l) {
          const uint8_t a = ql[64 * h + l], c = ql[64 * h + 32 + l], q = qh[32 * h + l];
          v[r][128 * h + l] = static_cast<uint8_t>((a & 0xF) | ((q & 3) << 4));
          v[r][128 * h + 32 + l] = static_cast<uint8_t>((c & 0xF) | (((q >> 2) & 3) << 4));
          v[r][128 * h + 64 + l] = static_cast<uint8_t>((a >> 4) | (((q >> 4) & 3) << 4));
          v[r][128 * h + 96 + l] = static_cast<uint8_t>((c >> 4) | (((q >> 6) & 3) << 4));
        }
    }
    for (int s = 0; s < 16; ++s) {
      uint8_t* lo = o + 80 + 32 * s;
      uint8_t* hp = o + 592 + 16 * s;
      for (int r = 0; r < 4; ++r)
        for (int j = 0; j < 4; ++j) {
          const uint8_t* x = v[r] + 16 * s;
          lo[4 * r + j] = static_cast<uint8_t>((x[j] & 0xF) | ((x[4 + j] & 0xF) << 4));
          lo[16 + 4 * r + j] = static_cast<uint8_t>((x[8 + j] & 0xF) | ((x[12 + j] & 0xF) << 4));
          for (int m = 0; m < 4; ++m) hp[4 * r + j] |= static_cast<uint8_t>((x[4 * m + j] >> 4) << (2 * m));
        }
    }
  }
}

void q40il_repack4(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3, int32_t nblk,
                   uint8_t* dst) {
  if (nblk <= 0) return;
  const uint8_t* src[4] = {r0, r1, r2, r3};
  const int groups = (nblk + 7) / 8;
  std::memset(dst, 0, size_t(groups) * 576);
  for (int j = 0; j < nblk; ++j) {
    uint8_t* o = dst + size_t(j / 8) * 576;
    const int b = j % 8;
    uint8_t v[4][256];
    for (int r = 0; r < 4; ++r) {
      const uint8_t* blk = src[r] + size_t(j) * 18;
      std::memcpy(o + 8 * b + 2 * r, blk, 2);
      for (int i = 0; i < 16; ++i) {
        v[r][i] = blk[2 + i] & 0xF;
        v[r][16 + i] = blk[2 + i] >> 4;
      }
    }
    for (int t = 0; t < 4; ++t) nibbleChunk(o + 64 + 64 * b + 16 * t, v, 8 * t);
  }
}
