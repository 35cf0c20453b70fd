/*
 * Tests RingBuffer<double> as a time-ordered sequence of steps in which each step's hold_until is
 * linked to the next step's timestamp. Small cases are worked by hand, and a randomized test
 * checks it against a plain vector model. The helpers at and sec build steps and durations, and
 * holds and times read the buffer in logical order through its iterator. The cases cover
 * appending, inserting between and in front, same-timestamp replacement, update_step,
 * zero-order-hold lookup, pruning by window and by guard, deep copies, clearing and steady-state
 * capacity. A last test checks the three near-end searches against upper_bound.
 */
#include "korvo/ring_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "korvo/interner.hpp"

namespace korvo {
namespace {

Duration sec(double s) { return Duration::from_secs_f64(s); }
// The hold of a step with no successor yet; the tests expect it on the newest step after every
// insert.
const Duration open = Duration::open_end();

// Every built step uses signal "x"; tests pass a finite hold only to check what insert_step keeps
// of it.
Step<double> at(double t, double value = 0.0, Duration hold = Duration::open_end()) {
  return {intern("x"), value, sec(t), hold};
}

// Reads hold_until through the buffer's iterator, so the result is in logical order whatever the
// physical wrap.
std::vector<Duration> holds(const RingBuffer<double>& b) {
  std::vector<Duration> out;
  for (const Step<double>& s : b) out.push_back(s.hold_until);
  return out;
}

std::vector<Duration> times(const RingBuffer<double>& b) {
  std::vector<Duration> out;
  for (const Step<double>& s : b) out.push_back(s.timestamp);
  return out;
}

// Each append replaces the open hold of the previous newest step: inserting 1, 2 and 3 gives holds
// 2, 3 and open.
TEST(RingBuffer, AppendsLinkHoldUntilToTheNextStep) {
  RingBuffer<double> b;
  for (double t : {1.0, 2.0, 3.0}) b.insert_step(at(t));
  EXPECT_EQ(holds(b), (std::vector{sec(2), sec(3), open}));
}

TEST(RingBuffer, InsertBetweenAndInFront) {
  RingBuffer<double> b;
  b.insert_step(at(1));
  b.insert_step(at(3));
  b.insert_step(at(2, 0.0, sec(100)));  // its own hold_until is discarded
  EXPECT_EQ(times(b), (std::vector{sec(1), sec(2), sec(3)}));
  // The inserted step holds until its successor at 3, and the step at 1 now holds only until 2.
  EXPECT_EQ(holds(b), (std::vector{sec(2), sec(3), open}));
  // A step in front holds until the old front's timestamp: 0 holds until 1.
  b.insert_step(at(0));
  EXPECT_EQ(times(b), (std::vector{sec(0), sec(1), sec(2), sec(3)}));
  EXPECT_EQ(holds(b), (std::vector{sec(1), sec(2), sec(3), open}));
}

TEST(RingBuffer, SameTimestampReplacesSignalAndValueOnly) {
  RingBuffer<double> b;
  for (double t : {1.0, 2.0, 3.0}) b.insert_step(at(t, t));
  // Same timestamp as the middle step: the signal and value are replaced, and the given hold of 50
  // is ignored, so the holds stay 2, 3 and open.
  b.insert_step({intern("y"), 9.0, sec(2), sec(50)});
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1].value, 9.0);
  EXPECT_EQ(b[1].signal, intern("y"));
  EXPECT_EQ(holds(b), (std::vector{sec(2), sec(3), open}));
  b.insert_step(at(3, 7.0));  // the newest too
  EXPECT_EQ(b.back().value, 7.0);
  EXPECT_EQ(b.back().hold_until, open);
}

// The explicit hold of 5 is not open, so appending at 8 leaves it in place (the model does the
// same) and the span from 5 to 8 has no value.
TEST(RingBuffer, AppendAfterLoweredHoldKeepsTheGap) {
  RingBuffer<double> b;
  b.insert_step(at(1, 1.0, sec(5)));
  b.insert_step(at(8, 2.0));
  EXPECT_EQ(b.front().hold_until, sec(5));
  EXPECT_EQ(b.zoh_at(sec(4.9))->value, 1.0);
  // The hold end is exclusive: at exactly 5 no step holds.
  EXPECT_FALSE(b.zoh_at(sec(5)).has_value());
  EXPECT_FALSE(b.zoh_at(sec(7.9)).has_value());
  EXPECT_EQ(b.zoh_at(sec(8))->value, 2.0);
}

