// fdlibm 5.3 algorithms, written out with the exact operation order of the
// reference so that every intermediate rounds the same way. The build uses
// -ffp-contract=off, so no multiply-add is fused behind our back.
#include "engine/javamath.h"

#include <bit>
#include <cmath>
#include <limits>

#include "i8mm.h"

namespace engine::javamath {
namespace {

// ---------------------------------------------------------------------------
// Word access.
// ---------------------------------------------------------------------------
constexpr double fromWords(std::uint32_t hi, std::uint32_t lo) {
  // Building constants from their two 32-bit halves fixes every bit, so no value depends on how a
  // decimal literal is rounded.
  return std::bit_cast<double>((std::uint64_t{hi} << 32) | lo);
}
// The result is signed: hx < 0 tests the sign bit, -0.0 included, and masking with 0x7fffffff
// leaves an integer that grows with |x|. The range checks below rely on both.
inline std::int32_t hiWord(double x) {
  return static_cast<std::int32_t>(std::bit_cast<std::uint64_t>(x) >> 32);
}
inline std::uint32_t loWord(double x) {
  return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(x));
}
inline double withHi(double x, std::int32_t hi) {
  return fromWords(static_cast<std::uint32_t>(hi), loWord(x));
}
// With lo = 0 this keeps 21 significant bits (20 stored plus the implicit one). The product of two
// such values needs at most 42 bits and is therefore exact, which pow depends on.
inline double withLo(double x, std::uint32_t lo) {
  return fromWords(static_cast<std::uint32_t>(hiWord(x)), lo);
}

// Squared, these give infinity and zero at run time, which is how pow produces its overflow and
// underflow results.
constexpr double kHuge = 1.0e300;
constexpr double kTiny = 1.0e-300;

// ---------------------------------------------------------------------------
// Kernels of sin and cos on [-pi/4, pi/4]; y is the tail of x.
// ---------------------------------------------------------------------------
constexpr double S1 = fromWords(0xBFC55555, 0x55555549);  // -1.66666666666666324348e-01
constexpr double S2 = fromWords(0x3F811111, 0x1110F8A6);  //  8.33333333332248946124e-03
constexpr double S3 = fromWords(0xBF2A01A0, 0x19C161D5);  // -1.98412698298579493134e-04
constexpr double S4 = fromWords(0x3EC71DE3, 0x57B1FE7D);  //  2.75573137070700676789e-06
constexpr double S5 = fromWords(0xBE5AE5E6, 0x8A2B9CEB);  // -2.50507602534068634195e-08
constexpr double S6 = fromWords(0x3DE5D93A, 0x5ACFD57C);  //  1.58969099521155010221e-10

// Computes sin(x + y). With iy == 0 the tail y is ignored; sin passes 0 when x needed no reduction
// and 1 when y carries the reduction's rounding error.
double kernelSin(double x, double y, int iy) {
  const std::int32_t ix = hiWord(x) & 0x7fffffff;
  if (ix < 0x3e400000) {  // |x| < 2^-27
    // The cast truncates to 0 throughout this range, so x itself is returned and -0.0 keeps its
    // sign.
    if (static_cast<int>(x) == 0) return x;
  }
  const double z = x * x;
  const double v = z * x;
  const double r = S2 + z * (S3 + z * (S4 + z * (S5 + z * S6)));
  if (iy == 0) return x + v * (S1 + z * r);
  // Multiplied out, this is x + v*S1 + z*v*r + y*(1 - z/2), the last factor standing in for
  // cos(x). The small terms are combined first so that x is added last, with a single large
  // rounding.
  return x - ((z * (0.5 * y - v * r) - y) - v * S1);
}

constexpr double C1 = fromWords(0x3FA55555, 0x5555554C);  //  4.16666666666666019037e-02
constexpr double C2 = fromWords(0xBF56C16C, 0x16C15177);  // -1.38888888888741095749e-03
constexpr double C3 = fromWords(0x3EFA01A0, 0x19CB1590);  //  2.48015872894767294178e-05
constexpr double C4 = fromWords(0xBE927E4F, 0x809C52AD);  // -2.75573143513906633035e-07
constexpr double C5 = fromWords(0x3E21EE9E, 0xBDB4B1C4);  //  2.08757232129817482790e-09
constexpr double C6 = fromWords(0xBDA8FAE9, 0xBE8838D4);  // -1.13596475577881948265e-11

// Computes cos(x + y); the tail enters only as -x*y, the first-order change of the cosine.
double kernelCos(double x, double y) {
  const std::int32_t ix = hiWord(x) & 0x7fffffff;
  if (ix < 0x3e400000) {  // |x| < 2^-27
    if (static_cast<int>(x) == 0) return 1.0;
  }
  const double z = x * x;
  const double r = z * (C1 + z * (C2 + z * (C3 + z * (C4 + z * (C5 + z * C6)))));
  if (ix < 0x3FD33333) return 1.0 - (0.5 * z - (z * r - x * y));  // |x| < 0.3
  // For larger |x|, 0.5*z is big enough that 1 - 0.5*z would lose low bits. Subtracting qx from
  // both sides keeps 1 - qx exact and leaves a small hz. For x = 0.5, qx is 0.125, hz is 0 and a
  // is 0.875.
  double qx;
  if (ix > 0x3fe90000) {  // |x| > 0.78125
    qx = 0.28125;
  } else {
    // Taking 2 from the exponent field divides by 4, and the zero low word keeps qx short enough
    // for 1 - qx to be exact.
    qx = fromWords(static_cast<std::uint32_t>(ix - 0x00200000), 0);  // |x|/4
  }
  const double hz = 0.5 * z - qx;
  const double a = 1.0 - qx;
  return a - (hz - (z * r - x * y));
}

// ---------------------------------------------------------------------------
// Argument reduction by pi/2.
// ---------------------------------------------------------------------------
constexpr double kInvPio2 = fromWords(0x3FE45F30, 0x6DC9C883);  // 6.36619772367581382433e-01
// Each leading piece has 33 bits, so its product with an n of up to 20 bits fits in a 53-bit
// double without rounding. The medium range of remPio2 is bounded to keep n that small.
constexpr double kPio2_1 = fromWords(0x3FF921FB, 0x54400000);   // first 33 bits of pi/2
constexpr double kPio2_1t = fromWords(0x3DD0B461, 0x1A626331);  // pi/2 - pio2_1
constexpr double kPio2_2 = fromWords(0x3DD0B461, 0x1A600000);   // second 33 bits of pi/2
constexpr double kPio2_2t = fromWords(0x3BA3198A, 0x2E037073);  // pi/2 - (pio2_1+pio2_2)
constexpr double kPio2_3 = fromWords(0x3BA3198A, 0x2E000000);   // third 33 bits of pi/2
constexpr double kPio2_3t = fromWords(0x397B839A, 0x252049C1);  // pi/2 - (pio2_1+pio2_2+pio2_3)

// High words of n*pi/2 for n = 1..32: near these the one-step reduction may cancel.
constexpr std::int32_t kNpio2Hw[32] = {
  0x3FF921FB, 0x400921FB, 0x4012D97C, 0x401921FB, 0x401F6A7A, 0x4022D97C, 0x4025FDBB,
  0x402921FB, 0x402C463A, 0x402F6A7A, 0x4031475C, 0x4032D97C, 0x40346B9C, 0x4035FDBB,
  0x40378FDB, 0x403921FB, 0x403AB41B, 0x403C463A, 0x403DD85A, 0x403F6A7A, 0x40407E4C,
  0x4041475C, 0x4042106C, 0x4042D97C, 0x4043A28C, 0x40446B9C, 0x404534AC, 0x4045FDBB,
  0x4046C6CB, 0x40478FDB, 0x404858EB, 0x404921FB,
};

// 2/pi in 24-bit digits, enough for any double exponent.
constexpr std::int32_t kTwoOverPi[66] = {
  0xA2F983, 0x6E4E44, 0x1529FC, 0x2757D1, 0xF534DD, 0xC0DB62, 0x95993C, 0x439041, 0xFE5163,
  0xABDEBB, 0xC561B7, 0x246E3A, 0x424DD2, 0xE00649, 0x2EEA09, 0xD1921C, 0xFE1DEB, 0x1CB129,
  0xA73EE8, 0x8235F5, 0x2EBB44, 0x84E99C, 0x7026B4, 0x5F7E41, 0x3991D6, 0x398353, 0x39F49C,
  0x845F8B, 0xBDF928, 0x3B1FF8, 0x97FFDE, 0x05980F, 0xEF2F11, 0x8B5A0A, 0x6D1F6D, 0x367ECF,
  0x27CB09, 0xB74F46, 0x3F669E, 0x5FEA2D, 0x7527BA, 0xC7EBE5, 0xF17B3D, 0x0739F7, 0x8A5292,
  0xEA6BFB, 0x5FB11F, 0x8D5D08, 0x560330, 0x46FC7B, 0x6BABF0, 0xCFBC20, 0x9AF436, 0x1DA9E3,
  0x91615E, 0xE61B08, 0x659985, 0x5F14A0, 0x68408D, 0xFFD880, 0x4D7327, 0x310606, 0x1556CA,
  0x73A8C9, 0x60E27B, 0xC08C6B,
};

// pi/2 in 24-bit pieces.
constexpr double kPIo2[8] = {
  fromWords(0x3FF921FB, 0x40000000), fromWords(0x3E74442D, 0x00000000),
  fromWords(0x3CF84698, 0x80000000), fromWords(0x3B78CC51, 0x60000000),
  fromWords(0x39F01B83, 0x80000000), fromWords(0x387A2520, 0x40000000),
  fromWords(0x36E38222, 0x80000000), fromWords(0x3569F31D, 0x00000000),
};

constexpr double kTwo24 = 16777216.0;
constexpr double kTwon24 = 5.96046447753906250000e-08;  // 2^-24

// Payne-Hanek reduction of the 24-bit chunks x[0..nx) of |x|*2^-e0 for the
// two-double result (fdlibm's kernel with precision index 2). Returns n mod 8.
int kernelRemPio2(const double* x, double* y, int e0, int nx) {
  constexpr int jk = 4;  // terms of q for double-double precision (init_jk[2])
  constexpr int jp = jk;
  int iq[20] = {};
  double f[20] = {}, fq[20] = {}, q[20] = {};

  const int jx = nx - 1;
  // Digits of 2/pi before index jv would only add multiples of 8 to the product, which do not
  // affect n mod 8. For |x| = 2^100, e0 is 77, jv is 3 and q0 is 77 - 96 = -19.
  int jv = (e0 - 3) / 24;
  if (jv < 0) jv = 0;
  // Binary exponent of the last q term taken into account. It is at most 2, which is why the
  // shifts and masks below need to handle only 1 and 2 as positive values.
  int q0 = e0 - 24 * (jv + 1);

  // f[0..jx+jk] = twoOverPi[jv-jx .. jv+jk].
  int j = jv - jx;
  const int m = jx + jk;
  for (int i = 0; i <= m; i++, j++) f[i] = (j < 0) ? 0.0 : static_cast<double>(kTwoOverPi[j]);

  for (int i = 0; i <= jk; i++) {
    double fw = 0.0;
    // The factors are integers below 2^24 and at most three products are summed, so the total
    // stays under 2^50 and is exact.
    for (j = 0; j <= jx; j++) fw += x[j] * f[jx + i - j];
    q[i] = fw;
  }

  int jz = jk;
  int n = 0;
  int ih = 0;
  double z = 0.0;
  for (;;) {
    // Distill q[] into iq[] in reverse.
    int i = 0;
    // Carries run from the least significant term q[jz] up to q[0]. Each step leaves 24 bits in
    // iq, with iq[0] the lowest digit, and passes the rest on as fw; what remains in z is the
    // leading part.
    z = q[jz];
    for (j = jz; j > 0; i++, j--) {
      const double fw = static_cast<double>(static_cast<int>(kTwon24 * z));
      iq[i] = static_cast<int>(z - kTwo24 * fw);
      z = q[j - 1] + fw;
    }

    z = scalbn(q0, z);
    // Only n mod 8 matters, and removing the multiples of 8 keeps the following cast in range. A z
    // of 29.25 becomes 5.25, giving n = 5 and a fraction of 0.25.
    z -= 8.0 * std::floor(z * 0.125);  // trim off integer >= 8
    n = static_cast<int>(z);
    z -= static_cast<double>(n);
    ih = 0;
    // With q0 > 0 the top q0 bits of this digit are integer bits. They move into n, and the next
    // bit down, the one worth 1/2, becomes ih.
    if (q0 > 0) {  // iq[jz-1] holds part of the integer
      i = (iq[jz - 1] >> (24 - q0));
      n += i;
      iq[jz - 1] -= i << (24 - q0);
      ih = iq[jz - 1] >> (23 - q0);
    } else if (q0 == 0) {
      ih = iq[jz - 1] >> 23;
    } else if (z >= 0.5) {
      // With q0 < 0 the leading fraction bits are in z rather than in iq, so the value 2 records
      // that z has to be complemented too.
      ih = 2;
    }

    if (ih > 0) {  // fraction > 0.5: take 1 - fraction
      // Rounding n up makes the remainder negative and at most half a quadrant in size: a fraction
      // of 0.75 becomes n + 1 with 0.25, and the sign is restored from ih when y is written.
      n += 1;
      int carry = 0;
      // Subtracts the fraction from 1 in base 2^24. Low zero digits stay zero, the first nonzero
      // digit is taken from 2^24, and every digit above it from 2^24 - 1 because of the borrow.
      for (i = 0; i < jz; i++) {
        j = iq[i];
        if (carry == 0) {
          if (j != 0) {
            carry = 1;
            iq[i] = 0x1000000 - j;
          }
        } else {
          iq[i] = 0xffffff - j;
        }
      }
      if (q0 > 0) {
        // The complement also set the top q0 bits, whose integer part was already moved into n;
        // they are cleared again here.
        switch (q0) {
          case 1: iq[jz - 1] &= 0x7fffff; break;
          case 2: iq[jz - 1] &= 0x3fffff; break;
          default: break;
        }
      }
      if (ih == 2) {
        z = 1.0 - z;
        // A nonzero lower digit borrowed one unit from z, and that unit is worth 2^q0.
        if (carry != 0) z -= scalbn(q0, 1.0);
      }
    }

    // Recompute with more terms when the fraction cancelled completely.
    if (z == 0.0) {
      // Tests whether the digits added beyond the first jk are all zero. On the first pass jz
      // equals jk, the loop does not run and j stays 0, so a zero z forces at least one extension.
      j = 0;
      for (i = jz - 1; i >= jk; i--) j |= iq[i];
      if (j == 0) {
        // Ends up one greater than the number of zero digits directly below index jk, so more
        // cancellation brings in more digits of 2/pi.
        int k = 1;
        while (iq[jk - k] == 0) k++;
        for (i = jz + 1; i <= jz + k; i++) {
          f[jx + i] = static_cast<double>(kTwoOverPi[jv + i]);
          double fw = 0.0;
          for (j = 0; j <= jx; j++) fw += x[j] * f[jx + i - j];
          q[i] = fw;
        }
        jz += k;
        // The next pass rebuilds iq, n, ih and z from q, so the complemented digits of this pass
        // are not reused.
        continue;
      }
    }
    break;
  }

  // Chop off zero terms, or split z into 24-bit pieces.
  if (z == 0.0) {
    // z contributes nothing, so the top digit is the highest nonzero iq. Each digit dropped lowers
    // the leading exponent by 24.
    jz -= 1;
    q0 -= 24;
    while (iq[jz] == 0) {
      jz--;
      q0 -= 24;
    }
  } else {
    // Undoes the earlier scaling to make z an integer again. If it exceeds 24 bits it fills two
    // digits, and q0 rises to match the new top one.
    z = scalbn(-q0, z);
    if (z >= kTwo24) {
      const double fw = static_cast<double>(static_cast<int>(kTwon24 * z));
      iq[jz] = static_cast<int>(z - kTwo24 * fw);
      jz += 1;
      q0 += 24;
      iq[jz] = static_cast<int>(fw);
    } else {
      iq[jz] = static_cast<int>(z);
    }
  }

  // Turns the digits back into doubles: iq[jz] has weight 2^q0 and each lower digit 2^-24 times
  // the one above.
  double fw = scalbn(q0, 1.0);
  for (int i = jz; i >= 0; i--) {
    q[i] = fw * static_cast<double>(iq[i]);
    fw *= kTwon24;
  }

  // fq = PIo2 * q.
  for (int i = jz; i >= 0; i--) {
    fw = 0.0;
    // Collects the products of equal weight, with fq[0] the largest. At most jp + 1 = 5 pieces of
    // pi/2 are used for one sum.
    for (int k = 0; k <= jp && k <= jz - i; k++) fw += kPIo2[k] * q[i + k];
    fq[jz - i] = fw;
  }

  fw = 0.0;
  // Adds from the smallest term to the largest to limit rounding error.
  for (int i = jz; i >= 0; i--) fw += fq[i];
  y[0] = (ih == 0) ? fw : -fw;
  // The difference from the leading term, plus the remaining terms, recovers what rounding y[0]
  // lost; it becomes the tail y[1].
  fw = fq[0] - fw;
  for (int i = 1; i <= jz; i++) fw += fq[i];
  y[1] = (ih == 0) ? fw : -fw;
  return n & 7;
}

// Full reduction for finite |x| > 2^20*pi/2.
int remPio2Large(double x, double* y) {
  const std::int32_t hx = hiWord(x);
  const std::int32_t ix = hx & 0x7fffffff;
  // z = |x| scaled to [2^23, 2^24), e0 = ilogb(x) - 23.
  const int e0 = (ix >> 20) - 1046;
  // Lowering the exponent field by e0 leaves 1046, the biased exponent of 2^23. For |x| = 2^30, e0
  // is 7 and z is 2^23.
  double z = fromWords(static_cast<std::uint32_t>(ix - (e0 << 20)), loWord(x));
  double tx[3];
  for (int i = 0; i < 2; i++) {
    tx[i] = static_cast<double>(static_cast<int>(z));
    // Both the subtraction and the scaling by 2^24 are exact, so the three chunks together hold
    // all 53 bits of |x|.
    z = (z - tx[i]) * kTwo24;
  }
  tx[2] = z;
  // Trailing zero chunks are dropped to shorten the sums. tx[0] is at least 2^23, so the loop
  // stops there at the latest.
  int nx = 3;
  while (tx[nx - 1] == 0.0) nx--;
  const int n = kernelRemPio2(tx, y, e0, nx);
  // The kernel worked on |x|, so n and both parts change sign together. Callers use n & 3, which
  // also works for negatives: -1 & 3 is 3.
  if (hx < 0) {
    y[0] = -y[0];
    y[1] = -y[1];
    return -n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// exp
// ---------------------------------------------------------------------------
using detail::kInvLn2;
using detail::kLn2Hi;
using detail::kLn2Lo;
using detail::P1;
using detail::P2;
using detail::P3;
using detail::P4;
using detail::P5;
constexpr double kExpOverflow = fromWords(0x40862E42, 0xFEFA39EF);   //  7.09782712893383973096e+02
constexpr double kExpUnderflow = fromWords(0xc0874910, 0xD52D3051);  // -7.45133219101941108420e+02

// ---------------------------------------------------------------------------
// log1p
// ---------------------------------------------------------------------------
constexpr double Lp1 = fromWords(0x3FE55555, 0x55555593);  // 6.666666666666735130e-01
constexpr double Lp2 = fromWords(0x3FD99999, 0x9997FA04);  // 3.999999999940941908e-01
constexpr double Lp3 = fromWords(0x3FD24924, 0x94229359);  // 2.857142874366239149e-01
constexpr double Lp4 = fromWords(0x3FCC71C5, 0x1D8E78AF);  // 2.222219843214978396e-01
constexpr double Lp5 = fromWords(0x3FC74664, 0x96CB03DE);  // 1.818357216161805012e-01
constexpr double Lp6 = fromWords(0x3FC39A09, 0xD078C69F);  // 1.531383769920937332e-01
constexpr double Lp7 = fromWords(0x3FC2F112, 0xDF3E5244);  // 1.479819860511658591e-01
constexpr double kTwo54 = 1.80143985094819840000e+16;      // 2^54

// ---------------------------------------------------------------------------
// pow
// ---------------------------------------------------------------------------
constexpr double kBp[2] = {1.0, 1.5};
// log2(1.5) split into a high part with trailing zero bits and its remainder. Entry 0 is zero
// because log2(1) is.
constexpr double kDpH[2] = {0.0, fromWords(0x3FE2B803, 0x40000000)};  // 5.84962487220764160156e-01
constexpr double kDpL[2] = {0.0, fromWords(0x3E4CFDEB, 0x43CFD006)};  // 1.35003920212974897128e-08
constexpr double kTwo53 = 9007199254740992.0;
constexpr double L1 = fromWords(0x3FE33333, 0x33333303);  // 5.99999999999994648725e-01
constexpr double L2 = fromWords(0x3FDB6DB6, 0xDB6FABFF);  // 4.28571428578550184252e-01
constexpr double L3 = fromWords(0x3FD55555, 0x518F264D);  // 3.33333329818377432918e-01
constexpr double L4 = fromWords(0x3FD17460, 0xA91D4101);  // 2.72728123808534006489e-01
constexpr double L5 = fromWords(0x3FCD864A, 0x93C9DB65);  // 2.30660745775561754067e-01
constexpr double L6 = fromWords(0x3FCA7E28, 0x4A454EEF);  // 2.06975017800338417784e-01
constexpr double kLg2 = fromWords(0x3FE62E42, 0xFEFA39EF);     // 6.93147180559945286227e-01
constexpr double kLg2H = fromWords(0x3FE62E43, 0x00000000);    // 6.93147182464599609375e-01
constexpr double kLg2L = fromWords(0xBE205C61, 0x0CA86C39);    // -1.90465429995776804525e-09
constexpr double kOvt = 8.0085662595372944372e-17;             // -(1024-log2(ovfl+.5ulp))
constexpr double kCp = fromWords(0x3FEEC709, 0xDC3A03FD);      // 2/(3 ln2)
constexpr double kCpH = fromWords(0x3FEEC709, 0xE0000000);     // (float)cp
constexpr double kCpL = fromWords(0xBE3E2FE0, 0x145B01F5);     // tail of cp_h
constexpr double kIvln2 = fromWords(0x3FF71547, 0x652B82FE);   // 1/ln2
constexpr double kIvln2H = fromWords(0x3FF71547, 0x60000000);  // 24 bits of 1/ln2
constexpr double kIvln2L = fromWords(0x3E54AE0B, 0xF85DDF44);  // 1/ln2 tail

}  // namespace

// Returns x * 2^n; note that the exponent comes first. Large |n| is applied in up to three
// multiplications, since a single power of two cannot cover the range.
double scalbn(std::int32_t n, double x) {
  double y = x;
  if (n > 1023) {
    y *= 0x1p1023;
    n -= 1023;
    if (n > 1023) {
      y *= 0x1p1023;
      n -= 1023;
      // The clamp loses nothing: even the smallest subnormal, 2^-1074, overflows after three
      // factors of 2^1023, while zero stays zero.
      if (n > 1023) n = 1023;
    }
  } else if (n < -1022) {
    // Keep the final n below -53 so a subnormal result rounds only once.
    y *= 0x1p-1022 * 0x1p53;
    // Each step scales by 2^-969. For x = 1 and n = -1074, y becomes 2^-969 and n becomes -105, so
    // only the last multiplication enters the subnormal range.
    n += 1022 - 53;
    if (n < -1022) {
      y *= 0x1p-1022 * 0x1p53;
      n += 1022 - 53;
      if (n < -1022) n = -1022;
    }
  }
  // Here n lies in [-1022, 1023], so the exponent field is 1 to 2046 and the factor is a normal
  // power of two.
  return y * std::bit_cast<double>(static_cast<std::uint64_t>(0x3ff + n) << 52);
}

// Writes x as k*ln2 + r with |r| around 0.35 at most, approximates e^r by a rational form, and
// scales the result by 2^k.
double exp(double x) {
  const std::uint32_t bits = static_cast<std::uint32_t>(hiWord(x));
  const int sign = static_cast<int>(bits >> 31);
  const std::uint32_t hx = bits & 0x7fffffff;

  // A coarse filter on the high word. Finite values between this bound and the exact limits fall
  // through to the normal path; +inf and -inf are caught by the two comparisons.
  if (hx >= 0x4086232b) {  // |x| >= 708.39 or NaN
    if (std::isnan(x)) return x + x;
    if (x > kExpOverflow) return x * 0x1p1023;
    if (x < kExpUnderflow) return 0.0;
  }

  double hi = 0.0;
  double lo = 0.0;
  int k = 0;
  if (hx > 0x3fd62e42) {  // |x| > ln2/2
    if (hx < 0x3ff0a2b2) {  // |x| < 1.5 ln2
      k = 1 - sign - sign;
    } else {
      // Adding 0.5 with the sign of x before truncation rounds to the nearest integer. For x = 10,
      // 14.43 + 0.5 truncates to 14, leaving about 0.296.
      k = static_cast<int>(kInvLn2 * x + (sign ? -0.5 : 0.5));
    }
    const double t = k;
    hi = x - t * kLn2Hi;  // exact
    lo = t * kLn2Lo;
    // hi and lo are kept as well, because the final sum uses them in place of the rounded x.
    x = hi - lo;
  } else if (hx > 0x3e300000) {  // |x| > 2^-28
    hi = x;
    lo = 0.0;
  } else {
    // x*x/2 is too small here to change the rounded sum; both zeros give 1.
    return 1.0 + x;
  }

  const double xx = x * x;
  const double c = x - xx * (P1 + xx * (P2 + xx * (P3 + xx * (P4 + xx * P5))));
  // Evaluates 1 + r + r*c/(2 - c), with r supplied as hi - lo. Adding lo before hi keeps the
  // rounding error of the reduction out of the result.
  const double y = 1.0 + (x * c / (2.0 - c) - lo + hi);
  if (k == 0) return y;
  return scalbn(k, y);
}

// The kernel tier picks the forms: 2, the AVX-512 form, then the AVX2 form for a tail
// of four; 1, the AVX2 form; 0, none (the scalar exp for all).
void expDiffs(const float* s, std::size_t n, float m, double* e) {
  const int tier = orvandel_native_tier();
  // j counts the leading elements already done, so each later stage starts where the previous one
  // stopped and the scalar loop finishes the rest.
  std::size_t j = tier >= 2 ? avx512::expDiffs(s, n, m, e) : 0;
  if (tier >= 1) j += avx2::expDiffs(s + j, n - j, m, e + j);
  // The subtraction is done on floats and only its result is widened; widening first could give a
  // different last bit.
  for (; j < n; ++j) e[j] = exp(static_cast<double>(s[j] - m));
}

void expNegs(const float* g, std::size_t n, double* e) {
  const int tier = orvandel_native_tier();
  std::size_t j = tier >= 2 ? avx512::expNegs(g, n, e) : 0;
  if (tier >= 1) j += avx2::expNegs(g + j, n - j, e + j);
  for (; j < n; ++j) e[j] = exp(-static_cast<double>(g[j]));
}

// Writes 1 + x as 2^k * (1 + f), with c holding the part lost when 1 + x was rounded, and adds
// k*ln2 to log(1 + f).
double log1p(double x) {
  const std::int32_t hx = hiWord(x);
  const std::int32_t ax = hx & 0x7fffffff;

  int k = 1;
  double f = 0.0;
  double c = 0.0;
  std::int32_t hu = 0;
  // The comparison is signed, so every negative x takes this branch too, including those below -1.
  if (hx < 0x3FDA827A) {  // x < 0.41422
    if (ax >= 0x3ff00000) {  // x <= -1.0 (or negative NaN)
      if (x == -1.0) return -std::numeric_limits<double>::infinity();
      return (x - x) / (x - x);
    }
    if (ax < 0x3e200000) {  // |x| < 2^-29
      if (ax < 0x3c900000) return x;  // |x| < 2^-54
      return x - x * x * 0.5;
    }
    // For negative high words the signed order runs against magnitude, so hx <= the constant means
    // x is closer to zero than about -0.2929. Here x can serve as f directly, with no rounding of
    // 1 + x.
    if (hx > 0 || hx <= static_cast<std::int32_t>(0xbfd2bec3)) {  // -0.2929 < x < 0.41422
      k = 0;
      f = x;
      // Any nonzero value works: it keeps the test for a tiny f below from being taken.
      hu = 1;
    }
  }
  if (hx >= 0x7ff00000) return x + x;
  if (k != 0) {
    double u;
    if (hx < 0x43400000) {
      u = 1.0 + x;
      hu = hiWord(u);
      k = (hu >> 20) - 1023;
      // Recovers the rounding error of 1 + x, subtracting the larger operand first. Divided by u,
      // it becomes a first-order correction to the logarithm.
      c = (k > 0) ? 1.0 - (u - x) : x - (u - 1.0);  // correction term
      c /= u;
    } else {
      u = x;
      hu = hiWord(u);
      k = (hu >> 20) - 1023;
      c = 0.0;
    }
    hu &= 0x000fffff;
    // Splits near sqrt(2) to keep f between about -0.293 and 0.414. For x = 2, u is 3 with
    // mantissa 1.5, so k becomes 2, u 0.75 and f -0.25.
    if (hu < 0x6a09e) {
      u = withHi(u, hu | 0x3ff00000);  // normalize u
    } else {
      k += 1;
      u = withHi(u, hu | 0x3fe00000);  // normalize u/2
      // Measures the distance below 1 after halving, so hu is also 0 when f is a tiny negative
      // number.
      hu = (0x00100000 - hu) >> 2;
    }
    f = u - 1.0;
  }
  const double hfsq = 0.5 * f * f;
  if (hu == 0) {  // |f| < 2^-20
    // 1 + x was a power of two up to rounding. For x = 3, k is 2 and c is 0 before the low part of
    // 2*ln2 is added.
    if (f == 0.0) {
      if (k == 0) return 0.0;
      c += k * kLn2Lo;
      return k * kLn2Hi + c;
    }
    const double R = hfsq * (1.0 - 0.66666666666666666 * f);
    if (k == 0) return f - R;
    return k * kLn2Hi - ((R - (k * kLn2Lo + c)) - f);
  }
  // With s = f/(2 + f), log(1 + f) is a series in odd powers of s, so the polynomial R needs only
  // powers of s*s.
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double R = z * (Lp1 + z * (Lp2 + z * (Lp3 + z * (Lp4 + z * (Lp5 + z * (Lp6 + z * Lp7))))));
  if (k == 0) return f - (hfsq - s * (hfsq + R));
  // The small terms are combined first and the large k*kLn2Hi comes last, so their low bits
  // survive.
  return k * kLn2Hi - ((hfsq - (s * (hfsq + R) + (k * kLn2Lo + c))) - f);
}

// Returns n and y0 + y1 such that x is n*pi/2 + y0 + y1. ok = false means |x| is too large for
// this method; n, y0 and y1 are then not assigned, and sin and cos switch to remPio2Large.
RemPio2 remPio2(double x) {
  RemPio2 out;
  const std::int32_t hx = hiWord(x);
  const std::int32_t ix = hx & 0x7fffffff;
  if (ix <= 0x3fe921fb) {  // |x| ~<= pi/4: no reduction
    out.y0 = x;
    out.y1 = 0.0;
    out.ok = true;
    return out;
  }
  if (ix < 0x4002d97c) {  // |x| < 3pi/4: n = +-1
    double z;
    if (hx > 0) {
      z = x - kPio2_1;
      // When the high word equals that of pi/2, the subtraction cancels many leading bits, so a
      // further 33-bit piece is taken off before the tail.
      if (ix != 0x3ff921fb) {  // 33+53 bits of pi/2 suffice
        out.y0 = z - kPio2_1t;
        out.y1 = (z - out.y0) - kPio2_1t;
      } else {  // near pi/2: 33+33+53 bits
        z -= kPio2_2;
        out.y0 = z - kPio2_2t;
        out.y1 = (z - out.y0) - kPio2_2t;
      }
      out.n = 1;
    } else {
      z = x + kPio2_1;
      if (ix != 0x3ff921fb) {
        out.y0 = z + kPio2_1t;
        out.y1 = (z - out.y0) + kPio2_1t;
      } else {
        z += kPio2_2;
        out.y0 = z + kPio2_2t;
        out.y1 = (z - out.y0) + kPio2_2t;
      }
      out.n = -1;
    }
    out.ok = true;
    return out;
  }
  if (ix <= 0x413921fb) {  // |x| ~<= 2^19*(pi/2): medium size
    double t = std::fabs(x);
    // Nearest multiple of pi/2: for |x| = 10, 6.37 + 0.5 truncates to 6, leaving about 0.575. In
    // this range n is at least 1.
    const int n = static_cast<int>(t * kInvPio2 + 0.5);
    const double fn = static_cast<double>(n);
    double r = t - fn * kPio2_1;
    double w = fn * kPio2_1t;  // first round, good to 85 bits
    double y0;
    // The test n < 32 comes first because it also keeps the table index n - 1 in bounds.
    if (n < 32 && ix != kNpio2Hw[n - 1]) {
      y0 = r - w;  // no cancellation possible
    } else {
      const std::int32_t j = ix >> 20;
      y0 = r - w;
      // Drop in binary exponent from x to y0, that is, roughly how many leading bits cancelled. A
      // large drop means the pieces used so far are too short.
      std::int32_t i = j - ((hiWord(y0) >> 20) & 0x7ff);
      if (i > 16) {  // second round, good to 118 bits
        t = r;
        w = fn * kPio2_2;
        r = t - w;
        // Besides the next tail, w takes in the rounding error of the new r, so r - w still
        // represents the full difference.
        w = fn * kPio2_2t - ((t - r) - w);
        y0 = r - w;
        i = j - ((hiWord(y0) >> 20) & 0x7ff);
        if (i > 49) {  // third round, 151 bits
          t = r;
          w = fn * kPio2_3;
          r = t - w;
          w = fn * kPio2_3t - ((t - r) - w);
          y0 = r - w;
        }
      }
    }
    const double y1 = (r - y0) - w;
    out.ok = true;
    if (hx < 0) {
      out.n = -n;
      out.y0 = -y0;
      out.y1 = -y1;
    } else {
      out.n = n;
      out.y0 = y0;
      out.y1 = y1;
    }
    return out;
  }
  out.ok = false;
  return out;
}

double sin(double x) {
  const std::int32_t ix = hiWord(x) & 0x7fffffff;
  if (ix <= 0x3fe921fb) return kernelSin(x, 0.0, 0);
  // Must come before the reduction, whose integer steps assume a finite exponent.
  if (ix >= 0x7ff00000) return x - x;  // NaN for inf and NaN
  int n;
  double y[2];
  const RemPio2 r = remPio2(x);
  if (r.ok) {
    n = r.n;
    y[0] = r.y0;
    y[1] = r.y1;
  } else {
    n = remPio2Large(x, y);
  }
  // The low two bits of n select the quadrant. For n = 1, sin(r + pi/2) is cos(r); n = -1 maps to
  // case 3 and gives -cos(r).
  switch (n & 3) {
    case 0: return kernelSin(y[0], y[1], 1);
    case 1: return kernelCos(y[0], y[1]);
    case 2: return -kernelSin(y[0], y[1], 1);
    default: return -kernelCos(y[0], y[1]);
  }
}

double cos(double x) {
  const std::int32_t ix = hiWord(x) & 0x7fffffff;
  if (ix <= 0x3fe921fb) return kernelCos(x, 0.0);
  if (ix >= 0x7ff00000) return x - x;
  int n;
  double y[2];
  const RemPio2 r = remPio2(x);
  if (r.ok) {
    n = r.n;
    y[0] = r.y0;
    y[1] = r.y1;
  } else {
    n = remPio2Large(x, y);
  }
  // Same quadrants, shifted by one: cos(r + pi/2) is -sin(r).
  switch (n & 3) {
    case 0: return kernelCos(y[0], y[1]);
    case 1: return -kernelSin(y[0], y[1], 1);
    case 2: return -kernelCos(y[0], y[1]);
    default: return kernelSin(y[0], y[1], 1);
  }
}

// Handles special operands first, then computes log2(|x|) as t1 + t2, multiplies it by y in two
// parts, and raises 2 to the result. The extra precision matters because y magnifies any error in
// the logarithm.
double pow(double x, double y) {
  const std::int32_t hx = hiWord(x);
  const std::uint32_t lx = loWord(x);
  const std::int32_t hy = hiWord(y);
  const std::uint32_t ly = loWord(y);
  std::int32_t ix = hx & 0x7fffffff;
  const std::int32_t iy = hy & 0x7fffffff;

  // x^+-0 = 1 and 1^y = 1, NaN arguments included.
  if ((static_cast<std::uint32_t>(iy) | ly) == 0) return 1.0;
  if (x == 1.0) return 1.0;

  if (ix > 0x7ff00000 || (ix == 0x7ff00000 && lx != 0) || iy > 0x7ff00000 ||
    (iy == 0x7ff00000 && ly != 0)) {
    return x + y;
  }

  // For negative x: yisint 0 = y not an integer, 1 = odd integer, 2 = even integer.
  int yisint = 0;
  if (hx < 0) {
    if (iy >= 0x43400000) {
      yisint = 2;  // |y| >= 2^53: even
    } else if (iy >= 0x3ff00000) {
      const int k = (iy >> 20) - 0x3ff;  // exponent
      if (k > 20) {
        // Shifts the fraction bits out and back; if nothing was lost, y is an integer and the
        // lowest kept bit tells odd from even.
        const std::uint32_t j = ly >> (52 - k);
        if ((j << (52 - k)) == ly) yisint = 2 - static_cast<int>(j & 1);
      } else if (ly == 0) {
        // The same test for when the fraction starts in the high word. For y = 3, k is 1, j is
        // 0x801, and its low bit 1 gives yisint = 1.
        const std::int32_t j = iy >> (20 - k);
        if ((j << (20 - k)) == iy) yisint = 2 - static_cast<int>(j & 1);
      }
    }
  }

  // Special values of y.
  if (ly == 0) {
    if (iy == 0x7ff00000) {  // y = +-inf
      if (((ix - 0x3ff00000) | static_cast<std::int32_t>(lx)) == 0) return 1.0;  // (-1)^+-inf
      if (ix >= 0x3ff00000) return (hy >= 0) ? y : 0.0;  // (|x|>1)^+-inf = inf, 0
      return (hy < 0) ? -y : 0.0;                        // (|x|<1)^-,+inf = inf, 0
    }
    if (iy == 0x3ff00000) {  // y = +-1
      if (hy < 0) return 1.0 / x;
      return x;
    }
    if (hy == 0x40000000) return x * x;  // y = 2
    if (hy == 0x3fe00000) {              // y = 0.5
      // -0.0 and negative x are left to the code below, which gives +0 for -0.0, +inf for -inf and
      // NaN for other negative values.
      if (hx >= 0) return std::sqrt(x);
    }
  }

  double ax = std::fabs(x);
  // Special values of x.
  if (lx == 0) {
    if (ix == 0x7ff00000 || ix == 0 || ix == 0x3ff00000) {
      double z = ax;  // x is +-0, +-inf, +-1
      // Turns zero into infinity and infinity into zero; the sign is applied afterwards.
      if (hy < 0) z = 1.0 / z;
      if (hx < 0) {
        if (((ix - 0x3ff00000) | yisint) == 0) {
          z = (z - z) / (z - z);  // (-1)^non-integer is NaN
        } else if (yisint == 1) {
          z = -z;  // (x<0)^odd = -(|x|^odd)
        }
      }
      return z;
    }
  }

  int n = static_cast<int>(static_cast<std::uint32_t>(hx) >> 31) ^ 1;  // 0 for negative x
  // (x<0)^non-integer is NaN.
  if ((n | yisint) == 0) return (x - x) / (x - x);

  double s = 1.0;  // sign of the result
  // True only for negative x with odd y: n must be 0 and yisint 1.
  if ((n | (yisint - 1)) == 0) s = -1.0;

  double t1;
  double t2;
  if (iy > 0x41e00000) {  // |y| > 2^31
    if (iy > 0x43f00000) {  // |y| > 2^64: must overflow or underflow
      // The sign s is not needed here: a y this large is an even integer.
      if (ix <= 0x3fefffff) return (hy < 0) ? kHuge * kHuge : kTiny * kTiny;
      if (ix >= 0x3ff00000) return (hy > 0) ? kHuge * kHuge : kTiny * kTiny;
    }
    // Over/underflow when x is not close to one.
    if (ix < 0x3fefffff) return (hy < 0) ? s * kHuge * kHuge : s * kTiny * kTiny;
    if (ix > 0x3ff00000) return (hy > 0) ? s * kHuge * kHuge : s * kTiny * kTiny;
    // |1-x| <= 2^-20: log(x) by x - x^2/2 + x^3/3 - x^4/4.
    const double t = ax - 1.0;  // 20 trailing zeros
    // Second and later terms of the series, t^2/2 - t^3/3 + t^4/4, to be subtracted from t.
    const double w = (t * t) * (0.5 - t * (0.3333333333333333333333 - t * 0.25));
    const double u = kIvln2H * t;
    const double v = t * kIvln2L - w * kIvln2;
    // t1 is cut to its high word so that it can be multiplied exactly later; t2 picks up what the
    // cut removed.
    t1 = withLo(u + v, 0);
    t2 = v - (t1 - u);
  } else {
    n = 0;
    if (ix < 0x00100000) {  // subnormal x
      // Scaling by 2^53 makes the value normal so that its exponent can be read; n takes the 53
      // back.
      ax *= kTwo53;
      n -= 53;
      ix = hiWord(ax);
    }
    n += (ix >> 20) - 0x3ff;
    const std::int32_t j = ix & 0x000fffff;
    int k;
    ix = j | 0x3ff00000;  // normalize ix
    // Picks the nearer base, 1 or 1.5, to keep ss small. For x = 3 the mantissa is 1.5, so k = 1,
    // ss = 0, and the logarithm is just n = 1 plus log2(1.5). Mantissas near 2 are halved and use
    // base 1.
    if (j <= 0x3988E) {
      k = 0;  // |x| < sqrt(3/2)
    } else if (j < 0xBB67A) {
      k = 1;  // |x| < sqrt(3)
    } else {
      k = 0;
      n += 1;
      ix -= 0x00100000;
    }
    ax = withHi(ax, ix);

    // ss = s_h + s_l = (x-1)/(x+1) or (x-1.5)/(x+1.5).
    double u = ax - kBp[k];
    double v = 1.0 / (ax + kBp[k]);
    const double ss = u * v;
    const double s_h = withLo(ss, 0);
    // t_h = ax + bp[k], high part.
    double t_h = fromWords(static_cast<std::uint32_t>(((ix >> 1) | 0x20000000) + 0x00080000 + (k << 18)), 0);
    double t_l = ax - (t_h - kBp[k]);
    // s_h is a shortened quotient. Its remainder u - s_h*(t_h + t_l), formed from exact products
    // of short values and multiplied by v, gives the missing low part.
    const double s_l = v * ((u - s_h * t_h) - s_h * t_l);
    // log(ax).
    double s2 = ss * ss;
    double r = s2 * s2 * (L1 + s2 * (L2 + s2 * (L3 + s2 * (L4 + s2 * (L5 + s2 * L6)))));
    r += s_l * (s_h + ss);
    s2 = s_h * s_h;
    // Sums 3 + s_h^2 + r and keeps the high part; t_l then recovers the rest by subtracting the
    // terms in the order they were added.
    t_h = withLo(3.0 + s2 + r, 0);
    t_l = r - ((t_h - 3.0) - s2);
    // u + v = ss*(1 + ...).
    u = s_h * t_h;
    v = s_l * t_h + t_l * ss;
    // 2/(3 log2)*(ss + ...).
    const double p_h = withLo(u + v, 0);
    const double p_l = v - (p_h - u);
    const double z_h = kCpH * p_h;
    const double z_l = kCpL * p_h + p_l * kCp + kDpL[k];
    // log2(ax) = (ss + ...)*2/(3 log2) = n + dp_h + z_h + z_l.
    const double t = static_cast<double>(n);
    t1 = withLo(((z_h + z_l) + kDpH[k]) + t, 0);
    // Removes the terms from t1 in the reverse order of their addition, so the difference is the
    // part lost by truncation.
    t2 = z_l - (((t1 - t) - kDpH[k]) - z_h);
  }

  // (y1 + y2)*(t1 + t2) with y split in two.
  const double y1 = withLo(y, 0);
  // y1 and t1 each have 21 significant bits, so y1*t1 is exact; everything left over goes into
  // p_l.
  const double p_l = (y - y1) * t1 + y * t2;
  double p_h = y1 * t1;
  double z = p_l + p_h;
  std::int32_t j = hiWord(z);
  std::int32_t i = static_cast<std::int32_t>(loWord(z));
  if (j >= 0x40900000) {  // z >= 1024
    if (((j - 0x40900000) | i) != 0) return s * kHuge * kHuge;  // overflow
    // z is exactly 1024 here, so the low part decides whether the true exponent lies far enough
    // past the limit to round to infinity.
    if (p_l + kOvt > z - p_h) return s * kHuge * kHuge;
  } else if ((j & 0x7fffffff) >= 0x4090cc00) {  // z <= -1075
    if (((j - static_cast<std::int32_t>(0xc090cc00)) | i) != 0) return s * kTiny * kTiny;  // underflow
    // z is exactly -1075 here, and the low part again decides on which side the true value falls.
    if (p_l <= z - p_h) return s * kTiny * kTiny;
  }

  // 2^(p_h + p_l).
  i = j & 0x7fffffff;
  int k = (i >> 20) - 0x3ff;
  n = 0;
  if (i > 0x3fe00000) {  // |z| > 0.5: n = [z + 0.5]
    // Adds one half at the bit position given by the exponent, then truncates. For z = 2.5, j is
    // 0x40040000, n becomes 0x40080000 and t is 3, so n = 3 and p_h drops to -0.5.
    n = j + (0x00100000 >> (k + 1));
    k = ((n & 0x7fffffff) >> 20) - 0x3ff;  // new k for n
    const double t = fromWords(static_cast<std::uint32_t>(n & ~(0x000fffff >> k)), 0);
    n = ((n & 0x000fffff) | 0x00100000) >> (20 - k);
    if (j < 0) n = -n;
    p_h -= t;
  }
  const double t = withLo(p_l + p_h, 0);
  // Multiplies the remaining fraction by ln2 in two parts, u + v, so that z and its tail w can go
  // into the exponential formula.
  const double u = t * kLg2H;
  const double v = (p_l - (t - p_h)) * kLg2 + t * kLg2L;
  z = u + v;
  const double w = v - (z - u);
  const double tt = z * z;
  t1 = z - tt * (P1 + tt * (P2 + tt * (P3 + tt * (P4 + tt * P5))));
  const double r = (z * t1) / (t1 - 2.0) - (w + z * w);
  z = 1.0 - (r - z);
  j = hiWord(z);
  // Adds n directly to the exponent field, which multiplies by 2^n. The shift is done unsigned
  // because n may be negative.
  j += static_cast<std::int32_t>(static_cast<std::uint32_t>(n) << 20);
  // An exponent field of zero or less cannot be written in place, so scalbn does the scaling and
  // rounds into the subnormal range.
  if ((j >> 20) <= 0) {
    z = scalbn(n, z);  // subnormal output
  } else {
    z = withHi(z, j);
  }
  return s * z;
}

}  // namespace engine::javamath
