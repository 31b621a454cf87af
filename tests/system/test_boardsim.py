"""System tests of the virtual board: boardsim runs encoderd (or a small stand-in device) in its
own namespaces; the tests drive it through `boardsim ctl` and look at it from the PC side.

Needs root (namespaces, veth, bridge). Binaries come from ENCODER_BUILD_DIR (default build/).
"""
import json
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ENCODER_BUILD_DIR", REPO / "build")).resolve()
BOARDSIM = BUILD / "tools" / "boardsim" / "boardsim"
FEEDER = BUILD / "tools" / "boardsim" / "boardsim_wdt_feeder"
ENCODERD = BUILD / "encoderd"
# Private half of the throwaway upgrade key the build makes and compiles into encoderd
# (cmake/upgrade_key.cmake): images the tests flash are signed with it.
UPGRADE_KEY = BUILD / "upgrade_test_key.pem"


def upgrade_key():
    """The build's test signing key; fails naming it when the build has none (a release key)."""
    assert UPGRADE_KEY.exists(), f"missing {UPGRADE_KEY}: configure the build with ENCODER_UPGRADE_PUBKEY=test"
    return UPGRADE_KEY

# The device side of the board (keys, LEDs, watchdog, identity, addressing) lives in panel/;
# the tests that need encoderd itself to feed the watchdog, blink its LEDs or configure eth0
# run once it is there.
DEVICE_SIDE = any((REPO / "panel").glob("*.cc"))
needs_device_side = pytest.mark.skipif(not DEVICE_SIDE, reason="device side (panel/ sources) not in this tree")

from conftest import BOARD

PROGRAMS = BOARD + ("build:tools/boardsim/boardsim_wdt_feeder",)
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces")


def wait_for(predicate, timeout, interval=0.1):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > end:
            return value
        time.sleep(interval)


def port_open(host, port, timeout=1.0):
    """True when a TCP connection to host:port is accepted."""
    try:
        socket.create_connection((host, port), timeout=timeout).close()
        return True
    except OSError:
        return False


class Board:
    """One `boardsim run` in the background with its own directory, bridge and subnet."""

    def __init__(self, encoderd=ENCODERD, board_type=None, old_board=False, root=None, subnet=None, extra=(),
                 up_timeout=30):
        self.root = root or pathlib.Path(tempfile.mkdtemp(prefix="bs-"))
        self.dir = self.root / "board"
        self.bridge = "bst" + uuid.uuid4().hex[:8]
        # A /24 of the link-local range for this test only, and a MAC whose derived link-local
        # address (169.254.(o6+1).o5) lies in it.
        self.subnet = subnet or random.randint(2, 250)
        self.host_ip = f"169.254.{self.subnet}.1"
        self.mac = f"02:00:5e:42:0a:{self.subnet - 1:02x}"
        self.device_ip = f"169.254.{self.subnet}.10"
        args = [str(BOARDSIM), "run", "--dir", str(self.dir), "--bridge", self.bridge,
                "--ip", f"{self.host_ip}/24", "--mac", self.mac, "--encoderd", str(encoderd)]
        if board_type is not None:
            args += ["--board-type", str(board_type)]
        if old_board:
            args.append("--old-board")
        args += list(extra)
        self.out_path = self.root / "boardsim.out"
        self.out = open(self.out_path, "a")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            up = wait_for(lambda: self.proc.poll() is None and self.try_status() is not None, up_timeout)
            assert up, "boardsim did not come up:\n" + self.output()
        except BaseException:
            self.stop()
            raise

    def output(self):
        self.out.flush()
        return self.out_path.read_text(errors="replace")

    def ctl(self, *args, timeout=60):
        return subprocess.run([str(BOARDSIM), "ctl", "--dir", str(self.dir), *args],
                              capture_output=True, text=True, timeout=timeout)

    def try_status(self):
        r = self.ctl("status", timeout=20)
        return json.loads(r.stdout) if r.returncode == 0 else None

    def status(self):
        r = self.ctl("status")
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def pid(self):
        pid = self.status()["encoderd"]["pid"]
        assert isinstance(pid, int), "no encoderd running:\n" + self.output()
        return pid

    def stop(self, remove=True):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=30)
        self.out.close()
        if remove:
            shutil.rmtree(self.root, ignore_errors=True)
        return self.proc.returncode


