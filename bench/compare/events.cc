/*
 * Builds iCalendar objects from an index alone. MakeEvent seeds a small generator with the index,
 * draws dates, texts and optional parts from it, and passes the lines through addLine, which folds
 * and terminates them. The fixed tables supply texts, rules and addresses. Because the fields
 * share one stream of draws, their order is part of the output: adding, removing or moving a draw
 * changes what follows it in the event, and so does resizing a table.
 */
#include "events.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace orrery::bench {
namespace {

// splitmix64: tiny, and seeded by the index alone, so an event does not depend
// on which events were generated before it.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 12345) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must be positive, since it is the divisor; the result lies in 0 to n - 1.
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
  // Below(100) gives 0 to 99, so 0 never hits and 100 always does.
  bool Chance(int percent) { return Below(100) < percent; }
  template <class T, size_t N>
  const T& Pick(const std::array<T, N>& items) { return items[Below(N)]; }

 private:
  uint64_t state_;
};

constexpr std::array<std::string_view, 16> kSummaries = {
    "Team meeting",
    "Zahnarzttermin bei Dr. Müller",
    "Réunion budgétaire du trimestre",
    "週次ミーティング",
    "Ужин с друзьями",
    "Café con María y José",
    "🎉 Geburtstag von Ömer",
    "Sprint planning, part 2",
    "Yoga im Park",
    "Conférence : l'avenir du télétravail",
    "Αρχαία ιστορία – διάλεξη",
    "Lunch with the design team",
    "Πρόβα χορωδίας",
    "Elternabend; bitte pünktlich",
    "项目评审会议",
    "Code review \\ backlog grooming",
};

// The doubled backslash puts a single one into the output, where it escapes the comma as iCalendar
// text requires. addLine escapes nothing, so the tables must hold text in its final form.
constexpr std::array<std::string_view, 10> kLocations = {
    "Raum 4.12\\, Hauptgebäude",
    "Café Flore\\, Boulevard Saint-Germain",
    "東京オフィス 3階",
    "Online",
    "Konferenzraum „Nordlicht“",
    "Biblioteca Nacional\\, Madrid",
    "Zoom",
    "Kraków\\, ul. Floriańska 15",
    "Home",
    "Αίθουσα Β",
};

constexpr std::array<std::string_view, 12> kSentences = {
    "Bitte die Unterlagen vorher lesen und Fragen sammeln.",
    "Nous discuterons des priorités pour le prochain trimestre.",
    "議題：進捗確認、課題の共有、次回の予定。",
    "Не забудьте взять с собой документы.",
    "Agenda: status\\, risks\\, next steps.",
    "Traer ideas para la campaña de primavera; café incluido.",
    "Θα ακολουθήσει συζήτηση με το κοινό.",
    "Dial-in: +49 30 1234567\\, PIN 9876#",
    "Please review the draft before Friday.",
    "Zażółć gęślą jaźń – test of Polish diacritics.",
    "会议纪要将在会后发送给所有参与者。",
    "Parking is available behind the building.",
};

// Two of the six rules have neither COUNT nor UNTIL, so events that draw them repeat without end.
constexpr std::array<std::string_view, 6> kRrules = {
    "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10",
    "FREQ=DAILY;INTERVAL=2;COUNT=15",
    "FREQ=MONTHLY;BYMONTHDAY=15;UNTIL=20251231T235959Z",
    "FREQ=YEARLY",
    "FREQ=WEEKLY;INTERVAL=2;BYDAY=FR",
    "FREQ=MONTHLY;BYDAY=1TU;COUNT=12",
};

constexpr std::array<std::string_view, 6> kPeople = {
    "anna.schmidt@example.org", "jean.dupont@example.fr", "yuki.tanaka@example.jp",
    "ivan.petrov@example.ru",   "maria.garcia@example.es", "bob@example.com",
};

// Appended as it stands, not through addLine, so each line brings its own CRLF and must stay
// within 75 octets.
constexpr std::string_view kBerlin =
    "BEGIN:VTIMEZONE\r\n"
    "TZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\n"
    "TZOFFSETFROM:+0100\r\n"
    "TZOFFSETTO:+0200\r\n"
    "TZNAME:CEST\r\n"
    "DTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "END:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\n"
    "TZOFFSETFROM:+0200\r\n"
    "TZOFFSETTO:+0100\r\n"
    "TZNAME:CET\r\n"
    "DTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "END:STANDARD\r\n"
    "END:VTIMEZONE\r\n";

// Appends one content line, folded at 75 octets; a fold never lands inside a
// UTF-8 sequence.
void addLine(std::string& out, std::string_view line) {
  // A line of 160 ASCII characters comes out in pieces of 75, 74 and 11. Exactly 75 octets stay
  // unfolded.
  size_t limit = 75;
  while (line.size() > limit) {
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to the character's
    // first byte. In valid UTF-8 that is at most three steps, which keeps cut above zero and the
    // loop moving forward.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    out.append(line.substr(0, cut));
    out.append("\r\n ");
    line.remove_prefix(cut);
    limit = 74;  // the leading blank counts
  }
  out.append(line);
  out.append("\r\n");
}

// With utc false the value carries no zone of its own, and the caller names one with TZID.
std::string stamp(int year, int month, int day, int hour, int minute, bool utc) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d00%s", year, month, day, hour, minute,
                utc ? "Z" : "");
  return buf;
}

std::string date(int year, int month, int day) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", year, month, day);
  return buf;
}

}  // namespace

