// The time to first token of a chat with one picture, step by step (see
// vision_ttft_cases.cpp); part of bench_vision.
#pragma once

#include <cstdint>
#include <vector>

namespace orvbench {

// png: the encoded picture of the chat; rounds: best of this many runs per step. The
// streaming-read yardstick (stream_gbs) must be measured before. False on failure.
bool visionTtftCase(const std::vector<std::uint8_t>& png, int rounds);

}  // namespace orvbench
