#!/usr/bin/python3
"""The bit rate a player receives from the whole virtual device: a board with a 1080p60 source,
the main stream's bit rate set with avctl, and after a settling time (the stand-in records its
GOP live, then replays it) ffprobe reads the stream over RTSP/TCP. Prints, per set rate, the
mean received rate, the pictures a second, and the smallest and largest rate of any 2 s window
(by the packets' time stamps, the player's first 2 s left out) in percent of the set rate.

The device runs VBR with the set rate as its ceiling. Pictures the capture or the publisher
miss on a loaded PC lower the windows: state the load with the figures. Needs root (boardsim's
namespaces) and ffprobe. bench/venc_rate_bench.cc measures the encoder alone, without the
network and the player.

    sudo bench/board_rate.py [--rates 2000,4096,8000,20480] [--settle 30] [--seconds 20]
"""
import argparse
import os
import pathlib
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "system"))
from protocol_peer import Peer, wait_protocol  # noqa: E402
from test_boardsim import BUILD, Board  # noqa: E402


def windows(packets, seconds=2.0):
    """Smallest and largest rate (kbit/s) of any window of `seconds`, one starting at each packet."""
    lo, hi, end, inside = float("inf"), 0.0, 0, 0
    for i, (t, _) in enumerate(packets):
        stop = t + seconds
        if stop > packets[-1][0]:
            break
        while end < len(packets) and packets[end][0] < stop:
            inside += packets[end][1]
            end += 1
        rate = inside * 8 / seconds / 1000
        lo, hi = min(lo, rate), max(hi, rate)
        inside -= packets[i][1]
    return lo, hi


def measure(url, seconds):
    p = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                        "-show_entries", "packet=pts_time,size", "-of", "csv=p=0", "-read_intervals",
                        f"%+{seconds + 2}", url], capture_output=True, text=True, timeout=seconds + 60)
    packets = []
    for line in p.stdout.splitlines():
        f = line.split(",")
        if len(f) >= 2 and f[0] not in ("", "N/A"):
            packets.append((float(f[0]), int(f[1])))
    packets.sort()
    if not packets:
        return None
    packets = [x for x in packets if x[0] >= packets[0][0] + 2]
    return packets


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rates", default="2000,4096,8000,20480")
    ap.add_argument("--settle", type=float, default=30, help="seconds after each setting before measuring")
    ap.add_argument("--seconds", type=int, default=20)
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (boardsim's namespaces)")
    avctl = str(BUILD / "tools" / "avctl" / "avctl")
    print("load average at start:", os.getloadavg())
    board = Board()
    peer = Peer(board.host_ip)
    try:
        if not wait_protocol(board, peer):
            sys.exit("the control protocol did not answer")
        if board.ctl("source", "plug", "1920x1080@60").returncode != 0:
            sys.exit("cannot plug the source")
        devid = board.mac.replace(":", "")
        print("| set kbit/s | mean kbit/s | pictures/s | 2 s windows, % of set |")
        print("|---|---|---|---|")
        for kbps in (int(r) for r in args.rates.split(",")):
            r = subprocess.run([avctl, "set", devid, "main", f"bitrate={kbps}", "--iface", board.host_ip],
                               capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                sys.exit(f"avctl set bitrate={kbps}: {r.stderr.strip()}")
            time.sleep(args.settle)
            packets = measure(f"rtsp://{board.device_ip}/live/main/av_stream", args.seconds)
            if not packets or len(packets) < 2:
                print(f"| {kbps} | no stream | | |")
                continue
            span = packets[-1][0] - packets[0][0]
            total = sum(s for _, s in packets[:-1])
            lo, hi = windows(packets)
            print(f"| {kbps} | {total * 8 / span / 1000:.0f} | {(len(packets) - 1) / span:.1f} | "
                  f"{lo * 100 / kbps:.1f} - {hi * 100 / kbps:.1f} |", flush=True)
    finally:
        peer.close()
        board.stop()
    print("load average at the end:", os.getloadavg())


if __name__ == "__main__":
    main()
