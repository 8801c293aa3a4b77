// What a request path names, and the Depth header.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/http.h"

namespace orrery {

enum class ResourceClass { Root, Principal, HomeSet, Calendar, Object, Other };

// Decided from the number of segments of the cleaned path alone.
ResourceClass ClassifyPath(std::string_view path);

enum class Depth { Zero, One, Infinity };

// First "Depth" header: absent or empty is infinity; "0", "1", "infinity"
// exactly; anything else 400 "webdav: invalid Depth value".
Result<Depth> ReadDepth(const HttpRequest& msg);

}  // namespace orrery
