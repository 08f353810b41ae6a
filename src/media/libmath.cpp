// The musl 1.2.3 / FreeBSD msun algorithms with their exact operation order, so
// every intermediate rounds as it does there (the build uses -ffp-contract=off and
// x86-64 evaluates float and double expressions in their own precision).
#include "media/libmath.h"

#include <bit>
#include <cmath>
#include <immintrin.h>
#include <limits>

#include "engine/javamath.h"

namespace media::libmath {
namespace {

#include "media/libmath_tables.inc"

inline std::uint64_t asU64(double x) { return std::bit_cast<std::uint64_t>(x); }
inline double asF64(std::uint64_t u) { return std::bit_cast<double>(u); }
inline std::uint32_t asU32(float x) { return std::bit_cast<std::uint32_t>(x); }
inline float asF32(std::uint32_t u) { return std::bit_cast<float>(u); }
inline std::uint32_t highWord(double x) { return static_cast<std::uint32_t>(asU64(x) >> 32); }
constexpr double fromWords(std::uint32_t hi, std::uint32_t lo) {
  return std::bit_cast<double>((std::uint64_t{hi} << 32) | lo);
}

// Overflow, underflow and invalid results with the sign the callers ask for.
inline double overflow(std::uint32_t sign) { return (sign ? -0x1p769 : 0x1p769) * 0x1p769; }
inline double underflow(std::uint32_t sign) { return (sign ? -0x1p-767 : 0x1p-767) * 0x1p-767; }
inline double invalid(double x) { return (x - x) / (x - x); }

// ---------------------------------------------------------------------------
// Double-precision sin and cos kernels on [-pi/4, pi/4]; y is the tail of x.
// ---------------------------------------------------------------------------
constexpr double S1 = fromWords(0xBFC55555, 0x55555549);
constexpr double S2 = fromWords(0x3F811111, 0x1110F8A6);
constexpr double S3 = fromWords(0xBF2A01A0, 0x19C161D5);
constexpr double S4 = fromWords(0x3EC71DE3, 0x57B1FE7D);
constexpr double S5 = fromWords(0xBE5AE5E6, 0x8A2B9CEB);
constexpr double S6 = fromWords(0x3DE5D93A, 0x5ACFD57C);

double kernelSin(double x, double y, int iy) {
  const double z = x * x;
  const double w = z * z;
  const double r = S2 + z * (S3 + z * S4) + z * w * (S5 + z * S6);
  const double v = z * x;
  if (iy == 0) return x + v * (S1 + z * r);
  return x - ((z * (0.5 * y - v * r) - y) - v * S1);
}

constexpr double C1 = fromWords(0x3FA55555, 0x5555554C);
constexpr double C2 = fromWords(0xBF56C16C, 0x16C15177);
constexpr double C3 = fromWords(0x3EFA01A0, 0x19CB1590);
constexpr double C4 = fromWords(0xBE927E4F, 0x809C52AD);
constexpr double C5 = fromWords(0x3E21EE9E, 0xBDB4B1C4);
constexpr double C6 = fromWords(0xBDA8FAE9, 0xBE8838D4);

double kernelCos(double x, double y) {
  const double z = x * x;
  double w = z * z;
  const double r = z * (C1 + z * (C2 + z * C3)) + w * w * (C4 + z * (C5 + z * C6));
  const double hz = 0.5 * z;
  w = 1.0 - hz;
  return w + (((1.0 - w) - hz) + (z * r - x * y));
}

// ---------------------------------------------------------------------------
// Reduction by pi/2.
// ---------------------------------------------------------------------------
constexpr double kToInt = 1.5 / std::numeric_limits<double>::epsilon();  // 1.5*2^52
constexpr double kPio4 = 0x1.921fb54442d18p-1;
constexpr double kInvPio2 = fromWords(0x3FE45F30, 0x6DC9C883);
constexpr double kPio2_1 = fromWords(0x3FF921FB, 0x54400000);
constexpr double kPio2_1t = fromWords(0x3DD0B461, 0x1A626331);
constexpr double kPio2_2 = fromWords(0x3DD0B461, 0x1A600000);
constexpr double kPio2_2t = fromWords(0x3BA3198A, 0x2E037073);
constexpr double kPio2_3 = fromWords(0x3BA3198A, 0x2E000000);
constexpr double kPio2_3t = fromWords(0x397B839A, 0x252049C1);

// One step x - k*pi/2 with k in {1, 2, 3, 4}, signed like x.
RemPio2 smallStep(double x, int k, bool negative) {
  RemPio2 out;
  out.ok = true;
  if (!negative) {
    const double z = x - k * kPio2_1;
    out.y0 = z - k * kPio2_1t;
    out.y1 = (z - out.y0) - k * kPio2_1t;
    out.n = k;
  } else {
    const double z = x + k * kPio2_1;
    out.y0 = z + k * kPio2_1t;
    out.y1 = (z - out.y0) + k * kPio2_1t;
    out.n = -k;
  }
  return out;
}

RemPio2 mediumReduction(double x, std::uint32_t ix) {
  RemPio2 out;
  out.ok = true;
  // Nearest integer to x*2/pi through the 1.5*2^52 shift.
  double fn = x * kInvPio2 + kToInt - kToInt;
  std::int32_t n = static_cast<std::int32_t>(fn);
  double r = x - fn * kPio2_1;
  double w = fn * kPio2_1t;  // first round, good to 85 bits
  // Keep |y| <= pi/4 even where the product rounded to the far integer.
  if (r - w < -kPio4) {
    n--;
    fn--;
    r = x - fn * kPio2_1;
    w = fn * kPio2_1t;
  } else if (r - w > kPio4) {
    n++;
    fn++;
    r = x - fn * kPio2_1;
    w = fn * kPio2_1t;
  }
  double y0 = r - w;
  const int ex = static_cast<int>(ix >> 20);
  int ey = static_cast<int>((asU64(y0) >> 52) & 0x7ff);
  if (ex - ey > 16) {  // second round, good to 118 bits
    double t = r;
    w = fn * kPio2_2;
    r = t - w;
    w = fn * kPio2_2t - ((t - r) - w);
    y0 = r - w;
    ey = static_cast<int>((asU64(y0) >> 52) & 0x7ff);
    if (ex - ey > 49) {  // third round, good to 151 bits
      t = r;
      w = fn * kPio2_3;
      r = t - w;
      w = fn * kPio2_3t - ((t - r) - w);
      y0 = r - w;
    }
  }
  out.n = n;
  out.y0 = y0;
  out.y1 = (r - y0) - w;
  return out;
}

// ---------------------------------------------------------------------------
// expm1 in double precision (for tanh).
// ---------------------------------------------------------------------------
constexpr double kO_threshold = fromWords(0x40862E42, 0xFEFA39EF);
constexpr double kLn2Hi = fromWords(0x3fe62e42, 0xfee00000);
constexpr double kLn2Lo = fromWords(0x3dea39ef, 0x35793c76);
constexpr double kInvLn2 = fromWords(0x3ff71547, 0x652b82fe);
constexpr double Q1 = fromWords(0xBFA11111, 0x111110F4);
constexpr double Q2 = fromWords(0x3F5A01A0, 0x19FE5585);
constexpr double Q3 = fromWords(0xBF14CE19, 0x9EAADBB7);
constexpr double Q4 = fromWords(0x3ED0CFCA, 0x86E65239);
constexpr double Q5 = fromWords(0xBE8AFDB7, 0x6E09C32D);

double expm1(double x) {
  const std::uint64_t ux = asU64(x);
  const std::uint32_t hx = static_cast<std::uint32_t>(ux >> 32) & 0x7fffffff;
  const int sign = static_cast<int>(ux >> 63);
  int k;
  double hi;
  double lo;
  double c = 0.0;

  if (hx >= 0x4043687A) {  // |x| >= 56*ln2
    if (std::isnan(x)) return x;
    if (sign) return -1;
    if (x > kO_threshold) return x * 0x1p1023;
  }

  if (hx > 0x3fd62e42) {  // |x| > ln2/2
    if (hx < 0x3FF0A2B2) {  // |x| < 1.5 ln2
      if (!sign) {
        hi = x - kLn2Hi;
        lo = kLn2Lo;
        k = 1;
      } else {
        hi = x + kLn2Hi;
        lo = -kLn2Lo;
        k = -1;
      }
    } else {
      k = static_cast<int>(kInvLn2 * x + (sign ? -0.5 : 0.5));
      const double t = k;
      hi = x - t * kLn2Hi;  // exact
      lo = t * kLn2Lo;
    }
    x = hi - lo;
    c = (hi - x) - lo;
  } else if (hx < 0x3c900000) {  // |x| < 2^-54
    return x;
  } else {
    k = 0;
  }

  const double hfx = 0.5 * x;
  const double hxs = x * hfx;
  const double r1 = 1.0 + hxs * (Q1 + hxs * (Q2 + hxs * (Q3 + hxs * (Q4 + hxs * Q5))));
  const double t = 3.0 - r1 * hfx;
  double e = hxs * ((r1 - t) / (6.0 - x * t));
  if (k == 0) return x - (x * e - hxs);
  e = x * (e - c) - c;
  e -= hxs;
  if (k == -1) return 0.5 * (x - e) - 0.5;
  if (k == 1) {
    if (x < -0.25) return -2.0 * (e - (x + 0.5));
    return 1.0 + 2.0 * (x - e);
  }
  const double twopk = asF64(static_cast<std::uint64_t>(0x3ff + k) << 52);
  double y;
  if (k < 0 || k > 56) {  // exp(x) - 1 rounds like exp(x)
    y = x - e + 1.0;
    if (k == 1024) {
      y = y * 2.0 * 0x1p1023;
    } else {
      y = y * twopk;
    }
    return y - 1.0;
  }
  const double twomk = asF64(static_cast<std::uint64_t>(0x3ff - k) << 52);
  if (k < 20) {
    y = (x - e + (1 - twomk)) * twopk;
  } else {
    y = (x - (e + twomk) + 1) * twopk;
  }
  return y;
}

// ---------------------------------------------------------------------------
// Table-driven log and pow. Table layouts (indices into the bit-pattern arrays):
//   kLogData:    ln2hi, ln2lo, poly[5], poly1[11], {invc, logc}[128], {chi, clo}[128]
//   kPowLogData: ln2hi, ln2lo, poly[7], {invc, pad, logc, logctail}[128]
//   kExpData:    invln2N, shift, negln2hiN, negln2loN, poly[4], exp2 shift and
//                poly[5] (unused here), {tail, sbits}[128] as raw bits
// ---------------------------------------------------------------------------
constexpr int kLogTableBits = 7;
constexpr int kLogN = 1 << kLogTableBits;
inline double logLn2Hi() { return asF64(kLogData[0]); }
inline double logLn2Lo() { return asF64(kLogData[1]); }
inline double logA(int i) { return asF64(kLogData[2 + i]); }
inline double logB(int i) { return asF64(kLogData[7 + i]); }
inline double logInvc(int i) { return asF64(kLogData[18 + 2 * i]); }
inline double logLogc(int i) { return asF64(kLogData[19 + 2 * i]); }
inline double logChi(int i) { return asF64(kLogData[274 + 2 * i]); }
inline double logClo(int i) { return asF64(kLogData[275 + 2 * i]); }

constexpr int kPowLogTableBits = 7;
constexpr int kPowLogN = 1 << kPowLogTableBits;
inline double powLn2Hi() { return asF64(kPowLogData[0]); }
inline double powLn2Lo() { return asF64(kPowLogData[1]); }
inline double powA(int i) { return asF64(kPowLogData[2 + i]); }
inline double powInvc(int i) { return asF64(kPowLogData[9 + 4 * i]); }
inline double powLogc(int i) { return asF64(kPowLogData[11 + 4 * i]); }
inline double powLogctail(int i) { return asF64(kPowLogData[12 + 4 * i]); }

constexpr int kExpTableBits = 7;
constexpr int kExpN = 1 << kExpTableBits;
inline double expInvLn2N() { return asF64(kExpData[0]); }
inline double expShift() { return asF64(kExpData[1]); }
inline double expNegLn2HiN() { return asF64(kExpData[2]); }
inline double expNegLn2LoN() { return asF64(kExpData[3]); }
inline double expC(int i) { return asF64(kExpData[4 + i - 2]); }  // C2 .. C5
inline std::uint64_t expTab(std::uint64_t i) { return kExpData[14 + i]; }

inline std::uint32_t top12(double x) { return static_cast<std::uint32_t>(asU64(x) >> 52); }

// log(x) as hi + tail with about 15 extra bits; ix is x's representation with a
// subnormal x normalised (negative exponent field).
double powLog(std::uint64_t ix, double* tail) {
  constexpr std::uint64_t kOff = 0x3fe6955500000000ull;
  const std::uint64_t tmp = ix - kOff;
  const int i = static_cast<int>((tmp >> (52 - kPowLogTableBits)) % kPowLogN);
  const int k = static_cast<int>(static_cast<std::int64_t>(tmp) >> 52);
  const std::uint64_t iz = ix - (tmp & 0xfffull << 52);
  const double z = asF64(iz);
  const double kd = static_cast<double>(k);

  const double invc = powInvc(i);
  const double logc = powLogc(i);
  const double logctail = powLogctail(i);

  // z/c - 1 exactly: split z so that rhi, rlo and rhi*rhi are exact.
  const double zhi = asF64((iz + (1ull << 31)) & (~0ull << 32));
  const double zlo = z - zhi;
  const double rhi = zhi * invc - 1.0;
  const double rlo = zlo * invc;
  const double r = rhi + rlo;

  const double t1 = kd * powLn2Hi() + logc;
  const double t2 = t1 + r;
  const double lo1 = kd * powLn2Lo() + logctail;
  const double lo2 = t1 - t2 + r;

  const double ar = powA(0) * r;  // A[0] = -0.5
  const double ar2 = r * ar;
  const double ar3 = r * ar2;
  const double arhi = powA(0) * rhi;
  const double arhi2 = rhi * arhi;
  const double hi = t2 + arhi2;
  const double lo3 = rlo * (ar + arhi);
  const double lo4 = t2 - hi + arhi2;
  const double p =
      (ar3 * (powA(1) + r * powA(2) + ar2 * (powA(3) + r * powA(4) + ar2 * (powA(5) + r * powA(6)))));
  const double lo = lo1 + lo2 + lo3 + lo4 + p;
  const double y = hi + lo;
  *tail = hi - y + lo;
  return y;
}

// scale*(1 + tmp) where the exponent of scale may have overflowed (ki > 0) or the
// result may be subnormal (ki < 0).
double expSpecialCase(double tmp, std::uint64_t sbits, std::uint64_t ki) {
  if ((ki & 0x80000000) == 0) {
    sbits -= 1009ull << 52;
    const double scale = asF64(sbits);
    return 0x1p1009 * (scale + scale * tmp);
  }
  sbits += 1022ull << 52;
  const double scale = asF64(sbits);
  double y = scale + scale * tmp;
  if (std::fabs(y) < 1.0) {
    // Round y to the right precision before scaling into the subnormal range.
    const double one = (y < 0.0) ? -1.0 : 1.0;
    double lo = scale - y + scale * tmp;
    const double hi = one + y;
    lo = one - hi + y + lo;
    y = (hi + lo) - one;
    if (y == 0) y = asF64(sbits & 0x8000000000000000ull);
  }
  return 0x1p-1022 * y;
}

constexpr std::uint32_t kSignBias = 0x800 << kExpTableBits;

// sign*exp(x + xtail), |xtail| < 2^-8/N; sign_bias is kSignBias or 0.
double powExp(double x, double xtail, std::uint32_t signBias) {
  std::uint32_t abstop = top12(x) & 0x7ff;
  if (abstop - top12(0x1p-54) >= top12(512.0) - top12(0x1p-54)) {
    if (abstop - top12(0x1p-54) >= 0x80000000) {
      // Tiny x: avoid a spurious underflow.
      const double one = 1.0 + x;
      return signBias ? -one : one;
    }
    if (abstop >= top12(1024.0)) {
      if (asU64(x) >> 63) return underflow(signBias);
      return overflow(signBias);
    }
    abstop = 0;  // large x: handled by the special case below
  }

  // exp(x) = 2^(k/N) * exp(r), x = k*ln2/N + r, |r| <= ln2/2N.
  const double z = expInvLn2N() * x;
  double kd = z + expShift();
  const std::uint64_t ki = asU64(kd);
  kd -= expShift();
  double r = x + kd * expNegLn2HiN() + kd * expNegLn2LoN();
  r += xtail;
  const std::uint64_t idx = 2 * (ki % kExpN);
  const std::uint64_t top = (ki + signBias) << (52 - kExpTableBits);
  const double tail = asF64(expTab(idx));
  const std::uint64_t sbits = expTab(idx + 1) + top;
  const double r2 = r * r;
  const double tmp = tail + r + r2 * (expC(2) + r * expC(3)) + r2 * r2 * (expC(4) + r * expC(5));
  if (abstop == 0) return expSpecialCase(tmp, sbits, ki);
  const double scale = asF64(sbits);
  return scale + scale * tmp;
}

// 0: not an integer, 1: odd integer, 2: even integer (iy finite and non-zero).
int checkInt(std::uint64_t iy) {
  const int e = static_cast<int>(iy >> 52 & 0x7ff);
  if (e < 0x3ff) return 0;
  if (e > 0x3ff + 52) return 2;
  if (iy & ((1ull << (0x3ff + 52 - e)) - 1)) return 0;
  if (iy & (1ull << (0x3ff + 52 - e))) return 1;
  return 2;
}

// True for the representations of 0, infinity and NaN.
bool zeroInfNan(std::uint64_t i) { return 2 * i - 1 >= 2 * asU64(std::numeric_limits<double>::infinity()) - 1; }

// ---------------------------------------------------------------------------
// log10
// ---------------------------------------------------------------------------
constexpr double kIvln10Hi = fromWords(0x3fdbcb7b, 0x15200000);
constexpr double kIvln10Lo = fromWords(0x3dbb9438, 0xca9aadd5);
constexpr double kLog10_2Hi = fromWords(0x3FD34413, 0x509F6000);
constexpr double kLog10_2Lo = fromWords(0x3D59FEF3, 0x11F12B36);
constexpr double Lg1 = fromWords(0x3FE55555, 0x55555593);
constexpr double Lg2 = fromWords(0x3FD99999, 0x9997FA04);
constexpr double Lg3 = fromWords(0x3FD24924, 0x94229359);
constexpr double Lg4 = fromWords(0x3FCC71C5, 0x1D8E78AF);
constexpr double Lg5 = fromWords(0x3FC74664, 0x96CB03DE);
constexpr double Lg6 = fromWords(0x3FC39A09, 0xD078C69F);
constexpr double Lg7 = fromWords(0x3FC2F112, 0xDF3E5244);

// ---------------------------------------------------------------------------
// Single precision.
// ---------------------------------------------------------------------------
constexpr float kExpfLn2Hi = 6.9314575195e-1f;  // 0x3f317200
constexpr float kExpfLn2Lo = 1.4286067653e-6f;  // 0x35bfbe8e
constexpr float kExpfInvLn2 = 1.4426950216e+0f;  // 0x3fb8aa3b
constexpr float kExpfP1 = 1.6666625440e-1f;     // 0xaaaa8f.0p-26
constexpr float kExpfP2 = -2.7667332906e-3f;    // -0xb55215.0p-32

constexpr float kEm1Ln2Hi = 6.9313812256e-01f;        // 0x3f317180
constexpr float kEm1Ln2Lo = 9.0580006145e-06f;        // 0x3717f7d1
constexpr float kEm1InvLn2 = 1.4426950216e+00f;       // 0x3fb8aa3b
constexpr float kEm1Q1 = -3.3333212137e-2f;           // -0x888868.0p-28
constexpr float kEm1Q2 = 1.5807170421e-3f;            // 0xcf3010.0p-33

constexpr double kSinfS1 = -0x15555554cbac77.0p-55;
constexpr double kSinfS2 = 0x111110896efbb2.0p-59;
constexpr double kSinfS3 = -0x1a00f9e2cae774.0p-65;
constexpr double kSinfS4 = 0x16cd878c3b46a7.0p-71;
constexpr double kCosfC0 = -0x1ffffffd0c5e81.0p-54;
constexpr double kCosfC1 = 0x155553e1053a42.0p-57;
constexpr double kCosfC2 = -0x16c087e80f1e27.0p-62;
constexpr double kCosfC3 = 0x199342e0ee5069.0p-68;

// Small multiples of pi/2 rounded to double.
constexpr double kPio2 = 0x1.921fb54442d18p0;
constexpr double kS1pio2 = 1 * kPio2;
constexpr double kS2pio2 = 2 * kPio2;
constexpr double kS3pio2 = 3 * kPio2;
constexpr double kS4pio2 = 4 * kPio2;

constexpr double kPio4f = 0x1.921fb6p-1;
constexpr double kPio2_1f = fromWords(0x3FF921FB, 0x50000000);   // first 25 bits of pi/2
constexpr double kPio2_1tf = fromWords(0x3E5110b4, 0x611A6263);  // pi/2 - pio2_1

}  // namespace

RemPio2 remPio2(double x) {
  const std::uint64_t u = asU64(x);
  const bool negative = (u >> 63) != 0;
  const std::uint32_t ix = static_cast<std::uint32_t>(u >> 32) & 0x7fffffff;
  if (ix <= 0x3fe921fb) {  // |x| ~<= pi/4: no reduction
    RemPio2 out;
    out.ok = true;
    out.y0 = x;
    out.y1 = 0.0;
    return out;
  }
  if (ix <= 0x400f6a7a) {  // |x| ~<= 5pi/4
    if ((ix & 0xfffff) == 0x921fb) return mediumReduction(x, ix);  // ~pi/2 or ~pi: cancels
    return smallStep(x, ix <= 0x4002d97c ? 1 : 2, negative);
  }
  if (ix <= 0x401c463b) {  // |x| ~<= 9pi/4
    if (ix <= 0x4015fdbc) {  // |x| ~<= 7pi/4
      if (ix == 0x4012d97c) return mediumReduction(x, ix);  // ~3pi/2
      return smallStep(x, 3, negative);
    }
    if (ix == 0x401921fb) return mediumReduction(x, ix);  // ~2pi
    return smallStep(x, 4, negative);
  }
  if (ix < 0x413921fb) return mediumReduction(x, ix);  // |x| ~< 2^20*(pi/2)
  return RemPio2{};
}

double sin(double x) {
  const std::uint32_t ix = highWord(x) & 0x7fffffff;
  if (ix <= 0x3fe921fb) {  // |x| ~<= pi/4
    if (ix < 0x3e500000) return x;  // |x| < 2^-26
    return kernelSin(x, 0.0, 0);
  }
  if (ix >= 0x7ff00000) return x - x;  // NaN for inf and NaN
  const RemPio2 r = remPio2(x);
  if (!r.ok) return engine::javamath::sin(x);
  switch (r.n & 3) {
    case 0: return kernelSin(r.y0, r.y1, 1);
    case 1: return kernelCos(r.y0, r.y1);
    case 2: return -kernelSin(r.y0, r.y1, 1);
    default: return -kernelCos(r.y0, r.y1);
  }
}

double cos(double x) {
  const std::uint32_t ix = highWord(x) & 0x7fffffff;
  if (ix <= 0x3fe921fb) {  // |x| ~<= pi/4
    if (ix < 0x3e46a09e) return 1.0;  // |x| < 2^-27*sqrt(2)
    return kernelCos(x, 0.0);
  }
  if (ix >= 0x7ff00000) return x - x;
  const RemPio2 r = remPio2(x);
  if (!r.ok) return engine::javamath::cos(x);
  switch (r.n & 3) {
    case 0: return kernelCos(r.y0, r.y1);
    case 1: return -kernelSin(r.y0, r.y1, 1);
    case 2: return -kernelCos(r.y0, r.y1);
    default: return kernelSin(r.y0, r.y1, 1);
  }
}

double log(double x) {
  std::uint64_t ix = asU64(x);
  const std::uint32_t top = static_cast<std::uint32_t>(ix >> 48);
  constexpr std::uint64_t kLo = 0x3fee000000000000ull;  // 1 - 2^-4
  constexpr std::uint64_t kHi = 0x3ff1090000000000ull;  // 1 + 0x1.09p-4
  if (ix - kLo < kHi - kLo) {
    // Close to 1: a direct polynomial in r = x - 1.
    if (ix == asU64(1.0)) return 0;
    const double r = x - 1.0;
    const double r2 = r * r;
    const double r3 = r * r2;
    double y = r3 * (logB(1) + r * logB(2) + r2 * logB(3) +
                     r3 * (logB(4) + r * logB(5) + r2 * logB(6) +
                           r3 * (logB(7) + r * logB(8) + r2 * logB(9) + r3 * logB(10))));
    double w = r * 0x1p27;
    const double rhi = r + w - w;
    const double rlo = r - rhi;
    w = rhi * rhi * logB(0);  // B[0] = -0.5
    const double hi = r + w;
    double lo = r - hi + w;
    lo += logB(0) * rlo * (rhi + r);
    y += lo;
    y += hi;
    return y;
  }
  if (top - 0x0010 >= 0x7ff0 - 0x0010) {
    // x < 2^-1022, inf or NaN.
    if (ix * 2 == 0) return -std::numeric_limits<double>::infinity();
    if (ix == asU64(std::numeric_limits<double>::infinity())) return x;
    if ((top & 0x8000) || (top & 0x7ff0) == 0x7ff0) return invalid(x);
    // Subnormal: normalise.
    ix = asU64(x * 0x1p52);
    ix -= 52ull << 52;
  }

  // x = 2^k z with z in [OFF, 2*OFF); the subinterval i of z has c near its centre.
  constexpr std::uint64_t kOff = 0x3fe6000000000000ull;
  const std::uint64_t tmp = ix - kOff;
  const int i = static_cast<int>((tmp >> (52 - kLogTableBits)) % kLogN);
  const int k = static_cast<int>(static_cast<std::int64_t>(tmp) >> 52);
  const std::uint64_t iz = ix - (tmp & 0xfffull << 52);
  const double invc = logInvc(i);
  const double logc = logLogc(i);
  const double z = asF64(iz);

  // log(x) = log1p(z/c - 1) + log(c) + k*ln2.
  const double r = (z - logChi(i) - logClo(i)) * invc;
  const double kd = static_cast<double>(k);

  const double w = kd * logLn2Hi() + logc;
  const double hi = w + r;
  const double lo = w - hi + r + kd * logLn2Lo();

  const double r2 = r * r;
  return lo + r2 * logA(0) + r * r2 * (logA(1) + r * logA(2) + r2 * (logA(3) + r * logA(4))) + hi;
}

double log10(double x) {
  std::uint64_t u = asU64(x);
  std::uint32_t hx = static_cast<std::uint32_t>(u >> 32);
  int k = 0;
  if (hx < 0x00100000 || hx >> 31) {
    if (u << 1 == 0) return -1 / (x * x);  // log10(+-0) = -inf
    if (hx >> 31) return (x - x) / 0.0;    // log10(negative) = NaN
    // Subnormal: scale up.
    k -= 54;
    x *= 0x1p54;
    u = asU64(x);
    hx = static_cast<std::uint32_t>(u >> 32);
  } else if (hx >= 0x7ff00000) {
    return x;
  } else if (hx == 0x3ff00000 && u << 32 == 0) {
    return 0;
  }

  // Reduce x into [sqrt(2)/2, sqrt(2)].
  hx += 0x3ff00000 - 0x3fe6a09e;
  k += static_cast<int>(hx >> 20) - 0x3ff;
  hx = (hx & 0x000fffff) + 0x3fe6a09e;
  u = static_cast<std::uint64_t>(hx) << 32 | (u & 0xffffffff);
  x = asF64(u);

  const double f = x - 1.0;
  const double hfsq = 0.5 * f * f;
  const double s = f / (2.0 + f);
  const double z = s * s;
  double w = z * z;
  const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
  const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
  const double R = t2 + t1;

  // hi + lo = f - hfsq + s*(hfsq + R) ~ log(1 + f), hi with 32 low bits cleared.
  double hi = f - hfsq;
  hi = asF64(asU64(hi) & (~0ull << 32));
  const double lo = f - hi - hfsq + s * (hfsq + R);

  // val_hi + val_lo ~ log10(1 + f) + k*log10(2).
  double valHi = hi * kIvln10Hi;
  const double dk = k;
  const double y = dk * kLog10_2Hi;
  double valLo = dk * kLog10_2Lo + (lo + hi) * kIvln10Lo + lo * kIvln10Hi;

  w = y + valHi;
  valLo += (y - w) + valHi;
  valHi = w;
  return valLo + valHi;
}

double pow(double x, double y) {
  std::uint32_t signBias = 0;
  std::uint64_t ix = asU64(x);
  const std::uint64_t iy = asU64(y);
  std::uint32_t topx = top12(x);
  const std::uint32_t topy = top12(y);
  if (topx - 0x001 >= 0x7ff - 0x001 || (topy & 0x7ff) - 0x3be >= 0x43e - 0x3be) {
    // x subnormal, zero, negative, inf or NaN; or |y| < 2^-65, |y| >= 2^63 or NaN.
    if (zeroInfNan(iy)) {
      if (2 * iy == 0) return 1.0;
      if (ix == asU64(1.0)) return 1.0;
      const std::uint64_t inf2 = 2 * asU64(std::numeric_limits<double>::infinity());
      if (2 * ix > inf2 || 2 * iy > inf2) return x + y;
      if (2 * ix == 2 * asU64(1.0)) return 1.0;
      if ((2 * ix < 2 * asU64(1.0)) == !(iy >> 63)) return 0.0;  // |x|<1, y=inf or |x|>1, y=-inf
      return y * y;
    }
    if (zeroInfNan(ix)) {
      double x2 = x * x;
      if (ix >> 63 && checkInt(iy) == 1) x2 = -x2;
      return (iy >> 63) ? 1 / x2 : x2;
    }
    // x and y are non-zero and finite.
    if (ix >> 63) {
      const int yint = checkInt(iy);
      if (yint == 0) return invalid(x);
      if (yint == 1) signBias = kSignBias;
      ix &= 0x7fffffffffffffffull;
      topx &= 0x7ff;
    }
    if ((topy & 0x7ff) - 0x3be >= 0x43e - 0x3be) {
      // y is even here, so the sign needs no care.
      if (ix == asU64(1.0)) return 1.0;
      if ((topy & 0x7ff) < 0x3be) {
        // |y| < 2^-65: x^y ~= 1 + y*log(x).
        return ix > asU64(1.0) ? 1.0 + y : 1.0 - y;
      }
      return (ix > asU64(1.0)) == (topy < 0x800) ? overflow(0) : underflow(0);
    }
    if (topx == 0) {
      // Subnormal x: normalise so the exponent field becomes negative.
      ix = asU64(x * 0x1p52);
      ix &= 0x7fffffffffffffffull;
      ix -= 52ull << 52;
    }
  }

  double lo;
  const double hi = powLog(ix, &lo);
  const double yhi = asF64(iy & (~0ull << 27));
  const double ylo = y - yhi;
  const double lhi = asF64(asU64(hi) & (~0ull << 27));
  const double llo = hi - lhi + lo;
  const double ehi = yhi * lhi;
  const double elo = ylo * lhi + y * llo;  // |elo| < |y| * 2^-25
  return powExp(ehi, elo, signBias);
}

double tanh(double x) {
  std::uint64_t u = asU64(x);
  const int sign = static_cast<int>(u >> 63);
  u &= ~0ull >> 1;
  x = asF64(u);
  const std::uint32_t w = static_cast<std::uint32_t>(u >> 32);
  double t;
  if (w > 0x3fe193ea) {  // |x| > log(3)/2 ~= 0.5493 or NaN
    if (w > 0x40340000) {  // |x| > 20 or NaN
      t = 1 - 0 / x;
    } else {
      t = expm1(2 * x);
      t = 1 - 2 / (t + 2);
    }
  } else if (w > 0x3fd058ae) {  // |x| > log(5/3)/2 ~= 0.2554
    t = expm1(2 * x);
    t = t / (t + 2);
  } else if (w >= 0x00100000) {  // |x| >= 2^-1022
    t = expm1(-2 * x);
    t = -t / (t + 2);
  } else {  // subnormal
    t = x;
  }
  return sign ? -t : t;
}

float scalbnf(std::int32_t n, float x) {
  float y = x;
  if (n > 127) {
    y *= 0x1p127f;
    n -= 127;
    if (n > 127) {
      y *= 0x1p127f;
      n -= 127;
      if (n > 127) n = 127;
    }
  } else if (n < -126) {
    // Keep the final n below -24 so a subnormal result rounds only once.
    y *= 0x1p-126f * 0x1p24f;
    n += 126 - 24;
    if (n < -126) {
      y *= 0x1p-126f * 0x1p24f;
      n += 126 - 24;
      if (n < -126) n = -126;
    }
  }
  return y * asF32(static_cast<std::uint32_t>(0x7f + n) << 23);
}

float expf(float x) {
  const std::uint32_t bits = asU32(x);
  const int sign = static_cast<int>(bits >> 31);
  const std::uint32_t hx = bits & 0x7fffffff;

  if (hx >= 0x42aeac50) {  // |x| >= 87.33655 or NaN
    if (hx > 0x7f800000) return x;  // NaN
    if (hx >= 0x42b17218 && !sign) return x * 0x1p127f;  // x >= 88.722839: overflow
    if (sign && hx >= 0x42cff1b5) return 0;  // x <= -103.972084: underflow
  }

  float hi;
  float lo;
  int k;
  if (hx > 0x3eb17218) {  // |x| > ln2/2
    if (hx > 0x3f851592) {  // |x| > 1.5 ln2
      k = static_cast<int>(kExpfInvLn2 * x + (sign ? -0.5f : 0.5f));
    } else {
      k = 1 - sign - sign;
    }
    hi = x - static_cast<float>(k) * kExpfLn2Hi;  // exact
    lo = static_cast<float>(k) * kExpfLn2Lo;
    x = hi - lo;
  } else if (hx > 0x39000000) {  // |x| > 2^-14
    k = 0;
    hi = x;
    lo = 0;
  } else {
    return 1 + x;
  }

  const float xx = x * x;
  const float c = x - xx * (kExpfP1 + xx * kExpfP2);
  const float y = 1 + (x * c / (2 - c) - lo + hi);
  if (k == 0) return y;
  return scalbnf(k, y);
}

void expfRows(const float* x, float* y, std::size_t n) {
  // expf's steps on four lanes: the same operations in the same order (SSE2 has no fused
  // step), k chosen per lane by its range (k = 0 gives hi = x, lo = 0), and y * 2^k as
  // scalbnf forms it for the k of this range (-126 .. 126). Groups holding a lane with
  // |x| >= 87.33655 or NaN take the scalar call. |x| fits a signed compare.
  const __m128i abs_mask = _mm_set1_epi32(0x7fffffff);
  const __m128 sign_mask = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));
  const __m128 one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(x + i);
    const __m128i hx = _mm_and_si128(_mm_castps_si128(v), abs_mask);
    if (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(hx, _mm_set1_epi32(0x42aeac4f)))) != 0) {
      for (std::size_t l = 0; l < 4; ++l) y[i + l] = expf(x[i + l]);
      continue;
    }
    const __m128i sign = _mm_srli_epi32(_mm_castps_si128(v), 31);
    const __m128 half = _mm_or_ps(_mm_set1_ps(0.5f), _mm_and_ps(v, sign_mask));
    const __m128i kbig = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(kExpfInvLn2), v), half));
    const __m128i kmid = _mm_sub_epi32(_mm_set1_epi32(1), _mm_add_epi32(sign, sign));
    const __m128i big = _mm_cmpgt_epi32(hx, _mm_set1_epi32(0x3f851592));
    const __m128i mid = _mm_cmpgt_epi32(hx, _mm_set1_epi32(0x3eb17218));
    const __m128i k = _mm_or_si128(_mm_and_si128(big, kbig), _mm_andnot_si128(big, _mm_and_si128(mid, kmid)));
    const __m128 kf = _mm_cvtepi32_ps(k);
    const __m128 hi = _mm_sub_ps(v, _mm_mul_ps(kf, _mm_set1_ps(kExpfLn2Hi)));
    const __m128 lo = _mm_mul_ps(kf, _mm_set1_ps(kExpfLn2Lo));
    const __m128 r = _mm_sub_ps(hi, lo);
    const __m128 rr = _mm_mul_ps(r, r);
    const __m128 p = _mm_add_ps(_mm_set1_ps(kExpfP1), _mm_mul_ps(rr, _mm_set1_ps(kExpfP2)));
    const __m128 c = _mm_sub_ps(r, _mm_mul_ps(rr, p));
    const __m128 q = _mm_div_ps(_mm_mul_ps(r, c), _mm_sub_ps(two, c));
    const __m128 e = _mm_add_ps(one, _mm_add_ps(_mm_sub_ps(q, lo), hi));
    const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(k, _mm_set1_epi32(0x7f)), 23));
    const __m128 tiny = _mm_castsi128_ps(_mm_cmpgt_epi32(hx, _mm_set1_epi32(0x39000000)));
    const __m128 out = _mm_or_ps(_mm_and_ps(tiny, _mm_mul_ps(e, scale)), _mm_andnot_ps(tiny, _mm_add_ps(one, v)));
    _mm_storeu_ps(y + i, out);
  }
  for (; i < n; ++i) y[i] = expf(x[i]);
}

