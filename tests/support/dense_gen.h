// Synthetic dense decoder files: the speech model's text decoder ("qwen3asr", keys under
// "qwen3asr.llm") or a plain decoder under its own architecture name ("qwen3"), with
// random weights from a fixed seed and a byte-level vocabulary (ids 0-255 the bytes,
// then a few merged words and the chat and audio specials).
//
//   auto r = testsupport::DenseRecipe::tiny("qwen3asr");
//   r.gate_type = gguf::GgmlType::Q4_K;
//   testsupport::GenModel m = testsupport::generateDense(r);
//   m.erase("qwen3asr.llm.head_dim");
//   m.write(dir.file("asr.gguf"));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/dense.h"
#include "gguf.h"
#include "support/model_gen.h"

namespace testsupport {

struct DenseRecipe {
  std::string arch = "qwen3asr";
  std::uint32_t layers = 2, dim = 256, heads = 2, kv = 1, hd = 128, ffn = 256;
  float theta = 1e6f, eps = 1e-6f;
  gguf::GgmlType attn_type = gguf::GgmlType::F32;  // q, k, v, o
  gguf::GgmlType gate_type = gguf::GgmlType::Q8_0, up_type = gguf::GgmlType::Q8_0,
                 down_type = gguf::GgmlType::Q8_0;
  gguf::GgmlType embd_type = gguf::GgmlType::Q8_0;
  gguf::GgmlType out_type = gguf::GgmlType::F16;
  bool tied = false;        // no "output.weight": logits from the embedding
  std::uint32_t vocab = 0;  // 0: exactly the generated tokens; larger: padded with fillers
  std::uint64_t seed = 5150;

  // Two layers of width 256 (heads of 128): packs apply on a capable CPU.
  static DenseRecipe tiny(std::string_view arch);
  // tiny at a quarter of its width (dim 64, four heads of 16 over two kv heads, ffn 96):
  // no packs, the quickest file to write and load.
  static DenseRecipe narrow(std::string_view arch);
  // The speech decoder's real shape: width 1024, 28 layers, 16 query and 8 key/value
  // heads of 128, ffn 3072, vocabulary 151936, Q4_K gate and up, Q6_K down, tied.
  static DenseRecipe bench(std::string_view arch);
};

GenModel generateDense(const DenseRecipe& recipe);

// A written decoder file opened and loaded (the file outlives the model).
struct DenseLoaded {
  std::unique_ptr<gguf::ModelFile> file;
  std::unique_ptr<engine::dense::DenseModel> model;
  ~DenseLoaded() { model.reset(); }
  DenseLoaded() = default;
  DenseLoaded(DenseLoaded&&) = default;
  DenseLoaded& operator=(DenseLoaded&&) = default;
};
Result<DenseLoaded> openDense(const std::string& path);
Result<DenseLoaded> writeAndLoadDense(const GenModel& m, const std::string& path);

}  // namespace testsupport
