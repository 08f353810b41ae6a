#include "media/tts/synth.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "media/tts/chunk_decode.h"
#include "par.h"

namespace media::tts {

namespace {

// The frames so far, handed from the talker to the decoding thread. Room for every
// frame is reserved first, so a stored frame never moves while the other thread reads it.
struct FrameQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Frame> frames;
  bool closed = false;  // no more frames for the decoding thread
};

// The decoding thread: waits for chunk_frames frames beyond those decoded, decodes them
// (and any that came meanwhile) as one more generation, until the queue is closed or a
// chunk fails.
class ChunkThread {
 public:
  ChunkThread(FrameQueue& q, ChunkDecoder& dec, std::size_t chunk, const std::atomic<bool>& stop)
      : q_(q), dec_(dec), chunk_(chunk), stop_(stop) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread: the calling thread decodes every frame afterwards.
    }
  }
  ChunkThread(const ChunkThread&) = delete;
  ChunkThread& operator=(const ChunkThread&) = delete;
  ~ChunkThread() { finish(); }

  // Closes the queue and waits for the chunk in progress; the caller's place among the
  // running generations is given up meanwhile, so that chunk has the pools to itself.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(q_.mu);
      q_.closed = true;
    }
    q_.cv.notify_all();
    if (!thread_.joinable()) return;
    const bool had = par::suspendGuard();
    thread_.join();
    par::resumeGuard(had);
  }
  const Status& status() const { return status_; }
  const std::string& why() const { return why_; }

 private:
  void run() {
    const std::function<bool()> going = [this] { return !stop_.load(); };
    for (;;) {
      std::size_t e = 0;
      {
        std::unique_lock<std::mutex> lock(q_.mu);
        q_.cv.wait(lock, [&] { return q_.closed || q_.frames.size() >= dec_.decoded() + chunk_; });
        if (q_.closed) return;
        e = q_.frames.size();
      }
      auto guard = par::ActiveGuard::enter();
      status_ = dec_.decodeMore(std::span<const Frame>(q_.frames.data(), e), &why_, going);
      if (!status_) return;
    }
  }

  FrameQueue& q_;
  ChunkDecoder& dec_;
  const std::size_t chunk_;
  const std::atomic<bool>& stop_;
  Status status_;
  std::string why_;
  std::thread thread_;
};

}  // namespace

Result<Synthesis> synthesize(const Talker& talker, const Codec& codec, std::pmr::memory_resource& gpa,
                             std::span<const std::uint32_t> ids, std::size_t header_len, std::size_t text_len,
                             std::optional<std::span<const float>> speaker, std::size_t max_frames,
                             const std::function<bool()>& keep_going, std::string* why, std::size_t chunk_frames) {
  try {
    FrameQueue q;
    q.frames.reserve(max_frames);
    std::atomic<bool> stop{false};
    // The samples grow on the decoding thread while the talker allocates from gpa on
    // this one, and gpa (a request's arena) is not safe to share: they are kept on the
    // heap until the talker is done, then copied to gpa.
    ChunkDecoder dec(codec, *std::pmr::new_delete_resource());
    Result<std::pmr::vector<Frame>> frames = fail(Err::Failed);
    {
      std::optional<ChunkThread> worker;
      if (chunk_frames > 0) worker.emplace(q, dec, chunk_frames, stop);
      FrameTrace trace;
      if (worker) trace.on_frame = [&q](const Frame& f) {
        {
          std::lock_guard<std::mutex> lock(q.mu);
          q.frames.push_back(f);
        }
        q.cv.notify_one();
      };
      const std::function<bool()> talker_going = [&] {
        if (!keep_going || keep_going()) return true;
        stop.store(true);
        return false;
      };
      frames = talker.generateFrames(gpa, ids, header_len, text_len, speaker, &trace, max_frames,
                                     *std::pmr::new_delete_resource(), talker_going);
      if (!frames) stop.store(true);
      if (worker) worker->finish();
      if (!frames) return fail(frames.error());
      if (frames->empty()) return Synthesis{0, std::pmr::vector<float>(&gpa)};
      if (worker && !worker->status()) {
        if (why && worker->status().error() == Err::Failed) *why = worker->why();
        return fail(worker->status().error());
      }
    }
    if (auto st = dec.decodeMore(*frames, why, keep_going); !st) return fail(st.error());
    std::pmr::vector<float> samples(dec.samples().begin(), dec.samples().end(), &gpa);
    return Synthesis{frames->size(), std::move(samples)};
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace media::tts
