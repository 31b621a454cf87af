"""The RS-232 port of the virtual board: a control system on the PC end of the line
(DIR/.boardsim/rs232, opened with pyserial or socat) gets the device's answers; commands for
decoders reach an `avctl decoder-sim`; bytes flow between the line and TCP 7888, and TCP 6752
takes the port over.

Needs root (boardsim namespaces). Binaries come from ENCODER_BUILD_DIR (default build/).
"""
import json
import os
import select
import socket
import subprocess
import time

import pytest
import serial

from conftest import BOARD
from test_boardsim import Board, BUILD, wait_for

AVCTL = BUILD / "tools" / "avctl" / "avctl"

PROGRAMS = BOARD + ("build:tools/avctl/avctl", "socat")
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces")


@pytest.fixture(scope="module")
def board():
    b = Board()
    try:
        assert wait_for(lambda: f"{b.device_ip}/16" in b.status()["ip"]["eth0"], 40), b.output()
        assert wait_for(lambda: relay_up(b), 30), "no relay on 7888:\n" + b.output()
        yield b
    finally:
        b.stop()


def relay_up(b):
    try:
        socket.create_connection((b.device_ip, 7888), timeout=2).close()
        return True
    except OSError:
        return False


@pytest.fixture
def line(board):
    """The PC end of the RS-232 line, as a control system opens it."""
    s = serial.Serial(str(board.dir / ".boardsim" / "rs232"), 115200, timeout=0.1)
    s.reset_input_buffer()
    yield s
    s.close()


def read_until(s, want, timeout=5.0):
    """Bytes read from a serial line or a socket until `want` is in them (or the time is up)."""
    got = b""
    end = time.monotonic() + timeout
    while want not in got and time.monotonic() < end:
        if isinstance(s, socket.socket):
            r, _, _ = select.select([s], [], [], 0.1)
            chunk = s.recv(4096) if r else b""
            if r and not chunk:
                break
        else:
            chunk = s.read(4096)
        got += chunk
    return got


def quiet(s, seconds):
    """What arrives within `seconds` (expected: nothing)."""
    return read_until(s, b"\x00never\x00", seconds)


def test_commands_get_exact_answers(board, line):
    line.write(b"GET MAC\r")
    assert read_until(line, b"\r\n\r\n") == f"[SUCCESS]MAC is {board.mac}.\r\n\r\n".encode()
    # Split across writes, junk before it, a line nobody knows.
    for part in (b"FOO\r\n\x00\x01", b"SET DE", b"C 0 ID 4", b"\r"):
        line.write(part)
        time.sleep(0.05)
    assert read_until(line, b"\r\n\r\n") == b"[ERROR]DEC range 1~762.\r\n\r\n"
    line.write(b"SET ENC 12 EDID DEFAULT 6\r")
    assert read_until(line, b"\r\n\r\n") == \
        b"[ERROR]EDID parameter out of range. Type \"HELP\" for more information.\r\n\r\n"
    line.write(b"HELP\r")
    text = read_until(line, b"[18:1680x1050@60 19:1920x1200@60]\r\n")
    assert text.startswith(b"/*Commands For Encoder And Decoder Control*/\r\n")
    assert text.count(b"\r\n") == 27
    # Text that runs on without a CR is thrown away; the next command is answered.
    line.write(b"X" * 3000)
    assert quiet(line, 0.5) == b""
    line.write(b"tail of the long line\rGET MAC\r")
    assert read_until(line, b"\r\n\r\n") == f"[SUCCESS]MAC is {board.mac}.\r\n\r\n".encode()
    assert quiet(line, 0.5) == b""


def test_the_line_settings_are_visible(board):
    serial_status = board.status()["serial"]
    assert serial_status["rs232"]["line"] == {"baud": 115200, "stopbits": 1}
    assert serial_status["ir"]["line"]["baud"] == 57600
    assert serial_status["rs232"]["pc"] == str(board.dir / ".boardsim" / "rs232")


