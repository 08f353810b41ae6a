// Hybrid model loading: architecture numbers from the metadata, layer kinds,
// f32 copies of small weights, references to large ones, token ids of a turn end.
#include "engine/runner/runner.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/dense.h"
#include "engine/javamath.h"
#include "engine/kv_store.h"
#include "engine/quant.h"
#include "i8mm_internal.h"
#include "par.h"

namespace engine::runner {

namespace {

using gguf::MetadataValue;
using gguf::TensorEntry;

// "blk.{i}.{suffix}" (fits the 80-byte name buffer of the file format's names).
std::string blk(std::size_t i, std::string_view suffix) {
  // blk(3, "attn_q.weight") gives "blk.3.attn_q.weight".
  std::string s = "blk." + std::to_string(i) + ".";
  s.append(suffix);
  return s;
}

// A matrix of `rows` rows of `cols` values (2-D, or 1-D when rows is 1).
bool isMat(const TensorEntry& e, std::uint64_t cols, std::uint64_t rows) {
  // The first extent is the row length, so a matrix of 10 rows by 4 columns has dims {4, 10}.
  return !e.dims.empty() && e.dims.size() <= 2 && e.dims[0] == cols && e.rows() == rows;
}

// A stack of n matrices of rows x cols.
bool isStack(const TensorEntry& e, std::uint64_t cols, std::uint64_t rows, std::uint64_t n) {
  return e.dims.size() == 3 && e.dims[0] == cols && e.dims[1] == rows && e.dims[2] == n;
}

// Saturating product for size checks (a wrap could make a wrong shape look right).
std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  // The test on a guards the division. For 2^40 times 2^30 the limit UINT64_MAX / a is 2^24 - 1,
  // which b exceeds, so the result saturates instead of wrapping to a small number.
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

}  // namespace

// ---- Meta ----------------------------------------------------------------------

const MetadataValue* Meta::get(std::string_view key) const {
  // The full key is formed in a 256-byte buffer; one that does not fit is absent.
  if (arch.size() + 1 + key.size() > 256) return nullptr;
  // No terminator is written: the view passed to the lookup carries the length, so a key of
  // exactly 256 bytes still fits.
  char buf[256];
  std::memcpy(buf, arch.data(), arch.size());
  buf[arch.size()] = '.';
  std::memcpy(buf + arch.size() + 1, key.data(), key.size());
  return g->metadata(std::string_view(buf, arch.size() + 1 + key.size()));
}

// A value that cannot be read as u32 counts as absent, so in resolve a required key fails as
// missing and an optional one takes its default.
std::optional<std::uint64_t> Meta::gi(std::string_view key) const {
  const MetadataValue* v = get(key);
  if (!v) return std::nullopt;
  auto u = v->as_u32();
  if (!u) return std::nullopt;
  return static_cast<std::uint64_t>(*u);
}

// The value is read as a double and narrowed to float, with the same rule that an unreadable value
// is absent.
std::optional<float> Meta::gf(std::string_view key) const {
  const MetadataValue* v = get(key);
  if (!v) return std::nullopt;
  auto d = v->as_f64();
  if (!d) return std::nullopt;
  return static_cast<float>(*d);
}

// ---- F32Copies -------------------------------------------------------------------

void F32Copies::resize(std::size_t n) {
  // Entries sit behind pointers because a once_flag cannot be moved; growing the vector moves only
  // the pointers, and entries already there are kept.
  e_.resize(n);
  for (auto& e : e_)
    if (!e) e = std::make_unique<Entry>();
}

// Only records where the tensor is; the values are made by the first operator[]. Bind before that
// first read, because the once flag is then spent and a later bind would not rebuild the copy.
// at() throws if resize has not made the entry.
void F32Copies::bind(std::size_t l, const gguf::ModelFile* f, T t, std::size_t rows, std::size_t cols) {
  Entry& e = *e_.at(l);
  e.file = f;
  e.t = t;
  e.rows = rows;
  e.cols = cols;
}

// Dequantises the layer on first access. Threads that ask for the same layer meanwhile wait in
// call_once, then read the finished vector.
const std::vector<float>& F32Copies::operator[](std::size_t l) const {
  Entry& e = *e_.at(l);
  std::call_once(e.once, [&e] {
    // An unbound entry yields an empty vector and leaves done unset; callers can tell it by its
    // size.
    if (e.file == nullptr) return;
    try {
      e.v.resize(e.rows * e.cols);
    } catch (const std::bad_alloc&) {
      // The method returns a reference and has no error to hand back, so running out of memory
      // ends here.
      panic("OOM");
    }
    // Whole rows are whole blocks, so row ranges dequantise to the same values as
    // the tensor in one run; the ranges go over the pools.
    const std::size_t rb = quant::rowBytes(e.t.ty, e.cols);
    const std::uint8_t* data = e.file->mapping().data();
    par::run(e.rows, [&](std::size_t a, std::size_t b) {
      // Source offsets are in bytes and destination offsets in floats. With 512 columns and a = 3,
      // reading starts 3 * rb bytes into the tensor and writing at float 1536, so the ranges never
      // overlap.
      quant::dequantRow(data, e.t.ty, e.t.base + a * rb, (b - a) * e.cols, e.v.data() + a * e.cols);
    });
    // Set after all rows are written; the release order lets a thread that loads done with acquire
    // see the values too.
    e.done.store(true, std::memory_order_release);
  });
  return e.v;
}

// ---- ArchConfig ------------------------------------------------------------------

void ArchConfig::deinit() {
  rope_sec.reset();
  attn_layer = {};
}

// Reads the numbers from the metadata, fills in defaults, then checks them against each other and
// the tensor list. Weight data is not read, and a config is returned only if every check passes.
Result<ArchConfig> ArchConfig::resolve(const gguf::Gguf& g) {
  ArchConfig c;
  const MetadataValue* av = g.metadata("general.architecture");
  auto arch = av ? av->as_str() : std::nullopt;
  if (!arch) return fail(Err::MissingArchitecture);
  // Lookups through m are prefixed with the architecture name: "block_count" in a "qwen3next" file
  // is "qwen3next.block_count".
  Meta m{&g, *arch};

  auto bc = m.gi("block_count");
  if (!bc) return fail(Err::MissingBlockCount);
  // block_count includes the nextn layers, which are not run here: 49 blocks with 1 nextn layer
  // leave 48. The test below keeps the unsigned subtraction from reaching zero or wrapping.
  std::uint64_t nextn = m.gi("nextn_predict_layers").value_or(0);
  if (*bc == 0 || nextn >= *bc) return fail(Err::MissingBlockCount);
  c.layers = *bc - nextn;

  // Zero widths and head counts are divisors below: refused as absent.
  auto dim = m.gi("embedding_length");
  if (!dim || *dim == 0) return fail(Err::MissingEmbeddingLength);
  c.dim = *dim;
  auto heads = m.gi("attention.head_count");
  if (!heads || *heads == 0) return fail(Err::MissingHeadCount);
  c.heads = *heads;
  auto kv = m.gi("attention.head_count_kv");
  if (!kv || *kv == 0) return fail(Err::MissingHeadCountKv);
  c.kv = *kv;
  // Without an explicit key length the width is shared out over the heads: 2048 over 16 heads
  // gives 128.
  c.hd = m.gi("attention.key_length").value_or(c.dim / c.heads);
  c.ffn = m.gi("feed_forward_length").value_or(0);
  c.theta = m.gf("rope.freq_base").value_or(5e6f);
  c.eps = m.gf("attention.layer_norm_rms_epsilon").value_or(1e-6f);

  const TensorEntry* embd = g.tensor("token_embd.weight");
  if (!embd) return fail(Err::MissingTensor);
  // The division rounds down, but the check further on that dims[0] equals dim makes it exact for
  // any file that is accepted.
  c.vocab = embd->element_count() / c.dim;

  // Once expert_count is present, the used count and the expert width become required. The shared
  // width stays optional, and 0 means there is no shared expert.
  if (auto ne = m.gi("expert_count")) {
    c.n_exp = *ne;
    auto tk = m.gi("expert_used_count");
    if (!tk) return fail(Err::MissingExpertUsedCount);
    c.top_k = *tk;
    auto mf = m.gi("expert_feed_forward_length");
    if (!mf) return fail(Err::MissingExpertFeedForwardLength);
    c.moe = *mf;
    c.moe_sh = m.gi("expert_shared_feed_forward_length").value_or(0);
  }

  c.ssm_conv = m.gi("ssm.conv_kernel").value_or(4);
  c.ssm_state = m.gi("ssm.state_size").value_or(128);
  c.ssm_kh = m.gi("ssm.group_count").value_or(0);
  // ssm_kh is a divisor in the checks below and in ssmLayer, so a zero or absent count becomes 1.
  if (c.ssm_kh == 0) c.ssm_kh = 1;
  c.rope_dim = m.gi("rope.dimension_count").value_or(c.hd);
  // Sections stored as any other kind than an int32 array are ignored, which leaves rope_sec
  // unset.
  if (const MetadataValue* rs = m.get("rope.dimension_sections");
      rs && rs->kind() == MetadataValue::arr_int32) {
    auto a = rs->as_i32_array();
    c.rope_sec.emplace(a->begin(), a->end());
  }

  // Every layer has tensors of its own, so a block count beyond the tensors present
  // cannot be true: refused before anything is sized or walked per layer.
  if (auto st = checkLayerCount(c.layers, g); !st) return fail(st.error());

  c.attn_layer.assign(c.layers, 0);
  bool any_attn = false, any_ssm = false;
  std::optional<std::size_t> first_ssm;
  for (std::size_t i = 0; i < c.layers; ++i) {
    // The layer kind comes from the tensors, not the metadata: a layer with its own attn_q.weight
    // is attention, any other is recurrent.
    c.attn_layer[i] = g.has_tensor(blk(i, "attn_q.weight")) ? 1 : 0;
    if (c.attn_layer[i]) {
      any_attn = true;
    } else {
      any_ssm = true;
      if (!first_ssm) first_ssm = i;
    }
  }
  // The value head count is taken from the length of ssm_a in the first recurrent layer, and
  // equals ssm_kh if that tensor is absent. ssmLayer later demands the same length from every
  // recurrent layer.
  c.ssm_vh = c.ssm_kh;
  if (first_ssm) {
    if (const TensorEntry* a = g.tensor(blk(*first_ssm, "ssm_a"))) c.ssm_vh = a->element_count();
  }
  c.gdn_consec = *arch == "qwen3next";

  // Sizes that must fit together before any weight is read.
  if (embd->dims.empty() || embd->dims[0] != c.dim || c.vocab == 0 || embd->dims.size() > 2)
    return fail(Err::BadDimensions);
  if (any_attn) {
    // Query heads must divide evenly over the key/value heads: 16 over 4 passes, 16 over 6 is
    // refused. The rotary part cannot be wider than a head.
    if (c.hd == 0 || c.heads % c.kv != 0 || c.rope_dim > c.hd) return fail(Err::BadDimensions);
  }
  if (any_ssm) {
    // ssmLayer splits the value heads into vh / kh rows per key head, so a remainder would leave
    // rows unassigned.
    if (c.ssm_conv == 0 || c.ssm_state == 0 || c.ssm_vh == 0 || c.ssm_vh % c.ssm_kh != 0)
      return fail(Err::BadDimensions);
  }
  if (c.n_exp != 0) {
    if (c.top_k == 0 || c.moe == 0) return fail(Err::BadDimensions);
  } else if (c.ffn == 0) {
    // Without experts every layer needs the dense feed-forward block, so its width cannot be zero.
    return fail(Err::BadDimensions);
  }
  return c;
}

// ---- loading -------------------------------------------------------------------------

namespace {

// Fills the model from the file's tensors. Large matrices become references into the mapping,
// small ones f32 vectors. The model's numbers must be set first, since they give the expected
// shapes. An error can leave the model half filled, and load then drops it.
struct Loader {
  const gguf::ModelFile& file;
  const gguf::Gguf& g;
  HybridModel& m;

