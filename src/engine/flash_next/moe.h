// Flash-next mixture of experts, the second sub-block of every block: a router picks 10
// of 512 experts by softmax probability (f64 sums, lowest index first among equal
// probabilities), each picked expert runs a SwiGLU feed-forward of hidden width 640 on
// its slice of the block's expert stacks, the outputs are summed with the picks'
// probabilities renormalised to 1, and a shared expert of the same shape is added
// with its own scalar sigmoid gate.
//
// Only the picked experts' slices are read. The gate and up projections of the picked
// experts and of the shared expert share one quantisation of the input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/flash_next/model.h"
#include "err.h"

namespace engine::flash_next {

// The router's choice for one input.
struct MoePicks {
  std::array<std::uint32_t, kExpertsUsed> idx{};  // descending probability
  std::array<float, kExpertsUsed> w{};            // renormalised weights
};

// Softmax over the 512 router values and the ten picks (exposed for tests).
MoePicks moeRoute(std::span<const float, kExperts> r);

// act[i] = (g / (1 + e^-g)) · u in f64, rounded to f32 (act may be u).
void moeSwiglu(const float* g, const float* u, float* act, std::size_t n);

// Block l's mixture of experts: in and out 2560 values (out overwritten). MissingTensor
// or BadDimensions from the products (out undefined), OutOfMemory.
//
// With ORV_FNX_MOE set (read at every call, any value), block 0 writes its router
// picks, weights, input, output and shared gate as raw arrays into the files
// "ours_moe.idx", "ours_moe.wts", "ours_moe.mixed", "ours_moe.out" and
// "ours_moe.sharedgate" of the process's private dump directory (see dumpDir).
Status moeBlock(const Model& m, std::size_t l, std::span<const float> in, std::span<float> out);

// The private directory the debug dumps with fixed names go to: made once per process
// with mkdtemp under $TMPDIR (else "/tmp"), mode 0700, its path printed once on standard
// error. None when it cannot be made (the dumps are then skipped).
std::optional<std::string> dumpDir();

// Writes bytes to the file `name` inside the dump directory: any old file of that name
// is removed, then the file is created exclusively (O_EXCL, O_NOFOLLOW, mode 0600).
// Failures are silent.
void dumpPrivate(const char* name, const void* data, std::size_t bytes);

}  // namespace engine::flash_next
