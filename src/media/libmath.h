// Deterministic math for the speech, recognition and vision code: the results of
// the musl 1.2.3 / FreeBSD msun implementations of the same names, computed by
// our own code so they are the same bits on every machine.
//
// expf is the classic fdlibm-derived single-precision exponential (the form musl
// used before its table-driven rewrite). sin and cos pass arguments beyond the
// fast reduction (|x| > ~2^20*pi/2) on to engine::javamath::sin / cos; sinf passes
// arguments beyond its reduction (|x| >= ~2^28*pi/2) on to sin.
//
// All functions are pure: no state, no errors, round-to-nearest assumed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace media::libmath {

// x = n*pi/2 + (y0 + y1); ok is false when |x| is beyond the fast reduction
// (high word above 0x413921fa, inf and NaN included).
struct RemPio2 {
  std::int32_t n = 0;
  double y0 = 0.0;
  double y1 = 0.0;
  bool ok = false;
};

// Single-precision reduction of x by pi/2 computed in double: x = n*pi/2 + y.
// ok is false for |x| >= ~2^28*pi/2 and for inf/NaN.
struct RemPio2f {
  std::int32_t n = 0;
  double y = 0.0;
  bool ok = false;
};

double sin(double x);
double cos(double x);
RemPio2 remPio2(double x);

double log(double x);
double log10(double x);
double pow(double x, double y);
double tanh(double x);

float expf(float x);
// y[i] = expf(x[i]) for i < n, the same bits, four values side by side (x == y allowed).
void expfRows(const float* x, float* y, std::size_t n);
float sinf(float x);
float cosf(float x);
float tanhf(float x);
float expm1f(float x);

// Kernels of sinf on |x| <= ~pi/4, evaluated in double.
float kSinf(double x);
float kCosf(double x);
RemPio2f remPio2f(float x);

// x * 2^n in single precision, scaled in up to three exact steps.
float scalbnf(std::int32_t n, float x);

}  // namespace media::libmath
