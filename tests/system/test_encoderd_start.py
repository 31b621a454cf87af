"""encoderd started on an empty board root, in private namespaces."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

BUILD = os.environ.get("ENCODER_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
ENCODERD = os.path.join(BUILD, "encoderd")

PROGRAMS = ("build:encoderd", "unshare")
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="namespaces need root")


@pytest.fixture
def board():
    root = tempfile.mkdtemp(prefix="encoderd-start-")
    for d in ("etc", "tmp", "root", "customer/info"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    yield root
    shutil.rmtree(root, ignore_errors=True)


def start(root):
    # --kill-child: when this unshare ends, the namespace's first process (and so every
    # process in the PID namespace) goes with it.
    return subprocess.Popen(
        ["unshare", "--net", "--pid", "--uts", "--mount", "--fork", "--kill-child",
         "env", "ENCODER_ROOT=" + root, ENCODERD],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


def wait_for(path, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return True
        time.sleep(0.05)
    return False


SECTIONS = ["devattr", "mainattr", "subattr", "netattr", "serialattr", "manualattr", "miscattr"]


def test_empty_board_root_gets_a_default_configuration_file(board):
    proc = start(board)
    try:
        ini = os.path.join(board, "etc", "app.ini")
        assert wait_for(ini), "app.ini was not created"
        time.sleep(1.0)
        assert proc.poll() is None, proc.stdout.read().decode(errors="replace")
        lines = open(ini).read().splitlines()
        headers = [l for l in lines if l.startswith("[")]
        assert [h.strip()[1:-1] for h in headers] == SECTIONS
        assert all(len(h) == 49 for h in headers)
        key_line = re.compile(r'^[a-z0-9]+ {0,29} = "[^"]*"$')
        for l in lines:
            if not l.startswith("["):
                assert key_line.match(l), l
                assert l.index("=") == 31, l
        assert 'dhcp                           = "1              "' in lines
        assert 'videobitrate                   = "20480          "' in lines
    finally:
        stop(proc)


def test_unreadable_configuration_is_fatal_only_when_it_cannot_be_created(board):
    os.rmdir(os.path.join(board, "etc"))  # nowhere to create the file
    proc = start(board)
    try:
        proc.wait(timeout=15)
        out = proc.stdout.read().decode(errors="replace")
        assert proc.returncode != 0
        assert "MAIN_CONFIG_Recv failed with" in out
    finally:
        stop(proc)
