// The --ride mode of orvandel-bench for hybrid models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/kv_cache.h"
#include "engine/runner/runner.h"

namespace orvbench {

// Batched decode ticks of `entries` sequences (each prefilled with the first 50 prompt
// ids) alternating with the same ticks carrying a prompt chunk of `positions` positions
// through all layers, as the batching thread feeds an arriving prompt beside decoding
// sequences. Prints one JSON line: the median tick without and with the chunk, and the
// chunk's cost per position. The sequences and the chunk stay within a few hundred
// positions, as the chat requests of bench/chat_conc.py do.
int runRide(const engine::runner::HybridModel& m, std::span<const std::uint32_t> ids, std::size_t entries,
            std::size_t positions, engine::kv_cache::Kind kind);

}  // namespace orvbench
