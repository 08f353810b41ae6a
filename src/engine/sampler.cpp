/*
 * Turns one position's logits into a token id. CpuSampler::next edits the logits in place with
 * penalties, bias and masks, then takes the first maximum or lets sampleBuf draw from a bounded
 * set of candidates. The caller passes the chosen token to record, which advances the token count,
 * the recent window, the output counts and the JSON state that the following next reads. Draws
 * come from the sampler's seeded generator if it has one, otherwise from a generator kept per
 * thread.
 */
#include "engine/sampler.h"

#include "utf8.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <new>

#include "engine/javamath.h"
#include "i8mm.h"

namespace engine::sampler {

// Zero means not seeded yet. The xorshift steps never turn a non-zero state into zero, so
// nextDouble reads the clock only on a thread's first draw.
thread_local std::uint64_t tls_xorshift = 0;

namespace {

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// x / r for a positive logit, x * r otherwise, in f64 and stored as f32.
void penalise(float& x, double r) {
  // The two cases make r > 1 lower a logit of either sign: with r = 2, 3 becomes 1.5 and -3
  // becomes -6. Dividing the negative one would raise it.
  const double v = x;
  x = static_cast<float>(v > 0.0 ? v / r : v * r);
}

}  // namespace

// A top_k below 1 selects the default bound rather than the whole vocabulary. The result never
// exceeds n.
std::size_t candidateCap(std::int32_t top_k, std::size_t n) {
  if (top_k >= 1) return std::min(static_cast<std::size_t>(top_k), n);
  return std::min(n, DEFAULT_CANDIDATES);
}

double nextDouble() {
  std::uint64_t x = tls_xorshift;
  if (x == 0) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const auto sec = static_cast<std::uint64_t>(ts.tv_sec);
    const auto nsec = static_cast<std::uint64_t>(ts.tv_nsec);
    const std::uint64_t t = sec * 1000000000ULL + nsec;
    // The seed must not be zero, or xorshift would stay at zero. The seconds term is even, so
    // setting the low bit of nsec makes the sum odd.
    x = t == 0 ? 0x9E3779B97F4A7C15ULL : sec * 1000000000ULL + (nsec | 1);
  }
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  tls_xorshift = x;
  // The top 53 bits fill a double's mantissa exactly, giving values from 0 up to 1 - 2^-53, never
  // 1.
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

std::size_t argmax(std::span<const float> values) {
  const std::size_t best = orv_first_max_f32(values.data(), values.size());
  return best == values.size() ? 0 : best;
}

Result<CpuSampler> CpuSampler::init(const Sampling& p, std::int64_t eos,
                                    std::span<const std::uint32_t> end_of_turn,
                                    std::span<const std::uint32_t> prompt_ids) {
  try {
    CpuSampler s;
    s.p = p;
    if (p.seed) s.rng = javarandom::JavaRandom::init(*p.seed);
    // A penalty of exactly 1.0 makes next use REP_PEN over the recent window; another value covers
    // the prompt and all recorded output.
    const bool custom_rep = !(p.repetition_penalty == 1.0);  // NaN counts as different
    if (custom_rep) s.prompt_set.emplace(prompt_ids.begin(), prompt_ids.end());
    s.eos = eos;
    s.end_of_turn.assign(end_of_turn.begin(), end_of_turn.end());
    // Sized here to match end_of_turn, so next can save those logits without allocating.
    s.ex_saved.assign(end_of_turn.size(), 0.0f);
    // Matches the branches of next that read out_counts; otherwise record skips the counting.
    s.track_out = custom_rep || p.frequency_penalty != 0.0 || p.presence_penalty != 0.0;
    // json_st is set exactly when json_mask is, and next and record dereference it on that basis.
    if (p.json_mask) s.json_st.emplace();
    return s;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

Result<std::uint32_t> CpuSampler::next(std::span<float> logits) {
  const std::size_t n = logits.size();
  // The steps below need at least one logit: greedy reads logits[0] and sampleBuf computes count -
  // 1.
  if (n == 0) return fail(Err::InvalidData);

  // 1. Repetition penalty.
  if (!(p.repetition_penalty == 1.0)) {
    const double r = p.repetition_penalty;
    if (prompt_set)
      for (std::uint32_t id : *prompt_set)
        if (id < n) penalise(logits[id], r);
    // An id that is in both the prompt and the output was already penalised above, so it is
    // skipped here.
    for (const auto& [id, count] : out_counts)
      if (id < n && !(prompt_set && prompt_set->contains(id))) penalise(logits[id], r);
  } else {
    for (std::size_t i = 0; i < r_len; ++i) {
      const std::uint32_t id = recent[i];
      // Penalises an id only at its first slot: for 7, 9, 7 the third entry is skipped. Slot order
      // stops being time order once the ring wraps, which doesn't matter here.
      if (id >= n || std::find(recent.begin(), recent.begin() + i, id) != recent.begin() + i) continue;
      penalise(logits[id], REP_PEN);
    }
  }

  // 2. Frequency and presence penalties.
  if (p.frequency_penalty != 0.0 || p.presence_penalty != 0.0) {
    for (const auto& [id, count] : out_counts) {
      if (id >= n) continue;
      float& x = logits[id];
      // The frequency part grows with the count, the presence part is taken once: count 3 with
      // penalties 0.5 and 0.2 subtracts 1.5, then 0.2.
      x = x - static_cast<float>(static_cast<double>(count) * p.frequency_penalty);
      x = x - static_cast<float>(p.presence_penalty);
    }
  }

  // 3. Logit bias.
  for (const LogitBias& b : p.logit_bias)
    if (b.id < n) logits[b.id] = logits[b.id] + static_cast<float>(b.bias);

  // 4. End-token masking.
  const bool eos_in = eos >= 0 && static_cast<std::uint64_t>(eos) < n;
  // Comes after the bias so that a bias can't lift a masked end token. With min_tokens 3 the picks
  // at gen 0, 1 and 2 are masked; ignore_eos alone leaves stop_token_ids selectable.
  if (gen < p.min_tokens || p.ignore_eos) {
    if (eos_in) logits[static_cast<std::size_t>(eos)] = NEG_INF;
    for (std::uint32_t id : end_of_turn)
      if (id < n) logits[id] = NEG_INF;
    if (gen < p.min_tokens)
      for (std::uint32_t id : p.stop_token_ids)
        if (id < n) logits[id] = NEG_INF;
  }

  // 5. JSON mode: only tokens that continue valid JSON, plus the end tokens once the value
  // is complete. Before that the end tokens stay masked even when their text would fit
  // (an end token's text may read as plain string content), since they end the sequence.
  if (p.json_mask) {
    const bool done = guided::complete(*json_st);
    // The saved values already include step 4, so an end token masked there stays at minus
    // infinity even when the JSON value is complete.
    const float eos_saved = eos_in ? logits[static_cast<std::size_t>(eos)] : NEG_INF;
    for (std::size_t k = 0; k < end_of_turn.size(); ++k)
      ex_saved[k] = end_of_turn[k] < n ? logits[end_of_turn[k]] : NEG_INF;
    p.json_mask->mask(*json_st, logits);
    if (eos_in) logits[static_cast<std::size_t>(eos)] = done ? eos_saved : NEG_INF;
    for (std::size_t k = 0; k < end_of_turn.size(); ++k)
      if (end_of_turn[k] < n) logits[end_of_turn[k]] = done ? ex_saved[k] : NEG_INF;
  }

  // 6. Greedy: the first maximum.
  // (NaN is never greater: a NaN first logit stays the choice, later ones never are.)
  if (p.greedy()) {
    if (std::isnan(logits[0])) return 0;
    return static_cast<std::uint32_t>(orv_first_max_f32(logits.data(), n));
  }
  return sampleBuf(logits);
}

// Keeps the largest logits in a heap, ranks them, turns them into weights, cuts the tail by min_p
// and top_p, and draws one rank in proportion to its weight. The scratch buffers only grow, so
// later tokens reuse them.
Result<std::uint32_t> CpuSampler::sampleBuf(std::span<const float> logits) {
  const std::size_t n = logits.size();
  const std::size_t cap = candidateCap(p.top_k, n);
  try {
    if (sc_hi.size() < cap) sc_hi.resize(cap);
    if (sc_hv.size() < cap) sc_hv.resize(cap);
    if (sc_ord.size() < cap) sc_ord.resize(cap);
    if (sc_e.size() < cap) sc_e.resize(cap);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
  std::size_t* hi = sc_hi.data();
  float* hv = sc_hv.data();

  // Bounded min-heap of the cap largest logits, one pass over the vocabulary.
  std::size_t count = 0;
  // hv[0] is the smallest kept logit, the one to beat. With cap 2 and logits 1, 5, 3, the heap
  // holds 1 and 5, then 3 replaces 1. A logit equal to the root is not admitted.
  for (std::size_t id = 0; id < n; ++id) {
    const float x = logits[id];
    if (count < cap) {
      std::size_t i = count++;
      hi[i] = id;
      hv[i] = x;
      while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (!(hv[i] < hv[parent])) break;
        std::swap(hi[i], hi[parent]);
        std::swap(hv[i], hv[parent]);
        i = parent;
      }
    } else if (x > hv[0]) {
      // Replace the root and sift down: the smaller child (the left one on equal values)
      // moves up while the new value is strictly greater; the value lands in the hole.
      std::size_t i = 0;
      for (;;) {
        const std::size_t l = 2 * i + 1;
        if (l >= count) break;
        const std::size_t c = l + static_cast<std::size_t>(l + 1 < count && hv[l + 1] < hv[l]);
        if (!(x > hv[c])) break;
        hi[i] = hi[c];
        hv[i] = hv[c];
        i = c;
      }
      hi[i] = id;
      hv[i] = x;
    }
  }

  std::size_t* ord = sc_ord.data();
  for (std::size_t i = 0; i < count; ++i) ord[i] = i;
  // Sorts slot numbers instead of the heap, so hi and hv stay paired; ord[r] is the slot of rank
  // r.
  std::stable_sort(ord, ord + count, SortByLogitDesc{hv});

  // Softmax weights in f64, relative to the best candidate.
  double* e = sc_e.data();
  const double t = p.temperature;
  // Subtracting the best scaled logit gives rank 0 the weight exp(0) = 1 and keeps large logits
  // from overflowing. Logits 2 and 1 at temperature 0.5 give 1 and exp(-2), about 0.135.
  const double m = static_cast<double>(hv[ord[0]]) / t;
  double total = 0.0;
  for (std::size_t r = 0; r < count; ++r) {
    e[r] = javamath::exp(static_cast<double>(hv[ord[r]]) / t - m);
    total += e[r];
  }

  // Cut: the last kept rank.
  std::size_t k = count - 1;
  double sum = 0.0;
  if (p.min_p > 0.0) {
    for (std::size_t r = 0; r < count; ++r) {
      // Weights are relative to the best, so min_p compares directly: for 1, 0.4, 0.05 and min_p
      // 0.1 the loop stops at rank 2 and keeps ranks 0 and 1. Rank 0 is kept even if it fails the
      // test.
      if (e[r] < p.min_p) {
        k = r == 0 ? 0 : r - 1;
        break;
      }
      sum += e[r] / total;
      if (sum >= p.top_p) {
        k = r;
        break;
      }
    }
  } else {
    for (std::size_t r = 0; r < count; ++r) {
      sum += e[r] / total;
      if (p.top_p <= sum) {
        k = r;
        break;
      }
    }
  }

  double kept = 0.0;
  for (std::size_t r = 0; r <= k; ++r) kept += e[r];
  const double u = rng ? rng->nextDouble() : nextDouble();
  // Scaling u by the kept weight saves renormalising. With weights 1 and 0.4 and u = 0.8 the
  // target is 1.12, which the running sum passes at rank 1.
  const double target = kept * u;
  std::size_t chosen = k;
  double acc = 0.0;
  for (std::size_t r = 0; r <= k; ++r) {
    acc += e[r];
    if (acc >= target) {
      chosen = r;
      break;
    }
  }
  return static_cast<std::uint32_t>(hi[ord[chosen]]);
}

// Call once for each accepted token. When it fails with OutOfMemory, the JSON state, gen and the
// recent window have already moved on.
Status CpuSampler::record(std::uint32_t token) {
  if (p.json_mask && token < p.json_mask->pieces.size())
    guided::consume(*json_st, p.json_mask->pieces[token]);
  gen += 1;
  recent[r_pos] = token;
  // The ring overwrites its oldest entry once full, while r_len stops at REP_LAST_N.
  r_pos = (r_pos + 1) % REP_LAST_N;
  r_len = std::min(r_len + 1, REP_LAST_N);
  if (track_out) {
    auto it = out_counts.find(token);
    if (it != out_counts.end()) {
      it->second += 1;
    } else {
      try {
        out_counts.emplace(token, 1);
      } catch (const std::bad_alloc&) {
        return fail(Err::OutOfMemory);
      }
    }
  }
  return {};
}

// A negative eos means there is none. min_tokens and ignore_eos play no part here; they act
// through the masks in next.
bool CpuSampler::isStop(std::uint32_t token) const {
  if (eos >= 0 && static_cast<std::int64_t>(token) == eos) return true;
  if (std::find(end_of_turn.begin(), end_of_turn.end(), token) != end_of_turn.end()) return true;
  return std::find(p.stop_token_ids.begin(), p.stop_token_ids.end(), token) != p.stop_token_ids.end();
}

void CpuSampler::deinit() {
  *this = CpuSampler{};
}

Result<std::string> CpuSampler::piecePrefixUtf16(std::string_view piece, std::size_t n) {
  try {
    std::vector<char16_t> units;
    units.reserve(piece.size());
    std::size_t i = 0;
    char32_t cp;
    while (i < piece.size()) {
      if (!guided::nextCodePoint(piece, i, cp)) return fail(Err::InvalidUtf8);
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        // Splits the code point into a surrogate pair: U+1F600 leaves v = 0xF600, giving 0xD83D
        // and 0xDE00.
        units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
      } else {
        units.push_back(static_cast<char16_t>(cp));
      }
    }
    n = std::min(n, units.size());
    std::string out;
    // One unit needs at most three UTF-8 bytes, and a pair needs four for its two units.
    out.reserve(n * 3);
    for (std::size_t k = 0; k < n;) {
      char32_t c = units[k];
      // The test against n keeps a pair cut by the limit from being rejoined; its lone half
      // becomes U+FFFD below.
      if (c >= 0xD800 && c <= 0xDBFF && k + 1 < n && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (units[k + 1] - 0xDC00);
        k += 2;
      } else {
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        k += 1;
      }
      utf8::append(out, static_cast<std::uint32_t>(c));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace engine::sampler
