/*
 * Answers the three REPORT kinds: calendar-query, calendar-multiget and sync-collection.
 * ServeReport checks the media type, parses the body and dispatches on the root element; each
 * server then reads the requested properties through readReportBody and feeds records, in answer
 * order, to an ObjectResponses that writes into a MultistatusWriter. The order at the end is
 * fixed: first the ObjectResponses is finished so that pending batches are written, then the
 * writer closes the document. Malformed input is mostly refused with 400, while broken filter
 * rules and unreadable calendar-data are plain failures answered with 500. The parsed tree must
 * outlive the whole answer, since filters and calendar-data are held as pointers into it.
 */
#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/batching.h"
#include "base/parallel.h"
#include "base/quote.h"
#include "dav/handlers.h"
#include "dav/media_type.h"
#include "dav/multistatus.h"
#include "dav/properties.h"
#include "dav/xml.h"
#include "ics/ics.h"

namespace orrery {
namespace {

Error badRequest(std::string message) { return Error::Status(400, std::move(message)); }

// Eight date digits, T, six time digits, Z; every field in range.
std::optional<UtcTime> parseUtcDateTime(std::string_view s) {
  const std::optional<DateTimeFields> f = ReadDateTimeFields(s);
  // A bare date, a time without Z and a leap second such as 235960Z are all turned away.
  if (!f || f->isDate || !f->utc || f->second > 59) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{f->year}, month{static_cast<unsigned>(f->month)},
                           day{static_cast<unsigned>(f->day)}};
  return sys_days{ymd} + hours{f->hour} + minutes{f->minute} + seconds{f->second};
}

// A start or end attribute: absent is no bound; present must be UTC
// date-time text.
Status readTimeAttr(const XmlElement& el, std::string_view name, std::optional<UtcTime>& out) {
  auto value = el.Attr(name);
  if (!value) return OkStatus();
  // An empty result after this assignment can only mean unparsable text, because an absent
  // attribute has already returned.
  out = parseUtcDateTime(*value);
  if (!out) {
    return badRequest("caldav: invalid " + std::string(name) + " date-time " + Quote(*value) +
                      " in " + el.local + ": want UTC form YYYYMMDDTHHMMSSZ");
  }
  return OkStatus();
}

// A child known by local name must be in the CalDAV namespace.
Status knownChild(const XmlElement& el) { return CheckNamespace(el, kCalDavNs); }

// A known child read with read() and appended to out.
template <class T, class Reader>
Status appendChild(const XmlElement& el, Reader read, std::vector<T>& out) {
  if (Status st = knownChild(el); !st) return st;
  auto item = read(el);
  if (!item) return item.error();
  out.push_back(std::move(*item));
  return OkStatus();
}

// A missing negate-condition means no negation. The comparison is exact, so "YES" is refused like
// any other unknown value.
Result<TextCondition> readTextMatch(const XmlElement& el) {
  TextCondition cond;
  cond.text = el.text;
  cond.collation = el.Attr("collation").value_or("");
  if (auto negate = el.Attr("negate-condition")) {
    if (*negate == "yes") {
      cond.negate = true;
    } else if (*negate != "no") {
      return badRequest("caldav: invalid negate-condition value: " + Quote(*negate));
    }
  }
  return cond;
}

Status readTimeRange(const XmlElement& el, std::optional<UtcTime>& start,
                     std::optional<UtcTime>& end, bool& seen) {
  if (Status st = knownChild(el); !st) return st;
  // The flag is needed because a time-range with neither attribute leaves start and end empty,
  // just as if none had been read. Later time-ranges have only their namespace checked; unlike a
  // later text-match, their content is not looked at.
  if (seen) return OkStatus();
  seen = true;
  if (Status st = readTimeAttr(el, "start", start); !st) return st;
  return readTimeAttr(el, "end", end);
}

// Only the first text-match counts; later ones are still checked.
Status readFirstTextMatch(const XmlElement& el, std::optional<TextCondition>& out) {
  if (Status st = knownChild(el); !st) return st;
  auto cond = readTextMatch(el);
  if (!cond) return cond.error();
  if (!out) out = std::move(*cond);
  return OkStatus();
}

// Records is-not-defined even beside a text-match. That conflict is left to checkCompFilterRules,
// which runs once the whole filter has been read.
Result<ParameterFilter> readParamFilter(const XmlElement& el) {
  ParameterFilter f;
  f.name = el.Attr("name").value_or("");
  for (const XmlElement& c : el.children) {
    if (c.local == "is-not-defined") {
      f.isNotDefined = true;
    } else if (c.local == "text-match") {
      if (Status st = readFirstTextMatch(c, f.textMatch); !st) return st.error();
    }
  }
  return f;
}

Result<PropertyFilter> readPropFilter(const XmlElement& el) {
  PropertyFilter f;
  f.name = el.Attr("name").value_or("");
  bool timeSeen = false;
  for (const XmlElement& c : el.children) {
    if (c.local == "is-not-defined") {
      f.isNotDefined = true;
    } else if (c.local == "time-range") {
      if (Status st = readTimeRange(c, f.start, f.end, timeSeen); !st) return st.error();
    } else if (c.local == "text-match") {
      if (Status st = readFirstTextMatch(c, f.textMatch); !st) return st.error();
    } else if (c.local == "param-filter") {
      if (Status st = appendChild(c, readParamFilter, f.params); !st) return st.error();
    }
  }
  return f;
}

// Calls itself through appendChild for nested comp-filters, so the result mirrors the nesting of
// the body. The first fault at any depth ends the reading, and unknown children are skipped.
Result<ComponentFilter> readCompFilter(const XmlElement& el) {
  ComponentFilter f;
  f.name = el.Attr("name").value_or("");
  bool timeSeen = false;
  for (const XmlElement& c : el.children) {
    if (c.local == "is-not-defined") {
      f.isNotDefined = true;
    } else if (c.local == "time-range") {
      if (Status st = readTimeRange(c, f.start, f.end, timeSeen); !st) return st.error();
    } else if (c.local == "prop-filter") {
      if (Status st = appendChild(c, readPropFilter, f.props); !st) return st.error();
    } else if (c.local == "comp-filter") {
      if (Status st = appendChild(c, readCompFilter, f.comps); !st) return st.error();
    }
  }
  return f;
}

bool hasChild(const XmlElement& el, std::string_view local) { return el.Child(local) != nullptr; }

// The filter rules, checked after the whole body was read, depth first. A
// broken rule is a plain failure (500), not a refusal.
Status checkCompFilterRules(const XmlElement& el) {
  if (hasChild(el, "is-not-defined") &&
      (hasChild(el, "time-range") || hasChild(el, "prop-filter") || hasChild(el, "comp-filter"))) {
    return Error::Plain(
        "caldav: failed to parse comp-filter: if is-not-defined is provided, time-range, "
        "prop-filter, or comp-filter can't be provided");
  }
  for (const XmlElement& prop : el.children) {
    if (prop.local != "prop-filter") continue;
    if (hasChild(prop, "is-not-defined") &&
        (hasChild(prop, "text-match") || hasChild(prop, "time-range") ||
         hasChild(prop, "param-filter"))) {
      return Error::Plain(
          "caldav: failed to parse prop-filter: if is-not-defined is provided, text-match, "
          "time-range, or param-filter can't be provided");
    }
    for (const XmlElement& param : prop.children) {
      if (param.local != "param-filter") continue;
      if (hasChild(param, "is-not-defined") && hasChild(param, "text-match")) {
        return Error::Plain(
            "caldav: failed to parse param-filter: if is-not-defined is provided, text-match "
            "can't be provided");
      }
    }
  }
  // Nested comp-filters come after this level's prop-filters, so when several rules are broken the
  // outermost one is reported.
  for (const XmlElement& comp : el.children) {
    if (comp.local != "comp-filter") continue;
    if (Status st = checkCompFilterRules(comp); !st) return st;
  }
  return OkStatus();
}

// The path of a URI reference (absolute URL or path), percent-decoded. The
// host of an absolute URL is not looked at.
Result<std::string> hrefPath(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return badRequest("caldav: invalid href " + Quote(text) + ": " + std::string(why));
  };
  // Runs over the whole text before anything is cut off, so a control character in the query or
  // fragment is refused as well.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return refuse("invalid control character in URL");
  }
  std::string_view rest = text;
  // Neither fragment nor query belongs to the path: "/cal/a.ics?x#y" is reduced to "/cal/a.ics".
  if (auto end = rest.find('#'); end != std::string_view::npos) rest = rest.substr(0, end);
  if (auto end = rest.find('?'); end != std::string_view::npos) rest = rest.substr(0, end);

  // A scheme is letters, digits, "+", "-", "." up to a colon, led by a letter.
  size_t colon = rest.find(':');
  bool hasScheme = false;
  if (colon == 0) return refuse("missing protocol scheme");
  if (colon != std::string_view::npos) {
    hasScheme = true;
    for (size_t i = 0; i < colon; ++i) {
      const char c = rest[i];
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!(letter || (i > 0 && other))) {
        hasScheme = false;
        break;
      }
    }
    // A colon is allowed only after a slash. "/cal/a:b.ics" passes, its slash at 0 coming before
    // the colon at 6; "1a:b" has no slash, find gives npos, which is greater than 2, and it is
    // refused.
    if (!hasScheme && rest.find('/') > colon) {
      return refuse("first path segment in URL cannot contain colon");
    }
  }
  if (hasScheme) {
    rest = rest.substr(colon + 1);
    // An opaque URI ("mailto:...") has no path.
    if (rest.empty() || rest.front() != '/') rest = {};
  }
  if (rest.substr(0, 2) == "//") {
    const size_t slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Decoding comes last so that an escaped "%3F" or "%23" stays part of the path instead of being
  // taken for the start of a query or fragment.
  auto decoded = PercentDecode(rest);
  if (!decoded) return refuse("invalid URL escape");
  return *decoded;
}