  // A reference to a required tensor of the given shape.
  Result<T> ref(const std::string& name, std::uint64_t cols, std::uint64_t rows) {
    const TensorEntry* e = g.tensor(name);
    if (!e) return fail(Err::MissingTensor);
    if (!quant::supported(e->ty)) return fail(Err::UnsupportedTensorType);
    if (!isMat(*e, cols, rows)) return fail(Err::BadDimensions);
    // T holds a position in the mapping and a type, not the bytes, so the file must stay mapped as
    // long as the model is used.
    return T{file.tensor_base(*e), e->ty};
  }
  Result<T> refStack(const std::string& name, std::uint64_t cols, std::uint64_t rows, std::uint64_t n) {
    const TensorEntry* e = g.tensor(name);
    if (!e) return fail(Err::MissingTensor);
    if (!quant::supported(e->ty)) return fail(Err::UnsupportedTensorType);
    if (!isStack(*e, cols, rows, n)) return fail(Err::BadDimensions);
    return T{file.tensor_base(*e), e->ty};
  }
  // The whole tensor as f32, which must hold rows x cols values with rows of cols.
  Result<std::vector<float>> copy(const std::string& name, std::uint64_t cols, std::uint64_t rows) {
    const TensorEntry* e = g.tensor(name);
    // A missing tensor or unsupported type is not refused here; it goes on to dequantTensor, whose
    // result is returned as it is.
    if (e && quant::supported(e->ty) && !isMat(*e, cols, rows)) return fail(Err::BadDimensions);
    return dense::DenseModel::dequantTensor(file, name);
  }
  // A vector of n values, whatever its extents.
  Result<std::vector<float>> vec(const std::string& name, std::uint64_t n) {
    const TensorEntry* e = g.tensor(name);
    // Only the count matters, so extents {n} and {n, 1} both pass.
    if (e && quant::supported(e->ty) && e->element_count() != n) return fail(Err::BadDimensions);
    return dense::DenseModel::dequantTensor(file, name);
  }

