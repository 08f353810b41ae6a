// Shared pieces of the spark engine tests: a generated model written and loaded (with
// or without packs, the switches set for the load), engines over it, prompts and the
// environment switches.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/spark/engine.h"
#include "support/spark_gen.h"
#include "support/tmpdir.h"

namespace sparkfix {

// Kernel teams sleep between calls as they do in the server, whose start-up sets this
// before any kernel runs (spinning teams would fight the pools for the cores).
inline const int kOmpBlocktime = ::setenv("KMP_BLOCKTIME", "0", 0);

using engine::spark::Engine;
using engine::spark::kVocab;
using testsupport::GenModel;
using testsupport::SparkRecipe;

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~EnvVar() { set(old_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) setenv(name_, v->c_str(), 1);
    else unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string keyOf(const SparkRecipe& r) {
  return std::to_string(r.layers) + "/" + std::to_string(r.dim) + "/" + std::to_string(r.heads) + "/" +
         std::to_string(r.kv) + "/" + std::to_string(r.ffn) + "/" + std::to_string(static_cast<int>(r.wtype)) + "/" +
         std::to_string(static_cast<int>(r.embd_type.value_or(r.wtype))) + "/" +
         std::to_string(static_cast<int>(r.up_type.value_or(r.wtype))) + "/" +
         std::to_string(static_cast<int>(r.down_type.value_or(r.wtype))) + "/" + std::to_string(r.seed);
}

// The generated model of a recipe, made once per test program (the 131072-row embedding
// makes every model some tens of megabytes).
inline const GenModel& generated(const SparkRecipe& r) {
  static std::map<std::string, GenModel> made;
  auto it = made.find(keyOf(r));
  if (it == made.end()) it = made.emplace(keyOf(r), testsupport::generateSpark(r)).first;
  return it->second;
}

// The file of a recipe's model, written once per test program.
inline std::string writtenFile(const SparkRecipe& r) {
  static testsupport::TmpDir dir;
  static std::map<std::string, std::string> files;
  auto it = files.find(keyOf(r));
  if (it == files.end()) {
    const std::string path = dir.file("m" + std::to_string(files.size()) + ".gguf");
    EXPECT_TRUE(generated(r).write(path));
    it = files.emplace(keyOf(r), path).first;
  }
  return it->second;
}

// A written model and the model loaded from it.
struct Rig {
  testsupport::TmpDir dir;
  testsupport::SparkLoaded lm;

  explicit Rig(const GenModel& m, bool packs = true) {
    EXPECT_TRUE(m.write(dir.file("spark.gguf")));
    open(dir.file("spark.gguf"), packs);
  }
  explicit Rig(const SparkRecipe& r, bool packs = true) { open(writtenFile(r), packs); }

  void open(const std::string& path, bool packs) {
    auto got = testsupport::openSpark(path);
    EXPECT_TRUE(got) << errName(got.error());
    if (!got) return;
    lm = std::move(*got);
    if (packs) {
      EXPECT_TRUE(lm.model->buildPacks());
    }
  }

  engine::spark::Model& model() { return *lm.model; }
  Engine engine(std::size_t max_ctx) {
    auto e = Engine::initCtx(*lm.model, max_ctx);
    EXPECT_TRUE(e);
    return std::move(*e);
  }
};

// n prompt ids in [16, 272) (byte and word tokens) that vary with the salt.
inline std::vector<std::uint32_t> prompt(std::size_t n, std::uint32_t salt = 0) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(16 + static_cast<std::uint32_t>((i * 37 + salt * 11 + 5) % 256));
  return ids;
}

inline SparkRecipe kquants() {
  SparkRecipe r = SparkRecipe::tiny();
  r.wtype = gguf::GgmlType::Q4_K;
  r.embd_type = gguf::GgmlType::Q6_K;
  return r;
}

}  // namespace sparkfix
