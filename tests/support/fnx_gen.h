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
#include <map>
#include <memory>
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

  // Stacks (dims {in, rows, experts}) or matrices ({in, rows}) of which only the listed
  // experts' slices (or rows) hold values, scaled like mat; the rest is a hole.
  void slices(const std::string& name, gguf::GgmlType t, std::vector<std::uint64_t> dims,
              std::span<const std::size_t> which, float gain = 1.0f);

  // While on, every matrix the block helpers below add is a hole of a small type with a
  // fused product (Q4_K for widths of 256 multiples, else Q5_1) and every vector a hole of F32.
  void holesOnly(bool on) { holes_ = on; }
  // While on, a matrix or slice list of a shape and type made before is stored again
  // from the same bytes (a realistic amount of weight data without generating it all;
  // the copies sit at their own offsets in the file).
  void reuseBytes(bool on) { reuse_ = on; }

  // Every tensor one block reads, large matrices stored as t, small vectors as F32.
  void attnBlock(std::size_t l, gguf::GgmlType t);
  void gdnBlock(std::size_t l, gguf::GgmlType t);
  // The four tensors of one mix; s is "attn" or "ffn".
  void hcMix(std::size_t l, std::string_view s, gguf::GgmlType t);
  void hcFinal(gguf::GgmlType t);
  // The per-layer-embedding block's tensors (block 1) and a table of table_rows rows.
  void pleBlock(gguf::GgmlType t, std::uint64_t table_rows);

  // A block's mixture of experts with a hole router (so the picks are experts 0-9,
  // weights 0.1 each): the slices of experts 0-9 and the shared expert as t (down
  // projections Q8_0: their 640-wide rows take no K-quant), the shared gate vector F32.
  void moeBlock(std::size_t l, gguf::GgmlType t);

  // A whole model at full size that stays small on disk: blocks in `live` carry
  // values (t), the others are holes and act as the identity on the streams; the
  // per-layer embedding with its hash metadata and a 17600-row table; embedding rows
  // of `tokens`; the first head_rows rows of an output head of type head.
  struct Whole {
    gguf::GgmlType t = gguf::GgmlType::Q8_0;
    gguf::GgmlType head = gguf::GgmlType::Q8_0;
    std::vector<std::size_t> live = {0, 1, 3};
    std::vector<std::size_t> tokens;
    std::size_t head_rows = 4096;
  };
  void wholeModel(const Whole& w);

  // A byte-level vocabulary with the chat specials from id 248044 on (so the end of
  // text is 248044, <think> 248068 and </think> 248069, as the family expects). With
  // `fillers` > 0 the specials start at that id instead (a small file whose tokenizer
  // builds quickly; its ids no longer match the family's).
  void tokenizer(std::uint32_t fillers = 0);

  // Writes the file: the header, then the tensors at aligned offsets; holes are not
  // written (the file is extended over them). WriteFailed.
  Status write(const std::string& path);

  gen::Rng& rng() { return rng_; }

 private:
  struct T {
    std::string name;
    gguf::GgmlType ty;
    std::vector<std::uint64_t> dims;
    std::vector<std::uint8_t> bytes;  // empty: a hole (apart from parts)
    using Part = std::pair<std::uint64_t, std::shared_ptr<const std::vector<std::uint8_t>>>;
    std::vector<Part> parts;  // byte offset, bytes
    std::shared_ptr<const std::vector<std::uint8_t>> blob;  // bytes shared with other tensors
  };
  bool holes_ = false;
  bool reuse_ = false;
  std::map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>> made_;  // shape key -> bytes
  std::map<std::string, std::vector<T::Part>> made_parts_;
  GgufWriter w_;
  gen::Rng rng_;
  std::vector<T> ts_;
};

// n normally distributed values (mean 0) from a fixed seed.
std::vector<float> normals(std::size_t n, std::uint32_t seed, float sd = 1.0f);

}  // namespace testsupport
