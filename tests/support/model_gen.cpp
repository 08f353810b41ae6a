/*
 * Turns a recipe into an in-memory GGUF model and can write it out and load it again.
 * generateModel settles the layer pattern and the vocabulary first, since the embedding size
 * follows from the token count, then sets the metadata and lets a Builder append the tensors. All
 * weights come from one random stream in call order, so adding, removing or moving a tensor call
 * changes the weights drawn after it. The resulting GenModel is plain data that can be edited
 * before write.
 */
#include "support/model_gen.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "support/model_gen_parts.h"
#include "support/ref_quant.h"

namespace testsupport {

using gguf::GgmlType;

namespace gen {

namespace {

// GPT-2 byte-to-character table, in its ordering: printable bytes first.
std::vector<std::pair<int, std::string>> byteChars() {
  std::vector<int> bs;
  for (int b = 33; b <= 126; ++b) bs.push_back(b);
  for (int b = 161; b <= 172; ++b) bs.push_back(b);
  for (int b = 174; b <= 255; ++b) bs.push_back(b);
  std::vector<int> cs = bs;
  int n = 0;
  for (int b = 0; b < 256; ++b) {
    bool have = false;
    for (int x : bs) have = have || x == b;
    if (!have) {
      bs.push_back(b);
      // The 68 bytes without a printable form take code points 256 to 323 in byte order: newline
      // (10) becomes 266, "Ċ", and space (32) becomes 288, "Ġ".
      cs.push_back(256 + n++);
    }
  }
  std::vector<std::pair<int, std::string>> out;
  for (std::size_t i = 0; i < bs.size(); ++i) {
    std::string u;
    int c = cs[i];
    if (c < 0x80) {
      u.push_back(static_cast<char>(c));
    } else {
      // Two bytes are enough because the highest code point is 323. 288 encodes as C4 A0.
      u.push_back(static_cast<char>(0xC0 | (c >> 6)));
      u.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    out.emplace_back(bs[i], u);
  }
  return out;
}

// Written in the byte-level alphabet, where "Ġ" is a space and "Ċ" a newline. Their order sets
// token ids and merge ranks, so inserting a word shifts those after it.
const char* const kWords[] = {
    "Ġthe", "Ġand", "Ġto", "Ġof", "Ġa", "Ġin", "Ġis", "Ġyou", "Ġthat", "Ġit", "Ġfor", "Ġon", "Ġwith",
    "Ġhello", "Ġworld", "Ġassistant", "Ġuser", "Ġsystem", "ing", "tion", "er", "re", "an", "on", "Ċ", "ĊĊ",
    "ĠĠ", "ĠĠĠĠ", "Hello", "The", "Ġanswer", "Ġquestion", "Ġmodel", "Ġtoken",
};

// Special tokens with their token types (3 control, 4 user-defined).
const gen::Special kSpecials[] = {
    {"<|endoftext|>", 3}, {"<|im_start|>", 3}, {"<|im_end|>", 3}, {"<|object_ref_start|>", 3},
    {"<|object_ref_end|>", 3}, {"<|box_start|>", 3}, {"<|box_end|>", 3}, {"<|quad_start|>", 3},
    {"<|quad_end|>", 3}, {"<|vision_start|>", 3}, {"<|vision_end|>", 3}, {"<|vision_pad|>", 3},
    {"<|image_pad|>", 3}, {"<|video_pad|>", 3}, {"<tool_call>", 4}, {"</tool_call>", 4},
    {"<|fim_prefix|>", 4}, {"<|fim_middle|>", 4}, {"<|fim_suffix|>", 4}, {"<|fim_pad|>", 4},
    {"<|repo_name|>", 4}, {"<|file_sep|>", 4}, {"<tool_response>", 4}, {"</tool_response>", 4},
    {"<think>", 4}, {"</think>", 4},
};

// Splits a byte-level word into its characters (UTF-8 sequences).
std::vector<std::string> chars(std::string_view w) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < w.size();) {
    // Any lead byte with the high bit set counts as a two-byte sequence, which holds for the
    // alphabet of byteChars but not for general UTF-8.
    std::size_t n = (static_cast<unsigned char>(w[i]) & 0x80) ? 2 : 1;
    out.emplace_back(w.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::span<const Special> qwenSpecials() { return kSpecials; }

// First match in a linear scan. Text not in the list gives the last id instead of an error, so
// callers get an id within the vocabulary. The list must not be empty, which the 256 byte tokens
// of buildVocab ensure.
std::uint32_t Vocab::id(std::string_view text) const {
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (tokens[i] == text) return static_cast<std::uint32_t>(i);
  return static_cast<std::uint32_t>(tokens.size() - 1);
}

// Lays the ids out as byte tokens, merged words, filler and specials, or with the specials in
// front when specials_first is set. tokens and types grow together and must stay the same length.
// A vocab below the natural count cuts nothing off, so the result can be larger than asked.
Vocab buildVocab(std::uint32_t vocab, std::span<const Special> specials, bool specials_first,
                 std::span<const std::string> extra_words) {
  Vocab v;
  auto addSpecials = [&] {
    for (auto& [s, t] : specials) {
      v.tokens.push_back(s);
      v.types.push_back(t);
    }
  };
  if (specials_first) addSpecials();
  for (auto& [b, s] : byteChars()) {
    v.tokens.push_back(s);
    v.types.push_back(1);
  }
  // Starts with what is already in the list, so that a word prefix equal to an existing token is
  // not added twice.
  std::set<std::string> have(v.tokens.begin(), v.tokens.end());
  std::vector<std::string> words(std::begin(kWords), std::end(kWords));
  words.insert(words.end(), extra_words.begin(), extra_words.end());
  for (const std::string& w : words) {
    auto cs = chars(w);
    // Takes the first character unconditionally, so extra words must not be empty.
    std::string cur = cs[0];
    for (std::size_t i = 1; i < cs.size(); ++i) {
      std::string next = cur + cs[i];
      // Every prefix of a word becomes a token with the merge that makes it. "Ġthe" adds "Ġt",
      // "Ġth" and "Ġthe" through the merges "Ġ t", "Ġt h" and "Ġth e"; "Ġto" then finds "Ġt" and
      // adds just "Ġt o".
      if (!have.contains(next)) {
        v.merges.push_back(cur + " " + cs[i]);
        v.tokens.push_back(next);
        v.types.push_back(1);
        have.insert(next);
      }
      // Moves on even when the prefix was known, since the next merge has to start from it.
      cur = next;
    }
  }
  const std::size_t n_special = specials_first ? 0 : specials.size();
  // Filler tokens up to the requested size, then the specials, then nothing.
  std::size_t filler = 0;
  // The comparison comes first because the unsigned subtraction would wrap. With vocab 1000, 400
  // tokens so far and 26 specials at the end, 574 fillers are added; with vocab 0, none.
  if (vocab > v.tokens.size() + n_special) filler = vocab - v.tokens.size() - n_special;
  for (std::size_t i = 0; i < filler; ++i) {
    // The token's own index is in its name, which keeps the fillers distinct from each other.
    v.tokens.push_back("[PAD" + std::to_string(v.tokens.size()) + "]");
    v.types.push_back(5);
  }
  if (!specials_first) addSpecials();
  return v;
}

GgufValue strArray(const std::vector<std::string>& xs) {
  std::vector<std::uint8_t> raw;
  for (const auto& s : xs) putStr(raw, s);
  // The element count travels separately, because raw holds the encoded strings back to back and
  // its size is in bytes.
  return GgufValue::rawArray(static_cast<std::uint32_t>(GgufType::Str), xs.size(), raw);
}

void setVocab(GenModel& m, const Vocab& v) {
  m.set("tokenizer.ggml.tokens", strArray(v.tokens));
  std::vector<std::uint8_t> raw;
  // Written as u32 but declared I32 below; the four bytes are the same for either.
  for (auto t : v.types) putU32(raw, static_cast<std::uint32_t>(t));
  m.set("tokenizer.ggml.token_type",
        GgufValue::rawArray(static_cast<std::uint32_t>(GgufType::I32), v.types.size(), raw));
  m.set("tokenizer.ggml.merges", strArray(v.merges));
}

// Block formats need a row to be a whole number of blocks, so a narrow tensor may not fit the type
// asked for. It then drops to Q8_0, and to F16 when that does not fit either, which lets one
// recipe type serve every width.
GgmlType Builder::fit(GgmlType t, std::uint64_t cols) {
  if (quantFits(t, cols)) return t;
  if (quantFits(GgmlType::Q8_0, cols)) return GgmlType::Q8_0;
  return GgmlType::F16;
}

// dims[0] is the row length, so dims must not be empty. Each value is bias + gain * draw, and the
// draws happen even when gain is 0, so zeroing one tensor leaves the weights of later ones
// unchanged. The stored type is the one fit picks, which can differ from t.
void Builder::tensor(const std::string& name, GgmlType t, std::vector<std::uint64_t> dims, float gain, float bias) {
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  std::vector<float> vals(n);
  for (auto& x : vals) x = bias + gain * rng.uni();
  GgmlType ty = fit(t, dims[0]);
  m.tensors.push_back({name, ty, dims, quantizeRows(ty, vals, dims[0])});
}

// Dividing by the root of the input width keeps a product's output at a similar scale for any
// width: 256 columns give gain / 16.
void Builder::mat(const std::string& name, std::uint64_t cols, std::uint64_t rows, float gain) {
  tensor(name, wtype, {cols, rows}, gain / std::sqrt(static_cast<float>(cols)));
}

void Builder::norm(const std::string& name, std::uint64_t n) { tensor(name, GgmlType::F32, {n}, 0.1f, 1.0f); }

}  // namespace gen

namespace {
using gen::Builder;
using gen::Rng;
}  // namespace

// Interval 2 over 4 layers gives "LALA". An explicit pattern is returned as it is; generateModel
// indexes it up to layers - 1, so it needs a letter for each layer. attn_interval must not be 0
// when the pattern is empty.
std::string ModelRecipe::layerPattern() const {
  if (!pattern.empty()) return pattern;
  std::string p;
  for (std::uint32_t i = 0; i < layers; ++i) p.push_back((i + 1) % attn_interval == 0 ? 'A' : 'L');
  return p;
}

ModelRecipe ModelRecipe::tiny(std::string_view arch) {
  ModelRecipe s;
  s.arch = std::string(arch);
  if (arch == "qwen35moe") {
    s.n_exp = 8;
    s.top_k = 2;
    s.moe = 256;
    s.moe_sh = 256;
    s.ffn = 256;
  }
  return s;
}

// Starts from tiny, so the expert settings carry over and moe stays at 256. The rope sections add
// up to half of rope_dim (3 + 3 + 2 = 8 of 16), as they do in the default recipe.
ModelRecipe ModelRecipe::narrow(std::string_view arch) {
  ModelRecipe s = tiny(arch);
  s.dim = 64;
  s.hd = 16;
  s.rope_dim = 16;
  s.rope_sec = {3, 3, 2, 0};
  s.ffn = 128;
  s.ssm_state = 16;
  return s;
}

// Starts from the defaults, not from tiny. 24 layers at interval 4 give 6 attention and 18
// delta-net layers. Tying the output avoids a second matrix of 151936 rows.
ModelRecipe ModelRecipe::bench(std::string_view arch) {
  ModelRecipe s;
  s.arch = std::string(arch);
  s.layers = 24;
  s.attn_interval = 4;
  s.dim = 1024;
  s.heads = 8;
  s.kv = 2;
  s.hd = 256;
  s.rope_dim = 64;
  s.rope_sec = {11, 11, 10, 0};
  s.ffn = 3584;
  s.ssm_state = 128;
  s.ssm_kh = 16;
  s.ssm_vh = 16;
  s.vocab = 151936;
  s.tied = true;
  s.wtype = GgmlType::Q4_K;
  s.out_type = GgmlType::Q6_K;
  if (arch == "qwen35moe") {
    s.n_exp = 12;
    s.top_k = 4;
    s.moe = 512;
    s.moe_sh = 512;
    s.ffn = 512;
  }
  return s;
}

// Uses the full specials and no extra words, so the ids match a generated model just when its
// recipe has neither drop_specials nor extra_words, and the same vocab.
std::vector<std::string> generatedTokens(std::uint32_t vocab) {
  return gen::buildVocab(vocab, gen::qwenSpecials(), false).tokens;
}

GenModel generateModel(const ModelRecipe& s) {
  Builder b{s.wtype, Rng{s.seed}, {}};
  GenModel& m = b.m;
  const std::string a = s.arch;
  const std::string pat = s.layerPattern();
  std::vector<gen::Special> specials;
  for (const gen::Special& sp : gen::qwenSpecials()) {
    // Dropped specials are filtered out before the vocabulary is built, so the remaining ones keep
    // their order but move to other ids.
    if (std::find(s.drop_specials.begin(), s.drop_specials.end(), sp.first) == s.drop_specials.end())
      specials.push_back(sp);
  }
  const gen::Vocab voc = gen::buildVocab(s.vocab, specials, false, s.extra_words);
  // The real token count, not s.vocab, which may be 0 or too small. It sizes the embedding and
  // output tensors, so they agree with the token list.
  const std::uint64_t n_vocab = voc.tokens.size();

  m.set("general.architecture", GgufValue::str(a));
  m.set("general.alignment", GgufValue::u32(32));
  m.set("general.name", GgufValue::str(s.name.empty() ? "synthetic-" + a + "-seed" + std::to_string(s.seed) : s.name));
  m.set("general.type", GgufValue::str("model"));
  m.set(a + ".context_length", GgufValue::u32(s.context));
  m.set(a + ".embedding_length", GgufValue::u32(s.dim));
  m.set(a + ".block_count", GgufValue::u32(s.layers));
  m.set(a + ".feed_forward_length", GgufValue::u32(s.ffn));
  m.set(a + ".attention.head_count", GgufValue::u32(s.heads));
  m.set(a + ".attention.head_count_kv", GgufValue::u32(s.kv));
  m.set(a + ".attention.key_length", GgufValue::u32(s.hd));
  m.set(a + ".attention.value_length", GgufValue::u32(s.hd));
  m.set(a + ".attention.layer_norm_rms_epsilon", GgufValue::f32(s.eps));
  m.set(a + ".rope.freq_base", GgufValue::f32(s.theta));
  m.set(a + ".rope.dimension_count", GgufValue::u32(s.rope_dim));
  if (!s.rope_sec.empty()) {
    std::vector<GgufValue> sec;
    for (auto x : s.rope_sec) sec.push_back(GgufValue::i32(x));
    m.set(a + ".rope.dimension_sections", GgufValue::array(GgufType::I32, sec));
  }
  m.set(a + ".ssm.conv_kernel", GgufValue::u32(s.ssm_conv));
  m.set(a + ".ssm.state_size", GgufValue::u32(s.ssm_state));
  m.set(a + ".ssm.group_count", GgufValue::u32(s.ssm_kh));
  m.set(a + ".ssm.time_step_rank", GgufValue::u32(s.ssm_vh));
  m.set(a + ".ssm.inner_size", GgufValue::u32(s.ssm_vh * s.ssm_state));
  // An explicit pattern may follow no interval, so 1 is written in place of attn_interval. The
  // layer kinds then show in the file through the tensors each block carries.
  m.set(a + ".full_attention_interval", GgufValue::u32(s.pattern.empty() ? s.attn_interval : 1));
  if (s.n_exp != 0) {
    m.set(a + ".expert_count", GgufValue::u32(s.n_exp));
    m.set(a + ".expert_used_count", GgufValue::u32(s.top_k));
    m.set(a + ".expert_feed_forward_length", GgufValue::u32(s.moe));
    if (s.moe_sh != 0) m.set(a + ".expert_shared_feed_forward_length", GgufValue::u32(s.moe_sh));
  }
  m.set("tokenizer.ggml.model", GgufValue::str("gpt2"));
  m.set("tokenizer.ggml.pre", GgufValue::str("qwen35"));
  gen::setVocab(m, voc);
  // With the token dropped from the recipe, id gives the last token, so the key still holds an id
  // in range. The padding and start ids below work the same way.
  m.set("tokenizer.ggml.eos_token_id", GgufValue::u32(voc.id("<|im_end|>")));
  m.set("tokenizer.ggml.padding_token_id", GgufValue::u32(voc.id("<|endoftext|>")));
  m.set("tokenizer.ggml.bos_token_id", GgufValue::u32(voc.id("<|endoftext|>")));
  m.set("tokenizer.ggml.add_bos_token", GgufValue::boolean(false));
  m.set("tokenizer.chat_template",
        GgufValue::str("{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + "
                       "message['content'] + '<|im_end|>' + '\n'}}{% endfor %}{% if add_generation_prompt %}"
                       "{{ '<|im_start|>assistant\n' }}{% endif %}"));

  const GgmlType et = s.embd_type.value_or(s.wtype), ot = s.out_type.value_or(s.wtype);
  b.tensor("token_embd.weight", et, {s.dim, n_vocab}, 1.0f);
  b.norm("output_norm.weight", s.dim);
  // A tied model has no output tensor and makes no draws for it, so flipping tied changes the
  // weights of every block.
  if (!s.tied) b.tensor("output.weight", ot, {s.dim, n_vocab}, 1.0f / std::sqrt(static_cast<float>(s.dim)));

  const std::uint64_t d = s.ssm_state, kh = s.ssm_kh, vh = s.ssm_vh;
  // 64-bit operands keep these products from overflowing 32 bits. The default recipe gives
  // conv_dim = (2 * 2 + 4) * 64 = 512 and q_out = 4 * 64 = 256.
  const std::uint64_t conv_dim = (2 * kh + vh) * d, q_out = std::uint64_t{s.heads} * s.hd;
  for (std::uint32_t i = 0; i < s.layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    b.norm(p + "attn_norm.weight", s.dim);
    b.norm(p + "post_attention_norm.weight", s.dim);
    if (pat[i] == 'A') {
      // A gated query projection has twice the rows, 512 instead of 256 in the default recipe,
      // because it carries the gate next to the queries.
      b.mat(p + "attn_q.weight", s.dim, s.gated ? 2 * q_out : q_out);
      b.mat(p + "attn_k.weight", s.dim, std::uint64_t{s.kv} * s.hd);
      b.mat(p + "attn_v.weight", s.dim, std::uint64_t{s.kv} * s.hd);
      b.mat(p + "attn_output.weight", q_out, s.dim);
      b.norm(p + "attn_q_norm.weight", s.hd);
      b.norm(p + "attn_k_norm.weight", s.hd);
    } else {
      b.mat(p + "attn_qkv.weight", s.dim, conv_dim);
      b.mat(p + "attn_gate.weight", s.dim, vh * d);
      // One kernel of ssm_conv values per channel. F32 is named outright here, so wtype has no say
      // in it.
      b.tensor(p + "ssm_conv1d.weight", GgmlType::F32, {s.ssm_conv, conv_dim}, 0.5f);
      b.tensor(p + "ssm_dt.bias", GgmlType::F32, {vh}, 0.5f);
      b.tensor(p + "ssm_a", GgmlType::F32, {vh}, 0.5f, -1.0f);
      // The packed matrix draws dim * 2 * vh values, as many as beta and alpha together, so the
      // choice leaves all later weights the same.
      if (s.ssm_ba) {
        b.mat(p + "ssm_ba.weight", s.dim, 2 * vh);
      } else {
        b.mat(p + "ssm_beta.weight", s.dim, vh);
        b.mat(p + "ssm_alpha.weight", s.dim, vh);
      }
      b.norm(p + "ssm_norm.weight", d);
      b.mat(p + "ssm_out.weight", vh * d, s.dim);
    }
    const float fg = s.ffn_gain;
    if (s.n_exp != 0) {
      b.tensor(p + "ffn_gate_inp.weight", GgmlType::F32, {s.dim, s.n_exp}, 1.0f / std::sqrt(static_cast<float>(s.dim)));
      // The expert tensors have three dimensions and bypass mat, so the width scaling is done by
      // hand: gate and up read rows of dim, down reads rows of moe.
      const float gd = fg / std::sqrt(static_cast<float>(s.dim)), gm = fg / std::sqrt(static_cast<float>(s.moe));
      b.tensor(p + "ffn_gate_exps.weight", s.wtype, {s.dim, s.moe, s.n_exp}, gd);
      b.tensor(p + "ffn_up_exps.weight", s.wtype, {s.dim, s.moe, s.n_exp}, gd);
      b.tensor(p + "ffn_down_exps.weight", s.wtype, {s.moe, s.dim, s.n_exp}, gm);
      if (s.moe_sh != 0) {
        // A single vector of dim weights, so the shared expert gets one gate value per position.
        // Neither this nor the router above is scaled by ffn_gain.
        b.tensor(p + "ffn_gate_inp_shexp.weight", GgmlType::F32, {s.dim}, 1.0f / std::sqrt(static_cast<float>(s.dim)));
        b.mat(p + "ffn_gate_shexp.weight", s.dim, s.moe_sh, fg);
        b.mat(p + "ffn_up_shexp.weight", s.dim, s.moe_sh, fg);
        b.mat(p + "ffn_down_shexp.weight", s.moe_sh, s.dim, fg);
      }
    } else {
      b.mat(p + "ffn_gate.weight", s.dim, s.ffn, fg);
      b.mat(p + "ffn_up.weight", s.dim, s.ffn, fg);
      b.mat(p + "ffn_down.weight", s.ffn, s.dim, fg);
    }
  }
  // b.m is a member, which a return statement would copy; the move hands over the tensor bytes.
  return std::move(b.m);
}

// ---- GenModel ------------------------------------------------------------------------

GgufValue* GenModel::find(std::string_view key) {
  // The pointer goes into kv, so a later set that appends, or an erase, can leave it dangling.
  for (auto& [k, v] : kv)
    if (k == key) return &v;
  return nullptr;
}

void GenModel::set(std::string_view key, GgufValue v) {
  // Replacing in place keeps the key's position, and write emits keys in that order.
  if (GgufValue* p = find(key)) {
    *p = std::move(v);
    return;
  }
  kv.emplace_back(std::string(key), std::move(v));
}

void GenModel::erase(std::string_view key) {
  // Removes every entry with the key and does nothing when there is none.
  std::erase_if(kv, [&](const auto& e) { return e.first == key; });
}

GenTensor* GenModel::tensor(std::string_view name) {
  // Gives access for editing in place. Changing dims or ty does not re-encode bytes, so the caller
  // has to keep the three consistent unless a mismatch is the point of the test.
  for (auto& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

void GenModel::eraseTensor(std::string_view name) {
  std::erase_if(tensors, [&](const GenTensor& t) { return t.name == name; });
}

// Hands over metadata and tensors in vector order without checking them here, so a model broken on
// purpose reaches the writer as it stands.
Status GenModel::write(const std::string& path) const {
  GgufWriter w;
  for (const auto& [k, v] : kv) w.add(k, v);
  for (const auto& t : tensors) w.add_tensor(t.name, t.ty, t.dims, t.bytes);
  return w.write_file(path);
}

Result<LoadedModel> openAndLoad(const std::string& path) {
  return gen::openWith<LoadedModel>(path,
                                    [](const gguf::ModelFile& f) { return engine::runner::HybridModel::load(f); });
}

std::vector<std::uint32_t> promptIds(std::size_t n, std::uint32_t salt) {
  std::vector<std::uint32_t> ids;
  // The first ids for salt 0 are 14, 51 and 88. 37 shares no factor with 250, so an id repeats
  // only after 250 steps. All stay below 256, where the generated vocabulary has its single-byte
  // tokens, so no special token slips into a prompt.
  for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<std::uint32_t>((i * 37 + 11 + salt) % 250 + 3));
  return ids;
}

engine::sampler::Sampling greedy(std::size_t max_tokens) {
  engine::sampler::Sampling s;
  s.max_tokens = max_tokens;
  s.temperature = 0.0;
  s.ignore_eos = true;
  return s;
}

Result<LoadedModel> writeAndLoad(const GenModel& m, const std::string& path) {
  // Returning on a failed write keeps an older file at the same path from being loaded in its
  // place.
  if (auto s = m.write(path); !s) return fail(s.error());
  return openAndLoad(path);
}

}  // namespace testsupport
