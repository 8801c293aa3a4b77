/*
 * Decides what a reader other than the calendar's owner gets of a parsed object. The filter
 * rebuilds the tree item by item according to CLASS, while two predicates foretell its outcome
 * without building anything: stores log one as the hidden flag, and reads use the other to hand on
 * stored text. All three must change together, or the change log and the reads will disagree with
 * the filter.
 */
#include "base/utf8.h"
#include "store/db/db_backend.h"
#include "store/db/internal.h"
#include "store/db/pg/pool.h"

namespace orrery {
namespace {

// An allow-list: a property not named here, such as LOCATION, is dropped from a confidential item,
// so adding a name reveals it to other readers.
constexpr const char* kPropsToKeep[] = {
    "UID",    "DTSTAMP", "DTSTART",   "DTEND",    "DURATION",         "CLASS",
    "DUE",    "COMPLETED", "STATUS", "PRIORITY", "PERCENT-COMPLETE",
};

std::string itemClass(const IcsComponent& item) {
  auto it = item.props.find("CLASS");
  // A missing CLASS counts as PUBLIC; otherwise the first value decides, whatever its case.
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
      // An undecodable byte becomes U+FFFD and is skipped alone, so the loop still advances.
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
    // Starting from an empty component also leaves out nested ones, such as alarms.
    IcsComponent redacted;
    redacted.name = child.name;
    for (const char* name : kPropsToKeep) {
      auto it = child.props.find(name);
      if (it != child.props.end()) redacted.props[name] = std::move(it->second);
    }
    SetTextProperty(redacted.props, "SUMMARY", redactionText);
    filtered.children.push_back(std::move(redacted));
  }
  // One PRIVATE event alone gives nullopt; with a VTIMEZONE beside it, the calendar remains,
  // holding just the VTIMEZONE.
  if (filtered.children.empty()) return std::nullopt;
  return filtered;
}

bool hiddenFromOtherReaders(const IcsComponent& calendar) {
  for (const IcsComponent& child : calendar.children) {
    if (child.name != "VEVENT" && child.name != "VTODO") return false;
    if (itemClass(child) != "PRIVATE") return false;
  }
  // Reached without children too, matching the filter's nullopt for an empty calendar.
  return true;
}

bool seenWholeByOtherReaders(const IcsComponent& calendar) {
  for (const IcsComponent& child : calendar.children) {
    if (child.name != "VEVENT" && child.name != "VTODO") continue;
    const std::string cls = itemClass(child);
    if (cls == "PRIVATE" || cls == "CONFIDENTIAL") return false;
  }
  // The filter names its result VCALENDAR and drops an empty one, so neither case would come
  // through unchanged.
  return calendar.name == "VCALENDAR" && !calendar.children.empty();
}

std::optional<IcsComponent> DBBackend::filterCalendar(const AccessGrant& grant,
                                                      IcsComponent calendar) const {
  if (grant.owner) return calendar;
  return filterForOtherReader(std::move(calendar), redactionText);
}

}  // namespace orrery
