/*
 * Builds a random-weight talker model in memory from a recipe and can write it to a file. The
 * generator first states the keys and vocabulary, then appends tensors whose values come from one
 * shared random stream, so the order of the calls decides which numbers each tensor gets. The
 * speaker encoder's tensors come last and draw from a stream of their own, which leaves the other
 * weights the same with or without them. Sizes come from the recipe throughout, except for the
 * fixed head width and code table sizes.
 */
#include "support/tts_talker_gen.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "media/tts/speaker_tensors.h"
#include "support/model_gen_parts.h"
#include "support/ref_quant.h"
#include "tokenizer/byte_level.h"

namespace testsupport {

namespace {

// Width of one attention head, independent of the model width: the tiny recipe's two query heads
// take 256 values although its layers are 32 wide.
constexpr std::size_t kTalkerGenHead = 128;

// Collects the model while it is generated. r is a reference, so the recipe must outlive this
// object, and each mat or vec call advances rng.
struct TalkerGen {
  const TalkerRecipe& r;
  gen::Rng rng;
  GenModel m;

  // rows x cols, uniform in +-gain / sqrt(cols), each value cut to its bf16 upper half.
  void mat(const std::string& name, std::size_t cols, std::size_t rows, gguf::GgmlType ty, float gain = 1.0f) {
    std::vector<float> v(cols * rows);
    // cols is the number of inputs to one output, so dividing by its root keeps a product's size
    // roughly independent of the width: 64 columns at gain 1 give values within 0.125 of zero.
    const float scale = gain / std::sqrt(static_cast<float>(cols));
    for (float& x : v) {
      float y = scale * rng.uni();
      std::uint32_t bits;
      std::memcpy(&bits, &y, sizeof bits);
      // Clearing the low half rounds toward zero, so the value stays within its range: 0.1f
      // (0x3DCCCCCD) becomes 0x3DCC0000, which is 0.099609375.
      bits &= 0xFFFF0000u;
      std::memcpy(&y, &bits, sizeof bits);
      x = y;
    }
    // The shape lists the row length first, while the values lie row after row; quantizeRows gets
    // that same row length.
    m.tensors.push_back({name, ty, {cols, rows}, quantizeRows(ty, v, cols)});
  }
  // n f32 values bias + gain * [-1, 1).
  void vec(const std::string& name, std::size_t n, float gain, float bias) {
    std::vector<float> v(n);
    for (float& x : v) x = bias + gain * rng.uni();
    m.tensors.push_back({name, gguf::GgmlType::F32, {n}, quantizeRows(gguf::GgmlType::F32, v, n)});
  }
  // Appends one set of tensors per layer. With 2 query heads, 1 key/value head and width 32,
  // attn_q maps 32 to 256, attn_k and attn_v map 32 to 128, and attn_output maps 256 back to 32.
  void layers(const char* prefix, const media::tts::LmDims& d) {
    const std::size_t qw = d.heads * kTalkerGenHead, kvw = d.kv_heads * kTalkerGenHead;
    for (std::size_t l = 0; l < d.layers; ++l) {
      const std::string p = prefix + std::to_string(l) + ".";
      // Norm scales are drawn from 0.9 to 1.1, close to the neutral value 1.
      vec(p + "attn_norm.weight", d.dim, 0.1f, 1.0f);
      vec(p + "ffn_norm.weight", d.dim, 0.1f, 1.0f);
      vec(p + "attn_q_norm.weight", kTalkerGenHead, 0.1f, 1.0f);
      vec(p + "attn_k_norm.weight", kTalkerGenHead, 0.1f, 1.0f);
      mat(p + "attn_q.weight", d.dim, qw, r.mat_type);
      mat(p + "attn_k.weight", d.dim, kvw, r.mat_type);
      mat(p + "attn_v.weight", d.dim, kvw, r.mat_type);
      mat(p + "attn_output.weight", qw, d.dim, r.mat_type);
      mat(p + "ffn_gate.weight", d.dim, d.ffn, r.mat_type);
      mat(p + "ffn_up.weight", d.dim, d.ffn, r.mat_type);
      mat(p + "ffn_down.weight", d.ffn, d.dim, r.mat_type);
    }
  }
  void sizeKeys(const char* which, const media::tts::LmDims& d) {
    const std::string p = std::string("orvandel.tts.") + which + ".";
    m.set(p + "layers", GgufValue::u32(static_cast<std::uint32_t>(d.layers)));
    m.set(p + "dim", GgufValue::u32(static_cast<std::uint32_t>(d.dim)));
    m.set(p + "ffn", GgufValue::u32(static_cast<std::uint32_t>(d.ffn)));
    m.set(p + "heads", GgufValue::u32(static_cast<std::uint32_t>(d.heads)));
    m.set(p + "kv_heads", GgufValue::u32(static_cast<std::uint32_t>(d.kv_heads)));
  }
};

}  // namespace

// The braces hold layers, width, feed-forward width, query heads and key/value heads. These sizes
// differ from the defaults, so size_keys must be on for the file to state them.
TalkerRecipe TalkerRecipe::tiny() {
  TalkerRecipe r;
  r.talker = {2, 32, 64, 2, 1};
  r.code_pred = {2, 32, 64, 2, 1};
  r.spk_channels = 32;
  r.spk_se = 8;
  r.spk_attn = 8;
  r.size_keys = true;
  return r;
}

TalkerRecipe TalkerRecipe::bench() { return TalkerRecipe{}; }

GenModel generateTalker(const TalkerRecipe& r) {
  TalkerGen g{r, gen::Rng{r.seed}, {}};
  const std::size_t td = r.talker.dim, cd = r.code_pred.dim;
  g.m.set("general.architecture", GgufValue::str("tts_talker"));
  if (r.size_keys) {
    g.sizeKeys("talker", r.talker);
    g.sizeKeys("code_pred", r.code_pred);
  }
  std::vector<std::string> tokens;
  // A token's id is its position in the list, so the 256 single bytes must come first and in order
  // for id and byte value to agree. Extra tokens get the same byte-level spelling.
  for (int b = 0; b < 256; ++b) tokens.push_back(tokenizer::byte_level::encode_alloc(std::string(1, static_cast<char>(b))));
  for (const std::string& x : r.extra_tokens) tokens.push_back(tokenizer::byte_level::encode_alloc(x));
  g.m.set("tokenizer.ggml.model", GgufValue::str("gpt2"));
  g.m.set("tokenizer.ggml.pre", GgufValue::str("qwen2"));
  g.m.set("tokenizer.ggml.tokens", gen::strArray(tokens));
  g.m.set("tokenizer.ggml.merges", gen::strArray({}));
  g.layers("talker.blk.", r.talker);
  g.layers("code_pred.blk.", r.code_pred);
  // The predictor's embedding tables are as wide as the talker, while its output heads have its
  // own width; mtp_proj below maps the first width to the second.
  for (int d = 0; d < 15; ++d) {
    g.mat("code_pred.codec_embd." + std::to_string(d) + ".weight", td, 2048, r.mat_type);
    g.mat("code_pred.lm_head." + std::to_string(d) + ".weight", cd, 2048, r.mat_type);
  }
  {
    // Built a slice of rows at a time: the production table has 151674 rows.
    GenTensor t{"talker.text_embd.weight", r.embd_type, {td, r.text_rows}, {}};
    std::vector<float> v;
    for (std::size_t done = 0; done < r.text_rows;) {
      // Slices hold whole rows, so the appended bytes follow on without a gap. For 151674 rows
      // that makes 37 slices of 4096 and a last one of 122.
      const std::size_t n = std::min<std::size_t>(4096, r.text_rows - done);
      v.resize(n * td);
      for (float& x : v) x = g.rng.uni();
      quantizeRowsAppend(r.embd_type, v, td, t.bytes);
      done += n;
    }
    g.m.tensors.push_back(std::move(t));
  }
  g.vec("talker.output_norm.weight", td, 0.1f, 1.0f);
  g.vec("code_pred.output_norm.weight", cd, 0.1f, 1.0f);
  g.mat("talker.codec_embd.weight", td, 3072, r.mat_type, 4.0f);
  g.mat("talker.codec_head.weight", td, 3072, r.mat_type);
  g.mat("code_pred.mtp_proj.weight", td, cd, r.mat_type);
  g.vec("code_pred.mtp_proj.bias", cd, 0.1f, 0.0f);
  g.mat("talker.text_proj.fc1.weight", td, td, r.mat_type);
  g.vec("talker.text_proj.fc1.bias", td, 0.1f, 0.0f);
  g.mat("talker.text_proj.fc2.weight", td, td, r.mat_type);
  g.vec("talker.text_proj.fc2.bias", td, 0.1f, 0.0f);
  if (r.speaker) addSpeakerTensors(r, g.m);
  // A member of a local object is not moved implicitly on return; without std::move all tensor
  // bytes would be copied.
  return std::move(g.m);
}

void addSpeakerTensors(const TalkerRecipe& r, GenModel& m) {
  // Only the sizes set here follow the recipe; the other fields keep the defaults of Dims.
  media::tts::Dims d;
  d.spk_channels = r.spk_channels;
  d.spk_se = r.spk_se;
  d.spk_attn = r.spk_attn;
  d.talker.dim = r.talker.dim;
  if (r.size_keys) {
    m.set("orvandel.tts.spk_channels", GgufValue::u32(static_cast<std::uint32_t>(r.spk_channels)));
    m.set("orvandel.tts.spk_se", GgufValue::u32(static_cast<std::uint32_t>(r.spk_se)));
    m.set("orvandel.tts.spk_attn", GgufValue::u32(static_cast<std::uint32_t>(r.spk_attn)));
  }
  // The separate seed makes these weights the same whether generateTalker calls this or a caller
  // adds them to another model.
  gen::Rng rng{r.seed + 1};
  // Weights uniform in +-1 / sqrt(fan-in) (a row of the table is one output's inputs),
  // biases in +-0.1: the activations stay of order 1 through every layer.
  media::tts::speakerTensors(d, [&](std::string_view name, std::size_t n, std::size_t row) {
    const bool bias = name.ends_with(".bias");
    std::vector<float> v(n);
    // row is the input count of one output, and n / row the number of outputs. A row of 64 weights
    // gets a scale of 0.125.
    const float scale = bias ? 0.1f : 1.0f / std::sqrt(static_cast<float>(row));
    for (float& x : v) x = scale * rng.uni();
    m.tensors.push_back({std::string(name), gguf::GgmlType::F32, {row, n / row},
                         quantizeRows(gguf::GgmlType::F32, v, row)});
    return true;
  });
}

Status writeTalkerFile(const TalkerRecipe& recipe, const std::string& path) {
  return generateTalker(recipe).write(path);
}

}  // namespace testsupport
