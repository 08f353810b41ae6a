// ctest-labels: tsan
// The Gemma4 media projector under concurrent requests: two first requests for one model
// load it once and share the record while the registry's statistics read the model's
// bytes, and a load in progress for one model does not hold up another model's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "runtime/gemma4_media_fixture.h"
#include "support/stderr_capture.h"

namespace {

using runtime::ErrMsg;
using runtime::G4Media;

struct Got {
  G4Media* proj = nullptr;
  std::string msg;
};

Got loadProjector(runtime::RealEngine& eng, runtime::LoadedModel& lm) {
  std::pmr::monotonic_buffer_resource arena;
  ErrMsg e;
  auto p = eng.g4MediaProjector(arena, lm, e);
  return {p ? *p : nullptr, e.msg};
}

TEST(G4MediaConcurrency, FirstRequestsLoadOnceOtherModelsGoOn) {
  g4mfix::Rig rig(g4mfix::unified(256, 8), {"g4-a", "g4-b"});
  rig.writeProjector(g4mfix::unified(256, 8), "g4-b");
  runtime::LoadedModel* b = rig.load("g4-b");
  ASSERT_NE(b, nullptr);
  ASSERT_NE(rig.lm, nullptr);
  const std::size_t opened = runtime::testing::g4ProjectorOpens();
  const std::size_t bytes0 = rig.lm->bytes;

  testsupport::StderrCapture cap;
  std::latch start(3);
  std::atomic<bool> loading{true};
  Got got[2];
  std::thread stats([&] {
    start.arrive_and_wait();
    while (loading.load()) (void)rig.eng->adminStats();
  });
  std::thread t0([&] {
    start.arrive_and_wait();
    got[0] = loadProjector(*rig.eng, *rig.lm);
  });
  std::thread t1([&] {
    start.arrive_and_wait();
    got[1] = loadProjector(*rig.eng, *rig.lm);
  });
  t0.join();
  t1.join();
  loading = false;
  stats.join();
  const std::string log = cap.finish();

  ASSERT_NE(got[0].proj, nullptr) << got[0].msg;
  EXPECT_EQ(got[0].proj, got[1].proj);
  EXPECT_EQ(runtime::testing::g4ProjectorOpens(), opened + 1);  // one unified load
  EXPECT_EQ(rig.lm->bytes, bytes0 + got[0].proj->packedBytes());
  EXPECT_EQ(log.find("gemma4 media projector g4-a:"), log.rfind("gemma4 media projector g4-a:"));
  EXPECT_NE(log.find("gemma4 media projector g4-a:"), std::string::npos);

  // While model a's media lock is held (as during a long load), model b's projector loads.
  {
    std::unique_lock<std::mutex> hold(rig.lm->media_mu);
    auto other = std::async(std::launch::async, [&] {
      testsupport::StderrCapture quiet;
      Got g = loadProjector(*rig.eng, *b);
      quiet.finish();
      return g;
    });
    const bool went_on = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    hold.unlock();
    EXPECT_TRUE(went_on) << "model b waited for model a's media lock";
    Got g = other.get();
    EXPECT_NE(g.proj, nullptr) << g.msg;
    EXPECT_NE(g.proj, got[0].proj);
  }
  b->release();
}

}  // namespace
