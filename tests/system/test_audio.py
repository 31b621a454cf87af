"""Audio of the published main stream, heard by real players.

encoderd runs in namespaces of its own (it reconfigures the network) on a board root made
here, with the analog input selected: the selection starts the capture at 48 kHz at once,
without an HDMI signal, and AAC frames reach the publisher whatever the send gate says. The
analog input of the virtual board is a generator with a tone of its own on each channel.

Checked: the description announces MPEG4-GENERIC/48000/2 with config 1190, ffprobe reports
AAC-LC at 48 kHz in stereo, and one decoded second has its spectral peaks at the generator's
frequencies on the right channels. All traffic stays on the namespace's loopback interface.
"""
import json
import math
import os
import shutil
import subprocess
import sys

import pytest

BUILD = os.environ.get("ENCODER_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
ENCODERD = os.path.join(BUILD, "encoderd")
FFMPEG = shutil.which("ffmpeg")
FFPROBE = shutil.which("ffprobe")

# The analog generator of the virtual board (platform/sim/mi_sim.h).
ANALOG_LEFT_HZ = 600.0
ANALOG_RIGHT_HZ = 3750.0
HDMI_LEFT_HZ = 1000.0
HDMI_RIGHT_HZ = 2500.0


def namespaces_available():
    return subprocess.run(["unshare", "--net", "--pid", "--uts", "--mount", "--fork", "true"],
                          capture_output=True).returncode == 0


pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not os.path.exists(ENCODERD) or not (FFMPEG and FFPROBE) or not namespaces_available(),
    reason="needs root, namespaces, the encoderd build and ffmpeg/ffprobe")


def make_board(root, audiocodec):
    for d in ("etc", "tmp", "customer"):
        (root / d).mkdir(parents=True, exist_ok=True)
    # Audio selection lines, mute line and the board-type strap (high: a board of type 0 or 1).
    for pin, value in ((5, 0), (6, 0), (13, 0), (62, 0), (65, 1)):
        d = root / "sys" / "class" / "gpio" / ("gpio%d" % pin)
        d.mkdir(parents=True, exist_ok=True)
        (d / "value").write_text("%d\n" % value)
    (root / "etc" / "app.ini").write_text(
        "[mainattr]\naudioinput = 2\naudiocodec = %d\naudioenable = 1\n" % audiocodec)


CLIENT = r'''
import json, socket, subprocess, sys, time
url = "rtsp://127.0.0.1:554/live/main/av_stream"
for _ in range(100):
    try:
        s = socket.create_connection(("127.0.0.1", 554), timeout=2)
        break
    except OSError:
        time.sleep(0.2)
else:
    sys.exit("no RTSP listener")
s.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % url).encode())
data = b""
deadline = time.time() + 20
while b"a=control:track2" not in data and time.time() < deadline:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
time.sleep(0.5)
try:
    data += s.recv(4096, socket.MSG_DONTWAIT)
except OSError:
    pass
s.close()
probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-analyzeduration", "3000000",
                        "-show_streams", "-of", "json", url], capture_output=True, text=True, timeout=60)
dec = subprocess.run(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-analyzeduration", "3000000", "-i", url,
                      "-map", "0:a", "-t", "2.5", "-f", "s16le", "-ac", "2", "-ar", "48000", "-"],
                     capture_output=True, timeout=60)
print(json.dumps({"sdp": data.decode(errors="replace"), "probe": probe.stdout, "probe_err": probe.stderr,
                  "pcm": dec.stdout.hex(), "dec_err": dec.stderr.decode(errors="replace")}))
'''


def run_board(tmp_path, audiocodec):
    root = tmp_path / "board"
    make_board(root, audiocodec)
    client = tmp_path / "client.py"
    client.write_text(CLIENT)
    script = "ip link set lo up; (timeout 120 %s > %s/out.log 2>&1 &); %s %s" % (ENCODERD, root, sys.executable,
                                                                               client)
    env = dict(os.environ, ENCODER_ROOT=str(root))
    out = subprocess.run(["unshare", "--net", "--pid", "--uts", "--mount", "--fork", "sh", "-c", script],
                         capture_output=True, text=True, timeout=300, env=env)
    log = (root / "out.log").read_text(errors="replace") if (root / "out.log").exists() else ""
    assert out.returncode == 0 and out.stdout.strip(), out.stdout + out.stderr + log[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1]), log


def power(samples, hz, rate=48000.0):
    c = 2.0 * math.cos(2.0 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for v in samples:
        s1, s2 = v + c * s1 - s2, s1
    return s1 * s1 + s2 * s2 - c * s1 * s2


def test_aac_main_stream_carries_the_analog_tones(tmp_path):
    result, log = run_board(tmp_path, audiocodec=1)
    sdp = result["sdp"]
    assert "m=audio 0 RTP/AVP 97\r\n" in sdp, sdp + log[-2000:]
    assert "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n" in sdp, sdp
    assert "config=1190\r\n" in sdp, sdp

    streams = json.loads(result["probe"] or "{}").get("streams", [])
    audio = [s for s in streams if s.get("codec_type") == "audio"]
    assert audio, result["probe"] + result["probe_err"]
    a = audio[0]
    assert a["codec_name"] == "aac"
    assert a.get("profile") == "LC"
    assert int(a["sample_rate"]) == 48000
    assert int(a["channels"]) == 2

    raw = bytes.fromhex(result["pcm"])
    assert len(raw) >= 4 * 48000 * 2, "less than two seconds decoded: " + result["dec_err"]
    last = raw[-4 * 48000:]  # one second of 16-bit stereo
    import array
    pcm = array.array("h")
    pcm.frombytes(last)
    left, right = pcm[0::2], pcm[1::2]
    candidates = (ANALOG_LEFT_HZ, ANALOG_RIGHT_HZ, HDMI_LEFT_HZ, HDMI_RIGHT_HZ)
    assert max(candidates, key=lambda f: power(left, f)) == ANALOG_LEFT_HZ
    assert max(candidates, key=lambda f: power(right, f)) == ANALOG_RIGHT_HZ
    # A tone, not noise that happens to peak there: the peak dominates its neighbours.
    assert power(left, ANALOG_LEFT_HZ) > 100 * power(left, 900.0)
    assert power(right, ANALOG_RIGHT_HZ) > 100 * power(right, 3000.0)
