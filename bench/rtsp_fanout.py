#!/usr/bin/python3
"""Fan-out benchmark of the streaming stack against GStreamer's RTSP server.

One 8 Mbit/s H.264 recording (1280x720, 25 fps, a key frame every second) is served on
127.0.0.1 by the device's publisher (tools/rtspfeed) and by gst-rtsp-server
(bench/gst_rtsp_ref.py), one after the other in the same run, to the same clients:

    UDP unicast to 1 and 10 real players (ffmpeg, copying the stream without decoding),
    UDP unicast to 50 and 200 light players, TCP interleaved to 50 light players
    (tools/rtspload: RTSP set-up, then counting RTP packets and sequence gaps).

For every run: delivered Mbit/s (RTP bytes for the light players, video payload for ffmpeg),
lost packets (sequence gaps; ffmpeg's "missed N packets"), the server's CPU seconds (user +
system, from /proc) per delivered Gbit while the clients play, and the server's peak RSS.

    bench/rtsp_fanout.py [--build build] [--seconds 5] [--markdown out.md]

Each server is a fresh process per run, started and stopped by this script (by pid).
All traffic stays on 127.0.0.1; every run is bounded in time.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FFMPEG = shutil.which("ffmpeg") or "ffmpeg"
TICK = os.sysconf("SC_CLK_TCK")

CASES = [("udp", 1), ("udp", 10), ("udp", 50), ("udp", 200), ("tcp", 50)]


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def record(d):
    """The 8 Mbit/s recording as an elementary stream (publisher) and in Matroska (GStreamer)."""
    h264 = os.path.join(d, "rec.h264")
    mkv = os.path.join(d, "rec.mkv")
    subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1280x720:rate=25,noise=alls=12:allf=t", "-t", "40", "-pix_fmt", "yuv420p",
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf", "0", "-b:v", "8M",
                    "-maxrate", "8M", "-bufsize", "4M", "-x264-params", "nal-hrd=cbr:force-cfr=1", "-f", "h264",
                    h264], check=True, timeout=600)
    subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-r", "25", "-f", "h264", "-i", h264,
                    "-c", "copy", mkv], check=True, timeout=120)
    return h264, mkv


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, kind, build, h264, mkv):
        self.port = free_port()
        if kind == "encoder":
            cmd = [os.path.join(build, "tools", "rtspfeed", "rtspfeed"), "--port", str(self.port), "--main", h264,
                   "--main-size", "1280x720", "--fps", "25", "--seconds", "0",
                   # The fan-out runs go past the device's own caps on purpose: one host, 200 players.
                   "--limit", "max-sessions=400", "--limit", "max-sessions-per-source=400",
                   "--limit", "max-connections=400", "--limit", "max-connections-per-source=400"]
        else:
            cmd = ["/usr/bin/python3", os.path.join(HERE, "gst_rtsp_ref.py"), "--port", str(self.port), "--file",
                   mkv]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        deadline = time.time() + 20
        line = ""
        while time.time() < deadline and "ready" not in line:
            line = self.proc.stdout.readline()
            if not line and self.proc.poll() is not None:
                break
        if "ready" not in line:
            self.stop()
            raise RuntimeError("%s did not start" % kind)
        self.drain = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)

    def url(self):
        return "rtsp://127.0.0.1:%d/live/main/av_stream" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "drain", None):
            self.drain.wait(timeout=5)


def run_light(build, server, transport, clients, seconds):
    cmd = [os.path.join(build, "tools", "rtspload", "rtspload"), "--url", server.url(), "--clients", str(clients),
           "--seconds", str(seconds)] + (["--tcp"] if transport == "tcp" else [])
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Set-up is bounded: every player has 10 s per request.
    watchdog = threading.Timer(clients * 30 + 60, p.kill)
    watchdog.start()
    line = p.stdout.readline()
    watchdog.cancel()
    if not line.startswith("playing"):
        p.kill()
        p.wait()
        raise RuntimeError("rtspload: %s" % p.stderr.read()[-500:])
    c0, t0 = cpu_seconds(server.proc.pid), time.time()
    out, err = p.communicate(timeout=seconds + 60)
    c1, t1 = cpu_seconds(server.proc.pid), time.time()
    m = dict(kv.split("=") for kv in out.split())
    return {"client": "rtspload", "ready": int(m["ready"]), "bits": int(m["bytes"]) * 8,
            "lost": int(m["lost"]), "cpu": c1 - c0, "wall": float(m["seconds"])}


def run_players(server, clients, seconds):
    """Real players: ffmpeg over UDP unicast, copying the video without decoding."""
    cmd = [FFMPEG, "-hide_banner", "-loglevel", "info", "-nostats", "-rtsp_transport", "udp",
           "-buffer_size", "4194304", "-i", server.url(), "-t", str(seconds), "-map", "0:v", "-c", "copy",
           "-f", "null", "-"]
    c0, t0 = cpu_seconds(server.proc.pid), time.time()
    procs = [subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
             for _ in range(clients)]
    bits = lost = ready = 0
    for p in procs:
        try:
            _, err = p.communicate(timeout=seconds + 60)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
        m = re.findall(r"video:(\d+)kB", err)
        if m:
            ready += 1
            bits += int(m[-1]) * 1024 * 8
        lost += sum(int(x) for x in re.findall(r"missed (\d+) packets", err))
    c1, t1 = cpu_seconds(server.proc.pid), time.time()
    # The rate over the media time each player copied (-t); the CPU over the whole run.
    return {"client": "ffmpeg", "ready": ready, "bits": bits, "lost": lost, "cpu": c1 - c0, "wall": seconds}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--markdown")
    a = ap.parse_args()
    rows = []
    with tempfile.TemporaryDirectory(prefix="rtsp_fanout_") as d:
        h264, mkv = record(d)
        rate = os.path.getsize(h264) * 8 / 40 / 1e6
        print("recording: %.2f Mbit/s" % rate, flush=True)
        for transport, clients in CASES:
            for kind in ("encoder", "gst-rtsp-server"):
                server = Server(kind, a.build, h264, mkv)
                try:
                    time.sleep(1)
                    if transport == "udp" and clients <= 10:
                        r = run_players(server, clients, a.seconds)
                    else:
                        r = run_light(a.build, server, transport, clients, a.seconds)
                    r["rss"] = peak_rss_kib(server.proc.pid)
                finally:
                    server.stop()
                gbit = r["bits"] / 1e9
                row = (transport, clients, kind, r["client"], r["ready"], r["bits"] / r["wall"] / 1e6, r["lost"],
                       r["cpu"], r["cpu"] / gbit if gbit else float("nan"), r["rss"] / 1024)
                rows.append(row)
                print("%-4s %4d %-16s %-9s ready=%-4d %8.1f Mbit/s lost=%-6d cpu=%6.2f s  %6.2f s/Gbit  rss=%6.1f MiB"
                      % row, flush=True)
    table = ["| transport | clients | server | client | ready | delivered Mbit/s | lost packets | server CPU s "
             "| CPU s per Gbit | peak RSS MiB |", "|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        table.append("| %s | %d | %s | %s | %d | %.1f | %d | %.2f | %.2f | %.1f |" % r)
    print("\n".join(table))
    if a.markdown:
        with open(a.markdown, "w") as f:
            f.write("recording: %.2f Mbit/s, %g s per run\n\n" % (rate, a.seconds) + "\n".join(table) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
