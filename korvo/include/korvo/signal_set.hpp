// A small set of interned names: the signals a formula or operator subtree reads.
//
// Formulas read a handful of signals, so a sorted vector beats a hash set for both membership
// tests on the per-sample path and memory. Membership compares by content.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "korvo/interner.hpp"

namespace korvo {

class SignalSet {
 public:
  SignalSet() = default;
  SignalSet(std::initializer_list<Name> names) {
    for (Name n : names) insert(n);
  }

  // Adds a name; returns whether it was new.
  bool insert(Name name) {
    auto it = std::lower_bound(names_.begin(), names_.end(), name);
    if (it != names_.end() && *it == name) return false;
    names_.insert(it, name);
    return true;
  }
  void insert_all(const SignalSet& other) {
    for (Name n : other.names_) insert(n);
  }
  bool contains(Name name) const {
    if (names_.size() <= 8) {
      return std::find(names_.begin(), names_.end(), name) != names_.end();
    }
    return std::binary_search(names_.begin(), names_.end(), name);
  }
  bool empty() const { return names_.empty(); }
  std::size_t size() const { return names_.size(); }
  std::size_t capacity() const { return names_.capacity(); }
  void clear() { names_.clear(); }

  // Names in ascending byte order.
  auto begin() const { return names_.begin(); }
  auto end() const { return names_.end(); }

  friend bool operator==(const SignalSet&, const SignalSet&) = default;

 private:
  std::vector<Name> names_;
};

// Implemented by every operator and by FormulaDefinition: the input signals a subtree reads.
class SignalIdentifier {
 public:
  virtual ~SignalIdentifier() = default;
  virtual SignalSet get_signal_identifiers() = 0;
};

}  // namespace korvo
