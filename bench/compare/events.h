// Deterministic calendar data for the comparative benchmark: the same index
// always gives the same object, so every server under test stores identical
// bytes.
#pragma once

#include <string>

namespace orrery::bench {

// Resource name of event number `index` within its calendar ("event-00042.ics").
std::string EventName(int index);

// One VCALENDAR object holding one VEVENT, CRLF line ends, folded at 75
// octets without splitting UTF-8 sequences. Some events recur, some carry an
// alarm, some a time zone, attendees or a class; summaries, locations and
// descriptions mix ASCII with other scripts.
std::string MakeEvent(int index);

}  // namespace orrery::bench
