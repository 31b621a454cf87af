"""Floods against the virtual board that must not shut out a real player or client: RTSP
connections and sessions held or churned from many addresses, silent relay clients, a takeover
client that leaves a backlog, snapshot requests from off the subnet and in a flood; and what a
player is told when the input has no signal.

The attackers run inside the board's own network namespace (from 127.0.0.x, so that many
source addresses exist without touching the PC's network); the player is on the PC end of the
board's bridge. Every attack is bounded in count and time.

Needs root (boardsim namespaces). Binaries come from ENCODER_BUILD_DIR (default build/).
"""
import fcntl
import json
import os
import select
import socket
import subprocess
import sys
import termios
import time

import pytest
import serial

from conftest import BOARD
from test_boardsim import Board, wait_for

PROGRAMS = BOARD + ("ffprobe", "gst-launch-1.0", "python:serial")

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces")


@pytest.fixture(scope="module")
def board():
    b = Board()
    try:
        assert wait_for(lambda: f"{b.device_ip}/16" in b.status()["ip"]["eth0"], 40), b.output()[-4000:]
        assert wait_for(lambda: answers(b, 554) and answers(b, 7888), 60), b.output()[-4000:]
        # On a loaded machine the first start can miss the watchdog and power-cycle: go on once
        # the same encoderd has served for a few seconds.
        seen = {}

        def settled():
            pid = b.status()["encoderd"]["pid"]
            first = seen.setdefault(pid, time.monotonic())
            return answers(b, 554) and time.monotonic() - first > 6

        assert wait_for(settled, 90, interval=0.5), b.output()[-4000:]
        yield b
    finally:
        b.stop()


def answers(b, port):
    try:
        socket.create_connection((b.device_ip, port), timeout=2).close()
        return True
    except OSError:
        return False


def inside(board, script, **kw):
    """A Python script run in the board's network namespace (its stdin, stdout are pipes)."""
    return subprocess.Popen(["nsenter", "-t", str(board.pid()), "-n", sys.executable, "-c", script],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def url(board, name="main"):
    return "rtsp://%s:554/live/%s/av_stream" % (board.device_ip, name)


def ffprobe(u, transport="tcp", timeout=40):
    t0 = time.monotonic()
    r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
                        "stream=codec_name,width,height", "-of", "csv=p=0", u],
                       capture_output=True, text=True, timeout=timeout)
    return r, time.monotonic() - t0


def describe_status(board):
    try:
        with socket.create_connection((board.device_ip, 554), timeout=3) as s:
            s.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % url(board)).encode())
            return s.recv(4096).decode(errors="replace")[9:12]
    except OSError:
        return ""


# --- no signal --------------------------------------------------------------------------------

def test_without_a_signal_players_are_told_at_once(board):
    """No source: DESCRIBE is answered 503, so ffprobe and GStreamer stop at once instead of
    waiting for media; once a source is plugged they play."""
    assert board.ctl("source", "unplug").returncode == 0
    assert wait_for(lambda: describe_status(board) == "503", 20)
    r, took = ffprobe(url(board))
    assert r.returncode != 0 and "503" in r.stderr, r.stderr
    assert took < 10, took
    print("ffprobe without a signal stopped after %.1f s" % took)
    t0 = time.monotonic()
    g = subprocess.run(["gst-launch-1.0", "rtspsrc", "location=" + url(board), "protocols=tcp", "!", "fakesink"],
                       capture_output=True, text=True, timeout=60)
    # rtspsrc gives up at once ("Service Unavailable (503)", reported by some versions as a
    # resource it cannot open).
    out = g.stdout + g.stderr
    assert g.returncode != 0 and ("(503)" in out or "Could not open resource" in out), out
    assert time.monotonic() - t0 < 15
    assert board.ctl("source", "plug", "1280x720@60").returncode == 0
    assert wait_for(lambda: describe_status(board) == "200", 40), board.output()[-3000:]
    r, _ = ffprobe(url(board))
    assert r.returncode == 0 and r.stdout.startswith("hevc,1280,720"), r.stderr


# --- RTSP floods ------------------------------------------------------------------------------

