#!/usr/bin/python3
"""A whole virtual installation: N encoders (each a `boardsim run` with its own directory, MAC,
namespaces and ID) and M virtual decoders (`avctl decoder-sim`, each in a network namespace of
its own) on one bridge of this PC.

  scripts/run --devices N [--decoders M] [boardsim run options]     # builds, then runs this
  scripts/fleet.py --build DIR --devices N [--decoders M] [--bridge BR] [--subnet S]
                   [--source S|none] [--dir DIR] [boardsim run options]

Address plan: one /24 of the link-local range, 169.254.S.0/24 (--subnet S, 2-250, default 100),
this PC at 169.254.S.1 on the bridge. Encoder k (1..N) gets the MAC 02:00:5e:f1:XX:YY with
XX = 9+k and YY = S-1, from which the device derives its link-local address 169.254.S.(9+k);
decoder k gets 169.254.S.(200+k) and the ID 500+k. Encoders leave the factory with the ID 0;
each is given the ID k over the control protocol, as an installer does with avctl.

Prints a table of every device (name, ID, MAC, address, RTSP and web URLs) and waits; Ctrl-C or
SIGTERM stops every program it started (by pid), removes the decoders' namespaces and the bridge
when it made it, and the directory when it made that. Needs root. The tests and the benchmark
use the Fleet class.
"""
import argparse
import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
MAX_DEVICES = 190  # 169.254.S.10 .. 169.254.S.199
MAX_DECODERS = 50  # 169.254.S.201 .. 169.254.S.250
DECODER_ID_BASE = 500


def encoder_mac(k, subnet):
    """Encoder k's MAC: the device derives 169.254.(last byte + 1).(byte before) from it."""
    return f"02:00:5e:f1:{9 + k:02x}:{subnet - 1:02x}"


def encoder_address(k, subnet):
    return f"169.254.{subnet}.{9 + k}"


def decoder_address(k, subnet):
    return f"169.254.{subnet}.{200 + k}"


def decoder_devid(k):
    return f"0200dec0{DECODER_ID_BASE + k:04x}"


def address_plan(devices, decoders, subnet):
    """Every address the installation uses on the bridge; refuses a plan where two coincide."""
    if not 2 <= subnet <= 250:
        raise ValueError("--subnet takes 2 to 250 (169.254.0.x and 169.254.255.x are reserved)")
    if not 1 <= devices <= MAX_DEVICES:
        raise ValueError(f"--devices takes 1 to {MAX_DEVICES}")
    if not 0 <= decoders <= MAX_DECODERS:
        raise ValueError(f"--decoders takes 0 to {MAX_DECODERS}")
    plan = {"this PC": f"169.254.{subnet}.1"}
    for name, ip in [(f"enc{k:02d}", encoder_address(k, subnet)) for k in range(1, devices + 1)] + \
                    [(f"dec{k:02d}", decoder_address(k, subnet)) for k in range(1, decoders + 1)]:
        for other, taken in plan.items():
            if taken == ip:
                raise ValueError(f"{name} and {other} would both have the address {ip}")
        plan[name] = ip
    return plan


def run(*args, check=True, timeout=60):
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, args))}: {r.stderr.strip()}")
    return r


def wait_for(predicate, timeout, interval=0.2):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > end:
            return value
        time.sleep(interval)


