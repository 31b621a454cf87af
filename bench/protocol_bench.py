#!/usr/bin/python3
"""Control protocol benchmark on the virtual board (root; about half a minute).

Measures, for "config get id" addressed by the device's ID number over the board's bridge:
  - latency p50/p99 of one request at a time (send, wait for the answer);
  - requests per second with a window of requests in flight;
  - encoderd CPU time per 1000 requests, next to its idle CPU over the same wall time
    (the reference run of this invocation);
  - a flood of 10 000 junk datagrams, after which the latency is measured again and compared
    with the first run.

    ENCODER_BUILD_DIR=$PWD/build /usr/bin/python3 bench/protocol_bench.py [--requests N]
"""
import argparse
import os
import pathlib
import random
import select
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "system"))
from test_boardsim import Board  # noqa: E402
from protocol_peer import Peer, frame, request_text, unframe, wait_protocol  # noqa: E402

CLK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def closed_loop(peer, target, n):
    lat = []
    lost = 0
    for _ in range(n):
        t0 = time.perf_counter()
        if peer.ask("config get id", target, timeout=1.0) is None:
            lost += 1
            continue
        lat.append((time.perf_counter() - t0) * 1000)
    lat.sort()
    return lat, lost


def pct(sorted_ms, p):
    return sorted_ms[min(len(sorted_ms) - 1, int(len(sorted_ms) * p / 100))]


def windowed(peer, target, n, window=16):
    """Requests per second with up to `window` requests outstanding."""
    sent = 0
    done = 0
    outstanding = set()
    t0 = time.perf_counter()
    deadline = t0 + 60
    while done < n and time.perf_counter() < deadline:
        while sent < n and len(outstanding) < window:
            outstanding.add(peer.send("config get id", target))
            sent += 1
        r, _, _ = select.select([peer.sender], [], [], 0.5)
        if not r:
            outstanding.clear()  # lost ones: refill the window
            continue
        data, _ = peer.sender.recvfrom(65536)
        a = unframe(data)
        if isinstance(a, dict) and a.get("ack", {}).get("seq") in outstanding:
            outstanding.discard(a["ack"]["seq"])
            done += 1
    return done / (time.perf_counter() - t0), done


def junk(n):
    rnd = random.Random(1)
    prefix = frame(request_text("config get id"))[:16]
    for i in range(n):
        size = rnd.randrange(1, 1400)
        if i % 2:
            yield prefix + bytes(rnd.choice(b"ABCDabcd0123+/=") for _ in range(size))
        else:
            yield bytes(rnd.randrange(256) for _ in range(size))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=2000)
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (boardsim namespaces)")
    board = Board()
    peer = Peer(board.host_ip)
    try:
        if not wait_protocol(board, peer):
            sys.exit("the control protocol did not answer")
        pid = board.pid()
        target = str(peer.ask("config get id")["DevId"]["id"])  # the ID number
        closed_loop(peer, target, 100)  # warm-up

        c0, w0 = cpu_seconds(pid), time.perf_counter()
        lat, lost = closed_loop(peer, target, args.requests)
        c1, w1 = cpu_seconds(pid), time.perf_counter()
        rps, done = windowed(peer, target, args.requests * 2)
        c2 = cpu_seconds(pid)
        time.sleep(w1 - w0)  # reference: the device idle for as long as the first run took
        c3 = cpu_seconds(pid)

        busy_ms = (c1 - c0) * 1000 / len(lat) * 1000
        busy2_ms = (c2 - c1) * 1000 / max(done, 1) * 1000
        idle_ms = (c3 - c2) * 1000 / len(lat) * 1000
        print(f"requests            {len(lat)} answered, {lost} lost (one at a time)")
        print(f"latency             p50 {pct(lat, 50):.3f} ms   p99 {pct(lat, 99):.3f} ms   max {lat[-1]:.3f} ms")
        print(f"one at a time       {len(lat) / (w1 - w0):.0f} requests/s")
        print(f"window of 16        {rps:.0f} requests/s ({done} answered)")
        print(f"CPU per 1000        {busy_ms:.1f} ms one at a time, {busy2_ms:.1f} ms windowed, "
              f"{idle_ms:.1f} ms idle over the same time (reference)")

        t0 = time.perf_counter()
        for i, d in enumerate(junk(10000)):
            peer.send_raw(d)
            if i % 500 == 499:
                time.sleep(0.01)
        flood_s = time.perf_counter() - t0
        t1 = time.perf_counter()
        first = None
        while first is None and time.perf_counter() - t1 < 20:
            first = peer.ask("config get id", target, timeout=0.5)
        back_ms = (time.perf_counter() - t1) * 1000
        after, lost2 = closed_loop(peer, target, 500)
        alive = board.pid() == pid
        print(f"junk flood          10000 datagrams in {flood_s:.2f} s; first answer {back_ms:.1f} ms later; "
              f"encoderd {'same process' if alive else 'RESTARTED'}")
        print(f"after the flood     p50 {pct(after, 50):.3f} ms   p99 {pct(after, 99):.3f} ms   "
              f"({lost2} lost of 500); p50 ratio to before {pct(after, 50) / pct(lat, 50):.2f}")
        return 0 if alive and first is not None else 1
    finally:
        peer.close()
        board.stop()


if __name__ == "__main__":
    sys.exit(main())
