/*
 * Computes expected results for int8 matrix kernels with plain loops, over rows cut into blocks of
 * 256 codes with one scale each. The feed-forward model chains two products, a gate, a
 * requantisation and a third product. Scope objects change what tier detection sees, through an
 * environment variable or replaced CPU registers, and clear the cached tier on entry and exit so
 * that it is worked out afresh. The emulated tile unit keeps its tiles per thread but its counters
 * for the whole process, and it must be configured before any load, product or store.
 */
#include "support/kernels_ref.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kernels.h"

namespace kref {

std::vector<int8_t> randomCodes(std::mt19937& rng, std::size_t n) {
  // -128 is left out, which matches the range quantRows produces. The distribution draws int
  // because the standard doesn't allow it for 8-bit types.
  std::uniform_int_distribution<int> d(-127, 127);
  std::vector<int8_t> v(n);
  for (auto& x : v) x = static_cast<int8_t>(d(rng));
  return v;
}

std::vector<float> randomScales(std::mt19937& rng, std::size_t n) { return randomFloats(rng, n, 1e-4f, 2e-2f); }

std::vector<float> randomFloats(std::mt19937& rng, std::size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

std::vector<int32_t> blockSums(std::span<const int8_t> codes, std::size_t rows, std::size_t K) {
  // Only whole blocks count: codes past the last multiple of 256 in a row are not summed.
  std::vector<int32_t> s(rows * (K / 256), 0);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t b = 0; b < K / 256; ++b)
      for (std::size_t i = 0; i < 256; ++i) s[r * (K / 256) + b] += codes[r * K + b * 256 + i];
  return s;
}

std::vector<float> gemm(const int8_t* lhs, const float* ls, const int8_t* rhs, const float* rs, int M, int N, int K) {
  const int nb = K / 256;
  std::vector<float> out(std::size_t(M) * N);
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < N; ++n) {
      float c = 0.0f;
      for (int b = 0; b < nb; ++b) {
        // The block sum is exact in integers and stays exact as a float: at most 256 * 128 * 128 =
        // 4194304, below 2^24.
        long long d = 0;
        for (int i = 0; i < 256; ++i)
          d += static_cast<long long>(lhs[std::size_t(m) * K + b * 256 + i]) * rhs[std::size_t(n) * K + b * 256 + i];
        // The order of these float steps is part of the reference: left scale, right scale, then
        // adding block by block. Regrouping them would change the rounding and so the last bits.
        const float t = static_cast<float>(d) * ls[m * nb + b];
        c = c + t * rs[n * nb + b];
      }
      out[std::size_t(m) * N + n] = c;
    }
  return out;
}

void quantRows(const float* x, int M, int K, std::vector<int8_t>& q, std::vector<float>& s) {
  const int nb = K / 256;
  q.assign(std::size_t(M) * K, 0);
  s.assign(std::size_t(M) * nb, 0.0f);
  for (int m = 0; m < M; ++m)
    for (int b = 0; b < nb; ++b) {
      const float* xb = x + std::size_t(m) * K + b * 256;
      float amax = 0.0f;
      for (int i = 0; i < 256; ++i) amax = std::fmax(amax, std::fabs(xb[i]));
      const float scale = amax / 127.0f;
      // A block of zeros has scale 0; the inverse is then set to 0 as well, which gives zero codes
      // instead of a division by zero.
      const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
      s[std::size_t(m) * nb + b] = scale;
      for (int i = 0; i < 256; ++i) {
        // In the default rounding mode ties go to the even code: with a peak of 254 the scale is
        // 2, so 3 gives 1.5 and code 2, and 5 gives 2.5 and also code 2.
        long c = lrintf(inv * xb[i]);
        q[std::size_t(m) * K + b * 256 + i] = static_cast<int8_t>(c > 127 ? 127 : c < -127 ? -127 : c);
      }
    }
}

