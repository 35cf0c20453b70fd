"""The Monitor class: construction, options, updates, batches, reset and accessors."""

import json
import sys
import warnings

import pytest

import korvo_python
from conftest import run_isolated, run_on_other_thread
from korvo_python import Formula, Monitor, MonitorOutput, Variables, parse_formula

F = parse_formula("x > 0.5")
TWO = parse_formula("x > 0 && y > 0")

NEGATIVE = "cannot convert float seconds to Duration: value is negative"
TOO_BIG = "cannot convert float seconds to Duration: value is either too big or NaN"
BAD_SEMANTICS = (
    "Invalid semantics. Use 'DelayedQualitative', 'EagerQualitative', 'DelayedQuantitative', "
    "or 'Rosi'"
)
BAD_ALGORITHM = "Invalid algorithm. Use 'Incremental' or 'Naive'"
BAD_SYNCHRONIZATION = "Invalid synchronization. Use 'ZeroOrderHold', 'Linear', or 'None'"
BAD_INTERPOLATION = "Invalid signal_interpolation. Use 'ZeroOrderHold' or 'Linear'"
BAD_BATCH = (
    "Batch must be a dict of {signal: [(value, timestamp), ..]} or an iterable of "
    "(signal, value, timestamp) tuples"
)
DICT_SHAPE = "Each step must be a (value, timestamp)"
ITERABLE_SHAPE = "Each step must be a tuple of (signal, value, timestamp)"

MONITOR_METHODS = [
    "update",
    "get_signal_identifiers",
    "get_variables",
    "get_specification",
    "get_algorithm",
    "get_semantics",
    "get_synchronization_strategy",
    "get_signal_interpolation",
    "get_temporal_depth",
    "update_batch",
    "reset",
]

RESET_DOC = (
    "Resets the monitor to its initial state, clearing all internal caches and\n"
    "evaluation buffers. The formula, semantics, algorithm, signal\n"
    "interpolation, and variables are preserved.\n\n"
    "Use this to reuse a monitor across multiple independent traces without\n"
    "rebuilding it from scratch.\n\n"
    "Example:\n"
    "    >>> monitor = Monitor(formula)\n"
    "    >>> for signal, value, ts in trace_1:\n"
    "    ...     monitor.update(signal, value, ts)\n"
    "    >>> monitor.reset()\n"
    "    >>> for signal, value, ts in trace_2:\n"
    "    ...     monitor.update(signal, value, ts)"
)
STRATEGY_DOC = (
    "Deprecated alias for [`Monitor::get_signal_interpolation`].\n\n"
    'Reports the interpolation in force, so it answers "ZeroOrderHold" or "Linear" and\n'
    'never "None", whichever spelling the monitor was built with.'
)


def outputs_of(output):
    """The raw (time, value) outputs of a MonitorOutput, in order."""
    return [
        (o["timestamp"], o["value"])
        for evaluation in output.to_dict()["evaluations"]
        for o in evaluation["outputs"]
    ]


def synced(output):
    """The (signal, time, value) steps a call fed to the formula, in order."""
    return [
        (e["sync_step_signal"], e["sync_step_timestamp"], e["sync_step_value"])
        for e in output.to_dict()["evaluations"]
    ]


# --- Class facts ------------------------------------------------------------------------


def test_class_document_and_method_table():
    assert Monitor.__text_signature__ == (
        '(formula, semantics="DelayedQuantitative", algorithm="Incremental", '
        "synchronization=None, signal_interpolation=None, variables=None, init_signals=None)"
    )
    assert [n for n in vars(Monitor) if not n.startswith("_")] == MONITOR_METHODS


@pytest.mark.parametrize("name", MONITOR_METHODS)
def test_method_documents(name):
    method = getattr(Monitor, name)
    signature = {
        "update": "($self, signal, value, timestamp)",
        "update_batch": "($self, steps)",
    }.get(name, "($self)")
    assert method.__text_signature__ == signature
    assert method.__doc__ == {"reset": RESET_DOC, "get_synchronization_strategy": STRATEGY_DOC}.get(
        name
    )


# --- Construction -----------------------------------------------------------------------


def test_defaults():
    monitor = Monitor(F)
    assert repr(monitor) == (
        "Monitor(semantics='DelayedQuantitative', algorithm='Incremental', "
        "signal_interpolation='ZeroOrderHold')"
    )
    assert monitor.get_semantics() == "DelayedQuantitative"
    assert monitor.get_algorithm() == "Incremental"
    assert monitor.get_signal_interpolation() == "ZeroOrderHold"


@pytest.mark.parametrize(
    "kwargs, semantics, algorithm, interpolation",
    [
        ({"semantics": "Rosi"}, "Rosi", "Incremental", "ZeroOrderHold"),
        ({"semantics": "EagerQualitative", "signal_interpolation": "Linear"},
         "EagerQualitative", "Incremental", "Linear"),
        ({"semantics": "DelayedQualitative", "algorithm": "Naive"},
         "DelayedQualitative", "Naive", "ZeroOrderHold"),
        ({"algorithm": "Naive", "signal_interpolation": None, "variables": None,
          "init_signals": None, "synchronization": None},
         "DelayedQuantitative", "Naive", "ZeroOrderHold"),
    ],
)
def test_options_are_kept_as_given(kwargs, semantics, algorithm, interpolation):
    monitor = Monitor(F, **kwargs)
    assert (monitor.get_semantics(), monitor.get_algorithm(), monitor.get_signal_interpolation()) == (
        semantics,
        algorithm,
        interpolation,
    )
    assert repr(monitor) == (
        f"Monitor(semantics='{semantics}', algorithm='{algorithm}', "
        f"signal_interpolation='{interpolation}')"
    )


def test_positional_arguments():
    monitor = Monitor(F, "DelayedQualitative", "Naive", None, "ZeroOrderHold", Variables(), {})
    assert monitor.get_algorithm() == "Naive"


class Text(str):
    pass


def test_str_subclasses_are_accepted_and_kept_exactly():
    monitor = Monitor(F, semantics=Text("Rosi"), algorithm=Text("Incremental"))
    assert type(monitor.get_semantics()) is str
    assert monitor.get_semantics() == "Rosi"


