"""Random formulas and traces, end to end from Python, against a textbook evaluator.

- DelayedQuantitative verdicts equal the textbook robustness at their times, and every sample
  time whose window the trace covers gets one.
- DelayedQualitative and EagerQualitative verdicts equal the textbook truth values, and so each
  other where both give one.
- Every Rosi interval contains the exact robustness, and once data runs far past, the last
  interval of each covered time is exact.
- With one signal sampled far more often than the other, every verdict and interval is the
  textbook's, and none is given again with another value.
- reset, then the same trace, gives identical results.
- With NaN samples, the incremental and the naive algorithm give the same verdicts.
- Windows over -0 and +0 give the lattice's zero (-0 below +0) in both algorithms and in Rosi.
"""

import math
import random

import pytest

from korvo_python import Monitor, parse_formula
from stl_reference import (
    NS,
    VALUES,
    Evaluator,
    Trace,
    build,
    lookahead,
    ns,
    random_case,
    random_formula,
    random_interval,
    same,
    signals,
    signed,
    textbook_trace,
    within,
)

# 6525: a two-signal formula whose trace never samples x (it keeps its initial value).
SEEDS = [*range(500), 6525]


def feed(formula, semantics, samples, batch):
    monitor = Monitor(build(formula), semantics=semantics)
    if batch:
        return [monitor.update_batch(samples)]
    return [monitor.update(*sample) for sample in samples]


def raw_outputs(results):
    """Every (time in ns, value) output of a list of MonitorOutputs, in order."""
    return [
        (ns(o["timestamp"]), o["value"])
        for result in results
        for evaluation in result.to_dict()["evaluations"]
        for o in evaluation["outputs"]
    ]


def covered_times(formula, used, samples):
    """Sample times whose whole window the trace covers."""
    start = ns(samples[0][2]) if len(used) < 2 else 0
    # A signal without samples is known only through its initial value at 0.
    last = min(max((ns(t) for s, _, t in samples if s == name), default=0) for name in used)
    depth = lookahead(formula)
    return {ns(t) for _, _, t in samples if start <= ns(t) and ns(t) + depth <= last}


def describe(formula, samples):
    return f"formula={formula!r}\nsamples={samples!r}"


@pytest.mark.parametrize("seed", SEEDS)
def test_delayed_quantitative_equals_the_textbook(seed):
    formula, used, samples = random_case(seed)
    trace = textbook_trace(samples, used)
    reference = Evaluator(trace)
    for batch in (False, True):
        outputs = raw_outputs(feed(formula, "DelayedQuantitative", samples, batch))
        times = [t for t, _ in outputs]
        # Delayed outputs are final: each time once, in ascending order.
        assert times == sorted(set(times)), describe(formula, samples)
        for time, value in outputs:
            expected = reference.rho(formula, time)
            assert same(value, expected), describe(formula, samples) + f"\nat {time / NS}"
        missing = covered_times(formula, used, samples) - set(times)
        assert not missing, describe(formula, samples) + f"\nmissing {sorted(missing)}"


def verdict_map(results):
    table = {}
    for time, value in raw_outputs(results):
        table[time] = value
    return table


def with_tail(formula, used, samples):
    """The samples followed by one far past the trace for each signal, which completes every
    window of the trace's times."""
    end = max(t for _, _, t in samples) + lookahead(formula) / NS + 1
    return samples + [(name, 0.0, end + i) for i, name in enumerate(used)]


@pytest.mark.parametrize("seed", SEEDS)
def test_qualitative_verdicts_equal_the_textbook(seed):
    formula, used, samples = random_case(seed)
    reference = Evaluator(textbook_trace(samples, used))
    delayed = verdict_map(feed(formula, "DelayedQualitative", samples, batch=False))
    eager = verdict_map(feed(formula, "EagerQualitative", samples, batch=False))
    for name, verdicts in (("delayed", delayed), ("eager", eager)):
        for time, value in verdicts.items():
            assert value is reference.holds(formula, time), (
                describe(formula, samples) + f"\n{name} at {time / NS}"
            )
    for time in delayed.keys() & eager.keys():
        assert delayed[time] is eager[time]
    # The two may evaluate different times in between (an early decision moves the eager
    # operators on), but both give every sample time whose window the trace covers.
    covered = covered_times(formula, used, samples)
    assert covered <= delayed.keys(), describe(formula, samples)
    assert covered <= eager.keys(), describe(formula, samples)


@pytest.mark.parametrize("seed", SEEDS)
def test_rosi_intervals_contain_the_robustness_and_end_exact(seed):
    formula, used, samples = random_case(seed)
    fed = with_tail(formula, used, samples)
    reference = Evaluator(textbook_trace(fed, used))
    monitor = Monitor(build(formula), semantics="Rosi")
    results = [monitor.update(*sample) for sample in fed]
    for time, (lower, upper) in raw_outputs(results):
        exact = reference.rho(formula, time)
        assert within(lower, exact, upper), describe(formula, samples) + f"\nat {time / NS}"
    final = verdict_map(results)
    for time in covered_times(formula, used, samples):
        exact = reference.rho(formula, time)
        assert same(final.get(time), (exact, exact)), (
            describe(formula, samples) + f"\nat {time / NS}: {final.get(time)} != {exact}"
        )


