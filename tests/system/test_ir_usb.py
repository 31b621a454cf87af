"""Keyboard/mouse relay (TCP 7890) into boardsim's USB host, IR relay (7889) and takeover port
(6753) into boardsim's IR controller model, IR codes received by the model back to 7889
clients, the UDP snapshot service through `avctl snapshot` + ffprobe, and the controller link
to a listener on TCP 18888.

Needs root (boardsim namespaces). Binaries come from ENCODER_BUILD_DIR (default build/).
"""
import base64
import os
import select
import socket
import stat
import struct
import subprocess
import tempfile
import time

import pytest

from conftest import BOARD
from test_boardsim import BUILD, wait_for
from protocol_peer import protocol_board

AVCTL = BUILD / "tools" / "avctl" / "avctl"

PROGRAMS = BOARD + ("build:tools/avctl/avctl", "ffprobe")
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces")


@pytest.fixture(scope="module")
def board():
    with protocol_board(ready=lambda b: connects(b, 7890) and connects(b, 7889)) as b:
        yield b


def connects(b, port):
    try:
        socket.create_connection((b.device_ip, port), timeout=2).close()
        return True
    except OSError:
        return False


def recv_until(s, want, timeout=5.0):
    got = b""
    end = time.monotonic() + timeout
    while want not in got and time.monotonic() < end:
        r, _, _ = select.select([s], [], [], 0.1)
        if r:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    return got


def kvm(report, kind):
    msg = bytes(report).ljust(8, b"\0") + kind.encode()
    return b"\x00\x00\xfe\xfe" + struct.pack("<H", len(msg) + 6) + msg


def hid(board):
    return board.status()["hid"]


def ir(board):
    return board.status()["ir"]


def ccf(freq, pairs):
    words = [0, freq, len(pairs), 0] + [w for p in pairs for w in p]
    body = b"".join(struct.pack(">H", w) for w in words)
    return b"\x00\x00\xfe\xfe" + struct.pack("<H", len(body) + 6) + body


def test_keys_and_mouse_reach_the_host_and_a_leaving_client_releases(board):
    c = socket.create_connection((board.device_ip, 7890), timeout=5)
    try:
        # Garbage and a bad header first; a frame split over two sends.
        frame = kvm([0x02, 0, 0x04], "K")
        c.sendall(b"\x01\x02\x00\x00\xfe\xfe\x05\x00" + frame[:5])
        time.sleep(0.1)
        c.sendall(frame[5:] + kvm([1, 5, 0xFB, 0], "B") + kvm([0, 0, 0x10, 0, 0x20], "m"))
        assert wait_for(lambda: "Shift+A" in hid(board)["keyboard"]["last"], 10), hid(board)
        assert wait_for(lambda: "buttons 1 dx 5 dy -5 wheel 0" in hid(board)["mouse"]["last"], 10), hid(board)
        assert wait_for(lambda: "buttons 0 x 4096 y 8192 wheel 0" in hid(board)["absolute"]["last"], 10)
        # Shift+A is still held on the host.
        assert hid(board)["keyboard"]["last"][-1] == "Shift+A"
        # The host switches Caps Lock on: every client hears it as a status frame.
        assert board.ctl("hid", "leds", "2").returncode == 0
        assert recv_until(c, b"\x00\x00\xfe\xfe\x07\x00\x02") .endswith(b"\x00\x00\xfe\xfe\x07\x00\x02")
    finally:
        c.close()
    assert wait_for(lambda: hid(board)["keyboard"]["last"][-1] == "none", 10), hid(board)
    # A new client first gets the last LED byte as it is.
    c2 = socket.create_connection((board.device_ip, 7890), timeout=5)
    try:
        assert recv_until(c2, b"\x02", 5) == b"\x02"
    finally:
        c2.close()


