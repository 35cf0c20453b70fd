#include "time_order.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace korvo::time_order {
namespace {

// A batch of at most this many ascending runs (a dict of signals, say) is merged run by run.
constexpr std::size_t most_runs_merged = 16;
// A step at most this many places late (signals interleaved with a little jitter, pairs given
// in the wrong order) is moved back into place directly, while the batch's moves stay within
// a few per step.
constexpr std::size_t most_places_late = 32;
constexpr std::size_t moves_per_step = 2;
// Below this many steps the steps themselves are sorted.
constexpr std::size_t by_places_from = 1024;
// Steps that move at most this far stay in cache while each moves along its cycle in place;
// further, the steps are copied out in their new order instead, with loads that can overlap.
constexpr std::size_t in_place_reach = 4096;

// A step's time as one count of nanoseconds, and its place in the batch.
struct Ranked {
  std::uint64_t nanos;
  std::uint64_t place;
};

// A step's time and place for the sort by comparison, which makes the order total so that an
// unstable sort gives the stable order: the seconds, then the nanoseconds above the place.
struct TimeKey {
  std::uint64_t seconds;
  std::uint64_t nanos_and_place;

  friend bool operator<(const TimeKey& a, const TimeKey& b) {
    return a.seconds < b.seconds ||
           (a.seconds == b.seconds && a.nanos_and_place < b.nanos_and_place);
  }
};

// Sorts by the bytes of the nanosecond counts in which any two differ, lowest first; each pass
// keeps the order of the one before, so equal times keep their places.
void sort_bytewise(std::vector<Ranked>& ranked, std::uint64_t differing) {
  const std::size_t n = ranked.size();
  std::array<unsigned, 8> shifts{};
  std::size_t passes = 0;
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if ((differing >> shift) & 0xffu) shifts[passes++] = shift;
  }
  std::array<std::array<std::size_t, 256>, 8> starts{};
  for (const Ranked& r : ranked) {
    for (std::size_t p = 0; p < passes; ++p) ++starts[p][(r.nanos >> shifts[p]) & 0xffu];
  }
  const std::unique_ptr<Ranked[]> spare = std::make_unique_for_overwrite<Ranked[]>(n);
  Ranked* from = ranked.data();
  Ranked* to = spare.get();
  for (std::size_t p = 0; p < passes; ++p) {
    std::size_t start = 0;
    for (std::size_t& count : starts[p]) start += std::exchange(count, start);
    for (std::size_t i = 0; i < n; ++i) {
      to[starts[p][(from[i].nanos >> shifts[p]) & 0xffu]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != ranked.data()) std::copy(from, from + n, ranked.data());
}

// Where the step for each new place is now, by a bytewise sort when every time fits one count
// of nanoseconds; empty when one does not.
std::vector<std::uint32_t> sources_bytewise(const std::vector<Step<double>>& steps) {
  constexpr std::uint64_t seconds_that_fit = UINT64_MAX / 1'000'000'000u;
  std::vector<Ranked> ranked;
  ranked.reserve(steps.size());
  std::uint64_t differing = 0;
  for (const Step<double>& step : steps) {
    const Duration t = step.timestamp;
    if (t.seconds >= seconds_that_fit) return {};
    const std::uint64_t nanos = t.seconds * 1'000'000'000u + t.nanoseconds;
    if (!ranked.empty()) differing |= nanos ^ ranked.front().nanos;
    ranked.push_back(Ranked{nanos, ranked.size()});
  }
  sort_bytewise(ranked, differing);
  std::vector<std::uint32_t> sources;
  sources.reserve(ranked.size());
  for (const Ranked& r : ranked) sources.push_back(static_cast<std::uint32_t>(r.place));
  return sources;
}

std::vector<std::uint32_t> sources_by_comparison(const std::vector<Step<double>>& steps) {
  std::vector<TimeKey> keys;
  keys.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Duration t = steps[i].timestamp;
    keys.push_back(TimeKey{t.seconds, std::uint64_t{t.nanoseconds} << 32 | i});
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::uint32_t> sources;
  sources.reserve(keys.size());
  for (const TimeKey& key : keys) {
    sources.push_back(static_cast<std::uint32_t>(key.nanos_and_place & 0xffff'ffffu));
  }
  return sources;
}

// Each cycle of the permutation is walked once, its first step held aside; a source that names
// its own place is done.
void move_along_cycles(std::vector<Step<double>>& steps, std::vector<std::uint32_t>& sources) {
  for (std::size_t place = 0; place < sources.size(); ++place) {
    std::size_t from = sources[place];
    if (from == place) continue;
    const Step<double> held = steps[place];
    std::size_t to = place;
    while (from != place) {
      steps[to] = steps[from];
      sources[to] = static_cast<std::uint32_t>(to);
      to = from;
      from = sources[from];
    }
    steps[to] = held;
    sources[to] = static_cast<std::uint32_t>(to);
  }
}

void copy_in_order(std::vector<Step<double>>& steps, const std::vector<std::uint32_t>& sources) {
  std::vector<Step<double>> ordered;
  ordered.reserve(steps.size());
  for (const std::uint32_t source : sources) ordered.push_back(steps[source]);
  steps.swap(ordered);
}

// Merges neighbouring runs, round after round; a merge takes the left run's step first among
// equal times, so the order stays stable.
void merge_runs(std::vector<Step<double>>& steps, std::vector<std::size_t>& starts) {
  const auto earlier = [](const Step<double>& a, const Step<double>& b) {
    return a.timestamp < b.timestamp;
  };
  starts.push_back(steps.size());
  while (starts.size() > 2) {
    std::size_t kept = 0;
    for (std::size_t r = 0; r + 2 < starts.size(); r += 2) {
      std::inplace_merge(steps.begin() + static_cast<std::ptrdiff_t>(starts[r]),
                         steps.begin() + static_cast<std::ptrdiff_t>(starts[r + 1]),
                         steps.begin() + static_cast<std::ptrdiff_t>(starts[r + 2]), earlier);
      starts[kept++] = starts[r];
    }
    // An odd run out stays as it is for the next round.
    if (starts.size() % 2 == 0) starts[kept++] = starts[starts.size() - 2];
    starts[kept++] = steps.size();
    starts.resize(kept);
  }
}

// Insertion of each late step behind the later ones before it, in one pass, stable since a step
// passes only later ones. Gives up (false) at a step later than `most_places_late` places or
// when the moves outrun their budget, leaving the steps in an order that keeps every two equal
// times as they were given, so that a stable sort from there gives the same order.
bool move_late_steps_back(std::vector<Step<double>>& steps, std::size_t first_late) {
  std::size_t moves_left = moves_per_step * steps.size() + most_places_late;
  for (std::size_t i = first_late; i < steps.size(); ++i) {
    if (!(steps[i].timestamp < steps[i - 1].timestamp)) continue;
    const Step<double> late = steps[i];
    const std::size_t farthest = i > most_places_late ? i - most_places_late : 0;
    std::size_t to = i;
    do {
      steps[to] = steps[to - 1];
      --to;
    } while (to > farthest && late.timestamp < steps[to - 1].timestamp);
    steps[to] = late;
    const std::size_t moved = i - to;
    const bool still_late = to > 0 && late.timestamp < steps[to - 1].timestamp;
    if (still_late || moved > moves_left) return false;
    moves_left -= moved;
  }
  return true;
}

void sort_by_places(std::vector<Step<double>>& steps) {
  // A short batch fits in cache, where sorting the steps themselves costs least; so does a
  // batch too long for 32-bit places.
  if (steps.size() < by_places_from || steps.size() > UINT32_MAX) {
    std::stable_sort(steps.begin(), steps.end(), [](const Step<double>& a, const Step<double>& b) {
      return a.timestamp < b.timestamp;
    });
    return;
  }
  std::vector<std::uint32_t> sources = sources_bytewise(steps);
  if (sources.empty()) sources = sources_by_comparison(steps);
  std::size_t reach = 0;
  for (std::size_t place = 0; place < sources.size(); ++place) {
    const std::size_t from = sources[place];
    reach = std::max(reach, from > place ? from - place : place - from);
  }
  if (reach <= in_place_reach) {
    move_along_cycles(steps, sources);
  } else {
    copy_in_order(steps, sources);
  }
}

}  // namespace

void sort_stably(std::vector<Step<double>>& steps) {
  const auto earlier = [](const Step<double>& a, const Step<double>& b) {
    return a.timestamp < b.timestamp;
  };
  if (std::is_sorted(steps.begin(), steps.end(), earlier)) return;
  // The starts of the ascending runs, while there are few.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < steps.size(); ++i) {
    if (steps[i].timestamp < steps[i - 1].timestamp) {
      if (starts.size() == most_runs_merged) {
        if (!move_late_steps_back(steps, starts[1])) sort_by_places(steps);
        return;
      }
      starts.push_back(i);
    }
  }
  if (starts.size() > 1) merge_runs(steps, starts);
}

}  // namespace korvo::time_order
