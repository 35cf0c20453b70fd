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

A second table feeds the same --batch-samples samples (1,000,000 by default) one by one, in
chunks of 1,000, 10,000 and 100,000, in one batch, and in one batch shuffled, with the peak
resident memory each way adds beyond its input (Linux only: the kernel's high-water mark,
reset before each call); then it reads the one batch's result out: verdicts() per verdict
and to_dict() per synchronised step. Each run of the table is a fresh interpreter, so that no
run reuses memory that an earlier one left resident.

A third table (--two-signals, or after the others) feeds x and y alternately, one
Monitor.update per sample, one time step a second, and reports ns per time step (two updates)
for a pointwise pair, a pair of windows and Until over growing windows, in three semantics.
"""

import argparse
import gc
import random
import statistics
import subprocess
import sys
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


def resident_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak_resident():
    # Writing 5 sets the high-water mark to the current resident size.
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def measured(call):
    """(elapsed ns, peak resident bytes beyond the start, result) of call()."""
    gc.collect()
    before = resident_kib("VmRSS")
    reset_peak_resident()
    start = time.perf_counter_ns()
    result = call()
    elapsed = time.perf_counter_ns() - start
    peak = (resident_kib("VmHWM") - before) * 1024
    return elapsed, peak, result


def feed_table_case(samples, way):
    """(ns per sample, peak bytes beyond the input) for one way of feeding the samples."""
    monitor = warmed_monitor(FORMULA)
    data = values(WARM_UP, samples)
    times = [(WARM_UP + i) * STEP for i in range(samples)]
    if way == "update":
        update = monitor.update

        def call():
            for value, timestamp in zip(data, times):
                update("x", value, timestamp)
    else:
        tuples = [("x", v, t) for v, t in zip(data, times)]
        if way == "shuffled":
            random.Random(25).shuffle(tuples)
        size = samples if way in ("one", "shuffled") else way
        batches = [tuples[first:first + size] for first in range(0, samples, size)]
        del tuples
        update_batch = monitor.update_batch

        def call():
            # Each result is released before the next call, as a caller reading it would.
            for batch in batches:
                update_batch(batch)
    elapsed, peak, _ = measured(call)
    return elapsed / samples, peak


def read_out_case(samples):
    """ns per verdict of verdicts() and ns per synchronised step of to_dict(), one batch."""
    monitor = warmed_monitor(FORMULA)
    data = values(WARM_UP, samples)
    times = [(WARM_UP + i) * STEP for i in range(samples)]
    output = monitor.update_batch([("x", v, t) for v, t in zip(data, times)])
    del data, times
    elapsed, _, verdicts = measured(output.verdicts)
    per_verdict = elapsed / len(verdicts)
    del verdicts
    elapsed, _, as_dict = measured(output.to_dict)
    steps = len(as_dict["evaluations"])
    per_step = elapsed / steps
    # The full collection that the dict's objects cost the next time the collector runs.
    start = time.perf_counter_ns()
    gc.collect()
    collected = time.perf_counter_ns() - start
    return per_verdict, per_step, collected / steps


WAYS = [("update one by one", "update"), ("chunks of 1,000", "1000"),
        ("chunks of 10,000", "10000"), ("chunks of 100,000", "100000"),
        ("one batch", "one"), ("one batch, shuffled", "shuffled")]


def run_case(samples, way):
    """Runs one table case in this interpreter and prints its figures on one line."""
    if way == "read-out":
        print(*read_out_case(samples))
    else:
        print(*feed_table_case(samples, int(way) if way.isdigit() else way))


def fresh_case(samples, way):
    """The figures of one table case, measured in a fresh interpreter."""
    done = subprocess.run([sys.executable, __file__, "--batch-samples", str(samples),
                           "--case", way], check=True, capture_output=True, text=True)
    return [float(field) for field in done.stdout.split()]


def batch_table(samples, runs):
    print(f"{FORMULA}, DelayedQuantitative, {samples} samples fed as (median of {runs} runs):")
    print(f"  {'':<28} {'ns/sample':>10} {'peak MiB beyond input':>22}")
    for name, way in WAYS:
        results = [fresh_case(samples, way) for _ in range(runs)]
        ns = statistics.median(r[0] for r in results)
        peak = statistics.median(r[1] for r in results) / 2**20
        print(f"  {name:<28} {ns:10.1f} {peak:22.1f}")
    results = [fresh_case(samples, "read-out") for _ in range(runs)]
    print(f"  verdicts() of one batch    {statistics.median(r[0] for r in results):10.1f}"
          " ns/verdict")
    print(f"  to_dict() of one batch     {statistics.median(r[1] for r in results):10.1f}"
          " ns/step")
    print(f"  then a full collection     {statistics.median(r[2] for r in results):10.1f}"
          " ns/step")


TWO_SIGNAL_FORMULAS = [
    ("(x > 2) && (y > 5)", ("DelayedQuantitative", "EagerQualitative")),
    ("G[0, 10](x > 2) && F[0, 10](y > 5)", ("DelayedQuantitative", "EagerQualitative", "Rosi")),
    ("(x > 2) U[0, 1] (y > 5)", ("DelayedQuantitative", "EagerQualitative", "Rosi")),
    ("(x > 2) U[0, 10] (y > 5)", ("DelayedQuantitative", "EagerQualitative", "Rosi")),
    ("(x > 2) U[0, 100] (y > 5)", ("DelayedQuantitative", "EagerQualitative", "Rosi")),
    ("(x > 2) U[0, 1000] (y > 5)", ("DelayedQuantitative", "EagerQualitative", "Rosi")),
]


def time_two_signals(formula, semantics, steps):
    """ns per time step of x and y fed alternately, after the windows have filled."""
    monitor = Monitor(parse_formula(formula), semantics=semantics)
    update = monitor.update
    warm_up = 2_100
    xs = [((i * 7) % 10) * 1.0 for i in range(warm_up + steps)]
    ys = [((i * 3) % 10) * 1.0 for i in range(warm_up + steps)]
    for i in range(warm_up):
        update("x", xs[i], float(i))
        update("y", ys[i], float(i))
    start = time.perf_counter_ns()
    for i in range(warm_up, warm_up + steps):
        update("x", xs[i], float(i))
        update("y", ys[i], float(i))
    return (time.perf_counter_ns() - start) / steps


def two_signal_table(runs, steps):
    semantics = ("DelayedQuantitative", "EagerQualitative", "Rosi")
    print(f"x and y alternately, ns per time step (two updates), median of {runs} runs of "
          f"{steps} steps:")
    print(f"  {'':<38}" + "".join(f"{name:>22}" for name in semantics))
    for formula, measured_in in TWO_SIGNAL_FORMULAS:
        cells = []
        for name in semantics:
            if name not in measured_in:
                cells.append(f"{'':>22}")
                continue
            # RoSI gives every open time again at every update: fewer steps.
            n = steps if name != "Rosi" else max(steps // 20, 100)
            figure = statistics.median(time_two_signals(formula, name, n) for _ in range(runs))
            cells.append(f"{figure:22.0f}")
        print(f"  {formula:<38}" + "".join(cells))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--samples", type=int, default=200_000)
    parser.add_argument("--formula", default=FORMULA)
    parser.add_argument("--batch-samples", type=int, default=1_000_000)
    parser.add_argument("--table-runs", type=int, default=5)
    parser.add_argument("--table-only", action="store_true")
    parser.add_argument("--two-signals", action="store_true")
    parser.add_argument("--two-signal-steps", type=int, default=20_000)
    parser.add_argument("--case", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        run_case(args.batch_samples, args.case)
        return
    if args.table_only:
        batch_table(args.batch_samples, args.table_runs)
        return
    if args.two_signals:
        two_signal_table(args.runs, args.two_signal_steps)
        return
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
    batch_table(args.batch_samples, args.table_runs)
    two_signal_table(args.runs, args.two_signal_steps)


if __name__ == "__main__":
    main()
