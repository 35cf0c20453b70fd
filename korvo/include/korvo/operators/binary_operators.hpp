// Conjunction and disjunction of two operator subtrees, in delayed, eager and RoSI mode.
//
// `BinaryOperator<Kind, T, EAGER, ROSI>` is one design for both `And` and `Or`: they differ only
// in the direction of the lattice they fold in (the meet for And, the join for Or). Each update
// routes the input step to the children whose remembered signal set holds its signal (or is empty),
// buffers their outputs in two timestamp-ordered caches, advances one watermark per child (its
// `known_through` when it reports one, else its latest output time), then walks the merged cached
// times after the last evaluated time:
//
// - delayed mode outputs each time at or before the settled horizon (the earlier watermark) at
//   which both children have a value, once;
// - eager mode additionally outputs, beyond the settled horizon, times that one child's value
//   alone decides (false for And, true for Or); `unsettled` remembers those so that they are not
//   output again when the horizon passes them;
// - RoSI mode outputs, for every cached time up to the settled horizon, an interval in which a
//   child value that is not yet final (its time plus the child's lookahead lies beyond that
//   child's watermark) or that is not exact yet is replaced by the undecided value; later
//   updates narrow those times, and a cached value stays until it is exact.
//
// Delayed mode over truth values and numbers takes a shorter road while both children's outputs
// arrive strictly in time order past the walked time, as delayed children's always do: each
// side keeps its steps from the one in force at the walked time on, and the walk merges the two
// by position. It gives the outputs of the caches and walk described here; a late or repeated
// step hands the steps over to the caches for good. RoSI mode takes the same kind of road over
// children without a lookahead (atomic predicates and their negations) while their outputs
// ascend and are exact: every value is then final where it is held, so the walk from the kept
// front only combines held values; a step that is late, repeated or not exact hands over.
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

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/operator.hpp"
#include "korvo/operators/lattice.hpp"
#include "korvo/operators/time_queue.hpp"
#include "korvo/position_ring.hpp"
#include "korvo/ring_buffer.hpp"
#include "korvo/robustness.hpp"
#include "korvo/signal_set.hpp"

namespace korvo {

enum class BinaryKind { And, Or };

template <BinaryKind Kind, class T, bool EAGER, bool ROSI>
class BinaryOperator final : public StlOperator<T> {
  static_assert(EvaluationMode<EAGER, ROSI>, "eager and RoSI mode are exclusive");

 public:
  using typename StlOperator<T>::Output;

  // Takes both children; asks the left child's lookahead, then the right one's. Absent caches
  // start empty.
  BinaryOperator(OperatorPtr<T> left, OperatorPtr<T> right,
                 std::optional<RingBuffer<T>> left_cache = std::nullopt,
                 std::optional<RingBuffer<T>> right_cache = std::nullopt);
  BinaryOperator(const BinaryOperator& other);
  BinaryOperator& operator=(const BinaryOperator&) = delete;

  OperatorPtr<T> clone() const override;
  void fmt(std::string& out) const override;
  // Also remembers each child's set; those sets route every later input step.
  SignalSet get_signal_identifiers() override;
  // Flattened: the road's steps, down to appending an output, are inlined; the general form is
  // kept out of line.
  [[gnu::flatten]] void update(const Step<double>& in, Output& out) override;
  Duration get_max_lookahead() const override { return max_lookahead_; }
  Reach reach() const override;
  void reset() override;
  // Eager mode: the settled horizon, or zero while either child has no output yet. RoSI mode:
  // the settled horizon (the inputs' horizon), absent while either child has no output yet.
  // Absent in delayed mode.
  std::optional<Duration> known_through() const override;
  std::size_t total_size() const override;

 private:
  // And is the meet of its children, Or the join.
  using Lattice = Fold<T, Kind == BinaryKind::And ? Direction::Meet : Direction::Join>;

  // Whether the mode may take the streaming road at all (see the file comment); RoSI mode also
  // needs children without a lookahead.
  static constexpr bool can_stream = ROSI || !std::is_same_v<T, RobustnessInterval>;
  // A time as whole nanoseconds (the road takes times below 2^64 ns).
  using Tick = std::uint64_t;
  struct Sample {
    Tick tick;
    T value{};
  };
  using Position = PositionRing<Sample>::Position;

  // One child with what the operator keeps of it.
  struct Side {
    RingBuffer<T> cache;
    // The child's outputs of the current update; reused, so that no update allocates.
    Output scratch;
    // Latest output time, and the watermark derived from it and the child's known_through at
    // every update (so a lowered watermark rises again with the horizon).
    std::optional<Duration> latest;
    std::optional<Duration> watermark;
    // Delayed and eager mode: the number of cached steps at or before `walked_`.
    std::size_t walked = 0;
    // RoSI mode: how many cached values are not exact, and the earliest of their times.
    std::size_t open = 0;
    Duration first_open;
    // The streaming road: the child's steps from the one in force at the walked time on, and
    // the first of them not walked yet.
    PositionRing<Sample> samples;
    Position next = 0;
    // One past the newest step taken (0 before the first): on the road `latest` is kept only
    // as this, and is set from it when the road is left.
    Tick next_from = 0;
    // Eager and RoSI mode: the watermark as a tick while on the road, once the child has output.
    Tick mark = 0;
  };

