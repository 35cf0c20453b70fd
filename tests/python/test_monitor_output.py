"""The MonitorOutput class: its methods, aliases, properties, dict layout and printed forms."""

import gc
import math
import random
import struct
import sys
import threading
import warnings
import weakref

import pytest

from korvo_python import Monitor, MonitorOutput, parse_formula

OUTPUT_METHODS = [
    ("to_dict", None),
    ("has_verdicts", None),
    ("total_raw_outputs", None),
    ("is_pending", None),
    ("has_outputs", "Deprecated: use has_verdicts() instead."),
    ("total_outputs", "Deprecated: use total_raw_outputs() instead."),
    ("is_empty", "Deprecated: use is_pending() instead."),
    ("verdicts", None),
    ("finalize", "Deprecated: use verdicts() instead."),
]

PROPERTIES = [
    ("input_signal", "Signal name of the last input step, or `None` for an empty batch."),
    ("input_timestamp", "Timestamp of the last input step, or `None` for an empty batch."),
    ("input_value", "Value of the last input step, or `None` for an empty batch."),
]

ALIASES = [
    ("has_outputs", "has_verdicts"),
    ("total_outputs", "total_raw_outputs"),
    ("is_empty", "is_pending"),
    ("finalize", "verdicts"),
]


def output_of(text, semantics, *samples, batch=False):
    monitor = Monitor(parse_formula(text), semantics=semantics)
    if batch:
        return monitor.update_batch(list(samples))
    output = None
    for sample in samples:
        output = monitor.update(*sample)
    return output


def test_class_facts():
    assert MonitorOutput.__doc__ is None
    own = [n for n in vars(MonitorOutput) if not n.startswith("_")]
    assert own == [n for n, _ in OUTPUT_METHODS] + [n for n, _ in PROPERTIES]


@pytest.mark.parametrize("name, document", OUTPUT_METHODS)
def test_method_documents(name, document):
    method = getattr(MonitorOutput, name)
    assert method.__text_signature__ == "($self)"
    assert method.__doc__ == document


@pytest.mark.parametrize("name, document", PROPERTIES)
def test_properties_are_read_only_and_documented(name, document):
    prop = vars(MonitorOutput)[name]
    assert prop.__doc__ == document
    output = output_of("x > 0.5", "DelayedQuantitative", ("x", 1.0, 0.0))
    with pytest.raises(AttributeError):
        setattr(output, name, "y")
    with pytest.raises(AttributeError):
        delattr(output, name)


@pytest.mark.parametrize("create", [lambda: MonitorOutput(), lambda: MonitorOutput.__new__(MonitorOutput)])
def test_cannot_be_created_from_python(create):
    with pytest.raises(TypeError):
        create()


def test_one_output_of_a_pointwise_formula():
    output = output_of("x > 0.5", "DelayedQuantitative", ("x", 1.0, 0.0))
    assert output.to_dict() == {
        "input_signal": "x",
        "input_timestamp": 0.0,
        "input_value": 1.0,
        "evaluations": [
            {
                "sync_step_signal": "x",
                "sync_step_timestamp": 0.0,
                "sync_step_value": 1.0,
                "outputs": [{"timestamp": 0.0, "value": 0.5}],
            }
        ],
    }
    assert output.verdicts() == [(0.0, 0.5)]
    assert output.is_pending() is False
    assert output.has_verdicts() is True
    assert output.total_raw_outputs() == 1
    assert (output.input_signal, output.input_timestamp, output.input_value) == ("x", 0.0, 1.0)


def test_dict_keys_keep_their_order():
    output = output_of("x > 0.5", "DelayedQuantitative", ("x", 1.0, 0.0))
    layout = output.to_dict()
    assert list(layout) == ["input_signal", "input_timestamp", "input_value", "evaluations"]
    evaluation = layout["evaluations"][0]
    assert list(evaluation) == [
        "sync_step_signal",
        "sync_step_timestamp",
        "sync_step_value",
        "outputs",
    ]
    assert list(evaluation["outputs"][0]) == ["timestamp", "value"]


