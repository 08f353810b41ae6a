/*
 * Builds a synthetic model in memory from a recipe, and can write, load and run it. The vocabulary
 * comes first, because its final token count sets the row count of the embedding tensors; metadata
 * follows, then the tensors layer by layer, all gathered in one builder whose generator is seeded
 * from the recipe. Gemma4File chains generation, writing and openGemma4. runGemma4 then steps a
 * loaded model through a token list on its own cache.
 */
#include "support/gemma4_gen.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "engine/gemma4/fwd.h"
#include "par.h"
#include "support/model_gen_parts.h"

namespace testsupport {

using gguf::GgmlType;

namespace {

const char* const kSpace = "\xE2\x96\x81";  // U+2581, the word-start mark

// Control tokens at fixed ids (the rest of ids below 109 are unused slots).
const std::pair<std::uint32_t, const char*> kControl[] = {
    {0, "<pad>"},           {1, "<eos>"},          {2, "<bos>"},           {3, "<unk>"},
    {4, "<mask>"},          {46, "<|tool>"},       {47, "<tool|>"},        {48, "<|tool_call>"},
    {49, "<tool_call|>"},   {50, "<|tool_response>"}, {51, "<tool_response|>"}, {52, "<|\"|>"},
    {53, "<|image|>"},      {54, "<|audio|>"},     {55, "<|video|>"},      {98, "<|think|>"},
    {100, "<|channel>"},    {101, "<channel|>"},   {105, "<|turn>"},       {106, "<turn|>"},
    {107, "\n"},            {108, "\n\n"},
};

const char* const kWords[] = {"the", "and", "to", "of", "a", "in", "is", "you", "that", "it", "for", "Hello",
                              "hello", "world", "model", "user", "system", "tool", "call", "answer", "weather",
                              "Paris", "thought"};

// Splits a word into its characters (UTF-8 sequences).
std::vector<std::string> chars(const std::string& w) {
  std::vector<std::string> out;
  // The lead byte alone decides how far to advance, so w must be valid UTF-8 and start on a
  // character. The word-start mark begins with 0xE2, below 0xF0, and is taken as one piece of 3
  // bytes.
  for (std::size_t i = 0; i < w.size();) {
    const unsigned char c = static_cast<unsigned char>(w[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    out.push_back(w.substr(i, n));
    i += n;
  }
  return out;
}

// The media begin and end markers, in otherwise unused slots.
const std::pair<std::uint32_t, const char*> kMediaMarks[] = {
    {56, "<|image>"}, {57, "<image|>"}, {58, "<|audio>"}, {59, "<audio|>"}};

// Lays out ids in a fixed order: control tokens with fillers between them, 256 byte tokens, single
// characters, word prefixes with their merges, then padding. With no control token left out, the
// byte tokens take ids 109 to 364 and the word-start mark gets 365. Tests may depend on the ids,
// so new pieces belong after the existing ones.
gen::Vocab buildVocab(const Gemma4Recipe& r) {
  // This is a lower bound only: a nonzero size below the generated count cuts nothing off.
  const std::uint32_t size = r.vocab;
  gen::Vocab v;
  // One counter numbers the fillers over the whole vocabulary, which keeps their names distinct:
  // ids 5 to 45 become <unused0> to <unused40>.
  std::size_t unused = 0;
  auto add = [&v](std::string s, std::int32_t type) {
    v.tokens.push_back(std::move(s));
    v.types.push_back(type);
  };
  std::vector<std::pair<std::uint32_t, const char*>> control(std::begin(kControl), std::end(kControl));
  if (r.media_markers) control.insert(control.end(), std::begin(kMediaMarks), std::end(kMediaMarks));
  // The loop below can only fill gaps upwards, so ids must ascend. The media marks are appended
  // last although their ids 56 to 59 belong between 55 and 98.
  std::sort(control.begin(), control.end());
  for (const auto& [id, text] : control) {
    while (v.tokens.size() < id) add("<unused" + std::to_string(unused++) + ">", 5);
    // Nothing is added here for a token left out; the filler loop of the next control token covers
    // its id. Without id 98, the step for id 100 fills both 98 and 99.
    if (std::find(r.without.begin(), r.without.end(), text) != r.without.end()) continue;
    // The numbers are GGUF token types: 2 unknown, 3 control, 4 user-defined; elsewhere here 1 is
    // normal, 5 unused and 6 byte. The two newline tokens are ordinary text that must stay whole,
    // hence 4.
    add(text, std::string_view(text) == "<unk>" ? 2 : (text[0] == '\n' ? 4 : 3));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) add(std::string("<0x") + kHex[b >> 4] + kHex[b & 15] + ">", 6);
  // Taken after the control and byte tokens are in, so that piece cannot add a second token with
  // the same text.
  std::set<std::string> have(v.tokens.begin(), v.tokens.end());
  auto piece = [&](const std::string& s) {
    if (have.insert(s).second) add(s, 1);
  };
  piece(kSpace);
  for (char c = 'a'; c <= 'z'; ++c) piece(std::string(1, c));
  for (char c = 'A'; c <= 'Z'; ++c) piece(std::string(1, c));
  for (char c : std::string("0123456789.,!?:;'-()\"{}[]<>|_/")) piece(std::string(1, c));
  for (const char* w : kWords) {
    const auto cs = chars(std::string(kSpace) + w);
    std::string cur = cs[0];
    // Each word grows by one character from the left, and each new prefix gets one merge and one
    // token. "the" adds the prefixes ending in t, th and the; "to" later finds the t prefix
    // present and adds just the merge for o. Merge order is rank order in BPE, so moving words in
    // kWords can change how text is split.
    for (std::size_t i = 1; i < cs.size(); ++i) {
      const std::string next = cur + cs[i];
      if (!have.contains(next)) {
        v.merges.push_back(cur + " " + cs[i]);
        piece(next);
      }
      cur = next;
    }
  }
  while (v.tokens.size() < size) add("<unused" + std::to_string(unused++) + ">", 5);
  return v;
}

}  // namespace

Gemma4Recipe Gemma4Recipe::tiny() { return Gemma4Recipe{}; }

Gemma4Recipe Gemma4Recipe::bench() {
  Gemma4Recipe r;
  r.layers = 30;
  // The default pattern has four letters, and push_back would append to them.
  r.pattern.clear();
  r.pattern_type = PatternType::boolean;
  // Layers 5, 11, 17, 23 and 29 become global.
  for (std::uint32_t i = 0; i < r.layers; ++i) r.pattern.push_back((i + 1) % 6 == 0 ? 'G' : 'S');
  r.dim = 2560;
  r.heads = 8;
  r.kv_swa = 4;
  r.kv_global = 2;
  r.hd_swa = 256;
  r.hd_global = 512;
  r.ffn = 10240;
  r.window = 1024;
  r.vocab = 262144;
  r.wtype = GgmlType::Q4_0;
  return r;
}

std::string Gemma4Recipe::layerKinds() const {
  std::string k;
  // Layers past the end of the pattern follow the every-sixth rule: "SSSG" with 6 layers gives
  // "SSSGSG". Letters beyond the layer count are ignored here, though the metadata key is written
  // from pattern as it stands.
  for (std::uint32_t i = 0; i < layers; ++i) {
    if (i < pattern.size()) k.push_back(pattern[i]);
    else k.push_back((i + 1) % 6 == 0 ? 'G' : 'S');
  }
  return k;
}

GenModel generateGemma4(const Gemma4Recipe& r) {
  gen::Builder b{r.wtype, gen::Rng{r.seed}, {}};
  GenModel& m = b.m;
  const std::string a = "gemma4";
  const std::string kinds = r.layerKinds();
  // Built before any tensor, since padding and left-out tokens change the count that token_embd
  // must match.
  const gen::Vocab voc = buildVocab(r);
  const std::uint64_t n_vocab = voc.tokens.size();

  m.set("general.architecture", GgufValue::str(a));
  m.set("general.alignment", GgufValue::u32(32));
  m.set("general.name", GgufValue::str("synthetic-gemma4-seed" + std::to_string(r.seed)));
  m.set("general.type", GgufValue::str("model"));
  m.set(a + ".context_length", GgufValue::u32(r.context));
  m.set(a + ".embedding_length", GgufValue::u32(r.dim));
  m.set(a + ".block_count", GgufValue::u32(r.layers));
  if (r.ffn_layers.empty()) {
    m.set(a + ".feed_forward_length", GgufValue::u32(r.ffn));
  } else {
    std::vector<GgufValue> f;
    for (std::uint32_t w : r.ffn_layers) f.push_back(GgufValue::i32(static_cast<std::int32_t>(w)));
    m.set(a + ".feed_forward_length", GgufValue::array(GgufType::I32, f));
  }
  m.set(a + ".attention.head_count", GgufValue::u32(r.heads));
  // Only the sliding layers' key/value head count is written. The global count shows just in the
  // size of attn_k: with the defaults, 128 output rows are 1 head of 128 in a global layer and 2
  // heads of 64 in a sliding one.
  m.set(a + ".attention.head_count_kv", GgufValue::u32(r.kv_swa));
  m.set(a + ".attention.key_length", GgufValue::u32(r.hd_global));
  m.set(a + ".attention.value_length", GgufValue::u32(r.hd_global));
  m.set(a + ".attention.key_length_swa", GgufValue::u32(r.hd_swa));
  m.set(a + ".attention.value_length_swa", GgufValue::u32(r.hd_swa));
  m.set(a + ".attention.sliding_window", GgufValue::u32(r.window));
  if (!r.pattern.empty()) {
    std::vector<GgufValue> p;
    for (char c : r.pattern) {
      const bool s = c == 'S';
      switch (r.pattern_type) {
        case Gemma4Recipe::PatternType::boolean: p.push_back(GgufValue::boolean(s)); break;
        case Gemma4Recipe::PatternType::int32: p.push_back(GgufValue::i32(s ? 1 : 0)); break;
        case Gemma4Recipe::PatternType::uint32: p.push_back(GgufValue::u32(s ? 1 : 0)); break;
      }
    }
    // The declared element type has to agree with the values pushed above, so a new PatternType
    // needs a case in both places.
    const GgufType et = r.pattern_type == Gemma4Recipe::PatternType::boolean ? GgufType::Bool
                        : r.pattern_type == Gemma4Recipe::PatternType::int32 ? GgufType::I32
                                                                             : GgufType::U32;
    m.set(a + ".attention.sliding_window_pattern", GgufValue::array(et, p));
  }
  if (r.shared_kv != 0) m.set(a + ".attention.shared_kv_layers", GgufValue::u32(r.shared_kv));
  if (r.ple_dim != 0) m.set(a + ".embedding_length_per_layer_input", GgufValue::u32(r.ple_dim));
  m.set(a + ".rope.freq_base", GgufValue::f32(r.theta_global));
  m.set(a + ".rope.freq_base_swa", GgufValue::f32(r.theta_swa));
  m.set(a + ".rope.dimension_count", GgufValue::u32(r.hd_global));
  m.set(a + ".rope.dimension_count_swa", GgufValue::u32(r.hd_swa));
  m.set(a + ".attention.layer_norm_rms_epsilon", GgufValue::f32(r.eps));
  if (r.softcap != 0.0f) m.set(a + ".final_logit_softcapping", GgufValue::f32(r.softcap));
  if (r.n_expert != 0) {
    m.set(a + ".expert_count", GgufValue::u32(r.n_expert));
    m.set(a + ".expert_used_count", GgufValue::u32(r.top_k));
    m.set(a + ".expert_feed_forward_length", GgufValue::u32(r.expert_ffn));
  }
  m.set("tokenizer.ggml.model", GgufValue::str("gemma4"));
  gen::setVocab(m, voc);
  m.set("tokenizer.ggml.bos_token_id", GgufValue::u32(Gemma4Vocab::bos));
  m.set("tokenizer.ggml.eos_token_id", GgufValue::u32(Gemma4Vocab::eos));
  m.set("tokenizer.ggml.unknown_token_id", GgufValue::u32(Gemma4Vocab::unk));
  m.set("tokenizer.ggml.padding_token_id", GgufValue::u32(Gemma4Vocab::pad));
  m.set("tokenizer.ggml.add_bos_token", GgufValue::boolean(true));
  m.set("tokenizer.ggml.add_eos_token", GgufValue::boolean(false));
  m.set("tokenizer.chat_template",
        GgufValue::str("{{ bos_token }}{% for message in messages %}{{ '<|turn>' + message['role'] + '\n' + "
                       "message['content'] + '<turn|>\n' }}{% endfor %}{% if add_generation_prompt %}"
                       "{{ '<|turn>model\n' }}{% endif %}"));

  const GgmlType et = r.embd_type.value_or(r.wtype);
  const std::uint64_t D = r.dim, P = r.ple_dim, L = r.layers;
  // GGUF lists the row length first, so this is n_vocab rows of D values.
  b.tensor("token_embd.weight", et, {D, n_vocab}, 1.0f);
  if (P != 0) {
    // One row per token holds the P values of each layer side by side, layer 0 first.
    b.tensor("per_layer_token_embd.weight", et, {P * L, n_vocab}, 1.0f);
    b.mat("per_layer_model_proj.weight", D, P * L);
    b.norm("per_layer_proj_norm.weight", P);
  }
  // One factor for each rotated pair of a global head, hence half the head size.
  if (r.rope_freqs) b.tensor("rope_freqs.weight", GgmlType::F32, {r.hd_global / 2}, 1.0f, 2.0f);
  b.norm("output_norm.weight", D);

  // Layers from kv_from on get no key or value tensors. The min stops the subtraction from
  // wrapping when shared_kv exceeds layers; 4 layers with shared_kv 1 give 3, so layers 0 to 2 own
  // theirs.
  const std::uint32_t kv_from = r.layers - std::min(r.shared_kv, r.layers);
  for (std::uint32_t i = 0; i < r.layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    const bool global = kinds[i] == 'G';
    const std::uint64_t hd = global ? r.hd_global : r.hd_swa, kvh = global ? r.kv_global : r.kv_swa;
    // The query width follows the layer's kind: with the defaults 4 * 128 = 512 in global layers
    // and 4 * 64 = 256 in sliding ones. A non-empty ffn_layers needs an entry for each layer, as
    // it is indexed directly.
    const std::uint64_t qd = std::uint64_t{r.heads} * hd, F = r.ffn_layers.empty() ? r.ffn : r.ffn_layers[i];
    b.norm(p + "attn_norm.weight", D);
    b.mat(p + "attn_q.weight", D, qd);
    if (i < kv_from) {
      b.mat(p + "attn_k.weight", D, kvh * hd);
      // Leaving out attn_v applies to global layers alone; sliding layers with their own keys
      // carry it whatever global_v says.
      if (!global || r.global_v) b.mat(p + "attn_v.weight", D, kvh * hd);
      b.tensor(p + "attn_k_norm.weight", GgmlType::F32, {hd}, 0.05f, 0.5f);
    }
    b.mat(p + "attn_output.weight", qd, D);
    // Small query norms keep the unscaled attention scores moderate.
    b.tensor(p + "attn_q_norm.weight", GgmlType::F32, {hd}, 0.05f, 0.5f);
    b.norm(p + "post_attention_norm.weight", D);
    b.norm(p + "ffn_norm.weight", D);
    b.mat(p + "ffn_gate.weight", D, F);
    b.mat(p + "ffn_up.weight", D, F);
    b.mat(p + "ffn_down.weight", F, D);
    b.norm(p + "post_ffw_norm.weight", D);
    if (r.out_scales) b.tensor(p + "layer_output_scale.weight", GgmlType::F32, {1}, 0.25f, 0.75f);
    if (P != 0) {
      b.mat(p + "inp_gate.weight", D, P);
      b.mat(p + "proj.weight", P, D);
      b.norm(p + "post_norm.weight", D);
    }
    // The expert tensors come on top of the dense feed-forward written above, because an expert
    // layer adds both results.
    if (r.n_expert != 0 && !(i == 0 && r.moe_first_dense)) {
      const std::uint64_t E = r.expert_ffn, N = r.n_expert;
      b.tensor(p + "ffn_gate_inp.weight", GgmlType::F32, {D, N}, 1.0f / std::sqrt(static_cast<float>(D)));
      b.norm(p + "ffn_gate_inp.scale", D);
      // Gate and up matrices share one tensor: for each expert the first E rows are the gate and
      // the next E the up projection. Gemma4Ref reads them at those offsets.
      b.tensor(p + "ffn_gate_up_exps.weight", r.wtype, {D, 2 * E, N}, 1.0f / std::sqrt(static_cast<float>(D)));
      b.tensor(p + "ffn_down_exps.weight", r.wtype, {E, D, N}, 1.0f / std::sqrt(static_cast<float>(E)));
      b.norm(p + "ffn_down_exps.scale", N);
      b.norm(p + "pre_ffw_norm_2.weight", D);
      b.norm(p + "post_ffw_norm_1.weight", D);
      b.norm(p + "post_ffw_norm_2.weight", D);
    }
  }
  // m is a reference into b, so a plain return of it would copy the whole model.
  return std::move(b.m);
}

Result<Gemma4Loaded> openGemma4(const std::string& path) {
  return gen::openWith<Gemma4Loaded>(path,
                                [](const gguf::ModelFile& f) { return engine::gemma4_dense::Gemma4Model::load(f); });
}

Gemma4File::Gemma4File(const std::string& path, const Gemma4Recipe& r) {
  // A constructor cannot return an error, so a failure leaves lm empty; m() dereferences lm.model
  // and may be called only after checking it.
  if (!generateGemma4(r).write(path)) return;
  if (auto l = openGemma4(path)) lm = std::move(*l);
}

std::vector<std::vector<float>> runGemma4(const engine::gemma4_dense::Gemma4Model& m,
                                          const std::vector<std::uint32_t>& ids) {
  auto guard = par::ActiveGuard::enter();
  auto fwd = engine::gemma4_dense::Fwd::init(m);
  // One cache position for each token of ids, since the loop steps once per id.
  auto cache = engine::gemma4_dense::KvCache::init(m, ids.size());
  if (!fwd || !cache) std::abort();
  std::vector<std::vector<float>> out;
  for (std::uint32_t id : ids) {
    // The row is created at full vocabulary size first, because step writes the logits into it in
    // place.
    out.emplace_back(m.vocab);
    fwd->step(*cache, id, out.back());
  }
  return out;
}

}  // namespace testsupport
