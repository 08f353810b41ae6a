// Sequence state, snapshots, the idle-state pool, the in-memory prefix cache and
// the memory floor of a hybrid model.
#include <fcntl.h>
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

// releaseState frees a state rather than pool it once this many are idle, even if the byte limit
// has room.
constexpr std::size_t kMaxIdleStates = 16;
constexpr std::size_t kMinReuse = 16;        // shortest reusable snapshot
// A snapshot is placed at most one token before the end, so a prompt of 17 gives one of 16 tokens,
// just long enough for kMinReuse.
constexpr std::size_t kMinSnapPrompt = 17;   // shortest prompt that gets a snapshot

// Recurrent-array blocks of freed snapshots, kept for the next capture. A block (tens
// of megabytes) is above the allocator's mmap threshold, so freeing one hands its pages
// back to the kernel and the next capture would take fresh ones, whose first touch on
// virtual machines costs microseconds a page. Blocks are handed on whole, by size; what
// the bin keeps is bounded.
class ArrayBin {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;

  // A block of exactly n values (contents left over), or an empty one.
  ArrayBlock take(std::size_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    // Searches from the newest block backwards. The size must match exactly, as callers compare it
    // with the size they asked for.
    for (std::size_t i = bufs_.size(); i-- > 0;) {
      if (bufs_[i].size() != n) continue;
      ArrayBlock v = std::move(bufs_[i]);
      bufs_.erase(bufs_.begin() + static_cast<std::ptrdiff_t>(i));
      bytes_ -= 4 * n;
      return v;
    }
    return {};
  }
  // Takes the block only if it fits under kMaxBytes. Otherwise v is not moved from and stays with
  // the caller, which has to let it go. Empty blocks are ignored, so callers may pass one without
  // checking.
  void give(ArrayBlock&& v) {
    const std::size_t b = 4 * v.size();
    if (b == 0) return;
    std::lock_guard<std::mutex> lk(mu_);
    if (bytes_ + b > kMaxBytes) return;
    try {
      bufs_.push_back(std::move(v));
    } catch (const std::bad_alloc&) {
      return;  // the block is freed by its owner
    }
    // Counted only after push_back has succeeded, so a failed push leaves the total in step with
    // the blocks held.
    bytes_ += b;
  }

 private:
  std::mutex mu_;
  std::vector<ArrayBlock> bufs_;
  std::size_t bytes_ = 0;
};

// Never destroyed: snapshots may still be freed while the process ends.
ArrayBin& arrayBin() {
  static ArrayBin* bin = new ArrayBin();
  return *bin;
}

// Each array starts on a cache line.
constexpr std::size_t kArrayAlign = 16;

// Rounds up to a multiple of 16 floats, which is 64 bytes: 17 becomes 32, 16 stays 16 and 0 stays
// 0.
std::size_t alignUp(std::size_t n) { return (n + kArrayAlign - 1) / kArrayAlign * kArrayAlign; }

// Floats of a block that holds `floats` values, rounded as line_alloc wants it.
std::size_t blockSize(std::size_t floats) {
  // Keeps 4 * floats from wrapping round to a small size. Callers catch the exception just as they
  // do a failed allocation.
  if (floats > SIZE_MAX / 4) throw std::bad_alloc();
  return kernels::line_huge_bytes(4 * floats) / 4;
}

// Sizes of the arrays of a state or snapshot, per layer.
std::vector<std::size_t> arraySizes(const std::vector<std::span<float>>& a) {
  std::vector<std::size_t> n(a.size());
  for (std::size_t l = 0; l < a.size(); ++l) n[l] = a[l].size();
  return n;
}

