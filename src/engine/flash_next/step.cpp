// The flash-next one-token step: the block stack, the final mix and the output head.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "engine/flash_next/engine.h"
#include "engine/flash_next/gdn.h"
#include "engine/flash_next/hc.h"
#include "engine/flash_next/matvec.h"
#include "engine/flash_next/moe.h"
#include "engine/flash_next/ple.h"
#include "env.h"
#include "fsx.h"

namespace engine::flash_next {

namespace {

std::span<const std::uint8_t> asBytes(const float* p, std::size_t n) {
  return {reinterpret_cast<const std::uint8_t*>(p), n * sizeof(float)};
}

// The streams after block l, to "{value}.{l}" or, when that name does not fit 512
// bytes, to the value itself.
void layerDump(const std::string& value, std::size_t l, const float* x) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, "%s.%zu", value.c_str(), l);
  const std::string_view path = n >= 0 && static_cast<std::size_t>(n) < sizeof buf
                                    ? std::string_view(buf, static_cast<std::size_t>(n))
                                    : std::string_view(value);
  (void)fsx::writeWhole(path, asBytes(x, kStreamsW));
}

// The per-layer embedding before block 1 at position p: hash rows from the token and
// the two before it (the context id where there are none), the gathered 2560 values,
// then the block.
Status pleStep(Engine& e, std::size_t p, std::span<float> x) {
  const std::uint32_t tok = e.toks[p];
  const std::uint32_t t1 = p >= 1 ? e.toks[p - 1] : kCtxPad;
  const std::uint32_t t2 = p >= 2 ? e.toks[p - 2] : kCtxPad;
  auto rows = pleHashRows(*e.m, tok, t1, t2);
  if (!rows) return fail(rows.error());
  std::array<float, kHidden> emb;
  for (std::size_t h = 0; h < kPleHeads; ++h) {
    if (auto st = pleGatherRow(*e.m, (*rows)[h], std::span<float, kPleRowW>(emb.data() + h * kPleRowW, kPleRowW));
        !st)
      return st;
  }
  return pleBlockSeq(*e.m, kPleBlock, p, emb, x, e.ple_hist);
}

}  // namespace

Status Engine::stepInner(std::uint32_t token, float* logits) {
  const std::size_t p = toks.size();
  std::vector<float> x, io;
  try {
    toks.push_back(token);
    ple_hist.resize((p + 1) * kStreamsW);
    x.resize(kStreamsW);
    io.resize(2 * kHidden);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  if (scratch.size() != kScratch) return fail(Err::BadDimensions);
  const std::span<float, kScratch> sc(scratch.data(), kScratch);
  const std::span<float> in(io.data(), kHidden), sub(io.data() + kHidden, kHidden);
  std::array<float, kStreams> w4;

  if (auto st = m->embedRow(token, std::span<float>(x.data(), kHidden)); !st) return st;
  for (std::size_t c = 1; c < kStreams; ++c) std::copy(x.begin(), x.begin() + kHidden, x.begin() + c * kHidden);

  const std::optional<std::string> ldump = logits ? env::get("ORV_FNX_LDUMP") : std::nullopt;
  const std::span<float, kStreamsW> xs(x.data(), kStreamsW);
  for (std::size_t l = 0; l < kBlocks; ++l) {
    if (l == kPleBlock) {
      if (auto st = pleStep(*this, p, x); !st) return st;
    }
    if (auto st = hcMix(*m, l, "attn", x, in, sc, w4); !st) return st;
    if (isAttnLayer(l)) {
      if (auto st = attnStep(l, p, in, sub); !st) return st;
    } else {
      if (auto st = gdnBlock(*m, l, in, *gdn[l], sub); !st) return st;
    }
    hcCombine(xs, sub.first<kHidden>(), w4);
    if (auto st = hcMix(*m, l, "ffn", x, in, sc, w4); !st) return st;
    if (auto st = moeBlock(*m, l, in, sub); !st) return st;
    hcCombine(xs, sub.first<kHidden>(), w4);
    if (ldump) layerDump(*ldump, l, x.data());
  }
  if (!logits) return {};

  // The final mix is the only normalisation before the head.
  if (auto st = hcMixFinal(*m, x, sc, in); !st) return st;
  if (auto hid = env::get("ORV_FNX_HID")) (void)fsx::writeWhole(*hid, asBytes(in.data(), kHidden));
  // Fused on a q8 copy of the hidden vector when the head's type allows, else row by
  // row in f64.
  return matvecDeq(*m, "output.weight", in, std::span<float>(logits, kVocab));
}

Status Engine::stepLogits(std::uint32_t token, std::span<float> logits) {
  if (logits.size() != kVocab) return fail(Err::BadDimensions);
  return stepInner(token, logits.data());
}

}  // namespace engine::flash_next
