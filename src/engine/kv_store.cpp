// Disk prefix store: directory index, lookup, peer blobs and the writer threads.
#include "engine/kv_store.h"

#include <mbedtls/sha256.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <new>

#include "env.h"
#include "fsx.h"
#include "sync.h"

namespace engine::kv_store {

namespace {

// Joined paths are measured before use and refused at this length or above, so the longest one has
// 4095 characters. Writers add 4 for ".tmp" to that sum, because the temporary name is the longer
// of the two they open. The compatibility string is held to the same bound.
constexpr std::size_t kPathBuf = 4096;

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Hashes a followed by b as one message without joining them in memory, so splitting the same
// bytes differently gives the same digest. Empty spans are skipped, since their data pointer may
// be null.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  std::array<std::uint8_t, 32> out{};
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  mbedtls_sha256_starts_ret(&ctx, 0);
  if (!a.empty()) mbedtls_sha256_update_ret(&ctx, a.data(), a.size());
  if (!b.empty()) mbedtls_sha256_update_ret(&ctx, b.data(), b.size());
  mbedtls_sha256_finish_ret(&ctx, out.data());
  mbedtls_sha256_free(&ctx);
  return out;
}

// The first 16 bytes as 32 lower-case hex characters, high nibble first.
Digest hex16(const std::array<std::uint8_t, 32>& h) {
  static constexpr char kHex[] = "0123456789abcdef";
  Digest d{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Each byte gives two characters: 0xA7 becomes 'a' at 2*i and '7' at 2*i+1, so 16 bytes fill
    // the 32 characters exactly.
    d[2 * i] = kHex[h[i] >> 4];
    d[2 * i + 1] = kHex[h[i] & 15];
  }
  return d;
}

std::string_view view(const Digest& d) { return {d.data(), d.size()}; }

// A file's head read for indexing: open, size, the first min(size, PEEK_BYTES) bytes.
// None on any failure.
std::optional<std::uint64_t> readHead(const std::string& path, std::vector<std::uint8_t>& head,
                                      std::span<const std::uint8_t>& got) {
  auto fd = fsx::openRead(path);
  if (!fd) return std::nullopt;
  auto size = fsx::handleSize(*fd);
  bool ok = false;
  if (size) {
    // The buffer gets its full size on the first readable file and is reused for later ones. `got`
    // is a view into it, so it must be used up before the next call with the same buffer.
    if (head.empty()) head.resize(PEEK_BYTES);
    // A 300-byte file gives a 300-byte view although the buffer stays at 1 MiB; without the limit,
    // bytes left from the previous file would be decoded as part of this one.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*size, PEEK_BYTES));
    ok = fsx::readAll(*fd, std::span<std::uint8_t>(head.data(), want));
    got = std::span<const std::uint8_t>(head.data(), want);
  }
  fsx::closeHandle(*fd);
  if (!ok) return std::nullopt;
  return size;
}

// Errors that mean a file can never serve this model (another format, numerics or model).
bool foreign(Err e) {
  return e == Err::BadMagic || e == Err::BadFormatVersion || e == Err::NumericsMismatch || e == Err::CompatMismatch;
}

// ---- writer bookkeeping --------------------------------------------------------------------

std::mutex g_writers_mu;
// The last writer's file buffer, kept for the next writer: a fresh buffer of a
// snapshot's size faults in every page on first touch (tens of milliseconds for a few
// tens of megabytes on virtual machines) on a thread that runs beside the decoding.
constexpr std::size_t kKeptBufMax = std::size_t{256} << 20;
std::mutex g_buf_mu;
std::vector<std::uint8_t>* g_buf = new std::vector<std::uint8_t>();  // never destroyed: writers are detached
std::condition_variable g_writers_cv;
std::size_t g_writers = 0;
std::function<void()> g_writer_gate;

// The context goes first and the count drops after it, so once waitForWriters sees zero, the
// writers' snapshot references are already released.
void writerFree(WriteCtx* ctx) {
  delete ctx;  // releases the snapshot reference
  std::lock_guard<std::mutex> lk(g_writers_mu);
  --g_writers;
  g_writers_cv.notify_all();
}

void writerMain(WriteCtx* ctx) {
  std::function<void()> gate;
  {
    std::lock_guard<std::mutex> lk(g_writers_mu);
    // The gate is copied under the lock and run outside it. A gate that blocks would otherwise
    // hold g_writers_mu and stall persistAsync, activeWriters and setWriterGate.
    gate = g_writer_gate;
  }
  if (gate) gate();
  // An exception leaving a detached thread would end the process, so running out of memory is
  // absorbed here and control still reaches writerFree, which gives the writer slot back.
  try {
    writeEntrySync(*ctx);
  } catch (const std::bad_alloc&) {
    // persisting is best effort
  }
  writerFree(ctx);
}

}  // namespace

