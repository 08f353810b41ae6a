// Pieces of orvandel-bench shared by its model families: timing, the JSON line, the
// synthetic prompt and the timed generation.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/quant.h"
#include "gemm_core.h"
#include "gguf.h"
#include "stream_core.h"
#include "tokenizer/mod.h"

namespace orvbench {

using Clock = std::chrono::steady_clock;

// What every family's run takes from the command line.
struct RunOpts {
  std::string path, text;
  std::size_t n = 512, m_gen = 128;
  bool have_text = false, print_ids = false, stream = false;
};

inline double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

inline std::string jsonStr(std::string_view s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
      continue;
    }
    o += c;
  }
  return o + "\"";
}

inline const char* tierName(int tier) { return tier >= 2 ? "avx512" : tier == 1 ? "avx2" : "portable"; }

inline double peakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// n fixed ids spread over the first 150000 ids of the vocabulary.
inline std::vector<std::uint32_t> syntheticIds(std::size_t n, std::uint64_t vocab) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < n; ++i)
    ids.push_back(static_cast<std::uint32_t>((i * 7919 + 1013) % std::min<std::uint64_t>(vocab, 150000)));
  return ids;
}

// The prompt of a run: the tokens of --text by the file's tokenizer, else n synthetic
// ids; none (after saying why) when the text cannot be tokenised or gives no ids.
inline std::optional<std::vector<std::uint32_t>> promptIds(const RunOpts& o, const gguf::ModelFile& f,
                                                            std::uint64_t vocab) {
  std::vector<std::uint32_t> ids;
  if (o.have_text) {
    auto tok = tokenizer::mod::Tokenizer::from_gguf(f.gguf());
    auto enc = tok ? tok->encode(o.text) : Result<std::vector<std::uint32_t>>(fail(tok.error()));
    if (!enc) {
      std::fprintf(stderr, "cannot tokenize: %s\n", std::string(errName(enc.error())).c_str());
      return std::nullopt;
    }
    ids = std::move(*enc);
  } else {
    ids = syntheticIds(o.n, vocab);
  }
  if (ids.empty()) {
    std::fprintf(stderr, "empty prompt\n");
    return std::nullopt;
  }
  return ids;
}

// FNV-1a over the bytes of a float vector, chained: two builds' logits compared bit for bit.
inline std::uint64_t fnv(std::uint64_t h, const std::vector<float>& v) {
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  for (std::size_t i = 0; i < v.size() * sizeof(float); ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}
inline constexpr std::uint64_t kFnvSeed = 14695981039346656037ull;

inline std::string idsJson(const std::vector<std::uint32_t>& ids) {
  std::string s = ",\"ids\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s + "]";
}

// The streaming read measured now and the decode's weight bytes per second as a share of it.
inline std::string streamJson(double weight_gbs) {
  const double gbs = streamReadGbs(5);
  char buf[128];
  std::snprintf(buf, sizeof buf, ",\"stream_gbs\":%.2f,\"decode_weight_share\":%.3f", gbs,
                gbs > 0 ? weight_gbs / gbs : 0.0);
  return buf;
}

// Bytes of the weights one step reads from the file: every tensor whose name is not in
// `skip`, of an expert stack (three dimensions) only the top_k of n_experts share.
inline std::uint64_t pickedWeightBytes(const gguf::ModelFile& f, std::initializer_list<std::string_view> skip,
                                       std::uint64_t n_experts, std::uint64_t top_k) {
  std::uint64_t total = 0;
  for (const auto& [name, t] : f.gguf().tensors()) {
    if (std::find(skip.begin(), skip.end(), std::string_view(name)) != skip.end()) continue;
    std::uint64_t b = engine::quant::rowBytes(t.ty, t.dims.empty() ? 1 : t.dims[0]) * t.rows();
    if (t.dims.size() > 2 && n_experts > 0) b = b / n_experts * top_k;
    total += b;
  }
  return total;
}

// A token sink that notes when the first token arrived.
struct FirstToken {
  Clock::time_point at{};
  bool seen = false;
  static bool emit(void* c, std::uint32_t) {
    auto* self = static_cast<FirstToken*>(c);
    if (!self->seen) self->at = Clock::now();
    self->seen = true;
    return true;
  }
};

// The machine's int8 GEMM rate measured now (512 x 4096 times 4096 x 4096, best of 5, as
// the hybrid runner's report takes it) and a prefill's int8 operations per second as a
// share of it. A family whose prefill runs in chunks of `chunk_rows` rows also gets the
// rate on that chunk shape and the share of that.
inline std::string gemmJson(double prefill_gops, int chunk_rows = 0) {
  const double gops = gemmRateGops(512, 4096, 4096, 5);
  char buf[192];
  int len = std::snprintf(buf, sizeof buf, ",\"gemm_gops\":%.1f,\"prefill_gemm_share\":%.3f", gops,
                          gops > 0 ? prefill_gops / gops : 0.0);
  if (chunk_rows > 0) {
    const double cg = gemmRateGops(chunk_rows, 4096, 4096, 5);
    std::snprintf(buf + len, sizeof buf - static_cast<std::size_t>(len),
                  ",\"gemm_chunk_rows\":%d,\"gemm_chunk_gops\":%.1f,\"prefill_chunk_share\":%.3f", chunk_rows, cg,
                  cg > 0 ? prefill_gops / cg : 0.0);
  }
  return buf;
}

struct Timing {
  Clock::time_point t0, t_prefill, t_first, t_end;
};

// prefill(), then m_gen tokens into out: pick() after the prefill, then step(k) with the
// last token and pick() again for k = 1 .. m_gen - 1.
template <class Prefill, class Step, class Pick>
Timing timedGenerate(std::size_t m_gen, std::vector<std::uint32_t>& out, Prefill&& prefill, Step&& step,
                     Pick&& pick) {
  Timing t;
  t.t0 = Clock::now();
  prefill();
  t.t_prefill = t.t_first = Clock::now();
  if (m_gen > 0) {
    out.push_back(pick());
    t.t_first = Clock::now();
  }
  for (std::size_t k = 1; k < m_gen; ++k) {
    step(k);
    out.push_back(pick());
  }
  t.t_end = Clock::now();
  return t;
}

}  // namespace orvbench
