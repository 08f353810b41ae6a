// Streams pieces to a client from a delivery thread of its own, so that the generation
// never waits on the client's socket. Pieces are copied into a queue. A client whose write
// fails, or that stops taking bytes (its connection backlogged) with 64 pieces queued, is
// treated as gone. Pieces that queue up only because the delivery thread has not been
// scheduled yet are never dropped: 16 pieces behind, the thread is raised back from the
// lowest priority it delivers at.
//
//   AsyncSink a(client_sink);
//   a.start();
//   assembler.downstream = a.sink();
//   ... generation ...
//   a.close();                 // delivers what is still queued, joins the thread
//   if (a.overflowed()) ...    // the stream lost pieces: end it with an error
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string_view>

#include "runtime/core/stream.h"

namespace runtime {

class AsyncSink {
 public:
  // Pieces a backlogged client may fall behind before it is cut off.
  static constexpr std::size_t kSlots = 64;
  // Pieces behind at which the delivery thread is raised back from the lowest priority.
  static constexpr std::size_t kRaiseAt = 16;

  struct Item {
    char* bytes = nullptr;  // heap copy owned by the queue; none for an empty piece
    std::size_t len = 0;
    bool reasoning = false;
  };

  explicit AsyncSink(StreamSink down);
  ~AsyncSink();  // closes when the owner has not
  AsyncSink(const AsyncSink&) = delete;
  AsyncSink& operator=(const AsyncSink&) = delete;

  // Starts the delivery thread (16 MiB stack, 4 KiB guard, the lowest priority). When
  // no thread can be started, pieces are delivered on the caller's thread instead; no
  // error is reported.
  void start();
  // The sink the piece assembler writes to; it offers a reasoning callback only when
  // the client's sink has one.
  StreamSink sink();
  static bool onToken(void* ctx, std::string_view piece);
  static bool onReasoning(void* ctx, std::string_view piece);
  // Queues one piece; false when the client is gone, was cut off as backlogged, or the
  // copy could not be made. A client sink without a backlog probe counts as backlogged
  // whenever 64 pieces are queued.
  bool push(std::string_view piece, bool reasoning);
  // No more pieces: the thread delivers what is queued (while the client accepts),
  // then ends; close waits for it. After close no call reaches the client any more.
  void close();

  // The client stopped taking bytes 64 pieces behind and lost pieces, so the stream
  // must not end as if it were complete.
  bool overflowed() const;
  bool alive() const;
  bool syncFallback() const { return sync_fallback_; }

 private:
  static void* threadMain(void* self);
  void drain();
  void freeQueued();
  bool backlogged() const;

  StreamSink down_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  pthread_t th_{};
  int tid_ = 0;         // the delivery thread's kernel id once it runs
  bool raised_ = false;  // its priority was raised once already
  bool has_thread_ = false;
  bool closed_ = false;
  bool alive_ = true;
  bool overflowed_ = false;
  bool sync_fallback_ = false;
};

// Test seam: makes start() behave as if no thread could be created.
namespace async_sink_testing {
extern bool fail_thread_start;
}

}  // namespace runtime