def stalled_case(seed):
    """A window over a pointwise combination of x and y, possibly inside another window, with x
    sampled every 0.5 s and y only every 0.5 to 8 s. While y is silent, an eager And or Or
    decides some times early and the others only at y's next sample, so the window above it
    receives its operand's steps out of time order."""
    rng = random.Random(seed)
    names = ["x", "y"]
    operand = (
        rng.choice(["and", "or", "implies"]),
        random_formula(rng, names, rng.choice([0, 1, 2])),
        random_formula(rng, names, rng.choice([0, 1, 2])),
    )
    formula = (rng.choice(["F", "G"]), *random_interval(rng), operand)
    if rng.random() < 0.4:
        formula = (rng.choice(["F", "G"]), *random_interval(rng), formula)
    signs = random.Random(seed + 1_000_003)
    samples = []
    time, next_y = 0.0, rng.choice([0.0, 2.0, 4.0])
    for _ in range(rng.randint(20, 60)):
        samples.append(("x", signed(rng.choice(VALUES), signs), time))
        if time >= next_y:
            samples.append(("y", signed(rng.choice(VALUES), signs), time))
            next_y = time + rng.choice([0.5, 2.0, 3.0, 5.0, 8.0])
        time += 0.5
    # Only the formula's own signals are fed, as in `random_case`.
    used = sorted(signals(formula)) or ["x"]
    return formula, used, [sample for sample in samples if sample[0] in used]


@pytest.mark.parametrize("seed", range(150))
@pytest.mark.parametrize("semantics", ["DelayedQuantitative", "EagerQualitative", "Rosi"])
def test_a_stalled_signal_gives_the_textbook_values(seed, semantics):
    formula, used, samples = stalled_case(seed)
    fed = with_tail(formula, used, samples)
    reference = Evaluator(textbook_trace(fed, used))
    monitor = Monitor(build(formula), semantics=semantics)
    given = {}
    for time, value in raw_outputs([monitor.update(*sample) for sample in fed]):
        where = describe(formula, samples) + f"\n{semantics} at {time / NS}: {value}"
        if semantics == "Rosi":
            assert within(value[0], reference.rho(formula, time), value[1]), where
        else:
            expected = reference.rho(formula, time)
            if semantics == "EagerQualitative":
                expected = reference.holds(formula, time)
            assert same(value, expected), where
            # A verdict once given is never given again with another value.
            assert given.setdefault(time, value) == value, where
        given[time] = value
    for time in covered_times(formula, used, samples):
        if semantics == "Rosi":
            exact = reference.rho(formula, time)
            assert same(given.get(time), (exact, exact)), describe(formula, samples)
        else:
            assert time in given, describe(formula, samples) + f"\nno verdict at {time / NS}"


@pytest.mark.parametrize("seed", range(0, 500, 5))
@pytest.mark.parametrize(
    "semantics", ["DelayedQuantitative", "DelayedQualitative", "EagerQualitative", "Rosi"]
)
def test_reset_then_the_same_trace_is_identical(seed, semantics):
    formula, _, samples = random_case(seed)
    monitor = Monitor(build(formula), semantics=semantics)
    first = [monitor.update(*sample).to_dict() for sample in samples]
    monitor.reset()
    second = [monitor.update(*sample).to_dict() for sample in samples]
    assert first == second
    monitor.reset()
    batch = monitor.update_batch(samples).to_dict()
    assert batch["evaluations"] == [e for d in first for e in d["evaluations"]]


def test_reference_agrees_with_worked_examples():
    # Globally over [0, 3] of values 2 at 0, 1 at 1, 4 at 2, 3 at 5.
    trace = Trace([("x", ns(t), v) for t, v in [(0, 2.0), (1, 1.0), (2, 4.0), (5, 3.0)]])
    formula = ("G", 0, 3, ("gt", "x", 0.0))
    assert [Evaluator(trace).rho(formula, ns(t)) for t in (0, 1, 2)] == [1.0, 1.0, 3.0]
    # (x > 0) U[1, 2] (y > 0): true at 0 (y holds at 1 while x held on [0, 1]), false at 1.
    trace = Trace(
        [("x", 0, 1.0), ("y", 0, -1.0), ("x", NS, 1.0), ("y", NS, 1.0), ("x", 2 * NS, -1.0),
         ("y", 2 * NS, -1.0)]
    )
    formula = ("U", 1, 2, ("gt", "x", 0.0), ("gt", "y", 0.0))
    evaluator = Evaluator(trace)
    assert (evaluator.holds(formula, 0), evaluator.holds(formula, NS)) == (True, False)
    assert (evaluator.rho(formula, 0), evaluator.rho(formula, NS)) == (1.0, -1.0)
    # A value held from before the window counts at the window's start.
    trace = Trace([("x", 0, 1.0), ("x", ns(1.5), -1.0), ("x", 3 * NS, -1.0)])
    formula = ("F", 1, 2, ("gt", "x", 0.0))
    assert [Evaluator(trace).holds(formula, ns(t)) for t in (0, 0.5, 1)] == [True, False, False]
    assert math.isinf(Evaluator(trace).rho(("true",), 0))


