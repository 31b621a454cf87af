"""RTSP publisher with real players: ffprobe/ffmpeg and GStreamer's rtspsrc over UDP unicast,
TCP interleaved and multicast (inside a network namespace of the test's own), several clients
at once, a client that vanishes, and RTCP sender reports seen by a small raw client.

The publisher runs in `rtspfeed` (tools/rtspfeed), fed with H.264/H.265/AAC clips that are
generated here with ffmpeg; a second publisher swaps the codecs of the main and sub stream.
All traffic stays on 127.0.0.1 (or inside the test's namespace).
"""
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import time

import pytest
from rtsp_peer import decode, free_port, read_reply, start_publisher

BUILD = os.environ.get("ENCODER_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
FEED = os.path.join(BUILD, "tools", "rtspfeed", "rtspfeed")
FFMPEG = shutil.which("ffmpeg")
FFPROBE = shutil.which("ffprobe")
GST = shutil.which("gst-launch-1.0")
GST_INSPECT = shutil.which("gst-inspect-1.0")

PROGRAMS = ("build:tools/rtspfeed/rtspfeed", "ffmpeg", "ffprobe", "gst-launch-1.0", "gst-inspect-1.0")


def make_media(d):
    def ff(*args):
        subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", *args], check=True, timeout=120)

    ff("-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-t", "4", "-pix_fmt", "yuv420p", "-c:v", "libx264",
       "-preset", "ultrafast", "-g", "25", "-bf", "0", "-f", "h264", os.path.join(d, "main.h264"))
    ff("-f", "lavfi", "-i", "testsrc=size=320x180:rate=25", "-t", "4", "-pix_fmt", "yuv420p", "-c:v", "libx265",
       "-preset", "ultrafast", "-x265-params", "keyint=25:bframes=0:log-level=error", "-f", "hevc",
       os.path.join(d, "sub.h265"))
    # The same pictures with the codecs swapped between the streams.
    ff("-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-t", "4", "-pix_fmt", "yuv420p", "-c:v", "libx265",
       "-preset", "ultrafast", "-x265-params", "keyint=25:bframes=0:log-level=error", "-f", "hevc",
       os.path.join(d, "main.h265"))
    ff("-f", "lavfi", "-i", "testsrc=size=320x180:rate=25", "-t", "4", "-pix_fmt", "yuv420p", "-c:v", "libx264",
       "-preset", "ultrafast", "-g", "25", "-bf", "0", "-f", "h264", os.path.join(d, "sub.h264"))
    ff("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", "2", "-t", "4", "-c:a", "aac",
       "-b:a", "128k", "-f", "adts", os.path.join(d, "audio.aac"))


def feed_args(d, port, swapped=False):
    """Main H.264 and sub H.265, or with swapped=True main H.265 and sub H.264."""
    main, sub = ("h265", "h264") if swapped else ("h264", "h265")
    return [FEED, "--port", str(port), "--main", os.path.join(d, "main." + main), "--main-codec", main,
            "--main-size", "640x360", "--sub", os.path.join(d, "sub." + sub), "--sub-codec", sub,
            "--sub-size", "320x180", "--aac", os.path.join(d, "audio.aac"), "--rate", "48000", "--fps", "25"]


@pytest.fixture(scope="module")
def media(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("rtsp_media"))
    make_media(d)
    return d


def serve(media, swapped):
    proc, port = start_publisher(lambda port: feed_args(media, port, swapped) + ["--seconds", "0"])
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


@pytest.fixture(scope="module")
def server(media):
    yield from serve(media, swapped=False)


@pytest.fixture(scope="module")
def server_swapped(media):
    yield from serve(media, swapped=True)


def url(port, name="main"):
    return "rtsp://127.0.0.1:%d/live/%s/av_stream" % (port, name)


def probe(u, transport):
    out = subprocess.run([FFPROBE, "-v", "error", "-rtsp_transport", transport, "-show_entries",
                          "stream=codec_type,codec_name,width,height,sample_rate,channels", "-of", "compact", u],
                         capture_output=True, text=True, timeout=60)
    return out.stdout


STREAMS = [
    ("main", "h264", 640, 360),
    ("sub", "hevc", 320, 180),
]

# Every stream of both publishers: (fixture, stream, codec, width, height).
ALL_STREAMS = [
    ("server", "main", "h264", 640, 360),
    ("server", "sub", "hevc", 320, 180),
    ("server_swapped", "main", "hevc", 640, 360),
    ("server_swapped", "sub", "h264", 320, 180),
]


@pytest.mark.parametrize("transport", ["udp", "tcp"])
@pytest.mark.parametrize("name,codec,width,height", STREAMS)
def test_players_see_codec_and_size(server, transport, name, codec, width, height):
    out = probe(url(server, name), transport)
    assert "codec_name=%s|codec_type=video|width=%d|height=%d" % (codec, width, height) in out, out
    if name == "main":
        assert "codec_name=aac|codec_type=audio|sample_rate=48000|channels=2" in out, out


@pytest.mark.parametrize("transport", ["udp", "tcp"])
@pytest.mark.parametrize("fixture,name,codec,width,height", ALL_STREAMS)
def test_players_decode_pictures_in_order(request, fixture, transport, name, codec, width, height):
    port = request.getfixturevalue(fixture)
    frames, err = decode(url(port, name), transport)
    # 4 s at 25 fps; the player starts at the next key frame.
    assert len(frames) >= 60, (len(frames), err[-2000:])
    pts = [p for p, _ in frames]
    assert pts == sorted(pts) and len(set(pts)) == len(pts), pts[:20]
    assert all(size == width * height * 3 // 2 for _, size in frames)


def gst_ready():
    if not (GST and GST_INSPECT):
        return False
    need = ["rtspsrc", "rtph264depay", "rtph265depay", "h264parse", "h265parse", "avdec_h264", "avdec_h265",
            "identity", "fakesink"]
    return all(subprocess.run([GST_INSPECT, "--exists", e], capture_output=True).returncode == 0 for e in need)


def gst_pipeline(u, codec, protocols=None, pictures=75):
    """gst-launch-1.0 arguments that play u with rtspsrc, decode the video and stop after
    `pictures` decoded pictures; fakesink prints one line per picture with -v."""
    h = "h265" if codec == "hevc" else "h264"
    src = ["rtspsrc", "location=" + u, "latency=200"] + (["protocols=" + protocols] if protocols else [])
    return [GST, "-v"] + src + ["!", "rtp%sdepay" % h, "!", "%sparse" % h, "!", "avdec_" + h, "!", "identity",
                                "eos-after=%d" % pictures, "!", "fakesink", "silent=false"]


CHAIN = re.compile(r"chain +\*+ \(fakesink0:sink\) \((\d+) bytes, dts: [^,]*, pts: (\d+):(\d+):(\d+)\.(\d+)")
CAPS = re.compile(r"fakesink0\.GstPad:sink: caps = video/x-raw.*width=\(int\)(\d+), height=\(int\)(\d+)")


def gst_pictures(output):
    """Decoded pictures as (pts in ns, bytes) and the negotiated (width, height)."""
    frames = [(((int(h) * 60 + int(m)) * 60 + int(sec)) * 1000000000 + int(ns), int(size))
              for size, h, m, sec, ns in CHAIN.findall(output)]
    caps = CAPS.search(output)
    return frames, (int(caps.group(1)), int(caps.group(2))) if caps else None


def check_gst_pictures(output, width, height, least):
    frames, size = gst_pictures(output)
    assert len(frames) >= least, (len(frames), output[-3000:])
    assert size == (width, height), (size, output[-3000:])
    assert all(n == width * height * 3 // 2 for _, n in frames)
    pts = [p for p, _ in frames]
    assert all(b > a for a, b in zip(pts, pts[1:])), pts[:20]
    # 25 pictures a second: neighbours 40 ms apart, give or take the jitter of clock recovery.
    # With audio in the session rtspsrc may move the video forward once, when the sender reports
    # of both tracks are in (lip sync: video starts at the next key frame, audio at once); that
    # shift is at most one picture group.
    steps = [b - a for a, b in zip(pts, pts[1:])]
    odd = [(i, d) for i, d in enumerate(steps) if not 20000000 <= d <= 60000000]
    assert not odd or (len(odd) == 1 and odd[0][0] < 3 and odd[0][1] < 1300000000), odd


@pytest.mark.parametrize("protocols", [None, "tcp"])
@pytest.mark.parametrize("fixture,name,codec,width,height", ALL_STREAMS)
def test_gstreamer_decodes_pictures_in_order(request, fixture, protocols, name, codec, width, height):
    """rtspsrc with its default transport (UDP unicast first) and interleaved on TCP."""
    assert gst_ready(), "GStreamer's plugins good, bad and libav are missing (scripts/setup installs them)"
    port = request.getfixturevalue(fixture)
    out = subprocess.run(gst_pipeline(url(port, name), codec, protocols), capture_output=True, text=True, timeout=90)
    assert out.returncode == 0, out.stdout[-2000:] + out.stderr[-2000:]
    assert "Got EOS from element" in out.stdout, out.stdout[-2000:]
    check_gst_pictures(out.stdout, width, height, 74)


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


@pytest.mark.programs("unshare", "ip")
def test_multicast_in_own_network_namespace(media, tmp_path):
    """Both streams (H.264 main, H.265 sub) over the stream's multicast group, played by ffmpeg
    and, where installed, by GStreamer's rtspsrc."""
    if os.geteuid() != 0:
        pytest.skip("needs root to make a network namespace")
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        pytest.skip("network namespaces are not available here")
    port = free_port()
    gst = gst_ready()
    players = []
    for name, codec in (("main", "h264"), ("sub", "hevc")):
        players.append("%s -hide_banner -loglevel error -rtsp_transport udp_multicast -i %s -t 3 -map 0:v "
                       "-f framecrc - > %s/ffmpeg_%s.txt 2> %s/ffmpeg_%s.err"
                       % (FFMPEG, url(port, name), tmp_path, name, tmp_path, name))
        if gst:
            players.append("timeout 60 %s > %s/gst_%s.txt 2>&1" % (
                " ".join(shlex.quote(a) for a in gst_pipeline(url(port, name), codec, "udp-mcast")), tmp_path, name))
    script = """
set -e
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo
{feed} --seconds 60 > /dev/null 2>&1 &
FEED=$!
sleep 1
{ffprobe} -v error -rtsp_transport udp_multicast -show_entries stream=codec_name,width,height -of compact {url}
{players}
kill $FEED
wait $FEED || true
""".format(feed=" ".join(feed_args(media, port)), ffprobe=FFPROBE, url=url(port), players="\n".join(players))
    out = subprocess.run(["unshare", "--net", "sh", "-c", script], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "codec_name=h264|width=640|height=360" in out.stdout, out.stdout + out.stderr
    for name, width, height in (("main", 640, 360), ("sub", 320, 180)):
        lines = (tmp_path / ("ffmpeg_%s.txt" % name)).read_text().splitlines()
        frames = [l.split(",") for l in lines if l.strip() and not l.startswith("#")]
        assert len(frames) >= 40, (tmp_path / ("ffmpeg_%s.err" % name)).read_text()[-2000:]
        assert all(int(f[4]) == width * height * 3 // 2 for f in frames), frames[:3]
        pts = [int(f[2]) for f in frames]
        assert pts == sorted(pts) and len(set(pts)) == len(pts), pts[:20]
        if gst:
            check_gst_pictures((tmp_path / ("gst_%s.txt" % name)).read_text(), width, height, 74)


@pytest.mark.programs("build:encoderd", "unshare")
def test_encoderd_serves_both_streams_from_start_up(tmp_path):
    """encoderd in namespaces of its own (it reconfigures the network): port 554 serves both
    streams from start-up; with no source behind them DESCRIBE says so (503) instead of
    describing a stream that sends nothing."""
    encoderd = os.path.join(BUILD, "encoderd")
    if os.geteuid() != 0:
        pytest.skip("needs root")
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
    while b"\\r\\n\\r\\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    print(data.decode(errors="replace").splitlines()[0])
''')
    script = "ip link set lo up; (timeout 15 %s > %s/out.log 2>&1 &); /usr/bin/python3 %s" % (encoderd, root, probe)
    env = dict(os.environ, ENCODER_ROOT=str(root))
    out = subprocess.run(["unshare", "--net", "--pid", "--uts", "--mount", "--fork", "sh", "-c", script],
                         capture_output=True, text=True, timeout=60, env=env)
    assert out.stdout.splitlines() == ["RTSP/1.0 503 Service Unavailable"] * 2, out.stdout + out.stderr
