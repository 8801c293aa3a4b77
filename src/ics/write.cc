// Structural checks and the writer. The writer walks the tree with an explicit
// stack, so any depth the reader accepts can be written back.
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "ics/ics.h"

namespace orrery {
namespace {

// The name must match exactly, upper case included. An absent name and an empty list both count as
// 0.
size_t countOf(const IcsComponent& c, std::string_view name) {
  auto it = c.props.find(name);
  return it == c.props.end() ? 0 : it->second.size();
}

Error encodeError(std::string_view component, std::string_view what) {
  return Error::Plain("ical: failed to encode " + std::string(component) + ": " +
                      std::string(what));
}

// Stops at the first count that is wrong, required names first, so one error is reported at a
// time. Properties in neither list may occur any number of times.
Status checkCounts(const IcsComponent& c, std::initializer_list<std::string_view> exactlyOne,
                   std::initializer_list<std::string_view> atMostOne) {
  for (std::string_view name : exactlyOne) {
    size_t n = countOf(c, name);
    if (n != 1) {
      return Error::Plain("ical: failed to encode " + Quote(c.name) + ": want exactly one " +
                          Quote(name) + " property, got " + std::to_string(n));
    }
  }
  for (std::string_view name : atMostOne) {
    size_t n = countOf(c, name);
    if (n > 1) {
      return Error::Plain("ical: failed to encode " + Quote(c.name) + ": want at most one " +
                          Quote(name) + " property, got " + std::to_string(n));
    }
  }
  return OkStatus();
}

// Events and to-dos may hold alarms only.
Status onlyAlarms(const IcsComponent& c) {
  for (const IcsComponent& child : c.children) {
    if (child.name != "VALARM") {
      return encodeError(c.name, "nested " + Quote(child.name) +
                                     " components are forbidden, only VALARM is allowed");
    }
  }
  return OkStatus();
}

Status noChildren(const IcsComponent& c) {
  if (!c.children.empty()) return encodeError(c.name, "nested components are forbidden");
  return OkStatus();
}

// These three characters end an unquoted parameter value when the reader parses the line, so a
// value holding one must be quoted to come back whole.
bool needsQuotes(std::string_view v) {
  for (char c : v) {
    if (c == ';' || c == ':' || c == ',') return true;
  }
  return false;
}

// Assembles one property line (CR LF included) into line.
Status propertyLine(const IcsProperty& p, std::string& line) {
  // The buffer is the caller's and is reused from line to line. After an error it may hold half a
  // line, which must not be written.
  line.clear();
  // A line that begins with a blank would read back as part of the line
  // before it; such a name can come from a continuation of an empty line.
  if (!p.name.empty() && (p.name.front() == ' ' || p.name.front() == '\t')) {
    return Error::Plain("ical: failed to encode property name: begins with a blank");
  }
  line += p.name;
  for (const auto& [name, values] : p.params) {
    line += ';';
    line += name;
    line += '=';
    // Values of one parameter are joined by commas and quoted one by one: a and b,c under the name
    // X give ;X=a,"b,c".
    bool first = true;
    for (const std::string& v : values) {
      if (!first) line += ',';
      first = false;
      // The reader takes the next double-quote as the end of a quoted value and refuses one inside
      // an unquoted value, so neither form could carry it.
      if (v.find('"') != std::string::npos) {
        return Error::Plain("ical: failed to encode param value: contains a double-quote");
      }
      if (needsQuotes(v)) {
        line += '"';
        line += v;
        line += '"';
      } else {
        line += v;
      }
    }
  }
  const std::string& v = p.value;
  // The value goes out exactly as stored, with no escaping here. A raw line break would end the
  // line early and turn the rest into a line of its own.
  if (std::memchr(v.data(), '\n', v.size()) != nullptr ||
      std::memchr(v.data(), '\r', v.size()) != nullptr) {
    return Error::Plain("ical: failed to encode property value: contains a CR or LF");
  }
  line += ':';
  line += v;
  line += "\r\n";
  return OkStatus();
}

}  // namespace

// Judges one component by its own properties and, for some kinds, by its direct children's names.
// It does not descend; the writer calls it again for each component it opens.
Status CheckIcsComponent(const IcsComponent& c) {
  const std::string& n = c.name;
  if (n == "VCALENDAR") {
    if (c.children.empty()) return Error::Plain("ical: failed to encode VCALENDAR: calendar is empty");
    return checkCounts(c, {"PRODID", "VERSION"},
                       {"CALSCALE", "METHOD", "UID", "LAST-MODIFIED", "URL", "REFRESH-INTERVAL",
                        "SOURCE", "COLOR"});
  }
  if (n == "VEVENT") {
    if (auto st = onlyAlarms(c); !st) return st;
    // The at-most-one rule below counts each name separately, so it would let one DTEND and one
    // DURATION through together. Hence this check of the pair.
    if (countOf(c, "DTEND") > 0 && countOf(c, "DURATION") > 0) {
      return encodeError(n, "only one of DTEND and DURATION can be specified");
    }
    return checkCounts(c, {"DTSTAMP", "UID"},
                       {"DTSTART", "CLASS", "CREATED", "DESCRIPTION", "GEO", "LAST-MODIFIED",
                        "LOCATION", "ORGANIZER", "PRIORITY", "RRULE", "SEQUENCE", "STATUS",
                        "SUMMARY", "TRANSP", "URL", "RECURRENCE-ID", "DTEND", "DURATION",
                        "COLOR"});
  }
  if (n == "VTODO") {
    if (auto st = onlyAlarms(c); !st) return st;
    if (countOf(c, "DUE") > 0 && countOf(c, "DURATION") > 0) {
      return encodeError(n, "only one of DUE and DURATION can be specified");
    }
    // A duration alone fixes no due time; it needs a start to be counted from.
    if (countOf(c, "DURATION") > 0 && countOf(c, "DTSTART") == 0) {
      return encodeError(n, "DTSTART is required when DURATION is specified");
    }
    return checkCounts(c, {"DTSTAMP", "UID"},
                       {"CLASS", "COMPLETED", "CREATED", "DESCRIPTION", "DTSTART", "GEO",
                        "LAST-MODIFIED", "LOCATION", "ORGANIZER", "PERCENT-COMPLETE", "PRIORITY",
                        "RECURRENCE-ID", "SEQUENCE", "STATUS", "SUMMARY", "URL", "DUE",
                        "DURATION", "COLOR"});
  }
  if (n == "VJOURNAL") {
    if (auto st = noChildren(c); !st) return st;
    return checkCounts(c, {"DTSTAMP", "UID"},
                       {"CLASS", "CREATED", "DTSTART", "LAST-MODIFIED", "ORGANIZER",
                        "RECURRENCE-ID", "SEQUENCE", "STATUS", "SUMMARY", "URL", "COLOR"});
  }
  if (n == "VFREEBUSY") {
    if (auto st = noChildren(c); !st) return st;
    return checkCounts(c, {"DTSTAMP", "UID"}, {"CONTACT", "DTSTART", "DTEND", "ORGANIZER", "URL"});
  }
  if (n == "VTIMEZONE") {
    // At least one child is needed, and more are accepted, in any mix of the two kinds.
    if (c.children.empty()) {
      return encodeError(n, "expected one nested STANDARD or DAYLIGHT component");
    }
    for (const IcsComponent& child : c.children) {
      if (child.name != "STANDARD" && child.name != "DAYLIGHT") {
        return encodeError(n, "nested " + Quote(child.name) +
                                  " components are forbidden, only STANDARD and DAYLIGHT are "
                                  "allowed");
      }
    }
    return checkCounts(c, {"TZID"}, {"LAST-MODIFIED", "TZURL"});
  }
  if (n == "STANDARD" || n == "DAYLIGHT") {
    return checkCounts(c, {"DTSTART", "TZOFFSETTO", "TZOFFSETFROM"}, {});
  }
  // Any other name, VALARM included, has no rules here and passes with whatever it holds.
  return OkStatus();
}

// Writes depth first: BEGIN, the properties, the children in order, then END. Each call of write
// gets one whole line with its CR LF, as a view of a reused buffer that is good only during that
// call. Components are checked as they are reached, so an error may come after lines were handed
// out; the caller must then discard them.
Status WriteCalendarText(const IcsComponent& calendar,
                         const std::function<void(std::string_view line)>& write) {
  struct Frame {
    const IcsComponent* component;
    // Index of the child to open next; once it equals the number of children, the component is
    // closed.
    size_t nextChild;
  };
  std::vector<Frame> stack;
  std::string line;

  // Checks a component and writes everything up to its first child.
  auto open = [&](const IcsComponent& c) -> Status {
    if (auto st = CheckIcsComponent(c); !st) return st;
    line.assign("BEGIN:").append(c.name).append("\r\n");
    write(line);
    for (const auto& [name, list] : c.props) {
      for (const IcsProperty& p : list) {
        if (auto st = propertyLine(p, line); !st) return st;
        write(line);
      }
    }
    stack.push_back({&c, 0});
    return OkStatus();
  };

  if (auto st = open(calendar); !st) return st;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.nextChild < top.component->children.size()) {
      // The index moves on before open runs, since open pushes a frame and may move the stack's
      // storage, leaving top dangling. The loop therefore starts over and fetches top again.
      const IcsComponent& child = top.component->children[top.nextChild++];
      if (auto st = open(child); !st) return st;
      continue;
    }
    line.assign("END:").append(top.component->name).append("\r\n");
    write(line);
    stack.pop_back();
  }
  return OkStatus();
}

