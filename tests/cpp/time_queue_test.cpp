/*
 * Tests that TimeQueue keeps its times ascending and free of duplicates while times are inserted,
 * popped from the front, forgotten through a bound and erased. The helpers build queues from
 * seconds and read them back as seconds, so each expectation compares plain number lists. Fixed
 * cases check single insertions and index lookups after front removals. A long random run then
 * checks every operation against a std::set model after each step.
 */
#include "korvo/operators/time_queue.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <set>
#include <vector>

namespace korvo {
namespace {

Duration secs(double s) { return Duration::from_secs_f64(s); }

TimeQueue queue_of(std::initializer_list<double> times) {
  TimeQueue q;
  for (double t : times) q.insert(secs(t));
  return q;
}

std::vector<double> times_of(const TimeQueue& q) {
  std::vector<double> v;
  for (Duration t : q.view()) v.push_back(t.as_secs_f64());
  return v;
}

TEST(TimeQueueTest, InsertKeepsTheQueueAscendingAndDuplicateFree) {
  struct Case {
    double inserted;
    std::vector<double> expected;
  };
  // Every case starts from {1, 3, 7}: a time already present leaves the queue unchanged, and the
  // others land in sorted place, front or back included.
  const Case cases[] = {
      {5, {1, 3, 5, 7}}, {3, {1, 3, 7}},    {7, {1, 3, 7}},    {1, {1, 3, 7}},
      {9, {1, 3, 7, 9}}, {0, {0, 1, 3, 7}}, {2, {1, 2, 3, 7}},
  };
  for (const Case& c : cases) {
    TimeQueue q = queue_of({1, 3, 7});
    q.insert(secs(c.inserted));
    EXPECT_EQ(times_of(q), c.expected) << c.inserted;
  }
}

TEST(TimeQueueTest, InsertsAndErasesAfterFrontRemovals) {
  TimeQueue q;
  for (int i = 0; i < 100; ++i) q.insert(secs(i));
  // Leaves 60..99; then 59.5 goes in before the front, and 80 is a duplicate, so the size is 40 +
  // 2 = 42.
  q.pop_front(60);
  q.insert(secs(70.5));
  q.insert(secs(59.5));
  q.insert(secs(80));
  ASSERT_EQ(q.size(), 42u);
  EXPECT_EQ(q.front(), secs(59.5));
  EXPECT_EQ(q[1], secs(60));
  EXPECT_EQ(q[12], secs(70.5));
  EXPECT_EQ(q.back(), secs(99));
  // 59.5 and 60..69 take indices 0 to 10, so 70 sits at 11; a time past the back gives the size.
  EXPECT_EQ(q.lower_bound(secs(70)), 11u);
  EXPECT_EQ(q.lower_bound(secs(100)), 42u);
  // 3 is not in the queue and is ignored, so only two times go.
  q.erase_all_of({secs(70.5), secs(99), secs(3)});
  EXPECT_EQ(q.size(), 40u);
  EXPECT_EQ(q.back(), secs(98));
  q.pop_front(40);
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.front_if_any());
}

TEST(TimeQueueTest, ForgetThroughAndContains) {
  TimeQueue q = queue_of({1, 3, 7});
  EXPECT_TRUE(q.contains(secs(3)));
  EXPECT_FALSE(q.contains(secs(4)));
  EXPECT_FALSE(q.contains(secs(8)));
  q.forget_through(secs(0.5));
  EXPECT_EQ(times_of(q), (std::vector<double>{1, 3, 7}));
  q.forget_through(secs(3));
  EXPECT_EQ(times_of(q), (std::vector<double>{7}));
  EXPECT_FALSE(q.contains(secs(3)));
  q.forget_through(secs(9));
  EXPECT_TRUE(q.empty());
  q.insert(secs(2));
  EXPECT_EQ(times_of(q), (std::vector<double>{2}));
}

// Against a std::set over a long random run: what the dead front and its compaction keep is
// always the live part, in order. Times go in near the newest one and anywhere over the live
// part, so that insertions open their gap on either side, into the dead front or not.
TEST(TimeQueueTest, AgreesWithAnOrderedSet) {
  // A fixed seed makes every failure reproducible at the same step.
  std::mt19937_64 rng(20261217);
  TimeQueue q;
  std::set<Duration> model;
  std::uint64_t newest = 0;
  for (int step = 0; step < 20000; ++step) {
    // Ops 0-4 insert near the newest time, 5-6 pop the front (forget_through instead on an empty
    // model), 7-8 forget through, 9 erases, and 10-11 insert over the live part.
    const int op = static_cast<int>(rng() % 12);
    if (op >= 10) {
      // (The run stays within its first second.)
      const std::uint64_t oldest = model.empty() ? newest : model.begin()->nanoseconds;
      // Starting up to 2 ns before the oldest lets inserts fall just ahead of the live front; the
      // min keeps it from wrapping below zero.
      const std::uint64_t from = oldest - std::min<std::uint64_t>(oldest, 2);
      const Duration t = Duration::from_nanos(from + rng() % (newest - from + 1));
      q.insert(t);
      model.insert(t);
    } else if (op < 5) {
      newest += rng() % 3;
      const Duration t = Duration::from_nanos(newest - std::min<std::uint64_t>(newest, rng() % 4));
      q.insert(t);
      model.insert(t);
    } else if (op < 7 && !model.empty()) {
      const std::size_t n = rng() % (model.size() + 1);
      q.pop_front(n);
      model.erase(model.begin(), std::next(model.begin(), static_cast<std::ptrdiff_t>(n)));
    } else if (op < 9) {
      const Duration t = Duration::from_nanos(newest - std::min<std::uint64_t>(newest, rng() % 8));
      q.forget_through(t);
      // upper_bound removes every time at or before t, as forget_through does.
      model.erase(model.begin(), model.upper_bound(t));
      ASSERT_EQ(q.contains(t), false);
    } else {
      const Duration t = Duration::from_nanos(newest - std::min<std::uint64_t>(newest, rng() % 8));
      q.erase_all_of({t});
      model.erase(t);
    }
    ASSERT_EQ(q.size(), model.size()) << step;
    ASSERT_TRUE(std::equal(q.view().begin(), q.view().end(), model.begin())) << step;
  }
}

}  // namespace
}  // namespace korvo
