/*
 * Sorts request paths into resource classes by counting slashes, and turns the Depth header into
 * an enum, with no state kept between calls.
 */
#include "dav/resource.h"

#include <string>

namespace orrery {

ResourceClass ClassifyPath(std::string_view path) {
  std::string p = CleanPath(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p == "/") return ResourceClass::Root;
  size_t segments = 0;
  // Every slash counts, including the leading one ensured above: "/a/b/c" holds three and is a
  // Calendar, while five fall to Other.
  for (char c : p) {
    if (c == '/') ++segments;
  }
  switch (segments) {
    case 1: return ResourceClass::Principal;
    case 2: return ResourceClass::HomeSet;
    case 3: return ResourceClass::Calendar;
    case 4: return ResourceClass::Object;
    default: return ResourceClass::Other;
  }
}

Result<Depth> ReadDepth(const HttpRequest& msg) {
  const std::string_view v = msg["Depth"];
  if (v.empty() || v == "infinity") return Depth::Infinity;
  if (v == "0") return Depth::Zero;
  if (v == "1") return Depth::One;
  return Error::Status(400, "webdav: invalid Depth value");
}

}  // namespace orrery
