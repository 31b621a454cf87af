"""The front panel of the virtual board: the display lit by the device's display frames on
the IR controller link, driven with the panel keys through `boardsim ctl key ...`.

Needs root (boardsim namespaces). Binaries come from ENCODER_BUILD_DIR (default build/).
"""
import os
import re
import time

import pytest

from conftest import BOARD
from test_boardsim import Board, wait_for

PROGRAMS = BOARD
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces")

HOLD_MS = "5300"   # longer than the 5 s hold of a panel key
SHORT_MS = "150"


@pytest.fixture(scope="module")
def board():
    b = Board(board_type=2)  # panel keys, no repeater kit
    try:
        assert wait_for(lambda: f"{b.device_ip}/16" in b.status()["ip"]["eth0"], 40), b.output()
        assert wait_for(lambda: (b.dir / "etc/app.ini").exists(), 20), b.output()
        yield b
    finally:
        b.stop()


def display(b):
    return b.status()["display"]


def ini_value(b, section, key):
    text = (b.dir / "etc/app.ini").read_text()
    part = text.split(f"[{section}]", 1)[1] if f"[{section}]" in text else text
    m = re.search(rf"^{key}\s*=\s*\"?(-?\d+)", part, re.M)
    return int(m.group(1)) if m else None


def press(b, key, ms):
    r = b.ctl("key", key, ms)
    assert r.returncode == 0, r.stderr


def texts_during(b, seconds, until=None):
    """Distinct texts the display showed, in order: for `seconds`, or until `until(seen)` holds
    (then `seconds` is the deadline; a loaded machine runs the sequence slower). Read from the
    board's list of recent texts, so a text shown between two polls is not missed."""
    d = display(b)
    seen = [d["text"]]
    done = d["changes"]
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        d = display(b)
        new = min(d["changes"] - done, len(d["recent"]))
        done = d["changes"]
        for t in d["recent"][len(d["recent"]) - new:] if new > 0 else []:
            if seen[-1] != t:
                seen.append(t)
                if until is not None and until(seen):
                    return seen
        time.sleep(0.1)
    return seen


def test_home_display_shows_the_id(board):
    assert wait_for(lambda: display(board)["frames"] > 0, 20), board.output()
    d = display(board)
    assert re.fullmatch(r"\d{3}", d["text"]), d
    assert d["on"] is True and d["blink"] is False
    assert int(d["text"]) == ini_value(board, "manualattr", "id")


def test_ip_sequence_on_a_long_up_press(board):
    assert wait_for(lambda: display(board)["text"].isdigit(), 20)
    octets = [int(o) for o in board.device_ip.split(".")]
    want = [f"{octets[0]:03d}.", f"{octets[1]:03d}.", f"{octets[2]:03d}.", f"{octets[3]:03d}"]
    press(board, "up", HOLD_MS)
    seen = texts_during(board, 30, until=lambda seen: "IP ." in seen and seen[-1] == want[-1])
    assert "IP ." in seen, seen
    got = [t for t in seen if t in want]
    assert got == want, seen
    # Back home afterwards.
    assert wait_for(lambda: re.fullmatch(r"\d{3}", display(board)["text"]) is not None, 20), seen


def test_menu_pass_stores_id_and_edid(board):
    assert wait_for(lambda: display(board)["text"].isdigit(), 20)
    old_id = ini_value(board, "manualattr", "id") or 0
    new_id = (old_id if old_id != 0 else 1) % 762 + 1

    press(board, "both", HOLD_MS)
    assert wait_for(lambda: display(board)["text"] == "CFN", 10), display(board)
    press(board, "both", HOLD_MS)  # edit the ID: it blinks
    start = old_id if old_id != 0 else 1
    assert wait_for(lambda: display(board)["blink"] and display(board)["text"] == f"{start:03d}", 10), display(board)
    press(board, "up", SHORT_MS)
    assert wait_for(lambda: display(board)["text"] == f"{new_id:03d}", 10), display(board)
    press(board, "both", HOLD_MS)  # saved; EDID shown
    assert wait_for(lambda: ini_value(board, "manualattr", "id") == new_id, 8), (board.dir / "etc/app.ini").read_text()

    old_edid = ini_value(board, "manualattr", "edidindex")
    assert old_edid == 0
    press(board, "both", HOLD_MS)  # edit the EDID selection
    assert wait_for(lambda: display(board)["text"] == "E00" and display(board)["blink"], 10), display(board)
    press(board, "down", SHORT_MS)  # wraps to the highest panel number
    assert wait_for(lambda: display(board)["text"] == "E07", 10), display(board)
    press(board, "both", HOLD_MS)  # saved: panel 7 is user EDID 2 (index 8)
    assert wait_for(lambda: ini_value(board, "manualattr", "edidindex") == 8, 8)

    press(board, "both", HOLD_MS)  # edit the audio source, keep it
    assert wait_for(lambda: display(board)["text"] in ("AHE", "AEI"), 10), display(board)
    press(board, "both", HOLD_MS)  # saved; home with the new ID
    assert wait_for(lambda: display(board)["text"] == f"{new_id:03d}" and not display(board)["blink"], 6), \
        display(board)


def test_repeater_board_shows_the_id_sequence():
    b = Board(board_type=0)  # panel keys and the repeater
    try:
        assert wait_for(lambda: b.try_status() is not None and b.status()["display"]["frames"] > 0, 40), b.output()
        assert wait_for(lambda: re.fullmatch(r"\d{3}", display(b)["text"]) is not None, 20), display(b)
        home = display(b)["text"]
        press(b, "down", HOLD_MS)
        seen = texts_during(b, 30, until=lambda seen: "Id ." in seen and seen[-1] == home)
        assert "Id ." in seen, seen
        assert seen[-1] == home, seen
    finally:
        b.stop()
