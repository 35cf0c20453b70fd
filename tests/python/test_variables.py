"""The Variables class: the shared map of named values, its methods and printed form."""

import math

import pytest

from conftest import run_on_other_thread
from korvo_python import Variables

VARIABLES_METHODS = [
    ("set", "($self, name, value)"),
    ("get", "($self, name)"),
    ("contains", "($self, name)"),
    ("names", "($self)"),
    ("remove", "($self, name)"),
    ("clear", "($self)"),
]


def filled(**entries):
    variables = Variables()
    for name, value in entries.items():
        variables.set(name, value)
    return variables


def test_class_document_and_signature():
    assert Variables.__text_signature__ == "()"
    # The document after the signature is empty (the interpreter makes it "" for a heap type).
    assert not Variables.__doc__


def test_methods_in_table_order():
    own = [name for name in vars(Variables) if not name.startswith("_")]
    assert own == [name for name, _ in VARIABLES_METHODS]


@pytest.mark.parametrize("name, signature", VARIABLES_METHODS)
def test_method_documents(name, signature):
    method = getattr(Variables, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None
    assert method.__qualname__ == f"Variables.{name}"


def test_set_get_contains_names_and_printed_form():
    variables = Variables()
    assert variables.set("th", 3.0) is None
    assert str(variables) == "Variables({th: 3})"
    assert repr(variables) == "Variables({th: 3})"
    assert variables.get("th") == 3.0
    assert type(variables.get("th")) is float
    assert variables.contains("th") is True
    assert variables.contains("other") is False
    assert variables.names() == ["th"]


def test_set_replaces_an_existing_value():
    variables = filled(th=3.0)
    variables.set("th", 2.5)
    assert str(variables) == "Variables({th: 2.5})"
    assert variables.names() == ["th"]


def test_two_entries_print_in_the_order_of_names():
    variables = filled(a=1, b=0.5)
    entries = {"a": "a: 1", "b": "b: 0.5"}
    assert sorted(variables.names()) == ["a", "b"]
    assert str(variables) == "Variables({" + ", ".join(entries[n] for n in variables.names()) + "})"


def test_absent_names_remove_and_clear():
    variables = filled(th=3.0, other=1.0)
    assert variables.get("missing") is None
    assert variables.remove("missing") is None
    assert variables.remove("th") == 3.0
    assert variables.remove("th") is None
    assert variables.names() == ["other"]
    assert variables.clear() is None
    assert str(variables) == "Variables({})"
    assert variables.names() == []
    # The map is usable after clearing.
    variables.set("th", 1)
    assert variables.get("th") == 1.0


def test_names_are_a_new_list_each_time():
    variables = filled(a=1)
    first = variables.names()
    first.append("b")
    assert variables.names() == ["a"]
    assert variables.names() is not variables.names()


# (name, value, printed entry, value read back)
STORED = [
    ("x", float("nan"), "x: NaN", None),
    ("x", float("inf"), "x: inf", math.inf),
    ("x", float("-inf"), "x: -inf", -math.inf),
    ("", 1, ": 1", 1.0),
    ("x", True, "x: 1", 1.0),
    ("x", -0.0, "x: -0", -0.0),
    ("x", 1e21, "x: 1000000000000000000000", 1e21),
    ("x", 1e-7, "x: 0.0000001", 1e-7),
    ("a b", 0.1, "a b: 0.1", 0.1),
    ("$th", 2, "$th: 2", 2.0),
    ("名前", 7, "名前: 7", 7.0),
    ("x\x00y", 3, "x\x00y: 3", 3.0),
]


@pytest.mark.parametrize("name, value, entry, read", STORED, ids=[e for _, _, e, _ in STORED])
def test_any_name_and_any_float_are_stored(name, value, entry, read):
    variables = Variables()
    variables.set(name, value)
    assert str(variables) == "Variables({" + entry + "})"
    assert variables.names() == [name]
    got = variables.get(name)
    if read is None:
        assert math.isnan(got)
    else:
        assert got == read
        assert math.copysign(1, got) == math.copysign(1, read)


def test_names_are_compared_by_content_not_trimmed():
    class Text(str):
        pass

    variables = filled(th=1)
    assert variables.get(Text("th")) == 1.0
    assert variables.get(" th") is None
    assert variables.get("$th") is None
    assert variables.get("TH") is None


# (call, exact message); the map must be unchanged afterwards.
TYPE_ERRORS = [
    (lambda v: v.set("x", "1"), "argument 'value': must be real number, not str"),
    (lambda v: v.set(1, 1), "argument 'name': 'int' object is not an instance of 'str'"),
    (lambda v: v.set(None, "1"), "argument 'name': 'None' is not an instance of 'str'"),
    (lambda v: v.get(b"x"), "argument 'name': 'bytes' object is not an instance of 'str'"),
    (lambda v: v.contains(1.0), "argument 'name': 'float' object is not an instance of 'str'"),
    (lambda v: v.remove(None), "argument 'name': 'None' is not an instance of 'str'"),
    (lambda v: v.set("x"), "Variables.set() missing 1 required positional argument: 'value'"),
    (
        lambda v: v.set(),
        "Variables.set() missing 2 required positional arguments: 'name' and 'value'",
    ),
    (lambda v: v.get(), "Variables.get() missing 1 required positional argument: 'name'"),
    (lambda v: v.get("a", "b"), "Variables.get() takes 1 positional arguments but 2 were given"),
    (lambda v: v.remove(key="a"), "Variables.remove() got an unexpected keyword argument 'key'"),
    (
        lambda v: v.contains("a", name="b"),
        "Variables.contains() got multiple values for argument 'name'",
    ),
    (lambda v: Variables(1), "Variables.__new__() takes 0 positional arguments but 1 was given"),
    (lambda v: Variables(1, 2), "Variables.__new__() takes 0 positional arguments but 2 were given"),
    (lambda v: Variables(x=1), "Variables.__new__() got an unexpected keyword argument 'x'"),
]


@pytest.mark.parametrize("call, message", TYPE_ERRORS, ids=[m for _, m in TYPE_ERRORS])
def test_type_errors_leave_the_map_unchanged(call, message):
    variables = filled(x=5)
    with pytest.raises(TypeError) as info:
        call(variables)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert str(variables) == "Variables({x: 5})"


@pytest.mark.parametrize("call", [lambda v: v.names(1), lambda v: v.clear(x=1)])
def test_methods_without_parameters_refuse_arguments(call):
    variables = filled(x=5)
    with pytest.raises(TypeError):
        call(variables)
    assert variables.names() == ["x"]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda v: v.set("x", 10**400), OverflowError),
        (lambda v: v.set("\ud800", 1), UnicodeEncodeError),
        (lambda v: v.get("a\udcff"), UnicodeEncodeError),
    ],
)
def test_other_conversion_errors_pass_unchanged(call, error):
    variables = filled(x=5)
    with pytest.raises(error):
        call(variables)
    assert str(variables) == "Variables({x: 5})"


