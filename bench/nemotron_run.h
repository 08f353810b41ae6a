// The Nemotron-H side of orvandel-bench, and helpers both sides share.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace orvbench {

using Clock = std::chrono::steady_clock;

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

struct NemotronOpts {
  std::string path, text;
  std::size_t n = 512, m_gen = 128;
  bool have_text = false, print_ids = false, stream = false;
};

// Whether the file's architecture is "nemotron_h" or "nemotron_h_moe".
bool isNemotron(const std::string& path);
// Loads the model through the engine's registry, runs the prompt position by position,
// decodes greedily, times each layer kind while decoding, and measures the time to the
// first token of a request without and with a cached prefix. Prints one JSON line.
int runNemotron(const NemotronOpts& o);

}  // namespace orvbench
