/*
 * Draws codec weights from a seed and writes them to a GGUF file. The table that codecTensors
 * walks supplies names, sizes and row lengths to both codecWeights and writeCodecFile.
 * storedValues applies the same rounding in memory as the writer does on disk, so a reference can
 * compute with the values the file holds.
 */
#include "support/tts_gen.h"

#include <cmath>
#include <set>

#include "engine/quant.h"
#include "media/tts/codec_tensors.h"
#include "support/gguf_writer.h"
#include "support/ref_quant.h"

namespace testsupport::tts_gen {

namespace tts = media::tts;

tts::Dims tinyCodecDims() {
  tts::Dims d;
  d.codebook_dim = 8;
  d.codec_embd = 16;
  d.codec_latent = 32;
  d.pre_layers = 8;
  d.pre_dim = 16;
  d.pre_heads = 2;
  d.pre_ffn = 32;
  d.upsample_ffn = 64;
  d.dec_first = 48;
  return d;
}

namespace {

bool ttsGenEnds(const std::string& s, std::string_view tail) { return s.ends_with(tail); }

}  // namespace

Weights codecWeights(const tts::Dims& d, std::uint64_t seed) {
  struct Entry {
    std::string name;
    std::size_t n, row;
  };
  // Collected in full before any value is drawn, because a weight's scale depends on the size of
  // its bias, wherever that stands in the table.
  std::vector<Entry> table;
  tts::codecTensors(d, [&](std::string_view name, std::size_t n, std::size_t row) {
    table.push_back({std::string(name), n, row});
    return true;
  });
  std::map<std::string, std::size_t> count;
  for (const Entry& e : table) count[e.name] = e.n;
  std::uint64_t s = seed * 2654435761u + 12345;
  const auto next = [&] {
    // A linear congruential step whose top 24 bits are mapped to [-1, 1): 0 gives -1 and 2^23
    // gives 0. Values depend on the seed and on table order.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(static_cast<std::int64_t>(s >> 40) - (1 << 23)) / float(1 << 23);
  };
  Weights w;
  for (const Entry& e : table) {
    float scale = 0.0f, offset = 0.0f;
    if (ttsGenEnds(e.name, "codebook")) {
      scale = 1.0f;
    } else if (ttsGenEnds(e.name, "norm.weight")) {
      // Norm weights fall around 1, between 0.9 and 1.1, so a norm roughly keeps its scale.
      scale = 0.1f;
      offset = 1.0f;
    } else if (ttsGenEnds(e.name, ".bias") || ttsGenEnds(e.name, "norm.bias")) {
      scale = 0.1f;
    } else if (ttsGenEnds(e.name, "_scale") || ttsGenEnds(e.name, "gamma")) {
      scale = 0.5f;
    } else if (ttsGenEnds(e.name, "alpha") || ttsGenEnds(e.name, "beta")) {
      scale = 0.3f;
    } else {  // a weight: fan-in from its bias (n / out) or its row
      // Cuts the six letters of "weight" to find the matching bias. A weight of 512 values with a
      // bias of 32 has fan-in 16 and scale 0.25.
      const std::string bias = e.name.substr(0, e.name.size() - 6) + "bias";
      const auto it = count.find(bias);
      const double fan = it != count.end() ? double(e.n) / double(it->second) : double(e.row);
      scale = static_cast<float>(1.0 / std::sqrt(fan));
    }
    std::vector<float> v(e.n);
    for (float& x : v) x = offset + scale * next();
    w[e.name] = std::move(v);
  }
  return w;
}

std::vector<float> storedValues(gguf::GgmlType type, const std::vector<float>& v, std::size_t row) {
  // The same condition as in writeCodecFile; the two must agree or the values here differ from
  // those in the file.
  if (type == gguf::GgmlType::F32 || !quantFits(type, row)) return v;
  const auto bytes = quantizeRows(type, v, row);
  std::vector<float> out(v.size());
  engine::quant::dequantRow(bytes.data(), type, 0, v.size(), out.data());
  return out;
}

Status writeCodecFile(const std::string& path, const CodecFile& f) {
  GgufWriter w;
  if (f.state_dims)
    for (const tts::DimsKey& k : tts::kCodecDimsKeys) w.add_u32(k.key, static_cast<std::uint32_t>(f.dims.*k.field));
  std::set<std::string> done;
  const auto put = [&](const std::string& name, const std::vector<float>& v, std::size_t row) {
    // A row length of 0, or one that does not divide the size, turns the tensor into a single row.
    if (row == 0 || v.size() % row != 0) row = v.size();
    const std::vector<std::uint64_t> dims{row, v.size() / row};
    if (f.type == gguf::GgmlType::F32 || !quantFits(f.type, row))
      w.add_tensor_f32(name, dims, v);
    else
      w.add_tensor(name, f.type, dims, quantizeRows(f.type, v, row));
    done.insert(name);
  };
  // Table entries without a weight are skipped, so a file can be written with tensors left out.
  tts::codecTensors(f.dims, [&](std::string_view name, std::size_t, std::size_t row) {
    const auto it = f.weights.find(std::string(name));
    if (it != f.weights.end()) put(it->first, it->second, row);
    return true;
  });
  for (const auto& [name, v] : f.weights)
    if (!done.count(name)) put(name, v, v.size());
  return w.write_file(path);
}

}  // namespace testsupport::tts_gen
