// Loading the codec file into a Codec record and releasing it.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "engine/dense.h"
#include "gguf.h"
#include "media/tts/codec.h"

namespace media::tts {

namespace {

constexpr std::string_view kCodecPrefix = "tok_dec.";
// Largest stated size: keeps every element count of the tensor table (a product of at
// most three sizes and a small constant) far from overflowing.
constexpr std::uint32_t kCodecDimMax = 1u << 16;

// The optional size keys into d; BadDimensions for a key that is not an integer from 1
// to kCodecDimMax.
Status codecReadDims(const gguf::Gguf& g, Dims& d) {
  for (const DimsKey& k : kCodecDimsKeys) {
    const gguf::MetadataValue* v = g.metadata(k.key);
    if (!v) continue;
    const auto n = v->as_u32();
    if (!n || *n == 0 || *n > kCodecDimMax) return fail(Err::BadDimensions);
    d.*k.field = *n;
  }
  return {};
}

}  // namespace

Result<Codec*> Codec::load(std::pmr::memory_resource& gpa, std::string_view path) {
  auto mf = gguf::ModelFile::open(path);
  if (!mf) return fail(mf.error());
  std::pmr::polymorphic_allocator<Codec> alloc(&gpa);
  Codec* c = nullptr;
  try {
    c = alloc.new_object<Codec>(gpa);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  const auto fill = [&]() -> Status {
    if (auto ok = codecReadDims((*mf)->gguf(), c->dims); !ok) return ok;
    for (const auto& [name, entry] : (*mf)->gguf().tensors()) {
      if (!name.starts_with(kCodecPrefix)) continue;
      auto v = engine::dense::DenseModel::dequantTensor(**mf, name);
      if (!v) return fail(v.error());
      float* dst = static_cast<float*>(c->arena.allocate(v->size() * sizeof(float), alignof(float)));
      std::copy(v->begin(), v->end(), dst);
      c->w.insert_or_assign(std::pmr::string(name, &c->arena), std::span<const float>(dst, v->size()));
    }
    return {};
  };
  Status st;
  try {
    st = fill();
  } catch (const std::bad_alloc&) {
    st = fail(Err::OutOfMemory);
  }
  if (!st) {
    alloc.delete_object(c);
    return fail(st.error());
  }
  return c;  // the model file closes (unmaps) here
}

void Codec::deinit(Codec* codec, std::pmr::memory_resource& gpa) noexcept {
  if (!codec) return;
  std::pmr::polymorphic_allocator<Codec>(&gpa).delete_object(codec);
}

}  // namespace media::tts
