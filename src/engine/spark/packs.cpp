// Spark weight packs: int8 packs of every projection and of the tied output head (the
// kit of engine::gemma4_pack), the decode forms of the Q4_K and Q6_K matrices, and f32
// copies of the norm vectors. Packs are built once at load; any failure leaves the model
// without them.
//
// A Q4_K or Q6_K matrix is decoded from a 4-row interleaved copy beside its int8 pack
// (the fastest decode). With ORV_QK_DERIVE on the AVX-512 tier each of them is held
// once: the pack derives its codes from the file's rows on use (the codes a stored pack
// holds, so every product keeps its bits) and decoding reads those rows through the
// raw-block kernels (the interleaved kernels' bits) - memory near the file's size, the
// decode slower. The file pages of a matrix that only the pack and its copy read are let
// go of.
#include <new>
#include <utility>
#include <vector>

#include "engine/gemma4/gemma4_pack.h"
#include "engine/quant.h"
#include "engine/spark/model.h"
#include "kernels.h"

namespace engine::spark {

namespace {

struct Builder {
  const Model& m;

  const gguf::TensorEntry* find(std::string_view name) const { return m.tensorAbs(name); }

  // The int8 pack of an n x k tensor: Q4_0 and K-quant codes derived from the file's rows
  // where the AVX-512 kernels derive them fast (K-quant ones stored when ORV_QK_DERIVE
  // is off: decode then reads interleaved copies), others stored. MissingTensor,
  // OutOfMemory.
  Result<PackedWeight> packInto(std::string_view name, std::size_t n, std::size_t k) const {
    const gguf::TensorEntry* t = find(name);
    if (!t) return fail(Err::MissingTensor);
    return gemma4_pack::packTensorInPlace(m.mf->mapping(), t->ty, m.absOf(*t), n, k,
                                          !PackedWeight::qkDeriveOff());
  }

  // The decode form of a Q4_K or Q6_K tensor: its rows in the file beside a pack that
  // derives its codes from them, else an interleaved copy; or none (switched off, a shape
  // the groups cannot take, another type). MissingTensor, OutOfMemory.
  Result<std::optional<IlPack>> packIl(std::string_view name, const PackedWeight& pack, std::size_t n,
                                       std::size_t k) const {
    if (!ilEnabled() || n % 4 != 0 || k % 256 != 0) return std::optional<IlPack>{};
    const gguf::TensorEntry* t = find(name);
    if (!t) return fail(Err::MissingTensor);
    if (t->ty != gguf::GgmlType::Q4_K && t->ty != gguf::GgmlType::Q6_K) return std::optional<IlPack>{};
    const std::uint8_t* src = m.bytes() + m.absOf(*t);
    if (pack.derived()) return std::optional<IlPack>{IlPack{FileRows{src, t->ty, n, k}}};
    auto wrap = [](auto r) -> Result<std::optional<IlPack>> {
      if (!r) {
        if (r.error() == Err::OutOfMemory) return fail(Err::OutOfMemory);
        return std::optional<IlPack>{};  // too large for the kernels' counts: no copy
      }
      return std::optional<IlPack>{IlPack{std::move(*r)}};
    };
    if (t->ty == gguf::GgmlType::Q4_K) return wrap(kernels::Q4il::build(src, n, k));
    return wrap(kernels::Q6il::build(src, n, k));
  }

