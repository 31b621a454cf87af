"""The first run of a newcomer: `scripts/run` builds, starts the virtual board with a 1080p60
source plugged in, and once the device streams prints how to watch it. The test runs it as a
user would (on a bridge and subnet of its own), waits for the printed URL, decodes pictures
from it with ffmpeg, and stops it with Ctrl-C (SIGINT to its process group), after which the
board's namespace must be gone.
"""
import os
import random
import re
import signal
import subprocess
import threading
import time
import uuid

import pytest
from rtsp_peer import decode

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(os.environ.get("ENCODER_BUILD_DIR", os.path.join(REPO, "build")))

PROGRAMS = ("build:tools/boardsim/boardsim", "build:encoderd", "build:tools/avctl/avctl", "cmake", "ip", "ffmpeg")
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (boardsim's namespaces)")


def free_subnet():
    routes = subprocess.run(["ip", "-4", "route"], capture_output=True, text=True).stdout
    for _ in range(100):
        n = random.randint(2, 250)
        if f"169.254.{n}." not in routes:
            return n
    pytest.skip("no free 169.254.N.0/24 subnet")


class Run:
    """scripts/run in its own process group, its output collected line by line."""

    def __init__(self, tmp_path):
        self.subnet = free_subnet()
        self.bridge = "bfr" + uuid.uuid4().hex[:8]
        env = dict(os.environ, BUILD_DIR=BUILD, BOARD_DIR=str(tmp_path / "board"))
        args = [os.path.join(REPO, "scripts", "run"), "--bridge", self.bridge, "--ip", f"169.254.{self.subnet}.1/24",
                "--mac", f"02:00:5e:42:0a:{self.subnet - 1:02x}", "--board-type", "2"]
        self.proc = subprocess.Popen(args, cwd=str(tmp_path), env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def text(self):
        with self.lock:
            return "\n".join(self.lines)

    def wait_for(self, pattern, timeout):
        rx = re.compile(pattern, re.M)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = rx.search(self.text())
            if m:
                return m
            if self.proc.poll() is not None:
                break
            time.sleep(0.2)
        return None

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)  # what Ctrl-C does in a terminal
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self.reader.join(timeout=10)
        subprocess.run(["ip", "link", "del", self.bridge], capture_output=True)


def test_first_run_prints_how_to_watch_and_the_stream_decodes(tmp_path):
    run = Run(tmp_path)
    try:
        # The build is up to date here; board start, plug and the first pictures take seconds.
        m = run.wait_for(r"^\s+ffplay -rtsp_transport tcp (rtsp://\S+/live/main/av_stream)$", 240)
        assert m, run.text()[-4000:]
        url = m.group(1)
        out = run.text()
        assert "HDMI source: 1920x1080@60" in out, "a 1080p60 source is plugged by default"
        assert f"gst-launch-1.0 rtspsrc location={url} " in out
        assert f"vlc {url}" in out
        assert re.search(r"boardsim ctl --dir \S+ source plug 1280x720@60", out)
        assert re.search(r"Main stream \(H265\)", out), out[-2000:]
        frames, err = decode(url, "tcp", 4)
        # The virtual encoders code their first GOP live (slowly on a shared PC), then replay it:
        # at first some pictures, then the source's full rate.
        assert len(frames) >= 10, (len(frames), err[-2000:])
        assert all(size == 1920 * 1080 * 3 // 2 for _, size in frames)
        pts = [p for p, _ in frames]
        assert pts == sorted(pts) and len(set(pts)) == len(pts)
        best, end = 0, time.monotonic() + 90
        while best < 100 and time.monotonic() < end:
            frames, err = decode(url, "tcp", 2)
            best = max(best, len(frames))
        assert best >= 100, f"at most {best} pictures in 2 s of a 60 Hz source: {err[-1000:]}"
    finally:
        run.stop()
    assert run.proc.returncode == 0, run.text()[-3000:]
    assert "boardsim: stopping" in run.text(), "boardsim's last words pass through after Ctrl-C"
    netns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    hexes = re.findall(r"bsim-[0-9a-f]{8}", run.text())
    for ns in set(hexes):
        assert ns not in netns, f"{ns} left behind"