# (kwargs or args, exact TypeError message)
CONSTRUCTOR_TYPE_ERRORS = [
    ((), {}, "Monitor.__new__() missing 1 required positional argument: 'formula'"),
    ((F,) + (None,) * 7, {}, "Monitor.__new__() takes from 1 to 7 positional arguments but 8 were given"),
    ((F,), {"semantic": "Rosi"}, "Monitor.__new__() got an unexpected keyword argument 'semantic'"),
    ((F, "Rosi"), {"semantics": "Rosi"}, "Monitor.__new__() got multiple values for argument 'semantics'"),
    ((None,), {}, "argument 'formula': 'None' is not an instance of 'Formula'"),
    (("x > 1",), {}, "argument 'formula': 'str' object is not an instance of 'Formula'"),
    ((F,), {"semantics": None}, "argument 'semantics': 'None' is not an instance of 'str'"),
    ((F,), {"algorithm": None}, "argument 'algorithm': 'None' is not an instance of 'str'"),
    ((F,), {"semantics": 1}, "argument 'semantics': 'int' object is not an instance of 'str'"),
    ((F,), {"synchronization": 5}, "argument 'synchronization': 'int' object is not an instance of 'str'"),
    ((F,), {"signal_interpolation": b"Linear"},
     "argument 'signal_interpolation': 'bytes' object is not an instance of 'str'"),
    ((F,), {"variables": {}}, "argument 'variables': 'dict' object is not an instance of 'Variables'"),
    ((F,), {"variables": F}, "argument 'variables': 'Formula' object is not an instance of 'Variables'"),
    ((F,), {"init_signals": [("x", 1.0)]},
     "argument 'init_signals': 'list' object is not an instance of 'dict'"),
    ((F,), {"init_signals": {1: 2.0}}, "argument 'init_signals': 'int' object is not an instance of 'str'"),
    ((F,), {"init_signals": {"x": "1"}}, "argument 'init_signals': must be real number, not str"),
    ((F,), {"init_signals": {"x": None}}, "argument 'init_signals': must be real number, not NoneType"),
    # Extraction runs in parameter order and before any value is judged.
    ((None,), {"semantics": 5}, "argument 'formula': 'None' is not an instance of 'Formula'"),
    ((F,), {"algorithm": None, "semantics": 5}, "argument 'semantics': 'int' object is not an instance of 'str'"),
    ((F,), {"algorithm": "fast", "init_signals": 5},
     "argument 'init_signals': 'int' object is not an instance of 'dict'"),
    ((F,), {"semantics": "bogus", "variables": 1},
     "argument 'variables': 'int' object is not an instance of 'Variables'"),
]


@pytest.mark.parametrize(
    "args, kwargs, message", CONSTRUCTOR_TYPE_ERRORS, ids=[m for _, _, m in CONSTRUCTOR_TYPE_ERRORS]
)
def test_constructor_type_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Monitor(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


CONSTRUCTOR_VALUE_ERRORS = [
    ({"semantics": "rosi"}, BAD_SEMANTICS),
    ({"semantics": " Rosi"}, BAD_SEMANTICS),
    ({"semantics": "RobustnessInterval"}, BAD_SEMANTICS),
    ({"algorithm": "naive"}, BAD_ALGORITHM),
    ({"algorithm": "fast", "synchronization": "bad"}, BAD_ALGORITHM),
    ({"algorithm": "fast", "semantics": "bad"}, BAD_ALGORITHM),
    ({"synchronization": "none"}, BAD_SYNCHRONIZATION),
    ({"synchronization": "bad", "signal_interpolation": "bad"}, BAD_SYNCHRONIZATION),
    ({"signal_interpolation": "None"}, BAD_INTERPOLATION),
    ({"signal_interpolation": "bad", "semantics": "bad"}, BAD_INTERPOLATION),
    (
        {"semantics": "DelayedQuantitative", "signal_interpolation": "Linear"},
        "Linear signal interpolation is not supported for DelayedQuantitative. Use a "
        "qualitative semantics for linear interpolation or ZeroOrderHold otherwise.",
    ),
    (
        {"semantics": "Rosi", "signal_interpolation": "Linear", "algorithm": "Naive"},
        "Linear signal interpolation is not supported for RobustnessInterval. Use a "
        "qualitative semantics for linear interpolation or ZeroOrderHold otherwise",
    ),
    (
        {"semantics": "DelayedQualitative", "signal_interpolation": "Linear", "algorithm": "Naive"},
        "Linear signal interpolation is not supported by the Naive algorithm.",
    ),
    ({"semantics": "Rosi", "algorithm": "Naive"}, "Naive algorithm does not support RoSI/Eager evaluation"),
    (
        {"semantics": "EagerQualitative", "algorithm": "Naive"},
        "Naive algorithm does not support RoSI/Eager evaluation",
    ),
]


@pytest.mark.parametrize(
    "kwargs, message", CONSTRUCTOR_VALUE_ERRORS, ids=[m[:40] for _, m in CONSTRUCTOR_VALUE_ERRORS]
)
def test_constructor_value_errors(kwargs, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError) as info:
            Monitor(F, **kwargs)
    assert type(info.value) is ValueError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, passed, mapped",
    [
        ({"synchronization": "None"}, "None", "ZeroOrderHold"),
        ({"synchronization": "ZeroOrderHold"}, "ZeroOrderHold", "ZeroOrderHold"),
        ({"synchronization": "Linear", "semantics": "EagerQualitative"}, "Linear", "Linear"),
    ],
)
def test_deprecated_synchronization_warns_and_maps(kwargs, passed, mapped):
    with pytest.warns(DeprecationWarning) as record:
        monitor = Monitor(F, **kwargs)
    assert [str(w.message) for w in record] == [
        f"synchronization='{passed}' is deprecated; use signal_interpolation='{mapped}' instead"
    ]
    # Stack level 1: the warning names the caller's line.
    assert record[0].filename == __file__
    assert monitor.get_signal_interpolation() == mapped
    with pytest.warns(DeprecationWarning):
        assert monitor.get_synchronization_strategy() == mapped


def test_signal_interpolation_decides_over_synchronization():
    with pytest.warns(DeprecationWarning, match="synchronization='Linear' is deprecated"):
        monitor = Monitor(
            F,
            semantics="EagerQualitative",
            synchronization="Linear",
            signal_interpolation="ZeroOrderHold",
        )
    assert monitor.get_signal_interpolation() == "ZeroOrderHold"
    assert "Signal interpolation: ZeroOrderHold" in str(monitor)


def test_synchronization_warns_before_the_semantics_is_judged():
    with pytest.warns(DeprecationWarning):
        with pytest.raises(ValueError, match="^Invalid semantics"):
            Monitor(F, synchronization="Linear", semantics="bogus")


def test_warnings_raised_as_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            Monitor(F, synchronization="ZeroOrderHold")
        monitor = Monitor(F)
        with pytest.raises(DeprecationWarning) as info:
            monitor.get_synchronization_strategy()
        assert str(info.value) == (
            "get_synchronization_strategy() is deprecated; use get_signal_interpolation()"
        )
    # The refused accessor released its borrow: the monitor stays usable.
    assert monitor.update("x", 1.0, 0.0).verdicts() == [(0.0, 0.5)]
    assert monitor.get_signal_interpolation() == "ZeroOrderHold"


