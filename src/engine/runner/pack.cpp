// Native packs of a hybrid model: int8 packs of the projection weights and, on
// tier 2, interleaved 4-row repacks of K-quant blocks straight from the file.
#include <chrono>
#include <cstdio>
#include <new>

#include "engine/quant.h"
#include "engine/runner/runner.h"
#include "engine/runner/internal.h"
#include "env.h"
#include "kernels.h"

namespace engine::runner {

using gguf::GgmlType;

namespace {

std::uint8_t parseQ4il() {
  auto v = env::get("ORV_Q4IL");
  if (!v || *v == "0" || asciiIeq(*v, "false")) return 0;
  if (*v == "1" || asciiIeq(*v, "true")) return 1;
  if (asciiIeq(*v, "all")) return 7;
  std::uint8_t m = 0;
  std::string_view rest = *v;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if (asciiIeq(item, "q4")) m |= 1;
    if (asciiIeq(item, "q5")) m |= 2;
    if (asciiIeq(item, "q6")) m |= 4;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return m;
}

// Whether the int8 pack of tensor t derives its codes from the file (see packFile).
bool derivesCodes(T t) {
  if (t.ty == GgmlType::Q4_0) return rawBlockKernels();
  return kernels::PackedWeight::qkDerives(t.ty);
}

// An int8 pack of rows x cols of file tensor t, made a few rows at a time on the
// pools (the f32 form of the whole matrix never exists); nothing when cols is not a
// multiple of 256 (that weight then keeps its portable product).
Result<std::optional<kernels::PackedWeight>> packFile(const HybridModel& m, T t, std::size_t rows, std::size_t cols) {
  if (rows == 0 || cols % 256 != 0) return std::optional<kernels::PackedWeight>{};
  const std::uint8_t* data = m.file->mapping().data();
  const std::size_t rb = quant::rowBytes(t.ty, cols);
  // Q4_0 and K-quant rows stay in the file and the pack derives its codes from them (a
  // stored pack would be up to twice the rows' size) where the AVX-512 kernels derive
  // them fast enough; Q8_0 and plain rows go to their pack straight from the file (the
  // same bytes); any other type, and these below tier 2, store their codes.
  const auto dequant = [&](std::size_t r0, std::size_t r1, float* dst) {
    quant::dequantRow(data, t.ty, t.base + r0 * rb, (r1 - r0) * cols, dst);
  };
  auto p = derivesCodes(t)                          ? (t.ty == GgmlType::Q4_0
                                                           ? kernels::PackedWeight::packQ40(data + t.base, rows, cols)
                                                           : kernels::PackedWeight::packQk(t.ty, data + t.base, rows, cols))
           : kernels::PackedWeight::packsDirect(t.ty) ? kernels::PackedWeight::packDirect(data + t.base, t.ty, rows, cols)
                                                      : kernels::PackedWeight::packRows(rows, cols, dequant);
  if (!p) {
    if (p.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
    return std::optional<kernels::PackedWeight>{};
  }
  return std::optional<kernels::PackedWeight>{std::move(*p)};
}

// The process stops holding the file pages of a tensor that its packs replace (not of
// one whose pack derives its codes from them).
void releaseFile(const HybridModel& m, T t, std::size_t rows, std::size_t cols) {
  if (derivesCodes(t)) return;
  m.file->release(t.base, rows * quant::rowBytes(t.ty, cols));
}

template <class R>
Result<std::optional<R>> repack(const HybridModel& m, T t, GgmlType want, bool enabled, std::size_t rows,
                                std::size_t cols) {
  if (!enabled || !rawBlockKernels() || t.ty != want || rows % 4 != 0 || cols % 256 != 0 || rows == 0)
    return std::optional<R>{};
  auto r = R::build(m.file->mapping().data() + t.base, rows, cols);
  if (!r) {
    if (r.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
    return std::optional<R>{};
  }
  return std::optional<R>{std::move(*r)};
}

}  // namespace

bool nativeSwitchedOff() {
  auto v = env::get("ORV_NATIVE");
  return v && (*v == "0" || asciiIeq(*v, "false"));
}

std::uint8_t q4ilMask() {
  static env::Cached<std::uint8_t> cache{parseQ4il};
  return cache.get();
}

Result<std::optional<kernels::Q4il>> HybridModel::packQ4il(T t, std::size_t rows, std::size_t cols) const {
  return repack<kernels::Q4il>(*this, t, GgmlType::Q4_K, q4ilEnabled(), rows, cols);
}
Result<std::optional<kernels::Q5il>> HybridModel::packQ5il(T t, std::size_t rows, std::size_t cols) const {
  return repack<kernels::Q5il>(*this, t, GgmlType::Q5_K, q5ilEnabled(), rows, cols);
}
Result<std::optional<kernels::Q6il>> HybridModel::packQ6il(T t, std::size_t rows, std::size_t cols) const {
  return repack<kernels::Q6il>(*this, t, GgmlType::Q6_K, q6ilEnabled(), rows, cols);
}

Status HybridModel::packNative() {
  native = NativePack{};
  if (!packsWanted()) return {};
  const auto t0 = std::chrono::steady_clock::now();
  NativePack np;
  try {
#define ORV_TRY_SET(dst, expr)                 \
  do {                                         \
    auto res_ = (expr);                        \
    if (!res_) return fail(res_.error());      \
    dst = std::move(*res_);                    \
  } while (0)

    ORV_TRY_SET(np.lm, packFile(*this, output_t, vocab, dim));
    const std::size_t L = layers;
    for (auto* a : {&np.q, &np.k, &np.v, &np.o, &np.ssm_qkv, &np.ssm_gate, &np.ssm_out, &np.gate, &np.up, &np.down,
                    &np.gate_sh, &np.up_sh, &np.down_sh})
      a->assign(L, std::nullopt);
    // The interleaved repacks run on the AVX-512 kernels only; below tier 2 the
    // int8 packs serve every projection.
    const bool il = q4ilMask() != 0 && rawBlockKernels();
    if (il) {
      for (auto* a : {&np.gate_il, &np.up_il, &np.down_il, &np.q_il, &np.k_il, &np.v_il, &np.o_il, &np.ssm_gate_il})
        a->assign(L, std::nullopt);
      for (auto* a : {&np.ssm_qkv_il5, &np.ssm_out_il5}) a->assign(L, std::nullopt);
      for (auto* a : {&np.down_il6, &np.v_il6}) a->assign(L, std::nullopt);
      ORV_TRY_SET(np.lm_il6, packQ6il(output_t, vocab, dim));
    }
    if (np.lm || np.lm_il6) releaseFile(*this, output_t, vocab, dim);
    const std::size_t q_rows = heads * hd * (attn_gated ? 2 : 1), kv_out = kv * hd, q_out = heads * hd;
    const std::size_t cd = convDim(), v_dim = ssm_vh * ssm_state;
    for (std::size_t l = 0; l < L; ++l) {
      if (attn_layer[l]) {
        ORV_TRY_SET(np.q[l], packFile(*this, q_t[l], q_rows, dim));
        ORV_TRY_SET(np.k[l], packFile(*this, k_t[l], kv_out, dim));
        ORV_TRY_SET(np.v[l], packFile(*this, v_t[l], kv_out, dim));
        ORV_TRY_SET(np.o[l], packFile(*this, o_t[l], dim, q_out));
      } else {
        ORV_TRY_SET(np.ssm_qkv[l], packFile(*this, ssm_qkv_t[l], cd, dim));
        ORV_TRY_SET(np.ssm_gate[l], packFile(*this, ssm_gate_t[l], v_dim, dim));
        ORV_TRY_SET(np.ssm_out[l], packFile(*this, ssm_out_t[l], dim, v_dim));
      }
      if (il) {
        if (n_exp == 0) {
          ORV_TRY_SET(np.gate_il[l], packQ4il(gate_ffn[l], ffn, dim));
          ORV_TRY_SET(np.up_il[l], packQ4il(up_ffn[l], ffn, dim));
          ORV_TRY_SET(np.down_il[l], packQ4il(down_ffn[l], dim, ffn));
          ORV_TRY_SET(np.down_il6[l], packQ6il(down_ffn[l], dim, ffn));
        }
        if (attn_layer[l]) {
          ORV_TRY_SET(np.q_il[l], packQ4il(q_t[l], q_rows, dim));
          ORV_TRY_SET(np.k_il[l], packQ4il(k_t[l], kv_out, dim));
          ORV_TRY_SET(np.v_il[l], packQ4il(v_t[l], kv_out, dim));
          ORV_TRY_SET(np.v_il6[l], packQ6il(v_t[l], kv_out, dim));
          ORV_TRY_SET(np.o_il[l], packQ4il(o_t[l], dim, q_out));
        } else {
          ORV_TRY_SET(np.ssm_gate_il[l], packQ4il(ssm_gate_t[l], v_dim, dim));
          ORV_TRY_SET(np.ssm_qkv_il5[l], packQ5il(ssm_qkv_t[l], cd, dim));
          ORV_TRY_SET(np.ssm_out_il5[l], packQ5il(ssm_out_t[l], dim, v_dim));
        }
      }
      if (n_exp == 0) {
        if (dim % 256 == 0) {
          ORV_TRY_SET(np.gate[l], packFile(*this, gate_ffn[l], ffn, dim));
          ORV_TRY_SET(np.up[l], packFile(*this, up_ffn[l], ffn, dim));
        }
        if (ffn % 256 == 0) ORV_TRY_SET(np.down[l], packFile(*this, down_ffn[l], dim, ffn));
      } else if (moe_sh != 0) {
        if (dim % 256 == 0) {
          ORV_TRY_SET(np.gate_sh[l], packFile(*this, gate_shexp[l], moe_sh, dim));
          ORV_TRY_SET(np.up_sh[l], packFile(*this, up_shexp[l], moe_sh, dim));
        }
        if (moe_sh % 256 == 0) ORV_TRY_SET(np.down_sh[l], packFile(*this, down_shexp[l], dim, moe_sh));
      }
      // The file pages of every matrix a pack now stands for are let go (read back
      // only if a switched-on direct path touches them).
      if (attn_layer[l]) {
        if (np.q[l]) releaseFile(*this, q_t[l], q_rows, dim);
        if (np.k[l]) releaseFile(*this, k_t[l], kv_out, dim);
        if (np.v[l]) releaseFile(*this, v_t[l], kv_out, dim);
        if (np.o[l]) releaseFile(*this, o_t[l], dim, q_out);
      } else {
        if (np.ssm_qkv[l]) releaseFile(*this, ssm_qkv_t[l], cd, dim);
        if (np.ssm_gate[l]) releaseFile(*this, ssm_gate_t[l], v_dim, dim);
        if (np.ssm_out[l]) releaseFile(*this, ssm_out_t[l], dim, v_dim);
      }
      if (n_exp == 0) {
        if (np.gate[l]) releaseFile(*this, gate_ffn[l], ffn, dim);
        if (np.up[l]) releaseFile(*this, up_ffn[l], ffn, dim);
        if (np.down[l]) releaseFile(*this, down_ffn[l], dim, ffn);
      } else if (moe_sh != 0) {
        if (np.gate_sh[l]) releaseFile(*this, gate_shexp[l], moe_sh, dim);
        if (np.up_sh[l]) releaseFile(*this, up_shexp[l], moe_sh, dim);
        if (np.down_sh[l]) releaseFile(*this, down_shexp[l], dim, moe_sh);
      }
    }
#undef ORV_TRY_SET
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  np.on = true;
  native = std::move(np);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stderrPrintf("[native] packed int8 weights in %.1fs\n", secs);
  return {};
}

bool HybridModel::packsWanted() const {
  const std::uint8_t need = n_exp != 0 ? 2 : 1;
  return kernels::nativeTier() >= need && !nativeSwitchedOff();
}

void HybridModel::makeFallbackCopies() const {
  using NP = NativePack;
  for (std::size_t l = 0; l < layers; ++l) {
    const auto need = [&](const auto& packs, const F32Copies& w) {
      if (w.has(l) && !(native.on && NP::at(packs, l))) (void)w[l];
    };
    need(native.q, q_w);
    need(native.k, k_w);
    need(native.v, v_w);
    need(native.o, o_w);
    need(native.ssm_qkv, ssm_qkv);
    need(native.ssm_gate, ssm_gate);
    need(native.ssm_out, ssm_out);
  }
}

}  // namespace engine::runner
