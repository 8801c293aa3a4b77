// Read, write, read again: reading must never crash; a tree that writes must
// read back equal, and write the same bytes a second time. Reading through a
// tiny buffer must agree with reading through the usual one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ics/ics.h"

namespace {

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

orrery::Result<orrery::IcsComponent> read(std::string_view text, size_t bufferSize) {
  orrery::StringSource source(text);
  return orrery::ReadCalendarText(source, bufferSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = read(text, 4096);
  auto small = read(text, 3);
  if (tree.ok() != small.ok()) fail("buffer size changes the outcome", "");
  if (!tree.ok()) {
    if (tree.error().Message() != small.error().Message()) {
      fail("buffer size changes the error", tree.error().Message() + " / " + small.error().Message());
    }
    return 0;
  }
  if (!(*tree == *small)) fail("buffer size changes the tree", "");

  auto written = orrery::WriteCalendarTextToString(*tree);
  if (!written.ok()) return 0;
  auto again = read(*written, 4096);
  if (!again.ok()) fail("written text does not read", again.error().Message());
  if (!(*again == *tree)) fail("written text reads as another tree", *written);
  auto rewritten = orrery::WriteCalendarTextToString(*again);
  if (!rewritten.ok()) fail("tree read back does not write", rewritten.error().Message());
  if (*rewritten != *written) fail("second write differs", *rewritten);
  return 0;
}
