// orvandel-mkmodel: writes a synthetic model file with random weights.
//
//   orvandel-mkmodel --preset tiny --arch qwen35 --type Q8_0 -o tiny.gguf
//   orvandel-mkmodel --preset bench --arch qwen35moe --type Q4_K -o bench.gguf
//   orvandel-mkmodel --preset tiny --arch nemotron_h -o nemo.gguf
//   orvandel-mkmodel --preset bench --arch gemma4 --type Q4_0 -o gemma4.gguf
//   orvandel-mkmodel --preset bench --arch roza4zuv --type Q4_K -o fnx.gguf
//   orvandel-mkmodel --preset tiny --arch spark2_5 -o spark.gguf
//   orvandel-mkmodel --preset bench --projector gemma4v --type F16 -o g4-mmproj.gguf
//   orvandel-mkmodel --preset tiny --arch clip --dim 256 -o m-mmproj.gguf
//   orvandel-mkmodel --preset bench --projector gemma4uv --type Q8_0 -o g4-media.gguf
//   orvandel-mkmodel --preset bench --arch clip-audio --scheme audio -o asr-mmproj.gguf
//   orvandel-mkmodel --preset bench --arch qwen3asr -o asr-decoder.gguf
//
// Options: --preset tiny|bench, --arch qwen35|qwen35moe|nemotron_h|nemotron_h_moe|gemma4|spark2_5,
// --type F32|F16|BF16|Q8_0|Q4_0|Q4_K|Q5_K|Q6_K (projection and feed-forward weights),
// --embd-type T, --out-type T, --seed N, --layers N, --pattern LALA (qwen35: A attention,
// L delta-net; nemotron_h: M Mamba-2, A attention, F feed-forward; gemma4: S sliding,
// G global), --tied, --untied (qwen35: an output matrix of its own, also for the bench
// preset), --ungated, --ssm-ba, --no-shared, --vocab N, --nextn N (qwen35: the last N
// blocks count as extra prediction layers, which the runner skips and which make the
// prompt format qwen38), --words a,b (qwen35: extra whole-word tokens, e.g. "yes,no" for
// reranking), --dim N (nemotron_h, spark2_5), -o PATH. spark2_5 files always
// have the family's 131072-token vocabulary (--vocab is refused) and take --type,
// --embd-type, --seed, --layers and --dim. --image-token (nemotron_h): the vocabulary of
// the vision-language models, turn markers <SPECIAL_10> and <SPECIAL_11> at ids 10 and 11
// and "<image>" at id 131072 (131073 entries; with --dim 5120 the model takes the rows of
// --projector nemotron_v2_vl --preset bench).
// Gemma4 only (the output matrix is always the token embedding): --shared-kv N, --ple N
// (per-layer input width), --experts N --top-k K --expert-ffn E, --window N, --softcap X
// (0: none), --no-global-v.
// roza4zuv (flash-next) files have the family's fixed full size (only --type, --out-type
// and --seed apply): every block with values under --preset bench (one block's bytes
// stored again for each block, so the file is written in seconds), three blocks under
// tiny; the router of every block is zero, so tokens take experts 0-9, whose slices are
// the only ones written; the output head holds values in its first 4096 rows; the rest
// of every tensor is a hole that reads as zeros.
// --arch clip writes a Qwen-VL-style projector file ("{id}-mmproj.gguf"): --dim (the
// language model's width, default 256 under tiny and 2048 under bench), --type (linears,
// default F16), --seed, --layers. Deepstack taps: blocks 1 and 5 under tiny (the second
// beyond its three blocks), 5, 11 and 17 under bench.
// --arch clip-audio writes a speech recognition audio projector: --scheme audio|a2d|a1d
// (tensor naming, default a2d), --dim (the embedding width, the width of the decoder it
// feeds; default 256 under tiny, 1024 under bench), --no-pos (no stored position table),
// --type (matrices and convolutions; default F32 under tiny, F16 under bench), --seed,
// --layers. tiny: width 64, 8 convolution channels, two layers; bench: width 896, 480
// channels, 18 layers, feed-forward 3584.
// --projector gemma4v writes a Gemma4 projector file with a vision tower instead of a model
// (--arch does not apply): --type F32|F16|BF16|Q8_0 (linears and patch embedding), --seed,
// --layers, --dim, --heads N, --ffn N, --patch N, --out-dim N, --clamp (clamp scalars on
// every linear), --no-post-ln, --no-std (neither std_bias nor std_scale).
// --projector gemma4a writes one with an audio tower (width 1024): --type, --seed, --layers,
// --dim, --heads, --ffn, --out-dim, --clamp; --projector gemma4v+gemma4a one file with both
// towers (--type, --seed and --layers apply to both; --out-dim sets both output widths,
// --patch and --positions the vision tower's). --positions N (gemma4v, gemma4uv and the
// pair) sets the entries per axis of the position table, which bounds the canvas side:
// N x patch pixels for a tower, N x 48 for gemma4uv. Pictures are placed on canvases of
// at least about 304 x 304 pixels, so a file that serves chats needs N x patch of a few
// hundred pixels or more (the tiny presets' tables reach 64 and 384 pixels).
// --arch nemotron_parse writes a document-parsing model at the family's fixed full size
// whose tensors are holes (zero Q4_0 blocks): a few hundred kB on disk, about 3.6 GB of
// f32 once loaded; no other option applies.
// --arch qwen3asr writes a dense text decoder under the speech model's keys, --arch qwen3
// the same decoder under its own architecture keys: --type T (every projection; by
// default F32 attention and Q8_0 feed-forward under tiny, Q8_0 attention, Q4_K gate and
// up and Q6_K down under bench), --embd-type, --out-type, --tied / --untied (bench is
// tied), --seed, --layers, --dim, --vocab. A width a block type cannot hold falls back to
// Q8_0, then F16.
// --speech talker writes a speech-synthesis talker file (talker, code predictor, text
// embedding of 151674 rows, text projection): tiny at small sizes stated under the
// "orvandel.tts." keys, bench at the released model's sizes; --type F32|F16|BF16|Q8_0
// (matrices, default BF16), --embd-type (the text embedding), --seed; --speaker adds the
// speaker encoder's "spk_enc." tensors (F32, at the preset's widths).
// --projector gemma4uv writes a unified media projector (dim 256 under tiny, 2560 under
// bench): --type F16|Q8_0 (both projections), --dim N (a multiple of 32), --seed.
// --projector nemotron_v2_vl writes a Nemotron vision-language image tower: under tiny the
// reduced sizes (image 64, width 64, 2 blocks) with --type F32|F16|BF16|Q8_0 (linears),
// --seed, --layers; under bench the real sizes (32 blocks of width 1280, 256 rows of
// 5120) as zero Q4_0 blocks left as file holes (about 3.4 GB of f32 once loaded; no
// other option applies).
// --speech codec writes a speech codec file with every tensor that decoding reads: under
// tiny small sizes stated under the "orvandel.tts." keys, under bench the released
// model's sizes (no keys); --type F32|F16|BF16|Q8_0 (tensors whose rows are whole
// blocks; F32 otherwise), --seed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/audio_gen.h"
#include "support/dense_gen.h"
#include "support/fnx_gen.h"
#include "support/vision_gen.h"
#include "support/gemma4_gen.h"
#include "support/gemma4_towers_gen.h"
#include "support/model_gen.h"
#include "support/nemotron_vl_gen.h"
#include "support/nparse_gen.h"
#include "support/spark_gen.h"
#include "support/tts_gen.h"
#include "support/tts_talker_gen.h"

