"""Argument binding and conversion: every error text and which errors pass unchanged."""

import collections

import pytest

from korvo_python import Formula, Monitor, Variables, parse_formula

T = Formula.true_()


class Outer:
    class Inner:
        pass


class HiddenTypeName(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name")
        return super().__getattribute__(name)


class Nameless(metaclass=HiddenTypeName):
    pass


class PlainMeta(type):
    pass


class WithPlainMeta(metaclass=PlainMeta):
    pass


class FallbackLookup(type):
    def __getattr__(cls, name):
        raise AttributeError(name)


class WithFallbackLookup(metaclass=FallbackLookup):
    pass


def number(**methods):
    return type("Number", (), methods)()


def raises(error):
    def method(self):
        raise error

    return method


# (call, exception type, exact message)
BINDING_ERRORS = [
    (lambda: Formula.gt("x"), "Formula.gt() missing 1 required positional argument: 'value'"),
    (
        lambda: Formula.gt(),
        "Formula.gt() missing 2 required positional arguments: 'signal' and 'value'",
    ),
    (
        lambda: Formula.until(0, 1),
        "Formula.until() missing 2 required positional arguments: 'left' and 'right'",
    ),
    (
        lambda: Formula.until(0),
        "Formula.until() missing 3 required positional arguments: 'end', 'left', and 'right'",
    ),
    (
        lambda: Formula.until(),
        "Formula.until() missing 4 required positional arguments: "
        "'start', 'end', 'left', and 'right'",
    ),
    (
        lambda: Formula.until(0, left=T),
        "Formula.until() missing 2 required positional arguments: 'end' and 'right'",
    ),
    (lambda: parse_formula(), "parse_formula() missing 1 required positional argument: 'formula_str'"),
    (lambda: Formula.not_(T, T), "Formula.not_() takes 1 positional arguments but 2 were given"),
    (lambda: Formula.gt("x", 1, 2), "Formula.gt() takes 2 positional arguments but 3 were given"),
    (
        lambda: Formula.until(0, 1, T, T, T),
        "Formula.until() takes 4 positional arguments but 5 were given",
    ),
    (lambda: parse_formula("a", "b"), "parse_formula() takes 1 positional arguments but 2 were given"),
    # Too many positionals is found before any keyword is looked at.
    (
        lambda: Formula.gt("x", 1, 2, other=3),
        "Formula.gt() takes 2 positional arguments but 3 were given",
    ),
    (lambda: Formula.gt("x", 1, value=2), "Formula.gt() got multiple values for argument 'value'"),
    (
        lambda: Formula.gt("x", signal="y"),
        "Formula.gt() got multiple values for argument 'signal'",
    ),
    (
        lambda: Formula.gt("x", 1, other=3),
        "Formula.gt() got an unexpected keyword argument 'other'",
    ),
    # Keywords are checked in the order passed, and before missing parameters.
    (lambda: Formula.gt(other=1), "Formula.gt() got an unexpected keyword argument 'other'"),
    (
        lambda: Formula.gt("x", other=1, signal="y"),
        "Formula.gt() got an unexpected keyword argument 'other'",
    ),
    (
        lambda: Formula.gt("x", signal="y", other=1),
        "Formula.gt() got multiple values for argument 'signal'",
    ),
    (
        lambda: parse_formula(text="x > 1"),
        "parse_formula() got an unexpected keyword argument 'text'",
    ),
    # A keyword without a UTF-8 form names no parameter.
    (
        lambda: Formula.gt("x", **{"\udc80": 1}),
        "Formula.gt() got an unexpected keyword argument '\udc80'",
    ),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS, ids=[m for _, m in BINDING_ERRORS])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


@pytest.mark.parametrize("call", [lambda: Formula.true_(1), lambda: Formula.false_(x=1)])
def test_builders_without_parameters_refuse_arguments(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: Formula.gt(signal="x", value=1), "x > 1"),
        (lambda: Formula.gt(value=1, signal="x"), "x > 1"),
        (lambda: Formula.lt("x", value=2), "x < 2"),
        (lambda: Formula.gt_var(variable="th", signal="x"), "x > $th"),
        (lambda: Formula.not_(child=T), "¬(True)"),
        (lambda: Formula.until(right=T, left=T, end=2, start=1), "(True) U[1, 2] (True)"),
        (lambda: parse_formula(formula_str="x > 1"), "x > 1"),
    ],
)
def test_keywords_may_name_any_parameter(call, text):
    assert str(call()) == text


