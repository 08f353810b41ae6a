// The decoding loop of the dense decoder: a prompt with spliced embedding rows, run in
// blocks of rows, then sampled token by token.
#include <algorithm>
#include <new>

#include "engine/dense.h"
#include "engine/runner/sample_loop.h"
#include "par.h"

namespace engine::dense {

namespace {

// Prompt rows per block: each weight is read once for this many positions.
constexpr std::size_t kPromptBlock = 64;

// Owns an initialised sampler so that deinit runs on every exit from the generation, including a
// failed decoding step.
struct DenseSamplerLease {
  sampler::CpuSampler smp;
  ~DenseSamplerLease() { smp.deinit(); }
};

}  // namespace

// Spliced and looked-up rows fill one block buffer, and the passes over it fill the key/value
// cache; the last pass leaves the logits from which sampling starts. Each sampled token is then
// embedded and run as a single row.
Result<runner::GenOutput> generateMmDense(const DenseModel& m, std::span<const std::uint32_t> ids,
                                          std::span<const float> embeds, std::uint32_t splice_token,
                                          std::span<const std::int32_t> positions, std::int32_t rope_start,
                                          const sampler::Sampling& sp0, const runner::TokenSink* sink,
                                          kv_cache::Kind kv_kind, std::size_t max_context) {
  sampler::Sampling sp = sp0;
  const std::size_t n = ids.size();
  std::size_t max_tokens = sp.max_tokens;
  // A max_context of 0 means no cap. Otherwise prompt and output share it: with 100 prompt ids, a
  // context of 128 and 512 requested tokens, max_tokens becomes 28.
  if (max_context != 0) {
    if (n >= max_context) return fail(Err::ContextLengthExceeded);
    max_tokens = std::min(max_tokens, max_context - n);
  }
  sp.max_tokens = max_tokens;
  // The blocks read positions through a raw pointer, so its length must be checked here; extra
  // entries are ignored.
  if (positions.size() < n) return fail(Err::InvalidData);

  auto guard = par::ActiveGuard::enter();
  auto kv = kv_cache::KvCache::alloc(kv_kind, m.layers, m.kvDim(), n + max_tokens);
  if (!kv) return fail(kv.error());
  auto scratch = DenseScratch::make(m, n + max_tokens);
  if (!scratch) return fail(scratch.error());
  runner::GenOutput out;
  std::vector<float> logits, x;
  try {
    logits.assign(m.vocab, 0.0f);
    x.assign(m.dim, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }

  const std::size_t block = std::min(n, kPromptBlock);
  auto bs = DenseBlockScratch::make(m, block, n);
  if (!bs) return fail(bs.error());
  std::vector<float> xs;
  try {
    xs.assign(block * m.dim, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  const std::size_t rows = m.dim == 0 ? 0 : embeds.size() / m.dim;
  std::size_t next_row = 0;
  for (std::size_t i0 = 0; i0 < n; i0 += block) {
    // A receiver that left while the prompt is read ends the generation there, with
    // nothing generated.
    if (sink != nullptr && !sink->stillWanted()) {
      out.prompt_tokens = n;
      out.finish = "stop";
      return out;
    }
    // The last block may be short: 150 ids run as 64, 64 and 22, and only the third reaches n and
    // fills logits.
    const std::size_t count = std::min(block, n - i0);
    for (std::size_t t = 0; t < count; ++t) {
      float* xt = xs.data() + t * m.dim;
      // Embedding rows are used in prompt order, and next_row carries over from block to block.
      // More splice tokens than whole rows is an error.
      if (ids[i0 + t] == splice_token) {
        if (next_row >= rows) return fail(Err::InvalidData);
        std::copy_n(embeds.begin() + next_row * m.dim, m.dim, xt);
        ++next_row;
      } else if (auto st = m.embed(ids[i0 + t], xt); !st) {
        return fail(st.error());
      }
    }
    // Only the prompt's last position needs its logits.
    m.forwardBlock(*scratch, *bs, xs.data(), count, i0, positions.data() + i0, *kv,
                   i0 + count == n ? logits.data() : nullptr);
  }

  auto smp0 = sampler::CpuSampler::init(sp, m.eos, m.end_of_turn, ids);
  if (!smp0) return fail(smp0.error());
  DenseSamplerLease smp{std::move(*smp0)};
  out.prompt_tokens = n;
  const runner::TokenSink no_sink{};
  std::size_t k = 0;
  auto st = runner::sampleInto(
      smp.smp, logits, sink ? *sink : no_sink, out, [&] { return k < max_tokens; },
      [&](std::uint32_t id) -> Status {
        if (auto e = m.embed(id, x.data()); !e) return e;
        // The cache slot and the rotary position advance together but start apart: with n = 100,
        // rope_start = 40 and k = 2, the token goes to slot 102 at position 42, given for all
        // three coordinates.
        const std::int32_t p = rope_start + static_cast<std::int32_t>(k);
        m.forwardMm(*scratch, x.data(), n + k, p, p, p, *kv, logits.data());
        ++k;
        return {};
      });
  if (!st) return fail(st.error());
  out.gen_tokens = out.ids.size();
  return out;
}

}  // namespace engine::dense