  // gated_seen and mixed are carried across layers by the caller, which refuses the file after the
  // loop if the layers disagree.
  Status attnLayer(std::size_t i, std::optional<bool>& gated_seen, bool& mixed) {
    const std::uint64_t q_out = m.heads * m.hd, kv_out = m.kv * m.hd;
    const TensorEntry* qe = g.tensor(blk(i, "attn_q.weight"));
    // A gated query matrix has twice the usual rows. With 8 heads of 256 and dim 2048, q_out is
    // 2048, and a tensor of 4096 * 2048 = 8388608 values counts as gated. This only picks the
    // expected row count; ref then checks the exact shape.
    const bool gated = qe && qe->element_count() == mul(mul(2, q_out), m.dim);
    const std::uint64_t q_rows = gated ? 2 * q_out : q_out;
    auto qt = ref(blk(i, "attn_q.weight"), m.dim, q_rows);
    if (!qt) return fail(qt.error());
    m.q_t[i] = *qt;
    // gated_seen is empty at the first attention layer, so the comparison starts with the second.
    if (gated_seen && *gated_seen != gated) mixed = true;
    gated_seen = gated;
    m.attn_gated = gated;  // the last attention layer decides
    auto kt = ref(blk(i, "attn_k.weight"), m.dim, kv_out);
    if (!kt) return fail(kt.error());
    auto vt = ref(blk(i, "attn_v.weight"), m.dim, kv_out);
    if (!vt) return fail(vt.error());
    auto ot = ref(blk(i, "attn_output.weight"), q_out, m.dim);
    if (!ot) return fail(ot.error());
    m.k_t[i] = *kt;
    m.v_t[i] = *vt;
    m.o_t[i] = *ot;
    // bind takes rows before columns, while ref takes columns before rows, so the sizes appear
    // swapped between the two groups of calls.
    m.q_w.bind(i, &file, *qt, q_rows, m.dim);
    m.k_w.bind(i, &file, *kt, kv_out, m.dim);
    m.v_w.bind(i, &file, *vt, kv_out, m.dim);
    m.o_w.bind(i, &file, *ot, m.dim, q_out);
    // These norms have the length of one head, not of all heads together.
    auto qn = vec(blk(i, "attn_q_norm.weight"), m.hd);
    if (!qn) return fail(qn.error());
    auto kn = vec(blk(i, "attn_k_norm.weight"), m.hd);
    if (!kn) return fail(kn.error());
    m.qn[i] = std::move(*qn);
    m.kn[i] = std::move(*kn);
    return {};
  }

