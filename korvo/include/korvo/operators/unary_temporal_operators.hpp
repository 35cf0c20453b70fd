// Bounded Eventually and Globally: sliding windows over the child's outputs.
//
// `UnaryTemporalOperator<Kind, T, EAGER, ROSI>` is one design for both F[start, end] and
// G[start, end]: they differ only in the lattice direction they fold in (join / meet), which
// gives the combination, the identity of an empty window and which values dominate others.
//
// The operator is thin: it owns the child and feeds it, and evaluates on one of two paths, the
// active one being the alternative its `std::variant` holds.
// - The road (`unary_temporal_road.hpp`): delayed and eager mode over truth values and numbers,
//   at a constant cost per sample while the child's outputs ascend.
// - The caches (`unary_temporal_caches.hpp`): a cache of the child's steps and a queue of the
//   times still to output, for every mode and any order of child steps.
// An operator built for the road leaves it for good at the first child step that does not fit
// (the caches are built from the road's state); RoSI mode, intervals and windows the road
// cannot hold start on the caches. Both paths give the same outputs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/operator.hpp"
#include "korvo/operators/instances.hpp"
#include "korvo/operators/unary_temporal_caches.hpp"
#include "korvo/operators/unary_temporal_road.hpp"
#include "korvo/robustness.hpp"
#include "korvo/signal_set.hpp"
#include "korvo/step.hpp"

namespace korvo {

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
class UnaryTemporalOperator final : public StlOperator<T> {
  static_assert(EvaluationMode<EAGER, ROSI>, "eager and RoSI mode are exclusive");

 public:
  using typename StlOperator<T>::Output;
  using Road = UnaryTemporalRoad<Kind, T, EAGER, ROSI>;
  using Caches = UnaryTemporalCaches<Kind, T, EAGER, ROSI>;
  static constexpr bool has_road = has_unary_temporal_road<T, EAGER, ROSI>;

  // Takes the child; asks it once for its lookahead (max_lookahead = end + that, an overflow
  // stops). `Path::Caches` keeps the operator on the caches for its whole life; the road is
  // taken only where the mode and the window have one.
  UnaryTemporalOperator(TimeInterval interval, OperatorPtr<T> child, Path path = Path::Road);
  UnaryTemporalOperator(const UnaryTemporalOperator& other);
  UnaryTemporalOperator& operator=(const UnaryTemporalOperator&) = delete;
  ~UnaryTemporalOperator() override { dismantle_children(child_); }

  OperatorPtr<T> clone() const override;
  void fmt(std::string& out) const override;
  SignalSet get_signal_identifiers() override;
  void update(const Step<double>& in, Output& out) override;
  Duration get_max_lookahead() const override { return max_lookahead_; }
  // F: (start + c0, end + c1), G: (end + c0, start + c1) of the child's (c0, c1).
  Reach reach() const override;
  // Back to the path the operator was built with.
  void reset() override;
  // Eager mode: the latest output time or 0, and no later than the child's known_through less
  // the window's end (0 if negative) while the child has given outputs beyond its horizon; never
  // below what it reported after an earlier update. RoSI
  // mode: the horizon of the inputs (the child's known_through, else its latest
  // output). Delayed mode: absent.
  std::optional<Duration> known_through() const override;
  std::size_t total_size() const override;
  ChildSlots<OperatorPtr<T>> child_slots() noexcept override { return {&child_, nullptr}; }

  // The path the operator evaluates on now.
  Path path() const { return std::holds_alternative<Caches>(paths_) ? Path::Caches : Path::Road; }

 private:
  using Paths = std::conditional_t<has_road, std::variant<Road, Caches>, std::variant<Caches>>;
  // The path an operator asked to take `asked` starts on: the road only where it fits.
  static Path first_path(Path asked, TimeInterval interval);
  static Paths start_on(Path path, TimeInterval interval, Duration max_lookahead);

  // RoSI mode: how far every input the child reads is known (the earliest of their latest
  // samples), for the horizon of the child's complete outputs.
  class InputHorizon {
   public:
    // The child's signals, as get_signal_identifiers gave them; the times seen are kept.
    void read(const SignalSet& signals);
    void note(const Step<double>& in);
    void clear();
    // Absent while the child's signals were never asked for; zero while one has no sample.
    std::optional<Duration> through() const;
    std::size_t heap_size() const { return latest_.capacity() * sizeof(Latest); }

   private:
    struct Latest {
      Name signal;
      std::optional<Duration> time;
    };
    std::vector<Latest> latest_;
    // Whether the signals were asked for; the latest input time of any signal, which is the
    // horizon of a child that reads none.
    bool known_ = false;
    std::optional<Duration> any_;
  };

  OperatorPtr<T> child_;
  Duration max_lookahead_;
  TimeInterval interval_;
  // The path the operator was built with, where reset() returns.
  Path start_path_;
  Paths paths_;
  // The child's outputs of the current update, reused.
  Output scratch_;
  InputHorizon inputs_;
};

template <class T, bool EAGER = false, bool ROSI = false>
using Eventually = UnaryTemporalOperator<TemporalKind::Eventually, T, EAGER, ROSI>;
template <class T, bool EAGER = false, bool ROSI = false>
using Globally = UnaryTemporalOperator<TemporalKind::Globally, T, EAGER, ROSI>;

KORVO_OPERATOR_INSTANCES(extern template class, UnaryTemporalOperator, TemporalKind::Eventually,
                         TemporalKind::Globally)

}  // namespace korvo
