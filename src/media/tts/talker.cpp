/*
 * Builds a ready Talker from a model file. The sizes come from the metadata first, because the
 * expected length of nearly every tensor is computed from them; then the layers of both models,
 * the codec tables, the norms and the projections are filled in. Matrices are kept in the arena as
 * 16-bit upper halves of f32 values, norms and biases as f32. The text embedding alone is read
 * from the mapped file later, so the Talker owns the open file as well as the arena. The first
 * error ends the load, and the smart pointer's deleter releases what was built.
 */
#include "media/tts/talker.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/counts.h"
#include "engine/dense.h"
#include "engine/javamath.h"
#include "engine/quant.h"
#include "media/tts/codec.h"

namespace media::tts {

namespace {

// n elements of T from the arena, or null.
template <class T>
T* talkerArenaArray(std::pmr::memory_resource& arena, std::size_t n) noexcept {
  // Rejects counts whose size in bytes could wrap around, before the multiplication below.
  if (n > std::size_t(-1) / sizeof(T) / 2) return nullptr;
  try {
    // An empty request still gets room for one element, so null means failure and nothing else.
    // Blocks are aligned to at least 64 bytes. The memory is raw: types such as Layer must be
    // constructed in it with placement new.
    return static_cast<T*>(arena.allocate(n == 0 ? sizeof(T) : n * sizeof(T), alignof(T) < 64 ? 64 : alignof(T)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The tensor must exist and hold at least n values: nothing is read past its data.
Status talkerHasValues(const gguf::ModelFile& file, std::string_view name, std::size_t n) {
  // A larger tensor passes; the callers then keep only its first n values.
  const gguf::TensorEntry* t = file.gguf().tensor(name);
  if (!t || t->element_count() < n) return fail(Err::MissingTensor);
  return {};
}

// One model's sizes from "orvandel.tts.{which}.*", each key optional.
Status talkerReadLmDims(const gguf::Gguf& g, const char* which, LmDims& d) {
  // With which = "talker" and key = "dim" the name is orvandel.tts.talker.dim. An absent key
  // leaves the default in place; one that is present but not readable as u32 is an error.
  const auto one = [&](const char* key, std::size_t& field) -> Status {
    const std::string name = std::string("orvandel.tts.") + which + "." + key;
    const gguf::MetadataValue* v = g.metadata(name);
    if (!v) return {};
    const auto u = v->as_u32();
    if (!u) return fail(Err::BadDimensions);
    field = *u;
    return {};
  };
  for (auto [key, field] : {std::pair{"layers", &d.layers}, std::pair{"dim", &d.dim}, std::pair{"ffn", &d.ffn},
                            std::pair{"heads", &d.heads}, std::pair{"kv_heads", &d.kv_heads}})
    if (auto s = one(key, *field); !s) return s;
  // The test for zero kv_heads must come before the remainder, which would otherwise divide by
  // zero. 16 heads with 8 kv_heads pass, 16 with 6 do not. Later code also divides by dim.
  if (d.dim == 0 || d.ffn == 0 || d.heads == 0 || d.kv_heads == 0 || d.heads % d.kv_heads != 0)
    return fail(Err::BadDimensions);
  return {};
}

// Needs t.file set and t.dims already read. The spans it stores in t point into t.arena, apart
// from the text embedding, which points into the file.
Status talkerLoadInto(Talker& t) {
  const gguf::ModelFile& f = *t.file;
  std::pmr::memory_resource& arena = t.arena;
  const Dims& d = t.dims;
  const std::size_t td = d.talker.dim, cd = d.code_pred.dim;

  const auto layerList = [&](const char* prefix, const LmDims& ld, std::span<const Layer>& out) -> Status {
    // The list is sized from the count: it must be one the file's tensors back.
    if (auto s = engine::counts::layersBacked(ld.layers, f.gguf()); !s) return s;
    Layer* list = talkerArenaArray<Layer>(arena, ld.layers);
    if (!list) return fail(Err::OutOfMemory);
    for (std::size_t l = 0; l < ld.layers; ++l) {
      auto layer = Talker::loadLayer(arena, f, prefix, l, ld);
      if (!layer) return fail(layer.error());
      // The list is raw arena memory, so each Layer is constructed in place. out is set only after
      // the last one, so it never shows a partly built list.
      new (&list[l]) Layer(*layer);
    }
    out = {list, ld.layers};
    return {};
  };
  if (auto s = layerList("talker.blk.", d.talker, t.layers); !s) return s;
  if (auto s = layerList("code_pred.blk.", d.code_pred, t.cp_layers); !s) return s;

  using Bf16Table = std::span<const std::uint16_t>;
  Bf16Table* embd = talkerArenaArray<Bf16Table>(arena, kCodePredGroups);
  Bf16Table* head = talkerArenaArray<Bf16Table>(arena, kCodePredGroups);
  if (!embd || !head) return fail(Err::OutOfMemory);
  char name[kTensorNameMax];
  // Each group has its own pair of tables: the embedding rows are as wide as the talker (td), the
  // head rows as wide as the code predictor (cd).
  for (std::size_t g = 0; g < kCodePredGroups; ++g) {
    std::snprintf(name, sizeof name, "code_pred.codec_embd.%zu.weight", g);
    auto e = Talker::bf16Tensor(arena, f, name, kCodebookSize * td);
    if (!e) return fail(e.error());
    new (&embd[g]) Bf16Table(*e);
    std::snprintf(name, sizeof name, "code_pred.lm_head.%zu.weight", g);
    auto h = Talker::bf16Tensor(arena, f, name, kCodebookSize * cd);
    if (!h) return fail(h.error());
    new (&head[g]) Bf16Table(*h);
  }
  t.cp_codec_embd = {embd, kCodePredGroups};
  t.cp_lm_head = {head, kCodePredGroups};

  // The text embedding stays in the mapping; its rows are converted when used, so its
  // type and row layout are checked here.
  const gguf::TensorEntry* te = f.gguf().tensor("talker.text_embd.weight");
  // At least one whole row must be there.
  if (!te || te->element_count() < td) return fail(Err::MissingTensor);
  // A row must fill whole blocks of the tensor's type, or rows would not start on a block boundary
  // and could not be converted one at a time. With blocks of 32 elements a width of 1024 passes
  // and 1000 does not.
  if (!engine::quant::supported(te->ty) || td % engine::quant::blockElems(te->ty) != 0)
    return fail(Err::UnsupportedTensorType);
  t.text_embd = {f.tensor_base(*te), te->ty};
  t.text_embd_row = engine::quant::rowBytes(te->ty, td);
  // The division rounds down, so a partial row at the end is not counted.
  t.text_embd_rows = static_cast<std::size_t>(te->element_count() / td);

  const auto f32 = [&](const char* nm, std::size_t n, std::span<const float>& out) -> Status {
    auto v = Talker::f32Tensor(arena, f, nm, n);
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
  const auto bf16 = [&](const char* nm, std::size_t n, std::span<const std::uint16_t>& out) -> Status {
    auto v = Talker::bf16Tensor(arena, f, nm, n);
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
  if (auto s = f32("talker.output_norm.weight", td, t.out_norm); !s) return s;
  if (auto s = f32("code_pred.output_norm.weight", cd, t.cp_out_norm); !s) return s;
  if (auto s = bf16("talker.codec_embd.weight", kCodecVocab * td, t.codec_embd); !s) return s;
  if (auto s = bf16("talker.codec_head.weight", kCodecVocab * td, t.codec_head); !s) return s;
  // This projection leads from the talker's width to the code predictor's, hence cd * td weights
  // and cd biases; the text projection below keeps the width td.
  if (auto s = bf16("code_pred.mtp_proj.weight", cd * td, t.mtp_proj_w); !s) return s;
  if (auto s = f32("code_pred.mtp_proj.bias", cd, t.mtp_proj_b); !s) return s;
  if (auto s = bf16("talker.text_proj.fc1.weight", td * td, t.tp_fc1_w); !s) return s;
  if (auto s = f32("talker.text_proj.fc1.bias", td, t.tp_fc1_b); !s) return s;
  if (auto s = bf16("talker.text_proj.fc2.weight", td * td, t.tp_fc2_w); !s) return s;
  if (auto s = f32("talker.text_proj.fc2.bias", td, t.tp_fc2_b); !s) return s;

  float* inv = talkerArenaArray<float>(arena, kTalkerHeadDim / 2);
  if (!inv) return fail(Err::OutOfMemory);
  // 0.0078125 is exactly 1/128, so entry i is 1000000 to the power -2i/128: 1 for i = 0, about
  // 0.806 for i = 1. The power is computed in double and rounded to float once.
  for (std::size_t i = 0; i < kTalkerHeadDim / 2; ++i)
    inv[i] = static_cast<float>(1.0 / engine::javamath::pow(1000000.0, static_cast<double>(2 * i) * 0.0078125));
  t.inv_freq = {inv, kTalkerHeadDim / 2};
  return {};
}

}  // namespace

void TalkerDeleter::operator()(Talker* t) const noexcept {
  if (t) Talker::deinit(t, *gpa);
}

// gpa must be the resource the Talker was allocated from, since delete_object returns the memory
// to it. The spans into the arena and the file are dead after the first two steps, so no
// generation may still be running.
void Talker::deinit(Talker* t, std::pmr::memory_resource& gpa) noexcept {
  t->arena.release();
  t->file.reset();
  std::pmr::polymorphic_allocator<Talker>(&gpa).delete_object(t);
}

Result<std::span<const float>> Talker::f32Tensor(std::pmr::memory_resource& arena, const gguf::ModelFile& file,
                                                 std::string_view name, std::size_t n) {
  if (auto s = talkerHasValues(file, name, n); !s) return fail(s.error());
  // The whole tensor is expanded to f32 in a temporary, whatever its stored type, and only the
  // first n values are copied to the arena.
  auto all = engine::dense::DenseModel::dequantTensor(file, name);
  if (!all) return fail(all.error());
  float* out = talkerArenaArray<float>(arena, n);
  if (!out) return fail(Err::OutOfMemory);
  std::memcpy(out, all->data(), n * sizeof(float));
  return std::span<const float>(out, n);
}

Result<std::span<const std::uint16_t>> Talker::bf16Tensor(std::pmr::memory_resource& arena,
                                                          const gguf::ModelFile& file, std::string_view name,
                                                          std::size_t n) {
  if (auto s = talkerHasValues(file, name, n); !s) return fail(s.error());
  // The f32 form is a heap buffer freed at once, not arena memory kept for the
  // process's life.
  auto all = engine::dense::DenseModel::dequantTensor(file, name);
  if (!all) return fail(all.error());
  std::uint16_t* out = talkerArenaArray<std::uint16_t>(arena, n);
  if (!out) return fail(Err::OutOfMemory);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &(*all)[i], sizeof bits);
    // Keeps the sign, the exponent and the top 7 mantissa bits: 1.0 (0x3F800000) becomes 0x3F80
    // with nothing lost, while 3.1415927 (0x40490FDB) becomes 0x4049, which is 3.140625.
    out[i] = static_cast<std::uint16_t>(bits >> 16);  // truncation, no rounding
  }
  return std::span<const std::uint16_t>(out, n);
}

Result<Layer> Talker::loadLayer(std::pmr::memory_resource& arena, const gguf::ModelFile& file, const char* prefix,
                                std::size_t l, const LmDims& d) {
  // Attention widths come from the head counts times the fixed head size, so qw need not equal
  // dim. The output matrix leads from qw back to dim and thus has as many values as the query
  // matrix.
  const std::size_t dim = d.dim, ffn = d.ffn, qw = d.heads * kTalkerHeadDim, kvw = d.kv_heads * kTalkerHeadDim;
  Layer layer;
  char name[kTensorNameMax];
  const auto named = [&](const char* suffix) {
    // Prefix "talker.blk." with l = 3 and suffix "attn_q.weight" gives talker.blk.3.attn_q.weight.
    // snprintf returns the length the full name needs, so a name that was cut short is reported as
    // NameTooLong instead of being looked up.
    const int n = std::snprintf(name, sizeof name, "%s%zu.%s", prefix, l, suffix);
    return n >= 0 && static_cast<std::size_t>(n) < sizeof name;
  };
  const auto f32 = [&](const char* suffix, std::size_t n, std::span<const float>& out) -> Status {
    if (!named(suffix)) return fail(Err::NameTooLong);
    auto v = f32Tensor(arena, file, name, n);
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
  const auto bf16 = [&](const char* suffix, std::size_t n, std::span<const std::uint16_t>& out) -> Status {
    if (!named(suffix)) return fail(Err::NameTooLong);
    auto v = bf16Tensor(arena, file, name, n);
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
  if (auto s = f32("attn_norm.weight", dim, layer.attn_norm); !s) return fail(s.error());
  if (auto s = f32("ffn_norm.weight", dim, layer.ffn_norm); !s) return fail(s.error());
  // These two norms are one head wide, not dim wide, so the same values serve every head of the
  // layer.
  if (auto s = f32("attn_q_norm.weight", kTalkerHeadDim, layer.qn); !s) return fail(s.error());
  if (auto s = f32("attn_k_norm.weight", kTalkerHeadDim, layer.kn); !s) return fail(s.error());
  if (auto s = bf16("attn_q.weight", dim * qw, layer.q_w); !s) return fail(s.error());
  if (auto s = bf16("attn_k.weight", dim * kvw, layer.k_w); !s) return fail(s.error());
  if (auto s = bf16("attn_v.weight", dim * kvw, layer.v_w); !s) return fail(s.error());
  if (auto s = bf16("attn_output.weight", dim * qw, layer.o_w); !s) return fail(s.error());
  if (auto s = bf16("ffn_gate.weight", dim * ffn, layer.gate_w); !s) return fail(s.error());
  if (auto s = bf16("ffn_up.weight", dim * ffn, layer.up_w); !s) return fail(s.error());
  if (auto s = bf16("ffn_down.weight", dim * ffn, layer.down_w); !s) return fail(s.error());
  return layer;
}

Result<TalkerPtr> Talker::load(std::pmr::memory_resource& gpa, std::string_view path) {
  auto file = gguf::ModelFile::open(path);
  if (!file) return fail(file.error());
  // The deleter carries gpa from the start, so every return below frees the Talker through the
  // right resource.
  TalkerPtr t(nullptr, TalkerDeleter{&gpa});
  try {
    t.reset(std::pmr::polymorphic_allocator<Talker>(&gpa).new_object<Talker>(gpa));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  // The Talker takes over the file before any tensor is read, because the text embedding will keep
  // pointing into its mapping.
  t->file = std::move(*file);
  if (auto s = talkerReadLmDims(t->file->gguf(), "talker", t->dims.talker); !s) return fail(s.error());
  if (auto s = talkerReadLmDims(t->file->gguf(), "code_pred", t->dims.code_pred); !s) return fail(s.error());
  if (auto s = talkerLoadInto(*t); !s) return fail(s.error());  // the deleter frees what was made
  return t;
}

}  // namespace media::tts
