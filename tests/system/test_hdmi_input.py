"""HDMI input end to end on the virtual board: the virtual source is plugged, unplugged and
changed with `boardsim ctl source ...`; players reach the device's RTSP streams on its own
address from this side of the board's bridge (ffprobe), and the device's log tells when it saw
each change.

Needs root (boardsim's namespaces) and ffprobe.
"""
import datetime
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import BOARD
from test_boardsim import Board, wait_for

FFPROBE = shutil.which("ffprobe")

PROGRAMS = BOARD + ("ffprobe",)
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces")

# Budgets with room for a loaded 2-core machine; bench/hdmi_plug_bench.py measures the real
# times (about 0.8 s to a built chain after a plug, about 0.2 s to the removed snapshot).
PLUG_TO_CHAIN_S = 3.0
UNPLUG_TO_LOSS_S = 0.5
UNPLUG_TO_SNAP_GONE_S = 1.5

STAMP = re.compile(r"^\[(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\]: (.*)$")


@pytest.fixture
def make_board(request):
    boards = []

    def make(**kw):
        b = Board(**kw)
        boards.append(b)
        return b

    request.addfinalizer(lambda: [b.stop() for b in reversed(boards)])
    return make


def log_lines(board):
    """(wall-clock seconds, text) of every stamped line of the device's console."""
    path = board.dir / ".boardsim/console.log"
    now = datetime.datetime.now()
    out = []
    for raw in path.read_text(errors="replace").splitlines():
        m = STAMP.match(raw.split("| ", 1)[-1])
        if not m:
            continue
        day, hh, mm, ss, ms, text = m.groups()
        t = now.replace(day=int(day), hour=int(hh), minute=int(mm), second=int(ss), microsecond=int(ms) * 1000)
        out.append((t.timestamp(), text))
    return out


def first_after(board, t0, pattern, timeout):
    """Wall-clock time of the first log line after t0 that matches, or None."""
    rx = re.compile(pattern)

    def find():
        for t, text in log_lines(board):
            if t >= t0 - 0.002 and rx.search(text):
                return t
        return None

    return wait_for(find, timeout, interval=0.05)


