// Scalar models of the native int8 kernels, test fixtures that pick the CPU tier, and a
// software AMX tile unit. Shared by the kernel tests and benchmarks.
#pragma once

#include <cstddef>
#include <bit>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "i8mm_internal.h"

namespace kref {

// The bit patterns of floats and doubles, for tests that compare results bit for bit.
inline std::uint32_t bitsOf(float v) { return std::bit_cast<std::uint32_t>(v); }
inline std::uint64_t bitsOf(double v) { return std::bit_cast<std::uint64_t>(v); }
inline float fromBits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Random codes in [-127, 127] and random positive scales.
std::vector<int8_t> randomCodes(std::mt19937& rng, std::size_t n);
std::vector<float> randomScales(std::mt19937& rng, std::size_t n);
std::vector<float> randomFloats(std::mt19937& rng, std::size_t n, float lo, float hi);

// Block sums of rows of K codes (one per 256).
std::vector<int32_t> blockSums(std::span<const int8_t> codes, std::size_t rows, std::size_t K);

// out[m*N + n] = sum_b (float(dot_b) * ls[m*nb + b]) * rs[n*nb + b], blocks in order.
std::vector<float> gemm(const int8_t* lhs, const float* ls, const int8_t* rhs, const float* rs, int M, int N, int K);
// Rows of f32 to codes and scales: amax/127, lrintf, clamp to [-127, 127].
void quantRows(const float* x, int M, int K, std::vector<int8_t>& q, std::vector<float>& s);
// The fused SwiGLU block: gate/up GEMMs, (x / (1 + expf(-x))) * u, requantise, down GEMM.
std::vector<float> ffn(const int8_t* in_q, const float* in_s, const int8_t* gW, const float* gS, const int8_t* uW,
                       const float* uS, const int8_t* dW, const float* dS, int M, int DIM, int FFN);

// IEEE binary16 to float by value (sign * mantissa * 2^exp).
float half(uint16_t h);

// Sets ORV_NATIVE_TIER for the scope (tier 2 = leave it unset) and clears the tier
// caches; restores both on exit.
class ScopedTier {
 public:
  explicit ScopedTier(int tier);
  ~ScopedTier();
  ScopedTier(const ScopedTier&) = delete;
  ScopedTier& operator=(const ScopedTier&) = delete;

 private:
  bool had_;
  std::string old_;
};

// The best tier this CPU runs (ORV_NATIVE_TIER aside).
int cpuTier();
// The tiers of `wanted` (highest first) that run kernels of their own on this CPU: a tier
// above the CPU's best runs what the best runs, so of several such only the first stays.
// On a CPU with every tier this is `wanted` itself.
std::vector<int> distinctTiers(std::initializer_list<int> wanted);

// Makes AMX usable for the scope: this CPU's registers with the AMX-INT8 bit, and the
// software tile unit in place of the instructions.
class ScopedAmxEmulation {
 public:
  ScopedAmxEmulation();
  ~ScopedAmxEmulation();
  ScopedAmxEmulation(const ScopedAmxEmulation&) = delete;
  ScopedAmxEmulation& operator=(const ScopedAmxEmulation&) = delete;
};

// The software tile unit: counters since the last reset.
struct AmxEmuStats {
  long dps;     // tile dot products
  long faults;  // operations on an unconfigured or wrongly configured unit
};
const OrvTileOps* amxEmulatorOps();
AmxEmuStats amxEmulatorStats();
void amxEmulatorReset();

// True when the environment variable `name` starts with '1': a sweep test then takes
// every one of the 2^32 float bit patterns instead of a strided sample.
bool exhaustiveAsked(const char* name);
// count(b0, b1, &bad) over every 32-bit pattern, in parts on all hardware threads: the
// total of the mismatches it reports, and in *first_bad one pattern of a failing part.
using BitsCount = std::function<std::uint64_t(std::uint64_t b0, std::uint64_t b1, std::uint32_t* bad)>;
std::uint64_t mismatchesOverAllBits(const BitsCount& count, std::uint32_t* first_bad);

}  // namespace kref