  // Which children read a signal, remembered per interned name: the same storage always holds
  // the same text, so a known address needs no comparison of content.
  struct Route {
    const char* name = nullptr;
    std::size_t size = 0;
    bool left = false;
    bool right = false;
  };

  // Eager mode, a time at which one side alone has a value: up to the settled horizon nothing
  // (the other side has none there for good); beyond it the short-circuit value decides, and
  // any other value makes the walk wait at that time.
  enum class Alone { Nothing, Decided, Wait };
  static Alone decide_alone(const T& value, bool settled_here) {
    if (settled_here) return Alone::Nothing;
    return Lattice::is_short_circuit(value) ? Alone::Decided : Alone::Wait;
  }

  // A child's known_through, not asked of a child that never reports one.
  [[gnu::always_inline]] static inline std::optional<Duration> known_of(const StlOperator<T>& child,
                                                                        const Side& side);
  // On the road, the tick through which a side's child has output everything: its
  // known_through where it reports one, else its newest step (the side has taken one). False
  // when the known_through lies beyond the ticks.
  [[gnu::always_inline]] static inline bool output_horizon(const StlOperator<T>& child,
                                                           const Side& side, Tick& horizon);

  // The steps of `update`, each used once there and inlined into it.
  [[gnu::always_inline]] Route route(Name signal);
  // Steps 1 to 4 of an update for one side: the routed child's update into the side's scratch
  // (emptied otherwise), then raising and capping the watermark and buffering.
  [[gnu::always_inline]] void run_child(const Step<double>& in, bool routed, StlOperator<T>& child,
                                        Side& side);
  [[gnu::always_inline]] void absorb(StlOperator<T>& child, Side& side);
  // The latest output time and the watermark after the child's update.
  [[gnu::always_inline]] void raise_watermark(StlOperator<T>& child, Side& side);
  [[gnu::always_inline]] void buffer(Side& side, const Step<T>& step);
  [[gnu::always_inline]] void buffer_rosi(Side& side, const Step<T>& step);
  // A child output for a time not after the newest cached one: replaces the value when that
  // time is cached (and keeps the count of values that are not exact); false when it is not.
  bool replace_rosi(Side& side, const Step<T>& step);
  // A child output at or before `walked_` may change what the walk passed: go back before it.
  void walk_back_before(Duration t);
  std::optional<Duration> settled_horizon() const {
    if (!left_side_.watermark || !right_side_.watermark) return std::nullopt;
    return std::min(*left_side_.watermark, *right_side_.watermark);
  }
  // The mode's rule over the merged cached times; appends to `out` (eager mode: except the
  // times in `unsettled_`).
  [[gnu::always_inline]] void evaluate(Output& out);
  [[gnu::always_inline]] void evaluate_rosi(Output& out) const;
  [[gnu::always_inline]] void prune();
  [[gnu::always_inline]] void prune_side(Side& side, Duration guard);

  // The streaming road takes one side's new outputs right after its child's update, so that a
  // stop in the right child leaves the left child's outputs taken, as the caches keep them.
  // False, with the side as before, when they do not fit the road: each must ascend strictly
  // past the side's newest kept step and the mode's floor (delayed mode: the walked time; eager
  // mode: the settled horizon), within 2^64 ns, hold until the next and be exact; in eager and
  // RoSI mode the child's horizon must also fit the ticks (eager mode: and not fall).
  [[gnu::always_inline]] inline bool take(const StlOperator<T>& child, Side& side);
  // The same, leaving the side's steps partly taken when it fails; eager mode also finds the
  // watermark and makes the walk go back before a step at or before the walked time.
  [[gnu::always_inline]] inline bool take_new_steps(const StlOperator<T>& child, Side& side,
                                                    Tick kept_next_from);
  // Takes a side's new steps at or after `floor`, lowering `earliest` to the earliest one;
  // false, with some perhaps taken, when one does not fit the road.
  [[gnu::always_inline]] inline bool take_side(Side& side, Tick floor, Tick& earliest);
  // The rest of a streaming update: the settled horizon, the merging walk, pruning.
  void stream(Output& out);
  // The merging walk of the delayed and RoSI roads: visits the kept times of both sides from
  // positions ln and rn through `limit`, outputs the combination of the held values where both
  // sides hold one, leaves ln and rn past the visited times and drops the steps before those in
  // force there. Returns the last time visited, no_tick when none.
  Tick walk_held(Position& ln, Position& rn, Tick limit, Output& out);
  // The eager walk over the kept steps, with the early verdicts beyond the settled horizon.
  // This and stream_rosi are flattened before `update` takes them in: they come out shorter.
  [[gnu::flatten]] void stream_eager(Output& out);
  // The RoSI walk from the kept front to the settled horizon, pruning and `last_evaluated_`.
  [[gnu::flatten]] void stream_rosi(Output& out);
  // Moves the kept steps into the caches, which handle any order of steps.
  void leave_streaming();
  // An update that leaves the road: the kept steps go to the caches, which then take the
  // children's outputs not taken yet and finish. With `left_taken` the left side's steps were
  // taken and the right child has run; otherwise the right child runs here.
  [[gnu::noinline]] void hand_over(const Step<double>& in, Route r, bool left_taken, Output& out);
  // An update through the caches, and its evaluation, pruning and last evaluated time; out of
  // line, so that the road's update stays small.
  [[gnu::noinline]] void update_cached(const Step<double>& in, Route r, Output& out);
  [[gnu::noinline]] void finish_cached(Output& out);