// ---- names, digests, configuration ------------------------------------------------------------

std::size_t diskBudgetBytes() { return runner::mibFromEnv("ORV_PFX_DISK_MAX_MB", 4096); }

std::uint64_t epochSeconds() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives a negative count; it becomes 0 instead of wrapping to a huge
  // value, so the file name sorts as the oldest.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Digest digestHex(std::string_view compat, std::span<const std::uint32_t> toks) {
  // The host is little-endian, so the ids' raw bytes are their u32 LE form.
  const std::span<const std::uint8_t> c(reinterpret_cast<const std::uint8_t*>(compat.data()), compat.size());
  const std::span<const std::uint8_t> t(reinterpret_cast<const std::uint8_t*>(toks.data()), toks.size_bytes());
  return hex16(sha256(c, t));
}

// This text goes into every snapshot and every digest. Changing its form makes existing files fail
// with CompatMismatch, and init deletes such files at the next load.
std::string compatString(std::string_view stem, std::uint64_t file_size, std::span<const std::uint8_t> header) {
  std::string s = "gguf=";
  s += stem;
  s += ";bytes=";
  s += std::to_string(file_size);
  s += ";fp=";
  s += view(hex16(sha256(header)));
  return s;
}

// Only the last extension is cut: "/m/a.b.gguf" gives "a.b". A name such as ".gguf" leaves nothing
// and gives none, and "..." is cut to ".." and refused as well.
std::optional<std::string> stemOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  return std::string(base);
}

std::string fileName(std::uint64_t now_s, std::string_view digest) {
  char buf[NAME_BUF];
  // The zero padding makes name order equal time order, which the budget pass relies on:
  // 1700000000 becomes "001700000000". The views need not be null-terminated, so their lengths are
  // passed explicitly.
  const int k = std::snprintf(buf, sizeof buf, "%012llu-%.*s%.*s", static_cast<unsigned long long>(now_s),
                              static_cast<int>(digest.size()), digest.data(), static_cast<int>(FILE_EXT.size()),
                              FILE_EXT.data());
  // snprintf returns the length it needed, so a value at or above the buffer size means the name
  // was cut. The empty result signals failure, and both writing paths check for it.
  if (k < 0 || static_cast<std::size_t>(k) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(k));
}

// Checks position and length only, neither the hex digits nor the extension, which callers test
// with endsWith. The result points into `name` and is valid only as long as that text.
std::optional<std::string_view> DiskStore::digestFromName(std::string_view name) {
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(dash + 1);
  if (rest.size() < DIGEST_LEN + FILE_EXT.size()) return std::nullopt;
  return rest.substr(0, DIGEST_LEN);
}

// ---- the store --------------------------------------------------------------------------------

void DiskStoreFree::operator()(DiskStore* s) const { delete s; }

