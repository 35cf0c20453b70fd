#include "korvo/interner.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_set>

namespace korvo {

std::uint64_t hash_bytes(std::string_view bytes, std::uint64_t seed) {
  // A multiply-fold hash over 8-byte words: fast for short names, seeded per map.
  constexpr std::uint64_t k0 = 0x9e3779b97f4a7c15ull;
  constexpr std::uint64_t k1 = 0xbf58476d1ce4e5b9ull;
  __extension__ using u128 = unsigned __int128;
  const auto fold = [](std::uint64_t a, std::uint64_t b) {
    const u128 r = static_cast<u128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  };
  std::uint64_t h = seed ^ (bytes.size() * k0);
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = fold(h ^ w, k1);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  return fold(h ^ tail ^ (std::uint64_t{n} << 56), k0);
}

std::uint64_t new_hash_seed() {
  // One random_device read per thread, then a splitmix64 sequence: each map gets its own seed.
  thread_local std::uint64_t state = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

namespace {

// Interned bytes live in chunks that are never freed. Every chunk is linked into one
// process-wide list so that the storage stays reachable (and leak checkers stay quiet) after
// the thread whose interner made it has ended.
struct Chunk {
  Chunk* next;
  std::size_t size;
  char bytes[1];
};
std::atomic<Chunk*> all_chunks{nullptr};

Chunk* new_chunk(std::size_t size) {
  void* raw = ::operator new(offsetof(Chunk, bytes) + size);
  Chunk* chunk = static_cast<Chunk*>(raw);
  chunk->size = size;
  chunk->next = all_chunks.load(std::memory_order_relaxed);
  while (!all_chunks.compare_exchange_weak(chunk->next, chunk, std::memory_order_release,
                                           std::memory_order_relaxed)) {
  }
  return chunk;
}

struct TextHash {
  using is_transparent = void;
  std::uint64_t seed = new_hash_seed();
  std::size_t operator()(std::string_view s) const { return hash_bytes(s, seed); }
};

class ThreadInterner {
 public:
  std::string_view intern(std::string_view text) {
    if (auto it = set_.find(text); it != set_.end()) return *it;
    const std::string_view stored = store(text);
    set_.insert(stored);
    return stored;
  }

 private:
  std::string_view store(std::string_view text) {
    constexpr std::size_t chunk_size = 4096;
    if (text.size() > chunk_size / 4) {
      Chunk* own = new_chunk(text.size());
      std::memcpy(own->bytes, text.data(), text.size());
      return {own->bytes, text.size()};
    }
    if (free_ < text.size()) {
      next_ = new_chunk(chunk_size)->bytes;
      free_ = chunk_size;
    }
    char* at = next_;
    std::memcpy(at, text.data(), text.size());
    next_ += text.size();
    free_ -= text.size();
    return {at, text.size()};
  }

  std::unordered_set<std::string_view, TextHash, std::equal_to<>> set_;
  char* next_ = nullptr;
  std::size_t free_ = 0;
};

}  // namespace

Name intern(std::string_view text) {
  if (text.empty()) return Name();
  thread_local ThreadInterner interner;
  const std::string_view stored = interner.intern(text);
  return Name(stored.data(), stored.size());
}

}  // namespace korvo
