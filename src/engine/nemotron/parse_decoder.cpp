// The document decoder's cached greedy decoding: cross keys and values computed once
// from the memory, self-attention keys and values kept per layer, one new row per step
// after the six start ids, a repetition penalty and the first largest logit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "engine/nemotron/parse.h"
#include "engine/pmr_buffer.h"
#include "i8mm.h"
#include "i8mm_internal.h"
#include "par.h"

namespace engine::nemotron_parse {

namespace {

constexpr float kDecEmbedScale = 32.0f;
constexpr float kDecQueryScale = 0.125f;
constexpr std::size_t kDecMaxRows = kStartIds.size();

bool decFitsInt(std::size_t v) { return v <= std::size_t(std::numeric_limits<std::int32_t>::max()); }

void decGemm(const float* X, const F32s& W, const float* bias, float* Y, std::size_t n, std::size_t in,
             std::size_t out) {
  vit_gemm_f32(X, W.data(), bias, Y, std::int32_t(n), std::int32_t(in), std::int32_t(out));
}

void decAdd(float* x, const float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + y[i];
}

void decScale(float* x, std::size_t n, float s) {
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * s;
}

// Scores whose exponentials are taken at a time.
constexpr std::size_t kExpRun = 64;

// n rows of D values (16 heads side by side) to dst by head: head h's n rows of D / 16
// values from h * n * D / 16.
void decHeadMajor(const float* src, float* dst, std::size_t n, std::size_t D) {
  const std::size_t hd = D / kDecoderHeads;
  par::run(n, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r)
      for (std::size_t h = 0; h < kDecoderHeads; ++h)
        std::copy_n(src + r * D + h * hd, hd, dst + (h * n + r) * hd);
  });
}

// n floats from gpa, or OutOfMemory (also when n * m overflows).
Result<PmrArray<float>> decBuf(std::pmr::memory_resource& gpa, std::size_t n, std::size_t m = 1) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(n, m, &total)) return fail(Err::OutOfMemory);
  return PmrArray<float>::make(gpa, total);
}

}  // namespace

// ---- attention -----------------------------------------------------------------------------

Status Decoder::mha(std::pmr::memory_resource& gpa, const float* q, const float* k, const float* v, float* out,
                    std::size_t nq, std::size_t nkv, bool causal, std::size_t q_base, bool head_major) const {
  const std::size_t D = shape.dim, H = kDecoderHeads, hd = D / H;
  // Where head h's rows start and how far apart they are.
  const std::size_t head_at = head_major ? nkv * hd : hd, row_at = head_major ? hd : D;
  auto scores = decBuf(gpa, H, nkv);
  if (!scores) return fail(scores.error());
  float* sc = scores->data();
  const auto body = [&](std::size_t hs, std::size_t he) {
    for (std::size_t h = hs; h < he; ++h) {
      float* s = sc + h * nkv;
      for (std::size_t i = 0; i < nq; ++i) {
        float* o = out + i * D + h * hd;
        const std::size_t limit = causal ? std::min(q_base + i + 1, nkv) : nkv;
        if (limit == 0) {
          std::fill(o, o + hd, 0.0f);
          continue;
        }
        const float* qi = q + i * D + h * hd;
        // s[t]: the dot of the query with key t, summed over the columns in order.
        vit_gemv_f32(qi, k + h * head_at, std::int64_t(row_at), nullptr, s, std::int32_t(hd), std::int32_t(limit));
        float mx = -std::numeric_limits<float>::infinity();
        for (std::size_t t = 0; t < limit; ++t)
          if (s[t] > mx) mx = s[t];
        // e_t = float(exp(double(s_t - mx))), the library's exp a run at a time.
        double total = 0.0;
        for (std::size_t t0 = 0; t0 < limit; t0 += kExpRun) {
          const std::size_t n = std::min(kExpRun, limit - t0);
          double x[kExpRun], e[kExpRun];
          for (std::size_t t = 0; t < n; ++t) x[t] = double(s[t0 + t] - mx);
          orv_exp_libm(x, e, n);
          for (std::size_t t = 0; t < n; ++t) {
            s[t0 + t] = float(e[t]);
            total += double(s[t0 + t]);
          }
        }
        for (std::size_t t = 0; t < limit; ++t) s[t] = float(double(s[t]) / total);
        // The output: the weighted values summed over the keys in order from 0.
        vit_colsum_f32(s, v + h * head_at, std::int64_t(row_at), std::int32_t(limit), std::int32_t(hd), o);
      }
    }
  };
  // On the kernels' team, which a step keeps waiting between its products.
  par::kernelTeamRun(H, body);
  return {};
}

