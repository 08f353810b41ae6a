/*
 * Builds a synthetic speech encoder model in memory: metadata that marks it as a clip file with an
 * audio encoder, then randomly filled tensors sized by the recipe. generateAudio takes the
 * scheme's names from audioNames and adds each tensor through one seeded builder. audioRef looks
 * its weights up through the same audioNames, so a name changed there moves both sides together.
 */
#include "support/audio_gen.h"

#include <cmath>

#include "support/model_gen_parts.h"

namespace testsupport {

using gguf::GgmlType;

// An unknown name leaves out as it was.
bool audioSchemeOf(std::string_view s, AudioScheme& out) {
  if (s == "audio") out = AudioScheme::Audio;
  else if (s == "a2d") out = AudioScheme::A2d;
  else if (s == "a1d") out = AudioScheme::A1d;
  else return false;
  return true;
}

// conv_out is a full tensor name and has no bias; the other entries are bases or prefixes that
// callers complete.
AudioNames audioNames(AudioScheme s) {
  switch (s) {
    case AudioScheme::Audio:
      return {{"audio.conv.1", "audio.conv.2", "audio.conv.3"}, "audio.conv_out.weight", "audio.ln_post",
              "audio.blk.", "attn_norm", "ffn_norm", "audio.proj1", "audio.proj2"};
    case AudioScheme::A2d:
      return {{"a.conv2d.1", "a.conv2d.2", "a.conv2d.3"}, "a.conv_out.weight", "a.post_ln", "a.blk.", "ln1", "ln2",
              "mm.a.mlp.1", "mm.a.mlp.2"};
    case AudioScheme::A1d:
      break;
  }
  return {{"a.conv1d.1", "a.conv1d.2", "a.conv1d.3"}, "a.conv1d.31.weight", "a.post_ln", "a.blk.", "ln1", "ln2",
          "mm.a.mlp.1", "mm.a.mlp.2"};
}

AudioRecipe AudioRecipe::tiny() { return AudioRecipe{}; }

AudioRecipe AudioRecipe::bench() {
  AudioRecipe r;
  r.scheme = AudioScheme::Audio;
  r.dm = 896;
  r.ds = 480;
  r.layers = 18;
  r.ffn = 3584;
  r.out = 1024;
  // audioRef reads F32 tensors only and throws on a model with these matrices.
  r.wtype = GgmlType::F16;
  return r;
}

GenModel generateAudio(const AudioRecipe& r) {
  gen::Builder b{r.wtype, gen::Rng{r.seed}, {}};
  GenModel& m = b.m;
  m.set("general.architecture", GgufValue::str("clip"));
  m.set("general.alignment", GgufValue::u32(32));
  m.set("general.name", GgufValue::str("synthetic-audio-mmproj-seed" + std::to_string(r.seed)));
  m.set("clip.has_audio_encoder", GgufValue::boolean(true));
  const AudioNames nm = audioNames(r.scheme);
  const std::uint64_t D = r.dm, S = r.ds, F = r.ffn, O = r.out;
  auto vec = [&](const std::string& name, std::uint64_t n, float gain = 0.05f) {
    b.tensor(name, GgmlType::F32, {n}, gain);
  };
  auto lin = [&](const std::string& base, std::uint64_t in, std::uint64_t out) {
    b.mat(base + ".weight", in, out);
    vec(base + ".bias", out);
  };
  auto norm = [&](const std::string& base) {
    b.norm(base + ".weight", D);
    vec(base + ".bias", D);
  };
  for (int c = 0; c < 3; ++c) {
    const std::uint64_t cin = c == 0 ? 1 : S;
    // The gain falls with the square root of the 9 * cin inputs to each sum: 0.5 for one plane,
    // about 0.18 for 8.
    b.tensor(nm.conv[c] + ".weight", r.wtype, {3, 3, cin, S}, 1.5f / std::sqrt(static_cast<float>(9 * cin)));
    vec(nm.conv[c] + ".bias", S, 0.1f);
  }
  // Three stride-2 convolutions cut 128 mel bins to 64, 32, then 16 rows, so a token has 16 values
  // per channel.
  b.mat(nm.conv_out, S * 16, D);
  if (r.pos_rows > 0) b.tensor("a.position_embd.weight", GgmlType::F32, {D, r.pos_rows}, 0.5f);
  for (std::uint32_t l = 0; l < r.layers; ++l) {
    const std::string pre = nm.blk + std::to_string(l) + ".";
    norm(pre + nm.ln1);
    norm(pre + nm.ln2);
    lin(pre + "attn_q", D, D);
    lin(pre + "attn_k", D, D);
    lin(pre + "attn_v", D, D);
    lin(pre + "attn_out", D, D);
    lin(pre + "ffn_up", D, F);
    lin(pre + "ffn_down", F, D);
  }
  norm(nm.post_ln);
  lin(nm.proj1, D, D);
  lin(nm.proj2, D, O);
  return m;
}

}  // namespace testsupport