def test_strategy_warning_names_the_caller():
    monitor = Monitor(F, signal_interpolation="ZeroOrderHold")
    with pytest.warns(DeprecationWarning) as record:
        monitor.get_synchronization_strategy()
    assert record[0].filename == __file__


def test_init_signals_fill_and_zero_fill():
    monitor = Monitor(TWO, init_signals={"x": 1})
    assert synced(monitor.update("x", 2.0, 1.0)) == [("x", 0.0, 1.0), ("y", 0.0, 0.0), ("x", 1.0, 2.0)]
    monitor = Monitor(TWO)
    assert synced(monitor.update("x", 2.0, 1.0)) == [("x", 0.0, 0.0), ("y", 0.0, 0.0), ("x", 1.0, 2.0)]


def test_init_signals_for_other_names_are_released_too():
    monitor = Monitor(TWO, init_signals={"z": 3.0, "y": -1.0})
    assert synced(monitor.update("y", 2.0, 0.5)) == [
        ("x", 0.0, 0.0),
        ("y", 0.0, -1.0),
        ("z", 0.0, 3.0),
        ("y", 0.5, 2.0),
    ]


def test_init_signals_are_ignored_with_one_signal():
    monitor = Monitor(F, init_signals={"x": 1.0, "y": 2.0})
    output = monitor.update("x", 1.0, 3.0)
    assert synced(output) == [("x", 3.0, 1.0)]


def test_init_signals_in_a_dict_subclass():
    class Values(dict):
        pass

    monitor = Monitor(TWO, init_signals=Values(y=5))
    assert synced(monitor.update("x", 1.0, 1.0))[1] == ("y", 0.0, 5.0)


def test_init_signals_dict_changed_while_read(stop_exception, capfd):
    values = {}

    class Grows:
        def __float__(self):
            values["z"] = 1.0
            return 1.0

    class Swaps:
        def __float__(self):
            del values["a"]
            values["c"] = 1.0
            return 1.0

    values.update(a=Grows(), b=2.0)
    with pytest.raises(stop_exception) as info:
        Monitor(TWO, init_signals=values)
    assert info.value.args == ("dictionary changed size during iteration",)
    values.clear()
    values.update(a=Swaps(), b=2.0)
    with pytest.raises(stop_exception) as info:
        Monitor(TWO, init_signals=values)
    assert info.value.args == ("dictionary keys changed during iteration",)
    capfd.readouterr()


def test_the_formula_is_copied():
    formula = Formula.gt("x", 0.5)
    first, second = Monitor(formula), Monitor(formula)
    first.update("x", 1.0, 0.0)
    assert second.update("x", 0.0, 5.0).verdicts() == [(5.0, -0.5)]
    assert str(formula) == "x > 0.5"


# --- Variables ---------------------------------------------------------------------------


def test_variables_are_shared_not_copied():
    variables = Variables()
    variables.set("th", 1.0)
    monitor = Monitor(Formula.gt_var("x", "th"), variables=variables)
    other = Monitor(Formula.lt_var("x", "th"), variables=variables)
    assert monitor.update("x", 3.0, 0.0).verdicts() == [(0.0, 2.0)]
    variables.set("th", 5.0)
    assert monitor.update("x", 3.0, 1.0).verdicts() == [(1.0, -2.0)]
    assert other.update("x", 3.0, 0.0).verdicts() == [(0.0, 2.0)]
    assert monitor.get_variables().get("th") == 5.0
    assert monitor.get_variables() is not monitor.get_variables()
    monitor.get_variables().set("th", 2.0)
    assert variables.get("th") == 2.0
    assert other.update("x", 3.0, 1.0).verdicts() == [(1.0, -1.0)]


def test_a_monitor_without_variables_has_its_own_map():
    monitor = Monitor(Formula.gt_var("x", "th"))
    assert str(monitor.get_variables()) == "Variables({})"
    monitor.get_variables().set("th", 1.0)
    assert monitor.update("x", 0.5, 0.0).verdicts() == [(0.0, -0.5)]
    assert str(Variables()) == "Variables({})"


def test_a_missing_variable_stops_the_update(stop_exception, capfd):
    variables = Variables()
    variables.set("th", 1.0)
    monitor = Monitor(Formula.gt_var("x", "th"), variables=variables)
    variables.remove("th")
    with pytest.raises(stop_exception) as info:
        monitor.update("x", 1.0, 0.0)
    assert info.value.args == ("Variable 'th' not found in context",)
    assert "Variable 'th' not found in context" in capfd.readouterr().err
    variables.set("th", 0.0)
    assert monitor.update("x", 1.0, 1.0).verdicts() == [(1.0, 1.0)]


def test_reset_keeps_the_variables():
    variables = Variables()
    variables.set("c", 2.0)
    monitor = Monitor(parse_formula("x > $c"), variables=variables)
    monitor.update("x", 1.0, 0.0)
    monitor.reset()
    assert variables.get("c") == 2.0
    assert monitor.update("x", 1.0, 0.0).verdicts() == [(0.0, -1.0)]


# --- update -------------------------------------------------------------------------------


def test_update_accepts_ints_and_keywords():
    monitor = Monitor(F)
    assert monitor.update("x", 1, 0).verdicts() == [(0.0, 0.5)]
    assert monitor.update(timestamp=1, value=2, signal="x").verdicts() == [(1.0, 1.5)]
    assert type(monitor.update("x", 3, 2)) is MonitorOutput


def test_negative_zero_is_time_zero():
    output = Monitor(F).update("x", 1.0, -0.0)
    assert output.input_timestamp == 0.0
    assert output.verdicts() == [(0.0, 0.5)]


@pytest.mark.parametrize(
    "timestamp, message",
    [(-1e-9, NEGATIVE), (-5, NEGATIVE), (float("-inf"), NEGATIVE), (float("nan"), TOO_BIG),
     (float("inf"), TOO_BIG), (2.0**64, TOO_BIG)],
)
def test_bad_timestamps_stop_and_change_nothing(timestamp, message, stop_exception, capfd):
    monitor = Monitor(F)
    with pytest.raises(stop_exception) as info:
        monitor.update("x", 1.0, timestamp)
    assert info.value.args == (message,)
    assert message in capfd.readouterr().err
    # As if the failed call had not happened: this is the first sample.
    assert monitor.update("x", 1.0, 0.0).verdicts() == [(0.0, 0.5)]


