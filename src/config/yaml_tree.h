// A read-only tree of the first YAML document of a text, with source lines.
// Internal to the configuration reader.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orrery::yaml {

enum class NodeKind { Null, Scalar, Sequence, Mapping, Alias };

struct Node {
  NodeKind kind = NodeKind::Null;
  int line = 0;       // 1-based line where the node starts
  bool plain = false; // a scalar written without quotes or tag
  std::string text;   // a scalar's content as written (no type conversion)
  // Sequence: the items. Mapping: key, value, key, value, ... in file order.
  std::vector<const Node*> children;
  const Node* target = nullptr;  // Alias: the anchored node (never an alias)

  // The node itself, or the node an alias refers to.
  const Node* Resolve() const { return kind == NodeKind::Alias ? target : this; }
};

// Owns every node of one document. Aliases share nodes, so the same node may
// appear under several parents; there are no cycles.
class Tree {
 public:
  const Node* root() const { return root_; }
  size_t size() const { return nodes_.size(); }

 private:
  friend class TreeBuilder;
  std::deque<Node> nodes_;  // stable addresses
  const Node* root_ = nullptr;
};

// Maximum nesting of collections; deeper documents are refused.
inline constexpr int kMaxDepth = 400;

// Parses the first document of `text`; later documents are not read.
// Errors: "EOF" when the text holds no document; "yaml: line N: <reason>"
// for malformed YAML. Never throws.
Result<Tree> ParseFirstDocument(std::string_view text);

}  // namespace orrery::yaml
