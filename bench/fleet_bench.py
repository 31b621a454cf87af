#!/usr/bin/env python3
"""A whole virtual installation of N encoders (scripts/fleet.py, no HDMI source, no viewer) for
N = 1, 5, 10, 20: the time until all N answer one discovery request, `avctl set --all` of one
stream setting, `avctl upgrade --all` in parallel, and per virtual device the idle CPU (% of
one core, averaged over --idle seconds from /proc of every process of the board: boardsim,
encoderd, the service daemon, lighttpd, ...) and memory (RSS and PSS, the same processes; and
encoderd's alone).

Run as root: ENCODER_BUILD_DIR=build /usr/bin/python3 bench/fleet_bench.py [--sizes 1,5,10,20]
             [--idle 30] [--source WxH@RATE] [--json out.json]
Each size is one installation, started and stopped by the benchmark; nothing stays running.
"""
import argparse
import json
import os
import pathlib
import platform
import random
import select
import statistics
import subprocess
import sys
import time
import uuid

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "scripts"))
sys.path.insert(0, str(REPO / "tests" / "system"))
import fleet  # noqa: E402
from protocol_peer import Peer, unframe  # noqa: E402
from test_boardsim import BUILD, upgrade_key  # noqa: E402

AVCTL = BUILD / "tools" / "avctl" / "avctl"
TICK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


def cpu_ticks(pid):
    try:
        f = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return int(f[11]) + int(f[12])  # utime + stime
    except (OSError, IndexError, ValueError):
        return None


