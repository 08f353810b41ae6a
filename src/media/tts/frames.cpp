// Frame generation: the talker's prompt rows, the prefill, and the frame loop with the
// code predictor.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "engine/quant.h"
#include "media/tts/recycle.h"
#include "media/tts/sampler.h"
#include "media/tts/talker.h"

namespace media::tts {

namespace {

// Expands one bf16 row to f32. The row index isn't checked, so (row + 1) * width must lie within
// the table.
void framesWiden(std::span<const std::uint16_t> table, std::size_t row, std::size_t width, float* out) {
  const std::uint16_t* r = table.data() + row * width;
  for (std::size_t i = 0; i < width; ++i) out[i] = engine::quant::bf16ToF32(r[i]);
}

void framesAdd(float* acc, const float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] = acc[i] + x[i];
}

// One key and one value array of `rows` zero rows per layer.
Status framesCache(std::pmr::memory_resource& gpa, const LmDims& d, std::size_t rows, std::pmr::vector<Array2d>& kc,
                   std::pmr::vector<Array2d>& vc) {
  // One row holds the values of all key/value heads side by side: 8 heads of 128 values make 1024
  // floats with the default sizes.
  const std::size_t kvw = d.kv_heads * kTalkerHeadDim;
  kc.reserve(d.layers);
  vc.reserve(d.layers);
  for (std::size_t l = 0; l < d.layers; ++l) {
    auto k = alloc2dConst(gpa, rows, kvw);
    if (!k) return fail(k.error());
    kc.push_back(std::move(*k));
    auto v = alloc2dConst(gpa, rows, kvw);
    if (!v) return fail(v.error());
    vc.push_back(std::move(*v));
  }
  return {};
}

}  // namespace

void Talker::codecEmbed(std::size_t code, float* out) const {
  framesWiden(codec_embd, code, dims.talker.dim, out);
}

// Table g embeds the code stored in frame[g + 1]; codebook 0 goes through codecEmbed instead. The
// rows have the talker's width, so the predictor must pass them through mtp first.
void Talker::cpEmbed(std::size_t g, std::size_t code, float* out) const {
  framesWiden(cp_codec_embd[g], code, dims.talker.dim, out);
}

// Maps a vector of the talker's width to the code predictor's width (2048 to 1024 by default) with
// a matrix and a bias. out must have room for code_pred.dim values.
void Talker::mtp(const float* x, float* out) const {
  const std::size_t cd = dims.code_pred.dim;
  matvecBf16(mtp_proj_w.data(), cd, dims.talker.dim, x, out);
  for (std::size_t i = 0; i < cd; ++i) out[i] = out[i] + mtp_proj_b[i];
}

Result<Array2d> Talker::assemblePrompt(std::pmr::memory_resource& gpa, std::span<const std::uint32_t> header,
                                       std::span<const std::uint32_t> text,
                                       std::optional<std::span<const float>> speaker, std::span<const float> pad,
                                       std::pmr::memory_resource& work) const {
  const std::size_t td = dims.talker.dim;
  // This sum must match the rows written below, since the array starts unset: header, three prefix
  // codes, optional speaker, text begin, text, then text end and codec start. Three header ids,
  // ten text ids and a speaker give 3 + 3 + 1 + 1 + 10 + 2 = 20. Changing the length of
  // kCodecPrefixCodes means changing the 3.
  const std::size_t rows = header.size() + 3 + (speaker ? 1 : 0) + 1 + text.size() + 2;
  auto out = alloc2dUnset(gpa, rows, td);
  if (!out) return out;
  std::pmr::vector<float> f(td, &gpa), tmp(td, &gpa);
  // The filler's embedding is added to each row from text begin to text end, so those rows carry a
  // codec part as well; header rows are text alone.
  codecEmbed(kCodecFiller, f.data());
  std::size_t r = 0;
  // A text projection plus an optional addend.
  const auto textRow = [&](std::uint32_t id, const float* add) -> Status {
    auto p = tproj(gpa, id, work);
    if (!p) return fail(p.error());
    float* o = (*out)[r++].data();
    std::memcpy(o, p->data(), td * sizeof(float));
    if (add) framesAdd(o, add, td);
    return {};
  };
  // The pad vector plus a codec row (or the speaker).
  const auto padRow = [&](const float* add) {
    float* o = (*out)[r++].data();
    std::memcpy(o, pad.data(), td * sizeof(float));
    framesAdd(o, add, td);
  };
  for (std::uint32_t id : header)
    if (auto s = textRow(id, nullptr); !s) return fail(s.error());
  for (std::size_t c : kCodecPrefixCodes) {
    codecEmbed(c, tmp.data());
    padRow(tmp.data());
  }
  // Reads talker.dim values from the speaker vector; generateFrames has checked its length.
  if (speaker) padRow(speaker->data());
  if (auto s = textRow(kTextBegin, f.data()); !s) return fail(s.error());
  for (std::uint32_t id : text)
    if (auto s = textRow(id, f.data()); !s) return fail(s.error());
  if (auto s = textRow(kTextEnd, f.data()); !s) return fail(s.error());
  // The codec start row has to come last: the talker's output for it is what the first frame's
  // code is sampled from.
  codecEmbed(kCodecStart, tmp.data());
  padRow(tmp.data());
  return out;
}

