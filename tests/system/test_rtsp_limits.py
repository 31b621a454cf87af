"""What a peer on the LAN can make the RTSP server hold, pushed past every limit with real
sockets on loopback: connections (in all and per source address), requests that never finish,
idle connections, sessions over TCP and over RTSP-over-UDP, session time-outs, sessions used by
someone else, foreign destinations, a player that stops reading and teardown while frames flow.

The publisher runs in `rtspfeed` (tools/rtspfeed) with its limits lowered on the command line.
All traffic stays on 127.0.0.0/8.
"""
import os
import re
import resource
import shutil
import socket
import subprocess
import time

import pytest
from rtsp_peer import read_reply, start_publisher

BUILD = os.environ.get("ENCODER_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
FEED = os.path.join(BUILD, "tools", "rtspfeed", "rtspfeed")
FFMPEG = shutil.which("ffmpeg")

PROGRAMS = ("build:tools/rtspfeed/rtspfeed", "ffmpeg")


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    d = tmp_path_factory.mktemp("rtsp_limits")
    path = str(d / "main.h264")
    subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=320x180:rate=25", "-t", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                    "-preset", "ultrafast", "-g", "25", "-bf", "0", "-f", "h264", path], check=True, timeout=120)
    return path


class Feed:
    def __init__(self, clip, nofile=None, **limits):
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) if nofile else None

        def command(port):
            cmd = [FEED, "--port", str(port), "--main", clip, "--main-size", "320x180", "--fps", "25",
                   "--seconds", "0"]
            for k, v in limits.items():
                cmd += ["--limit", "%s=%d" % (k.replace("_", "-"), v)]
            return cmd

        self.proc, self.port = start_publisher(command, preexec_fn=limit)
        self.drain = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)
        self.url = "rtsp://127.0.0.1:%d/live/main/av_stream" % self.port

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.drain.wait(timeout=5)
        assert self.proc.returncode == 0, "publisher ended with %s" % self.proc.returncode


@pytest.fixture
def feed(clip):
    made = []

    def start(nofile=None, **limits):
        f = Feed(clip, nofile, **limits)
        made.append(f)
        return f

    yield start
    for f in made:
        f.close()


