// Loading the speaker encoder's weights out of the talker file.
#include "media/tts/speaker.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "engine/dense.h"
#include "gguf.h"
#include "media/tts/speaker_tensors.h"

namespace media::tts {

namespace {

constexpr std::string_view kSpeakerPrefix = "spk_enc.";
// Largest stated size: keeps every element count of the table far from overflowing.
constexpr std::uint32_t kSpeakerDimMax = 1u << 16;

// The optional size keys into d; BadDimensions for a key that is not an integer from 1
// to kSpeakerDimMax, or a channel count that does not split into the Res2Net groups.
Status speakerReadDims(const gguf::Gguf& g, Dims& d) {
  const auto one = [&](std::string_view key, std::size_t& field) -> Status {
    const gguf::MetadataValue* v = g.metadata(key);
    if (!v) return {};
    const auto n = v->as_u32();
    if (!n || *n == 0 || *n > kSpeakerDimMax) return fail(Err::BadDimensions);
    field = *n;
    return {};
  };
  for (const DimsKey& k : kSpeakerDimsKeys)
    if (auto s = one(k.key, d.*k.field); !s) return s;
  if (auto s = one("orvandel.tts.talker.dim", d.talker.dim); !s) return s;
  if (d.spk_channels % kSpeakerGroups != 0) return fail(Err::BadDimensions);
  return {};
}

Status speakerFill(Speaker& s, const gguf::ModelFile& mf) {
  for (const auto& [name, entry] : mf.gguf().tensors()) {
    if (name.size() < kSpeakerPrefix.size() || !name.starts_with(kSpeakerPrefix)) continue;
    // Whole, through the converter that refuses a type it cannot handle (the row
    // converter would stop the process). The heap copy goes at once.
    auto v = engine::dense::DenseModel::dequantTensor(mf, name);
    if (!v) return fail(v.error());
    float* dst = static_cast<float*>(s.arena.allocate(std::max<std::size_t>(v->size(), 1) * sizeof(float), 64));
    std::copy(v->begin(), v->end(), dst);
    s.w.insert_or_assign(std::pmr::string(name, &s.arena), std::span<const float>(dst, v->size()));
  }
  if (s.w.empty()) return fail(Err::NoSpeakerTensors);
  if (auto ok = speakerReadDims(mf.gguf(), s.dims); !ok) return ok;
  if (s.missing()) return fail(Err::MissingTensor);
  return {};
}

}  // namespace

Result<std::unique_ptr<Speaker>> Speaker::load(std::pmr::memory_resource& gpa, std::string_view path) {
  auto mf = gguf::ModelFile::open(path);
  if (!mf) return fail(mf.error());
  std::unique_ptr<Speaker> s(new (std::nothrow) Speaker(gpa));
  if (!s) return fail(Err::OutOfMemory);
  Status st;
  try {
    st = speakerFill(*s, **mf);
  } catch (const std::bad_alloc&) {
    st = fail(Err::OutOfMemory);
  }
  if (!st) return fail(st.error());  // the speaker, its arena and the file all go here
  return s;                          // the file closes (unmaps) here: the speaker holds copies
}

std::span<const float> Speaker::wt(std::string_view name) const {
  const auto it = w.find(name);
  return it == w.end() ? std::span<const float>() : it->second;
}

std::optional<std::string> Speaker::missing() const {
  std::optional<std::string> first;
  speakerTensors(dims, [&](std::string_view name, std::size_t n, std::size_t) {
    const auto it = w.find(name);
    if (it != w.end() && it->second.size() >= n) return true;
    first.emplace(name);
    return false;
  });
  return first;
}

}  // namespace media::tts
