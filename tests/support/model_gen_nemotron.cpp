// Synthetic Nemotron-H model files (see model_gen.h).
#include <algorithm>
#include <cmath>

#include "support/model_gen.h"
#include "support/model_gen_parts.h"

namespace testsupport {

using gguf::GgmlType;

namespace {

// The chat specials at the lowest ids, as the family's tokenizers have them.
const gen::Special kNemotronSpecials[] = {
    {"<unk>", 3},          {"<s>", 3},         {"</s>", 3},           {"<SPECIAL_3>", 3},   {"<SPECIAL_4>", 3},
    {"<SPECIAL_5>", 3},    {"<SPECIAL_6>", 3}, {"<SPECIAL_7>", 3},    {"<SPECIAL_8>", 3},   {"<SPECIAL_9>", 3},
    {"<|im_start|>", 3},   {"<|im_end|>", 3},  {"<think>", 3},        {"</think>", 3},      {"<tool_call>", 3},
    {"</tool_call>", 3},   {"<tool_response>", 3}, {"</tool_response>", 3},
};

// The vision-language models' specials: the turn markers at 10 and 11, thinking at 12 and
// 13, and the text chat's markers after the others.
const gen::Special kNemotronVlSpecials[] = {
    {"<unk>", 3},          {"<s>", 3},         {"</s>", 3},           {"<SPECIAL_3>", 3},   {"<SPECIAL_4>", 3},
    {"<SPECIAL_5>", 3},    {"<SPECIAL_6>", 3}, {"<SPECIAL_7>", 3},    {"<SPECIAL_8>", 3},   {"<SPECIAL_9>", 3},
    {"<SPECIAL_10>", 3},   {"<SPECIAL_11>", 3}, {"<think>", 3},       {"</think>", 3},      {"<tool_call>", 3},
    {"</tool_call>", 3},   {"<tool_response>", 3}, {"</tool_response>", 3}, {"<|im_start|>", 3}, {"<|im_end|>", 3},
};
// With an image token the vocabulary is raised to at least this many entries and "<image>" is
// appended after it, so a recipe whose vocab is 131072 or less puts the token at exactly this id,
// while a larger vocab moves it up.
constexpr std::uint32_t kNemotronVlImageId = 131072;

// The element type is given separately from the values, so an empty list still becomes an array
// typed I32.
GgufValue i32Array(const std::vector<std::int32_t>& xs) {
  std::vector<GgufValue> v;
  for (auto x : xs) v.push_back(GgufValue::i32(x));
  return GgufValue::array(GgufType::I32, v);
}

}  // namespace

// Every arch string is accepted and becomes the metadata prefix. Only "nemotron_h_moe" switches on
// experts here, and any other string keeps the recipe's member defaults.
NemotronRecipe NemotronRecipe::tiny(std::string_view arch) {
  NemotronRecipe r;
  r.arch = std::string(arch);
  if (arch == "nemotron_h_moe") {
    // One letter per layer: M is Mamba, A attention, F feed-forward. This pattern makes six
    // layers, whose metadata arrays become {0, kv, 0, 0, 0, 0} for the KV heads and {0, 0, 0, 256,
    // 0, 256} for the feed-forward lengths.
    r.pattern = "MAMFMF";
    r.n_exp = 8;
    r.top_k = 2;
    r.ffn = 256;
    r.shexp = 256;
    r.expert_scale = 2.5f;
  }
  return r;
}

NemotronRecipe NemotronRecipe::bench(std::string_view arch) {
  NemotronRecipe r;
  r.arch = std::string(arch);
  // 24 layers: Mamba-2 and feed-forward in turn, attention in two places.
  r.pattern = "MFMFMFMAFMFMFMFMFMAFMFMF";
  r.dim = 2048;
  // The inner width must divide by both the heads and the groups: 4096 / 64 gives 64 values per
  // head, 4096 / 8 gives 512 per norm group, and 64 / 8 puts 8 heads in a group.
  r.d_inner = 4096;
  r.ssm_heads = 64;
  r.n_group = 8;
  r.d_state = 128;
  r.heads = 16;
  r.kv = 2;
  r.hd = 128;
  r.ffn = 8192;
  r.vocab = 131072;
  r.wtype = GgmlType::Q4_K;
  // Applies to output.weight alone. The embedding takes embd_type, or wtype when that is unset.
  r.out_type = GgmlType::Q6_K;
  if (arch == "nemotron_h_moe") {
    r.n_exp = 32;
    r.top_k = 4;
    // With experts, ffn is the width of a single expert, so it replaces the dense 8192 set above.
    r.ffn = 1024;
    r.shexp = 2048;
    r.expert_scale = 2.5f;
  }
  return r;
}

// Metadata goes in first, then the tensors layer by layer. One builder with one random stream
// seeded from the recipe makes them all, so adding or moving a tensor call can change the values
// of those after it for the same seed.
GenModel generateNemotron(const NemotronRecipe& s) {
  gen::Builder b{s.wtype, gen::Rng{s.seed}, {}};
  GenModel& m = b.m;
  const std::string a = s.arch;
  gen::Vocab voc = s.image_token
                       ? gen::buildVocab(std::max(s.vocab, kNemotronVlImageId), kNemotronVlSpecials, true)
                       : gen::buildVocab(s.vocab, kNemotronSpecials, /*specials_first=*/true);
  // Has to come before n_vocab is read, so that the embedding, the output matrix and vocab_size
  // all count the extra token.
  if (s.image_token) {
    voc.tokens.push_back("<image>");
    voc.types.push_back(3);
  }
  const std::uint64_t n_vocab = voc.tokens.size();
  const std::size_t L = s.pattern.size();
  const bool moe = s.n_exp != 0;

  // A zero says that the layer is not of that kind, and a Mamba layer has zero in both arrays.
  // Keep patterns to M, A and F: the tensor switch below takes any other letter as feed-forward,
  // while its length here would stay 0.
  std::vector<std::int32_t> kv(L, 0), ffn(L, 0);
  for (std::size_t l = 0; l < L; ++l) {
    if (s.pattern[l] == 'A') kv[l] = static_cast<std::int32_t>(s.kv);
    if (s.pattern[l] == 'F') ffn[l] = static_cast<std::int32_t>(s.ffn);
  }

  m.set("general.architecture", GgufValue::str(a));
  m.set("general.type", GgufValue::str("model"));
  m.set("general.name", GgufValue::str(s.name.empty() ? "synthetic-" + a + "-seed" + std::to_string(s.seed) : s.name));
  m.set("general.alignment", GgufValue::u32(32));
  m.set(a + ".block_count", GgufValue::u32(static_cast<std::uint32_t>(L)));
  m.set(a + ".context_length", GgufValue::u32(s.context));
  m.set(a + ".embedding_length", GgufValue::u32(s.dim));
  m.set(a + ".feed_forward_length", i32Array(ffn));
  m.set(a + ".attention.head_count", GgufValue::u32(s.heads));
  m.set(a + ".attention.head_count_kv", i32Array(kv));
  m.set(a + ".attention.key_length", GgufValue::u32(s.hd));
  m.set(a + ".attention.value_length", GgufValue::u32(s.hd));
  m.set(a + ".attention.layer_norm_rms_epsilon", GgufValue::f32(1e-5f));
  m.set(a + ".vocab_size", GgufValue::u32(static_cast<std::uint32_t>(n_vocab)));
  m.set(a + ".ssm.conv_kernel", GgufValue::u32(4));
  m.set(a + ".ssm.state_size", GgufValue::u32(s.d_state));
  m.set(a + ".ssm.group_count", GgufValue::u32(s.n_group));
  // This key carries the number of state-space heads, which is also the length of ssm_dt.bias,
  // ssm_a and ssm_d.
  m.set(a + ".ssm.time_step_rank", GgufValue::u32(s.ssm_heads));
  m.set(a + ".ssm.inner_size", GgufValue::u32(s.d_inner));
  if (moe) {
    m.set(a + ".expert_count", GgufValue::u32(s.n_exp));
    m.set(a + ".expert_used_count", GgufValue::u32(s.top_k));
    m.set(a + ".expert_feed_forward_length", GgufValue::u32(s.ffn));
    if (s.shexp != 0) m.set(a + ".expert_shared_feed_forward_length", GgufValue::u32(s.shexp));
    m.set(a + ".expert_weights_scale", GgufValue::f32(s.expert_scale));
    m.set(a + ".expert_weights_norm", GgufValue::boolean(s.expert_norm));
  }
  m.set("tokenizer.ggml.model", GgufValue::str("gpt2"));
  m.set("tokenizer.ggml.pre", GgufValue::str("tekken"));
  gen::setVocab(m, voc);
  m.set("tokenizer.ggml.bos_token_id", GgufValue::u32(voc.id("<s>")));
  m.set("tokenizer.ggml.eos_token_id", GgufValue::u32(voc.id("</s>")));
  m.set("tokenizer.ggml.unknown_token_id", GgufValue::u32(voc.id("<unk>")));
  m.set("tokenizer.ggml.padding_token_id", GgufValue::u32(voc.id("<unk>")));
  m.set("tokenizer.ggml.add_bos_token", GgufValue::boolean(false));
  m.set("tokenizer.ggml.add_eos_token", GgufValue::boolean(false));
  m.set("tokenizer.chat_template",
        GgufValue::str("{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + "
                       "message['content'] + '<|im_end|>' + '\n'}}{% endfor %}{% if add_generation_prompt %}"
                       "{{ '<|im_start|>assistant\n<think>\n' }}{% endif %}"));

  const GgmlType et = s.embd_type.value_or(s.wtype), ot = s.out_type.value_or(s.wtype);
  // Output rows are scaled by 1 / sqrt(dim), about 0.022 for 2048, so that a dot product with a
  // normalised hidden row does not grow with the width.
  const float rd = 1.0f / std::sqrt(static_cast<float>(s.dim));
  b.tensor("token_embd.weight", et, {s.dim, n_vocab}, 1.0f);
  b.norm("output_norm.weight", s.dim);
  b.tensor("output.weight", ot, {s.dim, n_vocab}, rd);

  // The convolved part holds the inner values plus B and C, each n_group * d_state wide. The input
  // projection adds a gate of d_inner and one time step per head. The bench recipe gives 4096 +
  // 2048 = 6144 and 8192 + 2048 + 64 = 10304.
  const std::uint64_t conv_dim = s.d_inner + 2ull * s.n_group * s.d_state;
  const std::uint64_t d_in_proj = 2ull * s.d_inner + 2ull * s.n_group * s.d_state + s.ssm_heads;
  const std::uint64_t q_w = std::uint64_t{s.heads} * s.hd, kv_w = std::uint64_t{s.kv} * s.hd;
  for (std::size_t l = 0; l < L; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    b.norm(p + "attn_norm.weight", s.dim);
    switch (s.pattern[l]) {
      case 'M':
        b.mat(p + "ssm_in.weight", s.dim, d_in_proj);
        // Four taps per channel, which must agree with the conv_kernel value written above.
        b.tensor(p + "ssm_conv1d.weight", GgmlType::F32, {4, conv_dim}, 0.5f);
        b.tensor(p + "ssm_conv1d.bias", GgmlType::F32, {conv_dim}, 0.1f);
        // Time steps of softplus(-3 .. -2) ~ 0.05 .. 0.13 and A in -9 .. -1.
        b.tensor(p + "ssm_dt.bias", GgmlType::F32, {s.ssm_heads}, 0.5f, -2.5f);
        // A has to be negative: the state is multiplied by exp(dt * A) at each token, about 0.61
        // for dt 0.1 and A -5, and a positive A would make it grow from token to token.
        b.tensor(p + "ssm_a", GgmlType::F32, {1, s.ssm_heads}, 4.0f, -5.0f);
        b.tensor(p + "ssm_d", GgmlType::F32, {1, s.ssm_heads}, 0.5f, 1.0f);
        b.tensor(p + "ssm_norm.weight", GgmlType::F32, {s.d_inner / s.n_group, s.n_group}, 0.1f, 1.0f);
        b.mat(p + "ssm_out.weight", s.d_inner, s.dim);
        break;
      case 'A':
        b.mat(p + "attn_q.weight", s.dim, q_w);
        b.mat(p + "attn_k.weight", s.dim, kv_w);
        b.mat(p + "attn_v.weight", s.dim, kv_w);
        b.mat(p + "attn_output.weight", q_w, s.dim);
        break;
      default:
        if (moe) {
          b.tensor(p + "ffn_gate_inp.weight", s.router_f32 ? GgmlType::F32 : s.wtype, {s.dim, s.n_exp}, 2.0f * rd);
          // Kept small because it is added to the sigmoid of the router logits when experts are
          // ranked, where a large bias would pick the same ones whatever the input.
          b.tensor(p + "exp_probs_b.bias", GgmlType::F32, {s.n_exp}, 0.05f);
          // The expert stacks have three dimensions and cannot go through mat, so its 1 /
          // sqrt(cols) scale is worked out by hand: rows are dim wide going up and ffn wide coming
          // down.
          const float gd = rd, gf = 1.0f / std::sqrt(static_cast<float>(s.ffn));
          b.tensor(p + "ffn_up_exps.weight", s.wtype, {s.dim, s.ffn, s.n_exp}, gd);
          b.tensor(p + "ffn_down_exps.weight", s.wtype, {s.ffn, s.dim, s.n_exp}, gf);
          if (s.shexp != 0) {
            b.mat(p + "ffn_up_shexp.weight", s.dim, s.shexp);
            b.mat(p + "ffn_down_shexp.weight", s.shexp, s.dim);
          }
        } else {
          b.mat(p + "ffn_up.weight", s.dim, s.ffn);
          b.mat(p + "ffn_down.weight", s.ffn, s.dim);
        }
        break;
    }
  }
  // The tensors are moved out of the local builder. Returning the member or the reference m
  // without the move would copy the whole model.
  return std::move(b.m);
}

// The file goes into the record before the model is built from it, so the two are handed back
// together. buildCache has to succeed as well, and the first step that fails returns its error.
Result<NemotronLoaded> openNemotron(const std::string& path) {
  NemotronLoaded lm;
  auto f = gguf::ModelFile::open(path);
  if (!f) return fail(f.error());
  lm.file = std::move(*f);
  auto m = engine::nemotron::Model::fromFile(*lm.file);
  if (!m) return fail(m.error());
  if (auto st = (*m)->buildCache(); !st) return fail(st.error());
  lm.model = std::move(*m);
  return lm;
}

}  // namespace testsupport