// The parts of a REPORT body that both reports share.
struct ReportBody {
  PropRequest props;
  const XmlElement* calendarData = nullptr;  // first CalDAV calendar-data in DAV: prop
  bool hasProp = false;
};

// Applies the same precedence as a PROPFIND body, propname before allprop before prop, but skips
// children outside the DAV: namespace instead of refusing them. calendarData points into root, so
// root must outlive the result.
ReportBody readReportBody(const XmlElement& root) {
  ReportBody body;
  bool propName = false, allProp = false;
  for (const XmlElement& c : root.children) {
    if (c.ns != kDavNs) continue;
    if (c.local == "propname") {
      propName = true;
    } else if (c.local == "allprop") {
      allProp = true;
    } else if (c.local == "prop") {
      body.hasProp = true;
      AddRequestedNames(body.props, c);
      if (body.calendarData == nullptr) {
        for (const XmlElement& p : c.children) {
          if (p.Is(kCalDavNs, "calendar-data")) {
            body.calendarData = &p;
            break;
          }
        }
      }
    }
  }
  if (propName) {
    body.props.kind = PropRequest::Kind::PropName;
  } else if (allProp) {
    body.props.kind = PropRequest::Kind::AllProp;
  } else if (body.hasProp) {
    body.props.kind = PropRequest::Kind::Prop;
  }
  // Only the names are dropped here. hasProp and calendarData stay as found, and
  // multigetDataRequest goes by them whichever form won.
  if (body.props.kind != PropRequest::Kind::Prop) body.props.names.clear();
  return body;
}

