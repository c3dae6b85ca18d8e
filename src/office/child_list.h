// ChildList: the children of a node in one of the office readers' trees (XML
// nodes, document elements, HTML nodes). A vector in every respect except
// its destructor, which takes the subtree apart with an explicit stack: a
// document may nest elements as deeply as its parser allows, and the
// default destructor would recurse once per level on the stack of whatever
// thread drops the tree.
//
// T must have a member `children` of type ChildList<T>.
#pragma once

#include <utility>
#include <vector>

namespace nuvra::office {

template <class T>
class ChildList : public std::vector<T> {
 public:
  using Base = std::vector<T>;
  using Base::Base;

  ChildList() = default;
  ChildList(const Base& v) : Base(v) {}  // NOLINT(google-explicit-constructor): a list is a vector
  ChildList(Base&& v) noexcept : Base(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  ChildList(const ChildList&) = default;
  ChildList(ChildList&&) noexcept = default;
  ChildList& operator=(const ChildList&) = default;
  ChildList& operator=(ChildList&&) noexcept = default;
  ChildList& operator=(const Base& v) {
    Base::operator=(v);
    return *this;
  }
  ChildList& operator=(Base&& v) noexcept {
    Base::operator=(std::move(v));
    return *this;
  }

  ~ChildList() {
    // Every list below this one is moved out before the node holding it is
    // destroyed, so each destruction here meets only empty lists.
    std::vector<Base> pending;
    Detach(*this, pending);
    while (!pending.empty()) {
      Base list = std::move(pending.back());
      pending.pop_back();
      Detach(list, pending);
    }
  }

 private:
  static void Detach(Base& list, std::vector<Base>& pending) {
    for (T& node : list) {
      if (!node.children.empty()) pending.push_back(std::move(static_cast<Base&>(node.children)));
    }
  }
};

}  // namespace nuvra::office
