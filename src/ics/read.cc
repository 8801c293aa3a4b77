// Reading iCalendar text into a tree. The reader is iterative (an explicit
// stack of open components), so nesting depth is bounded by the input only.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "ics/ics.h"
#include "ics/text.h"

namespace orrery {

Result<size_t> StringSource::Read(char* buf, size_t n) {
  size_t k = text_.size() - pos_;
  if (k > n) k = n;
  if (k > 0) std::memcpy(buf, text_.data() + pos_, k);
  pos_ += k;
  return k;
}

namespace {

// Hands out logical lines: physical lines joined with their continuations,
// line ends removed, empty ones skipped. Reads ahead at most one character
// past a line (to look for a continuation), so at most one buffer's worth of
// the source beyond the last line returned is consumed.
class LineReader {
 public:
  LineReader(ByteSource& source, size_t bufferSize)
      : source_(source),
        cap_(bufferSize == 0 ? 1 : bufferSize),
        buf_(new char[cap_]) {}

  // The view stays valid until the next call.
  Result<std::string_view> Next();

 private:
  Status fill();
  enum class LineEnd { Newline, EndOfData };
  // Appends one physical line (without its line end) to line_ and tells how
  // it ended.
  Result<LineEnd> appendPhysical();

  ByteSource& source_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string line_;
};

Error eofError() { return Error::Plain("EOF"); }

Status LineReader::fill() {
  pos_ = end_ = 0;
  if (eof_) return OkStatus();
  auto n = source_.Read(buf_.get(), cap_);
  if (!n) return n.error();
  if (*n == 0) {
    eof_ = true;
  } else {
    end_ = *n > cap_ ? cap_ : *n;
  }
  return OkStatus();
}

Result<LineReader::LineEnd> LineReader::appendPhysical() {
  const size_t start = line_.size();
  bool any = false;
  for (;;) {
    if (pos_ == end_) {
      auto st = fill();
      if (!st) return st.error();
      if (pos_ == end_) {
        if (!any) return eofError();
        return LineEnd::EndOfData;
      }
    }
    const char* b = buf_.get();
    const char* nl = static_cast<const char*>(std::memchr(b + pos_, '\n', end_ - pos_));
    if (nl != nullptr) {
      line_.append(b + pos_, nl - (b + pos_));
      pos_ = static_cast<size_t>(nl - b) + 1;
      if (line_.size() > start && line_.back() == '\r') line_.pop_back();
      return LineEnd::Newline;
    }
    line_.append(b + pos_, end_ - pos_);
    pos_ = end_;
    any = true;
  }
}

Result<std::string_view> LineReader::Next() {
  for (;;) {
    // Most lines, and the character after them, lie wholly in the buffer:
    // hand those out in place.
    if (pos_ < end_) {
      const char* b = buf_.get();
      const char* nl = static_cast<const char*>(std::memchr(b + pos_, '\n', end_ - pos_));
      if (nl != nullptr && nl + 1 < b + end_ && nl[1] != ' ' && nl[1] != '\t') {
        size_t start = pos_;
        size_t stop = static_cast<size_t>(nl - b);
        pos_ = stop + 1;
        if (stop > start && b[stop - 1] == '\r') --stop;
        if (stop == start) continue;
        return std::string_view(b + start, stop - start);
      }
    }
    line_.clear();
    auto ended = appendPhysical();
    if (!ended.ok()) return ended.error();
    while (ended.value() == LineEnd::Newline) {
      if (pos_ == end_) {
        auto st = fill();
        if (!st) return st.error();
        if (pos_ == end_) break;
      }
      char c = buf_[pos_];
      if (c != ' ' && c != '\t') break;
      ++pos_;
      ended = appendPhysical();
      if (!ended.ok()) return ended.error();
    }
    if (!line_.empty()) return std::string_view(line_);
  }
}

Error malformed(const char* what) { return Error::Plain(std::string("ical: ") + what); }

// Parses one content line into prop (name upper-cased, parameters, raw value).
// params is scratch space, kept between calls.
Status parseContentLine(std::string_view line, IcsProperty& prop,
                        std::vector<IcsParams::value_type>& params) {
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && line[i] != ';' && line[i] != ':') ++i;
  if (i == n) return malformed("malformed content line: missing colon");
  if (i == 0) return malformed("malformed content line: empty property name");
  AssignUpper(prop.name, line.substr(0, i));
  if (line[i] == ':') {
    prop.value.assign(line.substr(i + 1));
    return OkStatus();
  }

