// Destroying a tree of owned nodes without recursion.
//
// A node that owns its children through smart pointers is destroyed recursively by default,
// one destructor frame per level, which a deep tree can turn into a stack overflow. Each tree
// type here (formulas, naive trees, operator trees) destroys its children in its destructor
// through `dismantle` instead: every node is destroyed only once it owns no children, so no
// destructor reaches further than its own node, and nothing is allocated.
#pragma once

#include <utility>

namespace korvo {

// The child slots of a node: the first and the second, null where the node has none (a leaf
// has neither, a unary node only the first).
template <class Ptr>
struct ChildSlots {
  Ptr* first = nullptr;
  Ptr* second = nullptr;
};

// Destroys the tree below `root`, and `root`. `slots_of(node)` gives a node's ChildSlots<Ptr>.
//
// The pending nodes are kept in the tree itself: a root whose first child has two slots is
// rotated below that child (the child's second subtree moving to the root's first slot), a first
// child with at most one slot is spliced out and destroyed, and a root without a first child is
// destroyed and replaced by its second. Each rotation lengthens the chain of second children
// from the root, which only destroying a root shortens, so the walk ends after at most twice as
// many steps as there are nodes.
template <class Ptr, class SlotsOf>
void dismantle(Ptr root, SlotsOf slots_of) noexcept {
  while (root) {
    const ChildSlots<Ptr> slots = slots_of(*root);
    if (slots.first != nullptr && *slots.first) {
      Ptr child = std::move(*slots.first);
      const ChildSlots<Ptr> below = slots_of(*child);
      if (below.second != nullptr) {
        *slots.first = std::move(*below.second);
        *below.second = std::move(root);
        root = std::move(child);
      } else if (below.first != nullptr) {
        *slots.first = std::move(*below.first);
      }
      // Otherwise `child` is destroyed here, without children.
      continue;
    }
    Ptr next = slots.second != nullptr ? std::move(*slots.second) : Ptr();
    root = std::move(next);
  }
}

}  // namespace korvo
