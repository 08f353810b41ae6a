/*
 * Writes a minimal GGUF vocabulary into the object's own temporary directory, opens it and builds
 * the tokenizer from its metadata, aborting with the error name if a step fails. The opened file
 * stays a member, so fresh() can build further tokenizers from the same metadata.
 */
#include "support/byte_vocab.h"

#include <cstdio>
#include <cstdlib>

#include "support/gguf_writer.h"
#include "tokenizer/byte_level.h"

namespace testsupport {

namespace {
[[noreturn]] void die(const char* what, Err e) {
  std::fprintf(stderr, "ByteVocab: %s: %s\n", what, std::string(errName(e)).c_str());
  std::abort();
}
}  // namespace

ByteVocab::ByteVocab(const std::vector<std::string>& extra) {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.push_back(tokenizer::byte_level::encode_alloc(std::string(1, static_cast<char>(b))));
  for (const std::string& s : extra) {
    // The id is the size before the push, so the first extra gets 256. A repeated extra is stored
    // twice and the map keeps the later id.
    extra_[s] = static_cast<std::uint32_t>(tokens.size());
    tokens.push_back(tokenizer::byte_level::encode_alloc(s));
  }
  GgufWriter w;
  w.add_str("general.architecture", "qwen35");
  w.add_str("tokenizer.ggml.model", "gpt2");
  w.add_str("tokenizer.ggml.pre", "qwen2");
  w.add_str_array("tokenizer.ggml.tokens", tokens);
  w.add_str_array("tokenizer.ggml.merges", std::vector<std::string>{});
  std::string path = dir_.file("vocab.gguf");
  if (auto st = w.write_file(path); !st) die("write", st.error());
  auto f = gguf::ModelFile::open(path);
  if (!f) die("open", f.error());
  file_ = std::move(*f);
  auto t = tokenizer::mod::Tokenizer::from_gguf(file_->gguf());
  if (!t) die("tokenizer", t.error());
  tok_ = std::move(*t);
}

std::vector<std::uint32_t> ByteVocab::seq(const std::vector<std::string>& parts) const {
  std::vector<std::uint32_t> out;
  for (const std::string& p : parts) {
    // Only a part equal to an extra matches; an extra inside a longer part is spelled out in
    // bytes.
    if (auto it = extra_.find(p); it != extra_.end()) {
      out.push_back(it->second);
      continue;
    }
    for (unsigned char c : p) out.push_back(c);
  }
  return out;
}

std::unique_ptr<tokenizer::mod::Tokenizer> ByteVocab::fresh() const {
  auto t = tokenizer::mod::Tokenizer::from_gguf(file_->gguf());
  if (!t) std::abort();
  return std::make_unique<tokenizer::mod::Tokenizer>(std::move(*t));
}

}  // namespace testsupport
