"""The board's CPU: the armhf build of encoderd and of the firmware's service daemon (and the
web CGI program) run inside the virtual board, whose boardsim is the PC's own build; qemu-user
runs them through binfmt_misc. One board goes through start-up, the run LED, a stream that
ffprobe decodes, discovery on the control protocol and a web login.

The source is 640x480@60 (the smallest timing of the virtual source) so that the emulated
software encoder keeps pace. Runs when ENCODER_ARMHF_BUILD_DIR names the armhf build (the armhf
stage of scripts/test sets it); PC programs come from ENCODER_BUILD_DIR. Needs root.
"""
import base64
import json
import os
import pathlib
import subprocess

import pytest

from protocol_peer import Peer, wait_protocol
from test_boardsim import BUILD, Board, wait_for

ARMHF = os.environ.get("ENCODER_ARMHF_BUILD_DIR")
ARMHF_BUILD = pathlib.Path(ARMHF).resolve() if ARMHF else None
BINFMT = pathlib.Path("/proc/sys/fs/binfmt_misc/qemu-arm")
USER, PASSWORD = "admin", "plonk"  # the factory account of app.ini
EM_ARM = 40
# The board's watchdog (3 s once armed) is stretched for the emulated CPU: qemu on a loaded
# 2-core PC runs the start-up several times slower than the board does.
SLOWDOWN = 10

# Of the PC: the virtual board and the peers. The armhf programs are checked by the fixture.
PROGRAMS = ("build:tools/boardsim/boardsim", "build:tools/avctl/avctl", "ffprobe", "curl", "lighttpd", "busybox",
            "ip", "nsenter")

pytestmark = [
    pytest.mark.skipif(ARMHF_BUILD is None, reason="ENCODER_ARMHF_BUILD_DIR (the armhf build) not given"),
    pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces"),
]


def is_armhf(path):
    """A 32-bit little-endian ARM ELF program."""
    head = path.read_bytes()[:20]
    return head[:4] == b"\x7fELF" and head[4] == 1 and head[5] == 1 and int.from_bytes(head[18:20], "little") == EM_ARM


def missing_programs():
    armhf = [ARMHF_BUILD / "encoderd", ARMHF_BUILD / "tools/firmware/servicedaemon/servicedaemon",
             ARMHF_BUILD / "tools/firmware/servicedaemon/udhcpc_lease", ARMHF_BUILD / "tools/webcgi/webcgi"]
    missing = [str(p) + " (not built)" for p in armhf if not p.exists()]
    missing += [str(p) + " (not an armhf program)" for p in armhf if p.exists() and not is_armhf(p)]
    if not BINFMT.exists() or not BINFMT.read_text().startswith("enabled"):
        missing.append(f"{BINFMT} (qemu-user-static with binfmt_misc mounted and qemu-arm enabled)")
    return missing


@pytest.fixture(scope="module")
def board():
    missing = missing_programs()
    assert not missing, "missing: " + ", ".join(missing)
    # Emulated start-up is several times slower than on the PC.
    b = Board(encoderd=ARMHF_BUILD / "encoderd", board_type=2,
              extra=["--firmware-build", str(ARMHF_BUILD), "--source", "640x480@60",
                     "--watchdog-slowdown", str(SLOWDOWN)],
              up_timeout=90)
    try:
        yield b
    finally:
        b.stop()


def test_device_starts_emulated_inside_the_board(board):
    pid = wait_for(lambda: board.status()["encoderd"]["pid"], 60)
    assert isinstance(pid, int), "no encoderd:\n" + board.output()[-4000:]
    # The board's own programs, not the PC's: qemu runs the armhf encoderd and service daemon.
    cmd = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    assert str(ARMHF_BUILD / "encoderd").encode() in cmd, cmd
    assert os.readlink(f"/proc/{pid}/ns/net") != os.readlink(f"/proc/{os.getpid()}/ns/net")
    assert wait_for(lambda: (board.dir / "etc/app.ini").exists(), 60), board.output()[-4000:]
    assert os.readlink(board.dir / ".boardsim/bin/servicedaemon").startswith(str(ARMHF_BUILD))


def test_run_led_blinks(board):
    # The supervision loop toggles the run LED every 500 ms (a 1 s period); while the emulated
    # encoder starts, the loop's turns come late, so only the blinking itself is checked.
    st = wait_for(lambda: isinstance((s := board.status())["leds"]["run"], int) and s, 90)
    assert st, "run LED never blinked:\n" + board.output()[-4000:]
    assert 700 <= st["leds"]["run"] <= 5000, st["leds"]


def probe(board, stream):
    url = f"rtsp://{board.device_ip}/live/{stream}/av_stream"
    try:
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "10000000",
                            "-select_streams", "v:0", "-read_intervals", "%+8", "-count_frames",
                            "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of", "json", url],
                           capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None
    try:
        streams = json.loads(r.stdout).get("streams", [])
    except ValueError:
        return None
    return streams[0] if streams else None


def test_stream_is_decoded_by_ffprobe(board):
    # Eight seconds of the main stream: at least 20 pictures decoded.
    got = wait_for(lambda: (p := probe(board, "main")) and int(p.get("nb_read_frames", 0)) >= 20 and p, 240,
                   interval=1.0)
    assert got, "main stream not decoded:\n" + board.output()[-4000:]
    # Pictures decoded, of the source's size, in the codec the settings name (H.265 by default).
    assert got["codec_name"] in ("h264", "hevc") and (got["width"], got["height"]) == (640, 480), got


def test_discovery_on_the_control_protocol(board):
    peer = Peer(board.host_ip)
    try:
        assert wait_protocol(board, peer, timeout=90), "control protocol silent:\n" + board.output()[-4000:]
    finally:
        peer.close()
    r = subprocess.run([str(BUILD / "tools/avctl/avctl"), "discover", "--json", "--iface", board.host_ip],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    devices = [json.loads(line)["device"] for line in r.stdout.splitlines()]
    assert [(d["deviceid"], d["devaddr"]) for d in devices] == [(board.mac.replace(":", ""), board.device_ip)]


def login(board, password):
    body = json.dumps({"comhead": "login", "user": base64.b64encode(USER.encode()).decode(),
                       "password": base64.b64encode(password.encode()).decode()})
    r = subprocess.run(["curl", "-sS", "-m", "30", "-X", "POST", "-H", "Content-Type: application/json",
                        "--data-binary", "@-", f"http://{board.device_ip}/cgi-bin/api"],
                       input=body, capture_output=True, text=True, timeout=40)
    try:
        return json.loads(r.stdout)
    except ValueError:
        return None


def test_web_login(board):
    # The armhf service daemon starts lighttpd on the device's request; the armhf CGI program
    # checks the login against the device.
    assert wait_for(lambda: login(board, "wrong") is not None, 120, interval=1.0), \
        "web server not up:\n" + board.output()[-4000:]
    assert login(board, "wrong") == {"comhead": "login", "result": 0}
    assert login(board, PASSWORD) == {"comhead": "login", "result": 1}
