#!/usr/bin/python3
"""Seeds the fuzz corpus (fuzz/corpus/<target>/) from real traffic: a virtual board runs, real
clients talk to it (ffmpeg and GStreamer as RTSP players, avctl on the control protocol, for a
snapshot and an upgrade over TCP 5888, curl with the commands the web pages send, relay clients
with the frames decoders send), and what each sends to the device is captured on the board's
bridge (a packet socket; nothing else is listened to) and written as one seed per request,
datagram or TCP stream. Files the device itself wrote (its INI file, the EDID it serves) and
the lines a control system types on RS-232 join them. Run scripts/fuzz --merge afterwards to
keep only the seeds that add coverage.

    sudo ENCODER_BUILD_DIR=$PWD/build /usr/bin/python3 fuzz/capture.py [--out fuzz/corpus]
"""
import argparse
import base64
import hashlib
import json
import os
import pathlib
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "system"))
from test_boardsim import BUILD, Board, port_open, wait_for  # noqa: E402
from protocol_peer import wait_protocol, Peer  # noqa: E402

AVCTL = BUILD / "tools" / "avctl" / "avctl"
ETH_P_ALL = 0x0003


class Capture:
    """Client-to-device payloads seen on the bridge: TCP streams per connection, UDP datagrams."""

    def __init__(self, ifname, device_ip):
        # To the device, or to the control protocol's group (requests are multicast).
        self.dests = (socket.inet_aton(device_ip), socket.inet_aton("239.255.255.250"))
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.bind((ifname, 0))
        self.sock.settimeout(0.2)
        self.streams = {}  # (src, sport, dport) -> bytearray
        self.seen = set()  # (src, sport, dport, seq) already taken (a bridge may show a frame twice)
        self.datagrams = []  # (dport, payload)
        self.run = True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while self.run:
            try:
                frame, addr = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            # The PC's clients send from the bridge's own addresses: their frames are outgoing here.
            if len(frame) < 34 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
            ihl = (ip[0] & 15) * 4
            total = struct.unpack(">H", ip[2:4])[0]
            if ip[16:20] not in self.dests:
                continue
            proto, src, body = ip[9], socket.inet_ntoa(ip[12:16]), ip[ihl:total]
            if proto == 17 and len(body) >= 8 and (ip[16:20] == self.dests[0] or body[2:4] == b"\x1f\x42"):
                self.datagrams.append((struct.unpack(">H", body[2:4])[0], bytes(body[8:])))
            elif proto == 6 and len(body) >= 20 and ip[16:20] == self.dests[0]:
                sport, dport, seq = struct.unpack(">HHI", body[:8])
                payload = bytes(body[(body[12] >> 4) * 4:])
                if payload and (src, sport, dport, seq) not in self.seen:
                    self.seen.add((src, sport, dport, seq))
                    self.streams.setdefault((src, sport, dport), bytearray()).extend(payload)

    def stop(self):
        self.run = False
        self.thread.join(timeout=5)
        self.sock.close()

    def tcp(self, port):
        return [bytes(v) for (_, _, dport), v in self.streams.items() if dport == port and v]

    def udp(self, port):
        return [p for dport, p in self.datagrams if dport == port]


class Corpus:
    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.counts = {}

    def add(self, target, data, limit=None):
        if not data or (limit and len(data) > limit):
            return
        d = self.root / target
        d.mkdir(parents=True, exist_ok=True)
        (d / hashlib.sha1(data).hexdigest()).write_bytes(data)
        self.counts[target] = self.counts.get(target, 0) + 1


