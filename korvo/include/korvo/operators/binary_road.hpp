// The road of And and Or: the short way through an update while both children's outputs
// arrive strictly in time order past what the road has walked, as delayed children's always do.
//
// Each side keeps its child's steps as (tick, value) samples from the one in force at the walked
// time on, and the walk merges the two sides by position, so an update costs what it adds.
// Delayed and eager mode take the road over truth values and numbers; RoSI mode over children
// without a lookahead (predicates and their negations) while their outputs are exact: every
// value is then final where it is held, so the walk only combines held values. The road gives
// the outputs of the caches (binary_caches.hpp) for the same child outputs; a step that does not
// fit it (late, repeated, held for a limited time, not exact, beyond the ticks) hands the road's
// state over to the caches for good.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/operators/child_side.hpp"
#include "korvo/operators/instances.hpp"
#include "korvo/operators/ticks.hpp"
#include "korvo/operators/time_queue.hpp"
#include "korvo/position_ring.hpp"
#include "korvo/robustness.hpp"
#include "korvo/step.hpp"

namespace korvo {

enum class BinaryKind { And, Or };

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
class BinaryRoad;
template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
class BinaryCaches;

// What an And or Or evaluates with: its children, and the path it is on, which is the
// alternative `paths` holds.
template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
struct BinaryState {
  TwoChildren<T> children;
  std::variant<BinaryRoad<Kind, T, EAGER, ROSI>, BinaryCaches<Kind, T, EAGER, ROSI>> paths;
};

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
class BinaryRoad {
 public:
  using Caches = BinaryCaches<Kind, T, EAGER, ROSI>;
  using State = BinaryState<Kind, T, EAGER, ROSI>;
  using Output = std::vector<Step<T>>;

  // Whether the mode has a road at all: not over intervals outside RoSI mode.
  static constexpr bool exists = ROSI || !std::is_same_v<T, RobustnessInterval>;
  // Whether an operator over these children starts on the road: in RoSI mode a child's
  // lookahead makes its recent values undecided, which the road does not follow.
  static bool admits(const TwoChildren<T>& children) {
    return exists && (!ROSI || children.max_lookahead().is_zero());
  }

  // One update on the road, which `state` holds. When a child's outputs do not fit the road,
  // the road's state goes over to the caches, which `state` then holds, and the update ends
  // there. Flattened: the walk and the steps' take, down to appending an output, are inlined;
  // the hand-over is kept out of line.
  [[gnu::flatten]] static void update(State& state, const Step<double>& in, Output& out);

  // Eager mode: the settled horizon, zero before both children have output; RoSI mode: the
  // settled horizon, absent before both have output; delayed mode: absent.
  std::optional<Duration> known_through() const;
  // Bytes held beyond the object itself.
  std::size_t held_size() const;
  // Back to no steps taken; the capacities stay.
  void reset();

 private:
  friend Caches;

  using Tick = ticks::Tick;
  struct Sample {
    Tick tick;
    T value{};
  };
  using Position = typename PositionRing<Sample>::Position;

  // One child's steps on the road.
  struct Side {
    // From the step in force at the walked time on.
    PositionRing<Sample> samples;
    // The first step not walked yet.
    Position next = 0;
    // One past the newest step taken; 0 before the first.
    Tick next_from = 0;
    // Eager and RoSI mode: the child's watermark, once it has output.
    Tick mark = 0;

    bool has_output() const { return next_from > 0; }
  };

  // Takes a side's new outputs right after its child's update, so that a stop in the right
  // child leaves the left child's outputs taken, as the caches keep them. False, with the side
  // as before, when they do not fit the road: each must ascend strictly past the side's newest
  // kept step and the mode's floor (delayed mode: the walked time; eager mode: the settled
  // horizon), within 2^64 ns, hold until the next and be exact; in eager and RoSI mode the
  // child's horizon must also fit the ticks (eager mode: and not fall).
  [[gnu::always_inline]] inline bool take(const ChildSide<T>& child, Side& side);
  [[gnu::always_inline]] inline bool take_new_steps(const ChildSide<T>& child, Side& side,
                                                    Tick kept_next_from);
  // Takes the side's new steps at or after `floor`, lowering `earliest` to the earliest one;
  // false, with some perhaps taken, when one does not fit the road.
  [[gnu::always_inline]] inline bool take_steps(const ChildSide<T>& child, Side& side, Tick floor,
                                                Tick& earliest);
  // The tick through which a side's child has output everything (the watermark rule of
  // `ChildProgress`, in ticks): its known_through where it reports one, else its newest step.
  // False when the known_through lies beyond the ticks.
  [[gnu::always_inline]] static inline bool output_horizon(const ChildSide<T>& child,
                                                           const Side& side, Tick& horizon);

  // The rest of an update in each mode, after both sides have taken their steps.
  void walk_delayed(const TwoChildren<T>& children, Output& out);
  [[gnu::flatten]] void walk_eager(const TwoChildren<T>& children, Output& out);
  [[gnu::flatten]] void walk_rosi(Output& out);
  // The merging walk of the delayed and RoSI roads: visits the kept times from positions ln
  // and rn through `limit`, outputs the combination where both sides hold a value, leaves ln
  // and rn past the visited times and drops the steps before those in force there. Returns
  // the last time visited, ticks::no_tick when none.
  [[gnu::always_inline]] inline Tick walk_held(Position& ln, Position& rn, Tick limit, Output& out);
  // Eager mode: drops the steps before the one in force at the prune guard (the settled
  // horizon less the lookahead), which no later walk goes back to.
  void prune_eager(Tick settled, Duration max_lookahead);

  // The update's way off the road, out of line: the caches take the road's state, then the
  // children's outputs not taken yet, and finish the update. With `left_taken` the left side's
  // steps were taken and the right child has run.
  [[gnu::noinline]] static void hand_over(State& state, const Step<double>& in,
                                          typename TwoChildren<T>::Route route, bool left_taken,
                                          Output& out);

  Side left_;
  Side right_;
  // One past the walked time; 0 before the first.
  Tick walk_next_ = 0;
  // Eager mode: one past the settled horizon as the last walk found it (0 before).
  Tick settled_next_ = 0;
  // Eager mode: times output beyond the settled horizon that `last_evaluated_` has not passed.
  TimeQueue unsettled_;
  std::optional<Duration> last_evaluated_;
};

KORVO_OPERATOR_INSTANCES(extern template class, BinaryRoad, BinaryKind::And, BinaryKind::Or)

}  // namespace korvo
