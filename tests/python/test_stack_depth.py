"""Deep formulas on threads with small stacks.

Every formula operation (parsing, printing, copying, combining, building a monitor, update,
update_batch, reset, release) at every depth up to the limit, on threads whose stack is 64 KiB
and 256 KiB (threading.stack_size), either works or raises RecursionError; no signal ends the
process, and whatever raised stays usable: a formula prints the same text on the main thread, a
monitor goes on, on its thread, exactly as one that never saw the refused call.

Each operation runs its whole table (depths x formula shapes x semantics) in a subprocess of its
own, so that a crash fails that test instead of ending the run; the subprocess reports each case
in JSON.
"""

import json
import subprocess
import sys
import textwrap

import pytest

DEPTHS = [1, 50, 100, 200, 400, 800, 1000]
STACKS = {"64KiB": 64 * 1024, "256KiB": 256 * 1024}

# Shared by every subprocess: deep formula texts and builders, and a thread with a small stack.
PRELUDE = r'''
import json, sys, threading
from korvo_python import Formula, Monitor, parse_formula

STACK = int(sys.argv[1])
DEPTHS = json.loads(sys.argv[2])
LIMIT = 1000


def text(shape, depth):
    """A formula text whose tree is `depth` nodes deep (parentheses add no node)."""
    if shape == "parentheses":
        return "(" * depth + "x > 1" + ")" * depth
    if shape == "eventually":
        return "F[0, 1](" * (depth - 1) + "x > 1" + ")" * (depth - 1)
    if shape == "not":
        return "!" * (depth - 1) + "x > 1"
    if shape == "and":
        return " && ".join(["x > 1"] + [f"y > {i}" for i in range(1, depth)])
    if shape == "until":
        return "y > 0 U[0, 1] (" * (depth - 1) + "x > 1" + ")" * (depth - 1)
    if shape == "implies":
        return "(" * (depth - 1) + "x > 0" + " -> y > 1)" * (depth - 1)
    if shape == "or":
        return "x > 0 || (" * (depth - 1) + "y > 1" + ")" * (depth - 1)
    if shape == "mixed":
        # Not, Eventually, And and Until in turn, each level one node deeper.
        before = ["!(", "F[0, 0.5](", "(", "y < 3 U[0, 1] ("]
        after = [")", ")", ") && y > 0", ")"]
        s = "x > 1"
        for i in range(1, depth):
            s = before[i % 4] + s + after[i % 4]
        return s
    raise ValueError(shape)


def built(shape, depth):
    """The same kinds of trees through the Formula builders."""
    f = Formula.gt("x", 1)
    for i in range(depth - 1):
        if shape == "not":
            f = Formula.not_(f)
        elif shape == "and":
            f = Formula.and_(f, Formula.gt("y", i))
        elif shape == "eventually":
            f = Formula.eventually(0, 1, f)
        elif shape == "until":
            f = Formula.until(0, 1, Formula.gt("y", 0), f)
        else:
            raise ValueError(shape)
    return f


def on_small_stack(function):
    """Runs `function` on a new thread with a STACK-byte stack: "ok" with its result, or the
    name of the exception it raised."""
    outcome = {}

    def target():
        try:
            outcome["result"] = function()
            outcome["outcome"] = "ok"
        except BaseException as error:
            outcome["outcome"] = type(error).__name__
            outcome["message"] = str(error)

    threading.stack_size(STACK)
    try:
        thread = threading.Thread(target=target)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(0)
    return outcome


def deeper(levels, function):
    """Calls `function` with `levels` more C frames of the interpreter's on the stack."""
    if levels == 0:
        return function()
    return next(map(lambda _: deeper(levels - 1, function), (0,)))


RESULTS = {}


def report(case, outcome, broken=None):
    RESULTS[case] = {"outcome": outcome, "broken": broken}
'''