float expm1f(float x) {
  const std::uint32_t bits = asU32(x);
  const std::uint32_t hx = bits & 0x7fffffff;
  const int sign = static_cast<int>(bits >> 31);
  int k;
  float hi;
  float lo;
  float c = 0.0f;

  if (hx >= 0x4195b844) {  // |x| >= 27*ln2
    if (hx > 0x7f800000) return x;  // NaN
    if (sign) return -1;
    if (hx > 0x42b17217) return x * 0x1p127f;  // x > log(FLT_MAX)
  }

  if (hx > 0x3eb17218) {  // |x| > ln2/2
    if (hx < 0x3F851592) {  // |x| < 1.5 ln2
      if (!sign) {
        hi = x - kEm1Ln2Hi;
        lo = kEm1Ln2Lo;
        k = 1;
      } else {
        hi = x + kEm1Ln2Hi;
        lo = -kEm1Ln2Lo;
        k = -1;
      }
    } else {
      k = static_cast<int>(kEm1InvLn2 * x + (sign ? -0.5f : 0.5f));
      const float t = static_cast<float>(k);
      hi = x - t * kEm1Ln2Hi;  // exact
      lo = t * kEm1Ln2Lo;
    }
    x = hi - lo;
    c = (hi - x) - lo;
  } else if (hx < 0x33000000) {  // |x| < 2^-25
    return x;
  } else {
    k = 0;
  }

  const float hfx = 0.5f * x;
  const float hxs = x * hfx;
  const float r1 = 1.0f + hxs * (kEm1Q1 + hxs * kEm1Q2);
  const float t = 3.0f - r1 * hfx;
  float e = hxs * ((r1 - t) / (6.0f - x * t));
  if (k == 0) return x - (x * e - hxs);
  e = x * (e - c) - c;
  e -= hxs;
  if (k == -1) return 0.5f * (x - e) - 0.5f;
  if (k == 1) {
    if (x < -0.25f) return -2.0f * (e - (x + 0.5f));
    return 1.0f + 2.0f * (x - e);
  }
  const float twopk = asF32(static_cast<std::uint32_t>(0x7f + k) << 23);
  float y;
  if (k < 0 || k > 56) {
    y = x - e + 1.0f;
    if (k == 128) {
      y = y * 2.0f * 0x1p127f;
    } else {
      y = y * twopk;
    }
    return y - 1.0f;
  }
  const float twomk = asF32(static_cast<std::uint32_t>(0x7f - k) << 23);
  if (k < 23) {
    y = (x - e + (1 - twomk)) * twopk;
  } else {
    y = (x - (e + twomk) + 1) * twopk;
  }
  return y;
}

