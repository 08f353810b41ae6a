#include "runtime/async_sink.h"

#include <cstdlib>
#include <cstring>

#include "par.h"

namespace runtime {

namespace async_sink_testing {
bool fail_thread_start = false;
}

namespace {
constexpr std::size_t kStackBytes = std::size_t{16} << 20;
constexpr std::size_t kGuardBytes = std::size_t{4} << 10;
}  // namespace

AsyncSink::AsyncSink(StreamSink down) : down_(down) {}

AsyncSink::~AsyncSink() { close(); }

void AsyncSink::start() {
  if (has_thread_ || sync_fallback_) return;
  if (async_sink_testing::fail_thread_start) {
    sync_fallback_ = true;
    return;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    sync_fallback_ = true;
    return;
  }
  bool ok = pthread_attr_setstacksize(&attr, kStackBytes) == 0 && pthread_attr_setguardsize(&attr, kGuardBytes) == 0 &&
            pthread_create(&th_, &attr, &AsyncSink::threadMain, this) == 0;
  pthread_attr_destroy(&attr);
  if (ok) {
    has_thread_ = true;
  } else {
    sync_fallback_ = true;
  }
}

StreamSink AsyncSink::sink() {
  StreamSink s;
  s.ctx = this;
  s.onToken = &AsyncSink::onToken;
  s.onReasoning = down_.onReasoning != nullptr ? &AsyncSink::onReasoning : nullptr;
  return s;
}

bool AsyncSink::onToken(void* ctx, std::string_view piece) { return static_cast<AsyncSink*>(ctx)->push(piece, false); }

bool AsyncSink::onReasoning(void* ctx, std::string_view piece) {
  return static_cast<AsyncSink*>(ctx)->push(piece, true);
}

bool AsyncSink::push(std::string_view piece, bool reasoning) {
  if (sync_fallback_) {
    auto fn = reasoning ? down_.onReasoning : down_.onToken;
    if (fn == nullptr) return true;
    bool ok = fn(down_.ctx, piece);
    if (!ok) {
      std::lock_guard<std::mutex> lk(mu_);
      alive_ = false;
    }
    return ok;
  }
  char* copy = nullptr;
  if (!piece.empty()) {
    copy = static_cast<char*>(std::malloc(piece.size()));
    if (copy == nullptr) return false;
    std::memcpy(copy, piece.data(), piece.size());
  }
  std::unique_lock<std::mutex> lk(mu_);
  if (!alive_ || closed_) {
    lk.unlock();
    std::free(copy);
    return false;
  }
  if (len_ == kSlots) {
    // The client is 64 pieces behind: cut it off. What is still queued is dropped.
    alive_ = false;
    overflowed_ = true;
    lk.unlock();
    std::free(copy);
    return false;
  }
  buf_[(head_ + len_) % kSlots] = Item{copy, piece.size(), reasoning};
  ++len_;
  lk.unlock();
  cv_.notify_one();
  return true;
}

void* AsyncSink::threadMain(void* self) {
  // The delivery runs at the lowest priority: woken once per token while the cores
  // compute the next one, it would otherwise take a core from a member of the
  // computing team, and every member waits for that one at the team's next step. The
  // scheduler still gives it its share, far more than a piece's copy to a socket needs.
  par::LowPriority low;
  static_cast<AsyncSink*>(self)->drain();
  return nullptr;
}

void AsyncSink::drain() {
  for (;;) {
    std::unique_lock<std::mutex> lk(mu_);
    while (len_ == 0) {
      if (closed_) return;
      cv_.wait(lk);
    }
    Item it = buf_[head_];
    buf_[head_] = Item{};
    head_ = (head_ + 1) % kSlots;
    --len_;
    bool alive = alive_;
    lk.unlock();
    if (alive) {
      auto fn = it.reasoning ? down_.onReasoning : down_.onToken;
      if (fn != nullptr && !fn(down_.ctx, std::string_view(it.bytes, it.len))) {
        lk.lock();
        alive_ = false;
        lk.unlock();
      }
    }
    std::free(it.bytes);
  }
}

void AsyncSink::close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  cv_.notify_one();
  if (has_thread_) {
    pthread_join(th_, nullptr);
    has_thread_ = false;
  }
  freeQueued();
}

void AsyncSink::freeQueued() {
  std::lock_guard<std::mutex> lk(mu_);
  while (len_ > 0) {
    std::free(buf_[head_].bytes);
    buf_[head_] = Item{};
    head_ = (head_ + 1) % kSlots;
    --len_;
  }
}

bool AsyncSink::overflowed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return overflowed_;
}

bool AsyncSink::alive() const {
  std::lock_guard<std::mutex> lk(mu_);
  return alive_;
}

}  // namespace runtime
