// Nemotron-H loading: dimensions and layer kinds from the metadata, weight shapes,
// and the small-tensor cache.
#include "engine/nemotron/model.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "engine/counts.h"
#include "engine/quant.h"

namespace engine::nemotron {

namespace {

using gguf::MetadataValue;

// "{arch}.{key}" formatted into a 96-byte buffer, as every key is read.
std::string archKey(std::string_view arch, std::string_view key) {
  // A string_view need not end in a NUL, so both parts go through "%.*s" with an explicit int
  // length.
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, "%.*s.%.*s", static_cast<int>(arch.size()), arch.data(),
                              static_cast<int>(key.size()), key.data());
  // snprintf returns the length it wanted to write, or a negative value on error, so the clamp
  // bounds what is read back: a 120-character key gives n = 120 but only the 95 characters that
  // fit, and an error gives an empty key.
  return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

// Any integer or bool value, signed values sign-extended; floats, strings and arrays
// count as absent.
std::optional<std::uint64_t> metaInt(const MetadataValue* v) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case MetadataValue::uint8: return std::get<std::uint8_t>(v->v);
    case MetadataValue::int8: return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::get<std::int8_t>(v->v)));
    case MetadataValue::uint16: return std::get<std::uint16_t>(v->v);
    case MetadataValue::int16:
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::get<std::int16_t>(v->v)));
    case MetadataValue::uint32: return std::get<std::uint32_t>(v->v);
    case MetadataValue::int32:
      // A stored -1 becomes 2^64 - 1, so a negative count fails upper limits such as kMaxLayers
      // instead of passing as a small number.
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::get<std::int32_t>(v->v)));
    case MetadataValue::uint64: return std::get<std::uint64_t>(v->v);
    case MetadataValue::int64: return static_cast<std::uint64_t>(std::get<std::int64_t>(v->v));
    case MetadataValue::boolean: return std::get<bool>(v->v) ? 1u : 0u;
    default: return std::nullopt;
  }
}

// An array stored as i32 values: each taken as unsigned (zero-extended from 32 bits);
// entries past the array's end stay 0. False when absent or of another element type.
bool readLayerArray(const MetadataValue* v, std::array<std::uint64_t, kMaxLayers>& out) {
  // Cleared before anything can fail, so entries the array does not reach read as 0; fromGguf
  // takes a layer with 0 in both arrays as a Mamba layer.
  out.fill(0);
  if (!v) return false;
  auto arr = v->as_i32_array();
  if (!arr) return false;
  const std::size_t n = std::min(arr->size(), kMaxLayers);
  // Unlike metaInt, this does not sign-extend: -1 becomes 4294967295.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>((*arr)[i]);
  return true;
}

