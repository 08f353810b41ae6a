// Work buffers of the vision encoder: every buffer of an image call and every worker's
// scratch is taken through takeBuffer, so a failed allocation (or the test hook standing
// in for one) becomes an OutOfMemory result instead of an exception.
#pragma once

#include <cstddef>
#include <vector>

namespace engine::gemma4_towers::detail {

// Resizes v to n values (zeroed); false when memory runs out or the test hook fires.
bool takeBuffer(std::vector<float>& v, std::size_t n);

// Records which attention variant the last packed layer ran.
void noteAttnGemm(bool gemm);

}  // namespace engine::gemma4_towers::detail