  params.clear();
  while (i < n && line[i] == ';') {
    ++i;
    size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) return malformed("malformed param: missing equal sign");
    if (eq == i) return malformed("malformed param: empty param name");
    auto& param = params.emplace_back();
    AssignUpper(param.first, line.substr(i, eq - i));
    std::vector<std::string>& values = param.second;
    i = eq + 1;
    for (;;) {
      if (i < n && line[i] == '"') {
        size_t close = line.find('"', i + 1);
        if (close == std::string_view::npos) {
          return malformed("malformed param value: unterminated quoted string");
        }
        values.emplace_back(line.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        size_t start = i;
        while (i < n) {
          char c = line[i];
          if (c == ',' || c == ';' || c == ':') break;
          if (c == '"') return malformed("malformed param value: illegal double-quote");
          ++i;
        }
        values.emplace_back(line.substr(start, i - start));
      }
      if (i == n) return malformed("malformed property: expected colon");
      char c = line[i];
      if (c == ',') {
        ++i;
        continue;
      }
      if (c == ';' || c == ':') break;
      return Error::Plain("ical: unexpected character " +
                          QuoteRune(static_cast<unsigned char>(c)) +
                          " after decoding param value");
    }
  }
  if (i == n || line[i] != ':') return malformed("malformed property: expected colon");
  // Moved into a vector of its own so that it is allocated at its exact size.
  prop.params = IcsParams(std::vector<IcsParams::value_type>(
      std::make_move_iterator(params.begin()), std::make_move_iterator(params.end())));
  prop.value.assign(line.substr(i + 1));
  return OkStatus();
}

// Groups the properties of one component by name, keeping their order within
// a name. Sorting makes this O(n log n) however many names there are.
IcsProps groupProperties(std::vector<IcsProperty>& pending, size_t from,
                         std::vector<uint32_t>& order) {
  const size_t n = pending.size() - from;
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(from + i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    int c = pending[a].name.compare(pending[b].name);
    return c != 0 ? c < 0 : a < b;
  });
  size_t names = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i == 0 || pending[order[i]].name != pending[order[i - 1]].name) ++names;
  }
  std::vector<IcsProps::value_type> entries;
  entries.reserve(names);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && pending[order[j]].name == pending[order[i]].name) ++j;
    auto& entry = entries.emplace_back();
    entry.first = pending[order[i]].name;
    entry.second.reserve(j - i);
    for (size_t k = i; k < j; ++k) entry.second.push_back(std::move(pending[order[k]]));
    i = j;
  }
  pending.resize(from);
  return IcsProps(std::move(entries));
}

}  // namespace

Result<IcsComponent> ReadCalendarText(ByteSource& source, size_t bufferSize) {
  LineReader lines(source, bufferSize);
  struct Open {
    IcsComponent component;
    size_t firstProperty;  // index into pending
  };
  std::vector<Open> open;
  // The properties of every open component; the innermost one's are the tail.
  std::vector<IcsProperty> pending;
  std::vector<uint32_t> order;
  std::string endName;
  IcsProperty prop;
  std::vector<IcsParams::value_type> params;
  for (;;) {
    auto line = lines.Next();
    if (!line) return line.error();
    prop.params.clear();
    auto st = parseContentLine(*line, prop, params);
    if (!st) return st.error();
    if (open.empty() && prop.name != "BEGIN") {
      return Error::Plain("ical: malformed component: expected BEGIN property, got " +
                          Quote(prop.name));
    }
    if (prop.name == "BEGIN") {
      Open& o = open.emplace_back();
      AssignUpper(o.component.name, prop.value);
      o.firstProperty = pending.size();
    } else if (prop.name == "END") {
      Open& o = open.back();
      AssignUpper(endName, prop.value);
      if (endName != o.component.name) {
        return Error::Plain("ical: malformed component: expected END property for " +
                            Quote(o.component.name) + ", got " + Quote(prop.value));
      }
      o.component.props = groupProperties(pending, o.firstProperty, order);
      if (o.component.children.capacity() > o.component.children.size()) {
        o.component.children.shrink_to_fit();
      }
      if (open.size() == 1) break;
      IcsComponent done = std::move(o.component);
      open.pop_back();
      open.back().component.children.push_back(std::move(done));
    } else {
      pending.push_back(std::move(prop));
      prop = IcsProperty();
    }
  }
  IcsComponent top = std::move(open.back().component);
  if (top.name != "VCALENDAR") {
    return Error::Plain("ical: invalid toplevel component name: expected " +
                        Quote("VCALENDAR") + ", got " + Quote(top.name));
  }
  return top;
}

}  // namespace orrery