namespace {

// What indexing one directory entry found.
struct Indexed {
  std::unique_ptr<DiskStore::Entry> entry;  // set when indexed
  bool remove = false;                      // the file can never serve this model
};

// Indexes one name: names that are not snapshot files, do not fit the name buffer or
// whose head cannot be read or decoded are skipped.
Indexed indexName(const std::string& dir, std::string_view name, std::string_view compat,
                  std::vector<std::uint8_t>& head) {
  Indexed r;
  auto dg = DiskStore::digestFromName(name);
  if (!endsWith(name, FILE_EXT) || !dg || name.size() > NAME_BUF) return r;
  if (dir.size() + 1 + name.size() >= kPathBuf) return r;
  const std::string path = dir + "/" + std::string(name);
  std::span<const std::uint8_t> got;
  auto size = readHead(path, head, got);
  if (!size) return r;
  auto meta = kv_snapshot::peekMeta(compat, got);
  if (!meta) {
    // Sets a mark only; the caller decides. init deletes the file, while refreshFromDisk ignores
    // the mark.
    r.remove = foreign(meta.error());
    return r;
  }
  auto e = std::make_unique<DiskStore::Entry>();
  e->name.assign(name);
  e->toks = std::move(meta->toks);
  e->n = meta->n;
  e->bytes = *size;
  e->kind = meta->kind;
  // The digest is taken from the file name, not recomputed from the ids. lookup therefore compares
  // the ids themselves and uses the digest only to mark entries.
  std::copy(dg->begin(), dg->end(), e->digest.begin());
  r.entry = std::move(e);
  return r;
}

}  // namespace