std::vector<float> ffn(const int8_t* in_q, const float* in_s, const int8_t* gW, const float* gS, const int8_t* uW,
                       const float* uS, const int8_t* dW, const float* dS, int M, int DIM, int FFN) {
  std::vector<float> g = gemm(in_q, in_s, gW, gS, M, FFN, DIM);
  const std::vector<float> u = gemm(in_q, in_s, uW, uS, M, FFN, DIM);
  for (std::size_t i = 0; i < g.size(); ++i) {
    const float x = g[i];
    g[i] = (x / (1.0f + expf(-x))) * u[i];
  }
  std::vector<int8_t> hq;
  std::vector<float> hs;
  // The gated values are quantised again, so the down product sees codes and fresh scales per
  // block. FFN and DIM must be multiples of 256 for every value to count.
  quantRows(g.data(), M, FFN, hq, hs);
  return gemm(hq.data(), hs.data(), dW, dS, M, DIM, FFN);
}

float half(uint16_t h) {
  const int sign = (h >> 15) ? -1 : 1;
  const int exp = (h >> 10) & 31;
  const int man = h & 1023;
  // Zero and subnormals have no implied leading bit: 0x0001 is 2^-24, and 0x8000 keeps its sign as
  // -0.
  if (exp == 0) return sign * std::ldexp(float(man), -24);
  if (exp == 31) return man ? NAN : sign * INFINITY;
  // The 25 joins the exponent bias of 15 and the 10 mantissa bits: 0x3C00 has exponent 15, so 1024
  // * 2^-10 = 1.
  return sign * std::ldexp(float(1024 + man), exp - 25);
}

ScopedTier::ScopedTier(int tier) {
  const char* v = std::getenv("ORV_NATIVE_TIER");
  had_ = v != nullptr;
  // The value is copied because the pointer from getenv may not survive the setenv or unsetenv
  // below.
  if (had_) old_ = v;
  if (tier >= 2)
    unsetenv("ORV_NATIVE_TIER");
  else
    setenv("ORV_NATIVE_TIER", std::to_string(tier).c_str(), 1);
  kernels::resetTierForTests();
}

ScopedTier::~ScopedTier() {
  if (had_)
    setenv("ORV_NATIVE_TIER", old_.c_str(), 1);
  else
    unsetenv("ORV_NATIVE_TIER");
  kernels::resetTierForTests();
}

int cpuTier() {
  // The tier is read while the variable is unset; the destructor puts the old value back after the
  // result is taken.
  ScopedTier unlowered(2);
  return kernels::nativeTier();
}

std::vector<int> distinctTiers(std::initializer_list<int> wanted) {
  const int best = cpuTier();
  std::vector<int> out;
  std::vector<int> seen;
  for (int t : wanted) {
    // With a best tier of 1, wanted 2, 1, 0 run as 1, 1, 0, so the result is 2, 0: the requested
    // number is kept, not the one that runs.
    const int runs = std::min(t, best);
    if (std::find(seen.begin(), seen.end(), runs) != seen.end()) continue;
    seen.push_back(runs);
    out.push_back(t);
  }
  return out;
}

