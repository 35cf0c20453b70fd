"""The README cannot drift from the module: every formula it shows parses (or is refused) and
prints as it says, its sessions and code run as shown, and the output it quotes from the example
is what the example prints."""

import doctest
import pathlib
import re
import subprocess
import sys

import pytest

from korvo_python import parse_formula

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")


def split_readme():
    """The README's ``` blocks as (language, body), "" for an unmarked one, and the text outside
    them."""
    blocks = []
    prose = []
    opened = None
    for line in README.splitlines(keepends=True):
        if opened is None and line.startswith("```"):
            opened = (line[3:].strip(), [])
        elif opened is not None and line.rstrip() == "```":
            blocks.append((opened[0], "".join(opened[1])))
            opened = None
        elif opened is not None:
            opened[1].append(line)
        else:
            prose.append(line)
    assert opened is None, "a block is left open"
    return blocks, "".join(prose)


BLOCKS, PROSE = split_readme()


def blocks_of(language):
    return [body for kind, body in BLOCKS if kind == language]


def code_spans(text):
    """The code spans in `text`, with `\\|` (a | inside a table cell) read as |."""
    return [span.replace("\\|", "|") for span in re.findall(r"`([^`\n]+)`", text)]


def table_rows(first_header):
    """The body rows of the README table whose header starts with `first_header`, each a list of
    its cells as the code spans of each cell."""
    lines = README.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"| {first_header} |"))
    rows = []
    for line in lines[start + 2 :]:
        if not line.startswith("|"):
            break
        cells = re.split(r"(?<!\\)\|", line.strip())[1:-1]
        rows.append([code_spans(cell) for cell in cells])
    assert rows, f"no rows under {first_header!r}"
    return rows


# (text, printed form): the language's table, one row each.
LANGUAGE = [(text, printed) for [text], [printed], _ in table_rows("Text | Printed")]
# (text, parse error, what to write instead)
REFUSED = [(text, error, instead) for [text], [error], instead in table_rows("Text | Refused with")]


@pytest.mark.parametrize("text, printed", LANGUAGE, ids=[t for t, _ in LANGUAGE])
def test_each_formula_prints_as_the_readme_says(text, printed):
    assert str(parse_formula(text)) == printed


@pytest.mark.parametrize("text, error, instead", REFUSED, ids=[t for t, _, _ in REFUSED])
def test_what_the_language_lacks_is_refused_as_the_readme_says(text, error, instead):
    with pytest.raises(ValueError) as info:
        parse_formula(text)
    assert str(info.value) == error
    for alternative in instead:
        parse_formula(alternative)


def test_the_tables_cover_every_operator_spelling():
    written = " ".join(text for text, _ in LANGUAGE)
    for spelling in ["<", ">", ">=", "<=", "==", "$", "!", "not", "&&", "and", "||", "or", "->",
                     "implies", "F[", "eventually[", "G[", "globally[", "U[", "until[", "true",
                     "false"]:
        assert spelling in written, spelling


def test_sessions_give_the_output_shown():
    # The sessions run in order in one namespace, as a reader types them.
    sessions = blocks_of("pycon")
    assert sessions
    test = doctest.DocTestParser().get_doctest("\n".join(sessions), {}, "README", "README.md", 0)
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.failures == 0


def test_formulas_in_the_text_parse():
    # The part that shows the module, up to the tests and tools; printed forms, refused texts and
    # their errors are checked above, and every other span there that compares is a formula.
    shows_the_module = PROSE[: PROSE.index("\n## Running the tests\n")]
    checked = {printed for _, printed in LANGUAGE}
    checked |= {text for text, _, _ in REFUSED} | {error for _, error, _ in REFUSED}
    compares = re.compile(r"\s(?:[<>]=?|==)\s")
    formulas = [s for s in code_spans(shows_the_module) if compares.search(s) and s not in checked]
    assert len(formulas) > len(LANGUAGE)
    for formula in formulas:
        parse_formula(formula)


@pytest.mark.parametrize("code", blocks_of("python"))
def test_code_runs_and_prints_what_its_comments_say(code, capsys):
    exec(compile(code, "README.md", "exec"), {})
    shown = re.findall(r"^print\(.*\)\s+# (.*)$", code, flags=re.MULTILINE)
    assert capsys.readouterr().out.splitlines() == shown


