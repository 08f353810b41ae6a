// The catalog as the HTTP side sees it: GET /admin/catalog, and the catalog step of the
// model load routes (507 when the disk is too small, else a background download and 202).
#include <new>
#include <string>

#include "server/catalog.h"
#include "server/http.h"

namespace server::http {

namespace j = api::jsonutil;
namespace em = api::error_mapper;

// Cuts a base address down to what may be shown: user name, password, query and fragment are
// dropped, while scheme, host, port and path stay. For "u:p@h/m?k=1" there is no scheme, so start
// is 0 and auth_end is 5; the authority "u:p@h" shrinks to "h", the rest to "/m", and the result
// is "h/m".
std::string Handler::displayBase(std::string_view base) {
  std::size_t scheme = base.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t auth_end = base.find_first_of("/?#", start);
  if (auth_end == std::string_view::npos) auth_end = base.size();
  std::string out(base.substr(0, start));
  std::string_view authority = base.substr(start, auth_end - start);
  // The last '@' counts, so a password that itself holds an '@' goes as a whole: "a:b@c@h" leaves
  // "h".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.append(authority);
  std::string_view rest = base.substr(auth_end);
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

// True means the request has been answered and the caller must stop. False leaves the load to the
// caller: no models directory or engine, an id outside the catalog, or files already on disk.
Result<bool> Handler::catalogStep(Arena& arena, std::string_view id, Responder responder) {
  if (!models_dir || !engine) return false;
  auto row = catalog::find(id);
  if (!row || catalog::onDisk(*models_dir, *row)) return false;
  if (!catalog::diskSpaceOk(*models_dir, *row)) {
    // A second reading, for the message alone; if it fails, the text shows 0 MB free.
    std::uint64_t free_bytes = catalog::freeDiskBytes(*models_dir).value_or(0);
    // The shift divides by 1048576 and rounds down, so 5000000 bytes read as 4 MB.
    std::string need_mb = std::to_string(catalog::CATALOG[*row].approx_bytes >> 20);
    std::string free_mb = std::to_string(free_bytes >> 20);
    auto msg = em::join(arena, {"not enough disk space in models-dir for ", id, ": ~", need_mb,
                                " MB needed + 2048 MB margin, ", free_mb, " MB free"});
    if (!msg) return fail(msg.error());
    auto e = em::err(arena, 507, "server_error", "insufficient_storage", *msg);
    if (!e) return fail(e.error());
    if (auto st = apiError(arena, responder, *e); !st) return fail(st.error());
    return true;
  }
  (void)catalog::startDownload(*engine, *row, *models_dir, models_url);
  j::Value o = j::obj(arena);
  if (!j::put(o, "model", j::str(id)) || !j::put(o, "status", j::str("downloading"))) return fail(Err::OutOfMemory);
  if (auto st = jsonValue(arena, responder, 202, o); !st) return fail(st.error());
  return true;
}

namespace {

// The JSON integer is signed, so a count has to stay below 2^63 to come out positive.
j::Value u64(std::uint64_t v) { return j::int_(static_cast<std::int64_t>(v)); }

}  // namespace

// Builds one element per catalog row by joining three sources on the model id: the engine's stats,
// its available ids and the catalog's download status.
Status Handler::adminCatalog(Arena& arena, const Request& request, Responder responder) {
  if (!engine) return notAvailable(arena, request, "/admin/catalog", "GET", true, responder);
  auto go = precheck(arena, request, "GET", true, responder);
  if (!go) return fail(go.error());
  if (!*go) return {};
  auto stats = engine->adminStats();
  if (!stats) return fail(stats.error());
  auto avail = engine->availableModelIds();
  if (!avail) return fail(avail.error());
  try {
    j::Value models = j::arr(arena);
    for (std::size_t row = 0; row < catalog::kRows; ++row) {
      const catalog::Entry& e = catalog::CATALOG[row];
      j::Value files = j::arr(arena);
      for (std::string_view f : e.files) {
        if (auto st = j::append(files, j::str(f)); !st) return st;
      }
      // With a models directory the catalog checks the disk itself; without one, an id the engine
      // lists as available counts as on disk.
      bool on_disk = false;
      if (models_dir) {
        on_disk = catalog::onDisk(*models_dir, row);
      } else {
        for (const std::string& a : *avail) on_disk = on_disk || a == e.id;
      }
      // Points into stats, which must therefore outlive the loop body; null means not loaded and
      // gives resident_bytes 0.
      const runtime::AdminModel* loaded = nullptr;
      for (const runtime::AdminModel& m : stats->models) {
        if (m.id == e.id) loaded = &m;
      }
      auto snap = catalog::status(arena, row);
      if (!snap) return fail(snap.error());
      // An empty error text is reported as null, the same as no error.
      j::Value error = snap->error && !snap->error->empty() ? j::str(*snap->error) : j::Value::null();
      j::Value download = j::obj(arena);
      j::Value m = j::obj(arena);
      // Children are filled before they are put into their parent, download before m and m before
      // models. The first failed put ends the chain and the whole answer.
      if (!j::put(download, "state", j::str(catalog::stateName(snap->state))) ||
          !j::put(download, "bytes_done", u64(snap->bytes_done)) ||
          !j::put(download, "bytes_total", u64(snap->bytes_total)) || !j::put(download, "error", error) ||
          !j::put(m, "id", j::str(e.id)) || !j::put(m, "name", j::str(e.name)) ||
          !j::put(m, "description", j::str(e.desc)) || !j::put(m, "files", files) ||
          !j::put(m, "approx_bytes", u64(e.approx_bytes)) || !j::put(m, "on_disk", j::boolean(on_disk)) ||
          !j::put(m, "loaded", j::boolean(loaded != nullptr)) ||
          !j::put(m, "resident_bytes", u64(loaded != nullptr ? loaded->bytes : 0)) ||
          !j::put(m, "download", download) || !j::append(models, m)) {
        return fail(Err::OutOfMemory);
      }
    }
    auto dir = models_dir ? em::join(arena, {*models_dir}) : Result<std::string_view>(std::string_view());
    // displayBase returns a temporary that dies with this statement, so the text used below has to
    // be the one joined in the arena.
    auto base = em::join(arena, {displayBase(models_url)});
    if (!dir || !base) return fail(Err::OutOfMemory);
    j::Value out = j::obj(arena);
    if (!j::put(out, "models_dir", models_dir ? j::str(*dir) : j::Value::null()) ||
        !j::put(out, "download_base", j::str(*base)) || !j::put(out, "models", models)) {
      return fail(Err::OutOfMemory);
    }
    return jsonValue(arena, responder, 200, out);
  } catch (const std::bad_alloc&) {
    return fail(Err::OutOfMemory);
  }
}

}  // namespace server::http
