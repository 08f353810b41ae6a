// orvandel-mkmodel: writes a synthetic hybrid model file with random weights.
//
//   orvandel-mkmodel --preset tiny --arch qwen35 --type Q8_0 -o tiny.gguf
//   orvandel-mkmodel --preset bench --arch qwen35moe --type Q4_K -o bench.gguf
//
// Options: --preset tiny|bench, --arch qwen35|qwen35moe, --type F32|F16|BF16|Q8_0|
// Q4_0|Q4_K|Q5_K|Q6_K (projection and feed-forward weights), --embd-type T,
// --out-type T, --seed N, --layers N, --pattern LALA (A attention, L delta-net),
// --tied, --untied, --ungated, --ssm-ba, --no-shared, --vocab N, -o PATH.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/model_gen.h"

namespace {

std::optional<gguf::GgmlType> typeOf(std::string_view s) {
  using G = gguf::GgmlType;
  for (G t : {G::F32, G::F16, G::BF16, G::Q8_0, G::Q4_0, G::Q4_K, G::Q5_K, G::Q6_K})
    if (gguf::GgmlType_name(t) == s) return t;
  return std::nullopt;
}

int usage() {
  std::fprintf(stderr,
               "usage: orvandel-mkmodel [--preset tiny|bench] [--arch qwen35|qwen35moe] [--type T]\n"
               "       [--embd-type T] [--out-type T] [--seed N] [--layers N] [--pattern LALA]\n"
               "       [--tied|--untied] [--ungated] [--ssm-ba] [--no-shared] [--vocab N] -o PATH\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string preset = "tiny", arch = "qwen35", out;
  std::optional<gguf::GgmlType> type, embd_type, out_type;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint32_t> layers, vocab;
  std::string pattern;
  bool tied = false, untied = false, ungated = false, ssm_ba = false, no_shared = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto val = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--preset" || a == "--arch" || a == "--type" || a == "--embd-type" || a == "--out-type" ||
        a == "--seed" || a == "--layers" || a == "--pattern" || a == "--vocab" || a == "-o") {
      const char* v = val();
      if (!v) return usage();
      if (a == "--preset") preset = v;
      else if (a == "--arch") arch = v;
      else if (a == "-o") out = v;
      else if (a == "--pattern") pattern = v;
      else if (a == "--seed") seed = std::strtoull(v, nullptr, 10);
      else if (a == "--layers") layers = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
      else if (a == "--vocab") vocab = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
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
  if (out.empty() || (preset != "tiny" && preset != "bench") || (arch != "qwen35" && arch != "qwen35moe"))
    return usage();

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

  auto model = testsupport::generateModel(recipe);
  if (auto s = model.write(out); !s) {
    std::fprintf(stderr, "cannot write %s: %s\n", out.c_str(), std::string(errName(s.error())).c_str());
    return 1;
  }
  return 0;
}
