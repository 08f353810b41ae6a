// Gemma4 weight packs: int8 packs of every projection and of the output head, and
// interleaved copies of Q4_0 projections for the raw-block products. Both are optional:
// a model without them is served through the dequantising products.
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/gemma4/gemma4_pack.h"
#include "engine/gemma4/model.h"
#include "engine/quant.h"
#include "env.h"

namespace engine::gemma4_dense {

namespace {

W4Mode parseW4() {
  const auto v = env::get("ORV_G4_W4");
  if (!v) return W4Mode::off;
  if (env::asciiIeq(*v, "only")) return W4Mode::only;
  if (*v == "1" || env::asciiIeq(*v, "on") || env::asciiIeq(*v, "true")) return W4Mode::on;
  return W4Mode::off;
}

bool parseQ40il() {
  const auto v = env::get("ORV_G4_Q4IL");
  return v && !(*v == "0" || env::asciiIeq(*v, "false"));
}

// Whether a pack of type t derives its codes from the file's rows: where qkDerives says
// so, and Q5_K where byte permutes derive them unless ORV_QK_DERIVE is off. A stored
// Q5_K pack is half as large again as its rows; the derived one decodes no slower on
// these widths, and prompts within a few per cent.
bool derivesCodes(gguf::GgmlType t) {
  using kernels::PackedWeight;
  if (PackedWeight::qkDerives(t)) return true;
  return t == gguf::GgmlType::Q5_K && PackedWeight::qkBytePermutes(t) && !PackedWeight::qkDeriveOff();
}

bool parsePlePacks() {
  const auto v = env::get("ORV_G4_PLE_PACKS");
  return v && (*v == "1" || env::asciiIeq(*v, "true"));
}

}  // namespace

W4Mode w4Mode() {
  static env::Cached<W4Mode> cache{parseW4};
  return cache.get();
}

bool q40ilEnabled() {
  static env::Cached<bool> cache{parseQ40il};
  return cache.get();
}

bool plePacksEnabled() {
  static env::Cached<bool> cache{parsePlePacks};
  return cache.get();
}

bool packsSwitchedOff() {
  const auto v = env::get("ORV_G4_PACKS");
  return v && !v->empty() && (*v)[0] == '0';
}

Status Gemma4Model::q40ilAdd(T t, std::size_t n, std::size_t k) {
  if (t.ty != gguf::GgmlType::Q4_0 || k % 32 != 0 || n % 4 != 0 || q40il.contains(t.base)) return {};
  auto copy = kernels::Q40il::build(data() + t.base, n, k);
  if (!copy) {
    if (copy.error() == Err::BadDimensions) return {};  // too large for the kernels' counts: no copy
    return fail(copy.error());
  }
  try {
    q40il.emplace(t.base, std::move(*copy));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  return {};
}

Status Gemma4Model::buildPacks() {
  if (q40ilEnabled() && q40il.empty()) {
    for (const Layer& L : layer) {
      const std::size_t qd = heads * L.hd, kvd = L.kvh * L.hd;
      for (auto [t, n, k] : {std::tuple{std::optional<T>(L.q_w), qd, dim}, std::tuple{L.k_w, kvd, dim},
                             std::tuple{L.v_w, kvd, dim}, std::tuple{std::optional<T>(L.o_w), dim, qd},
                             std::tuple{std::optional<T>(L.gate_w), L.ffn, dim},
                             std::tuple{std::optional<T>(L.up_w), L.ffn, dim},
                             std::tuple{std::optional<T>(L.down_w), dim, L.ffn}}) {
        if (!t) continue;
        if (auto st = q40ilAdd(*t, n, k); !st) return st;
      }
    }
  }
  if (w4Mode() == W4Mode::only || packs || dim % gemma4_pack::BLK != 0) return {};
  for (const Layer& L : layer) {
    if ((heads * L.hd) % gemma4_pack::BLK != 0) return {};
  }
  // The per-layer input products take ple_dim-wide activations, which int8 packs need in
  // whole 256-value blocks.
  const bool ple = ple_dim > 0 && plePacksEnabled() && ple_dim % gemma4_pack::BLK == 0;
  const auto map = file->mapping();
  auto pack = [&](T t, std::size_t n, std::size_t k) {
    return gemma4_pack::packTensorInPlace(map, t.ty, t.base, n, k, derivesCodes(t.ty));
  };
  // A pack that stores its codes replaces its tensor's rows in every product unless the
  // raw-block products are asked for, so the process lets go of the rows' file pages
  // (the embedding lookup reads back only the rows it touches). It does so once more
  // when all are built: a fault on a neighbouring tensor maps the cached pages around it
  // back in. Were the build to fail, the pages are simply read again from the file.
  const bool let_go = w4Mode() == W4Mode::off && !q40ilEnabled();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> replaced;
  auto letGo = [&](const PackedWeight& p, T t, std::size_t n, std::size_t k) {
    if (!let_go || p.derived()) return;
    const std::uint64_t bytes = n * quant::rowBytes(t.ty, k);
    file->release(t.base, bytes);
    replaced.emplace_back(t.base, bytes);
  };
  // Packs built so far are owned by this record until it is published; any failure
  // drops them all and leaves the model without packs.
  auto built = std::make_unique<Packs>();
  try {
    built->layer.resize(n_layers);
    replaced.reserve(n_layers * 9 + 2);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
#define G4_PACK(dst, t, n, k)                  \
  do {                                         \
    auto p_ = pack((t), (n), (k));             \
    if (!p_) return fail(p_.error());          \
    letGo(*p_, (t), (n), (k));                 \
    dst = std::move(*p_);                      \
  } while (0)
  // The output head first: it is the largest tensor by far, and its file pages are let
  // go before the layers' packs are added to the process's memory. Its K-quant codes are
  // derived wherever the AVX-512 kernels derive them: a stored pack of Q6_K codes is a
  // quarter larger than the rows, and each token reads the head once (a prompt only for
  // its last row, unless every row's logits are asked for).
  {
    auto p = gemma4_pack::packTensorInPlace(map, embd.ty, embd.base, vocab, dim,
                                            PackedWeight::qkFast(embd.ty) && !PackedWeight::qkDeriveOff());
    if (!p) return fail(p.error());
    letGo(*p, embd, vocab, dim);
    built->lm = std::move(*p);
  }
  for (std::size_t i = 0; i < n_layers; ++i) {
    const Layer& L = layer[i];
    LayerPacks& lp = built->layer[i];
    const std::size_t qd = heads * L.hd, kvd = L.kvh * L.hd;
    G4_PACK(lp.q, L.q_w, qd, dim);
    if (L.k_w) G4_PACK(lp.k, *L.k_w, kvd, dim);
    if (L.v_w) G4_PACK(lp.v, *L.v_w, kvd, dim);
    G4_PACK(lp.o, L.o_w, dim, qd);
    G4_PACK(lp.gate, L.gate_w, L.ffn, dim);
    G4_PACK(lp.up, L.up_w, L.ffn, dim);
    if (L.ffn % gemma4_pack::BLK == 0) G4_PACK(lp.down, L.down_w, dim, L.ffn);
    if (ple) {
      G4_PACK(lp.ple_gate, *L.ple_gate, ple_dim, dim);
      G4_PACK(lp.ple_proj, *L.ple_proj, dim, ple_dim);
    }
  }
  if (ple) G4_PACK(built->ple_model_proj, *ple_model_proj, n_layers * ple_dim, dim);
#undef G4_PACK
  packs = std::move(built);
  for (const auto& [base, bytes] : replaced) file->release(base, bytes);
  return {};
}

std::size_t Gemma4Model::packedBytes() const {
  if (!packs) return 0;
  std::size_t total = gemma4_pack::pwBytes(packs->lm);
  auto add = [&total](const std::optional<PackedWeight>& p) {
    if (p) total += gemma4_pack::pwBytes(*p);
  };
  add(packs->ple_model_proj);
  for (const LayerPacks& lp : packs->layer) {
    total += gemma4_pack::pwBytes(lp.q) + gemma4_pack::pwBytes(lp.o) + gemma4_pack::pwBytes(lp.gate) +
             gemma4_pack::pwBytes(lp.up);
    for (const auto* p : {&lp.k, &lp.v, &lp.down, &lp.ple_gate, &lp.ple_proj}) add(*p);
  }
  return total;
}

}  // namespace engine::gemma4_dense