namespace {

std::optional<gguf::GgmlType> typeOf(std::string_view s) {
  using G = gguf::GgmlType;
  for (G t : {G::F32, G::F16, G::BF16, G::Q8_0, G::Q4_0, G::Q4_K, G::Q5_K, G::Q6_K})
    if (gguf::GgmlType_name(t) == s) return t;
  return std::nullopt;
}

int usage() {
  std::fprintf(stderr,
               "usage: orvandel-mkmodel [--preset tiny|bench]\n"
               "       [--arch qwen35|qwen35moe|nemotron_h|nemotron_h_moe|gemma4|spark2_5|roza4zuv|clip|clip-audio|nemotron_parse|\n"
               "               qwen3asr|qwen3]\n"
               "       [--type T] [--embd-type T] [--out-type T] [--seed N] [--layers N] [--pattern LALA]\n"
               "       [--tied|--untied] [--ungated] [--ssm-ba] [--no-shared] [--vocab N] [--nextn N] [--dim N]\n"
               "       [--words a,b] [--shared-kv N] [--ple N] [--experts N --top-k K --expert-ffn E] [--window N]\n"
               "       [--softcap X] [--no-global-v] [--scheme audio|a2d|a1d] [--no-pos] [--image-token] -o PATH\n"
               "       orvandel-mkmodel [--preset tiny|bench] --projector gemma4v|gemma4a|gemma4v+gemma4a|gemma4uv|nemotron_v2_vl [--type T] [--seed N] [--layers N]\n"
               "       [--dim N] [--heads N] [--ffn N] [--patch N] [--out-dim N] [--positions N] [--clamp] [--no-post-ln]\n"
               "       [--no-std]\n"
               "       -o PATH\n"
               "       orvandel-mkmodel [--preset tiny|bench] --speech codec [--type F32|F16|BF16|Q8_0] [--seed N] -o PATH\n"
               "       orvandel-mkmodel [--preset tiny|bench] --speech talker [--type T] [--embd-type T] [--speaker] [--seed N] -o PATH\n"
               "       orvandel-mkmodel --help   (every mode and option, one line each)\n");
  return 2;
}

// Every mode and option, one line each (--help).
constexpr const char* kHelp =
    "orvandel-mkmodel: writes a model file with random weights in the layout real files have.\n"
    "\n"
    "Modes (one per run; -o PATH names the file written):\n"
    "  --arch qwen35           hybrid delta-net and attention chat model (the default)\n"
    "  --arch qwen35moe        the same with a mixture of experts\n"
    "  --arch nemotron_h       Mamba-2, attention and feed-forward blocks (Nemotron-H)\n"
    "  --arch nemotron_h_moe   the same with a mixture of experts\n"
    "  --arch gemma4           Gemma4 chat model (sliding and global attention)\n"
    "  --arch spark2_5         Spark chat model (131072-token vocabulary)\n"
    "  --arch roza4zuv         flash-next model at the family's full size, mostly file holes\n"
    "  --arch qwen3            dense text decoder under its own keys\n"
    "  --arch qwen3asr         the same decoder under the speech-recognition model's keys\n"
    "  --arch clip             Qwen-VL picture projector (serve it as {id}-mmproj.gguf)\n"
    "  --arch clip-audio       speech-recognition audio projector\n"
    "  --arch nemotron_parse   document-parsing model at full size, all file holes\n"
    "  --projector gemma4v     Gemma4 projector file with a vision tower\n"
    "  --projector gemma4a     Gemma4 projector file with an audio tower\n"
    "  --projector gemma4v+gemma4a  one Gemma4 projector file with both towers\n"
    "  --projector gemma4uv    Gemma4 unified media projector\n"
    "  --projector nemotron_v2_vl  Nemotron vision-language image tower\n"
    "  --speech talker         speech-synthesis talker file\n"
    "  --speech codec          speech codec file\n"
    "\n"
    "Options (each mode refuses the ones it cannot use):\n"
    "  --preset tiny|bench     small test sizes, or the released model's sizes (default tiny)\n"
    "  -o PATH                 the file to write (required)\n"
    "  --type T                projection and feed-forward weights: F32 F16 BF16 Q8_0 Q4_0 Q4_K Q5_K Q6_K\n"
    "  --embd-type T           the token embedding's type\n"
    "  --out-type T            the output matrix's type\n"
    "  --seed N                random seed of the weights\n"
    "  --layers N              number of blocks (projectors: tower blocks)\n"
    "  --pattern P             block kinds: qwen35 A/L, nemotron_h M/A/F, gemma4 S/G\n"
    "  --tied                  the output matrix is the token embedding\n"
    "  --untied                an output matrix of its own\n"
    "  --ungated               qwen35: a query projection without the output gate\n"
    "  --ssm-ba                qwen35: one packed ssm_ba tensor instead of alpha and beta\n"
    "  --no-shared             mixture of experts without the shared expert\n"
    "  --vocab N               vocabulary size\n"
    "  --nextn N               qwen35: the last N blocks are extra prediction layers\n"
    "  --dim N                 model width (clip, clip-audio, gemma4uv: the language model's width)\n"
    "  --words a,b             qwen35: extra whole-word tokens (e.g. yes,no for reranking)\n"
    "  --shared-kv N           gemma4: trailing layers that read an earlier layer's cache\n"
    "  --ple N                 gemma4: per-layer input width\n"
    "  --experts N             gemma4: experts per block (with --top-k and --expert-ffn)\n"
    "  --top-k K               gemma4: experts chosen per token\n"
    "  --expert-ffn E          gemma4: an expert's feed-forward width\n"
    "  --window N              gemma4: sliding window length\n"
    "  --softcap X             gemma4: final logit soft cap (0: none)\n"
    "  --no-global-v           gemma4: global layers without values of their own (keys double as values)\n"
    "  --scheme audio|a2d|a1d  clip-audio: tensor naming (default a2d)\n"
    "  --no-pos                clip-audio: no stored position table\n"
    "  --heads N               gemma4v/gemma4a: attention heads\n"
    "  --ffn N                 gemma4v/gemma4a: feed-forward width\n"
    "  --patch N               gemma4v: patch size\n"
    "  --out-dim N             gemma4v/gemma4a/gemma4v+gemma4a: output width (the chat model's width)\n"
    "  --positions N           gemma4v/gemma4uv/gemma4v+gemma4a: position table entries per axis\n"
    "                          (largest canvas side: N x patch, N x 48 px for gemma4uv)\n"
    "  --clamp                 gemma4v/gemma4a: clamp scalars on every linear\n"
    "  --no-post-ln            gemma4v: no post-norm\n"
    "  --no-std                gemma4v: neither std_bias nor std_scale\n"
    "  --speaker               speech talker: add the speaker encoder\n"
    "  --image-token           nemotron_h: the vision-language vocabulary, \"<image>\" at id 131072\n"
    "  --help                  this list\n";

// Options that only Gemma4 files take.
struct Gemma4Opts {
  std::optional<std::uint32_t> shared_kv, ple, experts, top_k, expert_ffn, window;
  std::optional<float> softcap;
  bool no_global_v = false;
  bool any() const { return shared_kv || ple || experts || top_k || expert_ffn || window || softcap || no_global_v; }
};

// Options of projector files.
struct ProjectorOpts {
  std::string kind;  // "gemma4v", "gemma4a", "gemma4v+gemma4a", "gemma4uv" or "nemotron_v2_vl"
  std::optional<std::uint32_t> heads, ffn, patch, out_dim, positions;
  bool clamp = false, no_post_ln = false, no_std = false;
  bool any() const {
    return !kind.empty() || heads || ffn || patch || out_dim || positions || clamp || no_post_ln || no_std;
  }
};

// Writes a model, or says why it cannot.
int writeModel(const testsupport::GenModel& model, const std::string& out);
int writeSpeechCodec(const std::string& preset, const std::string& out, std::optional<gguf::GgmlType> type,
                     std::optional<std::uint64_t> seed);

// --speech codec|talker: a speech codec or talker file; --type F32|F16|BF16|Q8_0 (matrices),
// --embd-type (the talker's text embedding), --seed. Every other option is refused (other).
int writeSpeech(const std::string& kind, const std::string& preset, const std::string& out,
                std::optional<gguf::GgmlType> type, std::optional<gguf::GgmlType> embd_type,
                std::optional<std::uint64_t> seed, bool speaker, bool other) {
  using G = gguf::GgmlType;
  const auto fits = [](std::optional<G> t) { return !t || *t == G::F32 || *t == G::F16 || *t == G::BF16 || *t == G::Q8_0; };
  if (other || !fits(type) || !fits(embd_type)) return usage();
  if (kind == "codec") return embd_type || speaker ? usage() : writeSpeechCodec(preset, out, type, seed);
  if (kind != "talker") return usage();
  auto r = preset == "tiny" ? testsupport::TalkerRecipe::tiny() : testsupport::TalkerRecipe::bench();
  if (type) r.mat_type = *type;
  if (embd_type) r.embd_type = *embd_type;
  if (seed) r.seed = *seed;
  r.speaker = speaker;
  return writeModel(testsupport::generateTalker(r), out);
}

int writeModel(const testsupport::GenModel& model, const std::string& out) {
  if (auto s = model.write(out); !s) {
    std::fprintf(stderr, "cannot write %s: %s\n", out.c_str(), std::string(errName(s.error())).c_str());
    return 1;
  }
  return 0;
}

int writeGemma4(const std::string& preset, const std::string& out, std::optional<gguf::GgmlType> type,
                std::optional<gguf::GgmlType> embd_type, std::optional<std::uint64_t> seed,
                std::optional<std::uint32_t> layers, std::optional<std::uint32_t> vocab, const std::string& pattern,
                const Gemma4Opts& g) {
  auto r = preset == "tiny" ? testsupport::Gemma4Recipe::tiny() : testsupport::Gemma4Recipe::bench();
  if (type) r.wtype = *type;
  if (embd_type) r.embd_type = embd_type;
  if (seed) r.seed = *seed;
  if (vocab) r.vocab = *vocab;
  if (layers) {
    r.layers = *layers;
    r.pattern = r.pattern.substr(0, std::min<std::size_t>(r.pattern.size(), *layers));
  }
  if (!pattern.empty()) {
    for (char c : pattern)
      if (c != 'S' && c != 'G') return usage();
    r.pattern = pattern;
    r.layers = static_cast<std::uint32_t>(pattern.size());
  }
  if (g.shared_kv) r.shared_kv = *g.shared_kv;
  if (g.ple) r.ple_dim = *g.ple;
  if (g.experts) r.n_expert = *g.experts;
  if (g.top_k) r.top_k = *g.top_k;
  if (g.expert_ffn) r.expert_ffn = *g.expert_ffn;
  if (g.window) r.window = *g.window;
  if (g.softcap) r.softcap = *g.softcap;
  if (r.n_expert != 0 && (r.top_k == 0 || r.expert_ffn == 0)) return usage();
  r.global_v = !g.no_global_v;
  // Sharing and per-layer inputs need the pattern key for every layer.
  if ((r.shared_kv != 0 || r.ple_dim != 0) && r.pattern.size() < r.layers) r.pattern = r.layerKinds();
  return writeModel(testsupport::generateGemma4(r), out);
}

// An audio tower file, or (kind "gemma4v+gemma4a") one holding both towers.
int writeAudioProjector(const std::string& preset, const std::string& out, std::optional<gguf::GgmlType> type,
                        std::optional<std::uint64_t> seed, std::optional<std::uint32_t> layers,
                        std::optional<std::uint32_t> dim, const ProjectorOpts& p) {
  using G = gguf::GgmlType;
  const bool both = p.kind != "gemma4a";
  if (p.no_post_ln || p.no_std) return usage();
  if (!both && (p.patch || p.positions)) return usage();
  // Both towers: the output width (the chat model's) is shared; patch and positions
  // size the vision tower's canvas.
  if (both && (dim || p.heads || p.ffn || p.clamp)) return usage();
  if (type && *type != G::F32 && *type != G::F16 && *type != G::BF16 && *type != G::Q8_0) return usage();
  auto a = preset == "tiny" ? testsupport::AudioTowerRecipe::tiny() : testsupport::AudioTowerRecipe::bench();
  auto v = preset == "tiny" ? testsupport::VisionTowerRecipe::tiny() : testsupport::VisionTowerRecipe::bench();
  if (type) a.wtype = v.wtype = *type;
  if (seed) a.seed = v.seed = *seed;
  if (layers) a.layers = v.layers = *layers;
  if (dim) a.dim = *dim;
  if (p.heads) a.heads = *p.heads;
  if (p.ffn) a.ffn = *p.ffn;
  if (p.out_dim) a.out_dim = *a.projection_dim = *p.out_dim;
  if (both && p.out_dim) v.out_dim = *p.out_dim;
  if (p.patch) v.patch = *p.patch;
  if (p.positions) v.pos_size = *p.positions;
  if (a.heads == 0 || a.dim % a.heads != 0 || v.patch == 0 || v.pos_size == 0) return usage();
  if (p.clamp)
    for (const std::string& base : testsupport::audioLinearBases(a.layers))
      a.clamps.push_back({base, -8.0f, 8.0f, -64.0f, 64.0f});
  return writeModel(both ? testsupport::generateMediaTowers(v, a) : testsupport::generateAudioTower(a), out);
}

int writeDense(const std::string& preset, const std::string& arch, const std::string& out,
               std::optional<gguf::GgmlType> type, std::optional<gguf::GgmlType> embd_type,
               std::optional<gguf::GgmlType> out_type, std::optional<std::uint64_t> seed,
               std::optional<std::uint32_t> layers, std::optional<std::uint32_t> dim,
               std::optional<std::uint32_t> vocab, bool tied, bool untied) {
  auto r = preset == "tiny" ? testsupport::DenseRecipe::tiny(arch) : testsupport::DenseRecipe::bench(arch);
  if (type) r.attn_type = r.gate_type = r.up_type = r.down_type = *type;
  if (embd_type) r.embd_type = *embd_type;
  if (out_type) r.out_type = *out_type;
  if (seed) r.seed = *seed;
  if (layers) r.layers = *layers;
  if (dim) r.dim = *dim;
  if (vocab) r.vocab = *vocab;
  r.tied = (r.tied || tied) && !untied;
  if (r.heads == 0 || r.dim == 0) return usage();
  return writeModel(testsupport::generateDense(r), out);
}

int writeMediaProjector(const std::string& preset, const std::string& out, std::optional<gguf::GgmlType> type,
                        std::optional<std::uint64_t> seed, std::optional<std::uint32_t> dim,
                        std::optional<std::uint32_t> positions) {
  auto r = preset == "tiny" ? testsupport::MediaProjectorRecipe{} : testsupport::MediaProjectorRecipe::bench();
  if (type) {
    if (*type != gguf::GgmlType::F16 && *type != gguf::GgmlType::Q8_0) return usage();
    r.vis_type = r.aud_type = *type;
  }
  if (seed) r.seed = *seed;
  if (dim) r.dim = *dim;
  if (positions) r.pos_size = *positions;
  if (r.dim == 0 || r.dim % 32 != 0 || r.pos_size == 0) return usage();
  return writeModel(testsupport::generateMediaProjector(r), out);
}

int writeNemotronVl(const std::string& preset, const std::string& out, std::optional<gguf::GgmlType> type,
                    std::optional<std::uint64_t> seed, std::optional<std::uint32_t> layers,
                    std::optional<std::uint32_t> dim, const ProjectorOpts& p) {
  using G = gguf::GgmlType;
  if (dim || p.heads || p.ffn || p.patch || p.out_dim || p.positions || p.clamp || p.no_post_ln || p.no_std)
    return usage();
  if (preset == "bench") {
    if (type || seed || layers) return usage();
    if (!testsupport::writeNemotronVlSparse(out)) {
      std::fprintf(stderr, "cannot write %s\n", out.c_str());
      return 1;
    }
    return 0;
  }
  auto r = testsupport::NemotronVlRecipe::reduced();
  if (type) {
    if (*type != G::F32 && *type != G::F16 && *type != G::BF16 && *type != G::Q8_0) return usage();
    r.wtype = *type;
  }
  if (seed) r.seed = *seed;
  if (layers) r.dims.blocks = *layers;
  return writeModel(testsupport::generateNemotronVl(r), out);
}

int writeProjector(const std::string& preset, const std::string& out, std::optional<gguf::GgmlType> type,
                   std::optional<std::uint64_t> seed, std::optional<std::uint32_t> layers,
                   std::optional<std::uint32_t> dim, const ProjectorOpts& p) {
  if (p.kind == "nemotron_v2_vl") return writeNemotronVl(preset, out, type, seed, layers, dim, p);
  if (p.kind == "gemma4a" || p.kind == "gemma4v+gemma4a") return writeAudioProjector(preset, out, type, seed, layers, dim, p);
  if (p.kind == "gemma4uv") return writeMediaProjector(preset, out, type, seed, dim, p.positions);
  if (p.kind != "gemma4v") return usage();
  auto r = preset == "tiny" ? testsupport::VisionTowerRecipe::tiny() : testsupport::VisionTowerRecipe::bench();
  if (type) {
    using G = gguf::GgmlType;
    if (*type != G::F32 && *type != G::F16 && *type != G::BF16 && *type != G::Q8_0) return usage();
    r.wtype = *type;
  }
  if (seed) r.seed = *seed;
  if (layers) r.layers = *layers;
  if (dim) r.dim = *dim;
  if (p.heads) r.heads = *p.heads;
  if (p.ffn) r.ffn = *p.ffn;
  if (p.patch) r.patch = *p.patch;
  if (p.out_dim) r.out_dim = *p.out_dim;
  if (p.positions) r.pos_size = *p.positions;
  if (r.heads == 0 || r.dim % r.heads != 0 || r.patch == 0 || r.pos_size == 0) return usage();
  r.post_ln = !p.no_post_ln;
  r.std_bias = r.std_scale = !p.no_std;
  if (p.clamp)
    for (const std::string& base : testsupport::visionLinearBases(r.layers))
      r.clamps.push_back({base, -8.0f, 8.0f, -64.0f, 64.0f});
  return writeModel(testsupport::generateVisionTower(r), out);
}

int writeSpeechCodec(const std::string& preset, const std::string& out, std::optional<gguf::GgmlType> type,
                     std::optional<std::uint64_t> seed) {
  using G = gguf::GgmlType;
  testsupport::tts_gen::CodecFile f;
  f.dims = preset == "tiny" ? testsupport::tts_gen::tinyCodecDims() : media::tts::Dims{};
  f.state_dims = preset == "tiny";
  f.type = type.value_or(G::F32);
  if (f.type != G::F32 && f.type != G::F16 && f.type != G::BF16 && f.type != G::Q8_0) return usage();
  f.weights = testsupport::tts_gen::codecWeights(f.dims, seed.value_or(1));
  if (auto s = testsupport::tts_gen::writeCodecFile(out, f); !s) {
    std::fprintf(stderr, "cannot write %s: %s\n", out.c_str(), std::string(errName(s.error())).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string preset = "tiny", arch = "qwen35", out;
  std::optional<gguf::GgmlType> type, embd_type, out_type;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint32_t> layers, vocab, nextn, dim;
  std::string pattern, words;
  bool tied = false, untied = false, ungated = false, ssm_ba = false, no_shared = false;
  Gemma4Opts g4;
  ProjectorOpts proj;
  std::string scheme, speech;
  bool no_pos = false, speaker = false, image_token = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    auto val = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto u32 = [](const char* v) { return static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)); };
    if (a == "--projector" || a == "--heads" || a == "--ffn" || a == "--patch" || a == "--out-dim" ||
        a == "--positions") {
      const char* v = val();
      if (!v) return usage();
      if (a == "--projector") proj.kind = v;
      else if (a == "--heads") proj.heads = u32(v);
      else if (a == "--ffn") proj.ffn = u32(v);
      else if (a == "--patch") proj.patch = u32(v);
      else if (a == "--positions") proj.positions = u32(v);
      else proj.out_dim = u32(v);
    } else if (a == "--scheme" || a == "--speech") {
      const char* v = val();
      if (!v) return usage();
      (a == "--scheme" ? scheme : speech) = v;
    } else if (a == "--no-pos") {
      no_pos = true;
    } else if (a == "--speaker") {
      speaker = true;
    } else if (a == "--image-token") {
      image_token = true;
    } else if (a == "--clamp" || a == "--no-post-ln" || a == "--no-std") {
      (a == "--clamp" ? proj.clamp : a == "--no-post-ln" ? proj.no_post_ln : proj.no_std) = true;
    } else if (a == "--shared-kv" || a == "--ple" || a == "--experts" || a == "--top-k" || a == "--expert-ffn" ||
        a == "--window" || a == "--softcap") {
      const char* v = val();
      if (!v) return usage();
      if (a == "--shared-kv") g4.shared_kv = u32(v);
      else if (a == "--ple") g4.ple = u32(v);
      else if (a == "--experts") g4.experts = u32(v);
      else if (a == "--top-k") g4.top_k = u32(v);
      else if (a == "--expert-ffn") g4.expert_ffn = u32(v);
      else if (a == "--window") g4.window = u32(v);
      else g4.softcap = std::strtof(v, nullptr);
    } else if (a == "--no-global-v") {
      g4.no_global_v = true;
    } else if (a == "--preset" || a == "--arch" || a == "--type" || a == "--embd-type" || a == "--out-type" ||
               a == "--seed" || a == "--layers" || a == "--pattern" || a == "--vocab" || a == "--nextn" ||
               a == "--dim" || a == "--words" || a == "-o") {
      const char* v = val();
      if (!v) return usage();
      if (a == "--preset") preset = v;
      else if (a == "--arch") arch = v;
      else if (a == "-o") out = v;
      else if (a == "--pattern") pattern = v;
      else if (a == "--words") words = v;
      else if (a == "--seed") seed = std::strtoull(v, nullptr, 10);
      else if (a == "--layers") layers = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
      else if (a == "--vocab") vocab = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
      else if (a == "--nextn") nextn = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
      else if (a == "--dim") dim = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
      else {
        auto t = typeOf(v);
        if (!t) {
          std::fprintf(stderr, "unknown tensor type %s\n", v);
          return 2;
        }
        (a == "--type" ? type : a == "--embd-type" ? embd_type : out_type) = t;
      }
    } else if (a == "--tied") {
      tied = true;
    } else if (a == "--untied") {
      untied = true;
    } else if (a == "--ungated") {
      ungated = true;
    } else if (a == "--ssm-ba") {
      ssm_ba = true;
    } else if (a == "--no-shared") {
      no_shared = true;
    } else {
      return usage();
    }
  }
  if (out.empty() || (preset != "tiny" && preset != "bench")) return usage();
  if (!words.empty() && (proj.any() || (arch != "qwen35" && arch != "qwen35moe"))) return usage();
  if (speaker && speech.empty()) return usage();
  if (image_token && (arch != "nemotron_h" && arch != "nemotron_h_moe")) return usage();
  if (!speech.empty()) return writeSpeech(speech, preset, out, type, embd_type, seed, speaker,
                                          proj.any() || g4.any() || out_type || vocab || nextn || !pattern.empty() ||
                                              tied || untied || ungated || ssm_ba || no_shared || layers || dim ||
                                              !scheme.empty() || no_pos || !words.empty());
  if (arch == "clip-audio") {
    if (proj.any() || g4.any() || embd_type || out_type || vocab || nextn || !pattern.empty() || tied || untied ||
        ungated || ssm_ba || no_shared)
      return usage();
    auto r = preset == "tiny" ? testsupport::AudioRecipe::tiny() : testsupport::AudioRecipe::bench();
    if (!scheme.empty() && !testsupport::audioSchemeOf(scheme, r.scheme)) return usage();
    if (type) r.wtype = *type;
    if (seed) r.seed = *seed;
    if (layers) r.layers = *layers;
    if (dim) r.out = *dim;
    if (no_pos) r.pos_rows = 0;
    return writeModel(testsupport::generateAudio(r), out);
  }
  if (!scheme.empty() || no_pos) return usage();
  if (proj.any()) {
    if (g4.any() || embd_type || out_type || vocab || nextn || !pattern.empty() || tied || untied || ungated ||
        ssm_ba || no_shared)
      return usage();
    return writeProjector(preset, out, type, seed, layers, dim, proj);
  }
  if (arch == "clip") {
    // A Qwen-VL-style projector: --dim sets the language model's width, --type the linears.
    if (g4.any() || embd_type || out_type || vocab || nextn || !pattern.empty() || tied || untied || ungated ||
        ssm_ba || no_shared)
      return usage();
    auto r = preset == "tiny" ? testsupport::QwenVisionRecipe::tiny() : testsupport::QwenVisionRecipe::bench();
    if (type) r.wtype = *type;
    if (seed) r.seed = *seed;
    if (layers) r.depth = *layers, r.taps.resize(*layers, false);
    if (dim) r.out_hidden = *dim;
    return writeModel(testsupport::generateQwenVision(r), out);
  }
  if (arch == "gemma4") {
    if (out_type || dim || nextn || untied || ungated || ssm_ba || no_shared) return usage();
    return writeGemma4(preset, out, type, embd_type, seed, layers, vocab, pattern, g4);
  }
  if (g4.any()) return usage();
  if (arch == "roza4zuv") {
    if (embd_type || layers || vocab || nextn || dim || tied || ungated || ssm_ba || no_shared || !pattern.empty())
      return usage();
    testsupport::FnxFile f(seed.value_or(1));
    f.tokenizer();
    f.reuseBytes(true);
    testsupport::FnxFile::Whole w;
    w.t = type.value_or(gguf::GgmlType::Q4_K);
    w.head = out_type.value_or(gguf::GgmlType::Q6_K);
    if (preset == "bench") {
      w.live.clear();
      for (std::size_t l = 0; l < 48; ++l) w.live.push_back(l);
    }
    // The rows of the ids orvandel-bench's synthetic prompts use.
    for (std::size_t i = 0; i < 2048; ++i) w.tokens.push_back((i * 7919 + 1013) % 150000);
    std::sort(w.tokens.begin(), w.tokens.end());
    w.tokens.erase(std::unique(w.tokens.begin(), w.tokens.end()), w.tokens.end());
    f.wholeModel(w);
    if (auto st = f.write(out); !st) {
      std::fprintf(stderr, "cannot write %s\n", out.c_str());
      return 1;
    }
    return 0;
  }
  if (arch == "nemotron_parse") {
    if (type || embd_type || out_type || seed || layers || vocab || nextn || dim || tied || untied || ungated ||
        ssm_ba || no_shared || !pattern.empty())
      return usage();
    if (!testsupport::writeSparse(out, "")) {
      std::fprintf(stderr, "cannot write %s\n", out.c_str());
      return 1;
    }
    return 0;
  }
  if (arch == "spark2_5") {
    if (out_type || vocab || nextn || !pattern.empty() || tied || untied || ungated || ssm_ba || no_shared) return usage();
    auto r = preset == "tiny" ? testsupport::SparkRecipe::tiny() : testsupport::SparkRecipe::bench();
    if (type) r.wtype = *type;
    if (embd_type) r.embd_type = embd_type;
    if (seed) r.seed = *seed;
    if (layers) r.layers = *layers;
    if (dim) r.dim = *dim;
    return writeModel(testsupport::generateSpark(r), out);
  }
  if (arch == "nemotron_h" || arch == "nemotron_h_moe") {
    auto r = preset == "tiny" ? testsupport::NemotronRecipe::tiny(arch) : testsupport::NemotronRecipe::bench(arch);
    if (type) r.wtype = *type;
    if (embd_type) r.embd_type = embd_type;
    if (out_type) r.out_type = out_type;
    if (seed) r.seed = *seed;
    if (vocab) r.vocab = *vocab;
    if (dim) r.dim = *dim;
    if (no_shared) r.shexp = 0;
    if (!pattern.empty()) {
      for (char c : pattern)
        if (c != 'M' && c != 'A' && c != 'F') return usage();
      r.pattern = pattern;
    } else if (layers) {
      // The preset's pattern repeated or cut to the length.
      std::string p;
      for (std::uint32_t i = 0; i < *layers; ++i) p.push_back(r.pattern[i % r.pattern.size()]);
      r.pattern = p;
    }
    if (tied || untied || ungated || ssm_ba || nextn) return usage();
    r.image_token = image_token;
    if (image_token && r.vocab > 131072) return usage();
    return writeModel(testsupport::generateNemotron(r), out);
  }
  if (arch == "qwen3asr" || arch == "qwen3") {
    if (nextn || !pattern.empty() || ungated || ssm_ba || no_shared) return usage();
    return writeDense(preset, arch, out, type, embd_type, out_type, seed, layers, dim, vocab, tied, untied);
  }
  if (arch != "qwen35" && arch != "qwen35moe") return usage();
  if (dim) return usage();

