// The flash-next session file: the engine state after a prompt, on disk.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "engine/flash_next/engine.h"
#include "fsx.h"
#include "sync.h"

namespace engine::flash_next {

static_assert(std::endian::native == std::endian::little, "the session file is written in memory order");

namespace {

constexpr std::size_t kPathMax = 4096;
constexpr std::string_view kFileName = "/roza4zuv.fnxsess";
constexpr std::uint32_t kTagGdn = 1, kTagAttn = 2;

// Writers: one writes at a time (the mutex), the count lets tests wait for them.
std::mutex g_write_mu;
std::mutex g_count_mu;
std::condition_variable g_count_cv;
std::size_t g_writers = 0;

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// A uniquely named temporary file (created exclusively, 0600) in the target's
// directory, then renamed onto the target, so a reader sees either the old file or the
// new one whole.
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  if (path.size() + 7 >= kPathMax) return;
  std::lock_guard<std::mutex> lk(g_write_mu);
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return;
  const bool ok = writeAll(fd, bytes.data(), bytes.size());
  if (::close(fd) != 0 || !ok || !fsx::renamePath(tmp, path)) fsx::deletePath(tmp);
}

struct WriteJob {
  std::string path;
  std::vector<std::uint8_t> bytes;
};

void runJob(WriteJob& job) {
  writeFile(job.path, job.bytes);
  std::lock_guard<std::mutex> lk(g_count_mu);
  --g_writers;
  g_count_cv.notify_all();
}

// A count that must be `want`, then that many values passed over.
bool skipCount(Engine::Reader& r, std::size_t want) {
  auto c = r.u32v();
  if (!c || *c != want || (r.b.size() - r.pos) / 4 < want) return false;
  r.pos += 4 * want;
  return true;
}

// Every record of the kind of its block and of the sizes of an engine after n
// positions (at most 4 ring rows filled, n rows of keys and values, n history
// vectors), walked without copying so that a damaged file costs no engine.
bool recordsFit(Engine::Reader r, std::size_t n) {
  for (std::size_t l = 0; l < kBlocks; ++l) {
    auto tag = r.u32v();
    if (!tag) return false;
    if (!isAttnLayer(l)) {
      auto seen = r.u32v();
      if (*tag != kTagGdn || !seen || *seen != std::min<std::size_t>(n, kConvTaps)) return false;
      if (!skipCount(r, kGdnRing) || !skipCount(r, kGdnState)) return false;
    } else {
      if (*tag != kTagAttn || !skipCount(r, n * kKvW) || !skipCount(r, n * kKvW)) return false;
    }
  }
  return skipCount(r, n * kStreamsW);
}

// The size of the smallest file this model can have written: one position. A shorter
// file (the usual damage: a write cut short) is refused from its size alone, without
// reading the hundred-odd megabytes of its records.
std::uint64_t smallestFile(const Model& m) {
  std::uint64_t b = 4 + 4 + m.compat.size() + 4 + 4;  // magic, compat, count, one token
  for (std::size_t l = 0; l < kBlocks; ++l) {
    if (isAttnLayer(l))
      b += 4 + 2 * (4 + 4 * std::uint64_t{kKvW});
    else
      b += 4 + 4 + (4 + 4 * std::uint64_t{kGdnRing}) + (4 + 4 * std::uint64_t{kGdnState});
  }
  return b + 4 + 4 * std::uint64_t{kStreamsW};
}

}  // namespace

std::string Engine::sessPath(std::string_view dir) {
  if (dir.size() < kPathMax) (void)fsx::makeDir(dir);
  std::string p(dir);
  p += kFileName;
  return p;
}

void Engine::appendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

void Engine::appendF32s(std::vector<std::uint8_t>& out, std::span<const float> v) {
  appendU32(out, static_cast<std::uint32_t>(v.size()));
  const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
  out.insert(out.end(), p, p + v.size() * sizeof(float));
}

std::vector<std::uint8_t> Engine::serializeAlloc() const {
  const std::string& compat = m->compat;
  std::size_t size = 4 + 4 + compat.size() + 4 + 4 * toks.size() + 4 + 4 * ple_hist.size();
  for (std::size_t l = 0; l < kBlocks; ++l) {
    size += gdn[l] ? 4 * 4 + 4 * (gdn[l]->ring.size() + gdn[l]->state.size())
                   : 3 * 4 + 4 * (kv_k[l].size() + kv_v[l].size());
  }
  std::vector<std::uint8_t> out;
  out.reserve(size);
  appendU32(out, kSessMagic);
  appendU32(out, static_cast<std::uint32_t>(compat.size()));
  out.insert(out.end(), compat.begin(), compat.end());
  appendU32(out, static_cast<std::uint32_t>(toks.size()));
  for (std::uint32_t t : toks) appendU32(out, t);
  for (std::size_t l = 0; l < kBlocks; ++l) {
    if (const auto& g = gdn[l]) {
      appendU32(out, kTagGdn);
      appendU32(out, static_cast<std::uint32_t>(g->seen));
      appendF32s(out, g->ring);
      appendF32s(out, g->state);
    } else {
      appendU32(out, kTagAttn);
      appendF32s(out, kv_k[l]);
      appendF32s(out, kv_v[l]);
    }
  }
  appendF32s(out, ple_hist);
  return out;
}

