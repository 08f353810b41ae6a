#include "engine/flash_next/model.h"

#include <algorithm>
#include <cstdio>

#include "engine/flash_next/ple.h"
#include "engine/quant.h"

namespace engine::flash_next {

std::string tname(std::size_t l, std::string_view suffix) {
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, "blk.%zu.%.*s", l, static_cast<int>(suffix.size()), suffix.data());
  return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

Result<TensorRef> Model::tensorAbs(std::string_view name) const {
  const gguf::TensorEntry* t = mf->gguf().tensor(name);
  if (!t) return fail(Err::MissingTensor);
  return TensorRef{t, mf->tensor_base(*t)};
}

namespace {

// A row the step reads with a fixed width: the entry's first dimension must be it.
bool widthIs(const TensorRef& r, std::size_t w) { return !r.t->dims.empty() && r.t->dims[0] == w; }

}  // namespace

Result<Model> Model::fromFile(const gguf::ModelFile& mf) {
  Model m;
  m.mf = &mf;
  // The row readers stop the process on a type they do not know.
  for (const auto& [name, t] : mf.gguf().tensors())
    if (!quant::supported(t.ty)) return fail(Err::UnsupportedTensorType);
  // The logits array and the sampler hold 248320 values, one per output row.
  if (auto out = m.tensorAbs("output.weight")) {
    if (!widthIs(*out, kHidden) || out->t->rows() != kVocab) return fail(Err::MissingMetadata);
  }
  if (auto emb = m.tensorAbs("token_embd.weight")) {
    if (!widthIs(*emb, kHidden)) return fail(Err::MissingMetadata);
  }
  if (PleMeta::present(mf.gguf())) {
    auto meta = PleMeta::read(mf.gguf());
    if (!meta) return fail(meta.error());
    if (auto table = m.tensorAbs(kPleTable)) {
      if (auto st = meta->checkTable(*table); !st) return fail(st.error());
    }
  }
  return m;
}

Status Model::embedRow(std::uint32_t id, std::span<float> out) const {
  auto ref = tensorAbs("token_embd.weight");
  if (!ref) return fail(ref.error());
  if (!widthIs(*ref, kHidden) || id >= ref->t->rows()) return fail(Err::MissingMetadata);
  if (out.size() != kHidden) return fail(Err::BadDimensions);
  const gguf::GgmlType t = ref->t->ty;
  quant::dequantRow(bytes(), t, ref->abs + static_cast<std::uint64_t>(id) * quant::rowBytes(t, kHidden), kHidden,
                    out.data());
  return {};
}

}  // namespace engine::flash_next
