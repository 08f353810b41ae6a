// Document-parsing model files and trunks for tests and benchmarks: the tensor list both
// loaders read, small files with every tensor (values, types and omissions chosen by
// the caller), the full-size file of holes, and reduced trunks built in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/nemotron/parse.h"
#include "gguf.h"

namespace testsupport {

class GgufWriter;

struct ParseItem {
  std::string name;
  std::size_t count;
};

// Every tensor both loaders read, in their order, with the count read from it.
std::vector<ParseItem> parseItems(const engine::nemotron_parse::TrunkShape& t,
                                  const engine::nemotron_parse::DecoderShape& d);

// The byte-level vocabulary of 256 tokens every document-parsing file carries.
void addParseTokenizer(GgufWriter& w);

// Sizes of the loader tests (no forward runs on them).
inline const engine::nemotron_parse::TrunkShape kSmallTrunk{16, 8, 2, 4, 32, 8, 32, 24};
inline const engine::nemotron_parse::DecoderShape kSmallDecoder{50, 8, 16};
// Sizes a forward runs on: width 40 in 4 heads of 10, 2 x 2 patches, an 8 x 8 position
// table, MLP 64, neck 16 (conv2 16 x 64), the summary of three class tokens.
inline const engine::nemotron_parse::TrunkShape kFwdTrunk{40, 12, 8, 64, 64, 16, 1024, 120, 4};

struct ParseFileRecipe {
  engine::nemotron_parse::TrunkShape trunk = kSmallTrunk;
  engine::nemotron_parse::DecoderShape dec = kSmallDecoder;
  // May change an item's count or return false to leave the tensor out.
  std::function<bool(ParseItem&)> edit;
  // The stored type of a tensor (F32 when absent, or when the type does not fit).
  std::function<gguf::GgmlType(const std::string&)> typeOf;
  // The values of a tensor (absent: sin(0.37 * (i + k)) for the k-th tensor, from 1).
  std::function<void(const std::string&, std::vector<float>&)> values;
};

// Writes a file with every tensor of the recipe; false when it cannot be written.
bool writeParseFile(const std::string& path, const ParseFileRecipe& recipe);

// A full-size file whose tensors are zero Q4_0 blocks stored as holes: small on disk,
// the real counts after load (about 3.6 GB of f32). `skip` names a tensor left out.
bool writeSparse(const std::string& path, const std::string& skip);

// A trunk of shape s with deterministic values of a sensible scale: weights uniform in
// +-1/sqrt(in), biases and norm shifts in +-0.1, norm scales near 1, class tokens and
// the position table in +-1. identity_blocks zeroes every block's output projections
// (a block then leaves its input unchanged). Only the first `filled` blocks get weights
// (the rest stay empty, for a caller that never reaches them).
std::unique_ptr<engine::nemotron_parse::VisionTrunk> randomTrunk(
    const engine::nemotron_parse::TrunkShape& s, std::uint32_t seed, bool identity_blocks = false,
    std::size_t filled = engine::nemotron_parse::kTrunkBlocks);

// Values uniform in [-scale, scale) from a seeded generator.
std::vector<float> parseRandom(std::size_t n, float scale, std::uint32_t seed);

// A decoder of shape s with values of a sensible scale (as randomTrunk's).
std::unique_ptr<engine::nemotron_parse::Decoder> randomDecoder(const engine::nemotron_parse::DecoderShape& s,
                                                               std::uint32_t seed);

}  // namespace testsupport