// Both helpers store the wrapped result even when they return false, so *out may be used only
// after a true return. Passing an operand's own address as out is fine, which lets fromGguf chain
// steps in one variable.
bool mulOk(std::uint64_t a, std::uint64_t b, std::uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool addOk(std::uint64_t a, std::uint64_t b, std::uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

// dims[0] == in and the rest multiply to rows (a weight of rows outputs).
bool is2d(const gguf::TensorEntry* t, std::uint64_t in, std::uint64_t rows) {
  return !t->dims.empty() && t->dims[0] == in && t->rows() == rows;
}
// An expert stack: (in, out, experts).
bool is3d(const gguf::TensorEntry* t, std::uint64_t in, std::uint64_t out, std::uint64_t experts) {
  // The row total alone is not enough: with out = 100 and 8 experts, a (in, 200, 4) tensor also
  // has 800 rows. The products step from expert to expert by dims[1] rows, so dims[1] has to match
  // by itself.
  return t->dims.size() >= 3 && t->dims[0] == in && t->dims[1] == out && t->rows() == out * experts;
}

}  // namespace

Result<F32s> dequantCount(const gguf::ModelFile& mf, std::string_view name, std::uint64_t count) {
  const gguf::TensorEntry* t = mf.gguf().tensor(name);
  if (!t) return fail(Err::MissingTensor);
  if (!quant::supported(t->ty)) return fail(Err::UnsupportedTensorType);
  // With this established, span below is never less than count, so the final resize only cuts off
  // the tail and never adds zeros.
  if (t->element_count() < count) return fail(Err::BadDimensions);
  try {
    // Whole blocks covering the count (the tensor holds them: its rows are whole blocks).
    const std::uint64_t be = quant::blockElems(t->ty);
    // For example, 256-element blocks and a count of 1000 give (1000 + 255) / 256 * 256 = 1024
    // values to decode, of which the last 24 are dropped. The min keeps the read inside the
    // tensor.
    const std::uint64_t span = std::min<std::uint64_t>((count + be - 1) / be * be, t->element_count());
    F32s out(span);
    quant::dequantRow(mf.mapping().data(), t->ty, mf.tensor_base(*t), span, out.data());
    out.resize(count);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

std::string tname(std::size_t layer, std::string_view suffix) {
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, "blk.%zu.%.*s", layer, static_cast<int>(suffix.size()), suffix.data());
  // Cut as in archKey: tname(3, "ssm_a") gives the 11 characters of "blk.3.ssm_a", and no name
  // exceeds 95.
  return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

Result<Dims> Dims::fromGguf(const gguf::Gguf& g) {
  Dims d;
  const MetadataValue* av = g.metadata("general.architecture");
  if (!av) return fail(Err::MissingMetadata);
  auto arch = av->as_str();
  if (!arch || (*arch != "nemotron_h_moe" && *arch != "nemotron_h")) return fail(Err::MissingMetadata);
  // Must be set before get is first called, since get builds each key from d.arch. It stays a
  // view, so the file has to outlive these Dims and any Model that copies them.
  d.arch = *arch;
  auto get = [&](std::string_view key) { return g.metadata(archKey(d.arch, key)); };
  struct Req {
    const char* key;
    std::uint64_t* dst;
  };
  const Req req[] = {
      {"block_count", &d.layers},          {"embedding_length", &d.dim},  {"ssm.inner_size", &d.d_inner},
      {"ssm.state_size", &d.d_state},      {"ssm.group_count", &d.n_group}, {"ssm.time_step_rank", &d.ssm_heads},
      {"attention.head_count", &d.attn_heads}, {"attention.key_length", &d.attn_head_dim}, {"vocab_size", &d.vocab},
  };
  for (const Req& r : req) {
    auto v = metaInt(get(r.key));
    if (!v) return fail(Err::MissingMetadata);
    *r.dst = *v;
    // Tested here and not left to check(), because the loops below index the fixed 64-entry arrays
    // by layer.
    if (r.dst == &d.layers && d.layers > kMaxLayers) return fail(Err::MissingMetadata);
  }
  if (!readLayerArray(get("attention.head_count_kv"), d.kv_heads)) return fail(Err::MissingMetadata);
  if (!readLayerArray(get("feed_forward_length"), d.ffn_len)) return fail(Err::MissingMetadata);
  for (std::size_t l = 0; l < d.layers; ++l) {
    // Key/value heads win over a feed-forward length: (8, 4096) is attention, (0, 4096) is moe,
    // (0, 0) is mamba. The moe kind also covers plain MLP layers; fromFile tells the two apart by
    // the router tensor.
    d.kinds[l] = d.kv_heads[l] > 0 ? LayerKind::attention : d.ffn_len[l] > 0 ? LayerKind::moe : LayerKind::mamba;
  }
  // Without this key n_experts stays 0 and each feed-forward layer is treated as a plain MLP. The
  // other expert keys are optional and fall back to 0, a scale of 1 and no normalisation.
  if (auto n = metaInt(get("expert_count"))) {
    d.n_experts = *n;
    d.top_k = metaInt(get("expert_used_count")).value_or(0);
    d.shexp_ffn = metaInt(get("expert_shared_feed_forward_length")).value_or(0);
    const MetadataValue* sv = get("expert_weights_scale");
    const std::optional<double> s = sv ? sv->as_f64() : std::nullopt;
    d.expert_scale = s ? static_cast<float>(*s) : 1.0f;
    const MetadataValue* nv = get("expert_weights_norm");
    // Only a stored boolean true turns this on; an integer 1 does not.
    d.expert_norm = nv && nv->kind() == MetadataValue::boolean && std::get<bool>(nv->v);
  }
  // Derived sizes (a zero head or group count is refused by check()).
  d.ssm_head_dim = d.ssm_heads ? d.d_inner / d.ssm_heads : 0;
  // With d_inner 2048, 8 groups, state size 128 and 32 heads: gs = 8 * 128 * 2 = 2048, conv_dim =
  // 2048 + 2048 = 4096, d_in_proj = 2 * 2048 + 2048 + 32 = 6176.
  std::uint64_t gs = 0;
  if (mulOk(d.n_group, d.d_state, &gs) && mulOk(gs, 2, &gs)) {
    std::uint64_t cd = 0, dip = 0;
    if (addOk(d.d_inner, gs, &cd) && mulOk(d.d_inner, 2, &dip) && addOk(dip, gs, &dip) &&
        addOk(dip, d.ssm_heads, &dip)) {
      // Both are written only when every step fitted, so an overflow leaves both at 0, which
      // check() refuses.
      d.conv_dim = cd;
      d.d_in_proj = dip;
    }
  }
  return d;
}

std::uint64_t Dims::maxFfn() const {
  std::uint64_t m = shexp_ffn;
  // An attention layer's entry is never read (its width is checked nowhere either).
  for (std::size_t l = 0; l < layers; ++l)
    if (kinds[l] == LayerKind::moe) m = std::max(m, ffn_len[l]);
  return m;
}

// Relies on check() having passed: it bounds dim, top_k and the feed-forward widths, so plain
// expressions such as top_k + 1, maxFfn() + dim and 4 * dim cannot wrap.
Status Dims::checkAgainstFile(const gguf::ModelFile& mf) const {
  if (auto st = counts::layersBacked(layers, mf.gguf()); !st) return st;
  // One request's logits (vocab values: the output head's rows when the file has one),
  // its state (convolution rings and recurrent state of each Mamba layer), the step's
  // scratch and the expert buffers, in floats: never more than the file.
  std::uint64_t mamba = 0;
  for (std::size_t l = 0; l < layers; ++l) mamba += kinds[l] == LayerKind::mamba ? 1 : 0;
  const auto bad = [] { return fail(Err::BadDimensions); };
  auto state = counts::product({ssm_heads, ssm_head_dim, d_state});
  // Three earlier rows are kept because the convolution spans four, as the 4 * conv_dim weights
  // read by buildCache show.
  auto ring = counts::product({3, conv_dim});
  auto q2 = counts::product({2, attn_heads, attn_head_dim});
  auto moe = counts::product({top_k + 1, maxFfn() + dim});
  if (!state || !ring || !q2 || !moe) return bad();
  std::uint64_t per_layer = 0, floats = 0;
  // With 32 heads of width 64, state size 128 and conv_dim 4096, a layer needs 262144 + 3 * 4096 =
  // 274432 floats.
  if (__builtin_add_overflow(*state, *ring, &per_layer)) return bad();
  auto states = counts::product({mamba, per_layer});
  if (!states) return bad();
  for (std::uint64_t term : {vocab, *states, 4 * dim, d_in_proj, conv_dim, d_inner, maxFfn(), *q2, *moe}) {
    if (__builtin_add_overflow(floats, term, &floats)) return bad();
  }
  auto bytes = counts::product({floats, sizeof(float)});
  if (!bytes) return bad();
  return counts::fitsFile(*bytes, mf.mapping().size());
}

Status Dims::check() const {
  // In the chains below, zero tests stand before the remainders that divide by the same value; ||
  // stops at the first hit, so no remainder is taken by zero.
  const auto bad = [] { return fail(Err::BadDimensions); };
  if (dim == 0 || vocab == 0 || dim > kMaxIn) return bad();
  // The Mamba split: heads of equal width, groups of whole heads, 4-lane state rows.
  if (ssm_heads == 0 || n_group == 0 || d_inner % ssm_heads != 0 || ssm_heads % n_group != 0 ||
      d_inner % n_group != 0 || d_state % 4 != 0 || d_inner > kMaxIn) {
    return bad();
  }
  if (conv_dim == 0 || d_in_proj == 0) return bad();  // a size did not fit 64 bits
  if (n_experts > kMaxExperts || top_k > kMaxTopK || shexp_ffn > kMaxIn) return bad();
  std::uint64_t q_w = 0;
  // Tested even when no layer is an attention layer, because fromFile computes the same product
  // unconditionally with a plain multiplication.
  if (!mulOk(attn_heads, attn_head_dim, &q_w)) return bad();
  for (std::size_t l = 0; l < layers; ++l) {
    if (kinds[l] == LayerKind::attention) {
      // Never 0 here: fromGguf marks a layer as attention only when its entry is above 0, so the
      // remainder below is defined.
      const std::uint64_t nkv = kv_heads[l];
      std::uint64_t kv_w = 0;
      if (attn_heads == 0 || attn_head_dim == 0 || q_w > kMaxIn || attn_heads % nkv != 0) return bad();
      // The limit is inclusive: 8 heads of width 128 give exactly 1024 and pass, 16 give 2048 and
      // are refused.
      if (!mulOk(nkv, attn_head_dim, &kv_w) || kv_w > kMaxKv) return bad();
    } else if (kinds[l] == LayerKind::moe && ffn_len[l] > kMaxIn) {
      return bad();
    }
  }
  return {};
}

// ---- the model ------------------------------------------------------------------------

const gguf::TensorEntry* Model::tensorAbs(std::string_view name, std::uint64_t* abs) const {
  const gguf::TensorEntry* t = mf->gguf().tensor(name);
  // *abs is left as it was when the tensor is absent, so callers must test the returned pointer
  // first.
  if (t && abs) *abs = mf->tensor_base(*t);
  return t;
}

Result<std::unique_ptr<Model>> Model::fromFile(const gguf::ModelFile& mf) {
  auto dims = Dims::fromGguf(mf.gguf());
  if (!dims) return fail(dims.error());
  // Order matters: check() bounds the values that checkAgainstFile does arithmetic on, and both
  // come before lt is sized and the shape products are formed.
  if (auto st = dims->check(); !st) return fail(st.error());
  if (auto st = dims->checkAgainstFile(mf); !st) return fail(st.error());
  try {
    auto m = std::make_unique<Model>();
    // Only the pointer is kept, and the tensor entries point into the same file, so the file must
    // outlive the model.
    m->mf = &mf;
    m->d = *dims;
    const Dims& d = m->d;
    const auto bad = [] { return fail(Err::BadDimensions); };
    m->embd = m->tensorAbs("token_embd.weight");
    m->output = m->tensorAbs("output.weight");
    if (m->embd && (m->embd->dims.empty() || m->embd->dims[0] != d.dim)) return bad();
    if (m->output && !is2d(m->output, d.dim, d.vocab)) return bad();
    m->lt.resize(d.layers);
    const std::uint64_t q_w = d.attn_heads * d.attn_head_dim;
    for (std::size_t l = 0; l < d.layers; ++l) {
      LayerTensors& t = m->lt[l];
      auto look = [&](std::string_view suffix) { return m->tensorAbs(tname(l, suffix)); };
      // Each weight the step reads must have exactly the shape it is read with.
      auto need2 = [&](const gguf::TensorEntry* e, std::uint64_t in, std::uint64_t out) {
        // An absent weight passes; only one that is present with another shape is refused.
        return e == nullptr || is2d(e, in, out);
      };
      switch (d.kinds[l]) {
        case LayerKind::mamba:
          t.ssm_in = look("ssm_in.weight");
          t.ssm_out = look("ssm_out.weight");
          if (!need2(t.ssm_in, d.dim, d.d_in_proj) || !need2(t.ssm_out, d.d_inner, d.dim)) return bad();
          break;
        case LayerKind::attention: {
          const std::uint64_t kv_w = d.kv_heads[l] * d.attn_head_dim;
          t.attn_q = look("attn_q.weight");
          t.attn_k = look("attn_k.weight");
          t.attn_v = look("attn_v.weight");
          t.attn_o = look("attn_output.weight");
          // With dim 4096, 32 query heads of width 128 and 8 key/value heads, the query matrix
          // must be (4096, 4096) and the key and value matrices (4096, 1024). The output matrix
          // maps the query width back to dim.
          if (!need2(t.attn_q, d.dim, q_w) || !need2(t.attn_k, d.dim, kv_w) || !need2(t.attn_v, d.dim, kv_w) ||
              !need2(t.attn_o, q_w, d.dim)) {
            return bad();
          }
          break;
        }
        case LayerKind::moe: {
          const std::uint64_t f = d.ffn_len[l];
          // Left null without experts, even if the file has such a tensor, so the branch below and
          // usesExperts agree on which layers run as a plain MLP.
          if (d.n_experts > 0) t.gate_inp = look("ffn_gate_inp.weight");
          if (t.gate_inp) {
            t.up_exps = look("ffn_up_exps.weight");
            t.down_exps = look("ffn_down_exps.weight");
            if (!is2d(t.gate_inp, d.dim, d.n_experts)) return bad();
            if (t.up_exps && !is3d(t.up_exps, d.dim, f, d.n_experts)) return bad();
            if (t.down_exps && !is3d(t.down_exps, f, d.dim, d.n_experts)) return bad();
            if (d.shexp_ffn > 0) {
              t.up_shexp = look("ffn_up_shexp.weight");
              t.down_shexp = look("ffn_down_shexp.weight");
              if (!need2(t.up_shexp, d.dim, d.shexp_ffn) || !need2(t.down_shexp, d.shexp_ffn, d.dim)) return bad();
            }
          } else {
            t.ffn_up = look("ffn_up.weight");
            t.ffn_down = look("ffn_down.weight");
            if (!need2(t.ffn_up, d.dim, f) || !need2(t.ffn_down, f, d.dim)) return bad();
          }
          break;
        }
      }
    }
    return m;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Status Model::buildCache() {
  if (cache) return {};
  try {
    // Filled in a local and moved into the model as the last step, so an early return or a failed
    // allocation frees the partial work and leaves cache null for another try.
    auto c = std::make_unique<Cache>();
    const std::size_t L = d.layers;
    for (auto* a : {&c->attn_norm, &c->conv_w, &c->conv_b, &c->dt_b, &c->a_v, &c->d_skip, &c->ssm_norm, &c->router,
                    &c->probs_b}) {
      // Each array gets an entry per layer, so all are indexed by the plain layer number; kinds
      // that do not use one leave it empty.
      a->resize(L);
    }
    auto deq = [&](const std::string& name, std::uint64_t count, F32s& out) -> Status {
      auto v = dequantCount(*mf, name, count);
      if (!v) return fail(v.error());
      out = std::move(*v);
      return {};
    };
    for (std::size_t l = 0; l < L; ++l) {
      if (auto st = deq(tname(l, "attn_norm.weight"), d.dim, c->attn_norm[l]); !st) return st;
      if (d.kinds[l] == LayerKind::mamba) {
        // Each row ties a tensor suffix to the number of values read and the vector that receives
        // them. dst is a reference, so deq fills the cache directly.
        const struct {
          const char* s;
          std::uint64_t n;
          F32s& dst;
        } rows[] = {
            {"ssm_conv1d.weight", 4 * d.conv_dim, c->conv_w[l]}, {"ssm_conv1d.bias", d.conv_dim, c->conv_b[l]},
            {"ssm_dt.bias", d.ssm_heads, c->dt_b[l]},            {"ssm_a", d.ssm_heads, c->a_v[l]},
            {"ssm_d", d.ssm_heads, c->d_skip[l]},                {"ssm_norm.weight", d.d_inner, c->ssm_norm[l]},
        };
        for (const auto& r : rows)
          if (auto st = deq(tname(l, r.s), r.n, r.dst); !st) return st;
      } else if (d.kinds[l] == LayerKind::moe && d.n_experts > 0) {
        const gguf::TensorEntry* router = tensorAbs(tname(l, "ffn_gate_inp.weight"));
        // No router means fromFile set this layer up as a plain MLP, which needs neither the
        // router values nor the bias.
        if (!router) continue;
        // A router of another type is not cached: router[l] stays empty, and the matrix is
        // reachable only through gate_inp.
        if (router->ty == gguf::GgmlType::F32) {
          if (auto st = deq(tname(l, "ffn_gate_inp.weight"), d.dim * d.n_experts, c->router[l]); !st) return st;
        }
        // Required once the layer has a router, whatever the router's type: a file without it
        // fails with MissingTensor.
        if (auto st = deq(tname(l, "exp_probs_b.bias"), d.n_experts, c->probs_b[l]); !st) return st;
      }
    }
    if (auto st = deq("output_norm.weight", d.dim, c->out_norm); !st) return st;
    cache = std::move(c);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// The tensor entries and dimensions stay valid, so buildCache can fill the cache again later.
void Model::close() { cache.reset(); }

}  // namespace engine::nemotron
