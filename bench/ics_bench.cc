// Reading and writing speed of a realistic 1 MB calendar, and the heap size of
// its tree against the text's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "ics/ics.h"

namespace {

// Live heap bytes as requested by the program, and as the allocator spends
// them (usable size plus its chunk header).
std::atomic<long long> liveRequested{0};
std::atomic<long long> liveFootprint{0};

// Each block carries its requested size in front.
constexpr size_t kPrefix = 16;

// Counting is switched on only while the memory is measured, so that it does
// not slow down the timed runs.
bool counting = false;

// The prefix holds the size only while counting is on and 0 otherwise, which is how countedFree
// later tells counted blocks from the rest. With counting off the 16 bytes are still spent, so
// every block has the same layout.
void* countedAlloc(size_t n) {
  char* raw = static_cast<char*>(std::malloc(n + kPrefix));
  if (raw == nullptr) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(raw) = counting ? n : 0;
  if (counting) {
    liveRequested += static_cast<long long>(n);
    // Takes the prefix back out and adds the chunk header. On 64-bit glibc, n = 24 asks malloc for
    // 40 bytes, of which 40 are usable, and 40 + 8 - 16 = 32 is what a plain 24-byte block would
    // take.
    liveFootprint += static_cast<long long>(malloc_usable_size(raw) + sizeof(size_t) - kPrefix);
  }
  return raw + kPrefix;
}

// Goes by the stored size and not by the counting flag: a block counted at birth is subtracted
// even after counting ends, and one from before counting is never subtracted.
void countedFree(void* p) {
  if (p == nullptr) return;
  char* raw = static_cast<char*>(p) - kPrefix;
  size_t n = *reinterpret_cast<size_t*>(raw);
  if (n != 0) {
    liveRequested -= static_cast<long long>(n);
    // Must run before the block is freed, and must use the same formula as countedAlloc, or the
    // footprint drifts.
    liveFootprint -= static_cast<long long>(malloc_usable_size(raw) + sizeof(size_t) - kPrefix);
  }
  std::free(raw);
}

}  // namespace