def test_eager_gives_each_verdict_no_later_than_delayed():
    # An eager And that decided a time early must still let its parent give that time as soon
    # as the other operand is known: here at y's sample at 1, as the delayed monitor does.
    samples = [("x", 1.0, 0.0), ("y", 1.0, 0.0), ("x", -1.0, 1.0), ("y", 1.0, 1.0)]
    given = {}
    for semantics in ("DelayedQualitative", "EagerQualitative"):
        monitor = Monitor(build(("or", ("and", ("gt", "x", 0.0), ("gt", "y", 0.0)),
                                 ("gt", "y", 5.0))), semantics=semantics)
        given[semantics] = [monitor.update(*sample).verdicts() for sample in samples]
    assert given["DelayedQualitative"] == [[], [(0.0, True)], [], [(1.0, False)]]
    assert given["EagerQualitative"] == given["DelayedQualitative"]


NAN_FORMULAS = [
    "F[0, 2](x > 0)",
    "G[1, 3](x > 0)",
    "G[0, 4](F[0, 1](x > 0))",
    "(x > 0) && F[0, 1](x < 1)",
    "!(G[0, 2]((x > 0) || (x < -1)))",
]


@pytest.mark.parametrize("seed", range(40))
@pytest.mark.parametrize("formula", NAN_FORMULAS)
def test_nan_samples_give_the_same_verdicts_in_both_algorithms(formula, seed):
    # A NaN sample is skipped by every window fold; a window of NaN alone gives NaN.
    rng = random.Random(seed)
    samples = [
        ("x", math.nan if rng.random() < 0.25 else float(rng.randint(-2, 2)), i * 0.5)
        for i in range(30)
    ]
    verdicts = {}
    for algorithm in ("Incremental", "Naive"):
        monitor = Monitor(parse_formula(formula), algorithm=algorithm)
        verdicts[algorithm] = [
            (t, "NaN" if v != v else v)
            for sample in samples
            for t, v in monitor.update(*sample).verdicts()
        ]
    assert verdicts["Incremental"] == verdicts["Naive"], describe(formula, samples)


# x > 0 gives -0 for a sample of -0 and +0 for one of +0; x < 0 gives +0 for both. Samples come
# one a second from 0 s; the expected robustness is by time in seconds.
SIGNED_ZERO_CASES = [
    ("G[0, 5](x > 0)", [-0.0, 0.0, 1, 2, 3, 4, 5, 6, 7, 8], {0: -0.0, 1: 0.0, 2: 1.0}),
    ("G[0, 5](x > 0)", [0.0, -0.0, 1, 2, 3, 4, 5, 6, 7, 8], {0: -0.0, 1: -0.0, 2: 1.0}),
    ("F[0, 5](x > 0)", [0.0, -0.0, -1, -2, -3, -4, -5, -6, -7, -8], {0: 0.0, 1: -0.0, 2: -1.0}),
    ("F[0, 5](x > 0)", [-0.0, 0.0, -1, -2, -3, -4, -5, -6, -7, -8], {0: 0.0, 1: 0.0, 2: -1.0}),
    ("F[0, 5](x < 0)", [-0.0, 0.0, 1, 2, 3, 4, 5, 6, 7, 8], {0: 0.0, 1: 0.0, 2: -1.0}),
]


@pytest.mark.parametrize("formula,values,expected", SIGNED_ZERO_CASES)
@pytest.mark.parametrize(
    "semantics,algorithm",
    [
        ("DelayedQuantitative", "Incremental"),
        ("DelayedQuantitative", "Naive"),
        ("Rosi", "Incremental"),
    ],
)
def test_windows_keep_the_lattices_zero(formula, values, expected, semantics, algorithm):
    # min(+0, -0) is -0 and max(+0, -0) is +0 whichever comes first; repr shows the sign.
    monitor = Monitor(parse_formula(formula), semantics=semantics, algorithm=algorithm)
    final = {}
    for i, value in enumerate(values):
        final.update(monitor.update("x", float(value), float(i)).verdicts())
    for time, robustness in expected.items():
        want = (robustness, robustness) if semantics == "Rosi" else robustness
        assert repr(final.get(float(time))) == repr(want), f"{formula} over {values} at {time}"
