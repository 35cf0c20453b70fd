// What one call of the monitor returns, and its verdict view.
//
// `MonitorOutput<T>` holds the call's input step (absent only for an empty batch) and its
// `Evaluations<T>`: for every step the synchronizer passed to the root, that step and the
// outputs the root produced for it, in the root's order. Read one at a time, an evaluation is a
// `SyncStepResult<T>`. Eager and RoSI-mode trees may output a time point more than once and out
// of time order, so the raw outputs are not a verdict list; `verdicts()` keeps the latest value
// per timestamp, in ascending time. A `MonitorOutput` owns copies of all its steps and does not
// refer to the monitor.
//
// The evaluations are stored flat, so that a batch of any length costs a few bytes per step
// beyond its steps: the synchronised steps in one array (for a batch, the batch's own storage,
// written over as it is read), every output of every evaluation in one array of time and value
// (an output's name and validity are the same for all), and per evaluation the end of its
// outputs in that array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvo/duration.hpp"
#include "korvo/interner.hpp"
#include "korvo/robustness.hpp"
#include "korvo/small_vector.hpp"
#include "korvo/step.hpp"
#include "korvo/text_forms.hpp"

namespace korvo {

// An output step as a result keeps it. Every operator output is named "output" and holds to
// the open end, so its time and value say all of it.
template <class T>
struct OutputPoint {
  Duration timestamp;
  T value{};

  Step<T> step() const { return Step<T>{output_name(), value, timestamp, Duration::open_end()}; }
};

// The outputs of one evaluation, read as steps (made on the fly from their points).
template <class T>
class OutputSteps {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Step<T>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Step<T>;

    iterator() = default;
    explicit iterator(const OutputPoint<T>* point) : point_(point) {}
    Step<T> operator*() const { return point_->step(); }
    iterator& operator++() {
      ++point_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++point_;
      return before;
    }
    friend bool operator==(iterator a, iterator b) { return a.point_ == b.point_; }

   private:
    const OutputPoint<T>* point_ = nullptr;
  };

  OutputSteps(const OutputPoint<T>* first, const OutputPoint<T>* last)
      : first_(first), last_(last) {}

  std::size_t size() const { return static_cast<std::size_t>(last_ - first_); }
  bool empty() const { return first_ == last_; }
  Step<T> operator[](std::size_t i) const { return first_[i].step(); }
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(last_); }
  std::span<const OutputPoint<T>> points() const { return {first_, last_}; }

 private:
  const OutputPoint<T>* first_;
  const OutputPoint<T>* last_;
};

// One evaluation, as a view into the result that holds it.
template <class T>
struct SyncStepResult {
  // The step fed to the root: an accepted input step or a released initial value.
  const Step<double>& sync_step;
  // The root's outputs for it, without those earlier than the monitor's start time.
  OutputSteps<T> outputs;
};

template <class T>
class Evaluations {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = SyncStepResult<T>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = SyncStepResult<T>;

    iterator() = default;
    iterator(const Evaluations* evaluations, std::size_t i) : evaluations_(evaluations), i_(i) {}
    SyncStepResult<T> operator*() const { return (*evaluations_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++i_;
      return before;
    }
    friend bool operator==(iterator a, iterator b) { return a.i_ == b.i_; }

   private:
    const Evaluations* evaluations_ = nullptr;
    std::size_t i_ = 0;
  };

  Evaluations() = default;
  // Copies hold their own copy of the batch's storage.
  Evaluations(const Evaluations& other);
  Evaluations& operator=(const Evaluations& other);
  Evaluations(Evaluations&&) noexcept = default;
  Evaluations& operator=(Evaluations&&) noexcept = default;
  ~Evaluations() = default;

  std::size_t size() const { return output_ends_.size(); }
  bool empty() const { return output_ends_.empty(); }
  SyncStepResult<T> operator[](std::size_t i) const {
    const OutputPoint<T>* const outputs = outputs_.data();
    return {sync_step(i), OutputSteps<T>(outputs + output_begin(i), outputs + output_ends_[i])};
  }
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

  const Step<double>& sync_step(std::size_t i) const {
    return i < copied_steps_.size() ? copied_steps_[i]
                                    : batch_->steps[batch_->begin + i - copied_steps_.size()];
  }
  std::size_t output_begin(std::size_t i) const { return i == 0 ? 0 : output_ends_[i - 1]; }
  std::size_t output_end(std::size_t i) const { return output_ends_[i]; }
  // Every output of every evaluation, in order.
  std::span<const OutputPoint<T>> outputs() const { return {outputs_.data(), outputs_.size()}; }

  // Appends an evaluation of `sync_step` without outputs; `add_output` appends to the newest.
  void add(const Step<double>& sync_step) {
    // Written over a batch's own storage only between write_over and end_write_over.
    if (batch_ != nullptr && batch_->writing_over) {
      add_in_place(sync_step);
    } else {
      copied_steps_.emplace_back(sync_step);
    }
    // The newest end is always the count of outputs so far.
    output_ends_.emplace_back(static_cast<std::uint32_t>(outputs_.size()));
  }
  // add for a result without evaluations and without a batch to write over, and so without
  // outputs: its evaluation's outputs end at 0.
  void add_first(const Step<double>& sync_step) {
    copied_steps_.emplace_first(sync_step);
    output_ends_.emplace_first(std::uint32_t{0});
  }
  // add_output for the first output of a result that add_first began.
  void add_first_output(const Step<T>& output) {
    outputs_.emplace_first(OutputPoint<T>{output.timestamp, output.value});
    output_ends_.front() = 1;
  }
  void add_output(const Step<T>& output) {
    outputs_.emplace_back(OutputPoint<T>{output.timestamp, output.value});
    set_newest_end();
  }
  // add_output for each step of [first, last) at or after `start`.
  void add_outputs_from(const Step<T>* first, const Step<T>* last, Duration start);
  // Room for `evaluations` evaluations and `outputs` outputs in all.
  void reserve(std::size_t evaluations, std::size_t outputs);
  void clear();