def test_quoted_example_output_is_what_the_example_prints():
    [quoted] = [block for block in blocks_of("") if block.startswith("Requirement: ")]
    printed = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "monitor_trace.py")],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    printed_lines = [line.rstrip() for line in printed.splitlines()]
    for line in quoted.splitlines():
        if line.strip() != "...":
            assert line.rstrip() in printed_lines


# The grammar's rules and side notes, each with a fragment of the grammar block (or of the text
# under it) that states it and formulas that show it: (fragment, text, printed form or error).
GRAMMAR_RULES = [
    ("a -> b -> c  is  a -> (b -> c)", "x > 1 -> y > 1 -> z > 1", "(x > 1) → ((y > 1) → (z > 1))"),
    ('("->" | "implies")', "x > 1 implies y > 1 -> z > 1", "(x > 1) → ((y > 1) → (z > 1))"),
    ("left to right, as are && and U", "x > 1 || y > 1 || z > 1", "((x > 1) v (y > 1)) v (z > 1)"),
    ("left to right, as are && and U", "x > 1 && y > 1 and z > 1", "((x > 1) ∧ (y > 1)) ∧ (z > 1)"),
    (
        "left to right, as are && and U",
        "x > 1 U[0, 1] y > 1 until[0, 2] z > 1",
        "((x > 1) U[0, 1] (y > 1)) U[0, 2] (z > 1)",
    ),
    ("disjunction [ (", "x > 1 || y > 1 -> z > 1", "((x > 1) v (y > 1)) → (z > 1)"),
    (
        "conjunction := until {",
        "x > 1 && y > 1 U[0, 1] z > 1",
        "(x > 1) ∧ ((y > 1) U[0, 1] (z > 1))",
    ),
    ('unary       := ("!" | "not") unary', "! x > 1 && y > 1", "(¬(x > 1)) ∧ (y > 1)"),
    ('unary       := ("!" | "not") unary', "not not x > 1", "¬(¬(x > 1))"),
    ('("F" | "eventually") window', "eventually [0, 1](x > 1)", "F[0, 1](x > 1)"),
    ('("G" | "globally") window', "G[0.5, 2]( x > 1 )", "G[0.5, 2](x > 1)"),
    (
        "U[ and until[ without a space",
        "x > 1 until [0, 1] y > 1",
        "Parse error at position 6: Unexpected trailing characters: 'until [0, 1] y > 1'",
    ),
    ('"true" | "false"', "true || false", "(True) v (False)"),
    (
        '(number | "$" name | name)',
        "x >= $a && y == b",
        "(¬(x < $a)) ∧ ((¬(y < $b)) ∧ (¬(y > $b)))",
    ),
    ("0 <= start <= end", "F[2, 2](x > 1)", "F[2, 2](x > 1)"),
    (
        "0 <= start <= end",
        "F[2, 1](x > 1)",
        "Parse error at position 7: Invalid interval: start (2) > end (1)",
    ),
    (
        "0 <= start <= end",
        "F[-1, 1](x > 1)",
        "Parse error at position 8: Time interval bounds must be non-negative",
    ),
    ('["-"] digits ["." [digits]]', "x > -5.", "x > -5"),
    ('["-"] digits ["." [digits]]', "x > 2.25", "x > 2.25"),
    ('["-"] "." digits', "x > -.5 && y < .5", "(x > -0.5) ∧ (y < 0.5)"),
    ('["-"] digits', "x > - 5", "Parse error at position 4: Expected identifier"),
    (
        "A name starts with a letter (of any script) or `_`",
        "_é1 > 0 || Δx < 1",
        "(_é1 > 0) v (Δx < 1)",
    ),
    (
        "A name starts with a letter (of any script) or `_`",
        "1x > 0",
        'Parse error at position 0: Unexpected token: "1"',
    ),
    ("Spaces may go anywhere", "G[0,1](x>1)&&!y<2", "(G[0, 1](x > 1)) ∧ (¬(y < 2))"),
]


@pytest.mark.parametrize(
    "fragment, text, printed", GRAMMAR_RULES, ids=[text for _, text, _ in GRAMMAR_RULES]
)
def test_the_grammar_reads_as_the_readme_writes_it(fragment, text, printed):
    [grammar] = [block for block in blocks_of("text") if block.startswith("formula")]
    assert fragment in grammar or fragment in PROSE, fragment
    try:
        got = str(parse_formula(text))
    except ValueError as error:
        got = str(error)
    assert got == printed
