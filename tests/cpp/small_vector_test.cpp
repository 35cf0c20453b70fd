// SmallVector against std::vector: random pushes, filtered appends, clears, copies, moves and
// assignments, in and out of the in-place storage, over an element type that owns memory (so
// that a lost or doubled element shows as a leak or a double free under the sanitizers).
#include "korvo/small_vector.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace korvo {
namespace {

using Small = SmallVector<std::string, 2>;

// Compares size, emptiness, capacity at least size, indexing, iteration, front and back against
// the std::vector model.
void expect_same(const Small& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.empty(), want.empty());
  EXPECT_GE(got.capacity(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "at " << i;
  std::size_t n = 0;
  for (const std::string& s : got) EXPECT_EQ(s, want[n++]);
  if (!want.empty()) {
    EXPECT_EQ(got.front(), want.front());
    EXPECT_EQ(got.back(), want.back());
  }
}

// Two strings fit in place with capacity 2; the third push moves everything to the heap with
// capacity 4.
TEST(SmallVectorTest, KeepsTheFirstElementsInPlace) {
  Small v;
  EXPECT_EQ(v.capacity(), 2u);
  v.push_back("a");
  v.emplace_back(3, 'b');
  EXPECT_EQ(v.capacity(), 2u);
  v.push_back("c");
  EXPECT_EQ(v.capacity(), 4u);
  expect_same(v, {"a", "bbb", "c"});
  Small w{"x"};
  // Reserving within the in-place size leaves the capacity at 2.
  w.reserve(2);
  EXPECT_EQ(w.capacity(), 2u);
  // Value-initialised like a result's output list: empty, in place.
  Small value_initialised{};
  EXPECT_TRUE(value_initialised.empty());
  EXPECT_EQ(value_initialised.capacity(), 2u);
  // emplace_first builds the first element of an empty vector, both fresh and after clear.
  value_initialised.emplace_first(3, 'f');
  value_initialised.push_back("g");
  value_initialised.push_back("h");
  expect_same(value_initialised, {"fff", "g", "h"});
  value_initialised.clear();
  value_initialised.emplace_first("i");
  expect_same(value_initialised, {"i"});
}

TEST(SmallVectorTest, PushOfItsOwnElementWhileGrowing) {
  Small v{"first", "second"};
  // The third element forces growth while the argument refers into the storage being replaced, and
  // the expected contents show the copy survives.
  v.push_back(v[0]);
  v.push_back(v.back());
  expect_same(v, {"first", "second", "first", "first"});
}

TEST(SmallVectorTest, MovesLeaveTheSourceEmptyAndUsable) {
  // The counts fall on both sides of the in-place limit of two, so moves of both in-place and heap
  // storage are covered.
  for (const std::size_t count : {0u, 1u, 2u, 3u, 9u}) {
    SCOPED_TRACE(count);
    std::vector<std::string> model;
    Small source;
    for (std::size_t i = 0; i < count; ++i) {
      model.push_back(std::string(20, static_cast<char>('a' + i)));
      source.push_back(model.back());
    }
    Small moved(std::move(source));
    expect_same(moved, model);
    // A moved-from vector must be empty and accept new elements.
    expect_same(source, {});
    source.push_back("again");
    expect_same(source, {"again"});
    Small assigned{"old", "values", "here"};
    assigned = std::move(moved);
    expect_same(assigned, model);
    expect_same(moved, {});
  }
}

TEST(SmallVectorTest, RandomOperationsMatchStdVector) {
  std::mt19937_64 rng(7);
  std::vector<std::string> model;
  Small v;
  for (int step = 0; step < 20'000; ++step) {
    // Cases 0–2 push (a third of the time), then clear, copy, move, assign, filtered append, and
    // by default reserve.
    switch (rng() % 9) {
      case 0:
      case 1:
      case 2: {
        // Long enough to live on the heap, so a lost or doubled string is a sanitizer report.
        std::string s(17 + rng() % 5, static_cast<char>('a' + rng() % 26));
        model.push_back(s);
        v.push_back(std::move(s));
        break;
      }
      case 3:
        // Clears happen one time in four, so the vector often grows past the in-place size.
        if (rng() % 4 == 0) {
          model.clear();
          v.clear();
        }
        break;
      case 4: {
        Small copy(v);
        expect_same(copy, model);
        EXPECT_TRUE(copy == v);
        // The copy goes back into v, so copy assignment of equal contents is also checked.
        v = copy;
        break;
      }
      case 5: {
        Small moved(std::move(v));
        v = std::move(moved);
        break;
      }
      case 6: {
        Small other{"one", "two", "three"};
        other = v;
        EXPECT_TRUE(other == v);
        const Small& self = v;
        // Self-assignment through a const reference must leave the contents intact.
        v = self;
        break;
      }
      case 7: {
        std::vector<std::string> source(rng() % 5);
        for (std::string& s : source) s.assign(17 + rng() % 5, static_cast<char>('a' + rng() % 26));
        // The model keeps the same strings that append_if keeps: those whose first character has
        // its low bit set.
        const auto odd = [](const std::string& s) { return (s[0] & 1) != 0; };
        for (const std::string& s : source) {
          if (odd(s)) model.push_back(s);
        }
        v.append_if(source.data(), source.data() + source.size(), odd);
        break;
      }
      default:
        // Reserves up to two beyond the current size, sometimes crossing the in-place limit.
        v.reserve(v.size() + rng() % 3);
        break;
    }
    expect_same(v, model);
    // Stops at the first failure instead of repeating it for the remaining operations.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace korvo
