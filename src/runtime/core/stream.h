// The client's side of a streamed generation: callbacks that receive answer pieces and,
// optionally, reasoning pieces. Each returns false once the receiver is gone.
#pragma once

#include <string_view>

namespace runtime {

struct StreamSink {
  void* ctx = nullptr;
  bool (*onToken)(void* ctx, std::string_view piece) = nullptr;
  bool (*onReasoning)(void* ctx, std::string_view piece) = nullptr;  // optional
  // Optional: true while the client's connection takes no more bytes (its send buffer is
  // full because the client stopped reading). Asked without waiting, from another thread
  // than the one that writes the pieces.
  bool (*backlogged)(void* ctx) = nullptr;
};

// Whether the client of a request has gone away (its connection closed), asked while a
// generation runs so that nobody's request keeps computing for a client that left.
struct ClientWatch {
  void* ctx = nullptr;
  bool (*gone)(void* ctx) = nullptr;  // optional
  bool isGone() const { return gone != nullptr && gone(ctx); }
};

}  // namespace runtime