// These replace the operators for the whole program. All the forms below have to go through the
// same pair, because countedFree steps back 16 bytes from any pointer it gets.
void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
// The size passed in is not needed, since the prefix already tells what was counted.
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace {

// Words with two- and three-byte UTF-8 characters are mixed in so that folding meets sequences it
// must not split.
const char* const kWords[] = {
    "meeting", "project", "review", "quarterly", "budget", "team", "planning", "Réunion",
    "équipe", "Überprüfung", "größe", "café", "naïve", "東京", "会議", "Встреча", "проекта",
    "discussion", "agenda", "notes", "follow-up", "deadline", "Zürich", "São", "Paulo",
    "résumé", "coördinate", "the", "and", "of", "with", "for", "about", "next", "week",
};

// Returns at least minBytes, stopping after the word that reaches it. Commas and line breaks come
// out already escaped, so the text can follow a property name directly.
std::string words(std::mt19937& rng, size_t minBytes) {
  std::string out;
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  while (out.size() < minBytes) {
    if (!out.empty()) out += (rng() % 9 == 0) ? "\\, " : " ";
    out += kWords[pick(rng)];
    if (rng() % 23 == 0) out += "\\n";
  }
  return out;
}

// Folds at 75 octets without splitting a UTF-8 sequence, as clients do.
void addFolded(std::string& out, const std::string& line) {
  // Takes the line without its line break. Continuation lines get 74 octets because their leading
  // space counts too: 200 ASCII bytes become pieces of 75, 74 and 51.
  size_t pos = 0;
  size_t limit = 75;
  while (line.size() - pos > limit) {
    // The loop condition guarantees that line[cut] exists. It would be the first byte of the next
    // piece, so while it is a continuation byte the cut moves back: a two-byte character at 74 and
    // 75 goes whole to the next line.
    size_t cut = pos + limit;
    while (cut > pos && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) --cut;
    out.append(line, pos, cut - pos);
    out += "\r\n ";
    pos = cut;
    limit = 74;
  }
  out.append(line, pos);
  out += "\r\n";
}

std::string sampleCalendar(size_t targetBytes) {
  // The fixed seed makes the text repeatable, so runs with the same standard library can be
  // compared.
  std::mt19937 rng(12345);
  std::string out =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Corp//Calendar 4.2//EN\r\n"
      "CALSCALE:GREGORIAN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
      "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
      "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
      "DTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
      "END:VTIMEZONE\r\n";
  char buf[256];
  // The size is checked only between events, so the last one is complete and the result ends
  // somewhat above targetBytes.
  for (int i = 0; out.size() < targetBytes; ++i) {
    // Days stop at 28 to be valid in every month, and the hour stays within 8 to 17, so an end one
    // hour later is still on the same day. For i = 30 this gives day 3, month 2, hour 8.
    int day = 1 + i % 28, month = 1 + (i / 28) % 12, hour = 8 + i % 10;
    out += "BEGIN:VEVENT\r\n";
    std::snprintf(buf, sizeof buf, "UID:%08x-%04x-4%03x-a%03x-%012x@calendar.example.com\r\n",
                  static_cast<unsigned>(rng()), i & 0xffff, i % 4096, (i * 7) % 4096,
                  static_cast<unsigned>(rng()));
    out += buf;
    std::snprintf(buf, sizeof buf, "DTSTAMP:2024%02d%02dT%02d0000Z\r\n", month, day, hour);
    out += buf;
    std::snprintf(buf, sizeof buf,
                  "DTSTART;TZID=Europe/Berlin:2024%02d%02dT%02d3000\r\n"
                  "DTEND;TZID=Europe/Berlin:2024%02d%02dT%02d3000\r\n",
                  month, day, hour, month, day, hour + 1);
    out += buf;
    std::snprintf(buf, sizeof buf, "CREATED:2023%02d%02dT101500Z\r\nLAST-MODIFIED:2024%02d%02dT"
                  "093000Z\r\nSEQUENCE:%d\r\n", month, day, month, day, i % 5);
    out += buf;
    addFolded(out, "SUMMARY:" + words(rng, 20 + rng() % 40));
    addFolded(out, "DESCRIPTION:" + words(rng, 100 + rng() % 900));
    addFolded(out, "LOCATION:" + words(rng, 10 + rng() % 30));
    out += "ORGANIZER;CN=\"Dupont, Marie\":mailto:marie.dupont@example.com\r\n";
    // The count, 0 to 4, is drawn once in the initialiser; in the condition it would be drawn anew
    // on every pass.
    for (unsigned a = 0, n = rng() % 5; a < n; ++a) {
      std::snprintf(buf, sizeof buf,
                    "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=%s;RSVP=TRUE;"
                    "CN=Person %u:mailto:person%u@example.com\r\n",
                    a % 2 ? "ACCEPTED" : "NEEDS-ACTION", a, static_cast<unsigned>(rng() % 1000));
      // Cuts off the CRLF, since addFolded adds its own.
      addFolded(out, std::string(buf, std::strlen(buf) - 2));
    }
    if (i % 3 == 0) {
      out += "RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,WE,FR;UNTIL=20241231T235959Z\r\n";
      out += "EXDATE;TZID=Europe/Berlin:20240610T093000,20240612T093000\r\n";
    }
    out += "CATEGORIES:Work,Planning\r\nSTATUS:CONFIRMED\r\nTRANSP:OPAQUE\r\nCLASS:PUBLIC\r\n";
    if (i % 4 == 0) out += "X-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\n";
    for (unsigned a = 0, n = 1 + rng() % 2; a < n; ++a) {
      out += "BEGIN:VALARM\r\nACTION:DISPLAY\r\n";
      out += a == 0 ? "TRIGGER:-PT15M\r\n" : "TRIGGER;RELATED=START:-P1D\r\n";
      addFolded(out, "DESCRIPTION:" + words(rng, 10 + rng() % 40));
      out += "END:VALARM\r\n";
    }
    out += "END:VEVENT\r\n";
  }
  out += "END:VCALENDAR\r\n";
  return out;
}

const std::string& sample() {
  // Built on first use and then shared, so that all measurements work on the same text.
  static const std::string s = sampleCalendar(1 << 20);
  return s;
}

void BM_Read(benchmark::State& state) {
  const std::string& text = sample();
  for (auto _ : state) {
    orrery::StringSource src(text);
    auto tree = orrery::ReadCalendarText(src);
    if (!tree) state.SkipWithError(tree.error().Message().c_str());
    // Keeps the compiler from dropping the result. The tree is also destroyed inside the loop, so
    // the time covers freeing it.
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Read);

// The sample read once for the write benchmarks; null once a failure is
// reported.
const orrery::IcsComponent* sampleTree(benchmark::State& state) {
  // Read outside the timed loops, and the static keeps the tree alive for the pointer handed out.
  static const auto tree = [] {
    orrery::StringSource src(sample());
    return orrery::ReadCalendarText(src);
  }();
  if (!tree) {
    state.SkipWithError(tree.error().Message().c_str());
    return nullptr;
  }
  return &*tree;
}

void BM_Write(benchmark::State& state) {
  const orrery::IcsComponent* tree = sampleTree(state);
  if (tree == nullptr) return;
  size_t written = 0;
  for (auto _ : state) {
    auto out = orrery::WriteCalendarTextToString(*tree);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    // The tree never changes, so the last size stands for every pass.
    written = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}
BENCHMARK(BM_Write);

// Streams to a sink that only counts, as a connection write would.
void BM_WriteStream(benchmark::State& state) {
  const orrery::IcsComponent* tree = sampleTree(state);
  if (tree == nullptr) return;
  size_t written = 0;
  for (auto _ : state) {
    // Starts again at zero so that the total is for one pass, as the sum below multiplies it by
    // the iterations.
    written = 0;
    auto st = orrery::WriteCalendarText(*tree, [&](std::string_view line) { written += line.size(); });
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}
BENCHMARK(BM_WriteStream);

void reportMemory() {
  // The text is built before counting starts, or its own bytes would be taken for the tree's. What
  // the reader frees along the way is subtracted again, leaving what is still held when it
  // returns.
  const std::string& text = sample();
  counting = true;
  orrery::StringSource src(text);
  auto tree = orrery::ReadCalendarText(src);
  counting = false;
  if (!tree) {
    std::fprintf(stderr, "sample does not read: %s\n", tree.error().Message().c_str());
    std::exit(1);
  }
  long long requested = liveRequested, footprint = liveFootprint;
  size_t events = tree->children.size();
  std::printf("sample: %zu bytes, %zu components under VCALENDAR\n", text.size(), events);
  std::printf("tree heap: %lld bytes requested (%.2fx text), %lld bytes with allocator overhead "
              "(%.2fx text)\n",
              requested, static_cast<double>(requested) / static_cast<double>(text.size()),
              footprint, static_cast<double>(footprint) / static_cast<double>(text.size()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before any benchmark, as counting is a plain bool that no other thread should be reading
  // while it changes.
  reportMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
