"""Formula builders, their printed forms, bound conversion, depth limit and parse_formula."""

import sys
import threading

import pytest

from korvo_python import Formula, parse_formula

T = Formula.true_()
X = Formula.gt("x", 1)
Y = Formula.lt("y", 2)

NEGATIVE = "cannot convert float seconds to Duration: value is negative"
TOO_BIG = "cannot convert float seconds to Duration: value is either too big or NaN"
DEPTH = "Formula is nested too deeply (maximum depth 1000)"

PRINTED = [
    (lambda: Formula.gt("x", 0.5), "x > 0.5"),
    (lambda: Formula.lt("y", -2), "y < -2"),
    (lambda: Formula.gt_var("x", "th"), "x > $th"),
    (lambda: Formula.lt_var("speed", "limit"), "speed < $limit"),
    (lambda: Formula.true_(), "True"),
    (lambda: Formula.false_(), "False"),
    (lambda: Formula.and_(X, Y), "(x > 1) ∧ (y < 2)"),
    (lambda: Formula.or_(Formula.true_(), Formula.false_()), "(True) v (False)"),
    (lambda: Formula.not_(Formula.gt_var("x", "th")), "¬(x > $th)"),
    (lambda: Formula.implies(X, Y), "(x > 1) → (y < 2)"),
    (lambda: Formula.always(0, 5, Formula.gt("x", 0.5)), "G[0, 5](x > 0.5)"),
    (lambda: Formula.eventually(0.25, 1, Y), "F[0.25, 1](y < 2)"),
    (
        lambda: Formula.until(0, 2.5, Formula.gt("a", 0), Formula.lt("b", 1)),
        "(a > 0) U[0, 2.5] (b < 1)",
    ),
    (
        lambda: Formula.not_(Formula.and_(Formula.eventually(0, 5, X), Formula.not_(Y))),
        "¬((F[0, 5](x > 1)) ∧ (¬(y < 2)))",
    ),
    # The builders validate nothing else.
    (lambda: Formula.always(5, 1, T), "G[5, 1](True)"),
    (lambda: Formula.always(-0.0, 1, T), "G[0, 1](True)"),
    (lambda: Formula.always(1e-10, 1, T), "G[0, 1](True)"),
    (lambda: Formula.eventually(1e-9, 3600, T), "F[0.000000001, 3600](True)"),
    (lambda: Formula.eventually(True, 2**32, T), "F[1, 4294967296](True)"),
    (lambda: Formula.gt("x", float("nan")), "x > NaN"),
    (lambda: Formula.gt("x", 1e21), "x > 1000000000000000000000"),
    (lambda: Formula.gt("", 1), " > 1"),
    (lambda: Formula.gt("x", True), "x > 1"),
]


@pytest.mark.parametrize("build, text", PRINTED, ids=[t for _, t in PRINTED])
def test_printed_forms(build, text):
    formula = build()
    assert type(formula) is Formula
    assert str(formula) == text
    assert repr(formula) == f"Formula({text})"


def test_builders_and_parser_agree():
    built = Formula.always(0, 5, Formula.gt("x", 0.5))
    parsed = parse_formula("G[0, 5](x > 0.5)")
    assert str(built) == str(parsed) == "G[0, 5](x > 0.5)"
    assert repr(built) == repr(parsed) == "Formula(G[0, 5](x > 0.5))"


def test_operands_are_copied_not_referenced():
    a = Formula.gt("x", 1)
    references = sys.getrefcount(a)
    b = Formula.and_(a, a)
    c = Formula.until(0, 1, b, a)
    assert sys.getrefcount(a) == references
    del a
    assert str(b) == "(x > 1) ∧ (x > 1)"
    assert str(c) == "((x > 1) ∧ (x > 1)) U[0, 1] (x > 1)"


