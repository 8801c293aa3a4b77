#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/batching.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "store/db/db_backend.h"
#include "store/db/internal.h"
#include "store/db/pg/pool.h"
#include "store/db/query.h"

namespace orrery {
namespace {

// Every write below is one statement that also logs the change, so the log
// can neither miss a write nor hold one that did not happen. The statement
// first takes the calendar's change lock in shared mode (writers do not wait
// for each other), then writes, then, only when it touched a row, draws the
// change's revision and records it for the path. A reader of the log takes
// the same lock exclusively (changes.cc), so it reads only when no write of
// the calendar is between drawing its revision and committing: a revision
// drawn early and committed late cannot slip under a token. The lock is the
// two-key advisory lock (1869771385 = "orry", calendar id). The hidden flag
// says whether the new version is hidden entirely from readers other than
// the owner; their view moves only when the path was or becomes visible to
// them.
#define ORRERY_CHANGE_LOCK \
  "WITH l AS (SELECT pg_advisory_xact_lock_shared(1869771385, $1::integer)), w AS ("
#define ORRERY_NEXT_REVISION \
  "), rev AS (SELECT nextval('calendar_change_revision') AS revision FROM w) "
#define ORRERY_LOG_STORE(hidden)                                                              \
  ORRERY_NEXT_REVISION                                                                        \
  "INSERT INTO calendar_changes (calendar_id, path, revision, shared_revision, deleted, "     \
  "hidden) SELECT $1, $2, revision, CASE WHEN " hidden "::boolean THEN NULL ELSE revision "  \
  "END, false, " hidden "::boolean FROM rev ON CONFLICT (calendar_id, path) DO UPDATE SET "  \
  "revision = EXCLUDED.revision, deleted = false, hidden = EXCLUDED.hidden, changed_at = "    \
  "now(), shared_revision = CASE WHEN EXCLUDED.hidden AND (calendar_changes.hidden OR "       \
  "calendar_changes.deleted) THEN calendar_changes.shared_revision ELSE EXCLUDED.revision END"
#define ORRERY_LOG_REMOVAL                                                                    \
  ORRERY_NEXT_REVISION                                                                        \
  "INSERT INTO calendar_changes (calendar_id, path, revision, shared_revision, deleted, "     \
  "hidden) SELECT $1, $2, revision, revision, true, false FROM rev ON CONFLICT "              \
  "(calendar_id, path) DO UPDATE SET revision = EXCLUDED.revision, deleted = true, "          \
  "changed_at = now(), shared_revision = CASE WHEN calendar_changes.hidden OR "               \
  "calendar_changes.deleted THEN calendar_changes.shared_revision ELSE EXCLUDED.revision END"

// Each store also marks the text as the current writer's and writes the
// pre-selection values, both for this version's tag. They are the last four
// parameters: the writer version, the component types, the first and the
// last instant.
#define ORRERY_INSERT_OBJECT(marks)                                                              \
  "INSERT INTO calendar_objects (calendar_id, path, data, etag, writer_version, writer_etag, "   \
  "component_types, first_instant, last_instant, instants_etag) SELECT $1::integer, $2, $3, $4, " \
  marks " FROM l ON CONFLICT (calendar_id, path) "
#define ORRERY_MARKS(v, t, f, l) \
  v "::integer, $4, " t "::text[], " f "::timestamptz, " l "::timestamptz, $4"
#define ORRERY_REPLACE_OBJECT                                                                   \
  "DO UPDATE SET data = EXCLUDED.data, etag = EXCLUDED.etag, writer_version = "                 \
  "EXCLUDED.writer_version, writer_etag = EXCLUDED.writer_etag, component_types = "             \
  "EXCLUDED.component_types, first_instant = EXCLUDED.first_instant, last_instant = "           \
  "EXCLUDED.last_instant, instants_etag = EXCLUDED.instants_etag "

constexpr const char* kUpsert = ORRERY_CHANGE_LOCK ORRERY_INSERT_OBJECT(
    ORRERY_MARKS("$6", "$7", "$8", "$9")) ORRERY_REPLACE_OBJECT "RETURNING 1" ORRERY_LOG_STORE("$5");
// The conditional forms: each is judged by the rows it affected, so the test
// and the write cannot be separated by another writer.
constexpr const char* kInsertIfAbsent = ORRERY_CHANGE_LOCK ORRERY_INSERT_OBJECT(
    ORRERY_MARKS("$6", "$7", "$8", "$9")) "DO NOTHING RETURNING 1" ORRERY_LOG_STORE("$5");
constexpr const char* kUpsertUnlessTag = ORRERY_CHANGE_LOCK ORRERY_INSERT_OBJECT(
    ORRERY_MARKS("$7", "$8", "$9", "$10")) ORRERY_REPLACE_OBJECT
    "WHERE NOT (calendar_objects.etag = ANY($5::text[])) RETURNING 1" ORRERY_LOG_STORE("$6");
// $5 NULL stands for "*": any existing version.
constexpr const char* kUpdateIfTag = ORRERY_CHANGE_LOCK
    "UPDATE calendar_objects SET data = $3, etag = $4, writer_version = $8::integer, writer_etag "
    "= $4, component_types = $9::text[], first_instant = $10::timestamptz, last_instant = "
    "$11::timestamptz, instants_etag = $4 WHERE EXISTS (SELECT 1 FROM l) AND calendar_id = $1 AND "
    "path = $2 AND ($5::text[] IS NULL OR etag = ANY($5::text[])) AND NOT (etag = "
    "ANY($6::text[])) RETURNING 1" ORRERY_LOG_STORE("$7");
constexpr const char* kDelete = ORRERY_CHANGE_LOCK
    "DELETE FROM calendar_objects WHERE EXISTS (SELECT 1 FROM l) AND calendar_id = $1 AND path = "
    "$2 RETURNING 1" ORRERY_LOG_REMOVAL;
constexpr const char* kDeleteIfTag = ORRERY_CHANGE_LOCK
    "DELETE FROM calendar_objects WHERE EXISTS (SELECT 1 FROM l) AND calendar_id = $1 AND path = "
    "$2 AND ($3::text[] IS NULL OR etag = ANY($3::text[])) AND NOT (etag = ANY($4::text[])) "
    "RETURNING 1" ORRERY_LOG_REMOVAL;
// Reads give, after the text and its tag, whether the current writer ($n,
// the last parameter) wrote this version of the text.
#define ORRERY_READ_COLUMNS(version, extra)                                                    \
  "SELECT path, data, etag, coalesce(writer_version = " version "::integer AND writer_etag = " \
  "etag, false)" extra " FROM calendar_objects "
constexpr const char* kSelectObject =
    ORRERY_READ_COLUMNS("$3", "") "WHERE calendar_id = $1 AND path = $2";
constexpr const char* kSelectCalendarObjects =
    ORRERY_READ_COLUMNS("$2", "") "WHERE calendar_id = $1";
// A query's candidates: rows whose pre-selection values are missing or
// stale, and rows whose values allow a match. Two disjoint halves, so that
// each can use its own index.
// The last column tells the half: only the second has judged the types.
constexpr const char* kSelectCandidatesOfTypes =
    ORRERY_READ_COLUMNS("$3", ", false") "WHERE calendar_id = $1 AND instants_etag IS DISTINCT "
    "FROM etag UNION ALL " ORRERY_READ_COLUMNS("$3", ", true") "WHERE calendar_id = $1 AND "
    "instants_etag = etag AND component_types @> $2::text[]";
constexpr const char* kSelectCandidatesInRange =
    ORRERY_READ_COLUMNS("$5", "") "WHERE calendar_id = $1 AND instants_etag IS DISTINCT FROM etag "
    "UNION ALL " ORRERY_READ_COLUMNS("$5", "") "WHERE calendar_id = $1 AND instants_etag = etag AND "
    "component_types @> $2::text[] AND tstzrange(first_instant, last_instant, '[]') && "
    "tstzrange($3::timestamptz, $4::timestamptz, '[]')";
// Several objects of one calendar in one statement.
constexpr const char* kSelectObjects =
    ORRERY_READ_COLUMNS("$3", "") "WHERE calendar_id = $1 AND path = ANY($2)";

Error preconditionFailed() { return Error::Status(412, "precondition failed"); }
Error objectNotFound() { return Error::Status(404, "calendar object not found"); }
Error hiddenItems() { return Error::Status(403, "object holds items hidden from you"); }

// Splits an object path; 400 when it holds no "/".
Result<std::string> parentPath(std::string_view path) {
  size_t lastSlash = path.rfind('/');
  if (lastSlash == std::string_view::npos) return Error::Status(400, "invalid object path");
  return std::string(path.substr(0, lastSlash + 1));
}

// The same for a write, which also needs a name after the "/": without one
// the object would be stored at its calendar's own path.
Result<std::string> writtenParentPath(std::string_view path) {
  if (path.empty() || path.back() == '/') return Error::Status(400, "invalid object path");
  return parentPath(path);
}

Result<IcsComponent> parseStored(std::string_view data) {
  StringSource source(data);
  return ReadCalendarText(source, 4096);
}

struct StoredObject {
  std::string path, data, etag;
  bool asWritten = false;
};

constexpr int64_t kWriter = kCalendarWriterVersion;

// A listing's rows on their way from the thread reading them to the one
// answering, a batch at a time.
struct RowFeed {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::vector<PgResult>> batches;
  bool done = false;
  std::optional<Error> failure;
  std::atomic<bool> started{false};
};

StoredRow storedRow(const PgResult& r, int row) {
  return StoredRow{r.Text(row, 0), r.Text(row, 1), r.Text(row, 2), r.Text(row, 3) == "t"};
}

// Valid UTF-8 without NUL: a text the database takes as it is.
bool plainText(std::string_view text) {
  while (!text.empty()) {
    auto [c, len] = DecodeUtf8(text);
    if (len == 0 || c == 0) return false;
    text.remove_prefix(len);
  }
  return true;
}

// The stored version at the path; an empty optional when there is none. Read
// it with ok() and value().has_value(), never with ! on both levels.
Result<std::optional<StoredObject>> selectObject(PgPool& pool, const RequestContext& ctx,
                                                 int64_t calendarID, std::string_view path) {
  auto lease = pool.Acquire(ctx);
  if (!lease) return lease.error();
  auto r = lease->Exec(kSelectObject, {calendarID, path, kWriter});
  if (!r) return r.error();
  if (r->Rows() == 0) return std::optional<StoredObject>();
  const StoredRow row = storedRow(*r, 0);
  return std::optional<StoredObject>(StoredObject{std::string(row.path), std::string(row.data),
                                                  std::string(row.etag), row.asWritten});
}

Result<int64_t> execAffected(PgPool& pool, const RequestContext& ctx, std::string_view path,
                             const char* sql, std::initializer_list<PgParam> params) {
  auto lease = pool.Acquire(ctx, PgUse::Write);
  if (!lease) return lease.error();
  auto r = lease->Exec(sql, params);
  if (!r) {
    if (lease->cancelled()) {
      LogLine("store: write of " + EscapeForLog(path) +
              " cancelled at the request deadline; whether it was stored is unknown");
    }
    return r.error();
  }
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

// How a requester who is not the owner sees a stored version. They may
// overwrite only a version they see whole.
enum class OtherView { Whole, Partial, Hidden };

Result<OtherView> viewForOtherWriter(const StoredObject& current, std::string_view redactionText) {
  auto tree = parseStored(current.data);
  if (!tree) return tree.error();
  auto visible = filterForOtherReader(*tree, redactionText);
  if (!visible) return OtherView::Hidden;
  return *visible == *tree ? OtherView::Whole : OtherView::Partial;
}

}  // namespace

std::vector<DBBackend::RowView> DBBackend::readBatch(const AccessGrant& grant,
                                                     const std::vector<StoredRow>& rows,
                                                     const std::shared_ptr<const void>& held,
                                                     const CalendarQueryRequest* query) const {
  std::vector<RowView> views(rows.size());
  ParallelChunks(executor_, rows.size(), kMinRowsPerThread, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const StoredRow& row = rows[i];
      RowView& view = views[i];
      auto visibleAsStored = [&] {
        view.kind = RowView::Kind::Visible;
        view.record.path = row.path;
        view.record.etag = row.etag;
        view.record.text = SharedText{row.data, held};
      };
      // What the writer wrote reads back and writes again to the same
      // bytes: when the owner reads it and no query is left to judge, no
      // tree is made at all.
      const bool judged = query == nullptr || (grant.owner && row.queryHolds);
      if (row.asWritten && grant.owner && judged) {
        visibleAsStored();
        continue;
      }
      auto tree = parseStored(row.data);
      if (!tree.ok()) {
        view.kind = RowView::Kind::Failed;
        view.failure = tree.error();
        continue;
      }
      const bool whole = grant.owner || seenWholeByOtherReaders(*tree);
      std::optional<IcsComponent> visible = filterCalendar(grant, std::move(tree).value());
      if (!visible.has_value()) continue;  // Hidden
      // The query judges exactly what the requester may see.
      if (!judged && !matchesFilter(query->filter, *visible)) continue;
      if (row.asWritten && whole) {
        visibleAsStored();
        continue;
      }
      view.kind = RowView::Kind::Visible;
      view.record.path = row.path;
      view.record.etag = row.etag;
      view.record.data = std::move(*visible);
    }
  });
  return views;
}

