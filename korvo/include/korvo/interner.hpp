// Interned names.
//
// Every signal and variable name is turned once into an immortal canonical text by the calling
// thread's interner, so steps, formulas and maps hold names as a pointer and a length that
// never dangle and copy for free. Two threads may hold different copies of one text, so names
// compare and hash by content, never by address.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace korvo {

class Name {
 public:
  // The empty name.
  constexpr Name() = default;

  constexpr const char* data() const { return data_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr std::string_view view() const { return {data_, size_}; }

  friend bool operator==(Name a, Name b) {
    return a.size_ == b.size_ &&
           (a.data_ == b.data_ || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }
  friend bool operator==(Name a, std::string_view b) { return a.view() == b; }
  // Byte-wise content order; used by sorted signal sets.
  friend std::strong_ordering operator<=>(Name a, Name b) { return a.view() <=> b.view(); }

 private:
  friend Name intern(std::string_view text);
  // "output" lives in static storage, which is as immortal as interned storage.
  friend constexpr Name output_name();
  constexpr Name(const char* data, std::size_t size) : data_(data), size_(size) {}

  const char* data_ = "";
  std::size_t size_ = 0;
};

// The calling thread's canonical copy of `text`; interning equal text again on the same thread
// returns the same storage. The storage is never freed.
Name intern(std::string_view text);

// The name every operator output carries, "output".
constexpr Name output_name() { return Name("output", 6); }

// A content hash of a name's bytes, mixed with a per-map seed.
std::uint64_t hash_bytes(std::string_view bytes, std::uint64_t seed);

// A fresh random seed for one hash map or set.
std::uint64_t new_hash_seed();

// Seeded content hash usable by unordered containers keyed by Name; transparent, so lookups
// by string_view need no interning.
struct NameHash {
  using is_transparent = void;
  std::uint64_t seed = new_hash_seed();
  std::size_t operator()(Name n) const { return hash_bytes(n.view(), seed); }
  std::size_t operator()(std::string_view s) const { return hash_bytes(s, seed); }
};

struct NameEqual {
  using is_transparent = void;
  bool operator()(Name a, Name b) const { return a == b; }
  bool operator()(Name a, std::string_view b) const { return a.view() == b; }
  bool operator()(std::string_view a, Name b) const { return a == b.view(); }
};

}  // namespace korvo
