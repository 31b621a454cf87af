"""Control protocol on the virtual board: a controller on the board's bridge (Python's socket
library and avctl) discovers the encoder, reads and changes its settings across a power cycle,
copies an EDID from `avctl decoder-sim`, and floods it with hostile datagrams.

Every datagram goes to the group 239.255.255.250 on the test's own bridge (IP_MULTICAST_IF and
TTL 1) or back to the board; nothing leaves the machine. Needs root (boardsim namespaces).
"""
import json
import os
import pathlib
import random
import signal
import struct
import subprocess
import time

import pytest

from protocol_peer import GROUP, Peer, frame, protocol_board, request_text, wait_protocol
from conftest import BOARD
from test_boardsim import BUILD, REPO, Board, upgrade_key, wait_for

AVCTL = BUILD / "tools" / "avctl" / "avctl"
EDID_FIXTURE = REPO / "tests" / "data" / "edid" / "avr1080.hex"

PROGRAMS = BOARD + ("build:tools/avctl/avctl",)
pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces"),
]


def avctl(board, *args, timeout=30):
    return subprocess.run([str(AVCTL), *args, "--iface", board.host_ip], capture_output=True, text=True,
                          timeout=timeout)


@pytest.fixture(scope="module")
def board():
    with protocol_board() as b:
        yield b


def test_discovery_answers_reach_the_group(board):
    r = avctl(board, "discover", "--json")
    assert r.returncode == 0, r.stderr
    devices = [json.loads(line) for line in r.stdout.splitlines()]
    assert [d["device"]["deviceid"] for d in devices] == [board.devid]
    d = devices[0]["device"]
    assert d["devtype"] == "encoder" and d["devaddr"] == board.device_ip
    assert d["enctype"] in ("H264", "H265") and isinstance(d["up"], list) and len(d["up"]) == 3

    table = avctl(board, "discover")
    assert table.returncode == 0 and board.devid in table.stdout and "1 device" in table.stdout
    assert (board.dir / "tmp" / "searchip").read_text() == GROUP

    # Unformatted request; the answer goes to the group at port 8003, not back to the sender.
    seq = board.peer.send("config get device", "All_TX", compact=True)
    got = board.peer.answers(seq, timeout=1.5)
    assert [via for via, _ in got] == ["group"], got
    # Other reading commands answer the sender.
    seq = board.peer.send("config get id", board.devid)
    assert [via for via, _ in board.peer.answers(seq, timeout=1.5)] == ["sender"]


def test_device_list_addressing(board):
    cases = [("All", True), ("All_TX", True), ("All_TXplus", True), ("All_RX", False),
             (board.devid, True), (board.devid + "-x", True), ("0", True), ("000", True),
             ("0000", False), ("12", False), ("", True), ("ab", True)]
    sent = {board.peer.send("config get id", ident): (ident, want) for ident, want in cases}
    own = board.peer.send("config get id", "All", hostid=board.devid)  # as if from its own client
    answered = {a["ack"]["seq"] for _, a in board.peer.answers(list(sent) + [own], timeout=2.0)}
    for seq, (ident, want) in sent.items():
        assert (seq in answered) == want, f"device id {ident!r}"
    assert own not in answered


def test_settings_change_and_survive_a_power_cycle(board):
    dev = board.devid
    steps = [
        ("set", dev, "alias", "Stage Left"),
        ("set", dev, "main", "bitrate=8000", "fps=30", "ratecontrol=VBR"),
        ("set", dev, "sub", "bitrate=1024"),
        ("set", dev, "edid", "index", "2"),
        ("set", dev, "serial", "9600", "8", "even", "1"),
        ("send", dev, "config set tx audio format", '{"audioformat": 1}'),
        ("set", dev, "id", "7"),
    ]
    for step in steps:
        r = avctl(board, *step)
        assert r.returncode == 0, f"{step}: {r.stdout}{r.stderr}"

    def read_all(device):
        out = {}
        for what in ("id", "alias", "main", "sub", "edid", "serial"):
            r = avctl(board, "get", device, what, "--json")
            assert r.returncode == 0, f"get {what}: {r.stderr}"
            out[what] = r.stdout
        return out

    def check(values):
        assert json.loads(values["id"])["DevId"]["id"] == 7
        assert json.loads(values["alias"])["alias"] == "Stage Left"
        main = json.loads(values["main"])["txparams"]
        assert (main["bitrate"], main["fps"], main["ratecontrol"], main["audiocodec"]) == ("8000", "30", "VBR", "AAC")
        assert json.loads(values["sub"])["txparams"]["bitrate"] == "1024"
        assert json.loads(values["edid"])["info"]["edididx"] == 2
        serial = json.loads(values["serial"])["serialparams"]
        assert (serial["baudrate"], serial["parity"]) == ("9600", "1")

    check(read_all("7"))
    # The deferred save writes the file about 2 s after the last change.
    ini = board.dir / "etc" / "app.ini"
    assert wait_for(lambda: ini.exists() and 'Stage Left' in ini.read_text(), 15)
    time.sleep(0.1)
    pid = board.pid()
    r = board.ctl("power-cycle")
    assert r.returncode == 0, r.stderr
    assert wait_for(lambda: board.status()["encoderd"]["pid"] not in (None, pid), 30)
    assert wait_protocol(board, board.peer)
    check(read_all("7"))