// Fills frame[1] onwards, one code per group, each conditioned on the codes before it; the caller
// sets frame[0]. The caches are made afresh on each call, so the generator's state is all that
// passes from one frame to the next.
Status Talker::codePredict(std::pmr::memory_resource& gpa, std::span<const float> h, std::size_t c0,
                           engine::javarandom::JavaRandom& rng, Frame& frame,
                           std::pmr::memory_resource& work) const {
  const LmDims& d = dims.code_pred;
  const std::size_t td = dims.talker.dim, cd = d.dim;
  std::pmr::vector<Array2d> kc(&gpa), vc(&gpa);
  if (auto s = framesCache(gpa, d, kCodePredPositions, kc, vc); !s) return s;
  std::pmr::vector<float> e(td, &gpa), x(cd, &gpa), logits(kCodebookSize, &gpa);
  // Reads x as it stands at the call, so x must be refilled before each position.
  const auto predict = [&](std::size_t pos) { return step(gpa, cp_layers, d, x, pos, kc, vc, cp_out_norm, work); };
  mtp(h.data(), x.data());
  // Position 0 takes the talker's hidden state. Its output is dropped; the step is run for what it
  // leaves in the caches.
  if (auto first = predict(0); !first) return fail(first.error());
  codecEmbed(c0, e.data());
  mtp(e.data(), x.data());
  auto hp = predict(1);
  if (!hp) return fail(hp.error());
  for (std::size_t g = 0; g < kCodePredGroups; ++g) {
    matvecBf16(cp_lm_head[g].data(), kCodebookSize, cd, hp->data(), logits.data());
    auto code = sample(gpa, logits, rng);
    if (!code) return fail(code.error());
    frame[g + 1] = *code;
    // Group g's code is fed in at position g + 2 to give the state for group g + 1. The last
    // group's code has no successor and isn't fed back, so the positions used run from 0 to
    // kCodePredGroups.
    if (g + 1 < kCodePredGroups) {
      cpEmbed(g, *code, e.data());
      mtp(e.data(), x.data());
      auto next = predict(g + 2);
      if (!next) return fail(next.error());
      *hp = std::move(*next);
    }
  }
  return {};
}