// calendar-data is read only after the body, and a fault in it is a plain
// failure (500) rather than a refusal.
Error asPlain(const Error& err) {
  const StatusError* se = err.AsStatus();
  return Error::Plain(se ? se->inner : err.Message());
}

// Checks the namespace of prop and comp children at every depth. Only comp is descended into.
Status checkCompReadable(const XmlElement& comp) {
  for (const XmlElement& c : comp.children) {
    if (c.local != "prop" && c.local != "comp") continue;
    if (Status st = CheckNamespace(c, kCalDavNs); !st) return asPlain(st.error());
    if (c.local == "comp") {
      if (Status st = checkCompReadable(c); !st) return st;
    }
  }
  return OkStatus();
}

Status checkCalendarDataReadable(const XmlElement& calendarData) {
  for (const XmlElement& c : calendarData.children) {
    if (c.local != "comp" && c.local != "expand") continue;
    if (Status st = CheckNamespace(c, kCalDavNs); !st) return asPlain(st.error());
    if (c.local == "comp") {
      if (Status st = checkCompReadable(c); !st) return st;
      continue;
    }
    // The two times are parsed for their errors alone and then discarded.
    std::optional<UtcTime> start, end;
    if (Status st = readTimeAttr(c, "start", start); !st) return asPlain(st.error());
    if (Status st = readTimeAttr(c, "end", end); !st) return asPlain(st.error());
  }
  return OkStatus();
}

