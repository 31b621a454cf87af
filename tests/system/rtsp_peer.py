"""Player-side helpers shared by the streaming system tests."""

import re
import shutil
import socket
import subprocess

FFMPEG = shutil.which("ffmpeg")


def free_port():
    """A port free for both TCP and UDP on 127.0.0.1."""
    for _ in range(50):
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.bind(("127.0.0.1", 0))
        port = t.getsockname()[1]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind(("0.0.0.0", port))
        except OSError:
            t.close()
            continue
        t.close()
        u.close()
        return port
    raise RuntimeError("no free port")


def start_publisher(command_for_port, preexec_fn=None, tries=3):
    """Starts rtspfeed (`command_for_port(port)` gives its command line) and waits for its
    "ready"; returns (process, port). The port is free when chosen, but any program of the
    machine may take it before the publisher binds it (it listens on every address): a start that
    ends before "ready" is tried again on another port, and a failure shows what it printed and
    its exit status."""
    seen = []
    for _ in range(tries):
        port = free_port()
        proc = subprocess.Popen(command_for_port(port), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, preexec_fn=preexec_fn)
        line = proc.stdout.readline()
        while line and "ready" not in line:
            seen.append(line)
            line = proc.stdout.readline()
        if "ready" in line:
            return proc, port
        proc.wait(timeout=15)
        seen.append("(exit status %s)\n" % proc.returncode)
    raise AssertionError("rtspfeed did not start:\n" + "".join(seen))


def decode(url, transport="tcp", seconds=4):
    """Decoded video frames as (pts_time, size) from ffmpeg's framecrc output, and its stderr."""
    out = subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-rtsp_transport", transport, "-i", url,
                          "-t", str(seconds), "-map", "0:v", "-f", "framecrc", "-"],
                         capture_output=True, text=True, timeout=90)
    frames = []
    for line in out.stdout.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        parts = [p.strip() for p in line.split(",")]
        frames.append((int(parts[2]), int(parts[4])))
    return frames, out.stderr


def read_reply(sock):
    """One RTSP reply (head and the body its Content-Length names) as text; "" when the server
    closed without one."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    m = re.search(rb"Content-Length: (\d+)", head)
    if m:
        while len(rest) < int(m.group(1)):
            chunk = sock.recv(4096)
            if not chunk:
                break
            rest += chunk
    return (head + b"\r\n\r\n" + rest).decode(errors="replace") if data else ""
