// The Content-Type reader: any header value, no crash, and a type that reads
// back as itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dav/media_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orrery;
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  (void)IsXmlMediaType(value);
  auto mt = ParseMediaType(value);
  if (!mt) return 0;
  for (char c : mt->type) {
    if (c >= 'A' && c <= 'Z') __builtin_trap();
  }
  auto again = ParseMediaType(mt->type);
  if (!again || again->type != mt->type) __builtin_trap();
  return 0;
}