# (semantics, verdict value, display form)
KINDS = [
    ("DelayedQuantitative", 0.5, "t=0ns: 0.5"),
    ("DelayedQualitative", True, "t=0ns: true"),
    ("EagerQualitative", True, "t=0ns: true"),
    ("Rosi", (0.5, 0.5), "t=0ns: RobustnessInterval(0.5, 0.5)"),
]


@pytest.mark.parametrize("semantics, value, text", KINDS, ids=[k[0] for k in KINDS])
def test_values_convert_by_output_kind(semantics, value, text):
    output = output_of("x > 0.5", semantics, ("x", 1.0, 0.0))
    assert output.verdicts() == [(0.0, value)]
    assert type(output.verdicts()[0][1]) is type(value)
    assert output.to_dict()["evaluations"][0]["outputs"] == [{"timestamp": 0.0, "value": value}]
    assert str(output) == text
    # The input and synchronised steps are floats whatever the kind.
    assert type(output.input_value) is float
    assert type(output.to_dict()["evaluations"][0]["sync_step_value"]) is float


def test_debug_form():
    output = output_of("x > 0.5", "DelayedQualitative", ("x", 1.0, 1.5))
    assert repr(output) == (
        'MonitorOutput { input: Some(Step { signal: "x", value: 1.0, timestamp: 1.5s }), '
        'evaluations: [SyncStepResult { sync_step: Step { signal: "x", value: 1.0, '
        'timestamp: 1.5s }, outputs: [Step { signal: "output", value: true, timestamp: 1.5s }] }] }'
    )


@pytest.mark.parametrize("steps", [[], {}, {"x": []}], ids=["list", "dict", "dict-of-empty"])
def test_empty_batch(steps):
    monitor = Monitor(parse_formula("x > 0.5"))
    output = monitor.update_batch(steps)
    assert output.input_signal is None
    assert output.input_timestamp is None
    assert output.input_value is None
    assert output.to_dict() == {
        "input_signal": None,
        "input_timestamp": None,
        "input_value": None,
        "evaluations": [],
    }
    assert output.is_pending() is True
    assert output.is_empty() is True
    assert output.has_verdicts() is False
    assert output.verdicts() == []
    assert output.total_outputs() == 0
    assert str(output) == "No verdicts available"
    assert repr(output) == "MonitorOutput { input: None, evaluations: [] }"


def test_a_dropped_sample_is_the_input_without_evaluations(capfd):
    monitor = Monitor(parse_formula("x > 0.5"))
    monitor.update("x", 1.0, 2.0)
    output = monitor.update("x", 3.0, 2.0)
    assert (output.input_signal, output.input_timestamp, output.input_value) == ("x", 2.0, 3.0)
    assert output.is_pending() is True
    assert output.to_dict()["evaluations"] == []
    assert repr(output) == (
        'MonitorOutput { input: Some(Step { signal: "x", value: 3.0, timestamp: 2s }), '
        "evaluations: [] }"
    )
    assert capfd.readouterr().err == (
        "Warning: Ignoring step for signal 'x' at 2s. Timestamp must be strictly increasing "
        "(last: 2s).\n"
    )


def test_an_incomplete_window_has_an_evaluation_without_outputs():
    output = output_of("G[0, 5](x > 0.5)", "DelayedQuantitative", ("x", 1.0, 0.0))
    assert output.to_dict()["evaluations"] == [
        {"sync_step_signal": "x", "sync_step_timestamp": 0.0, "sync_step_value": 1.0, "outputs": []}
    ]
    assert output.is_pending() is False
    assert output.has_verdicts() is False
    assert output.verdicts() == []
    assert str(output) == "No verdicts available"


@pytest.mark.parametrize("seconds, reported", [(1.5, 1.5), (0.1, 0.1), (2.000000001, 2.000000001)])
def test_times_are_seconds_plus_nanoseconds(seconds, reported):
    output = output_of("x > 0", "DelayedQuantitative", ("x", 1.0, seconds))
    assert output.input_timestamp == reported
    assert output.verdicts()[0][0] == reported


