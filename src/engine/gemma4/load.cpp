// Gemma4Model::load: metadata, layer pattern, shared KV, per-layer inputs, tensor
// references and the dequantised small vectors.
#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/counts.h"
#include "engine/gemma4/model.h"
#include "engine/quant.h"

namespace engine::gemma4_dense {

namespace {

using gguf::MetadataValue;

// Keys and tensor names are formatted into buffers of this size; longer ones count as absent.
constexpr std::size_t kNameBuf = 96;

// Router records hold at most this many chosen experts and this many experts in all.
constexpr std::size_t kMaxExpertsUsed = 16;
constexpr std::size_t kMaxExperts = 1024;

// For i = 3 and suffix "attn_q.weight" this gives "blk.3.attn_q.weight", the form in which layer()
// and moe() ask for a layer's tensors.
std::string layerName(std::size_t i, std::string_view suffix) {
  return "blk." + std::to_string(i) + "." + std::string(suffix);
}

// Lookups over one file; every failure names the error of the load.
struct Reader {
  // Both members are references into the file given to load(), so a Reader must not outlive it.
  const gguf::ModelFile& f;
  const gguf::Gguf& g;

  // "gemma4.<key>" as an integer or boolean (signed values sign-extended).
  std::optional<std::size_t> gi(std::string_view key) const {
    const MetadataValue* v = meta(key);
    if (!v) return std::nullopt;
    // Unsigned 64-bit values are taken as they are. Floats count as absent, so a required count
    // stored as a float fails the load instead of being truncated.
    if (v->kind() == MetadataValue::uint64) return static_cast<std::size_t>(std::get<std::uint64_t>(v->v));
    if (v->kind() == MetadataValue::float32 || v->kind() == MetadataValue::float64) return std::nullopt;
    // A stored -1 becomes the largest size_t. Callers have to bound what they get, as run() does
    // when it compares the shared layer count with the layer count.
    if (auto i = v->as_i64()) return static_cast<std::size_t>(*i);
    return std::nullopt;
  }
  // "gemma4.<key>" as any number, narrowed to f32.
  std::optional<float> gf(std::string_view key) const {
    const MetadataValue* v = meta(key);
    if (!v) return std::nullopt;
    if (auto d = v->as_f64()) return static_cast<float>(*d);
    return std::nullopt;
  }
  const MetadataValue* meta(std::string_view key) const {
    const std::string full = "gemma4." + std::string(key);
    // The prefix takes 7 characters, so a key of up to 88 characters is still looked up.
    if (full.size() >= kNameBuf) return nullptr;
    return g.metadata(full);
  }

  const gguf::TensorEntry* entry(std::string_view name) const {
    if (name.size() >= kNameBuf) return nullptr;
    return g.tensor(name);
  }
  // Copies no weight data: only the base and type are taken, and the bytes stay in the file's
  // mapping.
  T ref(const gguf::TensorEntry& e) const { return T{f.tensor_base(e), e.ty}; }

