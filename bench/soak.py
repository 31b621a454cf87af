#!/usr/bin/python3
"""Soak of the whole device on the virtual board: a given time of ordinary use and bounded attacks,
with encoderd's resident memory, descriptors, threads and CPU recorded every 10 s. Fails (exit 1,
with the reason) when encoderd restarts (watchdog, crash, power) or grows.

    sudo ENCODER_BUILD_DIR=$PWD/build /usr/bin/python3 bench/soak.py --duration 3600 --out /tmp/soak

Load, all of it sent only to the board (its own bridge and the addresses this script puts on it):
  - HDMI: the virtual source plugged and unplugged every 2 s;
  - settings churn with valid values only: the control protocol ("config set tx params" and the
    sub stream's), the web API (a logged-in session: "set mainbitrate"), RS-232 ("SET ENC n EDID
    DEFAULT k", "GET MAC");
  - players: 200 light RTSP players (DESCRIBE, SETUP over TCP, PLAY, a few seconds of RTP, then
    TEARDOWN or a plain hang-up), up to 16 at once from four addresses, started again and again;
  - relay clients on 7888, 7889 and 7890 that connect, write, listen and leave; snapshot
    requests on UDP 6888;
  - attacks in rounds, each bounded in count and time, from 50 addresses of their own: RTSP
    SETUP floods (TCP and RTSP-over-UDP, never played) and OPTIONS hogs; slowloris and big POSTs
    on the web server; a 5888 upgrade sender trickling one byte at a time; silent relay clients
    taking every slot; snapshot floods; password guessing; "edid copy" bursts; settings
    datagrams with values out of range. A round ends with a quiet gap, so the floor of the
    descriptors and threads shows between rounds.

Growth: the samples after the warm-up are cut in thirds. Resident memory grows when the median of
the last third exceeds the median of the first by more than the tolerance (--rss-tolerance-mib or
--rss-tolerance-pct, the larger); descriptors and threads grow when the lowest value of the last
third exceeds the lowest of the first by more than their tolerances (held connections come and go
with the rounds; a leak raises the floor). CPU is recorded and summarised, not judged: the
machine is shared. Output: samples.csv, samples.md and summary.md in --out.
"""
import argparse
import base64
import http.client
import json
import os
import pathlib
import random
import re
import select
import socket
import statistics
import subprocess
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "system"))
sys.path.insert(0, str(REPO / "scripts"))
from test_boardsim import BOARDSIM, BUILD, ENCODERD, Board, port_open, wait_for  # noqa: E402
from protocol_peer import Peer, wait_protocol  # noqa: E402
from run_watch import interleaved_frames, start_play  # noqa: E402

CLK = os.sysconf("SC_CLK_TCK")
USER, PASSWORD = "admin", "plonk"  # the factory account
MAIN, SUB = "live/main/av_stream", "live/sub/av_stream"
# Host-side addresses on the board's bridge (169.254.S.x): x=1 is the board's own host address.
PLAYERS = (20, 21, 22, 23)
RELAY_LEGIT = {7888: 30, 7889: 31, 7890: 32}
SNAP_LEGIT, WEB_LEGIT = 33, 34
ATTACKERS = range(100, 150)


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.c = {}

    def add(self, key, n=1):
        with self.lock:
            self.c[key] = self.c.get(key, 0) + n

    def snapshot(self):
        with self.lock:
            return dict(self.c)