# One operation per test: the code that fills RESULTS, run after PRELUDE.
OPERATIONS = {
    "parse": r'''
for shape in ["parentheses", "eventually", "not", "and", "until", "implies"]:
    for depth in DEPTHS:
        t = text(shape, depth)
        expected = str(parse_formula(t))
        got = on_small_stack(lambda: str(parse_formula(t)))
        broken = None
        if got["outcome"] == "ok" and got["result"] != expected:
            broken = "prints differently"
        report(f"{shape}/{depth}", got["outcome"], broken)
''',
    "print": r'''
for shape in ["not", "and", "eventually", "until"]:
    for depth in DEPTHS:
        for road in ["parsed", "built"]:
            f = parse_formula(text(shape, depth)) if road == "parsed" else built(shape, depth)
            expected = (str(f), repr(f))
            got = on_small_stack(lambda: (str(f), repr(f)))
            broken = None
            if got["outcome"] == "ok" and tuple(got["result"]) != expected:
                broken = "prints differently on the small stack"
            if (str(f), repr(f)) != expected:
                broken = "prints differently afterwards"
            report(f"{shape}/{road}/{depth}", got["outcome"], broken)
''',
    "combine": r'''
# Every builder that copies its operands, with an operand one level below the depth.
BUILDERS = {
    "and_": lambda f, g: Formula.and_(f, g),
    "or_": lambda f, g: Formula.or_(g, f),
    "implies": lambda f, g: Formula.implies(f, g),
    "not_": lambda f, g: Formula.not_(f),
    "always": lambda f, g: Formula.always(0, 1, f),
    "eventually": lambda f, g: Formula.eventually(0, 2, f),
    "until": lambda f, g: Formula.until(0, 1, g, f),
}
for shape in ["not", "and", "eventually"]:
    for depth in DEPTHS:
        operand = built(shape, max(depth - 1, 1))
        leaf = Formula.lt("z", 0)
        before = str(operand)
        for name, build in BUILDERS.items():
            got = on_small_stack(lambda: str(build(operand, leaf)))
            broken = None
            if got["outcome"] == "ok" and got["result"] != str(build(operand, leaf)):
                broken = "a different formula"
            if str(operand) != before:
                broken = "the operand changed"
            report(f"{shape}/{depth}/{name}", got["outcome"], broken)
''',
    "release": r'''
# The last reference to a deep formula or monitor dropped on the small stack: always works.
for shape in ["not", "and", "eventually", "until"]:
    for depth in DEPTHS:
        holder = [parse_formula(text(shape, depth))]
        got = on_small_stack(lambda: holder.pop() and None)
        report(f"formula/{shape}/{depth}", got["outcome"], None if not holder else "kept")

        def make_and_drop():
            try:
                m = Monitor(parse_formula(text(shape, depth)))
            except RecursionError:
                return "refused"
            del m
            return "dropped"

        got = on_small_stack(make_and_drop)
        report(f"monitor/{shape}/{depth}", got["outcome"])
''',
    "monitor": r'''
# Construction in every semantics and both algorithms, then the monitor's printed forms and
# accessors; what is refused changes nothing.
CONFIGS = [
    ("DelayedQuantitative", "Incremental"),
    ("DelayedQualitative", "Incremental"),
    ("EagerQualitative", "Incremental"),
    ("Rosi", "Incremental"),
    ("DelayedQuantitative", "Naive"),
    ("DelayedQualitative", "Naive"),
]
# Nested windows cost the naive algorithm time exponential in the depth.
NAIVE_SHAPES = {"not", "and", "implies"}
for shape in ["not", "and", "eventually", "until", "implies"]:
    for depth in DEPTHS:
        f = parse_formula(text(shape, depth))
        printed = str(f)
        for semantics, algorithm in CONFIGS:
            if algorithm == "Naive" and shape not in NAIVE_SHAPES:
                continue
            case = f"{shape}/{depth}/{semantics}/{algorithm}"

            def build():
                m = Monitor(f, semantics=semantics, algorithm=algorithm)
                parts = []
                for read in (str, repr, Monitor.get_specification, Monitor.get_signal_identifiers,
                             Monitor.get_temporal_depth):
                    try:
                        parts.append(str(read(m)))
                    except RecursionError:
                        parts.append("RecursionError")
                return parts

            got = on_small_stack(build)
            broken = None if str(f) == printed else "the formula changed"
            report(case, got["outcome"], broken)
            if got["outcome"] == "ok":
                refused = "RecursionError" in got["result"]
                report(case + "/read", "RecursionError" if refused else "ok")
''',
}

# The samples, the call of each feeding operation and the configurations the feeding scripts
# share.
FEED_CALLS = r'''
SAMPLES = [("x", 2.0, 0.0), ("y", 1.0, 0.25), ("x", 0.5, 0.5), ("y", 3.0, 1.0), ("x", 4.0, 1.5),
           ("x", 1.0, 2.5), ("y", 0.0, 3.0), ("x", 2.0, 4.0), ("y", 2.0, 6.0), ("x", 0.0, 9.0)]


def call(monitor, samples):
    if OPERATION == "update":
        return [v for s in samples for v in monitor.update(*s).verdicts()]
    if OPERATION == "update_batch":
        return monitor.update_batch(list(samples)).verdicts()
    if OPERATION == "update_batch_dict":
        batch = {}
        for signal, value, t in samples:
            batch.setdefault(signal, []).append((value, t))
        return monitor.update_batch(batch).verdicts()
    if OPERATION == "reset":
        monitor.reset()
        return [v for s in samples for v in monitor.update(*s).verdicts()]
    raise ValueError(OPERATION)


CONFIGS = [("DelayedQuantitative", "Incremental"), ("EagerQualitative", "Incremental"),
           ("Rosi", "Incremental"), ("DelayedQuantitative", "Naive")]
'''

