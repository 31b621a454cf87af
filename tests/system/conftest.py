"""What the system tests run must be on this machine; this checks it at the start of the run.

Each test module names the programs it runs in a module-level `PROGRAMS` tuple, and a test that
alone needs more names them with `@pytest.mark.programs(...)`. An entry is

- a program name, looked up on PATH and in /usr/sbin and /sbin (where Debian puts servers);
- "build:PATH", a program of this build, PATH relative to the build directory
  (ENCODER_BUILD_DIR, default build/);
- "python:MODULE", a Python module the test imports late (for example selenium).

Right after collection one line names everything missing and the modules that need it; every
test of such a module then fails at set-up, before its fixtures, naming what is missing and how to get it.
A missing program never turns into a skip: `scripts/setup` installs them all, and the build
makes the others.
"""
import importlib.util
import os
import pathlib
import shutil

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ENCODER_BUILD_DIR", REPO / "build")).resolve()
SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])

# What every virtual board runs: boardsim starts the service daemon and encoderd; its tests look
# inside with ip and nsenter. The DHCP lease script and the web program are named by the modules
# that use them.
BOARD = ("build:tools/boardsim/boardsim", "build:encoderd", "build:tools/firmware/servicedaemon/servicedaemon",
         "ip", "nsenter")
LEASE_SCRIPT = "build:tools/firmware/servicedaemon/udhcpc_lease"
WEB_PROGRAM = "build:tools/webcgi/webcgi"


def missing(entries):
    """The entries of `entries` that are not here, in their order, each once."""
    out = []
    for e in entries:
        if e in out:
            continue
        if e.startswith("build:"):
            p = BUILD / e[len("build:"):]
            ok = p.is_file() and os.access(p, os.X_OK)
        elif e.startswith("python:"):
            ok = importlib.util.find_spec(e[len("python:"):]) is not None
        else:
            ok = shutil.which(e, path=SEARCH_PATH) is not None
        if not ok:
            out.append(e)
    return out


def describe(entries):
    """"socat (scripts/setup installs it)" and the like, for a failure message."""
    system = [e for e in entries if not e.startswith("build:")]
    built = [e[len("build:"):] for e in entries if e.startswith("build:")]
    parts = []
    if system:
        parts.append(", ".join(e.replace("python:", "Python module ") for e in system) +
                     " (scripts/setup installs them)")
    if built:
        parts.append(", ".join(built) + f" (not built in {BUILD})")
    return "; ".join(parts)


def needed(item):
    entries = list(getattr(item.module, "PROGRAMS", ()))
    for mark in item.iter_markers("programs"):
        entries += mark.args
    return entries


def pytest_configure(config):
    config.addinivalue_line("markers", "programs(*names): programs this test runs besides its module's PROGRAMS")


def pytest_collection_finish(session):
    lacking = {}  # missing entry -> module file names
    for item in session.items:
        for e in missing(needed(item)):
            lacking.setdefault(e, set()).add(pathlib.Path(item.module.__file__).name)
    session.config._missing_programs = lacking
    if lacking:
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        lines = [f"  {describe([e])}: needed by {', '.join(sorted(mods))}" for e, mods in sorted(lacking.items())]
        text = "MISSING PROGRAMS: the tests that run them fail\n" + "\n".join(lines)
        if reporter is not None:
            reporter.write_line(text, red=True, bold=True)
        else:
            print(text)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    # Before any fixture of the test, so no fixture trips over the missing program first.
    if not getattr(item.config, "_missing_programs", None):
        return
    gone = missing(needed(item))
    if gone:
        pytest.fail("missing: " + describe(gone), pytrace=False)
