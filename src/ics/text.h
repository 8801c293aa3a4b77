// Text helpers shared by the reader and the setter.
#pragma once

#include <string>
#include <string_view>

namespace orrery {

// out = s with every letter mapped to upper case (Unicode simple mapping).
// Bytes that are not valid UTF-8 are copied unchanged.
void AssignUpper(std::string& out, std::string_view s);

}  // namespace orrery