RTSP_ATTACK = r'''
import json, select, socket, sys
URL = "rtsp://127.0.0.1:554/live/main/av_stream"
def conn(src):
    s = socket.socket(); s.settimeout(3); s.bind((src, 0)); s.connect(("127.0.0.1", 554)); return s
def ask(s, text):
    s.sendall(text.encode()); data = b""
    while b"\r\n\r\n" not in data:
        c = s.recv(4096)
        if not c: break
        data += c
    return data.decode(errors="replace")[9:12]
SETUP = "SETUP %s/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=40000-40001\r\n\r\n" % URL
OPTIONS = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"
codes = {"held": {}, "tcp_setup": {}, "udp_setup": {}}
def count(kind, code): codes[kind][code] = codes[kind].get(code, 0) + 1
held = []
# Connections from 16 addresses, as many as each may open, kept with OPTIONS.
for a in range(2, 18):
    for i in range(8):
        try:
            s = conn("127.0.0.%d" % a); count("held", ask(s, OPTIONS)); held.append(s)
        except OSError:
            count("held", "err")
# 400 SETUPs on connections that then close.
for i in range(400):
    try:
        s = conn("127.0.0.%d" % (20 + i % 8)); count("tcp_setup", ask(s, SETUP)); s.close()
    except OSError:
        count("tcp_setup", "err")
# 300 RTSP-over-UDP SETUPs from 10 addresses.
udp = []
for i in range(300):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.%d" % (30 + i % 10), 0)); u.settimeout(2)
    u.sendto(SETUP.encode(), ("127.0.0.1", 554))
    try:
        count("udp_setup", u.recv(2048).decode(errors="replace")[9:12])
    except OSError:
        count("udp_setup", "err")
    udp.append(u)
print("ready " + json.dumps(codes), flush=True)
# Keep the connections busy until told to stop (at most 90 s).
for _ in range(18):
    if select.select([sys.stdin], [], [], 5)[0]:
        break
    for s in held:
        try: s.sendall(OPTIONS.encode()); s.recv(4096)
        except OSError: pass
'''


def test_rtsp_floods_do_not_shut_out_a_player(board):
    if describe_status(board) != "200":
        assert board.ctl("source", "plug", "1280x720@60").returncode == 0
    assert wait_for(lambda: ffprobe(url(board))[0].returncode == 0, 60), board.output()[-3000:]
    attack = inside(board, RTSP_ATTACK)
    try:
        line = attack.stdout.readline()
        assert line.startswith("ready "), line + attack.stdout.read()
        codes = json.loads(line[6:])
        # The attack did fill what it could: connections and sessions were refused or made room.
        assert sum(codes["held"].values()) == 128 and codes["tcp_setup"].get("200", 0) > 0, codes
        assert codes["udp_setup"].get("200", 0) > 0, codes
        # A real player from the LAN gets in promptly, over TCP and over UDP, while the attackers
        # keep their connections and sessions.
        for transport in ("tcp", "udp"):
            r, took = ffprobe(url(board), transport)
            assert r.returncode == 0 and r.stdout.startswith("hevc,1280,720"), (transport, r.stderr, codes)
            assert took < 15, (transport, took)
            print("ffprobe over %s during the flood: %.1f s; attack %s" % (transport, took, codes))
    finally:
        attack.stdin.close()
        attack.wait(timeout=30)


# --- relays -----------------------------------------------------------------------------------

RELAY_SQUAT = r'''
import select, socket, sys
held = []
for a in range(2, 34):
    s = socket.socket(); s.bind(("127.0.0.%d" % a, 0)); s.connect(("127.0.0.1", 7888)); held.append(s)
print("ready %d" % len(held), flush=True)
select.select([sys.stdin], [], [], 60)
'''


