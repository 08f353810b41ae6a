// The engine's GPU add-on: attaching it, and model files handed to it by the loader
// (parameters, vocabulary, stop and start ids, refusal, release), against the stand-in
// add-ons of the test tree.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory_resource>
#include <string>

#include "runtime/fixture.h"
#include "runtime/runtime.h"
#include "support/addons.h"

namespace {

using runtime::RealEngine;
using testsupport::fakeAddon;

struct Params {
  std::uint32_t n_ctx, n_batch;
  std::int32_t n_gpu_layers;
  std::uint32_t n_threads;
};

runtime::RealEngineConfig config(const std::string& dir, std::size_t max_context = 0) {
  runtime::RealEngineConfig cfg;
  cfg.models_dir = dir;
  cfg.max_inflight = 2;
  cfg.queue_timeout_ms = 1000;
  cfg.max_tokens_cap = 64;
  cfg.max_context = max_context;
  cfg.gpu_backend_name = "cuda";
  return cfg;
}

TEST(AttachGpu, FailuresCloseTheLibrary) {
  testsupport::TmpDir dir;
  for (const std::string& path : {fakeAddon("gpu_init_fail"), fakeAddon("gpu_abi3"), fakeAddon("gpu_nosym"),
                                   std::string("/nonexistent/liborvandel_cuda.so")}) {
    RealEngine eng(config(dir.path()));
    auto st = eng.attachGpu(path);
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error(), Err::GpuInitFailed) << path;
    EXPECT_EQ(eng.adapter, nullptr);
    EXPECT_EQ(eng.gpu_be, nullptr);
  }
  // A library that failed to initialise is not left loaded.
  void* probe = dlopen(fakeAddon("gpu_init_fail").c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_EQ(probe, nullptr);
  if (probe) dlclose(probe);
}

// With an add-on attached the loader hands every file to it: no CPU type check, the
// add-on's vocabulary, the context from the settings, stop ids from the metadata and
// the two end tokens, and the start id unless the file turns it off.
TEST(AttachGpu, LoaderHandsFilesToTheAddon) {
  testsupport::TmpDir dir;
  rtfix::writeModel(dir.file("q41.gguf"), rtfix::ModelDesc{.arch = "llama",
                                                           .extra_tokens = {"<|endoftext|>", "<|im_end|>"},
                                                           .tensor_type = gguf::GgmlType::Q4_1,
                                                           .eos = 7,
                                                           .bos = 5});
  rtfix::writeModel(dir.file("nobos.gguf"), rtfix::ModelDesc{.arch = "llama", .bos = 5, .add_bos = false});
  rtfix::writeModel(dir.file("eos257.gguf"),
                    rtfix::ModelDesc{.arch = "llama", .extra_tokens = {"<|im_end|>", "<|endoftext|>"}, .eos = 256});

  // Without the add-on the Q4_1 file has no CPU kernel.
  {
    RealEngine cpu(config(dir.path()));
    runtime::ErrMsg e;
    EXPECT_FALSE(cpu.getOrLoad("q41", e));
    EXPECT_NE(e.msg.find("has unsupported ggml type Q4_1"), std::string::npos) << e.msg;
  }

  for (std::size_t max_context : {std::size_t{0}, std::size_t{3000}}) {
    RealEngine eng(config(dir.path(), max_context));
    ASSERT_TRUE(eng.attachGpu(fakeAddon("gpu_addon")));
    void* lib = eng.adapter->lib;
    auto last_load = reinterpret_cast<void (*)(void*, char*, std::size_t)>(dlsym(lib, "orv_fake_last_load"));
    auto live = reinterpret_cast<int (*)()>(dlsym(lib, "orv_fake_live_models"));
    auto fail_load = reinterpret_cast<void (*)(int)>(dlsym(lib, "orv_fake_fail_load"));

    runtime::ErrMsg e;
    auto got = eng.getOrLoad("q41", e);
    ASSERT_TRUE(got) << e.msg;
    runtime::LoadedModel& lm = **got;
    Params p{};
    char path[512];
    last_load(&p, path, sizeof path);
    EXPECT_EQ(p.n_ctx, max_context == 0 ? 8192u : 3000u);
    EXPECT_EQ(p.n_batch, 512u);
    EXPECT_EQ(p.n_gpu_layers, -1);
    EXPECT_EQ(p.n_threads, 0u);
    EXPECT_EQ(std::string(path), dir.file("q41.gguf"));
    EXPECT_NE(lm.gpu_model, nullptr);
    EXPECT_EQ(lm.vocab, 256u);
    EXPECT_EQ(lm.eos, 7);
    EXPECT_EQ(lm.end_of_turn, (std::vector<std::uint32_t>{7, 257, 256}));  // eos, "<|im_end|>", "<|endoftext|>"
    EXPECT_EQ(lm.bos, std::optional<std::uint32_t>(5));
    EXPECT_EQ(lm.template_, runtime::ChatTemplate::chatml);
    EXPECT_EQ(lm.model, nullptr);
    lm.release();
    EXPECT_EQ(live(), 1);

    auto nobos = eng.getOrLoad("nobos", e);
    ASSERT_TRUE(nobos) << e.msg;
    EXPECT_FALSE((*nobos)->bos);
    EXPECT_TRUE((*nobos)->end_of_turn.empty());
    (*nobos)->release();
    auto dup = eng.getOrLoad("eos257", e);
    ASSERT_TRUE(dup) << e.msg;
    EXPECT_EQ((*dup)->end_of_turn, (std::vector<std::uint32_t>{256, 257}));  // no id twice
    (*dup)->release();

    // The health answer names the configured backend while the add-on is attached.
    std::pmr::monotonic_buffer_resource arena;
    auto h = eng.health(arena);
    ASSERT_TRUE(h);
    EXPECT_EQ(api::jsonutil::getStr(*h, "backend").value_or(""), "cuda");

    // Unloading lets the add-on free its model.
    EXPECT_TRUE(eng.unloadModel("q41"));
    EXPECT_TRUE(eng.unloadModel("nobos"));
    EXPECT_TRUE(eng.unloadModel("eos257"));
    EXPECT_EQ(live(), 0);

    // The add-on's refusal carries its words.
    fail_load(1);
    EXPECT_FALSE(eng.getOrLoad("q41", e));
    EXPECT_EQ(e.msg, "gpu load q41: fake: model refused");
    fail_load(0);
    EXPECT_EQ(live(), 0);
  }
}

TEST(ImageFiles, PathsAndPixels) {
  runtime::RealEngineConfig cfg;
  cfg.models_dir = "/srv/models";
  RealEngine eng(cfg);
  EXPECT_EQ(eng.imageFilePath("flux.gguf"), "/srv/models/flux.gguf");
  EXPECT_EQ(eng.imageFilePath("sub/flux.gguf"), "sub/flux.gguf");
  EXPECT_EQ(eng.imageFilePath("/abs/vae.gguf"), "/abs/vae.gguf");

  media::png::Image img{2, 1, std::pmr::vector<std::uint32_t>{0x00123456, 0x00FF0080}};
  EXPECT_EQ(RealEngine::rgb8FromPacked(img), (std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0xFF, 0x00, 0x80}));
}

}  // namespace
