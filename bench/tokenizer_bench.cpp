// Encoding throughput (bytes per second) of real vocabularies on English, code and CJK
// text. Vocabularies: the reference model beside the project (151k-token byte-level BPE,
// pre-tokenizer qwen35), and, when ORV_TOKREF_GGUF_DIR names the directory written by
// tests/tokenizer/make_reference.mjs, its qwen3.gguf and gemma3.gguf.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gguf.h"
#include "support/shared_models.h"
#include "tokenizer/mod.h"

namespace {

const char* const kEnglish =
    "The history of the city begins with a small settlement on the northern bank of the river, "
    "where traders exchanged salt, timber and wool. Over the following centuries it grew into a "
    "market town, and by the time the first railway arrived it had become the region's busiest "
    "port. Visitors today can still walk along the old quay, where warehouses have been turned "
    "into galleries, cafes and small theatres. It's easy to spend a whole afternoon there; we'd "
    "recommend starting early, before the tour groups arrive at about 10:30.\n\n";

const char* const kCode =
    "static int parse_header(const uint8_t *buf, size_t len, struct header *out) {\n"
    "    if (len < HEADER_SIZE) {\n"
    "        return -EINVAL;\n"
    "    }\n"
    "    out->magic = read_u32(buf);\n"
    "    out->version = read_u16(buf + 4);\n"
    "    for (size_t i = 0; i < out->count && i < MAX_ENTRIES; ++i) {\n"
    "        out->entries[i].offset = read_u64(buf + 8 + i * 16);\n"
    "    }\n"
    "    return 0; // ok\n"
    "}\n\n"
    "def tokenize(text: str) -> list[int]:\n"
    "    ids = [vocab.get(w, UNK) for w in text.split()]\n"
    "    return ids if ids else [BOS]\n\n";

// Nearly every character here takes three bytes in UTF-8, so a text of the same byte size holds
// about a third as many characters as the English one. Keep that in mind when comparing bytes per
// second.
const char* const kCjk =
    "人工智能是计算机科学的一个分支，它企图了解智能的实质，并生产出一种新的能以人类智能相似的方式做出反应的智能机器。"
    "该领域的研究包括机器人、语言识别、图像识别、自然语言处理和专家系统等。"
    "東京は日本の首都であり、世界有数の大都市です。ひらがなとカタカナ、そして漢字を組み合わせて文章を書きます。"
    "서울은 대한민국의 수도이며 가장 큰 도시입니다。\n";

// Repeats the whole sample, each time followed by a running number and a newline, until at least
// `bytes` bytes are there. The text is never cut, so no UTF-8 sequence is split, and it may run
// over by less than one round: a 99-byte sample and a target of 200 give rounds of 101 bytes and a
// result of 202.
std::string make_text(const char* sample, std::size_t bytes) {
  std::string s;
  for (int n = 0; s.size() < bytes; ++n) {
    s += sample;
    s += std::to_string(n);
    s += '\n';
  }
  return s;
}

// Keeps a tokenizer together with the file it was built from. The registered benchmarks hold plain
// pointers to both, so a Vocab must neither move nor be destroyed before the runs are over.
struct Vocab {
  std::string name;
  std::unique_ptr<gguf::ModelFile> file;
  tokenizer::mod::Tokenizer tok;
};

std::vector<std::string> vocab_files() {
  std::vector<std::string> out;
  if (auto p = testsupport::referenceModel("qwen35-tiny-q8_0.gguf"); !p.empty()) out.push_back(p);
  if (const char* dir = std::getenv("ORV_TOKREF_GGUF_DIR")) {
    for (const char* f : {"qwen3.gguf", "gemma3.gguf"}) {
      std::string p = std::string(dir) + "/" + f;
      if (std::filesystem::exists(p)) out.push_back(p);
    }
  }
  return out;
}

// The token count is that of the last iteration, which is enough because the text is the same each
// time; an empty result divides by 1 instead of 0.
void BM_Encode(benchmark::State& state, const tokenizer::mod::Tokenizer* tok, const std::string* text) {
  std::size_t ids = 0;
  for (auto _ : state) {
    auto r = tok->encode(*text);
    // SkipWithError does not end a range-based loop by itself, so the return is needed.
    if (!r) {
      state.SkipWithError("encode failed");
      return;
    }
    ids = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
  state.counters["bytes_per_token"] = static_cast<double>(text->size()) / static_cast<double>(ids ? ids : 1);
}

// Building the tokenizer from the file's metadata.
void BM_Build(benchmark::State& state, const gguf::ModelFile* file) {
  // The tokenizer is local to the loop body, so the time includes destroying it as well as
  // building it.
  for (auto _ : state) {
    auto t = tokenizer::mod::Tokenizer::from_gguf(file->gguf());
    if (!t) {
      state.SkipWithError("from_gguf failed");
      return;
    }
    benchmark::DoNotOptimize(t->vocab.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Each entry is allocated on its own, so its address stays the same when the vector grows.
  static std::vector<std::unique_ptr<Vocab>> vocabs;
  for (const std::string& path : vocab_files()) {
    auto f = gguf::ModelFile::open(path);
    if (!f) continue;
    auto t = tokenizer::mod::Tokenizer::from_gguf((*f)->gguf());
    if (!t) continue;
    // Moving the unique_ptr leaves the ModelFile itself where it is.
    auto v = std::make_unique<Vocab>(Vocab{std::filesystem::path(path).stem().string(), std::move(*f), std::move(*t)});
    vocabs.push_back(std::move(v));
  }
  if (vocabs.empty()) {
    std::fprintf(stderr, "no vocabulary found (reference model or ORV_TOKREF_GGUF_DIR)\n");
    // Having nothing to measure is reported but does not count as a failure.
    return 0;
  }
  static const std::string english = make_text(kEnglish, 1 << 20);
  static const std::string code = make_text(kCode, 1 << 20);
  static const std::string cjk = make_text(kCjk, 1 << 20);
  for (const auto& v : vocabs) {
    // Registration only stores the pointers; nothing runs until RunSpecifiedBenchmarks. Each
    // vocabulary gets one build and three encode benchmarks.
    benchmark::RegisterBenchmark((v->name + "/build").c_str(), BM_Build, v->file.get())
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    for (auto [label, text] : {std::pair{"english", &english}, std::pair{"code", &code}, std::pair{"cjk", &cjk}}) {
      benchmark::RegisterBenchmark((v->name + "/" + label).c_str(), BM_Encode, &v->tok, text)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
