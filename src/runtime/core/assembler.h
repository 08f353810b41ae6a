// The token sink behind every generation loop: turns each generated id into text,
// keeps reasoning apart from the answer, watches for the request's stop strings,
// counts tokens and hands pieces to the client's stream. Its answer tells the loop
// whether to go on.
//
// Tokens are decoded one at a time. A character whose bytes are spread over two tokens
// is held back until the token that completes it arrives, so it reaches the text and
// the stream whole; `finish` ends the stream and turns a tail that never completed into
// U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/stream.h"

namespace tokenizer::mod {
struct Tokenizer;
}

namespace runtime {

// Raw bytes of one token id (they may end inside a character).
struct PieceDecoder {
  const void* ctx = nullptr;
  std::string (*bytes)(const void* ctx, std::uint32_t id) = nullptr;

  // The raw bytes of a model's tokenizer (which must outlive the decoder).
  static PieceDecoder of(const tokenizer::mod::Tokenizer& tok);
};

class PieceAssembler {
 public:
  PieceAssembler(std::pmr::memory_resource& arena, PieceDecoder tok, std::vector<std::string_view> stops);

  std::pmr::memory_resource* arena;
  PieceDecoder tok;
  std::vector<std::string_view> stops;  // in request order; empty strings are ignored
  std::pmr::string sb;                  // answer text
  std::size_t gen_count = 0;
  std::optional<StreamSink> downstream;
  ClientWatch watch;                    // the request's client, asked after every token
  std::pmr::string rsb;                 // reasoning text
  std::pmr::u16string tail16;           // recent answer text in UTF-16 units
  std::size_t max_stop16 = 0;
  std::optional<std::uint32_t> think_close;
  bool stopped = false;
  bool oom = false;
  bool downstream_alive = true;
  bool reasoning = false;
  bool cancel_on_disconnect = true;
  bool stops_ready = false;
  // The generation was stopped because its client left (the watch, or a stream that no
  // longer takes pieces): what was produced is not a complete answer.
  mutable bool client_left = false;

  // Passes the pieces on to the caller's sink (when one), asks `w` after every token,
  // and stops the generation for a departed client unless `keep_going` says otherwise.
  void follow(const StreamSink* sink, const ClientWatch& w, bool keep_going);
  // The `emit` of the loop's token sink (ctx = the assembler): true to go on.
  static bool emit(void* ctx, std::uint32_t id);
  // The `wanted` of the loop's token sink: false once the client is gone and the
  // generation is to stop for it.
  static bool wanted(void* ctx);
  bool emitId(std::uint32_t id);
  // The generation has ended: a held-back partial character is flushed as U+FFFD.
  // Call once, after the loop returns.
  void finish();

  // Bytes of a partial character held back from the text so far.
  std::string_view pendingBytes() const { return pending_; }

 private:
  bool emitImpl(std::uint32_t id);
  // Valid text of the pending bytes plus `raw`, keeping an incomplete final character.
  std::string takeComplete(std::string_view raw);
  bool reasoningPiece(std::string_view piece);
  bool answerPiece(std::string_view piece, bool count);
  bool keepGoing() const;
  void deliver(std::string_view piece, bool is_reasoning);
  // Cut length in UTF-16 units of a stop match inside the piece, or none.
  std::optional<std::size_t> stopCut(std::string_view piece);
  void flushPending();

  std::string pending_;
  bool pending_reasoning_ = false;
  std::vector<std::u16string> stops16_;  // converted non-empty, valid stop strings
};

// Text helpers shared with the stop matching.
namespace piece_text {
// Length of an incomplete but so far valid UTF-8 sequence at the end of the bytes.
std::size_t incompleteTail(std::string_view bytes);
// UTF-8 to UTF-16; none when the bytes are not valid UTF-8.
std::optional<std::u16string> toUtf16(std::string_view utf8);
}  // namespace piece_text

}  // namespace runtime
