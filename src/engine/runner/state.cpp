// Sequence state, snapshots, the idle-state pool, the in-memory prefix cache and
// the memory floor of a hybrid model.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/runner/runner.h"
#include "env.h"

namespace engine::runner {

namespace {

constexpr std::size_t kMaxIdleStates = 16;
constexpr std::size_t kMinReuse = 16;        // shortest reusable snapshot
constexpr std::size_t kMinSnapPrompt = 17;   // shortest prompt that gets a snapshot

std::size_t floatBytes(const std::vector<std::vector<float>>& a) {
  std::size_t n = 0;
  for (const auto& v : a) n += v.size();
  return 4 * n;
}

// Recurrent arrays of freed snapshots, kept for the next capture. A snapshot's arrays
// (a megabyte a layer and more) are above the allocator's mmap threshold, so freeing
// one hands its pages back to the kernel and the next capture takes fresh ones; a
// fresh page faults on first touch, which on virtual machines costs microseconds a
// page (18 MB took 60-80 ms, against about 2 ms to copy into pages already held).
// Whole arrays of one size are handed on as they are; what the bin keeps is bounded.
class ArrayBin {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;

  // An array of exactly n values (contents left over), or an empty one.
  std::vector<float> take(std::size_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    for (std::size_t i = bufs_.size(); i-- > 0;) {
      if (bufs_[i].size() != n) continue;
      std::vector<float> v = std::move(bufs_[i]);
      bufs_.erase(bufs_.begin() + static_cast<std::ptrdiff_t>(i));
      bytes_ -= 4 * n;
      return v;
    }
    return {};
  }
  void give(std::vector<float>&& v) {
    const std::size_t b = 4 * v.size();
    if (b == 0) return;
    std::lock_guard<std::mutex> lk(mu_);
    if (bytes_ + b > kMaxBytes) return;
    try {
      bufs_.push_back(std::move(v));
    } catch (const std::bad_alloc&) {
      return;  // the array is freed by its owner
    }
    bytes_ += b;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<float>> bufs_;
  std::size_t bytes_ = 0;
};

// An array of n values in new memory: a copy of from[0 .. n) or, without from, zeroes.
// Its whole pages are asked of the kernel in one call before they are written: on
// virtual machines that took half the time of taking them one fault at a time (24 MB:
// 44 against 86 ms). Kernels without the call fault them in as before.
std::vector<float> freshArray(std::size_t n, const float* from = nullptr) {
  std::vector<float> v;
  v.reserve(n);
  const auto first = (reinterpret_cast<std::uintptr_t>(v.data()) + 4095) & ~std::uintptr_t{4095};
  const auto last = reinterpret_cast<std::uintptr_t>(v.data() + n) & ~std::uintptr_t{4095};
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  if (from != nullptr) {
    v.assign(from, from + n);
  } else {
    v.resize(n);
  }
  return v;
}

// Never destroyed: snapshots may still be freed while the process ends.
ArrayBin& arrayBin() {
  static ArrayBin* bin = new ArrayBin();
  return *bin;
}

// Every array of a list to the bin.
void giveArrays(std::vector<std::vector<float>>& arrays) {
  for (auto& v : arrays) arrayBin().give(std::move(v));
}

// dst[l] = src[l] for every layer, in the array ready[l] when its size fits, else in
// one from the bin where one of the size is there, else in a new one.
void copyArrays(std::vector<std::vector<float>>& dst, const std::vector<std::vector<float>>& src,
                std::vector<std::vector<float>>* ready) {
  dst.resize(src.size());
  for (std::size_t l = 0; l < src.size(); ++l) {
    if (ready != nullptr && l < ready->size() && (*ready)[l].size() == src[l].size()) {
      dst[l] = std::move((*ready)[l]);
    } else {
      dst[l] = arrayBin().take(src[l].size());
    }
    if (dst[l].size() == src[l].size()) {
      std::copy(src[l].begin(), src[l].end(), dst[l].begin());
    } else {
      dst[l] = freshArray(src[l].size(), src[l].data());
    }
  }
}

std::mutex g_meminfo_mu;
std::string g_meminfo_path;  // empty: /proc/meminfo

}  // namespace

// ---- HybridState --------------------------------------------------------------------

Result<HybridState> HybridModel::state(std::size_t cap, KvKind kind) const {
  const std::size_t kv_dim = kvDim();
  bool any_attn = false;
  for (auto a : attn_layer) any_attn = any_attn || a;
  // Quantised rows are written in whole blocks of 32 values.
  if (any_attn && kind != KvKind::fp16 && kv_dim % 32 != 0) return fail(Err::BadDimensions);
  try {
    std::unique_ptr<bool[]> live(new bool[layers]);
    for (std::size_t l = 0; l < layers; ++l) live[l] = attn_layer[l] != 0;
    auto kvc = KvCache::allocMasked(kind, layers, kv_dim, cap, std::span<const bool>(live.get(), layers));
    if (!kvc) return fail(kvc.error());
    HybridState st;
    st.kv = std::move(*kvc);
    st.conv_ring.resize(layers);
    st.ssm_state.resize(layers);
    st.conv_count.assign(layers, 0);
    const std::size_t d = ssm_state;
    for (std::size_t l = 0; l < layers; ++l) {
      if (attn_layer[l]) continue;
      st.conv_ring[l] = freshArray(ssm_conv * convDim());
      st.ssm_state[l] = freshArray(ssm_vh * d * d);
    }
    return st;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

void HybridState::reset() {
  for (auto& r : conv_ring) std::fill(r.begin(), r.end(), 0.0f);
  for (auto& s : ssm_state) std::fill(s.begin(), s.end(), 0.0f);
  std::fill(conv_count.begin(), conv_count.end(), 0);
}

void HybridState::deinit() {
  kv = KvCache{};
  conv_ring = {};
  conv_count = {};
  ssm_state = {};
}

std::size_t HybridState::bytes() const {
  return kv.bytes() + floatBytes(conv_ring) + floatBytes(ssm_state) + 4 * conv_count.size();
}

void HybridState::restoreFrom(const HybridSnapshot& snap) {
  kv.copyPrefixFrom(snap.kv, snap.n);
  conv_count = snap.conv_count;
  for (std::size_t l = 0; l < conv_ring.size(); ++l) {
    if (conv_ring[l].empty()) continue;
    std::copy(snap.conv_ring[l].begin(), snap.conv_ring[l].end(), conv_ring[l].begin());
    std::copy(snap.ssm_state[l].begin(), snap.ssm_state[l].end(), ssm_state[l].begin());
  }
}

std::vector<float> snapshotArray(std::size_t n) {
  std::vector<float> v = arrayBin().take(n);
  // Returned by name: a conditional expression would copy v into fresh pages and free
  // the pages it holds.
  if (v.size() == n) return v;
  return freshArray(n);
}

CaptureArrays::~CaptureArrays() {
  giveArrays(conv_ring);
  giveArrays(ssm_state);
}

CaptureArrays CaptureArrays::forState(const HybridState& st) {
  CaptureArrays r;
  auto make = [](const std::vector<std::vector<float>>& src, std::vector<std::vector<float>>& dst) {
    dst.resize(src.size());
    for (std::size_t l = 0; l < src.size(); ++l) {
      if (!src[l].empty()) dst[l] = snapshotArray(src[l].size());
    }
  };
  try {
    make(st.conv_ring, r.conv_ring);
    make(st.ssm_state, r.ssm_state);
  } catch (const std::bad_alloc&) {
  }
  return r;
}

// ---- HybridSnapshot ----------------------------------------------------------------------

Result<HybridSnapshot*> HybridSnapshot::capture(const HybridState& st, std::size_t n, CaptureArrays* ready) {
  try {
    auto kvc = st.kv.prefixCopy(n);
    if (!kvc) return fail(kvc.error());
    auto s = std::make_unique<HybridSnapshot>();
    s->kv = std::move(*kvc);
    copyArrays(s->conv_ring, st.conv_ring, ready ? &ready->conv_ring : nullptr);
    s->conv_count = st.conv_count;
    copyArrays(s->ssm_state, st.ssm_state, ready ? &ready->ssm_state : nullptr);
    s->n = n;
    s->rc.store(1);
    return s.release();
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

HybridSnapshot::~HybridSnapshot() {
  giveArrays(conv_ring);
  giveArrays(ssm_state);
}

void HybridSnapshot::retain() { rc.fetch_add(1, std::memory_order_seq_cst); }

void HybridSnapshot::release() {
  if (rc.fetch_sub(1, std::memory_order_seq_cst) == 1) delete this;
}

std::size_t HybridSnapshot::bytes() const {
  return kv.bytes() + floatBytes(conv_ring) + floatBytes(ssm_state) + 4 * conv_count.size();
}

// ---- pool ------------------------------------------------------------------------------

std::size_t mibFromEnv(const char* name, std::size_t def_mb) {
  std::size_t mb = def_mb;
  if (auto v = env::get(name)) {
    std::size_t parsed = 0;
    const char* b = v->data();
    const char* e = b + v->size();
    auto r = std::from_chars(b, e, parsed);
    if (!v->empty() && r.ec == std::errc() && r.ptr == e) mb = parsed;
  }
  if (mb > SIZE_MAX / 1048576) return SIZE_MAX;
  return mb * 1048576;
}

void StatePool::drain() {
  free.clear();
  free.shrink_to_fit();
  idle_bytes = 0;
}

std::size_t poolMaxBytes() {
  static env::Cached<std::size_t> pool_max_cache{[] { return mibFromEnv("ORV_POOL_MAX_MB", 4096); }};
  return pool_max_cache.get();
}

std::size_t pfxMaxBytes() { return mibFromEnv("ORV_PFX_MAX_MB", 2048); }

Result<HybridState> HybridModel::acquireState(std::size_t cap, KvKind kind) {
  auto below_floor = [this] {
    if (mem_floor_mb == 0) return false;
    auto avail = availableMemMb();
    return avail && *avail < mem_floor_mb;
  };
  std::vector<HybridState> dropped;
  {
    std::unique_lock<std::mutex> lk(state_pool.mu);
    auto& fl = state_pool.free;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < fl.size(); ++i) {
      if (fl[i].kv.kind != kind || fl[i].kv.cap < cap) continue;
      if (!best || fl[i].kv.cap < fl[*best].kv.cap) best = i;
    }
    if (best) {
      HybridState st = std::move(fl[*best]);
      if (*best + 1 != fl.size()) fl[*best] = std::move(fl.back());
      fl.pop_back();
      std::size_t b = st.bytes();
      state_pool.idle_bytes = state_pool.idle_bytes > b ? state_pool.idle_bytes - b : 0;
      lk.unlock();
      st.reset();
      return st;
    }
    if (below_floor()) {
      dropped.swap(fl);
      state_pool.idle_bytes = 0;
    }
  }
  dropped.clear();  // freed outside the lock
  if (below_floor()) {
    std::lock_guard<std::mutex> lk(pfx_mu);
    pfx.deinit();
  }
  return state(cap, kind);
}

void HybridModel::releaseState(HybridState&& st) {
  const std::size_t b = st.bytes();
  const std::size_t limit = poolMaxBytes();
  HybridState local = std::move(st);
  {
    std::lock_guard<std::mutex> lk(state_pool.mu);
    if (state_pool.free.size() < kMaxIdleStates && state_pool.idle_bytes <= limit &&
        b <= limit - state_pool.idle_bytes) {
      try {
        state_pool.free.push_back(std::move(local));
        state_pool.idle_bytes += b;
        return;
      } catch (const std::bad_alloc&) {
        // not pooled: freed below, outside the lock
      }
    }
  }
  local.deinit();
}

std::size_t HybridModel::pooledStateBytes() {
  std::lock_guard<std::mutex> lk(state_pool.mu);
  std::size_t n = 0;
  for (const auto& s : state_pool.free) n += s.bytes();
  return n;
}

// ---- prefix cache --------------------------------------------------------------------------

PrefixPlan PrefixCache::plan(std::span<const std::uint32_t> toks, KvKind kind) {
  PrefixPlan p;
  const std::size_t count = toks.size();
  if (len == 0) {
    if (count >= kMinSnapPrompt) p.snap_at = count - 1;
    return p;
  }
  std::optional<std::size_t> best;
  std::size_t best_lcp = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const PfxEntry& e = entries[i];
    std::size_t m = 0;
    const std::size_t lim = std::min(count, e.toks.size());
    while (m < lim && toks[m] == e.toks[m]) ++m;
    const std::size_t a = e.snap->n;
    best_lcp = std::max(best_lcp, m);
    if (count >= 1 && a <= count - 1 && m >= a && e.snap->kvKind() == kind &&
        (!best || a > entries[*best].snap->n))
      best = i;
  }
  std::size_t r = 0;
  if (best && entries[*best].snap->n >= kMinReuse) {
    PfxEntry& e = entries[*best];
    e.lru = ++clock;
    e.snap->retain();
    p.reuse = e.snap;
    r = e.snap->n;
  }
  if (best_lcp >= kMinReuse && best_lcp < count && r < best_lcp) {
    p.snap_at = best_lcp;
  } else if (r > 0 || count < kMinSnapPrompt) {
    p.snap_at = std::nullopt;
  } else {
    p.snap_at = count - 1;
  }
  return p;
}

void PrefixCache::evictOldest() {
  std::size_t v = 0;
  for (std::size_t i = 1; i < len; ++i)
    if (entries[i].lru < entries[v].lru) v = i;
  entries[v].snap->release();
  if (v + 1 != len) entries[v] = std::move(entries[len - 1]);
  entries[len - 1] = PfxEntry{};
  --len;
}

Status PrefixCache::store(std::span<const std::uint32_t> toks, HybridSnapshot* snap) {
  const std::size_t nb = snap->bytes() + 4 * toks.size();
  const std::size_t budget = pfxMaxBytes();
  if (nb > budget) {
    snap->release();
    return {};
  }
  while (len > 0 && totalBytes() + nb > budget) evictOldest();
  ++clock;
  std::vector<std::uint32_t> copy;
  try {
    copy.assign(toks.begin(), toks.end());
  } catch (const std::bad_alloc&) {
    snap->release();
    return fail(Err::OutOfMemory);
  }
  if (len == kEntries) evictOldest();
  entries[len++] = PfxEntry{std::move(copy), snap, clock};
  return {};
}

std::size_t PrefixCache::totalBytes() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < len; ++i) n += entries[i].snap->bytes() + 4 * entries[i].toks.size();
  return n;
}

void PrefixCache::deinit() {
  for (std::size_t i = 0; i < len; ++i) {
    entries[i].snap->release();
    entries[i] = PfxEntry{};
  }
  len = 0;
}

std::size_t HybridModel::prefixCacheBytes() {
  std::lock_guard<std::mutex> lk(pfx_mu);
  return pfx.totalBytes();
}

std::size_t HybridModel::snapshotBytes(KvKind kind, std::size_t n) const {
  const std::size_t kv_dim = kvDim(), nblk = kv_dim / 32, d = ssm_state;
  std::size_t total = 0;
  for (std::size_t l = 0; l < layers; ++l) {
    if (attn_layer[l]) {
      switch (kind) {
        case KvKind::fp16: total += 4 * n * kv_dim; break;
        case KvKind::q8: total += 2 * (n * kv_dim + 4 * n * nblk); break;
        case KvKind::q4: total += 2 * (n * kv_dim / 2 + 4 * n * nblk); break;
      }
    } else {
      total += 4 * (ssm_conv * convDim() + ssm_vh * d * d);
    }
  }
  return total;
}

// ---- memory floor ----------------------------------------------------------------------------

std::optional<std::size_t> parseMemAvailableMb(std::string_view bytes) {
  constexpr std::string_view key = "MemAvailable:";
  std::size_t at = bytes.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + key.size();
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t')) ++i;
  std::size_t j = i;
  while (j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9') ++j;
  if (j == i) return std::nullopt;
  std::size_t kb = 0;
  auto r = std::from_chars(bytes.data() + i, bytes.data() + j, kb);
  if (r.ec != std::errc()) return std::nullopt;
  return kb / 1024;
}

std::optional<std::size_t> availableMemMb() {
  std::string path;
  {
    std::lock_guard<std::mutex> lk(g_meminfo_mu);
    path = g_meminfo_path.empty() ? "/proc/meminfo" : g_meminfo_path;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 13) return std::nullopt;
  return parseMemAvailableMb(std::string_view(buf, static_cast<std::size_t>(n)));
}

namespace testing {
void setMeminfoPath(std::string_view path) {
  std::lock_guard<std::mutex> lk(g_meminfo_mu);
  g_meminfo_path.assign(path);
}
}  // namespace testing

}  // namespace engine::runner
