"""RTSP publisher with real players: ffprobe/ffmpeg over UDP unicast, TCP interleaved and
multicast (inside a network namespace of the test's own), several clients at once, a client
that vanishes, and RTCP sender reports seen by a small raw client.

The publisher runs in `rtspfeed` (tools/rtspfeed), fed with H.264/H.265/AAC clips that are
generated here with ffmpeg. All traffic stays on 127.0.0.1 (or inside the test's namespace).
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time

import pytest

BUILD = os.environ.get("ENCODER_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
FEED = os.path.join(BUILD, "tools", "rtspfeed", "rtspfeed")
FFMPEG = shutil.which("ffmpeg")
FFPROBE = shutil.which("ffprobe")

pytestmark = pytest.mark.skipif(
    not (os.path.exists(FEED) and FFMPEG and FFPROBE), reason="needs the rtspfeed build and ffmpeg/ffprobe"
)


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


def make_media(d):
    def ff(*args):
        subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", *args], check=True, timeout=120)

    ff("-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-t", "4", "-pix_fmt", "yuv420p", "-c:v", "libx264",
       "-preset", "ultrafast", "-g", "25", "-bf", "0", "-f", "h264", os.path.join(d, "main.h264"))
    ff("-f", "lavfi", "-i", "testsrc=size=320x180:rate=25", "-t", "4", "-pix_fmt", "yuv420p", "-c:v", "libx265",
       "-preset", "ultrafast", "-x265-params", "keyint=25:bframes=0:log-level=error", "-f", "hevc",
       os.path.join(d, "sub.h265"))
    ff("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", "2", "-t", "4", "-c:a", "aac",
       "-b:a", "128k", "-f", "adts", os.path.join(d, "audio.aac"))


def feed_args(d, port):
    return [FEED, "--port", str(port), "--main", os.path.join(d, "main.h264"), "--main-size", "640x360",
            "--sub", os.path.join(d, "sub.h265"), "--sub-codec", "h265", "--sub-size", "320x180",
            "--aac", os.path.join(d, "audio.aac"), "--rate", "48000", "--fps", "25"]


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("rtsp_media"))
    make_media(d)
    return d


@pytest.fixture(scope="module")
def server(media):
    port = free_port()
    proc = subprocess.Popen(feed_args(media, port) + ["--seconds", "0"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = proc.stdout.readline()
    while line and "ready" not in line:
        line = proc.stdout.readline()
    assert "ready" in line, "rtspfeed did not start"
    # Keep its output from filling the pipe.
    drain = subprocess.Popen(["cat"], stdin=proc.stdout, stdout=subprocess.DEVNULL)
    yield port
    proc.stdin.close()
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    drain.wait(timeout=5)
    assert proc.returncode == 0, "publisher ended with %s" % proc.returncode


def url(port, name="main"):
    return "rtsp://127.0.0.1:%d/live/%s/av_stream" % (port, name)


def probe(u, transport):
    out = subprocess.run([FFPROBE, "-v", "error", "-rtsp_transport", transport, "-show_entries",
                          "stream=codec_type,codec_name,width,height,sample_rate,channels", "-of", "compact", u],
                         capture_output=True, text=True, timeout=60)
    return out.stdout


def decode(u, transport, seconds=4):
    """Decoded video frames as (pts_time, size) from ffmpeg's framecrc output."""
    out = subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-rtsp_transport", transport, "-i", u,
                          "-t", str(seconds), "-map", "0:v", "-f", "framecrc", "-"],
                         capture_output=True, text=True, timeout=90)
    frames = []
    for line in out.stdout.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        parts = [p.strip() for p in line.split(",")]
        frames.append((int(parts[2]), int(parts[4])))
    return frames, out.stderr


STREAMS = [
    ("main", "h264", 640, 360),
    ("sub", "hevc", 320, 180),
]


@pytest.mark.parametrize("transport", ["udp", "tcp"])
@pytest.mark.parametrize("name,codec,width,height", STREAMS)
def test_players_see_codec_and_size(server, transport, name, codec, width, height):
    out = probe(url(server, name), transport)
    assert "codec_name=%s|codec_type=video|width=%d|height=%d" % (codec, width, height) in out, out
    if name == "main":
        assert "codec_name=aac|codec_type=audio|sample_rate=48000|channels=2" in out, out


