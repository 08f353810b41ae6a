#include "support/fnx_gen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <random>

#include "engine/flash_next/model.h"
#include "support/ggml_blocks.h"
#include "support/ref_quant.h"

namespace testsupport {

using gguf::GgmlType;
namespace fnx = engine::flash_next;

namespace {

std::uint64_t count(const std::vector<std::uint64_t>& dims) {
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  return n;
}

// Any type with a block layout, so files can carry types the engine refuses.
std::uint64_t tensorBytes(GgmlType t, const std::vector<std::uint64_t>& dims) {
  return dims[0] / gguf::GgmlType_blockElems(t) * gguf::GgmlType_blockBytes(t) * (count(dims) / dims[0]);
}

}  // namespace

FnxFile::FnxFile(std::uint64_t seed) : rng_{seed} { w_.add_str("general.architecture", "roza4zuv"); }

void FnxFile::values(const std::string& name, GgmlType t, std::vector<std::uint64_t> dims, std::span<const float> v) {
  ts_.push_back({name, t, dims, quantizeRows(t, v, dims[0])});
}

void FnxFile::tensor(const std::string& name, GgmlType t, std::vector<std::uint64_t> dims, float gain, float bias) {
  std::vector<float> v(count(dims));
  for (float& x : v) x = bias + gain * rng_.uni();
  values(name, t, std::move(dims), v);
}

void FnxFile::mat(const std::string& name, GgmlType t, std::uint64_t in, std::uint64_t rows, float gain) {
  tensor(name, t, {in, rows}, gain / std::sqrt(static_cast<float>(in)));
}

void FnxFile::random(const std::string& name, GgmlType t, std::vector<std::uint64_t> dims) {
  if (quantFits(t, dims[0])) {
    mat(name, t, dims[0], count(dims) / dims[0]);
    ts_.back().dims = std::move(dims);
    return;
  }
  std::mt19937 g(static_cast<std::uint32_t>(rng_.next()));
  ts_.push_back({name, t, dims, kref::randomBlocks(g, t, count(dims) / dims[0], dims[0])});
}

void FnxFile::hole(const std::string& name, GgmlType t, std::vector<std::uint64_t> dims) {
  ts_.push_back({name, t, std::move(dims), {}});
}

void FnxFile::zero(const std::string& name) {
  for (T& t : ts_)
    if (t.name == name) std::vector<std::uint8_t>().swap(t.bytes);
}

void FnxFile::drop(const std::string& name) {
  std::erase_if(ts_, [&](const T& t) { return t.name == name; });
}

void FnxFile::attnBlock(std::size_t l, GgmlType t) {
  mat(fnx::tname(l, "attn_q.weight"), t, fnx::kHidden, fnx::kQProj);
  mat(fnx::tname(l, "attn_k.weight"), t, fnx::kHidden, fnx::kKvW);
  mat(fnx::tname(l, "attn_v.weight"), t, fnx::kHidden, fnx::kKvW);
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
    end = (end + align - 1) / align * align;
    rel.push_back(end);
    w_.add_tensor(t.name, t.ty, t.dims, {});
    w_.set_tensor_offset(t.name, end);
    end += tensorBytes(t.ty, t.dims);
  }
  GgufWriter::Layout lay;
  if (auto st = w_.write_file(path, &lay); !st) return st;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(Err::WriteFailed);
  bool ok = ::ftruncate(fd, static_cast<off_t>(lay.data_offset + end)) == 0;
  for (std::size_t i = 0; ok && i < ts_.size(); ++i) {
    const auto& b = ts_[i].bytes;
    std::size_t done = 0;
    while (ok && done < b.size()) {
      const ssize_t n = ::pwrite(fd, b.data() + done, b.size() - done,
                                 static_cast<off_t>(lay.data_offset + rel[i] + done));
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok) return fail(Err::WriteFailed);
  return {};
}

std::vector<float> normals(std::size_t n, std::uint32_t seed, float sd) {
  std::mt19937 g(seed);
  std::normal_distribution<float> d(0.0f, sd);
  std::vector<float> v(n);
  for (float& x : v) x = d(g);
  return v;
}

}  // namespace testsupport
