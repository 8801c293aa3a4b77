#include <locale.h>
#include <wctype.h>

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

locale_t utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

std::string itemClass(const IcsComponent& item) {
  auto it = item.props.find("CLASS");
  if (it == item.props.end() || it->second.empty()) return "PUBLIC";
  return upperCase(it->second.front().value);
}

}  // namespace

std::string upperCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t locale = utf8Locale();
  while (!text.empty()) {
    auto [c, len] = DecodeUtf8(text);
    if (len == 0) {
      AppendUtf8(out, 0xfffd);
      text.remove_prefix(1);
      continue;
    }
    char32_t upper = c;
    if (c < 0x80) {
      if (c >= 'a' && c <= 'z') upper = c - 'a' + 'A';
    } else if (locale != static_cast<locale_t>(0)) {
      upper = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
    }
    AppendUtf8(out, upper);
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

Result<std::optional<IcsComponent>> DBBackend::filterCalendar(const RequestContext& ctx,
                                                              int64_t calendarID,
                                                              IcsComponent calendar) {
  auto user = getUsername(ctx);
  if (!user) return user.error();
  std::string owner;
  {
    auto lease = pool->Acquire();
    if (!lease) return lease.error();
    auto r = lease->Exec(
        "SELECT u.name FROM users u JOIN calendars c ON c.owner_id = u.id WHERE c.id = $1",
        {calendarID});
    if (!r) return r.error();
    if (r->Rows() == 0) return Error::Plain("no rows in result set");
    owner = r->Text(0, 0);
  }
  if (owner == *user) return std::optional<IcsComponent>(std::move(calendar));
  return filterForOtherReader(std::move(calendar), redactionText);
}

}  // namespace orrery
