// The buffers of the document-parsing code: n zeroed values from a memory resource, or
// OutOfMemory when it refuses or the size is beyond a vector's reach.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>
#include <stdexcept>
#include <vector>

#include "err.h"

namespace engine::nemotron_parse {

template <class T>
Result<std::pmr::vector<T>> parseBuffer(std::pmr::memory_resource& gpa, std::size_t n) {
  try {
    return std::pmr::vector<T>(n, T{}, &gpa);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace engine::nemotron_parse