  // Checks that the tensor exists and that its type can be decoded, but not its shape. Whoever
  // calls this directly must check the dimensions, as run() does for the embeddings and moe() for
  // the expert blocks.
  Result<T> tref(std::string_view name) const {
    const gguf::TensorEntry* e = entry(name);
    if (!e) return fail(Err::MissingTensor);
    if (!quant::supported(e->ty)) return fail(Err::UnsupportedTensorType);
    return ref(*e);
  }
  // A matrix of rows x cols (dims[0] = cols); another shape contradicts the metadata.
  Result<T> mat(std::string_view name, std::size_t rows, std::size_t cols) const {
    auto t = tref(name);
    if (!t) return t;
    // Cannot be null here, since tref() has just found the same name.
    const gguf::TensorEntry* e = entry(name);
    // The product is checked for overflow, so huge metadata values cannot wrap round to a count
    // that happens to match the tensor.
    auto n = counts::product({rows, cols});
    if (!n) return fail(n.error());
    if (e->dims.empty() || e->dims[0] != cols || e->element_count() != *n) return fail(Err::MissingMetadata);
    return t;
  }
  // The whole tensor dequantised as one row.
  Result<std::vector<float>> deq(std::string_view name) const {
    const gguf::TensorEntry* e = entry(name);
    if (!e) return fail(Err::MissingTensor);
    if (!quant::supported(e->ty)) return fail(Err::UnsupportedTensorType);
    const std::uint64_t count = e->element_count();
    // The output takes 4 bytes per value, so the byte size must fit in size_t. A count below this
    // bound can still be more than the vector can allocate; the exception it then throws is turned
    // into OutOfMemory in load().
    if (count > std::numeric_limits<std::size_t>::max() / 4) return fail(Err::OutOfMemory);
    std::vector<float> out(count);
    quant::dequantRow(f.mapping().data(), e->ty, f.tensor_base(*e), count, out.data());
    return out;
  }
  // A vector that must hold exactly n values.
  Result<std::vector<float>> vec(std::string_view name, std::size_t n) const {
    auto v = deq(name);
    // A failed deq() passes through with its own error; only a wrong length becomes
    // MissingMetadata.
    if (v && v->size() != n) return fail(Err::MissingMetadata);
    return v;
  }
};

// Moves the value of a successful result into dst, or returns its error from the enclosing
// function. The do/while makes it a single statement, so it can follow an if without braces, as
// layer() uses it for attn_v and attn_k_norm.
#define G4_TRY(dst, expr)                   \
  do {                                      \
    auto res_ = (expr);                     \
    if (!res_) return fail(res_.error());   \
    dst = std::move(*res_);                 \
  } while (0)

// Layer kinds from "gemma4.attention.sliding_window_pattern" (true = sliding).
std::vector<std::uint8_t> readPattern(const gguf::Gguf& g) {
  // An absent key or an array of another type gives an empty pattern. layer() then falls back to
  // its fixed rhythm, unless per-layer inputs or shared KV make run() insist on a full pattern.
  const MetadataValue* v = g.metadata("gemma4.attention.sliding_window_pattern");
  std::vector<std::uint8_t> out;
  if (!v) return out;
  if (auto b = v->as_bool_array()) {
    for (std::uint8_t x : *b) out.push_back(x != 0);
  } else if (auto i = v->as_i32_array()) {
    for (std::int32_t x : *i) out.push_back(x != 0);
  } else if (auto u = v->as_u32_array()) {
    for (std::uint32_t x : *u) out.push_back(x != 0);
  }
  return out;
}

// Carries what the layers need beyond the model itself. run() fills pattern, ffn_per_layer and the
// two head widths from the metadata before it calls layer() for each index in ascending order;
// layer() calls moe() for layers that have expert tensors.
struct Loader {
  Reader r;
  Gemma4Model& m;
  std::vector<std::uint8_t> pattern;
  std::vector<std::uint32_t> ffn_per_layer;  // empty: every layer uses m.ffn
  std::size_t hd_global = 0, hd_swa = 0;

