"""The Wireshark dissector (tools/wireshark/encoder.lua) on a capture of a real session with the
virtual board: dumpcap records the board's bridge (capture filter: the control protocol, the
snapshot service, TCP 5888 and IP fragments) while avctl discovers the device, reads and changes settings,
fetches a snapshot and sends an image the device refuses; tshark then reads the capture with the
dissector and the decoded fields must match what was exchanged.

Traffic stays on the test's own bridge. Needs root (boardsim namespaces, capturing).
"""
import json
import os
import socket
import struct
import subprocess
import time

import pytest

from conftest import BOARD
from protocol_peer import frame, protocol_board
from test_boardsim import BUILD, REPO, wait_for
from test_upgrade import port_open

AVCTL = BUILD / "tools" / "avctl" / "avctl"
DISSECTOR = REPO / "tools" / "wireshark" / "encoder.lua"
# Discovery answers and snapshots exceed one Ethernet frame: the later IP fragments carry no UDP
# header, so the filter keeps every fragment after the first as well.
CAPTURE_FILTER = "udp port 8002 or udp port 8003 or udp port 6888 or tcp port 5888 or (ip[6:2] & 0x1fff) != 0"

PROGRAMS = BOARD + ("build:tools/avctl/avctl", "dumpcap", "tshark")
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces")


def avctl(*args, timeout=120):
    return subprocess.run([str(AVCTL), *map(str, args)], capture_output=True, text=True, timeout=timeout)


