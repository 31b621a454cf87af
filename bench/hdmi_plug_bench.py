#!/usr/bin/python3
"""Whole-system bench of the HDMI input on the virtual board: plug-to-first-RTP-packet and
unplug-to-stop over N plug/unplug cycles (median and worst).

  sudo bench/hdmi_plug_bench.py [--build build] [--cycles 20] [--timing 1920x1080@60] [--warmup 30]

Plug to first packet: from `boardsim ctl source plug` until a player that keeps asking
(DESCRIBE, SETUP over TCP, PLAY; a new session every 100 ms, up to 8 at once;
a session silent for 1.2 s, longer than the one-second GOP, is dropped) receives the first RTP packet of the main
stream. Join: in every cycle, once the stream runs, a new player (its own connection,
DESCRIBE, SETUP over TCP, PLAY) measures from the PLAY reply to its first RTP packet, which is
the start of a key frame with its parameter sets: the first decodable picture. It joins just
after the first player's first packet, which is a key frame, so without the key-frame request
every PLAY makes it would wait nearly a whole GOP: the worst phase. The first plug
(not counted) is held for --warmup seconds, so that the virtual encoders have coded their
first GOP at that timing and replay it from then on (a hardware encoder's cost; see
docs/media.md). Unplug to stop: from `source unplug` until the last RTP packet that player receives.
Both include the control request itself (a few ms); a negative unplug time means the
last packet left before the unplug (sending stopped within one frame). The device's log gives
the unplug-to-loss and unplug-to-teardown times on the device side. Needs root (boardsim's namespaces).
"""
import argparse
import os
import pathlib
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "scripts"))
from run_watch import first_packet, interleaved_frames, start_play  # noqa: E402


class Player:
    """A minimal RTSP player over TCP interleaved that records RTP packet arrival times."""

    def __init__(self, host, path):
        self.host, self.url = host, f"rtsp://{host}/{path}"
        self.packets = []  # arrival times (time.monotonic) of RTP packets on channel 0
        self.run = True
        self.lock = threading.Lock()
        self.active = 0
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def session(self):
        s = socket.create_connection((self.host, 554), timeout=1.0)
        try:
            started = start_play(s, self.url)
            if started is None:
                return
            buf = started[2]
            s.settimeout(0.05)
            last = time.monotonic()
            while self.run:
                # A session that gets nothing (no signal, or the stream was restarted under
                # it) is dropped and asked for again. A new session starts at the next key
                # frame (the GOP is one second), so it is given a little longer than that.
                if time.monotonic() - last > 1.2:
                    return
                channels, buf = interleaved_frames(buf)
                if 0 in channels:
                    now = time.monotonic()
                    last = now
                    with self.lock:
                        self.packets.extend(now for ch in channels if ch == 0)
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    return
                buf += chunk
        finally:
            s.close()

    def attempt(self):
        try:
            self.session()
        except (OSError, ConnectionError, AttributeError):
            pass
        with self.lock:
            self.active -= 1

    def loop(self):
        # A player asks again every 100 ms while its sessions wait (up to 8 at once), so the
        # first packet is the earliest any player could have had.
        while self.run:
            with self.lock:
                start = self.active < 8
                if start:
                    self.active += 1
            if start:
                threading.Thread(target=self.attempt, daemon=True).start()
            time.sleep(0.1)

    def stop(self):
        self.run = False
        self.thread.join(timeout=5)


def join_once(host, path, timeout=5.0):
    """Seconds from the PLAY reply to the first RTP packet of a new player, or None."""
    try:
        with socket.create_connection((host, 554), timeout=2.0) as s:
            started = start_play(s, f"rtsp://{host}/{path}")
            return None if started is None else first_packet(s, started[2], timeout)
    except (OSError, ConnectionError, AttributeError):
        return None


