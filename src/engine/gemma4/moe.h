// The router of the Gemma4 mixture-of-experts block: softmax over every expert's logit,
// then the k most probable experts (ties to the lower index), their probabilities
// renormalised over the chosen ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace engine::gemma4_moe {

// Experts chosen per token at most, and experts per layer at most (the router's taken
// flags); models beyond either are refused at load.
inline constexpr std::size_t MAX_K = 16;
inline constexpr std::size_t MAX_EXPERTS = 1024;

struct Routed {
  std::size_t n = 0;                  // chosen experts (k)
  std::array<std::uint32_t, MAX_K> idx{};  // in the order chosen
  std::array<float, MAX_K> w{};            // renormalised weights
};

// k (at most MAX_K) experts out of logits.size() (at most MAX_EXPERTS); scratch holds
// logits.size() floats and receives the probabilities.
//  1. mx = the largest logit (NaN skipped), p[e] = expf(logit[e] - mx), divided by their
//     sum taken in index order (all in f32);
//  2. k times: the first expert of largest p not yet taken (strictly greater than the
//     best so far, which starts at -1 with expert 0);
//  3. each chosen p divided by their sum in choice order, or by 2^-14 when that sum is
//     not above 2^-14.
Routed route(std::size_t k, std::span<const float> logits, std::span<float> scratch);

}  // namespace engine::gemma4_moe
