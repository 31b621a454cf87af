"""Stream settings on the virtual board: a control datagram with values outside the device's
limits (a bit rate or frame rate of 0, 99999 kbit/s, 200 pictures a second, a sub stream above
its own limits) is refused and changes nothing, stored or running; both streams keep delivering
pictures; avctl refuses such values before it sends them.

Every datagram goes to the board over the test's own bridge; the players decode from the board's
address on that bridge. Needs root (boardsim namespaces).
"""
import json
import os
import subprocess

import pytest

from conftest import BOARD
from protocol_peer import protocol_board
from test_boardsim import BUILD, wait_for
from test_hdmi_input import ini_value

AVCTL = BUILD / "tools" / "avctl" / "avctl"
FFMPEG = "ffmpeg"

PROGRAMS = BOARD + ("build:tools/avctl/avctl", "ffmpeg")

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces")


@pytest.fixture(scope="module")
def board():
    with protocol_board() as b:
        r = b.ctl("source", "plug", "1280x720@50")
        assert r.returncode == 0, r.stdout + r.stderr
        yield b


def pictures(board, stream, seconds=3):
    """Decoded pictures of one stream in `seconds` of play (bounded by ffmpeg's own time-out)."""
    url = f"rtsp://{board.device_ip}/live/{stream}/av_stream"
    try:
        r = subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                            "-timeout", "5000000", "-i", url, "-t", str(seconds), "-map", "0:v", "-f", "framecrc",
                            "-"], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return 0
    return sum(1 for line in r.stdout.splitlines() if line.strip() and not line.startswith("#"))


def tx(board, sub=False):
    a = board.peer.ask("config get tx sub params" if sub else "config get tx params", board.devid)
    assert a is not None, "no answer"
    return a["txparams"]


def request(params, sub, **change):
    keys = (["enctype", "fps", "ratecontrol", "bitrate", "audiofreq", "audiobitrate", "audioenable", "width", "height"]
            if sub else ["enctype", "encres", "fps", "ratecontrol", "bitrate", "audioinput", "audiocodec", "audiofreq",
                         "audiobitrate", "audioenable"])
    out = {k: params[k] for k in keys}
    out.update(change)
    return {"txparams": out}


def test_settings_outside_the_limits_cannot_silence_the_streams(board):
    assert wait_for(lambda: pictures(board, "main", 2) > 0, 60), "no pictures before the attack:\n" + \
        board.output()[-3000:]
    main, sub = tx(board), tx(board, sub=True)
    attacks = [
        (False, {"bitrate": "0"}), (False, {"fps": "0"}), (False, {"bitrate": "99999"}), (False, {"fps": "200"}),
        (False, {"bitrate": "-5"}), (False, {"audioenable": 7}),
        (True, {"bitrate": "0"}), (True, {"fps": "0"}), (True, {"bitrate": "20480"}), (True, {"width": 641}),
        (True, {"width": 4000, "height": 3000}),
    ]
    for is_sub, change in attacks:
        board.peer.send("config set tx sub params" if is_sub else "config set tx params", board.devid,
                        request(sub if is_sub else main, is_sub, **change))
    # Settings that are not answered: read back what the device holds after all of them.
    for key in ("bitrate", "fps", "audioenable", "enctype"):
        assert tx(board)[key] == main[key], key
    for key in ("bitrate", "fps", "width", "height"):
        assert tx(board, sub=True)[key] == sub[key], key

    # A change within the limits is taken (and saved); nothing of the refused ones was.
    board.peer.send("config set tx params", board.devid, request(main, False, bitrate="4000"))
    assert wait_for(lambda: tx(board)["bitrate"] == "4000", 10)
    assert wait_for(lambda: (board.dir / "etc/app.ini").exists() and
                    ini_value(board, "mainattr", "videobitrate") == "4000", 15)
    assert ini_value(board, "mainattr", "fps") == main["fps"]
    assert ini_value(board, "subattr", "videobitrate") == sub["bitrate"]

    # Both streams still deliver pictures (a few tries: the machine is shared).
    for stream in ("main", "sub"):
        assert wait_for(lambda: pictures(board, stream) >= 10, 60), stream + "\n" + board.output()[-3000:]


def test_avctl_checks_the_limits_before_sending(board):
    cases = [("main", "bitrate=0", "1024 to 20480"), ("main", "fps=200", "1 to 60"),
             ("sub", "bitrate=20480", "256 to 2048"), ("sub", "width=641", "320 to 960")]
    for stream, word, limit in cases:
        r = subprocess.run([str(AVCTL), "set", board.devid, stream, word, "--iface", board.host_ip],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode != 0 and limit in r.stderr, (word, r.stdout, r.stderr)
    assert tx(board)["fps"] != "200"
    assert json.dumps(tx(board, sub=True)).find('"20480"') < 0


def test_serial_parity_the_port_does_not_know_is_refused(board):
    before = board.peer.ask("serial get params", board.devid)["serialparams"]
    board.peer.send("serial set params", board.devid,
                    {"serialparams": {"baudrate": "9600", "databits": "7", "parity": "9", "stopbits": "2"}})
    # The server answers in the order it receives: the read comes after the refused change.
    assert board.peer.ask("serial get params", board.devid)["serialparams"] == before
    assert board.peer.ask("config get device", board.devid)["device"]["serialpa"] != 9