def test_verdicts_keep_the_latest_value_per_time_in_ascending_order():
    # Rosi refines a time point across evaluations; the dict reports every raw output.
    monitor = Monitor(parse_formula("F[0, 2](x > 0)"), semantics="Rosi")
    outputs = monitor.update_batch([("x", 1.0, 0.0), ("x", -1.0, 1.0), ("x", 3.0, 2.0)])
    raw = [
        (o["timestamp"], o["value"])
        for evaluation in outputs.to_dict()["evaluations"]
        for o in evaluation["outputs"]
    ]
    verdicts = outputs.verdicts()
    assert [t for t, _ in verdicts] == sorted({t for t, _ in raw})
    assert len(raw) == outputs.total_raw_outputs() > len(verdicts)
    for time, value in verdicts:
        assert value == [v for t, v in raw if t == time][-1]


def bits(value):
    """The bits of a float, or of each bound of a pair of floats."""
    if isinstance(value, tuple):
        return tuple(bits(bound) for bound in value)
    return struct.pack("<d", value)


@pytest.mark.parametrize("semantics", ["DelayedQuantitative", "Rosi"])
def test_verdicts_keep_the_bits_of_each_value_in_runs_of_equal_values(semantics):
    # Runs of equal values, and values equal but for their bits next to each other: zeros of
    # either sign, NaNs of either sign. Each verdict keeps its own.
    inputs = [0.0, 0.0, -0.0, -0.0, 0.0, math.nan, -math.nan, -math.nan, math.inf, 2.5, 2.5]
    output = output_of("x > 0", semantics, *[("x", v, float(i)) for i, v in enumerate(inputs)],
                       batch=True)
    verdicts = output.verdicts()
    assert [t for t, _ in verdicts] == [float(i) for i in range(len(inputs))]
    want = [bits(v) if semantics != "Rosi" else (bits(v), bits(v)) for v in inputs]
    assert [bits(v) for _, v in verdicts] == want


def test_aliases_return_what_their_methods_return_without_warning():
    samples = [("x", 1.0, 0.0), ("x", -1.0, 1.0), ("x", 3.0, 2.0)]
    outputs = [
        output_of("F[0, 1](x > 0)", semantics, *samples, batch=True)
        for semantics in ("Rosi", "DelayedQuantitative", "EagerQualitative")
    ] + [Monitor(parse_formula("x > 0")).update_batch([])]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for output in outputs:
            for alias, method in ALIASES:
                assert getattr(output, alias)() == getattr(output, method)()


def test_every_call_builds_new_objects():
    output = output_of("x > 0.5", "Rosi", ("x", 1.0, 0.0))
    assert output.to_dict() == output.to_dict()
    assert output.to_dict() is not output.to_dict()
    assert output.verdicts() is not output.verdicts()
    first = output.verdicts()
    first.clear()
    assert output.verdicts() == [(0.0, (0.5, 0.5))]


def test_output_outlives_and_ignores_its_monitor():
    monitor = Monitor(parse_formula("x > 0.5"))
    output = monitor.update("x", 1.0, 0.0)
    before = output.to_dict()
    monitor.update("x", 2.0, 1.0)
    monitor.reset()
    del monitor
    assert output.to_dict() == before


def test_special_values_pass_through():
    output = output_of("x > 0", "DelayedQuantitative", ("x", math.inf, 0.0))
    assert output.verdicts() == [(0.0, math.inf)]
    assert str(output) == "t=0ns: inf"
    output = output_of("x > 0", "DelayedQuantitative", ("x", math.nan, 0.0))
    assert math.isnan(output.input_value)
    assert math.isnan(output.verdicts()[0][1])


def test_methods_refuse_arguments_and_foreign_receivers():
    output = output_of("x > 0.5", "DelayedQuantitative", ("x", 1.0, 0.0))
    with pytest.raises(TypeError):
        output.verdicts(1)
    with pytest.raises(TypeError):
        output.to_dict(x=1)
    with pytest.raises(TypeError):
        MonitorOutput.to_dict(5)
    with pytest.raises(TypeError):
        vars(MonitorOutput)["input_signal"].__get__(5)


def test_outputs_can_be_read_on_another_thread():
    output = output_of("x > 0.5", "DelayedQuantitative", ("x", 1.0, 0.0))
    seen = []
    thread = threading.Thread(target=lambda: seen.append((output.to_dict(), str(output))))
    thread.start()
    thread.join()
    assert seen == [(output.to_dict(), str(output))]
    holder = [output]
    del output
    thread = threading.Thread(target=holder.clear)
    thread.start()
    thread.join()


