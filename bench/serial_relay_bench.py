#!/usr/bin/python3
"""Whole-system bench of the RS-232 relay on the virtual board.

  sudo bench/serial_relay_bench.py [--build build] [--bytes 23040] [--samples 200]

- Throughput at 115200 baud, each way: a block written into the PC end of the RS-232 line
  (DIR/.boardsim/rs232) until a TCP client of port 7888 has it all, and back. boardsim carries
  the line at its real rate (8N1: 11520 characters a second), so the ratio to that rate is the
  relay's share of the line.
- Latency of one byte, each way (p50 and p99): one byte into the line until the TCP client reads
  it, and one byte from the client until it comes out of the line.
- CPU of the relay thread ("do_soip2_host_0") over 5 s with no client and with 20 idle clients
  (connected from 20 addresses inside the board's network, since the relay keeps one
  connection per address).

Needs root (boardsim's namespaces). Takes about 40 s.
"""
import argparse
import os
import pathlib
import select
import socket
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]


def read_exact(sock, n, timeout):
    got = b""
    end = time.monotonic() + timeout
    while len(got) < n and time.monotonic() < end:
        r, _, _ = select.select([sock], [], [], 0.2)
        if r:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
    return got


def read_line_exact(line_fd, n, timeout):
    got = b""
    end = time.monotonic() + timeout
    while len(got) < n and time.monotonic() < end:
        r, _, _ = select.select([line_fd], [], [], 0.2)
        if r:
            got += os.read(line_fd, 65536)
    return got


def thread_cpu(pid, name):
    """Nanoseconds on a CPU of the encoderd thread with this name (the scheduler's count)."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            if open(f"/proc/{pid}/task/{tid}/comm").read().strip() == name:
                return int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[0])
        except OSError:
            continue
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(REPO / "build"))
    ap.add_argument("--bytes", type=int, default=23040, help="block size for throughput (2 s of line)")
    ap.add_argument("--samples", type=int, default=200)
    args = ap.parse_args()
    os.environ["ENCODER_BUILD_DIR"] = str(pathlib.Path(args.build).resolve())
    sys.path.insert(0, str(REPO / "tests" / "system"))
    from test_boardsim import Board, wait_for  # noqa: E402
    import termios
    import tty

    board = Board()
    try:
        assert wait_for(lambda: f"{board.device_ip}/16" in board.status()["ip"]["eth0"], 40), board.output()

        def connect():
            try:
                return socket.create_connection((board.device_ip, 7888), timeout=2)
            except OSError:
                return None

        sock = wait_for(connect, 30)
        assert sock, "no relay on 7888"
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        fd = os.open(str(board.dir / ".boardsim" / "rs232"), os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        termios.tcflush(fd, termios.TCIOFLUSH)
        cps = 115200 / 10
        time.sleep(0.5)

        # Throughput, line to TCP. Bytes without CR: the command parser lets them pass unharmed.
        block = bytes((i % 200) + 32 for i in range(args.bytes)).replace(b"\r", b" ")
        t0 = time.monotonic()
        os.write(fd, block)
        got = read_exact(sock, len(block), 30)
        up = time.monotonic() - t0
        assert got == block, f"line to TCP: {len(got)} of {len(block)} bytes"
        # TCP to line (the client becomes the owner for a few seconds; no matter here).
        t0 = time.monotonic()
        sock.sendall(block)
        got = read_line_exact(fd, len(block), 30)
        down = time.monotonic() - t0
        assert got == block, f"TCP to line: {len(got)} of {len(block)} bytes"
        print(f"throughput line->tcp: {len(block) / up:8.0f} B/s ({len(block) / up / cps:.3f} of the line's {cps:.0f})")
        print(f"throughput tcp->line: {len(block) / down:8.0f} B/s ({len(block) / down / cps:.3f} of the line's {cps:.0f})")

        # One-byte latency each way.
        l2t, t2l = [], []
        for i in range(args.samples):
            b = bytes([65 + i % 26])
            t0 = time.monotonic()
            os.write(fd, b)
            assert read_exact(sock, 1, 5) == b
            l2t.append(time.monotonic() - t0)
            t0 = time.monotonic()
            sock.sendall(b)
            assert read_line_exact(fd, 1, 5) == b
            t2l.append(time.monotonic() - t0)

        def pct(v, p):
            v = sorted(v)
            return v[min(len(v) - 1, int(len(v) * p))] * 1000

        char_ms = 1000 / cps
        print(f"latency line->tcp: p50 {pct(l2t, .5):.2f} ms  p99 {pct(l2t, .99):.2f} ms  (one character on the line: {char_ms:.3f} ms)")
        print(f"latency tcp->line: p50 {pct(t2l, .5):.2f} ms  p99 {pct(t2l, .99):.2f} ms")
        sock.close()

        # CPU of the relay thread: idle, then with 20 idle clients.
        pid = board.pid()
        time.sleep(1.5)

        def cpu_over(seconds):
            a = thread_cpu(pid, "do_soip2_host_0")
            time.sleep(seconds)
            b = thread_cpu(pid, "do_soip2_host_0")
            return (b - a) / 1e9 / seconds * 100

        idle = cpu_over(5)
        holder = subprocess.Popen(
            ["nsenter", "-t", str(pid), "-n", "/usr/bin/python3", "-c",
             "import socket,sys,time\n"
             "cs=[]\n"
             "for i in range(20):\n"
             "  s=socket.socket(); s.bind(('127.0.0.%d' % (i + 2), 0)); s.connect(('127.0.0.1', 7888)); cs.append(s)\n"
             "print('up', flush=True)\n"
             "time.sleep(30)\n"],
            stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "up"
        time.sleep(1.0)
        busy = cpu_over(5)
        holder.kill()
        holder.wait(timeout=10)
        print(f"relay thread CPU: {idle:.3f} % with no client, {busy:.3f} % with 20 idle clients")
        os.close(fd)
    finally:
        board.stop()


if __name__ == "__main__":
    main()