def run(cmd, timeout=60, **kw):
    try:
        return subprocess.run(cmd, capture_output=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        return None


def http_requests(stream):
    """Splits a captured HTTP client stream into (head, body) pairs."""
    out = []
    while stream:
        head, sep, rest = stream.partition(b"\r\n\r\n")
        if not sep:
            break
        n = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                n = int(line.split(b":", 1)[1])
        out.append((head, rest[:n]))
        stream = rest[n:]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=str(REPO / "fuzz" / "corpus"))
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("capture: needs root (boardsim's namespaces, a packet socket on its bridge)")
    missing = [str(p) for p in (AVCTL,) if not p.exists()] + \
        [p for p in ("ffmpeg", "gst-launch-1.0", "curl") if not shutil.which(p)]
    if missing:
        sys.exit("capture: missing " + ", ".join(missing))
    corpus = Corpus(args.out)
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="capture-"))
    board = Board()
    cap = None
    try:
        peer = Peer(board.host_ip)
        if not wait_protocol(board, peer):
            sys.exit("capture: the control protocol did not answer")
        peer.close()
        dev, devid = board.device_ip, board.mac.replace(":", "")

        wait_for(lambda: all(port_open(dev, p) for p in (80, 554, 5888, 7888, 7889, 7890)), 60)
        wait_for(lambda: (board.dir / "tmp/snap.jpg").exists(), 30)
        cap = Capture(board.bridge, dev)

        # RTSP: real players, both transports, both streams.
        for path in ("live/main/av_stream", "live/sub/av_stream"):
            for transport in ("tcp", "udp"):
                run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", transport, "-i",
                     f"rtsp://{dev}/{path}", "-t", "1", "-f", "null", "-"], timeout=40)
            for proto in ("tcp", "udp"):
                run(["timeout", "8", "gst-launch-1.0", "-q", "rtspsrc", f"location=rtsp://{dev}/{path}",
                     f"protocols={proto}", "!", "fakesink", "num-buffers=20"], timeout=20)
        run(["ffprobe", "-hide_banner", "-loglevel", "error", f"rtsp://{dev}/live/main/av_stream"], timeout=30)

        # Control protocol: avctl's requests.
        a = lambda *x: run([str(AVCTL), *x, "--iface", board.host_ip], timeout=30)  # noqa: E731
        a("discover")
        for what in ("id", "alias", "main", "sub", "edid", "serial"):
            a("get", devid, what)
        a("set", devid, "alias", "Stage Left")
        a("set", devid, "main", "bitrate=6000", "fps=30")
        a("set", devid, "sub", "bitrate=1024")
        a("set", devid, "edid", "index", "2")
        a("set", devid, "serial", "115200", "8", "none", "1")
        a("send", devid, "config set tx audio format", '{"audioformat": 1}')

        # Snapshot request as avctl sends it.
        run([str(AVCTL), "snapshot", dev, str(tmp / "snap.jpg")], timeout=30)

        # The web API: the commands the pages send, through curl with a session.
        jar = tmp / "jar"

        def post(body):
            run(["curl", "-sS", "-m", "20", "-b", str(jar), "-c", str(jar), "-H", "Content-Type: application/json",
                 "-H", f"Origin: http://{dev}", "--data-binary", json.dumps(body), f"http://{dev}/cgi-bin/api"],
                timeout=30)
        b64 = lambda s: base64.b64encode(s.encode()).decode()  # noqa: E731
        post({"comhead": "login", "user": b64("admin"), "password": b64("plonk")})
        for c in ("get status", "get video", "get network", "get user", "get local id", "GetEdidIdx", "GetSerial",
                  "GetTelnet", "GetRtspAudio", "Get8021X", "GetDN", "GetUpgradeFW"):
            post({"comhead": c})
        for body in ({"comhead": "set mainbitrate", "mainBitrate": 2}, {"comhead": "set subbitrate", "subBitrate": 1},
                     {"comhead": "SetEdidIdx", "idx": 1}, {"comhead": "SetAudioMode", "audiomode": 0},
                     {"comhead": "set local id", "localid": 3},
                     {"comhead": "SetSerial", "baudrate": 115200, "databits": 8, "parity": 0, "stopbits": 1},
                     {"comhead": "set mainaudiocodec", "mainaudiocodec": 0},
                     {"comhead": "set video subresolution", "subwidth": 640, "subheight": 360},
                     {"comhead": "SetRtspAudio", "mainaudioen": 1, "subaudioen": 1}):
            post(body)
        post({"comhead": "logout"})

        # Relays: a control system on the serial relay, a decoder's keyboard and mouse frames, IR.
        def relay(port, data, wait=0.5):
            try:
                with socket.create_connection((dev, port), timeout=3) as s:
                    s.sendall(data)
                    time.sleep(wait)
            except OSError:
                pass
        relay(7888, b"GET MAC\r")
        kvm = bytes.fromhex("0000fefe0e00" "01" "0000040000000000") + bytes.fromhex("0000fefe0e00" "01" + "00" * 8)
        relay(7890, kvm + bytes.fromhex("0000fefe0b00" "02" "0105fb00"))
        ir = bytes.fromhex("0000ffff1800" "6d00" "ec40" "a000" "5040" "1400" "1440" "1400" "3c40" "1400" "1440")
        relay(7889, ir)
        ccf = bytes.fromhex("0000006d000600000157" "00ab0015001600150041001500160015004100150016001505f7")
        relay(6753, bytes.fromhex("0000fefe") + struct.pack("<H", 6 + len(ccf)) + ccf)

        # An upgrade over TCP 5888 with an image avctl built (last: the device restarts after it).
        img = tmp / "img.bin"
        r = run([str(AVCTL), "image", "build", "--version", "9.9.9", "--out", str(img)], timeout=120)
        if r is not None and r.returncode == 0:
            run([str(AVCTL), "upgrade", dev, str(img), "--via", "tcp", "--timeout", "60", "--force"], timeout=120)
        time.sleep(1.0)
        cap.stop()

        # Seeds per target, in each target's input format.
        for s in cap.tcp(554):
            for step in (0, 7):
                corpus.add("rtsp_request_fuzz", bytes([step, 0]) + s, 4096)
        for d in cap.udp(8002):
            corpus.add("protocol_fuzz", d, 4096)
        for s in cap.tcp(80):
            for head, body in http_requests(s):
                if b"/cgi-bin/api" not in head.split(b"\r\n", 1)[0]:
                    continue
                if body and len(body) <= 4096 and not head.endswith(b"upload"):
                    corpus.add("web_json_fuzz", body)
                cookie = b""
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"cookie:"):
                        cookie = line.split(b":", 1)[1].strip()
                flags = 1 | (8 if b'"login"' in body else 0)
                corpus.add("webcgi_request_fuzz", bytes([flags]) + cookie + b"\n" + body, 2048)
        for sel, port in ((0, 5888), (1, 7890), (2, 7889), (3, 6753)):
            for s in cap.tcp(port):
                corpus.add("relay_frames_fuzz", bytes([sel]) + s[:8191], 8192)
        for d in cap.udp(6888):
            corpus.add("relay_frames_fuzz", bytes([5]) + d, 8192)

        # Files the device wrote and reads back; EDIDs it serves and the fixtures' real EDIDs.
        ini = board.dir / "etc" / "app.ini"
        if ini.exists():
            corpus.add("ini_fuzz", ini.read_bytes(), 4096)
        edids = [bytes.fromhex(board.status()["hdmi"]["edid"])]
        for f in sorted((REPO / "tests/data/edid").glob("*.hex")):
            text = "".join(line.split("#", 1)[0] for line in f.read_text().splitlines())
            edids.append(bytes.fromhex("".join(text.split())))
        for e in edids:
            corpus.add("edid_fuzz", e[:256])
            corpus.add("it6616_edid_fuzz", e[:256])
        if img.exists():
            # The fuzz target's layout: the description (from the parameter area at the end),
            # then the partition data that precedes the parameter area.
            raw = img.read_bytes()
            desc, body = raw[-0x10000:][:848], raw[:-0x10000]
            corpus.add("upgrade_image_fuzz", desc + body[:16384 - 848])
        # The lease file as the firmware's DHCP script writes it from udhcpc's values.
        corpus.add("dhcp_lease_fuzz", b"DHCP:true\nIP:198.51.100.23\nNETMASK:255.255.255.0\n"
                                      b"GATEWAY:198.51.100.1\nDNS0:198.51.100.1\nDNS1:198.51.100.2\n")
        # What a control system types on the RS-232 line (the first byte picks the chunk size:
        # one byte at a time, or whole lines).
        lines = (b"GET MAC\r", b"HELP\r", b"SET ENC 1 ID 4\r", b"SET ENC 1 EDID DEFAULT 7\r",
                     b"SET ENC 1 EDID COPY 5\r", b"SET DEC 5 SWITCH 3 ALL\r", b"SET DEC 5 OUTPUT RESOLUTION 6\r",
                     b"SET DEC 5 PERMISSION 2\r", b"SET DEC 5 ID 9\r", b"!MAC GET\r", b"SET MODEL A4700C\r",
                     b"GET MAC\r\n")
        for line in lines:
            corpus.add("rs232_fuzz", b"\x3c" + line)
        corpus.add("rs232_fuzz", b"\x00" + b"".join(lines))
    finally:
        if cap is not None and cap.run:
            cap.stop()
        board.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    for t, n in sorted(corpus.counts.items()):
        print(f"{t:24s} {n} seeds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
