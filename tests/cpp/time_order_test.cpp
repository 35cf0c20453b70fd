#include "time_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "korvo/interner.hpp"

namespace korvo {
namespace {

enum class Disorder {
  in_order,
  shuffled,
  pairs_swapped,
  reversed,
  runs_by_signal,
  many_runs,
  late_by_a_few,
  one_far_late,
  blocks_reversed
};

struct Case {
  const char* name;
  std::size_t length;
  Disorder disorder;
  // Added to every time: from 2^64 / 1e9 seconds on, a time is no count of nanoseconds.
  std::uint64_t base_seconds;
};

// Times 3 ns apart (so that every byte of a count of nanoseconds matters), each given three
// times, over three signals; values number the steps in their given order,
// so that the value shows which of several equal times came first.
std::vector<Step<double>> batch_for(const Case& c) {
  const Name names[] = {intern("x"), intern("y"), intern("z")};
  std::vector<Step<double>> steps;
  for (std::size_t i = 0; i < c.length; ++i) {
    const std::uint64_t tick = i / 3;
    steps.push_back(Step<double>{
        names[i % 3], static_cast<double>(i),
        Duration{c.base_seconds + tick / 1000, static_cast<std::uint32_t>(tick % 1000) * 3},
        Duration::open_end()});
  }
  switch (c.disorder) {
    case Disorder::in_order:
      break;
    case Disorder::shuffled:
      std::shuffle(steps.begin(), steps.end(), std::mt19937(static_cast<unsigned>(c.length)));
      break;
    case Disorder::pairs_swapped:
      for (std::size_t i = 0; i + 5 < steps.size(); i += 6) {
        std::swap_ranges(steps.begin() + i, steps.begin() + i + 3, steps.begin() + i + 3);
      }
      break;
    case Disorder::reversed:
      std::reverse(steps.begin(), steps.end());
      break;
    case Disorder::runs_by_signal:
      std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) {
        return a.signal.view() > b.signal.view();
      });
      break;
    case Disorder::many_runs:
      // Twenty runs, each in order, the later ones given first.
      for (std::size_t run = 0; run < 10; ++run) {
        const std::size_t size = steps.size() / 20;
        std::swap_ranges(steps.begin() + run * size, steps.begin() + (run + 1) * size,
                         steps.begin() + (19 - run) * size);
      }
      break;
    case Disorder::late_by_a_few:
      // Every seventh step given 1 to 32 places early, so that it is late to those it passes.
      for (std::size_t i = 40; i < steps.size(); i += 7) {
        const std::size_t early = i % 32 + 1;
        std::rotate(steps.begin() + i - early, steps.begin() + i, steps.begin() + i + 1);
      }
      break;
    case Disorder::one_far_late:
      // Pairs swapped throughout, and past the middle one step 100 places early.
      for (std::size_t i = 0; i + 5 < steps.size(); i += 6) {
        std::swap_ranges(steps.begin() + i, steps.begin() + i + 3, steps.begin() + i + 3);
      }
      std::rotate(steps.begin() + steps.size() / 2 - 100, steps.begin() + steps.size() / 2,
                  steps.begin() + steps.size() / 2 + 1);
      break;
    case Disorder::blocks_reversed:
      // Blocks of 16 reversed: each step only a few places off, but many moves in all.
      for (std::size_t i = 0; i + 16 <= steps.size(); i += 16) {
        std::reverse(steps.begin() + i, steps.begin() + i + 16);
      }
      break;
  }
  for (std::size_t i = 0; i < steps.size(); ++i) steps[i].value = static_cast<double>(i);
  return steps;
}

std::string describe(const std::vector<Step<double>>& steps) {
  std::string s;
  for (const Step<double>& step : steps) {
    write_debug_step(s, step);
    s += '\n';
  }
  return s;
}

class TimeOrder : public ::testing::TestWithParam<Case> {};

TEST_P(TimeOrder, AgreesWithAStableSort) {
  std::vector<Step<double>> steps = batch_for(GetParam());
  std::vector<Step<double>> want = steps;
  std::stable_sort(want.begin(), want.end(),
                   [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
  time_order::sort_stably(steps);
  EXPECT_EQ(describe(steps), describe(want));
}

constexpr std::uint64_t beyond_nanos = UINT64_MAX / 1'000'000'000u;

// A few runs are merged; steps a few places late are moved back, unless one is later or the
// moves too many (then from where that left off:) short batches are sorted directly, long ones
// by places, bytewise unless a time is too large; disorder within a few thousand places is
// undone in place, larger disorder by a copy.
INSTANTIATE_TEST_SUITE_P(
    Batches, TimeOrder,
    ::testing::Values(Case{"in_order", 3'000, Disorder::in_order, 0},
                      Case{"short_runs_by_signal", 50, Disorder::runs_by_signal, 0},
                      Case{"long_many_runs", 30'000, Disorder::many_runs, 0},
                      Case{"short_shuffled", 100, Disorder::shuffled, 0},
                      Case{"short_reversed", 300, Disorder::reversed, 0},
                      Case{"long_shuffled", 30'000, Disorder::shuffled, 0},
                      Case{"long_pairs_swapped", 30'000, Disorder::pairs_swapped, 0},
                      Case{"long_reversed", 30'000, Disorder::reversed, 0},
                      Case{"long_runs_by_signal", 30'000, Disorder::runs_by_signal, 0},
                      Case{"long_shuffled_late_times", 30'000, Disorder::shuffled, 1'000'000'000},
                      Case{"long_shuffled_huge_times", 30'000, Disorder::shuffled, beyond_nanos},
                      Case{"long_pairs_huge_times", 5'000, Disorder::pairs_swapped, beyond_nanos},
                      Case{"short_late_by_a_few", 300, Disorder::late_by_a_few, 0},
                      Case{"long_late_by_a_few", 30'000, Disorder::late_by_a_few, 0},
                      Case{"short_one_far_late", 600, Disorder::one_far_late, 0},
                      Case{"long_one_far_late", 30'000, Disorder::one_far_late, 0},
                      Case{"short_blocks_reversed", 320, Disorder::blocks_reversed, 0},
                      Case{"long_blocks_reversed", 30'000, Disorder::blocks_reversed, 0},
                      Case{"long_late_by_a_few_huge_times", 5'000, Disorder::late_by_a_few,
                           beyond_nanos}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvo
