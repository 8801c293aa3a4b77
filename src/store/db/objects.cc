#include "store/db/db_backend.h"
#include "store/db/internal.h"
#include "store/db/pg/pool.h"

namespace orrery {
namespace {

constexpr const char* kUpsert =
    "INSERT INTO calendar_objects (calendar_id, path, data, etag) VALUES ($1, $2, $3, $4) ON "
    "CONFLICT (calendar_id, path) DO UPDATE SET data = EXCLUDED.data, etag = EXCLUDED.etag";
// The conditional forms: each is judged by the rows it affected, so the test
// and the write cannot be separated by another writer.
constexpr const char* kInsertIfAbsent =
    "INSERT INTO calendar_objects (calendar_id, path, data, etag) VALUES ($1, $2, $3, $4) ON "
    "CONFLICT (calendar_id, path) DO NOTHING";
constexpr const char* kUpsertUnlessTag =
    "INSERT INTO calendar_objects (calendar_id, path, data, etag) VALUES ($1, $2, $3, $4) ON "
    "CONFLICT (calendar_id, path) DO UPDATE SET data = EXCLUDED.data, etag = EXCLUDED.etag "
    "WHERE NOT (calendar_objects.etag = ANY($5::text[]))";
// $5 NULL stands for "*": any existing version.
constexpr const char* kUpdateIfTag =
    "UPDATE calendar_objects SET data = $3, etag = $4 WHERE calendar_id = $1 AND path = $2 AND "
    "($5::text[] IS NULL OR etag = ANY($5::text[])) AND NOT (etag = ANY($6::text[]))";
constexpr const char* kDelete = "DELETE FROM calendar_objects WHERE calendar_id = $1 AND path = $2";
constexpr const char* kDeleteIfTag =
    "DELETE FROM calendar_objects WHERE calendar_id = $1 AND path = $2 AND ($3::text[] IS NULL OR "
    "etag = ANY($3::text[])) AND NOT (etag = ANY($4::text[]))";
constexpr const char* kSelectObject =
    "SELECT path, data, etag FROM calendar_objects WHERE calendar_id = $1 AND path = $2";

Error preconditionFailed() { return Error::Status(412, "precondition failed"); }
Error objectNotFound() { return Error::Status(404, "calendar object not found"); }
Error hiddenItems() { return Error::Status(403, "object holds items hidden from you"); }

// Splits an object path; 400 when it holds no "/".
Result<std::string> parentPath(std::string_view path) {
  size_t lastSlash = path.rfind('/');
  if (lastSlash == std::string_view::npos) return Error::Status(400, "invalid object path");
  return std::string(path.substr(0, lastSlash + 1));
}

Result<IcsComponent> parseStored(std::string_view data) {
  StringSource source(data);
  return ReadCalendarText(source, 4096);
}

struct StoredObject {
  std::string path, data, etag;
};

Result<std::optional<StoredObject>> selectObject(PgPool& pool, int64_t calendarID,
                                                 std::string_view path) {
  auto lease = pool.Acquire();
  if (!lease) return lease.error();
  auto r = lease->Exec(kSelectObject, {calendarID, path});
  if (!r) return r.error();
  if (r->Rows() == 0) return std::optional<StoredObject>();
  return std::optional<StoredObject>(
      StoredObject{std::string(r->Text(0, 0)), std::string(r->Text(0, 1)),
                   std::string(r->Text(0, 2))});
}

Result<int64_t> execAffected(PgPool& pool, const char* sql, std::initializer_list<PgParam> params) {
  auto lease = pool.Acquire();
  if (!lease) return lease.error();
  auto r = lease->Exec(sql, params);
  if (!r) return r.error();
  return r->RowsAffected();
}

bool contains(const std::vector<std::string>& tags, std::string_view tag) {
  for (const std::string& t : tags) {
    if (t == tag) return true;
  }
  return false;
}

// The client's conditions judged against a known current version.
bool conditionsHold(const TagCondition& ifMatch, const TagCondition& ifNoneMatch,
                    const std::optional<StoredObject>& current) {
  if (ifMatch.present) {
    if (!current) return false;
    if (!ifMatch.any && !contains(ifMatch.strongTags, current->etag)) return false;
  }
  if (ifNoneMatch.present && current) {
    if (ifNoneMatch.any || contains(ifNoneMatch.allTags, current->etag)) return false;
  }
  return true;
}

// What a requester who is not the owner may overwrite: only a version the
// privacy filter shows them unchanged. 404 when it is hidden entirely and
// the caller asked for that answer.
Status judgeForOtherWriter(const StoredObject& current, std::string_view redactionText,
                           bool hiddenIsAbsent) {
  auto tree = parseStored(current.data);
  if (!tree) return tree.error();
  auto visible = filterForOtherReader(*tree, redactionText);
  if (!visible) return hiddenIsAbsent ? objectNotFound() : hiddenItems();
  if (!(*visible == *tree)) return hiddenItems();
  return OkStatus();
}

}  // namespace

Result<std::vector<ObjectRecord>> DBBackend::listObjects(const RequestContext& ctx,
                                                         std::string_view calendarPath) {
  std::string path(calendarPath);
  if (path.empty() || path.back() != '/') path += '/';
  auto calendarID = checkAccess(ctx, path, "read");
  if (!calendarID) return calendarID.error();

  std::vector<ObjectRecord> parsed;
  {
    auto lease = pool->Acquire();
    if (!lease) return lease.error();
    auto r = lease->Exec("SELECT path, data, etag FROM calendar_objects WHERE calendar_id = $1",
                         {*calendarID});
    if (!r) return r.error();
    parsed.reserve(static_cast<size_t>(r->Rows()));
    for (int i = 0; i < r->Rows(); ++i) {
      auto tree = parseStored(r->Text(i, 1));
      if (!tree) return tree.error();
      ObjectRecord rec;
      rec.path = r->Text(i, 0);
      rec.etag = r->Text(i, 2);
      rec.data = std::move(tree).value();
      parsed.push_back(std::move(rec));
    }
  }
  // The result set and its connection are gone before the filter's own
  // lookups take a connection.
  std::vector<ObjectRecord> out;
  out.reserve(parsed.size());
  for (ObjectRecord& rec : parsed) {
    auto visible = filterCalendar(ctx, *calendarID, std::move(rec.data));
    if (!visible) return visible.error();
    if (!*visible) continue;
    rec.data = std::move(**visible);
    out.push_back(std::move(rec));
  }
  return out;
}

Result<std::vector<ObjectRecord>> DBBackend::ListCalendarObjects(const RequestContext& ctx,
                                                                 std::string_view calendarPath,
                                                                 const DataRequest&) {
  return listObjects(ctx, calendarPath);
}

Result<std::vector<ObjectRecord>> DBBackend::QueryCalendarObjects(const RequestContext& ctx,
                                                                  std::string_view calendarPath,
                                                                  const CalendarQueryRequest&) {
  return listObjects(ctx, calendarPath);
}

Result<ObjectRecord> DBBackend::GetCalendarObject(const RequestContext& ctx, std::string_view path,
                                                  const DataRequest&) {
  auto parent = parentPath(path);
  if (!parent) return parent.error();
  auto calendarID = checkAccess(ctx, *parent, "read");
  if (!calendarID) return calendarID.error();
  auto stored = selectObject(*pool, *calendarID, path);
  if (!stored) return stored.error();
  if (!*stored) return objectNotFound();
  auto tree = parseStored((*stored)->data);
  if (!tree) return tree.error();
  auto visible = filterCalendar(ctx, *calendarID, std::move(tree).value());
  if (!visible) return visible.error();
  if (!*visible) return objectNotFound();
  ObjectRecord rec;
  rec.path = std::move((*stored)->path);
  rec.etag = std::move((*stored)->etag);
  rec.data = std::move(**visible);
  return rec;
}

Result<ObjectRecord> DBBackend::PutCalendarObject(const RequestContext& ctx, std::string_view path,
                                                  const IcsComponent& calendar,
                                                  const PutConditions& conditions) {
  auto parent = parentPath(path);
  if (!parent) return parent.error();
  auto grant = access(ctx, *parent, "write");
  if (!grant) return grant.error();
  auto text = WriteCalendarTextToString(calendar);
  if (!text) return text.error();
  std::string etag = entityTag(*text);
  const int64_t id = grant->calendarID;
  TagCondition ifMatch = parseTagCondition(conditions.ifMatch);
  TagCondition ifNoneMatch = parseTagCondition(conditions.ifNoneMatch);
  if (!ifNoneMatch.any && ifNoneMatch.allTags.empty()) ifNoneMatch.present = false;

  auto done = [&]() -> Result<ObjectRecord> {
    ObjectRecord rec;
    rec.path = path;
    rec.etag = etag;
    rec.data = calendar;
    return rec;
  };
  auto judged = [&](Result<int64_t> affected) -> Result<ObjectRecord> {
    if (!affected) return affected.error();
    if (*affected == 0) return preconditionFailed();
    return done();
  };

  if (grant->owner) {
    if (!ifMatch.present && !ifNoneMatch.present) {
      auto affected = execAffected(*pool, kUpsert, {id, path, *text, etag});
      if (!affected) return affected.error();
      return done();
    }
    if (ifNoneMatch.any) {
      // Together with If-Match no version can satisfy both.
      if (ifMatch.present) return preconditionFailed();
      return judged(execAffected(*pool, kInsertIfAbsent, {id, path, *text, etag}));
    }
    std::string exclude = PgTextArray(ifNoneMatch.allTags);
    if (!ifMatch.present) {
      return judged(execAffected(*pool, kUpsertUnlessTag, {id, path, *text, etag, exclude}));
    }
    std::string wanted = PgTextArray(ifMatch.strongTags);
    return judged(execAffected(*pool, kUpdateIfTag,
                               {id, path, *text, etag,
                                ifMatch.any ? PgParam(nullptr) : PgParam(wanted), exclude}));
  }

  // Not the owner: the version we judge is the version we replace. One more
  // look if it changed in between, then the client hears 412.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto current = selectObject(*pool, id, path);
    if (!current) return current.error();
    if (*current) {
      if (auto s = judgeForOtherWriter(**current, redactionText, false); !s) return s.error();
    }
    if (!conditionsHold(ifMatch, ifNoneMatch, *current)) return preconditionFailed();
    Result<int64_t> affected = int64_t{0};
    if (!*current) {
      affected = execAffected(*pool, kInsertIfAbsent, {id, path, *text, etag});
    } else {
      affected = execAffected(*pool, kUpdateIfTag,
                              {id, path, *text, etag, PgTextArray({(*current)->etag}), "{}"});
    }
    if (!affected) return affected.error();
    if (*affected > 0) return done();
  }
  return preconditionFailed();
}

