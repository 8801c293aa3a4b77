// A compact one-line rendering of a tree for test expectations:
// NAME[PROP;PARAM=<v1>,<v2>:value|...|CHILD[...]].
#pragma once

#include <string>

#include "ics/ics.h"

namespace orrery {

// Properties come first, in the map's name order, then children in their own order, so where a
// child stood among the properties does not show. It calls itself for each nesting level, so stack
// use grows with depth.
inline std::string Dump(const IcsComponent& c) {
  std::string out = c.name + "[";
  bool first = true;
  auto sep = [&] {
    if (!first) out += "|";
    first = false;
  };
  for (const auto& [name, list] : c.props) {
    for (const IcsProperty& p : list) {
      sep();
      out += p.name;
      for (const auto& [param, values] : p.params) {
        out += ";" + param + "=";
        for (size_t i = 0; i < values.size(); ++i) out += (i ? ",<" : "<") + values[i] + ">";
      }
      out += ":" + p.value;
    }
  }
  for (const IcsComponent& child : c.children) {
    sep();
    out += Dump(child);
  }
  return out + "]";
}

}  // namespace orrery
