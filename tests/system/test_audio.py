"""Audio of the published main stream, heard by real players, on the virtual board with its
HDMI source plugged (without a signal DESCRIBE answers 503).

The analog input of the virtual board is a generator with a tone of its own on each channel,
the HDMI source another pair. Checked for each input: the description announces the codec
(MPEG4-GENERIC/48000/2 with config 1190, or PCM), ffprobe reports AAC-LC at 48 kHz in stereo,
and one decoded second has its spectral peaks at the selected input's frequencies on the right
channels. All traffic stays on the board's own bridge.
"""
import array
import json
import math
import os
import re
import shutil
import socket
import struct
import subprocess
import time

import pytest

BUILD = os.environ.get("ENCODER_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
FFMPEG = shutil.which("ffmpeg")
FFPROBE = shutil.which("ffprobe")

# The analog generator of the virtual board (platform/sim/mi_sim.h).
ANALOG_LEFT_HZ = 600.0
ANALOG_RIGHT_HZ = 3750.0
HDMI_LEFT_HZ = 1000.0
HDMI_RIGHT_HZ = 2500.0


PROGRAMS = ("build:encoderd", "build:tools/boardsim/boardsim", "ffmpeg", "ffprobe")
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (boardsim's namespaces)")


def power(samples, hz, rate=48000.0):
    c = 2.0 * math.cos(2.0 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for v in samples:
        s1, s2 = v + c * s1 - s2, s1
    return s1 * s1 + s2 * s2 - c * s1 * s2


# --- on the virtual board, with the virtual HDMI source ---------------------------------------

from rtsp_peer import read_reply  # noqa: E402
from test_boardsim import Board, wait_for  # noqa: E402


@pytest.fixture
def make_board(request):
    boards = []

    def make(**kw):
        b = Board(**kw)
        boards.append(b)
        return b

    request.addfinalizer(lambda: [b.stop() for b in reversed(boards)])
    return make


def set_ini(board, section, key, value):
    path = board.dir / "etc/app.ini"
    lines = path.read_text().splitlines()
    sect = None
    for i, line in enumerate(lines):
        s = line.strip()
        if s.startswith("["):
            sect = s.strip("[]")
        elif sect == section and "=" in s and s.split("=", 1)[0].strip() == key:
            lines[i] = "%s = %s" % (key, value)
            path.write_text("\n".join(lines) + "\n")
            return
    raise AssertionError("no %s:%s in app.ini" % (section, key))


def console(board):
    p = board.dir / ".boardsim/console.log"
    return p.read_text(errors="replace") if p.exists() else ""


def board_with_codec(make_board, audiocodec, audioinput=1):
    """A board whose main stream uses the given audio codec (0 PCM, 1 AAC) and audio input (1
    HDMI, 2 analog), with the virtual source plugged at 640x480@60."""
    board = make_board(board_type=2)
    assert wait_for(lambda: (board.dir / "etc/app.ini").exists() and "AVSource Start Success" in console(board),
                    40), board.output()
    time.sleep(2.5)  # the settings are saved 2 s after the last change
    set_ini(board, "mainattr", "audiocodec", audiocodec)
    set_ini(board, "mainattr", "audioinput", audioinput)
    mark = len(console(board))
    r = board.ctl("power-cycle")
    assert r.returncode == 0, r.stdout + r.stderr
    assert wait_for(lambda: console(board).count("AVSource Start Success") >= 2, 40), board.output()
    r = board.ctl("source", "plug", "640x480@60")
    assert r.returncode == 0, r.stdout + r.stderr
    # The HDMI capture starts with the signal; the analog one at start-up already.
    assert wait_for(lambda: "AI_GetAiStreamProc" in (console(board).split("AVSource Start Success")[-1]
                                                     if audioinput == 1 else console(board)[mark:]), 30), \
        console(board)[-3000:]
    return board


def describe(host, timeout=20):
    s = socket.create_connection((host, 554), timeout=timeout)
    try:
        s.sendall(b"DESCRIBE rtsp://%s/live/main/av_stream RTSP/1.0\r\nCSeq: 1\r\n\r\n" % host.encode())
        return read_reply(s)
    finally:
        s.close()


def decode_second(host):
    """The last second of 2.5 s of the main stream's audio, decoded to 48 kHz stereo."""
    url = "rtsp://%s/live/main/av_stream" % host
    r = subprocess.run([FFMPEG, "-v", "error", "-rtsp_transport", "tcp", "-timeout", "5000000", "-i", url,
                        "-map", "0:a", "-t", "2.5", "-f", "s16le", "-ac", "2", "-ar", "48000", "-"],
                       capture_output=True, timeout=60)
    pcm = array.array("h")
    pcm.frombytes(r.stdout[-4 * 48000:] if len(r.stdout) >= 4 * 48000 else b"")
    return pcm, r.stderr.decode(errors="replace")


def test_aac_main_stream_carries_the_analog_tones(make_board):
    # The analog input selected: the capture runs at 48 kHz whatever the HDMI source sends.
    board = board_with_codec(make_board, 1, audioinput=2)
    host = board.device_ip
    sdp = wait_for(lambda: (d := describe(host)) and "MPEG4-GENERIC" in d and d, 20)
    assert sdp, describe(host) + console(board)[-3000:]
    assert "m=audio 0 RTP/AVP 97\r\n" in sdp, sdp
    assert "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n" in sdp, sdp
    assert "config=1190\r\n" in sdp, sdp

    probe = subprocess.run([FFPROBE, "-v", "error", "-rtsp_transport", "tcp", "-timeout", "5000000",
                            "-analyzeduration", "3000000", "-show_streams", "-of", "json",
                            "rtsp://%s/live/main/av_stream" % host], capture_output=True, text=True, timeout=60)
    audio = [s for s in json.loads(probe.stdout or "{}").get("streams", []) if s.get("codec_type") == "audio"]
    assert audio, probe.stdout + probe.stderr
    a = audio[0]
    assert a["codec_name"] == "aac"
    assert a.get("profile") == "LC"
    assert int(a["sample_rate"]) == 48000
    assert int(a["channels"]) == 2

    pcm, err = decode_second(host)
    assert len(pcm) == 2 * 48000, "less than two seconds decoded: " + err
    left, right = pcm[0::2], pcm[1::2]
    candidates = (ANALOG_LEFT_HZ, ANALOG_RIGHT_HZ, HDMI_LEFT_HZ, HDMI_RIGHT_HZ)
    assert max(candidates, key=lambda f: power(left, f)) == ANALOG_LEFT_HZ
    assert max(candidates, key=lambda f: power(right, f)) == ANALOG_RIGHT_HZ
    # A tone, not noise that happens to peak there: the peak dominates its neighbours.
    assert power(left, ANALOG_LEFT_HZ) > 100 * power(left, 900.0)
    assert power(right, ANALOG_RIGHT_HZ) > 100 * power(right, 3000.0)


def test_hdmi_aac_tones_and_a_source_rate_change_restarts_the_capture(make_board):
    board = board_with_codec(make_board, 1)
    host = board.device_ip
    sdp = wait_for(lambda: (d := describe(host)) and "MPEG4-GENERIC" in d and d, 20)
    assert sdp and "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n" in sdp and "config=1190\r\n" in sdp, sdp

    probe = subprocess.run([FFPROBE, "-v", "error", "-rtsp_transport", "tcp", "-timeout", "5000000",
                            "-select_streams", "a:0", "-show_entries", "stream=codec_name,profile,sample_rate,channels",
                            "-of", "json", "rtsp://%s/live/main/av_stream" % host],
                           capture_output=True, text=True, timeout=60)
    streams = json.loads(probe.stdout or "{}").get("streams", [])
    assert streams, probe.stdout + probe.stderr
    assert streams[0]["codec_name"] == "aac" and streams[0]["profile"] == "LC", streams
    assert int(streams[0]["sample_rate"]) == 48000 and int(streams[0]["channels"]) == 2, streams

    pcm, err = decode_second(host)
    assert len(pcm) == 2 * 48000, err
    left, right = pcm[0::2], pcm[1::2]
    candidates = (ANALOG_LEFT_HZ, ANALOG_RIGHT_HZ, HDMI_LEFT_HZ, HDMI_RIGHT_HZ)
    assert max(candidates, key=lambda f: power(left, f)) == HDMI_LEFT_HZ
    assert max(candidates, key=lambda f: power(right, f)) == HDMI_RIGHT_HZ

    # The source switches its audio to 44.1 kHz: the capture restarts at that rate and the
    # restarted stream announces it.
    r = board.ctl("source", "audio", "44100")
    assert r.returncode == 0, r.stdout + r.stderr
    assert wait_for(lambda: "audio sample rate 48000 -> 44100" in console(board), 10), console(board)[-3000:]
    assert wait_for(lambda: "enInSamplerate=44100" in console(board), 10), console(board)[-3000:]
    sdp = wait_for(lambda: (d := describe(host)) and "MPEG4-GENERIC/44100/2" in d and d, 20)
    assert sdp and "config=1210\r\n" in sdp, describe(host)


def test_hdmi_pcm_units_are_the_generated_samples(make_board):
    board = board_with_codec(make_board, 0)
    host = board.device_ip
    s = socket.create_connection((host, 554), timeout=20)
    buf = bytearray()

    def request(text):
        s.sendall(text.encode())
        deadline = time.time() + 20
        while time.time() < deadline:
            head, sep, rest = bytes(buf).partition(b"\r\n\r\n")
            if sep and not buf.startswith(b"$"):
                m = re.search(rb"Content-Length: *(\d+)", head)
                n = int(m.group(1)) if m else 0
                if len(rest) >= n:
                    del buf[:len(head) + 4 + n]
                    return (head + b"\r\n\r\n" + rest[:n]).decode(errors="replace")
            buf.extend(s.recv(65536))
        raise AssertionError("no reply to " + text)

    url = "rtsp://%s/live/main/av_stream" % host
    sdp = request("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % url)
    assert "a=rtpmap:108 WAV/48000/2\r\n" in sdp, sdp
    setup = request("SETUP %s/track2 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n"
                    % url)
    session = re.search(r"Session: ([^;\r]+)", setup).group(1)
    request("PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (url, session))

    def packets():
        while True:
            while len(buf) >= 4 and buf[0] == 0x24:
                n = (buf[2] << 8) | buf[3]
                if len(buf) < 4 + n:
                    break
                ch, pkt = buf[1], bytes(buf[4:4 + n])
                del buf[:4 + n]
                if ch == 2:
                    yield pkt[12 + 4 * (pkt[0] & 0x0F):]
            chunk = s.recv(65536)
            assert chunk, "connection closed"
            buf.extend(chunk)

    amp = 0.5 * 32767.0

    def matches(plane, hz):
        for k in range(96):
            if all(abs(round(amp * math.sin(2 * math.pi * hz * (k + i) / 48000.0)) - plane[i]) <= 1
                   for i in range(0, 1024, 7)):
                return True
        return False

    checked = 0
    unit = bytearray()
    started = False
    deadline = time.time() + 30
    for p in packets():
        assert time.time() < deadline, "only %d units in time" % checked
        flag = p[1]
        if flag in (0x10, 0x90):
            unit = bytearray()
            started = True
        unit.extend(p[4:])
        if flag not in (0x80, 0x90) or not started:
            continue
        assert len(unit) == 6144 == ((p[2] << 8) | p[3])
        assert struct.unpack_from("<I", unit, 2048)[0] == 48000
        left = array.array("h", bytes(unit[0:2048]))
        right = array.array("h", bytes(unit[4096:6144]))
        assert matches(left, HDMI_LEFT_HZ), list(left[:16])
        assert matches(right, HDMI_RIGHT_HZ), list(right[:16])
        checked += 1
        started = False
        if checked == 10:
            break
    s.close()
