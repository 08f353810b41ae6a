// Shared pieces of the engine runtime tests: small GGUF model files with a byte-level
// tokenizer, and a fake model family whose loader counts, sleeps, fails or throws on
// demand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "support/gguf_writer.h"
#include "tokenizer/byte_level.h"
#include "support/tmpdir.h"

namespace rtfix {

// A model file: the architecture, a gpt2 tokenizer of the 256 byte tokens plus `extra`
// tokens, and one small tensor of the given type.
struct ModelDesc {
  std::string arch = "fake";
  std::vector<std::string> extra_tokens{};
  gguf::GgmlType tensor_type = gguf::GgmlType::F32;
  bool tokenizer = true;
  std::optional<std::int64_t> eos{};  // "tokenizer.ggml.eos_token_id"
  std::optional<std::uint32_t> bos{};  // "tokenizer.ggml.bos_token_id"
  std::optional<bool> add_bos{};       // "tokenizer.ggml.add_bos_token"
};

inline void writeModel(const std::string& path, const ModelDesc& s = {}) {
  testsupport::GgufWriter w;
  if (!s.arch.empty()) w.add_str("general.architecture", s.arch);
  if (s.tokenizer) {
    std::vector<std::string> toks;
    for (unsigned b = 0; b < 256; ++b) toks.push_back(tokenizer::byte_level::encode_alloc(std::string(1, static_cast<char>(b))));
    for (const auto& t : s.extra_tokens) toks.push_back(t);
    w.add_str("tokenizer.ggml.model", "gpt2");
    w.add_str("tokenizer.ggml.pre", "qwen2");
    w.add_str_array("tokenizer.ggml.tokens", std::span<const std::string>(toks));
    w.add_str_array("tokenizer.ggml.merges", std::span<const std::string>());
  }
  if (s.eos) w.add_i64("tokenizer.ggml.eos_token_id", *s.eos);
  if (s.bos) w.add_u32("tokenizer.ggml.bos_token_id", *s.bos);
  if (s.add_bos) w.add_bool("tokenizer.ggml.add_bos_token", *s.add_bos);
  w.add_tensor_zeros("tok_embd.weight", s.tensor_type, {256, 2});
  auto st = w.write_file(path);
  if (!st) std::abort();
}

// Counts live family objects of every fake load.
struct FakeState {
  std::atomic<int> loads{0};
  std::atomic<int> alive{0};
  std::atomic<int> sleep_ms{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> throw_oom{false};
  std::mutex mu;
  std::map<std::string, std::size_t> extra;  // extra bytes by id
  std::size_t reclaim = 0;
};

class FakeModel : public runtime::FamilyModel {
 public:
  FakeModel(FakeState& s, std::size_t reclaim) : s_(s), reclaim_(reclaim) { ++s_.alive; }
  ~FakeModel() override { --s_.alive; }
  std::size_t reclaimableBytes() const override { return reclaim_; }

 private:
  FakeState& s_;
  std::size_t reclaim_;
};

inline runtime::Family fakeFamily(FakeState& s, std::vector<std::string> archs = {}) {
  return runtime::Family{
      "fake", std::move(archs),
      [&s](runtime::RealEngine&, std::string_view id, const gguf::ModelFile&,
           runtime::ErrMsg& e) -> Result<runtime::FamilyBuild> {
        ++s.loads;
        if (int ms = s.sleep_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (s.throw_oom) throw std::bad_alloc();
        if (s.fail) {
          (void)e.set("load " + std::string(id) + ": MissingTensor");
          return fail(Err::MissingTensor);
        }
        runtime::FamilyBuild b;
        std::size_t reclaim;
        {
          std::lock_guard<std::mutex> lock(s.mu);
          auto it = s.extra.find(std::string(id));
          b.extra_bytes = it == s.extra.end() ? 0 : it->second;
          reclaim = s.reclaim;
        }
        b.obj = std::make_unique<FakeModel>(s, reclaim);
        b.vocab = 256;
        b.eos = 0;
        b.end_of_turn = {0};
        return b;
      }};
}

// An engine over a temporary models directory whose family table is the fake alone.
struct Rig {
  testsupport::TmpDir dir;
  FakeState fake;
  std::unique_ptr<runtime::RealEngine> eng;

  explicit Rig(runtime::RealEngineConfig cfg = {}, std::vector<std::string> ids = {"a", "b", "c", "d"}) {
    cfg.models_dir = dir.path();
    if (cfg.default_model.empty()) cfg.default_model = "a";
    if (cfg.queue_timeout_ms == 0) cfg.queue_timeout_ms = 10000;
    for (const auto& id : ids) writeModel(dir.file(id + ".gguf"));
    eng = std::make_unique<runtime::RealEngine>(cfg);
    eng->families = {fakeFamily(fake)};
  }
};

}  // namespace rtfix