void Engine::saveDiskAsync(std::string_view dir) const {
  std::shared_ptr<WriteJob> job;
  try {
    job = std::make_shared<WriteJob>();
    job->bytes = serializeAlloc();
    job->path = sessPath(dir);
  } catch (const std::bad_alloc&) {
    return;
  }
  {
    std::lock_guard<std::mutex> lk(g_count_mu);
    ++g_writers;
  }
  if (!sync_::spawnDetached([job] { runJob(*job); })) runJob(*job);
}

std::optional<std::uint32_t> Engine::Reader::u32v() {
  if (b.size() - pos < 4) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, b.data() + pos, 4);
  pos += 4;
  return v;
}

bool Engine::Reader::f32into(std::span<float> dst) {
  auto n = u32v();
  if (!n || *n != dst.size() || (b.size() - pos) / 4 < *n) return false;
  std::memcpy(dst.data(), b.data() + pos, 4 * std::size_t{*n});
  pos += 4 * std::size_t{*n};
  return true;
}

bool Engine::Reader::f32s(std::vector<float>& dst) {
  auto n = u32v();
  if (!n || (b.size() - pos) / 4 < *n) return false;
  const std::size_t at = dst.size();
  try {
    dst.resize(at + *n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(dst.data() + at, b.data() + pos, 4 * std::size_t{*n});
  pos += 4 * std::size_t{*n};
  return true;
}

std::optional<Engine> Engine::loadDisk(const Model& m, std::string_view dir, std::span<const std::uint32_t> prompt) {
  try {
    const std::string path = sessPath(dir);
    if (path.size() >= kPathMax) return std::nullopt;
    if (fsx::statPath(path.c_str()).size < smallestFile(m)) return std::nullopt;
    auto file = fsx::readWholeAlloc(path);
    if (!file) return std::nullopt;
    Reader r{*file};
    if (r.u32v() != kSessMagic) return std::nullopt;
    // The state of another model (or of another file with the same name) is useless
    // here even when its tokens match.
    auto clen = r.u32v();
    if (!clen || *clen != m.compat.size() || file->size() - r.pos < *clen) return std::nullopt;
    if (std::memcmp(file->data() + r.pos, m.compat.data(), *clen) != 0) return std::nullopt;
    r.pos += *clen;
    auto n = r.u32v();
    if (!n || *n == 0 || *n >= prompt.size() || (file->size() - r.pos) / 4 < *n) return std::nullopt;
    std::vector<std::uint32_t> toks(*n);
    std::memcpy(toks.data(), file->data() + r.pos, 4 * std::size_t{*n});
    r.pos += 4 * std::size_t{*n};
    if (!std::equal(toks.begin(), toks.end(), prompt.begin())) return std::nullopt;

    // A ring with more than 4 filled rows, or key, value and history lists that do not
    // hold exactly n positions, would be read out of bounds or fail every later step.
    const std::size_t pos_n = *n;
    if (!recordsFit(r, pos_n)) return std::nullopt;
    auto e = Engine::init(m);
    if (!e) return std::nullopt;
    for (std::size_t l = 0; l < kBlocks; ++l) {
      auto tag = r.u32v();
      if (!tag) return std::nullopt;
      if (auto& g = e->gdn[l]) {
        if (*tag != kTagGdn) return std::nullopt;
        auto seen = r.u32v();
        if (!seen || *seen > kConvTaps || *seen != std::min<std::size_t>(pos_n, kConvTaps)) return std::nullopt;
        g->seen = *seen;
        if (!r.f32into(g->ring) || !r.f32into(g->state)) return std::nullopt;
      } else {
        if (*tag != kTagAttn) return std::nullopt;
        if (!r.f32s(e->kv_k[l]) || !r.f32s(e->kv_v[l])) return std::nullopt;
        if (e->kv_k[l].size() != pos_n * kKvW || e->kv_v[l].size() != pos_n * kKvW) return std::nullopt;
      }
    }
    if (!r.f32s(e->ple_hist) || e->ple_hist.size() != pos_n * kStreamsW) return std::nullopt;
    e->toks = std::move(toks);
    return std::move(*e);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

namespace testing {
void waitSessionWriters() {
  std::unique_lock<std::mutex> lk(g_count_mu);
  g_count_cv.wait(lk, [] { return g_writers == 0; });
}
}  // namespace testing

}  // namespace engine::flash_next