Status DBBackend::ForEachCalendarObject(const RequestContext& ctx, std::string_view calendarPath,
                                        const CalendarQueryRequest* query,
                                        const ObjectVisitor& visit) {
  auto grant = access(ctx, calendarPath, "read");
  if (!grant.ok()) return grant.error();
  if (query != nullptr) {
    if (auto collation = unsupportedCollation(query->filter)) {
      return Error::Status(403, "unsupported collation " + Quote(*collation));
    }
  }
  // The database only narrows: every row it gives is still judged exactly.
  const CandidateTest test = query != nullptr ? candidateTestOf(query->filter) : CandidateTest{};

  // One thread reads the rows as they arrive and hands them on a batch at a
  // time, while this one answers the batches before; the reader never waits
  // for the answering, so the connection goes back as soon as the last row
  // is in, however slowly the answer is taken. Only one batch of trees is
  // alive at a time.
  auto feed = std::make_shared<RowFeed>();
  auto read = [this, &ctx, &grant, &test, feed] {
    feed->started = true;
    Result<PgResult> r = Error::Plain("");
    std::vector<PgResult> batch;
    auto handOn = [&] {
      if (batch.empty()) return;
      std::lock_guard<std::mutex> lock(feed->mu);
      feed->batches.push_back(std::move(batch));
      batch.clear();
      feed->ready.notify_one();
    };
    const PgRowSink sink = [&](PgResult&& row) {
      batch.push_back(std::move(row));
      if (batch.size() == kRowsPerBatch) handOn();
    };
    {
      auto lease = pool->Acquire(ctx);
      if (!lease.ok()) {
        r = lease.error();
      } else if (test.hasRange) {
        r = lease->ExecRows(kSelectCandidatesInRange,
                            {grant->calendarID, PgTextArray(test.componentTypes),
                             candidateBound(test.start, false), candidateBound(test.end, true),
                             kWriter},
                            sink);
      } else if (test.narrows()) {
        r = lease->ExecRows(kSelectCandidatesOfTypes,
                            {grant->calendarID, PgTextArray(test.componentTypes), kWriter}, sink);
      } else {
        r = lease->ExecRows(kSelectCalendarObjects, {grant->calendarID, kWriter}, sink);
      }
    }
    handOn();
    std::lock_guard<std::mutex> lock(feed->mu);
    if (!r.ok()) feed->failure = r.error();
    feed->done = true;
    feed->ready.notify_one();
    return true;
  };
  std::optional<Offloaded<bool>> reader(std::in_place, executor_, read);
  // The next batch; empty once all are taken. A failure of the statement
  // fails the listing, even after visible rows.
  auto nextBatch = [&]() -> Result<std::vector<PgResult>> {
    std::unique_lock<std::mutex> lock(feed->mu);
    auto arrived = [&] { return !feed->batches.empty() || feed->done || feed->failure; };
    while (!arrived()) {
      // A worker normally takes the reading up at once; when all are busy,
      // this thread reads, all of it, rather than wait for one.
      constexpr auto kReaderGrace = std::chrono::milliseconds(2);
      if (!feed->started && reader && !feed->ready.wait_for(lock, kReaderGrace, arrived) &&
          !feed->started) {
        lock.unlock();
        reader->Get();
        reader.reset();
        lock.lock();
        continue;
      }
      feed->ready.wait(lock, arrived);
    }
    if (feed->failure) return *feed->failure;
    if (feed->batches.empty()) return std::vector<PgResult>{};
    std::vector<PgResult> next = std::move(feed->batches.front());
    feed->batches.pop_front();
    return next;
  };

  // Where the types alone answer the query, the database has judged every
  // row (none named) or every row of the statement's second half.
  const bool allHold = query != nullptr && test.typesDecide && !test.narrows();
  const bool secondHalfHolds = test.typesDecide && test.narrows();
  std::vector<StoredRow> batch;
  for (;;) {
    Result<std::vector<PgResult>> rows = nextBatch();
    if (!rows.ok()) return rows.error();
    if (rows->empty()) break;
    auto held = std::make_shared<const std::vector<PgResult>>(std::move(rows).value());
    batch.clear();
    for (const PgResult& one : *held) {
      StoredRow& row = batch.emplace_back(storedRow(one, 0));
      row.queryHolds = allHold || (secondHalfHolds && one.Text(0, 4) == "t");
    }
    std::vector<RowView> views = readBatch(*grant, batch, held, query);
    // A text that does not parse fails the listing, even after visible ones.
    for (const RowView& view : views) {
      if (view.kind == RowView::Kind::Failed) return *view.failure;
    }
    for (RowView& view : views) {
      if (view.kind != RowView::Kind::Visible) continue;
      if (Status st = visit(std::move(view.record)); !st.ok()) return st;
    }
  }
  return OkStatus();
}

