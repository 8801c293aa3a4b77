#include <utility>
#include <vector>

#include "ics/ics.h"

namespace orrery {
namespace {

using Base = std::vector<IcsComponent>;

// Copies from's components into to, level by level.
void copyChildren(const Base& from, Base& to) {
  struct Pending {
    const Base* from;
    Base* to;
  };
  std::vector<Pending> pending{{&from, &to}};
  while (!pending.empty()) {
    Pending p = pending.back();
    pending.pop_back();
    // Reserved first, so the addresses taken below stay valid.
    p.to->reserve(p.to->size() + p.from->size());
    for (const IcsComponent& child : *p.from) {
      IcsComponent& copy = p.to->emplace_back();
      copy.name = child.name;
      copy.props = child.props;
      if (!child.children.empty()) pending.push_back({&child.children, &copy.children});
    }
  }
}

}  // namespace

IcsChildren::IcsChildren(std::initializer_list<IcsComponent> children) {
  for (const IcsComponent& c : children) {
    IcsComponent& copy = emplace_back();
    copy.name = c.name;
    copy.props = c.props;
    copyChildren(c.children, copy.children);
  }
}

IcsChildren::IcsChildren(std::vector<IcsComponent>&& children) noexcept : Base(std::move(children)) {}

IcsChildren::IcsChildren(const std::vector<IcsComponent>& children) { copyChildren(children, *this); }

IcsChildren::IcsChildren(const IcsChildren& other) : Base() { copyChildren(other, *this); }

IcsChildren& IcsChildren::operator=(const IcsChildren& other) {
  if (this != &other) {
    IcsChildren copy(other);
    swap(copy);
  }
  return *this;
}

IcsChildren& IcsChildren::operator=(IcsChildren&& other) noexcept {
  if (this != &other) {
    IcsChildren old(std::move(static_cast<Base&>(*this)));
    Base::operator=(std::move(static_cast<Base&>(other)));
  }
  return *this;
}

IcsChildren::~IcsChildren() {
  // Once no grandchild has children of its own, destroying the rest recurses
  // two levels at most; deeper descendants are detached and dropped one by
  // one. Ordinary calendars are three levels deep and detach nothing.
  std::vector<IcsComponent> pending;
  for (IcsComponent& c : *this) {
    for (IcsComponent& g : c.children) {
      for (IcsComponent& d : g.children) pending.push_back(std::move(d));
      static_cast<Base&>(g.children).clear();
    }
  }
  while (!pending.empty()) {
    IcsComponent c = std::move(pending.back());
    pending.pop_back();
    for (IcsComponent& g : c.children) pending.push_back(std::move(g));
    static_cast<Base&>(c.children).clear();
  }
}

bool operator==(const IcsComponent& a, const IcsComponent& b) {
  std::vector<std::pair<const IcsComponent*, const IcsComponent*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->name != y->name || x->children.size() != y->children.size() || x->props != y->props) {
      return false;
    }
    for (size_t i = 0; i < x->children.size(); ++i) {
      pending.push_back({&x->children[i], &y->children[i]});
    }
  }
  return true;
}

}  // namespace orrery
