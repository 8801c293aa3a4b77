#include "config/yaml_tree.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <exception>
#include <map>
#include <sstream>

namespace orrery::yaml {
namespace {

// Raised from inside the parser's callbacks; caught in ParseFirstDocument.
struct TreeFault {
  int line;
  std::string reason;
};

int lineOf(const YAML::Mark& mark) { return mark.is_null() ? 0 : mark.line + 1; }

std::string syntaxMessage(int line, const std::string& reason) {
  if (line <= 0) return "yaml: " + reason;
  return "yaml: line " + std::to_string(line) + ": " + reason;
}

}  // namespace

// Builds the tree from parser events with an explicit stack, so the depth of
// the document costs no stack of ours.
class TreeBuilder final : public YAML::EventHandler {
 public:
  explicit TreeBuilder(Tree& tree) : tree_(tree) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node& n = add(NodeKind::Null, mark);
    finish(n, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // The parser has checked that the anchor exists; a miss here means the
    // alias sits inside the very node it names.
    if (it == anchors_.end()) {
      throw TreeFault{lineOf(mark), "alias refers to a node that contains it"};
    }
    Node& n = add(NodeKind::Alias, mark);
    n.target = it->second;
    finish(n, YAML::NullAnchor);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node& n = add(NodeKind::Scalar, mark);
    n.text = value;
    n.plain = tag == "?";
    finish(n, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(add(NodeKind::Sequence, mark), anchor, mark);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(add(NodeKind::Mapping, mark), anchor, mark);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    Node* node;
    YAML::anchor_t anchor;
  };

  Node& add(NodeKind kind, const YAML::Mark& mark) {
    Node& n = tree_.nodes_.emplace_back();
    n.kind = kind;
    n.line = lineOf(mark);
    return n;
  }

  void open(Node& n, YAML::anchor_t anchor, const YAML::Mark& mark) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      throw TreeFault{lineOf(mark), "document nested deeper than " +
                                        std::to_string(kMaxDepth) + " levels"};
    }
    stack_.push_back({&n, anchor});
  }

  void close() {
    Open top = stack_.back();
    stack_.pop_back();
    finish(*top.node, top.anchor);
  }

  // Anchors become visible once their node is complete, so no alias can make
  // a cycle.
  void finish(Node& n, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n.kind == NodeKind::Alias ? n.target : &n;
    if (stack_.empty()) {
      tree_.root_ = &n;
    } else {
      stack_.back().node->children.push_back(&n);
    }
  }

  Tree& tree_;
  std::vector<Open> stack_;
  std::map<YAML::anchor_t, const Node*> anchors_;
};

Result<Tree> ParseFirstDocument(std::string_view text) {
  Tree tree;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder(tree);
    if (!parser.HandleNextDocument(builder)) return Error::Plain("EOF");
  } catch (const TreeFault& f) {
    return Error::Plain(syntaxMessage(f.line, f.reason));
  } catch (const YAML::DeepRecursion&) {
    // Its position is not meaningful; our own depth check normally fires first.
    return Error::Plain(syntaxMessage(0, "document nested too deeply"));
  } catch (const YAML::Exception& e) {
    return Error::Plain(syntaxMessage(lineOf(e.mark), e.msg));
  } catch (const std::exception& e) {
    return Error::Plain(syntaxMessage(0, e.what()));
  }
  // A document always yields a root event; guard anyway.
  if (tree.root() == nullptr) return Error::Plain("EOF");
  return tree;
}

}  // namespace orrery::yaml