@pytest.fixture
def make_board(request):
    boards = []

    def make(**kw):
        b = Board(**kw)
        boards.append(b)
        return b

    def finish():
        for b in reversed(boards):
            b.stop()

    request.addfinalizer(finish)
    return make


def ns_id(pid, kind):
    return os.readlink(f"/proc/{pid}/ns/{kind}")


def in_board_net(pid, *cmd, **kw):
    return subprocess.run(["nsenter", "-t", str(pid), "-n", *cmd], capture_output=True, text=True, timeout=30, **kw)


def test_status_shape_and_isolation(make_board):
    board = make_board(board_type=2)
    st = board.status()
    assert set(st) >= {"encoderd", "board_type", "ip", "leds"}
    enc = st["encoderd"]
    assert isinstance(enc["pid"], int) and enc["starts"] == 1 and enc["last_restart"] is None
    assert st["board_type"] == 2
    assert st["ip"]["host"] == f"{board.host_ip}/24" and st["ip"]["bridge"] == board.bridge
    assert st["ip"]["link_local"] == board.device_ip
    for led in ("run", "status", "power"):
        v = st["leds"][led]
        assert v in ("on", "off") or (isinstance(v, int) and v > 0), (led, v)

    pid = enc["pid"]
    assert pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == "encoderd"
    # Never in this machine's own namespaces.
    for kind in ("net", "pid", "uts", "mnt"):
        assert ns_id(pid, kind) != ns_id(os.getpid(), kind), kind
    env = pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    assert f"ENCODER_ROOT={board.dir}".encode() in env

    # The device tree it runs on.
    d = board.dir
    assert (d / "proc/mtd").read_text().startswith("dev:    size   erasesize  name\nmtd0: 00060000 00010000 \"BOOT\"\n")
    assert (d / "dev/mtd5").stat().st_size == 0x10000  # the parameter area's second copy
    assert (d / "dev/mtd6").stat().st_size == 0x10000
    assert (d / "dev/mtd2").stat().st_size == 0xa00000
    assert (d / "customer/info/model").read_text() == "A4700C"
    straps = [(d / f"sys/class/gpio/gpio{p}/value").read_text().strip() for p in (65, 66)]
    assert straps == ["0", "1"]
    assert (d / "sys/class/net/eth0/carrier").read_text().strip() == "1"


def test_power_cycle_keeps_settings_and_empties_tmp(make_board):
    board = make_board()
    ini = board.dir / "etc/app.ini"
    assert wait_for(ini.exists, 20), "encoderd wrote no settings"
    marker = board.dir / "etc/kept-marker"
    marker.write_text("settings survive\n")
    (board.dir / "tmp/scratch").write_text("gone after power-on\n")
    settings = ini.read_text()
    old = board.pid()

    r = board.ctl("power-cycle")
    assert r.returncode == 0, r.stderr
    st = board.status()
    assert st["encoderd"]["starts"] == 2
    assert st["encoderd"]["last_restart"] == "power"
    assert st["encoderd"]["pid"] not in (None, old)
    assert not pathlib.Path(f"/proc/{old}").exists()
    assert marker.read_text() == "settings survive\n"
    assert not (board.dir / "tmp/scratch").exists()
    assert wait_for(ini.exists, 20)
    assert ini.read_text() == settings


