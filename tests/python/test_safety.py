"""No input from Python crashes the interpreter, and no call leaks memory or references.

Inputs that could crash are run in a fresh interpreter, so that a crash fails one test
instead of ending the whole run.
"""

import gc
import sys
import textwrap

import pytest

from conftest import run_isolated
from korvo_python import Formula, Monitor, Variables, parse_formula

HOSTILE_INPUTS = {
    "deep-builders": """
        from korvo_python import Formula
        f = Formula.true_()
        for _ in range(999):
            f = Formula.not_(f)
        for _ in range(3):
            try:
                Formula.always(0, 1, f)
            except ValueError as e:
                assert str(e) == "Formula is nested too deeply (maximum depth 1000)", e
            else:
                raise AssertionError("no depth error")
        try:
            Formula.and_(Formula.implies(Formula.true_(), Formula.false_()), f)
        except ValueError:
            pass
        else:
            raise AssertionError("no depth error")
        assert str(f).count("¬") == 999
        del f
    """,
    "deep-negations-text": """
        from korvo_python import parse_formula
        for count in (1000, 10_000, 1_000_000):
            try:
                parse_formula("!" * count + "x > 1")
            except ValueError as e:
                assert str(e).startswith("Parse error at position "), e
            else:
                raise AssertionError(count)
    """,
    "deep-parentheses-text": """
        from korvo_python import parse_formula
        for count in (1000, 100_000, 1_000_000):
            for text in ("(" * count + "x > 1" + ")" * count, "(" * count):
                try:
                    parse_formula(text)
                except ValueError as e:
                    assert str(e).startswith("Parse error at position "), e
    """,
    "deep-temporal-text": """
        from korvo_python import parse_formula
        for text in ("F[0, 1](" * 5000 + "x > 1" + ")" * 5000,
                     "not " * 100_000 + "x > 1",
                     "x > 1 U[0, 1] " * 100_000 + "x > 1",
                     "x > 1 -> " * 100_000 + "x > 1",
                     "x > 1 && " * 100_000 + "x > 1"):
            try:
                str(parse_formula(text))
            except ValueError as e:
                assert str(e).startswith("Parse error at position "), e
    """,
    "hostile-numbers": """
        from korvo_python import Formula
        class Raises:
            def __float__(self): raise MemoryError("fake")
        class Junk:
            def __float__(self): return object()
        class FloatSub(float): pass
        class Sub:
            def __float__(self): return FloatSub(2.0)
        class Index:
            def __index__(self): return 10**1000
        for value in (10**400, -10**400, Raises(), Junk(), Index(), object(), [], "1", b"1"):
            for build in (lambda v: Formula.gt("x", v),
                          lambda v: Formula.always(v, 1, Formula.true_()),
                          lambda v: Formula.until(0, v, Formula.true_(), Formula.true_())):
                try:
                    build(value)
                except (TypeError, ValueError, OverflowError, MemoryError):
                    pass
                else:
                    raise AssertionError(value)
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                Formula.gt("x", Sub())
            except DeprecationWarning:
                pass
        assert str(Formula.gt("x", Sub())) == "x > 2"
    """,
    "hostile-texts": """
        from korvo_python import Formula, parse_formula
        for text in ("\\ud800", "a\\udfffb", "\\x00", "x > 1\\x00", "\\U0010ffff" * 1000,
                     "x" * 1_000_000 + " > 1"):
            for build in (lambda t: Formula.gt(t, 1), lambda t: Formula.lt_var("x", t),
                          lambda t: parse_formula(t)):
                try:
                    str(build(text))
                except (UnicodeEncodeError, ValueError):
                    pass
        for text in ("F[0, 1e400](x > 1)", "F[0, " + "9" * 400 + "](x > 1)",
                     "x > " + "9" * 400, "x > $", "F[", "x >"):
            try:
                str(parse_formula(text))
            except ValueError:
                pass
            except BaseException as e:
                assert type(e).__name__ == "StopException", e
    """,
    "object-protocol": """
        import copy, gc, pickle, weakref
        from korvo_python import Formula
        f = Formula.gt("x", 1)
        for attempt in (lambda: Formula(), lambda: Formula.__new__(Formula),
                        lambda: object.__new__(Formula), lambda: copy.copy(f),
                        lambda: copy.deepcopy(f), lambda: pickle.dumps(f),
                        lambda: weakref.ref(f), lambda: Formula.__str__(None),
                        lambda: Formula.__repr__(object()), lambda: type(f)(),
                        lambda: Formula.__init_subclass__.__self__()):
            try:
                attempt()
            except TypeError:
                pass
        assert gc.get_referents(f) == [] or gc.get_referents(f) == [Formula]
        import sys
        assert sys.getsizeof(f) > 0
        assert f.__reduce_ex__  # present, refuses when called
    """,
    # An object made without a builder would have no formula tree to print.
    "class-patching": """
        from korvo_python import Formula
        patches = [("__new__", staticmethod(lambda cls: object.__new__(cls))),
                   ("__new__", object.__new__), ("__init__", lambda self: None)]
        for name, value in patches:
            try:
                setattr(Formula, name, value)
            except TypeError:
                pass
            for make in (Formula, lambda: Formula.__new__(Formula)):
                try:
                    f = make()
                except TypeError:
                    continue
                str(f)
                repr(f)
    """,
    "hostile-batches": """
        import itertools
        from korvo_python import Monitor, parse_formula
        m = Monitor(parse_formula("G[0, 1](x > 0) && F[0, 2](y < 1)"))
        class Raises:
            def __float__(self): raise MemoryError("fake")
        class Junk:
            def __float__(self): return object()
        class Tuple(tuple):
            def __getitem__(self, i): raise RuntimeError("never called")
            def __len__(self): return 99
        class Keys(dict):
            def __iter__(self): raise RuntimeError("never called")
            def items(self): raise RuntimeError("never called")
        def endless():
            for i in itertools.count():
                if i > 1000: raise KeyError("stop")
                yield ("x", 1.0, float(i))
        batches = [
            [("x", Raises(), 0.0)], [("x", 1.0, Junk())], [("x", 1.0, 10**400)],
            [(object(), 1.0, 0.0)], [("\\ud800", 1.0, 0.0)],
            {"x": iter([(1.0, 0.0), (1.0, -1.0)])},
            {"x": [(1.0, float("nan"))]}, [("x", 1.0, 2.0**64)], [("x", 1.0, 1e300)],
            endless(), {"x": 5}, {"x": None}, {None: []}, object(), 5, b"xyz",
            [("x", 1.0, 0.0)] * 10 + [None], {("x",): [(1.0, 0.0)]},
        ]
        for batch in batches:
            try:
                m.update_batch(batch)
            except BaseException as e:
                expected = (TypeError, ValueError, OverflowError, MemoryError, KeyError,
                            UnicodeEncodeError)
                assert isinstance(e, expected) or type(e).__name__ == "StopException", repr(e)
            else:
                raise AssertionError(batch)
        # Nothing above was fed: this is the first sample of x.
        first = m.update_batch(Keys(x=[(1.0, 0.0)])).to_dict()["evaluations"]
        assert [e["sync_step_timestamp"] for e in first] == [0.0], first
        # Tuples are read by their own storage, whatever a subclass overrides.
        m.update_batch([Tuple(("x", 1.0, 1.0))])
        m.update_batch({"y": [Tuple((1.0, 2.0))]})
    """,
    "mutating-batches": """
        from korvo_python import Monitor, parse_formula
        m = Monitor(parse_formula("x > 0 && y > 0"))
        for change in ("grow", "shrink", "swap", "clear"):
            batch = {}
            def pairs():
                if change == "grow":
                    batch.update({str(i): [] for i in range(100)})
                elif change == "shrink":
                    batch.pop("y", None)
                elif change == "swap":
                    del batch["x"]
                    batch["z"] = [(1.0, 0.0)]
                else:
                    batch.clear()
                yield (1.0, 0.0)
            batch["x"] = pairs()
            batch["y"] = [(1.0, 1.0)]
            try:
                m.update_batch(batch)
            except BaseException as e:
                assert type(e).__name__ == "StopException", repr(e)
        class Evil:
            def __float__(self):
                values.clear()
                values.update({str(i): 1.0 for i in range(50)})
                return 1.0
        values = {"x": Evil(), "y": 1.0}
        try:
            Monitor(parse_formula("x > 0 && y > 0"), init_signals=values)
        except BaseException as e:
            assert type(e).__name__ == "StopException", repr(e)
    """,
    "reentrant-monitors": """
        import gc
        from korvo_python import Monitor, Variables, parse_formula
        holder = {}
        class DropsMonitor:
            def __float__(self):
                holder.clear()
                gc.collect()
                return 1.0
        m = Monitor(parse_formula("F[0, 1](x > 0)"))
        holder["m"] = m
        del m
        holder["m"].update("x", DropsMonitor(), 0.0)
        v = Variables()
        v.set("c", 1.0)
        class ClearsVariables:
            def __float__(self):
                v.clear()
                return 2.0
        m = Monitor(parse_formula("x > $c"), variables=v)
        try:
            m.update("x", ClearsVariables(), 0.0)
        except BaseException as e:
            assert type(e).__name__ == "StopException", e
        v.set("c", 1.0)
        assert m.update("x", 3.0, 1.0).verdicts() == [(1.0, 2.0)]
        def steps():
            del holder_m[0]
            yield ("x", 1.0, 0.0)
        holder_m = [Monitor(parse_formula("x > 0"))]
        holder_m[0].update_batch(steps())
    """,
    "extreme-times": """
        from korvo_python import Monitor, Formula, parse_formula
        big = 1.8e19
        for text in ("F[0, 1](x > 0)", "G[0, 1](x > 0)", "x > 0 U[0, 1] x < 5", "x > 0"):
            for semantics in ("DelayedQuantitative", "EagerQualitative", "Rosi"):
                m = Monitor(parse_formula(text), semantics=semantics)
                for t in (0.0, 1e-9, 1e9, 1.8e19, 1.8446744073709550e19):
                    try:
                        m.update("x", 1.0, t)
                    except BaseException as e:
                        assert type(e).__name__ == "StopException", e
        f = Formula.eventually(0, 1e19, Formula.eventually(0, 1e19, Formula.gt("x", 0)))
        try:
            Monitor(f)
        except BaseException as e:
            assert type(e).__name__ == "StopException", e
        f = Formula.eventually(0, 1e19, Formula.eventually(0, 1e19, Formula.gt("x", 0)))
        m = Monitor(f, algorithm="Naive")
        for call in (lambda: m.update("x", 1.0, 0.0), m.get_temporal_depth, lambda: str(m)):
            try:
                call()
            except BaseException as e:
                assert type(e).__name__ == "StopException", e
        try:
            Monitor(parse_formula("x > $a"), algorithm="Naive")
        except BaseException as e:
            assert type(e).__name__ == "StopException", e
    """,
}


