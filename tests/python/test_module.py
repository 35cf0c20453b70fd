"""The module object: its attributes, __all__ upkeep, docstring and re-import."""

import doctest
import importlib
import importlib.util
import os
import shutil
import site
import subprocess
import sys
import sysconfig

import pytest

import korvo_python
from korvo_python import Formula, Monitor, MonitorOutput, parse_formula

MODULE_NAMES = [
    "__version__",
    "__doc__",
    "parse_formula",
    "Formula",
    "Variables",
    "MonitorOutput",
    "Monitor",
]


def test_all_lists_the_added_names_in_order():
    assert korvo_python.__all__ == MODULE_NAMES


def test_version():
    assert korvo_python.__version__ == "0.2.1"


def test_installed_as_one_top_level_extension_module():
    spec = korvo_python.__spec__
    assert spec.parent == ""
    assert spec.origin.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
    assert not hasattr(korvo_python, "__path__")
    # The test run imports the installed module, never one from the source tree (a virtual
    # environment under build/ is an installation of its own).
    installed = {sysconfig.get_path("platlib"), sysconfig.get_path("purelib")}
    installed.add(site.getusersitepackages())
    assert os.path.realpath(os.path.dirname(spec.origin)) in {os.path.realpath(d) for d in installed}


def test_module_docstring():
    doc = korvo_python.__doc__
    assert doc.startswith("Online Signal Temporal Logic (STL) monitoring library.\n")
    assert doc.endswith("\n")
    for semantics in ("DelayedQualitative", "EagerQualitative", "DelayedQuantitative", "Rosi"):
        assert f'"{semantics}"' in doc
    for line in (
        '>>> phi = korvo_python.parse_formula("G[0, 5](x > 0.5)")',
        ">>> monitor = korvo_python.Monitor(phi, semantics='DelayedQuantitative')",
        ">>> output = monitor.update('x', 1.0, 0.0)",
        ">>> print(output.to_dict())",
        ">>> phi = Formula.always(0, 5, Formula.gt('x', 0.5))",
        ">>> print(repr(output))",
    ):
        assert line in doc.splitlines()


def docstring_examples():
    """The interpreter transcripts of the module docstring, one list of examples per section."""
    sections = korvo_python.__doc__.split("\nExample: ")[1:]
    return [doctest.DocTestParser().get_examples(section) for section in sections]


@pytest.mark.parametrize(
    "index, shown",
    [(0, lambda output: [str(output), str(output.to_dict())]),
     (1, lambda output: [str(output), repr(output)])],
    ids=["parsed", "built"],
)
def test_docstring_examples_run_as_shown(index, shown, capsys):
    examples = docstring_examples()[index]
    namespace = {}
    for example in examples:
        # The transcripts show no results: every line runs silently but for its prints.
        assert example.want == ""
        exec(compile(example.source, "<module docstring>", "exec"), namespace)
    output = namespace["output"]
    assert type(output) is MonitorOutput
    assert type(namespace["monitor"]) is Monitor
    assert str(namespace["phi"]) == "G[0, 5](x > 0.5)"
    assert capsys.readouterr().out.splitlines() == shown(output)
    assert str(output) == "No verdicts available"


def test_star_import_binds_every_listed_name():
    namespace = {}
    exec("from korvo_python import *", namespace)
    del namespace["__builtins__"]
    assert sorted(namespace) == sorted(MODULE_NAMES)
    assert namespace["__doc__"] is korvo_python.__doc__
    assert namespace["__version__"] == "0.2.1"
    assert namespace["Formula"] is Formula


def test_parse_formula_function_facts():
    assert type(parse_formula).__name__ == "builtin_function_or_method"
    assert parse_formula.__name__ == "parse_formula"
    assert parse_formula.__qualname__ == "parse_formula"
    assert parse_formula.__module__ == "korvo_python"
    assert parse_formula.__self__ is korvo_python
    assert parse_formula.__text_signature__ == "(formula_str)"
    assert parse_formula.__doc__ is None


def test_reimport_makes_a_new_module_with_the_same_types(monkeypatch):
    old = korvo_python
    monkeypatch.delitem(sys.modules, "korvo_python")
    new = importlib.import_module("korvo_python")
    assert new is not old
    assert new.__all__ == MODULE_NAMES
    assert new.__all__ is not old.__all__
    assert new.__doc__ == old.__doc__
    assert new.Formula is old.Formula
    assert new.parse_formula is not old.parse_formula
    assert new.parse_formula.__self__ is new
    # Objects made through either module are one class and combine freely.
    mixed = new.Formula.and_(old.Formula.gt("x", 1), new.Formula.lt("y", 2))
    assert type(mixed) is old.Formula
    assert str(mixed) == "(x > 1) ∧ (y < 2)"


def fresh_module():
    """A module object made from the extension's definition, not yet executed."""
    spec = importlib.util.find_spec("korvo_python")
    return spec, importlib.util.module_from_spec(spec)


def test_definition_document_is_empty_until_execution():
    spec, module = fresh_module()
    assert module.__doc__ == ""
    assert not hasattr(module, "__all__")
    spec.loader.exec_module(module)
    assert module.__doc__ == korvo_python.__doc__


def test_execution_appends_to_an_existing_all_list():
    class Names(list):
        pass

    spec, module = fresh_module()
    names = Names(["earlier"])
    module.__all__ = names
    spec.loader.exec_module(module)
    assert module.__all__ is names
    assert names == ["earlier", *MODULE_NAMES]
    assert module.Formula is Formula


class MissingName(AttributeError):
    pass


def test_execution_creates_all_when_reading_it_raises_attribute_error():
    spec, module = fresh_module()

    def missing(name):
        raise MissingName(name)

    module.__getattr__ = missing
    spec.loader.exec_module(module)
    assert module.__all__ == MODULE_NAMES


class NotAnException(BaseException):
    pass


@pytest.mark.parametrize(
    "error",
    [KeyError("__all__"), KeyboardInterrupt(), SystemExit(3), MemoryError(), NotAnException()],
    ids=lambda error: type(error).__name__,
)
def test_execution_ends_with_any_other_error_from_reading_all(error):
    spec, module = fresh_module()

    def broken(name):
        raise error

    module.__getattr__ = broken
    with pytest.raises(BaseException) as info:
        spec.loader.exec_module(module)
    assert info.value is error
    assert "__version__" not in vars(module)


@pytest.mark.parametrize(
    "value, message",
    [
        (5, "'int' object is not an instance of 'list'"),
        (("a",), "'tuple' object is not an instance of 'list'"),
        (None, "'None' is not an instance of 'list'"),
    ],
)
def test_execution_refuses_an_all_that_is_not_a_list(value, message):
    spec, module = fresh_module()
    module.__all__ = value
    with pytest.raises(TypeError) as info:
        spec.loader.exec_module(module)
    assert str(info.value) == message
    assert type(info.value) is TypeError
    assert not hasattr(module, "__version__")
    assert module.__doc__ == ""


def tool_output(*command):
    if shutil.which(command[0]) is None:
        pytest.skip(f"{command[0]} is not installed")
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def test_shared_object_links_no_interpreter_library():
    needed = [
        line for line in tool_output("readelf", "-d", korvo_python.__file__).splitlines()
        if "(NEEDED)" in line
    ]
    assert needed
    assert not [line for line in needed if "libpython" in line]


def test_shared_object_exports_only_its_init_function():
    exported = tool_output("nm", "-D", "--defined-only", korvo_python.__file__).split("\n")
    functions = {line.split()[-1] for line in exported if line.split()[1:2] == ["T"]}
    assert functions == {"PyInit_korvo_python"}