Result<std::pmr::vector<Frame>> Talker::generateFrames(std::pmr::memory_resource& gpa,
                                                       std::span<const std::uint32_t> ids, std::size_t header_len,
                                                       std::size_t text_len,
                                                       std::optional<std::span<const float>> speaker,
                                                       FrameTrace* trace, std::size_t max_frames,
                                                       std::pmr::memory_resource& work,
                                                       const std::function<bool()>& keep_going) const {
  const std::size_t td = dims.talker.dim;
  // header_len is tested before the subtraction, which therefore can't wrap around. Ids after the
  // header and text are ignored.
  if (ids.size() < kMinPromptIds || header_len > ids.size() || text_len > ids.size() - header_len)
    return fail(Err::InvalidData);
  if (speaker && speaker->size() < td) return fail(Err::InvalidData);
  try {
    // Intermediates of one shape are made and freed again and again (step outputs,
    // predictor caches, sampler scratch): freed blocks are handed out again.
    RecycleResource mr(gpa);
    // The frames are returned, so they must come from gpa: mr ends with this function.
    std::pmr::vector<Frame> frames(&gpa);
    frames.reserve(max_frames);

    auto pad = tproj(mr, kTextPad, work);
    if (!pad) return fail(pad.error());
    std::size_t rows = 0;
    std::pmr::vector<Array2d> kc(&gpa), vc(&gpa);
    std::pmr::vector<float> h(&mr);
    {
      auto prompt = assemblePrompt(mr, ids.first(header_len), ids.subspan(header_len, text_len), speaker, *pad, work);
      if (!prompt) return fail(prompt.error());
      rows = prompt->size();
      if (trace) {
        trace->prompt_rows = rows;
        trace->cache_rows = rows + max_frames + kCacheSpare;
      }
      // The prefill takes positions 0 to rows - 1 and each frame one more. A 20-row prompt with
      // max_frames = 100 reaches position 119 at most, before the spare rows are counted.
      if (auto s = framesCache(gpa, dims.talker, rows + max_frames + kCacheSpare, kc, vc); !s) return fail(s.error());
      // Rows go through one at a time to fill the caches, and h ends up as the output of the last
      // one. Polling on every row lets a long prompt be abandoned midway.
      for (std::size_t r = 0; r < rows; ++r) {
        if (keep_going && !keep_going()) return fail(Err::ClientLeft);
        auto y = step(mr, layers, dims.talker, (*prompt)[r], r, kc, vc, out_norm, work);
        if (!y) return fail(y.error());
        h = std::move(*y);
      }
    }

    // The seed is fixed, so each call starts from the same generator state. The talker and the
    // code predictor share this generator, so adding or reordering sampling calls changes later
    // codes.
    auto rng = engine::javarandom::JavaRandom::init(0);
    std::pmr::vector<float> logits(kCodecVocab, &mr), v(kCodecVocab, &mr), x(td, &mr), e(td, &mr);
    std::pmr::vector<std::uint32_t> history(&mr);
    // One extra place, because the end code is recorded too before the loop stops.
    history.reserve(max_frames + 1);
    std::size_t pos = rows;
    while (frames.size() < max_frames) {
      if (keep_going && !keep_going()) return fail(Err::ClientLeft);
      matvecBf16(codec_head.data(), kCodecVocab, td, h.data(), logits.data());
      // The penalty and the mask work on a copy, which leaves the raw logits intact for the trace.
      std::copy(logits.begin(), logits.end(), v.begin());
      // Positive values are divided and the rest multiplied, so a penalty above 1 lowers both. The
      // history keeps duplicates, so the penalty compounds: with penalty p, a logit of 4 whose
      // code was drawn twice becomes 4 / p / p.
      for (std::uint32_t c : history) v[c] = v[c] > 0 ? v[c] / kRepetitionPenalty : v[c] * kRepetitionPenalty;
      // Leaves the codebook entries and the end code as the candidates; the other special codes
      // can't be picked as a frame's first code.
      for (std::size_t c = kCodebookSize; c < kCodecVocab; ++c)
        if (c != kCodecEnd) v[c] = -std::numeric_limits<float>::infinity();
      if (trace && trace->on_logits) trace->on_logits(logits, v, history);
      auto c0 = sample(mr, v, rng);
      if (!c0) return fail(c0.error());
      history.push_back(static_cast<std::uint32_t>(*c0));
      // Leaves before a frame is built, so the end code is not among the frames returned.
      if (*c0 == kCodecEnd) break;
      Frame fr{};
      fr[0] = *c0;
      if (auto s = codePredict(mr, h, *c0, rng, fr, work); !s) return fail(s.error());
      frames.push_back(fr);
      if (trace && trace->on_frame) trace->on_frame(fr);
      // The talker's next input is the sum of the embeddings of all the frame's codes and the pad
      // vector, the same text-plus-codec form as the prompt's pad rows.
      codecEmbed(*c0, x.data());
      for (std::size_t g = 0; g < kCodePredGroups; ++g) {
        cpEmbed(g, static_cast<std::size_t>(fr[g + 1]), e.data());
        framesAdd(x.data(), e.data(), td);
      }
      framesAdd(x.data(), pad->data(), td);
      // This also runs after the last frame allowed by max_frames, and the cache size accounts for
      // that position.
      auto y = step(mr, layers, dims.talker, x, pos, kc, vc, out_norm, work);
      if (!y) return fail(y.error());
      h = std::move(*y);
      ++pos;
    }
    // Equals the prompt rows plus the frames made, such as 20 + 50 = 70. It is left unset when an
    // error ends the call early.
    if (trace) trace->positions = pos;
    return frames;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::tts