std::string EventName(int index) {
  char buf[32];
  // Padding to five digits keeps names in index order up to 99999; larger indexes just get longer.
  std::snprintf(buf, sizeof buf, "event-%05d.ics", index);
  return buf;
}

std::string MakeEvent(int index) {
  Rng rng(static_cast<uint64_t>(index));
  const int year = 2024 + rng.Below(2);
  const int month = 1 + rng.Below(12);
  const int day = 1 + rng.Below(27);  // the day after is a valid date too
  // Starts fall between 7:00 and 18:30, so the hour + 1 used for zoned events stays on the same
  // day.
  const int hour = 7 + rng.Below(12);
  const int minute = rng.Chance(50) ? 0 : 30;
  const bool allDay = rng.Chance(12);
  // The short circuit means an all-day event makes no draw here, so its later fields use earlier
  // values of the stream than a timed event's would.
  const bool zoned = !allDay && rng.Chance(35);

  std::string out;
  out.reserve(2048);
  addLine(out, "BEGIN:VCALENDAR");
  addLine(out, "VERSION:2.0");
  addLine(out, "PRODID:-//Orrery bench//Event generator 1.0//EN");
  addLine(out, "CALSCALE:GREGORIAN");
  if (zoned) out.append(kBerlin);
  addLine(out, "BEGIN:VEVENT");
  char uid[64];
  // The random part may repeat between events; the index at the end is what keeps the UID unique.
  std::snprintf(uid, sizeof uid, "UID:%08x-bench-%05d@orrery.test",
                static_cast<unsigned>(rng.Next()), index);
  addLine(out, uid);
  // A fixed stamp instead of the current time, or two runs would produce different bytes.
  addLine(out, "DTSTAMP:" + stamp(2024, 1, 1, 12, 0, true));
  addLine(out, "CREATED:" + stamp(2023, 12, 1 + rng.Below(28), 8, 15, true));
  // The latest CREATED is 08:15 on this same day, so no event is modified before it was created.
  addLine(out, "LAST-MODIFIED:" + stamp(2023, 12, 28, 9, 45, true));
  if (allDay) {
    addLine(out, "DTSTART;VALUE=DATE:" + date(year, month, day));
    // The end date is exclusive in iCalendar, so this is an event of one day.
    addLine(out, "DTEND;VALUE=DATE:" + date(year, month, day + 1));
  } else if (zoned) {
    addLine(out, "DTSTART;TZID=Europe/Berlin:" + stamp(year, month, day, hour, minute, false));
    addLine(out, "DTEND;TZID=Europe/Berlin:" + stamp(year, month, day, hour + 1, minute, false));
  } else {
    addLine(out, "DTSTART:" + stamp(year, month, day, hour, minute, true));
    // Lasts 30 to 135 minutes in steps of 15.
    addLine(out, "DURATION:PT" + std::to_string(30 + 15 * rng.Below(8)) + "M");
  }
  // Kept in a variable because the alarm repeats the text; a second draw could pick another one.
  std::string summary(rng.Pick(kSummaries));
  addLine(out, "SUMMARY:" + summary + " #" + std::to_string(index));
  addLine(out, "LOCATION:" + std::string(rng.Pick(kLocations)));
  std::string description;
  const int sentences = 1 + rng.Below(5);
  for (int i = 0; i < sentences; ++i) {
    // Odd positions start with an escaped newline and even ones with a blank, so five sentences
    // spread over three lines of text.
    if (i > 0) description.append(i % 2 ? "\\n" : " ");
    description.append(rng.Pick(kSentences));
  }
  addLine(out, "DESCRIPTION:" + description);
  if (rng.Chance(20)) addLine(out, "RRULE:" + std::string(rng.Pick(kRrules)));
  if (rng.Chance(25)) {
    addLine(out, "ORGANIZER;CN=Anna Schmidt:mailto:anna.schmidt@example.org");
    const int attendees = 1 + rng.Below(4);
    for (int i = 0; i < attendees; ++i) {
      addLine(out, "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" +
                       std::string(rng.Pick(kPeople)));
    }
  }
  if (rng.Chance(30)) addLine(out, "CATEGORIES:Arbeit,Équipe,会議");
  // Of twenty values, one gives PRIVATE, one CONFIDENTIAL and three PUBLIC; the other fifteen
  // write no CLASS line at all.
  const int cls = rng.Below(20);
  if (cls == 0) addLine(out, "CLASS:PRIVATE");
  else if (cls == 1) addLine(out, "CLASS:CONFIDENTIAL");
  else if (cls < 5) addLine(out, "CLASS:PUBLIC");
  addLine(out, rng.Chance(80) ? "STATUS:CONFIRMED" : "STATUS:TENTATIVE");
  addLine(out, "TRANSP:OPAQUE");
  addLine(out, "SEQUENCE:" + std::to_string(rng.Below(3)));
  if (rng.Chance(30)) {
    // The alarm is a component inside the event, so it has to be closed before END:VEVENT.
    addLine(out, "BEGIN:VALARM");
    addLine(out, "ACTION:DISPLAY");
    addLine(out, "DESCRIPTION:Erinnerung – " + summary);
    addLine(out, rng.Chance(50) ? "TRIGGER:-PT15M" : "TRIGGER;RELATED=START:-P1D");
    addLine(out, "END:VALARM");
  }
  addLine(out, "END:VEVENT");
  addLine(out, "END:VCALENDAR");
  return out;
}

}  // namespace orrery::bench