// ---- choosing the next id ------------------------------------------------------------------

void Decoder::repetitionPenalty(std::span<float> logits, std::span<const std::uint32_t> ids, float penalty,
                                std::span<std::uint8_t> seen) {
  for (std::uint32_t id : ids) {
    if (id >= logits.size() || seen[id]) continue;
    seen[id] = 1;
    const float v = logits[id];
    logits[id] = v > 0.0f ? v / penalty : v * penalty;
  }
  for (std::uint32_t id : ids)
    if (id < seen.size()) seen[id] = 0;
}

std::size_t Decoder::argmaxFirst(std::span<const float> logits) {
  std::size_t best = 0;
  float bv = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (logits[i] > bv) {
      bv = logits[i];
      best = i;
    }
  }
  return best;
}

// ---- the decoding state --------------------------------------------------------------------

Result<DecodeState> DecodeState::init(const Decoder& d, std::pmr::memory_resource& gpa, std::span<const float> memory,
                                      std::size_t n_kv, std::size_t cap) {
  const DecoderShape& s = d.shape;
  const std::size_t D = s.dim;
  std::size_t mem_values = 0;
  if (__builtin_mul_overflow(n_kv, D, &mem_values) || memory.size() < mem_values) return fail(Err::BadDimensions);
  if (D == 0 || D % kDecoderHeads != 0 || !decFitsInt(mem_values) || !decFitsInt(s.vocab * D) ||
      !decFitsInt(kDecMaxRows * s.ffn))
    return fail(Err::BadDimensions);
  DecodeState st;
  st.d_ = &d;
  st.gpa_ = &gpa;
  st.n_kv_ = n_kv;
  st.cap_ = cap;
  auto rows = decBuf(gpa, n_kv, D);  // one product's rows before they are put by head
  if (!rows) return fail(rows.error());
  for (std::size_t l = 0; l < kDecoderBlocks; ++l) {
    const DBlock& b = d.blocks[l];
    auto ck = decBuf(gpa, n_kv, D);
    if (!ck) return fail(ck.error());
    auto cv = decBuf(gpa, n_kv, D);
    if (!cv) return fail(cv.error());
    // The cross keys and values held by head: a step's attention then reads each head's
    // rows as one stretch.
    const auto byHead = [&](const F32s& w, const F32s& bias, Buf& dst) {
      decGemm(memory.data(), w, bias.data(), rows->data(), n_kv, D, D);
      decHeadMajor(rows->data(), dst.data(), n_kv, D);
    };
    byHead(b.ca_kw, b.ca_kb, *ck);
    byHead(b.ca_vw, b.ca_vb, *cv);
    st.ck_[l] = std::move(*ck);
    st.cv_[l] = std::move(*cv);
    auto sk = decBuf(gpa, cap, D);
    if (!sk) return fail(sk.error());
    auto sv = decBuf(gpa, cap, D);
    if (!sv) return fail(sv.error());
    st.sk_[l] = std::move(*sk);
    st.sv_[l] = std::move(*sv);
  }
  for (Buf* b : {&st.x_, &st.h_, &st.q_, &st.a_, &st.o_}) {
    auto r = decBuf(gpa, kDecMaxRows, D);
    if (!r) return fail(r.error());
    *b = std::move(*r);
  }
  auto u = decBuf(gpa, kDecMaxRows, s.ffn);
  if (!u) return fail(u.error());
  st.u_ = std::move(*u);
  auto hl = decBuf(gpa, D);
  if (!hl) return fail(hl.error());
  st.hl_ = std::move(*hl);
  auto logits = decBuf(gpa, s.vocab);
  if (!logits) return fail(logits.error());
  st.logits_ = std::move(*logits);
  auto zero = decBuf(gpa, s.vocab);
  if (!zero) return fail(zero.error());
  std::fill(zero->begin(), zero->end(), 0.0f);
  st.zero_ = std::move(*zero);
  auto seen = PmrArray<std::uint8_t>::make(gpa, s.vocab);
  if (!seen) return fail(seen.error());
  std::fill(seen->begin(), seen->end(), std::uint8_t{0});
  st.seen_ = std::move(*seen);
  return st;
}

