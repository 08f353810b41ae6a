// Flash-next test files. Every dimension of the family is fixed (a real file is tens of
// gigabytes), so tests write files that hold only the tensors of the block under
// test, at their real shapes, and leave the rest out; tensors too large to fill (the
// output head, the embedding tables) can be holes: the file is sparse there and the
// hole reads as zero blocks.
//
//   FnxFile f(7);
//   f.gdnBlock(0, gguf::GgmlType::Q8_0);
//   f.hole("output.weight", gguf::GgmlType::Q8_0, {2560, 248320});
//   f.write(dir.file("b.gguf"));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"
#include "gguf.h"
#include "support/gguf_writer.h"
#include "support/model_gen_parts.h"

namespace testsupport {

class FnxFile {
 public:
  explicit FnxFile(std::uint64_t seed);

  // Metadata ("general.architecture" is "roza4zuv" already).
  GgufWriter& meta() { return w_; }

  // Values bias + gain · [-1, 1) stored as t (F32, F16, BF16, Q8_0, Q4_0, Q4_K, Q5_K,
  // Q6_K); dims as in the file (width first).
  void tensor(const std::string& name, gguf::GgmlType t, std::vector<std::uint64_t> dims, float gain,
              float bias = 0.0f);
  // Given values stored as t.
  void values(const std::string& name, gguf::GgmlType t, std::vector<std::uint64_t> dims,
              std::span<const float> v);
  // A weight of rows x in scaled by gain / sqrt(in).
  void mat(const std::string& name, gguf::GgmlType t, std::uint64_t in, std::uint64_t rows, float gain = 1.0f);
  // Random contents of any supported type: values stored through the reference
  // quantisers where they take the type and width, else random blocks.
  void random(const std::string& name, gguf::GgmlType t, std::vector<std::uint64_t> dims);
  // A tensor left as a hole of zero blocks.
  void hole(const std::string& name, gguf::GgmlType t, std::vector<std::uint64_t> dims);
  // Turns an added tensor into a hole (all zero), or leaves it out of the file.
  void zero(const std::string& name);
  void drop(const std::string& name);

  // Every tensor one block reads, large matrices stored as t, small vectors as F32.
  void attnBlock(std::size_t l, gguf::GgmlType t);
  void gdnBlock(std::size_t l, gguf::GgmlType t);
  // The four tensors of one mix; s is "attn" or "ffn".
  void hcMix(std::size_t l, std::string_view s, gguf::GgmlType t);
  void hcFinal(gguf::GgmlType t);
  // The per-layer-embedding block's tensors (block 1) and a table of table_rows rows.
  void pleBlock(gguf::GgmlType t, std::uint64_t table_rows);

  // Writes the file: the header, then the tensors at aligned offsets; holes are not
  // written (the file is extended over them). WriteFailed.
  Status write(const std::string& path);

  gen::Rng& rng() { return rng_; }

 private:
  struct T {
    std::string name;
    gguf::GgmlType ty;
    std::vector<std::uint64_t> dims;
    std::vector<std::uint8_t> bytes;  // empty: a hole
  };
  GgufWriter w_;
  gen::Rng rng_;
  std::vector<T> ts_;
};

// n normally distributed values (mean 0) from a fixed seed.
std::vector<float> normals(std::size_t n, std::uint32_t seed, float sd = 1.0f);

}  // namespace testsupport