// Turns a comp element into a data request, one nested request for each comp child. The first loop
// only notes which children exist, so a conflict such as allprop beside prop is found in either
// order and before any nested comp is read.
Result<DataRequest> readCompRequest(const XmlElement& comp) {
  DataRequest req;
  req.name = comp.Attr("name").value_or("");
  bool hasProp = false, hasComp = false;
  for (const XmlElement& c : comp.children) {
    if (c.local == "allprop") req.allProps = true;
    if (c.local == "allcomp") req.allComps = true;
    if (c.local == "prop") hasProp = true;
    if (c.local == "comp") hasComp = true;
  }
  if (req.allProps && hasProp) {
    return badRequest("caldav: only one of allprop or prop can be specified in calendar-data");
  }
  if (req.allComps && hasComp) {
    return badRequest("caldav: only one of allcomp or comp can be specified in calendar-data");
  }
  for (const XmlElement& c : comp.children) {
    if (c.local == "prop") {
      req.props.push_back(c.Attr("name").value_or(""));
    } else if (c.local == "comp") {
      auto nested = readCompRequest(c);
      if (!nested) return nested.error();
      req.comps.push_back(std::move(*nested));
    }
  }
  return req;
}

// Decides how much of each object a multiget fetches. Without a prop element the default request
// is used; with one that names no calendar-data, or a calendar-data without comp, everything is
// asked for. Otherwise the first comp decides, after the whole calendar-data has been checked.
Result<DataRequest> multigetDataRequest(const ReportBody& body) {
  DataRequest all;
  all.allProps = true;
  all.allComps = true;
  if (!body.hasProp) return DataRequest{};
  if (body.calendarData == nullptr) return all;
  if (Status st = checkCalendarDataReadable(*body.calendarData); !st) return st.error();
  const XmlElement* comp = body.calendarData->Child("comp");
  if (comp == nullptr) return all;
  return readCompRequest(*comp);
}

// The error response of a multiget href that could not be answered.
DavResponse errorResponse(std::string href, const Error& err) {
  DavResponse response;
  response.href = std::move(href);
  response.description = err.Message();
  response.hasDescription = true;
  // An error that carries no status is answered as 500 for this href alone; the other hrefs are
  // unaffected.
  const StatusError* se = err.FindStatus();
  response.status = se ? se->code : 500;
  return response;
}

