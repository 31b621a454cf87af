"""A wedged thread restarts the virtual board: the supervision loop stops feeding the watchdog
once a watched thread misses its check-in deadline, and boardsim power-cycles encoderd.

Uses encoderd_stall, a test-only build of encoderd whose watched threads stop at their next
check-in when the board file /tmp/stall_thread names them.
"""
import os
import time

import pytest

from conftest import BOARD
from test_boardsim import BUILD, Board, wait_for

STALL = BUILD / "encoderd_stall"

PROGRAMS = BOARD + ("build:encoderd_stall",)
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces")


@pytest.fixture
def board():
    b = Board(encoderd=STALL)
    yield b
    b.stop()


# Thread name, whether it runs only while a source is streaming, and how long its deadline plus
# the watchdog's 3 s may take at most (with slack for a loaded machine).
CASES = [
    ("Main_Misc_Thread", False, 12),
    ("pool_worker", False, 12),
    ("MediaTimer", False, 20),
    ("VStream0", True, 12),
]


@pytest.mark.parametrize("thread,streaming,limit", CASES)
def test_a_stuck_thread_is_named_and_the_watchdog_restarts_the_board(board, thread, streaming, limit):
    st = wait_for(lambda: (s := board.status())["watchdog"]["armed"] and s["watchdog"]["timeout"] == 3 and s, 30)
    assert st, board.output()
    # Fed by the supervision loop while every thread checks in: no restart in the first seconds.
    assert wait_for(lambda: "Main_Misc_Thread: start1" in board.output(), 20), board.output()
    assert board.status()["encoderd"]["starts"] == 1
    if streaming:
        # The fetch threads are watched only while they run: from the first frames on.
        assert board.ctl("source", "plug", "1280x720@60").returncode == 0
        assert wait_for(lambda: "EN_SIGNAL_LOCK" in board.output(), 40), board.output()

    (board.dir / "tmp" / "stall_thread").write_text(thread + "\n")
    t0 = time.monotonic()
    st = wait_for(lambda: (s := board.status())["encoderd"]["starts"] == 2 and s, limit + 10, interval=0.1)
    assert st, board.output()
    assert st["encoderd"]["last_restart"] == "watchdog"
    assert time.monotonic() - t0 <= limit
    # The console keeps what the old encoderd wrote before the power cycle; it may come in late.
    assert wait_for(lambda: f"thread {thread} stuck" in board.output(), 10), board.output()[-4000:]
    # /tmp is empty after the power cycle: the new encoderd runs normally and keeps the board up.
    assert wait_for(lambda: board.status()["watchdog"]["armed"], 30)
    assert board.status()["encoderd"]["starts"] == 2
