/*
 * Keeps a fixed table of downloadable models and, under the same row index, a slot with each row's
 * download state. startDownload claims a slot and hands it to a detached thread; there runDownload
 * fetches the missing files one by one through fetchToFile, streamBody and StreamDechunker, then
 * has the engine load the model. State and byte counts are atomics that status reads while the
 * thread writes them, and the error text is under the slot's mutex. A body is written beside its
 * final name and renamed once whole, so presence under the final name is what counts as
 * downloaded.
 */
#include "server/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "sync.h"

namespace server::catalog {

namespace {

using namespace std::string_view_literals;

// kF<n> holds the files of CATALOG row n. Each name serves twice, appended to the download base
// for the request and to the models directory for the local path.
constexpr std::string_view kF0[] = {"q35-0.8b.gguf"sv};
constexpr std::string_view kF1[] = {"q35-2b.gguf"sv, "q35-2b-mmproj.gguf"sv};
constexpr std::string_view kF2[] = {"q35-4b.gguf"sv, "q35-4b-mmproj.gguf"sv};
constexpr std::string_view kF3[] = {"q35-9b.gguf"sv, "q35-9b-mmproj.gguf"sv};
constexpr std::string_view kF4[] = {"q35moe-35b.gguf"sv, "q35moe-35b-mmproj.gguf"sv};
constexpr std::string_view kF5[] = {"qwen38-27b.gguf"sv, "qwen38-27b-mmproj.gguf"sv};
constexpr std::string_view kF6[] = {"gemma-4-E2B-it.gguf"sv};
constexpr std::string_view kF7[] = {"gemma-4-E4B-it.gguf"sv};
constexpr std::string_view kF8[] = {"gemma-4-12B-it.gguf"sv};
constexpr std::string_view kF9[] = {"gemma-4-26B-A4B-it.gguf"sv};
constexpr std::string_view kF10[] = {"qwen38-flash-next-q2.gguf"sv};
constexpr std::string_view kF11[] = {"spark-x25-4b.gguf"sv};
constexpr std::string_view kF12[] = {"nemotron-lightning-30b.gguf"sv};
constexpr std::string_view kF13[] = {"nemotron-vl-12b.gguf"sv, "nemotron-vl-12b-mmproj.gguf"sv};
constexpr std::string_view kF14[] = {"nemotron-parse-2.0.gguf"sv};
constexpr std::string_view kF15[] = {"spark-x25-1.7b.gguf"sv};
constexpr std::string_view kF16[] = {"qwen3vl-embed-2b.gguf"sv, "qwen3vl-embed-2b-mmproj.gguf"sv};
constexpr std::string_view kF17[] = {"qwen3vl-rerank-2b.gguf"sv, "qwen3vl-rerank-2b-mmproj.gguf"sv};
constexpr std::string_view kF18[] = {"qwen3-asr-1.7b.gguf"sv, "mmproj-qwen3-asr.gguf"sv};
constexpr std::string_view kF19[] = {"qwen-talker-1.7b.gguf"sv, "qwen-tts-codec.gguf"sv};

// Held while the hook itself runs in freeDiskBytes, so a hook must not call freeDiskBytes or
// replace itself: the mutex is not recursive.
std::mutex g_hook_mu;
std::function<std::optional<std::uint64_t>(std::string_view)> g_free_hook;

// May throw bad_alloc; the callers here run it inside a try block, streamBody inside that of
// fetchToFile.
std::string joinPath(std::string_view dir, std::string_view file) {
  std::string p;
  p.reserve(dir.size() + 1 + file.size());
  p.append(dir).append("/").append(file);
  return p;
}

// The total starts as the catalog's estimate, which the real bytes may pass: with a total of
// 650000000 and 650000100 done, it becomes 650000100. A failed exchange reloads the total, so the
// loop also ends when someone else has raised it far enough.
void raiseTotal(Slot& s, std::uint64_t done) {
  std::uint64_t total = s.bytes_total.load();
  while (total < done && !s.bytes_total.compare_exchange_weak(total, done)) {
  }
}

// Closes the download's file on every way out of streamBody.
class FileGuard {
 public:
  // Takes ownership of the descriptor. A negative one is accepted and not closed, so the result of
  // open can be passed in before it is checked.
  explicit FileGuard(int fd) : fd_(fd) {}
  ~FileGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, the second time perhaps after the number was
  // given to another file.
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// The order matters: a row's position is the index find returns and the index of its slot. The
// last number is an approximate size in bytes, used for the disk space check and as the first
// progress total, not to judge whether a file is complete.
const std::array<Entry, kRows> CATALOG = {{
    {"q35-0.8b", "Qwen3.5 0.8B", "Smallest text-only model \u2014 chat/RAG on small hosts.", kF0, 650000000u},
    {"q35-2b", "Qwen3.5 2B", "Small text + vision model \u2014 fast responses on 8 GB hosts.", kF1, 1900000000u},
    {"q35-4b", "Qwen3.5 4B", "Text + vision \u2014 the default balanced model (16 GB RAM).", kF2, 3400000000u},
    {"q35-9b", "Qwen3.5 9B", "Best Qwen3.5 dense text + vision quality (16-32 GB RAM).", kF3, 6600000000u},
    {"q35moe-35b", "Qwen3.5-MoE 35B", "Mixture-of-experts flagship, text + vision (64 GB RAM class).", kF4,
     22900000000u},
    {"qwen38-27b", "Qwen3.8 27B", "Dense hybrid text + vision with thinking mode (32 GB+ RAM).", kF5, 18000000000u},
    {"gemma-4-E2B-it", "Gemma 4 E2B", "Gemma 4 E2B instruction-tuned, text (8 GB RAM).", kF6, 2850000000u},
    {"gemma-4-E4B-it", "Gemma 4 E4B", "Gemma 4 E4B instruction-tuned, text (16 GB RAM).", kF7, 4600000000u},
    {"gemma-4-12B-it", "Gemma 4 12B", "Gemma 4 12B instruction-tuned, text (32 GB RAM).", kF8, 7300000000u},
    {"gemma-4-26B-A4B-it", "Gemma 4 26B-A4B", "Gemma 4 26B-A4B MoE instruction-tuned, text (32 GB RAM).", kF9,
     14700000000u},
    {"qwen38-flash-next-q2", "Qwen3.8 Flash-Next",
     "125B MoE reasoning model, thinking mode, text-only (128 GB RAM hosts).", kF10, 78869128640u},
    {"spark-x25-4b", "Spark-X2.5 4B", "Dense SWA hybrid with thinking mode, text-only (8 GB RAM).", kF11,
     2600000000u},
    {"nemotron-lightning-30b", "Nemotron-3.5 Lightning 30B-A3B",
     "NVIDIA hybrid Mamba-2 + MoE reasoning model, thinking mode, text-only \u2014 30B quality at ~3B-active "
     "speed, Q4 (32 GB RAM).",
     kF12, 18898091584u},
    {"nemotron-vl-12b", "Nemotron-Nano 12B v2 VL",
     "NVIDIA hybrid Mamba-2 vision-language model \u2014 image + text in, thinking mode (16 GB RAM). C-RADIO "
     "vision tower.",
     kF13, 9190000000u},
    {"nemotron-parse-2.0", "Nemotron-Parse 2.0",
     "NVIDIA document-OCR model \u2014 page image in, structured markdown out (text + layout classes + bounding "
     "boxes). C-RADIO vision + mBART decoder, Q8_0 (8 GB RAM).",
     kF14, 1041625120u},
    {"spark-x25-1.7b", "Spark-X2.5 1.7B", "Smallest thinking model, text-only \u2014 fast chat on 4 GB hosts.",
     kF15, 1100000000u},
    {"qwen3vl-embed-2b", "Qwen3-VL Embedding 2B",
     "Text + image embeddings for /v1/embeddings (2048-dim, MRL 64-2048).", kF16, 2660000000u},
    {"qwen3vl-rerank-2b", "Qwen3-VL Reranker 2B",
     "Text + image relevance scoring for /v1/rerank (query + documents).", kF17, 2660000000u},
    {"qwen3-asr-1.7b", "Qwen3 ASR 1.7B", "Speech-to-text stack for /v1/audio/transcriptions (WAV in).", kF18,
     2530000000u},
    {"qwen-talker-1.7b", "Qwen TTS 1.7B", "Text-to-speech stack (talker + codec) for /v1/audio/speech.", kF19,
     2730000000u},
}};

// Static storage, so the detached download threads can use their slot after the request that
// started them has returned.
std::array<Slot, kRows> slots;

std::string_view stateName(State s) {
  switch (s) {
    case State::idle:
      return "idle";
    case State::downloading:
      return "downloading";
    case State::loading:
      return "loading";
    case State::err:
      return "err";
  }
  // Reached only by a value outside the enumeration, which is possible because status casts a raw
  // byte to State.
  return "idle";
}

std::optional<std::size_t> find(std::string_view id) {
  for (std::size_t i = 0; i < kRows; ++i) {
    if (CATALOG[i].id == id) return i;
  }
  return std::nullopt;
}

bool fileExists(std::string_view dir, std::string_view file) {
  try {
    std::string p = joinPath(dir, file);
    // stat would stop at an embedded NUL and answer for a different, shorter path.
    if (p.find('\0') != std::string::npos) return false;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as present while a directory
    // does not.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The row is not range-checked here; it must come from find or be below kRows. One missing file
// makes the whole row incomplete.
bool onDisk(std::string_view dir, std::size_t row) {
  for (std::string_view f : CATALOG[row].files) {
    if (!fileExists(dir, f)) return false;
  }
  return true;
}

// nullopt means the free space could not be determined, which diskSpaceOk treats differently from
// zero bytes.
std::optional<std::uint64_t> freeDiskBytes(std::string_view dir) {
  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    if (g_free_hook) return g_free_hook(dir);
  }
  try {
    std::string d(dir);
    if (d.find('\0') != std::string::npos) return std::nullopt;
    struct statvfs vfs {};
    if (::statvfs(d.c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail, the blocks open to unprivileged users, is counted in units of f_frsize; f_bsize
    // stands in when a filesystem reports that as zero.
    std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    std::uint64_t blocks = vfs.f_bavail;
    // Saturates where the product would wrap round and make a huge disk look nearly full.
    if (unit != 0 && blocks > UINT64_MAX / unit) return UINT64_MAX;
    return blocks * unit;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool diskSpaceOk(std::string_view dir, std::size_t row) {
  auto free = freeDiskBytes(dir);
  // An unknown amount of free space does not block a download; a disk that is really full then
  // shows up as a write failure.
  if (!free) return true;
  std::uint64_t approx = CATALOG[row].approx_bytes;
  // The full approximate size is asked for even when some of the row's files are already there.
  // The sum saturates at UINT64_MAX instead of wrapping to a small need.
  std::uint64_t need = approx > UINT64_MAX - kDiskMarginBytes ? UINT64_MAX : approx + kDiskMarginBytes;
  return *free >= need;
}

// The fields are read one after another, not as one snapshot, so the counts may be slightly newer
// than the state.
Result<SlotStatus> status(Arena& arena, std::size_t row) {
  Slot& s = slots[row];
  SlotStatus out;
  out.state = static_cast<State>(s.state.load());
  out.bytes_done = s.bytes_done.load();
  out.bytes_total = s.bytes_total.load();
  if (out.state == State::err) {
    std::lock_guard<std::mutex> lock(s.mu);
    try {
      // The text is copied into the caller's arena because a later failure overwrites err_buf. An
      // empty text allocates nothing and yields an empty view.
      char* p = s.err_len == 0 ? nullptr : static_cast<char*>(arena.allocate(s.err_len, 1));
      if (p != nullptr) std::memcpy(p, s.err_buf, s.err_len);
      out.error = std::string_view(p, s.err_len);
    } catch (const std::bad_alloc&) {
      return fail(Err::OutOfMemory);
    }
  }
  return out;
}

void setErr(Slot& slot, std::string_view text) {
  // text[n] is the first byte dropped. If the limit falls on the third byte of a three-byte
  // character, n steps back two places to its lead byte, and the whole character is left out.
  std::size_t n = text.size() < kErrBufBytes ? text.size() : kErrBufBytes;
  // A cut inside a multi-byte character would leave invalid UTF-8 for the JSON writer.
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    if (n != 0) std::memcpy(slot.err_buf, text.data(), n);
    slot.err_len = n;
  }
  // Stored last, so a reader that sees err finds the text already written. It also frees the slot
  // for a new startDownload, so a download thread must be finished with the slot and its files
  // before calling setErr.
  slot.state.store(static_cast<std::uint8_t>(State::err));
}

void unlinkQuiet(const std::string& path) { (void)::unlink(path.c_str()); }

// Returns already_active when the row is being downloaded or loaded. Otherwise the answer is
// started, even if the copy or the thread fails: such failures are reported through the slot's err
// state.
StartResult startDownload(runtime::Engine engine, std::size_t row, std::string_view dir, std::string_view base) {
  Slot& s = slots[row];
  std::uint8_t seen = s.state.load();
  for (;;) {
    if (seen == static_cast<std::uint8_t>(State::downloading) || seen == static_cast<std::uint8_t>(State::loading)) {
      return StartResult::already_active;
    }
    // The exchange makes one winner of simultaneous callers. On failure, including a spurious one,
    // seen holds the current state and is tested again.
    if (s.state.compare_exchange_weak(seen, static_cast<std::uint8_t>(State::downloading))) break;
  }
  // Reset only after the claim, so a refused caller cannot zero the counts of a running download.
  s.bytes_done.store(0);
  s.bytes_total.store(CATALOG[row].approx_bytes);
  // The thread outlives this call, so it needs its own copies of the strings behind the two views.
  std::string d, b;
  try {
    d.assign(dir);
    b.assign(base);
  } catch (const std::bad_alloc&) {
    setErr(s, "out of memory");
    return StartResult::started;
  }
  bool spawned = sync_::spawnDetached([engine, row, d = std::move(d), b = std::move(b)]() {
    runDownload(engine, row, d, b);
  });
  // Without this the slot would stay in downloading and refuse each later start.
  if (!spawned) setErr(s, "failed to spawn download thread");
  return StartResult::started;
}

namespace {

// A load that failed for want of room (memory, the model budget, a busy or missing
// backend) says nothing against the files; any other failure means they are not a
// usable model.
bool filesBlamed(Err load_error) {
  // An error code not listed here counts against the files, and runDownload then deletes what it
  // fetched. A new code that means lack of room has to be added above the default.
  switch (load_error) {
    case Err::OutOfMemory:
    case Err::ModelCapacityExceeded:
    case Err::Overloaded:
    case Err::Unavailable:
      return false;
    default:
      return true;
  }
}

// A host under the reserved name "invalid" never resolves (the built-in download base is
// one): asking the resolver would only wait for its answer.
bool neverResolves(std::string_view host) {
  // A fully qualified name may end in a dot: "models.INVALID." is compared as "models.INVALID".
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kTld = "invalid";
  if (host.size() < kTld.size()) return false;
  const std::string_view tail = host.substr(host.size() - kTld.size());
  for (std::size_t i = 0; i < kTld.size(); ++i) {
    const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] + 32) : tail[i];
    if (c != kTld[i]) return false;
  }
  // The match must be a whole label: "invalid" and "models.invalid" qualify, "notinvalid" does
  // not, as the character before the tail is no dot.
  return host.size() == kTld.size() || host[host.size() - kTld.size() - 1] == '.';
}

}  // namespace

// The body of the download thread, entered with the slot already in downloading. Each way out
// leaves it in idle or err, without which the row could not be started again.
void runDownload(runtime::Engine engine, std::size_t row, const std::string& dir, const std::string& base) {
  Slot& s = slots[row];
  const Entry& e = CATALOG[row];
  try {
    {
      std::pmr::monotonic_buffer_resource arena;
      if (auto url = cluster::parseUrl(arena, base); url && neverResolves(url->host)) {
        setErr(s, "no download address: " + std::string(url->host) +
                      " is a placeholder that never resolves; set ORVANDEL_MODELS_URL");
        return;
      }
    }
    // Only files brought by this run, so that a failed load does not delete files that were there
    // before.
    std::vector<std::string_view> fetched;
    for (std::string_view file : e.files) {
      // Files kept from an earlier attempt are skipped, so a retry after the second file failed
      // fetches only that one. Their sizes are not added to bytes_done.
      if (fileExists(dir, file)) continue;
      if (auto st = fetchToFile(base, dir, file, row); !st) {
        std::string msg = "download of ";
        msg.append(file).append(" failed: ").append(errName(st.error()));
        setErr(s, msg);
        return;
      }
      fetched.push_back(file);
    }
    s.state.store(static_cast<std::uint8_t>(State::loading));
    runtime::ErrMsg em;
    if (auto st = engine.loadModel(e.id, em); st) {
      // Replaces the estimate with the bytes really fetched, so a finished download shows equal
      // counts; with nothing fetched both are zero.
      s.bytes_total.store(s.bytes_done.load());
      s.state.store(static_cast<std::uint8_t>(State::idle));
    } else {
      // Files this download brought that do not load are removed again: kept, they would
      // make the row look complete and fail every later load without a new download.
      if (filesBlamed(st.error())) {
        // Done before setErr, while the slot is still claimed: afterwards a new download could
        // already be writing the same paths.
        for (std::string_view file : fetched) unlinkQuiet(joinPath(dir, file));
      }
      std::string msg = "downloaded but load failed: ";
      msg.append(em.msg.empty() ? std::string_view("engine error") : std::string_view(em.msg));
      setErr(s, msg);
    }
  } catch (const std::bad_alloc&) {
    setErr(s, "out of memory");
  }
}

Status fetchToFile(std::string_view base, std::string_view dir, std::string_view file, std::size_t row) {
  try {
    // Frees nothing until the function returns, so addresses parsed for earlier hops stay valid
    // across the redirect loop.
    std::pmr::monotonic_buffer_resource arena;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string first;
    first.append(base).append("/").append(file);
    auto url = cluster::parseUrl(arena, first);
    if (!url) return fail(Err::BadUrl);
    if (neverResolves(url->host)) return fail(Err::HostUnreachable);
    int budget = kRedirectBudget;
    for (;;) {
      std::string_view path = url->path.empty() ? std::string_view("/") : url->path;
      auto op = cluster::openUrlMethod(arena, *url, "GET", path, std::nullopt, {}, cluster::kDownloadConnectMs,
                                       cluster::kDownloadReadS);
      if (!op) return fail(Err::HostUnreachable);
      std::uint16_t st = op->head.status;
      if (st < 300 || st > 399) {
        // Other success codes are refused too: 206, for instance, would carry just a part of the
        // file.
        if (st != 200) return fail(Err::HttpStatus);
        return streamBody(*op, dir, file, row);
      }
      if (!op->head.location) return fail(Err::HttpStatus);
      // Counted down before the test, so a budget of 5 would follow four redirects and fail on the
      // fifth.
      if (--budget == 0) return fail(Err::TooManyRedirects);
      // A relative location is resolved against the address of the current hop, not the first one.
      auto next = cluster::absoluteLocation(arena, *url, *op->head.location);
      if (!next) return fail(next.error());
      op->conn.close();
      auto nu = cluster::parseUrl(arena, *next);
      if (!nu) return fail(Err::BadUrl);
      if (neverResolves(nu->host)) return fail(Err::HostUnreachable);
      // A download that began over TLS stays on TLS: a plain hop could swap the file.
      if (url->tls && !nu->tls) return fail(Err::BadUrl);
      url = nu;
    }
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

// Writes one response body to a ".part" file and renames it when complete. On failure after the
// open the partial file is removed, so a retry starts from the first byte.
Status streamBody(cluster::Opened& op, std::string_view dir, std::string_view file, std::size_t row) {
  std::string final_path = joinPath(dir, file);
  if (final_path.size() >= kFinalPathMax || final_path.find('\0') != std::string::npos) return fail(Err::WriteFailed);
  // In the same directory as the final file, which keeps the rename within one filesystem, where
  // it replaces the name in a single step.
  std::string part = final_path + ".part";
  if (part.size() >= kPartPathMax) return fail(Err::WriteFailed);
  FileGuard f(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (f.get() < 0) return fail(Err::WriteFailed);

  auto abandon = [&](Err e) -> Status {
    unlinkQuiet(part);
    return fail(e);
  };
  StreamDechunker dec;
  dec.chunked = op.head.chunked;
  const auto& length = op.head.content_length;
  std::uint64_t written = 0;
  // A plain body is its Content-Length bytes: whatever the server sends past them is
  // not part of the file.
  auto feed = [&](std::span<const char> piece) -> Status {
    // With a length of 10, 8 bytes written and a piece of 5, only 2 are kept. This clipping keeps
    // written from passing the length, so the subtraction cannot wrap.
    if (!dec.chunked && length && piece.size() > *length - written) piece = piece.first(*length - written);
    auto m = dec.feed(piece, f.get(), row);
    if (!m) return fail(m.error());
    written += *m;
    return {};
  };
  // Body bytes that arrived together with the response head come first in the file.
  if (auto st = feed(op.head.body_start); !st) return abandon(st.error());
  while (!dec.done && (!length || written < *length)) {
    auto piece = op.conn.read();
    // A read error and a closed connection both just end the loop; the checks below decide whether
    // the body was whole.
    if (!piece) break;
    if (auto st = feed(*piece); !st) return abandon(st.error());
  }
  if (length && written < *length) return abandon(Err::Truncated);
  // Only a body known to be whole is renamed into place: all its Content-Length bytes,
  // or a chunked body with its zero-size chunk. One with neither ends the same way
  // whether it was sent whole or its server died half-way.
  if (dec.chunked && !dec.done) return abandon(Err::Truncated);
  if (!length && !dec.chunked) return abandon(Err::Truncated);
  if (::rename(part.c_str(), final_path.c_str()) != 0) return abandon(Err::WriteFailed);
  return {};
}

// Returns the data bytes written, without the chunk framing. The position is kept in remaining,
// line and line_len, so a piece may end anywhere. For "5\r\nhello\r\n0\r\n\r\n" the first line
// sets remaining to 5, "hello" is written, the blank line is skipped and the zero size sets done;
// the result is 5.
Result<std::size_t> StreamDechunker::feed(std::span<const char> bytes, int fd, std::size_t row) {
  if (!chunked) {
    if (auto st = write(fd, bytes, row); !st) return fail(st.error());
    return bytes.size();
  }
  std::size_t out = 0, i = 0;
  while (i < bytes.size() && !done) {
    if (remaining > 0) {
      std::size_t take = remaining < bytes.size() - i ? remaining : bytes.size() - i;
      if (auto st = write(fd, bytes.subspan(i, take), row); !st) return fail(st.error());
      remaining -= take;
      i += take;
      out += take;
      continue;
    }
    std::size_t lf = i;
    while (lf < bytes.size() && bytes[lf] != '\n') ++lf;
    std::size_t upto = lf;
    // Characters beyond the buffer are dropped, not written past its end. The size stands at the
    // start of the line, so a long chunk extension is merely cut.
    for (std::size_t k = i; k < upto && line_len < sizeof line; ++k) line[line_len++] = bytes[k];
    if (lf == bytes.size()) break;  // the line goes on in the next piece
    i = lf + 1;
    std::string_view t(line, line_len);
    line_len = 0;
    if (t.find_first_not_of(" \r\n") == std::string_view::npos) continue;  // the line end after a chunk's data
    auto v = cluster::chunkSizeOf(t);
    if (!v) return fail(Err::Truncated);
    // The zero-size chunk ends the data; what follows it, such as trailer lines, is ignored.
    if (*v == 0) {
      done = true;
    } else {
      remaining = static_cast<std::size_t>(*v);
    }
  }
  return out;
}

// Writes all of the bytes or fails. A short write continues from off, and an interrupted one is
// repeated.
Status StreamDechunker::write(int fd, std::span<const char> bytes, std::size_t row) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Err::WriteFailed);
    off += static_cast<std::size_t>(n);
  }
  Slot& s = slots[row];
  // fetch_add gives the value before the addition, hence the second sum. The count runs on across
  // the files of a row, since only startDownload resets it between downloads.
  std::uint64_t done = s.bytes_done.fetch_add(bytes.size()) + bytes.size();
  raiseTotal(s, done);
  return {};
}

// An empty function removes the hook and brings back the real statvfs answer.
void setFreeBytesHookForTests(std::function<std::optional<std::uint64_t>(std::string_view dir)> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_free_hook = std::move(hook);
}

// Meant for when no download is running: a live thread would go on counting into the cleared slot
// and could set its state again.
void resetSlotsForTests() {
  for (Slot& s : slots) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.bytes_done.store(0);
    s.bytes_total.store(0);
    s.err_len = 0;
    s.state.store(0);
  }
}

}  // namespace server::catalog
