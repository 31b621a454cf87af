#!/usr/bin/python3
"""Figures of the armhf build (the board's CPU): stripped size of encoderd, its memory after
start-up and while 10 players receive the main stream, and instructions per RTP packet and per
frame of the device's own packetize-and-send path.

The armhf encoderd runs inside the virtual board (boardsim of the PC build, --firmware-build)
under qemu-user. Emulation changes the memory figure: the process is qemu, whose own heap and
translated-code cache add to what the device's code maps. Both are reported: the whole process
(VmRSS) and the resident pages of the guest's 32-bit address space (what the board would hold,
give or take the C library's behaviour). Times and CPU load under emulation say nothing about
the board and are not reported. valgrind does not run ARM code on a PC, so the instruction
counts are callgrind's on the PC build of the same code (bench/rtsp_callgrind.py): a Cortex-A
runs a comparable number of instructions for it, not the same number.

    sudo bench/armhf_bench.py [--build build] [--armhf-build build-armhf] [--players 10]
          [--source 640x480@60] [--seconds 20]

Needs root (boardsim), qemu-user with binfmt_misc, valgrind and the PC's rtsp_bench for the
instruction counts (skipped with a note when rtsp_bench is not built).
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent
GUEST_TOP = 1 << 32


def stripped_size(program, strip):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "stripped")
        subprocess.run([strip, "-o", out, str(program)], check=True)
        return os.path.getsize(out)


def memory(pid):
    """(VmRSS, resident bytes below 4 GiB) of a process, in KiB."""
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    vmrss = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))
    guest = 0
    start = None
    for line in pathlib.Path(f"/proc/{pid}/smaps").read_text().splitlines():
        m = re.match(r"^([0-9a-f]+)-[0-9a-f]+ ", line)
        if m:
            start = int(m.group(1), 16)
        elif line.startswith("Rss:") and start is not None and start < GUEST_TOP:
            guest += int(line.split()[1])
    return vmrss, guest


def players(rtspload, url, clients, seconds, sources=()):
    cmd = [str(rtspload), "--url", url, "--clients", str(clients), "--seconds", str(seconds)]
    if sources:
        cmd += ["--from", ",".join(sources)]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 120)
    m = dict(re.findall(r"(\w+)=(\d+)", r.stdout.splitlines()[-1] if r.stdout.strip() else ""))
    # Why a player could not set up, as rtspload says it.
    for line in r.stderr.splitlines()[:clients]:
        print("  " + line)
    return {k: int(v) for k, v in m.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(REPO / "build"))
    ap.add_argument("--armhf-build", default=str(REPO / "build-armhf"))
    ap.add_argument("--players", type=int, default=10)
    ap.add_argument("--source", default="640x480@60")
    ap.add_argument("--seconds", type=int, default=20)
    a = ap.parse_args()
    build, armhf = pathlib.Path(a.build).resolve(), pathlib.Path(a.armhf_build).resolve()

    size = stripped_size(armhf / "encoderd", "arm-linux-gnueabihf-strip")
    print(f"encoderd (armhf) stripped: {size} bytes ({size / 1048576:.2f} MiB)")
    if (build / "encoderd").exists():
        pc = stripped_size(build / "encoderd", "strip")
        print(f"encoderd (x86-64) stripped: {pc} bytes ({pc / 1048576:.2f} MiB), for comparison")

    os.environ["ENCODER_BUILD_DIR"] = str(build)
    sys.path.insert(0, str(REPO / "tests" / "system"))
    from test_boardsim import Board, wait_for  # noqa: E402

    board = Board(encoderd=armhf / "encoderd", board_type=2, up_timeout=90,
                  extra=["--firmware-build", str(armhf), "--source", a.source, "--watchdog-slowdown", "10"])
    try:
        pid = wait_for(lambda: board.status()["encoderd"]["pid"], 120)
        if not pid:
            print("encoderd did not start")
            return 1
        # Started: the run LED blinks once the supervision loop runs.
        wait_for(lambda: isinstance(board.status()["leds"]["run"], int), 120, interval=0.5)
        time.sleep(5)
        pid = board.status()["encoderd"]["pid"]
        rss, guest = memory(pid)
        print(f"after start-up: VmRSS {rss} KiB (qemu and guest), guest address space {guest} KiB")

        url = f"rtsp://{board.device_ip}/live/main/av_stream"
        # The first key frames are encoded live under emulation: wait until one player gets pictures.
        if not wait_for(lambda: players(build / "tools/rtspload/rtspload", url, 1, 3).get("pictures", 0) > 0, 400,
                        interval=2):
            print("no pictures from the device")
            return 1
        if board.status()["encoderd"]["pid"] != pid:
            print("encoderd restarted while the stream started")
            return 1
        peak = [0, 0]
        result = {}

        def sample():
            while not result:
                r, g = memory(pid)
                peak[0], peak[1] = max(peak[0], r), max(peak[1], g)
                time.sleep(1)

        # The device holds at most 8 RTSP connections from one address: the players come from
        # as many addresses of the board's bridge (this PC's side) as they need.
        sources = [board.host_ip]
        for n in range(1, (a.players + 7) // 8):
            extra = f"169.254.{board.subnet}.{200 + n}"
            subprocess.run(["ip", "addr", "add", f"{extra}/24", "dev", board.bridge], check=True)
            sources.append(extra)
        t = threading.Thread(target=sample, daemon=True)
        t.start()
        result.update(players(build / "tools/rtspload/rtspload", url, a.players, a.seconds, sources) or {"none": 0})
        t.join(timeout=5)
        print(f"while streaming to {a.players} players: peak VmRSS {peak[0]} KiB, guest address space {peak[1]} KiB")
        print("players: " + " ".join(f"{k}={v}" for k, v in result.items()))
    finally:
        board.stop()

    if (build / "rtsp_bench").exists() and shutil.which("valgrind"):
        print("instructions of the packetize-and-send path (callgrind, PC build of the same code):")
        subprocess.run([sys.executable, str(HERE / "rtsp_callgrind.py"), "--build", str(build)], timeout=1200)
    else:
        print("instruction counts skipped: build rtsp_bench in the PC build (ENCODER_BUILD_BENCH=ON) and install valgrind")
    return 0


if __name__ == "__main__":
    sys.exit(main())
