// Flash-next models (GGUF architecture "roza4zuv"): a 48-block hybrid of gated
// delta-net blocks and output-gated attention blocks, each followed by a 512-expert
// mixture of experts, with four residual streams joined by hyper-connections and a
// per-layer embedding built from hashed token n-grams.
//
// Every dimension is a constant of the family; the only metadata read are the three
// hash arrays of the per-layer embedding. Weights are read in place from the mapped
// file on every step; nothing is repacked. A model is read-only and shared by every
// sequence of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "err.h"
#include "gguf.h"

namespace engine::flash_next {

inline constexpr std::size_t kHidden = 2560;            // one residual stream
inline constexpr std::size_t kStreams = 4;
inline constexpr std::size_t kStreamsW = 10240;         // all four streams
inline constexpr std::size_t kBlocks = 48;
inline constexpr std::size_t kVocab = 248320;           // logits, rows of "output.weight"
inline constexpr std::uint32_t kCtxPad = 248044;        // context id before position 0
inline constexpr std::size_t kMaxIn = 16384;            // widest input of any product
inline constexpr double kEps = 1e-6;

// Attention blocks.
inline constexpr std::size_t kQHeads = 24, kKvHeads = 2, kHeadDim = 256;
inline constexpr std::size_t kQProj = 12288;            // per head 256 queries then 256 gates
inline constexpr std::size_t kKvW = 512;                // per position, both key/value heads
inline constexpr std::size_t kAttnOutIn = 6144;
inline constexpr std::size_t kRopeDims = 64;

// Delta-net blocks.
inline constexpr std::size_t kGdnChannels = 10240;      // queries 2048, keys 2048, values 6144
inline constexpr std::size_t kGdnKHeads = 16, kGdnVHeads = 48, kGdnHeadDim = 128;
inline constexpr std::size_t kGdnKeyOff = 2048, kGdnValOff = 4096;
inline constexpr std::size_t kGdnValW = 6144;
inline constexpr std::size_t kConvTaps = 4;
inline constexpr std::size_t kGdnRing = kConvTaps * kGdnChannels;                     // 40960
inline constexpr std::size_t kGdnState = kGdnVHeads * kGdnHeadDim * kGdnHeadDim;     // 786432

// Hyper-connections and the per-layer embedding.
inline constexpr std::size_t kHcBottleneck = 320;
inline constexpr std::size_t kPleHeads = 16, kPleRowW = 160;
inline constexpr std::size_t kPleBlock = 1;             // the block it precedes

// Mixture of experts.
inline constexpr std::size_t kExperts = 512, kExpertsUsed = 10, kExpertW = 640;

// True for the attention blocks (3, 7, ..., 47).
constexpr bool isAttnLayer(std::size_t l) { return l % 4 == 3; }

// A tensor entry with the absolute byte offset of its data in the mapping.
struct TensorRef {
  const gguf::TensorEntry* t = nullptr;
  std::uint64_t abs = 0;
  std::size_t width() const { return t->dims.empty() ? 1 : static_cast<std::size_t>(t->dims[0]); }
  std::size_t rows() const { return t->dims.size() > 1 ? static_cast<std::size_t>(t->dims[1]) : 1; }
  std::size_t experts() const { return t->dims.size() > 2 ? static_cast<std::size_t>(t->dims[2]) : 1; }
};

struct Model {
  const gguf::ModelFile* mf = nullptr;  // every weight is read in place from its mapping
  bool owned = false;                   // set by the loader; the engine does not read it

  // A model over an open file. What the step would otherwise run into later is refused
  // here with MissingMetadata: an "output.weight" that is not 2560 wide with 248320
  // rows, a "token_embd.weight" that is not 2560 wide, and, when the file carries the
  // per-layer-embedding metadata, hash arrays that are unusable or point outside the
  // table (see ple.h). Tensors the file lacks are left for the step to report.
  static Result<Model> fromFile(const gguf::ModelFile& mf);

  // The named tensor, or MissingTensor.
  Result<TensorRef> tensorAbs(std::string_view name) const;
  const std::uint8_t* bytes() const { return mf->mapping().data(); }

  // Row `id` of "token_embd.weight" (2560 values, no scaling) into out. MissingTensor;
  // MissingMetadata for an id at or past the table's rows.
  Status embedRow(std::uint32_t id, std::span<float> out) const;
};

// "blk.{l}.{suffix}".
std::string tname(std::size_t l, std::string_view suffix);

}  // namespace engine::flash_next
