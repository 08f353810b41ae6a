// What choice scoring needs of a spark model: a context, the spark prompt cache and the
// spark prefill. The spark family provides it through FamilyModel::sparkScoring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "err.h"

namespace runtime {

class SparkScoring {
 public:
  // One sequence of the spark model.
  class Context {
   public:
    virtual ~Context() = default;
  };

  virtual ~SparkScoring() = default;
  // The number of logits of a spark prefill.
  static constexpr std::size_t kVocab = 131072;
  // A context for cap positions, from the heap. OutOfMemory.
  virtual Result<std::unique_ptr<Context>> context(std::size_t cap) = 0;
  // Restores the longest cached prefix of ids into the context (only prefixes longer
  // than 15 ids, never all of them) and returns its length, 0 when none.
  virtual std::size_t restore(std::span<const std::uint32_t> ids, Context& ctx) = 0;
  // Runs ids[from ..] into the context and writes the kVocab logits after the last one;
  // false when the forward pass fails.
  virtual bool prefill(Context& ctx, std::span<const std::uint32_t> ids, std::size_t from, float* logits) = 0;
  // Offers the prompt and its filled context to the prompt cache.
  virtual void offer(std::span<const std::uint32_t> ids, const Context& ctx) = 0;
};

}  // namespace runtime
