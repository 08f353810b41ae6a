/*
 * Collects a model's tensors as records and writes them out as one GGUF file. A record carries its
 * own bytes, a blob shared with other records, parts at given offsets, or nothing at all, in which
 * case its data reads as zeros. Block builders such as attnBlock() and moeBlock() add records
 * through tensor(), mat() and slices(), and wholeModel() calls them for the full layout. The flag
 * holes_ turns tensor() and mat() into makers of empty records, which keeps blocks that a test
 * does not need cheap in memory and time. write() must come last, after any zero() or drop().
 */
#include "support/fnx_gen.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/flash_next/model.h"
#include "engine/flash_next/ple.h"
#include "support/ggml_blocks.h"
#include "support/ref_quant.h"

namespace testsupport {

using gguf::GgmlType;
namespace fnx = engine::flash_next;

namespace {

// An empty list gives 1, the empty product.
std::uint64_t count(const std::vector<std::uint64_t>& dims) {
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  return n;
}

// Any type with a block layout, so files can carry types the engine refuses.
std::uint64_t tensorBytes(GgmlType t, const std::vector<std::uint64_t>& dims) {
  // Bytes of one row times the number of rows: F32 with dims {4, 3} gives 4 * 4 * 3 = 48. The
  // division drops a partial block, so dims[0] should be a whole number of blocks.
  return dims[0] / gguf::GgmlType_blockElems(t) * gguf::GgmlType_blockBytes(t) * (count(dims) / dims[0]);
}

}  // namespace

FnxFile::FnxFile(std::uint64_t seed) : rng_{seed} { w_.add_str("general.architecture", "roza4zuv"); }

void FnxFile::values(const std::string& name, GgmlType t, std::vector<std::uint64_t> dims, std::span<const float> v) {
  // dims is copied and not moved, because dims[0] is still read later in the same braces.
  ts_.push_back({name, t, dims, quantizeRows(t, v, dims[0]), {}, nullptr});
}

void FnxFile::tensor(const std::string& name, GgmlType t, std::vector<std::uint64_t> dims, float gain, float bias) {
  // Nothing is drawn for a hole, so the random values of later tensors depend on which earlier
  // ones were holes.
  if (holes_) {
    hole(name, GgmlType::F32, std::move(dims));
    return;
  }
  // Drawn and encoded a few rows at a time, straight into the tensor's bytes (rows are
  // encoded independently, so the bytes equal those of encoding all values at once).
  if (!quantFits(t, dims[0])) std::abort();
  const std::uint64_t cols = dims[0], rows = count(dims) / cols;
  // About 65536 values per round: 256 columns give 256 rows at a time, and rows wider than 65536
  // go one by one.
  const std::uint64_t chunk = std::max<std::uint64_t>(1, 65536 / cols);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(tensorBytes(t, dims));
  std::vector<float> v;
  for (std::uint64_t r = 0; r < rows; r += chunk) {
    v.resize(std::min(chunk, rows - r) * cols);
    for (float& x : v) x = bias + gain * rng_.uni();
    quantizeRowsAppend(t, v, cols, bytes);
  }
  ts_.push_back({name, t, std::move(dims), std::move(bytes), {}, nullptr});
}

void FnxFile::mat(const std::string& name, GgmlType t, std::uint64_t in, std::uint64_t rows, float gain) {
  if (holes_) {
    // Q4_K packs 256 values to a block, so other widths take Q5_1, whose blocks hold 32. The
    // requested type is not used for a hole.
    hole(name, in % 256 == 0 ? GgmlType::Q4_K : GgmlType::Q5_1, {in, rows});
    return;
  }
  // The key holds type and shape but not the gain, so with reuse on, a later matrix of the same
  // kind takes the first one's bytes, scale included.
  const std::string key = std::string(gguf::GgmlType_name(t)) + ":" + std::to_string(in) + "x" + std::to_string(rows);
  if (reuse_) {
    if (auto it = made_.find(key); it != made_.end()) {
      ts_.push_back({name, t, {in, rows}, {}, {}, it->second});
      return;
    }
  }
  tensor(name, t, {in, rows}, gain / std::sqrt(static_cast<float>(in)));
  if (reuse_) {
    // tensor() has just appended this matrix, so back() is its record. Its bytes move into a
    // shared blob that later records point to without copying.
    auto blob = std::make_shared<const std::vector<std::uint8_t>>(std::move(ts_.back().bytes));
    ts_.back().bytes.clear();
    ts_.back().blob = blob;
    made_[key] = blob;
  }
}

void FnxFile::random(const std::string& name, GgmlType t, std::vector<std::uint64_t> dims) {
  if (quantFits(t, dims[0])) {
    // mat() takes two dimensions, so higher ones are folded into rows, {256, 4, 3} becoming 256 by
    // 12. The real dims are put back on the record it appended.
    mat(name, t, dims[0], count(dims) / dims[0]);
    ts_.back().dims = std::move(dims);
    return;
  }
  // For types that cannot be quantised at this width, raw random blocks are made instead. Their
  // generator is seeded from rng_, so the file still depends on the seed alone.
  std::mt19937 g(static_cast<std::uint32_t>(rng_.next()));
  ts_.push_back({name, t, dims, kref::randomBlocks(g, t, count(dims) / dims[0], dims[0]), {}, nullptr});
}

void FnxFile::hole(const std::string& name, GgmlType t, std::vector<std::uint64_t> dims) {
  ts_.push_back({name, t, std::move(dims), {}, {}, nullptr});
}

void FnxFile::zero(const std::string& name) {
  for (T& t : ts_)
    if (t.name == name) {
      // Swapping with an empty vector gives the memory back, which clear() would not. Resetting
      // the blob drops only this record's share, so other tensors using it keep their values. The
      // record stays, and the tensor reads as zeros.
      std::vector<std::uint8_t>().swap(t.bytes);
      t.parts.clear();
      t.blob.reset();
    }
}

void FnxFile::drop(const std::string& name) {
  std::erase_if(ts_, [&](const T& t) { return t.name == name; });
}

void FnxFile::slices(const std::string& name, GgmlType t, std::vector<std::uint64_t> dims,
                     std::span<const std::size_t> which, float gain) {
  const std::uint64_t in = dims[0];
  // One unit is an expert's slice of a stack, or one row of a matrix.
  const std::uint64_t unit_rows = dims.size() > 2 ? dims[1] : 1;
  // Units are stored at u * unit_bytes within the tensor. For F32 slices of 4 rows by 8 columns
  // that is 128 bytes each, so unit 3 starts at 384.
  const std::uint64_t unit_bytes = tensorBytes(t, {in, unit_rows});
  std::string key = std::string(gguf::GgmlType_name(t)) + ":";
  for (auto d : dims) key += std::to_string(d) + "x";
  // The chosen units are part of the key, since the stored parts carry their offsets; as in mat(),
  // the gain is not.
  for (auto u : which) key += std::to_string(u) + ",";
  if (reuse_) {
    if (auto it = made_parts_.find(key); it != made_parts_.end()) {
      ts_.push_back({name, t, std::move(dims), {}, it->second, nullptr});
      return;
    }
  }
  // dims is empty after this move; the code below relies on the copy of its first entry in `in`.
  T tt{name, t, std::move(dims), {}, {}, nullptr};
  const float g = gain / std::sqrt(static_cast<float>(in));
  for (std::size_t u : which) {
    std::vector<float> v(in * unit_rows);
    for (float& x : v) x = g * rng_.uni();
    tt.parts.emplace_back(u * unit_bytes, std::make_shared<const std::vector<std::uint8_t>>(quantizeRows(t, v, in)));
  }
  if (reuse_) made_parts_[key] = tt.parts;
  ts_.push_back(std::move(tt));
}

void FnxFile::moeBlock(std::size_t l, GgmlType t) {
  const std::uint64_t H = fnx::kHidden, W = fnx::kExpertW, E = fnx::kExperts;
  // The router matrix is a hole even in a live block, so its product gives each expert the same
  // score. Values are then supplied only for experts 0 to 9; the others are zeros.
  hole(fnx::tname(l, "ffn_gate_inp.weight"), GgmlType::Q8_0, {H, E});
  const std::size_t first[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  if (holes_) {
    hole(fnx::tname(l, "ffn_gate_exps.weight"), GgmlType::Q4_K, {H, W, E});
    hole(fnx::tname(l, "ffn_up_exps.weight"), GgmlType::Q4_K, {H, W, E});
    hole(fnx::tname(l, "ffn_down_exps.weight"), GgmlType::Q5_1, {W, H, E});
  } else {
    slices(fnx::tname(l, "ffn_gate_exps.weight"), t, {H, W, E}, first, 2.0f);
    slices(fnx::tname(l, "ffn_up_exps.weight"), t, {H, W, E}, first, 2.0f);
    slices(fnx::tname(l, "ffn_down_exps.weight"), GgmlType::Q8_0, {W, H, E}, first);
  }
  mat(fnx::tname(l, "ffn_gate_shexp.weight"), t, H, W, 2.0f);
  mat(fnx::tname(l, "ffn_up_shexp.weight"), t, H, W, 2.0f);
  // The down matrix has rows of the expert width, which may not fit t's block size even when the
  // hidden width does.
  mat(fnx::tname(l, "ffn_down_shexp.weight"), quantFits(t, W) ? t : GgmlType::Q8_0, W, H);
  tensor(fnx::tname(l, "ffn_gate_inp_shexp.weight"), GgmlType::F32, {H}, 0.05f);
}

void FnxFile::wholeModel(const Whole& w) {
  auto& m = meta();
  m.add_u64_array(fnx::kPleMultKey, std::vector<std::uint64_t>{0x9E3779B97F4A7C15ull, 1000003ull, 0xC2B2AE3D27D4EB4Full});
  std::vector<std::uint64_t> off, voc;
  for (std::uint64_t h = 0; h < 16; ++h) {
    // The spans do not overlap: the sizes run from 1000 to 1015, below the spacing of 1100. The
    // last span starts at 16500 and ends before 17515, inside the 17600 table rows used below.
    off.push_back(1100 * h);
    voc.push_back(1000 + h);
  }
  m.add_u64_array(fnx::kPleOffsetKey, off);
  m.add_u64_array(fnx::kPleVocabKey, voc);
  for (std::size_t l = 0; l < fnx::kBlocks; ++l) {
    // Blocks not listed in w.live are written as holes; the flag is set afresh for each block.
    holes_ = std::find(w.live.begin(), w.live.end(), l) == w.live.end();
    if (fnx::isAttnLayer(l)) {
      attnBlock(l, w.t);
    } else {
      gdnBlock(l, w.t);
    }
    hcMix(l, "attn", w.t);
    hcMix(l, "ffn", w.t);
    moeBlock(l, w.t);
    if (l == fnx::kPleBlock) {
      // Remembers the block's state, because the flag must be off while the table is made and on
      // again for the two matrices, which then become holes. This branch names the same tensors as
      // pleBlock(), so a change to that list belongs in both places.
      const bool dead = holes_;
      holes_ = false;  // the table and hash must hold usable rows
      if (dead) {
        tensor(std::string(fnx::kPleTable), GgmlType::F32, {fnx::kPleRowW, 17600}, 1.0f);
        holes_ = true;
        mat(fnx::tname(l, "ple_key.weight"), w.t, fnx::kHidden, fnx::kStreamsW);
        mat(fnx::tname(l, "ple_value.weight"), w.t, fnx::kHidden, fnx::kHidden);
        for (const char* s : {"key", "query", "conv"})
          tensor(fnx::tname(l, std::string("ple_norm_") + s + ".weight"), GgmlType::F32, {fnx::kStreamsW}, 0.5f, 1.0f);
        tensor(fnx::tname(l, "ple_conv1d.weight"), GgmlType::F32, {fnx::kConvTaps, fnx::kStreamsW}, 0.6f);
      } else {
        pleBlock(w.t, 17600);
      }
    }
  }
  // The last block may have left the flag set, and the final mix must hold real values.
  holes_ = false;
  hcFinal(w.t);
  std::vector<std::size_t> head_rows(w.head_rows);
  for (std::size_t r = 0; r < w.head_rows; ++r) head_rows[r] = r;
  // Only the first head_rows rows are filled, so the logits of higher ids come out as 0.
  slices("output.weight", w.head, {fnx::kHidden, fnx::kVocab}, head_rows);
  // Only the listed tokens get an embedding; any other id reads a row of zeros, so w.tokens must
  // name each token a test feeds in.
  slices("token_embd.weight", GgmlType::Q8_0, {fnx::kHidden, fnx::kVocab}, w.tokens, 40.0f);
}

void FnxFile::tokenizer(std::uint32_t fillers) {
  // buildVocab counts the specials in the total and puts them last.
  const std::uint32_t n = fillers > 0 ? fillers : static_cast<std::uint32_t>(fnx::kCtxPad);
  // The specials come on top of n, so the first of them has id n.
  const gen::Vocab v =
      gen::buildVocab(static_cast<std::uint32_t>(n + gen::qwenSpecials().size()), gen::qwenSpecials(), false);
  w_.add_str("tokenizer.ggml.model", "gpt2");
  w_.add_str("tokenizer.ggml.pre", "qwen35");
  w_.add("tokenizer.ggml.tokens", gen::strArray(v.tokens));
  std::vector<std::uint8_t> raw;
  // Each type is stored as four bytes, lowest first: 3 becomes 3, 0, 0, 0. The array below is
  // given the number of types, not of bytes.
  for (std::int32_t t : v.types)
    for (int b = 0; b < 4; ++b) raw.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(t) >> (8 * b)));
  w_.add("tokenizer.ggml.token_type",
         GgufValue::rawArray(static_cast<std::uint32_t>(GgufType::I32), v.types.size(), raw));
  w_.add("tokenizer.ggml.merges", gen::strArray(v.merges));
}