Status serveQuery(CalendarStore& store, const ServerRequest& req, const XmlElement& root,
                  HttpResponse& res, WorkerPool* executor) {
  const ReportBody body = readReportBody(root);
  CalendarQueryRequest query;
  const XmlElement* compFilter = nullptr;
  // Only the first filter and the first comp-filter inside it are used. If there is none, the
  // query goes to the store with its filter as default-constructed.
  for (const XmlElement& c : root.children) {
    if (c.local != "filter") continue;
    if (Status st = knownChild(c); !st) return st;
    for (const XmlElement& f : c.children) {
      if (f.local != "comp-filter") continue;
      if (Status st = knownChild(f); !st) return st;
      compFilter = &f;
      break;
    }
    break;
  }
  if (compFilter != nullptr) {
    auto filter = readCompFilter(*compFilter);
    if (!filter) return filter.error();
    query.filter = std::move(*filter);
    // Runs after readCompFilter, so a filter with both an invalid value and a broken rule is
    // answered with the 400 of the value, not the 500 of the rule.
    if (Status st = checkCompFilterRules(*compFilter); !st) return st;
  }

  MultistatusWriter out(req.ctx.stream);
  // Declared after out because it keeps a reference to it and so must be destroyed first.
  ObjectResponses answer(store, req.ctx, body.props, out, executor);
  // A failure of the store outranks one in answering, as when the whole
  // listing came first; so the listing runs to its end unless nobody waits
  // for the answer any more.
  Status listed = store.ForEachCalendarObject(req.ctx, req.path, &query, [&](ObjectRecord&& object) {
    answer.Add(std::move(object));
    return out.Gone() ? Status(AnswerAbandoned()) : OkStatus();
  });
  if (!listed) return listed;
  if (Status st = answer.Finish(); !st) return st;
  return out.Finish(res);
}

