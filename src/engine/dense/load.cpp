// Loading a dense decoder: sizes from either metadata layout, the attention and logits
// matrices (in place or f32), f32 norms, references to the feed-forward matrices, rotary
// frequencies, int8 packs and the end-of-turn ids.
#include <cstdio>
#include <new>
#include <string>

#include "engine/dense.h"
#include "engine/javamath.h"
#include "engine/quant.h"
#include "engine/runner/internal.h"
#include "kernels.h"

namespace engine::dense {

using gguf::MetadataValue;

namespace {

// "<prefix>.<key>" in a 96-byte buffer; null when it does not fit or is absent.
const MetadataValue* denseMeta(const gguf::Gguf& g, std::string_view prefix, std::string_view key) {
  char buf[96];
  const std::size_t n = prefix.size() + 1 + key.size();
  if (n > sizeof buf) return nullptr;
  std::copy(prefix.begin(), prefix.end(), buf);
  buf[prefix.size()] = '.';
  std::copy(key.begin(), key.end(), buf + prefix.size() + 1);
  return g.metadata(std::string_view(buf, n));
}

std::optional<std::uint32_t> denseU32(const gguf::Gguf& g, std::string_view prefix, std::string_view key) {
  const MetadataValue* v = denseMeta(g, prefix, key);
  return v ? v->as_u32() : std::nullopt;
}

std::optional<float> denseF32(const gguf::Gguf& g, std::string_view prefix, std::string_view key) {
  const MetadataValue* v = denseMeta(g, prefix, key);
  if (!v) return std::nullopt;
  auto d = v->as_f64();
  if (!d) return std::nullopt;
  return static_cast<float>(*d);
}

// The key names of one metadata layout.
struct DenseKeys {
  std::string_view layers, dim, heads, kv, hd, ffn, theta, eps;
  float theta_default;
};

constexpr DenseKeys kAsrKeys{"n_layers", "d_model", "n_heads", "n_kv_heads", "head_dim",
                             "ff_dim",   "rope_theta", "rms_norm_eps", 1000000.0f};
constexpr DenseKeys kArchKeys{"block_count",
                              "embedding_length",
                              "attention.head_count",
                              "attention.head_count_kv",
                              "attention.key_length",
                              "feed_forward_length",
                              "rope.freq_base",
                              "attention.layer_norm_rms_epsilon",
                              5000000.0f};

// Sizes, rotary base and epsilon under one layout.
Status readSizes(const gguf::Gguf& g, std::string_view prefix, const DenseKeys& k, DenseModel& m) {
  auto layers = denseU32(g, prefix, k.layers), dim = denseU32(g, prefix, k.dim), heads = denseU32(g, prefix, k.heads),
       kv = denseU32(g, prefix, k.kv), ffn = denseU32(g, prefix, k.ffn);
  if (!layers || !dim || !heads || !kv || !ffn) return fail(Err::MissingMetadata);
  // The layers' matrices are what hold the head width to the file: without them a lying
  // width would size the rotary table and the pass's buffers.
  if (*layers == 0) return fail(Err::BadDimensions);
  m.layers = *layers;
  m.dim = *dim;
  m.heads = *heads;
  m.kv = *kv;
  m.ffn = *ffn;
  // The pass divides by these and maps query heads onto key/value heads.
  if (m.dim == 0 || m.heads == 0 || m.kv == 0 || m.heads % m.kv != 0) return fail(Err::BadDimensions);
  auto hd = denseU32(g, prefix, k.hd);
  m.hd = hd ? *hd : m.dim / m.heads;
  if (m.hd == 0) return fail(Err::BadDimensions);
  m.theta = denseF32(g, prefix, k.theta).value_or(k.theta_default);
  m.eps = denseF32(g, prefix, k.eps).value_or(1e-6f);
  return {};
}

// The named tensor must hold at least `need` values, so that no row read leaves it.
Status denseHasValues(const gguf::ModelFile& f, std::string_view name, std::uint64_t need) {
  const gguf::TensorEntry* t = f.gguf().tensor(name);
  if (!t) return fail(Err::MissingTensor);
  if (t->element_count() < need) return fail(Err::MissingTensor);
  return {};
}

// The named tensor as f32 with at least `need` values.
Result<std::vector<float>> denseF32Tensor(const gguf::ModelFile& f, std::string_view name, std::uint64_t need) {
  if (auto s = denseHasValues(f, name, need); !s) return fail(s.error());
  return DenseModel::dequantTensor(f, name);
}

// A reference to the named tensor with at least `need` values, of a type the row
// products can read in rows of `cols` whole blocks.
Result<runner::T> denseRef(const gguf::ModelFile& f, std::string_view name, std::uint64_t need, std::size_t cols) {
  if (auto s = denseHasValues(f, name, need); !s) return fail(s.error());
  auto t = DenseModel::baseOf(f, name);
  if (t && !quant::supported(t->ty)) return fail(Err::UnsupportedTensorType);
  if (t && cols % quant::blockElems(t->ty) != 0) return fail(Err::BadDimensions);
  return t;
}

// The named matrix of `out` rows of `in` values: read in place where its stored type
// has an in-place dotOff and its rows are whole blocks, else dequantised whole.
Result<DenseMatrix> denseMatrix(const gguf::ModelFile& f, std::string_view name, std::size_t out, std::size_t in) {
  if (auto s = denseHasValues(f, name, static_cast<std::uint64_t>(out) * in); !s) return fail(s.error());
  const gguf::TensorEntry* t = f.gguf().tensor(name);
  DenseMatrix m;
  m.in = in;
  if (quant::dotOffStoredType(t->ty) && in % quant::blockElems(t->ty) == 0) {
    m.ty = t->ty;
    m.stored = f.mapping().data() + f.tensor_base(*t);
    m.row_bytes = quant::rowBytes(t->ty, in);
    return m;
  }
  auto w = DenseModel::dequantTensor(f, name);
  if (!w) return fail(w.error());
  m.f32 = std::move(*w);
  m.row_bytes = 4 * in;
  return m;
}

// The pack of an n x k matrix, from its copy or its stored rows a few at a time (the
// same values either way).
Result<kernels::PackedWeight> packMatrix(const DenseMatrix& w, std::size_t n, std::size_t k) {
  if (!w.stored) return kernels::PackedWeight::pack(w.f32, n, k);
  return kernels::PackedWeight::packRows(n, k, [&](std::size_t r0, std::size_t r1, float* dst) {
    quant::dequantRow(w.stored, w.ty, r0 * w.row_bytes, (r1 - r0) * k, dst);
  });
}

// The pack of an n x k file tensor, its rows dequantised a few at a time.
Result<kernels::PackedWeight> packFileRows(const DenseModel& m, runner::T t, std::size_t n, std::size_t k) {
  const std::uint8_t* data = m.file->mapping().data();
  const std::size_t rb = quant::rowBytes(t.ty, k);
  return kernels::PackedWeight::packRows(n, k, [&](std::size_t r0, std::size_t r1, float* dst) {
    quant::dequantRow(data, t.ty, t.base + r0 * rb, (r1 - r0) * k, dst);
  });
}

Status buildPacks(DenseModel& m) {
  DensePack np;
  auto lm = packMatrix(m.output_w, m.vocab, m.dim);
  if (!lm) return fail(lm.error());
  np.lm = std::move(*lm);
  const std::size_t qo = m.heads * m.hd, ko = m.kvDim();
  for (std::size_t l = 0; l < m.layers; ++l) {
    struct {
      std::vector<kernels::PackedWeight>* dst;
      Result<kernels::PackedWeight> p;
    } made[] = {
        {&np.q, packMatrix(m.q_w[l], qo, m.dim)},
        {&np.k, packMatrix(m.k_w[l], ko, m.dim)},
        {&np.v, packMatrix(m.v_w[l], ko, m.dim)},
        {&np.o, packMatrix(m.o_w[l], m.dim, qo)},
        {&np.gate, packFileRows(m, m.gate_ffn[l], m.ffn, m.dim)},
        {&np.up, packFileRows(m, m.up_ffn[l], m.ffn, m.dim)},
        {&np.down, packFileRows(m, m.down_ffn[l], m.dim, m.ffn)},
    };
    for (const auto& e : made)
      if (!e.p) return fail(e.p.error());
    for (auto& e : made) e.dst->push_back(std::move(*e.p));
  }
  m.native = std::move(np);
  return {};
}

bool packsAllowed(const DenseModel& m) {
  if (runner::nativeSwitchedOff() || kernels::nativeTier() != 2) return false;
  return m.dim % 256 == 0 && m.ffn % 256 == 0 && (m.heads * m.hd) % 256 == 0;
}

// Layer tensor "blk.<l>.<suffix>" in a 64-byte buffer.
Result<std::string_view> layerName(char (&buf)[64], std::size_t l, std::string_view suffix) {
  const int n = std::snprintf(buf, sizeof buf, "blk.%zu.%.*s", l, static_cast<int>(suffix.size()), suffix.data());
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return fail(Err::NameTooLong);
  return std::string_view(buf, static_cast<std::size_t>(n));
}

Status loadLayers(DenseModel& m) {
  const gguf::ModelFile& f = *m.file;
  const std::uint64_t D = m.dim, Q = m.heads * m.hd, K = m.kvDim(), F = m.ffn, H = m.hd;
  const struct {
    std::string_view suffix;
    std::vector<std::vector<float>>* dst;
    std::uint64_t need;
  } f32s[] = {
      {"attn_norm.weight", &m.attn_norm, D},
      {"ffn_norm.weight", &m.ffn_norm, D},
      {"attn_q_norm.weight", &m.qn, H},
      {"attn_k_norm.weight", &m.kn, H},
  };
  const struct {
    std::string_view suffix;
    std::vector<DenseMatrix>* dst;
    std::size_t out, in;
  } mats[] = {
      {"attn_q.weight", &m.q_w, Q, D},
      {"attn_k.weight", &m.k_w, K, D},
      {"attn_v.weight", &m.v_w, K, D},
      {"attn_output.weight", &m.o_w, D, Q},
  };
  const struct {
    std::string_view suffix;
    std::vector<runner::T>* dst;
    std::uint64_t need;
    std::size_t cols;
  } refs[] = {{"ffn_gate.weight", &m.gate_ffn, F * D, m.dim},
              {"ffn_up.weight", &m.up_ffn, F * D, m.dim},
              {"ffn_down.weight", &m.down_ffn, D * F, m.ffn}};
  for (std::size_t l = 0; l < m.layers; ++l) {
    char buf[64];
    for (const auto& e : f32s) {
      auto name = layerName(buf, l, e.suffix);
      if (!name) return fail(name.error());
      auto w = denseF32Tensor(f, *name, e.need);
      if (!w) return fail(w.error());
      e.dst->push_back(std::move(*w));
    }
    for (const auto& e : mats) {
      auto name = layerName(buf, l, e.suffix);
      if (!name) return fail(name.error());
      auto w = denseMatrix(f, *name, e.out, e.in);
      if (!w) return fail(w.error());
      e.dst->push_back(std::move(*w));
    }
    for (const auto& e : refs) {
      auto name = layerName(buf, l, e.suffix);
      if (!name) return fail(name.error());
      auto t = denseRef(f, *name, e.need, e.cols);
      if (!t) return fail(t.error());
      e.dst->push_back(*t);
    }
  }
  return {};
}

void addEndOfTurn(std::vector<std::uint32_t>& list, std::uint32_t id) {
  for (std::uint32_t e : list)
    if (e == id) return;
  list.push_back(id);
}

void readTokenIds(const gguf::Gguf& g, DenseModel& m) {
  if (const MetadataValue* ev = g.metadata("tokenizer.ggml.eos_token_id")) m.eos = ev->as_i64().value_or(-1);
  if (m.eos >= 0 && m.eos <= static_cast<std::int64_t>(UINT32_MAX))
    addEndOfTurn(m.end_of_turn, static_cast<std::uint32_t>(m.eos));
  const MetadataValue* tv = g.metadata("tokenizer.ggml.tokens");
  if (auto toks = tv ? tv->as_str_array() : std::nullopt) {
    std::optional<std::size_t> im_end, eot;
    for (std::size_t i = 0; i < toks->size() && (!im_end || !eot); ++i) {
      if (!im_end && (*toks)[i] == "<|im_end|>") im_end = i;
      if (!eot && (*toks)[i] == "<|endoftext|>") eot = i;
    }
    if (im_end) addEndOfTurn(m.end_of_turn, static_cast<std::uint32_t>(*im_end));
    if (eot) addEndOfTurn(m.end_of_turn, static_cast<std::uint32_t>(*eot));
  }
  if (const MetadataValue* bv = g.metadata("tokenizer.ggml.bos_token_id")) m.bos = bv->as_u32();
  if (const MetadataValue* ab = g.metadata("tokenizer.ggml.add_bos_token"))
    if (ab->as_bool() == std::optional<bool>(false)) m.bos.reset();
}

Status loadInto(const gguf::ModelFile& f, DenseModel& m) {
  const gguf::Gguf& g = f.gguf();
  const MetadataValue* av = g.metadata("general.architecture");
  auto arch = av ? av->as_str() : std::nullopt;
  if (!arch) return fail(Err::MissingMetadata);
  if (*arch == "qwen3asr") {
    if (auto s = readSizes(g, "qwen3asr.llm", kAsrKeys, m); !s) return s;
  } else {
    // Experts or state-space layers belong to other runners.
    if (denseMeta(g, *arch, "expert_count") || denseMeta(g, *arch, "ssm.conv_kernel") ||
        g.has_tensor("blk.0.ssm_conv1d.weight"))
      return fail(Err::UnsupportedArch);
    if (auto s = readSizes(g, *arch, kArchKeys, m); !s) return s;
  }
  const gguf::TensorEntry* te = g.tensor("token_embd.weight");
  if (!te) return fail(Err::MissingTensor);
  m.vocab = static_cast<std::size_t>(te->element_count() / m.dim);
  m.file = &f;
  readTokenIds(g, m);

  const std::uint64_t out_need = static_cast<std::uint64_t>(m.vocab) * m.dim;
  auto ow = denseMatrix(f, g.has_tensor("output.weight") ? "output.weight" : "token_embd.weight", m.vocab, m.dim);
  if (!ow) return fail(ow.error());
  m.output_w = std::move(*ow);
  auto on = denseF32Tensor(f, "output_norm.weight", m.dim);
  if (!on) return fail(on.error());
  m.out_norm = std::move(*on);
  auto e = denseRef(f, "token_embd.weight", out_need, m.dim);
  if (!e) return fail(e.error());
  m.embd = *e;

  if (auto s = loadLayers(m); !s) return s;
  // After the layers: their matrices hold heads x head width rows, so the width is one
  // the file backs.
  m.inv_f.resize(m.hd / 2);
  for (std::size_t j = 0; j < m.inv_f.size(); ++j)
    m.inv_f[j] = static_cast<float>(
        1.0 / javamath::pow(static_cast<double>(m.theta), static_cast<double>(2 * j) / static_cast<double>(m.hd)));

  if (packsAllowed(m))
    if (auto s = buildPacks(m); !s) return s;
  return {};
}

}  // namespace

void DensePack::deinit() {
  for (auto* a : {&q, &k, &v, &o, &gate, &up, &down}) a->clear();
  lm.deinit();
}

Result<std::unique_ptr<DenseModel>> DenseModel::load(const gguf::ModelFile& file) {
  try {
    auto m = std::make_unique<DenseModel>();
    if (auto s = loadInto(file, *m); !s) return fail(s.error());  // m's destructor frees it all
    return m;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

void DenseModel::deinit() {
  if (native) native->deinit();
  native.reset();
  for (auto* a : {&attn_norm, &ffn_norm, &qn, &kn}) std::vector<std::vector<float>>().swap(*a);
  for (auto* a : {&q_w, &k_w, &v_w, &o_w}) std::vector<DenseMatrix>().swap(*a);
  output_w = DenseMatrix{};
  for (auto* a : {&gate_ffn, &up_ffn, &down_ffn}) std::vector<runner::T>().swap(*a);
  for (auto* a : {&out_norm, &inv_f}) std::vector<float>().swap(*a);
  std::vector<std::uint32_t>().swap(end_of_turn);
}

Result<runner::T> DenseModel::baseOf(const gguf::ModelFile& file, std::string_view name) {
  const gguf::TensorEntry* t = file.gguf().tensor(name);
  if (!t) return fail(Err::MissingTensor);
  return runner::T{file.tensor_base(*t), t->ty};
}

}  // namespace engine::dense