void FnxFile::attnBlock(std::size_t l, GgmlType t) {
  mat(fnx::tname(l, "attn_q.weight"), t, fnx::kHidden, fnx::kQProj);
  mat(fnx::tname(l, "attn_k.weight"), t, fnx::kHidden, fnx::kKvW);
  mat(fnx::tname(l, "attn_v.weight"), t, fnx::kHidden, fnx::kKvW);
  // Norm weights are drawn around 1 (bias 1, gain 0.5), so the norm scales its input without
  // wiping it out.
  tensor(fnx::tname(l, "attn_q_norm.weight"), GgmlType::F32, {fnx::kHeadDim}, 0.5f, 1.0f);
  tensor(fnx::tname(l, "attn_k_norm.weight"), GgmlType::F32, {fnx::kHeadDim}, 0.5f, 1.0f);
  mat(fnx::tname(l, "attn_output.weight"), t, fnx::kAttnOutIn, fnx::kHidden);
}

void FnxFile::gdnBlock(std::size_t l, GgmlType t) {
  mat(fnx::tname(l, "attn_qkv.weight"), t, fnx::kHidden, fnx::kGdnChannels);
  mat(fnx::tname(l, "ssm_alpha.weight"), t, fnx::kHidden, fnx::kGdnVHeads);
  mat(fnx::tname(l, "ssm_beta.weight"), t, fnx::kHidden, fnx::kGdnVHeads, 2.0f);
  mat(fnx::tname(l, "attn_gate.weight"), t, fnx::kHidden, fnx::kGdnValW, 2.0f);
  tensor(fnx::tname(l, "ssm_conv1d.weight"), GgmlType::F32, {fnx::kConvTaps, fnx::kGdnChannels}, 0.6f);
  // Decay rates below zero, so the state fades (exp of a negative product).
  tensor(fnx::tname(l, "ssm_a"), GgmlType::F32, {fnx::kGdnVHeads}, 0.7f, -0.8f);
  tensor(fnx::tname(l, "ssm_dt.bias"), GgmlType::F32, {fnx::kGdnVHeads}, 1.0f);
  tensor(fnx::tname(l, "ssm_norm.weight"), GgmlType::F32, {fnx::kGdnHeadDim}, 0.5f, 1.0f);
  mat(fnx::tname(l, "ssm_out.weight"), t, fnx::kGdnValW, fnx::kHidden);
}