namespace {

// The length of the text the tree writes to (when it writes without refusal),
// so that the whole text is allocated once: growing a large string step by step
// costs more than writing it.
size_t textSize(const IcsComponent& calendar) {
  size_t size = 0;
  std::vector<const IcsComponent*> pending{&calendar};
  while (!pending.empty()) {
    const IcsComponent* c = pending.back();
    pending.pop_back();
    // The name appears in both the BEGIN and END lines, and the -1 drops the literal's closing
    // zero byte. VEVENT takes 14 + 2 * 6 = 26 bytes.
    size += 2 * c->name.size() + sizeof("BEGIN:\r\nEND:\r\n") - 1;
    for (const auto& [name, list] : c->props) {
      for (const IcsProperty& p : list) {
        // The 3 stands for the colon, CR and LF.
        size += p.name.size() + p.value.size() + 3;
        for (const auto& [param, values] : p.params) {
          // With n values, n at least 1, there is a semicolon, an equal sign and n - 1 commas,
          // which makes n + 1. Two values: 1 + 2 = 3.
          size += param.size() + 1 + values.size();
          // Uses the writer's own quoting test; a change to the quoting in propertyLine has to be
          // matched here.
          for (const std::string& v : values) size += v.size() + (needsQuotes(v) ? 2 : 0);
        }
      }
    }
    // The order of the visit does not matter, as only a sum is formed.
    for (const IcsComponent& child : c->children) pending.push_back(&child);
  }
  return size;
}

}  // namespace

// Gives the whole text or only the error: lines gathered before a refusal are dropped with out.
Result<std::string> WriteCalendarTextToString(const IcsComponent& calendar) {
  std::string out;
  out.reserve(textSize(calendar));
  auto st = WriteCalendarText(calendar, [&out](std::string_view line) { out += line; });
  if (!st) return st.error();
  return out;
}

}  // namespace orrery