@pytest.mark.parametrize("code", HOSTILE_INPUTS.values(), ids=HOSTILE_INPUTS.keys())
def test_hostile_inputs_do_not_crash(code):
    result = run_isolated(textwrap.dedent(code) + "print('survived')\n")
    assert result.returncode == 0, result.stderr[-4000:]
    assert result.stdout.strip().endswith("survived")


def build_and_print(count):
    for i in range(count):
        value = float(i)
        formula = Formula.until(
            0, 1.5, Formula.and_(Formula.gt("x", value), Formula.not_(Formula.lt_var("y", "v"))),
            Formula.eventually(0, 2, Formula.true_()),
        )
        str(formula)
        repr(formula)
        str(parse_formula("G[0, 5](x > 0.5) && y < 1"))


def fail_and_recover(count):
    for _ in range(count):
        for call in (
            lambda: Formula.gt(1, 1),
            lambda: Formula.gt("x", "a"),
            lambda: Formula.gt("x"),
            lambda: Formula.gt("x", 1, value=1),
            lambda: Formula.not_(None),
            lambda: parse_formula("x > 1 y"),
            lambda: parse_formula("\ud800"),
        ):
            try:
                call()
            except (TypeError, ValueError, UnicodeEncodeError):
                pass


def resident_bytes():
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    import os

    return pages * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("work", [build_and_print, fail_and_recover], ids=["build", "errors"])