// Answers the named hrefs in document order, repeats included. Fetches are planned over
// consecutive ranges of paths, up to kFetchesInFlight at a time, and consumed oldest first, which
// is what keeps the order.
Status serveMultiget(CalendarStore& store, const ServerRequest& req, const XmlElement& root,
                     HttpResponse& res, WorkerPool* executor) {
  const ReportBody body = readReportBody(root);
  std::vector<std::string> paths;
  for (const XmlElement& c : root.children) {
    if (!c.Is(kDavNs, "href")) continue;
    auto path = hrefPath(c.text);
    // One unreadable href refuses the whole request, and this happens before anything is fetched.
    if (!path) return path.error();
    paths.push_back(std::move(*path));
  }
  auto dataReq = multigetDataRequest(body);
  if (!dataReq) return dataReq.error();

  MultistatusWriter out(req.ctx.stream);
  ObjectResponses answer(store, req.ctx, body.props, out, executor);
  // Each distinct href is fetched once and its answer written once; where
  // it is named again the written answer goes out again. An answer is kept
  // only up to the href's last mention, and only while the kept ones stay
  // small; past that a repeat is fetched anew.
  std::unordered_map<std::string_view, size_t> lastMention;
  // Later positions overwrite earlier ones, so for a, b, a the map ends as a at 2 and b at 1. The
  // keys are views into paths, which must not change from here on.
  for (size_t i = 0; i < paths.size(); ++i) lastMention[paths[i]] = i;
  std::unordered_map<std::string_view, ObjectResponses::Handle> kept;
  auto keepWithinBudget = [&] {
    size_t total = 0;
    for (auto it = kept.begin(); it != kept.end();) {
      // The total is not lowered when an entry is dropped, so from the first entry that exceeds
      // the budget all the rest go too. With a budget of 100 and sizes 60, 50 and 10 the totals
      // are 60, 110 and 120, and only the first stays. Answers not yet written count as 0.
      total += ObjectResponses::WrittenSize(it->second);
      it = total > kRepeatKeepBytes ? kept.erase(it) : std::next(it);
    }
  };

  // Fetches run ahead of the answering, several at once, each of up to
  // kHrefsPerFetch distinct hrefs that no earlier fetch covers. An href an
  // earlier fetch covers is answered from its kept response; should the
  // budget have dropped that, it is fetched again with the hrefs missing at
  // that point.
  using Objects = std::vector<Result<ObjectRecord>>;
  struct Fetch {
    // The half-open range of positions in paths that this fetch answers. It can be longer than the
    // list of hrefs fetched, because repeats and hrefs covered elsewhere lie inside it.
    size_t begin = 0, end = 0;
    std::unordered_map<std::string_view, size_t> index;
    std::optional<Offloaded<Objects>> objects;
  };
  std::deque<Fetch> ahead;
  auto fetchAsync = [&](std::vector<std::string> fetch) {
    // The list is moved into the task because the task may still be running after planNext has
    // returned. The store, request and data request are captured by reference and must outlive it.
    return Offloaded<Objects>(executor, [&store, &req, &dataReq, fetch = std::move(fetch)] {
      return store.GetCalendarObjects(req.ctx, fetch, *dataReq);
    });
  };
  size_t planned = 0;
  auto planNext = [&] {
    Fetch f;
    f.begin = planned;
    std::vector<std::string> fetch;
    auto coveredAhead = [&](std::string_view p) {
      for (const Fetch& a : ahead) {
        if (a.index.contains(p)) return true;
      }
      return false;
    };
    size_t end = planned;
    for (; end < paths.size(); ++end) {
      const std::string_view p = paths[end];
      if (kept.contains(p) || f.index.contains(p) || coveredAhead(p)) continue;
      // Tested only for an href that needs a slot, so covered ones never end the range. With a
      // limit of 2 and paths a, a, b, c the first fetch takes positions 0 to 2 and asks for a and
      // b; the next begins at 3 with c.
      if (fetch.size() == kHrefsPerFetch) break;
      f.index.emplace(p, fetch.size());
      fetch.push_back(paths[end]);
    }
    // The fetch list may be empty here, when everything left is covered elsewhere. The range is
    // queued all the same, since its positions still need answers.
    f.end = planned = end;
    f.objects.emplace(fetchAsync(std::move(fetch)));
    ahead.push_back(std::move(f));
  };

  while ((planned < paths.size() || !ahead.empty()) && !answer.Failed()) {
    while (planned < paths.size() && ahead.size() < kFetchesInFlight) planNext();
    Fetch current = std::move(ahead.front());
    ahead.pop_front();
    // Waits for the oldest fetch. Its results are matched to hrefs by position, so the store has
    // to return one result per href in the order asked.
    Objects objects = current.objects->Get();
    std::vector<std::string> missing;
    for (size_t i = current.begin; i < current.end; ++i) {
      const std::string_view p = paths[i];
      if (kept.contains(p) || current.index.contains(p)) continue;
      // Positions go on behind the results already there: with three fetched objects the first
      // missing href gets 3 and the second 4, matching the order in which they are appended below.
      current.index.emplace(p, objects.size() + missing.size());
      missing.push_back(paths[i]);
    }
    if (!missing.empty()) {
      for (auto& o : store.GetCalendarObjects(req.ctx, missing, *dataReq)) objects.push_back(std::move(o));
    }
    for (size_t i = current.begin; i < current.end && !answer.Failed(); ++i) {
      const std::string_view p = paths[i];
      if (auto it = kept.find(p); it != kept.end()) {
        answer.AddAgain(it->second);
        // This was the last mention, so the map lets go of the answer now instead of waiting for
        // the budget to drop it.
        if (lastMention[p] == i) kept.erase(it);
        continue;
      }
      // Each entry is consumed at most once. Its object is moved out here, and a later mention in
      // this range finds the kept answer above and never reads the emptied entry.
      Result<ObjectRecord>& object = objects[current.index.at(p)];
      ObjectResponses::Handle handle = object ? answer.Add(std::move(object).value())
                                              : answer.AddReady(errorResponse(paths[i], object.error()));
      if (lastMention[p] > i) kept.emplace(p, std::move(handle));
    }
    // Trimming has to wait until the range is answered. The search for missing hrefs counted on
    // what was kept then; dropping an entry in between would leave a repeat with neither a kept
    // answer nor an index entry.
    keepWithinBudget();
  }
  ahead.clear();  // fetches still running for a client that left
  if (Status st = answer.Finish(); !st) return st;
  return out.Finish(res);
}