  // Loads the recurrent layer: three projections by reference, the rest as f32. Alpha and beta
  // come either from one joint tensor or from two separate ones, and end in the same layout.
  Status ssmLayer(std::size_t i) {
    const std::uint64_t d = m.ssm_state, vh = m.ssm_vh, kh = m.ssm_kh;
    // v_dim is the width over all value heads: 32 heads with a state of 128 give 4096.
    const std::uint64_t conv_dim = m.convDim(), v_dim = vh * d;
    auto qkv_t = ref(blk(i, "attn_qkv.weight"), m.dim, conv_dim);
    if (!qkv_t) return fail(qkv_t.error());
    auto gate_t = ref(blk(i, "attn_gate.weight"), m.dim, v_dim);
    if (!gate_t) return fail(gate_t.error());
    auto out_t = ref(blk(i, "ssm_out.weight"), v_dim, m.dim);
    if (!out_t) return fail(out_t.error());
    m.ssm_qkv_t[i] = *qkv_t;
    m.ssm_gate_t[i] = *gate_t;
    m.ssm_out_t[i] = *out_t;
    m.ssm_qkv.bind(i, &file, *qkv_t, conv_dim, m.dim);
    m.ssm_gate.bind(i, &file, *gate_t, v_dim, m.dim);
    m.ssm_out.bind(i, &file, *out_t, m.dim, v_dim);

    if (g.has_tensor(blk(i, "ssm_ba.weight"))) {
      // Rows per key head: r beta rows, then r alpha rows.
      auto ba = copy(blk(i, "ssm_ba.weight"), m.dim, 2 * vh);
      if (!ba) return fail(ba.error());
      // With kh = 2 and vh = 4, r is 2 and the joint tensor has 8 rows: beta 0-1 and alpha 2-3 for
      // key head 0, beta 4-5 and alpha 6-7 for key head 1.
      const std::uint64_t r = vh / kh;
      try {
        // Both targets are sized in full first, as the memcpy calls below write straight into
        // them.
        m.ssm_beta[i].assign(vh * m.dim, 0.0f);
        m.ssm_alpha[i].assign(vh * m.dim, 0.0f);
      } catch (const std::bad_alloc&) {
        return fail(Err::OutOfMemory);
      }
      for (std::uint64_t gk = 0; gk < kh; ++gk) {
        for (std::uint64_t j = 0; j < r; ++j) {
          // For gk = 1, j = 0 and r = 2, beta is read from row 4 and alpha from row 6, and both
          // land in row 2 of their own matrix.
          const float* beta_src = ba->data() + (2 * gk * r + j) * m.dim;
          const float* alpha_src = ba->data() + (2 * gk * r + r + j) * m.dim;
          std::memcpy(m.ssm_beta[i].data() + (gk * r + j) * m.dim, beta_src, m.dim * sizeof(float));
          std::memcpy(m.ssm_alpha[i].data() + (gk * r + j) * m.dim, alpha_src, m.dim * sizeof(float));
        }
      }
    } else {
      // Separate tensors already have one row per value head and are moved in unchanged.
      auto alpha = copy(blk(i, "ssm_alpha.weight"), m.dim, vh);
      if (!alpha) return fail(alpha.error());
      auto beta = copy(blk(i, "ssm_beta.weight"), m.dim, vh);
      if (!beta) return fail(beta.error());
      m.ssm_alpha[i] = std::move(*alpha);
      m.ssm_beta[i] = std::move(*beta);
    }
    auto conv = copy(blk(i, "ssm_conv1d.weight"), m.ssm_conv, conv_dim);
    if (!conv) return fail(conv.error());
    auto a = vec(blk(i, "ssm_a"), vh);
    if (!a) return fail(a.error());
    auto dt = vec(blk(i, "ssm_dt.bias"), vh);
    if (!dt) return fail(dt.error());
    auto nw = vec(blk(i, "ssm_norm.weight"), d);
    if (!nw) return fail(nw.error());
    try {
      // The taps take as many values as the convolution weights and must have their size before
      // the call below writes them.
      m.ssm_conv_taps[i].resize(conv->size());
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);
    }
    // Reads conv, so it has to run before conv is moved into the model.
    orv_ssm_conv_taps(conv->data(), static_cast<int>(conv_dim), static_cast<int>(m.ssm_conv), m.ssm_conv_taps[i].data());
    m.ssm_conv_w[i] = std::move(*conv);
    m.ssm_a[i] = std::move(*a);
    m.ssm_dt[i] = std::move(*dt);
    m.ssm_norm[i] = std::move(*nw);
    return {};
  }