  // Takes over a batch's storage, of which steps before `first_unread` have been read: from now
  // on, steps[read] is read after the evaluations of every earlier step have been added, and
  // the synchronised steps added go over the batch's steps from `first_unread` on, each at most
  // one per step read, so that none overtakes the reading.
  void write_over(std::vector<Step<double>>&& steps, std::size_t first_unread);
  // The batch's steps, read in place by the caller of write_over.
  const Step<double>& batch_step(std::size_t read) const { return batch_->steps[read]; }
  std::size_t batch_size() const { return batch_ != nullptr ? batch_->steps.size() : 0; }
  // After the last step read: the storage keeps only the synchronised steps. Nothing is added
  // after it but after a clear.
  void end_write_over() {
    if (batch_ == nullptr) return;
    batch_->writing_over = false;
    if (batch_->written == batch_->begin) {
      // None was written (all dropped, or all fed while copying): the storage goes.
      batch_.reset();
      return;
    }
    batch_->steps.resize(batch_->written);
  }

 private:
  // A batch's storage and where the synchronised steps lie in it: from `begin`, and up to
  // `written` while it is written over.
  struct BatchSteps {
    std::vector<Step<double>> steps;
    std::size_t begin = 0;
    std::size_t written = 0;
    bool writing_over = true;
  };

  void add_in_place(const Step<double>& sync_step) {
    Step<double>& slot = batch_->steps[batch_->written++];
    // While nothing has been dropped, each step is written over itself.
    if (&slot != &sync_step) slot = sync_step;
  }
  void set_newest_end() {
    if (outputs_.size() > UINT32_MAX) [[unlikely]] {
      too_many_outputs();
    }
    output_ends_.back() = static_cast<std::uint32_t>(outputs_.size());
  }
  [[noreturn]] static void too_many_outputs();
  void grow_outputs(std::size_t wanted);

  // The synchronised steps: first those copied in, then those written over a batch's steps.
  SmallVector<Step<double>, 1> copied_steps_;
  // Held from write_over until a clear (or an end_write_over that finds none written), behind
  // a pointer so that a result of single steps, which never holds one, sets one word for it.
  std::unique_ptr<BatchSteps> batch_;
  // Per evaluation, the end of its outputs in `outputs_` (a result holds at most 2^32 - 1
  // outputs: the call that would add one more stops).
  SmallVector<std::uint32_t, 1> output_ends_;
  SmallVector<OutputPoint<T>, 1> outputs_;
};

// The verdicts of a result as time and value: its outputs themselves when they already ascend
// once per timestamp (delayed trees, and eager ones without late data), else a sorted copy.
template <class T>
class VerdictPoints {
 public:
  explicit VerdictPoints(std::span<const OutputPoint<T>> outputs);
  // Moves keep the sorted copy's storage, and so the view into it; a copy would not.
  VerdictPoints(VerdictPoints&&) noexcept = default;
  VerdictPoints& operator=(VerdictPoints&&) noexcept = default;
  VerdictPoints(const VerdictPoints&) = delete;
  VerdictPoints& operator=(const VerdictPoints&) = delete;
  ~VerdictPoints() = default;

  std::span<const OutputPoint<T>> points() const { return points_; }

 private:
  // Two ways to the newest output per time, ascending, into `sorted_`; the walk gives up (false)
  // when most times are distinct.
  bool keep_newest_by_walk(std::span<const OutputPoint<T>> outputs);
  void keep_newest_by_sort(std::span<const OutputPoint<T>> outputs);

  std::vector<OutputPoint<T>> sorted_;
  std::span<const OutputPoint<T>> points_;
};

template <class T>
struct MonitorOutput {
  std::optional<Step<double>> input;
  Evaluations<T> evaluations;

  // One step per distinct output timestamp, ascending; for equal timestamps the output met last
  // wins. Each carries the input's signal (the empty name without input).
  std::vector<Step<T>> verdicts() const;
  // The same verdicts as time and value, without a copy when the outputs allow.
  VerdictPoints<T> verdict_points() const { return VerdictPoints<T>(evaluations.outputs()); }

  // Verdict text: one "t=<timestamp>: <value>" line per verdict, separated by line breaks, or
  // "No verdicts available".
  void fmt(std::string& out) const;
  // Structure text: MonitorOutput { input: Some(Step { ... }), evaluations: [SyncStepResult {
  // sync_step: Step { ... }, outputs: [...] }] }.
  void debug_fmt(std::string& out) const;

  std::string to_string() const;
  std::string debug_string() const;
};

// The structure text of one result: SyncStepResult { sync_step: ..., outputs: [...] }.
template <class T>
void write_debug_sync_step_result(std::string& out, const SyncStepResult<T>& result);

extern template class Evaluations<bool>;
extern template class Evaluations<double>;
extern template class Evaluations<RobustnessInterval>;
extern template class VerdictPoints<bool>;
extern template class VerdictPoints<double>;
extern template class VerdictPoints<RobustnessInterval>;
extern template struct MonitorOutput<bool>;
extern template struct MonitorOutput<double>;
extern template struct MonitorOutput<RobustnessInterval>;
extern template void write_debug_sync_step_result(std::string&, const SyncStepResult<bool>&);
extern template void write_debug_sync_step_result(std::string&, const SyncStepResult<double>&);
extern template void write_debug_sync_step_result(std::string&,
                                                  const SyncStepResult<RobustnessInterval>&);

}  // namespace korvo
