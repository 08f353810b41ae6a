// The disk prefix store of one hybrid model: prompt-prefix snapshots kept as files so
// that a long prefix computed once survives restarts, outlives the small in-memory
// prefix cache and can be copied between servers of a cluster.
//
// Directory: $ORV_PFX_DIR/<model file stem>, mode 0700. Each file is one snapshot in the
// kv_snapshot byte format, mode 0600, named "{seconds:0>12}-{digest}.orvkv" where the
// digest is SHA-256 of the model's compatibility string and the prefix's token ids
// (the first 16 bytes as 32 lower-case hex characters). A file is written under its
// final name plus ".tmp" and published by rename.
//
// The index (entries) is built at model load from each file's first MiB, grows by a
// refresh (topAds) and by accepted peer blobs, and only ever marks entries dead. Writer
// threads never touch it: a prefix persisted in this run is found after the next
// refresh or load.
//
// Locking: mu guards the index only and is never held across file input or output.
// The engine takes its model registry mutex before calling topAds, readBlobByDigest,
// wants and acceptBlob, never while mu is held. Nothing here logs; every failure only
// changes what the store keeps.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kv_snapshot.h"
#include "engine/runner/runner.h"

namespace engine::kv_store {

inline constexpr std::string_view FILE_EXT = ".orvkv";
inline constexpr std::size_t PEEK_BYTES = 1048576;  // head read to index a file
inline constexpr std::size_t NAME_BUF = 128;        // longest file name the index keeps
inline constexpr std::size_t DIGEST_LEN = 32;
inline constexpr std::size_t MIN_REUSE = 16;        // shortest prefix worth restoring
// Writer threads running at once. Each holds a snapshot and its serialised copy, so
// further prefixes are not persisted while this many are being written.
inline constexpr std::size_t MAX_WRITERS = 2;
// Snapshots of one store advertised to cluster peers.
inline constexpr std::size_t TOP_ADS = 8;

using Kind = kv_cache::Kind;
using Digest = std::array<char, DIGEST_LEN>;

// ORV_PFX_DISK_MAX_MB as decimal MiB (0 allowed); unset or not plain digits: 4096 MiB.
std::size_t diskBudgetBytes();
// Wall-clock seconds since the epoch, truncated.
std::uint64_t epochSeconds();
// SHA-256 of compat followed by the ids as u32 little-endian; 32 lower-case hex chars.
Digest digestHex(std::string_view compat, std::span<const std::uint32_t> toks);
// "gguf=<stem>;bytes=<file size>;fp=<fingerprint>": the fingerprint is the first 16
// bytes of SHA-256 over the file's header, metadata and tensor table (hex), so two
// files of the same name and size but different contents do not share snapshots.
std::string compatString(std::string_view stem, std::uint64_t file_size, std::span<const std::uint8_t> header);
// Base name of a path without its last extension; none for an empty stem, "." or ".."
// (which would name the root or its parent as the store directory).
std::optional<std::string> stemOf(std::string_view path);
// "{now_s:0>12}-{digest}.orvkv".
std::string fileName(std::uint64_t now_s, std::string_view digest);

class DiskStore {
 public:
  struct Entry {
    std::string name;  // file name (not the path)
    std::vector<std::uint32_t> toks;
    std::size_t n = 0;
    std::uint64_t bytes = 0;  // file size
    Kind kind = Kind::fp16;
    Digest digest{};
    std::atomic<bool> dead{false};  // read or decode failed; never cleared
  };
  struct Ad {
    std::size_t n = 0;
    std::uint64_t bytes = 0;
    Digest digest{};
  };

  // Creates dir (0700; existing is fine), lists it and indexes every ".orvkv" file
  // from its head. Temporary files of writes cut short are deleted, and so are files of
  // another format, numerics or model (compat); damaged or unreadable ones are kept and
  // not indexed. `shape` is what a snapshot
  // must look like to be restored into this model. None when the directory cannot be
  // created or listed.
  static std::unique_ptr<DiskStore> init(std::size_t budget, std::string_view dir, std::string_view compat,
                                         kv_snapshot::Shape shape);