  // n_exp is a property of the whole model, so all layers take the same branch: expert stacks or
  // one dense block.
  Status ffnLayer(std::size_t i) {
    if (m.n_exp != 0) {
      auto r = copy(blk(i, "ffn_gate_inp.weight"), m.dim, m.n_exp);
      if (!r) return fail(r.error());
      m.gate_inp[i] = std::move(*r);
      // One tensor holds the matrices of all n_exp experts. Gate and up go from dim to moe; down
      // goes back, so its extents are swapped.
      auto ge = refStack(blk(i, "ffn_gate_exps.weight"), m.dim, m.moe, m.n_exp);
      if (!ge) return fail(ge.error());
      auto ue = refStack(blk(i, "ffn_up_exps.weight"), m.dim, m.moe, m.n_exp);
      if (!ue) return fail(ue.error());
      auto de = refStack(blk(i, "ffn_down_exps.weight"), m.moe, m.dim, m.n_exp);
      if (!de) return fail(de.error());
      m.gate_exps[i] = *ge;
      m.up_exps[i] = *ue;
      m.down_exps[i] = *de;
      // The shared expert has ordinary matrices, and its input gate is a single vector of dim
      // values.
      if (m.moe_sh != 0) {
        auto gi = vec(blk(i, "ffn_gate_inp_shexp.weight"), m.dim);
        if (!gi) return fail(gi.error());
        m.gate_inp_shexp[i] = std::move(*gi);
        auto gs = ref(blk(i, "ffn_gate_shexp.weight"), m.dim, m.moe_sh);
        if (!gs) return fail(gs.error());
        auto us = ref(blk(i, "ffn_up_shexp.weight"), m.dim, m.moe_sh);
        if (!us) return fail(us.error());
        auto ds = ref(blk(i, "ffn_down_shexp.weight"), m.moe_sh, m.dim);
        if (!ds) return fail(ds.error());
        m.gate_shexp[i] = *gs;
        m.up_shexp[i] = *us;
        m.down_shexp[i] = *ds;
      }
    } else {
      auto gt = ref(blk(i, "ffn_gate.weight"), m.dim, m.ffn);
      if (!gt) return fail(gt.error());
      auto ut = ref(blk(i, "ffn_up.weight"), m.dim, m.ffn);
      if (!ut) return fail(ut.error());
      auto dt = ref(blk(i, "ffn_down.weight"), m.ffn, m.dim);
      if (!dt) return fail(dt.error());
      m.gate_ffn[i] = *gt;
      m.up_ffn[i] = *ut;
      m.down_ffn[i] = *dt;
    }
    return {};
  }

