"""The rate control the device reports is the one its encoders run: both streams are coded in
VBR with the set bit rate as the ceiling, whatever "ratecontrol" was stored, so discovery and
the stream settings say VBR; avctl says why a CBR request reads back as VBR, and the rest of
the request is applied. (How closely the streams hold the rate is measured by
bench/venc_rate_bench.cc, see docs/media.md.)

Needs root (boardsim's namespaces).
"""
import os
import subprocess

import pytest

from conftest import BOARD
from protocol_peer import protocol_board
from test_boardsim import BUILD

AVCTL = BUILD / "tools" / "avctl" / "avctl"
PROGRAMS = BOARD + ("build:tools/avctl/avctl",)
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (boardsim's namespaces)")


def test_streams_report_the_rate_control_the_encoders_run():
    with protocol_board() as board:
        # The stored setting is the factory CBR; the encoders run VBR.
        assert 'ratecontrol="1"' in (board.dir / "etc" / "app.ini").read_text().replace(" ", "")
        device = board.peer.ask("config get device")["device"]
        assert (device["ratecontrol"], device["subrc"]) == ("VBR", "VBR"), device
        for cmd in ("config get tx params", "config get tx sub params"):
            assert board.peer.ask(cmd)["txparams"]["ratecontrol"] == "VBR", cmd

        r = subprocess.run([str(AVCTL), "set", board.devid, "main", "ratecontrol=CBR", "bitrate=8000",
                            "--iface", board.host_ip], capture_output=True, text=True, timeout=60)
        assert r.returncode == 1, r.stdout + r.stderr
        assert "ratecontrol reads VBR after setting CBR (the device's encoders run in VBR" in r.stderr, r.stderr
        tx = board.peer.ask("config get tx params")["txparams"]
        assert (tx["ratecontrol"], tx["bitrate"]) == ("VBR", "8000"), tx