def probe(board, stream, timeout=20):
    """(codec, width, height) of the stream's video, or None when no picture arrives."""
    url = f"rtsp://{board.device_ip}/live/{stream}/av_stream"
    try:
        r = subprocess.run([FFPROBE, "-v", "error", "-rtsp_transport", "tcp", "-timeout", "5000000",
                            "-analyzeduration", "500000", "-probesize", "500000", "-select_streams", "v:0",
                            "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url],
                           capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    for line in r.stdout.splitlines():
        parts = line.strip().split(",")
        if len(parts) == 3 and parts[1].isdigit() and int(parts[1]) > 0:
            return parts[0], int(parts[1]), int(parts[2])
    return None


def probe_until(board, stream, size, timeout=30):
    got = wait_for(lambda: (p := probe(board, stream)) and p[1:] == size and p, timeout, interval=0.2)
    assert got, f"{stream} stream never delivered {size}: last {probe(board, stream)}\n" + board.output()
    return got


def ini_value(board, section, key):
    sect = None
    for line in (board.dir / "etc/app.ini").read_text().splitlines():
        s = line.strip()
        if s.startswith("["):
            sect = s.strip("[]")
        elif sect == section and "=" in s:
            k, v = s.split("=", 1)
            if k.strip() == key:
                return v.strip().strip('"').strip()
    return None


def ctl_ok(board, *args):
    r = board.ctl(*args)
    assert r.returncode == 0, r.stdout + r.stderr
    return r


def wait_device_ready(board):
    # The HDMI input is up once its start-up EDID is in force.
    assert first_after(board, 0, r"AVSource Start Success", 30), board.output()
    assert wait_for(lambda: board.status()["hdmi"]["hot_plug"], 10), "hot-plug never raised"


def test_plug_streams_both_sizes_and_unplug_tears_down(make_board):
    board = make_board(board_type=2)
    wait_device_ready(board)
    st = board.status()["hdmi"]
    assert st["source"] is None and st["sending"] is None

    t_plug = time.time()
    ctl_ok(board, "source", "plug", "1920x1080@60")
    t_lock = first_after(board, t_plug, r"----EN_SIGNAL_LOCK", 20)
    t_chain = first_after(board, t_plug, r"VideoStart: clear connect status", 20)
    assert t_lock and t_chain, board.output()
    assert t_chain - t_plug <= PLUG_TO_CHAIN_S, f"chain built {t_chain - t_plug:.2f} s after the plug"

    assert probe_until(board, "main", (1920, 1080))
    sub = (int(ini_value(board, "subattr", "width")), int(ini_value(board, "subattr", "height")))
    assert probe_until(board, "sub", sub)
    st = board.status()["hdmi"]
    assert st["source"] == "1920x1080@60" and st["sending"] == "1920x1080@60" and st["hot_plug"]
    assert len(st["edid"]) == 512 and st["edid"].startswith("00ffffffffffff00")

    snap = board.dir / "tmp/snap.jpg"
    assert wait_for(snap.exists, 10), "no snapshot while video runs"

    t_unplug = time.time()
    ctl_ok(board, "source", "unplug")
    gone = wait_for(lambda: not snap.exists() and time.time(), 10, interval=0.01)
    t_loss = first_after(board, t_unplug, r"EN_SIGNAL_NO_CONNECTION", 10)
    t_stop = first_after(board, t_unplug, r"^enOperate:2$", 10)
    assert t_loss and t_stop, board.output()
    assert t_loss - t_unplug <= UNPLUG_TO_LOSS_S, f"loss seen {t_loss - t_unplug:.3f} s after the unplug"
    assert gone and gone - t_unplug <= UNPLUG_TO_SNAP_GONE_S, "snapshot file not removed in time"
    assert board.status()["hdmi"]["source"] is None
    # Nothing is encoded any more: a player gets no picture.
    assert probe(board, "main", timeout=12) is None
    time.sleep(1.5)
    assert not snap.exists(), "snapshot written again without a signal"


# 1080i is not in the device's EDID: only a source forced to it sends it.
@pytest.mark.parametrize("second,size", [(["1280x720@60"], (1280, 720)), (["1920x1080@60i", "force"], (1920, 1080))])
def test_new_timing_rebuilds_at_the_new_size(make_board, second, size):
    board = make_board(board_type=3)
    wait_device_ready(board)
    ctl_ok(board, "source", "plug", "1920x1080@60")
    probe_until(board, "main", (1920, 1080))
    chains_before = sum(1 for _, t in log_lines(board) if t == "enOperate:1")

    t0 = time.time()
    ctl_ok(board, "source", "plug", *second)
    # The input reports a loss, then the new lock; the chain is torn down and built again.
    assert first_after(board, t0, r"EN_SIGNAL_NO_CONNECTION", 10), board.output()
    assert first_after(board, t0, r"^enOperate:2$", 10), board.output()
    w = int(second[0].split("x")[0])
    assert first_after(board, t0, rf"TIMING: u16VideoWidth\[{w}\]", 20), board.output()
    probe_until(board, "main", size)
    assert sum(1 for _, t in log_lines(board) if t == "enOperate:1") > chains_before
    if second[0].endswith("i"):
        assert first_after(board, t0, r"^enSan:1$", 5), "interlaced input not announced as such"


def test_new_edid_pulses_hot_plug_and_the_source_relocks(make_board, tmp_path):
    board = make_board(board_type=2)
    wait_device_ready(board)
    ctl_ok(board, "source", "plug", "1920x1080@60")
    probe_until(board, "main", (1920, 1080))
    edid_before = board.status()["hdmi"]["edid"]

    # Preset 2 offers 1280x720 only: the source has to fall back to it after reading the EDID.
    ini = board.dir / "etc/app.ini"
    text = ini.read_text()
    new = re.sub(r'(edidindex\s*=\s*")\d+', r"\g<1>2", text)
    assert new != text
    ini.write_text(new)

    t0 = time.time()
    ctl_ok(board, "power-cycle")
    # Watch the hot-plug line from outside: high once the receiver is up with its built-in
    # EDID, then low while the new EDID is loaded, then high again.
    samples = []
    end = time.time() + 25
    while time.time() < end:
        samples.append((time.time(), board.status()["hdmi"]["hot_plug"]))
        if len(samples) > 2 and samples[-1][1] and any(not h for _, h in samples) and \
                board.status()["hdmi"]["sending"] == "1280x720@60":
            break
        time.sleep(0.05)
    lows, start = [], None
    for t, high in samples:
        if not high and start is None:
            start = t
        elif high and start is not None:
            lows.append(t - start)
            start = None
    assert any(1.1 <= d <= 3.0 for d in lows), f"no hot-plug pulse of about 1.2 s: {lows}"

    # Loss reported before the pulse, a fresh lock after it, at the timing the new EDID allows.
    t_pulse = first_after(board, t0, r"it6616 hpd low", 20)
    t_loss = first_after(board, t0, r"EN_SIGNAL_NO_CONNECTION", 20)
    t_lock = first_after(board, t0, r"----EN_SIGNAL_LOCK", 20)
    assert t_pulse and t_loss and t_lock and t_loss <= t_pulse < t_lock, board.output()
    st = board.status()["hdmi"]
    assert st["edid"] != edid_before
    assert st["sending"] == "1280x720@60"
    probe_until(board, "main", (1280, 720))


@pytest.mark.parametrize("timing", ["2560x1440@60"])
def test_unsupported_timing_is_not_encoded_and_flagged(make_board, timing):
    board = make_board(board_type=2)
    wait_device_ready(board)
    t0 = time.time()
    # A source forced to a mode the EDID does not offer.
    ctl_ok(board, "source", "plug", timing, "force")
    w = timing.split("x")[0]
    assert first_after(board, t0, rf"TIMING: u16VideoWidth\[{w}\]", 20), board.output()
    assert first_after(board, t0, r"g_video_incompatible 1", 5), board.output()
    time.sleep(1.5)
    texts = [t for ts, t in log_lines(board) if ts >= t0]
    assert "----------------EN_SIGNAL_LOCK" not in texts
    assert "enOperate:1" not in texts, "an unsupported timing was encoded"
    assert not (board.dir / "tmp/snap.jpg").exists()

    # A supported timing clears the flag and streams.
    t1 = time.time()
    ctl_ok(board, "source", "plug", "1920x1080@60")
    assert first_after(board, t1, r"g_video_incompatible 0", 20), board.output()
    probe_until(board, "main", (1920, 1080))