  // The longest stored prefix of the prompt: of the given kind, min_n <= n <= prompt
  // length - 1, its ids equal to the prompt's first n; on equal n the earlier entry.
  // Decoded and checked against the model; a file that cannot be read is marked dead,
  // one that cannot be decoded is marked dead and deleted. None when nothing fits.
  std::optional<kv_snapshot::LoadedEntry> lookup(Kind kind, std::size_t min_n,
                                                 std::span<const std::uint32_t> prompt);
  // Marks every entry with this digest dead.
  void tombstone(std::string_view digest);
  // Indexes files that appeared since (those whose digest is not known yet, dead or
  // alive). Nothing is deleted here.
  void refreshFromDisk();
  // Refresh, then the live entries with the most positions (stable on equal n), at most
  // TOP_ADS of them: what a peer is offered of this store.
  std::vector<Ad> topAds();
  // True when a snapshot of this digest and size should be pulled: it fits the budget
  // and no live entry holds the digest.
  bool wants(std::string_view digest, std::uint64_t bytes);
  // A snapshot fetched from a peer: validated (CRC and model shape included) before
  // anything is written. False when invalid or not writable; true when stored, already
  // held or larger than the budget.
  bool acceptBlob(std::span<const std::uint8_t> bytes);
  // The whole file of the first live entry with this digest (not validated here).
  std::optional<std::vector<std::uint8_t>> readBlobByDigest(std::string_view digest);

  // The 32 characters after the first "-" of a name, when at least 38 follow it.
  static std::optional<std::string_view> digestFromName(std::string_view name);

  const std::string& dir() const { return dir_; }
  const std::string& compat() const { return compat_; }
  std::size_t budget() const { return budget_; }
  const kv_snapshot::Shape& shape() const { return shape_; }
  // Copies of the index for tests and statistics (name, n, kind, dead).
  struct EntryView {
    std::string name;
    std::size_t n;
    Kind kind;
    bool dead;
  };
  std::vector<EntryView> entries();

 private:
  DiskStore() = default;
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  void append(std::unique_ptr<Entry> e);

  std::string dir_;
  std::string compat_;
  std::size_t budget_ = 0;
  kv_snapshot::Shape shape_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// Opens the model's store when ORV_PFX_DIR is set and not empty: the root (0700), the
// directory of the model file's stem, the compatibility string of the file and the
// budget. None (the model runs without a store) when anything fails.
std::unique_ptr<DiskStore, DiskStoreFree> openForModel(const runner::HybridModel& m);

// What one writer thread owns: copies of the store's dir, compat and budget, the
// prefix's ids, one snapshot reference and the time taken when the write was asked for.
struct WriteCtx {
  std::string dir;
  std::string compat;
  std::size_t budget = 0;
  std::vector<std::uint32_t> toks;
  kv_snapshot::SnapPtr snap;
  std::uint64_t now_s = 0;
};

// Writes the snapshot of the prompt's first snap->n ids on a detached thread (16 MiB
// stack) and takes over the snapshot reference. Best effort: nothing happens when
// MAX_WRITERS are busy, memory runs short or no thread starts.
void persistAsync(const DiskStore& store, std::span<const std::uint32_t> prompt, runner::HybridSnapshot* snap);
// The writer's work: serialise, write tmp and rename, remove older files of the same
// digest, then delete the oldest files while the directory is over its budget.
void writeEntrySync(const WriteCtx& ctx);
// Blocks until no writer thread is running.
void waitForWriters();

namespace testing {
// Run by every writer thread before it writes (empty: nothing).
void setWriterGate(std::function<void()> gate);
// Writer threads running now.
std::size_t activeWriters();
}  // namespace testing

}  // namespace engine::kv_store