// A precondition failure answered with its DAV: error element.
void preconditionAnswer(HttpResponse& res, int code, std::string_view condition) {
  res.set(http::field::content_type, kMultistatusContentType);
  res.result(static_cast<http::status>(code));
  res.body() = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<error xmlns=\"DAV:\"><" +
               std::string(condition) + "/></error>";
}

// XML white space around an element's text, as pretty-printed bodies have.
std::string_view trimXmlSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

struct SyncBody {
  std::string token;  // empty: initial sync
  size_t limit = 0;   // 0: none
};

// Children outside the DAV: namespace are ignored, and a missing sync-token leaves the token
// empty, which asks for an initial sync. If an element is repeated, the last valid value stands.
Result<SyncBody> readSyncBody(const XmlElement& root) {
  SyncBody body;
  for (const XmlElement& c : root.children) {
    if (c.ns != kDavNs) continue;
    if (c.local == "sync-token") {
      body.token = trimXmlSpace(c.text);
    } else if (c.local == "sync-level") {
      // A calendar holds no collections, so "infinite" reaches no further.
      const std::string_view level = trimXmlSpace(c.text);
      if (level != "1" && level != "infinite") {
        return badRequest("webdav: invalid sync-level value " + Quote(level));
      }
    } else if (c.local == "limit") {
      const XmlElement* n = c.Child("nresults");
      if (n == nullptr || n->ns != kDavNs) continue;
      const std::string_view text = trimXmlSpace(n->text);
      size_t value = 0;
      // Nine digits at most keep an accepted value below one billion, so the sum cannot overflow.
      // Longer text still runs through the loop, where unsigned arithmetic merely wraps, and is
      // then refused.
      bool valid = !text.empty() && text.size() <= 9;
      for (char d : text) {
        if (d < '0' || d > '9') valid = false;
        value = value * 10 + static_cast<size_t>(d - '0');
      }
      // Zero is refused because a limit of 0 stands for no limit in SyncBody.
      if (!valid || value == 0) return badRequest("webdav: invalid nresults value " + Quote(text));
      body.limit = value;
    }
  }
  return body;
}

DavResponse statusResponse(std::string href, int code) {
  DavResponse response;
  response.href = std::move(href);
  response.status = code;
  return response;
}