def percentile(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


STAMP = re.compile(r"\[(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\]: (.*)$")


def log_lines(path):
    """(wall-clock seconds, text) of the device's stamped log lines."""
    import datetime
    now = datetime.datetime.now()
    out = []
    for raw in path.read_text(errors="replace").splitlines():
        m = STAMP.search(raw)
        if m:
            d, hh, mm, ss, ms, text = m.groups()
            t = now.replace(day=int(d), hour=int(hh), minute=int(mm), second=int(ss), microsecond=int(ms) * 1000)
            out.append((t.timestamp(), text))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(REPO / "build"))
    ap.add_argument("--cycles", type=int, default=20)
    ap.add_argument("--timing", default="1920x1080@60")
    ap.add_argument("--warmup", type=float, default=30.0)
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (boardsim's namespaces)")
    boardsim = pathlib.Path(args.build) / "tools/boardsim/boardsim"
    root = pathlib.Path(tempfile.mkdtemp(prefix="bsbench-"))
    bridge = "bsb" + uuid.uuid4().hex[:8]
    subnet = 231
    host_ip, device_ip = f"169.254.{subnet}.1", f"169.254.{subnet}.10"
    mac = f"02:00:5e:42:0a:{subnet - 1:02x}"
    out = open(root / "boardsim.out", "w")
    proc = subprocess.Popen([str(boardsim), "run", "--dir", str(root / "board"), "--bridge", bridge, "--ip",
                             f"{host_ip}/24", "--mac", mac, "--board-type", "2"], stdout=out, stderr=subprocess.STDOUT)

    def ctl(*a):
        return subprocess.run([str(boardsim), "ctl", "--dir", str(root / "board"), *a], capture_output=True,
                              text=True, timeout=30)

    plug, unplug, join = [], [], []
    device = {"loss": [], "teardown": [], "lock": [], "chain": []}
    player = None
    try:
        end = time.monotonic() + 30
        while ctl("status").returncode != 0 and time.monotonic() < end:
            time.sleep(0.2)
        log = root / "board/.boardsim/console.log"
        while b"AVSource Start Success" not in log.read_bytes() and time.monotonic() < end:
            time.sleep(0.2)
        time.sleep(2.5)  # the start-up EDID pulse
        player = Player(device_ip, "live/main/av_stream")
        # Cycle -1 warms up the player and the encoders' first start; it is not counted.
        for cycle in range(-1, args.cycles):
            n0 = len(player.packets)
            t0 = time.monotonic()
            w0 = time.time()
            ctl("source", "plug", args.timing)
            while len(player.packets) == n0 and time.monotonic() - t0 < 20:
                time.sleep(0.002)
            if len(player.packets) == n0:
                print(f"cycle {cycle}: no packet within 20 s", file=sys.stderr)
                continue
            if cycle >= 0:
                plug.append(player.packets[n0] - t0)
                lines = log_lines(log)
                for name, rx in (("lock", "----EN_SIGNAL_LOCK"), ("chain", "VideoStart: clear connect status")):
                    t = next((t for t, text in lines if t >= w0 - 0.002 and re.search(rx, text)), None)
                    if t is not None:
                        device[name].append(t - w0)
            if os.environ.get("BENCH_DEBUG"):
                print(f"cycle {cycle}: plug {(player.packets[n0] - t0) * 1000:.0f} ms", file=sys.stderr)
            hold_until = time.monotonic() + (args.warmup if cycle < 0 else 1.0)
            if cycle >= 0:
                j = join_once(device_ip, "live/main/av_stream")
                if j is None:
                    print(f"cycle {cycle}: the joining player got no packet", file=sys.stderr)
                else:
                    join.append(j)
            time.sleep(max(0.0, hold_until - time.monotonic()))
            t1 = time.monotonic()
            w1 = time.time()
            ctl("source", "unplug")
            # The last packet: none for 2 s.
            while time.monotonic() - (player.packets[-1] if player.packets else t1) < 2.0:
                time.sleep(0.01)
            if cycle < 0:
                time.sleep(1.8)
                continue
            # Negative: the packet before the unplug was already the last one.
            unplug.append(player.packets[-1] - t1)
            lines = log_lines(log)
            for name, rx in (("loss", "EN_SIGNAL_NO_CONNECTION"), ("teardown", "^enOperate:2$")):
                t = next((t for t, text in lines if t >= w1 - 0.002 and re.search(rx, text)), None)
                if t is not None:
                    device[name].append(t - w1)
            time.sleep(1.8)  # the loss hold-off of the input before the next plug
    finally:
        if player:
            player.stop()
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
        if os.environ.get("BENCH_KEEP"):
            print("board kept in", root, file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)

    def show(name, v):
        if v:
            print(f"{name:28s} n={len(v):2d}  median {statistics.median(v) * 1000:7.1f} ms  "
                  f"p99 {percentile(v, 0.99) * 1000:7.1f} ms  worst {max(v) * 1000:7.1f} ms  "
                  f"best {min(v) * 1000:7.1f} ms")
    print(f"HDMI plug/unplug on the virtual board, {args.timing}, {args.cycles} cycles, "
          f"load average {os.getloadavg()[0]:.1f}")
    show("plug -> lock logged", device["lock"])
    show("plug -> chain built", device["chain"])
    show("plug -> first RTP packet", plug)
    show("join: PLAY -> key frame", join)
    show("unplug -> last RTP packet", unplug)
    show("unplug -> loss logged", device["loss"])
    show("unplug -> chain torn down", device["teardown"])


if __name__ == "__main__":
    main()