// update_step never inserts: it returns false on an empty buffer, after the newest step and
// between steps, and on a match it changes only the value.
TEST(RingBuffer, UpdateStepOnlyReplacesExactTimestamps) {
  RingBuffer<double> b;
  EXPECT_FALSE(b.update_step(at(1)));
  b.insert_step(at(1, 1.0));
  b.insert_step(at(3, 3.0));
  EXPECT_FALSE(b.update_step(at(4, 9.0)));
  EXPECT_FALSE(b.update_step(at(2, 9.0)));
  EXPECT_EQ(b.size(), 2u);
  EXPECT_TRUE(b.update_step(at(1, 5.0)));
  EXPECT_EQ(b.front().value, 5.0);
  EXPECT_EQ(b.front().hold_until, sec(3));
}

// zoh_at(t) gives the last step with timestamp at or before t, but only while t is before that
// step's hold_until.
TEST(RingBuffer, ZeroOrderHoldLookup) {
  RingBuffer<double> b;
  EXPECT_FALSE(b.zoh_at(sec(0)).has_value());
  b.insert_step(at(1, 1.0));
  b.insert_step(at(3, 3.0));
  EXPECT_FALSE(b.zoh_at(sec(0.5)).has_value());
  EXPECT_EQ(b.zoh_at(sec(1))->value, 1.0);
  EXPECT_EQ(b.zoh_at(sec(2.9))->value, 1.0);
  EXPECT_EQ(b.zoh_at(sec(3))->value, 3.0);
  EXPECT_EQ(b.zoh_at(sec(100))->value, 3.0);
  EXPECT_FALSE(b.zoh_at(open).has_value());  // nothing holds at the open end itself
}

// prune(window) drops steps before newest − window and always keeps the newest; with newest 3 and
// window 1 the cutoff is 2, so step 1 goes.
TEST(RingBuffer, PruneKeepsTheWindowAndTheNewest) {
  const auto pruned = [](double window) {
    RingBuffer<double> b;
    for (double t : {1.0, 2.0, 3.0}) b.insert_step(at(t));
    b.prune(sec(window));
    return times(b);
  };
  EXPECT_EQ(pruned(3), (std::vector{sec(1), sec(2), sec(3)}));
  // A window longer than the history saturates the cutoff at zero, so nothing is dropped.
  EXPECT_EQ(pruned(100), (std::vector{sec(1), sec(2), sec(3)}));
  EXPECT_EQ(pruned(1), (std::vector{sec(2), sec(3)}));
  // Window 2 gives cutoff 1, and a step exactly at the cutoff is kept.
  EXPECT_EQ(pruned(2), (std::vector{sec(1), sec(2), sec(3)}));  // at the cutoff stays
  // Window 0 makes the cutoff the newest timestamp, so only the step at 3 survives.
  EXPECT_EQ(pruned(0), (std::vector{sec(3)}));
  RingBuffer<double> empty;
  empty.prune(sec(0));
  EXPECT_TRUE(empty.empty());
}

// guarded_prune cuts at the earlier of newest − keep and an anchor: the timestamp of the step
// holding at the guard, or the guard itself if none holds.
TEST(RingBuffer, GuardedPruneKeepsTheStepHoldingAtTheGuard) {
  const auto pruned = [](double keep, double guard) {
    RingBuffer<double> b;
    for (double t : {1.0, 2.0, 10.0}) b.insert_step(at(t));
    ring_buffer::guarded_prune(b, sec(keep), sec(guard));
    return times(b);
  };
  // The step at 2 holds at 2.5 until 10, so the anchor is 2; min(10 − 1, 2) = 2 drops only the
  // step at 1.
  EXPECT_EQ(pruned(1, 2.5), (std::vector{sec(2), sec(10)}));
  // No step holds at 0.5, so the anchor is the guard; a cutoff of 0.5 keeps everything.
  EXPECT_EQ(pruned(1, 0.5), (std::vector{sec(1), sec(2), sec(10)}));
  // The step at 10 holds at 10, so the cutoff is min(9, 10) = 9 and only the newest step stays.
  EXPECT_EQ(pruned(1, 10), (std::vector{sec(10)}));
  EXPECT_EQ(pruned(0, 50), (std::vector{sec(10)}));  // guard after the newest
  // Cutoff min(10 − 9, 10) = 1 keeps the step at 1.
  EXPECT_EQ(pruned(9, 50), (std::vector{sec(1), sec(2), sec(10)}));
}

