#include "base/utf8.h"
#include "store/db/db_backend.h"
#include "store/db/internal.h"
#include "store/db/pg/pool.h"

namespace orrery {
namespace {

constexpr const char* kPropsToKeep[] = {
    "UID",    "DTSTAMP", "DTSTART",   "DTEND",    "DURATION",         "CLASS",
    "DUE",    "COMPLETED", "STATUS", "PRIORITY", "PERCENT-COMPLETE",
};

std::string itemClass(const IcsComponent& item) {
  auto it = item.props.find("CLASS");
  if (it == item.props.end() || it->second.empty()) return "PUBLIC";
  return upperCase(it->second.front().value);
}

}  // namespace

std::string upperCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [c, len] = DecodeUtf8(text);
    if (len == 0) {
      AppendUtf8(out, 0xfffd);
      text.remove_prefix(1);
      continue;
    }
    AppendUtf8(out, UpperRune(c));
    text.remove_prefix(len);
  }
  return out;
}

std::optional<IcsComponent> filterForOtherReader(IcsComponent calendar,
                                                 std::string_view redactionText) {
  IcsComponent filtered;
  filtered.name = "VCALENDAR";
  filtered.props = std::move(calendar.props);
  for (IcsComponent& child : calendar.children) {
    if (child.name != "VEVENT" && child.name != "VTODO") {
      filtered.children.push_back(std::move(child));
      continue;
    }
    std::string cls = itemClass(child);
    if (cls == "PRIVATE") continue;
    if (cls != "CONFIDENTIAL") {
      filtered.children.push_back(std::move(child));
      continue;
    }
    IcsComponent redacted;
    redacted.name = child.name;
    for (const char* name : kPropsToKeep) {
      auto it = child.props.find(name);
      if (it != child.props.end()) redacted.props[name] = std::move(it->second);
    }
    SetTextProperty(redacted.props, "SUMMARY", redactionText);
    filtered.children.push_back(std::move(redacted));
  }
  if (filtered.children.empty()) return std::nullopt;
  return filtered;
}

namespace {

constexpr const char* kOwnerOfCalendar =
    "SELECT u.name FROM users u JOIN calendars c ON c.owner_id = u.id WHERE c.id = $1";

// The owner's name from one lookup; a missing row is a plain failure.
Result<std::string> ownerName(const PgResult& r) {
  if (r.Rows() == 0) return Error::Plain("no rows in result set");
  return std::string(r.Text(0, 0));
}

}  // namespace

Result<std::optional<IcsComponent>> DBBackend::filterCalendar(const RequestContext& ctx,
                                                              int64_t calendarID,
                                                              IcsComponent calendar) {
  auto user = getUsername(ctx);
  if (!user) return user.error();
  std::string owner;
  {
    auto lease = pool->Acquire(ctx);
    if (!lease) return lease.error();
    auto r = lease->Exec(kOwnerOfCalendar, {calendarID});
    if (!r) return r.error();
    auto name = ownerName(*r);
    if (!name) return name.error();
    owner = std::move(name).value();
  }
  if (owner == *user) return std::optional<IcsComponent>(std::move(calendar));
  return filterForOtherReader(std::move(calendar), redactionText);
}

Result<std::vector<Result<std::string>>> DBBackend::ownerLookups(const RequestContext& ctx,
                                                                 int64_t calendarID,
                                                                 size_t count) {
  std::vector<Result<std::string>> owners;
  if (count == 0) return owners;
  // One lookup serves the whole batch: owners change only at start, so
  // asking once per object would give the same answer count times over.
  auto lease = pool->Acquire(ctx);
  if (!lease) return lease.error();
  auto r = lease->Exec(kOwnerOfCalendar, {calendarID});
  if (!r) return r.error();
  owners.assign(count, ownerName(*r));
  return owners;
}

Status DBBackend::filterEach(const RequestContext& ctx,
                             const std::vector<Result<std::string>>& owners,
                             std::vector<ObjectRecord>& objects) {
  auto user = getUsername(ctx);
  if (!user) return user.error();
  std::vector<ObjectRecord> visible;
  visible.reserve(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    const Result<std::string>& owner = owners[i];
    if (!owner) return owner.error();
    if (*owner == *user) {
      visible.push_back(std::move(objects[i]));
      continue;
    }
    auto view = filterForOtherReader(std::move(objects[i].data), redactionText);
    if (!view) continue;
    objects[i].data = std::move(*view);
    visible.push_back(std::move(objects[i]));
  }
  objects = std::move(visible);
  return OkStatus();
}

}  // namespace orrery
