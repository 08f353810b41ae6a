#include "engine/gemma4/vision_tower.h"

#include <new>
#include <stdexcept>
#include <string>

#include "engine/counts.h"
#include "engine/dense.h"

namespace engine::gemma4_towers {

namespace {

// The dimension "clip.vision." + key as a positive count; none when absent, not an
// integer (floats, strings and arrays included) or not above zero.
std::optional<std::size_t> dim(const gguf::ModelFile& mf, std::string_view key) {
  std::string k = "clip.vision.";
  k.append(key);
  const gguf::MetadataValue* v = mf.gguf().metadata(k);
  if (v == nullptr) return std::nullopt;
  const auto i = v->as_i64();
  if (!i || *i <= 0) return std::nullopt;
  return static_cast<std::size_t>(*i);
}

// a * b, or none when it overflows.
std::optional<std::size_t> mul(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The named tensor as f32 holding exactly `count` values (else BadDimensions).
Result<std::vector<float>> readExact(const gguf::ModelFile& mf, const std::string& name, std::optional<std::size_t> count) {
  auto v = dense::DenseModel::dequantTensor(mf, name);
  if (!v) return fail(v.error());
  if (!count || v->size() != *count) return fail(Err::BadDimensions);
  return std::move(*v);
}

// An optional norm-sized tensor: absent or unreadable leaves it empty; present with
// another element count is BadDimensions.
Status readOptional(const gguf::ModelFile& mf, const char* name, std::size_t count, std::optional<std::vector<float>>& out) {
  auto v = dense::DenseModel::dequantTensor(mf, name);
  if (!v) return {};
  if (v->size() != count) return fail(Err::BadDimensions);
  out = std::move(*v);
  return {};
}

Status loadBlock(const gguf::ModelFile& mf, const VisionTower& t, std::size_t d, VBlock& b) {
  const std::string p = "v.blk." + std::to_string(d) + ".";
  const std::size_t n = t.n_embd, f = t.ffn;
  auto vec = [&](const char* suffix, std::size_t count, std::vector<float>& out) -> Status {
    auto r = readExact(mf, p + suffix, count);
    if (!r) return fail(r.error());
    out = std::move(*r);
    return {};
  };
  auto lin = [&](const char* suffix, std::size_t out, std::size_t in, CW& dst) -> Status {
    auto r = VisionTower::cw(mf, p + suffix, out, in);
    if (!r) return fail(r.error());
    dst = std::move(*r);
    return {};
  };
  if (auto s = vec("ln1.weight", n, b.ln1); !s) return s;
  if (auto s = lin("attn_q", n, n, b.q); !s) return s;
  if (auto s = lin("attn_k", n, n, b.k); !s) return s;
  if (auto s = lin("attn_v", n, n, b.v); !s) return s;
  if (auto s = lin("attn_out", n, n, b.o); !s) return s;
  if (auto s = vec("attn_q_norm.weight", t.hd, b.q_norm); !s) return s;
  if (auto s = vec("attn_k_norm.weight", t.hd, b.k_norm); !s) return s;
  if (auto s = vec("attn_post_norm.weight", n, b.attn_post); !s) return s;
  if (auto s = vec("ln2.weight", n, b.ln2); !s) return s;
  if (auto s = lin("ffn_gate", f, n, b.gate); !s) return s;
  if (auto s = lin("ffn_up", f, n, b.up); !s) return s;
  if (auto s = lin("ffn_down", n, f, b.down); !s) return s;
  return vec("ffn_post_norm.weight", n, b.ffn_post);
}

// Packs every clamped linear (mm, then each block's q, k, v, o, gate, up, down), each one
// attempted even after another declined; packs_ok is the AND of all.
Status packAll(VisionTower& t) {
  bool ok = true;
  auto one = [&](CW& w) -> Status {
    auto r = packCW(w);
    if (!r) return fail(r.error());
    ok = ok && *r;
    return {};
  };
  if (auto s = one(t.mm); !s) return s;
  for (VBlock& b : t.blocks)
    for (CW* w : {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down})
      if (auto s = one(*w); !s) return s;
  t.packs_ok = ok;
  return {};
}

Result<TowerLoad<VisionTower>> loadInner(const gguf::ModelFile& mf) {
  TowerLoad<VisionTower> none;
  const gguf::MetadataValue* ty = mf.gguf().metadata("clip.vision.projector_type");
  const auto type = ty ? ty->as_str() : std::nullopt;
  if (!type) return none;  // MissingMetadata
  if (*type != "gemma4v") {
    none.reason = Err::UnsupportedProjector;
    return none;
  }
  auto t = std::make_unique<VisionTower>();
  const auto n_embd = dim(mf, "embedding_length"), n_head = dim(mf, "attention.head_count"),
             ffn = dim(mf, "feed_forward_length"), n_blk = dim(mf, "block_count"),
             patch = dim(mf, "patch_size"), out_dim = dim(mf, "projection_dim");
  // A zero layer count is a valid tower without layers; absent or negative is not.
  std::optional<std::size_t> blocks = n_blk;
  if (!blocks) {
    const gguf::MetadataValue* bc = mf.gguf().metadata("clip.vision.block_count");
    if (bc && bc->as_i64() && *bc->as_i64() == 0) blocks = 0;
  }
  if (!n_embd || !n_head || !ffn || !blocks || !out_dim) return none;
  if (*n_embd % *n_head != 0) return fail(Err::BadDimensions);
  // The block array is sized from the count: it must be one the file's tensors back.
  if (auto s = counts::layersBacked(*blocks, mf.gguf()); !s) return fail(s.error());
  t->n_embd = *n_embd;
  t->n_head = *n_head;
  t->hd = *n_embd / *n_head;
  t->ffn = *ffn;
  t->n_blk = *blocks;
  t->patch = patch.value_or(16);
  t->merge = 3;
  t->out_dim = *out_dim;
  t->eps = 1e-6f;
  t->theta = 100.0f;
  const std::size_t n = t->n_embd;

  const auto pv = mul(t->patch, t->patch).and_then([](std::size_t p2) { return mul(3, p2); });
  auto pe = readExact(mf, "v.patch_embd.weight", pv.and_then([&](std::size_t v) { return mul(n, v); }));
  if (!pe) return fail(pe.error());
  t->patch_embd = std::move(*pe);
  auto pos = dense::DenseModel::dequantTensor(mf, "v.position_embd.weight");
  if (!pos) return fail(pos.error());
  t->pos_size = pos->size() / (2 * n);
  if (t->pos_size == 0) return fail(Err::BadDimensions);
  t->pos = std::move(*pos);

  if (auto s = readOptional(mf, "v.post_ln.weight", n, t->post_ln); !s) return fail(s.error());
  if (auto s = readOptional(mf, "v.std_bias", n, t->std_bias); !s) return fail(s.error());
  if (auto s = readOptional(mf, "v.std_scale", n, t->std_scale); !s) return fail(s.error());
  // Standardising needs both the offset and the factor.
  if (t->std_bias.has_value() != t->std_scale.has_value()) return fail(Err::MissingTensor);

  t->blocks.resize(t->n_blk);
  for (std::size_t d = 0; d < t->n_blk; ++d)
    if (auto s = loadBlock(mf, *t, d, t->blocks[d]); !s) return fail(s.error());
  auto mm = VisionTower::cw(mf, "mm.input_projection", t->out_dim, n);
  if (!mm) return fail(mm.error());
  t->mm = std::move(*mm);

  t->packs_ok = false;
  if (gemma4_pack::mediaPacksEnabled())
    if (auto s = packAll(*t); !s) return fail(s.error());
  TowerLoad<VisionTower> got;
  got.tower = std::move(t);
  return got;
}

}  // namespace

Result<TowerLoad<VisionTower>> VisionTower::load(const gguf::ModelFile& mf) {
  try {
    return loadInner(mf);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {  // a layer count no array can hold
    return fail(Err::OutOfMemory);
  }
}

std::size_t VisionTower::packedBytes() const {
  std::size_t total = packBytes(mm);
  for (const VBlock& b : blocks)
    for (const CW* w : {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down}) total += packBytes(*w);
  return total;
}

void VisionTower::deinit() {
  VisionTower empty;
  *this = std::move(empty);
}

}  // namespace engine::gemma4_towers