class Fleet:
    """N boards and M decoder-sims on one bridge. start() brings all of them up (or stops what it
    started and raises); stop() ends them. `encoders` and `decoders` describe each device."""

    def __init__(self, build, devices, decoders=0, root=None, bridge="brenc0", subnet=100,
                 source="none", extra=(), parallel_start=4, log=print):
        self.build = pathlib.Path(build).resolve()
        self.boardsim = self.build / "tools" / "boardsim" / "boardsim"
        self.avctl = self.build / "tools" / "avctl" / "avctl"
        self.bridge = bridge
        address_plan(devices, decoders, subnet)
        self.host_ip = f"169.254.{subnet}.1"
        self.host = self.host_ip + "/24"
        self.made_root = root is None
        self.root = pathlib.Path(root or tempfile.mkdtemp(prefix="encoder-fleet-")).resolve()
        self.root.mkdir(parents=True, exist_ok=True)
        self.tag = hashlib.sha1(str(self.root).encode()).hexdigest()[:4]
        self.source = source
        self.extra = list(extra)
        self.parallel_start = max(1, parallel_start)
        self.log = log
        self.made_bridge = False
        self.encoders = [{"name": f"enc{k:02d}", "k": k, "id": k, "mac": encoder_mac(k, subnet),
                          "devid": encoder_mac(k, subnet).replace(":", ""), "address": encoder_address(k, subnet),
                          "dir": self.root / f"enc{k:02d}", "proc": None} for k in range(1, devices + 1)]
        self.decoders = [{"name": f"dec{k:02d}", "k": k, "id": DECODER_ID_BASE + k, "devid": decoder_devid(k),
                          "address": decoder_address(k, subnet), "ns": f"fleet-{self.tag}-dec{k}",
                          "veth": f"fl{self.tag}d{k}", "proc": None} for k in range(1, decoders + 1)]
        self._stopping = False

    # -- start -------------------------------------------------------------------------------

    def start(self, timeout=None):
        """Brings every device up: boards in bounded parallel batches, then the decoders, then
        the encoders' IDs. Raises (after stop()) when something does not come up in time."""
        timeout = timeout or 120 + 6 * len(self.encoders)
        t0 = time.monotonic()
        try:
            self._bridge_up()
            pending = list(self.encoders)
            while pending:
                batch, pending = pending[:self.parallel_start], pending[self.parallel_start:]
                for e in batch:
                    self._start_board(e)
                left = timeout - (time.monotonic() - t0)
                for e in batch:
                    if not wait_for(lambda e=e: self._board_status(e), max(1.0, left)):
                        raise RuntimeError(f"{e['name']} did not come up:\n{self.board_output(e)[-3000:]}")
            netns = [e["status"]["ip"]["netns"] for e in self.encoders]
            if len(set(netns)) != len(netns):
                raise RuntimeError(f"two boards share a namespace name: {netns}")
            for d in self.decoders:
                self._start_decoder(d)
            self._wait_discovered(timeout - (time.monotonic() - t0))
            self._set_ids()
        except BaseException:
            self.stop()
            raise
        self.started_in = time.monotonic() - t0
        return self

    def _bridge_up(self):
        br = pathlib.Path("/sys/class/net") / self.bridge
        if br.exists():
            if not (br / "bridge").exists():
                raise RuntimeError(f"{self.bridge} exists and is not a bridge")
        else:
            run("ip", "link", "add", self.bridge, "type", "bridge")
            self.made_bridge = True
        # Made here once, so boards starting at the same time do not race to make it.
        addrs = run("ip", "-4", "-o", "addr", "show", "dev", self.bridge).stdout
        if f" {self.host} " not in addrs:
            run("ip", "addr", "add", self.host, "dev", self.bridge)
        run("ip", "link", "set", self.bridge, "up")

    def _start_board(self, e):
        e["dir"].mkdir(parents=True, exist_ok=True)
        args = [self.boardsim, "run", "--dir", e["dir"], "--mac", e["mac"], "--bridge", self.bridge,
                "--ip", self.host, "--source", self.source, *self.extra]
        e["out"] = open(self.root / f"{e['name']}.log", "a")
        # A session of its own: Ctrl-C at the terminal reaches this script, which stops each board.
        e["proc"] = subprocess.Popen([str(a) for a in args], stdout=e["out"], stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)

    def _board_status(self, e):
        if e["proc"].poll() is not None:
            raise RuntimeError(f"{e['name']}: boardsim ended ({e['proc'].returncode}):\n"
                               f"{self.board_output(e)[-3000:]}")
        r = run(self.boardsim, "ctl", "--dir", e["dir"], "status", check=False, timeout=20)
        if r.returncode != 0:
            return None
        e["status"] = json.loads(r.stdout)
        return e["status"]

    def board_output(self, e):
        if e.get("out"):
            e["out"].flush()
        p = self.root / f"{e['name']}.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def _start_decoder(self, d):
        outside, inside = d["veth"] + "h", d["veth"] + "n"
        run("ip", "netns", "add", d["ns"])
        d["made_ns"] = True
        run("ip", "link", "add", outside, "type", "veth", "peer", "name", inside)
        d["made_veth"] = outside
        run("ip", "link", "set", inside, "netns", d["ns"])
        run("ip", "-n", d["ns"], "link", "set", "lo", "up")
        run("ip", "-n", d["ns"], "addr", "add", d["address"] + "/24", "dev", inside)
        run("ip", "-n", d["ns"], "link", "set", inside, "up")
        run("ip", "link", "set", outside, "master", self.bridge, "up")
        d["out"] = open(self.root / f"{d['name']}.log", "a")
        d["proc"] = subprocess.Popen(
            ["ip", "netns", "exec", d["ns"], str(self.avctl), "decoder-sim", "--id", str(d["id"]),
             "--iface", d["address"], "--alias", f"Decoder {d['k']}"],
            stdout=d["out"], stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)

    def discover(self, timeout=2):
        """{device id: discovery answer's "device"} of everything that answers on the bridge."""
        r = run(self.avctl, "discover", "--iface", self.host_ip, "--timeout", timeout, "--json", check=False)
        found = {}
        for line in r.stdout.splitlines():
            try:
                a = json.loads(line)
            except ValueError:
                continue
            found[a["ack"]["deviceid"]] = a["device"]
        return found

    def _wait_discovered(self, timeout):
        want = {e["devid"] for e in self.encoders} | {d["devid"] for d in self.decoders}
        seen = {}

        def all_there():
            seen.update(self.discover(timeout=1.5))
            for p in [e["proc"] for e in self.encoders] + [d["proc"] for d in self.decoders]:
                if p.poll() is not None:
                    raise RuntimeError(f"{p.args[0]} ended ({p.returncode}) before every device answered")
            return want <= set(seen)

        if not wait_for(all_there, max(1.0, timeout), interval=0.5):
            raise RuntimeError("these devices did not answer discovery: " + ", ".join(sorted(want - set(seen))))
        self.found = seen
        # The table shows where each device really is (a kept directory may hold a static
        # address); two devices at one address would make both unreachable.
        for e in self.encoders:
            actual = str(seen[e["devid"]].get("devaddr", ""))
            if actual and actual != e["address"]:
                self.log(f"{e['name']} is at {actual} (its settings), not at {e['address']}")
                e["address"] = actual
        at = {}
        for x in self.encoders + self.decoders:
            if x["address"] in at:
                raise RuntimeError(f"{at[x['address']]} and {x['name']} are both at {x['address']}")
            at[x["address"]] = x["name"]

    def _set_ids(self):
        for e in self.encoders:
            if str(self.found[e["devid"]].get("id")) == str(e["id"]):
                continue
            r = run(self.avctl, "set", e["devid"], "id", e["id"], "--iface", self.host_ip, check=False)
            if r.returncode != 0:
                raise RuntimeError(f"{e['name']}: setting ID {e['id']} failed: {r.stderr.strip()}")

    # -- what it prints --------------------------------------------------------------------------

    def table(self):
        rows = [("NAME", "ID", "MAC", "ADDRESS", "RTSP (main stream)", "WEB")]
        for e in self.encoders:
            rows.append((e["name"], str(e["id"]), e["mac"], e["address"],
                         f"rtsp://{e['address']}/live/main/av_stream", f"http://{e['address']}/"))
        for d in self.decoders:
            rows.append((d["name"], str(d["id"]), d["devid"], d["address"], "-", "-"))
        widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
        return "\n".join("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows)

    def usage_notes(self):
        ip = self.host_ip
        return "\n".join([
            f"The sub stream of each encoder: rtsp://ADDRESS/live/sub/av_stream. Web login: the factory web "
            f"account (README, \"Web interface\") until it is changed.",
            f"From this PC (the bridge {self.bridge} is this side, {ip}):",
            f"  {self.avctl} discover --iface {ip}",
            f"  {self.avctl} set --all main bitrate=8000 --iface {ip}",
            f"  {self.avctl} set 1,2 alias Lobby --iface {ip}",
            f"  {self.avctl} image build --version 1.1.0 --key {self.build}/upgrade_test_key.pem --out fw.bin",
            f"  {self.avctl} upgrade --all fw.bin --iface {ip}",
            f"  ffplay rtsp://{self.encoders[0]['address']}/live/main/av_stream",
            f"Boards' output: {self.root}/encNN.log and encNN/.boardsim/console.log; "
            f"boardsim ctl --dir {self.root}/encNN ...",
        ])

    # -- stop --------------------------------------------------------------------------------

    def stop(self):
        """Stops every program this fleet started (by pid) and removes what it made."""
        if self._stopping:
            return
        self._stopping = True
        procs = [x for x in self.decoders + self.encoders if x.get("proc") is not None]
        end([x["proc"] for x in procs])
        for x in procs:
            if x.get("out"):
                x["out"].close()
        for d in self.decoders:
            if d.get("made_veth"):
                run("ip", "link", "del", d["made_veth"], check=False)
            if d.get("made_ns"):
                run("ip", "netns", "del", d["ns"], check=False)
        if self.made_bridge:
            brif = pathlib.Path("/sys/class/net") / self.bridge / "brif"
            if brif.exists() and not any(brif.iterdir()):
                run("ip", "link", "del", self.bridge, check=False)
        if self.made_root:
            shutil.rmtree(self.root, ignore_errors=True)

    def pids(self, e):
        """The pids of every process of encoder `e`'s board: boardsim and all below it."""
        return [e["proc"].pid] + descendants(e["proc"].pid)


def end(procs, sig=signal.SIGTERM, timeout=40):
    """Signals each process of `procs` still running, then waits for all of them (killing one that
    does not end within `timeout` seconds)."""
    for p in procs:
        if p.poll() is None:
            p.send_signal(sig)
    for p in procs:
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=30)