def tcp(src, dst, port, timeout=3.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.bind((src, 0))
        s.connect((dst, port))
    except OSError:
        s.close()
        raise
    return s


def drain(s, seconds):
    """Reads (and drops) what arrives for `seconds`; False when the peer closed."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        r, _, _ = select.select([s], [], [], min(0.5, max(0.0, end - time.monotonic())))
        if r:
            try:
                if not s.recv(65536):
                    return False
            except OSError:
                return False
    return True


def rtsp_ask(s, text):
    """Sends one request; the status code of the reply (0: none)."""
    s.sendall(text.encode())
    data = b""
    end = time.monotonic() + 3
    while b"\r\n\r\n" not in data and time.monotonic() < end:
        try:
            chunk = s.recv(4096)
        except OSError:
            return 0
        if not chunk:
            break
        data += chunk
    m = re.match(rb"RTSP/1.0 (\d+)", data)
    return int(m.group(1)) if m else 0


def encoderd_under(pid):
    """The process named encoderd: pid itself, or the first such descendant when the board runs
    encoderd through a wrapper (--encoderd, e.g. heaptrack's script)."""
    todo = [pid]
    while todo:
        p = todo.pop(0)
        try:
            if pathlib.Path(f"/proc/{p}/comm").read_text().strip() == "encoderd":
                return p
            for task in os.listdir(f"/proc/{p}/task"):
                todo += [int(c) for c in pathlib.Path(f"/proc/{p}/task/{task}/children").read_text().split()]
        except OSError:
            continue
    return pid


class Soak:
    def __init__(self, args):
        self.args = args
        self.stop = threading.Event()
        self.counts = Counts()
        self.errors = Counts()
        self.board = Board(encoderd=args.encoderd, extra=args.board_arg)
        self.net = f"169.254.{self.board.subnet}"
        self.dev = self.board.device_ip
        self.samples = []
        self.restarts = []
        self.threads = []
        self.quiet = threading.Event()  # set while an attack round is in its quiet gap

    def addr(self, x):
        return f"{self.net}.{x}"

    def add_addresses(self):
        # Extra host addresses on the board's own bridge (removed with it): players, legitimate
        # clients and attackers each have their own, so the per-address limits of the device
        # apply to each group separately, as on a LAN.
        for x in (*PLAYERS, *RELAY_LEGIT.values(), SNAP_LEGIT, WEB_LEGIT, *ATTACKERS):
            subprocess.run(["ip", "addr", "add", f"{self.addr(x)}/24", "dev", self.board.bridge],
                           check=True, capture_output=True, timeout=10)

    # --- ordinary use -----------------------------------------------------------------------

    def loop(self, name, period, fn):
        def run():
            while not self.stop.is_set():
                t0 = time.monotonic()
                try:
                    fn()
                except Exception as e:  # a failed step of the load is counted, never fatal
                    self.errors.add(f"{name}: {type(e).__name__}")
                self.stop.wait(max(0.0, period - (time.monotonic() - t0)))
        t = threading.Thread(target=run, name=name, daemon=True)
        t.start()
        self.threads.append(t)

    def hdmi(self):
        plugged = [True]

        def step():
            if plugged[0]:
                r = self.board.ctl("source", "unplug", timeout=20)
            else:
                r = self.board.ctl("source", "plug", self.args.timing, timeout=20)
            if r.returncode == 0:
                plugged[0] = not plugged[0]
                self.counts.add("hdmi plug/unplug")
            else:
                self.errors.add("hdmi: ctl failed")
        self.loop("hdmi", 2.0, step)

    def protocol_churn(self):
        peer = Peer(self.board.host_ip)
        base = peer.ask("config get tx params", self.devid)
        base_sub = peer.ask("config get tx sub params", self.devid)
        if not base or not base_sub:
            raise RuntimeError("the device did not report its stream settings")
        main = {k: v for k, v in base["txparams"].items() if k in (
            "enctype", "encres", "fps", "ratecontrol", "bitrate", "audioinput", "audiocodec", "audiofreq",
            "audiobitrate", "audioenable")}
        sub = {k: v for k, v in base_sub["txparams"].items() if k in (
            "enctype", "fps", "ratecontrol", "bitrate", "audiofreq", "audiobitrate", "audioenable", "width", "height")}
        rnd = random.Random(7)
        self.peer = peer

        def step():
            if rnd.random() < 0.5:
                p = dict(main, bitrate=str(rnd.choice((4000, 6000, 8000))), fps=str(rnd.choice((25, 30))))
                peer.send("config set tx params", self.devid, {"txparams": p})
            else:
                p = dict(sub, bitrate=str(rnd.choice((512, 1024, 2048))))
                peer.send("config set tx sub params", self.devid, {"txparams": p})
            self.counts.add("protocol settings sent")
        self.loop("protocol", 2.0, step)

    def web_client(self, src):
        return http.client.HTTPConnection(self.dev, 80, timeout=10, source_address=(src, 0))

    def web_api(self, src, body, cookie=None):
        c = self.web_client(src)
        try:
            headers = {"Content-Type": "application/json", "Origin": f"http://{self.dev}"}
            if cookie:
                headers["Cookie"] = cookie
            c.request("POST", "/cgi-bin/api", body=json.dumps(body), headers=headers)
            r = c.getresponse()
            data = r.read(65536)
            set_cookie = r.getheader("Set-Cookie") or ""
            return r.status, data, set_cookie
        finally:
            c.close()

    def login_body(self, password):
        return {"comhead": "login", "user": base64.b64encode(USER.encode()).decode(),
                "password": base64.b64encode(password.encode()).decode()}

    def web_churn(self):
        src = self.addr(WEB_LEGIT)
        state = {"cookie": None}
        rnd = random.Random(11)

        def step():
            if not state["cookie"]:
                code, data, set_cookie = self.web_api(src, self.login_body(PASSWORD))
                m = re.match(r"\s*(sid=[^;]+)", set_cookie)
                if code == 200 and m and json.loads(data).get("result") == 1:
                    state["cookie"] = m.group(1)
                    self.counts.add("web logins")
                else:
                    self.errors.add(f"web: login HTTP {code}")
                    return
            code, data, _ = self.web_api(src, {"comhead": "set mainbitrate", "mainBitrate": rnd.choice((1, 2, 3))},
                                         state["cookie"])
            if code == 401:
                state["cookie"] = None
            elif code == 200 and json.loads(data).get("result") == 1:
                self.counts.add("web settings taken")
            else:
                self.errors.add(f"web: set HTTP {code}")
            code, _, _ = self.web_api(src, {"comhead": "get status"}, state["cookie"])
            if code == 200:
                self.counts.add("web reads")
        self.loop("web", 2.0, step)

    def rs232(self):
        import serial
        line = serial.Serial(str(self.board.dir / ".boardsim" / "rs232"), 115200, timeout=0.1)
        rnd = random.Random(13)

        def step():
            cmd = rnd.choice((f"SET ENC {self.devnum} EDID DEFAULT {rnd.choice((0, 1, 3))}", "GET MAC"))
            line.reset_input_buffer()
            line.write(cmd.encode() + b"\r")
            got = b""
            end = time.monotonic() + 3
            while b"\r\n\r\n" not in got and time.monotonic() < end:
                got += line.read(4096)
            self.counts.add("rs232 commands")
            if b"[SUCCESS]" in got:  # the line also carries what the 7888 relay clients type
                self.counts.add("rs232 answered [SUCCESS]")
            else:
                self.errors.add(f"rs232: {cmd.split()[0]} answered {got[:24]!r}")
        self.loop("rs232", 3.0, step)
        self.rs232_line = line

    def players(self):
        """200 players, up to 16 at once (4 per address), each playing a few seconds."""
        slots = threading.Semaphore(16)
        rnd = random.Random(17)

        def one(i):
            src = self.addr(PLAYERS[i % len(PLAYERS)])
            path = MAIN if i % 4 == 0 else SUB
            try:
                s = tcp(src, self.dev, 554)
                try:
                    started = start_play(s, f"rtsp://{self.dev}/{path}")
                    if started is None:
                        self.errors.add("player: no video track")
                        return
                    self.counts.add("players played")
                    buf, got, end = started[2], 0, time.monotonic() + rnd.uniform(2, 6)
                    s.settimeout(0.5)
                    while time.monotonic() < end and not self.stop.is_set():
                        channels, buf = interleaved_frames(buf)
                        got += channels.count(0)
                        try:
                            chunk = s.recv(65536)
                        except socket.timeout:
                            continue
                        if not chunk:
                            break
                        buf += chunk
                    if got:
                        self.counts.add("players that got RTP")
                    if i % 2:
                        s.sendall(f"TEARDOWN rtsp://{self.dev}/{path} RTSP/1.0\r\nCSeq: 9\r\n"
                                  f"Session: {started[1]}\r\n\r\n".encode())
                finally:
                    s.close()
            except (OSError, ConnectionError, AttributeError) as e:
                self.errors.add(f"player: {str(e)[:40] or type(e).__name__}")
            finally:
                slots.release()

        def run():
            i = 0
            while not self.stop.is_set():
                if not slots.acquire(timeout=0.5):
                    continue
                threading.Thread(target=one, args=(i % 200,), daemon=True).start()
                self.counts.add("player sessions started")
                i += 1
                self.stop.wait(0.25)
        t = threading.Thread(target=run, name="players", daemon=True)
        t.start()
        self.threads.append(t)

    def relays(self):
        def make(port):
            def step():
                s = tcp(self.addr(RELAY_LEGIT[port]), self.dev, port)
                try:
                    self.counts.add(f"relay {port} clients")
                    if port == 7888:
                        s.sendall(b"GET MAC\r")  # to the serial line; its answer comes back here
                    drain(s, 4.0)
                finally:
                    s.close()
            self.loop(f"relay{port}", 6.0, step)
        for port in RELAY_LEGIT:
            make(port)

    def snapshots(self):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((self.addr(SNAP_LEGIT), 0))
        u.settimeout(2.0)

        def step():
            u.sendto(b"ss get snap!", (self.dev, 6888))
            self.counts.add("snapshot requests")
            try:
                data, _ = u.recvfrom(300000)
                if data[:4] == b"\0\0\xfe\xfe":
                    self.counts.add("snapshot replies")
            except socket.timeout:
                pass
        self.loop("snapshot", 2.0, step)

    # --- attacks ----------------------------------------------------------------------------

    def attacker(self, k):
        return self.addr(ATTACKERS[k % len(ATTACKERS)])

    def hold(self, name, socks, seconds, keep=None, every=5.0):
        """Keeps `socks` open for `seconds`, calling keep(s) on each every `every` s, then closes."""
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end and not self.stop.is_set():
                self.stop.wait(min(every, max(0.0, end - time.monotonic())))
                if keep:
                    for s in list(socks):
                        try:
                            keep(s)
                        except OSError:
                            socks.remove(s)
                            s.close()
                            self.counts.add(f"attack {name}: dropped by the device")
        finally:
            for s in socks:
                s.close()

    def connect_many(self, name, port, n, per_addr, first=0, payload=None):
        socks = []
        for k in range(n):
            try:
                s = tcp(self.attacker(first + k // per_addr), self.dev, port, timeout=2.0)
                if payload:
                    s.sendall(payload)
                socks.append(s)
                self.counts.add(f"attack {name}: connections")
            except OSError:
                self.counts.add(f"attack {name}: refused")
        return socks

    def a_setup_flood(self):
        track = f"rtsp://{self.dev}/{MAIN}/{self.track}"
        for k in range(120):
            try:
                s = tcp(self.attacker(k % 10), self.dev, 554, timeout=2.0)
                try:
                    if k % 3 == 2:  # RTSP-over-UDP: the device would send to ports nobody reads
                        t = f"RTP/AVP;unicast;client_port={20000 + 2 * k}-{20001 + 2 * k}"
                    else:
                        t = "RTP/AVP/TCP;unicast;interleaved=0-1"
                    code = rtsp_ask(s, f"SETUP {track} RTSP/1.0\r\nCSeq: 1\r\nTransport: {t}\r\n\r\n")
                    self.counts.add(f"attack rtsp SETUP flood: {code or 'no'} reply")
                finally:
                    s.close()
            except OSError:
                self.counts.add("attack rtsp SETUP flood: refused")

    def a_options_hog(self):
        socks = self.connect_many("rtsp OPTIONS hog", 554, 32, 16, first=10)
        opts = f"OPTIONS rtsp://{self.dev}/{MAIN} RTSP/1.0\r\nCSeq: 2\r\n\r\n"

        def keep(s):
            if rtsp_ask(s, opts) != 200:
                raise OSError("no answer")
        self.hold("rtsp OPTIONS hog", socks, self.args.hold, keep=keep)

    def a_slowloris(self):
        head = f"GET / HTTP/1.1\r\nHost: {self.dev}\r\n".encode()
        socks = self.connect_many("web slowloris", 80, 120, 40, first=12, payload=head)
        self.hold("web slowloris", socks, self.args.hold, keep=lambda s: s.sendall(b"X-a: b\r\n"))

    def a_big_post(self):
        chunk = b"A" * 65536
        for k in range(2):
            try:
                s = tcp(self.attacker(15 + k), self.dev, 80, timeout=5.0)
            except OSError:
                self.counts.add("attack web big POST: refused")
                continue
            sent = 0
            try:
                s.sendall(f"POST /cgi-bin/api HTTP/1.1\r\nHost: {self.dev}\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {self.args.post_mib << 20}\r\n\r\n".encode())
                end = time.monotonic() + 15
                while sent < self.args.post_mib << 20 and time.monotonic() < end:
                    s.sendall(chunk)
                    sent += len(chunk)
            except OSError:
                pass
            finally:
                self.counts.add("attack web big POST: MiB sent", sent >> 20)
                self.counts.add("attack web big POST: requests")
                s.close()

    def a_upgrade_trickle(self):
        try:
            s = tcp(self.attacker(17), self.dev, 5888)
        except OSError:
            self.counts.add("attack 5888 trickle: refused")
            return
        self.counts.add("attack 5888 trickle: connections")
        msg = iter(b"$\x41" + (4096).to_bytes(2, "little") + b"\0" * 4096)
        self.hold("5888 trickle", [s], self.args.hold, keep=lambda s: s.sendall(bytes([next(msg)])), every=3.0)

    def a_relay_hogs(self):
        socks = []
        for port, n in ((7888, 34), (7889, 8), (7890, 8)):
            socks += self.connect_many(f"relay {port} slot hog", port, n, 1, first=18)
        self.hold("relay slot hog", socks, self.args.hold)

    def a_snapshot_flood(self):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((self.attacker(19), 0))
        u.setblocking(False)
        got = 0
        try:
            for k in range(300):
                u.sendto(b"ss get snap!", (self.dev, 6888))
                if k % 50 == 49:
                    time.sleep(0.05)
                try:
                    while True:
                        got += len(u.recv(300000))
                except BlockingIOError:
                    pass
            end = time.monotonic() + 1
            while time.monotonic() < end:
                r, _, _ = select.select([u], [], [], 0.2)
                if r:
                    got += len(u.recv(300000))
        finally:
            u.close()
        self.counts.add("attack snapshot flood: requests", 300)
        self.counts.add("attack snapshot flood: reply KiB", got >> 10)

    def a_password_guess(self):
        src = self.attacker(20)
        t0 = time.monotonic()
        for k in range(20):
            if time.monotonic() - t0 > 15:
                break
            try:
                code, data, _ = self.web_api(src, self.login_body(f"guess{k:04d}"))
                self.counts.add("attack password guesses")
                if code == 200 and b'"result":1' in data.replace(b" ", b""):
                    self.counts.add("attack password guesses: accepted (!)")
            except OSError:
                self.counts.add("attack password guesses: refused or timed out")

    def a_edid_copy_burst(self):
        p = self.attack_peer
        for k in range(50):
            p.send("edid copy", self.devid, {"txedid": {"rxid": 300 + k}})
        self.counts.add("attack edid copy datagrams", 50)

    def a_bad_settings(self):
        p = self.attack_peer
        main_bad = ({"bitrate": "0"}, {"fps": "0"}, {"bitrate": "99999"}, {"fps": "1000"})
        for bad in main_bad:
            p.send("config set tx params", self.devid, {"txparams": bad})
        p.send("config set tx sub params", self.devid, {"txparams": {"bitrate": "0"}})
        p.send("config set serial params", self.devid, {"serialparams": {"parity": "9"}})
        self.counts.add("attack bad-value settings datagrams", len(main_bad) + 2)
        time.sleep(0.3)
        a = p.ask("config get tx params", self.devid, timeout=2.0)
        if a and (a["txparams"].get("bitrate") in ("0", "99999") or a["txparams"].get("fps") in ("0", "1000")):
            self.counts.add("attack bad-value settings: a bad value was taken (!)")

    def attacks(self):
        self.attack_peer = Peer(self.attacker(49))
        sync = [self.a_setup_flood, self.a_big_post, self.a_snapshot_flood, self.a_password_guess,
                self.a_edid_copy_burst, self.a_bad_settings]
        held = [self.a_options_hog, self.a_slowloris, self.a_upgrade_trickle, self.a_relay_hogs]

        def run():
            while not self.stop.is_set():
                self.quiet.clear()
                holders = [threading.Thread(target=self.guard, args=(f,), daemon=True) for f in held]
                for h in holders:
                    h.start()
                for f in sync:
                    if self.stop.is_set():
                        break
                    self.guard(f)
                    self.stop.wait(1.0)
                for h in holders:
                    h.join()
                self.counts.add("attack rounds")
                self.quiet.set()
                self.stop.wait(self.args.quiet)
        t = threading.Thread(target=run, name="attacks", daemon=True)
        t.start()
        self.threads.append(t)

    def guard(self, fn):
        try:
            fn()
        except Exception as e:
            self.errors.add(f"{fn.__name__}: {type(e).__name__}")

    # --- measuring --------------------------------------------------------------------------

    def sample(self, t0):
        st = self.board.try_status()
        if st is None:
            self.errors.add("boardsim status: no answer")
            return
        enc = st["encoderd"]
        pid = enc.get("pid")
        if enc.get("starts") != self.starts or pid != self.pid:
            self.restarts.append((round(time.monotonic() - t0), enc.get("starts"), enc.get("last_restart")))
            print(f"soak: encoderd restarted at {self.restarts[-1][0]} s "
                  f"(starts {enc.get('starts')}, reason {enc.get('last_restart')})", file=sys.stderr, flush=True)
            self.starts, self.pid = enc.get("starts"), pid
            self.cpu_prev = None
        if not isinstance(pid, int):
            return
        pid = encoderd_under(pid)
        try:
            status = pathlib.Path(f"/proc/{pid}/status").read_text()
            fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            fds = len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            return
        rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
        threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
        cpu_s = (int(fields[11]) + int(fields[12])) / CLK
        now = time.monotonic()
        cpu = None
        if self.cpu_prev:
            cpu = 100.0 * (cpu_s - self.cpu_prev[0]) / (now - self.cpu_prev[1])
        self.cpu_prev = (cpu_s, now)
        self.samples.append({"t": round(now - t0), "rss_kib": rss, "fds": fds, "threads": threads,
                             "cpu_pct": None if cpu is None else round(cpu, 1),
                             "quiet": int(self.quiet.is_set())})

    def run(self):
        args = self.args
        try:
            self.peer = Peer(self.board.host_ip)
            if not wait_protocol(self.board, self.peer):
                raise RuntimeError("the control protocol did not answer")
            self.devid = self.board.mac.replace(":", "")
            # An installed encoder has an ID (the factory's 0 is none): the RS-232 commands for
            # this encoder address it by that ID.
            self.peer.send("config set id", self.devid, {"id": 1})
            ok = wait_for(lambda: (a := self.peer.ask("config get id", self.devid, timeout=0.5)) is not None
                          and a["DevId"]["id"] == 1, 20)
            self.peer.close()
            if not ok:
                raise RuntimeError("the device did not take its ID")
            self.devnum = 1
            ok = wait_for(lambda: all(port_open(self.dev, p) for p in (80, 554, 7888)), 60)
            if not ok:
                raise RuntimeError("the web server, RTSP or the serial relay did not come up")
            self.add_addresses()
            # A source on the HDMI input from the start (the board may come up without one).
            if self.board.ctl("source", "plug", args.timing, timeout=20).returncode != 0:
                raise RuntimeError("boardsim did not plug the HDMI source")
            self.track = self.video_track()
            st = self.board.status()["encoderd"]
            self.starts, self.pid, self.cpu_prev = st["starts"], st["pid"], None
            t0 = time.monotonic()
            for name, start in (("hdmi", self.hdmi), ("protocol", self.protocol_churn), ("web", self.web_churn),
                                ("rs232", self.rs232), ("players", self.players), ("relays", self.relays),
                                ("snapshots", self.snapshots), ("attacks", self.attacks)):
                if name not in args.skip:
                    start()
            next_t = t0
            while time.monotonic() < t0 + args.duration:
                next_t += args.interval
                time.sleep(max(0.0, next_t - time.monotonic()))
                self.sample(t0)
                if self.board.proc.poll() is not None:
                    self.restarts.append((round(time.monotonic() - t0), None, "boardsim ended"))
                    break
                if args.progress and self.samples:
                    s = self.samples[-1]
                    print(f"soak: {s['t']:5d} s  rss {s['rss_kib'] / 1024:.1f} MiB  fds {s['fds']}  "
                          f"threads {s['threads']}  cpu {s['cpu_pct']}%", file=sys.stderr, flush=True)
        finally:
            self.stop.set()
            for t in self.threads:
                t.join(timeout=30)
            self.board.stop(remove=not os.environ.get("BENCH_KEEP"))
        return self.report()

    def video_track(self):
        """The control name of the main stream's video track; asked again while the device has
        no stream yet (503 before the first picture)."""
        end = time.monotonic() + 60
        while True:
            with tcp(self.board.host_ip, self.dev, 554) as s:
                s.sendall(f"DESCRIBE rtsp://{self.dev}/{MAIN} RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"
                          .encode())
                data = b""
                try:
                    while b"\r\n\r\n" not in data or (data.startswith(b"RTSP/1.0 200") and b"a=control" not in
                                                        data.split(b"m=video", 1)[-1]):
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
            m = re.search(rb"a=control:(\S+)", data.split(b"m=video", 1)[-1]) if b"m=video" in data else None
            if m:
                return m.group(1).decode().rsplit("/", 1)[-1]
            if time.monotonic() > end:
                raise RuntimeError("no session description with video: " + data[:80].decode(errors="replace"))
            time.sleep(1.0)

    # --- judging ----------------------------------------------------------------------------

    def report(self):
        args = self.args
        out = pathlib.Path(args.out)
        out.mkdir(parents=True, exist_ok=True)
        cols = ("t", "rss_kib", "fds", "threads", "cpu_pct", "quiet")
        with open(out / "samples.csv", "w") as f:
            f.write(",".join(cols) + "\n")
            for s in self.samples:
                f.write(",".join("" if s[c] is None else str(s[c]) for c in cols) + "\n")
        with open(out / "samples.md", "w") as f:
            f.write("| t (s) | RSS (MiB) | fds | threads | CPU (%) | quiet gap |\n|---:|---:|---:|---:|---:|:-:|\n")
            for s in self.samples:
                f.write(f"| {s['t']} | {s['rss_kib'] / 1024:.1f} | {s['fds']} | {s['threads']} | "
                        f"{'' if s['cpu_pct'] is None else s['cpu_pct']} | {'y' if s['quiet'] else ''} |\n")

        failures = []
        for t, starts, why in self.restarts:
            failures.append(f"encoderd restarted at {t} s (starts {starts}, reason {why})")
        judged = [s for s in self.samples if s["t"] >= args.warmup]
        lines = []
        if len(judged) < 6:
            failures.append(f"too few samples after the warm-up to judge growth ({len(judged)}; need 6)")
        else:
            third = len(judged) // 3
            first, last = judged[:third], judged[-third:]
            r0 = statistics.median(s["rss_kib"] for s in first) / 1024
            r1 = statistics.median(s["rss_kib"] for s in last) / 1024
            tol = max(args.rss_tolerance_mib, r0 * args.rss_tolerance_pct / 100)
            lines.append(f"RSS median, first third {r0:.1f} MiB, last third {r1:.1f} MiB "
                         f"(growth {r1 - r0:+.1f} MiB; tolerance {tol:.1f} MiB)")
            if r1 - r0 > tol:
                failures.append(f"resident memory grew by {r1 - r0:.1f} MiB (median of the last third against the "
                                f"first; tolerance {tol:.1f} MiB)")
            for key, tol in (("fds", args.fd_tolerance), ("threads", args.thread_tolerance)):
                f0, f1 = min(s[key] for s in first), min(s[key] for s in last)
                lines.append(f"{key} floor, first third {f0}, last third {f1} (growth {f1 - f0:+d}; tolerance {tol})")
                if f1 - f0 > tol:
                    failures.append(f"{key} grew: the lowest of the last third is {f1}, of the first {f0} "
                                    f"(tolerance {tol})")
            c0 = [s["cpu_pct"] for s in first if s["cpu_pct"] is not None]
            c1 = [s["cpu_pct"] for s in last if s["cpu_pct"] is not None]
            if c0 and c1:
                lines.append(f"CPU median, first third {statistics.median(c0):.1f} %, last third "
                             f"{statistics.median(c1):.1f} % (recorded, not judged)")

        def stat(key, scale=1.0, fmt="{:.0f}"):
            v = [s[key] for s in self.samples if s[key] is not None]
            if not v:
                return "-", "-", "-"
            return tuple(fmt.format(x / scale) for x in (v[0], v[-1], max(v)))

        summary = [f"# Soak: {args.duration:.0f} s, {len(self.samples)} samples every {args.interval:.0f} s "
                   f"(warm-up {args.warmup:.0f} s)" + (f", without {', '.join(sorted(args.skip))}" if args.skip else ""),
                   "",
                   "| | start | end | max |", "|---|---:|---:|---:|"]
        for name, key, scale, fmt in (("RSS (MiB)", "rss_kib", 1024, "{:.1f}"), ("descriptors", "fds", 1, "{:.0f}"),
                                      ("threads", "threads", 1, "{:.0f}"), ("CPU (%)", "cpu_pct", 1, "{:.1f}")):
            a, b, c = stat(key, scale, fmt)
            summary.append(f"| {name} | {a} | {b} | {c} |")
        summary += ["", f"encoderd restarts: {len(self.restarts)}", ""] + [f"- {x}" for x in lines]
        summary += ["", "| load or attack | count |", "|---|---:|"]
        summary += [f"| {k} | {v} |" for k, v in sorted(self.counts.snapshot().items())]
        errs = self.errors.snapshot()
        if errs:
            summary += ["", "| load step that failed (counted, not judged) | count |", "|---|---:|"]
            summary += [f"| {k} | {v} |" for k, v in sorted(errs.items())]
        summary += ["", "Result: " + ("FAILED: " + "; ".join(failures) if failures else "passed")]
        text = "\n".join(summary) + "\n"
        (out / "summary.md").write_text(text)
        print(text)
        if failures:
            print("soak FAILED: " + "; ".join(failures), file=sys.stderr)
            return 1
        return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--duration", type=float, default=3600, help="seconds of load (default an hour)")
    ap.add_argument("--interval", type=float, default=10.0, help="seconds between samples")
    ap.add_argument("--warmup", type=float, default=None,
                    help="seconds not judged at the start (default: a tenth of the duration, at least 60)")
    ap.add_argument("--out", default=str(BUILD / "soak"), help="directory for samples.csv, samples.md, summary.md")
    ap.add_argument("--timing", default="1280x720@60", help="the timing the virtual source plugs in with")
    ap.add_argument("--hold", type=float, default=20.0, help="seconds the attacks that hold connections hold them")
    ap.add_argument("--quiet", type=float, default=12.0, help="seconds of ordinary use between attack rounds")
    ap.add_argument("--post-mib", type=int, default=16, help="body size of each big POST")
    ap.add_argument("--rss-tolerance-mib", type=float, default=32.0)
    ap.add_argument("--rss-tolerance-pct", type=float, default=10.0)
    ap.add_argument("--fd-tolerance", type=int, default=8)
    ap.add_argument("--thread-tolerance", type=int, default=3)
    ap.add_argument("--progress", action="store_true", help="print every sample")
    ap.add_argument("--skip", default="", type=lambda v: set(filter(None, v.split(","))),
                    help="loads left out, comma-separated (hdmi, protocol, web, rs232, players, relays, "
                         "snapshots, attacks): to narrow down a growth")
    ap.add_argument("--encoderd", default=str(ENCODERD),
                    help="the program the board runs as encoderd (e.g. a script that runs it under heaptrack)")
    ap.add_argument("--board-arg", action="append", default=[],
                    help="one more argument for boardsim run (repeat it; e.g. --board-arg=--watchdog-slowdown "
                         "--board-arg=4 for a slowed encoderd)")
    args = ap.parse_args()
    if args.warmup is None:
        args.warmup = max(60.0, args.duration / 10)
    if os.geteuid() != 0:
        sys.exit("soak: needs root (boardsim's namespaces)")
    missing = [str(p) for p in (BOARDSIM, pathlib.Path(args.encoderd), BUILD / "tools/webcgi/webcgi",
                                BUILD / "tools/firmware/servicedaemon/servicedaemon") if not p.exists()]
    missing += [p for p in ("lighttpd", "ip") if not (subprocess.run(["sh", "-c", f"command -v {p}"],
                                                                     capture_output=True).returncode == 0
                                                      or os.path.exists(f"/usr/sbin/{p}"))]
    try:
        import serial  # noqa: F401 (the RS-232 line)
    except ImportError:
        missing.append("python3-serial")
    if missing:
        sys.exit("soak: missing " + ", ".join(missing))
    return Soak(args).run()


if __name__ == "__main__":
    sys.exit(main())