Result<ObjectRecord> DBBackend::GetCalendarObject(const RequestContext& ctx, std::string_view path,
                                                  const DataRequest&) {
  auto parent = parentPath(path);
  if (!parent.ok()) return parent.error();
  auto grant = access(ctx, *parent, "read");
  if (!grant.ok()) return grant.error();
  auto stored = selectObject(*pool, ctx, grant->calendarID, path);
  if (!stored.ok()) return stored.error();
  if (!stored.value().has_value()) return objectNotFound();
  auto row = std::make_shared<const StoredObject>(std::move(*stored.value()));
  std::vector<RowView> views =
      readBatch(*grant, {StoredRow{row->path, row->data, row->etag, row->asWritten}}, row, nullptr);
  RowView& view = views.front();
  if (view.kind == RowView::Kind::Failed) return *view.failure;
  if (view.kind == RowView::Kind::Hidden) return objectNotFound();
  return std::move(view.record);
}

void DBBackend::getObjectsOfCalendar(const RequestContext& ctx, const std::string& parent,
                                     const std::vector<size_t>& which,
                                     const std::vector<std::string>& paths,
                                     std::vector<std::optional<Result<ObjectRecord>>>& answers) {
  auto answerAll = [&](const Error& err) {
    for (size_t i : which) answers[i] = err;
  };
  auto grant = access(ctx, parent, "read");
  if (!grant.ok()) return answerAll(grant.error());

  std::vector<std::string> wanted;
  {
    std::unordered_set<std::string_view> seen;
    for (size_t i : which) {
      if (seen.insert(paths[i]).second) wanted.push_back(paths[i]);
    }
  }
  std::shared_ptr<const PgResult> result;
  {
    auto lease = pool->Acquire(ctx);
    if (!lease.ok()) return answerAll(lease.error());
    auto r = lease->Exec(kSelectObjects, {grant->calendarID, PgTextArray(wanted), kWriter});
    if (!r.ok()) return answerAll(r.error());
    result = std::make_shared<const PgResult>(std::move(r).value());
  }
  std::vector<StoredRow> rows;
  rows.reserve(static_cast<size_t>(result->Rows()));
  for (int i = 0; i < result->Rows(); ++i) rows.push_back(storedRow(*result, i));
  std::unordered_map<std::string_view, size_t> rowOf;
  for (size_t r = 0; r < rows.size(); ++r) rowOf.emplace(rows[r].path, r);

  std::vector<std::pair<size_t, size_t>> found;  // (href index, row)
  std::vector<size_t> uses(rows.size(), 0);
  for (size_t i : which) {
    auto it = rowOf.find(paths[i]);
    if (it == rowOf.end()) {
      answers[i] = objectNotFound();
    } else {
      found.emplace_back(i, it->second);
      ++uses[it->second];
    }
  }
  if (found.empty()) return;
  std::vector<RowView> views = readBatch(*grant, rows, result, nullptr);
  for (const auto& [i, r] : found) {
    RowView& view = views[r];
    if (view.kind == RowView::Kind::Failed) {
      answers[i] = *view.failure;
    } else if (view.kind == RowView::Kind::Hidden) {
      answers[i] = objectNotFound();
    } else {
      // A repeated href gets its own copy; the last one takes the record.
      answers[i] = --uses[r] == 0 ? std::move(view.record) : view.record;
    }
  }
}