// After 20 inserts and 15 pops, the 10 live steps start partway through the storage, so the copy
// must read in logical order.
TEST(RingBuffer, CopyIsDeepAndTight) {
  RingBuffer<double> b;
  for (int i = 0; i < 20; ++i) b.insert_step(at(i, i));
  for (int i = 0; i < 15; ++i) b.pop_front();  // leaves the live range wrapped or offset
  for (int i = 20; i < 25; ++i) b.insert_step(at(i, i));
  RingBuffer<double> copy = b;
  // The least power of two that holds the steps (positions wrap with a mask): below the
  // original's 32.
  EXPECT_EQ(copy.capacity(), 16u);
  // Copying the tight copy again still gives 16.
  EXPECT_EQ(RingBuffer<double>(copy).capacity(), 16u);
  EXPECT_EQ(times(copy), times(b));
  EXPECT_EQ(holds(copy), holds(b));
  // Changing the copy must leave b at 10 steps with front value 15.
  copy.insert_step(at(30));
  copy.front().value = -1;
  EXPECT_EQ(b.size(), 10u);
  EXPECT_EQ(b.front().value, 15.0);
  RingBuffer<double> assigned;
  assigned = b;
  EXPECT_EQ(times(assigned), times(b));
  RingBuffer<double> moved = std::move(assigned);
  EXPECT_EQ(times(moved), times(b));
}

// After clear the storage is reused, and the next step gets an open hold, with no link to steps
// cleared away.
TEST(RingBuffer, ClearKeepsCapacity) {
  RingBuffer<double> b;
  for (int i = 0; i < 100; ++i) b.insert_step(at(i));
  const std::size_t capacity = b.capacity();
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), capacity);
  b.insert_step(at(5));
  EXPECT_EQ(b.front().hold_until, open);
}

// Steps arrive 0.01 s apart and each prune keeps 0.1 s behind the newest, so 11 steps stay live
// and freed front slots are reused instead of growing.
TEST(RingBuffer, SteadyAppendAndPruneDoesNotGrow) {
  RingBuffer<double> b;
  for (int i = 0; i < 10000; ++i) {
    b.insert_step(at(i * 0.01));
    b.prune(sec(0.1));
  }
  EXPECT_LE(b.capacity(), 16u);
  EXPECT_EQ(b.size(), 11u);
}