// An empty token lists the whole collection; any other token reports what changed and what was
// removed since. Either way the new token is added after the last response.
Status serveSyncCollection(CalendarStore& store, const ServerRequest& req,
                           const XmlElement& root, HttpResponse& res, WorkerPool* executor) {
  const ReportBody body = readReportBody(root);
  auto sync = readSyncBody(root);
  if (!sync) return sync.error();
  auto changes = store.CalendarChangesSince(req.ctx, req.path, sync->token, sync->limit);
  if (!changes) return changes.error();
  if (!changes->tokenValid) {
    preconditionAnswer(res, 403, "valid-sync-token");
    // The refusal is already complete in res, so this counts as success; a failure status would
    // report an error on top of it.
    return OkStatus();
  }

  // A limited first listing may still turn into a refusal, so it is held
  // until it is known to fit; every other answer may go out as it comes.
  const bool mayRefuse = sync->token.empty() && sync->limit > 0;
  MultistatusWriter out(mayRefuse ? nullptr : req.ctx.stream);
  ObjectResponses answer(store, req.ctx, body.props, out, executor);
  if (sync->token.empty()) {
    // The token was taken before the listing: whatever the listing shows
    // beyond it is only reported again next time, never missed.
    size_t count = 0;
    bool overLimit = false;
    Status listed =
        store.ForEachCalendarObject(req.ctx, req.path, nullptr, [&](ObjectRecord&& object) {
          // The count includes the object at hand, so with a limit of 2 two objects pass and the
          // third, making 3, stops the listing.
          if (sync->limit > 0 && ++count > sync->limit) {
            overLimit = true;
            // This error serves only to end the listing. overLimit tells it apart from a real
            // store failure, which is why the flag is tested before listed.
            return Status(Error::Plain("limit reached"));
          }
          answer.Add(std::move(object));
          return out.Gone() ? Status(AnswerAbandoned()) : OkStatus();
        });
    // A listing has no order to continue from, so a limit it exceeds is
    // refused rather than cut.
    if (overLimit) {
      (void)answer.Finish();
      preconditionAnswer(res, 507, "number-of-matches-within-limits");
      return OkStatus();
    }
    if (!listed) return listed;
  } else {
    std::vector<std::string>& changed = changes->changed;
    for (size_t start = 0; start < changed.size() && !answer.Failed(); start += kHrefsPerFetch) {
      // The last chunk is cut to what is left: five changes in chunks of 2 give the ranges 0 to 2,
      // 2 to 4 and 4 to 5. The paths are moved out of changed, which is not read again.
      const size_t end = std::min(changed.size(), start + kHrefsPerFetch);
      std::vector<std::string> chunk(std::make_move_iterator(changed.begin() + start),
                                     std::make_move_iterator(changed.begin() + end));
      std::vector<Result<ObjectRecord>> objects =
          store.GetCalendarObjects(req.ctx, chunk, DataRequest{});
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (objects[i]) {
          answer.Add(std::move(objects[i]).value());
          continue;
        }
        // Removed or hidden since the change was read: gone for this reader.
        const StatusError* se = objects[i].error().FindStatus();
        if (se != nullptr && se->code == 404) {
          answer.AddReady(statusResponse(std::move(chunk[i]), 404));
        } else {
          answer.AddReady(errorResponse(std::move(chunk[i]), objects[i].error()));
        }
      }
    }
    // Removed members follow all the changed ones, each as a bare 404, the way a sync answer marks
    // a member as gone.
    for (std::string& path : changes->removed) answer.AddReady(statusResponse(std::move(path), 404));
    // A 507 on the collection's own path tells the client that the list was cut short and that it
    // should sync again from the token returned here.
    if (changes->truncated) answer.AddReady(statusResponse(req.path, 507));
  }
  // Pending responses must be in the document before the token is added behind them. If one of
  // them failed, no token is added, so this answer never gives the client a token for changes it
  // did not receive.
  if (Status st = answer.Finish(); !st) return st;
  out.AddSyncToken(changes->token);
  return out.Finish(res);
}

}  // namespace

Status ServeReport(CalendarStore& store, const ServerRequest& req, HttpResponse& res,
                   WorkerPool* executor) {
  if (!IsXmlMediaType(req.msg[http::field::content_type])) {
    return badRequest("webdav: expected application/xml request");
  }
  auto root = ParseXmlDocument(req.msg.body());
  // The parser's error is wrapped again so that an unparsable body is always answered with 400.
  if (!root) return badRequest(root.error().Message());
  if (root->Is(kCalDavNs, "calendar-query")) return serveQuery(store, req, *root, res, executor);
  if (root->Is(kCalDavNs, "calendar-multiget")) return serveMultiget(store, req, *root, res, executor);
  if (root->Is(kDavNs, "sync-collection")) {
    return serveSyncCollection(store, req, *root, res, executor);
  }
  return badRequest("caldav: unsupported REPORT root " + Quote(root->ns) + " " + Quote(root->local));
}

}  // namespace orrery