def test_formulas_move_between_threads():
    results = {}

    def worker():
        results["built"] = Formula.eventually(0, 1, Formula.gt("t", 1))
        results["read"] = str(X)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert results["read"] == "x > 1"
    assert str(results["built"]) == "F[0, 1](t > 1)"
    assert str(Formula.and_(results["built"], X)) == "(F[0, 1](t > 1)) ∧ (x > 1)"


BAD_BOUNDS = [
    (-1, 5, NEGATIVE),
    (0, -1e-9, NEGATIVE),
    (-(2**70), 1, NEGATIVE),
    (0, float("inf"), TOO_BIG),
    (float("-inf"), 1, NEGATIVE),
    (float("nan"), 1, TOO_BIG),
    (0, 2**64, TOO_BIG),
    (0, 2.0**64, TOO_BIG),
    (1e30, 1, TOO_BIG),
    # `start` converts first.
    (-1, float("nan"), NEGATIVE),
    (float("nan"), -1, TOO_BIG),
]

TEMPORAL = [
    ("always", lambda s, e: Formula.always(s, e, T)),
    ("eventually", lambda s, e: Formula.eventually(s, e, T)),
    ("until", lambda s, e: Formula.until(s, e, X, Y)),
]


@pytest.mark.parametrize("name, build", TEMPORAL, ids=[n for n, _ in TEMPORAL])
@pytest.mark.parametrize("start, end, message", BAD_BOUNDS)
def test_bad_bounds_stop_the_call(stop_exception, capfd, name, build, start, end, message):
    with pytest.raises(BaseException) as info:
        build(start, end)
    error = info.value
    assert type(error) is stop_exception
    assert error.args == (message,)
    report = capfd.readouterr().err
    assert report.startswith("thread 'ThreadId(")
    assert "' stopped at " in report
    assert report.endswith(":\n" + message + "\n")


def test_stop_is_not_an_exception(stop_exception, capfd):
    assert stop_exception.__bases__ == (BaseException,)
    assert stop_exception.__name__ == "StopException"
    caught_as_exception = False
    try:
        try:
            Formula.always(0, float("nan"), T)
        except Exception:
            caught_as_exception = True
    except BaseException as error:
        assert type(error) is stop_exception
    assert not caught_as_exception
    capfd.readouterr()


def test_stop_report_names_the_calling_thread(stop_exception, capfd):
    def stop_here():
        try:
            Formula.always(-1, 1, T)
        except BaseException:
            pass
        return capfd.readouterr().err.split("'")[1]

    main_first = stop_here()
    other = []
    thread = threading.Thread(target=lambda: other.append(stop_here()))
    thread.start()
    thread.join()
    assert main_first.startswith("ThreadId(") and other[0].startswith("ThreadId(")
    assert other[0] != main_first
    assert stop_here() == main_first


def chain(depth, wrap):
    """A formula of the given depth, made by wrapping True in `wrap` depth - 1 times."""
    formula = Formula.true_()
    for _ in range(depth - 1):
        formula = wrap(formula)
    return formula


ADD_ONE_LEVEL = [
    ("not_", lambda f: Formula.not_(f)),
    ("always", lambda f: Formula.always(0, 1, f)),
    ("eventually", lambda f: Formula.eventually(0, 1, f)),
    ("and_-left", lambda f: Formula.and_(f, T)),
    ("and_-right", lambda f: Formula.and_(T, f)),
    ("or_", lambda f: Formula.or_(T, f)),
    ("implies", lambda f: Formula.implies(f, T)),
    ("until-left", lambda f: Formula.until(0, 1, f, T)),
    ("until-right", lambda f: Formula.until(0, 1, T, f)),
]


@pytest.fixture(scope="module")
def deepest():
    """A formula of exactly the maximum depth."""
    return chain(1000, Formula.not_)


@pytest.mark.parametrize("name, wrap", ADD_ONE_LEVEL, ids=[n for n, _ in ADD_ONE_LEVEL])
def test_builders_refuse_formulas_deeper_than_the_limit(deepest, name, wrap):
    below = chain(999, Formula.not_)
    assert str(wrap(below)).count("True") >= 1
    with pytest.raises(ValueError) as info:
        wrap(deepest)
    assert type(info.value) is ValueError
    assert str(info.value) == DEPTH


