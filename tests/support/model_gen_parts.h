// Pieces shared by the synthetic model generators: a fixed random stream, the
// byte-level BPE vocabulary with special tokens, and the tensor builder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "err.h"
#include "gguf.h"
#include "support/model_gen.h"

namespace testsupport::gen {

// splitmix64: a fixed, library-independent stream.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  float uni() { return static_cast<float>(static_cast<double>(next() >> 40) / 8388608.0 - 1.0); }
};

// A special token and its token type (3 control, 4 user-defined).
using Special = std::pair<const char*, int>;

struct Vocab {
  std::vector<std::string> tokens;
  std::vector<std::int32_t> types;
  std::vector<std::string> merges;
  // Id of a token text (the last id when absent: never asked for such a text).
  std::uint32_t id(std::string_view text) const;
};

// The 256 byte tokens, the merged words (the built-in ones, then `extra_words`), filler
// tokens up to `vocab` entries and the specials: after everything else, or with the
// lowest ids when specials_first.
Vocab buildVocab(std::uint32_t vocab, std::span<const Special> specials, bool specials_first,
                 std::span<const std::string> extra_words = {});

// The chat specials of the qwen35 files.
std::span<const Special> qwenSpecials();

// Metadata "tokenizer.ggml.tokens", "token_type" and "merges" of a gpt2 vocabulary.
void setVocab(GenModel& m, const Vocab& v);
GgufValue strArray(const std::vector<std::string>& xs);

struct Builder {
  gguf::GgmlType wtype;
  Rng rng;
  GenModel m;

  // t when rows of cols values fit its blocks, else Q8_0, else F16.
  static gguf::GgmlType fit(gguf::GgmlType t, std::uint64_t cols);
  // Uniform values bias + gain * [-1, 1), stored as type t (falling back when the row
  // width does not fit the type's blocks).
  void tensor(const std::string& name, gguf::GgmlType t, std::vector<std::uint64_t> dims, float gain, float bias = 0);
  // A weight matrix of rows x cols in wtype, scaled by gain / sqrt(cols).
  void mat(const std::string& name, std::uint64_t cols, std::uint64_t rows, float gain = 1.0f);
  void norm(const std::string& name, std::uint64_t n);
};

// Opens a model file and loads it with load(file) into a record with members `file`
// and `model` (the file stays open while the model lives).
template <class Out, class Load>
Result<Out> openWith(const std::string& path, Load&& load) {
  Out lm;
  auto f = gguf::ModelFile::open(path);
  if (!f) return fail(f.error());
  lm.file = std::move(*f);
  auto m = load(*lm.file);
  if (!m) return fail(m.error());
  lm.model = std::move(*m);
  return lm;
}

}  // namespace testsupport::gen