def connect(port, source="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(5)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def ask(sock, text):
    sock.sendall(text.encode())
    return read_reply(sock)


def status(reply):
    m = re.match(r"RTSP/1\.0 (\d+) ", reply)
    return int(m.group(1)) if m else 0


def session_of(reply):
    m = re.search(r"Session: (\d+)", reply)
    return m.group(1) if m else None


def setup_udp(url, cseq=1, session=None, track="track1", port=40000):
    text = "SETUP %s/%s RTSP/1.0\r\nCSeq: %d\r\nTransport: RTP/AVP;unicast;client_port=%d-%d\r\n" % (
        url, track, cseq, port, port + 1)
    if session:
        text += "Session: %s\r\n" % session
    return text + "\r\n"


def options(cseq=1, session=None):
    return "OPTIONS * RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (cseq, "Session: %s\r\n" % session if session else "")


def closed_within(sock, seconds):
    """True when the server closes the connection within `seconds` (whatever it sent first)."""
    deadline = time.monotonic() + seconds
    sock.settimeout(0.2)
    while time.monotonic() < deadline:
        try:
            if sock.recv(4096) == b"":
                return True
        except socket.timeout:
            continue
        except ConnectionResetError:
            return True
    return False


def wait_for(cond, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def play_udp(sock, url, cseq=1):
    """SETUP and PLAY of a unicast UDP session on the connection; its status codes."""
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind(("127.0.0.1", 0))
    port = rtp.getsockname()[1]
    rtp.close()
    reply = ask(sock, setup_udp(url, cseq, port=port))
    sid = session_of(reply)
    play = ask(sock, "PLAY %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n" % (url, cseq + 1, sid)) if sid else ""
    return status(reply), status(play)


def test_connections_beyond_the_caps_make_room_or_are_refused(feed):
    f = feed(max_connections=6, max_connections_per_source=4)
    mine = [connect(f.port) for _ in range(4)]
    for i, s in enumerate(mine):
        assert status(ask(s, options(i))) == 200
    assert play_udp(mine[0], f.url) == (200, 200)
    extra = connect(f.port)
    assert read_reply(extra).startswith("RTSP/1.0 453 Not Enough Bandwidth\r\n"), "a fifth from one address"
    assert closed_within(extra, 5)
    others = [connect(f.port, "127.0.0.2") for _ in range(2)]
    for s in others:
        assert status(ask(s, options())) == 200, "another address has its own share"
    # The table is full: a newcomer gets the place of the oldest connection without a playing
    # session; the one that plays stays.
    third = connect(f.port, "127.0.0.3")
    assert status(ask(third, options())) == 200
    assert closed_within(mine[1], 5), "the oldest idle connection made room"
    assert status(ask(mine[0], options(9))) == 200, "a playing connection is never closed for a newcomer"
    for s in mine + others + [extra, third]:
        s.close()


def test_a_table_of_players_refuses_newcomers(feed):
    f = feed(max_connections=2, max_connections_per_source=4)
    players = [connect(f.port) for _ in range(2)]
    for s in players:
        assert play_udp(s, f.url) == (200, 200)
    late = connect(f.port, "127.0.0.2")
    assert status(read_reply(late)) == 453
    assert closed_within(late, 5)
    for s in players:
        assert status(ask(s, options(5))) == 200
    # A player that leaves gives its place back.
    players.pop().close()

    def accepted():
        s = connect(f.port, "127.0.0.2")
        ok = status(ask(s, options())) == 200
        s.close()
        return ok

    assert wait_for(accepted, 5)
    for s in players:
        s.close()


def test_unplayed_sessions_of_connections_that_close_or_never_play_make_room(feed):
    """The SETUP flood of connections that then close, and RTSP-over-UDP SETUPs that are never
    played, cannot keep the next player out."""
    f = feed(max_sessions=8, max_sessions_per_source=4, unplayed_ms=1500)
    for i in range(40):
        s = connect(f.port, "127.0.0.%d" % (10 + i % 4))
        assert status(ask(s, setup_udp(f.url, i))) == 200
        s.close()
    senders = []
    for i in range(40):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(2)
        u.bind(("127.0.0.%d" % (20 + i % 4), 0))
        u.sendto(setup_udp(f.url, i + 1).encode(), ("127.0.0.1", f.port))
        senders.append(u)
    codes = [status(u.recv(2048).decode(errors="replace")) for u in senders]
    assert codes.count(200) == 40, codes  # each peer's share churns its own sessions
    t0 = time.monotonic()
    player = connect(f.port, "127.0.0.5")
    assert play_udp(player, f.url) == (200, 200)
    assert time.monotonic() - t0 < 2.0
    # Never played, the datagram sessions are gone after the unplayed time-out.
    base = f.fds()
    assert wait_for(lambda: f.fds() <= base - 2 * 6, 10), (base, f.fds())
    for u in senders:
        u.close()
    player.close()


def test_unfinished_requests_and_idle_connections_are_closed(feed):
    f = feed(request_deadline_ms=1500, idle_ms=2000, session_timeout=60)
    slow = connect(f.port)
    slow.sendall(b"OPTIONS * RTSP/1.0\r\n")
    idle = connect(f.port)
    busy = connect(f.port)
    sid = session_of(ask(busy, setup_udp(f.url)))
    assert sid
    start = time.monotonic()
    # One byte at a time, never the end of the request.
    closed = False
    while time.monotonic() - start < 6 and not closed:
        try:
            slow.sendall(b"X")
        except OSError:
            closed = True
            break
        closed = closed_within(slow, 0.3)
    assert closed, "a request that never arrives whole"
    assert closed_within(idle, 6), "a connection with nothing to do"
    # A connection that owns a session is not idle: it is still served after the idle time.
    assert time.monotonic() - start > 2.0
    assert status(ask(busy, options(2, sid))) == 200
    for s in (slow, idle, busy):
        s.close()


def test_sessions_over_udp_and_tcp_share_the_cap_and_time_out(feed):
    f = feed(max_sessions=4, max_sessions_per_source=4, session_timeout=2)
    base = f.fds()
    # A flood of SETUP datagrams, each from its own source port.
    senders = []
    for i in range(40):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(2)
        u.bind(("127.0.0.1", 0))
        u.sendto(setup_udp(f.url, i + 1).encode(), ("127.0.0.1", f.port))
        senders.append(u)
    codes = []
    for u in senders:
        try:
            codes.append(status(u.recv(2048).decode(errors="replace")))
        except socket.timeout:
            codes.append(0)
    assert codes.count(200) == 40, codes  # each new one takes the place of the oldest unplayed
    assert f.fds() <= base + 4 * 2 + 2, "descriptors stay within the session cap"
    tcp = connect(f.port)
    reply = ask(tcp, setup_udp(f.url, 1))
    assert status(reply) == 200, "a TCP session takes a place of the same pool"
    assert status(ask(tcp, "PLAY %s RTSP/1.0\r\nCSeq: 2\r\nSession: %s\r\n\r\n" % (f.url, session_of(reply)))) == 200
    t0 = time.monotonic()
    assert status(ask(tcp, options(3))) == 200
    assert time.monotonic() - t0 < 1.0, "the server stays responsive"
    # Nobody keeps the datagram sessions alive: they time out.
    assert wait_for(lambda: f.fds() <= base + 1 * 2 + 2, 10)
    for u in senders:
        u.close()
    tcp.close()


def test_sessions_belong_to_their_connection_and_media_to_the_requester(feed):
    f = feed()
    a = connect(f.port)
    b = connect(f.port)
    assert status(ask(a, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % f.url)) == 200
    reply = ask(a, "SETUP %s/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
                % f.url)
    sid = session_of(reply)
    assert sid and re.search(r"Session: \d+;timeout=60\r\n", reply), reply
    hijack = ("SETUP %s/track1 RTSP/1.0\r\nCSeq: 1\r\nSession: %s\r\n"
              "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n" % (f.url, sid))
    cases = [
        (b, hijack, 454),
        (b, "TEARDOWN %s RTSP/1.0\r\nCSeq: 2\r\nSession: %s\r\n\r\n" % (f.url, sid), 454),
        (a, "PAUSE %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (f.url, sid[:-1]), 454),
        (a, "PAUSE %s RTSP/1.0\r\nCSeq: 4\r\nSession: %s1\r\n\r\n" % (f.url, sid), 454),
        (b, setup_udp(f.url, 5).replace("unicast;", "unicast;destination=198.51.100.7;"), 461),
        (b, setup_udp(f.url, 6).replace("unicast;", "unicast;destination=255.255.255.255;"), 461),
        (b, setup_udp(f.url, 7).replace("unicast;", "unicast;destination=239.0.0.9;"), 461),
        (b, setup_udp(f.url, 8).replace("unicast;", "unicast;destination=victim.invalid;"), 461),
        (b, setup_udp(f.url, 9).replace("40000-40001", "9-2"), 461),
        (b, setup_udp(f.url, 10).replace("40000-40001", "5000-0"), 461),
        (b, setup_udp(f.url, 11, track="track10"), 461),
        (b, "OPTIONS * RTSP/2.0\r\nCSeq: 12\r\n\r\n", 505),
        (b, setup_udp(f.url, 13).replace("unicast;", "unicast;destination=127.0.0.1;"), 200),
    ]
    for sock, text, want in cases:
        t0 = time.monotonic()
        got = status(ask(sock, text))
        assert got == want, text
        assert time.monotonic() - t0 < 1.0, "answered without any lookup: " + text
    assert status(ask(a, "TEARDOWN %s RTSP/1.0\r\nCSeq: 9\r\nSession: %s\r\n\r\n" % (f.url, sid))) == 200
    a.close()
    b.close()


def count_rtp(sock, seconds):
    n = 0
    deadline = time.monotonic() + seconds
    sock.settimeout(0.2)
    while time.monotonic() < deadline:
        try:
            sock.recv(2048)
            n += 1
        except socket.timeout:
            pass
    return n


def test_a_player_that_stops_reading_holds_nobody_up(feed):
    f = feed()
    # An interleaved player with a tiny receive buffer that never reads.
    stuck = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.settimeout(5)
    stuck.connect(("127.0.0.1", f.port))
    ask(stuck, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % f.url)
    sid = session_of(ask(stuck, "SETUP %s/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;"
                                "interleaved=0-1\r\n\r\n" % f.url))
    stuck.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (f.url, sid)).encode())
    # A UDP player alongside.
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind(("127.0.0.1", 0))
    port = rtp.getsockname()[1]
    player = connect(f.port)
    sid2 = session_of(ask(player, setup_udp(f.url, 1, port=port)))
    assert status(ask(player, "PLAY %s RTSP/1.0\r\nCSeq: 2\r\nSession: %s\r\n\r\n" % (f.url, sid2))) == 200
    rss0 = int(re.search(r"VmRSS:\s+(\d+)", open("/proc/%d/status" % f.proc.pid).read()).group(1))
    assert count_rtp(rtp, 3) > 20, "the other player keeps receiving"
    other = connect(f.port)
    for i in range(5):
        t0 = time.monotonic()
        assert status(ask(other, options(i))) == 200
        assert time.monotonic() - t0 < 1.0
    rss1 = int(re.search(r"VmRSS:\s+(\d+)", open("/proc/%d/status" % f.proc.pid).read()).group(1))
    assert rss1 - rss0 < 16 * 1024, "the stalled player's backlog is bounded (%d kB more)" % (rss1 - rss0)
    for s in (stuck, player, other, rtp):
        s.close()


def test_teardown_and_disconnects_while_frames_flow(feed):
    f = feed()
    for i in range(20):
        s = connect(f.port)
        ask(s, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % f.url)
        sid = session_of(ask(s, "SETUP %s/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;"
                                "interleaved=0-1\r\n\r\n" % f.url))
        s.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (f.url, sid)).encode())
        if i % 2:
            s.sendall(("TEARDOWN %s RTSP/1.0\r\nCSeq: 4\r\nSession: %s\r\n\r\n" % (f.url, sid)).encode())
            time.sleep(0.05)
        s.close()
    check = connect(f.port)
    assert status(ask(check, options())) == 200
    check.close()
    # Closing the publisher while nothing is left must end cleanly (checked in close()).


def test_descriptor_exhaustion_is_answered_and_survived(feed):
    # 128 descriptors, caps above what they allow: the descriptors run out first.
    f = feed(nofile=128, max_sessions=1000, max_sessions_per_source=1000)
    ctl = connect(f.port)
    ids = []
    codes = []
    for i in range(80):
        t0 = time.monotonic()
        reply = ask(ctl, setup_udp(f.url, i + 1))
        assert time.monotonic() - t0 < 2.0, "a SETUP is answered at once"
        codes.append(status(reply))
        if codes[-1] == 200:
            ids.append(session_of(reply))
    assert 453 in codes and set(codes) <= {200, 453}, codes
    # Still serving: requests are answered, and freed descriptors make room again.
    assert status(ask(ctl, options(100))) == 200
    for n, sid in enumerate(ids[:4]):
        assert status(ask(ctl, "TEARDOWN %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n" % (f.url, 200 + n, sid))) == 200
    assert status(ask(ctl, setup_udp(f.url, 300))) == 200
    ctl.close()
