"""A brute-force STL evaluator written straight from the textbook semantics.

It knows nothing of the monitor's algorithms: it evaluates a formula at one time point over a
recorded trace, in continuous time, each signal holding its last sample value (zero-order
hold, right-continuous), with closed time windows:

    rho(x > c, t)          = x(t) - c                 rho(x < c, t) = c - x(t)
    rho(not f, t)          = -rho(f, t)
    rho(f and g, t)        = min(rho(f, t), rho(g, t))      (or: max; f -> g: max(-f, g))
    rho(F[a, b] f, t)      = sup over t' in [t + a, t + b] of rho(f, t')
    rho(G[a, b] f, t)      = inf over t' in [t + a, t + b] of rho(f, t')
    rho(f U[a, b] g, t)    = sup over t' in [t + a, t + b] of
                             min(rho(g, t'), inf over t'' in [t, t'] of rho(f, t''))

with the minimum and maximum of the robustness lattice (a NaN operand ignored, -0 below +0),
and the same with truth values (strict comparisons, and/or, any/all). Every subformula is
piecewise constant between its change points, so a supremum over a window is the largest value
at the window's start and at the change points inside it: the evaluation is exact.

Formulas are nested tuples:
    ("gt", signal, c)  ("lt", signal, c)  ("true",)  ("false",)  ("not", f)
    ("and", f, g)  ("or", f, g)  ("implies", f, g)
    ("F", a, b, f)  ("G", a, b, f)  ("U", a, b, f, g)
with interval bounds in seconds. Times inside are integer nanoseconds.
"""

import bisect
import math
import random

from korvo_python import Formula

NS = 1_000_000_000


def ns(seconds):
    """Float seconds to integer nanoseconds, as the monitor rounds them."""
    return round(seconds * NS)


# --- The lattice of robustness numbers ------------------------------------------------------


def _ranks_below(a, b):
    """The order of the minimum and maximum: a strictly below b, -0 below +0."""
    return a < b or (a == b and math.copysign(1, a) < math.copysign(1, b))


def lattice_min(values):
    """The minimum that ignores NaN (NaN when every value is) and ranks -0 below +0."""
    best = math.nan
    for v in values:
        if math.isnan(best) or (not math.isnan(v) and _ranks_below(v, best)):
            best = v
    return best


def lattice_max(values):
    """The maximum that ignores NaN and ranks -0 below +0."""
    return -lattice_min(-v for v in values)


def same(a, b):
    """Equal bit for bit as robustness: the sign of zero counts, any NaN equals any NaN; truth
    values and pairs (intervals) compare element by element."""
    if a is None or b is None:
        return a is b
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1, a) == math.copysign(1, b)


def within(lower, value, upper):
    """Whether an interval holds a value in the lattice's order."""
    return not _ranks_below(value, lower) and not _ranks_below(upper, value)


# --- Formulas ---------------------------------------------------------------------------


def build(formula):
    """The korvo_python Formula for a tuple formula."""
    kind = formula[0]
    if kind in ("gt", "lt"):
        return getattr(Formula, kind)(formula[1], formula[2])
    if kind == "true":
        return Formula.true_()
    if kind == "false":
        return Formula.false_()
    if kind == "not":
        return Formula.not_(build(formula[1]))
    if kind in ("and", "or"):
        return getattr(Formula, kind + "_")(build(formula[1]), build(formula[2]))
    if kind == "implies":
        return Formula.implies(build(formula[1]), build(formula[2]))
    if kind == "F":
        return Formula.eventually(formula[1], formula[2], build(formula[3]))
    if kind == "G":
        return Formula.always(formula[1], formula[2], build(formula[3]))
    if kind == "U":
        return Formula.until(formula[1], formula[2], build(formula[3]), build(formula[4]))
    raise ValueError(kind)


def signals(formula):
    kind = formula[0]
    if kind in ("gt", "lt"):
        return {formula[1]}
    if kind in ("true", "false"):
        return set()
    found = set()
    for part in formula[1:]:
        if isinstance(part, tuple):
            found |= signals(part)
    return found