def descendants(pid):
    """Every process below `pid` (its children, theirs, ...), from /proc."""
    children = {}
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            ppid = int(stat.read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(stat.parent.name))
    out, todo = [], list(children.get(pid, []))
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children.get(p, [])
    return out


def main(argv):
    ap = argparse.ArgumentParser(prog="scripts/run --devices N", description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(REPO / "build"))
    ap.add_argument("--devices", type=int, default=1)
    ap.add_argument("--decoders", type=int, default=0)
    ap.add_argument("--bridge", default="brenc0")
    ap.add_argument("--subnet", type=int, default=100)
    ap.add_argument("--source", default="1920x1080@60")
    ap.add_argument("--dir", default=os.environ.get("FLEET_DIR"))
    ap.add_argument("--parallel-start", type=int, default=4)
    args, extra = ap.parse_known_args(argv)
    if {"--dir", "--mac", "--ip"} & set(extra):
        ap.error("each board's --dir, --mac and the bridge's --ip come from the installation's plan "
                 "(--dir DIR for all of them, --subnet S)")
    if os.geteuid() != 0:
        ap.error("needs root (boardsim's namespaces and the bridge)")
    try:
        fleet = Fleet(args.build, args.devices, args.decoders, root=args.dir, bridge=args.bridge, subnet=args.subnet,
                      source=args.source, extra=extra, parallel_start=args.parallel_start)
    except ValueError as e:
        ap.error(str(e))
    stop = threading.Event()

    def on_signal(signum, frame):
        if not stop.is_set() and not getattr(fleet, "started_in", None):
            raise KeyboardInterrupt  # while starting: start() stops what it started
        stop.set()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    print(f"starting {args.devices} encoder(s) and {args.decoders} decoder(s) on {args.bridge} "
          f"({fleet.root}) ...", flush=True)
    try:
        fleet.start()
    except Exception as e:  # start() has stopped what it started
        print(f"fleet: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("stopped while starting", flush=True)
        return 130
    print(f"all {args.devices + args.decoders} devices answer discovery after {fleet.started_in:.1f} s\n")
    print(fleet.table())
    print()
    print(fleet.usage_notes())
    print("\nstop all of them with Ctrl-C", flush=True)
    while not stop.wait(1.0):
        for x in fleet.encoders + fleet.decoders:
            if x["proc"].poll() is not None and not x.get("reported"):
                x["reported"] = True
                print(f"fleet: {x['name']} ended ({x['proc'].returncode}); see {fleet.root}/{x['name']}.log",
                      flush=True)
    print("stopping ...", flush=True)
    fleet.stop()
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
