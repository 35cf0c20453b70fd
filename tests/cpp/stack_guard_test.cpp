// The stack guard: deep formulas on threads with small stacks either work or throw
// StackExhausted, never overflow; the frame bounds the monitor checks against hold for every
// operator kind, mode and algorithm; deep trees are destroyed without recursion.
#include "korvo/stack_guard.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvo/formula_definition.hpp"
#include "korvo/interner.hpp"
#include "korvo/monitor.hpp"
#include "korvo/naive_operators.hpp"
#include "korvo/operator_tree.hpp"
#include "korvo/parser.hpp"
#include "korvo/stop.hpp"
#include "korvo/teardown.hpp"
#include "monitor_test_support.hpp"

namespace korvo {
namespace {

using testing::must_build;

// --- Threads with a stack of a given size ------------------------------------------------------

struct ThreadBody {
  std::function<void()> body;
  // Filled in on the new thread before body runs, as the top from which stack_used measures.
  std::uintptr_t start = 0;
};

// Records the stack position first, so the measurement includes everything body does.
void* run_body(void* argument) {
  auto* thread = static_cast<ThreadBody*>(argument);
  thread->start = stack_guard::position();
  thread->body();
  return nullptr;
}

// Runs `body` on a new thread with a stack of `size` bytes (the size pthread_attr_setstacksize
// is given, as threading.stack_size gives it).
void run_with_stack_size(std::size_t size, std::function<void()> body) {
  // An ASSERT here returns from the function early, without starting the thread.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
  // The body lives on the caller's frame; pthread_join below keeps it alive until the thread is
  // done.
  ThreadBody thread{std::move(body)};
  pthread_t id;
  ASSERT_EQ(pthread_create(&id, &attr, run_body, &thread), 0);
  pthread_join(id, nullptr);
  pthread_attr_destroy(&attr);
}

// Whether `body` completes on a thread with a stack of `size` bytes, rather than throwing
// StackExhausted (any other outcome fails the test; an overflow would end the process).
bool completes(std::size_t size, const std::function<void()>& body) {
  // Returns true only when body returned normally; a StackExhausted counts as a refusal.
  bool completed = false;
  bool exhausted = false;
  run_with_stack_size(size, [&] {
    try {
      body();
      completed = true;
    } catch (const StackExhausted&) {
      exhausted = true;
    }
  });
  EXPECT_TRUE(completed || exhausted);
  return completed;
}

// The bytes of stack `body` takes, on a thread of its own whose stack (`size` bytes) is
// painted first: from where the thread's function starts to the lowest byte written.
std::size_t stack_used(std::size_t size, const std::function<void()>& body) {
  // The thread's stack is mapped here and painted before the thread starts, so bytes the thread
  // writes show up as changed paint.
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(memory, MAP_FAILED);
  if (memory == MAP_FAILED) return 0;
  constexpr unsigned char paint = 0xA5;
  std::memset(memory, paint, size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The thread is given this memory as its whole stack.
  pthread_attr_setstack(&attr, memory, size);
  ThreadBody thread{body};
  pthread_t id;
  EXPECT_EQ(pthread_create(&id, &attr, run_body, &thread), 0);
  pthread_join(id, nullptr);
  pthread_attr_destroy(&attr);
  const auto* bytes = static_cast<const unsigned char*>(memory);
  // Scanning up from the low end finds the deepest written byte, since the measure counts from the
  // thread's start down toward lower addresses.
  std::size_t lowest = 0;
  while (lowest < size && bytes[lowest] == paint) ++lowest;
  munmap(memory, size);
  const std::uintptr_t low = reinterpret_cast<std::uintptr_t>(memory) + lowest;
  // Zero if nothing below the recorded start was written.
  return thread.start > low ? thread.start - low : 0;
}

constexpr std::size_t KiB = 1024;

Duration millis(int ms) { return Duration::from_nanos(static_cast<std::uint64_t>(ms) * 1'000'000); }

// --- Deep formula texts -----------------------------------------------------------------------

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Formula texts of the given depth (nodes on the longest path), one per shape of nesting.
struct Shape {
  // Shown in the trace to identify which shape failed.
  const char* name;
  // Builds the formula text whose tree has the given depth.
  std::string (*text)(std::size_t depth);
  // Whether the naive algorithm can evaluate it deep: nested windows of several samples cost it
  // time exponential in the depth.
  bool naive = false;
};

const Shape shapes[] = {
    {"parentheses",
     [](std::size_t depth) { return repeat("(", depth) + "x > 1" + repeat(")", depth); }, true},
    {"not", [](std::size_t depth) { return repeat("!", depth - 1) + "x > 1"; }, true},
    {"and-left",
     [](std::size_t depth) {
       // Each added conjunct nests the chain one level deeper on the left.
       std::string s = "x > 0";
       for (std::size_t i = 1; i < depth; ++i) s += " && y > " + std::to_string(i);
       return s;
     }, true},
    {"or-right",
     [](std::size_t depth) {
       // Each disjunction carries the rest of the formula in its right operand.
       return repeat("x > 0 || (", depth - 1) + "y > 1" + repeat(")", depth - 1);
     }, true},
    {"implies-left",
     [](std::size_t depth) {
       return repeat("(", depth - 1) + "x > 0" + repeat(" -> y > 1)", depth - 1);
     }, true},
    {"eventually",
     [](std::size_t depth) {
       // Nested windows of one second each; this shape is not marked for the naive algorithm.
       return repeat("F[0, 1](", depth - 1) + "x > 1" + repeat(")", depth - 1);
     }},
    {"globally-point",
     [](std::size_t depth) {
       // Point windows [0, 0] cover a single instant, so the naive algorithm can evaluate them
       // deep.
       return repeat("G[0, 0](", depth - 1) + "x > 1" + repeat(")", depth - 1);
     },
     true},
    {"until-left",
     [](std::size_t depth) {
       std::string s = "x > 0";
       for (std::size_t i = 1; i < depth; ++i) s += " U[0, 1] y > " + std::to_string(i);
       return s;
     }},
    {"until-point",
     [](std::size_t depth) {
       return repeat("x > 0 U[0, 0] (", depth - 1) + "x > 1" + repeat(")", depth - 1);
     }, true},
    {"until-right",
     [](std::size_t depth) {
       return repeat("y > 0 U[0, 1] (", depth - 1) + "x > 1" + repeat(")", depth - 1);
     }},
    {"mixed",
     [](std::size_t depth) {
       std::string s = "x > 1";
       for (std::size_t i = 1; i < depth; ++i) {
         // Each level picks one of four wrappers by i % 4: negation, eventually, a conjunction, or
         // an until.
         const char* const before[] = {"!(", "F[0, 0.5](", "(", "y < 3 U[0, 1] ("};
         const char* const after[] = {")", ")", ") && y > 0", ")"};
         s = before[i % 4] + s + after[i % 4];
       }
       return s;
     }},
};

// On a parse failure the failure is recorded and a true formula is returned, so the calling test
// can go on.
FormulaPtr parse_deep(const std::string& text) {
  ParseResult result = parse_formula(text);
  EXPECT_TRUE(std::holds_alternative<FormulaPtr>(result)) << text.substr(0, 80);
  if (!std::holds_alternative<FormulaPtr>(result)) return FormulaDefinition::true_();
  return std::move(std::get<FormulaPtr>(result));
}

// --- The guard itself -------------------------------------------------------------------------

TEST(StackGuard, KnowsTheBoundsOfThisThreadAndOfOthers) {
  // The main thread's current position must lie inside its own bounds.
  const stack_guard::Bounds main = stack_guard::bounds();
  const std::uintptr_t here = stack_guard::position();
  EXPECT_LE(main.low, here);
  EXPECT_LT(here, main.high);
  run_with_stack_size(256 * KiB, [] {
    const stack_guard::Bounds b = stack_guard::bounds();
    const std::uintptr_t there = stack_guard::position();
    EXPECT_LE(b.low, there);
    EXPECT_LT(there, b.high);
    // The reported bounds span no more than the size requested for the thread.
    EXPECT_LE(b.high - b.low, 256 * KiB);
    EXPECT_TRUE(stack_guard::has_room(0));
    // A request for the whole stack cannot fit once part of the stack is in use, and ensure throws
    // for the same amount.
    EXPECT_FALSE(stack_guard::has_room(256 * KiB));
    EXPECT_THROW(stack_guard::ensure(256 * KiB), StackExhausted);
  });
}

TEST(StackGuard, RefusesWhatLiesBeyondTheReserve) {
  run_with_stack_size(64 * KiB, [] {
    const stack_guard::Bounds b = stack_guard::bounds();
    const std::uintptr_t here = stack_guard::position();
    // Free space is counted from here down to the low bound.
    const std::size_t free = here - b.low;
    ASSERT_GT(free, stack_guard::reserve);
    // has_room accepts a request only if it plus the reserve fits in the free space, so 256 bytes
    // either side of the limit decides the answer.
    EXPECT_TRUE(stack_guard::has_room(free - stack_guard::reserve - 256));
    EXPECT_FALSE(stack_guard::has_room(free - stack_guard::reserve + 256));
  });
}

// --- Iterative teardown -------------------------------------------------------------------------

struct CountedNode {
  // Counts destructions across a whole tree; each test resets it first.
  static inline std::size_t destroyed = 0;
  std::unique_ptr<CountedNode> first;
  std::unique_ptr<CountedNode> second;
  int arity = 0;  // 0: a leaf, 1: only `first`, 2: both
  // Children must already be detached when a node is destroyed, which proves dismantle takes them
  // out before destroying the parent.
  ~CountedNode() {
    // Every node is destroyed childless: nothing recurses.
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    ++destroyed;
  }
};

// Tells dismantle which child slots to empty: none for a leaf, only first for arity 1, and both
// for arity 2.
ChildSlots<std::unique_ptr<CountedNode>> counted_slots(CountedNode& node) {
  if (node.arity == 0) return {};
  if (node.arity == 1) return {&node.first, nullptr};
  return {&node.first, &node.second};
}

// Builds exactly `nodes` nodes, one here and the rest split among the children; a binary node may
// leave either child empty.
std::unique_ptr<CountedNode> random_tree(std::mt19937& random, std::size_t nodes) {
  auto node = std::make_unique<CountedNode>();
  if (nodes <= 1) return node;
  const std::size_t below = nodes - 1;
  if (random() % 3 == 0) {
    node->arity = 1;
    node->first = random_tree(random, below);
  } else {
    node->arity = 2;
    const std::size_t left = random() % (below + 1);
    if (left > 0) node->first = random_tree(random, left);
    if (below - left > 0) node->second = random_tree(random, below - left);
  }
  return node;
}

TEST(Teardown, DestroysEveryNodeChildlessInAnyShape) {
  std::mt19937 random(7);
  for (std::size_t nodes : {1, 2, 3, 10, 100, 1000}) {
    for (int round = 0; round < 20; ++round) {
      CountedNode::destroyed = 0;
      // dismantle takes ownership of the root, so every node must be counted afterwards.
      dismantle(random_tree(random, nodes), counted_slots);
      EXPECT_EQ(CountedNode::destroyed, nodes);
    }
  }
}

TEST(Teardown, DestroysAChainOfAMillionOnASmallStack) {
  // The chain is built bottom-up by loops, so no recursion is needed even to create it.
  auto chain = std::make_unique<CountedNode>();
  for (int i = 0; i < 1'000'000; ++i) {
    auto parent = std::make_unique<CountedNode>();
    // Unary nodes, and binary ones holding the chain on either side.
    parent->arity = i % 3 == 0 ? 1 : 2;
    (i % 3 == 2 ? parent->second : parent->first) = std::move(chain);
    chain = std::move(parent);
  }
  CountedNode::destroyed = 0;
  // A recursive destruction of this chain would need far more than 64 KiB.
  run_with_stack_size(64 * KiB, [&] { dismantle(std::move(chain), counted_slots); });
  EXPECT_EQ(CountedNode::destroyed, 1'000'001u);
}

// --- Every formula operation on small stacks ----------------------------------------------------

const std::size_t depths[] = {1, 50, 100, 200, 400, 800, 1000};
// Both stacks are far below a typical default thread stack, so deep formulas must be refused on
// them.
const std::size_t small_stacks[] = {64 * KiB, 256 * KiB};

// Each operation either works or is refused, on both small stacks, at every depth; a depth the
// default stack holds always works.
TEST(StackGuard, FormulaOperationsWorkOrRefuseOnSmallStacks) {
  for (const Shape& shape : shapes) {
    for (std::size_t depth : depths) {
      SCOPED_TRACE(std::string(shape.name) + " at depth " + std::to_string(depth));
      const std::string text = shape.text(depth);
      FormulaPtr formula = parse_deep(text);
      // Parentheses make no nodes, so for that shape depth() does not equal the nesting count.
      if (shape.name != std::string_view("parentheses")) {
        EXPECT_EQ(formula->depth(), depth);
      }
      // The reference text is printed on the test's own stack and compared against each run on a
      // small stack.
      const std::string printed = formula->to_string();
      for (std::size_t stack : small_stacks) {
        // Shallow formulas always fit.
        const bool fits = depth == 1 || (depth <= 50 && stack >= 256 * KiB);
        // A refusal is acceptable only when the depth is not known to fit.
        EXPECT_TRUE(completes(stack, [&] { (void)parse_formula(text); }) || !fits);
        EXPECT_TRUE(completes(stack,
                              [&] {
                                std::string out;
                                formula->fmt(out);
                                EXPECT_EQ(out, printed);
                              }) ||
                    !fits);
        EXPECT_TRUE(
            completes(stack, [&] { EXPECT_EQ(formula->clone()->to_string(), printed); }) || !fits);
        // A copy made elsewhere is destroyed here: destruction never refuses.
        FormulaPtr copy = formula->clone();
        // Destruction must complete on every stack and at every depth.
        EXPECT_TRUE(completes(stack, [&] { copy.reset(); }));
        EXPECT_FALSE(copy);
        EXPECT_TRUE(completes(stack, [&] { (void)formula->signal_identifiers(); }) || !fits);
      }
      // The formula is unchanged by whatever was refused.
      EXPECT_EQ(formula->to_string(), printed);
    }
  }
}

template <class T>
void monitor_operations_work_or_refuse(Semantics semantics, Algorithm algorithm) {
  const Name x = intern("x");
  const Name y = intern("y");
  // Steps alternate between x and y, 100 ms apart, with values cycling through 0 to 4.
  const auto steps = [&](int from, int count) {
    std::vector<Step<double>> out;
    for (int i = from; i < from + count; ++i) {
      out.push_back(
          {i % 2 ? x : y, static_cast<double>(i % 5), millis(100 * i), Duration::open_end()});
    }
    return out;
  };
  for (const Shape& shape : shapes) {
    for (std::size_t depth : depths) {
      // The naive algorithm skips unmarked shapes and depths above 400.
      if (algorithm == Algorithm::Naive && (!shape.naive || depth > 400)) continue;
      SCOPED_TRACE(std::string(shape.name) + " at depth " + std::to_string(depth));
      const FormulaPtr formula = parse_deep(shape.text(depth));
      // Each build clones the formula, so the parsed formula stays usable for later builds.
      const auto build = [&] {
        return must_build(StlMonitor<T>::builder()
                              .formula(formula->clone())
                              .semantics(semantics)
                              .algorithm(algorithm)
                              .initialize_signals_to_zero());
      };
      // clean runs on the test's own stack and is fed only what tried completed, so the two must
      // stay in step.
      StlMonitor<T> clean = build();
      StlMonitor<T> tried = build();
      std::string expected;
      std::string got;
      // The separator keeps successive outputs apart in the accumulated strings.
      const auto describe_into = [](std::string& out, const MonitorOutput<T>& output) {
        out += testing::describe(output);
        out += '|';
      };
      for (std::size_t stack : small_stacks) {
        // Shallow monitors always fit, but for the large frames of sanitized builds.
        const bool fits =
            depth == 1 || (depth <= 50 && stack >= 256 * KiB && !stack_guard::large_frames);
        // Sanitized builds have larger frames, so even shallow monitors are not required to fit
        // there.
        EXPECT_TRUE(completes(stack, [&] { (void)build(); }) || !fits);
        EXPECT_TRUE(completes(stack, [&] { (void)tried.to_string(); }) || !fits);
        EXPECT_TRUE(completes(stack, [&] { (void)tried.root().clone(); }) || !fits);
        // A monitor built elsewhere is destroyed here.
        std::optional<StlMonitor<T>> spare(build());
        // Destroying a monitor built on another stack must never refuse.
        EXPECT_TRUE(completes(stack, [&] { spare.reset(); }));
        // Refused updates change nothing: the monitor that tried goes on as the clean one.
        bool fed = false;
        EXPECT_TRUE(completes(stack,
                              [&] {
                                MonitorOutput<T> output = tried.process_step(steps(0, 1)[0]);
                                fed = true;
                                describe_into(got, output);
                              }) ||
                    !fits);
        // clean takes the same step only if tried completed it.
        if (fed) describe_into(expected, clean.process_step(steps(0, 1)[0]));
        fed = false;
        // Batch results are not required to fit; only a completed batch is repeated on clean.
        completes(stack, [&] {
          MonitorOutput<T> output = tried.update_batch(steps(1, 4));
          fed = true;
          describe_into(got, output);
        });
        if (fed) describe_into(expected, clean.update_batch(steps(1, 4)));
        // Both monitors are reset in the same guarded call.
        completes(stack, [&] {
          tried.reset();
          clean.reset();
        });
      }
      // On the test's own stack both monitors must now give the same outputs, which shows refused
      // calls left tried unchanged.
      describe_into(got, tried.update_batch(steps(0, 10)));
      describe_into(expected, clean.update_batch(steps(0, 10)));
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(StackGuard, MonitorOperationsWorkOrRefuseOnSmallStacks) {
  // All four semantics run with the incremental algorithm.
  monitor_operations_work_or_refuse<double>(Semantics::DelayedQuantitative, Algorithm::Incremental);
  monitor_operations_work_or_refuse<bool>(Semantics::DelayedQualitative, Algorithm::Incremental);
  monitor_operations_work_or_refuse<bool>(Semantics::EagerQualitative, Algorithm::Incremental);
  monitor_operations_work_or_refuse<RobustnessInterval>(Semantics::RobustnessInterval,
                                                        Algorithm::Incremental);
  // The naive algorithm is run only with the delayed quantitative and qualitative semantics.
  monitor_operations_work_or_refuse<double>(Semantics::DelayedQuantitative, Algorithm::Naive);
  monitor_operations_work_or_refuse<bool>(Semantics::DelayedQualitative, Algorithm::Naive);
}

// --- The frame bounds hold ---------------------------------------------------------------------

// The stack that updates, a reset and more updates of the monitor take, measured on a painted
// stack of its own.
template <class T>
std::size_t update_stack_used(StlMonitor<T>& monitor) {
  const Name x = intern("x");
  const Name y = intern("y");
  // A 16 MiB painted stack leaves ample room, so the measure is not cut short by exhaustion.
  return stack_used(16 * 1024 * KiB, [&] {
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 40; ++i) {
        // Values run from −5 to 5, so signals cross the formulas' thresholds both ways.
        const double value = static_cast<double>((i * 7) % 11) - 5.0;
        (void)monitor.process_step(
            {i % 3 ? x : y, value, millis(100 * i + 50 * round), Duration::open_end()});
      }
      std::vector<Step<double>> batch;
      for (int i = 40; i < 60; ++i) {
        batch.push_back(
            {i % 2 ? x : y, static_cast<double>(i % 4), millis(100 * i), Duration::open_end()});
      }
      (void)monitor.update_batch(std::move(batch));
      // After the reset, the second round starts again from the earliest times, shifted by 50 ms.
      monitor.reset();
    }
  });
}

template <class T>
void frame_bounds_hold(Semantics semantics, Algorithm algorithm, const char* name) {
  for (const Shape& shape : shapes) {
    // Only shapes marked naive are measured with the naive algorithm.
    if (algorithm == Algorithm::Naive && !shape.naive) continue;
    std::size_t used_at[2] = {};
    // Two depths give the slope, in bytes per level, that is printed below.
    std::size_t depth_at[2] = {100, 300};
    for (int i = 0; i < 2; ++i) {
      const std::size_t depth = depth_at[i];
      SCOPED_TRACE(std::string(name) + ", " + shape.name + " at depth " + std::to_string(depth));
      StlMonitor<T> monitor = must_build(StlMonitor<T>::builder()
                                             .formula(parse_deep(shape.text(depth)))
                                             .semantics(semantics)
                                             .algorithm(algorithm)
                                             .initialize_signals_to_zero());
      // The measured stack must stay within the monitor's own update_stack figure plus half the
      // reserve.
      used_at[i] = update_stack_used(monitor);
      // What the monitor checks for covers what it takes, with half the reserve to spare.
      EXPECT_LE(used_at[i], monitor.update_stack() + stack_guard::reserve / 2)
          << "needs " << monitor.update_stack();
    }
    // Bytes per level are the difference in use between depths 300 and 100, divided by 200.
    std::cout << "  " << name << ", " << shape.name << ": "
              << (used_at[1] - used_at[0]) / (depth_at[1] - depth_at[0]) << " bytes per level, "
              << used_at[1] << " at depth " << depth_at[1] << '\n';
  }
}

TEST(StackGuard, UpdateFrameBoundsHoldForEveryModeAndAlgorithm) {
  // The same six combinations of semantics and algorithm as the small-stack test above.
  frame_bounds_hold<double>(Semantics::DelayedQuantitative, Algorithm::Incremental,
                            "DelayedQuantitative");
  frame_bounds_hold<bool>(Semantics::DelayedQualitative, Algorithm::Incremental,
                          "DelayedQualitative");
  frame_bounds_hold<bool>(Semantics::EagerQualitative, Algorithm::Incremental, "EagerQualitative");
  frame_bounds_hold<RobustnessInterval>(Semantics::RobustnessInterval, Algorithm::Incremental,
                                        "Rosi");
  frame_bounds_hold<double>(Semantics::DelayedQuantitative, Algorithm::Naive,
                            "Naive DelayedQuantitative");
  frame_bounds_hold<bool>(Semantics::DelayedQualitative, Algorithm::Naive,
                          "Naive DelayedQualitative");
}

}  // namespace
}  // namespace korvo