def lookahead(formula):
    """How far beyond t the value at t looks, in nanoseconds."""
    kind = formula[0]
    if kind in ("gt", "lt", "true", "false"):
        return 0
    if kind == "not":
        return lookahead(formula[1])
    if kind in ("and", "or", "implies"):
        return max(lookahead(formula[1]), lookahead(formula[2]))
    if kind in ("F", "G"):
        return ns(formula[2]) + lookahead(formula[3])
    return ns(formula[2]) + max(lookahead(formula[3]), lookahead(formula[4]))


# --- Traces -----------------------------------------------------------------------------


class Trace:
    """Samples per signal, each (time in ns, value) in ascending time; a signal's value at t is
    that of its latest sample at or before t."""

    def __init__(self, samples):
        self.samples = {}
        for signal, time, value in sorted(samples, key=lambda s: s[1]):
            self.samples.setdefault(signal, []).append((time, value))
        self.times = {s: [t for t, _ in points] for s, points in self.samples.items()}

    def value(self, signal, time):
        index = bisect.bisect_right(self.times[signal], time) - 1
        if index < 0:
            raise ValueError(f"{signal} has no sample at or before {time}")
        return self.samples[signal][index][1]


class Evaluator:
    """Robustness (`rho`) and truth value (`holds`) of one formula over one trace."""

    def __init__(self, trace):
        self.trace = trace
        self.cache = {}

    def changes(self, formula):
        """A sorted superset of the times at which the formula's value can change."""
        key = ("changes", id(formula))
        if key in self.cache:
            return self.cache[key][1]
        kind = formula[0]
        if kind in ("gt", "lt"):
            points = set(self.trace.times.get(formula[1], ()))
        elif kind in ("true", "false"):
            points = set()
        elif kind == "not":
            points = set(self.changes(formula[1]))
        elif kind in ("and", "or", "implies"):
            points = set(self.changes(formula[1])) | set(self.changes(formula[2]))
        else:
            a, b = ns(formula[1]), ns(formula[2])
            children = formula[3:]
            inner = set()
            for child in children:
                inner |= set(self.changes(child))
            # The window [t + a, t + b] meets a change at s when t + a or t + b reaches it;
            # until also reads its left operand from t itself.
            points = {s - a for s in inner} | {s - b for s in inner}
            if kind == "U":
                points |= inner
            points = {p for p in points if p >= 0}
        result = sorted(points)
        # The formula is kept alive with its entry, so its id is never reused meanwhile.
        self.cache[key] = (formula, result)
        return result

    def window_points(self, formula, start, end):
        """start and every change of `formula` in (start, end]."""
        points = self.changes(formula)
        low = bisect.bisect_right(points, start)
        high = bisect.bisect_right(points, end)
        return [start] + points[low:high]

    def rho(self, formula, time):
        return self.value(formula, time, quantitative=True)

    def holds(self, formula, time):
        return self.value(formula, time, quantitative=False)

    def value(self, formula, time, quantitative):
        key = (id(formula), time, quantitative)
        if key in self.cache:
            return self.cache[key][1]
        result = self.compute(formula, time, quantitative)
        self.cache[key] = (formula, result)
        return result

    def compute(self, formula, t, q):
        kind = formula[0]
        if q:
            both, either, top, bottom = lattice_min, lattice_max, math.inf, -math.inf
        else:
            both, either, top, bottom = all, any, True, False
        if kind == "gt":
            x = self.trace.value(formula[1], t)
            return x - formula[2] if q else x > formula[2]
        if kind == "lt":
            x = self.trace.value(formula[1], t)
            return formula[2] - x if q else x < formula[2]
        if kind == "true":
            return top
        if kind == "false":
            return bottom
        if kind == "not":
            v = self.value(formula[1], t, q)
            return -v if q else not v
        if kind in ("and", "or", "implies"):
            left = self.value(formula[1], t, q)
            right = self.value(formula[2], t, q)
            if kind == "implies":
                left = -left if q else not left
            combine = both if kind == "and" else either
            return combine([left, right])
        a, b = t + ns(formula[1]), t + ns(formula[2])
        if kind in ("F", "G"):
            child = formula[3]
            values = [self.value(child, s, q) for s in self.window_points(child, a, b)]
            return (either if kind == "F" else both)(values)
        left, right = formula[3], formula[4]
        # Candidate times t': the window start and every change of either operand inside.
        candidates = sorted(
            set(self.window_points(left, a, b)) | set(self.window_points(right, a, b))
        )
        left_points = self.changes(left)
        results = []
        for candidate in candidates:
            low = bisect.bisect_right(left_points, t)
            high = bisect.bisect_right(left_points, candidate)
            prefix = [self.value(left, t, q)] + [
                self.value(left, s, q) for s in left_points[low:high]
            ]
            results.append(both([both(prefix), self.value(right, candidate, q)]))
        return either(results)


