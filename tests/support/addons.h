// Paths of the stand-in add-on libraries that the test build makes (tests/CMakeLists.txt):
// fakeAddon("gpu_addon"), fakeAddon("gpu_rocm"), fakeAddon("image_addon"), ...
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

inline std::string fakeAddon(std::string_view variant) {
  return ORV_BINARY_DIR "/tests/addons/liborv_fake_" + std::string(variant) + ".so";
}

}  // namespace testsupport
