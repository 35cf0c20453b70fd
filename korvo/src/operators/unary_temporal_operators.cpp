#include "korvo/operators/unary_temporal_operators.hpp"

#include <memory>
#include <utility>

#include "korvo/formula_text.hpp"
#include "korvo/stack_guard.hpp"

namespace korvo {

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
Path UnaryTemporalOperator<Kind, T, EAGER, ROSI>::first_path(Path asked, TimeInterval interval) {
  if constexpr (has_road) {
    if (asked == Path::Road && Road::fits(interval)) return Path::Road;
  }
  return Path::Caches;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
auto UnaryTemporalOperator<Kind, T, EAGER, ROSI>::start_on(Path path, TimeInterval interval,
                                                           Duration max_lookahead) -> Paths {
  if constexpr (has_road) {
    if (path == Path::Road) return Paths(std::in_place_type<Road>, interval, max_lookahead);
  }
  return Paths(std::in_place_type<Caches>, interval, max_lookahead);
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
UnaryTemporalOperator<Kind, T, EAGER, ROSI>::UnaryTemporalOperator(TimeInterval interval,
                                                                   OperatorPtr<T> child, Path path)
    : StlOperator<T>(EAGER || ROSI),
      child_(std::move(child)),
      max_lookahead_(interval.end + child_->get_max_lookahead()),
      interval_(interval),
      start_path_(first_path(path, interval)),
      paths_(start_on(start_path_, interval, max_lookahead_)) {}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
UnaryTemporalOperator<Kind, T, EAGER, ROSI>::UnaryTemporalOperator(
    const UnaryTemporalOperator& other)
    : StlOperator<T>(other),
      child_(other.child_->clone()),
      max_lookahead_(other.max_lookahead_),
      interval_(other.interval_),
      start_path_(other.start_path_),
      paths_(other.paths_),
      inputs_(other.inputs_) {}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
OperatorPtr<T> UnaryTemporalOperator<Kind, T, EAGER, ROSI>::clone() const {
  stack_guard::ensure();
  return std::make_unique<UnaryTemporalOperator>(*this);
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::fmt(std::string& out) const {
  stack_guard::ensure();
  formula_text::write_temporal(out, Kind == TemporalKind::Eventually ? 'F' : 'G', interval_,
                               *child_);
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
SignalSet UnaryTemporalOperator<Kind, T, EAGER, ROSI>::get_signal_identifiers() {
  stack_guard::ensure();
  SignalSet signals = child_->get_signal_identifiers();
  if constexpr (ROSI) inputs_.read(signals);
  return signals;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::update(const Step<double>& in, Output& out) {
  scratch_.clear();
  child_->update(in, scratch_);
  if constexpr (has_road) {
    if (paths_.index() == 0) return Road::update(paths_, *child_, scratch_, out);
  }
  if constexpr (ROSI) {
    // Only a child with lookahead needs the horizon of its inputs.
    std::optional<Duration> inputs_through;
    if (max_lookahead_ != interval_.end) {
      inputs_.note(in);
      inputs_through = inputs_.through();
    }
    std::get_if<Caches>(&paths_)->update(*child_, scratch_, out, inputs_through);
  } else {
    std::get_if<Caches>(&paths_)->update(*child_, scratch_, out);
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::InputHorizon::read(const SignalSet& signals) {
  std::vector<Latest> latest;
  for (const Name signal : signals) {
    std::optional<Duration> time;
    for (const Latest& l : latest_) {
      if (l.signal == signal) time = l.time;
    }
    latest.push_back({signal, time});
  }
  latest_ = std::move(latest);
  known_ = true;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::InputHorizon::note(const Step<double>& in) {
  // Samples of one signal come in time order.
  any_ = any_ ? std::max(*any_, in.timestamp) : in.timestamp;
  for (Latest& l : latest_) {
    if (l.signal == in.signal) {
      l.time = in.timestamp;
      return;
    }
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::InputHorizon::clear() {
  for (Latest& l : latest_) l.time.reset();
  any_.reset();
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
std::optional<Duration> UnaryTemporalOperator<Kind, T, EAGER, ROSI>::InputHorizon::through() const {
  if (!known_) return std::nullopt;
  if (latest_.empty()) return any_.value_or(Duration::zero());
  Duration earliest = Duration::open_end();
  for (const Latest& l : latest_) {
    if (!l.time) return Duration::zero();
    earliest = std::min(earliest, *l.time);
  }
  return earliest;
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
Reach UnaryTemporalOperator<Kind, T, EAGER, ROSI>::reach() const {
  const Reach c = child_->reach();
  if constexpr (Kind == TemporalKind::Eventually) {
    return {interval_.start + c.first, interval_.end + c.second};
  } else {
    return {interval_.end + c.first, interval_.start + c.second};
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
void UnaryTemporalOperator<Kind, T, EAGER, ROSI>::reset() {
  if (path() != start_path_) {
    paths_ = start_on(start_path_, interval_, max_lookahead_);
  } else if (Caches* caches = std::get_if<Caches>(&paths_)) {
    caches->clear();
  } else if constexpr (has_road) {
    std::get_if<Road>(&paths_)->restart();
  }
  inputs_.clear();
  child_->reset();
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
std::optional<Duration> UnaryTemporalOperator<Kind, T, EAGER, ROSI>::known_through() const {
  if constexpr (EAGER) {
    // Kept by the path at every update (its known_through()): a child known through its newest
    // output gives every later output after that one, as a child that reports no horizon does,
    // so the outputs are then complete through the latest. Otherwise the child may still give
    // steps before its newest output, past its horizon, and the times whose windows reach past
    // that horizon less the window's end may yet change.
    if constexpr (has_road) {
      if (const Road* road = std::get_if<Road>(&paths_)) return road->known_through();
    }
    return std::get_if<Caches>(&paths_)->known_through();
  } else if constexpr (ROSI) {
    // The horizon of the inputs, which the outputs may lag behind (below an Until): every
    // queued time is output at every update, so a parent may hold an output up to this
    // horizon less this operator's lookahead. Absent before the child's first output.
    if (const std::optional<Duration> k = child_->known_through()) return k;
    return std::get_if<Caches>(&paths_)->newest();
  } else {
    return std::nullopt;
  }
}

template <TemporalKind Kind, class T, bool EAGER, bool ROSI>
std::size_t UnaryTemporalOperator<Kind, T, EAGER, ROSI>::total_size() const {
  stack_guard::ensure();
  const std::size_t path_size =
      std::visit([](const auto& path) { return path.heap_size(); }, paths_);
  return sizeof(*this) + scratch_.capacity() * sizeof(Step<T>) + path_size + inputs_.heap_size() +
         child_->total_size();
}

KORVO_OPERATOR_INSTANCES(template class, UnaryTemporalOperator, TemporalKind::Eventually,
                         TemporalKind::Globally)

}  // namespace korvo
