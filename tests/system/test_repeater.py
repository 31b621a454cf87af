"""The HDMI repeater of board types 0 and 1: the virtual source plugs into the repeater model
on I2C bus 0, which passes it on to the receiver once the device's kit has routed it; the
device follows the repeater's 5 V, lock and HDCP state.

Needs root (boardsim namespaces). Binaries come from ENCODER_BUILD_DIR (default build/).
"""
import os
import time

import pytest

from conftest import BOARD
from test_hdmi_input import ctl_ok, first_after, make_board, probe_until, wait_device_ready  # noqa: F401

PROGRAMS = BOARD + ("ffprobe",)
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces")


def repeater_ready(board):
    wait_device_ready(board)
    assert first_after(board, 0, r"gsv out", 40), board.output()
    assert first_after(board, 0, r"s32RXHdcpMode=", 10), board.output()


@pytest.mark.parametrize("board_type", [0, 1])
def test_source_streams_through_the_repeater(make_board, board_type):
    board = make_board(board_type=board_type)
    repeater_ready(board)
    t0 = time.time()
    ctl_ok(board, "source", "plug", "1920x1080@60", "hdcp")
    assert first_after(board, t0, r"AVSource_SetGsv2002LockSta = \[1\]", 10), board.output()
    assert first_after(board, t0, r"----EN_SIGNAL_LOCK", 20), board.output()
    assert first_after(board, t0, r"Hdcp Change,hdcp_state 1", 10), board.output()
    probe_until(board, "main", (1920, 1080))

    # Pulling the cable: 5 V gone, lock lost, sending stopped.
    t1 = time.time()
    ctl_ok(board, "source", "unplug")
    assert first_after(board, t1, r"Input5V 0", 5), board.output()
    assert first_after(board, t1, r"AVSource_SetGsv2002LockSta = \[0\]", 5), board.output()
    assert first_after(board, t1, r"EN_SIGNAL_NO_CONNECTION", 10), board.output()


def test_1366x768_is_flagged_incompatible_on_the_repeater(make_board):
    board = make_board(board_type=0)
    repeater_ready(board)
    t0 = time.time()
    ctl_ok(board, "source", "plug", "1366x768@60", "force")
    assert first_after(board, t0, r"g_video_incompatible 1", 10), board.output()
    t1 = time.time()
    ctl_ok(board, "source", "plug", "1920x1080@60")
    assert first_after(board, t1, r"g_video_incompatible 0", 10), board.output()
