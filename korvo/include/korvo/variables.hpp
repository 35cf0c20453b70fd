// The shared map of named numeric values that variable predicates (x > $limit) read at every
// update.
//
// `Variables` is a handle: copies share one map through a non-atomic reference count, so a
// value set through any handle is seen at once by every other (the Python object, the monitor,
// each variable predicate). A run-time borrow flag admits many readers or one writer; breaking
// that discipline is a stop. A map and its handles belong to one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvo/interner.hpp"

namespace korvo {

class Variables {
 public:
  // A handle to a new, empty map.
  Variables();
  Variables(const Variables& other) noexcept;
  Variables(Variables&& other) noexcept;
  Variables& operator=(Variables other) noexcept;
  ~Variables();

  std::optional<double> get(std::string_view name) const;
  // Overwrites an existing entry (keeping its stored name) or interns the name and inserts it.
  void set(std::string_view name, double value);
  std::optional<double> remove(std::string_view name);
  bool contains(std::string_view name) const;
  // Removes every entry; the storage is kept.
  void clear();
  bool is_empty() const;
  std::size_t size() const;
  // Snapshots in the map's (unspecified) iteration order.
  std::vector<std::pair<Name, double>> iter() const;
  std::vector<Name> names() const;

  // Whether two handles share one map.
  bool same_map(const Variables& other) const { return shared_ == other.shared_; }
  // Number of handles sharing the map.
  std::size_t use_count() const;

 private:
  struct Shared;
  class ReadGuard;
  class WriteGuard;

  Shared* shared_;
};

}  // namespace korvo
