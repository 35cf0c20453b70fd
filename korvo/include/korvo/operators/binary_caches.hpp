// The caches of And and Or: the general form of an update, for child outputs in any order.
//
// Each update buffers both children's outputs in two timestamp-ordered caches, advances one
// watermark per child (its known_through when it reports one, else its latest output time),
// then walks the merged cached times after the last evaluated time:
//
// - delayed mode outputs each time at or before the settled horizon (the earlier watermark) at
//   which both children have a value, once;
// - eager mode also outputs, beyond the settled horizon, times that one child's value alone
//   decides (false for And, true for Or); `unsettled_` remembers those so that they are not
//   output again when the horizon passes them;
// - RoSI mode outputs, for every cached time up to the settled horizon, an interval in which a
//   child value that is not yet final (its time plus the child's lookahead lies beyond that
//   child's watermark) or that is not exact yet is replaced by the undecided value; later
//   updates narrow those times, and a cached value stays until it is exact.
//
// The caches are pruned after every update to the step held at the prune guard (the settled
// horizon minus the lookahead) and what follows it, so they stay short in steady state.
//
// An update costs what it changed, not what is cached. In delayed and eager mode the walk
// resumes where the previous one stopped examining (`walked_`, with one cursor per cache): the
// times it passed gave nothing that a second visit could output, and stay so while no child
// output lands at or before them and (eager mode) no watermark falls. When one of those
// happens the walk goes back to the earliest time affected. RoSI mode walks from the front as
// it must, but counts the cached values that are not exact instead of searching for them.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/operators/binary_road.hpp"
#include "korvo/operators/child_side.hpp"
#include "korvo/operators/instances.hpp"
#include "korvo/operators/time_queue.hpp"
#include "korvo/ring_buffer.hpp"
#include "korvo/step.hpp"

namespace korvo {

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
class BinaryCaches {
 public:
  using Road = BinaryRoad<Kind, T, EAGER, ROSI>;
  using Output = std::vector<Step<T>>;

  BinaryCaches() = default;
  // The hand-over: the road's kept steps become the caches, its walked and last evaluated
  // times, watermarks and early verdicts this form's own.
  explicit BinaryCaches(Road&& road);

  void update(TwoChildren<T>& children, const Step<double>& in, Output& out);
  // The rest of an update that the road handed over (see BinaryRoad::hand_over).
  void resume(TwoChildren<T>& children, const Step<double>& in,
              typename TwoChildren<T>::Route route, bool left_taken, Output& out);

  // Eager mode: the settled horizon, or zero while either child has no output yet. RoSI mode:
  // the settled horizon (the inputs' horizon), absent while either child has no output yet.
  // Absent in delayed mode.
  std::optional<Duration> known_through() const;
  std::size_t held_size() const;
  // Back to nothing cached; the capacities stay.
  void reset();

 private:
  // One child's outputs as the caches keep them.
  struct Side {
    RingBuffer<T> cache;
    ChildProgress progress;
    // Derived from the latest output time and the child's known_through at every update, so a
    // lowered watermark rises again with the horizon.
    std::optional<Duration> watermark;
    // Delayed and eager mode: the number of cached steps at or before `walked_`.
    std::size_t walked = 0;
    // RoSI mode: how many cached values are not exact, and the earliest of their times.
    std::size_t open = 0;
    Duration first_open;
  };

  // Buffers a child's outputs of this update after raising its watermark.
  [[gnu::always_inline]] inline void absorb(const ChildSide<T>& child, Side& side);
  // The latest output time and the watermark after the child's update.
  [[gnu::always_inline]] inline void raise_watermark(const ChildSide<T>& child, Side& side);
  [[gnu::always_inline]] inline void buffer(Side& side, const Step<T>& step);
  [[gnu::always_inline]] inline void buffer_rosi(Side& side, const Step<T>& step);
  // A child output for a time not after the newest cached one: replaces the value when that
  // time is cached (and keeps the count of values that are not exact); false when it is not.
  bool replace_rosi(Side& side, const Step<T>& step);
  // A child output at or before `walked_` may change what the walk passed: go back before it.
  void walk_back_before(Duration t);
  std::optional<Duration> settled_horizon() const {
    if (!left_.watermark || !right_.watermark) return std::nullopt;
    return std::min(*left_.watermark, *right_.watermark);
  }
  // Evaluation, pruning and the last evaluated time.
  void finish(const TwoChildren<T>& children, Output& out);
  // The mode's rule over the merged cached times; appends to `out` (eager mode: except the
  // times in `unsettled_`).
  [[gnu::always_inline]] inline void evaluate(Output& out);
  [[gnu::always_inline]] inline void evaluate_rosi(const TwoChildren<T>& children,
                                                   Output& out) const;
  [[gnu::always_inline]] inline void prune(Duration max_lookahead);
  [[gnu::always_inline]] inline void prune_side(Side& side, Duration guard, Duration max_lookahead);

  Side left_;
  Side right_;
  // Eager mode: times output beyond the settled horizon that `last_evaluated_` has not passed.
  TimeQueue unsettled_;
  std::optional<Duration> last_evaluated_;
  // Delayed and eager mode: every cached time after `last_evaluated_` and at or before this
  // has been walked, and a visit now could output nothing new there; absent: walk from the
  // start. When `walk_cursors_` is false the sides' `walked` counts must be found again.
  std::optional<Duration> walked_;
  bool walk_cursors_ = true;
};

KORVO_OPERATOR_INSTANCES(extern template class, BinaryCaches, BinaryKind::And, BinaryKind::Or)

}  // namespace korvo