std::vector<Result<ObjectRecord>> DBBackend::GetCalendarObjects(const RequestContext& ctx,
                                                                const std::vector<std::string>& paths,
                                                                const DataRequest& request) {
  std::vector<std::optional<Result<ObjectRecord>>> answers(paths.size());
  std::vector<std::pair<std::string, std::vector<size_t>>> groups;
  std::unordered_map<std::string, size_t> groupOf;
  for (size_t i = 0; i < paths.size(); ++i) {
    // A path the database would refuse as text would fail the whole array;
    // it is asked on its own and fails alone.
    if (!plainText(paths[i])) {
      answers[i] = GetCalendarObject(ctx, paths[i], request);
      continue;
    }
    auto parent = parentPath(paths[i]);
    if (!parent) {
      answers[i] = parent.error();
      continue;
    }
    auto [it, added] = groupOf.emplace(*parent, groups.size());
    if (added) groups.emplace_back(std::move(*parent), std::vector<size_t>{});
    groups[it->second].second.push_back(i);
  }
  for (const auto& [parent, which] : groups) {
    getObjectsOfCalendar(ctx, parent, which, paths, answers);
  }
  std::vector<Result<ObjectRecord>> out;
  out.reserve(paths.size());
  for (auto& answer : answers) out.push_back(std::move(*answer));
  return out;
}