# update, update_batch (both forms) and reset on a monitor made on the small thread, each called
# with more or fewer of the interpreter's frames below it; a refused call changes nothing, so the
# monitor then gives exactly what a clean twin gives.
FEED = FEED_CALLS + r'''
NAIVE_SHAPES = {"not", "and", "implies"}
for shape in ["not", "and", "eventually", "until", "implies"]:
    for depth in DEPTHS:
        f = parse_formula(text(shape, depth))
        for semantics, algorithm in CONFIGS:
            if algorithm == "Naive" and shape not in NAIVE_SHAPES:
                continue
            case = f"{shape}/{depth}/{semantics}/{algorithm}"

            def run():
                try:
                    tried = Monitor(f, semantics=semantics, algorithm=algorithm)
                    clean = Monitor(f, semantics=semantics, algorithm=algorithm)
                except RecursionError:
                    return {"built": False}
                outcomes = []
                for i, levels in enumerate([0, 8, 24, 48]):
                    chunk = SAMPLES[2 * i:2 * i + 2]
                    try:
                        got = deeper(levels, lambda: call(tried, chunk))
                        outcomes.append("ok")
                    except RecursionError:
                        outcomes.append("RecursionError")
                        continue
                    if got != call(clean, chunk):
                        return {"built": True, "outcomes": outcomes, "broken": f"differs at {i}"}
                # Whatever was refused, the rest of the trace gives the same verdicts.
                rest = SAMPLES[8:]
                if call(tried, rest) != call(clean, rest):
                    return {"built": True, "outcomes": outcomes, "broken": "differs afterwards"}
                return {"built": True, "outcomes": outcomes, "broken": None}

            got = on_small_stack(run)
            if got["outcome"] != "ok":
                report(case, got["outcome"], got.get("message"))
                continue
            result = got["result"]
            if not result["built"]:
                report(case, "RecursionError")
                continue
            for levels, outcome in zip([0, 8, 24, 48], result["outcomes"]):
                report(f"{case}/+{levels}", outcome)
            report(case, "ok", result["broken"])
'''
for name in ["update", "update_batch", "update_batch_dict", "reset"]:
    OPERATIONS[name] = f"OPERATION = {name!r}\n" + FEED

EPILOGUE = r'''
print(json.dumps(RESULTS))
'''


def run_table(operation, stack):
    code = textwrap.dedent(PRELUDE) + textwrap.dedent(OPERATIONS[operation]) + EPILOGUE
    return subprocess.run(
        [sys.executable, "-c", code, str(stack), json.dumps(DEPTHS)],
        capture_output=True,
        text=True,
        timeout=900,
    )


@pytest.mark.parametrize("stack", list(STACKS.values()), ids=list(STACKS))
@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_deep_formulas_work_or_raise_recursion_error(operation, stack):
    completed = run_table(operation, stack)
    # A signal gives a negative return code; nothing but the table may be printed.
    assert completed.returncode == 0, completed.stderr[-3000:]
    results = json.loads(completed.stdout)
    assert results, "the table ran no case"
    problems = {
        case: result
        for case, result in results.items()
        if result["outcome"] not in ("ok", "RecursionError") or result["broken"]
    }
    assert not problems
    # Destruction never refuses; shallow formulas always fit (unless called with the
    # interpreter's own frames piled up below them: "+N").
    for case, result in results.items():
        parts = case.split("/")
        if parts[-1].startswith("+") and parts[-1] != "+0":
            continue
        depth = next(int(p) for p in parts if p.isdigit())
        if operation == "release" or depth == 1 or (depth <= 50 and stack >= 256 * 1024):
            assert result["outcome"] == "ok", case
    # The small stacks do refuse something: the guard is not vacuous.
    if operation not in ("release",):
        assert any(r["outcome"] == "RecursionError" for r in results.values())