  Status run();
  Status layer(std::size_t i);
  Status moe(std::size_t i, Layer& L);
};

// Reads and bounds the metadata first, then the tensors shared by all layers, then the layers. The
// order matters: layer() divides by m.dim and the head widths, and relies on m.kv_from_start being
// settled.
Status Loader::run() {
  const MetadataValue* arch = r.g.metadata("general.architecture");
  if (!arch || !arch->as_str()) return fail(Err::MissingMetadata);
  if (*arch->as_str() != "gemma4") return fail(Err::UnsupportedArch);
  const std::size_t shared = r.gi("attention.shared_kv_layers").value_or(0);
  m.ple_dim = r.gi("embedding_length_per_layer_input").value_or(0);
  m.n_expert = r.gi("expert_count").value_or(0);

  auto dim = r.gi("embedding_length"), n_layers = r.gi("block_count"), heads = r.gi("attention.head_count");
  if (!dim || !n_layers || !heads) return fail(Err::MissingMetadata);
  m.dim = *dim;
  m.n_layers = *n_layers;
  m.heads = *heads;
  // Zero widths would divide by zero further on.
  if (m.dim == 0 || m.heads == 0) return fail(Err::MissingMetadata);
  // Layers size per-layer arrays (and the key/value cache of every request) before any
  // layer's tensors are looked at: the count must be one the file's tensors can back.
  if (auto st = counts::layersBacked(m.n_layers, r.g); !st) return st;
  if (m.n_expert > 0) {
    auto used = r.gi("expert_used_count"), effn = r.gi("expert_feed_forward_length");
    if (!used || !effn) return fail(Err::MissingMetadata);
    m.n_expert_used = *used;
    m.expert_ffn = *effn;
    if (m.n_expert_used > kMaxExpertsUsed || m.n_expert > kMaxExperts) return fail(Err::MissingMetadata);
  }
  m.eps = r.gf("attention.layer_norm_rms_epsilon").value_or(1e-6f);
  m.theta_global = r.gf("rope.freq_base").value_or(1000000.0f);
  m.theta_swa = r.gf("rope.freq_base_swa").value_or(10000.0f);
  auto window = r.gi("attention.sliding_window");
  if (!window) return fail(Err::MissingMetadata);
  m.swa_window = *window;
  m.softcap = r.gf("final_logit_softcapping").value_or(0.0f);
  // These defaults hold unless the tokenizer keys further down replace them.
  m.eos = 1;
  m.bos = 2;

  hd_global = r.gi("attention.key_length").value_or(512);
  hd_swa = r.gi("attention.key_length_swa").value_or(256);
  // layer() takes a remainder by the head width, so zero must be refused here.
  if (hd_global == 0 || hd_swa == 0) return fail(Err::MissingMetadata);
  pattern = readPattern(r.g);

  // Layers from this index on have no keys and values of their own. With 30 layers of which 10
  // share, it is 20, and layers 20 to 29 read those of layer 18 or 19. Without sharing it equals
  // the layer count, so every layer owns its own.
  m.kv_from_start = m.n_layers;
  if (m.ple_dim > 0 || shared > 0) {
    if (pattern.size() < m.n_layers) return fail(Err::MissingMetadata);
    if (shared > m.n_layers) return fail(Err::MissingMetadata);
    m.kv_from_start = m.n_layers - shared;
    // Sharing needs at least two owning layers, because layer() reaches back to kv_from_start - 2
    // for a sliding layer; with 0 or 1 owners that index would wrap below zero.
    if (shared > 0 && (shared == m.n_layers || m.n_layers - shared == 1)) return fail(Err::MissingMetadata);
  }

  // One number applies to all layers; failing that, an i32 array must give a width for each layer.
  if (auto f = r.gi("feed_forward_length")) {
    m.ffn = *f;
  } else {
    const MetadataValue* arr = r.g.metadata("gemma4.feed_forward_length");
    auto a = arr ? arr->as_i32_array() : std::nullopt;
    if (!a || a->size() < m.n_layers) return fail(Err::MissingMetadata);
    // Entries past the last layer size nothing (each layer's width is held against its
    // weights below).
    for (std::size_t i = 0; i < m.n_layers; ++i) ffn_per_layer.push_back(static_cast<std::uint32_t>((*a)[i]));
    // Provisional: once the layers are loaded, m.ffn is recomputed from the widths their tensors
    // confirmed.
    m.ffn = ffn_per_layer.empty() ? 0 : *std::max_element(ffn_per_layer.begin(), ffn_per_layer.end());
  }

  if (m.ple_dim > 0) {
    // A row of the per-layer embedding holds ple_dim values for each layer in turn: 256 values and
    // 30 layers make rows of 7680.
    auto ple_total = counts::product({m.ple_dim, m.n_layers});
    if (!ple_total) return fail(ple_total.error());
    const std::size_t total = *ple_total;
    G4_TRY(m.ple_tok_embd, r.tref("per_layer_token_embd.weight"));
    G4_TRY(m.ple_model_proj, r.mat("per_layer_model_proj.weight", total, m.dim));
    G4_TRY(m.ple_proj_norm, r.vec("per_layer_proj_norm.weight", m.ple_dim));
    // tref() above has already found this tensor, so the pointer is valid. Its row count can only
    // be checked once the vocabulary size is known.
    const gguf::TensorEntry* e = r.entry("per_layer_token_embd.weight");
    if (e->dims.empty() || e->dims[0] != total) return fail(Err::MissingMetadata);
  }

  if (const MetadataValue* v = r.g.metadata("tokenizer.ggml.bos_token_id")) m.bos = v->as_u32().value_or(2);
  if (const MetadataValue* v = r.g.metadata("tokenizer.ggml.eos_token_id")) m.eos = v->as_u32().value_or(1);

  G4_TRY(m.embd, r.tref("token_embd.weight"));
  const gguf::TensorEntry* embd = r.entry("token_embd.weight");
  if (embd->dims.empty() || embd->dims[0] != m.dim) return fail(Err::MissingMetadata);
  // The vocabulary size comes from the tensor, not from metadata: 402653184 elements at dim 1536
  // give 262144 tokens.
  m.vocab = embd->element_count() / m.dim;
  // Each token id must also have a row in the per-layer table, or a lookup would run past its end.
  if (m.ple_dim > 0 && r.entry("per_layer_token_embd.weight")->rows() < m.vocab) return fail(Err::MissingMetadata);
  G4_TRY(m.out_norm, r.vec("output_norm.weight", m.dim));

  // Sized once before the loop, since layer() holds references into this vector and shared layers
  // read entries filled earlier.
  m.layer.resize(m.n_layers);
  for (std::size_t i = 0; i < m.n_layers; ++i) {
    if (auto st = layer(i); !st) return st;
  }
  // The widest feed-forward sizes every request's buffers: the widest one a layer's
  // weights back (none without layers).
  m.ffn = 0;
  for (const Layer& L : m.layer) m.ffn = std::max(m.ffn, L.ffn);
  // The expert widths size the buffers of every request: some layer's experts must back them.
  if (m.n_expert > 0 && !m.hasMoe()) return fail(Err::BadDimensions);
  return {};
}

// Fills m.layer[i] and checks each tensor's shape against the metadata. Layers must be loaded in
// ascending order, because a sharing layer takes its key/value head count from an earlier one.
Status Loader::layer(std::size_t i) {
  Layer& L = m.layer[i];
  auto name = [i](std::string_view s) { return layerName(i, s); };
  // Past the end of the pattern, every sixth layer is global: indices 5, 11, 17 and so on.
  const bool sliding = i < pattern.size() ? pattern[i] != 0 : (i + 1) % 6 != 0;
  L.kind = sliding ? LayerKind::swa : LayerKind::global;
  L.hd = sliding ? hd_swa : hd_global;
  const bool own = i < m.kv_from_start;
  // A sharing layer reads from one of the last two owning layers: the second to last if it is
  // sliding, the last if it is global. That these have the right kind is checked at the end of
  // this method.
  const std::size_t src = own ? i : m.kv_from_start - (sliding ? 2 : 1);

  // A global layer may come without attn_v, which leaves v_w unset; a sliding layer may not.
  // Sharing layers are not searched for one.
  const bool has_v = own && r.entry(name("attn_v.weight")) != nullptr;
  if (own) {
    if (!has_v && sliding) return fail(Err::MissingTensor);
    const gguf::TensorEntry* k = r.entry(name("attn_k.weight"));
    if (!k) return fail(Err::MissingTensor);
    const std::uint64_t c = k->element_count();
    // The key/value head count is derived from the key tensor. With dim 1536, 786432 elements and
    // a head width of 256, there are 512 rows and so 2 heads. Any remainder means the tensor and
    // the metadata disagree.
    if (k->dims.empty() || k->dims[0] != m.dim || c % m.dim != 0 || (c / m.dim) % L.hd != 0)
      return fail(Err::MissingMetadata);
    L.kvh = c / m.dim / L.hd;
    // Every query head must map onto one key/value head.
    if (L.kvh == 0 || m.heads % L.kvh != 0) return fail(Err::MissingMetadata);
  } else {
    // src is below kv_from_start and so below i: that layer is already loaded.
    L.kvh = m.layer[src].kvh;
  }
  L.ffn = ffn_per_layer.empty() ? m.ffn : ffn_per_layer[i];

  auto q_width = counts::product({m.heads, L.hd});
  if (!q_width) return fail(q_width.error());
  // kvd needs no overflow check, as it equals the row count of the key tensor just measured.
  const std::size_t qd = *q_width, kvd = L.kvh * L.hd;
  G4_TRY(L.q_w, r.mat(name("attn_q.weight"), qd, m.dim));
  if (own) {
    G4_TRY(L.k_w, r.mat(name("attn_k.weight"), kvd, m.dim));
    if (has_v) G4_TRY(L.v_w, r.mat(name("attn_v.weight"), kvd, m.dim));
  }
  G4_TRY(L.o_w, r.mat(name("attn_output.weight"), m.dim, qd));
  G4_TRY(L.gate_w, r.mat(name("ffn_gate.weight"), L.ffn, m.dim));
  G4_TRY(L.up_w, r.mat(name("ffn_up.weight"), L.ffn, m.dim));
  G4_TRY(L.down_w, r.mat(name("ffn_down.weight"), m.dim, L.ffn));

  G4_TRY(L.attn_norm, r.vec(name("attn_norm.weight"), m.dim));
  G4_TRY(L.attn_post_norm, r.vec(name("post_attention_norm.weight"), m.dim));
  G4_TRY(L.ffn_norm, r.vec(name("ffn_norm.weight"), m.dim));
  G4_TRY(L.ffn_post_norm, r.vec(name("post_ffw_norm.weight"), m.dim));
  // The query and key norms are as long as one head is wide, not as the whole projection.
  G4_TRY(L.q_norm, r.vec(name("attn_q_norm.weight"), L.hd));
  if (own) G4_TRY(L.k_norm, r.vec(name("attn_k_norm.weight"), L.hd));
  L.kv_src = src;

  // The scale is optional. If the tensor is absent, empty, undecodable or cannot be allocated, the
  // layer keeps 1 and loading goes on; otherwise only its first value counts.
  L.out_scale = 1.0f;
  if (r.entry(name("layer_output_scale.weight"))) {
    try {
      auto s = r.deq(name("layer_output_scale.weight"));
      if (s && !s->empty()) L.out_scale = (*s)[0];
    } catch (const std::bad_alloc&) {
      L.out_scale = 1.0f;
    }
  }

  if (!sliding) {
    auto f = r.deq(name("rope_freqs.weight"));
    // Any failure to read the layer's own factors falls back to the tensor shared by the whole
    // file. If that fails too, rope_freqs stays empty, which is accepted.
    if (!f) f = r.deq("rope_freqs.weight");
    if (f) L.rope_freqs = std::move(*f);
    // Every rotated pair needs its factor.
    if (!L.rope_freqs.empty() && L.rope_freqs.size() < L.hd / 2) return fail(Err::MissingMetadata);
  }

  if (m.ple_dim > 0) {
    G4_TRY(L.ple_gate, r.mat(name("inp_gate.weight"), m.ple_dim, m.dim));
    G4_TRY(L.ple_proj, r.mat(name("proj.weight"), m.dim, m.ple_dim));
    G4_TRY(L.ple_post_norm, r.vec(name("post_norm.weight"), m.dim));
  }

  // Experts are decided layer by layer from the presence of the router tensor. The dense
  // feed-forward tensors above are required either way.
  if (m.n_expert > 0 && r.entry(name("ffn_gate_inp.weight"))) {
    if (auto st = moe(i, L); !st) return st;
  }

  // With kv_from_start = 20, a sliding layer needs layer 18 to be sliding and a global one needs
  // layer 19 to be global. Keys of another kind or head width would not fit this layer's queries.
  if (!own) {
    const Layer& S = m.layer[src];
    if (S.kind != L.kind || S.hd != L.hd) return fail(Err::MissingMetadata);
  }
  return {};
}

// Loads the router, the expert blocks and their scales and norms. The two expert tensors come
// through tref(), so their shapes are checked here by hand before the strides are derived from
// them.
Status Loader::moe(std::size_t i, Layer& L) {
  auto name = [i](std::string_view s) { return layerName(i, s); };
  const std::size_t E = m.expert_ffn, ne = m.n_expert, D = m.dim;
  G4_TRY(L.moe_gate_up_exps, r.tref(name("ffn_gate_up_exps.weight")));
  G4_TRY(L.moe_down_exps, r.tref(name("ffn_down_exps.weight")));
  G4_TRY(L.moe_gate_inp, r.mat(name("ffn_gate_inp.weight"), ne, D));
  // Expert blocks: ne experts of 2E rows of D (gate/up) and of D rows of E (down).
  const gguf::TensorEntry* gu = r.entry(name("ffn_gate_up_exps.weight"));
  const gguf::TensorEntry* dn = r.entry(name("ffn_down_exps.weight"));
  auto gu_n = counts::product({D, 2, E, ne}), dn_n = counts::product({E, D, ne});
  if (!gu_n || !dn_n) return fail(Err::BadDimensions);
  if (gu->dims.empty() || gu->dims[0] != D || gu->element_count() != *gu_n || dn->dims.empty() || dn->dims[0] != E ||
      dn->element_count() != *dn_n)
    return fail(Err::MissingMetadata);
  G4_TRY(L.moe_gate_inp_scale, r.deq(name("ffn_gate_inp.scale")));
  // Bytes from one expert's block to the next. For f32 rows with D = 4 and E = 3, a gate/up block
  // is 16 * 3 * 2 = 96 bytes and a down block 12 * 4 = 48.
  L.moe_gate_up_stride = quant::rowBytes(L.moe_gate_up_exps->ty, D) * E * 2;
  L.moe_down_stride = quant::rowBytes(L.moe_down_exps->ty, E) * D;
  G4_TRY(L.moe_down_scale, r.deq(name("ffn_down_exps.scale")));
  G4_TRY(L.moe_pre_norm2, r.vec(name("pre_ffw_norm_2.weight"), D));
  G4_TRY(L.moe_post_norm1, r.vec(name("post_ffw_norm_1.weight"), D));
  G4_TRY(L.moe_post_norm2, r.vec(name("post_ffw_norm_2.weight"), D));
  // deq() takes tensors of any length, so the scales are checked here: one value per model
  // dimension for the router input, one per expert for the down projection.
  if (L.moe_gate_inp_scale.size() != D || L.moe_down_scale.size() != ne) return fail(Err::MissingMetadata);
  return {};
}

#undef G4_TRY

}  // namespace

// The model keeps a pointer to the file and bases into it, so the file must outlive the model. On
// any error the partly filled model is freed and only the error is returned.
Result<std::unique_ptr<Gemma4Model>> Gemma4Model::load(const gguf::ModelFile& file) {
  try {
    auto m = std::make_unique<Gemma4Model>();
    m->file = &file;
    Loader ld{Reader{file, file.gguf()}, *m, {}, {}, 0, 0};
    if (auto st = ld.run(); !st) return fail(st.error());
    return m;
  } catch (const std::bad_alloc&) {
    // The vectors and strings built while loading throw when memory runs out or a length is too
    // large; both cases become OutOfMemory here, so neither exception reaches the caller.
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

bool Gemma4Model::hasMoe() const {
  // run() relies on this only after all layers are loaded; with no layers it is false.
  return std::any_of(layer.begin(), layer.end(), [](const Layer& L) { return L.isMoe(); });
}

}  // namespace engine::gemma4_dense