Result<ObjectRecord> DBBackend::PutCalendarObject(const RequestContext& ctx, std::string_view path,
                                                  const IcsComponent& calendar,
                                                  const PutConditions& conditions) {
  auto parent = writtenParentPath(path);
  if (!parent) return parent.error();
  auto grant = access(ctx, *parent, "write");
  if (!grant) return grant.error();
  auto text = WriteCalendarTextToString(calendar);
  // What the writer refuses here is what the client sent, not a server fault.
  if (!text) return Error::Status(400, text.error().Message());
  auto newTag = newEntityTag();
  if (!newTag) return newTag.error();
  const std::string& etag = *newTag;
  const int64_t id = grant->calendarID;
  const char* hidden = hiddenFromOtherReaders(calendar) ? "true" : "false";
  TagCondition ifMatch = parseTagCondition(conditions.ifMatch);
  TagCondition ifNoneMatch = parseTagCondition(conditions.ifNoneMatch);
  if (!ifNoneMatch.any && ifNoneMatch.allTags.empty()) ifNoneMatch.present = false;

  const PreselectionText pre = preselectionText(calendar);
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
      auto affected = execAffected(*pool, ctx, path, kUpsert,
                                   {id, path, *text, etag, hidden, kWriter, pre.types, pre.first,
                                    pre.last});
      if (!affected) return affected.error();
      return done();
    }
    if (ifNoneMatch.any) {
      // Together with If-Match no version can satisfy both.
      if (ifMatch.present) return preconditionFailed();
      return judged(
          execAffected(*pool, ctx, path, kInsertIfAbsent,
                       {id, path, *text, etag, hidden, kWriter, pre.types, pre.first, pre.last}));
    }
    std::string exclude = PgTextArray(ifNoneMatch.allTags);
    if (!ifMatch.present) {
      return judged(execAffected(*pool, ctx, path, kUpsertUnlessTag,
                                 {id, path, *text, etag, exclude, hidden, kWriter, pre.types,
                                  pre.first, pre.last}));
    }
    std::string wanted = PgTextArray(ifMatch.strongTags);
    return judged(execAffected(*pool, ctx, path, kUpdateIfTag,
                               {id, path, *text, etag,
                                ifMatch.any ? PgParam(nullptr) : PgParam(wanted), exclude,
                                hidden, kWriter, pre.types, pre.first, pre.last}));
  }

  // Not the owner: the version we judge is the version we replace. One more
  // look if it changed in between, then the client hears 412.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto selected = selectObject(*pool, ctx, id, path);
    if (!selected.ok()) return selected.error();
    const std::optional<StoredObject>& current = selected.value();
    if (current.has_value()) {
      auto view = viewForOtherWriter(*current, redactionText);
      if (!view) return view.error();
      // A version hidden whole meets conditions as a missing one would, so
      // that they cannot probe for it; what would then create it must still
      // not replace the owner's data.
      if (*view == OtherView::Hidden && !conditionsHold(ifMatch, ifNoneMatch, std::nullopt)) {
        return preconditionFailed();
      }
      if (*view != OtherView::Whole) return hiddenItems();
    }
    if (!conditionsHold(ifMatch, ifNoneMatch, current)) return preconditionFailed();
    Result<int64_t> affected = int64_t{0};
    if (!current.has_value()) {
      affected = execAffected(*pool, ctx, path, kInsertIfAbsent,
                              {id, path, *text, etag, hidden, kWriter, pre.types, pre.first,
                               pre.last});
    } else {
      affected = execAffected(*pool, ctx, path, kUpdateIfTag,
                              {id, path, *text, etag, PgTextArray({current->etag}), "{}", hidden,
                               kWriter, pre.types, pre.first, pre.last});
    }
    if (!affected) return affected.error();
    if (*affected > 0) return done();
  }
  return preconditionFailed();
}