def test_commands_for_decoders_reach_a_decoder(board, line):
    sim = subprocess.Popen([str(AVCTL), "decoder-sim", "--id", "5", "--iface", board.host_ip, "--duration", "30"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)  # joined the group
        line.write(b"set dec 5 switch 3 all\r")
        assert read_until(line, b"\r\n\r\n") == b"[SUCCESS]Set decoder 005 from encoder 003.\r\n\r\n"
        line.write(b"SET DEC 5 OUTPUT RESOLUTION 6\r")
        assert read_until(line, b"\r\n\r\n") == b"[SUCCESS]Set decoder 005 resolution to 720P@60Hz.\r\n\r\n"
        want = ["matrix set v3", "serial matrix set v2", "ir matrix set v2", "usb matrix set v2",
                "config set rx scale"]
        seen, text = [], ""
        end = time.monotonic() + 10
        while len(seen) < len(want) and time.monotonic() < end:
            r, _, _ = select.select([sim.stdout], [], [], 0.5)
            if not r:
                continue
            chunk = os.read(sim.stdout.fileno(), 65536).decode()
            if not chunk:
                break
            text += chunk
            *done, text = text.split("\n")
            for out in done:
                msg = json.loads(out)
                if msg.get("request", {}).get("device") == [{"id": "5"}]:
                    seen.append(msg)
        assert [m["request"]["cmd"] for m in seen] == want
        assert seen[0]["rxsource"] == {"txid": "3"}
        assert seen[4]["scale"] == 6
    finally:
        sim.terminate()
        sim.wait(timeout=10)


def test_bytes_flow_between_the_line_and_tcp_and_takeover(board, line):
    with socket.create_connection((board.device_ip, 7888), timeout=5) as relay:
        time.sleep(0.2)
        line.write(b"from the line\n")
        assert read_until(relay, b"from the line\n") == b"from the line\n"
        relay.sendall(b"\x00\x01binary from tcp\xff")
        assert read_until(line, b"tcp\xff") == b"\x00\x01binary from tcp\xff"
        # The takeover port has the line to itself while it is connected.
        with socket.create_connection((board.device_ip, 6752), timeout=5) as guest:
            time.sleep(1.5)  # the relay lets go within a second
            line.write(b"to the guest\n")
            assert read_until(guest, b"to the guest\n") == b"to the guest\n"
            guest.sendall(b"guest says\n")
            assert read_until(line, b"guest says\n") == b"guest says\n"
            relay.sendall(b"held back\n")
            assert quiet(line, 0.5) == b""
            # No command is interpreted while the takeover port has the line.
            line.write(b"GET MAC\r")
            assert read_until(guest, b"GET MAC\r") == b"GET MAC\r"
            assert quiet(line, 0.5) == b""
        assert quiet(relay, 0.3) == b""
        # The relay takes the line back within about a second.
        time.sleep(1.5)
        line.write(b"back\n")
        assert read_until(relay, b"back\n").endswith(b"back\n")


def test_socat_is_a_terminal_on_the_line(board):
    # socat as a person's terminal program: raw line, 115200 baud.
    p = subprocess.Popen(["socat", "-", f"{board.dir}/.boardsim/rs232,raw,echo=0,b115200"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        time.sleep(0.3)
        # Enter first: it ends whatever partial line earlier tests left.
        p.stdin.write(b"\rGET MAC\r")
        p.stdin.flush()
        got = b""
        end = time.monotonic() + 5
        while b"\r\n\r\n" not in got and time.monotonic() < end:
            r, _, _ = select.select([p.stdout], [], [], 0.2)
            if r:
                got += os.read(p.stdout.fileno(), 4096)
        assert got.endswith(f"[SUCCESS]MAC is {board.mac}.\r\n\r\n".encode())
    finally:
        p.terminate()
        p.wait(timeout=10)


def test_serial_settings_from_the_control_protocol_reach_the_port(board, line):
    device = board.mac.replace(":", "")
    r = subprocess.run([str(AVCTL), "set", device, "serial", "9600", "7", "even", "2", "--iface", board.host_ip],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    want = {"baud": 9600, "stopbits": 2}
    assert wait_for(lambda: board.status()["serial"]["rs232"]["line"] == want, 5), board.status()["serial"]
    ini = board.dir / "etc" / "app.ini"
    assert wait_for(lambda: 'parity                         = "2' in ini.read_text(), 10)
    assert 'databits                       = "7' in ini.read_text()
    # The reopened port still answers (at the new rate of the line).
    line.reset_input_buffer()
    line.write(b"GET MAC\r")
    assert read_until(line, b"\r\n\r\n", 10) == f"[SUCCESS]MAC is {board.mac}.\r\n\r\n".encode()
    r = subprocess.run([str(AVCTL), "set", device, "serial", "115200", "8", "none", "1", "--iface", board.host_ip],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    assert wait_for(lambda: board.status()["serial"]["rs232"]["line"]["baud"] == 115200, 5)
