#include "media/tts/sampler.h"

#include <algorithm>
#include <new>
#include <vector>

#include "engine/javamath.h"
#include "engine/sampler.h"

namespace media::tts {

Result<std::size_t> sample(std::pmr::memory_resource& gpa, std::span<const float> logits,
                           engine::javarandom::JavaRandom& rng) {
  const std::size_t n = logits.size();
  if (n == 0) return fail(Err::InvalidData);
  try {
    std::pmr::vector<float> v(n, &gpa);
    std::pmr::vector<std::size_t> idx(n, &gpa);
    for (std::size_t i = 0; i < n; ++i) {
      v[i] = logits[i] / kSampleTemperature;
      idx[i] = i;
    }
    // Only the first k places of the stable descending order are read: the order by
    // value with ties in ascending index, which the stable sort keeps, is total, so a
    // partial sort gives the same first k.
    const std::size_t k = std::min(n, kSampleTopK);
    const engine::sampler::SortByLogitDesc desc{v.data()};
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(),
                      [&](std::size_t a, std::size_t b) { return desc(a, b) || (!desc(b, a) && a < b); });
    const float mx = v[idx[0]];
    std::pmr::vector<double> p(k, &gpa);
    double sum = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const float d = v[idx[j]] - mx;
      p[j] = engine::javamath::exp(static_cast<double>(d));
      sum += p[j];
    }
    for (std::size_t j = 0; j < k; ++j) p[j] = p[j] / sum;
    std::size_t cut = k;
    double run = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      run += p[j];
      if (run >= kSampleTopP) {
        cut = j + 1;
        break;
      }
    }
    double psum = 0.0;
    for (std::size_t j = 0; j < cut; ++j) psum += p[j];
    const double r = rng.nextDouble() * psum;
    double acc = 0.0;
    for (std::size_t j = 0; j < cut; ++j) {
      acc += p[j];
      if (acc >= r) return idx[j];
    }
    return idx[cut - 1];
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::tts
