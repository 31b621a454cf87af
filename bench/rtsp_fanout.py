#!/usr/bin/python3
"""Fan-out benchmark of the streaming stack against GStreamer's RTSP server.

One 8 Mbit/s H.264 recording (1280x720, 25 fps, a key frame every second) is served on
127.0.0.1 by the device's publisher (tools/rtspfeed) and by gst-rtsp-server
(bench/gst_rtsp_ref.py), one after the other in the same run, to the same clients:

    UDP unicast to 1 and 10 real players (ffmpeg, copying the stream without decoding),
    UDP unicast to 50 and 200 light players, TCP interleaved to 50 light players
    (tools/rtspload: RTSP set-up, then counting RTP packets and sequence gaps).

Where they run (--net):

    split (the default as root): the server in one network namespace on the first CPU core, the
      players in another on the other cores, joined by a veth pair (198.51.100.1 and .2), and
      each side's receive work steered to its own cores (RPS). This is a device and its players
      on two machines: the server is billed for its own sending and for what it receives (RTSP,
      RTCP, TCP acknowledgements), not for the players' network stack.
    loopback: both on 127.0.0.1 in this namespace, on any core. The kernel then does the players'
      receive work (for UDP with segmentation offload: cutting each batch back into datagrams)
      inside the sender's system call, and bills it to the server.

For every run: delivered Mbit/s (RTP bytes for the light players, video payload for ffmpeg),
lost packets (sequence gaps; ffmpeg's "missed N packets"), the server's CPU seconds (user +
system, from /proc) per delivered Gbit while the clients play, and the server's peak RSS.

    bench/rtsp_fanout.py [--build build] [--seconds 10] [--repeat 3] [--cases udp:50,tcp:50]
                         [--net split|loopback] [--markdown out.md]

CPU time comes from /proc in 10 ms ticks and the machine may be shared, so every case runs
--repeat times, the two servers taking turns; the table gives each server's median run and the
ratio of the medians. A run in which not every client got going (a server refusing or stalling
clients) is run again, up to four times (gst-rtsp-server now and then stops answering
DESCRIBE while 50 TCP clients set up), and counted as failed if it still falls short.

Each server is a fresh process per run, started and stopped by this script (by pid).
All traffic stays on 127.0.0.1 or inside the two namespaces this script makes and removes;
every run is bounded in time.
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


class Net:
    """Where the servers and the players run: see --net."""

    def __init__(self, mode):
        self.mode = mode
        self.made = []
        if mode == "loopback":
            self.host, self.server_cmd, self.player_cmd = "127.0.0.1", [], []
            return
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            raise RuntimeError("--net split needs two CPU cores")
        server_cpus, player_cpus = cpus[:1], cpus[1:]
        tag = str(os.getpid())
        dev, play = "fanout-dev-" + tag, "fanout-play-" + tag
        ends = {dev: ("fo%sd" % tag, "198.51.100.1/24", server_cpus),
                play: ("fo%sp" % tag, "198.51.100.2/24", player_cpus)}
        try:
            for ns in (dev, play):
                self._ip("netns", "add", ns)
                self.made.append(ns)
            self._ip("link", "add", ends[dev][0], "netns", dev, "type", "veth", "peer", "name", ends[play][0],
                     "netns", play)
            for ns, (ifname, addr, cores) in ends.items():
                self._ip("-n", ns, "link", "set", "lo", "up")
                self._ip("-n", ns, "addr", "add", addr, "dev", ifname)
                self._ip("-n", ns, "link", "set", ifname, "up")
                mask = "%x" % sum(1 << c for c in cores)
                subprocess.run(["ip", "netns", "exec", ns, "sh", "-c",
                                "for q in /sys/class/net/%s/queues/rx-*; do echo %s > $q/rps_cpus; done" % (ifname, mask)],
                               check=True, timeout=10)
        except Exception:
            self.close()
            raise
        self.host = "198.51.100.1"

        def pin(ns, cores):
            return ["ip", "netns", "exec", ns, "taskset", "-c", ",".join(map(str, cores))]

        self.server_cmd, self.player_cmd = pin(dev, server_cpus), pin(play, player_cpus)

    @staticmethod
    def _ip(*args):
        subprocess.run(["ip", *args], check=True, timeout=10)

    def close(self):
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], timeout=10)
        self.made = []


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
    def __init__(self, kind, build, h264, mkv, net):
        self.host = net.host
        self.port = free_port() if net.mode == "loopback" else 8554
        if kind == "encoder":
            cmd = [os.path.join(build, "tools", "rtspfeed", "rtspfeed"), "--port", str(self.port), "--main", h264,
                   "--main-size", "1280x720", "--fps", "25", "--seconds", "0",
                   # The fan-out runs go past the device's own caps on purpose: one host, 200 players.
                   "--limit", "max-sessions=400", "--limit", "max-sessions-per-source=400",
                   "--limit", "max-connections=400", "--limit", "max-connections-per-source=400"]
        else:
            cmd = ["/usr/bin/python3", os.path.join(HERE, "gst_rtsp_ref.py"), "--port", str(self.port), "--file",
                   mkv, "--address", self.host]
        cmd = net.server_cmd + cmd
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
        return "rtsp://%s:%d/live/main/av_stream" % (self.host, self.port)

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


def run_light(build, net, server, transport, clients, seconds):
    cmd = net.player_cmd + [os.path.join(build, "tools", "rtspload", "rtspload"), "--url", server.url(), "--clients", str(clients),
           "--seconds", str(seconds)] + (["--tcp"] if transport == "tcp" else [])
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Set-up is bounded: a server that stops answering (each request then waits its 10 s) makes
    # a failed run, not an hour-long one.
    watchdog = threading.Timer(60 + clients * 0.5, p.kill)
    watchdog.daemon = True
    watchdog.start()
    line = p.stdout.readline()
    watchdog.cancel()
    if not line.startswith("playing"):
        p.kill()
        _, err = p.communicate()
        print("  rtspload did not get going: %s" % (err.strip().splitlines() or ["killed at its deadline"])[-1],
              flush=True)
        return {"client": "rtspload", "ready": 0, "bits": 0, "lost": 0, "cpu": 0.0, "wall": seconds}
    c0, t0 = cpu_seconds(server.proc.pid), time.time()
    out, err = p.communicate(timeout=seconds + 60)
    c1, t1 = cpu_seconds(server.proc.pid), time.time()
    m = dict(kv.split("=") for kv in out.split())
    return {"client": "rtspload", "ready": int(m["ready"]), "bits": int(m["bytes"]) * 8,
            "lost": int(m["lost"]), "cpu": c1 - c0, "wall": float(m["seconds"])}


def run_players(net, server, clients, seconds):
    """Real players: ffmpeg over UDP unicast, copying the video without decoding."""
    cmd = net.player_cmd + [FFMPEG, "-hide_banner", "-loglevel", "info", "-nostats", "-rtsp_transport", "udp",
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


def run_once(a, net, kind, h264, mkv, transport, clients):
    server = Server(kind, a.build, h264, mkv, net)
    try:
        time.sleep(1)
        if transport == "udp" and clients <= 10:
            r = run_players(net, server, clients, a.seconds)
        else:
            r = run_light(a.build, net, server, transport, clients, a.seconds)
        r["rss"] = peak_rss_kib(server.proc.pid)
    finally:
        server.stop()
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cases", help="comma-separated transport:clients, e.g. udp:50,tcp:50 (default: all)")
    ap.add_argument("--net", choices=("split", "loopback"),
                    help="split: server and players in two namespaces on their own cores (default as root); "
                         "loopback: both on 127.0.0.1")
    ap.add_argument("--markdown")
    a = ap.parse_args()
    if a.net is None:
        a.net = "split" if os.geteuid() == 0 else "loopback"
        if a.net == "loopback":
            print("not root: server and players share 127.0.0.1 (--net loopback)", flush=True)
    cases = CASES
    if a.cases:
        cases = [(c.split(":")[0], int(c.split(":")[1])) for c in a.cases.split(",")]
    net = Net(a.net)
    try:
        return measure(a, net, cases)
    finally:
        net.close()


def measure(a, net, cases):
    rows = []
    with tempfile.TemporaryDirectory(prefix="rtsp_fanout_") as d:
        h264, mkv = record(d)
        rate = os.path.getsize(h264) * 8 / 40 / 1e6
        print("recording: %.2f Mbit/s" % rate, flush=True)
        for transport, clients in cases:
            runs = {"encoder": [], "gst-rtsp-server": []}
            for rep in range(a.repeat):
                for kind in ("encoder", "gst-rtsp-server"):
                    for attempt in range(5):
                        r = run_once(a, net, kind, h264, mkv, transport, clients)
                        gbit = r["bits"] / 1e9
                        r["per_gbit"] = r["cpu"] / gbit if gbit else float("nan")
                        print("%-4s %4d %-16s run %d ready=%-4d %8.1f Mbit/s lost=%-6d cpu=%6.2f s %7.3f s/Gbit"
                              % (transport, clients, kind, rep + 1, r["ready"], r["bits"] / r["wall"] / 1e6,
                                 r["lost"], r["cpu"], r["per_gbit"]), flush=True)
                        if r["ready"] == clients and gbit:
                            break
                    runs[kind].append(r)
            medians = {}
            for kind, rs in runs.items():
                good = sorted((r for r in rs if r["ready"] == clients and r["bits"]), key=lambda r: r["per_gbit"])
                if not good:
                    medians[kind] = float("nan")
                    rows.append((transport, clients, kind, rs[0]["client"], "%d/%d" % (0, len(rs)), float("nan"),
                                 sum(r["lost"] for r in rs), float("nan"), float("nan"), float("nan")))
                    continue
                m = good[len(good) // 2]
                medians[kind] = m["per_gbit"]
                rows.append((transport, clients, kind, m["client"], "%d/%d" % (len(good), len(rs)),
                             m["bits"] / m["wall"] / 1e6, max(r["lost"] for r in good), m["cpu"], m["per_gbit"],
                             max(r["rss"] for r in good) / 1024))
            ratio = medians["encoder"] / medians["gst-rtsp-server"]
            rows.append((transport, clients, "ratio", "", "", float("nan"), 0, float("nan"), ratio, float("nan")))
            print("%-4s %4d ratio encoder/gst = %.2f" % (transport, clients, ratio), flush=True)
    table = ["| transport | clients | server | client | complete runs | delivered Mbit/s | lost packets (worst) "
             "| server CPU s | CPU s per Gbit | peak RSS MiB |", "|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if r[2] == "ratio":
            table.append("| %s | %d | **encoder / gst** | | | | | | **%.2f** | |" % (r[0], r[1], r[8]))
        else:
            table.append("| %s | %d | %s | %s | %s | %.1f | %d | %.2f | %.3f | %.1f |" % r)
    print("\n".join(table))
    if a.markdown:
        with open(a.markdown, "w") as f:
            f.write("recording: %.2f Mbit/s, %g s per run, %d runs per server and case, --net %s\n\n"
                    % (rate, a.seconds, a.repeat, a.net)
                    + "\n".join(table) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