def test_ir_codes_reach_the_controller_and_received_codes_reach_the_clients(board):
    c = socket.create_connection((board.device_ip, 7889), timeout=5)
    try:
        code = bytes.fromhex("0000ffff0e002a00ec406f006f40")
        before = ir(board)["frames_total"]
        c.sendall(code[:7])
        time.sleep(0.2)
        c.sendall(code[7:])
        assert wait_for(lambda: ir(board)["frames_total"] == before + 1, 10), ir(board)
        assert ir(board)["frames"][-1] == code.hex()
        # The controller receives a code: the relay's client gets it as one frame.
        received = bytes.fromhex("0000ffff0c002a00ec406f00")
        time.sleep(2.5)  # the client's hold on the relay ends
        assert board.ctl("ir", "receive", received.hex()).returncode == 0
        got = recv_until(c, received, 5)
        # Controller output before the frame travels with it: here, at most the model's answer to
        # the voltage command the device sent at start (board type MS).
        assert got.endswith(received), got.hex()
        assert got[:-len(received)] in (b"", bytes.fromhex("a55b228101000000000000005c")), got.hex()
        assert ir(board)["voltage"] == 1
    finally:
        c.close()


def test_codes_queue_behind_the_busy_controller_in_order(board):
    # The model holds GPIO 63 busy for each code's burst time: five codes in one send and one
    # from the control protocol all arrive, whole and in order.
    codes = [bytes.fromhex("0000ffff0e002a00ec40%02x006f40" % (0x10 + i)) for i in range(5)]
    c = socket.create_connection((board.device_ip, 7889), timeout=5)
    try:
        before = ir(board)["frames_total"]
        c.sendall(b"".join(codes))
        assert wait_for(lambda: ir(board)["frames_total"] >= before + 5, 10), ir(board)
        assert ir(board)["frames"][-5:] == [x.hex() for x in codes]
    finally:
        c.close()
    via_protocol = bytes.fromhex("0000ffff0e002a00ec4077006f40")
    # "ir data" has no answer.
    board.peer.send("ir data", board.devid, {"data": base64.b64encode(via_protocol).decode()})
    assert wait_for(lambda: ir(board)["frames"][-1] == via_protocol.hex(), 10), ir(board)


def test_takeover_converts_learned_codes(board):
    t = socket.create_connection((board.device_ip, 6753), timeout=5)
    try:
        before = ir(board)["frames_total"]
        # Two codes in one send, then a malformed one (frequency word out of range), then one more.
        t.sendall(ccf(0x6D, [(0x16, 0x16)]) + ccf(0x6D, [(0x20, 0x20)]) + ccf(0x31, [(1, 1)]))
        t.sendall(ccf(0x6D, [(0x16, 0x16)]))
        assert wait_for(lambda: ir(board)["frames_total"] >= before + 3, 10), ir(board)
        frames = ir(board)["frames"][-3:]
        assert frames[0] == "0000ffff10002a00ec406f006f4001c0"
        assert frames[1].startswith("0000ffff10002a00ec40a200a240")
        assert frames[2] == frames[0]
        # 60 pairs: two frames of 132 bytes.
        t.sendall(ccf(0x6D, [(0x16, 0x16)] * 60))
        assert wait_for(lambda: ir(board)["frames_total"] >= before + 5, 10), ir(board)
        halves = [bytes.fromhex(f.rstrip(".")) for f in ir(board)["frames"][-2:]]
        for h in halves:
            assert struct.unpack("<H", h[4:6])[0] == 132 and h[8:10] == b"\0\0"
    finally:
        t.close()