def test_silent_relay_clients_make_room_for_a_new_one(board):
    squat = inside(board, RELAY_SQUAT)
    try:
        assert squat.stdout.readline().strip() == "ready 32"
        # Within the push-out time (10 s) of silence the table is theirs; after it a client from
        # the LAN gets a place (and the device's output).
        t0 = time.monotonic()

        def gets_in():
            c = socket.create_connection((board.device_ip, 7888), timeout=5)
            c.settimeout(0.5)
            try:
                if c.recv(1, socket.MSG_PEEK) == b"":  # refused: closed at once
                    c.close()
                    return None
            except socket.timeout:
                pass
            except OSError:
                c.close()
                return None
            return c

        client = wait_for(gets_in, 25, interval=1.0)
        assert client, "the silent clients held every place"
        assert time.monotonic() - t0 < 25
        print("a LAN client got a relay place after %.1f s" % (time.monotonic() - t0))
        with serial.Serial(str(board.dir / ".boardsim" / "rs232"), 115200, timeout=0.1) as line:
            line.write(b"to the newcomer\n")
            got = b""
            end = time.monotonic() + 5
            while b"newcomer" not in got and time.monotonic() < end:
                r, _, _ = select.select([client], [], [], 0.2)
                if r:
                    got += client.recv(4096)
            assert b"to the newcomer" in got
        client.close()
    finally:
        squat.stdin.close()
        squat.wait(timeout=30)


def test_a_takeover_client_that_leaves_gives_the_line_back_at_once(board):
    """A takeover client sends more than the line carries in seconds and hangs up once all of it
    has reached the device: its backlog is dropped and the relay on 7888 has the line again at
    once (before, the backlog went out at line speed first: 64 KiB at 115200 baud is 6 s)."""
    with serial.Serial(str(board.dir / ".boardsim" / "rs232"), 115200, timeout=0.1) as line, \
            socket.create_connection((board.device_ip, 6752), timeout=5) as guest, \
            socket.create_connection((board.device_ip, 7888), timeout=5) as relay:
        time.sleep(1.5)  # the relay lets go within a second
        guest.sendall(b"g" * 65536)
        # Everything has left the client (it is the device's to hold or drop now).
        assert wait_for(lambda: fcntl.ioctl(guest, termios.TIOCOUTQ, b"\0\0\0\0") == b"\0\0\0\0", 5)
        guest.close()
        t0 = time.monotonic()
        got = b""
        while b"relay again" not in got and time.monotonic() - t0 < 15:
            relay.sendall(b"relay again\n")
            got += line.read(65536)
        took = time.monotonic() - t0
        assert b"relay again" in got, len(got)
        assert took < 3, "the departed client's bytes held the line for %.1f s (%d of them arrived)" % (
            took, got.count(b"g"))
        print("line back %.1f s after the hang-up, %d bytes of the backlog arrived" % (took, got.count(b"g")))


# --- snapshot service -------------------------------------------------------------------------

SNAP_OFF_SUBNET = r'''
import select, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
for _ in range(5):
    s.sendto(b"ss get snap!", (sys.argv[1], 6888))
print("replies %d" % len([1 for _ in range(5) if select.select([s], [], [], 1.0)[0] and s.recv(70000)]), flush=True)
'''


def test_snapshot_service_answers_its_subnet_within_its_budget(board):
    if describe_status(board) != "200":
        assert board.ctl("source", "plug", "1280x720@60").returncode == 0
    assert wait_for((board.dir / "tmp" / "snap.jpg").exists, 40), board.output()[-3000:]
    # A sender off the device's subnet (the device's own loopback address) gets nothing.
    off = subprocess.run(["nsenter", "-t", str(board.pid()), "-n", sys.executable, "-c", SNAP_OFF_SUBNET,
                          board.device_ip], capture_output=True, text=True, timeout=30)
    assert off.stdout.strip() == "replies 0", off.stdout + off.stderr
    # A flood of 300 requests in about a second from one host of the subnet: at most its budget
    # (a burst of 4, then 2 a second).
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        t0 = time.monotonic()
        for i in range(300):
            s.sendto(b"ss get snap!", (board.device_ip, 6888))
            if i % 50 == 49:
                time.sleep(0.2)
        replies = 0
        while select.select([s], [], [], 1.0)[0]:
            s.recv(70000)
            replies += 1
        took = time.monotonic() - t0
        assert 1 <= replies <= 4 + 2 * took + 1, (replies, took)
        print("snapshot flood: %d replies to 300 requests in %.1f s" % (replies, took))
        # The same host, a moment later, still gets its snapshot.
        time.sleep(1.0)
        s.sendto(b"ss get snap!", (board.device_ip, 6888))
        assert select.select([s], [], [], 3.0)[0], "no reply"
        assert s.recv(70000)[:4] == b"\x00\x00\xfe\xfe"
    finally:
        s.close()