float tanhf(float x) {
  std::uint32_t u = asU32(x);
  const int sign = static_cast<int>(u >> 31);
  u &= 0x7fffffff;
  x = asF32(u);
  const std::uint32_t w = u;
  float t;
  if (w > 0x3f0c9f54) {  // |x| > log(3)/2 ~= 0.5493 or NaN
    if (w > 0x41200000) {  // |x| > 10
      t = 1 + 0 / x;
    } else {
      t = expm1f(2 * x);
      t = 1 - 2 / (t + 2);
    }
  } else if (w > 0x3e82c578) {  // |x| > log(5/3)/2 ~= 0.2554
    t = expm1f(2 * x);
    t = t / (t + 2);
  } else if (w >= 0x00800000) {  // |x| >= 2^-126
    t = expm1f(-2 * x);
    t = -t / (t + 2);
  } else {  // subnormal
    t = x;
  }
  return sign ? -t : t;
}

float kSinf(double x) {
  const double z = x * x;
  const double w = z * z;
  const double r = kSinfS3 + z * kSinfS4;
  const double s = z * x;
  return static_cast<float>((x + s * (kSinfS1 + z * kSinfS2)) + s * w * r);
}

float kCosf(double x) {
  const double z = x * x;
  const double w = z * z;
  const double r = kCosfC2 + z * kCosfC3;
  return static_cast<float>(((1.0 + z * kCosfC0) + w * kCosfC1) + (w * z) * r);
}