Status DBBackend::DeleteCalendarObject(const RequestContext& ctx, std::string_view path,
                                       const PutConditions& conditions) {
  Status st = deleteObject(ctx, path, conditions);
  // Removal records are what the log accumulates; trimming them now and then
  // keeps it bounded without a task of its own. The delete has succeeded
  // whatever the trimming meets.
  constexpr uint64_t kDeletesPerCompaction = 1024;
  if (st && ++deletes_ % kDeletesPerCompaction == 0) {
    (void)compactChanges(ctx, kKeptRemovals, kKeptRemovalDays);
  }
  return st;
}

Status DBBackend::deleteObject(const RequestContext& ctx, std::string_view path,
                               const PutConditions& conditions) {
  auto parent = writtenParentPath(path);
  if (!parent) return parent.error();
  auto grant = access(ctx, *parent, "write");
  if (!grant) return grant.error();
  const int64_t id = grant->calendarID;
  TagCondition ifMatch = parseTagCondition(conditions.ifMatch);
  TagCondition ifNoneMatch = parseTagCondition(conditions.ifNoneMatch);
  if (!ifNoneMatch.any && ifNoneMatch.allTags.empty()) ifNoneMatch.present = false;

  if (grant->owner) {
    if (!ifMatch.present && !ifNoneMatch.present) {
      auto affected = execAffected(*pool, ctx, path, kDelete, {id, path});
      if (!affected) return affected.error();
      if (*affected == 0) return objectNotFound();
      return OkStatus();
    }
    if (!ifNoneMatch.any) {
      std::string wanted = PgTextArray(ifMatch.strongTags);
      auto affected = execAffected(
          *pool, ctx, path, kDeleteIfTag,
          {id, path, (!ifMatch.present || ifMatch.any) ? PgParam(nullptr) : PgParam(wanted),
           PgTextArray(ifNoneMatch.allTags)});
      if (!affected) return affected.error();
      if (*affected > 0) return OkStatus();
      if (ifMatch.present) return preconditionFailed();
    }
    // Nothing was removed: tell a missing object from a failed condition.
    auto selected = selectObject(*pool, ctx, id, path);
    if (!selected.ok()) return selected.error();
    if (!conditionsHold(ifMatch, ifNoneMatch, selected.value())) return preconditionFailed();
    return objectNotFound();
  }

  // A version hidden whole from the requester answers as a missing one.
  auto missing = [&] { return ifMatch.present ? preconditionFailed() : objectNotFound(); };
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto selected = selectObject(*pool, ctx, id, path);
    if (!selected.ok()) return selected.error();
    const std::optional<StoredObject>& current = selected.value();
    if (!current.has_value()) return missing();
    auto view = viewForOtherWriter(*current, redactionText);
    if (!view) return view.error();
    if (*view == OtherView::Hidden) return missing();
    if (*view == OtherView::Partial) return hiddenItems();
    if (!conditionsHold(ifMatch, ifNoneMatch, current)) return preconditionFailed();
    auto affected =
        execAffected(*pool, ctx, path, kDeleteIfTag, {id, path, PgTextArray({current->etag}), "{}"});
    if (!affected) return affected.error();
    if (*affected > 0) return OkStatus();
  }
  return preconditionFailed();
}

}  // namespace orrery