@pytest.mark.parametrize("transport", ["udp", "tcp"])
@pytest.mark.parametrize("name,codec,width,height", STREAMS)
def test_players_decode_pictures_in_order(server, transport, name, codec, width, height):
    frames, err = decode(url(server, name), transport)
    # 4 s at 25 fps; the player starts at the next key frame.
    assert len(frames) >= 60, (len(frames), err[-2000:])
    pts = [p for p, _ in frames]
    assert pts == sorted(pts) and len(set(pts)) == len(pts), pts[:20]
    assert all(size == width * height * 3 // 2 for _, size in frames)


def test_several_clients_at_once_and_one_vanishes(server):
    # A raw interleaved client that sets up, plays, then stops reading and disappears.
    rogue = socket.create_connection(("127.0.0.1", server), timeout=5)
    u = url(server)
    rogue.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % u).encode())
    read_reply(rogue)
    rogue.sendall(("SETUP %s/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
                   % u).encode())
    session = re.search(r"Session: (\d+)", read_reply(rogue)).group(1)
    rogue.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (u, session)).encode())

    cmds = [
        [FFMPEG, "-hide_banner", "-loglevel", "error", "-rtsp_transport", t, "-i", url(server, n), "-t", "5",
         "-map", "0:v", "-f", "framecrc", "-"]
        for t, n in [("udp", "main"), ("tcp", "main"), ("udp", "sub"), ("tcp", "sub")]
    ]
    procs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for c in cmds]
    # A player killed mid-stream without TEARDOWN.
    victim = subprocess.Popen([FFMPEG, "-hide_banner", "-loglevel", "quiet", "-rtsp_transport", "tcp", "-i", u,
                               "-f", "null", "-"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)
    victim.send_signal(signal.SIGKILL)
    victim.wait()
    rogue.close()
    for p in procs:
        out, err = p.communicate(timeout=90)
        frames = [l for l in out.splitlines() if l and not l.startswith("#")]
        assert len(frames) >= 60, (len(frames), err[-1000:])


def read_reply(sock):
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
            rest += sock.recv(4096)
    return (head + b"\r\n\r\n" + rest).decode(errors="replace")


def test_exact_texts_on_the_wire(server):
    s = socket.create_connection(("127.0.0.1", server), timeout=5)
    s.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
    assert read_reply(s) == "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: DESCRIBE,SETUP,TEARDOWN,PLAY,PAUSE\r\n\r\n"
    s.sendall(b"GET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\n\r\n")
    assert read_reply(s).startswith("RTSP/1.0 501 Not Implemented\r\nCSeq: 2\r\nDate: ")
    s.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 3\r\n\r\n" % url(server)).encode())
    sdp = read_reply(s)
    assert "a=rtpmap:96 H264/90000\r\n" in sdp
    assert "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n" in sdp and "config=1190\r\n" in sdp
    s.sendall(("SETUP %s/track1 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP;multicast\r\n\r\n" % url(server)).encode())
    reply = read_reply(s)
    m = re.search(r"Transport: RTP/AVP;multicast;destination=224\.100\.0\.1;source=127\.0\.0\.1;port=(\d+)-0;ttl=255",
                  reply)
    assert m and int(m.group(1)) % 2 == 0, reply
    s.close()


def rtcp_types(packet):
    """Payload types of the packets of a compound RTCP packet."""
    types = []
    while len(packet) >= 4:
        types.append(packet[1])
        length = (struct.unpack("!H", packet[2:4])[0] + 1) * 4
        packet = packet[length:]
    return types


def test_sender_reports_over_udp_and_tcp(server):
    u = url(server)
    # UDP: two tracks, RTCP read on the client's RTCP ports.
    s = socket.create_connection(("127.0.0.1", server), timeout=5)
    s.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % u).encode())
    read_reply(s)
    socks = []
    session = None
    for i, track in enumerate(["track1", "track2"]):
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for base in range(42000 + 50 * (os.getpid() % 100), 60000, 2):
            try:
                rtp.bind(("127.0.0.1", base))
                rtcp.bind(("127.0.0.1", base + 1))
                break
            except OSError:
                rtp.close()
                rtcp.close()
                rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        socks.append((rtp, rtcp))
        hdr = "Session: %s\r\n" % session if session else ""
        s.sendall(("SETUP %s/%s RTSP/1.0\r\nCSeq: %d\r\n%sTransport: RTP/AVP;unicast;client_port=%d-%d\r\n\r\n"
                   % (u, track, 2 + i, hdr, rtp.getsockname()[1], rtcp.getsockname()[1])).encode())
        session = re.search(r"Session: (\d+)", read_reply(s)).group(1)
    s.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 5\r\nSession: %s\r\n\r\n" % (u, session)).encode())
    assert "200 OK" in read_reply(s)
    for rtp, rtcp in socks:
        rtcp.settimeout(8)
        pkt = rtcp.recv(2048)
        assert rtcp_types(pkt)[:2] == [200, 202]
        rtp.settimeout(8)
        media = rtp.recv(2048)
        assert media[8:12] == pkt[4:8], "the report names the track's SSRC"
    s.sendall(("TEARDOWN %s RTSP/1.0\r\nCSeq: 6\r\nSession: %s\r\n\r\n" % (u, session)).encode())
    assert "200 OK" in read_reply(s)
    s.close()
    for a, b in socks:
        a.close()
        b.close()

    # TCP interleaved: reports arrive on the RTCP channels 1 and 3.
    s = socket.create_connection(("127.0.0.1", server), timeout=10)
    s.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % u).encode())
    read_reply(s)
    s.sendall(("SETUP %s/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
               % u).encode())
    session = re.search(r"Session: (\d+)", read_reply(s)).group(1)
    s.sendall(("SETUP %s/track2 RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\nTransport: RTP/AVP/TCP;unicast;"
               "interleaved=2-3\r\n\r\n" % (u, session)).encode())
    read_reply(s)
    s.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 4\r\nSession: %s\r\n\r\n" % (u, session)).encode())
    buf = b""
    seen = set()
    reply_seen = False
    deadline = time.time() + 10
    while time.time() < deadline and not (reply_seen and {1, 3} <= seen):
        buf += s.recv(65536)
        while buf:
            if buf[:1] == b"$":
                if len(buf) < 4:
                    break
                ch, ln = buf[1], struct.unpack("!H", buf[2:4])[0]
                if len(buf) < 4 + ln:
                    break
                if ch in (1, 3):
                    assert rtcp_types(buf[4:4 + ln])[0] == 200
                    seen.add(ch)
                buf = buf[4 + ln:]
            else:
                end = buf.find(b"\r\n\r\n")
                if end < 0:
                    break
                assert buf.startswith(b"RTSP/1.0 200 OK\r\nCSeq: 4\r\n"), buf[:60]
                reply_seen = True
                buf = buf[end + 4:]
    s.close()
    assert reply_seen and {1, 3} <= seen


