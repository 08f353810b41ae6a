#include "kernels.h"

#include <cmath>
#include <new>
#include <string>

#include "env.h"
#include "i8mm.h"
#include "i8mm_internal.h"

namespace kernels {

std::atomic<std::uint8_t> tier_state{0};

bool forcePure() {
  const auto v = env::get("ORV_I8MM");
  if (!v) return false;
  if (*v == "0") return true;
  if (v->size() != 5) return false;
  static constexpr char kFalse[] = "false";
  for (std::size_t i = 0; i < 5; ++i) {
    char c = (*v)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFalse[i]) return false;
  }
  return true;
}

std::uint8_t nativeTier() {
  const std::uint8_t s = tier_state.load(std::memory_order_acquire);
  if (s != 0) return static_cast<std::uint8_t>(s - 1);
  int t = forcePure() ? 0 : orvandel_native_tier();
  if (t < 0) t = 0;
  tier_state.store(static_cast<std::uint8_t>(t + 1), std::memory_order_release);
  return static_cast<std::uint8_t>(t);
}

void resetTierForTests() {
  tier_state.store(0, std::memory_order_release);
  orv_test_reset_native_caches();
}

float round_ties_even(float x) {
  const float r = std::floor(x);
  const float d = x - r;  // exact for every float
  if (d > 0.5f) return r + 1.0f;
  if (d < 0.5f) return r;
  return std::fmod(r, 2.0f) == 0.0f ? r : r + 1.0f;
}

void quant_row_q8(const float* x, std::size_t k, std::int8_t* q, float* s) {
  for (std::size_t b = 0; b < k / 256; ++b) {
    const float* xb = x + b * 256;
    float amax = 0.0f;
    for (int i = 0; i < 256; ++i) {
      const float a = std::fabs(xb[i]);
      if (a > amax) amax = a;
    }
    const float scale = amax / 127.0f;
    const float inv = scale > 0.0f ? 1.0f / scale : 0.0f;
    s[b] = scale;
    for (int i = 0; i < 256; ++i) {
      float c = round_ties_even(inv * xb[i]);
      if (c > 127.0f) c = 127.0f;
      if (c < -127.0f) c = -127.0f;
      if (c != c) c = 0.0f;  // a NaN input gets code 0 rather than an undefined cast
      q[b * 256 + i] = static_cast<std::int8_t>(c);
    }
  }
}

bool PackedWeight::wsumEnabled() {
  const auto v = env::get("ORV_W8SUMS");
  return !(v && *v == "0");
}

bool PackedWeight::amxCacheEnabled() {
  const auto v = env::get("ORV_AMX_CACHE");
  return v && *v == "1";
}

Result<PackedWeight> PackedWeight::pack(std::span<const float> w, std::size_t n, std::size_t k) {
  if (k % 256 != 0) return fail(Err::BadDimensions);
  if (n != 0 && k > w.size() / n) return fail(Err::BadDimensions);
  PackedWeight p;
  p.n = n;
  p.k = k;
  if (n == 0 || k == 0) return p;
  const std::size_t nb = k / 256;
  try {
    p.q.resize(n * k);
    p.s.resize(n * nb);
    for (std::size_t r = 0; r < n; ++r) quant_row_q8(w.data() + r * k, k, p.q.data() + r * k, p.s.data() + r * nb);
    if (wsumEnabled()) {
      p.wsum.resize(n * nb);
      for (std::size_t blk = 0; blk < n * nb; ++blk) {
        const std::int8_t* c = p.q.data() + blk * 256;
        std::int32_t sum = 0;
        for (int i = 0; i < 256; ++i) sum += c[i];
        p.wsum[blk] = sum;
      }
    }
    if (n % 16 == 0 && amxCacheEnabled() && i8mm_amx_usable() == 1) {
      p.bp.resize(n * k);
      i8mm_amx_pack_b(p.q.data(), p.bp.data(), static_cast<std::int32_t>(n), static_cast<std::int32_t>(k));
    }
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);  // p's vectors free what was allocated
  }
  return p;
}

void PackedWeight::deinit() { *this = PackedWeight{}; }

namespace {
template <class T>
const T* orNull(std::span<const T> s) {
  return s.empty() ? nullptr : s.data();
}
}  // namespace

void gemm_f32(const PackedWeight& w, const float* x, std::size_t m, float* out) {
  i8mm_gemm_f32_pre(x, w.q.data(), w.s.data(), w.wsumOpt(), w.bpOpt(), out, static_cast<std::int32_t>(m),
                    static_cast<std::int32_t>(w.n), static_cast<std::int32_t>(w.k));
}

void gemm_i8(const PackedWeight& w, const std::int8_t* codes, const float* scales, std::size_t m, float* out) {
  i8mm_gemm_pre(codes, scales, w.q.data(), w.s.data(), w.wsumOpt(), w.bpOpt(), out, static_cast<std::int32_t>(m),
                static_cast<std::int32_t>(w.n), static_cast<std::int32_t>(w.k));
}

void ffn_swiglu_f32(const PackedWeight& gate, const PackedWeight& up, const PackedWeight& down, const float* x,
                    std::size_t m, float* out, const FfnSums* sums) {
  const auto M = static_cast<std::int32_t>(m);
  const auto DIM = static_cast<std::int32_t>(gate.k);
  const auto FFN = static_cast<std::int32_t>(gate.n);
  if (sums != nullptr) {
    ffn_swiglu_i8mm_f32_pre(x, gate.q.data(), gate.s.data(), up.q.data(), up.s.data(), down.q.data(), down.s.data(),
                            orNull(sums->g), orNull(sums->u), orNull(sums->d), orNull(sums->gbp), orNull(sums->ubp),
                            orNull(sums->dbp), out, M, DIM, FFN);
  } else {
    ffn_swiglu_i8mm_f32(x, gate.q.data(), gate.s.data(), up.q.data(), up.s.data(), down.q.data(), down.s.data(), out,
                        M, DIM, FFN);
  }
}

float attn_dot_f16(std::span<const float> q, std::span<const std::uint16_t> k) {
  return orv_attn_dot_f16(q.data(), k.data(), static_cast<std::int32_t>(q.size()));
}

void attn_axpy_f16(std::span<float> out, std::span<const std::uint16_t> v, float w) {
  orv_attn_axpy_f16(out.data(), v.data(), w, static_cast<std::int32_t>(out.size()));
}

float attn_dot_q8(std::span<const float> q, std::span<const std::uint8_t> kq, std::span<const std::uint16_t> ksc,
                  std::span<const std::uint16_t> kmn, std::size_t blk0) {
  return orv_attn_dot_q8(q.data(), kq.data(), ksc.data(), kmn.data(), static_cast<std::int32_t>(blk0),
                         static_cast<std::int32_t>(q.size()));
}

void attn_axpy_q8(std::span<float> out, std::span<const std::uint8_t> vq, std::span<const std::uint16_t> vsc,
                  std::span<const std::uint16_t> vmn, std::size_t blk0, float w) {
  orv_attn_axpy_q8(out.data(), vq.data(), vsc.data(), vmn.data(), static_cast<std::int32_t>(blk0), w,
                   static_cast<std::int32_t>(out.size()));
}

}  // namespace kernels
