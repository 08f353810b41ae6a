// Spark loading: the five dimensions, the two rotary tables, the weight shapes the step
// relies on, the embedding row, the switches and the teardown.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "engine/counts.h"
#include "engine/quant.h"
#include "engine/spark/model.h"
#include "env.h"

namespace engine::spark {

namespace {

// A switch that is off when its value begins with '0'.
bool onUnlessZero(const char* name) {
  const auto v = env::get(name);
  return !(v && !v->empty() && (*v)[0] == '0');
}

// n x k: dims[0] == k (the row width) and the rest multiply to n rows.
bool shapeIs(const gguf::TensorEntry* t, std::size_t k, std::size_t n) {
  return t == nullptr || (!t->dims.empty() && t->dims[0] == k && t->rows() == n);
}

}  // namespace

bool prefixCacheEnabled() { return onUnlessZero("ORV_SPARK_PREFIX_CACHE"); }
bool packsEnabled() { return onUnlessZero("ORV_SPARK_PACKS"); }
bool ilEnabled() { return onUnlessZero("ORV_SPARK_IL"); }

bool IlPack::isQ4() const {
  if (const auto* f = std::get_if<FileRows>(&p)) return f->ty == gguf::GgmlType::Q4_K;
  return p.index() == 0;
}
std::size_t IlPack::n() const {
  return std::visit([](const auto& r) { return r.n; }, p);
}
std::size_t IlPack::k() const {
  return std::visit([](const auto& r) { return r.k; }, p);
}
std::size_t IlPack::bytes() const {
  if (const auto* f = std::get_if<FileRows>(&p)) return f->n * quant::rowBytes(f->ty, f->k);
  if (const auto* q4 = std::get_if<kernels::Q4il>(&p)) return q4->data.size();
  return std::get<kernels::Q6il>(p).data.size();
}

std::string_view tname(std::array<char, 64>& buf, std::size_t l, std::string_view s) {
  const int n = std::snprintf(buf.data(), buf.size(), "blk.%zu.%.*s.weight", l, static_cast<int>(s.size()), s.data());
  return {buf.data(), static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(buf.size()) - 1))};
}

const gguf::TensorEntry* Model::tensorAbs(std::string_view name, std::uint64_t* abs) const {
  const gguf::TensorEntry* t = mf->gguf().tensor(name);
  if (t && abs) *abs = absOf(*t);
  return t;
}

Result<std::unique_ptr<Model>> Model::fromFile(const gguf::ModelFile& mf) {
  const gguf::Gguf& g = mf.gguf();
  std::size_t v[5];
  const char* keys[5] = {"spark2_5.block_count", "spark2_5.embedding_length", "spark2_5.feed_forward_length",
                         "spark2_5.attention.head_count", "spark2_5.attention.head_count_kv"};
  for (int i = 0; i < 5; ++i) {
    const gguf::MetadataValue* mv = g.metadata(keys[i]);
    const std::optional<std::int64_t> n = mv ? mv->as_i64() : std::nullopt;
    if (!n) return fail(Err::MissingMetadata);
    if (*n < 0) return fail(Err::BadDimensions);
    v[i] = static_cast<std::size_t>(*n);
  }
  try {
    auto m = std::make_unique<Model>();
    m->mf = &mf;
    Dims& d = m->d;
    d.layers = v[0];
    d.dim = v[1];
    d.ffn = v[2];
    d.heads = v[3];
    d.kv_heads = v[4];
    // The step holds the gate values of at most 16 heads and quantises or dequantises
    // inputs of at most 16384 values in fixed buffers.
    if (d.heads > kMaxHeads || d.kv_heads == 0 || d.heads % d.kv_heads != 0) return fail(Err::BadDimensions);
    d.q_w = d.heads * kHead;
    d.kv_w = d.kv_heads * kHead;
    d.qkv_w = d.q_w + 2 * d.kv_w;
    if (d.dim == 0 || d.dim > kMaxIn || d.q_w > kMaxIn || d.ffn > kMaxIn) return fail(Err::BadDimensions);
    for (std::size_t i = 0; i < m->rope_swa.size(); ++i)
      m->rope_swa[i] = static_cast<float>(std::pow(10000.0f, -static_cast<float>(i) / 128.0f));
    for (std::size_t i = 0; i < m->rope_full.size(); ++i)
      m->rope_full[i] = static_cast<float>(std::pow(5000000.0f, -static_cast<float>(i) / 32.0f));

    // The embedding is the vocabulary: exactly 131072 rows of dim (an id's row and the
    // logits of the output head are read without any other bound).
    m->embd = g.tensor("token_embd.weight");
    if (m->embd && (m->embd->dims.size() != 2 || !shapeIs(m->embd, d.dim, kVocab))) return fail(Err::BadDimensions);
    m->out_norm = g.tensor("output_norm.weight");
    if (m->out_norm && m->out_norm->element_count() != d.dim) return fail(Err::BadDimensions);
    // Every block has weights of its own: a block count beyond the file's tensors is
    // refused before the per-block table (and every request's key/value cache) is sized.
    if (auto st = counts::layersBacked(d.layers, g); !st) return fail(st.error());
    m->lt.resize(d.layers);
    std::array<char, 64> buf;
    for (std::size_t l = 0; l < d.layers; ++l) {
      LayerTensors& t = m->lt[l];
      auto get = [&](std::string_view s) { return g.tensor(tname(buf, l, s)); };
      t.attn_norm = get("attn_norm");
      t.attn_qkv = get("attn_qkv");
      t.attn_gate = get("attn_gate");
      t.attn_output = get("attn_output");
      t.ffn_norm = get("ffn_norm");
      t.ffn_gate = get("ffn_gate");
      t.ffn_up = get("ffn_up");
      t.ffn_down = get("ffn_down");
      // Every product writes as many values as its weight has rows into a buffer sized
      // from the dimensions, and a norm reads dim weights.
      const bool ok = (!t.attn_norm || t.attn_norm->element_count() == d.dim) &&
                      (!t.ffn_norm || t.ffn_norm->element_count() == d.dim) && shapeIs(t.attn_qkv, d.dim, d.qkv_w) &&
                      shapeIs(t.attn_gate, d.dim, d.heads) && shapeIs(t.attn_output, d.q_w, d.dim) &&
                      shapeIs(t.ffn_gate, d.dim, d.ffn) && shapeIs(t.ffn_up, d.dim, d.ffn) &&
                      shapeIs(t.ffn_down, d.ffn, d.dim);
      if (!ok) return fail(Err::BadDimensions);
    }
    return m;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Status Model::embedRow(std::uint32_t id, float* out) const {
  if (!embd) return fail(Err::MissingTensor);
  if (id >= embd->rows()) return fail(Err::InvalidData);
  const std::size_t k = embd->dims[0];
  quant::dequantRow(bytes(), embd->ty, absOf(*embd) + id * quant::rowBytes(embd->ty, k), k, out);
  return {};
}

void Model::close() {
  pfx.clear();
  packs.reset();
  if (owned) {
    mf = nullptr;
    owned.reset();
  }
}

}  // namespace engine::spark