def test_multicast_in_own_network_namespace(media):
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        pytest.skip("needs root to make a network namespace")
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        pytest.skip("network namespaces are not available here")
    port = free_port()
    script = """
set -e
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo
{feed} --seconds 20 > /dev/null 2>&1 &
sleep 1
{ffprobe} -v error -rtsp_transport udp_multicast -show_entries stream=codec_name,width,height -of compact {url}
{ffmpeg} -hide_banner -loglevel error -rtsp_transport udp_multicast -i {url} -t 3 -map 0:v -f framecrc - | grep -vc '^#'
kill %1
wait
""".format(feed=" ".join(feed_args(media, port)), ffprobe=FFPROBE, ffmpeg=FFMPEG, url=url(port))
    out = subprocess.run(["unshare", "--net", "sh", "-c", script], capture_output=True, text=True, timeout=120)
    assert "codec_name=h264|width=640|height=360" in out.stdout, out.stdout + out.stderr
    count = int(out.stdout.strip().splitlines()[-1])
    assert count >= 40, out.stdout + out.stderr


def test_encoderd_serves_both_streams_from_start_up(tmp_path):
    """encoderd in namespaces of its own (it reconfigures the network): port 554 answers
    DESCRIBE for both streams with the default parameter sets before any key frame."""
    encoderd = os.path.join(BUILD, "encoderd")
    if os.geteuid() != 0 or not os.path.exists(encoderd):
        pytest.skip("needs root and the encoderd build")
    if subprocess.run(["unshare", "--net", "--pid", "--uts", "--mount", "--fork", "true"],
                      capture_output=True).returncode != 0:
        pytest.skip("namespaces are not available here")
    root = tmp_path / "board"
    for d in ("etc", "tmp", "customer"):
        (root / d).mkdir(parents=True)
    probe = tmp_path / "probe.py"
    probe.write_text('''
import socket, sys, time
for _ in range(50):
    try:
        s = socket.create_connection(("127.0.0.1", 554), timeout=2)
        break
    except OSError:
        time.sleep(0.2)
else:
    sys.exit("no RTSP listener")
for cseq, name in ((1, "main"), (2, "sub")):
    s.sendall(("DESCRIBE rtsp://127.0.0.1:554/live/%s/av_stream RTSP/1.0\\r\\nCSeq: %d\\r\\n\\r\\n" % (name, cseq)).encode())
    data = b""
    while b"a=control:track1" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    print(data.decode(errors="replace").splitlines()[0], "sprop" if b"Z00AMpY1QEABg03AQEBAgA==,aO48gA==" in data else "")
''')
    script = "ip link set lo up; (timeout 15 %s > %s/out.log 2>&1 &); /usr/bin/python3 %s" % (encoderd, root, probe)
    env = dict(os.environ, ENCODER_ROOT=str(root))
    out = subprocess.run(["unshare", "--net", "--pid", "--uts", "--mount", "--fork", "sh", "-c", script],
                         capture_output=True, text=True, timeout=60, env=env)
    assert out.stdout.splitlines() == ["RTSP/1.0 200 OK sprop", "RTSP/1.0 200 OK sprop"], out.stdout + out.stderr