def test_depth_counts_the_longest_path(deepest):
    wide = Formula.and_(chain(999, Formula.not_), chain(999, Formula.not_))
    with pytest.raises(ValueError, match=r"^Formula is nested too deeply \(maximum depth 1000\)$"):
        Formula.not_(wide)


def test_depth_check_comes_after_argument_and_bound_conversion(deepest, stop_exception, capfd):
    with pytest.raises(TypeError):
        Formula.and_(deepest, None)
    with pytest.raises(stop_exception):
        Formula.always(-1, 1, deepest)
    capfd.readouterr()


PARSE_ERRORS = [
    ("x > 1 y", "Parse error at position 6: Unexpected trailing characters: 'y'"),
    ("", 'Parse error at position 0: Unexpected token: "end of input"'),
    ("   ", 'Parse error at position 3: Unexpected token: "end of input"'),
    ("abc", 'Parse error at position 0: Unexpected token: "a"'),
    ("G[5, 1](True)", "Parse error at position 7: Invalid interval: start (5) > end (1)"),
    ("F[-1, 2](x > 0)", "Parse error at position 8: Time interval bounds must be non-negative"),
    ("F(x > 1)", "Parse error at position 1: Expected '[', found Some('(')"),
    ("x > 0 U [0, 1] y > 0", "Parse error at position 6: Unexpected trailing characters: 'U [0, 1] y > 0'"),
    # Positions count bytes: "é" is two.
    ("vitesse_é > 1 y", "Parse error at position 15: Unexpected trailing characters: 'y'"),
    ("x > 1 \u00e9\u00e9", "Parse error at position 6: Unexpected trailing characters: '\u00e9\u00e9'"),
]


@pytest.mark.parametrize("text, message", PARSE_ERRORS, ids=[t for t, _ in PARSE_ERRORS])
def test_parse_errors(text, message):
    with pytest.raises(ValueError) as info:
        parse_formula(text)
    assert type(info.value) is ValueError
    assert str(info.value) == message


PARSED = [
    ("x > 1   ", "x > 1"),
    ("  x > 1", "x > 1"),
    ("x >= 3", "¬(x < 3)"),
    ("F[0, 5](x > 0.5) && !(y < -2)", "(F[0, 5](x > 0.5)) ∧ (¬(y < -2))"),
    ("a > 1 U[0.25, 1] b > $lim", "(a > 1) U[0.25, 1] (b > $lim)"),
    ("x > 1 -> y < 2", "(x > 1) → (y < 2)"),
    ("vitesse_é > 1", "vitesse_é > 1"),
]


@pytest.mark.parametrize("text, printed", PARSED, ids=[t for t, _ in PARSED])
def test_parse_formula(text, printed):
    formula = parse_formula(text)
    assert type(formula) is Formula
    assert str(formula) == printed


def test_parse_formula_accepts_str_subclasses():
    class Text(str):
        pass

    assert str(parse_formula(Text("x > 1"))) == "x > 1"


def test_parse_bound_too_big_stops(stop_exception, capfd):
    with pytest.raises(stop_exception) as info:
        parse_formula("F[0, 100000000000000000000](x > 1)")
    assert info.value.args == (TOO_BIG,)
    assert TOO_BIG in capfd.readouterr().err


def test_parsed_formula_at_the_limit_refuses_one_more_level():
    text = "!" * 999 + "x > 1"
    formula = parse_formula(text)
    with pytest.raises(ValueError, match=r"^Formula is nested too deeply"):
        Formula.not_(formula)


def test_text_and_builders_refuse_depth_with_the_same_words():
    with pytest.raises(ValueError) as info:
        parse_formula("!" * 1000 + "x > 1")
    assert str(info.value).startswith("Parse error at position ")
    assert str(info.value).endswith(": " + DEPTH)
