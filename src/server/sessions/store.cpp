/*
 * Keeps each session as one JSON document in a directory, holding a revision, a summary and an
 * array of turns, and swaps these documents with peers by revision. Every change reads the current
 * file, works out the new document and replaces the file through writeAtomic, all under one hold
 * of `mu`, so two changes can't start from the same revision. Deleting writes a tombstone with a
 * higher revision instead of removing the file. A document that doesn't parse to an object is
 * renamed to ".json.bad" by the paths that load or change a session, and append then refuses that
 * session.
 */
#include "server/sessions/sessions.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "server/memories.h"

namespace server::sessions {

namespace j = api::jsonutil;

namespace {

// A view over the same bytes, not a copy, so the vector must outlive whatever reads it.
std::string_view asText(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Temporary files and set-aside copies end in ".json.tmp" and ".json.bad", so directory scans skip
// them. The bare name ".json" passes and leaves an empty id, which validId rejects.
bool endsWithJson(std::string_view name) { return name.size() >= 5 && name.substr(name.size() - 5) == ".json"; }

// The tombstone of revision `rev`.
std::string tombstone(std::uint64_t rev) { return "{\"v\":1,\"rev\":" + std::to_string(rev) + ",\"deleted\":true}"; }

// A missing or non-boolean "deleted" counts as a live document.
bool isDeleted(const j::Value& doc) {
  auto d = j::get(doc, "deleted");
  return d && j::asBool(*d).value_or(false);
}

}  // namespace

// Running out of memory says nothing about the file's content, so it is not damage: a sound
// document must not be moved aside because of it. Text that parses to something other than an
// object, such as "[]", is damaged.
bool damagedDoc(const Result<j::Value>& doc) {
  return doc ? doc->kind() != j::Kind::object : doc.error() != Err::OutOfMemory;
}

// The rename comes first, so the line on stderr is written only for a file that has really moved.
bool setAsideDamaged(std::string_view what, std::string_view path) {
  try {
    std::string bad(path);
    bad.append(".bad");
    if (!fsx::renamePath(path, bad)) return false;
    std::string line(what);
    line.append(": damaged document ").append(path).append(" moved to ").append(bad).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The name of the set-aside copy, given only while the document itself is absent. Once a new
// "{name}.json" exists, for instance one taken from a peer, the old ".bad" file no longer blocks
// the session.
std::optional<std::string> damagedAside(std::string_view dir, std::string_view name) {
  try {
    auto path = docPath(dir, name);
    // Room for ".bad" and the terminating NUL.
    if (!path || path->size() + 4 + 1 > kPathBuf) return std::nullopt;
    if (fsx::statPath(path->c_str()).ok) return std::nullopt;
    const std::string bad = *path + ".bad";
    if (!fsx::statPath(bad.c_str()).ok) return std::nullopt;
    return std::string(name) + ".json.bad";
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::string damagedText(std::string_view what, std::string_view name, std::string_view aside) {
  std::string out(what);
  out.append(" '").append(name).append("' is damaged: its stored document was moved aside to ").append(aside);
  out.append("; an operator must restore or remove that file before it can be used again");
  return out;
}

// Ids become file names, so the character set has no path separator, and a leading dot is refused,
// which rules out "." and "..". Dots further in are fine: "a.b" is valid.
bool validId(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> docPath(std::string_view dir, std::string_view name) {
  // "{dir}/{name}.json" plus the terminating NUL must fit the buffer.
  if (dir.size() + 1 + name.size() + 5 + 1 > kPathBuf) return std::nullopt;
  std::string p;
  p.reserve(dir.size() + name.size() + 6);
  p.append(dir).append("/").append(name).append(".json");
  return p;
}

// Nothing when "rev" is absent or not an integer, and 0 when it is negative. Callers in this store
// turn the missing case into 0 as well, so such a document ranks below every valid incoming
// revision.
std::optional<std::uint64_t> revOf(const j::Value& doc) {
  auto r = j::get(doc, "rev");
  if (!r) return std::nullopt;
  auto i = j::asI64(*r);
  if (!i) return std::nullopt;
  return *i < 0 ? 0 : static_cast<std::uint64_t>(*i);
}

std::unique_ptr<SessionStore> SessionStore::init(std::string_view dir, std::size_t compact_bytes) {
  try {
    // Checked before the directory is touched; pathFor would refuse every id under a directory
    // name this long.
    if (dir.size() >= kPathBuf) return nullptr;
    auto made = fsx::makeDir(dir);
    if (made == fsx::MakeDirResult::err) return nullptr;
    // An existing name must be a directory we can use.
    if (made == fsx::MakeDirResult::exists && !fsx::listDir(dir)) return nullptr;
    // Temporary files of writes cut short by a kill: no document, only disk space.
    fsx::deleteEndingIn(dir, ".json.tmp");
    std::unique_ptr<SessionStore> s(new SessionStore());
    s->dir = std::string(dir);
    s->compact_bytes = compact_bytes;
    return s;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::optional<std::string> SessionStore::pathFor(std::string_view id) const { return docPath(dir, id); }

// The id is checked here because damagedAside builds a path from whatever name it gets.
std::optional<std::string> SessionStore::damagedName(std::string_view id) const {
  if (!validId(id)) return std::nullopt;
  return damagedAside(dir, id);
}

namespace {

// Lenient on purpose of reading what is there: a missing or wrongly typed field becomes an empty
// summary, no turns or revision 0 rather than a failed load.
Loaded loadedFrom(const j::Value& doc) {
  Loaded l;
  l.summary = j::getStr(doc, "summary").value_or("");
  if (auto t = j::get(doc, "turns"); t && t->kind() == j::Kind::array) l.turns = t->items();
  l.rev = revOf(doc).value_or(0);
  return l;
}

}  // namespace

// Applies the same acceptance rules as load to bytes already in hand, without a file, a lock or
// any setting aside. Tombstones yield nothing.
std::optional<Loaded> SessionStore::parseDoc(Arena& arena, std::string_view bytes) {
  auto doc = j::parseKeepingNumberText(arena, bytes);
  if (!doc || doc->kind() != j::Kind::object || isDeleted(*doc)) return std::nullopt;
  return loadedFrom(*doc);
}

std::optional<Loaded> SessionStore::load(Arena& arena, std::string_view id) { return loadChecked(arena, id, true); }

// With `set_aside` a damaged file is moved out of the way as a side effect; list passes false so
// that enumerating sessions never renames files. Missing, unreadable, damaged and deleted sessions
// all come back as nothing.
std::optional<Loaded> SessionStore::loadChecked(Arena& arena, std::string_view id, bool set_aside) {
  if (!validId(id)) return std::nullopt;
  auto path = pathFor(id);
  if (!path) return std::nullopt;
  fsx::ReadWhole file;
  {
    // The lock covers the read alone, so parsing a long conversation doesn't hold up other
    // sessions.
    std::lock_guard lock(mu);
    file = reader(*path);
  }
  if (file.status != fsx::ReadStatus::ok) return std::nullopt;
  auto doc = j::parseKeepingNumberText(arena, asText(file.bytes));
  if (set_aside && damagedDoc(doc)) {
    // Parsed without the lock: the file is moved only when it still holds these bytes.
    std::lock_guard lock(mu);
    // Between the two locks acceptRaw may have put a good document in place of the damaged one.
    // Comparing the bytes keeps that new document from being moved aside on the strength of the
    // old read.
    fsx::ReadWhole now = reader(*path);
    if (now.status == fsx::ReadStatus::ok && now.bytes == file.bytes) setAsideDamaged("sessions", *path);
  }
  if (!doc || doc->kind() != j::Kind::object || isDeleted(*doc)) return std::nullopt;
  return loadedFrom(*doc);
}

// Writes "{path}.tmp" in full and then renames it over `path`, so a failed write leaves the
// previous document in place. The temporary name is the same for every write to one path, so
// callers must hold `mu`, as append, delete_ and acceptRaw do. A leftover from a killed process
// ends in ".json.tmp", which init removes.
bool SessionStore::writeAtomic(std::string_view path, std::string_view bytes) {
  // Room for ".tmp" and the terminating NUL, beyond what docPath has already checked.
  if (path.size() + 4 + 1 > kPathBuf) return false;
  std::string tmp(path);
  tmp.append(".tmp");
  auto fd = fsx::openCreate(tmp);
  if (!fd) return false;
  bool ok = fsx::writeAll(*fd, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  fsx::closeHandle(*fd);
  if (!ok) {
    fsx::deletePath(tmp);
    return false;
  }
  if (!fsx::renamePath(tmp, path)) {
    fsx::deletePath(tmp);
    return false;
  }
  return true;
}

std::optional<std::pair<std::size_t, std::size_t>> SessionStore::append(std::string_view id,
                                                                       std::span<const j::Value> new_turns,
                                                                       std::string_view answer) {
  // On success the result is the byte length of the turns array as JSON and the number of turns in
  // it, with the old turns, the new ones and the reply all counted. Nothing is returned for a
  // refused or failed append.
  if (!validId(id)) return std::nullopt;
  auto path = pathFor(id);
  if (!path) return std::nullopt;
  try {
    std::pmr::monotonic_buffer_resource arena;
    // Held from the read to the rename: if another append got in between, both would write the
    // same revision and one set of turns would be lost.
    std::lock_guard lock(mu);
    fsx::ReadWhole file = reader(*path);
    // A file that exists but could not be read is left alone: it may hold a conversation.
    if (file.status == fsx::ReadStatus::failed) return std::nullopt;
    std::string_view summary;
    std::span<const j::Value> old_turns;
    // A session with no file starts at 1, since acceptRaw refuses revisions of 0 or less.
    std::uint64_t rev = 1;
    // A session whose document was found damaged does not start afresh behind a
    // person's back: it stays refused until the set-aside copy is dealt with.
    if (file.status == fsx::ReadStatus::missing && damagedAside(dir, id)) return std::nullopt;
    if (file.status == fsx::ReadStatus::ok) {
      auto doc = j::parseKeepingNumberText(arena, asText(file.bytes));
      if (!doc && doc.error() == Err::OutOfMemory) return std::nullopt;
      // A damaged file is kept aside, never written over.
      if (damagedDoc(doc)) {
        setAsideDamaged("sessions", *path);
        return std::nullopt;
      }
      if (doc && doc->kind() == j::Kind::object) {
        // A session used again after its deletion continues above the tombstone's
        // revision, so that the tombstone cannot replicate back over it.
        rev = revOf(*doc).value_or(0) + 1;
        // A tombstone contributes its revision but no content. If revision 7 is deleted, the
        // tombstone is 8, and the next append writes revision 9 with only the new turns and the
        // reply.
        if (!isDeleted(*doc)) {
          summary = j::getStr(*doc, "summary").value_or("");
          if (auto t = j::get(*doc, "turns"); t && t->kind() == j::Kind::array) old_turns = t->items();
        }
      }
    }
    // The array is rebuilt in a fixed order: stored turns, then the caller's new turns, then the
    // assistant's reply built from `answer`.
    j::Value turns = j::arr(arena);
    for (const j::Value& t : old_turns) {
      if (!j::append(turns, t)) return std::nullopt;
    }
    for (const j::Value& t : new_turns) {
      if (!j::append(turns, t)) return std::nullopt;
    }
    j::Value reply = j::obj(arena);
    if (!j::put(reply, "role", j::str("assistant")) || !j::put(reply, "content", j::str(answer)) ||
        !j::append(turns, reply)) {
      return std::nullopt;
    }
    // The revision's text lives in the arena, as long as the document that refers to it.
    const std::string rev_text = std::to_string(rev);
    auto* rev_chars = static_cast<char*>(arena.allocate(rev_text.size(), 1));
    std::copy(rev_text.begin(), rev_text.end(), rev_chars);
    j::Value doc = j::obj(arena);
    if (!j::put(doc, "v", j::int_(1)) || !j::put(doc, "rev", j::Value::numberString({rev_chars, rev_text.size()})) ||
        !j::put(doc, "summary", j::str(summary)) || !j::put(doc, "turns", turns)) {
      return std::nullopt;
    }
    auto text = j::stringify(arena, doc);
    if (!text || !writeAtomic(*path, *text)) return std::nullopt;
    auto turns_text = j::stringify(arena, turns);
    if (!turns_text) return std::nullopt;
    return std::pair<std::size_t, std::size_t>(turns_text->size(), turns.items().size());
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Each candidate is loaded in full, so tombstones, damaged documents and names that are not valid
// ids drop out. An unreadable directory gives an empty list, the same as one without sessions.
std::vector<std::string> SessionStore::list(Arena& arena) {
  std::vector<std::string> ids;
  auto names = fsx::listDir(dir);
  if (!names) return ids;
  for (const std::string& n : *names) {
    if (!endsWithJson(n)) continue;
    std::string_view id(n.data(), n.size() - 5);
    if (loadChecked(arena, id, false)) ids.emplace_back(id);
  }
  return ids;
}

// True only when a live document was replaced by a tombstone. The file stays, because its revision
// has to outrank the copies that peers still hold.
bool SessionStore::delete_(std::string_view id) {
  if (!validId(id)) return false;
  auto path = pathFor(id);
  if (!path) return false;
  try {
    std::pmr::monotonic_buffer_resource arena;
    std::lock_guard lock(mu);
    fsx::ReadWhole file = reader(*path);
    if (file.status != fsx::ReadStatus::ok) return false;
    std::uint64_t rev = 0;
    auto doc = j::parse(arena, asText(file.bytes));
    if (!doc && doc.error() == Err::OutOfMemory) return false;
    // A damaged document has no revision to build on, so it is moved aside and no tombstone is
    // written.
    if (damagedDoc(doc)) {
      setAsideDamaged("sessions", *path);
      return false;
    }
    if (doc && doc->kind() == j::Kind::object) {
      // Deleting twice must not raise the revision again; the first tombstone stands.
      if (isDeleted(*doc)) return false;
      rev = revOf(*doc).value_or(0);
    }
    return writeAtomic(*path, tombstone(rev + 1));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Offers id, revision and file size for each readable document, up to `max`. Tombstones are
// included, unlike in list, so that peers learn of deletions too.
std::vector<SyncAd> SessionStore::listAds(Arena& arena, std::size_t max) {
  std::vector<SyncAd> ads;
  auto names = fsx::listDir(dir);
  if (!names) return ads;
  for (const std::string& n : *names) {
    if (ads.size() >= max) break;
    if (!endsWithJson(n)) continue;
    std::string_view id(n.data(), n.size() - 5);
    if (!validId(id)) continue;
    auto path = pathFor(id);
    if (!path) continue;
    fsx::ReadWhole file;
    {
      // Locked file by file, so other calls can run between two reads; the ads are not a snapshot
      // of one moment.
      std::lock_guard lock(mu);
      file = reader(*path);
    }
    if (file.status != fsx::ReadStatus::ok) continue;
    // A document that doesn't parse is still advertised, at revision 0, which is below anything
    // acceptRaw takes.
    std::uint64_t rev = 0;
    auto doc = j::parse(arena, asText(file.bytes));
    if (doc && doc->kind() == j::Kind::object) rev = revOf(*doc).value_or(0);
    ads.push_back(SyncAd{std::string(id), rev, file.bytes.size()});
  }
  return ads;
}

// A tombstone reports its own revision. 0 stands for an invalid id and for a missing, unreadable
// or damaged document, so any valid peer revision counts as newer.
std::uint64_t SessionStore::localRev(std::string_view id) {
  if (!validId(id)) return 0;
  auto path = pathFor(id);
  if (!path) return 0;
  std::pmr::monotonic_buffer_resource arena;
  std::lock_guard lock(mu);
  fsx::ReadWhole file = reader(*path);
  if (file.status != fsx::ReadStatus::ok) return 0;
  auto doc = j::parse(arena, asText(file.bytes));
  if (!doc || doc->kind() != j::Kind::object) return 0;
  return revOf(*doc).value_or(0);
}

// Takes a peer's document only when its revision is higher than the local one. The shape checks
// come before the lock and the file read, so a malformed document costs no disk access.
bool SessionStore::acceptRaw(std::string_view id, std::string_view bytes) {
  if (!validId(id)) return false;
  try {
    std::pmr::monotonic_buffer_resource arena;
    auto incoming = j::parse(arena, bytes);
    if (!incoming || incoming->kind() != j::Kind::object) return false;
    auto r = j::get(*incoming, "rev");
    auto rev = r ? j::asI64(*r) : std::nullopt;
    // A missing, non-integer, zero or negative revision can't be ordered against local ones and is
    // refused.
    if (!rev || *rev <= 0) return false;
    // A peer's document replaces the local one only in a shape this store can read back:
    // a conversation with its turns, or a tombstone.
    auto turns = j::get(*incoming, "turns");
    if (!isDeleted(*incoming) && (!turns || turns->kind() != j::Kind::array)) return false;
    auto path = pathFor(id);
    if (!path) return false;
    std::lock_guard lock(mu);
    fsx::ReadWhole file = reader(*path);
    // An unreadable local document is not replaced blindly: it may be the newer one.
    if (file.status == fsx::ReadStatus::failed) return false;
    if (file.status == fsx::ReadStatus::ok) {
      auto local = j::parse(arena, asText(file.bytes));
      if (!local && local.error() == Err::OutOfMemory) return false;
      // A damaged local document has no say in the comparison and gives way to the peer's, but
      // only once it has been moved aside; if the rename fails it must not be overwritten.
      if (damagedDoc(local) && !setAsideDamaged("sessions", *path)) return false;
      if (local && local->kind() == j::Kind::object) {
        auto lr = j::get(*local, "rev");
        auto lrev = lr ? j::asI64(*lr) : std::nullopt;
        // A tie keeps the local document: with local revision 5, an incoming 5 is refused and 6 is
        // taken. A local document without a usable revision always gives way.
        if (lrev && *lrev >= 0 && *lrev >= *rev) return false;
      }
    }
    // The bytes are stored as received, so the revision stays the peer's and is not raised here.
    return writeAtomic(*path, bytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Shares the memory store's reader, handing it this store's directory and mutex.
std::optional<std::vector<std::uint8_t>> SessionStore::readRaw(std::string_view name) {
  return server::memories::MemoryStore::readRaw(dir, mu, name);
}

}  // namespace server::sessions
