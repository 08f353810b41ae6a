// The byte form of one frozen prompt state of a hybrid model: the token ids of a
// prompt prefix and the snapshot reached after prefilling them. The same bytes are a
// file of the disk prefix store and the body peers exchange on the cache route.
//
// Layout (little-endian, no padding):
//   0   magic "ORVKVS1\0"
//   8   u32 format version (1)
//   12  u32 cache numerics version (1)
//   16  u32 compat length C, then C bytes of the compatibility string
//   20+C sections: u32 tag, u64 payload length L, L payload bytes
//        0 meta    u64 n, u8 kind
//        1 tokens  u64 count, count u32 ids
//        2 KV      u8 kind, u32 layers, u32 kv_dim, u32 nblk, u64 cap, one live byte per
//                  layer, then every live layer's arrays in full (fp16: K rows, V rows;
//                  q8/q4: K codes, V codes, K scales, V scales, K minimums, V minimums)
//        3 SSM     u64 n, ring rows, u64 count + count i32 fill counts, state rows
//                  (a row list is u32 rows, then per row u64 values + values f32)
//        0xFFFFFFFF end, L = 4: CRC-32 (zlib's) of bytes 8 .. end of this length field
//
// The reader checks the CRC before it decodes anything and sizes every allocation from
// lengths it has already checked against the bytes at hand, so a short input can never
// ask for more memory than it could fill. A snapshot is decoded only for the model
// whose compatibility string it carries; callers that restore from it also pass the
// model's Shape, so a snapshot that does not fit the model is refused as Corrupt before
// anything is allocated for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/kv_cache.h"
#include "err.h"

namespace engine::runner {
struct HybridModel;
struct HybridSnapshot;
}  // namespace engine::runner

namespace engine::kv_snapshot {

inline constexpr std::array<std::uint8_t, 8> MAGIC = {'O', 'R', 'V', 'K', 'V', 'S', '1', 0};
inline constexpr std::uint32_t FORMAT_VERSION = 1;
inline constexpr std::uint32_t CACHE_NUMERICS_VERSION = 1;
inline constexpr std::uint32_t TAG_META = 0;
inline constexpr std::uint32_t TAG_TOKS = 1;
inline constexpr std::uint32_t TAG_KV = 2;
inline constexpr std::uint32_t TAG_SSM = 3;
inline constexpr std::uint32_t TAG_END = 0xFFFFFFFFu;

using Kind = kv_cache::Kind;
using Rows = std::vector<std::vector<float>>;

// Releases one snapshot reference when it goes away.
struct SnapRelease {
  void operator()(runner::HybridSnapshot* s) const;
};
using SnapPtr = std::unique_ptr<runner::HybridSnapshot, SnapRelease>;

// Head of a snapshot: positions held, the token ids and the KV kind.
struct Meta {
  std::size_t n = 0;
  std::vector<std::uint32_t> toks;
  Kind kind = Kind::fp16;
};

// A decoded snapshot: its token ids and the snapshot itself (one reference).
struct LoadedEntry {
  std::vector<std::uint32_t> toks;
  SnapPtr snap;
};

// What a snapshot must look like to continue a sequence of one loaded model.
struct Shape {
  std::size_t layers = 0;
  std::size_t kv_dim = 0;
  std::vector<std::uint8_t> live;       // per layer: 1 when it keeps KV rows
  std::vector<std::size_t> ring_len;    // per layer: values of the convolution ring
  std::vector<std::size_t> state_len;   // per layer: values of the state matrices
  std::int32_t max_fill = 0;            // the largest ring fill count
  std::uint64_t vocab = 0;              // every token id lies below it

  static Shape of(const runner::HybridModel& m);
};

// The writer's growable byte list.
struct Buf {
  std::vector<std::uint8_t> b;
  void w8(std::uint8_t v) { b.push_back(v); }
  void w32(std::uint32_t v);
  void w64(std::uint64_t v);
  void bytes(const void* p, std::size_t n);
  // An array's raw bytes.
  template <class T>
  void slice(std::span<const T> a) {
    bytes(a.data(), a.size_bytes());
  }
  // Overwrites 8 bytes at an earlier offset.
  void patch64(std::size_t at, std::uint64_t v);
};

// A byte slice and an offset; every read fails when too few bytes remain.
struct Cursor {
  std::span<const std::uint8_t> d;
  std::size_t off = 0;

  std::size_t left() const { return d.size() - off; }
  // The next n bytes; false (nothing consumed) when fewer remain.
  bool take(std::size_t n, std::span<const std::uint8_t>& out);
  bool r8(std::uint8_t& v);
  bool r32(std::uint32_t& v);
  bool r64(std::uint64_t& v);
  // Copies the next dst.size_bytes() bytes into dst.
  template <class T>
  bool intoSlice(std::span<T> dst) {
    std::span<const std::uint8_t> src;
    if (!take(dst.size_bytes(), src)) return false;
    if (!src.empty()) std::memcpy(dst.data(), src.data(), src.size());
    return true;
  }
};

// The snapshot's bytes: header, the five sections and the CRC, built in `into` (its
// contents are dropped, its storage reused). OutOfMemory only.
Result<std::vector<std::uint8_t>> serializeEntry(std::string_view compat, std::span<const std::uint32_t> toks,
                                                 const runner::HybridSnapshot& snap,
                                                 std::vector<std::uint8_t> into = {});

// Validates and decodes a whole snapshot. Errors: BadMagic, BadFormatVersion,
// NumericsMismatch, CompatMismatch, Corrupt (short anywhere, a section overrun, a bad
// end section or CRC, bytes after the end section, a kind above 2, a bad kv_dim or nblk, a missing section, n or
// kind that disagree, and with `fit` given anything that does not fit that shape),
// OutOfMemory. The input is never modified.
Result<LoadedEntry> deserializeEntry(std::string_view compat, std::span<const std::uint8_t> bytes,
                                     const Shape* fit = nullptr);

// Reads n, kind and the token ids from the first bytes of a snapshot (any length),
// without looking at the state or the CRC. Errors as deserializeEntry.
Result<Meta> peekMeta(std::string_view compat, std::span<const std::uint8_t> head);

// A row list at the cursor: Corrupt when short, OutOfMemory. With `want` given, the
// list must hold exactly that many rows of exactly those lengths (Corrupt otherwise,
// checked before any row is allocated).
Result<Rows> readRows(Cursor& c, const std::vector<std::size_t>* want = nullptr);
// Frees every row and leaves the list empty.
void freeRows(Rows& rows);

}  // namespace engine::kv_snapshot
