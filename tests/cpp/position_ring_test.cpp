#include "korvo/position_ring.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

namespace korvo {
namespace {

TEST(PositionRingTest, PositionsSurviveGrowthAcrossTheWrapAround) {
  PositionRing<int> ring;
  // Slide a window of 5 along 20 entries, so that the ring wraps, then grow it while wrapped.
  for (int i = 0; i < 20; ++i) {
    ring.push_back(i);
    if (ring.size() > 5) ring.pop_front_to(ring.begin() + 1);
  }
  EXPECT_EQ(ring.capacity(), 8u);
  for (int i = 20; i < 40; ++i) ring.push_back(i);
  EXPECT_EQ(ring.begin(), 15u);
  EXPECT_EQ(ring.end(), 40u);
  EXPECT_EQ(ring.capacity(), 32u);
  for (PositionRing<int>::Position p = ring.begin(); p < ring.end(); ++p) {
    EXPECT_EQ(ring[p], static_cast<int>(p));
  }
  EXPECT_EQ(ring.back(), 39);
}

TEST(PositionRingTest, SpanLoopReserveAndClear) {
  PositionRing<int> ring;
  ring.reserve(20);
  EXPECT_EQ(ring.capacity(), 32u);
  for (int i = 0; i < 10; ++i) ring.push_back(i);
  // A loop on the span drops two at the front and appends one, then hands the range back.
  PositionRing<int>::Span span = ring.span();
  span.begin += 2;
  span[span.end++] = 10;
  ring.assign_range(span.begin, span.end);
  EXPECT_EQ(ring.begin(), 2u);
  EXPECT_EQ(ring.size(), 9u);
  EXPECT_EQ(ring.back(), 10);

  ring.clear();
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.begin(), 0u);
  EXPECT_EQ(ring.capacity(), 32u);
  ring.push_back(7);
  EXPECT_EQ(ring[0], 7);
}

TEST(PositionRingTest, CopiesKeepTheEntriesAndAMovedFromRingStartsOver) {
  PositionRing<int> ring;
  for (int i = 0; i < 12; ++i) ring.push_back(i);
  ring.pop_front_to(5);
  PositionRing<int> copy = ring;
  EXPECT_EQ(copy.begin(), 5u);
  EXPECT_EQ(copy.capacity(), 16u);
  EXPECT_EQ(copy.back(), 11);

  PositionRing<int> moved = std::move(ring);
  EXPECT_EQ(moved.begin(), 5u);
  EXPECT_EQ(moved.back(), 11);
  // The source holds no storage any more, and grows again from nothing when reused.
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.capacity(), 0u);
  ring.push_back(3);
  EXPECT_EQ(ring[0], 3);
  EXPECT_EQ(ring.capacity(), 8u);
}

}  // namespace
}  // namespace korvo
