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
from protocol_peer import Peer, wait_protocol
from test_boardsim import BUILD, ENCODERD, Board, upgrade_key, wait_for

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


def build_image(tmp_path, version, *extra, name="img.bin", key=None):
    """An image signed with the build's test key (or `key`; key=False: unsigned)."""
    out = tmp_path / name
    sign = [] if key is False else ["--key", key or upgrade_key()]
    r = avctl("image", "build", "--version", version, *extra, *sign, "--out", out)
    assert r.returncode == 0, r.stderr
    return out


def version_of(board):
    p = board.dir / "customer" / "info" / "version"
    return p.read_text() if p.exists() else None


def flash_digest(board):
    h = hashlib.sha256()
    for part in sorted((board.dir / "dev").glob("mtd*")):
        h.update(part.read_bytes())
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
    assert "upgrade finished" in r.stdout and "(version 2.6.0)" in r.stdout, r.stdout
    assert starts(board) == 2 and version_of(board) == "2.6.0"
    assert not (board.dir / "root" / "update").exists()
    for secret in ("plonk", "wrong-one"):
        assert secret not in r.stdout + r.stderr + board.output()


SIG_AT = 65536 - 1024  # the signature block, counted back from the end of the image
SIG_BLOCK = 128


def bad_signatures(tmp_path):
    """Images an attacker can make without the release key, each otherwise good."""
    other = tmp_path / "other"
    r = avctl("image", "keygen", "--out", other)
    assert r.returncode == 0, r.stderr
    images = {"unsigned": build_image(tmp_path, "6.6.6", name="unsigned.bin", key=False),
              "another key": build_image(tmp_path, "6.6.6", name="other.bin", key=f"{other}.key")}
    # A real signature of the vendor's image, put on an image of the same size.
    vendor = build_image(tmp_path, "1.0.1", name="vendor.bin").read_bytes()
    forged = bytearray(images["unsigned"].read_bytes())
    assert len(forged) == len(vendor)
    forged[-SIG_AT:-SIG_AT + SIG_BLOCK] = vendor[-SIG_AT:-SIG_AT + SIG_BLOCK]
    images["signature over another image"] = tmp_path / "forged.bin"
    images["signature over another image"].write_bytes(forged)
    # The right signature, cut short.
    cut = bytearray(build_image(tmp_path, "6.6.6", name="cut0.bin").read_bytes())
    at = len(cut) - SIG_AT
    n = cut[at + 4] | cut[at + 5] << 8
    cut[at + 4:at + 6] = (n - 8).to_bytes(2, "little")
    cut[at + 6 + n - 8:at + SIG_BLOCK] = bytes(SIG_BLOCK - 6 - (n - 8))
    images["signature cut short"] = tmp_path / "cut.bin"
    images["signature cut short"].write_bytes(cut)
    return images


def wait_all_paths(board):
    """The control protocol and the web server answer (the model check asks discovery)."""
    peer = Peer(board.host_ip)
    try:
        assert wait_protocol(board, peer), "the control protocol did not answer:\n" + board.output()[-4000:]
    finally:
        peer.close()
    assert wait_for(lambda: port_open(board.device_ip, 80), 60), "web server not up:\n" + board.output()


def test_images_without_the_release_signature_are_refused_on_every_path(board, tmp_path):
    wait_all_paths(board)
    before = flash_digest(board)
    started = starts(board)
    paths = ["tcp", "control", "web"]
    for what, image in bad_signatures(tmp_path).items():
        for via in paths:
            r = avctl("upgrade", board.device_ip, image, "--via", via, "--force", "--timeout", "30", timeout=60)
            assert r.returncode == 1, f"{what} via {via}: " + r.stdout + r.stderr
            assert "refused" in r.stderr, f"{what} via {via}: " + r.stderr
    assert flash_digest(board) == before
    assert starts(board) == started and version_of(board) == "1.0.0", board.output()[-6000:]
    assert not (board.dir / "root" / "update").exists()
    assert "Image signature err" in board.output()
    # The vendor's image still goes in.
    upgrade_and_wait(board, build_image(tmp_path, "1.0.2", name="good.bin"), "1.0.2", started + 1)


