// iCalendar text: a shallow tree (values stay the raw text after the colon),
// its reader, its structural checks and its writer.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orrery {

// Parameter name (upper case) -> values in the order read.
using IcsParams = std::map<std::string, std::vector<std::string>>;

struct IcsProperty {
  std::string name;   // upper case
  IcsParams params;
  std::string value;  // raw text after the colon
};

// Property name (upper case) -> occurrences in the order read. Iteration is in
// byte order of the names, which is the order the writer emits.
using IcsProps = std::map<std::string, std::vector<IcsProperty>>;

struct IcsComponent {
  std::string name;  // upper case
  IcsProps props;
  std::vector<IcsComponent> children;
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
// the stream is left unread. No partial tree on failure.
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

// Replaces every property of that name with one holding the escaped text.
void SetTextProperty(IcsProps& props, std::string_view name, std::string_view text);

// RFC 5545 / RFC 7986 default value type of a property ("TEXT", "DATE-TIME",
// ...), or "" when the name has none.
std::string_view DefaultValueType(std::string_view propertyName);

}  // namespace orrery