// ---- software tile unit ---------------------------------------------------------------
namespace {

std::atomic<long> g_dps{0};
std::atomic<long> g_faults{0};

// The tiles hold raw bytes, and only emuDp reads them as signed. A wrong configuration sets
// configured but not valid, so every later tile operation counts a fault too, until a good one
// arrives.
struct EmuTiles {
  bool configured = false;
  bool valid = false;
  uint8_t a[16][64];
  uint8_t b[16][64];
  int32_t c[16][16];
};
thread_local EmuTiles t_emu;

bool usable() {
  if (!t_emu.configured || !t_emu.valid) {
    // The operation that asked then does nothing, so a fault shows in the counter and not as a
    // crash.
    g_faults.fetch_add(1);
    return false;
  }
  return true;
}

int emuPermit() { return 0; }

// Accepts exactly palette 1 with tiles 0, 1, 2 of 16 rows x 64 bytes and nothing else.
void emuConfig(const void* cfg64) {
  // Byte 0 is the palette, byte 1 the start row, 16-bit row widths begin at byte 16 and row counts
  // at byte 48. The widths are copied out because the block need not be aligned.
  const auto* p = static_cast<const uint8_t*>(cfg64);
  bool ok = p[0] == 1 && p[1] == 0;
  for (int i = 2; i < 16; ++i) ok = ok && p[i] == 0;
  for (int t = 0; t < 16; ++t) {
    uint16_t colsb;
    std::memcpy(&colsb, p + 16 + 2 * t, 2);
    const uint8_t rows = p[48 + t];
    ok = ok && (t < 3 ? (colsb == 64 && rows == 16) : (colsb == 0 && rows == 0));
  }
  t_emu.configured = true;
  t_emu.valid = ok;
  if (!ok) g_faults.fetch_add(1);
}

void emuRelease() { t_emu.configured = false; }

void emuZeroC() {
  if (usable()) std::memset(t_emu.c, 0, sizeof t_emu.c);
}

void emuLoadA(const void* base, size_t stride) {
  if (!usable()) return;
  for (int r = 0; r < 16; ++r) std::memcpy(t_emu.a[r], static_cast<const uint8_t*>(base) + r * stride, 64);
}

void emuLoadB(const void* base, size_t stride) {
  if (!usable()) return;
  for (int r = 0; r < 16; ++r) std::memcpy(t_emu.b[r], static_cast<const uint8_t*>(base) + r * stride, 64);
}

// Signed-by-signed int8 tile product: C[m][n] += sum_k4 sum_l A[m][4k4 + l] * B[k4][4n + l].
void emuDp() {
  if (!usable()) return;
  for (int m = 0; m < 16; ++m)
    for (int n = 0; n < 16; ++n) {
      // Starts from the present C, so products add up until emuZeroC. One call covers 64 codes of
      // a row, so a block of 256 takes four.
      int32_t s = t_emu.c[m][n];
      for (int k4 = 0; k4 < 16; ++k4)
        for (int l = 0; l < 4; ++l)
          s += int32_t(int8_t(t_emu.a[m][4 * k4 + l])) * int32_t(int8_t(t_emu.b[k4][4 * n + l]));
      t_emu.c[m][n] = s;
    }
  g_dps.fetch_add(1);
}

void emuStoreC(void* base, size_t stride) {
  if (!usable()) return;
  for (int r = 0; r < 16; ++r) std::memcpy(static_cast<uint8_t*>(base) + r * stride, t_emu.c[r], 64);
}

// The entries are matched by position; the two loads have the same signature, so swapping them
// would still compile.
const OrvTileOps kEmuOps = {emuPermit, emuConfig, emuRelease, emuZeroC, emuLoadA, emuLoadB, emuDp, emuStoreC};

}  // namespace

const OrvTileOps* amxEmulatorOps() { return &kEmuOps; }
AmxEmuStats amxEmulatorStats() { return {g_dps.load(), g_faults.load()}; }
void amxEmulatorReset() {
  g_dps.store(0);
  g_faults.store(0);
}

ScopedAmxEmulation::ScopedAmxEmulation() {
  OrvCpuRegs r;
  orv_cpu_regs_hw(&r);
  // Leaf 7 must be within the reported maximum for its feature bits to count.
  if (r.max_leaf < 7) r.max_leaf = 7;
  r.l7_edx |= 1u << 25;  // AMX-INT8
  orv_test_set_cpu_regs(&r);
  orv_test_set_tile_ops(&kEmuOps);
  amxEmulatorReset();
  // Comes after the registers and tile operations are in place, so that the next tier query sees
  // them.
  kernels::resetTierForTests();
}

ScopedAmxEmulation::~ScopedAmxEmulation() {
  orv_test_set_cpu_regs(nullptr);
  orv_test_set_tile_ops(nullptr);
  kernels::resetTierForTests();
}

bool exhaustiveAsked(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '1';
}

std::uint64_t mismatchesOverAllBits(const BitsCount& count, std::uint32_t* first_bad) {
  // The end is 2^32, one more than 32 bits hold, hence the 64-bit bounds.
  const std::uint64_t end = std::uint64_t(1) << 32;
  const unsigned nt = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::uint64_t> counts(nt);
  std::vector<std::uint32_t> bads(nt);
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < nt; ++t)
    ts.emplace_back([&, t] { counts[t] = count(end / nt * t, t + 1 == nt ? end : end / nt * (t + 1), &bads[t]); });
  for (auto& t : ts) t.join();
  std::uint64_t total = 0;
  for (unsigned t = 0; t < nt; ++t) {
    // Takes the pattern from the lowest failing part; without mismatches *first_bad is left
    // untouched.
    if (counts[t] != 0 && total == 0) *first_bad = bads[t];
    total += counts[t];
  }
  return total;
}

}  // namespace kref