  OperatorPtr<T> left_;
  OperatorPtr<T> right_;
  Side left_side_;
  Side right_side_;
  // Eager mode: times output beyond the settled horizon that `last_evaluated_` has not passed.
  TimeQueue unsettled_;
  SignalSet left_signals_;
  SignalSet right_signals_;
  std::array<Route, 4> routes_{};
  std::size_t next_route_ = 0;
  Duration max_lookahead_;
  // Each child's lookahead, fixed like `max_lookahead_` (RoSI mode reads them per time).
  Duration left_lookahead_;
  Duration right_lookahead_;
  std::optional<Duration> last_evaluated_;
  // Delayed and eager mode: every cached time after `last_evaluated_` and at or before this
  // has been walked, and a visit now could output nothing new there; absent: walk from the
  // start. When `walk_cursors_` is false the sides' `walked` counts must be found again.
  std::optional<Duration> walked_;
  bool walk_cursors_ = true;
  // The streaming road: whether it may be taken after a reset, and whether it is taken now.
  // While it is, `walked_` and the sides' watermarks are not kept: the walked time is kept as
  // one tick past it (0 before the first), and each watermark is found at every update.
  bool streamable_ = false;
  bool streaming_ = false;
  Tick walk_next_ = 0;
  // Eager mode: one past the settled horizon as the road last found it (0 before).
  Tick settled_next_ = 0;
};

template <class T, bool EAGER = false, bool ROSI = false>
using And = BinaryOperator<BinaryKind::And, T, EAGER, ROSI>;
template <class T, bool EAGER = false, bool ROSI = false>
using Or = BinaryOperator<BinaryKind::Or, T, EAGER, ROSI>;

namespace binary_operators {
// Eager bookkeeping after an update's outputs (already filtered through `unsettled`): moves
// `last_evaluated` to the latest output at or before the settled horizon, queues the outputs
// beyond it (all of them when the horizon is absent) in `unsettled`, and forgets queued times
// that `last_evaluated` has reached. `unsettled` is kept ascending and free of duplicates.
template <class T>
void settle_eager_watermark(std::span<const Step<T>> outputs,
                            std::optional<Duration> settled_horizon,
                            std::optional<Duration>& last_evaluated,
                            std::vector<Duration>& unsettled);
}  // namespace binary_operators

#define KORVO_BINARY_OPERATOR_EXTERN(KIND, T)                              \
  extern template class BinaryOperator<BinaryKind::KIND, T, false, false>; \
  extern template class BinaryOperator<BinaryKind::KIND, T, true, false>;  \
  extern template class BinaryOperator<BinaryKind::KIND, T, false, true>;
KORVO_BINARY_OPERATOR_EXTERN(And, bool)
KORVO_BINARY_OPERATOR_EXTERN(And, double)
KORVO_BINARY_OPERATOR_EXTERN(And, RobustnessInterval)
KORVO_BINARY_OPERATOR_EXTERN(Or, bool)
KORVO_BINARY_OPERATOR_EXTERN(Or, double)
KORVO_BINARY_OPERATOR_EXTERN(Or, RobustnessInterval)
#undef KORVO_BINARY_OPERATOR_EXTERN

extern template void binary_operators::settle_eager_watermark(std::span<const Step<bool>>,
                                                              std::optional<Duration>,
                                                              std::optional<Duration>&,
                                                              std::vector<Duration>&);
extern template void binary_operators::settle_eager_watermark(std::span<const Step<double>>,
                                                              std::optional<Duration>,
                                                              std::optional<Duration>&,
                                                              std::vector<Duration>&);
extern template void binary_operators::settle_eager_watermark(
    std::span<const Step<RobustnessInterval>>, std::optional<Duration>, std::optional<Duration>&,
    std::vector<Duration>&);

}  // namespace korvo
