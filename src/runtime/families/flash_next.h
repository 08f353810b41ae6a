// Pieces of the flash-next request driver that the request path shares: the context
// cap, the special-token mask with its thinking test, and the family's loader row; and
// the engine steps the driver calls, which tests replace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "err.h"
#include "gguf.h"
#include "runtime/core/errors.h"
#include "runtime/core/model.h"

namespace runtime {

// The engine operations the flash-next driver calls: a fresh engine, a deep copy, and
// one token step (logits 248320 values or null), a prompt in blocks. The defaults are the engine's own;
// tests put a scripted step here.
struct FnxSteps {
  std::function<Result<FnxEnginePtr>(const engine::flash_next::Model&)> init;
  std::function<Result<FnxEnginePtr>(const engine::flash_next::Engine&)> clone;
  std::function<Status(engine::flash_next::Engine&, std::uint32_t, float*)> step;
  // The rest of a prompt in blocks (Engine::prefill with the block size of the
  // environment); keep_going asked before every block. When empty, the prompt goes
  // through step one position at a time, keep_going asked before each.
  std::function<Result<bool>(engine::flash_next::Engine&, std::span<const std::uint32_t>, float*,
                             const std::function<bool()>&)>
      prefill;
};
FnxSteps defaultFnxSteps();

// The context cap of the family: max-context when it lies in 1 .. 2047, else 2048.
std::size_t flashNextCap(std::size_t max_context);

// The mask over the special ids 248044 .. 248319 applied before every sampling.
struct FlashNextDecodeMask {
  static constexpr std::uint32_t kFirstSpecial = 248044;
  static constexpr std::uint32_t kEndOfText = 248044, kAltEnd = 248046;
  static constexpr std::uint32_t kThinkOpen = 248068, kThinkClose = 248069;

  std::size_t answer_tokens = 0;  // 0 until a non-blank answer token, then 1
  bool thinking = false;

  // Thinking mode: among the prompt ids that are 248045, 248046, 248068 or 248069,
  // the last is 248068.
  static bool thinkingFrom(std::span<const std::uint32_t> prompt);
  // Every special id to minus infinity, except 248069 while thinking, or 248044 and
  // 248046 once an answer token was seen outside thinking.
  void apply(std::span<float> logits) const;
};

// The flash-next model over an open file (the loader has checked the host's RAM):
// template qwen38, vocabulary 248320, end id 248044 and "<|im_end|>", no BOS.
Result<FamilyBuild> loadFlashNextModel(RealEngine& eng, std::string_view id, const gguf::ModelFile& mf, ErrMsg& e);

}  // namespace runtime