SEMANTICS = ["DelayedQualitative", "EagerQualitative", "DelayedQuantitative", "Rosi"]


def two_signal_trace(count, seed):
    """(signal, value, timestamp) samples of x and y, with repeated times and late samples."""
    rng = random.Random(seed)
    samples = []
    for i in range(count):
        signal = "x" if rng.random() < 0.6 else "y"
        time = i * 0.25 if rng.random() < 0.9 else max(0.0, (i - 3) * 0.25)
        samples.append((signal, float(rng.randint(-3, 3)), time))
    return samples


def fed_one_by_one(monitor, samples):
    """The evaluations and raw outputs that update() gives for the samples in time order."""
    evaluations = []
    for sample in sorted(samples, key=lambda s: s[2]):
        evaluations.extend(monitor.update(*sample).to_dict()["evaluations"])
    return evaluations


@pytest.mark.parametrize("semantics", SEMANTICS)
@pytest.mark.parametrize("shuffled", [False, True], ids=["in-order", "shuffled"])
def test_a_long_batch_reads_out_as_its_samples_fed_one_by_one(semantics, shuffled, capfd):
    # Evaluations of several signals in runs, outputs refined or out of time order (Rosi,
    # eager), steps dropped inside the batch: the dict and the verdicts of one batch agree with
    # those of the same samples given one at a time.
    formula = parse_formula("F[0, 1](x > 0) && G[0, 0.5](y < 1)")
    samples = two_signal_trace(3000, seed=len(semantics))
    if shuffled:
        random.Random(7).shuffle(samples)
    stepped = Monitor(formula, semantics=semantics, init_signals={"x": 0.0, "y": 0.0})
    batched = Monitor(formula, semantics=semantics, init_signals={"x": 0.0, "y": 0.0})
    want = fed_one_by_one(stepped, samples)
    output = batched.update_batch(samples)
    assert capfd.readouterr().err != ""
    got = output.to_dict()["evaluations"]
    assert got == want
    # Bit for bit: the sign of a zero robustness is part of the value.
    assert repr(got) == repr(want)
    latest = {}
    for evaluation in want:
        for o in evaluation["outputs"]:
            latest[o["timestamp"]] = o["value"]
    assert output.verdicts() == sorted(latest.items())
    assert output.total_raw_outputs() == sum(len(e["outputs"]) for e in want)
    assert output.has_verdicts() == bool(latest)


@pytest.mark.parametrize("enabled", [True, False], ids=["collector-on", "collector-off"])
def test_reading_out_leaves_the_collector_as_it_was(enabled):
    output = output_of("F[0, 1](x > 0)", "Rosi", *[("x", float(i % 3), i * 0.5) for i in range(50)],
                       batch=True)
    was = gc.isenabled()
    try:
        if not enabled:
            gc.disable()
        output.to_dict()
        assert gc.isenabled() == enabled
        output.verdicts()
        assert gc.isenabled() == enabled
    finally:
        if was:
            gc.enable()


def test_read_out_objects_hold_no_extra_references_and_are_collectable():
    output = output_of("F[0, 1](x > 0)", "Rosi", *[("x", float(i % 3), i * 0.5) for i in range(20)],
                       batch=True)
    as_dict = output.to_dict()
    evaluation = as_dict["evaluations"][3]
    # Held by their containers only (and here by the call's argument, and the local name).
    outputs_references = sys.getrefcount(evaluation["outputs"])
    evaluation_references = sys.getrefcount(evaluation)
    verdicts = output.verdicts()
    verdict_references = sys.getrefcount(verdicts[0])
    assert (outputs_references, evaluation_references, verdict_references) == (2, 3, 2)
    # A dict the caller makes cyclic is still found by the collector.
    class Probe:
        pass

    evaluation["probe"] = Probe()
    probe = weakref.ref(evaluation["probe"])
    evaluation["outputs"].append(evaluation)
    del as_dict, evaluation
    gc.collect()
    assert probe() is None