  // Lets the process stop holding the file pages of an n x k tensor whose pack stores its
  // codes and whose decode form (if any) is a copy: every product then reads those, and
  // the embedding lookup reads back only the rows it touches. Were the build to fail later,
  // the pages are simply read again from the file. releaseAgain repeats every release
  // once all are built (a fault on a neighbouring tensor maps the cached pages around it
  // back in).
  void release(std::string_view name, const PackedWeight& pack, const std::optional<IlPack>& il, std::size_t n,
               std::size_t k) {
    if (pack.derived() || (il && il->inFile())) return;
    const gguf::TensorEntry* t = find(name);
    if (t == nullptr) return;
    const std::uint64_t base = m.absOf(*t), bytes = n * quant::rowBytes(t->ty, k);
    m.mf->release(base, bytes);
    released.emplace_back(base, bytes);
  }
  void releaseAgain() const {
    for (const auto& [base, bytes] : released) m.mf->release(base, bytes);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> released{};

  // The tensor's first-dimension length of f32 values. MissingTensor, OutOfMemory.
  Result<std::vector<float>> deqNormAlloc(std::string_view name) const {
    const gguf::TensorEntry* t = find(name);
    if (!t) return fail(Err::MissingTensor);
    const std::size_t n = t->dims.empty() ? 1 : t->dims[0];
    std::vector<float> out(n);
    quant::dequantRow(m.bytes(), t->ty, m.absOf(*t), n, out.data());
    return out;
  }
};

#define SPARK_TRY(dst, expr)              \
  do {                                    \
    auto r_ = (expr);                     \
    if (!r_) return fail(r_.error());     \
    dst = std::move(*r_);                 \
  } while (0)

}  // namespace

Status Model::buildPacks() {
  if (packs || !packsEnabled()) return {};
  if (d.dim % 256 != 0 || d.q_w % 256 != 0 || d.ffn % 256 != 0) return {};
  try {
    // Everything is built into this record and published at the end; an early return
    // frees what was made so far.
    auto built = std::make_unique<Packs>();
    built->layer.resize(d.layers);
    Builder b{*this};
    std::array<char, 64> buf;
    for (std::size_t l = 0; l < d.layers; ++l) {
      LayerPacks& lp = built->layer[l];
      struct Mat {
        const char* name;
        std::size_t n, k;
        PackedWeight* pack;
        std::optional<IlPack>* il;
      };
      const Mat mats[] = {{"attn_qkv", d.qkv_w, d.dim, &lp.qkv, &lp.qkv_il},
                          {"attn_output", d.dim, d.q_w, &lp.o, &lp.o_il},
                          {"ffn_gate", d.ffn, d.dim, &lp.gate, &lp.gate_il},
                          {"ffn_up", d.ffn, d.dim, &lp.up, &lp.up_il},
                          {"ffn_down", d.dim, d.ffn, &lp.down, &lp.down_il}};
      for (const Mat& x : mats) {
        SPARK_TRY(*x.pack, b.packInto(tname(buf, l, x.name), x.n, x.k));
        SPARK_TRY(*x.il, b.packIl(tname(buf, l, x.name), *x.pack, x.n, x.k));
        b.release(tname(buf, l, x.name), *x.pack, *x.il, x.n, x.k);
      }
      SPARK_TRY(lp.attn_norm_w, b.deqNormAlloc(tname(buf, l, "attn_norm")));
      SPARK_TRY(lp.ffn_norm_w, b.deqNormAlloc(tname(buf, l, "ffn_norm")));
    }
    SPARK_TRY(built->lm, b.packInto("token_embd.weight", kVocab, d.dim));
    SPARK_TRY(built->lm_il, b.packIl("token_embd.weight", built->lm, kVocab, d.dim));
    b.release("token_embd.weight", built->lm, built->lm_il, kVocab, d.dim);
    SPARK_TRY(built->out_norm_w, b.deqNormAlloc("output_norm.weight"));
    packs = std::move(built);
    b.releaseAgain();
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

#undef SPARK_TRY

std::size_t Model::packedBytes() const {
  if (!packs) return 0;
  std::size_t total = gemma4_pack::pwBytes(packs->lm) + (packs->lm_il ? packs->lm_il->heldBytes() : 0);
  for (const LayerPacks& lp : packs->layer) {
    for (const PackedWeight* p : {&lp.qkv, &lp.o, &lp.gate, &lp.up, &lp.down}) total += gemma4_pack::pwBytes(*p);
    for (const auto* il : {&lp.qkv_il, &lp.o_il, &lp.gate_il, &lp.up_il, &lp.down_il})
      if (*il) total += (*il)->heldBytes();
  }
  return total;
}

}  // namespace engine::spark