def test_snapshot_service_sends_the_current_picture(board):
    key_file = board.dir / "etc" / "snapkey"
    assert wait_for(key_file.exists, 10)
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    key = dict(line.split("=") for line in key_file.read_text().split())
    assert board.ctl("source", "plug", "1280x720@60").returncode == 0
    snap = board.dir / "tmp" / "snap.jpg"
    assert wait_for(snap.exists, 40), board.output()[-3000:]
    # A request without the exclamation mark is not answered.
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.sendto(b"ss get snap", (board.device_ip, 6888))
        assert select.select([s], [], [], 1.0)[0] == []
        s.sendto(b"xx ss get snap! yy", (board.device_ip, 6888))
        assert select.select([s], [], [], 3.0)[0], "no reply"
        data = s.recv(70000)
        assert data[:4] == b"\x00\x00\xfe\xfe"
        assert struct.unpack("<II", data[4:12]) == (144, len(data))
    finally:
        s.close()
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "snap.jpg")
        r = subprocess.run([str(AVCTL), "snapshot", board.device_ip, out, "--key", key["key"], "--iv", key["iv"]],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                "-of", "csv=p=0", out], capture_output=True, text=True, timeout=30)
        assert probe.returncode == 0, probe.stderr
        codec, width, height = probe.stdout.strip().split(",")[:3]
        assert codec == "mjpeg" and int(width) > 0 and int(height) > 0
        # A wrong key is noticed, not written as a broken picture.
        bad = "00" * 16
        r = subprocess.run([str(AVCTL), "snapshot", board.device_ip, out + "2", "--key", bad, "--iv", bad,
                            "--timeout", "2"], capture_output=True, text=True, timeout=30)
        assert r.returncode != 0 and not os.path.exists(out + "2")


def test_controller_link_registers_with_the_control_box(board):
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind((board.host_ip, 18888))
    lst.listen(2)
    try:
        assert board.peer.ask("config get device", board.devid, ctrl="ctrl", timeout=3) is not None
        assert select.select([lst], [], [], 15)[0], "the controller link did not connect"
        conn, _ = lst.accept()
        with conn:
            assert recv_until(conn, b"}", 5) == ('{"mac":"%s"}' % board.devid).encode()
    finally:
        lst.close()


# A second control box in a namespace of the test on the board's bridge: listens on 18888, makes
# itself known with a discovery request carrying "ctrl", and prints what the link sends it.
SECOND_BOX = r"""
import select, socket, sys
sys.path.insert(0, sys.argv[1])
from protocol_peer import GROUP, frame, request_text
addr, devid = sys.argv[2], sys.argv[3]
lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
lst.bind((addr, 18888))
lst.listen(1)
tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
tx.bind((addr, 0))
tx.sendto(frame(request_text("config get device", devid, ctrl="ctrl")), (GROUP, 8002))
print("asked", flush=True)
if not select.select([lst], [], [], float(sys.argv[4]))[0]:
    sys.exit("no connection")
conn, _ = lst.accept()
conn.settimeout(5)
print(conn.recv(4096).decode(), flush=True)
"""


def test_controller_link_moves_to_a_new_control_box_at_its_turn():
    from test_netsvc import Peer as NamespacePeer
    with protocol_board() as b:
        first = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        first.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        first.bind((b.host_ip, 18888))
        first.listen(2)
        box = None
        try:
            assert b.peer.ask("config get device", b.devid, ctrl="ctrl", timeout=3) is not None
            assert select.select([first], [], [], 15)[0], "the controller link did not connect"
            conn, _ = first.accept()
            registration = ('{"mac":"%s"}' % b.devid).encode()
            assert recv_until(conn, b"}", 5) == registration

            box = NamespacePeer(b.bridge, addr=f"169.254.{b.subnet}.2/24")
            second = box.start("/usr/bin/python3", "-c", SECOND_BOX, os.path.dirname(__file__),
                               f"169.254.{b.subnet}.2", b.devid, "45", stdout=subprocess.PIPE, text=True)
            out, _ = second.communicate(timeout=60)
            # The link moved at its next 30-second turn: registered with the new box, and the
            # connection to the first one closed.
            assert out.split() == ["asked", registration.decode()], out + b.output()[-3000:]
            conn.settimeout(10)
            rest = b""
            while (chunk := conn.recv(4096)):
                rest += chunk
            assert rest in (b"", registration), rest
            conn.close()
        finally:
            first.close()
            if box is not None:
                box.close()
