import gc
import subprocess
import sys
import textwrap
import threading

import pytest

import korvo_python
from korvo_python import Formula


@pytest.fixture(scope="session")
def stop_exception():
    """The module's stop exception class, which the module does not export."""
    try:
        Formula.always(-1, 1, Formula.true_())
    except BaseException as error:  # noqa: B036 - the stop derives from BaseException only
        return type(error)
    pytest.fail("a negative bound did not stop")


def run_isolated(code):
    """Runs `code` in a fresh interpreter, so that a crash cannot take pytest down with it."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        # A guard against a hang only; no result depends on it.
        timeout=600,
    )


def run_on_other_thread(function):
    """Runs `function` on a new thread; returns {"result": ...} or {"error": ...}."""
    # Garbage left by earlier code (thread-bound objects in reference cycles) is collected
    # here, on its own thread, not by a collection that the other thread happens to start.
    gc.collect()
    outcome = {}

    def target():
        try:
            outcome["result"] = function()
        except BaseException as error:  # noqa: B036 - the stop derives from BaseException only
            # Without its traceback the error holds no frame of this thread, so no reference
            # cycle can let the collector release the objects the frames saw on another thread.
            outcome["error"] = error.with_traceback(None)

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    return outcome


def pytest_report_header(config):
    return f"korvo_python {korvo_python.__version__} from {korvo_python.__file__}"