void FnxFile::hcMix(std::size_t l, std::string_view s, GgmlType t) {
  const std::string p = fnx::tname(l, "hc_" + std::string(s) + "_");
  tensor(p + "norm.weight", GgmlType::F32, {fnx::kStreamsW}, 0.5f, 1.0f);
  mat(p + "down.weight", t, fnx::kStreamsW, fnx::kHcBottleneck, 4.0f);
  // The up matrix has rows only as wide as the bottleneck; where t's blocks do not fit that width,
  // F16 is used, which has no block size to respect.
  mat(p + "up.weight", quantFits(t, fnx::kHcBottleneck) ? t : GgmlType::F16, fnx::kHcBottleneck, fnx::kStreamsW,
      4.0f);
  mat(p + "inject.weight", t, fnx::kStreamsW, fnx::kStreams, 4.0f);
}

void FnxFile::hcFinal(GgmlType t) {
  tensor("output_hc_norm.weight", GgmlType::F32, {fnx::kStreamsW}, 0.5f, 1.0f);
  mat("output_hc_down.weight", t, fnx::kStreamsW, fnx::kHcBottleneck, 4.0f);
  mat("output_hc_up.weight", quantFits(t, fnx::kHcBottleneck) ? t : GgmlType::F16, fnx::kHcBottleneck,
      fnx::kStreamsW, 4.0f);
}