def test_memory_stays_flat(work):
    # A warm-up round fills caches and free lists; a second round of the same work must then
    # run in the memory the first one left behind.
    work(20_000)
    gc.collect()
    blocks = sys.getallocatedblocks()
    resident = resident_bytes()
    work(100_000)
    gc.collect()
    # A leaked Python object per round would add at least 100,000 blocks; a leaked formula tree
    # per round at least 100,000 native nodes (well over 8 MiB).
    assert sys.getallocatedblocks() - blocks < 2_000
    assert resident_bytes() - resident < 8 * 1024 * 1024


FAILING_NAMED_CALLS = [
    ("gt", lambda name: Formula.gt(name, "not a number")),
    ("lt", lambda name: Formula.lt(name, None)),
    ("gt_var-signal", lambda name: Formula.gt_var(name, 5)),
    ("lt_var-variable", lambda name: Formula.lt_var(1, name)),
]


@pytest.mark.parametrize(
    "call", [c for _, c in FAILING_NAMED_CALLS], ids=[n for n, _ in FAILING_NAMED_CALLS]
)
def test_a_call_that_fails_to_convert_interns_nothing(call):
    # Interned names are never freed, so interning 40 distinct names of 1 MiB would keep 40 MiB.
    def fail_with_new_names(round_):
        for i in range(40):
            name = f"{round_}-{i}-" + "n" * (1 << 20)
            with pytest.raises(TypeError):
                call(name)

    fail_with_new_names("warm-up")
    resident = resident_bytes()
    fail_with_new_names("measured")
    assert resident_bytes() - resident < 16 * 1024 * 1024


