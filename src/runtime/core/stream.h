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

// What a run with a long silent stretch (a document page's vision trunk) can send its
// client before and during that work. `open` sends what the client can have at once: the
// answer's head, and a stream's first event. `beat` sends bytes that every client skips
// (a space before a whole answer, a comment line in a stream), so that neither the client
// nor a proxy gives the connection up while the work runs. Both are optional and return
// false once the client is gone.
struct RunHold {
  void* ctx = nullptr;
  bool (*open)(void* ctx) = nullptr;
  bool (*beat)(void* ctx) = nullptr;
  bool doOpen() const { return open == nullptr || open(ctx); }
  bool doBeat() const { return beat == nullptr || beat(ctx); }
};

}  // namespace runtime