UPDATE_TYPE_ERRORS = [
    (lambda m: m.update(1, 1.0, 0.0), "argument 'signal': 'int' object is not an instance of 'str'"),
    (lambda m: m.update("x", "a", 0.0), "argument 'value': must be real number, not str"),
    (lambda m: m.update("x", 1.0, None), "argument 'timestamp': must be real number, not NoneType"),
    (lambda m: m.update("x", 1.0), "Monitor.update() missing 1 required positional argument: 'timestamp'"),
    (lambda m: m.update(), "Monitor.update() missing 3 required positional arguments: "
                           "'signal', 'value', and 'timestamp'"),
    (lambda m: m.update("x", 1, 2, 3), "Monitor.update() takes 3 positional arguments but 4 were given"),
    (lambda m: m.update("x", 1, 2, time=3), "Monitor.update() got an unexpected keyword argument 'time'"),
    (lambda m: m.update_batch(), "Monitor.update_batch() missing 1 required positional argument: 'steps'"),
    (lambda m: m.update_batch([], []), "Monitor.update_batch() takes 1 positional arguments but 2 were given"),
    (lambda m: m.update_batch(batch=[]), "Monitor.update_batch() got an unexpected keyword argument 'batch'"),
]


@pytest.mark.parametrize("call, message", UPDATE_TYPE_ERRORS, ids=[m for _, m in UPDATE_TYPE_ERRORS])
def test_update_type_errors_feed_nothing(call, message):
    monitor = Monitor(F)
    with pytest.raises(TypeError) as info:
        call(monitor)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert monitor.update("x", 1.0, 0.0).verdicts() == [(0.0, 0.5)]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda m: m.update("x", 10**400, 0.0), OverflowError),
        (lambda m: m.update("x", 1.0, 10**400), OverflowError),
        (lambda m: m.update("\ud800", 1.0, 0.0), UnicodeEncodeError),
    ],
)
def test_other_update_errors_pass_unchanged(call, error):
    with pytest.raises(error):
        call(Monitor(F))


def test_nan_and_infinite_values_are_accepted():
    monitor = Monitor(F)
    assert monitor.update("x", float("inf"), 0.0).verdicts() == [(0.0, float("inf"))]
    assert monitor.update("x", float("-inf"), 1.0).verdicts() == [(1.0, float("-inf"))]


# --- update_batch -----------------------------------------------------------------------


def test_dict_batch_is_fed_in_time_order():
    monitor = Monitor(parse_formula("x > 0 || y > 0"), init_signals={"x": 0.0, "y": 0.0})
    output = monitor.update_batch({"x": [(1.0, 0.0), (2.0, 1.0)], "y": [(3.0, 0.5)]})
    assert synced(output) == [("x", 0.0, 1.0), ("y", 0.0, 0.0), ("y", 0.5, 3.0), ("x", 1.0, 2.0)]
    assert (output.input_signal, output.input_timestamp, output.input_value) == ("x", 1.0, 2.0)


@pytest.mark.parametrize(
    "steps, order, last",
    [
        ({"a": [(1.0, 1.0)], "b": [(2.0, 1.0)]}, ["a", "b"], "b"),
        ([("b", 2.0, 1.0), ("a", 1.0, 1.0)], ["b", "a"], "a"),
        (iter([("b", 2.0, 1.0), ("a", 1.0, 1.0)]), ["b", "a"], "a"),
        ((s for s in [("a", 1.0, 2.0), ("b", 2.0, 1.0)]), ["b", "a"], "a"),
    ],
    ids=["dict", "list", "iterator", "generator"],
)
def test_equal_timestamps_keep_the_parsed_order(steps, order, last):
    monitor = Monitor(parse_formula("a > 0 && b > 0"))
    output = monitor.update_batch(steps)
    fed = [s for s, t, _ in synced(output) if t > 0]
    assert fed == order
    assert output.input_signal == last


def test_batch_steps_may_be_tuple_subclasses_and_any_iterable():
    class Pair(tuple):
        pass

    monitor = Monitor(F)
    output = monitor.update_batch({"x": (Pair((1.0, 0.0)), Pair((2, 1)))})
    assert output.verdicts() == [(0.0, 0.5), (1.0, 1.5)]
    output = monitor.update_batch({("x", 3.0, 2.0)})
    assert output.verdicts() == [(2.0, 2.5)]


BATCH_ERRORS = [
    ({"x": [[1.0, 0.0]]}, ValueError, DICT_SHAPE),
    ({"x": [(1.0, 0.0, 5.0)]}, ValueError, DICT_SHAPE),
    ({"x": [(1.0,)]}, ValueError, DICT_SHAPE),
    ({"x": [(1.0, 0.0), 5]}, ValueError, DICT_SHAPE),
    ({1: [(1.0, 0.0)]}, ValueError, "Signal names must be strings"),
    ({"\ud800": [(1.0, 0.0)]}, ValueError, "Signal names must be strings"),
    ({"x": 5}, TypeError, "'int' object is not iterable"),
    ({"x": [(1.0, "a")]}, TypeError, "must be real number, not str"),
    (5, ValueError, BAD_BATCH),
    (None, ValueError, BAD_BATCH),
    ([("x", 1.0)], ValueError, ITERABLE_SHAPE),
    ([["x", 1.0, 0.0]], ValueError, ITERABLE_SHAPE),
    ("abc", ValueError, ITERABLE_SHAPE),
    ([("x", 1.0, 0.0), None], ValueError, ITERABLE_SHAPE),
    ([(1, 1.0, 0.0)], TypeError, "'int' object is not an instance of 'str'"),
    ([(None, 1.0, 0.0)], TypeError, "'None' is not an instance of 'str'"),
    ([("x", 1.0, 0.0), ("y", "bad", 1.0)], TypeError, "must be real number, not str"),
    ([("x", 10**400, 0.0)], OverflowError, "int too large to convert to float"),
    ([("\udc80", 1.0, 0.0)], UnicodeEncodeError, None),
]


@pytest.mark.parametrize("steps, error, message", BATCH_ERRORS, ids=[repr(b[0])[:40] for b in BATCH_ERRORS])
def test_malformed_batches_feed_nothing(steps, error, message):
    monitor = Monitor(F)
    with pytest.raises(error) as info:
        monitor.update_batch(steps)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    # Nothing was fed: a sample at time 0 is still the first one.
    assert monitor.update("x", 5.0, 0.0).verdicts() == [(0.0, 4.5)]


class Failure(Exception):
    pass


def failing_steps():
    yield ("x", 1.0, 0.0)
    yield ("x", 2.0, 1.0)
    raise Failure("iterator broke")


def failing_pairs():
    yield (1.0, 0.0)
    raise Failure("iterator broke")


