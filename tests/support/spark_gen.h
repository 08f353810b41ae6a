// Synthetic spark model files ("spark2_5"): random weights from a fixed seed, a
// byte-level BPE vocabulary whose chat specials take the lowest ids, padded to the
// family's 131072 tokens, and the metadata keys and tensor names of the family. Block
// l is a full-attention block when l mod 4 = 3, so the default four blocks end with one.
//
//   auto r = testsupport::SparkRecipe::tiny();
//   r.wtype = gguf::GgmlType::Q4_K;  r.embd_type = gguf::GgmlType::Q6_K;
//   testsupport::GenModel m = testsupport::generateSpark(r);
//   m.write(dir.file("spark.gguf"));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/spark/engine.h"
#include "gguf.h"
#include "support/model_gen.h"

namespace testsupport {

struct SparkRecipe {
  std::uint32_t layers = 4;
  std::uint32_t dim = 256, heads = 2, kv = 1, ffn = 512;
  std::uint32_t context = 8192;
  gguf::GgmlType wtype = gguf::GgmlType::Q8_0;      // projections and feed-forward
  std::optional<gguf::GgmlType> embd_type;          // default: wtype
  std::optional<gguf::GgmlType> up_type, down_type;  // "ffn_up" / "ffn_down" only; default: wtype
  std::uint64_t seed = 2525;

  static SparkRecipe tiny();
  // Realistic shape: dim 2048, 28 blocks, 8 query and 2 key/value heads, ffn 6144,
  // Q4_K weights and a Q6_K embedding (about 1.6 billion parameters).
  static SparkRecipe bench();
};

// Token ids of the generated vocabulary (the byte token of 'H' is 55).
struct SparkVocab {
  static constexpr std::uint32_t sos = 0, eos = 1, think = 3, think_close = 4;
  static constexpr std::uint32_t byte_H = 55;
};

GenModel generateSpark(const SparkRecipe& recipe);

// A written spark file opened and loaded (dimensions and shapes; no packs), the file
// staying open while the model lives.
struct SparkLoaded {
  std::unique_ptr<gguf::ModelFile> file;
  std::unique_ptr<engine::spark::Model> model;
  ~SparkLoaded() { model.reset(); }
  SparkLoaded() = default;
  SparkLoaded(SparkLoaded&&) = default;
  SparkLoaded& operator=(SparkLoaded&&) = default;
};
Result<SparkLoaded> openSpark(const std::string& path);

// Logits after each token of ids, run one stepInner at a time on a fresh engine.
std::vector<std::vector<float>> runSpark(const engine::spark::Model& m, const std::vector<std::uint32_t>& ids);

}  // namespace testsupport