def memory_kib(pid):
    """(RSS, PSS) of one process in KiB."""
    rss = pss = 0
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Pss:"):
                pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def comm(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def idle_per_device(f, seconds):
    """Mean and max CPU % of one core per device over `seconds`, and its memory."""
    pids = {e["name"]: f.pids(e) for e in f.encoders}
    before = {n: {p: cpu_ticks(p) for p in ps} for n, ps in pids.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    span = time.monotonic() - t0
    cpu, rss, pss, enc_rss, enc_pss, nprocs = [], [], [], [], [], []
    by_program = {}  # program name -> CPU % summed over the devices
    for n, ps in pids.items():
        used = 0
        for p in ps:
            a, b = before[n][p], cpu_ticks(p)
            if a is not None and b is not None:
                used += b - a
                by_program[comm(p)] = by_program.get(comm(p), 0) + 100.0 * (b - a) / TICK / span
        cpu.append(100.0 * used / TICK / span)
        mem = [memory_kib(p) for p in ps]
        rss.append(sum(m[0] for m in mem) / 1024)
        pss.append(sum(m[1] for m in mem) / 1024)
        encs = [memory_kib(p) for p in ps if comm(p) == "encoderd"]
        enc_rss.append(sum(m[0] for m in encs) / 1024)
        enc_pss.append(sum(m[1] for m in encs) / 1024)
        nprocs.append(len(ps))
    return {"cpu_mean": statistics.mean(cpu), "cpu_max": max(cpu), "rss_mib": statistics.mean(rss),
            "pss_mib": statistics.mean(pss), "encoderd_rss_mib": statistics.mean(enc_rss),
            "encoderd_pss_mib": statistics.mean(enc_pss), "processes": statistics.mean(nprocs),
            "cpu_by_program": {k: round(v / len(pids), 2) for k, v in sorted(by_program.items(), key=lambda x: -x[1])}}


def discovery_time(host, want, rounds=5, timeout=10.0):
    """Median seconds from one "config get device" to the answers of all `want` device ids."""
    peer = Peer(host)
    times = []
    try:
        for _ in range(rounds):
            seq = peer.send("config get device")
            t0 = time.monotonic()
            seen = set()
            while seen < want and time.monotonic() - t0 < timeout:
                r, _, _ = select.select([peer.sender, peer.group], [], [], 0.2)
                for s in r:
                    a = unframe(s.recvfrom(65536)[0])
                    ack = a.get("ack") if isinstance(a, dict) else None
                    if isinstance(ack, dict) and ack.get("seq") == seq and ack.get("hostid") == "pytest":
                        seen.add(ack.get("deviceid"))
            if seen < want:
                raise RuntimeError(f"only {len(seen & want)} of {len(want)} devices answered discovery")
            times.append(time.monotonic() - t0)
            time.sleep(0.5)
    finally:
        peer.close()
    return statistics.median(times)


def timed(*args, timeout=600):
    t0 = time.monotonic()
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=timeout)
    return time.monotonic() - t0, r


def one_size(n, idle_s, image, log, source="none"):
    bridge = "bfb" + uuid.uuid4().hex[:8]
    subnet = random.randint(2, 250)
    f = fleet.Fleet(BUILD, n, 0, bridge=bridge, subnet=subnet, source=source, log=log)
    row = {"devices": n}
    try:
        f.start()
        row["start_s"] = f.started_in
        host = f.host_ip
        time.sleep(5)  # past the start-up work
        row.update(idle_per_device(f, idle_s))
        want = {e["devid"] for e in f.encoders}
        row["discovery_s"] = discovery_time(host, want)
        took, r = timed(AVCTL, "set", "--all", "main", "bitrate=6000", "--iface", host, "--timeout", "1")
        if r.returncode != 0 or r.stdout.count("ok: bitrate: 6000") != n:
            raise RuntimeError("set --all failed:\n" + r.stdout + r.stderr)
        row["set_all_s"] = took
        took, r = timed(AVCTL, "upgrade", "--all", image, "--iface", host, "--timeout", "600", timeout=900)
        if r.returncode != 0 or r.stdout.count("done: ") != n:
            raise RuntimeError("upgrade --all failed:\n" + r.stdout[-4000:] + r.stderr)
        row["upgrade_all_s"] = took
    finally:
        f.stop()
    return row


def machine():
    model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    mem = next(int(l.split()[1]) for l in open("/proc/meminfo") if l.startswith("MemTotal:"))
    return {"cpu": model, "cores": os.cpu_count(), "memory_gib": round(mem / 1048576, 1),
            "kernel": platform.release(), "load_at_start": open("/proc/loadavg").read().split()[:3]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1,5,10,20")
    ap.add_argument("--idle", type=float, default=30)
    ap.add_argument("--source", default="none", help="the HDMI source of every board (default: none, idle)")
    ap.add_argument("--json")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root (boardsim's namespaces)")
    m = machine()
    print(f"machine: {m}", flush=True)
    image = pathlib.Path(f"/tmp/fleet-bench-{os.getpid()}.bin")
    subprocess.run([str(AVCTL), "image", "build", "--version", "9.1.0", "--key", str(upgrade_key()), "--out",
                    str(image)], check=True, capture_output=True)
    rows = []
    try:
        for n in [int(x) for x in args.sizes.split(",")]:
            print(f"N={n} ...", flush=True)
            row = one_size(n, args.idle, image, log=print, source=args.source)
            row["load_after"] = open("/proc/loadavg").read().split()[0]
            print(json.dumps(row), flush=True)
            rows.append(row)
    finally:
        image.unlink(missing_ok=True)
    print()
    print("| N | start (all answer) | discovery, all answer | `set --all` (1 s discovery) | `upgrade --all` | "
          "idle CPU per device (mean / max) | RSS per device | PSS per device | encoderd RSS / PSS |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['devices']} | {r['start_s']:.1f} s | {r['discovery_s'] * 1000:.1f} ms | {r['set_all_s']:.2f} s | "
              f"{r['upgrade_all_s']:.1f} s | {r['cpu_mean']:.2f} % / {r['cpu_max']:.2f} % | {r['rss_mib']:.1f} MiB | "
              f"{r['pss_mib']:.1f} MiB | {r['encoderd_rss_mib']:.1f} / {r['encoderd_pss_mib']:.1f} MiB |")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"machine": m, "rows": rows}, indent=1))


if __name__ == "__main__":
    main()