RemPio2f remPio2f(float x) {
  RemPio2f out;
  const std::uint32_t ix = asU32(x) & 0x7fffffff;
  if (ix >= 0x4dc90fdb) return out;  // |x| ~>= 2^28*(pi/2), inf or NaN
  // 25+53 bits of pi/2 suffice for the medium range.
  double fn = static_cast<double>(x) * kInvPio2 + kToInt - kToInt;
  std::int32_t n = static_cast<std::int32_t>(fn);
  double y = x - fn * kPio2_1f - fn * kPio2_1tf;
  if (y < -kPio4f) {
    n--;
    fn--;
    y = x - fn * kPio2_1f - fn * kPio2_1tf;
  } else if (y > kPio4f) {
    n++;
    fn++;
    y = x - fn * kPio2_1f - fn * kPio2_1tf;
  }
  out.n = n;
  out.y = y;
  out.ok = true;
  return out;
}

float sinf(float x) {
  const std::uint32_t bits = asU32(x);
  const int sign = static_cast<int>(bits >> 31);
  const std::uint32_t ix = bits & 0x7fffffff;

  if (ix <= 0x3f490fda) {  // |x| ~<= pi/4
    if (ix < 0x39800000) return x;  // |x| < 2^-12
    return kSinf(x);
  }
  if (ix <= 0x407b53d1) {  // |x| ~<= 5pi/4
    if (ix <= 0x4016cbe3) {  // |x| ~<= 3pi/4
      if (sign) return -kCosf(x + kS1pio2);
      return kCosf(x - kS1pio2);
    }
    return kSinf(sign ? -(x + kS2pio2) : -(x - kS2pio2));
  }
  if (ix <= 0x40e231d5) {  // |x| ~<= 9pi/4
    if (ix <= 0x40afeddf) {  // |x| ~<= 7pi/4
      if (sign) return kCosf(x + kS3pio2);
      return -kCosf(x - kS3pio2);
    }
    return kSinf(sign ? x + kS4pio2 : x - kS4pio2);
  }
  if (ix >= 0x7f800000) return x - x;  // NaN for inf and NaN

  const RemPio2f r = remPio2f(x);
  if (!r.ok) return static_cast<float>(sin(static_cast<double>(x)));
  switch (r.n & 3) {
    case 0: return kSinf(r.y);
    case 1: return kCosf(r.y);
    case 2: return kSinf(-r.y);
    default: return -kCosf(r.y);
  }
}

