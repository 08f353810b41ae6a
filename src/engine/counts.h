// Counts read from a model file's metadata, held against what the file can back before
// any loader sizes memory from them. A count that no tensor of the file backs (or a
// product of counts that overflows 64 bits) is a damaged or hostile file: the loaders
// refuse it instead of allocating per-layer arrays, scratch or logits from it.
//
//   if (auto st = counts::layersBacked(layers, g); !st) return st;    // MissingTensor
//   auto n = counts::product({heads, head_dim});                       // BadDimensions
//   if (auto st = counts::fitsFile(*n * 4, file_bytes); !st) return st;
#pragma once

#include <cstdint>
#include <initializer_list>

#include "err.h"
#include "gguf.h"

namespace engine::counts {

// Every layer has tensors of its own: MissingTensor when the block count exceeds the
// number of tensors in the file.
Status layersBacked(std::uint64_t layers, const gguf::Gguf& g);

// The product of the factors; BadDimensions when it does not fit 64 bits.
Result<std::uint64_t> product(std::initializer_list<std::uint64_t> factors);

// BadDimensions when bytes (memory sized from counts for one sequence or one model
// table) exceed the whole file: no honest file declares state larger than itself.
Status fitsFile(std::uint64_t bytes, std::uint64_t file_bytes);

}  // namespace engine::counts