  auto recipe = preset == "tiny" ? testsupport::ModelRecipe::tiny(arch) : testsupport::ModelRecipe::bench(arch);
  if (type) recipe.wtype = *type;
  if (embd_type) recipe.embd_type = embd_type;
  if (out_type) recipe.out_type = out_type;
  if (seed) recipe.seed = *seed;
  if (layers) recipe.layers = *layers;
  if (vocab) recipe.vocab = *vocab;
  if (!pattern.empty()) {
    for (char c : pattern)
      if (c != 'A' && c != 'L') return usage();
    recipe.pattern = pattern;
    recipe.layers = static_cast<std::uint32_t>(pattern.size());
  }
  recipe.tied = (recipe.tied || tied) && !untied;
  recipe.gated = !ungated;
  recipe.ssm_ba = ssm_ba;
  if (no_shared) recipe.moe_sh = 0;
  for (std::size_t at = 0; at < words.size();) {
    const std::size_t end = std::min(words.find(',', at), words.size());
    if (end > at) recipe.extra_words.push_back(words.substr(at, end - at));
    at = end + 1;
  }

  auto model = testsupport::generateModel(recipe);
  if (nextn) {
    if (*nextn >= recipe.layers) return usage();
    model.set(recipe.arch + ".nextn_predict_layers", testsupport::GgufValue::u32(*nextn));
  }
  return writeModel(model, out);
}
