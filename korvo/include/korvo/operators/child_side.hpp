// What an operator with two children (And, Or, Until) keeps of them, apart from the history of
// their outputs.
//
// `ChildSide<T>` is one child: the operator itself, the signals that route input steps to it,
// its outputs of the current update (a list reused by every update, so that none allocates),
// and its lookahead. `TwoChildren<T>` holds both sides and routes an input step to the children
// that read its signal. `ChildProgress` is a child's latest output time and the watermark rule
// over it: how far the child has output everything.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/interner.hpp"
#include "korvo/operator.hpp"
#include "korvo/signal_set.hpp"
#include "korvo/step.hpp"

namespace korvo {

template <class T>
class ChildSide {
 public:
  // Asks the child for its lookahead once.
  explicit ChildSide(OperatorPtr<T> child)
      : op_(std::move(child)), lookahead_(op_->get_max_lookahead()) {}
  // Over a copy of the other side's child.
  ChildSide(const ChildSide& other)
      : op_(other.op_->clone()),
        outputs_(other.outputs_),
        signals_(other.signals_),
        lookahead_(other.lookahead_) {}
  ChildSide(ChildSide&&) noexcept = default;
  ChildSide& operator=(const ChildSide&) = delete;
  // The child's subtree is destroyed without recursion.
  ~ChildSide() { dismantle_children(op_); }

  StlOperator<T>& op() { return *op_; }
  // Where the child is owned, for the iterative teardown.
  OperatorPtr<T>& slot() { return op_; }
  const StlOperator<T>& op() const { return *op_; }
  // The child's outputs of the latest update.
  const std::vector<Step<T>>& outputs() const { return outputs_; }
  Duration lookahead() const { return lookahead_; }
  // The signals routed to the child, as its get_signal_identifiers gave them; empty: every one.
  const SignalSet& signals() const { return signals_; }
  bool reads(Name signal) const { return signals_.empty() || signals_.contains(signal); }

  // The child's update for a step routed to it; its outputs replace the last ones (there are
  // none when the step is not routed to it).
  [[gnu::always_inline]] void run(const Step<double>& in, bool routed) {
    outputs_.clear();
    if (routed) op_->update(in, outputs_);
  }
  // The child's known_through, not asked of a child that never reports one.
  [[gnu::always_inline]] std::optional<Duration> known_through() const {
    if (!op_->reports_known_through()) return std::nullopt;
    return op_->known_through();
  }
  // Asks the child for its signals and remembers them; returns them.
  const SignalSet& remember_signals() {
    signals_.insert_all(op_->get_signal_identifiers());
    return signals_;
  }
  // Bytes held beyond the side itself: the reused lists and the child's subtree.
  std::size_t held_size() const {
    return outputs_.capacity() * sizeof(Step<T>) + signals_.capacity() * sizeof(Name) +
           op_->total_size();
  }

 private:
  OperatorPtr<T> op_;
  std::vector<Step<T>> outputs_;
  SignalSet signals_;
  Duration lookahead_;
};

template <class T>
class TwoChildren {
 public:
  // Which children read an input step's signal.
  struct Route {
    bool left = false;
    bool right = false;
  };

  // Asks the left child's lookahead, then the right one's.
  TwoChildren(OperatorPtr<T> left_child, OperatorPtr<T> right_child)
      : left(std::move(left_child)),
        right(std::move(right_child)),
        max_lookahead_(std::max(left.lookahead(), right.lookahead())) {}

  ChildSide<T> left;
  ChildSide<T> right;

  Duration max_lookahead() const { return max_lookahead_; }
  // The union of both children's signals, remembering each child's set; those sets route every
  // later input step.
  SignalSet get_signal_identifiers() {
    SignalSet all = left.remember_signals();
    all.insert_all(right.remember_signals());
    // The sets may have grown: routes decided before are decided again.
    recent_ = {};
    return all;
  }
  // The route of a signal, remembered per interned name: the same storage always holds the
  // same text, so a known address needs no comparison of content.
  [[gnu::always_inline]] Route route(Name signal) {
    for (const Recent& r : recent_) {
      if (r.name == signal.data() && r.size == signal.size()) return r.route;
    }
    return route_by_content(signal);
  }
  // Both children back to their state after construction, the left one first.
  void reset() {
    left.op().reset();
    right.op().reset();
  }
  std::size_t held_size() const { return left.held_size() + right.held_size(); }
  ChildSlots<OperatorPtr<T>> slots() noexcept { return {&left.slot(), &right.slot()}; }

 private:
  // An address not seen yet (or another thread's copy of a known name): compare by content.
  Route route_by_content(Name signal) {
    const Route r{left.reads(signal), right.reads(signal)};
    recent_[next_recent_] = Recent{signal.data(), signal.size(), r};
    next_recent_ = (next_recent_ + 1) % recent_.size();
    return r;
  }

  struct Recent {
    const char* name = nullptr;
    std::size_t size = 0;
    Route route;
  };
  Duration max_lookahead_;
  std::array<Recent, 4> recent_{};
  std::size_t next_recent_ = 0;
};

// A child's latest output time, and the time through which it has output everything.
struct ChildProgress {
  std::optional<Duration> latest;

  // Raises `latest` to the last of an update's outputs.
  template <class T>
  void note(const std::vector<Step<T>>& outputs) {
    if (outputs.empty()) return;
    const Duration last = outputs.back().timestamp;
    if (!latest || *latest < last) latest = last;
  }
  // The watermark: a child that reports known_through has output everything through that time
  // (below its latest output when an eager child ran ahead, above it when its outputs lag
  // behind its inputs); any other child through its latest output. None before its first.
  std::optional<Duration> watermark(std::optional<Duration> known) const {
    if (!latest) return std::nullopt;
    return known ? known : latest;
  }
};

}  // namespace korvo