Status DBBackend::DeleteCalendarObject(const RequestContext& ctx, std::string_view path,
                                       const PutConditions& conditions) {
  auto parent = parentPath(path);
  if (!parent) return parent.error();
  auto grant = access(ctx, *parent, "write");
  if (!grant) return grant.error();
  const int64_t id = grant->calendarID;
  TagCondition ifMatch = parseTagCondition(conditions.ifMatch);
  TagCondition ifNoneMatch = parseTagCondition(conditions.ifNoneMatch);
  if (!ifNoneMatch.any && ifNoneMatch.allTags.empty()) ifNoneMatch.present = false;

  if (grant->owner) {
    if (!ifMatch.present && !ifNoneMatch.present) {
      auto affected = execAffected(*pool, kDelete, {id, path});
      if (!affected) return affected.error();
      if (*affected == 0) return objectNotFound();
      return OkStatus();
    }
    if (!ifNoneMatch.any) {
      std::string wanted = PgTextArray(ifMatch.strongTags);
      auto affected = execAffected(
          *pool, kDeleteIfTag,
          {id, path, (!ifMatch.present || ifMatch.any) ? PgParam(nullptr) : PgParam(wanted),
           PgTextArray(ifNoneMatch.allTags)});
      if (!affected) return affected.error();
      if (*affected > 0) return OkStatus();
      if (ifMatch.present) return preconditionFailed();
    }
    // Nothing was removed: tell a missing object from a failed condition.
    auto current = selectObject(*pool, id, path);
    if (!current) return current.error();
    if (!conditionsHold(ifMatch, ifNoneMatch, *current)) return preconditionFailed();
    return objectNotFound();
  }

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto current = selectObject(*pool, id, path);
    if (!current) return current.error();
    if (!*current) return ifMatch.present ? preconditionFailed() : objectNotFound();
    if (auto s = judgeForOtherWriter(**current, redactionText, true); !s) return s;
    if (!conditionsHold(ifMatch, ifNoneMatch, *current)) return preconditionFailed();
    auto affected =
        execAffected(*pool, kDeleteIfTag, {id, path, PgTextArray({(*current)->etag}), "{}"});
    if (!affected) return affected.error();
    if (*affected > 0) return OkStatus();
  }
  return preconditionFailed();
}

}  // namespace orrery