std::unique_ptr<DiskStore> DiskStore::init(std::size_t budget, std::string_view dir, std::string_view compat,
                                           kv_snapshot::Shape shape) {
  try {
    if (fsx::makeDir(dir) == fsx::MakeDirResult::err) return nullptr;
    // Files a killed writer left under their temporary names hold no snapshot, only disk.
    fsx::deleteEndingIn(dir, std::string(FILE_EXT) + ".tmp");
    auto names = fsx::listDir(dir);
    if (!names) return nullptr;
    std::unique_ptr<DiskStore> s(new DiskStore());
    s->dir_.assign(dir);
    s->compat_.assign(compat);
    s->budget_ = budget;
    s->shape_ = std::move(shape);
    // One head buffer serves the whole listing, so indexing many files costs a single PEEK_BYTES
    // allocation. The entries are added without mu_ because no other thread can know this store
    // yet.
    std::vector<std::uint8_t> head;
    for (const std::string& name : *names) {
      Indexed ix = indexName(s->dir_, name, s->compat_, head);
      if (ix.remove) fsx::deletePath(s->path(name));
      if (ix.entry) s->entries_.push_back(std::move(ix.entry));
    }
    return s;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void DiskStore::append(std::unique_ptr<Entry> e) {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.push_back(std::move(e));
}

// Works in two phases: the best entry is chosen under mu_ and its name, digest and n are copied
// out, then the file is read and decoded with the lock released. The file can vanish or change in
// between, so the result is checked again before it is returned.
std::optional<kv_snapshot::LoadedEntry> DiskStore::lookup(Kind kind, std::size_t min_n,
                                                          std::span<const std::uint32_t> prompt) {
  std::string name;
  Digest dg{};
  std::size_t want_n = 0;
  try {
    {
      std::lock_guard<std::mutex> lk(mu_);
      const Entry* best = nullptr;
      for (const auto& e : entries_) {
        // At least one prompt id must remain after the restored prefix: with 100 ids, n = 99 is
        // accepted and n = 100 is not. Adding 1 to n, instead of subtracting it from the size,
        // keeps an empty prompt from wrapping around.
        if (e->dead.load() || e->kind != kind || e->n < min_n || e->n + 1 > prompt.size()) continue;
        const std::size_t lim = std::min(prompt.size(), e->toks.size());
        std::size_t m = 0;
        while (m < lim && prompt[m] == e->toks[m]) ++m;
        // The comparison stops at the end of the shorter list, so an entry holding fewer ids than
        // its n claims can never match.
        if (m < e->n) continue;
        if (!best || e->n > best->n) best = e.get();
      }
      if (!best) return std::nullopt;
      name = best->name;
      dg = best->digest;
      want_n = best->n;
    }
    auto bytes = fsx::readWholeAlloc(path(name));
    if (!bytes) {
      // Nothing is deleted here: the file may already be gone, for instance removed by a writer
      // enforcing the budget.
      tombstone(view(dg));
      return std::nullopt;
    }
    auto le = kv_snapshot::deserializeEntry(compat_, *bytes, &shape_);
    if (!le) {
      tombstone(view(dg));
      fsx::deletePath(path(name));
      return std::nullopt;
    }
    // The file may have been replaced under the same name since it was indexed (the
    // same prefix written in the same second in another KV kind): restore only what
    // the index promised.
    const bool same = le->snap->kvKind() == kind && le->snap->n == want_n && le->toks.size() >= want_n &&
                      std::equal(le->toks.begin(), le->toks.begin() + static_cast<std::ptrdiff_t>(want_n),
                                 prompt.begin());
    if (!same) {
      tombstone(view(dg));
      return std::nullopt;
    }
    return std::move(*le);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

void DiskStore::tombstone(std::string_view digest) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& e : entries_)
    if (view(e->digest) == digest) e->dead.store(true);
}

void DiskStore::refreshFromDisk() {
  try {
    auto names = fsx::listDir(dir_);
    if (!names || names->empty()) return;
    std::vector<std::uint8_t> head;  // allocated on first need
    for (const std::string& name : *names) {
      auto dg = digestFromName(name);
      if (!dg || !endsWith(name, FILE_EXT)) continue;
      {
        std::lock_guard<std::mutex> lk(mu_);
        bool known = false;
        // Dead entries count as known, so a file that failed once is not indexed again on each
        // refresh; a new load of the store starts over.
        for (const auto& e : entries_) known = known || view(e->digest) == *dg;
        if (known) continue;
      }
      Indexed ix = indexName(dir_, name, compat_, head);
      if (ix.entry) append(std::move(ix.entry));
    }
  } catch (const std::bad_alloc&) {
    // the index stays as it was
  }
}

std::vector<DiskStore::Ad> DiskStore::topAds() {
  refreshFromDisk();
  std::vector<Ad> ads;
  try {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& e : entries_)
      if (!e->dead.load()) ads.push_back(Ad{e->n, e->bytes, e->digest});
  } catch (const std::bad_alloc&) {
    return {};
  }
  // Sorting works on the copied ads, after mu_ has been released. Ties keep index order, so the
  // cut to TOP_ADS is predictable.
  std::stable_sort(ads.begin(), ads.end(), [](const Ad& a, const Ad& b) { return a.n > b.n; });
  if (ads.size() > TOP_ADS) ads.resize(TOP_ADS);
  return ads;
}

bool DiskStore::wants(std::string_view digest, std::uint64_t bytes) {
  // Needs no lock, since budget_ is set in init and not changed afterwards.
  if (bytes > budget_) return false;
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& e : entries_)
    if (!e->dead.load() && view(e->digest) == digest) return false;
  return true;
}