def test_stopped_calls_leak_nothing(stop_exception, capfd):
    def stop_many(count):
        for _ in range(count):
            try:
                Formula.eventually(-1, 5, Formula.true_())
            except stop_exception:
                pass
        capfd.readouterr()

    stop_many(1_000)
    gc.collect()
    blocks = sys.getallocatedblocks()
    stop_many(10_000)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 500


def test_arguments_keep_their_reference_counts():
    signal = "signal-" + str(id(object()))
    value = 12345.678
    child = Formula.true_()
    before = [sys.getrefcount(o) for o in (signal, value, child)]
    for _ in range(1_000):
        Formula.gt(signal, value)
        Formula.always(value, value, child)
        Formula.and_(child, child)
        try:
            Formula.gt(signal, signal)
        except TypeError:
            pass
        try:
            Formula.and_(child, signal)
        except TypeError:
            pass
    assert [sys.getrefcount(o) for o in (signal, value, child)] == before


# --- Monitors: references and memory over long runs -------------------------------------

SPEC = "G[0, 100](F[0, 10](x > 5))"


def feed_samples(count, semantics="DelayedQuantitative"):
    monitor = Monitor(parse_formula(SPEC), semantics=semantics)
    for i in range(count):
        output = monitor.update("x", float(i % 10), float(i))
        output.verdicts()
        output.to_dict()
        str(output)
        output.input_signal


