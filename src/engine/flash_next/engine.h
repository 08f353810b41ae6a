// The state of one flash-next sequence: a convolution ring and a recurrent state per
// delta-net block, the keys and values of every position per attention block, the
// per-layer-embedding history, the tokens stepped so far and the mixes' scratch.
//
// Every array lives on the heap and is owned by the engine. A new engine is at
// position 0 with zeroed delta-net state (about 119 MB for the 36 blocks); each step
// appends one position and nothing is ever removed. One thread steps an engine at a
// time; the model is shared read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/flash_next/hc.h"
#include "engine/flash_next/model.h"
#include "err.h"

namespace engine::flash_next {

// One delta-net block's recurrent state.
struct GdnState {
  // The convolution inputs of the last four positions, oldest in row 0, newest in row 3
  // (4 rows of 10240).
  std::vector<float> ring;
  // 48 heads of 128 x 128 at h · 16384; element (i, j) (key index i, value index j) at
  // 128 i + j.
  std::vector<float> state;
  // Ring rows holding real inputs (rows 4 - seen .. 3), 0 to 4.
  std::size_t seen = 0;
};

// The projections of one delta-net step.
struct GdnProj {
  std::array<float, kGdnChannels> qkv;  // queries 0.., keys 2048.., values 4096..
  std::array<float, kGdnVHeads> alpha;
  std::array<float, kGdnVHeads> beta;
  std::array<float, kGdnValW> z;
};

struct RowBlock;

struct Engine {
  const Model* m = nullptr;
  std::array<std::optional<GdnState>, kBlocks> gdn;  // present exactly for delta-net blocks
  // Attention blocks: 512 values per position (head 0 then head 1); keys after norm and
  // rotation, values as projected.
  std::array<std::vector<float>, kBlocks> kv_k, kv_v;
  std::vector<float> ple_hist;       // 10240 values per position
  std::vector<std::uint32_t> toks;   // one id per position stepped
  std::vector<float> scratch;        // kScratch values for the mixes

  // A fresh engine (OutOfMemory; nothing stays allocated on failure).
  static Result<Engine> init(const Model& m);
  // Frees every array; the engine is empty afterwards.
  void deinit();
  // A deep copy standing after the same tokens (delta-net states, key and value lists,
  // history, tokens) with a fresh scratch. OutOfMemory.
  Result<Engine> clone() const;

  // One token at the next position p = toks.size(): embedding into four equal streams,
  // the per-layer embedding before block 1, then for each of the 48 blocks the mix, the
  // attention or delta-net mixer, the combine, the mix, the mixture of experts and the
  // combine. With logits (248320 values, one per row of "output.weight") the final mix
  // and the output head follow; without, the step ends after the blocks.
  //
  // Failures (OutOfMemory, MissingTensor, MissingMetadata, BadDimensions) leave the
  // engine partly advanced: the token and its history slot are already appended and
  // earlier blocks have moved on. Such an engine must be discarded.
  //
  // Debug dumps on steps with logits (variables read at every step, any value turns a
  // dump on): ORV_FNX_LDUMP writes the four streams (40960 bytes) after block l to
  // "{value}.{l}", or to the value itself when that name does not fit 512 bytes;
  // ORV_FNX_HID writes the final hidden vector (10240 bytes) to the value. Write
  // failures are ignored.
  Status stepInner(std::uint32_t token, float* logits);
  // The same step; the request driver passes logits only for the last prompt token.
  Status stepInnerOpt(std::uint32_t token, float* logits) { return stepInner(token, logits); }
  // The prompt ids in blocks of up to `block` positions from position toks.size() on,
  // logits (when given) after the last one: every state, list and history ends as
  // stepping the ids one at a time leaves it, and the logits are the same bits (see
  // block.h). block below 2, or any debug dump switched on, steps them one at a time.
  // keep_going, when set, is asked before every block (every position when stepping):
  // false stops the prompt there (the blocks before it stay done) and the result is
  // false. Failures as for stepInner (OutOfMemory also for the block's buffers).
  Result<bool> prefill(std::span<const std::uint32_t> ids, float* logits, std::size_t block,
                       const std::function<bool()>& keep_going = {});
  // The step with logits.
  Status stepLogits(std::uint32_t token, std::span<float> logits);
  // Values held (list lengths, not capacities) in all arrays, the measure of the cache
  // sizing: history, scratch, tokens, rings and states, keys and values.
  std::size_t elementCount() const;

  // ---- the session file (session.cpp) ----
  //
  // One file, "{dir}/roza4zuv.fnxsess", holds the state after the last prompt any
  // flash-next request finished, so a later request (also after a restart) whose prompt
  // begins with the saved tokens resumes from it. Little-endian, packed:
  //   u32 magic 0x464E5831; u32 compat length, compat bytes; u32 n, n token ids;
  //   48 layer records, layer 0 first: a delta-net layer is u32 tag 1, u32 seen,
  //   u32 40960 and the ring, u32 786432 and the state; an attention layer is u32 tag
  //   2, u32 count and the keys, u32 count and the values;
  //   u32 count and the per-layer-embedding history.
  static constexpr std::uint32_t kSessMagic = 0x464E5831;

  // The file's path in dir; dir (when shorter than 4096 bytes) is created with mode
  // 0700 first, an error ignored.
  static std::string sessPath(std::string_view dir);
  // The whole file image of this engine.
  std::vector<std::uint8_t> serializeAlloc() const;
  static void appendU32(std::vector<std::uint8_t>& out, std::uint32_t v);
  static void appendF32s(std::vector<std::uint8_t>& out, std::span<const float> v);
  // Serialises, then writes on a detached thread (16 MiB stack, 4 KiB guard; on the
  // calling thread when none starts): a temporary file next to the target, renamed
  // into place; one writer at a time. Every failure is silent.
  void saveDiskAsync(std::string_view dir) const;
  // An engine restored from dir's file for a prompt, or none: the file must carry this
  // model's compat string, 0 < n < prompt length saved tokens equal to the prompt's
  // first n, every layer record of its block's kind with the engine's sizes (at most 4
  // ring rows filled, n rows of keys and values, n history vectors).
  static std::optional<Engine> loadDisk(const Model& m, std::string_view dir,
                                        std::span<const std::uint32_t> prompt);

  // A byte cursor over a file image.
  struct Reader {
    std::span<const std::uint8_t> b;
    std::size_t pos = 0;
    std::optional<std::uint32_t> u32v();
    // A count that must equal dst's length, then that many values into dst.
    bool f32into(std::span<float> dst);
    // A count, then that many values appended to dst.
    bool f32s(std::vector<float>& dst);
  };

  // The attention block l at position p (its cache holds exactly p rows on entry and
  // p + 1 on success): in and out 2560 values. MissingTensor, BadDimensions,
  // OutOfMemory; a failure before the cache append leaves the cache unchanged.
  Status attnStep(std::size_t l, std::size_t p, std::span<const float> in, std::span<float> out);
  // The same for the rows of a block at positions p .. p + rows - 1 (b.in to b.sub).
  Status attnRows(std::size_t l, std::size_t p, RowBlock& b, std::size_t rows);
};

namespace testing {
// Blocks until no session writer is running.
void waitSessionWriters();
}  // namespace testing

}  // namespace engine::flash_next