# --- Random formulas and traces ---------------------------------------------------------

VALUES = [v / 2 for v in range(-4, 5)]
BOUNDS = [0, 0.5, 1, 1.5, 2, 3]


def random_interval(rng):
    a, b = sorted(rng.sample(BOUNDS, 2)) if rng.random() < 0.8 else (rng.choice(BOUNDS),) * 2
    return a, b


def random_formula(rng, names, depth):
    """A formula over `names` with at most `depth` levels of operators."""
    if depth == 0 or rng.random() < 0.2:
        roll = rng.random()
        if roll < 0.05:
            return ("true",)
        if roll < 0.1:
            return ("false",)
        return (rng.choice(["gt", "lt"]), rng.choice(names), rng.choice(VALUES))
    kind = rng.choice(["not", "and", "or", "implies", "F", "G", "U", "F", "G", "U"])
    sub = lambda: random_formula(rng, names, depth - 1)  # noqa: E731
    if kind == "not":
        return ("not", sub())
    if kind in ("and", "or", "implies"):
        return (kind, sub(), sub())
    a, b = random_interval(rng)
    if kind == "U":
        return ("U", a, b, sub(), sub())
    return (kind, a, b, sub())


def signed(value, signs):
    """One zero in three as -0, so that x > 0 meets robustness of both signs; the sign comes
    from a generator of its own, so that a seed keeps its times and values."""
    return -0.0 if value == 0 and signs.random() < 1 / 3 else value


def random_samples(rng, names, count, multi_signal, signs):
    """(signal, value, seconds) samples, as Monitor.update takes them, in ascending time,
    several signals possibly at one time. Times are multiples of 0.5 s, exact in floats and in
    nanoseconds."""
    samples = []
    last = {}
    time = 0.0 if multi_signal or rng.random() < 0.5 else rng.choice([0.5, 1.0, 2.5])
    while len(samples) < count:
        for name in names:
            if rng.random() < 0.6 and last.get(name, -1) < time:
                samples.append((name, signed(rng.choice(VALUES), signs), time))
                last[name] = time
        time += rng.choice([0.5, 0.5, 1.0, 1.5])
    return samples


def textbook_trace(samples, names):
    """The trace the monitor sees: with two or more signals, every signal without a sample at
    time 0 starts there at 0.0."""
    points = [(s, ns(t), v) for s, v, t in samples]
    if len(names) >= 2:
        at_zero = {s for s, t, _ in points if t == 0}
        points += [(s, 0, 0.0) for s in names if s not in at_zero]
    return Trace(points)


def random_case(seed):
    rng = random.Random(seed)
    names = ["x", "y"] if rng.random() < 0.5 else ["x"]
    formula = random_formula(rng, names, rng.choice([1, 2, 2, 3]))
    used = sorted(signals(formula)) or ["x"]
    samples = random_samples(
        rng, used, rng.randint(5, 40), len(used) >= 2, random.Random(seed + 1_000_003)
    )
    return formula, used, samples
