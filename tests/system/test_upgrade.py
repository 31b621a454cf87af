"""Firmware upgrade end to end on the virtual board: images made with avctl, sent over TCP
port 5888 or through the web interface (lighttpd and its CGI inside the board), written to the
board's flash partitions; the board restarts into the new version
(the /customer tree comes from the customer partition at power-on). Refused images change
nothing; power cuts during the write leave a board that can be upgraded again.

Needs root (boardsim namespaces). Binaries come from ENCODER_BUILD_DIR (default build/).
"""
import hashlib
import os
import socket
import subprocess
import time

import pytest

from conftest import BOARD, WEB_PROGRAM
from test_boardsim import BUILD, ENCODERD, Board, wait_for

AVCTL = BUILD / "tools" / "avctl" / "avctl"

PROGRAMS = BOARD + ("build:tools/avctl/avctl", WEB_PROGRAM, "lighttpd")
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces")


@pytest.fixture
def board(tmp_path):
    b = Board(encoderd=ENCODERD, board_type=1)
    try:
        assert wait_for(lambda: port_open(b.device_ip, 5888), 60), "5888 not served:\n" + b.output()
        yield b
    finally:
        b.stop()


def port_open(ip, port):
    try:
        with socket.create_connection((ip, port), timeout=1):
            return True
    except OSError:
        return False


def avctl(*args, timeout=180, env=None):
    return subprocess.run([str(AVCTL), *map(str, args)], capture_output=True, text=True, timeout=timeout,
                          env=None if env is None else {**os.environ, **env})


def build_image(tmp_path, version, *extra, name="img.bin"):
    out = tmp_path / name
    r = avctl("image", "build", "--version", version, *extra, "--out", out)
    assert r.returncode == 0, r.stderr
    return out


def version_of(board):
    p = board.dir / "customer" / "info" / "version"
    return p.read_text() if p.exists() else None


def flash_digest(board):
    h = hashlib.sha256()
    for i in range(6):
        h.update((board.dir / "dev" / f"mtd{i}").read_bytes())
    return h.hexdigest()


def starts(board):
    return board.status()["encoderd"]["starts"]


def upgrade_and_wait(board, image, version, expected_starts):
    r = avctl("upgrade", board.device_ip, image)
    assert r.returncode == 0, r.stdout + r.stderr + board.output()
    assert "upgrade finished" in r.stdout
    assert wait_for(lambda: starts(board) >= expected_starts and version_of(board) == version, 60), board.output()
    assert not (board.dir / "root" / "update").exists()


def test_upgrade_over_tcp_restarts_once_into_the_new_version(board, tmp_path):
    assert version_of(board) == "1.0.0"
    image = build_image(tmp_path, "2.5.0")
    upgrade_and_wait(board, image, "2.5.0", 2)
    # One restart, and the device comes back serving upgrades again.
    time.sleep(1.0)
    assert starts(board) == 2
    assert wait_for(lambda: port_open(board.device_ip, 5888), 60)
    assert "TcpServer start failed" not in board.output()


def test_refused_images_change_nothing(board, tmp_path):
    good = build_image(tmp_path, "3.0", name="good.bin")
    data = bytearray(good.read_bytes())
    corrupt = tmp_path / "corrupt.bin"
    data[100] ^= 0xFF  # inside the customer partition's data
    corrupt.write_bytes(data)
    truncated = tmp_path / "truncated.bin"
    truncated.write_bytes(good.read_bytes()[:-1000])
    other_model = build_image(tmp_path, "3.0", "--model", "A4700C", name="model.bin")  # the board is an A4700MS
    before = flash_digest(board)
    for image in (corrupt, truncated, other_model):
        r = avctl("upgrade", board.device_ip, image, "--force")
        assert r.returncode == 1, r.stdout + r.stderr
        assert "refused the image" in r.stderr
    # avctl refuses a broken image before sending it, with the reason.
    r = avctl("upgrade", board.device_ip, corrupt)
    assert r.returncode == 1 and "crc err" in r.stderr
    assert flash_digest(board) == before
    assert starts(board) == 1
    assert version_of(board) == "1.0.0"
    assert not (board.dir / "root" / "update").exists()


@pytest.mark.parametrize("delay", [0.0, 0.15, 0.4])
def test_power_cut_during_the_write_leaves_an_upgradable_board(board, tmp_path, delay):
    # A large image keeps the write going long enough to cut it.
    rootfs = tmp_path / "rootfs.bin"
    rootfs.write_bytes(os.urandom(6 * 1024 * 1024))
    cust_img = build_image(tmp_path, "4.1", name="c.bin")
    big = build_image(tmp_path, "4.1", "--part", f"rootfs={rootfs}", name="big.bin")
    marker = board.dir / "root" / "update"
    sender = subprocess.Popen([str(AVCTL), "upgrade", board.device_ip, str(big)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        assert wait_for(lambda: marker.exists() or sender.poll() is not None, 120, interval=0.01)
        time.sleep(delay)
        r = board.ctl("power-cycle")
        assert r.returncode == 0, r.stderr
    finally:
        sender.wait(timeout=120)
    # Whatever the cut left, the board comes up serving upgrades and takes the image again.
    assert wait_for(lambda: port_open(board.device_ip, 5888), 60), board.output()
    if marker.exists():
        # The write was cut: the application stays down and the device waits for an image.
        assert wait_for(lambda: "Update Fail!" in board.output(), 30), board.output()
    upgrade_and_wait(board, cust_img, "4.1", starts(board) + 1)


def test_upgrade_through_the_web_interface(board, tmp_path):
    assert wait_for(lambda: port_open(board.device_ip, 80), 60), "web server not up:\n" + board.output()
    good = build_image(tmp_path, "2.6.0", name="good.bin")
    data = bytearray(good.read_bytes())
    data[100] ^= 0xFF
    corrupt = tmp_path / "corrupt.bin"
    corrupt.write_bytes(data)
    before = flash_digest(board)

    # A wrong password, and an image the device refuses after the upload: one line, exit 1,
    # nothing changed.
    r = avctl("upgrade", board.device_ip, good, "--via", "web", env={"AVCTL_WEB_PASSWORD": "wrong-one"})
    assert r.returncode == 1 and "refused the login of user 'admin'" in r.stderr, r.stdout + r.stderr
    r = avctl("upgrade", board.device_ip, corrupt, "--via", "web", "--force")
    assert r.returncode == 1 and "the device refused the image (errnum 1)" in r.stderr, r.stdout + r.stderr
    assert flash_digest(board) == before and starts(board) == 1

    # The factory account; the write's progress, the restart and the new version.
    r = avctl("upgrade", board.device_ip, good, "--via", "web", "--timeout", "120")
    assert r.returncode == 0, r.stdout + r.stderr + board.output()[-4000:]
    assert "upgrade finished" in r.stdout and "(version V2.6.0" in r.stdout, r.stdout
    assert starts(board) == 2 and version_of(board) == "2.6.0"
    assert not (board.dir / "root" / "update").exists()
    for secret in ("plonk", "wrong-one"):
        assert secret not in r.stdout + r.stderr + board.output()