def test_edid_copy_from_a_decoder_sim(board, tmp_path):
    expected = tmp_path / "filtered.bin"
    r = subprocess.run([str(AVCTL), "edid", "filter", str(EDID_FIXTURE), str(expected)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    want = expected.read_bytes().hex()
    assert not board.status()["hdmi"]["edid"].startswith(want)

    out_path = tmp_path / "decoder.out"
    with open(out_path, "w") as out:
        sim = subprocess.Popen([str(AVCTL), "decoder-sim", "--id", "5", "--edid", str(EDID_FIXTURE),
                                "--iface", board.host_ip], stdout=out, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(0.3)  # the decoder joins the group
        r = avctl(board, "set", board.devid, "edid", "copy", "5")
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_for(lambda: board.status()["hdmi"]["edid"].startswith(want), 20), board.status()["hdmi"]
        requests = [json.loads(line) for line in out_path.read_text().splitlines()]
        asked = [q for q in requests if q["request"]["cmd"] == "edid get"]
        assert asked and asked[0]["request"]["device"] == [{"id": "5"}]
        assert asked[0]["request"]["hostid"] == board.devid
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=10)


def test_edid_copy_without_a_decoder_changes_nothing(board):
    before = board.status()["hdmi"]["edid"]
    idx = board.peer.ask("config get tx indexedid", board.devid)["info"]["edididx"]
    board.peer.send("edid copy", board.devid, {"txedid": {"rxid": 321}})
    time.sleep(1.5)  # the device waits 1 s for the decoder
    assert board.peer.ask("config get tx indexedid", board.devid)["info"]["edididx"] == idx
    assert board.status()["hdmi"]["edid"] == before


def test_edid_copy_burst_leaves_the_protocol_answering(board):
    # No decoder answers: each copy would wait its full second for one. The copies run on their
    # own worker, one at a time, and the repeats are dropped, so the server answers at once.
    for i in range(300):
        board.peer.send("edid copy", board.devid, {"txedid": {"rxid": 400 + i % 50}})
    # Waiting in line behind the burst would take 300 s; decoding 300 datagrams takes a few
    # seconds on a loaded machine at most.
    t0 = time.monotonic()
    assert board.peer.ask("config get id", board.devid, timeout=15.0) is not None, "no answer during the burst"
    assert time.monotonic() - t0 < 15.0
    # And again once the worker is idle: nothing was queued behind the burst.
    assert board.peer.ask("config get tx indexedid", board.devid, timeout=15.0) is not None


def hostile_datagrams(devid):
    prefix = frame(request_text("config get id"))[:16]
    deep = '{"request":{"cmd":"config get id","hostid":"x","device":' + "[" * 1200 + "]" * 1200 + "}}"
    big_device_list = json.dumps({"request": {"cmd": "config get id", "hostid": "x",
                                              "device": [{"id": "x" * 40}] * 60}})
    yield b""
    yield b"\0" * 64
    yield b"A" * 65000
    yield prefix + b"!!!!" * 700
    yield prefix + b"=" * 2000
    yield prefix
    yield frame(deep)
    yield frame(big_device_list)
    yield frame('{"request":' + "{" * 500)
    yield frame(request_text("config get id"))[:-7]
    yield frame(request_text("serial data", devid, {"data": "A" * 400}))
    yield frame(request_text("ir data", devid, {"data": "A" * 340 + "===="}))
    yield frame(request_text("edid set", devid, {"txedid": {"edid": "A" * 600}}))
    yield frame(request_text("config set alias", devid, {"alias": {"name": 'x"\n[netattr]\nip=1'}}))
    yield frame(request_text("config set tx params", devid, {"txparams": {"enctype": "H264"}}))
    yield frame(request_text("update tx", devid, {"count": "1", "length": "999999"}) + "\r\nabc")
    yield frame(request_text("config set net params", devid, {"netparams": {"static": "1", "hdcpserver": "0",
                                                                            "devaddr": "1.2.3.4; reboot",
                                                                            "devnetmask": "x", "devgateway": "y",
                                                                            "devmac": ""}}))
    rnd = random.Random(7)
    for _ in range(2000):
        kind = rnd.randrange(3)
        n = rnd.randrange(1, 1400)
        if kind == 0:
            yield bytes(rnd.randrange(256) for _ in range(n))
        elif kind == 1:
            yield prefix + bytes(rnd.choice(b"ABCDEFGHabcdefgh0123456789+/=") for _ in range(n))
        else:
            text = request_text("config get id", devid)
            cut = rnd.randrange(len(text))
            yield frame(text[:cut] + "".join(chr(rnd.randrange(32, 127)) for _ in range(rnd.randrange(20))))


def test_hostile_datagrams_leave_the_server_answering(board):
    pid = board.pid()
    alias_before = board.peer.ask("config get device", board.devid)["device"]["alias"]
    net_before = board.peer.ask("config get net params", board.devid)["netparams"]
    for i, d in enumerate(hostile_datagrams(board.devid)):
        board.peer.send_raw(d)
        if i % 200 == 0:
            time.sleep(0.02)  # the 64 KiB receive buffer is the device's; keep the bridge from dropping
    assert wait_for(lambda: board.peer.ask("config get id", board.devid, timeout=0.5) is not None, 20)
    assert board.pid() == pid
    assert board.peer.ask("config get device", board.devid)["device"]["alias"] == alias_before
    assert board.peer.ask("config get net params", board.devid)["netparams"] == net_before
    assert 'ip=1' not in (board.dir / "etc" / "app.ini").read_text()


def test_firmware_packets_out_of_order_are_refused(board):
    # No transfer has begun: packet 5 is refused, and the answer says so.
    a = board.peer.ask("update rx", board.devid, {"count": "5", "length": "3", "data": "YWJj"})
    assert a is not None and a["ack"]["status"] == "failure"
    # "update tx" without the CR LF before its bytes is not answered.
    assert board.peer.ask("update tx", board.devid, {"count": "1", "length": "3"}, timeout=1.0) is None


def test_upgrade_over_the_control_protocol(tmp_path):
    image = tmp_path / "img.bin"
    r = subprocess.run([str(AVCTL), "image", "build", "--version", "4.2.0", "--key", str(upgrade_key()), "--out", str(image)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    b = Board()
    try:
        peer = Peer(b.host_ip)
        assert wait_protocol(b, peer)
        peer.close()
        starts = b.status()["encoderd"]["starts"]
        r = subprocess.run([str(AVCTL), "upgrade", b.device_ip, str(image), "--via", "control"],
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr + b.output()[-3000:]
        version = b.dir / "customer" / "info" / "version"
        assert wait_for(lambda: b.status()["encoderd"]["starts"] > starts and version.exists()
                        and version.read_text() == "4.2.0", 90), b.output()[-3000:]
    finally:
        b.stop()


def test_net_params_are_checked_then_applied(board):
    dev = board.devid
    r = avctl(board, "set", dev, "net", "static", "169.254.300.20", "255.255.255.0", board.host_ip)
    assert r.returncode == 1 and "failure" in r.stdout
    assert board.peer.ask("config get net params", dev)["netparams"]["devaddr"] == board.device_ip

    new_ip = board.host_ip.rsplit(".", 1)[0] + ".20"
    r = avctl(board, "set", dev, "net", "static", new_ip, "255.255.255.0", board.host_ip, "--json")
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout)["ack"]["status"] == "success"
    net = board.peer.ask("config get net params", dev)["netparams"]
    assert (net["devaddr"], net["devnetmask"], net["static"]) == (new_ip, "255.255.255.0", "1")
    found = avctl(board, "discover", "--json")
    assert json.loads(found.stdout.splitlines()[0])["device"]["devaddr"] == new_ip
    # "ip get" reads the interface again: the new address.
    assert board.peer.ask("ip get", dev)["ip"] == new_ip
