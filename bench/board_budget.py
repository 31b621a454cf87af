#!/usr/bin/python3
"""Whole-device budgets on the virtual board: idle CPU and memory of encoderd, then real time
at the factory settings with players.

  sudo bench/board_budget.py [--build build] [--idle-seconds 20] [--settle 30] [--seconds 15]
                             [--players 10] [--timing 1920x1080@60]

1. Idle: a fresh board with no source, after start-up has settled: encoderd's CPU (user +
   system, in % of one core) over --idle-seconds and its resident memory (VmRSS, VmHWM).
2. Streaming: a source of --timing is plugged at the factory settings (main H.265 at the source
   size and rate, sub stream, AAC); after --settle seconds (the virtual encoders code their first
   GOP live, then replay it), --players players play the main stream and one the sub stream
   over RTSP/TCP (tools/rtspload) for --seconds. Prints the pictures each player received
   against the source's rate, encoderd's CPU in cores while they play (the media SDK stand-in
   runs inside it) and how much of the machine's cores stay free of it.

Budgets: idle CPU < 2 % of a core, RSS < 32 MB; streaming >= 99 % of the source's pictures with
encoderd below 1.5 cores (half a core free on 2 cores). The machine's load average is printed
with the figures: the PC is shared, state it with them. Needs root (boardsim's namespaces);
traffic stays on a bridge and subnet of its own.
"""
import argparse
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

REPO = pathlib.Path(__file__).resolve().parents[1]
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def memory_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line.split(":")[0]] = int(line.split()[1])
    return out


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return 0


def encoderd_under(root_pid):
    """The pid of the encoderd process that descends from root_pid, or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() != "encoderd":
                    continue
        except OSError:
            continue
        p = int(entry)
        while p > 1:
            p = parent_of(p)
            if p == root_pid:
                return int(entry)
    return None


def cpu_over(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(REPO / "build"))
    ap.add_argument("--idle-seconds", type=float, default=20)
    ap.add_argument("--settle", type=float, default=30)
    ap.add_argument("--seconds", type=int, default=15)
    ap.add_argument("--players", type=int, default=10)
    ap.add_argument("--timing", default="1920x1080@60")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (boardsim's namespaces)")
    fps = float(args.timing.split("@")[1].rstrip("i"))
    boardsim = pathlib.Path(args.build) / "tools/boardsim/boardsim"
    rtspload = pathlib.Path(args.build) / "tools/rtspload/rtspload"
    root = pathlib.Path(tempfile.mkdtemp(prefix="bsbudget-"))
    routes = subprocess.run(["ip", "-4", "route"], capture_output=True, text=True).stdout
    subnet = next(n for n in random.sample(range(2, 251), 249) if f"169.254.{n}." not in routes)
    bridge = "bsg" + uuid.uuid4().hex[:8]
    host_ip, device_ip = f"169.254.{subnet}.1", f"169.254.{subnet}.10"
    out_path = root / "boardsim.out"
    out = open(out_path, "w")
    proc = subprocess.Popen([str(boardsim), "run", "--dir", str(root / "board"), "--bridge", bridge, "--ip",
                             f"{host_ip}/24", "--mac", f"02:00:5e:42:0a:{subnet - 1:02x}", "--board-type", "2"],
                            stdout=out, stderr=subprocess.STDOUT)

    def ctl(*a):
        return subprocess.run([str(boardsim), "ctl", "--dir", str(root / "board"), *a], capture_output=True,
                              text=True, timeout=30)

    results = []
    try:
        end = time.monotonic() + 90
        log = root / "board/.boardsim/console.log"
        while time.monotonic() < end and (not log.exists() or b"AVSource Start Success" not in log.read_bytes()):
            time.sleep(0.2)
        pid = encoderd_under(proc.pid)
        if pid is None:
            sys.exit("encoderd did not start")
        time.sleep(5)  # start-up EDID pulse, first DHCP tries
        load = os.getloadavg()[0]
        idle = cpu_over(pid, args.idle_seconds)
        mem = memory_kib(pid)
        results.append(f"idle ({args.idle_seconds:.0f} s, load {load:.1f}): encoderd CPU {idle * 100:.2f} % of a core "
                       f"(budget < 2 %), RSS {mem['VmRSS'] / 1024:.1f} MiB, peak {mem['VmHWM'] / 1024:.1f} MiB "
                       f"(budget < 32 MiB)")

        ctl("source", "plug", args.timing)
        time.sleep(args.settle)
        load = os.getloadavg()[0]
        main = subprocess.Popen([str(rtspload), "--url", f"rtsp://{device_ip}:554/live/main/av_stream", "--clients",
                                 str(args.players), "--tcp", "--seconds", str(args.seconds)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        sub = subprocess.Popen([str(rtspload), "--url", f"rtsp://{device_ip}:554/live/sub/av_stream", "--clients", "1",
                                "--tcp", "--seconds", str(args.seconds)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = main.stdout.readline()
        while line and not line.startswith("playing"):
            line = main.stdout.readline()
        c0, t0 = cpu_seconds(pid), time.monotonic()
        rest, _ = main.communicate(timeout=args.seconds + 120)
        cores = (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
        mem = memory_kib(pid)
        sub_out, _ = sub.communicate(timeout=args.seconds + 120)

        def figures(text):
            m = re.search(r"clients=(\d+) ready=(\d+) packets=(\d+) bytes=(\d+) lost=(\d+) seconds=([\d.]+) "
                          r"pictures=(\d+)", text)
            if not m:
                return None
            clients, ready, _, nbytes, lost, secs, pics = m.groups()
            share = int(pics) / (int(ready) * float(secs) * fps) if int(ready) else 0.0
            return int(clients), int(ready), share, int(nbytes) * 8 / float(secs) / max(int(ready), 1) / 1e6, int(lost)

        fm, fs = figures(rest), figures(sub_out)
        results.append(f"streaming {args.timing} at the factory settings (load {load:.1f}, {args.seconds} s):")
        if fm:
            results.append(f"  main: {fm[1]}/{fm[0]} players, pictures {fm[2] * 100:.1f} % of the source's "
                           f"(budget >= 99 %), {fm[3]:.2f} Mbit/s each, lost {fm[4]}")
        else:
            results.append("  main: no result: " + rest.strip()[-300:])
        if fs:
            results.append(f"  sub:  {fs[1]}/{fs[0]} player, pictures {fs[2] * 100:.1f} % of the source's, "
                           f"{fs[3]:.2f} Mbit/s")
        else:
            results.append("  sub: no result: " + sub_out.strip()[-300:])
        cpus = os.cpu_count() or 2
        results.append(f"  encoderd CPU {cores:.2f} cores, {cpus - cores:.2f} of {cpus} cores left "
                       f"(budget: at least 0.5 free), RSS {mem['VmRSS'] / 1024:.1f} MiB")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
        out.close()
        subprocess.run(["ip", "link", "del", bridge], capture_output=True)
        if os.environ.get("BENCH_KEEP"):
            print("board kept in", root, file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)
    print("\n".join(results))


if __name__ == "__main__":
    main()
