#include "runtime/core/async_sink.h"

#include <cstdlib>
#include <cstring>
#include <new>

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
  if (queue_.size() >= kSlots && backlogged()) {
    // The client takes no more bytes and is 64 pieces behind: cut it off. What is still
    // queued is dropped.
    alive_ = false;
    overflowed_ = true;
    lk.unlock();
    std::free(copy);
    return false;
  }
  try {
    queue_.push_back(Item{copy, piece.size(), reasoning});
  } catch (const std::bad_alloc&) {
    lk.unlock();
    std::free(copy);
    return false;
  }
  // Pieces pile up while the delivery thread waits for a core: the lowest priority it
  // delivers at has made it wait too long, so it competes as an equal from now on.
  int raise = 0;
  if (queue_.size() >= kRaiseAt && !raised_ && tid_ != 0) {
    raised_ = true;
    raise = tid_;
  }
  lk.unlock();
  cv_.notify_one();
  if (raise != 0) (void)par::restoreThreadPriority(raise);
  return true;
}

// Asked with the lock held; the probe only polls the client's connection.
bool AsyncSink::backlogged() const { return down_.backlogged == nullptr || down_.backlogged(down_.ctx); }

void* AsyncSink::threadMain(void* self) {
  // The delivery runs at the lowest priority: woken once per token while the cores
  // compute the next one, it would otherwise take a core from a member of the
  // computing team, and every member waits for that one at the team's next step. On a
  // machine busy with other work it may then not be scheduled for long: push raises it
  // back once pieces pile up.
  auto* a = static_cast<AsyncSink*>(self);
  par::LowPriority low;
  {
    std::lock_guard<std::mutex> lk(a->mu_);
    a->tid_ = par::threadId();
  }
  a->drain();
  return nullptr;
}

void AsyncSink::drain() {
  for (;;) {
    std::unique_lock<std::mutex> lk(mu_);
    while (queue_.empty()) {
      if (closed_) return;
      cv_.wait(lk);
    }
    Item it = queue_.front();
    queue_.pop_front();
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
  for (Item& it : queue_) std::free(it.bytes);
  queue_.clear();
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
