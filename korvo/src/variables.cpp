/*
 * A Variables object is a handle to one shared, reference-counted map from interned names to
 * doubles. Copies and moves share the map, and the last handle destroyed deletes it. Each access
 * holds a read or write guard on the shared borrow counter for its duration. The guard stops when
 * a write would overlap any other access or a read would overlap a write, so an overlapping access
 * halts instead of going ahead.
 */
#include "korvo/variables.hpp"

#include "korvo/stop.hpp"

namespace korvo {

struct Variables::Shared {
  // The handle that creates the map counts as the first one.
  std::size_t handles = 1;
  // 0 free, n > 0 readers, -1 one writer.
  long borrow = 0;
  std::unordered_map<Name, double, NameHash, NameEqual> map;
};

class Variables::ReadGuard {
 public:
  explicit ReadGuard(Shared& s) : s_(s) {
    // Any number of readers may hold the map at once; a reader is refused only while a writer
    // holds it.
    if (s_.borrow < 0) stop("Variables map already mutably borrowed");
    ++s_.borrow;
  }
  ~ReadGuard() { --s_.borrow; }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  Shared& s_;
};

class Variables::WriteGuard {
 public:
  explicit WriteGuard(Shared& s) : s_(s) {
    // A writer needs the map to be free of readers and writers alike.
    if (s_.borrow != 0) stop("Variables map already borrowed");
    s_.borrow = -1;
  }
  ~WriteGuard() { s_.borrow = 0; }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  Shared& s_;
};

Variables::Variables() : shared_(new Shared) {}
Variables::Variables(const Variables& other) noexcept : shared_(other.shared_) {
  ++shared_->handles;
}
// Moving shares like copying, so a moved-from handle stays a valid view of the map.
Variables::Variables(Variables&& other) noexcept
    : Variables(static_cast<const Variables&>(other)) {}
// Taking the argument by value does the copy, which counts one more handle. The swap then hands
// the old map to the parameter, whose destructor releases it.
Variables& Variables::operator=(Variables other) noexcept {
  std::swap(shared_, other.shared_);
  return *this;
}
Variables::~Variables() {
  // The map is freed only when the count of handles reaches zero.
  if (--shared_->handles == 0) delete shared_;
}

std::optional<double> Variables::get(std::string_view name) const {
  ReadGuard guard(*shared_);
  auto it = shared_->map.find(name);
  if (it == shared_->map.end()) return std::nullopt;
  return it->second;
}

void Variables::set(std::string_view name, double value) {
  WriteGuard guard(*shared_);
  // The lookup by string_view finds an existing name without interning it; only a new name is
  // interned.
  if (auto it = shared_->map.find(name); it != shared_->map.end()) {
    it->second = value;
    return;
  }
  shared_->map.emplace(intern(name), value);
}

std::optional<double> Variables::remove(std::string_view name) {
  WriteGuard guard(*shared_);
  auto it = shared_->map.find(name);
  if (it == shared_->map.end()) return std::nullopt;
  // The value is copied out before erase, which invalidates the iterator.
  const double value = it->second;
  shared_->map.erase(it);
  return value;
}

bool Variables::contains(std::string_view name) const {
  ReadGuard guard(*shared_);
  return shared_->map.find(name) != shared_->map.end();
}

void Variables::clear() {
  WriteGuard guard(*shared_);
  shared_->map.clear();
}

bool Variables::is_empty() const {
  ReadGuard guard(*shared_);
  return shared_->map.empty();
}

std::size_t Variables::size() const {
  ReadGuard guard(*shared_);
  return shared_->map.size();
}

// The pairs are copied under the read guard, in the map's unspecified order.
std::vector<std::pair<Name, double>> Variables::iter() const {
  ReadGuard guard(*shared_);
  return {shared_->map.begin(), shared_->map.end()};
}

std::vector<Name> Variables::names() const {
  ReadGuard guard(*shared_);
  std::vector<Name> out;
  out.reserve(shared_->map.size());
  for (const auto& entry : shared_->map) out.push_back(entry.first);
  return out;
}

std::size_t Variables::use_count() const { return shared_->handles; }

}  // namespace korvo
