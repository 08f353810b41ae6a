// The client's side of a streamed generation: callbacks that receive answer pieces and,
// optionally, reasoning pieces. Each returns false once the receiver is gone.
#pragma once

#include <string_view>

namespace runtime {

struct StreamSink {
  void* ctx = nullptr;
  bool (*onToken)(void* ctx, std::string_view piece) = nullptr;
  bool (*onReasoning)(void* ctx, std::string_view piece) = nullptr;  // optional
};

}  // namespace runtime