// Sizes of a model's recurrent arrays per layer.
void modelSizes(const HybridModel& m, std::vector<std::size_t>& ring, std::vector<std::size_t>& state) {
  // Attention layers keep size 0 in both lists, so the lists can still be indexed by layer number.
  ring.assign(m.layers, 0);
  state.assign(m.layers, 0);
  for (std::size_t l = 0; l < m.layers; ++l) {
    if (m.attn_layer[l]) continue;
    ring[l] = m.ssm_conv * m.convDim();
    state[l] = m.ssm_vh * m.ssm_state * m.ssm_state;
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
    // A plain bool array is used because a std::vector<bool> packs its bits and can't be viewed as
    // a span of bool.
    std::unique_ptr<bool[]> live(new bool[layers]);
    for (std::size_t l = 0; l < layers; ++l) live[l] = attn_layer[l] != 0;
    auto kvc = KvCache::allocMasked(kind, layers, kv_dim, cap, std::span<const bool>(live.get(), layers));
    if (!kvc) return fail(kvc.error());
    HybridState st;
    st.kv = std::move(*kvc);
    std::vector<std::size_t> ring, state;
    modelSizes(*this, ring, state);
    st.layNew(ring, state);
    st.conv_count.assign(layers, 0);
    // The block may come from the bin with an earlier snapshot's values in it, so it must be
    // zeroed before the state is used.
    st.reset();
    return st;
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// ---- RecurrentArrays ----------------------------------------------------------------

std::size_t RecurrentArrays::blockFloats(std::span<const std::size_t> ring, std::span<const std::size_t> state) {
  std::size_t n = 0;
  for (auto s : {state, ring})
    for (std::size_t v : s) {
      if (v > SIZE_MAX / 2 - n) throw std::bad_alloc();
      n += alignUp(v);
    }
  return n;
}

// Takes over the block and points the per-layer spans into it. The block must hold at least
// blockFloats(ring, state) floats, because the offsets here add up the same rounded sizes. Values
// are not initialised.
void RecurrentArrays::lay(ArrayBlock&& b, std::span<const std::size_t> ring, std::span<const std::size_t> state) {
  // The old spans point into the old block, so both are dropped before the new block moves in.
  recycle();
  block_ = std::move(b);
  conv_ring.assign(ring.size(), {});
  ssm_state.assign(state.size(), {});
  // State matrices first: they are what every step reads and writes.
  std::size_t off = 0;
  // State sizes 20, 0 and 16 start at offsets 0, 32 and 32, and the rings follow from 48. A layer
  // of size 0 gets an empty span and takes no room.
  for (std::size_t l = 0; l < state.size(); ++l) {
    if (state[l] != 0) ssm_state[l] = std::span<float>(block_.data() + off, state[l]);
    off += alignUp(state[l]);
  }
  for (std::size_t l = 0; l < ring.size(); ++l) {
    if (ring[l] != 0) conv_ring[l] = std::span<float>(block_.data() + off, ring[l]);
    off += alignUp(ring[l]);
  }
}

// The arrays hold whatever was in the block, so the caller has to fill them, as state() does with
// reset().
void RecurrentArrays::layNew(std::span<const std::size_t> ring, std::span<const std::size_t> state) {
  lay(snapshotBlock(blockFloats(ring, state)), ring, state);
}

void RecurrentArrays::layLike(ArrayBlock&& b, const RecurrentArrays& o) {
  lay(std::move(b), arraySizes(o.conv_ring), arraySizes(o.ssm_state));
}

// Both sides need the same per-layer sizes, since the lengths come from o alone and the target is
// not checked. layLike sets up such a match.
void RecurrentArrays::copyValues(const RecurrentArrays& o) {
  for (std::size_t l = 0; l < o.conv_ring.size(); ++l) std::ranges::copy(o.conv_ring[l], conv_ring[l].begin());
  for (std::size_t l = 0; l < o.ssm_state.size(); ++l) std::ranges::copy(o.ssm_state[l], ssm_state[l].begin());
}

// Counts the values alone, without the padding between arrays. neededFloats includes that padding
// and is the one to use for sizing a block.
std::size_t RecurrentArrays::arrayBytes() const {
  std::size_t n = 0;
  for (const auto* a : {&conv_ring, &ssm_state})
    for (const auto& v : *a) n += v.size();
  return 4 * n;
}

std::size_t RecurrentArrays::neededFloats() const {
  return blockFloats(arraySizes(conv_ring), arraySizes(ssm_state));
}

// The spans are cleared first because they point into the block. If the bin declines it, the
// assignment to block_ frees it, so either way the object ends up empty.
void RecurrentArrays::recycle() {
  conv_ring.clear();
  ssm_state.clear();
  arrayBin().give(std::move(block_));
  block_ = ArrayBlock();
}

// Returns a block of blockSize(floats) values, reused from the bin if one of that size is there. A
// reused block keeps its old contents, so callers must overwrite it. Running out of memory throws
// std::bad_alloc.
ArrayBlock snapshotBlock(std::size_t floats) {
  const std::size_t n = blockSize(floats);
  ArrayBlock v = arrayBin().take(n);
  // Returned by name: a conditional expression would copy v into fresh pages and free
  // the pages it holds.
  if (v.size() == n) return v;
  v.resize(n);
  return v;
}

// ---- HybridState ----------------------------------------------------------------------

void HybridState::reset() {
  // Clears the recurrent part and the ring counts and leaves the KV rows as they are.
  for (auto& r : conv_ring) std::ranges::fill(r, 0.0f);
  for (auto& s : ssm_state) std::ranges::fill(s, 0.0f);
  std::fill(conv_count.begin(), conv_count.end(), 0);
}

void HybridState::deinit() {
  kv = KvCache{};
  // The cast limits the assignment to the base part, since kv and conv_count are cleared
  // separately.
  static_cast<RecurrentArrays&>(*this) = RecurrentArrays{};
  conv_count = {};
}

// The pool adds this figure on release and subtracts it on acquire, so it should depend on the
// state's layout and not on what it has processed.
std::size_t HybridState::bytes() const { return kv.bytes() + arrayBytes() + 4 * conv_count.size(); }

// Overwrites the first n KV rows, the ring counts and the whole of the recurrent arrays. That is
// why acquireState can skip reset() for a state about to be restored. The state must have the same
// layout as the snapshot.
void HybridState::restoreFrom(const HybridSnapshot& snap) {
  kv.copyPrefixFrom(snap.kv, snap.n);
  conv_count = snap.conv_count;
  copyValues(snap);
}

// If capture took the block, an empty one is left here and give ignores it. An unused block goes
// back to the bin.
CaptureArrays::~CaptureArrays() { arrayBin().give(std::move(block)); }

// Gets the block ahead of the capture. A failed allocation is not an error here: the block stays
// empty and capture looks for one itself.
CaptureArrays CaptureArrays::forState(const HybridState& st) {
  CaptureArrays r;
  try {
    r.block = snapshotBlock(st.neededFloats());
  } catch (const std::bad_alloc&) {
  }
  return r;
}

// ---- HybridSnapshot ----------------------------------------------------------------------

Result<HybridSnapshot*> HybridSnapshot::capture(const HybridState& st, std::size_t n, CaptureArrays* ready) {
  try {
    // KV rows can be cut at n, but the recurrent arrays are copied as they stand now and can't be
    // wound back. So n has to be the number of tokens st has already run.
    auto kvc = st.kv.prefixCopy(n);
    if (!kvc) return fail(kvc.error());
    // Held by a unique_ptr so that an exception in a later step frees the half-built snapshot.
    auto s = std::make_unique<HybridSnapshot>();
    s->kv = std::move(*kvc);
    const std::size_t need = st.neededFloats();
    ArrayBlock b;
    // A prepared block is used only when its size fits exactly. Otherwise it stays with ready,
    // whose destructor hands it back.
    if (ready != nullptr && ready->block.size() == blockSize(need)) b = std::move(ready->block);
    else b = snapshotBlock(need);
    s->layLike(std::move(b), st);
    s->copyValues(st);
    s->conv_count = st.conv_count;
    s->n = n;
    // The single reference belongs to the caller, who must pass it on or call release().
    s->rc.store(1);
    return s.release();
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

HybridSnapshot::~HybridSnapshot() { recycle(); }

void HybridSnapshot::retain() { rc.fetch_add(1, std::memory_order_seq_cst); }

void HybridSnapshot::release() {
  // fetch_sub returns the count before the decrement, so the thread that sees 1 gave up the last
  // reference and deletes. After that call the caller must not touch the snapshot.
  if (rc.fetch_sub(1, std::memory_order_seq_cst) == 1) delete this;
}

std::size_t HybridSnapshot::bytes() const { return kv.bytes() + arrayBytes() + 4 * conv_count.size(); }

// ---- pool ------------------------------------------------------------------------------

std::size_t mibFromEnv(const char* name, std::size_t def_mb) {
  std::size_t mb = def_mb;
  if (auto v = env::get(name)) {
    std::size_t parsed = 0;
    const char* b = v->data();
    const char* e = b + v->size();
    auto r = std::from_chars(b, e, parsed);
    // The number counts only if it parses to the end of the text, so an empty value, "12x" or one
    // too large keeps the default. "0" is accepted and gives a limit of 0 bytes.
    if (!v->empty() && r.ec == std::errc() && r.ptr == e) mb = parsed;
  }
  // A count of MiB that would overflow in bytes becomes the largest size, in effect no limit.
  if (mb > SIZE_MAX / 1048576) return SIZE_MAX;
  return mb * 1048576;
}

// Takes no lock, so the caller must hold the pool's mutex or be its sole user. clear() alone would
// keep the vector's storage.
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

// Reuses the idle state of the right kind with the smallest sufficient capacity: a request for
// 1000 with 4096, 1024 and 2048 idle gets 1024. Without a fit it builds a new one, first giving up
// cached memory if the machine is short. Pass restored only if restoreFrom follows, since the old
// contents are then kept.
Result<HybridState> HybridModel::acquireState(std::size_t cap, KvKind kind, bool restored) {
  auto below_floor = [this] {
    // A floor of 0 turns the check off, and an unreadable memory figure counts as enough memory.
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
      // The last entry fills the gap, as order doesn't matter. The test avoids moving an entry
      // onto itself.
      if (*best + 1 != fl.size()) fl[*best] = std::move(fl.back());
      fl.pop_back();
      std::size_t b = st.bytes();
      state_pool.idle_bytes = state_pool.idle_bytes > b ? state_pool.idle_bytes - b : 0;
      // Zeroing the arrays can take long, and the state now belongs to this call alone, so the
      // lock is given up first.
      lk.unlock();
      if (!restored) st.reset();
      return st;
    }
    if (below_floor()) {
      dropped.swap(fl);
      state_pool.idle_bytes = 0;
    }
  }
  dropped.clear();  // freed outside the lock
  // Measured again after the pool was freed, so the prefix cache is dropped only if that was not
  // enough. Snapshots that another holder has retained outlive this.
  if (below_floor()) {
    std::lock_guard<std::mutex> lk(pfx_mu);
    pfx.deinit();
  }
  return state(cap, kind);
}

void HybridModel::releaseState(HybridState&& st) {
  // Measured before the move, which would leave st without its arrays.
  const std::size_t b = st.bytes();
  const std::size_t limit = poolMaxBytes();
  HybridState local = std::move(st);
  {
    std::lock_guard<std::mutex> lk(state_pool.mu);
    // The middle test keeps limit - idle_bytes from wrapping below zero. With a limit of 4096 MiB
    // and 4000 idle, a state of 200 is freed, since only 96 remain.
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
  // Chooses which snapshot to start from and where to take a new one. It looks for the longest
  // snapshot that is a full prefix of the prompt, and separately for the longest run of tokens
  // shared with any entry.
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
    // A snapshot is usable only if its whole length matches, because recurrent state can't be cut
    // back. It must also leave at least one token to run, since the logits for sampling come from
    // running a token.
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
    // The caller gets its own reference and must release it. Without it, an eviction could free
    // the snapshot while it is being restored.
    e.snap->retain();
    p.reuse = e.snap;
    r = e.snap->n;
  }
  // The prompt shares more with an entry than reuse covers, so a snapshot goes where they part.
  // For example, a stored prompt of 100 tokens with its snapshot at 99 can't serve an 80-token
  // prompt sharing 50, but snap_at = 50 lets later prompts start there.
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
  // Needs at least one entry. The last one moves into the gap so that the live entries stay packed
  // in [0, len).
  std::size_t v = 0;
  for (std::size_t i = 1; i < len; ++i)
    if (entries[i].lru < entries[v].lru) v = i;
  entries[v].snap->release();
  if (v + 1 != len) entries[v] = std::move(entries[len - 1]);
  entries[len - 1] = PfxEntry{};
  --len;
}

// Takes over the caller's reference to snap on every path: it is either kept in an entry or
// released, also on failure.
Status PrefixCache::store(std::span<const std::uint32_t> toks, HybridSnapshot* snap) {
  const std::size_t nb = snap->bytes() + 4 * toks.size();
  const std::size_t budget = pfxMaxBytes();
  // A snapshot larger than the whole budget is dropped and still reported as success, without
  // evicting others for it in vain.
  if (nb > budget) {
    snap->release();
    return {};
  }
  while (len > 0 && totalBytes() + nb > budget) evictOldest();
  ++clock;
  // The tokens are copied before a slot is filled, so running out of memory can't leave a
  // half-written entry.
  std::vector<std::uint32_t> copy;
  try {
    copy.assign(toks.begin(), toks.end());
  } catch (const std::bad_alloc&) {
    snap->release();
    return fail(Err::OutOfMemory);
  }
  // The byte budget may leave all slots in use, so room in the fixed array is made separately.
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

// Computes the size from the model's shape, without a snapshot at hand. For kv_dim = 64 and n = 10
// an attention layer takes 2560 bytes as fp16, 1440 as q8 and 800 as q4, the last two with 4 extra
// bytes per block of 32 values. Recurrent layers cost the same whatever n is.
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
  // A key without digits after it gives no value rather than 0, which would look like a machine
  // out of memory.
  if (j == i) return std::nullopt;
  std::size_t kb = 0;
  auto r = std::from_chars(bytes.data() + i, bytes.data() + j, kb);
  if (r.ec != std::errc()) return std::nullopt;
  // The figure is in kB and is rounded down, so 2047 gives 1.
  return kb / 1024;
}

std::optional<std::size_t> availableMemMb() {
  std::string path;
  {
    std::lock_guard<std::mutex> lk(g_meminfo_mu);
    // The path is copied under the lock, so the file can be opened and read without holding it.
    path = g_meminfo_path.empty() ? "/proc/meminfo" : g_meminfo_path;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // 13 is the length of "MemAvailable:", so shorter text can't contain it. The test also catches a
  // failed read, which returns -1 and must not become a length.
  if (n < 13) return std::nullopt;
  return parseMemAvailableMb(std::string_view(buf, static_cast<std::size_t>(n)));
}

namespace testing {
void setMeminfoPath(std::string_view path) {
  std::lock_guard<std::mutex> lk(g_meminfo_mu);
  // An empty path brings back /proc/meminfo.
  g_meminfo_path.assign(path);
}
}  // namespace testing

}  // namespace engine::runner