  // Sizes the per-layer arrays before the loop, because the layer methods store by index and bind
  // needs existing entries. Both kinds of layer get a slot in the attention and recurrent arrays,
  // so an index is always the layer number.
  Status layers() {
    const std::size_t L = m.layers;
    for (auto* a : {&m.attn_norm, &m.ffn_norm}) a->resize(L);
    for (auto* a : {&m.qn, &m.kn, &m.ssm_alpha, &m.ssm_beta, &m.ssm_conv_w, &m.ssm_conv_taps, &m.ssm_a, &m.ssm_dt,
                    &m.ssm_norm})
      a->resize(L);
    for (auto* a : {&m.q_w, &m.k_w, &m.v_w, &m.o_w, &m.ssm_qkv, &m.ssm_gate, &m.ssm_out}) a->resize(L);
    for (auto* a : {&m.q_t, &m.k_t, &m.v_t, &m.o_t, &m.ssm_qkv_t, &m.ssm_gate_t, &m.ssm_out_t}) a->resize(L);
    if (m.n_exp != 0) {
      m.gate_inp.resize(L);
      // Only the arrays of the chosen feed-forward form are sized; the others stay empty and must
      // not be indexed.
      for (auto* a : {&m.gate_exps, &m.up_exps, &m.down_exps}) a->resize(L);
      if (m.moe_sh != 0) {
        m.gate_inp_shexp.resize(L);
        for (auto* a : {&m.gate_shexp, &m.up_shexp, &m.down_shexp}) a->resize(L);
      }
    } else {
      for (auto* a : {&m.gate_ffn, &m.up_ffn, &m.down_ffn}) a->resize(L);
    }

    std::optional<bool> gated_seen;
    bool mixed = false;
    for (std::size_t i = 0; i < L; ++i) {
      auto an = vec(blk(i, "attn_norm.weight"), m.dim);
      if (!an) return fail(an.error());
      m.attn_norm[i] = std::move(*an);
      std::string fn = blk(i, "post_attention_norm.weight");
      // The feed-forward norm goes by one of two names; post_attention_norm wins if both are
      // present, and if neither is, vec gets the ffn_norm name.
      if (!g.has_tensor(fn)) fn = blk(i, "ffn_norm.weight");
      auto ff = vec(fn, m.dim);
      if (!ff) return fail(ff.error());
      m.ffn_norm[i] = std::move(*ff);
      if (auto s = ffnLayer(i); !s) return s;
      if (m.attn_layer[i]) {
        if (auto s = attnLayer(i, gated_seen, mixed); !s) return s;
      } else {
        if (auto s = ssmLayer(i); !s) return s;
      }
    }
    // One query layout serves every attention layer; a file that mixes gated and
    // plain query projections would be read with the wrong width.
    if (mixed) return fail(Err::BadDimensions);
    return {};
  }
};

}  // namespace