bool DiskStore::acceptBlob(std::span<const std::uint8_t> bytes) {
  try {
    auto le = kv_snapshot::deserializeEntry(compat_, bytes, &shape_);
    if (!le) return false;
    auto e = std::make_unique<Entry>();
    e->toks = std::move(le->toks);
    e->n = le->snap->n;
    e->kind = le->snap->kvKind();
    // n and kind have to be read before this point. Dropping the decoded snapshot here frees its
    // memory before the file is written.
    le->snap.reset();
    // The digest is computed from the decoded ids, so the stored name follows from the content and
    // not from anything the peer announced.
    e->digest = digestHex(compat_, e->toks);
    if (!wants(view(e->digest), bytes.size())) return true;
    e->name = fileName(epochSeconds(), view(e->digest));
    if (e->name.empty() || dir_.size() + 1 + e->name.size() + 4 >= kPathBuf) return false;
    const std::string final_path = path(e->name), tmp = final_path + ".tmp";
    if (!fsx::writeWhole(tmp, bytes) || !fsx::renamePath(tmp, final_path)) {
      fsx::deletePath(tmp);
      return false;
    }
    e->bytes = bytes.size();
    // The entry joins the index only after the rename, so a lookup cannot find it before its file
    // is complete under the final name.
    append(std::move(e));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::optional<std::vector<std::uint8_t>> DiskStore::readBlobByDigest(std::string_view digest) {
  std::string name;
  try {
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (const auto& e : entries_) {
        if (!e->dead.load() && view(e->digest) == digest) {
          name = e->name;
          break;
        }
      }
    }
    // An empty name means that no live entry matched. A read that fails below leaves the entry
    // alive, unlike in lookup.
    if (name.empty()) return std::nullopt;
    return fsx::readWholeAlloc(path(name));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::vector<DiskStore::EntryView> DiskStore::entries() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<EntryView> v;
  for (const auto& e : entries_) v.push_back(EntryView{e->name, e->n, e->kind, e->dead.load()});
  return v;
}

// ---- opening at model load ----------------------------------------------------------------------

std::unique_ptr<DiskStore, DiskStoreFree> openForModel(const runner::HybridModel& m) {
  try {
    auto root = env::get("ORV_PFX_DIR");
    if (!root || root->empty() || m.file == nullptr) return nullptr;
    if (fsx::makeDir(*root) == fsx::MakeDirResult::err) return nullptr;
    auto stem = stemOf(m.file->path());
    if (!stem) return nullptr;
    const std::string dir = *root + "/" + *stem;
    if (dir.size() >= kPathBuf) return nullptr;
    const auto map = m.file->mapping();
    // The offset comes from the file's own header, so it is limited to the mapped size to keep
    // first() in range. Tensor data stays out of the fingerprint, which spares hashing the whole
    // model.
    const std::uint64_t head_len = std::min<std::uint64_t>(m.file->gguf().tensor_data_offset, map.size());
    std::string compat = compatString(*stem, map.size(), map.first(static_cast<std::size_t>(head_len)));
    if (compat.size() >= kPathBuf) return nullptr;
    auto s = DiskStore::init(diskBudgetBytes(), dir, compat, kv_snapshot::Shape::of(m));
    // The store changes hands because the header's pointer type uses its own deleter.
    return std::unique_ptr<DiskStore, DiskStoreFree>(s.release());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// ---- writers --------------------------------------------------------------------------------------

void persistAsync(const DiskStore& store, std::span<const std::uint32_t> prompt, runner::HybridSnapshot* snap) {
  // Ownership is taken before anything can fail, so each early return releases the reference and
  // the caller must not release it again.
  kv_snapshot::SnapPtr ref(snap);
  {
    std::lock_guard<std::mutex> lk(g_writers_mu);
    // The test and the increment share one lock; otherwise two callers could both take the last
    // slot.
    if (g_writers >= MAX_WRITERS) return;
    ++g_writers;
  }
  WriteCtx* ctx = nullptr;
  try {
    ctx = new WriteCtx();
    ctx->dir = store.dir();
    ctx->compat = store.compat();
    ctx->budget = store.budget();
    const std::size_t n = std::min(snap->n, prompt.size());
    ctx->toks.assign(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(n));
    ctx->snap = std::move(ref);
    // Taken here and not on the thread, so a writer that starts late still names its file by the
    // time of the request.
    ctx->now_s = epochSeconds();
  } catch (const std::bad_alloc&) {
    delete ctx;
    // Released before the count drops, the same order as in writerFree, so waiting for zero
    // writers also covers this path.
    ref.reset();
    std::lock_guard<std::mutex> lk(g_writers_mu);
    --g_writers;
    g_writers_cv.notify_all();
    return;
  }
  // The writer thread owns the context from here; when none starts, it is freed here.
  if (!sync_::spawnDetached([ctx] { writerMain(ctx); })) writerFree(ctx);
}

// Uses only the context, the shared buffer and the directory, never the DiskStore, so a writer may
// outlive the store that started it.
void writeEntrySync(const WriteCtx& ctx) {
  if (!ctx.snap) return;
  std::vector<std::uint8_t> kept;
  {
    std::lock_guard<std::mutex> lk(g_buf_mu);
    // Swapping leaves an empty vector behind, so a second writer running at the same time
    // allocates its own buffer instead of sharing this one.
    kept.swap(*g_buf);
  }
  auto bytes = kv_snapshot::serializeEntry(ctx.compat, ctx.toks, *ctx.snap, std::move(kept));
  if (!bytes) return;
  const Digest dg = digestHex(ctx.compat, ctx.toks);
  const std::string name = fileName(ctx.now_s, view(dg));
  if (name.empty() || ctx.dir.size() + 1 + name.size() + 4 >= kPathBuf) return;
  const std::string path = ctx.dir + "/" + name, tmp = path + ".tmp";
  if (!fsx::writeWhole(tmp, *bytes) || !fsx::renamePath(tmp, path)) {
    fsx::deletePath(tmp);
    return;
  }
  if (bytes->capacity() <= kKeptBufMax) {
    std::lock_guard<std::mutex> lk(g_buf_mu);
    // The larger of the two buffers is kept. After a swap `bytes` holds the smaller one, which is
    // freed below before the directory work begins.
    if (bytes->capacity() > g_buf->capacity()) g_buf->swap(*bytes);
  }
  bytes->clear();
  bytes->shrink_to_fit();

  auto names = fsx::listDir(ctx.dir);
  if (!names || names->empty()) return;
  std::vector<std::string> keep;
  for (auto& nm : *names)
    if (endsWith(nm, FILE_EXT)) keep.push_back(std::move(nm));
  // Oldest first: the time prefix is zero-padded.
  std::sort(keep.begin(), keep.end());

  auto at = [&ctx](const std::string& nm) -> std::optional<std::string> {
    if (ctx.dir.size() + 1 + nm.size() >= kPathBuf) return std::nullopt;
    return ctx.dir + "/" + nm;
  };
  // Older files of the same prefix (in whatever KV kind) give way to the new one.
  for (const auto& nm : keep) {
    if (nm == name || nm.find(view(dg)) == std::string::npos) continue;
    if (auto p = at(nm)) fsx::deletePath(*p);
  }
  // Budget: delete from the oldest on while the directory holds too much; the file
  // just written is not spared.
  std::uint64_t total = 0;
  for (const auto& nm : keep) {
    if (auto p = at(nm)) {
      // Files removed by the loop above are still in `keep`; their stat fails and they add nothing
      // to the total.
      const fsx::Stat st = fsx::statPath(p->c_str());
      if (st.ok) total += st.size;
    }
  }
  // With a budget of 100 and files of 50, 40 and 30, oldest first, the total is 120; deleting the
  // first leaves 70 and the loop stops. A total equal to the budget is accepted.
  for (std::size_t i = 0; i < keep.size() && total > ctx.budget; ++i) {
    auto p = at(keep[i]);
    if (!p) continue;
    const fsx::Stat st = fsx::statPath(p->c_str());
    // A failed deletion leaves the total as it is and the loop moves on to the next file. The
    // minimum prevents an unsigned wrap when a file has grown since it was summed.
    if (fsx::deletePath(*p) && st.ok) total -= std::min<std::uint64_t>(total, st.size);
  }
}

void waitForWriters() {
  std::unique_lock<std::mutex> lk(g_writers_mu);
  // Writers started during the wait count too, so callers that need a final state must stop
  // calling persistAsync first.
  g_writers_cv.wait(lk, [] { return g_writers == 0; });
}

namespace testing {
// Affects writers that have not yet copied the gate; one already running keeps its own copy.
void setWriterGate(std::function<void()> gate) {
  std::lock_guard<std::mutex> lk(g_writers_mu);
  g_writer_gate = std::move(gate);
}
std::size_t activeWriters() {
  std::lock_guard<std::mutex> lk(g_writers_mu);
  // The count includes a writer from the moment persistAsync reserves its slot, even before its
  // thread runs.
  return g_writers;
}
}  // namespace testing

}  // namespace engine::kv_store