def test_the_message_of_a_refused_depth():
    completed = subprocess.run(
        [
            sys.executable,
            "-c",
            textwrap.dedent(PRELUDE)
            + textwrap.dedent(
                r'''
                got = on_small_stack(lambda: parse_formula("(" * 1000 + "x > 1" + ")" * 1000))
                print(json.dumps(got))
                '''
            ),
            str(64 * 1024),
            "[]",
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    got = json.loads(completed.stdout)
    assert got["outcome"] == "RecursionError"
    assert got["message"] == "Formula is nested too deeply for the stack of this thread"


# --- The deepest depth each stack admits --------------------------------------------------
#
# The sampled depths above leave the guard's margin unexamined between two samples, and the
# margin is least at the deepest depth a stack admits. For each operation, shape and
# configuration on each small stack, that depth (the edge) is found by bisection over
# [1, LIMIT], and every depth from EDGE_WINDOW below the edge to 3 above it runs, so that each
# walk also runs where the least stack is left below it.

EDGE = r'''
EDGE_WINDOW = 12


def edge(attempt):
    """The deepest depth at which `attempt` (depth -> report) works, and every report made on
    the way, by depth."""
    reports = {}

    def works(depth):
        if depth not in reports:
            reports[depth] = attempt(depth)
        return reports[depth]["outcome"] == "ok"

    low, high = 1, LIMIT
    if works(high):
        low = high
    else:
        works(low)
        while high - low > 1:
            middle = (low + high) // 2
            if works(middle):
                low = middle
            else:
                high = middle
    for depth in range(max(1, low - EDGE_WINDOW), min(LIMIT, low + 3) + 1):
        works(depth)
    return low, reports


def on_edge(case, attempt):
    deepest, reports = edge(attempt)
    RESULTS[case] = {"edge": deepest, "reports": {str(d): r for d, r in reports.items()}}


def outcome_of(got, broken=None):
    return {"outcome": got["outcome"], "broken": broken if got["outcome"] == "ok" else None,
            "message": got.get("message")}
'''

EDGE_OPERATIONS = {
    "parse": r'''
for shape in ["parentheses", "eventually", "not", "and", "or", "until", "implies", "mixed"]:
    def attempt(depth):
        t = text(shape, depth)
        expected = str(parse_formula(t))
        got = on_small_stack(lambda: str(parse_formula(t)))
        return outcome_of(got, got.get("result") != expected and "prints differently")
    on_edge(shape, attempt)
''',
    "print": r'''
# The built road prints through the same walk as the parsed one, tested in the table above.
for shape in ["not", "and", "or", "eventually", "until", "mixed"]:
    def attempt(depth):
        f = parse_formula(text(shape, depth))
        expected = (str(f), repr(f))
        got = on_small_stack(lambda: (str(f), repr(f)))
        broken = got["outcome"] == "ok" and tuple(got["result"]) != expected
        if (str(f), repr(f)) != expected:
            return {"outcome": got["outcome"], "broken": "prints differently afterwards"}
        return outcome_of(got, broken and "prints differently")
    on_edge(shape, attempt)
''',
    "combine": r'''
BUILDERS = {
    "and_": lambda f, g: Formula.and_(f, g),
    "or_": lambda f, g: Formula.or_(g, f),
    "implies": lambda f, g: Formula.implies(f, g),
    "not_": lambda f, g: Formula.not_(f),
    "always": lambda f, g: Formula.always(0, 1, f),
    "eventually": lambda f, g: Formula.eventually(0, 2, f),
    "until": lambda f, g: Formula.until(0, 1, g, f),
}
for shape in ["not", "eventually", "mixed"]:
    for name, build in BUILDERS.items():
        def attempt(depth):
            operand = parse_formula(text(shape, max(depth - 1, 1)))
            leaf = Formula.lt("z", 0)
            before = str(operand)
            got = on_small_stack(lambda: str(build(operand, leaf)))
            broken = got.get("result") != str(build(operand, leaf)) and "a different formula"
            if str(operand) != before:
                return {"outcome": got["outcome"], "broken": "the operand changed"}
            return outcome_of(got, broken)
        on_edge(f"{shape}/{name}", attempt)
''',
    "monitor": r'''
CONFIGS = [
    ("DelayedQuantitative", "Incremental"),
    ("DelayedQualitative", "Incremental"),
    ("EagerQualitative", "Incremental"),
    ("Rosi", "Incremental"),
    ("DelayedQuantitative", "Naive"),
    ("DelayedQualitative", "Naive"),
]
NAIVE_SHAPES = {"not", "and", "or", "implies"}
for shape in ["not", "and", "or", "eventually", "until", "implies", "mixed"]:
    for semantics, algorithm in CONFIGS:
        if algorithm == "Naive" and shape not in NAIVE_SHAPES:
            continue

        def attempt(depth):
            f = parse_formula(text(shape, depth))
            printed = str(f)

            def build():
                m = Monitor(f, semantics=semantics, algorithm=algorithm)
                parts = []
                for read in (str, repr, Monitor.get_specification,
                             Monitor.get_signal_identifiers, Monitor.get_temporal_depth):
                    try:
                        parts.append(str(read(m)))
                    except RecursionError:
                        parts.append("RecursionError")
                return parts

            got = on_small_stack(build)
            if got["outcome"] == "ok" and "RecursionError" in got["result"]:
                # Built but not read: a read refused on the thread the monitor was built on.
                return {"outcome": "ok", "broken": None, "read": "RecursionError"}
            return outcome_of(got, str(f) != printed and "the formula changed")
        on_edge(f"{shape}/{semantics}/{algorithm}", attempt)
''',
}

# update, update_batch (both forms) and reset on monitors built on the small thread: the one
# that is fed goes on exactly as a clean twin.
EDGE_FEED = FEED_CALLS + r'''
NAIVE_SHAPES = {"not", "and", "or", "implies"}
for shape in ["not", "and", "or", "eventually", "until", "implies", "mixed"]:
    for semantics, algorithm in CONFIGS:
        if algorithm == "Naive" and shape not in NAIVE_SHAPES:
            continue

        def attempt(depth):
            f = parse_formula(text(shape, depth))

            def run():
                tried = Monitor(f, semantics=semantics, algorithm=algorithm)
                clean = Monitor(f, semantics=semantics, algorithm=algorithm)
                # Six samples are enough to reach every level; deep eager and RoSI trees
                # answer each with outputs at every level, and so cost the most here.
                got = call(tried, SAMPLES[:3])
                if got != call(clean, SAMPLES[:3]):
                    return "differs"
                if call(tried, SAMPLES[3:6]) != call(clean, SAMPLES[3:6]):
                    return "differs afterwards"
                return None

            got = on_small_stack(run)
            return outcome_of(got, got.get("result"))
        on_edge(f"{shape}/{semantics}/{algorithm}", attempt)
'''
for name in ["update", "update_batch", "update_batch_dict", "reset"]:
    EDGE_OPERATIONS[name] = f"OPERATION = {name!r}\n" + EDGE_FEED


@pytest.fixture(scope="module")
def edge_tables():
    """Every edge table, started at once in subprocesses of their own that run side by side;
    each test waits for its own."""
    started = {}
    for operation, body in EDGE_OPERATIONS.items():
        code = textwrap.dedent(PRELUDE) + EDGE + textwrap.dedent(body) + EPILOGUE
        for stack in STACKS.values():
            started[operation, stack] = subprocess.Popen(
                [sys.executable, "-c", code, str(stack), "[]"],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
    yield started
    for process in started.values():
        if process.poll() is None:
            process.kill()
        process.communicate()


@pytest.mark.parametrize("stack", list(STACKS.values()), ids=list(STACKS))
@pytest.mark.parametrize("operation", list(EDGE_OPERATIONS))
def test_every_depth_around_the_deepest_a_stack_admits(operation, stack, edge_tables):
    process = edge_tables[operation, stack]
    stdout, stderr = process.communicate(timeout=900)
    completed = subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)
    assert completed.returncode == 0, completed.stderr[-3000:]
    results = json.loads(completed.stdout)
    assert results, "the table ran no case"
    for case, result in results.items():
        deepest = result["edge"]
        reports = {int(d): r for d, r in result["reports"].items()}
        for depth, report in reports.items():
            assert report["outcome"] in ("ok", "RecursionError"), (case, depth, report)
            assert not report["broken"], (case, depth, report)
        # Whatever fits at a depth fits at every shallower one: the guard refuses by the room
        # a depth needs, never by chance.
        assert all(
            (r["outcome"] == "ok") == (d <= deepest) for d, r in reports.items()
        ), (case, deepest, sorted((d, r["outcome"]) for d, r in reports.items()))
        # Every window from below the edge to past it ran, unless the edge is the limit.
        assert set(range(max(1, deepest - 12), deepest + 1)) <= set(reports)
        if deepest < 1000:
            assert deepest + 1 in reports
    # The small stacks do refuse: some edge lies below the limit.
    assert any(result["edge"] < 1000 for result in results.values())
