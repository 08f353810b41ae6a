// Synthetic Gemma4 model files ("gemma4"): random weights from a fixed seed, a small
// SentencePiece-style vocabulary with the turn, thinking and tool tokens, and the
// metadata keys and tensor names that files of this architecture carry (sliding and
// global layers, shared key/value layers, per-layer input embeddings, mixture of
// experts; the output matrix is always the token embedding).
//
//   auto r = testsupport::Gemma4Recipe::tiny();
//   r.pattern = "SSG";  r.layers = 3;        // sliding, sliding, global
//   testsupport::GenModel m = testsupport::generateGemma4(r);
//   m.write(dir.file("g.gguf"));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/gemma4/model.h"
#include "gguf.h"
#include "support/model_gen.h"

namespace testsupport {

struct Gemma4Recipe {
  enum class PatternType { boolean, int32, uint32 };

  std::uint32_t layers = 4;
  std::uint32_t dim = 256, heads = 4;
  std::uint32_t kv_swa = 2, kv_global = 1;    // key/value heads of sliding and global layers
  std::uint32_t hd_swa = 64, hd_global = 128;  // head sizes
  std::uint32_t ffn = 512;
  std::vector<std::uint32_t> ffn_layers;  // non-empty: written as the per-layer int32 array
  // One letter per layer, 'S' sliding or 'G' global, written as the pattern key; empty:
  // no key (the file then relies on every sixth layer being global).
  std::string pattern = "SSSG";
  PatternType pattern_type = PatternType::boolean;
  std::uint32_t window = 512;
  std::uint32_t shared_kv = 0;  // trailing layers reading an earlier layer's cache
  std::uint32_t ple_dim = 0;    // per-layer input width (0: none)
  std::uint32_t context = 32768;
  float theta_global = 1e6f, theta_swa = 1e4f, eps = 1e-6f;
  float softcap = 30.0f;  // 0: key not written
  bool global_v = true;     // global layers carry attn_v (else keys double as values)
  bool rope_freqs = true;   // model-level frequency factors of the global layers
  bool out_scales = true;   // per-layer output scales
  std::uint32_t n_expert = 0, top_k = 0, expert_ffn = 0;
  bool moe_first_dense = false;  // layer 0 of an expert model has no router
  gguf::GgmlType wtype = gguf::GgmlType::Q8_0;  // projections, feed-forward and experts
  std::optional<gguf::GgmlType> embd_type;      // default: wtype
  std::uint32_t vocab = 0;  // 0: the generated tokens only; larger: padded with unused tokens
  bool media_markers = false;        // "<|image>", "<image|>", "<|audio>", "<audio|>" at ids 56 to 59
  std::vector<std::string> without;  // control tokens left out (their ids become unused slots)
  std::uint64_t seed = 4321;

  static Gemma4Recipe tiny();
  // Realistic shape: dim 2560, 30 layers (every sixth global), ffn 10240, vocabulary 262144.
  static Gemma4Recipe bench();
  // The kind letters in effect ('S' or 'G' per layer).
  std::string layerKinds() const;
};

GenModel generateGemma4(const Gemma4Recipe& recipe);

// Token ids of the generated vocabulary.
struct Gemma4Vocab {
  static constexpr std::uint32_t pad = 0, eos = 1, bos = 2, unk = 3;
  static constexpr std::uint32_t think = 98, chan_open = 100, chan_close = 101, turn_open = 105, turn_close = 106;
};

// A written Gemma4 file opened and loaded (the file stays open while the model lives;
// members are destroyed model first).
struct Gemma4Loaded {
  std::unique_ptr<gguf::ModelFile> file;
  std::unique_ptr<engine::gemma4_dense::Gemma4Model> model;
  ~Gemma4Loaded() { model.reset(); }
  Gemma4Loaded() = default;
  Gemma4Loaded(Gemma4Loaded&&) = default;
  Gemma4Loaded& operator=(Gemma4Loaded&&) = default;
};
Result<Gemma4Loaded> openGemma4(const std::string& path);

// A recipe written to `path` and opened; `lm.model` stays null when either step failed
// (tests assert on it).
struct Gemma4File {
  Gemma4Loaded lm;
  Gemma4File(const std::string& path, const Gemma4Recipe& r);
  engine::gemma4_dense::Gemma4Model& m() { return *lm.model; }
};

// Logits after each token of ids, run token by token through Fwd::step on a fresh
// cache (its element type as ORV_G4_KV says).
std::vector<std::vector<float>> runGemma4(const engine::gemma4_dense::Gemma4Model& m,
                                          const std::vector<std::uint32_t>& ids);

}  // namespace testsupport
