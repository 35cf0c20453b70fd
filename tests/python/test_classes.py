"""What Python sees of the classes: names, documents, no instantiation, no subclassing."""

import copy
import pickle

import pytest

from korvo_python import Formula, Monitor, MonitorOutput, Variables

CLASSES = [Formula, Variables, MonitorOutput, Monitor]

FORMULA_METHODS = [
    ("gt", "(signal, value)"),
    ("lt", "(signal, value)"),
    ("true_", "()"),
    ("false_", "()"),
    ("gt_var", "(signal, variable)"),
    ("lt_var", "(signal, variable)"),
    ("and_", "(left, right)"),
    ("or_", "(left, right)"),
    ("not_", "(child)"),
    ("implies", "(left, right)"),
    ("always", "(start, end, child)"),
    ("eventually", "(start, end, child)"),
    ("until", "(start, end, left, right)"),
]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_class_names(cls):
    assert cls.__module__ == "korvo_python.korvo_python"
    assert cls.__qualname__ == cls.__name__
    assert type(cls) is type


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_class_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):

        class Derived(cls):
            pass

    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize(
    "create",
    [
        lambda: Formula(),
        lambda: Formula("x > 1"),
        lambda: Formula.__new__(Formula),
        lambda: object.__new__(Formula),
    ],
    ids=["call", "call-with-argument", "dunder-new", "object-new"],
)
def test_formula_cannot_be_instantiated(create):
    with pytest.raises(TypeError):
        create()


def test_formula_has_no_document():
    assert Formula.__doc__ is None
    assert Formula.__text_signature__ is None


def test_formula_methods_in_table_order():
    own = [name for name in vars(Formula) if not name.startswith("_")]
    assert own == [name for name, _ in FORMULA_METHODS]


@pytest.mark.parametrize("name, signature", FORMULA_METHODS)
def test_formula_builders_are_documented_static_methods(name, signature):
    assert isinstance(vars(Formula)[name], staticmethod)
    method = getattr(Formula, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None
    assert method.__qualname__ == f"Formula.{name}"


def test_formula_printed_forms_are_its_own_slots():
    assert "__str__" in vars(Formula)
    assert "__repr__" in vars(Formula)


@pytest.mark.parametrize(
    "operation",
    [copy.copy, copy.deepcopy, pickle.dumps],
    ids=["copy", "deepcopy", "pickle"],
)
def test_formula_objects_are_not_copied_through_the_object_protocol(operation):
    # No constructor means no reconstruction either; the builders are the way to copy.
    with pytest.raises(TypeError):
        operation(Formula.gt("x", 1))


@pytest.mark.parametrize(
    "call",
    [
        lambda: Formula.__str__(5),
        lambda: Formula.__repr__("x > 1"),
    ],
    ids=["str", "repr"],
)
def test_slots_refuse_a_foreign_receiver(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "name, value",
    [
        ("__new__", staticmethod(lambda cls: object.__new__(cls))),
        ("__str__", lambda self: "x"),
        ("gt", None),
        ("note", 1),
    ],
)
@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_class_attributes_cannot_be_set_or_removed(cls, name, value):
    before = dict(vars(cls))
    try:
        with pytest.raises(TypeError):
            setattr(cls, name, value)
        if name in before:
            with pytest.raises(TypeError):
                delattr(cls, name)
    finally:
        # Undo a change that went through, so that one failure does not spread to other tests.
        if dict(vars(cls)) != before:
            if name in before:
                type.__setattr__(cls, name, before[name])
            elif name in vars(cls):
                type.__delattr__(cls, name)
    assert dict(vars(cls)) == before


def test_formula_objects_take_no_attributes():
    with pytest.raises(AttributeError):
        Formula.gt("x", 1).note = "a"
