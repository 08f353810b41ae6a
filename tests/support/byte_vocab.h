// A byte-level tokenizer for prompt and decoding tests, built through a GGUF file:
// ids 0-255 are the single bytes (so plain text encodes to its byte values, one id per
// byte, with no merges), then the given extra tokens from id 256 on, each stored in
// byte-level form. Extra tokens may hold any bytes, e.g. half of a character.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gguf.h"
#include "support/tmpdir.h"
#include "tokenizer/mod.h"

namespace testsupport {

class ByteVocab {
 public:
  explicit ByteVocab(const std::vector<std::string>& extra);  // aborts when it cannot be built

  const tokenizer::mod::Tokenizer& tok() const { return tok_; }
  // Another tokenizer of the same vocabulary, owned by the caller (a loaded model's).
  std::unique_ptr<tokenizer::mod::Tokenizer> fresh() const;
  // Id of an extra token.
  std::uint32_t id(const std::string& extra) const { return extra_.at(extra); }
  // Ids of a sequence of parts: a part that is an extra token gives its id, any other
  // part the values of its bytes.
  std::vector<std::uint32_t> seq(const std::vector<std::string>& parts) const;

 private:
  TmpDir dir_;
  std::unique_ptr<gguf::ModelFile> file_;
  tokenizer::mod::Tokenizer tok_;
  std::map<std::string, std::uint32_t> extra_;
};

}  // namespace testsupport
