// iCalendar text: a shallow tree (values stay the raw text after the colon),
// its reader, its structural checks and its writer. The functions keep no
// state; they may run concurrently on different trees and sources.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orrery {

// A map from name to V kept as one vector sorted by name (byte order): the
// interface of std::map for the operations the tree needs, at a fraction of
// its memory. Iterators and references are invalidated by insertion and
// erasure, as with std::vector. V must be a std::vector (entries with the same
// name are merged by appending).
template <class V>
class IcsNameMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<std::string, V>;
  using size_type = size_t;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  IcsNameMap() = default;
  IcsNameMap(std::initializer_list<value_type> entries) : entries_(entries) { normalize(); }
  // Takes entries in any order; equal names are merged in the order given.
  explicit IcsNameMap(std::vector<value_type> entries) : entries_(std::move(entries)) {
    normalize();
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator cbegin() const { return entries_.begin(); }
  const_iterator cend() const { return entries_.end(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

  iterator lower_bound(std::string_view name) {
    return std::lower_bound(entries_.begin(), entries_.end(), name, keyLess);
  }
  const_iterator lower_bound(std::string_view name) const {
    return std::lower_bound(entries_.begin(), entries_.end(), name, keyLess);
  }
  iterator find(std::string_view name) {
    auto it = lower_bound(name);
    return it != end() && it->first == name ? it : end();
  }
  const_iterator find(std::string_view name) const {
    auto it = lower_bound(name);
    return it != end() && it->first == name ? it : end();
  }
  size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
  bool contains(std::string_view name) const { return find(name) != end(); }

  V& at(std::string_view name) {
    auto it = find(name);
    if (it == end()) throw std::out_of_range("IcsNameMap::at");
    return it->second;
  }
  const V& at(std::string_view name) const {
    auto it = find(name);
    if (it == end()) throw std::out_of_range("IcsNameMap::at");
    return it->second;
  }
  V& operator[](std::string_view name) { return try_emplace(name).first->second; }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view name, Args&&... args) {
    auto it = lower_bound(name);
    if (it != end() && it->first == name) return {it, false};
    it = entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(name),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }
  std::pair<iterator, bool> insert(value_type entry) {
    auto it = lower_bound(entry.first);
    if (it != end() && it->first == entry.first) return {it, false};
    return {entries_.insert(it, std::move(entry)), true};
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return insert(value_type(std::forward<Args>(args)...));
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(std::string_view name, M&& value) {
    auto [it, added] = try_emplace(name, std::forward<M>(value));
    if (!added) it->second = std::forward<M>(value);
    return {it, added};
  }

  iterator erase(const_iterator it) { return entries_.erase(it); }
  iterator erase(iterator it) { return entries_.erase(it); }
  iterator erase(const_iterator first, const_iterator last) { return entries_.erase(first, last); }
  size_t erase(std::string_view name) {
    auto it = find(name);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
  }

  friend bool operator==(const IcsNameMap&, const IcsNameMap&) = default;

 private:
  static bool keyLess(const value_type& e, std::string_view name) {
    return std::string_view(e.first) < name;
  }

  // Sorts by name (stable) and merges entries of equal names.
  void normalize() {
    auto less = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    bool strictlySorted = true;
    for (size_t i = 1; i < entries_.size() && strictlySorted; ++i) {
      strictlySorted = less(entries_[i - 1], entries_[i]);
    }
    if (strictlySorted) return;
    std::stable_sort(entries_.begin(), entries_.end(), less);
    size_t out = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (out > 0 && entries_[out - 1].first == entries_[i].first) {
        V& into = entries_[out - 1].second;
        V& from = entries_[i].second;
        into.insert(into.end(), std::make_move_iterator(from.begin()),
                    std::make_move_iterator(from.end()));
      } else {
        if (out != i) entries_[out] = std::move(entries_[i]);
        ++out;
      }
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(out), entries_.end());
  }

  std::vector<value_type> entries_;
};

// Parameter name (upper case) -> values in the order read.
using IcsParams = IcsNameMap<std::vector<std::string>>;

struct IcsProperty {
  std::string name;   // upper case
  IcsParams params;
  std::string value;  // raw text after the colon

  friend bool operator==(const IcsProperty&, const IcsProperty&) = default;
};

// Property name (upper case) -> occurrences in the order read. Iteration is in
// byte order of the names, which is the order the writer emits.
using IcsProps = IcsNameMap<std::vector<IcsProperty>>;

struct IcsComponent;

// The children of a component: a std::vector whose copying and destruction
// do not recurse, so a tree of any depth the reader accepts is safe to copy
// and to drop.
class IcsChildren : public std::vector<IcsComponent> {
 public:
  IcsChildren() = default;
  IcsChildren(std::initializer_list<IcsComponent> children);
  IcsChildren(std::vector<IcsComponent>&& children) noexcept;
  IcsChildren(const std::vector<IcsComponent>& children);
  IcsChildren(const IcsChildren& other);
  IcsChildren(IcsChildren&& other) noexcept = default;
  IcsChildren& operator=(const IcsChildren& other);
  IcsChildren& operator=(IcsChildren&& other) noexcept;
  ~IcsChildren();
};

struct IcsComponent {
  std::string name;  // upper case
  IcsProps props;
  IcsChildren children;

  // Same name, properties and children, recursively (compared without recursion).
  friend bool operator==(const IcsComponent& a, const IcsComponent& b);
};

// A byte stream the reader pulls from. Read returns the number of bytes
// placed in buf (0 at end of data) or an error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view text) : text_(text) {}
  Result<size_t> Read(char* buf, size_t n) override;
  // Bytes not yet handed out.
  size_t Remaining() const { return text_.size() - pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Reads one calendar (top component VCALENDAR) through a read buffer of
// bufferSize bytes and stops after the top component's END line; the rest of
// the stream is left unread, apart from what the last buffer fill took in
// (at most bufferSize bytes, needed to see that the END line is not
// continued). A last line may lack its line end. Errors carry the "ical: "
// messages, "EOF" when the text ends early, or the source's own error; no
// partial tree on failure. Memory stays linear in the text's size.
Result<IcsComponent> ReadCalendarText(ByteSource& source, size_t bufferSize = 4096);

// The structural rules of one component (not of its children).
Status CheckIcsComponent(const IcsComponent& component);

// Writes the tree as text, one call of write per line (CR LF included).
// Checks each component before its BEGIN line; on a refusal it stops with the
// message, and lines already written stay written.
Status WriteCalendarText(const IcsComponent& calendar,
                         const std::function<void(std::string_view line)>& write);

// The whole text in one string, or the writer's refusal.
Result<std::string> WriteCalendarTextToString(const IcsComponent& calendar);

// Names what the writer produces. Reading a text it wrote and writing the
// tree again gives the same bytes (the ics fuzzer holds it to that), so a
// stored text marked with this version may be served as it is stored. Raise
// it with any change that makes the writer write some tree differently.
constexpr int kCalendarWriterVersion = 1;

// Replaces every property of that name with one holding the escaped text.
void SetTextProperty(IcsProps& props, std::string_view name, std::string_view text);

// Gives every VEVENT, VTODO and VJOURNAL of the tree that has no DTSTAMP one
// holding now; components that have one, and all others, stay as they are.
void SupplyMissingDtstamp(IcsComponent& calendar, std::chrono::sys_seconds now);

// t as an iCalendar UTC date-time, "YYYYMMDDTHHMMSSZ".
std::string FormatUtcDateTime(std::chrono::sys_seconds t);

// The fields of a DATE ("YYYYMMDD") or DATE-TIME ("YYYYMMDDTHHMMSS", with a
// final "Z" for UTC) as written. Nothing unless the shape is exact, the date
// exists and the time is at most 23:59:60 (60 being a leap second).
struct DateTimeFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool isDate = false;
  bool utc = false;
};
std::optional<DateTimeFields> ReadDateTimeFields(std::string_view text);

// RFC 5545 / RFC 7986 default value type of a property ("TEXT", "DATE-TIME",
// ...), or "" when the name has none.
std::string_view DefaultValueType(std::string_view propertyName);

}  // namespace orrery
