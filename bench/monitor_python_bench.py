"""Cost of feeding a monitor from Python, through the installed module.

    python3 bench/monitor_python_bench.py [--runs N] [--samples N] [--formula TEXT]

Measures `Monitor.update` in ns per call and `Monitor.update_batch` in ns per sample (a list of
(signal, value, timestamp) tuples and the dict form) for G[0, 100](F[0, 10](x > 5)) under
DelayedQuantitative, one sample every 100 ms, in steady state (the windows are full and every
update yields one verdict). Prints the median and the fastest of several runs (on a shared
machine the fastest is the better estimate of the cost itself); this is a measurement, not a
test.
With --formula another formula over x is measured the same way (x > 5 shows what the binding
adds to the core's own cost, which bench/monitor_bench measures).
"""

import argparse
import statistics
import time

from korvo_python import Monitor, parse_formula

FORMULA = "G[0, 100](F[0, 10](x > 5))"
STEP = 0.1
# Samples that fill both windows before anything is timed.
WARM_UP = int(120 / STEP)


def values(start, count):
    # A sawtooth that crosses the threshold, so the windows' caches keep changing.
    return [((start + i) % 10) * 1.0 for i in range(count)]


def warmed_monitor(formula):
    monitor = Monitor(parse_formula(formula), semantics="DelayedQuantitative")
    for i, value in enumerate(values(0, WARM_UP)):
        monitor.update("x", value, i * STEP)
    return monitor


def time_update(formula, samples):
    monitor = warmed_monitor(formula)
    times = [(WARM_UP + i) * STEP for i in range(samples)]
    data = values(WARM_UP, samples)
    update = monitor.update
    start = time.perf_counter_ns()
    for value, timestamp in zip(data, times):
        update("x", value, timestamp)
    elapsed = time.perf_counter_ns() - start
    return elapsed / samples


def time_batch(formula, samples, batch_size, form):
    monitor = warmed_monitor(formula)
    batches = []
    for first in range(WARM_UP, WARM_UP + samples, batch_size):
        data = values(first, batch_size)
        times = [(first + i) * STEP for i in range(batch_size)]
        if form == "dict":
            batches.append({"x": list(zip(data, times))})
        else:
            batches.append([("x", v, t) for v, t in zip(data, times)])
    update_batch = monitor.update_batch
    start = time.perf_counter_ns()
    for batch in batches:
        update_batch(batch)
    elapsed = time.perf_counter_ns() - start
    return elapsed / (len(batches) * batch_size)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--samples", type=int, default=200_000)
    parser.add_argument("--formula", default=FORMULA)
    args = parser.parse_args()
    formula = args.formula

    cases = [
        ("Monitor.update", "ns/call", lambda: time_update(formula, args.samples)),
        ("Monitor.update_batch, 1000 tuples", "ns/sample",
         lambda: time_batch(formula, args.samples, 1000, "tuples")),
        ("Monitor.update_batch, dict of 1000", "ns/sample",
         lambda: time_batch(formula, args.samples, 1000, "dict")),
        ("Monitor.update_batch, 10 tuples", "ns/sample",
         lambda: time_batch(formula, args.samples, 10, "tuples")),
    ]
    print(f"{formula}, DelayedQuantitative, median of {args.runs} runs of {args.samples} samples")
    for name, unit, run in cases:
        results = [run() for _ in range(args.runs)]
        print(f"  {name:<36} {statistics.median(results):8.1f} {unit}"
              f"  (min {min(results):.1f}, max {max(results):.1f})")


if __name__ == "__main__":
    main()