float cosf(float x) {
  const std::uint32_t bits = asU32(x);
  const int sign = static_cast<int>(bits >> 31);
  const std::uint32_t ix = bits & 0x7fffffff;

  if (ix <= 0x3f490fda) {  // |x| ~<= pi/4
    if (ix < 0x39800000) return 1.0f;  // |x| < 2^-12
    return kCosf(x);
  }
  if (ix <= 0x407b53d1) {  // |x| ~<= 5pi/4
    if (ix > 0x4016cbe3) return -kCosf(sign ? x + kS2pio2 : x - kS2pio2);  // |x| ~> 3pi/4
    return sign ? kSinf(x + kS1pio2) : kSinf(kS1pio2 - x);
  }
  if (ix <= 0x40e231d5) {  // |x| ~<= 9pi/4
    if (ix > 0x40afeddf) return kCosf(sign ? x + kS4pio2 : x - kS4pio2);  // |x| ~> 7pi/4
    return sign ? kSinf(-x - kS3pio2) : kSinf(x - kS3pio2);
  }
  if (ix >= 0x7f800000) return x - x;  // NaN for inf and NaN

  const RemPio2f r = remPio2f(x);
  if (!r.ok) return static_cast<float>(cos(static_cast<double>(x)));
  switch (r.n & 3) {
    case 0: return kCosf(r.y);
    case 1: return kSinf(-r.y);
    case 2: return -kCosf(r.y);
    default: return kSinf(r.y);
  }
}

}  // namespace media::libmath