// The ring against a plain vector running the same operations: exercises wrap-around,
// growth, shifting from both ends and the binary searches over the logical sequence.
TEST(RingBuffer, AgreesWithVectorModelOnRandomOperations) {
  // The fixed seed makes every run replay the same operations.
  std::mt19937 rng(99);
  RingBuffer<double> ring;
  std::vector<Step<double>> model;
  const auto model_lower = [&](Duration t) {
    return std::find_if(model.begin(), model.end(), [&](auto& s) { return !(s.timestamp < t); });
  };
  for (int op = 0; op < 50000; ++op) {
    // Kinds 0–4 insert, 5 updates, 6 pops the front, 7 prunes, and 8–9 look up a value.
    const int kind = static_cast<int>(rng() % 10);
    const Duration newest = model.empty() ? Duration::zero() : model.back().timestamp;
    // Timestamps are handled in total nanoseconds: one time in three, t is the newest plus up to 4
    // ns (an append or a repeat of the newest); otherwise it is anywhere below newest + 3 ns.
    const Duration t = Duration::from_nanos(
        rng() % 3 == 0 ? newest.seconds * 1'000'000'000ull + newest.nanoseconds + rng() % 5
                       : rng() % (newest.seconds * 1'000'000'000ull + newest.nanoseconds + 3));
    // One step in four carries a finite hold under 100 ns, to exercise holds that end before the
    // next step.
    const Step<double> step{intern("s"), static_cast<double>(op), t,
                            rng() % 4 == 0 ? Duration::from_nanos(rng() % 100) : open};
    if (kind < 5) {
      ring.insert_step(step);
      if (model.empty()) {
        model.push_back(step);
      } else if (model.back().timestamp < t) {
        // Only an open hold is replaced by the new timestamp; a shorter explicit hold keeps its
        // gap.
        if (model.back().hold_until == open) model.back().hold_until = t;
        model.push_back(step);
      } else {
        // Here t is at or before the newest, so the search always finds a step.
        auto it = model_lower(t);
        if (it->timestamp == t) {
          it->value = step.value;
        } else {
          // The predecessor's hold is lowered to t only if it ran past t, and a hold already
          // ending earlier stays.
          if (it != model.begin()) {
            std::prev(it)->hold_until = std::min(std::prev(it)->hold_until, t);
          }
          Step<double> inserted = step;
          // The inserted step's own hold is discarded in favour of its successor's timestamp.
          inserted.hold_until = it->timestamp;
          model.insert(it, inserted);
        }
      }
    } else if (kind == 5) {
      const bool found = ring.update_step(step);
      auto it = model_lower(t);
      const bool model_found = it != model.end() && it->timestamp == t;
      if (model_found) it->value = step.value;
      ASSERT_EQ(found, model_found);
    } else if (kind == 6 && !model.empty()) {
      ring.pop_front();
      model.erase(model.begin());
    } else if (kind == 7) {
      const Duration window = Duration::from_nanos(rng() % 20);
      // Half the time guarded: the model finds the anchor by its definition (the step holding
      // at the guard, or the guard itself) and prunes to the earlier cut-off.
      const bool guarded = rng() % 2 == 0;
      // The guard is drawn from only the sub-second nanoseconds of t, plus up to 9.
      const Duration guard = Duration::from_nanos(rng() % (t.nanoseconds + 10));
      if (guarded) {
        ring_buffer::guarded_prune(ring, window, guard);
      } else {
        ring.prune(window);
      }
      if (!model.empty()) {
        // saturating_sub keeps the cutoff at zero when the window exceeds the newest time, and the
        // model never prunes below one step, as prune keeps the newest.
        Duration cutoff = saturating_sub(model.back().timestamp, window);
        if (guarded) {
          Duration anchor = guard;
          auto held = std::find_if(model.rbegin(), model.rend(),
                                   [&](auto& s) { return !(guard < s.timestamp); });
          if (held != model.rend() && guard < held->hold_until) anchor = held->timestamp;
          cutoff = std::min(cutoff, anchor);
        }
        while (model.size() > 1 && model.front().timestamp < cutoff) model.erase(model.begin());
      }
    } else {
      std::optional<Step<double>> want;
      // The model's lookup is the latest step at or before t, accepted only while t is before its
      // hold_until.
      auto it =
          std::find_if(model.rbegin(), model.rend(), [&](auto& s) { return !(t < s.timestamp); });
      if (it != model.rend() && t < it->hold_until) want = *it;
      const std::optional<Step<double>> got = ring.zoh_at(t);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (got) {
        ASSERT_EQ(got->timestamp, want->timestamp);
      }
    }
    ASSERT_EQ(ring.size(), model.size());
    // The full element-by-element comparison runs only every 97th operation to keep the test fast.
    if (op % 97 == 0) {
      for (std::size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(ring[i].timestamp, model[i].timestamp);
        ASSERT_EQ(ring[i].value, model[i].value);
        ASSERT_EQ(ring[i].hold_until, model[i].hold_until);
      }
    }
    if (model.size() > 40) {  // keep it small so that wrap-around happens often
      for (int i = 0; i < 30; ++i) {
        ring.pop_front();
        model.erase(model.begin());
      }
    }
  }
}

// The form shows the quoted signal name with inner quotes escaped, the value, and the timestamp
// with a unit; Duration(0, 1500) prints as 1.5µs.
TEST(StepText, DebugForm) {
  std::string out;
  write_debug_step(out, Step<double>{intern("x"), 1.5, sec(2.25)});
  EXPECT_EQ(out, "Step { signal: \"x\", value: 1.5, timestamp: 2.25s }");
  out.clear();
  // The step is given no hold here, so the form shows only signal, value and timestamp.
  write_debug_step(out, Step<bool>{output_name(), true, sec(0)});
  EXPECT_EQ(out, "Step { signal: \"output\", value: true, timestamp: 0ns }");
  out.clear();
  write_debug_step(out, Step<RobustnessInterval>{intern("a\"b"), {-1, 2}, Duration(0, 1500)});
  EXPECT_EQ(out,
            "Step { signal: \"a\\\"b\", value: RobustnessInterval(-1.0, 2.0), timestamp: "
            "1.5\u00b5s }");
}

// The search from the nearer end agrees with the bisection for every size, wrapped or not, and
// every time before, at, between and after the steps.
TEST(RingBuffer, TheSearchesNearTheEndsAgreeWithTheBisection) {
  // Sizes 0 to 39, with 0 or 3 steps popped first so the live range may start away from index
  // zero.
  for (std::size_t size = 0; size < 40; ++size) {
    for (std::size_t dropped : {0, 3}) {
      RingBuffer<double> b;
      for (std::size_t i = 0; i < size + dropped; ++i) {
        // Timestamps are the even seconds 2i + 2, so odd values of t fall between steps and t = 0
        // falls before the first.
        b.insert_step(Step<double>{intern("x"), 0.0, Duration{2 * i + 2, 0}, Duration::open_end()});
      }
      for (std::size_t i = 0; i < dropped && !b.empty(); ++i) b.pop_front();
      for (std::uint64_t t = 0; t < 2 * (size + dropped) + 5; ++t) {
        // The plain bisection is the reference for all three near-end searches.
        const std::size_t expected = b.upper_bound(Duration{t, 0});
        EXPECT_EQ(b.upper_bound_near_ends(Duration{t, 0}), expected)
            << size << " steps, " << dropped << " dropped, t = " << t;
        EXPECT_EQ(b.upper_bound_near_front(Duration{t, 0}), expected)
            << size << " steps, " << dropped << " dropped, t = " << t;
        EXPECT_EQ(b.upper_bound_near_back(Duration{t, 0}), expected)
            << size << " steps, " << dropped << " dropped, t = " << t;
      }
    }
  }
}

}  // namespace
}  // namespace korvo