def test_trickling_sender_loses_the_upgrade_slot(board, tmp_path):
    # One byte now and then on 5888 held the only upgrade slot for as long as it went on.
    trickler = socket.create_connection((board.device_ip, 5888), timeout=5)
    try:
        trickler.sendall(b"$\x41\x10\x00" + bytes(16))  # first chunk: 16 bytes
        t0 = time.monotonic()
        while time.monotonic() - t0 < 3.0:  # past its grace time, far below the minimum rate
            trickler.sendall(b"$\x40\x01\x00\x00")
            time.sleep(0.5)  # the trickler's pace
        good = build_image(tmp_path, "5.1")
        upgrade_and_wait(board, good, "5.1", 2)
        # The trickler's transfer is gone: its next byte is refused.
        trickler.settimeout(10)
        got = b""
        try:
            trickler.sendall(b"$\x40\x01\x00\x00")
            while len(got) < 24:
                more = trickler.recv(64)
                if not more:
                    break
                got += more
        except OSError:
            pass  # the device restarted into the new version meanwhile
        assert got in (b"", b"Firmware upgrade failed!"), got
    finally:
        trickler.close()


def test_web_upgrade_stops_with_the_devices_message_when_the_flash_fails(board, tmp_path):
    assert wait_for(lambda: port_open(board.device_ip, 80), 60), "web server not up:\n" + board.output()
    fault = board.dir / ".boardsim" / "flash_fault"
    fault.write_text("fail")
    try:
        t0 = time.monotonic()
        r = avctl("upgrade", board.device_ip, build_image(tmp_path, "2.7.0"), "--via", "web", "--timeout", "120")
        took = time.monotonic() - t0
    finally:
        fault.unlink()
    assert r.returncode == 1, r.stdout + r.stderr
    assert "the device could not write the image: Firmware upgrade failed!" in r.stderr, r.stderr
    assert took < 60, took  # the device's answer, not avctl's time-out
    assert starts(board) == 1 and version_of(board) == "1.0.0"
    # The device keeps running and takes the image once the flash works again.
    r = avctl("upgrade", board.device_ip, build_image(tmp_path, "2.7.1", name="again.bin"), "--via", "web",
              "--timeout", "120")
    assert r.returncode == 0, r.stdout + r.stderr + board.output()[-4000:]
    assert wait_for(lambda: version_of(board) == "2.7.1", 60)
    assert not (board.dir / "root" / "update").exists()


def test_model_is_checked_before_sending_and_refusals_carry_the_devices_reason(board, tmp_path):
    wait_all_paths(board)
    other = build_image(tmp_path, "3.0", "--model", "A4700C", name="other.bin")  # the board is an A4700MS
    before = flash_digest(board)
    # Not sent at all: avctl compares with the model the device reports.
    r = avctl("upgrade", board.device_ip, other)
    assert r.returncode == 1, r.stdout + r.stderr
    assert f"is for model A4700C; the device at {board.device_ip} is model A4700MS (--force sends it anyway)" \
        in r.stderr, r.stderr
    assert "Image parm model name err" not in board.output()
    # Sent anyway: every path reports the device's own reason.
    reason = "Image parm model name err: image for A4700C, device is A4700MS"
    for via in ("tcp", "control", "web"):
        r = avctl("upgrade", board.device_ip, other, "--via", via, "--force", "--timeout", "60", timeout=90)
        assert r.returncode == 1, f"{via}: " + r.stdout + r.stderr
        assert "the device refused the image" in r.stderr and reason in r.stderr, f"{via}: " + r.stderr
    assert flash_digest(board) == before and starts(board) == 1 and version_of(board) == "1.0.0"


def test_tcp_and_control_upgrades_wait_for_the_restart_and_print_the_new_version(board, tmp_path):
    wait_all_paths(board)
    for via, version, expected_starts in (("tcp", "2.5.1", 2), ("control", "2.5.2", 3)):
        image = build_image(tmp_path, version, "--model", "A4700MS", name=f"{via}.bin")
        r = avctl("upgrade", board.device_ip, image, "--via", via, "--timeout", "120", timeout=150)
        assert r.returncode == 0, f"{via}: " + r.stdout + r.stderr + board.output()[-4000:]
        assert f"model A4700MS, version {'1.0.0' if via == 'tcp' else '2.5.1'}; image: model A4700MS, " \
               f"version {version}" in r.stdout, r.stdout
        assert f"restarted into the new firmware (version {version}, model A4700MS)" in r.stdout, r.stdout
        # avctl returned once the device answered again: it runs the new version now.
        assert starts(board) == expected_starts and version_of(board) == version
