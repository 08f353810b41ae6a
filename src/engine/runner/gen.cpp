// Generation loop of a hybrid model: context limit, a state from the pool,
// prefix reuse and capture, prefill, then token-by-token sampling that streams
// every accepted id to the sink.
#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "engine/batcher.h"
#include "engine/kv_store.h"
#include "engine/runner/runner.h"
#include "engine/runner/internal.h"
#include "engine/runner/sample_loop.h"
#include "par.h"

namespace engine::runner {

namespace {

using sampler::CpuSampler;
using sampler::Sampling;

// Gives the state back to the model's pool on every exit.
struct StateLease {
  HybridModel& m;
  HybridState st;
  ~StateLease() { m.releaseState(std::move(st)); }
};

struct SnapRef {
  HybridSnapshot* s = nullptr;
  ~SnapRef() {
    if (s) s->release();
  }
  HybridSnapshot* take() { return std::exchange(s, nullptr); }
};

struct SamplerLease {
  CpuSampler smp;
  ~SamplerLease() { smp.deinit(); }
};

// Context check and token-limit clamp shared by both entry points.
Result<std::size_t> clampTokens(std::size_t n, std::size_t max_tokens, const GenerateOpts& opts) {
  if (n == 0) return fail(Err::EmptyPrompt);
  if (opts.max_context != 0) {
    if (n >= opts.max_context) return fail(Err::ContextLengthExceeded);
    if (max_tokens > opts.max_context - n) max_tokens = opts.max_context - n;
  }
  return max_tokens;
}

// The end of a generation whose receiver left before the prompt was read: nothing is
// generated, like a sink that refused the first token.
GenOutput abandoned(std::size_t n) {
  GenOutput out;
  out.prompt_tokens = n;
  out.finish = "stop";
  return out;
}

// Every id must name a row of the embedding.
bool idsInVocab(const HybridModel& m, std::span<const std::uint32_t> ids) {
  for (std::uint32_t id : ids)
    if (id >= m.vocab) return false;
  return true;
}

// Decode on the calling thread, feeding generated token k at position n + k and
// rotary position rope(k). logits hold the prediction of position n on entry.
template <class Rope>
Result<GenOutput> decodeHere(const HybridModel& m, HybridState& st, CpuSampler& smp, std::vector<float>& logits,
                             std::size_t n, std::size_t max_tokens, const TokenSink* sink, Rope rope) {
  GenOutput out;
  out.prompt_tokens = n;
  out.finish = "length";
  std::vector<float> x = af32(m.dim);
  std::size_t pos = n;
  try {
    out.ids.reserve(std::min<std::size_t>(max_tokens, 4096));
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  const TokenSink quiet{};
  auto more = [&] { return out.ids.size() < max_tokens; };
  auto step = [&](std::uint32_t id) -> Status {
    m.embedRow(id, x.data());
    const std::int32_t r = rope(out.ids.size() - 1);
    m.forwardHybridMm(x.data(), pos, r, r, r, {}, st, logits.data());
    ++pos;
    return {};
  };
  if (auto done = sampleInto(smp, logits, sink != nullptr ? *sink : quiet, out, more, step); !done)
    return fail(done.error());
  out.gen_tokens = out.ids.size();
  return out;
}

// Prompt positions [from, to) fed on the batching thread, in chunks between its decode
// steps, and the logits of position to - 1 into `logits` when given; false when the
// receiver left before the last chunk. then_capture: st is captured next, and the
// capture's arrays are made into it meanwhile.
Result<bool> prefillBatched(HybridModel& m, std::span<const std::uint32_t> ids, std::size_t from, std::size_t to,
                            HybridState& st, float* logits, const TokenSink* sink,
                            CaptureArrays* then_capture = nullptr) {
  batcher::Slot slot;
  slot.m = &m;
  slot.logits = logits;
  slot.pos = from;
  slot.st = &st;
  slot.prompt = ids;
  slot.pre_end = to;
  slot.sink = sink;
  slot.max_tokens = 0;
  if (auto q = batcher::submit(slot); !q) return fail(q.error());
  if (then_capture) *then_capture = CaptureArrays::forState(st);
  batcher::waitDone(slot);
  return slot.pos == to;
}

// Decode on the batching thread: the sequence goes there in a slot, with prompt
// positions [from, n) still to feed, and this thread sleeps until it is complete. A
// sampler failure there ends the slot with finish "error" and the tokens accepted so
// far; a receiver that left before the prompt was fed, with "stop" and no tokens.
Result<GenOutput> decodeBatched(HybridModel& m, HybridState& st, CpuSampler& smp, std::vector<float>& logits,
                                std::span<const std::uint32_t> ids, std::size_t from, std::size_t max_tokens,
                                const TokenSink* sink) {
  const std::size_t n = ids.size();
  std::vector<float> x = af32(m.dim);
  std::vector<std::uint32_t> out;
  try {
    out.assign(max_tokens, 0);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  batcher::Slot slot;
  slot.m = &m;
  slot.logits = logits.data();
  slot.x = x.data();
  slot.pos = from;
  slot.st = &st;
  slot.prompt = ids;
  slot.pre_end = n;
  slot.smp = &smp;
  slot.sink = sink;
  slot.max_tokens = max_tokens;
  slot.out_ids = out.data();
  if (auto q = batcher::submitAndWait(slot); !q) return fail(q.error());
  GenOutput r;
  r.prompt_tokens = n;
  r.gen_tokens = slot.gen;
  r.finish = slot.finish;
  out.resize(slot.gen);
  r.ids = std::move(out);
  return r;
}

}  // namespace

Result<GenOutput> generateIds(HybridModel& m, std::span<const std::uint32_t> ids, const Sampling& sp0,
                              const TokenSink* sink, const GenerateOpts& opts) {
  const std::size_t n = ids.size();
  Sampling sp = sp0;
  auto mt = clampTokens(n, sp.max_tokens, opts);
  if (!mt) return fail(mt.error());
  if (!idsInVocab(m, ids)) return fail(Err::InvalidData);
  const std::size_t max_tokens = *mt;
  sp.max_tokens = max_tokens;

  // This thread counts as a running generation only while it computes. With the
  // batching thread it mostly prepares and waits, and a tick that starts while another
  // thread counts runs on the batching thread alone: a request setting up its state
  // must not stall every sequence that decodes.
  // With the batching thread this thread only prepares, at the lowest priority: clearing
  // or restoring the state and capturing a prefix copy tens of megabytes while other
  // requests' steps run. Once it computes itself it leads a team again, at its own
  // priority.
  std::optional<par::ActiveGuard> guard;
  std::optional<par::LowPriority> low;
  auto computing = [&guard, &low] {
    low.reset();
    if (!guard) guard.emplace(par::ActiveGuard::enter());
  };
  if (opts.use_batcher) low.emplace();
  else computing();
  // The prefix to reuse is found first: a state it is restored into needs no clearing.
  SnapRef reuse;
  std::optional<std::size_t> snap_at;
  if (opts.prefix_cache) {
    PrefixPlan plan;
    {
      std::lock_guard<std::mutex> lk(m.pfx_mu);
      plan = m.pfx.plan(ids, opts.kv_kind);
    }
    reuse.s = plan.reuse;
    // Nothing in memory: the longest stored prefix on disk, which then also enters the
    // memory cache (a failure to cache it does not stop its use).
    if (!reuse.s && m.disk) {
      if (auto le = m.disk->lookup(opts.kv_kind, kv_store::MIN_REUSE, ids)) {
        HybridSnapshot* s = le->snap.release();
        s->retain();
        {
          std::lock_guard<std::mutex> lk(m.pfx_mu);
          (void)m.pfx.store(le->toks, s);
        }
        reuse.s = s;
      }
    }
    if (plan.snap_at) {
      const std::size_t sa = *plan.snap_at;
      if (m.snapshotBytes(opts.kv_kind, sa) + 4 * (m.layers + sa) > pfxMaxBytes()) plan.snap_at.reset();
    }
    snap_at = plan.snap_at;
  }
  auto acquired = m.acquireState(n + max_tokens, opts.kv_kind, reuse.s != nullptr);
  if (!acquired) return fail(acquired.error());
  StateLease lease{m, std::move(*acquired)};
  HybridState& st = lease.st;
  std::size_t reuse_pt = 0;
  if (reuse.s) {
    st.restoreFrom(*reuse.s);
    reuse_pt = reuse.s->n;
    reuse.take()->release();
  }

  std::vector<float> logits;
  try {
    logits.assign(m.vocab, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }

  // The receiver is asked before each prefill block and each position fed alone, so a
  // request whose client left stops there instead of computing on.
  auto gone = [sink] { return sink != nullptr && !sink->stillWanted(); };
  // With the batching thread the prompt is fed there, in chunks between the steps of
  // the sequences it decodes, and the last stretch of it goes with the decode phase;
  // also a single position left after a restored prefix, which computed here would
  // take half the pools from every sequence decoding meanwhile.
  const bool on_batcher = opts.use_batcher && opts.batch_prefill && n > reuse_pt;
  std::size_t fed = n;           // the prompt positions fed here (the rest go with the decode phase)
  SnapRef fresh;
  if (on_batcher || (opts.batch_prefill && n - reuse_pt >= 2)) {
    if (gone()) return abandoned(n);
    std::size_t from = reuse_pt;
    if (snap_at && reuse_pt < *snap_at && *snap_at < n) {
      const std::size_t sa = *snap_at;
      CaptureArrays ready;
      // The prefix's own logits are never read (the prompt goes on past it), so its
      // block skips the output head.
      if (on_batcher) {
        auto whole = prefillBatched(m, ids, reuse_pt, sa, st, nullptr, sink, &ready);
        if (!whole) return fail(whole.error());
        if (!*whole) return abandoned(n);
      } else {
        computing();
        m.prefillHybridBatch(ids, reuse_pt, sa, st, nullptr);
      }
      auto c = HybridSnapshot::capture(st, sa, &ready);
      if (!c) return fail(c.error());
      fresh.s = *c;
      if (gone()) return abandoned(n);
      from = sa;
    }
    if (!on_batcher) {
      computing();
      m.prefillHybridBatch(ids, from, n, st, logits.data());
    } else if (max_tokens == 0) {
      auto whole = prefillBatched(m, ids, from, n, st, logits.data(), sink);
      if (!whole) return fail(whole.error());
      if (!*whole) return abandoned(n);
    } else {
      fed = from;
    }
  } else {
    computing();
    std::vector<float> x = af32(m.dim);
    for (std::size_t pos = reuse_pt; pos < n; ++pos) {
      if (gone()) return abandoned(n);
      m.embedRow(ids[pos], x.data());
      m.forwardHybrid(x.data(), pos, st, logits.data());
      if (snap_at && pos + 1 == *snap_at) {
        auto c = HybridSnapshot::capture(st, *snap_at);
        if (!c) return fail(c.error());
        fresh.s = *c;
      }
    }
  }

  if (opts.prefix_cache && fresh.s) {
    if (m.disk) {
      fresh.s->retain();
      kv_store::persistAsync(*m.disk, ids, fresh.s);
    }
    std::lock_guard<std::mutex> lk(m.pfx_mu);
    if (auto s = m.pfx.store(ids, fresh.take()); !s) return fail(s.error());
  }

  auto smp0 = CpuSampler::init(sp, m.eos, m.end_of_turn, ids);
  if (!smp0) return fail(smp0.error());
  SamplerLease smp{std::move(*smp0)};

  if (opts.use_batcher && max_tokens > 0) {
    // The batching thread computes from here on; a waiting request is not a running
    // generation for the pools' sizing.
    guard.reset();
    return decodeBatched(m, st, smp.smp, logits, ids, fed, max_tokens, sink);
  }
  computing();
  return decodeHere(m, st, smp.smp, logits, n, max_tokens, sink,
                    [n](std::size_t k) { return static_cast<std::int32_t>(n + k); });
}

Result<GenOutput> generateMmIds(HybridModel& m, std::span<const std::uint32_t> ids, std::span<const float> embeds,
                                std::span<const std::span<const float>> deepstack, std::uint32_t splice_token,
                                std::span<const std::int32_t> pos_t, std::span<const std::int32_t> pos_h,
                                std::span<const std::int32_t> pos_w, std::int32_t rope_start, const Sampling& sp0,
                                const TokenSink* sink, const GenerateOpts& opts) {
  const std::size_t n = ids.size();
  Sampling sp = sp0;
  auto mt = clampTokens(n, sp.max_tokens, opts);
  if (!mt) return fail(mt.error());
  const std::size_t max_tokens = *mt;
  sp.max_tokens = max_tokens;

  // Placeholders and embedding rows must match one to one; positions cover the prompt.
  if (auto ok = m.checkSplice(ids, pos_t, pos_h, pos_w, embeds, deepstack, splice_token); !ok) return fail(ok.error());

  auto guard = par::ActiveGuard::enter();
  auto acquired = m.acquireState(n + max_tokens, opts.kv_kind);
  if (!acquired) return fail(acquired.error());
  StateLease lease{m, std::move(*acquired)};
  HybridState& st = lease.st;

  std::vector<float> logits;
  std::vector<std::span<const float>> rows;
  try {
    logits.assign(m.vocab, 0.0f);
    rows.resize(deepstack.size());
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  std::vector<float> x = af32(m.dim);
  std::vector<float> hidden = af32(m.dim);  // the normed output of positions whose logits nobody reads
  std::size_t v = 0;
  for (std::size_t t = 0; t < n; ++t) {
    std::span<const std::span<const float>> ds;
    if (ids[t] == splice_token) {
      std::copy_n(embeds.begin() + v * m.dim, m.dim, x.begin());
      for (std::size_t l = 0; l < deepstack.size(); ++l) rows[l] = deepstack[l].subspan(v * m.dim, m.dim);
      ds = rows;
      ++v;
    } else {
      m.embedRow(ids[t], x.data());
    }
    // Only the last prompt position's logits are sampled: the others skip the output head.
    if (t + 1 < n)
      m.forwardEmbedHiddenMm(x.data(), t, pos_t[t], pos_h[t], pos_w[t], ds, st, hidden.data());
    else
      m.forwardHybridMm(x.data(), t, pos_t[t], pos_h[t], pos_w[t], ds, st, logits.data());
  }

  auto smp0 = CpuSampler::init(sp, m.eos, m.end_of_turn, ids);
  if (!smp0) return fail(smp0.error());
  SamplerLease smp{std::move(*smp0)};
  return decodeHere(m, st, smp.smp, logits, n, max_tokens, sink,
                    [rope_start](std::size_t k) { return rope_start + static_cast<std::int32_t>(k); });
}

}  // namespace engine::runner