@pytest.mark.parametrize("steps", [failing_steps(), {"x": failing_pairs()}], ids=["iterable", "dict"])
def test_an_iterator_that_raises_feeds_nothing(steps):
    monitor = Monitor(F)
    with pytest.raises(Failure):
        monitor.update_batch(steps)
    assert monitor.update("x", 5.0, 0.0).verdicts() == [(0.0, 4.5)]


class Unusual(BaseException):
    pass


class Raising:
    """An iterable whose __iter__, an iterator whose __next__, and a number whose __float__
    raise the error given."""

    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise self.error

    def __next__(self):
        raise self.error

    def __float__(self):
        raise self.error


class RaisingIterator(Raising):
    def __iter__(self):
        return self


# Every place a batch or an update runs Python code: (site, the call given the raising object)
PYTHON_CODE_SITES = [
    ("batch iter", lambda m, r: m.update_batch(r)),
    ("batch next", lambda m, r: m.update_batch(RaisingIterator(r.error))),
    ("dict value iter", lambda m, r: m.update_batch({"x": r})),
    ("dict value next", lambda m, r: m.update_batch({"x": RaisingIterator(r.error)})),
    ("dict value", lambda m, r: m.update_batch({"x": [(r, 0.0)]})),
    ("dict timestamp", lambda m, r: m.update_batch({"x": [(1.0, r)]})),
    ("batch value", lambda m, r: m.update_batch([("x", r, 0.0)])),
    ("batch timestamp", lambda m, r: m.update_batch([("x", 1.0, r)])),
    ("update value", lambda m, r: m.update("x", r, 0.0)),
    ("update timestamp", lambda m, r: m.update("x", 1.0, r)),
]


# An exhausted stack (RecursionError) is no malformed batch either.
PROPAGATING = [
    KeyboardInterrupt(),
    MemoryError(),
    SystemExit(3),
    Unusual("not an Exception"),
    RecursionError("deep"),
]


@pytest.mark.parametrize("site, call", PYTHON_CODE_SITES, ids=[s for s, _ in PYTHON_CODE_SITES])
@pytest.mark.parametrize("error", PROPAGATING, ids=lambda e: type(e).__name__)
def test_interrupts_and_memory_errors_propagate_as_raised(site, call, error):
    monitor = Monitor(F)
    with pytest.raises(BaseException) as info:
        call(monitor, Raising(error))
    assert info.value is error
    assert monitor.update("x", 5.0, 0.0).verdicts() == [(0.0, 4.5)]


TWO_SIGNALS = parse_formula("x > 0 && y > 0")

# The other places that run Python code while converting an argument: (site, the call).
OTHER_PYTHON_CODE_SITES = [
    ("init_signals value", lambda r: Monitor(TWO_SIGNALS, init_signals={"x": r})),
    ("comparison value", lambda r: Formula.gt("x", r)),
    ("window start", lambda r: Formula.always(r, 1, F)),
    ("window end", lambda r: Formula.eventually(0, r, F)),
    ("until bound", lambda r: Formula.until(0, r, F, F)),
    ("variable value", lambda r: Variables().set("a", r)),
]


@pytest.mark.parametrize(
    "site, call", OTHER_PYTHON_CODE_SITES, ids=[s for s, _ in OTHER_PYTHON_CODE_SITES]
)
@pytest.mark.parametrize("error", PROPAGATING, ids=lambda e: type(e).__name__)
def test_interrupts_and_memory_errors_propagate_from_every_other_site(site, call, error):
    with pytest.raises(BaseException) as info:
        call(Raising(error))
    assert info.value is error


# The places where the module gives a failure words of its own, which no Python code of the
# caller's can reach, so that only a failed allocation can bring a MemoryError there: (the
# arguments, made before allocations fail; the call; its outcome when every allocation
# succeeds). Each runs in the subprocess below.
UNEXPECTED = "Formula.gt() got an unexpected keyword argument"
MEMORY_FAILURE_SITES = {
    "keyword without a UTF-8 form": (
        "{''.join(['\\udc80', 'k']): 1}",
        "lambda kw: Formula.gt('x', **kw)",
        ("TypeError", f"{UNEXPECTED} '\udc80k'"),
    ),
    "keyword not ASCII": (
        "{''.join(['\u00e9', 'k']): 1}",
        "lambda kw: Formula.gt('x', **kw)",
        ("TypeError", f"{UNEXPECTED} '\u00e9k'"),
    ),
    "batch not iterable": (
        "(Monitor(F), 5)",
        "lambda a: a[0].update_batch(a[1])",
        ("ValueError", BAD_BATCH),
    ),
    "dict key not ASCII": (
        "(Monitor(parse_formula('\u00e9x > 0')), ''.join(['\u00e9', 'x']))",
        "lambda a: a[0].update_batch({a[1]: [(1.0, 0.0)]}).verdicts()",
        ("ok", "[(0.0, 1.0)]"),
    ),
    "dict key without a UTF-8 form": (
        "(Monitor(F), ''.join(['\\udc80', 'x']))",
        "lambda a: a[0].update_batch({a[1]: [(1.0, 0.0)]})",
        ("ValueError", "Signal names must be strings"),
    ),
    "dict key not a str": (
        "(Monitor(F), 1.5)",
        "lambda a: a[0].update_batch({a[1]: []})",
        ("ValueError", "Signal names must be strings"),
    ),
    "module __all__": (
        "fresh_module()",
        "lambda m: (korvo_python.__spec__.loader.exec_module(m), sorted(m.__all__))[1]",
        ("ok", repr(sorted(korvo_python.__all__))),
    ),
}

