#!/usr/bin/python3
"""Companion of scripts/run: passes boardsim's output through, and once the device streams
prints how to watch and inspect it from this PC.

  boardsim run ... 2>&1 | scripts/run_watch.py BOARDSIM_PATH BOARD_DIR

It learns the device's address from boardsim's own line ("its default address is A"), then
asks the device for its main stream (RTSP DESCRIBE, SETUP over TCP, PLAY) until the first RTP
packet arrives, at most every second and only at that address. It never stops the board: when
boardsim's output ends, it ends.
"""
import os
import re
import signal
import socket
import sys
import threading
import time

ADDRESS = re.compile(r"its default address is (\d+\.\d+\.\d+\.\d+)")
HOST_SIDE = re.compile(r"\(this side: (\d+\.\d+\.\d+\.\d+)/\d+\)")
PATHS = ("live/main/av_stream", "live/sub/av_stream")


def request(sock, method, url, cseq, extra=""):
    sock.sendall(f"{method} {url} RTSP/1.0\r\nCSeq: {cseq}\r\nUser-Agent: run_watch\r\n{extra}\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
        if len(data) > 65536:
            raise ConnectionError("reply too long")
    head, rest = data.split(b"\r\n\r\n", 1)
    m = re.search(rb"Content-Length:\s*(\d+)", head, re.I)
    n = int(m.group(1)) if m else 0
    while len(rest) < n:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed")
        rest += chunk
    status = head.split(b"\r\n", 1)[0].decode(errors="replace")
    if " 200 " not in status:
        raise ConnectionError(status)
    return head.decode(errors="replace"), rest[:n].decode(errors="replace"), rest[n:]


def start_play(sock, url):
    """DESCRIBE, SETUP of the video track over this connection (interleaved channels 0-1) and
    PLAY. Returns (video codec or None, session, bytes received after the PLAY reply), or None
    when the description names no video track."""
    _, sdp, _ = request(sock, "DESCRIBE", url, 1, "Accept: application/sdp\r\n")
    codec, ctrl, in_video = None, None, False
    for line in sdp.splitlines():
        if line.startswith("m="):
            in_video = line.startswith("m=video")
        elif in_video and line.startswith("a=rtpmap:"):
            codec = line.split(" ", 1)[1].split("/")[0].strip()
        elif in_video and line.startswith("a=control:") and ctrl is None:
            ctrl = line.split(":", 1)[1].strip()
    if ctrl is None:
        return None
    track = ctrl if ctrl.startswith("rtsp://") else f"{url}/{ctrl}"
    head, _, _ = request(sock, "SETUP", track, 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
    session = re.search(r"Session:\s*([^;\r\n]+)", head).group(1).strip()
    _, _, buf = request(sock, "PLAY", url, 3, f"Session: {session}\r\nRange: npt=0.000-\r\n")
    return codec, session, buf


def interleaved_frames(buf):
    """Takes the whole interleaved frames ("$", channel, 16-bit length, data) off the front of
    `buf`, skipping anything between them (an RTSP reply). Returns (the channel of each whole
    frame, the bytes left: the start of an unfinished frame)."""
    channels = []
    i = 0
    while i < len(buf):
        if buf[i:i + 1] != b"$":
            j = buf.find(b"$", i)
            i = j if j >= 0 else len(buf)
            continue
        if len(buf) - i < 4:
            break
        n = int.from_bytes(buf[i + 2:i + 4], "big")
        if len(buf) - i < 4 + n:
            break
        channels.append(buf[i + 1])
        i += 4 + n
    return channels, buf[i:]


def first_packet(sock, buf, timeout):
    """Seconds until the first RTP packet (channel 0) is there, counting `buf`, the bytes
    already received after PLAY; None when none came within `timeout` or the connection ended."""
    t0 = time.monotonic()
    while True:
        channels, buf = interleaved_frames(buf)
        if 0 in channels:
            return time.monotonic() - t0
        left = timeout - (time.monotonic() - t0)
        if left <= 0:
            return None
        sock.settimeout(max(0.01, left))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            return None
        buf += chunk


def stream_info(host, path):
    """The video codec of the stream once a first RTP packet of it arrived, else None."""
    url = f"rtsp://{host}/{path}"
    try:
        with socket.create_connection((host, 554), timeout=2.0) as s:
            started = start_play(s, url)
            if started is None:
                return None
            codec, session, buf = started
            if first_packet(s, buf, 3.0) is None:
                return None
            try:
                request(s, "TEARDOWN", url, 4, f"Session: {session}\r\n")
            except (OSError, ConnectionError):
                pass
            return codec or "video"
    except (OSError, ConnectionError, AttributeError):
        return None


def web_answers(host):
    try:
        with socket.create_connection((host, 80), timeout=1.0) as s:
            s.sendall(f"GET / HTTP/1.0\r\nHost: {host}\r\n\r\n".encode())
            first = s.recv(256).split(b"\r\n", 1)[0]
            return first.startswith(b"HTTP/")
    except OSError:
        return False


def banner(boardsim, board_dir, host, codecs, state):
    main, sub = (f"rtsp://{host}/{p}" for p in PATHS)
    ctl = f"{boardsim} ctl --dir {board_dir}"
    lines = [
        "",
        "=" * 78,
        f"The device streams. Main stream ({codecs[0]}): {main}",
        f"                    Sub stream ({codecs[1] or 'not checked'}): {sub}",
        "",
        "Watch it on this PC:",
        f"  ffplay -rtsp_transport tcp {main}",
        f"  gst-launch-1.0 rtspsrc location={main} protocols=tcp latency=200 ! decodebin ! videoconvert ! autovideosink",
        f"  vlc {main}        (or VLC: Media > Open Network Stream, the same URL)",
        "Inspect it:",
        f"  ffprobe -rtsp_transport tcp -show_streams {main}",
        f"  ffmpeg -rtsp_transport tcp -i {main} -frames:v 1 -y snapshot.png",
    ]
    if web_answers(host):
        lines += ["Web pages:", f"  http://{host}/"]
    else:
        lines += [f"Web pages: http://{host}/ (not answering yet)"]
    if state.get("host_side"):
        avctl = os.path.normpath(os.path.join(os.path.dirname(boardsim), "..", "avctl", "avctl"))
        iface = f"--iface {state['host_side']}"
        lines += [
            "Control it like an installer (the control protocol, from this PC):",
            f"  {avctl} discover {iface}",
            f"  {avctl} get All main {iface}",
            f"  {avctl} set All main bitrate=8000 {iface}",
        ]
    lines += [
        "Drive the virtual board (as root, from another terminal):",
        f"  {ctl} status",
        f"  {ctl} source unplug",
        f"  {ctl} source plug 1280x720@60",
        f"  {ctl} source audio 44100",
        f"  {ctl} key reset 100",
        "Stop with Ctrl-C.",
        "=" * 78,
        "",
    ]
    sys.stdout.write("\n".join(lines) + "\n")
    sys.stdout.flush()


def watch(boardsim, board_dir, state):
    while not state["done"]:
        host = state.get("host")
        if host is None:
            time.sleep(0.2)
            continue
        codec = stream_info(host, PATHS[0])
        if codec:
            sub = stream_info(host, PATHS[1])
            banner(boardsim, board_dir, host, (codec, sub), state)
            return
        time.sleep(1.0)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: run_watch.py BOARDSIM_PATH BOARD_DIR  (boardsim's output on standard input)")
    # Ctrl-C reaches boardsim too: keep passing its output through until it has cleaned up.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    state = {"done": False}
    t = threading.Thread(target=watch, args=(sys.argv[1], sys.argv[2], state), daemon=True)
    t.start()
    for line in sys.stdin:
        try:
            sys.stdout.write(line)
            sys.stdout.flush()
        except BrokenPipeError:
            pass  # nobody reads us any more; boardsim still must be drained
        m = HOST_SIDE.search(line)
        if m and "host_side" not in state:
            state["host_side"] = m.group(1)
        m = ADDRESS.search(line)
        if m and "host" not in state:
            state["host"] = m.group(1)
    state["done"] = True


if __name__ == "__main__":
    main()