void FnxFile::pleBlock(GgmlType t, std::uint64_t table_rows) {
  const std::size_t l = fnx::kPleBlock;
  // table_rows must cover the offsets and sizes in the metadata; wholeModel() passes 17600 for its
  // own.
  tensor("per_layer_token_embd.weight", GgmlType::F32, {fnx::kPleRowW, table_rows}, 1.0f);
  mat(fnx::tname(l, "ple_key.weight"), t, fnx::kHidden, fnx::kStreamsW);
  mat(fnx::tname(l, "ple_value.weight"), t, fnx::kHidden, fnx::kHidden);
  for (const char* s : {"key", "query", "conv"})
    tensor(fnx::tname(l, std::string("ple_norm_") + s + ".weight"), GgmlType::F32, {fnx::kStreamsW}, 0.5f, 1.0f);
  tensor(fnx::tname(l, "ple_conv1d.weight"), GgmlType::F32, {fnx::kConvTaps, fnx::kStreamsW}, 0.6f);
}

Status FnxFile::write(const std::string& path) {
  const std::uint64_t align = w_.layout_alignment();
  std::vector<std::uint64_t> rel;
  std::uint64_t end = 0;
  for (const T& t : ts_) {
    // Rounds up to the alignment: with 32, an end of 100 becomes 128, and 128 stays.
    end = (end + align - 1) / align * align;
    rel.push_back(end);
    // Registered without data and given its offset by hand, so the writer produces only the header
    // and the payload never passes through it. The records are added to w_ on each call, so write
    // once per object.
    w_.add_tensor(t.name, t.ty, t.dims, {});
    w_.set_tensor_offset(t.name, end);
    end += tensorBytes(t.ty, t.dims);
  }
  GgufWriter::Layout lay;
  if (auto st = w_.write_file(path, &lay); !st) return st;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(Err::WriteFailed);
  // Stretches the file to its full size first. Bytes that are never written read as zero, which is
  // how holes and the gaps between parts get their contents, even at the end of the file.
  bool ok = ::ftruncate(fd, static_cast<off_t>(lay.data_offset + end)) == 0;
  auto put = [&](const std::vector<std::uint8_t>& b, std::uint64_t at) {
    std::size_t done = 0;
    // pwrite may store less than asked, so the loop goes on from done. A result of 0 or less
    // clears ok, which also stops the remaining tensors.
    while (ok && done < b.size()) {
      const ssize_t n = ::pwrite(fd, b.data() + done, b.size() - done, static_cast<off_t>(at + done));
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
  };
  for (std::size_t i = 0; ok && i < ts_.size(); ++i) {
    // A record with neither blob nor bytes writes nothing here, and its parts, if it has any,
    // follow at their own offsets.
    put(ts_[i].blob ? *ts_[i].blob : ts_[i].bytes, lay.data_offset + rel[i]);
    for (const auto& [off, b] : ts_[i].parts) put(*b, lay.data_offset + rel[i] + off);
  }
  // close() stands first so that the descriptor is closed even after an earlier failure; the other
  // way round, && would skip it.
  ok = ::close(fd) == 0 && ok;
  if (!ok) return fail(Err::WriteFailed);
  return {};
}

std::vector<float> normals(std::size_t n, std::uint32_t seed, float sd) {
  // A fresh generator per call, so equal arguments give equal values whatever ran before. sd must
  // be above 0.
  std::mt19937 g(seed);
  std::normal_distribution<float> d(0.0f, sd);
  std::vector<float> v(n);
  for (float& x : v) x = d(g);
  return v;
}

}  // namespace testsupport