CONVERSION_ERRORS = [
    (lambda: Formula.gt(1, 2.0), "argument 'signal': 'int' object is not an instance of 'str'"),
    (lambda: Formula.gt(None, 1), "argument 'signal': 'None' is not an instance of 'str'"),
    (lambda: Formula.gt(b"x", 1), "argument 'signal': 'bytes' object is not an instance of 'str'"),
    (
        lambda: Formula.lt(Outer.Inner(), 1),
        "argument 'signal': 'Outer.Inner' object is not an instance of 'str'",
    ),
    (
        lambda: Formula.lt(Nameless(), 1),
        "argument 'signal': '<failed to extract type name>' object is not an instance of 'str'",
    ),
    # A metaclass that leaves attribute reads to type, or only adds a __getattr__, keeps the name.
    (
        lambda: Formula.lt(WithPlainMeta(), 1),
        "argument 'signal': 'WithPlainMeta' object is not an instance of 'str'",
    ),
    (
        lambda: Formula.lt(WithFallbackLookup(), 1),
        "argument 'signal': 'WithFallbackLookup' object is not an instance of 'str'",
    ),
    # A native type is named by the part of its name after the module.
    (
        lambda: Formula.lt(collections.OrderedDict(), 1),
        "argument 'signal': 'OrderedDict' object is not an instance of 'str'",
    ),
    (
        lambda: Formula.gt_var("x", 5),
        "argument 'variable': 'int' object is not an instance of 'str'",
    ),
    (lambda: Formula.lt_var(T, "v"), "argument 'signal': 'Formula' object is not an instance of 'str'"),
    (lambda: Formula.gt("x", "a"), "argument 'value': must be real number, not str"),
    (lambda: Formula.gt("x", None), "argument 'value': must be real number, not NoneType"),
    (lambda: Formula.gt("x", 1j), "argument 'value': must be real number, not complex"),
    # The first argument that fails decides, in parameter order.
    (lambda: Formula.gt(1, "a"), "argument 'signal': 'int' object is not an instance of 'str'"),
    (lambda: Formula.not_(None), "argument 'child': 'None' is not an instance of 'Formula'"),
    (lambda: Formula.not_("x > 1"), "argument 'child': 'str' object is not an instance of 'Formula'"),
    (lambda: Formula.and_(T, 1), "argument 'right': 'int' object is not an instance of 'Formula'"),
    (lambda: Formula.and_(1, None), "argument 'left': 'int' object is not an instance of 'Formula'"),
    (lambda: Formula.or_(T, None), "argument 'right': 'None' is not an instance of 'Formula'"),
    (lambda: Formula.implies(Formula, T), "argument 'left': 'type' object is not an instance of 'Formula'"),
    (lambda: Formula.always("a", 1, T), "argument 'start': must be real number, not str"),
    (lambda: Formula.eventually(0, [], T), "argument 'end': must be real number, not list"),
    # Arguments are converted before the bounds: the bad child wins over the negative start.
    (lambda: Formula.eventually(-1, 5, None), "argument 'child': 'None' is not an instance of 'Formula'"),
    (lambda: Formula.until(0, 1, T, 0), "argument 'right': 'int' object is not an instance of 'Formula'"),
    (lambda: parse_formula(5), "argument 'formula_str': 'int' object is not an instance of 'str'"),
    (
        lambda: Formula.gt("x", number(__float__=lambda self: "1")),
        "argument 'value': Number.__float__ returned non-float (type str)",
    ),
    (
        lambda: Formula.gt("x", number(__index__=lambda self: 1.5)),
        "argument 'value': __index__ returned non-int (type float)",
    ),
    (
        lambda: Formula.gt("x", number(__float__=raises(TypeError("no float")))),
        "argument 'value': no float",
    ),
]


