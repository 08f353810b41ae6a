// The constants of the C library's single-precision exp (see native/avx512/expf.cpp), as
// bit patterns of doubles, shared by the vector and the one-value forms: 32 / ln2, the
// rounding shift 1.5 * 2^52, the cubic's coefficients, and the 32-entry table whose entry
// i holds the bits of 2^(i / 32) with i << 47 taken off, so that adding k << 47 for
// k = 32 m + i gives the bits of 2^(k / 32).
#pragma once

#include <cstdint>

inline constexpr std::uint64_t kExpfInvLn2N = 0x40471547652b82fe, kExpfShift = 0x4338000000000000;
inline constexpr std::uint64_t kExpfC0 = 0x3ebc6af84b912394, kExpfC1 = 0x3f2ebfce50fac4f3, kExpfC2 = 0x3f962e42ff0c52d6;

alignas(64) inline constexpr std::uint64_t kExpfTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540};
