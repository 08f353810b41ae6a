// Token sampler: turns the logits of the last position into the next token id. Applies
// repetition, frequency and presence penalties, logit bias, end-token masking and the JSON
// guide, then takes the arg-max or draws from the top candidates with temperature, min-p
// and top-p. Seeded draws follow java.util.Random; softmax weights use the deterministic
// exponential, so a seeded request reproduces bit for bit.
#pragma once

#include <array>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/guided.h"
#include "engine/javarandom.h"
#include "err.h"

namespace engine::sampler {

inline constexpr std::size_t REP_LAST_N = 64;  // ring of recent generated tokens
inline constexpr double REP_PEN = 1.1;         // built-in penalty over that ring
inline constexpr std::size_t DEFAULT_CANDIDATES = 1024;

struct LogitBias {
  double bias = 0.0;
  std::uint32_t id = 0;
};

// A request's sampling settings; filled by the runtime, read-only here.
struct Sampling {
  std::size_t max_tokens = 0;             // read by the generation loop, not here
  double temperature = 0.0;               // <= 1e-6 means greedy
  double top_p = 1.0;
  double min_p = 0.0;                     // active when > 0
  double repetition_penalty = 1.0;        // exactly 1.0 selects the built-in penalty
  double frequency_penalty = 0.0;
  double presence_penalty = 0.0;
  std::optional<std::int64_t> seed;       // present: seeded java.util.Random draws
  std::size_t min_tokens = 0;
  std::vector<std::string> stops;         // matched by the piece assembler, not here
  std::vector<std::uint32_t> stop_token_ids;
  std::vector<LogitBias> logit_bias;
  const guided::JsonMask* json_mask = nullptr;  // present: JSON mode
  std::int32_t top_k = 0;                 // < 1: the default cap of 1024
  bool ignore_eos = false;
  bool json_mode = false;                 // not read here

  bool greedy() const { return temperature <= 1e-6; }
};

// Orders candidate slots by logit, largest first; a NaN sorts with -infinity so the order
// stays a strict weak ordering. With a stable sort equal logits keep ascending slot order.
struct SortByLogitDesc {
  const float* hv;
  static float key(float v) { return std::isnan(v) ? -std::numeric_limits<float>::infinity() : v; }
  bool operator()(std::size_t a, std::size_t b) const { return key(hv[a]) > key(hv[b]); }
};

// Candidate count for a vocabulary of n logits.
std::size_t candidateCap(std::int32_t top_k, std::size_t n);

// The calling thread's xorshift64 state for unseeded draws (0: not seeded yet).
extern thread_local std::uint64_t tls_xorshift;

// A uniform double in [0, 1) from the calling thread's xorshift64 state, seeded from the
// real-time clock on first use. Shared by every unseeded sequence on the thread.
double nextDouble();

// Index of the largest value; the first index wins ties and a NaN never wins (0 when the
// values are empty or all NaN).
std::size_t argmax(std::span<const float> values);

// The per-sequence sampler. One thread uses it at a time.
struct CpuSampler {
  Sampling p;
  std::optional<javarandom::JavaRandom> rng;
  std::int64_t eos = -1;                       // negative: none
  std::vector<std::uint32_t> end_of_turn;
  std::size_t gen = 0;                         // tokens recorded so far
  std::size_t r_len = 0;
  std::size_t r_pos = 0;
  std::unordered_map<std::uint32_t, std::int32_t> out_counts;  // kept only when track_out
  std::optional<std::unordered_set<std::uint32_t>> prompt_set;  // when repetition_penalty != 1
  std::optional<guided::St> json_st;           // JSON mode
  std::vector<float> ex_saved;                 // one per end-of-turn id
  std::vector<std::size_t> sc_hi;              // candidate ids (heap slots)
  std::vector<float> sc_hv;                    // candidate logits (heap slots)
  std::vector<std::size_t> sc_ord;             // heap slots by descending logit
  std::vector<double> sc_e;                    // softmax weights by rank
  std::array<std::uint32_t, REP_LAST_N> recent{};
  bool track_out = false;

  static Result<CpuSampler> init(const Sampling& p, std::int64_t eos,
                                 std::span<const std::uint32_t> end_of_turn,
                                 std::span<const std::uint32_t> prompt_ids);

  // The next token id from the vocabulary's logits, which are changed in place (penalties,
  // bias, masks). The sampler stays usable after a failure.
  Result<std::uint32_t> next(std::span<float> logits);

  // Records an emitted token; call with every emitted token, in order, before the next
  // call of next.
  Status record(std::uint32_t token);

  // The token ends the sequence: eos, an end-of-turn id or one of the stop token ids.
  bool isStop(std::uint32_t token) const;

  void deinit();

  // The first n UTF-16 code units of a UTF-8 piece, converted back to UTF-8: a high
  // surrogate followed by a low one forms one code point, any other surrogate becomes
  // U+FFFD; n beyond the piece's length takes the whole piece. InvalidUtf8 when the piece
  // is not valid UTF-8.
  static Result<std::string> piecePrefixUtf16(std::string_view piece, std::size_t n);

 private:
  Result<std::uint32_t> sampleBuf(std::span<const float> logits);
};

}  // namespace engine::sampler