def test_keywords_name_any_parameter():
    variables = Variables()
    variables.set(value=2, name="a")
    assert variables.get(name="a") == 2.0
    assert variables.contains(name="a")
    assert variables.remove(name="a") == 2.0


def test_receiver_must_be_a_variables_object():
    with pytest.raises(TypeError):
        Variables.set(object(), "x", 1)
    with pytest.raises(TypeError):
        Variables.__str__(5)


def test_conversion_may_reenter_the_same_object():
    variables = filled(a=1, b=2)

    class Value:
        def __float__(self):
            # Shared borrows nest: the inner calls see the map as it is before the outer set.
            assert variables.get("a") == 1.0
            variables.clear()
            variables.set("c", 3)
            return 4.0

    variables.set("a", Value())
    assert sorted(variables.names()) == ["a", "c"]
    assert variables.get("a") == 4.0
    assert variables.get("c") == 3.0


def test_objects_are_independent_maps():
    first, second = Variables(), Variables()
    first.set("x", 1)
    assert second.get("x") is None
    assert second.names() == []


@pytest.mark.parametrize(
    "call",
    [
        lambda v: v.set("x", 2),
        lambda v: v.get("x"),
        lambda v: v.contains("x"),
        lambda v: v.names(),
        lambda v: v.remove("x"),
        lambda v: v.clear(),
        str,
        repr,
    ],
    ids=["set", "get", "contains", "names", "remove", "clear", "str", "repr"],
)
def test_use_from_another_thread_stops(call, stop_exception, capfd):
    variables = filled(x=1)
    outcome = run_on_other_thread(lambda: call(variables))
    error = outcome["error"]
    assert type(error) is stop_exception
    message = error.args[0]
    assert message.startswith(
        "assertion `left == right` failed: korvo_python::PyVariables is unsendable, "
        "but sent to another thread\n  left: ThreadId("
    )
    lines = message.split("\n")
    assert len(lines) == 3 and lines[2].startswith(" right: ThreadId(")
    assert lines[1] != " left: " + lines[2][len(" right: "):]
    assert message in capfd.readouterr().err
    assert str(variables) == "Variables({x: 1})"


def test_release_on_another_thread_reports_and_does_not_crash(monkeypatch):
    reports = []
    monkeypatch.setattr("sys.unraisablehook", reports.append)
    holder = [filled(x=1)]
    run_on_other_thread(lambda: holder.pop() and None)
    assert len(reports) == 1
    assert type(reports[0].exc_value) is RuntimeError
    assert str(reports[0].exc_value) == (
        "korvo_python::PyVariables is unsendable, but is being dropped on another thread"
    )


def test_created_on_another_thread_is_bound_to_it(stop_exception, capfd, monkeypatch):
    monkeypatch.setattr("sys.unraisablehook", lambda report: None)
    outcome = run_on_other_thread(lambda: filled(x=1))
    variables = outcome["result"]
    with pytest.raises(stop_exception):
        variables.get("x")
    capfd.readouterr()