def test_watchdog_restarts_a_stopped_device(make_board):
    # A stand-in device arms the watchdog through the platform facade (3 s) and feeds it.
    board = make_board(encoderd=FEEDER)
    st = wait_for(lambda: (s := board.status())["watchdog"]["armed"] and s["watchdog"]["timeout"] == 3 and s, 20)
    assert st, board.output()
    pid = st["encoderd"]["pid"]
    # Fed every 500 ms: nothing happens while it runs.
    time.sleep(4)
    assert board.status()["encoderd"]["starts"] == 1

    os.kill(pid, signal.SIGSTOP)
    t0 = time.monotonic()
    st = wait_for(lambda: (s := board.status())["encoderd"]["starts"] == 2 and s, 15, interval=0.05)
    elapsed = time.monotonic() - t0
    assert st, "not restarted:\n" + board.output()
    assert st["encoderd"]["last_restart"] == "watchdog"
    assert 2.0 <= elapsed <= 7.0, elapsed
    assert st["encoderd"]["pid"] != pid
    assert wait_for(lambda: not pathlib.Path(f"/proc/{pid}").exists(), 10), "stopped process left behind"
    # The new start arms and feeds it again and keeps running.
    assert wait_for(lambda: board.status()["watchdog"]["timeout"] == 3, 10)
    time.sleep(4)
    assert board.status()["encoderd"]["starts"] == 2
    # Both starts reached the console and its log.
    assert board.output().count("encoderd| feeder: watchdog armed, 3 s") == 2
    assert (board.dir / ".boardsim/console.log").read_text().count("feeder: watchdog armed, 3 s") == 2