def feed_batches(count):
    monitor = Monitor(parse_formula("F[0, 1](x > 5) && y < 2"), semantics="Rosi")
    for i in range(0, count, 10):
        steps = [("x", float(j % 7), float(j)) for j in range(i, i + 5)]
        monitor.update_batch(steps).to_dict()
        monitor.update_batch({"y": [(float(j % 3), float(j)) for j in range(i, i + 5)]}).verdicts()


def fail_batches(count):
    monitor = Monitor(parse_formula(SPEC))
    for i in range(count // 10):
        for batch in ([("x", 1.0, float(i)), ("x", "bad", 1.0)], {"x": [(1.0,)]}, {1: []}, 5,
                      [("x", 1.0)], {"x": 5}):
            try:
                monitor.update_batch(batch)
            except (TypeError, ValueError):
                pass
        monitor.update("x", 1.0, float(i))


def use_accessors(count):
    variables = Variables()
    monitor = Monitor(parse_formula("x > $c && y < 1"), variables=variables)
    for i in range(count // 10):
        variables.set("c", float(i))
        monitor.get_variables().get("c")
        monitor.get_signal_identifiers()
        monitor.get_specification()
        monitor.get_temporal_depth()
        repr(monitor)
        str(monitor)
        monitor.update("x", 1.0, float(i))
        if i % 100 == 0:
            monitor.reset()
            Monitor(parse_formula(SPEC), init_signals={"x": 1.0})


MONITOR_WORK = [feed_samples, feed_batches, fail_batches, use_accessors]


@pytest.mark.parametrize("work", MONITOR_WORK, ids=[w.__name__ for w in MONITOR_WORK])
def test_monitors_leak_no_objects_or_memory(work):
    import tracemalloc

    work(20_000)
    gc.collect()
    objects = len(gc.get_objects())
    blocks = sys.getallocatedblocks()
    resident = resident_bytes()
    tracemalloc.start()
    try:
        traced = tracemalloc.get_traced_memory()[0]
        work(100_000)
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - traced
    finally:
        tracemalloc.stop()
    gc.collect()
    # One leaked object per update would add 100,000 of each.
    assert len(gc.get_objects()) - objects < 1_000
    assert sys.getallocatedblocks() - blocks < 5_000
    assert traced_growth < 256 * 1024
    # A leaked core result or monitor per update would hold well over 8 MiB.
    assert resident_bytes() - resident < 8 * 1024 * 1024


def test_stopped_updates_leak_nothing(stop_exception, capfd):
    monitor = Monitor(parse_formula(SPEC))

    def stop_many(count):
        for i in range(count):
            for call in (lambda: monitor.update("x", 1.0, -1.0),
                         lambda: monitor.update_batch([("x", 1.0, float(i)), ("x", 1.0, -1.0)])):
                try:
                    call()
                except stop_exception:
                    pass
        capfd.readouterr()

    stop_many(1_000)
    gc.collect()
    blocks = sys.getallocatedblocks()
    stop_many(10_000)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 500


def test_monitor_arguments_keep_their_reference_counts():
    signal = "signal-" + str(id(object()))
    value, timestamp = 12345.678, 98765.4321
    formula = Formula.gt(signal, 1)
    variables = Variables()
    init = {signal: value}
    pair = (value, timestamp)
    objects = (signal, value, timestamp, formula, variables, init, pair)
    before = [sys.getrefcount(o) for o in objects]
    for i in range(1_000):
        monitor = Monitor(formula, variables=variables, init_signals=init)
        monitor.update(signal, value, float(i))
        monitor.update_batch({signal: [pair]})
        monitor.update_batch([(signal, value, timestamp)])
        for bad in (lambda: monitor.update(signal, signal, timestamp),
                    lambda: monitor.update_batch([(signal, value, signal)]),
                    lambda: Monitor(formula, variables=variables, semantics=signal)):
            try:
                bad()
            except (TypeError, ValueError):
                pass
    del monitor
    assert [sys.getrefcount(o) for o in objects] == before
