// A responder that records the one whole answer a route writes (status and body), for
// tests that call a route directly instead of over a socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/http.h"

namespace testsupport {

struct RecordedAnswer {
  int calls = 0;
  int status = 0;
  std::string content_type;  // raw answers only
  std::string body;

  server::http::Responder responder() { return server::http::Responder{this, &kVTable}; }

 private:
  static const server::http::Responder::VTable kVTable;
};

inline const server::http::Responder::VTable RecordedAnswer::kVTable = {
    [](void* c, std::uint16_t status, std::string_view body) {
      auto* r = static_cast<RecordedAnswer*>(c);
      ++r->calls;
      r->status = status;
      r->body = std::string(body);
    },
    [](void* c, std::uint16_t status, std::string_view type, std::string_view body) {
      auto* r = static_cast<RecordedAnswer*>(c);
      ++r->calls;
      r->status = status;
      r->content_type = std::string(type);
      r->body = std::string(body);
    },
    [](void*) { return false; },
    [](void*, std::string_view) { return false; },
    [](void*) {},
    nullptr,
    nullptr,
};

}  // namespace testsupport