def test_reboot_inside_the_board_power_cycles(make_board):
    board = make_board(encoderd=FEEDER)
    pid = board.pid()
    (board.dir / "tmp/feeder.started").unlink()
    # `reboot` as encoderd's shell finds it: first in its PATH, inside its namespaces.
    env_path = [e for e in pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0") if e.startswith(b"PATH=")]
    first = env_path[0][5:].split(b":")[0].decode()
    assert (pathlib.Path(first) / "reboot").exists()
    r = subprocess.run(["nsenter", "-t", str(pid), "-n", "-p", "-m", "-u", "--",
                        "env", f"ENCODER_ROOT={board.dir}", f"PATH={first}:/usr/bin:/bin", "reboot", "-d", "1"],
                       capture_output=True, text=True, timeout=60)
    st = wait_for(lambda: (s := board.status())["encoderd"]["starts"] == 2 and s, 20)
    assert st, r.stderr + board.output()
    assert st["encoderd"]["last_restart"] == "reboot"
    assert wait_for((board.dir / "tmp/feeder.started").exists, 10)


def test_eth0_carries_the_mac_and_the_pc_reaches_the_board(make_board):
    board = make_board(encoderd=FEEDER)
    pid = board.pid()
    link = in_board_net(pid, "ip", "-o", "link", "show", "eth0")
    assert link.returncode == 0, link.stderr
    assert f"link/ether {board.mac}" in link.stdout
    assert "UP" in link.stdout
    lo = in_board_net(pid, "ip", "-o", "link", "show", "lo")
    assert "UP" in lo.stdout

    # The stand-in device does not configure eth0, so give it the address the device derives.
    r = in_board_net(pid, "ip", "addr", "add", f"{board.device_ip}/24", "dev", "eth0")
    assert r.returncode == 0, r.stderr
    assert f"{board.device_ip}/24" in board.status()["ip"]["eth0"]
    # That address exists only inside the board.
    host = subprocess.run(["ip", "-4", "-o", "addr"], capture_output=True, text=True).stdout
    assert f" {board.device_ip}/" not in host

    port = random.randint(20000, 29999)
    server = subprocess.Popen(
        ["nsenter", "-t", str(pid), "-n", "/usr/bin/python3", "-c",
         "import socket,sys\n"
         "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         f"s.bind(('0.0.0.0', {port})); s.listen(1); s.settimeout(30)\n"
         "c,a=s.accept(); c.sendall(('hello ' + a[0]).encode()); c.close()\n"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        def connect():
            try:
                with socket.create_connection((board.device_ip, port), timeout=3) as c:
                    return c.recv(100).decode()
            except OSError:
                return None
        reply = wait_for(connect, 20, interval=0.3)
        assert reply == f"hello {board.host_ip}", reply
    finally:
        server.kill()
        server.wait(timeout=10)


def test_keys_drive_the_key_pins(make_board):
    board = make_board(encoderd=FEEDER)
    gpio = board.dir / "sys/class/gpio"

    def level(pin):
        return (gpio / f"gpio{pin}/value").read_text().strip()

    cases = [("reset", [79]), ("up", [80]), ("down", [81]), ("both", [80, 81])]
    for key, pins in cases:
        assert all(level(p) == "1" for p in (79, 80, 81)), key
        press = subprocess.Popen([str(BOARDSIM), "ctl", "--dir", str(board.dir), "key", key, "1500"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert wait_for(lambda: all(level(p) == "0" for p in pins), 5, interval=0.02), key
            others = {79, 80, 81} - set(pins)
            assert all(level(p) == "1" for p in others), key
            assert press.wait(timeout=30) == 0
        finally:
            if press.poll() is None:
                press.kill()
                press.wait()
        assert all(level(p) == "1" for p in pins), key


def test_leds_are_observed(make_board):
    # The stand-in toggles the run LED every 500 ms like the supervision loop.
    board = make_board(encoderd=FEEDER)
    st = wait_for(lambda: isinstance((s := board.status())["leds"]["run"], int) and s, 15)
    assert st, board.output()
    assert 850 <= st["leds"]["run"] <= 1150
    assert st["leds"]["status"] == "off"
    led = board.dir / "sys/class/leds/led-blink"
    assert st["leds"]["power"] == 1000  # the timer trigger's power-on blink
    for on, off, expect in (("500", "0", "on"), ("0", "500", "off"), ("200", "300", 500)):
        (led / "delay_on").write_text(on + "\n")
        (led / "delay_off").write_text(off + "\n")
        assert board.status()["leds"]["power"] == expect
    # A device that stops blinking leaves the LED steady.
    os.kill(st["encoderd"]["pid"], signal.SIGSTOP)
    try:
        assert wait_for(lambda: board.status()["leds"]["run"] in ("on", "off"), 10)
    finally:
        os.kill(st["encoderd"]["pid"], signal.SIGCONT)


def test_bad_control_requests_exit_2(make_board):
    board = make_board(encoderd=FEEDER)
    bad = [
        ["frobnicate"], [], ["status", "extra"], ["key"], ["key", "left", "100"], ["key", "up"],
        ["key", "up", "0"], ["key", "up", "-1"], ["key", "up", "1s"], ["key", "up", "600001"],
        ["power-cycle", "now"], ["reboot"],
    ]
    for args in bad:
        r = board.ctl(*args)
        assert r.returncode == 2, (args, r.returncode, r.stdout)
        assert r.stderr.strip(), args
    # The server refuses on its own too (a client that skips the checks).
    for line in (b"frobnicate\n", b"key up 0\n", b"\n", b"x" * 5000):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(str(board.dir / ".boardsim/ctl.sock"))
            s.sendall(line)
            assert s.recv(200).startswith(b"error "), line
    # Nothing of that reached the board.
    st = board.status()
    assert st["encoderd"]["starts"] == 1
    # Bad run options and a missing board are refused too.
    r = subprocess.run([str(BOARDSIM), "run", "--dir", str(board.root / "other"), "--board-type", "7"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 2 and "board-type" in r.stderr
    r = subprocess.run([str(BOARDSIM), "ctl", "--dir", str(board.root / "none"), "status"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and r.stderr.strip()


def test_stop_removes_what_boardsim_made(make_board):
    board = make_board(encoderd=FEEDER)
    st = board.status()
    pid, ns = st["encoderd"]["pid"], st["ip"]["netns"]
    assert ns == netns_name(board.dir)
    assert board.stop() == 0
    assert not pathlib.Path(f"/proc/{pid}").exists()
    assert ns not in subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    assert not pathlib.Path(f"/sys/class/net/{board.bridge}").exists()
    assert not re.search(r"bsv[0-9a-f]{8}.*master " + board.bridge,
                         subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout)


def test_board_directory_and_identity_survive_a_restart_of_boardsim(make_board):
    first = make_board(encoderd=FEEDER, board_type=3, old_board=True)
    root = first.root
    (first.dir / "etc/kept").write_text("x")
    assert first.stop(remove=False) == 0
    param = (root / "board/dev/mtd6").read_bytes()
    assert param[40:53] == b"KTR-A4700CSTX" and param[776] == 0

    # Without hardware options the board is the one the directory was built as.
    again = make_board(encoderd=FEEDER, root=root, subnet=first.subnet)
    st = again.status()
    assert (st["board_type"], st["old_board"]) == (3, True)
    assert (again.dir / "etc/kept").read_text() == "x"
    assert (again.dir / "dev/mtd6").read_bytes() == param
    assert again.stop(remove=False) == 0

    # Other hardware in the same directory: new factory identity, settings kept.
    other = make_board(encoderd=FEEDER, board_type=0, root=root, subnet=first.subnet)
    st = other.status()
    assert (st["board_type"], st["old_board"]) == (0, False)
    param = (other.dir / "dev/mtd6").read_bytes()
    assert param[776:789] == b"KTR-A4700HYTX"
    assert (other.dir / "customer/info/model").read_text() == "A4700M"
    assert [(other.dir / f"sys/class/gpio/gpio{p}/value").read_text().strip() for p in (65, 66)] == ["1", "1"]
    assert (other.dir / "etc/kept").read_text() == "x"


# ---- with the device side of the board ----

@needs_device_side
def test_run_led_blinks_at_1hz(make_board):
    board = make_board()
    st = wait_for(lambda: isinstance((s := board.status())["leds"]["run"], int) and s, 20)
    assert st, board.output()
    assert 850 <= st["leds"]["run"] <= 1150


@needs_device_side
def test_encoderd_watchdog_restarts_it_when_stopped(make_board):
    board = make_board()
    st = wait_for(lambda: (s := board.status())["watchdog"]["armed"] and s["watchdog"]["timeout"] == 3 and s, 30)
    assert st, board.output()
    os.kill(st["encoderd"]["pid"], signal.SIGSTOP)
    t0 = time.monotonic()
    st = wait_for(lambda: (s := board.status())["encoderd"]["starts"] == 2 and s, 15, interval=0.05)
    assert st and st["encoderd"]["last_restart"] == "watchdog"
    assert time.monotonic() - t0 <= 7.0


@needs_device_side
def test_reset_key_restores_defaults_and_restarts_once(make_board):
    board = make_board()
    ini = board.dir / "etc/app.ini"
    assert wait_for(ini.exists, 20)
    defaults = ini.read_text()
    alias = re.search(r"^alias\s*=.*$", defaults, re.M)
    assert alias, defaults
    ini.write_text(defaults.replace(alias.group(0), 'alias = "ChangedAlias"'))
    assert board.ctl("power-cycle").returncode == 0
    assert wait_for(lambda: board.status()["watchdog"]["armed"], 30)
    assert "ChangedAlias" in ini.read_text()

    r = board.ctl("key", "reset", "3500")
    assert r.returncode == 0, r.stderr
    st = wait_for(lambda: (s := board.status())["encoderd"]["starts"] == 3 and s, 20)
    assert st, board.output()
    assert st["encoderd"]["last_restart"] == "watchdog"
    assert wait_for(lambda: ini.exists() and "ChangedAlias" not in ini.read_text(), 20)
    assert re.search(r"^alias\s*=.*$", ini.read_text(), re.M).group(0) == alias.group(0)
    time.sleep(8)
    assert board.status()["encoderd"]["starts"] == 3, "restarted more than once"


@needs_device_side
def test_device_comes_up_at_its_link_local_address(make_board):
    board = make_board()
    want = f"{board.device_ip}/16"
    assert wait_for(lambda: want in board.status()["ip"]["eth0"], 30), board.status()
    pid = board.pid()
    link = in_board_net(pid, "ip", "-o", "link", "show", "eth0")
    assert f"link/ether {board.mac}" in link.stdout
    # The PC reaches it there: a listener in the board's network answers a TCP connection.
    port = random.randint(20000, 29999)
    server = subprocess.Popen(
        ["nsenter", "-t", str(pid), "-n", "/usr/bin/python3", "-c",
         "import socket\n"
         "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         f"s.bind(('{board.device_ip}', {port})); s.listen(1); s.settimeout(30)\n"
         "c,a=s.accept(); c.sendall(b'ok'); c.close()\n"])
    try:
        def connect():
            try:
                with socket.create_connection((board.device_ip, port), timeout=3) as c:
                    return c.recv(10)
            except OSError:
                return None
        assert wait_for(connect, 20, interval=0.3) == b"ok"
    finally:
        server.kill()
        server.wait(timeout=10)


def netns_name(board_dir):
    h = 2166136261
    for b in str(pathlib.Path(board_dir).resolve()).encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return f"bsim-{h:08x}"


def test_refuses_a_bridge_name_that_is_not_a_bridge():
    # The board's port must never be plugged into one of the machine's own interfaces.
    board_dir = pathlib.Path(tempfile.mkdtemp(prefix="bs-"))
    try:
        r = subprocess.run([str(BOARDSIM), "run", "--dir", str(board_dir / "b"), "--bridge", "lo",
                            "--encoderd", str(FEEDER)], capture_output=True, text=True, timeout=60)
        assert r.returncode == 1
        assert "not a bridge" in r.stderr
        assert netns_name(board_dir / "b") not in subprocess.run(["ip", "netns", "list"],
                                                                 capture_output=True, text=True).stdout
        assert "master lo" not in subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    finally:
        shutil.rmtree(board_dir, ignore_errors=True)


@needs_device_side
@pytest.mark.parametrize("board_type,old_board", [(0, False), (2, False), (1, True), (3, True)])
def test_device_reads_the_board_identity(make_board, board_type, old_board):
    # New boards by their straps, old boards by the image name in the parameter area.
    board = make_board(board_type=board_type, old_board=old_board)
    log = board.dir / ".boardsim/console.log"
    line = f"g_old_board {int(old_board)},g_enBoardType {board_type}"
    assert wait_for(lambda: line in log.read_text(errors="replace"), 20), log.read_text(errors="replace")
    # The factory MAC of the parameter area becomes the device's own.
    assert wait_for(lambda: (board.dir / "etc/mac").exists(), 20)
    assert (board.dir / "etc/mac").read_text().strip() == board.mac


def device_threads(pid):
    """(tid, name) of every thread of the process, as ps and /proc show them."""
    threads = []
    for comm in pathlib.Path(f"/proc/{pid}/task").glob("*/comm"):
        try:
            threads.append((int(comm.parent.name), comm.read_text().strip()))
        except OSError:
            pass  # the thread ended while we looked
    return threads


@needs_device_side
def test_every_device_thread_keeps_its_own_name(make_board):
    # Linux refuses a thread name over 15 characters and the thread then shows the process's
    # name: look at the device streaming, when its capture, fetch and relay threads all run.
    board = make_board()
    assert wait_for(lambda: "Main_Misc_Thread: start1" in board.output(), 40), board.output()
    assert board.ctl("source", "plug", "1280x720@60").returncode == 0
    pid = board.pid()
    assert wait_for(lambda: {"VStream0", "venc_enc0", "AVSource"} <= {n for _, n in device_threads(pid)}, 60), \
        sorted(device_threads(pid))
    threads = device_threads(pid)
    unnamed = [tid for tid, name in threads if name == "encoderd" and tid != pid]
    assert not unnamed, sorted(threads)
    # The names the watchdog knows in long form run under their short ones.
    names = {n for _, n in threads}
    assert {"MainMisc", "GsvStatus", "IrSend", "CtrlLinkClient", "RunLed"} <= names, sorted(names)
