"""avctl edid against Debian's edid-decode: the presets, the default EDID and filtered sink
EDIDs must decode without checksum or structure failures and show the expected timings."""
import os
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("ENCODER_BUILD_DIR", ROOT / "build"))
AVCTL = BUILD / "tools" / "avctl" / "avctl"
FIXTURES = ROOT / "tests" / "data" / "edid"

# Failures that mean a broken EDID rather than a content choice (range limits, image sizes,
# duplicate VICs and the like are content).
STRUCTURE = re.compile(
    r"checksum|Offset is|padding|Native DTDs|Unknown|Invalid|[Ll]ength|overlap|truncat|Empty|"
    r"[Mm]issing (Display Product|Block)|extension block",
)

PROGRAMS = ("build:tools/avctl/avctl", "edid-decode")


def avctl(*args):
    return subprocess.run([str(AVCTL), *map(str, args)], capture_output=True, text=True, timeout=60)


def decode(path):
    r = subprocess.run(["edid-decode", "--check", str(path)], capture_output=True, text=True, timeout=60)
    return r.stdout + r.stderr


def hex_to_bin(src, dst):
    """A fixture's hex text (with '#' comments) as a binary file for edid-decode."""
    text = "".join(l.split("#", 1)[0] for l in src.read_text().splitlines(True))
    dst.write_bytes(bytes.fromhex("".join(text.split())))
    return dst


def failures(text):
    """The lines of edid-decode's Failures section."""
    m = re.search(r"^Failures:\n(.*?)(?:^EDID conformity|\Z)", text, re.S | re.M)
    return [l.strip() for l in m.group(1).splitlines() if l.strip()] if m else []


def structural(text):
    return [l for l in failures(text) if STRUCTURE.search(l)]


def dtds(text):
    """'WxH rate' of every detailed timing edid-decode lists, in order."""
    return [f"{w}x{h} {float(hz):.0f}" for w, h, hz in re.findall(r"DTD \d+:\s+(\d+)x(\d+)\s+([\d.]+) Hz", text)]


@pytest.fixture(scope="module")
def presets(tmp_path_factory):
    d = tmp_path_factory.mktemp("presets")
    r = avctl("edid", "presets", d)
    assert r.returncode == 0, r.stderr
    return d


PRESET_TIMINGS = {
    "preset0.bin": ["1920x1080 60", "1920x1080 50", "1920x1080 60", "1920x1080 50", "1280x720 60", "1280x720 50"],
    "preset1.bin": ["1280x720 60", "1280x720 50", "1280x720 60", "1280x720 50", "720x576 50", "720x480 60"],
    "preset2.bin": ["1280x720 60", "1280x720 50"],
    "preset3.bin": ["1920x1080 60", "1280x720 60"],
    "preset4.bin": ["1920x1200 60", "1920x1080 60"],
    "preset5.bin": ["1920x1200 60", "1920x1080 60", "1920x1200 60", "1920x1080 60", "1920x1080 50", "1280x720 60"],
    "default.bin": ["3840x2160 30", "1920x1080 60", "1920x1080 60", "1280x720 60"],
}


@pytest.mark.parametrize("name", sorted(PRESET_TIMINGS))
def test_presets_decode_cleanly_with_their_timings(presets, name):
    out = decode(presets / name)
    assert structural(out) == [], out
    assert dtds(out) == PRESET_TIMINGS[name], out
    assert "Manufacturer: ITE" in out if name == "default.bin" else "Manufacturer: ZLK" in out


FORBIDDEN = [
    "HDMI Forum",
    "HDR Static Metadata",
    "YCbCr 4:2:0 Video Data Block",
    "YCbCr 4:2:0 Capability Map",
    "Colorimetry Data Block",
    "(Dolby)",
    "(HDR10+)",
    "AC-3",
    "DTS",
    "MAT (MLP)",
]


@pytest.mark.parametrize("fixture", ["tv4k.hex", "avr1080.hex"])
def test_filtered_sink_edids_keep_nothing_the_encoder_cannot_take(tmp_path, fixture):
    src = FIXTURES / fixture
    before = decode(hex_to_bin(src, tmp_path / "sink.bin"))
    assert structural(before) == [], before  # the fixture itself is a sound EDID
    present = [w for w in FORBIDDEN if w in before]
    if fixture == "tv4k.hex":
        assert present == FORBIDDEN, before
    else:
        assert {"AC-3", "DTS", "Colorimetry Data Block"} <= set(present), before
    out_file = tmp_path / "filtered.bin"
    r = avctl("edid", "filter", src, out_file)
    assert r.returncode == 0, r.stderr
    assert out_file.stat().st_size == 256
    out = decode(out_file)
    assert structural(out) == [], out
    for word in FORBIDDEN:
        assert word not in out, f"{word} survived the filter:\n{out}"
    assert "Max channels: 2" in out and "Max channels: 8" not in out
    assert "Maximum TMDS clock: 165 MHz" in out
    clocks = [float(c) for c in re.findall(r"Hz\s+\S+\s+[\d.]+ kHz\s+([\d.]+) MHz", out)]
    assert clocks and max(clocks) <= 154.0, out
    # the extension's first timing is now 1920x1200 reduced blanking
    assert "1920x1200" in out
    # the summary agrees with edid-decode on the checksums
    show = avctl("edid", "show", out_file)
    assert show.returncode == 0
    assert "Checksum block 0: " in show.stdout and "(wrong)" not in show.stdout


def test_filter_refuses_a_damaged_edid_and_writes_nothing(tmp_path):
    src = tmp_path / "bad.bin"
    good = tmp_path / "good.bin"
    assert avctl("edid", "filter", FIXTURES / "tv4k.hex", good).returncode == 0
    data = bytearray(good.read_bytes())
    data[200] ^= 0x55  # checksum of block 1 no longer right
    src.write_bytes(bytes(data))
    out_file = tmp_path / "out.bin"
    r = avctl("edid", "filter", src, out_file)
    assert r.returncode == 1
    assert "checksum of block 1" in r.stderr
    assert not out_file.exists()


def test_one_block_edid_stays_one_block(presets, tmp_path):
    out_file = tmp_path / "p3.bin"
    r = avctl("edid", "filter", presets / "preset3.bin", out_file)
    assert r.returncode == 0, r.stderr
    assert out_file.stat().st_size == 128
    out = decode(out_file)
    assert structural(out) == [], out
    assert dtds(out) == ["1920x1080 60", "1280x720 60"]
