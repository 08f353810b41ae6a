// CPU tier detection, the AMX verdict and the AMX weight tile packer.
#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "i8mm.h"
#include "i8mm_internal.h"

namespace {

// Caches: -1 until first computed. Concurrent first callers compute the same value.
std::atomic<int> g_tier{-1};
std::atomic<int> g_amx{-1};

// Test seams; null means "use the real thing".
std::atomic<const OrvCpuRegs*> g_canned_regs{nullptr};
std::atomic<const OrvTileOps*> g_test_tile_ops{nullptr};
OrvCpuRegs g_canned_copy;

uint64_t xgetbv0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}

bool bit(uint32_t v, int b) { return (v >> b) & 1u; }

constexpr uint64_t kXcr0Avx = 0x6;      // SSE and AVX state
constexpr uint64_t kXcr0Avx512 = 0xE6;  // plus opmask, ZMM upper halves, ZMM16-31

bool avx512Ok(const OrvCpuRegs& r) {
  return r.max_leaf >= 7 && bit(r.l7_ebx, 16) && bit(r.l7_ebx, 17) && bit(r.l7_ebx, 30) && bit(r.l7_ecx, 11) &&
         bit(r.l1_ecx, 27) && (r.xcr0 & kXcr0Avx512) == kXcr0Avx512;
}

bool avx2Ok(const OrvCpuRegs& r) {
  return bit(r.l1_ecx, 12) && bit(r.l1_ecx, 27) && bit(r.l1_ecx, 29) && r.max_leaf >= 7 &&
         (r.xcr0 & kXcr0Avx) == kXcr0Avx && bit(r.l7_ebx, 5);
}

constexpr long kArchReqXcompPerm = 0x1023;
constexpr long kXfeatureXtiledata = 18;

}  // namespace

void orv_cpu_regs_hw(OrvCpuRegs* out) {
  std::memset(out, 0, sizeof *out);
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return;
  out->max_leaf = a;
  if (a >= 1) {
    __cpuid(1, a, b, c, d);
    out->l1_ecx = c;
  }
  if (out->max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    out->l7_ebx = b;
    out->l7_ecx = c;
    out->l7_edx = d;
  }
  // XGETBV faults unless the OS enabled XSAVE, so it runs only with OSXSAVE set.
  if (bit(out->l1_ecx, 27)) out->xcr0 = xgetbv0();
}

void orv_cpu_regs(OrvCpuRegs* out) {
  if (const OrvCpuRegs* canned = g_canned_regs.load(std::memory_order_acquire)) {
    *out = *canned;
    return;
  }
  orv_cpu_regs_hw(out);
}

int orv_tier_from_regs(const OrvCpuRegs* r) {
  if (avx512Ok(*r)) return 2;
  if (avx2Ok(*r)) return 1;
  return 0;
}

int orv_tier_lowered(int detected, const char* env_value) {
  if (env_value == nullptr) return detected;
  char c = env_value[0];
  if (c == '0' || c == '1') {
    int digit = c - '0';
    if (digit < detected) return digit;
  }
  return detected;
}

int orvandel_native_tier(void) {
  int t = g_tier.load(std::memory_order_relaxed);
  if (t >= 0) return t;
  OrvCpuRegs r;
  orv_cpu_regs(&r);
  t = orv_tier_lowered(orv_tier_from_regs(&r), std::getenv("ORV_NATIVE_TIER"));
  g_tier.store(t, std::memory_order_relaxed);
  return t;
}

int orvandel_i8mm_supported(void) {
  OrvCpuRegs r;
  orv_cpu_regs(&r);
  return avx512Ok(r) ? 1 : 0;
}

int orvandel_avx2_supported(void) { return orvandel_native_tier() > 0 ? 1 : 0; }

const OrvTileOps* orv_tile_ops(void) {
  const OrvTileOps* t = g_test_tile_ops.load(std::memory_order_acquire);
  return t ? t : orv_amx_hw_tile_ops();
}

int i8mm_amx_usable(void) {
  // Read on every call, before the cache: setting it (even to "") turns AMX off.
  if (std::getenv("ORVANDEL_NO_AMX") != nullptr) return 0;
  int v = g_amx.load(std::memory_order_relaxed);
  if (v >= 0) return v;
  OrvCpuRegs r;
  orv_cpu_regs(&r);
  v = (r.max_leaf >= 7 && bit(r.l7_edx, 25) && orv_tile_ops()->permit() == 0) ? 1 : 0;
  g_amx.store(v, std::memory_order_relaxed);
  return v;
}

// Tile-data permission for the calling thread's process (Linux arch_prctl).
int orv_amx_request_permission(void) {
  return static_cast<int>(syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureXtiledata));
}

namespace {

// Tile t (of K/64 per 16 rows) of the weight tile layout.
void packTile(const int8_t* W, int8_t* Bp, int32_t K, long t) {
  const long tilesK = K / 64;
  const long tn = t / tilesK, tk = t % tilesK;
  int8_t* dst = Bp + t * 1024;
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) std::memcpy(dst + i * 64 + j * 4, W + (tn * 16 + j) * long(K) + tk * 64 + 4 * i, 4);
}

}  // namespace

void i8mm_amx_pack_b(const int8_t* W, int8_t* Bp, int32_t N, int32_t K) {
  const long total = long(N / 16) * (K / 64);
  if (orvandel_native_tier() >= 2) {
    // Register transposes, chunks of 64 tiles (64 KiB) per item.
    const long chunks = (total + 63) / 64;
#pragma omp parallel for schedule(static)
    for (long c = 0; c < chunks; ++c) orv_avx512_tile_pack(W, Bp, K, 64 * c, 64 * c + 64 < total ? 64 * c + 64 : total);
    return;
  }
#pragma omp parallel for schedule(static)
  for (long t = 0; t < total; ++t) packTile(W, Bp, K, t);
}

void i8mm_amx_pack_b_range(const int8_t* W, int8_t* Bp, int32_t K, long t0, long t1) {
  if (orvandel_native_tier() >= 2) {
    orv_avx512_tile_pack(W, Bp, K, t0, t1);
    return;
  }
  for (long t = t0; t < t1; ++t) packTile(W, Bp, K, t);
}

void orv_test_reset_native_caches(void) {
  g_tier.store(-1);
  g_amx.store(-1);
}

void orv_test_set_cpu_regs(const OrvCpuRegs* regs) {
  if (regs == nullptr) {
    g_canned_regs.store(nullptr, std::memory_order_release);
    return;
  }
  g_canned_copy = *regs;
  g_canned_regs.store(&g_canned_copy, std::memory_order_release);
}

void orv_test_set_tile_ops(const OrvTileOps* ops) { g_test_tile_ops.store(ops, std::memory_order_release); }