MEMORY_FAILURE_SCAN = """
import gc, importlib.util, json, sys, _testcapi
import korvo_python
from korvo_python import Formula, Monitor, parse_formula

F = parse_formula("x > 0")


def fresh_module():
    module = importlib.util.module_from_spec(korvo_python.__spec__)
    # An __all__ to append to: reading a missing one fails a lookup whose message needs
    # allocations of its own, which CPython 3.13.0 leaves without an exception when they fail.
    module.__all__ = []
    return module


call = {call}
outcomes = []
gc.disable()
# The allocation numbered n + 1 from the start of the call fails, and only that one.
for n in range(400):
    arguments = {arguments}
    result = error = None
    _testcapi.set_nomemory(n, n + 1)
    try:
        result = call(arguments)
    except BaseException as caught:
        error = caught
    finally:
        _testcapi.remove_mem_hooks()
    outcomes.append([type(error).__name__, str(error)] if error else ["ok", repr(result)])
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("site", list(MEMORY_FAILURE_SITES))
def test_a_failed_allocation_is_a_memory_error_at_every_site_that_words_failures(site):
    # The site replaces an ordinary failure with its own words, but a MemoryError wherever an
    # allocation fails: the outcomes run MemoryError for as long as the failing allocation
    # lies within the call, then the call's own outcome, and never anything else.
    pytest.importorskip("_testcapi")
    if sys.version_info < (3, 11):
        pytest.skip("3.10 sets an exception without its message where the message cannot be made")
    arguments, call, outcome = MEMORY_FAILURE_SITES[site]
    completed = run_isolated(MEMORY_FAILURE_SCAN.format(arguments=arguments, call=call))
    assert completed.returncode == 0, completed.stderr[-3000:]
    outcomes = [tuple(outcome) for outcome in json.loads(completed.stdout.splitlines()[-1])]
    last = outcomes[-1]
    assert last == outcome
    assert outcomes[-100:] == [last] * 100, "the call kept failing"
    failed = next(i for i, outcome in enumerate(outcomes) if outcome != ("MemoryError", ""))
    assert failed > 0
    assert outcomes[failed:] == [last] * (len(outcomes) - failed), sorted(set(outcomes))
    assert "stopped at" not in completed.stderr

@pytest.mark.parametrize(
    "error", [TypeError("no"), ValueError("no"), RuntimeError("no"), Failure("no")], ids=repr
)
def test_an_iter_that_fails_ordinarily_is_a_malformed_batch(error):
    with pytest.raises(ValueError) as info:
        Monitor(F).update_batch(Raising(error))
    assert type(info.value) is ValueError
    assert str(info.value) == BAD_BATCH


@pytest.mark.parametrize(
    "steps",
    [
        [("x", 1.0, 0.0), ("x", 1.0, 1.0), ("x", 1.0, -1.0)],
        {"x": [(1.0, 0.0), (1.0, -0.5)]},
        [("x", 1.0, 0.0), ("x", 1.0, float("nan"))],
    ],
    ids=["iterable-negative", "dict-negative", "nan"],
)
def test_a_bad_timestamp_in_a_batch_stops_and_feeds_nothing(steps, stop_exception, capfd):
    monitor = Monitor(F)
    with pytest.raises(stop_exception):
        monitor.update_batch(steps)
    capfd.readouterr()
    assert monitor.update("x", 5.0, 0.0).verdicts() == [(0.0, 4.5)]


BEYOND_THE_LOOKAHEAD = 1.8446744073709550e19


def feed_each(monitor, samples, batch):
    if batch:
        return monitor.update_batch(samples).verdicts()
    return [v for sample in samples for v in monitor.update(*sample).verdicts()]


@pytest.mark.parametrize("batch", [False, True], ids=["one-by-one", "batch"])
@pytest.mark.parametrize("algorithm", ["Incremental", "Naive"])
@pytest.mark.parametrize("formula", ["F[0, 10000](x > 0)", "G[0, 10](F[0, 5000](x > 1))"])
def test_a_time_beyond_the_lookahead_is_refused_and_changes_nothing(
    formula, algorithm, batch, stop_exception, capfd
):
    # The time is a valid duration, but the window's end beyond it is not: the step is refused
    # before the monitor records it, and every verdict owed before it still comes.
    clean = Monitor(parse_formula(formula), algorithm=algorithm)
    refusing = Monitor(parse_formula(formula), algorithm=algorithm)
    before = [("x", 1.0, 0.0), ("x", 2.0, 1.0)]
    after = [("x", 3.0, 2.0), ("x", 0.0, 10_000.0), ("x", 5.0, 20_000.0)]
    assert feed_each(refusing, before, batch) == feed_each(clean, before, batch)
    with pytest.raises(stop_exception) as info:
        if batch:
            refusing.update_batch([("x", 4.0, 1.5), ("x", 3.0, BEYOND_THE_LOOKAHEAD)])
        else:
            refusing.update("x", 3.0, BEYOND_THE_LOOKAHEAD)
    assert info.value.args == ("overflow when adding durations",)
    assert "Timestamp must be strictly increasing" not in capfd.readouterr().err
    expected = feed_each(clean, after, batch)
    assert expected, "the good samples owe verdicts"
    assert feed_each(refusing, after, batch) == expected
    assert "Timestamp must be strictly increasing" not in capfd.readouterr().err



def refused_step(monitor, form):
    """Gives `monitor` x = 3 at a time beyond the lookahead, in the form named: alone, or in a
    batch (a list or a dict) with a good step before it."""
    if form == "update":
        monitor.update("x", 3.0, BEYOND_THE_LOOKAHEAD)
    elif form == "batch":
        monitor.update_batch([("x", 4.0, 1.5), ("y", 1.0, 1.25), ("x", 3.0, BEYOND_THE_LOOKAHEAD)])
    else:
        monitor.update_batch({"y": [(1.0, 1.25)], "x": [(4.0, 1.5), (3.0, BEYOND_THE_LOOKAHEAD)]})


# Every semantics with each algorithm that serves it.
SEMANTICS_AND_ALGORITHMS = [
    ("DelayedQuantitative", "Incremental"),
    ("DelayedQualitative", "Incremental"),
    ("EagerQualitative", "Incremental"),
    ("Rosi", "Incremental"),
    ("DelayedQuantitative", "Naive"),
    ("DelayedQualitative", "Naive"),
]


@pytest.mark.parametrize("initial", [False, True], ids=["no-initial-values", "initial-values"])
@pytest.mark.parametrize("first", [False, True], ids=["after-samples", "first-step"])
@pytest.mark.parametrize("form", ["update", "batch", "dict"])
@pytest.mark.parametrize(
    "semantics, algorithm",
    SEMANTICS_AND_ALGORITHMS,
    ids=["/".join(c) for c in SEMANTICS_AND_ALGORITHMS],
)
@pytest.mark.parametrize("formula", ["F[0, 10000](x > 0)", "G[0, 1](y > 0) || F[0, 10000](x > 0)"])
def test_a_refused_step_leaves_each_semantics_as_if_it_had_never_come(
    formula, semantics, algorithm, form, first, initial, stop_exception, capfd
):
    # Whether it comes first or after samples, in whatever form, and with or without initial
    # values to release, the refused step changes nothing: every later verdict, and every one
    # owed before it, is what a monitor that never saw it gives.
    options = {"semantics": semantics, "algorithm": algorithm}
    if initial:
        options["init_signals"] = {"x": -1.0, "y": 2.0}
    clean = Monitor(parse_formula(formula), **options)
    refusing = Monitor(parse_formula(formula), **options)
    before = [] if first else [("x", 1.0, 0.0), ("x", 2.0, 1.0)]
    # Both signals at the same times, where the naive algorithm can compare them.
    after = [("x", 3.0, 2.0), ("y", 0.5, 2.0), ("x", 0.0, 10_000.0), ("y", 0.0, 10_000.0),
             ("x", 5.0, 20_000.0), ("y", -1.0, 20_000.0), ("x", 1.0, 30_000.0),
             ("y", 2.0, 30_000.0)]
    # The structure text shows every value in full, the sign of a zero included.
    assert [repr(refusing.update(*s)) for s in before] == [repr(clean.update(*s)) for s in before]
    with pytest.raises(stop_exception) as info:
        refused_step(refusing, form)
    assert info.value.args == ("overflow when adding durations",)
    assert "Timestamp must be strictly increasing" not in capfd.readouterr().err
    outputs = [clean.update(*step) for step in after]
    assert any(output.has_verdicts() for output in outputs), "the good samples owe verdicts"
    assert [repr(refusing.update(*step)) for step in after] == [repr(o) for o in outputs]
    assert "Timestamp must be strictly increasing" not in capfd.readouterr().err

def test_batch_dict_changed_while_read(stop_exception, capfd):
    batch = {}

    def growing():
        batch["z"] = []
        yield (1.0, 0.0)

    batch.update(x=growing(), y=[(1.0, 1.0)])
    monitor = Monitor(parse_formula("x > 0 && y > 0"))
    with pytest.raises(stop_exception) as info:
        monitor.update_batch(batch)
    assert info.value.args == ("dictionary changed size during iteration",)
    capfd.readouterr()
    assert synced(monitor.update("x", 1.0, 0.0)) == [("x", 0.0, 1.0)]


def test_late_samples_in_a_batch_are_dropped_with_a_warning(capfd):
    monitor = Monitor(F)
    monitor.update("x", 1.0, 2.0)
    output = monitor.update_batch([("x", 1.0, 1.0), ("x", 2.0, 3.0)])
    assert synced(output) == [("x", 3.0, 2.0)]
    assert capfd.readouterr().err == (
        "Warning: Ignoring step for signal 'x' at 1s. Timestamp must be strictly increasing "
        "(last: 2s).\n"
    )


# --- Signal names and batch reads -------------------------------------------------------


def fresh(text):
    """An equal str that is a different object."""
    return "".join(list(text))


# Each trace passes its names as given: the same object again and again, equal texts in new
# objects, str subclasses, non-ASCII texts, and names alternating between calls.
NAME_TRACES = {
    "same-object": lambda: ["x"] * 6,
    "new-objects": lambda: [fresh("x") for _ in range(6)],
    "subclass": lambda: [Text("x"), "x", Text("x"), fresh("x"), "x", Text("x")],
    "alternating": lambda: ["x", "y", "x", fresh("y"), "y", "x"],
    "alternating-subclass": lambda: ["x", Text("y"), "x", Text("y"), "x", "y", Text("x"), "y"],
    "non-ascii": lambda: ["é", fresh("é"), "x", "é", "x", Text("é")],
}


@pytest.mark.parametrize("form", ["update", "tuples", "dict"])
@pytest.mark.parametrize("names", list(NAME_TRACES.values()), ids=list(NAME_TRACES))
def test_signal_names_resolve_by_text_whatever_object_carries_them(names, form):
    formula = parse_formula("F[0, 1](x > 0) && (y < 1 || é > 2)")
    init = {"x": 0.0, "y": 0.0, "é": 0.0}
    trace = [(name, float(i % 3), i * 0.5) for i, name in enumerate(names())]
    expected = Monitor(formula, semantics="Rosi", init_signals=init)
    want = [expected.update(str(s), v, t).to_dict() for s, v, t in trace]
    monitor = Monitor(formula, semantics="Rosi", init_signals=init)
    if form == "update":
        got = [monitor.update(s, v, t).to_dict() for s, v, t in trace]
    elif form == "tuples":
        got = [monitor.update_batch([step]).to_dict() for step in trace]
    else:
        got = [monitor.update_batch({s: [(v, t)]}).to_dict() for s, v, t in trace]
    assert got == want


def test_a_str_subclass_name_is_not_kept_alive():
    import weakref

    monitor = Monitor(F)
    name = Text("x")
    ref = weakref.ref(name)
    monitor.update(name, 1.0, 0.0)
    monitor.update_batch([(name, 1.0, 1.0)])
    monitor.update_batch({name: [(1.0, 2.0)]})
    del name
    assert ref() is None


def test_a_name_is_released_with_its_monitor():
    import sys

    name = "signal_" + str(id(object()))
    before = sys.getrefcount(name)
    monitor = Monitor(parse_formula(name + " > 0"))
    monitor.update(name, 1.0, 0.0)
    monitor.update_batch([(name, 1.0, 1.0)])
    del monitor
    assert sys.getrefcount(name) == before


# What a value's conversion does to the list it is read from, while the list is being read;
# `item(value, timestamp)` makes an item of the batch's form.
LIST_CHANGES = {
    "append": lambda steps, item: steps.append(item(7.0, 9.0)),
    "clear": lambda steps, item: steps.clear(),
    "remove-next": lambda steps, item: steps.pop(2),
    "replace-next": lambda steps, item: steps.__setitem__(2, item(-1.0, 8.0)),
    # The item being converted loses its last reference outside the batch.
    "replace-current": lambda steps, item: steps.__setitem__(1, item(-2.0, 8.0)),
}


@pytest.mark.parametrize("change", list(LIST_CHANGES.values()), ids=list(LIST_CHANGES))
@pytest.mark.parametrize("form", ["tuples", "dict"])
def test_a_list_changed_while_read_is_read_as_its_iterator_reads_it(change, form):
    def item(value, timestamp):
        return ("x", value, timestamp) if form == "tuples" else (value, timestamp)

    steps = []

    class Value:
        def __float__(self):
            change(steps, item)
            return 3.0

    def run(wrap):
        steps[:] = [item(1.0, 0.0), item(Value(), 1.0), item(4.0, 2.0), item(5.0, 3.0)]
        batch = wrap(steps) if form == "tuples" else {"x": wrap(steps)}
        return Monitor(F).update_batch(batch).to_dict()

    assert run(lambda listed: listed) == run(iter)


# --- reset and accessors ----------------------------------------------------------------

TRACE = [("x", 1.0, 0.0), ("y", -1.0, 0.5), ("x", 0.25, 1.0), ("y", 2.0, 2.0), ("x", 3.0, 3.5)]


@pytest.mark.parametrize(
    "semantics", ["DelayedQuantitative", "DelayedQualitative", "EagerQualitative", "Rosi"]
)
def test_reset_then_the_same_trace_gives_the_same_outputs(semantics):
    monitor = Monitor(parse_formula("x > 0.5 -> y < 1"), semantics=semantics)
    before = (repr(monitor), str(monitor))
    first = [monitor.update(*s).to_dict() for s in TRACE]
    assert monitor.reset() is None
    assert (repr(monitor), str(monitor)) == before
    assert [monitor.update(*s).to_dict() for s in TRACE] == first
    monitor.reset()
    assert monitor.update_batch(TRACE).to_dict()["evaluations"] == [
        e for d in first for e in d["evaluations"]
    ]


def test_get_signal_identifiers_lists_signals_not_variables():
    monitor = Monitor(parse_formula("x > $c && y < 2"))
    assert monitor.get_signal_identifiers() == {"x", "y"}
    assert monitor.get_signal_identifiers() is not monitor.get_signal_identifiers()
    assert Monitor(parse_formula("true")).get_signal_identifiers() == set()


@pytest.mark.parametrize(
    "text, algorithm, specification, depth",
    [
        ("x > 1 -> y > 2", "Incremental", "(¬(x > 1)) v (y > 2)", 0.0),
        ("x > 1 -> y > 2", "Naive", "(x > 1) → (y > 2)", 0.0),
        ("x >= 3", "Incremental", "¬(x < 3)", 0.0),
        ("G[0, 5](x > 0.5)", "Incremental", "G[0, 5](x > 0.5)", 5.0),
        ("F[0.5, 1.5](G[0, 0.25](x > 0)) && y < 1", "Incremental",
         "(F[0.5, 1.5](G[0, 0.25](x > 0))) ∧ (y < 1)", 1.75),
        ("x > 0 U[0.5, 2] y > 0", "Naive", "(x > 0) U[0.5, 2] (y > 0)", 2.0),
    ],
)
def test_specification_and_temporal_depth(text, algorithm, specification, depth):
    monitor = Monitor(parse_formula(text), algorithm=algorithm)
    assert monitor.get_specification() == specification
    assert monitor.get_temporal_depth() == depth
    assert type(monitor.get_temporal_depth()) is float


def test_configuration_text():
    monitor = Monitor(parse_formula("G[0, 5](x > 0.5)"))
    assert str(monitor) == (
        "STL Monitor Configuration:\n"
        "  Specification: G[0, 5](x > 0.5)\n"
        "  Algorithm: Incremental\n"
        "  Semantics: DelayedQuantitative\n"
        "  Signal interpolation: ZeroOrderHold\n"
        "  Temporal Depth: 5s\n"
    )
    variables = Variables()
    variables.set("a", 1)
    variables.set("b", 2.5)
    monitor = Monitor(parse_formula("x > $a"), semantics="Rosi", variables=variables)
    head, tail = str(monitor).split("  Variables:\n")
    assert head.endswith("  Semantics: RobustnessInterval\n  Signal interpolation: ZeroOrderHold\n"
                         "  Temporal Depth: 0ns\n")
    assert sorted(tail.splitlines()) == ["    $a = 1", "    $b = 2.5"]


# --- Borrows, threads and release -------------------------------------------------------


def test_reentrant_calls_from_a_conversion():
    monitor = Monitor(F)
    seen = {}

    class Value:
        def __float__(self):
            for name, call in [
                ("get_semantics", monitor.get_semantics),
                ("repr", lambda: repr(monitor)),
                ("update", lambda: monitor.update("x", 1.0, 5.0)),
                ("reset", monitor.reset),
                ("get_signal_identifiers", monitor.get_signal_identifiers),
            ]:
                try:
                    call()
                except RuntimeError as error:
                    seen[name] = str(error)
            return 2.0

    assert monitor.update("x", Value(), 0.0).verdicts() == [(0.0, 1.5)]
    assert seen == {
        "get_semantics": "Already mutably borrowed",
        "repr": "Already mutably borrowed",
        "update": "Already borrowed",
        "reset": "Already borrowed",
        "get_signal_identifiers": "Already borrowed",
    }
    # The refused inner update fed nothing: time 1 is still later than the last sample.
    assert monitor.update("x", 1.0, 1.0).verdicts() == [(1.0, 0.5)]


def test_reentrant_call_from_a_batch_iterator():
    monitor = Monitor(F)
    refused = []

    def steps():
        try:
            monitor.reset()
        except RuntimeError as error:
            refused.append(str(error))
        yield ("x", 1.0, 0.0)

    assert monitor.update_batch(steps()).verdicts() == [(0.0, 0.5)]
    assert refused == ["Already borrowed"]


def test_accessors_nest_with_each_other():
    monitor = Monitor(F)

    class Value:
        def __float__(self):
            return float(len(monitor.get_semantics()))

    # A shared accessor inside another object's conversion: no conflict.
    variables = Variables()
    variables.set("n", Value())
    assert variables.get("n") == float(len("DelayedQuantitative"))


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.update("x", 1.0, 0.0),
        lambda m: m.update_batch([]),
        lambda m: m.reset(),
        lambda m: m.get_semantics(),
        lambda m: m.get_variables(),
        lambda m: m.get_signal_identifiers(),
        repr,
        str,
    ],
    ids=["update", "update_batch", "reset", "get_semantics", "get_variables",
         "get_signal_identifiers", "repr", "str"],
)
def test_use_from_another_thread_stops(call, stop_exception, capfd):
    monitor = Monitor(F)
    error = run_on_other_thread(lambda: call(monitor))["error"]
    assert type(error) is stop_exception
    assert error.args[0].startswith(
        "assertion `left == right` failed: korvo_python::Monitor is unsendable, but sent to "
        "another thread\n  left: ThreadId("
    )
    capfd.readouterr()
    assert monitor.update("x", 1.0, 0.0).verdicts() == [(0.0, 0.5)]


def test_variables_from_another_thread_stop_the_constructor(stop_exception, capfd, monkeypatch):
    monkeypatch.setattr("sys.unraisablehook", lambda report: None)
    made = run_on_other_thread(Variables)
    with pytest.raises(stop_exception) as info:
        Monitor(F, variables=made["result"])
    assert "korvo_python::PyVariables is unsendable" in info.value.args[0]
    capfd.readouterr()
    # Released here, while the hook is still replaced (it is being dropped off its thread).
    made.clear()


def test_release_on_another_thread_reports_and_does_not_crash(monkeypatch):
    reports = []
    monkeypatch.setattr("sys.unraisablehook", reports.append)
    holder = [Monitor(F)]
    holder[0].update("x", 1.0, 0.0)
    run_on_other_thread(lambda: holder.pop() and None)
    assert [str(r.exc_value) for r in reports] == [
        "korvo_python::Monitor is unsendable, but is being dropped on another thread"
    ]
    assert type(reports[0].exc_value) is RuntimeError


def test_a_monitor_made_on_another_thread_works_there():
    def work():
        monitor = Monitor(F)
        return monitor.update("x", 1.0, 0.0).verdicts()

    assert run_on_other_thread(work)["result"] == [(0.0, 0.5)]
