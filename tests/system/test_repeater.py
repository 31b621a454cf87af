"""The HDMI repeater of board types 0 and 1: the virtual source plugs into the repeater model
on I2C bus 0, which passes it on to the receiver once the device's kit has routed it; the
device follows the repeater's 5 V, lock and HDCP state.

Needs root (boardsim namespaces). Binaries come from ENCODER_BUILD_DIR (default build/).
"""
import os
import subprocess
import threading
import time

import pytest

from conftest import BOARD
from protocol_peer import Peer
from test_boardsim import wait_for
from test_hdmi_input import ctl_ok, first_after, make_board, probe_until, wait_device_ready  # noqa: F401

PROGRAMS = BOARD + ("ffprobe", "ffmpeg")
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


# The HDCP state reaches decoders in-band: a private SEI unit on the main stream whose last byte
# is the state plus 1 (H.264: type 6, H.265: type 39).
def hdcp_units(data, state):
    s = bytes([state + 1])
    return data.count(b"\x06\xff\xa5\x00" + s) + data.count(b"\x4e\x01\xff\xa5\x00" + s)


def test_new_output_hdcp_mode_announces_the_state_again(make_board):
    board = make_board(board_type=0)
    repeater_ready(board)
    ctl_ok(board, "source", "plug", "1920x1080@60", "hdcp")
    assert first_after(board, 0, r"Hdcp Change,hdcp_state 1", 20), board.output()
    probe_until(board, "main", (1920, 1080))

    # A player on the main stream keeps the units as they arrive.
    url = f"rtsp://{board.device_ip}/live/main/av_stream"
    player = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", url,
                               "-map", "0:v", "-c", "copy", "-f", "data", "-"], stdout=subprocess.PIPE)
    got = bytearray()
    reader = threading.Thread(target=lambda: [got.extend(c) for c in iter(lambda: player.stdout.read(4096), b"")],
                              daemon=True)
    reader.start()
    peer = Peer(board.host_ip)
    try:
        # Playing, and the state is not announced again while nothing changes.
        assert wait_for(lambda: len(got) > 200_000, 30), len(got)
        assert hdcp_units(bytes(got), 1) == 0
        # Output HDCP mode 1 over the control protocol: the state goes out again, unchanged.
        peer.send("config set hdcp mode", board.mac.replace(":", ""), {"hdcp": 1})
        assert wait_for(lambda: hdcp_units(bytes(got), 1) >= 1, 15), board.output()[-3000:]
        assert first_after(board, 0, r"Hdcp Change,hdcp_state 1,s32HdcpMode2 1", 5), board.output()
        # A value the repeater does not have is refused, and announces nothing.
        seen = hdcp_units(bytes(got), 1)
        peer.send("config set hdcp mode", board.mac.replace(":", ""), {"hdcp": 7})
        a = peer.ask("config get hdcp mode", board.mac.replace(":", ""))
        assert a is not None and a["info"]["hdcp"] == 1, a
        assert hdcp_units(bytes(got), 1) == seen
    finally:
        peer.close()
        player.terminate()
        player.wait(timeout=10)
        reader.join(timeout=10)