// Resolves and checks the numbers, loads the layers, checks the token ids, then builds the native
// packs and fallback copies. Failures come back as errors, and the unique_ptr frees the partly
// built model on any early return.
Result<std::unique_ptr<HybridModel>> HybridModel::load(const gguf::ModelFile& file) {
  try {
    const gguf::Gguf& g = file.gguf();
    auto cfg = ArchConfig::resolve(g);
    if (!cfg) return fail(cfg.error());
    // Runs before the model allocates anything from these sizes.
    if (auto st = checkSizesAgainstFile(*cfg, file.mapping().size()); !st) return fail(st.error());

    auto mp = std::make_unique<HybridModel>();
    HybridModel& m = *mp;
    // The model keeps a pointer to the file and does not own it, so the caller must keep file
    // alive longer than the model.
    m.file = &file;
    m.dim = cfg->dim;
    m.layers = cfg->layers;
    m.heads = cfg->heads;
    m.kv = cfg->kv;
    m.hd = cfg->hd;
    m.vocab = cfg->vocab;
    m.ffn = cfg->ffn;
    m.attn_layer = std::move(cfg->attn_layer);
    m.rope_dim = cfg->rope_dim;
    m.rope_sec = std::move(cfg->rope_sec);
    m.theta = cfg->theta;
    m.eps = cfg->eps;
    m.ssm_conv = cfg->ssm_conv;
    m.ssm_state = cfg->ssm_state;
    m.ssm_kh = cfg->ssm_kh;
    m.ssm_vh = cfg->ssm_vh;
    m.gdn_consec = cfg->gdn_consec;
    m.n_exp = cfg->n_exp;
    m.top_k = cfg->top_k;
    m.moe = cfg->moe;
    m.moe_sh = cfg->moe_sh;
    // The vectors were moved out above, and cfg is not read after this.
    cfg->deinit();

    Loader ld{file, g, m};
    auto on = ld.vec("output_norm.weight", m.dim);
    if (!on) return fail(on.error());
    m.out_norm = std::move(*on);

    // No null test is needed, because resolve already failed if this tensor was absent.
    const TensorEntry* ee = g.tensor("token_embd.weight");
    if (!quant::supported(ee->ty)) return fail(Err::UnsupportedTensorType);
    m.embd = T{file.tensor_base(*ee), ee->ty};
    if (const TensorEntry* oe = g.tensor("output.weight")) {
      // The output matrix must cover every id the embedding can produce.
      if (!quant::supported(oe->ty)) return fail(Err::UnsupportedTensorType);
      if (oe->dims.empty() || oe->dims.size() > 2 || oe->dims[0] != m.dim || oe->rows() < m.vocab)
        return fail(Err::BadDimensions);
      m.output_t = T{file.tensor_base(*oe), oe->ty};
    } else {
      // Without an output matrix of its own, the file shares the embedding for both jobs.
      m.output_t = m.embd;
    }

    // One frequency per pair of rotary dimensions, and at least one even when rope_dim is 0 or 1.
    const std::size_t n_inv = m.rope_dim < 2 ? 1 : m.rope_dim / 2;
    m.rope_inv_f.resize(n_inv);
    for (std::size_t i = 0; i < n_inv; ++i) {
      // For rope_dim 4 and theta 10000 the exponents are 0 and 0.5, giving inverse frequencies 1
      // and 0.01. The test on zero avoids a division by zero.
      double e = m.rope_dim == 0 ? 0.0 : static_cast<double>(2 * i) / static_cast<double>(m.rope_dim);
      m.rope_inv_f[i] = static_cast<float>(1.0 / javamath::pow(static_cast<double>(m.theta), e));
    }

    if (const MetadataValue* ev = g.metadata("tokenizer.ggml.eos_token_id")) {
      if (auto e = ev->as_i64()) m.eos = *e;
    }

    if (auto s = ld.layers(); !s) return fail(s.error());

    // End-of-turn ids: eos, then the first "<|im_end|>", then the first "<|endoftext|>".
    auto add_eot = [&m](std::uint32_t id) {
      // Duplicates are dropped, so when eos is itself "<|im_end|>" its id is listed once.
      for (std::uint32_t e : m.end_of_turn)
        if (e == id) return;
      m.end_of_turn.push_back(id);
    };
    // The range is tested before the cast, as a negative or larger id would otherwise wrap into a
    // valid-looking one.
    if (m.eos >= 0 && m.eos <= static_cast<std::int64_t>(UINT32_MAX))
      add_eot(static_cast<std::uint32_t>(m.eos));
    const MetadataValue* tv = g.metadata("tokenizer.ggml.tokens");
    auto toks = tv ? tv->as_str_array() : std::nullopt;
    if (toks) {
      std::optional<std::size_t> im_end, eot;
      // Stops as soon as both texts are found; otherwise it walks the whole vocabulary.
      for (std::size_t i = 0; i < toks->size() && (!im_end || !eot); ++i) {
        if (!im_end && (*toks)[i] == "<|im_end|>") im_end = i;
        if (!eot && (*toks)[i] == "<|endoftext|>") eot = i;
      }
      if (im_end) add_eot(static_cast<std::uint32_t>(*im_end));
      if (eot) add_eot(static_cast<std::uint32_t>(*eot));
    }

    if (const MetadataValue* bv = g.metadata("tokenizer.ggml.bos_token_id")) {
      auto b = bv->as_i64();
      if (b && *b >= 0 && *b <= static_cast<std::int64_t>(UINT32_MAX)) m.bos = static_cast<std::uint32_t>(*b);
    }
    if (const MetadataValue* ab = g.metadata("tokenizer.ggml.add_bos_token")) {
      // Only an explicit boolean false removes bos. A missing key or a value of another kind keeps
      // it.
      if (ab->kind() == MetadataValue::boolean && !std::get<bool>(ab->v)) m.bos.reset();
    }

    // Every id the tokenizer can hand over must be a row of the embedding.
    if (toks && toks->size() > m.vocab) return fail(Err::BadDimensions);
    // Compared as signed, so a negative eos passes; it was not added to end_of_turn above.
    if (m.eos >= static_cast<std::int64_t>(m.vocab)) return fail(Err::BadDimensions);
    // The ids found by text are below toks->size() and so already covered; this loop guards the
    // list as a whole.
    for (std::uint32_t e : m.end_of_turn)
      if (e >= m.vocab) return fail(Err::BadDimensions);
    if (m.bos && *m.bos >= m.vocab) return fail(Err::BadDimensions);

    if (auto s = m.packNative(); !s) return fail(s.error());
    m.makeFallbackCopies();
    // The disk prefix store never fails the load: without it the model just has none.
    m.disk = kv_store::openForModel(m);
    m.mem_floor_mb = 0;
    return mp;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// The prefix cache is cleared under its mutex, and the lock is released before the state pool is
// drained.
void HybridModel::deinit() {
  disk.reset();
  {
    std::lock_guard<std::mutex> lk(pfx_mu);
    pfx.deinit();
  }
  state_pool.drain();
}

}  // namespace engine::runner
