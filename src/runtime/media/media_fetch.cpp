// The remote half of image references: one guarded GET through the server's outgoing
// client. Every hop (the first request and each redirect) connects to public addresses
// only, so a request cannot make the server reach into its own network. Whatever goes
// wrong gives no bytes and no words; the caller names the part it could not use.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/runtime.h"
#include "server/cluster/client.h"

namespace runtime {

namespace {

namespace cl = server::cluster;

constexpr int kRedirectAllowance = 5;       // the fifth redirect answer ends the fetch
constexpr std::size_t kReadCap = 0xA10000;  // reading stops once more has been gathered
constexpr std::size_t kMaxBody = 0xA00000;  // 10 MiB after chunk decoding

using Bytes = std::optional<std::span<const std::uint8_t>>;

// The body of a 200 answer: what came with the head, then reads until the cap, the
// announced length or the end of the stream; a body cut short is kept as far as it came.
void gather(cl::Opened& op, std::vector<char>& body) {
  const auto& length = op.head.content_length;
  if (length) body.reserve(std::min(*length, kReadCap + cl::kConnBufBytes));
  body.assign(op.head.body_start.begin(), op.head.body_start.end());
  while (body.size() <= kReadCap && !(length && body.size() >= *length)) {
    auto piece = op.conn.read();
    if (!piece) break;
    body.insert(body.end(), piece->begin(), piece->end());
  }
}

}  // namespace

Result<Bytes> RealEngine::fetchRemoteMedia(Arena& arena, std::string_view url_in) noexcept {
  try {
    std::string_view url = url_in;
    int allowance = kRedirectAllowance;
    for (;;) {
      auto parts = cl::parseUrl(arena, url);
      if (!parts) return Bytes{};
      const std::string_view path = parts->path.empty() ? std::string_view("/") : parts->path;
      auto op = cl::openUrlMethodPublic(arena, *parts, "GET", path, std::nullopt, {}, cl::kMediaConnectMs,
                                        cl::kMediaReadS);
      if (!op) return Bytes{};
      const std::uint16_t status = op->head.status;
      if (status >= 300 && status <= 399) {
        if (!op->head.location || --allowance == 0) return Bytes{};
        auto next = cl::absoluteLocation(arena, *parts, *op->head.location);
        if (!next) return fail(next.error());
        url = *next;
        continue;  // the connection closes as `op` goes
      }
      if (status != 200) return Bytes{};

      std::vector<char> body;
      gather(*op, body);
      op->conn.close();
      std::size_t n = body.size();
      if (op->head.chunked) n = cl::dechunkInPlace(body, kReadCap);
      if (n == 0 || n > kMaxBody) return Bytes{};
      auto* out = static_cast<std::uint8_t*>(arena.allocate(n, 1));
      std::memcpy(out, body.data(), n);
      return Bytes(std::span<const std::uint8_t>(out, n));
    }
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace runtime
