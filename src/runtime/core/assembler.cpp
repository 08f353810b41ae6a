/*
 * Turns generated token ids into text, split into reasoning and answer, and streams each piece to
 * an optional sink while it collects the whole. An id passes from emit through emitId to emitImpl,
 * where its bytes join any held back from earlier ids; complete characters then go to the
 * reasoning or to the answer, and the answer is searched for stop strings. A false return asks the
 * caller to stop, and the flags stopped, oom and client_left tell why. Once the last id is in,
 * finish releases the bytes still held, and assembledResult reads the totals after that.
 */
#include "runtime/core/assembler.h"
#include "runtime/runtime.h"

#include <algorithm>
#include <new>

#include "engine/sampler.h"
#include "tokenizer/mod.h"
#include "utf8.h"

namespace runtime {

namespace piece_text {
namespace {


// Gives the full length of a multi-byte sequence from its lead byte. Zero covers ASCII,
// continuation bytes and the values that can never lead, such as C0, C1 and F5 upward.
std::size_t seqLen(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Allowed range of the byte after a lead byte (excludes overlongs, surrogates and
// code points above U+10FFFF).
bool secondOk(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Counts the bytes at the end that begin a character still unfinished. It looks back three bytes
// at most, since a sequence has four. After E2 82 it finds the lead at k = 2 with need = 3 and
// returns 2; after E2 82 AC it finds k = 3 and returns 0.
std::size_t incompleteTail(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    unsigned char b = p[n - k];
    if (isCont(b)) continue;
    std::size_t need = seqLen(b);
    if (need == 0 || k >= need) return 0;
    // With a wrong second byte no later byte can complete the character, so nothing is held back.
    if (k >= 2 && !secondOk(b, p[n - k + 1])) return 0;
    return k;
  }
  return 0;
}

std::optional<std::u16string> toUtf16(std::string_view text) {
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 needs bytes, so this one reservation is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    std::size_t n = utf8::decode(text, i, cp);
    if (n == 0) return std::nullopt;
    // Beyond the 16-bit range a character takes two units. U+1F600 leaves 0xF600, whose upper bits
    // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

}  // namespace piece_text

// Only a pointer to the tokenizer is kept, so the tokenizer must outlive the decoder.
PieceDecoder PieceDecoder::of(const tokenizer::mod::Tokenizer& tok) {
  return PieceDecoder{&tok, [](const void* ctx, std::uint32_t id) {
                        std::uint32_t one[1] = {id};
                        return static_cast<const tokenizer::mod::Tokenizer*>(ctx)->decode_bytes(one);
                      }};
}

PieceAssembler::PieceAssembler(std::pmr::memory_resource& a, PieceDecoder t, std::vector<std::string_view> s)
    : arena(&a), tok(t), stops(std::move(s)), sb(&a), rsb(&a), tail16(&a) {}

void PieceAssembler::follow(const StreamSink* sink, const ClientWatch& w, bool keep_going) {
  if (sink) downstream = *sink;
  downstream_alive = true;
  cancel_on_disconnect = !keep_going;
  watch = w;
}

bool PieceAssembler::emit(void* ctx, std::uint32_t id) { return static_cast<PieceAssembler*>(ctx)->emitId(id); }

// An allocation failure ends generation through the return value, and the oom flag sets it apart
// from a stop string.
bool PieceAssembler::emitId(std::uint32_t id) {
  try {
    return emitImpl(id);
  } catch (const std::bad_alloc&) {
    oom = true;
    return false;
  }
}

bool PieceAssembler::wanted(void* ctx) { return static_cast<PieceAssembler*>(ctx)->keepGoing(); }

// Departure is remembered: once client_left is set, later calls return false even if the watch
// would report otherwise. When follow was told to keep going, none of this is checked.
bool PieceAssembler::keepGoing() const {
  if (!cancel_on_disconnect) return true;
  if ((downstream && !downstream_alive) || watch.isGone()) client_left = true;
  return !client_left;
}

void PieceAssembler::deliver(std::string_view piece, bool is_reasoning) {
  if (!downstream || !downstream_alive) return;
  auto fn = is_reasoning ? downstream->onReasoning : downstream->onToken;
  if (fn == nullptr) return;
  // A sink that refuses a piece gets no more of them, but the text is still collected for the
  // result.
  downstream_alive = fn(downstream->ctx, piece);
}

// Returns the complete characters and keeps an unfinished one for the next token. If a token ends
// in E2 82 those two bytes wait, and AC from the next token completes the character.
std::string PieceAssembler::takeComplete(std::string_view raw) {
  std::string all = std::move(pending_);
  pending_.clear();
  all.append(raw);
  std::size_t keep = piece_text::incompleteTail(all);
  pending_.assign(all, all.size() - keep, keep);
  all.resize(all.size() - keep);
  return tokenizer::mod::utf8_lossy(all);
}

// Releases bytes whose character was never completed; the lossy decoding makes them valid text.
// They go to the part they came from, and are not counted, because their token was counted when
// they were held back.
void PieceAssembler::flushPending() {
  if (pending_.empty()) return;
  std::string text = tokenizer::mod::utf8_lossy(pending_);
  bool was_reasoning = pending_reasoning_;
  pending_.clear();
  if (was_reasoning) {
    reasoningPiece(text);
  } else if (!stopped) {
    answerPiece(text, /*count=*/false);
  }
}

bool PieceAssembler::emitImpl(std::uint32_t id) {
  if (reasoning) {
    ++gen_count;
    // The closing token counts as generated but its own text is not shown. Held bytes are flushed
    // first, so that they end up in the reasoning and not at the start of the answer.
    if (think_close && id == *think_close) {
      flushPending();
      reasoning = false;
      return true;
    }
    std::string raw = tok.bytes(tok.ctx, id);
    pending_reasoning_ = true;
    std::string piece = takeComplete(raw);
    if (piece.empty() && !raw.empty()) return keepGoing();  // all of it held back
    reasoningPiece(piece);
    return keepGoing();
  }
  std::string raw = tok.bytes(tok.ctx, id);
  pending_reasoning_ = false;
  std::string piece = takeComplete(raw);
  // The token is counted here because answerPiece is not reached. A token with no bytes at all
  // goes on and is counted there.
  if (piece.empty() && !raw.empty()) {
    ++gen_count;
    return keepGoing();
  }
  return answerPiece(piece, /*count=*/true);
}

bool PieceAssembler::reasoningPiece(std::string_view piece) {
  rsb.append(piece);
  deliver(piece, /*is_reasoning=*/true);
  return keepGoing();
}

bool PieceAssembler::answerPiece(std::string_view piece, bool count) {
  // For models with a reasoning block, whitespace before the first answer text is dropped, also
  // when it spans several tokens. Such tokens still count.
  if (think_close && sb.empty()) {
    std::size_t k = piece.find_first_not_of(" \t\r\n");
    piece = k == std::string_view::npos ? std::string_view() : piece.substr(k);
    if (piece.empty()) {
      if (count) ++gen_count;
      return true;
    }
  }
  std::optional<std::size_t> cut = stopCut(piece);
  if (!cut) {
    sb.append(piece);
    if (count) ++gen_count;
    deliver(piece, /*is_reasoning=*/false);
    return keepGoing();
  }
  stopped = true;
  pending_.clear();  // whatever followed the stop string is not produced
  // The stop string starts at or before the beginning of this piece, so nothing of it belongs to
  // the answer and its token is not counted.
  if (*cut == 0) return false;
  auto prefix = engine::sampler::CpuSampler::piecePrefixUtf16(piece, *cut);
  if (!prefix) throw std::bad_alloc();  // the piece is valid UTF-8; only memory can fail
  sb.append(*prefix);
  if (count) ++gen_count;
  deliver(*prefix, /*is_reasoning=*/false);
  return false;
}

std::optional<std::size_t> PieceAssembler::stopCut(std::string_view piece) {
  if (stops.empty()) return std::nullopt;
  // The stop strings are converted once, on first use, so the memory behind them must last until
  // then. Empty ones and those that are not valid UTF-8 are skipped.
  if (!stops_ready) {
    for (std::string_view s : stops) {
      if (s.empty()) continue;
      std::optional<std::u16string> u = piece_text::toUtf16(s);
      if (!u) continue;
      max_stop16 = std::max(max_stop16, u->size());
      stops16_.push_back(std::move(*u));
    }
    stops_ready = true;
  }
  if (max_stop16 == 0) return std::nullopt;
  std::optional<std::u16string> p16 = piece_text::toUtf16(piece);
  if (!p16) return std::nullopt;
  // tail16 holds the end of the earlier text, so a stop string split between pieces is found. For
  // stop "END", tail "oE" and piece "ND!" the match is at 1, before the piece, and the cut is 0;
  // piece " END" matches at 3 and the cut is 1.
  std::size_t before = tail16.size();
  tail16.append(*p16);
  std::optional<std::size_t> cut;
  for (const std::u16string& s : stops16_) {
    std::size_t pos = std::u16string_view(tail16).find(s);
    if (pos == std::u16string_view::npos) continue;
    cut = pos >= before ? pos - before : 0;
    break;
  }
  // One unit less than the longest stop string is all that a later match can need from the past.
  // max_stop16 is at least 1 here, so this cannot wrap.
  std::size_t keep = max_stop16 - 1;
  if (tail16.size() > keep) tail16.erase(0, tail16.size() - keep);
  return cut;
}

void PieceAssembler::finish() {
  try {
    flushPending();
  } catch (const std::bad_alloc&) {
    oom = true;
  }
}

// A stop string found in the text overrides the finish reason passed in. The reasoning is trimmed
// at both ends, while the answer is copied as collected.
GenResult assembledResult(const PieceAssembler& pa, std::string_view finish, std::size_t prompt_tokens,
                          std::string backend) {
  GenResult r;
  r.text.assign(pa.sb.data(), pa.sb.size());
  r.finish_reason = pa.stopped ? "stop" : std::string(finish);
  r.client_left = pa.client_left;
  r.prompt_tokens = prompt_tokens;
  r.completion_tokens = pa.gen_count;
  r.backend = std::move(backend);
  r.reasoning = std::string(trimAsciiWs(std::string_view(pa.rsb.data(), pa.rsb.size())));
  return r;
}

}  // namespace runtime
