// Deterministic double-precision math with the results of fdlibm 5.3 (the strict
// reference results that Java's StrictMath returns). The model code uses these in
// place of the platform libm wherever a value can decide a token, so results are
// the same bits on every machine and with every compiler.
//
// All functions are pure: no state, no errors, round-to-nearest assumed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace engine::javamath {

// x reduced by multiples of pi/2: x = n*pi/2 + (y0 + y1), |y0 + y1| <= ~pi/4.
// ok is false for |x| > 2^20*pi/2 (and for inf/NaN), where this fast reduction
// does not apply; n, y0 and y1 are then unspecified.
struct RemPio2 {
  std::int32_t n = 0;
  double y0 = 0.0;
  double y1 = 0.0;
  bool ok = false;
};

double exp(double x);
double pow(double x, double y);
double sin(double x);
double cos(double x);
double log1p(double x);

RemPio2 remPio2(double x);

// e[j] = exp(double(s[j] - m)) for j < n, vectorised where the CPU allows (the same
// bits as exp one value at a time).
void expDiffs(const float* s, std::size_t n, float m, double* e);

// e[j] = exp(-double(g[j])) for j < n, as expDiffs.
void expNegs(const float* g, std::size_t n, double* e);

// exp's constants, shared by the scalar exp and its vector forms.
namespace detail {
constexpr double fromWords(std::uint32_t hi, std::uint32_t lo) {
  return std::bit_cast<double>((std::uint64_t{hi} << 32) | lo);
}
constexpr double kLn2Hi = fromWords(0x3fe62e42, 0xfee00000);   // 6.93147180369123816490e-01
constexpr double kLn2Lo = fromWords(0x3dea39ef, 0x35793c76);   // 1.90821492927058770002e-10
constexpr double kInvLn2 = fromWords(0x3ff71547, 0x652b82fe);  // 1.44269504088896338700e+00
constexpr double P1 = fromWords(0x3FC55555, 0x5555553E);       //  1.66666666666666019037e-01
constexpr double P2 = fromWords(0xBF66C16C, 0x16BEBD93);       // -2.77777777770155933842e-03
constexpr double P3 = fromWords(0x3F11566A, 0xAF25DE2C);       //  6.61375632143793436117e-05
constexpr double P4 = fromWords(0xBEBBBD41, 0xC5D26BF1);       // -1.65339022054652515390e-06
constexpr double P5 = fromWords(0x3E663769, 0x72BEA4D0);       //  4.13813679705723846039e-08
}  // namespace detail

namespace avx2 {
// The AVX2 forms of expDiffs and expNegs for the first n / 4 * 4 values; each returns
// how many it did.
std::size_t expDiffs(const float* s, std::size_t n, float m, double* e);
std::size_t expNegs(const float* g, std::size_t n, double* e);
}  // namespace avx2

namespace avx512 {
// The AVX-512 forms, for the first n / 8 * 8 values.
std::size_t expDiffs(const float* s, std::size_t n, float m, double* e);
std::size_t expNegs(const float* g, std::size_t n, double* e);
}  // namespace avx512

// x * 2^n, scaled in at most three exact steps so that a subnormal result is
// rounded only once.
double scalbn(std::int32_t n, double x);

}  // namespace engine::javamath
