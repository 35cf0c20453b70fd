// A vector that keeps its first N elements inside the object.
//
// A monitor call returns one result per synchronized step, and each result almost always holds
// one output: with the elements in place, the common call makes no allocation for either list.
// Beyond N elements the storage moves to the heap and grows by doubling, as std::vector does.
// Only the operations the results need are here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>

namespace korvo {

template <class T, std::size_t N>
class SmallVector {
  static_assert(N > 0, "a SmallVector keeps at least one element in place");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  // User-provided, so that value-initialization (`SmallVector v{};`) leaves the unused in-place
  // storage alone instead of zeroing it.
  SmallVector() noexcept {}
  SmallVector(std::initializer_list<T> values) { append(values.begin(), values.end()); }
  SmallVector(const SmallVector& other) { append(other.begin(), other.end()); }
  SmallVector(SmallVector&& other) noexcept { take(std::move(other)); }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      clear();
      append(other.begin(), other.end());
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      release();
      take(std::move(other));
    }
    return *this;
  }
  ~SmallVector() {
    std::destroy(begin(), end());
    if (!is_inline()) std::allocator<T>().deallocate(data_, capacity_);
  }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_type capacity() const noexcept { return capacity_; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  T& operator[](size_type i) noexcept { return data_[i]; }
  const T& operator[](size_type i) const noexcept { return data_[i]; }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  void reserve(size_type wanted) {
    if (wanted > capacity_) relocate(wanted);
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) [[unlikely]] {
      return grow_and_emplace_back(std::forward<Args>(args)...);
    }
    return *::new (static_cast<void*>(data_ + size_++)) T(std::forward<Args>(args)...);
  }
  // emplace_back for a vector known to be empty, which always has room for one element.
  template <class... Args>
  T& emplace_first(Args&&... args) {
    T& element = *::new (static_cast<void*>(data_)) T(std::forward<Args>(args)...);
    size_ = 1;
    return element;
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  // Appends copies of the elements of [first, last) for which `keep` holds, in order; the range
  // must not be part of this vector.
  template <class Keep>
  void append_if(const T* first, const T* last, Keep keep) {
    reserve(size_ + static_cast<size_type>(last - first));
    size_type count = size_;
    for (; first != last; ++first) {
      if (keep(*first)) ::new (static_cast<void*>(data_ + count++)) T(*first);
    }
    size_ = count;
  }
  void clear() noexcept {
    std::destroy(begin(), end());
    size_ = 0;
  }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  bool is_inline() const noexcept { return data_ == inline_data(); }
  T* inline_data() noexcept { return std::launder(reinterpret_cast<T*>(inline_)); }
  const T* inline_data() const noexcept {
    return std::launder(reinterpret_cast<const T*>(inline_));
  }

  template <class It>
  void append(It first, It last) {
    reserve(size_ + static_cast<size_type>(std::distance(first, last)));
    for (; first != last; ++first) ::new (static_cast<void*>(data_ + size_++)) T(*first);
  }

  // Out of line, so that the common append stays small where it is inlined.
  template <class... Args>
  [[gnu::noinline]] T& grow_and_emplace_back(Args&&... args) {
    // The new element is made first: the arguments may refer to an element of this vector.
    T value(std::forward<Args>(args)...);
    relocate(capacity_ * 2);
    return *::new (static_cast<void*>(data_ + size_++)) T(std::move(value));
  }

  // Moves the elements to heap storage for `wanted` elements.
  [[gnu::noinline]] void relocate(size_type wanted) {
    T* fresh = std::allocator<T>().allocate(wanted);
    std::uninitialized_move(begin(), end(), fresh);
    std::destroy(begin(), end());
    if (!is_inline()) std::allocator<T>().deallocate(data_, capacity_);
    data_ = fresh;
    capacity_ = wanted;
  }

  // Takes other's elements (its heap storage, or moved one by one from its place) and leaves
  // it empty; this vector holds nothing before.
  void take(SmallVector&& other) noexcept {
    if (other.is_inline()) {
      data_ = inline_data();
      capacity_ = N;
      std::uninitialized_move(other.begin(), other.end(), data_);
      size_ = other.size_;
      other.clear();
      return;
    }
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = other.inline_data();
    other.size_ = 0;
    other.capacity_ = N;
  }

  void release() noexcept {
    clear();
    if (!is_inline()) std::allocator<T>().deallocate(data_, capacity_);
    data_ = inline_data();
    capacity_ = N;
  }

  alignas(T) unsigned char inline_[N * sizeof(T)];
  T* data_ = inline_data();
  size_type size_ = 0;
  size_type capacity_ = N;
};

}  // namespace korvo