@pytest.mark.parametrize("call, message", CONVERSION_ERRORS, ids=[m for _, m in CONVERSION_ERRORS])
def test_conversion_errors_name_the_argument(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


class InterruptingTypeName(type):
    """A metaclass whose reading of __qualname__ is Python code that interrupts."""

    reads = 0

    def __getattribute__(cls, name):
        if name == "__qualname__":
            InterruptingTypeName.reads += 1
            raise KeyboardInterrupt
        return super().__getattribute__(name)


class Interrupting(metaclass=InterruptingTypeName):
    pass


UNNAMED = "'<failed to extract type name>' object is not an instance of"

# Every place that names a type in an error: (call, exception type, exact message)
TYPE_NAMING_ERRORS = [
    (lambda o: Formula.lt(o, 1), TypeError, f"argument 'signal': {UNNAMED} 'str'"),
    (lambda o: Formula.not_(o), TypeError, f"argument 'child': {UNNAMED} 'Formula'"),
    (lambda o: Variables().set(o, 1.0), TypeError, f"argument 'name': {UNNAMED} 'str'"),
    (lambda o: Monitor(o), TypeError, f"argument 'formula': {UNNAMED} 'Formula'"),
    (lambda o: Monitor(T, init_signals=o), TypeError, f"argument 'init_signals': {UNNAMED} 'dict'"),
    (
        lambda o: Monitor(T, init_signals={o: 1.0}),
        TypeError,
        f"argument 'init_signals': {UNNAMED} 'str'",
    ),
    (lambda o: Monitor(T).update_batch([(o, 1.0, 0.0)]), TypeError, f"{UNNAMED} 'str'"),
    (
        lambda o: Monitor(T).update_batch({o: [(1.0, 0.0)]}),
        ValueError,
        "Signal names must be strings",
    ),
]


@pytest.mark.parametrize(
    "call, error, message", TYPE_NAMING_ERRORS, ids=[m for _, _, m in TYPE_NAMING_ERRORS]
)
def test_type_names_are_read_without_running_python_code(call, error, message):
    InterruptingTypeName.reads = 0
    with pytest.raises(error) as info:
        call(Interrupting())
    assert type(info.value) is error
    assert str(info.value) == message
    assert InterruptingTypeName.reads == 0


class CustomTypeError(TypeError):
    pass


# Errors that are not exactly TypeError reach the caller as they were raised.
UNCHANGED_ERRORS = [
    (lambda: Formula.gt("x", 10**400), OverflowError, "int too large to convert to float"),
    (lambda: Formula.always(0, -(10**400), T), OverflowError, "int too large to convert to float"),
    (lambda: Formula.gt("x", number(__index__=lambda self: 10**400)), OverflowError, None),
    (lambda: Formula.gt("x", number(__float__=raises(ValueError("bad")))), ValueError, "bad"),
    (lambda: Formula.gt("x", number(__float__=raises(KeyError("k")))), KeyError, "'k'"),
    (
        lambda: Formula.gt("x", number(__float__=raises(CustomTypeError("mine")))),
        CustomTypeError,
        "mine",
    ),
    (lambda: Formula.gt("\ud800", 1), UnicodeEncodeError, None),
    (lambda: Formula.gt_var("x", "a\udcffb"), UnicodeEncodeError, None),
    (lambda: parse_formula("x > \udc80"), UnicodeEncodeError, None),
]


@pytest.mark.parametrize("call, error, message", UNCHANGED_ERRORS)
def test_other_conversion_errors_pass_unchanged(call, error, message):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is error
    assert not str(info.value).startswith("argument")
    if message is not None:
        assert str(info.value) == message


def test_wrapped_error_keeps_the_cause_of_the_conversion_error():
    root = KeyError("root")

    def conversion(self):
        raise TypeError("no float") from root

    with pytest.raises(TypeError) as info:
        Formula.gt("x", number(__float__=conversion))
    assert str(info.value) == "argument 'value': no float"
    assert info.value.__cause__ is root


def test_wrapped_error_without_cause_has_none():
    with pytest.raises(TypeError) as info:
        Formula.gt(1, 1)
    assert info.value.__cause__ is None


ACCEPTED_NUMBERS = [
    (True, "x > 1"),
    (False, "x > 0"),
    (3, "x > 3"),
    (-1, "x > -1"),
    (2**53, "x > 9007199254740992"),
    (type("F", (float,), {})(2.5), "x > 2.5"),
    (number(__float__=lambda self: 0.25), "x > 0.25"),
    # -1.0 without a pending error is a value, not a failure.
    (number(__float__=lambda self: -1.0), "x > -1"),
    (number(__index__=lambda self: 7), "x > 7"),
    (float("nan"), "x > NaN"),
    (float("inf"), "x > inf"),
    (float("-inf"), "x > -inf"),
    (-0.0, "x > -0"),
]


@pytest.mark.parametrize("value, text", ACCEPTED_NUMBERS, ids=[t for _, t in ACCEPTED_NUMBERS])
def test_number_conversion(value, text):
    assert str(Formula.gt("x", value)) == text


@pytest.mark.parametrize(
    "name",
    ["", " ", "a b", "$v", "G", "true", "vitesse_é", "名前", "x\x00y", "🙂"],
)
def test_any_str_is_a_name(name):
    class Text(str):
        pass

    assert str(Formula.lt(name, 1)) == f"{name} < 1"
    assert str(Formula.lt(Text(name), 1)) == f"{name} < 1"
    assert str(Formula.lt_var("s", name)) == f"s < ${name}"
