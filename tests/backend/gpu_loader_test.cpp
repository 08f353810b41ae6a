// Opening GPU add-on libraries: the stand-in add-on of the test tree at each interface
// version it can claim, and libraries that are missing or lack the interface.
#include "backend/gpu_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using backend::gpu_loader::Adapter;

const std::string kFake = std::string(ORV_BINARY_DIR) + "/tests/liborv_fake_gpu_addon.so";

// Sets the version the stand-in reports. Its state lives in the library, shared by every
// handle of it, so one handle stays open for the whole test to keep it loaded.
void setAbi(int abi) {
  static void* h = dlopen(kFake.c_str(), RTLD_LAZY);
  ASSERT_NE(h, nullptr) << dlerror();
  auto set = reinterpret_cast<int (*)(int, int, int)>(dlsym(h, "orv_fake_set"));
  ASSERT_NE(set, nullptr);
  set(abi, 0, 0);
}

TEST(GpuLoader, OpenByVersionAndPath) {
  struct Case {
    std::string path;
    int abi;
    std::optional<Err> err;
  };
  const Case cases[] = {
      {kFake, 1, std::nullopt},                         // text-only interface
      {kFake, 2, Err::SymbolMissing},                    // claims media, has none of it
      {kFake, 3, Err::AbiMismatch},
      {kFake, 0, Err::AbiMismatch},
      {"/nonexistent/liborvandel_x.so", 1, Err::LibraryNotFound},
      {std::string(4096, 'a'), 1, Err::LibraryNotFound},
      {"libm.so.6", 1, Err::SymbolMissing},             // a library without the interface
  };
  for (const Case& c : cases) {
    setAbi(c.abi);
    auto a = backend::gpu_loader::open(c.path);
    if (c.err) {
      ASSERT_FALSE(a) << c.path.substr(0, 60) << " abi " << c.abi;
      EXPECT_EQ(a.error(), *c.err) << c.path.substr(0, 60) << " abi " << c.abi;
      continue;
    }
    ASSERT_TRUE(a) << errName(a.error());
    EXPECT_FALSE(a->hasMedia());
    EXPECT_EQ(a->abi_version(), 1);
    char err[256] = {};
    auto be = a->backend_init(err, sizeof err);
    auto m = a->model_load(be, "x.gguf", nullptr, err, sizeof err);
    EXPECT_EQ(a->model_n_vocab(m), 256);
    a->close();
    EXPECT_EQ(a->lib, nullptr);
    EXPECT_EQ(a->stream_eval, nullptr);
  }
  setAbi(1);
}

}  // namespace
