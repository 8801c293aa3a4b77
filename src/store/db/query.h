// Evaluation of calendar-query filters on a component tree, and the values
// kept per object that let the database pre-select candidates. Recurrence
// and time-zone arithmetic go through libical, which nothing outside this
// unit sees; the tree stays our own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ics/ics.h"
#include "store/calendar_store.h"

namespace orrery {

// Recurrence instances looked at per component before the range end. Past
// it the component counts as matching: we would rather answer too much than
// hide an object that matches.
inline constexpr int kMaxExpandedInstances = 10000;

// Collations a text-match may name; an empty name is the default one.
bool supportedCollation(std::string_view collation);
// The first collation in the filter that is not supported, if any.
std::optional<std::string> unsupportedCollation(const ComponentFilter& filter);

// Whether the calendar, exactly as the requester may see it, matches the
// filter. Values that cannot be read (malformed dates, unknown time zones,
// rules the library refuses, too many instances) count as matching.
bool matchesFilter(const ComponentFilter& filter, const IcsComponent& calendar);

// What is kept per object for pre-selection. An unset bound is open.
struct Preselection {
  std::vector<std::string> componentTypes;  // names of the top-level children, sorted, once each
  std::optional<UtcTime> first;             // no instance can match before this
  std::optional<UtcTime> last;              // nor after this
};
Preselection preselectionOf(const IcsComponent& calendar);

// What a filter asks of those values: every object that may match has all
// the component types and, when hasRange, a span that meets [start, end]
// (an unset bound is open).
struct CandidateTest {
  std::vector<std::string> componentTypes;
  bool hasRange = false;
  std::optional<UtcTime> start, end;
  // The filter asks nothing beyond the component types: on the unfiltered
  // tree it holds exactly where they are all present (everywhere when none
  // are named), so a row with filled values needs no evaluation.
  bool typesDecide = false;
  bool narrows() const { return hasRange || !componentTypes.empty(); }
};
CandidateTest candidateTestOf(const ComponentFilter& filter);

}  // namespace orrery