class Capture:
    """dumpcap on one interface with a capture filter, into a file."""

    def __init__(self, iface, path):
        self.path = path
        self.err = open(str(path) + ".err", "w+")
        self.proc = subprocess.Popen(["dumpcap", "-q", "-i", iface, "-f", CAPTURE_FILTER, "-w", str(path)],
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        ok = wait_for(lambda: self.proc.poll() is not None or "Capturing on" in self.errors(), 30)
        assert ok and self.proc.poll() is None, "dumpcap did not start: " + self.errors()

    def errors(self):
        self.err.flush()
        self.err.seek(0)
        return self.err.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        self.err.close()


def fields(pcap, display_filter, *names):
    """One dict per packet that passes `display_filter`, with the dissector's fields."""
    args = ["tshark", "-n", "-r", str(pcap), "-X", f"lua_script:{DISSECTOR}", "-Y", display_filter, "-T", "fields",
            "-E", "separator=\t", "-E", "occurrence=a", "-E", "aggregator=|"]
    for n in names:
        args += ["-e", n]
    r = subprocess.run(args, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "Lua" not in r.stderr, r.stderr
    return [dict(zip(names, line.split("\t"))) for line in r.stdout.splitlines()]


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    """The captured session: (board facts, capture file, what avctl saw)."""
    tmp = tmp_path_factory.mktemp("dissector")
    with protocol_board() as board:
        assert board.ctl("source", "plug", "1280x720@60").returncode == 0
        assert wait_for((board.dir / "tmp" / "snap.jpg").exists, 60), board.output()[-3000:]
        assert wait_for(lambda: port_open(board.device_ip, 5888), 60), board.output()[-3000:]
        good = tmp / "good.bin"
        r = avctl("image", "build", "--version", "3.0", "--out", good)
        assert r.returncode == 0, r.stderr
        # A flipped byte in the partition data: the device finds it once the last chunk is in.
        data = bytearray(good.read_bytes())
        data[100] ^= 0xFF
        image = tmp / "corrupt.bin"
        image.write_bytes(data)
        pcap = tmp / "session.pcapng"
        cap = Capture(board.bridge, pcap)
        seen = {}
        try:
            iface = ("--iface", board.host_ip)
            r = avctl("discover", "--json", *iface)
            assert r.returncode == 0, r.stderr
            seen["discover"] = [json.loads(line) for line in r.stdout.splitlines()]
            r = avctl("get", board.devid, "main", "--json", *iface)
            assert r.returncode == 0, r.stderr
            r = avctl("set", board.devid, "alias", "Dissected", *iface)
            assert r.returncode == 0, r.stderr
            r = avctl("snapshot", board.device_ip, tmp / "snap.jpg")
            assert r.returncode == 0, r.stderr
            seen["snapshot_size"] = (tmp / "snap.jpg").stat().st_size
            r = avctl("upgrade", board.device_ip, image, "--force")
            assert r.returncode == 1 and "refused" in r.stderr, r.stdout + r.stderr
            seen["image_size"] = image.stat().st_size
            time.sleep(0.5)  # dumpcap writes what the interface already delivered
        finally:
            cap.stop()
        facts = {"devid": board.devid, "host_ip": board.host_ip, "device_ip": board.device_ip}
        yield facts, pcap, seen


def test_control_requests_and_answers_are_decoded(session):
    facts, pcap, seen = session
    rows = fields(pcap, "encoder_ctl", "ip.src", "ip.dst", "udp.dstport", "encoder_ctl.kind", "encoder_ctl.cmd",
                  "encoder_ctl.hostid", "encoder_ctl.seq", "encoder_ctl.device", "encoder_ctl.status",
                  "encoder_ctl.deviceid", "encoder_ctl.param")
    requests = [r for r in rows if r["encoder_ctl.kind"] == "0"]
    answers = [r for r in rows if r["encoder_ctl.kind"] == "1"]
    assert requests and answers, rows

    def request(cmd):
        got = [r for r in requests if r["encoder_ctl.cmd"] == cmd]
        assert got, (cmd, requests)
        return got[0]

    def answers_to(req):
        return [a for a in answers if a["encoder_ctl.seq"] == req["encoder_ctl.seq"]
                and a["encoder_ctl.hostid"] == req["encoder_ctl.hostid"]]

    # Discovery: a request to the group for "All", answered at the group's port 8003 by this device.
    disc = request("config get device")
    assert disc["ip.src"] == facts["host_ip"] and disc["ip.dst"] == "239.255.255.250" and disc["udp.dstport"] == "8002"
    assert disc["encoder_ctl.device"] == "All" and disc["encoder_ctl.hostid"].startswith("avctl")
    got = answers_to(disc)
    assert len(got) == 1, (disc, answers)
    a = got[0]
    assert (a["ip.src"], a["ip.dst"], a["udp.dstport"]) == (facts["device_ip"], "239.255.255.250", "8003")
    assert a["encoder_ctl.cmd"] == "config get device" and a["encoder_ctl.status"] == "success"
    assert a["encoder_ctl.deviceid"] == facts["devid"] == seen["discover"][0]["ack"]["deviceid"]
    assert "device" in a["encoder_ctl.param"].split("|")

    # A reading command addressed by device id, answered to the sender with the same sequence.
    main = request("config get tx params")
    assert main["encoder_ctl.device"] == facts["devid"]
    got = answers_to(main)
    assert len(got) == 1 and got[0]["ip.dst"] == facts["host_ip"] and got[0]["udp.dstport"] != "8003"
    assert got[0]["encoder_ctl.deviceid"] == facts["devid"] and "txparams" in got[0]["encoder_ctl.param"]

    # A setting: the request carries its parameter; the device does not answer it.
    alias = request("config set alias")
    assert alias["encoder_ctl.device"] == facts["devid"] and alias["encoder_ctl.param"].split("|")[0] == "alias"
    assert answers_to(alias) == []
    # Every answer names a request that was sent.
    sent = {(r["encoder_ctl.hostid"], r["encoder_ctl.seq"]) for r in requests}
    assert all((x["encoder_ctl.hostid"], x["encoder_ctl.seq"]) in sent for x in answers)


def test_snapshot_reply_header_is_decoded(session):
    facts, pcap, seen = session
    rows = fields(pcap, "encoder_snap", "ip.src", "udp.length", "encoder_snap.request", "encoder_snap.enc_len",
                  "encoder_snap.total_len", "encoder_snap.picture_len", "_ws.expert")
    requests = [r for r in rows if r["encoder_snap.request"]]
    replies = [r for r in rows if r["encoder_snap.enc_len"]]
    assert requests and "ss get snap!" in requests[0]["encoder_snap.request"]
    assert replies, rows
    r = replies[0]
    assert r["ip.src"] == facts["device_ip"] and r["encoder_snap.enc_len"] == "144"
    assert int(r["encoder_snap.total_len"]) == int(r["udp.length"]) - 8
    assert int(r["encoder_snap.picture_len"]) == seen["snapshot_size"]
    assert r["_ws.expert"] == ""


def test_framed_upgrade_messages_and_the_verdict_are_decoded(session):
    facts, pcap, seen = session
    msgs = fields(pcap, "encoder_cmd.marker", "encoder_cmd.type", "encoder_cmd.type.first", "encoder_cmd.type.last",
                  "encoder_cmd.type.firmware", "encoder_cmd.length")
    types, lengths = [], []
    for m in msgs:  # a TCP segment may carry several messages
        types += m["encoder_cmd.type"].split("|")
        lengths += [int(n) for n in m["encoder_cmd.length"].split("|")]
    assert types[0] == "0x41" and types[-1] == "0x44" and set(types[1:-1]) <= {"0x40"}, types
    assert len(types) == len(lengths) >= 3
    assert all(n == 4096 for n in lengths[:-1]) and sum(lengths) == seen["image_size"]
    replies = fields(pcap, "encoder_cmd.reply", "ip.src", "encoder_cmd.reply")
    assert [r["ip.src"] for r in replies] == [facts["device_ip"]]
    assert replies[0]["encoder_cmd.reply"].startswith("Firmware upgrade failed!")


def test_every_packet_of_the_session_dissects_without_a_script_error(session):
    _, pcap, _ = session
    assert fields(pcap, 'encoder_ctl || encoder_cmd || encoder_snap', "frame.number"), "nothing decoded"
    assert fields(pcap, '_ws.expert.message contains "Lua Error"', "frame.number", "_ws.expert.message") == []


def udp_frame(src, dst, sport, dport, payload):
    """An Ethernet frame with one IPv4/UDP datagram (checksums left 0: not checked)."""
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 1, 17, 0, socket.inet_aton(src),
                     socket.inet_aton(dst))
    return b"\x01\x00\x5e\x7f\xff\xfa\x02\x00\x00\x00\x00\x01\x08\x00" + ip + udp


def test_hostile_datagrams_are_marked_and_never_break_the_dissector(tmp_path):
    ctl = [
        frame('{"request":' + "[" * 1400 + "]" * 1400 + "}"),          # deep nesting
        frame('{"request":{"cmd":"abc'),                                # cut JSON
        frame('{"ack":{"cmd":5,"seq":"12x","status":null,"deviceid":[1]}}'),
        frame('{"request":{"cmd":"x","seq":1e400,"device":[{"id":7},{"x":1},5]}}'),
        b"!!!not base64!!!",
        frame('{"other":1,"request":{"cmd":"config get id","hostid":"h","seq":3,"device":[{"id":"All"}]}}'),
        frame('{"request":{"cmd":"update tx","seq":1,"device":[{"id":"All"}]},"length":"99999"}\r\nAB'),
    ]
    packets = [udp_frame("198.51.100.1", "239.255.255.250", 8003, 8002, p) for p in ctl]
    packets.append(udp_frame("198.51.100.10", "198.51.100.1", 6888, 40000,
                             b"\x00\x00\xfe\xfe" + struct.pack("<II", 144, 999) + b"x" * 200))
    pcap = tmp_path / "hostile.pcap"
    with open(pcap, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i, p in enumerate(packets):
            f.write(struct.pack("<IIII", 1 + i, 0, len(p), len(p)) + p)
    rows = fields(pcap, "encoder_ctl || encoder_snap", "frame.number", "encoder_ctl.kind", "encoder_ctl.cmd",
                  "encoder_ctl.update_len", "_ws.expert.message")
    assert len(rows) == len(packets)
    by_frame = {int(r["frame.number"]): r for r in rows}
    assert "Lua Error" not in " ".join(r["_ws.expert.message"] for r in rows), rows
    assert "Decoded text is not JSON" in by_frame[2]["_ws.expert.message"]
    assert by_frame[3]["encoder_ctl.kind"] == "1" and by_frame[3]["encoder_ctl.cmd"] == "5"
    assert "Not a base64 text" in by_frame[5]["_ws.expert.message"]
    # "request" present but not first: the device drops it, and the dissector says so.
    assert by_frame[6]["encoder_ctl.cmd"] == "config get id" and "dropped" in by_frame[6]["_ws.expert.message"]
    assert "announces more firmware bytes than follow" in by_frame[7]["_ws.expert.message"]
    assert "Datagram length field differs" in by_frame[8]["_ws.expert.message"]