Status DecodeState::forward(std::span<const std::uint32_t> ids, std::size_t processed) {
  const Decoder& d = *d_;
  const std::size_t D = d.shape.dim, F = d.shape.ffn, L = ids.size();
  if (processed >= L || L - processed > kDecMaxRows || L > cap_) return fail(Err::BadDimensions);
  const std::size_t rows = L - processed;
  // The step's products follow one another closely: their teams wait busy in between
  // instead of being woken for every call, and run the steps between them.
  std::optional<par::KernelTeamsWarm> warm;
  if (!par::kThreadChecked) warm.emplace(par::KernelTeamsWarm::kPrefillMs);
  float* x = x_.data();
  float* h = h_.data();
  float* q = q_.data();
  float* a = a_.data();
  float* o = o_.data();
  float* u = u_.data();
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint32_t id = ids[processed + i];
    if (id >= d.shape.vocab) return fail(Err::BadDimensions);
    const float* e = d.tok_embd.data() + std::size_t(id) * D;
    for (std::size_t c = 0; c < D; ++c) x[i * D + c] = e[c] * kDecEmbedScale;
  }
  VisionTrunk::layerNorm(x, x, rows, d.embd_nw, d.embd_nb);
  for (std::size_t l = 0; l < kDecoderBlocks; ++l) {
    const DBlock& b = d.blocks[l];
    // Self-attention over the cached rows, causal.
    VisionTrunk::layerNorm(x, h, rows, b.sa_nw, b.sa_nb);
    decGemm(h, b.sa_qw, b.sa_qb.data(), q, rows, D, D);
    decScale(q, rows * D, kDecQueryScale);
    decGemm(h, b.sa_kw, b.sa_kb.data(), sk_[l].data() + processed * D, rows, D, D);
    decGemm(h, b.sa_vw, b.sa_vb.data(), sv_[l].data() + processed * D, rows, D, D);
    if (auto st = d.mha(*gpa_, q, sk_[l].data(), sv_[l].data(), a, rows, L, true, processed); !st)
      return fail(st.error());
    decGemm(a, b.sa_ow, b.sa_ob.data(), o, rows, D, D);
    decAdd(x, o, rows * D);
    // Cross-attention over the memory.
    VisionTrunk::layerNorm(x, h, rows, b.ca_nw, b.ca_nb);
    decGemm(h, b.ca_qw, b.ca_qb.data(), q, rows, D, D);
    decScale(q, rows * D, kDecQueryScale);
    if (auto st = d.mha(*gpa_, q, ck_[l].data(), cv_[l].data(), a, rows, n_kv_, false, 0, true); !st)
      return fail(st.error());
    decGemm(a, b.ca_ow, b.ca_ob.data(), o, rows, D, D);
    decAdd(x, o, rows * D);
    // Feed-forward.
    VisionTrunk::layerNorm(x, h, rows, b.fn_nw, b.fn_nb);
    decGemm(h, b.up_w, b.up_b.data(), u, rows, D, F);
    par::kernelTeamRun(rows * F, [&](std::size_t s, std::size_t e) {
      for (std::size_t i = s; i < e; ++i) u[i] = VisionTrunk::geluExact(u[i]);
    });
    decGemm(u, b.dn_w, b.dn_b.data(), o, rows, F, D);
    decAdd(x, o, rows * D);
  }
  last_ = rows - 1;
  return {};
}

std::span<float> DecodeState::logits() {
  const Decoder& d = *d_;
  const std::size_t D = d.shape.dim;
  VisionTrunk::layerNorm(x_.data() + last_ * D, hl_.data(), 1, d.out_nw, d.out_nb);
  decGemm(hl_.data(), d.tok_embd, zero_.data(), logits_.data(), 1, D, d.shape.vocab);
  return {logits_.data(), logits_.size()};
}

// ---- greedy decoding -----------------------------------------------------------------------

Result<Decoder::Ids> Decoder::generateCached(std::pmr::memory_resource& gpa, std::span<const float> memory,
                                             std::size_t n_kv, std::size_t max_new, std::uint32_t eos,
                                             float rep_penalty, const std::function<bool()>& keep_going) const {
  try {
    std::size_t cap = 0;
    if (__builtin_add_overflow(max_new, kStartIds.size(), &cap)) return fail(Err::OutOfMemory);
    auto st = DecodeState::init(*this, gpa, memory, n_kv, cap);
    if (!st) return fail(st.error());
    Ids ids(kStartIds.begin(), kStartIds.end(), &gpa);
    std::size_t processed = 0;
    for (;;) {
      if (keep_going && !keep_going()) return fail(Err::ClientLeft);
      const std::size_t L = ids.size();
      if (auto f = st->forward(ids, processed); !f) return fail(f.error());
      if (L >= cap) break;
      std::span<float> logits = st->logits();
      repetitionPenalty(logits, ids, rep_penalty, st->seen());
      const auto next = std::uint32_t(argmaxFirst(logits));
      ids.push_back(next);
      processed = L;
      if (next == eos) break;
    }
    return ids;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace engine::nemotron_parse
