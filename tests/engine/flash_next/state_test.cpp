// Flash-next engine state: which blocks carry delta-net state, that it starts zeroed,
// and that a failed creation or a release leaves nothing allocated. The heap is
// watched through a replaced operator new that can refuse the n-th state array.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/flash_next/engine.h"

namespace {

namespace fnx = engine::flash_next;

constexpr std::size_t kHeader = 16;  // keeps the 16-byte alignment of the heap
constexpr std::size_t kBig = 64 << 10;

std::atomic<std::size_t> g_big_live{0};       // bytes in live allocations of 64 KiB and more
std::atomic<std::size_t> g_state_allocs{0};   // allocations of one delta-net state array
std::atomic<std::size_t> g_fail_state_at{0};  // refuse the n-th state array (0: never)

void* allocate(std::size_t n) {
  if (n == fnx::kGdnState * sizeof(float)) {
    const std::size_t k = ++g_state_allocs;
    if (k == g_fail_state_at.load()) return nullptr;
  }
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!p) return nullptr;
  *reinterpret_cast<std::size_t*>(p) = n;
  if (n >= kBig) g_big_live += n;
  return p + kHeader;
}

void release(void* q) {
  if (!q) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  const std::size_t n = *reinterpret_cast<std::size_t*>(p);
  if (n >= kBig) g_big_live -= n;
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

TEST(FlashNextState, NewEngineHasZeroedDeltaNetStateOnlyForDeltaNetBlocks) {
  fnx::Model m;
  const std::size_t before = g_big_live.load();
  auto e = fnx::Engine::init(m);
  ASSERT_TRUE(e);
  std::size_t present = 0;
  for (std::size_t l = 0; l < fnx::kBlocks; ++l) {
    EXPECT_EQ(fnx::isAttnLayer(l), l % 4 == 3) << l;
    ASSERT_EQ(e->gdn[l].has_value(), !fnx::isAttnLayer(l)) << l;
    EXPECT_TRUE(e->kv_k[l].empty() && e->kv_v[l].empty());
    if (!e->gdn[l]) continue;
    ++present;
    const fnx::GdnState& g = *e->gdn[l];
    EXPECT_EQ(g.seen, 0u);
    ASSERT_EQ(g.ring.size(), 40960u);
    ASSERT_EQ(g.state.size(), 786432u);
    for (float v : g.ring) ASSERT_EQ(v, 0.0f);
    for (float v : g.state) ASSERT_EQ(v, 0.0f);
  }
  EXPECT_EQ(present, 36u);
  EXPECT_TRUE(e->ple_hist.empty() && e->toks.empty());
  EXPECT_EQ(e->scratch.size(), 30720u);
  // About 119 MB of state in all, and the scratch.
  EXPECT_EQ(g_big_live.load() - before, (36 * (40960 + 786432) + 30720) * sizeof(float));
  e->deinit();
  EXPECT_EQ(g_big_live.load(), before);
  for (const auto& g : e->gdn) EXPECT_FALSE(g.has_value());
  EXPECT_TRUE(e->scratch.empty());
}

TEST(FlashNextState, AllocationFailureInTheMiddleLeavesNothingBehind) {
  fnx::Model m;
  for (std::size_t at : {1u, 20u, 36u}) {
    const std::size_t before = g_big_live.load();
    g_state_allocs = 0;
    g_fail_state_at = at;
    auto e = fnx::Engine::init(m);
    g_fail_state_at = 0;
    ASSERT_FALSE(e) << at;
    EXPECT_EQ(e.error(), Err::OutOfMemory);
    EXPECT_EQ(g_state_allocs.load(), at);
    EXPECT_EQ(g_big_live.load(), before) << "failure at state array " << at;
  }
  // With nothing refused the same creation succeeds.
  g_state_allocs = 0;
  auto e = fnx::Engine::init(m);
  ASSERT_TRUE(e);
  EXPECT_EQ(g_state_allocs.load(), 36u);
}

}  // namespace
