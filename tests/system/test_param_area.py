"""The parameter area of the virtual board (serial number and MAC address in flash) under power
cuts: the board's flash is cut in the middle of the writes of an RS-232 "SET MAC" (each erase
and program of both copies), the board is power-cycled without its /etc copies of the identity,
and the device reads its serial number and a whole MAC address (the old or the new one) back
from the flash.

Needs root (boardsim namespaces). Binaries come from ENCODER_BUILD_DIR (default build/).
"""
import os
import time

import pytest
import serial

from conftest import BOARD
from test_boardsim import Board, wait_for

PROGRAMS = BOARD
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces")

NEW_MAC = "02:11:22:33:44:55"


def ask(line, command, timeout=30):
    """The device's answer to one RS-232 command, sent again each second until one comes (the
    device's UART may still be starting)."""
    got = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        line.reset_input_buffer()
        line.write(command)
        stop = time.monotonic() + 1.0
        got = b""
        while time.monotonic() < stop and b"\r\n\r\n" not in got:
            got += line.read(4096)
        if b"\r\n\r\n" in got:
            return got
    return got


def open_line(board):
    return serial.Serial(str(board.dir / ".boardsim" / "rs232"), 115200, timeout=0.1)


# Operations of the first write on a new board: erase copy B, program B, erase copy A, program A.
@pytest.mark.parametrize("cut", [1, 2, 3, 4])
def test_power_cut_while_the_mac_is_set_keeps_the_identity(cut):
    b = Board()
    try:
        etc = b.dir / "etc"
        assert wait_for(lambda: (etc / "sn").exists() and (etc / "mac").exists(), 60), b.output()
        serial_number = (etc / "sn").read_text()
        old_mac = (etc / "mac").read_text()
        assert serial_number and old_mac == b.mac

        fault = b.dir / ".boardsim" / "flash_fault"
        marker = b.dir / ".boardsim" / "flash_cut"
        with open_line(b) as line:
            assert b"[SUCCESS]MAC is" in ask(line, b"GET MAC\r"), b.output()[-3000:]
            fault.write_text(f"cut {cut}")
            # Sent until the write is cut: once it is, the command's thread never returns.
            cut_seen = False
            end = time.monotonic() + 30
            while not cut_seen and time.monotonic() < end:
                line.write(f"SET MAC {NEW_MAC}\r".encode())
                cut_seen = wait_for(marker.exists, 1.0, interval=0.02)
        fault.unlink()
        assert cut_seen, "the write was not cut:\n" + b.output()[-3000:]
        marker.unlink()
        # The /etc copies may hold either value (or be half written): the flash must do alone.
        for name in ("mac", "sn"):
            (etc / name).unlink(missing_ok=True)
        starts = b.status()["encoderd"]["starts"]
        r = b.ctl("power-cycle")
        assert r.returncode == 0, r.stderr
        assert wait_for(lambda: b.status()["encoderd"]["starts"] > starts and (etc / "sn").exists()
                        and (etc / "mac").exists(), 60), b.output()[-3000:]
        assert (etc / "sn").read_text() == serial_number
        mac = (etc / "mac").read_text()
        # Until the first copy is whole the old address stands; after it, the new one.
        assert mac == (old_mac if cut <= 2 else NEW_MAC), b.output()[-3000:]
        assert "use random mac" not in b.output()
        with open_line(b) as line:
            answer = ask(line, b"GET MAC\r")
        assert answer == f"[SUCCESS]MAC is {mac}.\r\n\r\n".encode(), answer
    finally:
        b.stop()
