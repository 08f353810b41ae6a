// The browser console and the root descriptor. The console's four files are compiled into
// the executable (cmake/embed_assets.cmake) and served from read-only memory as they are;
// "/" gives a browser the console page and any other client a small JSON self-description.
#include <array>
#include <cstddef>

#include "main.h"
#include "server/http.h"

namespace server::http {

namespace console_files {
// The arrays are declared without a bound, so sizeof cannot give their length here and each one is
// paired with a size constant. A const object has internal linkage by default, so the definitions
// need external linkage and these exact names inside this namespace to link.
extern const unsigned char console_html[];
extern const std::size_t console_html_size;
extern const unsigned char pack_data_js[];
extern const std::size_t pack_data_js_size;
extern const unsigned char prompts_json[];
extern const std::size_t prompts_json_size;
extern const unsigned char orvandel_reverse_png[];
extern const std::size_t orvandel_reverse_png_size;
}  // namespace console_files

namespace j = api::jsonutil;
namespace em = api::error_mapper;

namespace {

// The length is passed in rather than searched for, so zero bytes inside the PNG stay part of the
// view. Nothing is copied: the view points into the embedded array.
std::string_view bytesOf(const unsigned char* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

const std::array<Handler::Asset, 4>& assetTable() {
  namespace f = console_files;
  // Built on the first call, under the language's thread-safe initialisation of local statics.
  // Later calls share the same table, so the reference and the span taken from it stay valid while
  // the server runs.
  static const std::array<Handler::Asset, 4> table = {{
      {"console.html", "text/html; charset=utf-8", bytesOf(f::console_html, f::console_html_size)},
      {"pack-data.js", "application/javascript; charset=utf-8", bytesOf(f::pack_data_js, f::pack_data_js_size)},
      {"prompts.json", "application/json", bytesOf(f::prompts_json, f::prompts_json_size)},
      {"orvandel-reverse.png", "image/png", bytesOf(f::orvandel_reverse_png, f::orvandel_reverse_png_size)},
  }};
  return table;
}

// The descriptor's endpoint list, in its documented order.
constexpr std::array<std::string_view, 10> kEndpointOrder = {
    "/v1/chat/completions", "/v1/completions",          "/v1/models", "/v1/models/load", "/v1/models/unload",
    "/v1/tokenize",         "/v1/audio/speech",         "/v1/audio/transcriptions",
    "/health",              "/console",
};

}  // namespace

std::span<const Handler::Asset> Handler::webAssets() { return assetTable(); }

// Looks the name up by exact, case-sensitive comparison in the embedded table; no file is opened.
// A refused name and an unknown one end in the same 404.
Status Handler::serveWebResource(Arena& arena, Responder responder, std::string_view name) {
  const bool refused = name.empty() || name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos;
  if (!refused) {
    for (const Asset& a : assetTable()) {
      if (a.name == name) {
        responder.raw(200, a.ct, a.bytes);
        return {};
      }
    }
  }
  auto msg = em::join(arena, {"Unknown console asset: ", name});
  if (!msg) return fail(msg.error());
  auto e = em::err(arena, 404, "invalid_request_error", "not_found", *msg);
  if (!e) return fail(e.error());
  return apiError(arena, responder, *e);
}

Status Handler::console(Arena& arena, const Request& request, std::string_view path, Responder responder) {
  auto go = precheck(arena, request, "GET", false, responder);
  if (!go) return fail(go.error());
  if (!*go) return {};
  // Must come before the substr below: "/console" has 8 characters and the prefix "/console/" has
  // 9, so cutting it there would throw std::out_of_range. "/console/pack-data.js" passes this line
  // and is cut to "pack-data.js".
  if (path == "/console" || path == "/console/") return serveWebResource(arena, responder, "console.html");
  return serveWebResource(arena, responder, path.substr(std::string_view("/console/").size()));
}

Status Handler::root(Arena& arena, const Request& request, Responder responder) {
  if (request.method == "GET" && request.accept && request.accept->find("text/html") != std::string_view::npos) {
    return serveWebResource(arena, responder, "console.html");
  }
  j::Value endpoints = j::arr(arena);
  for (std::string_view e : kEndpointOrder) {
    if (!j::append(endpoints, j::str(e))) return fail(Err::OutOfMemory);
  }
  j::Value body = j::obj(arena);
  if (!j::put(body, "name", j::str(main_::kProductName)) || !j::put(body, "version", j::str(main_::kVersion)) ||
      !j::put(body, "backend", j::str("cpu")) || !j::put(body, "api", j::str("openai-compatible")) ||
      !j::put(body, "endpoints", endpoints)) {
    return fail(Err::OutOfMemory);
  }
  return jsonValue(arena, responder, 200, body);
}

}  // namespace server::http
