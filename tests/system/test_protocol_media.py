"""Control-protocol commands about the picture, against a board with its HDMI source plugged:
"stream get" read by a controller and its URLs played by ffprobe, "iframe get" seen as key
frames by ffprobe, "ip get" and "device showme" (the status LED).

Every datagram goes to the group 239.255.255.250 on the test's own bridge (TTL 1) or back to the
board; nothing leaves the machine. Needs root (boardsim namespaces).
"""
import os
import subprocess
import threading
import time

import pytest

from conftest import BOARD
from protocol_peer import protocol_board
from test_boardsim import BUILD, wait_for
from test_hdmi_input import probe_until

AVCTL = BUILD / "tools" / "avctl" / "avctl"

PROGRAMS = BOARD + ("build:tools/avctl/avctl", "ffprobe", "stdbuf")
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces")


def signal_up(board):
    return "VideoStart: clear connect status" in board.output()


@pytest.fixture(scope="module")
def board():
    with protocol_board() as b:
        assert b.ctl("source", "plug", "1280x720@60").returncode == 0
        assert wait_for(lambda: signal_up(b), 60), b.output()[-4000:]
        probe_until(b, "main", (1280, 720))
        yield b


def stream_get(board):
    a = board.peer.ask("stream get", board.devid)
    assert a is not None, "no answer to stream get"
    return a["stream"]


def test_stream_get_describes_both_streams_as_a_player_finds_them(board):
    r = subprocess.run([str(AVCTL), "set", board.devid, "alias", "Stage Left", "--iface", board.host_ip],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    streams = wait_for(lambda: (s := stream_get(board))[0]["alias"] == "Stage Left" and s, 10)
    assert streams, stream_get(board)
    assert len(streams) == 2
    main, sub = streams
    for s, path in ((main, "main"), (sub, "sub")):
        assert s["status"] == "true" and s["alias"] == "Stage Left", s
        assert s["url"] == f"rtsp://{board.device_ip}:554/live/{path}/av_stream", s
        assert s["vsync"] == "8", s  # 1280x720 at 60 Hz
        assert s["id"] == streams[0]["id"]
        # The URL plays, at the size the record announces.
        probe_until(board, path, (int(s["width"]), int(s["height"])))
    assert (main["width"], main["height"]) == ("1280", "720")

    # Without a source the record says so, and announces no HDCP.
    assert board.ctl("source", "unplug").returncode == 0
    try:
        st = wait_for(lambda: (s := stream_get(board))[0]["status"] == "false" and s, 20)
        assert st and all(s["status"] == "false" and s["hdcp"] == 0 for s in st), st
    finally:
        assert board.ctl("source", "plug", "1280x720@60").returncode == 0
        assert wait_for(lambda: stream_get(board)[0]["status"] == "true", 60), board.output()[-4000:]


def test_ip_get_answers_the_address_in_use(board):
    a = board.peer.ask("ip get", board.devid)
    assert a is not None
    assert a["ip"] == board.device_ip and isinstance(a["id"], int), a
    r = subprocess.run([str(AVCTL), "get", board.devid, "ip", "--json", "--iface", board.host_ip],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and board.device_ip in r.stdout, r.stdout + r.stderr


def test_device_showme_blinks_the_status_led(board):
    # Streaming: the status LED is steady on.
    assert wait_for(lambda: board.status()["leds"]["status"] == "on", 15), board.status()["leds"]
    r = subprocess.run([str(AVCTL), "showme", board.devid, "--iface", board.host_ip], capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    # 200 ms on, 200 ms off for a while, then steady again.
    blink = wait_for(lambda: isinstance(s := board.status()["leds"]["status"], int) and 300 <= s <= 600, 10)
    assert blink, board.status()["leds"]
    assert wait_for(lambda: board.status()["leds"]["status"] == "on", 60), board.status()["leds"]


def key_frame_times(packets):
    return [t for t, flags in packets if "K" in flags]


def test_iframe_get_asks_the_encoders_at_most_once_a_second(board):
    # Key frames come once a second (GOP = frame rate); each request the device passes on adds
    # one more, seen by a player as a key frame less than a GOP after the one before.
    url = f"rtsp://{board.device_ip}/live/sub/av_stream"
    player = subprocess.Popen(["stdbuf", "-oL", "ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                               "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0",
                               "-read_intervals", "%+12", url], stdout=subprocess.PIPE, text=True)
    packets = []

    def read():
        for line in player.stdout:
            parts = line.strip().split(",")  # "1.035933,K__," (pts, flags)
            if len(parts) >= 2 and parts[0].replace(".", "", 1).isdigit():
                packets.append((float(parts[0]), parts[1]))
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        # Two regular key frames first.
        assert wait_for(lambda: len(key_frame_times(packets)) >= 2, 30), packets[-5:]
        # A burst of five requests within a quarter of a second, then one more after the second.
        first = time.monotonic()
        for _ in range(5):
            board.peer.send("iframe get", board.devid)
            time.sleep(0.06)
        assert wait_for(lambda: time.monotonic() - first > 1.2, 5)
        board.peer.send("iframe get", board.devid)
        seen = len(packets)
        # Long enough for the last request's key frame and one regular one after it.
        assert wait_for(lambda: len(packets) >= seen + 90, 30), len(packets)
    finally:
        player.terminate()
        player.wait(timeout=10)
        reader.join(timeout=10)
    keys = key_frame_times(packets)
    gop = 1.0
    early = [b for a, b in zip(keys, keys[1:]) if b - a < 0.8 * gop]
    assert len(early) == 2, (keys, board.output()[-2000:])
