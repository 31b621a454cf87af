"""A whole virtual installation in one command (scripts/fleet.py, what `scripts/run --devices N
--decoders M` runs): three encoders and a virtual decoder on one bridge of the test's own,
found by `avctl discover`, one setting given to all of them, all upgraded in parallel, and
Ctrl-C leaving nothing behind.

Every device is in a namespace the installation made; avctl runs with --iface, the bridge's
address. Needs root (boardsim's namespaces).
"""
import hashlib
import json
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import uuid

import pytest

from conftest import BOARD, WEB_PROGRAM
from test_boardsim import BUILD, REPO, upgrade_key, wait_for

sys.path.insert(0, str(REPO / "scripts"))
import fleet  # noqa: E402

AVCTL = BUILD / "tools" / "avctl" / "avctl"
BOARDSIM = BUILD / "tools" / "boardsim" / "boardsim"
PROGRAMS = BOARD + ("build:tools/avctl/avctl", WEB_PROGRAM, "lighttpd")
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces")


def avctl(*args, timeout=120):
    return subprocess.run([str(AVCTL), *map(str, args)], capture_output=True, text=True, timeout=timeout)


def test_the_address_plan_keeps_every_device_apart():
    for subnet in (2, 100, 250):
        plan = fleet.address_plan(fleet.MAX_DEVICES, fleet.MAX_DECODERS, subnet)
        assert len(set(plan.values())) == len(plan) == 1 + fleet.MAX_DEVICES + fleet.MAX_DECODERS
        assert all(ip.startswith(f"169.254.{subnet}.") for ip in plan.values())
        macs = {fleet.encoder_mac(k, subnet) for k in range(1, fleet.MAX_DEVICES + 1)}
        assert len(macs) == fleet.MAX_DEVICES
    for devices, decoders, subnet, reason in [(0, 0, 100, "--devices"), (fleet.MAX_DEVICES + 1, 0, 100, "--devices"),
                                              (1, fleet.MAX_DECODERS + 1, 100, "--decoders"), (1, 0, 1, "--subnet"),
                                              (1, 0, 255, "--subnet")]:
        with pytest.raises(ValueError, match=reason):
            fleet.address_plan(devices, decoders, subnet)


def table_rows(text):
    """{name: (id, mac, address, rtsp, web)} from the table the installation prints."""
    rows = {}
    for line in text.splitlines():
        m = re.match(r"^((?:enc|dec)\d\d)\s+(\d+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)$", line)
        if m:
            rows[m.group(1)] = m.groups()[1:]
    return rows


@needs_root
def test_one_command_installation_discovered_set_and_upgraded_in_parallel_then_stopped_by_ctrl_c(tmp_path):
    root = pathlib.Path(tempfile.mkdtemp(prefix="fleet-"))
    bridge = "bfl" + uuid.uuid4().hex[:8]
    subnet = random.randint(2, 250)
    host = f"169.254.{subnet}.1"
    out_path = tmp_path / "fleet.out"
    out = open(out_path, "w")
    proc = subprocess.Popen([sys.executable, str(REPO / "scripts" / "fleet.py"), "--build", str(BUILD),
                             "--devices", "3", "--decoders", "1", "--bridge", bridge, "--subnet", str(subnet),
                             "--source", "none", "--dir", str(root)],
                            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    text = lambda: out_path.read_text(errors="replace")  # noqa: E731
    namespaces, started = [], []
    try:
        assert wait_for(lambda: "stop all of them with Ctrl-C" in text() or proc.poll() is not None, 240), text()
        assert proc.poll() is None, text()
        rows = table_rows(text())
        assert sorted(rows) == ["dec01", "enc01", "enc02", "enc03"], text()
        encoders = {n: r for n, r in rows.items() if n.startswith("enc")}
        # Distinct MACs, IDs 1..3, and each address the one the board derives from its MAC.
        assert len({r[1] for r in encoders.values()}) == 3
        for n, (id_, mac, address, rtsp, web) in encoders.items():
            assert id_ == str(int(n[3:])), rows
            st = json.loads(subprocess.run([str(BOARDSIM), "ctl", "--dir", str(root / n), "status"],
                                           capture_output=True, text=True, timeout=30, check=True).stdout)
            assert st["mac"] == mac and st["ip"]["link_local"] == address and st["ip"]["bridge"] == bridge
            namespaces.append(st["ip"]["netns"])
            assert rtsp == f"rtsp://{address}/live/main/av_stream" and web == f"http://{address}/"
        assert rows["dec01"][0] == "501"

        # Discovery finds all four, with the IDs the installation gave them.
        r = avctl("discover", "--iface", host, "--json")
        assert r.returncode == 0, r.stderr
        found = {json.loads(x)["ack"]["deviceid"]: json.loads(x)["device"] for x in r.stdout.splitlines()}
        want = {mac.replace(":", ""): id_ for id_, mac, *_ in encoders.values()}
        assert {d: str(found[d]["id"]) for d in want} == want and len(found) == 4, found

        # One setting on every encoder; each device reads it back on its own afterwards.
        r = avctl("set", "--all", "main", "bitrate=6000", "--iface", host)
        assert r.returncode == 0 and r.stdout.count("ok: bitrate: 6000") == 3, r.stdout + r.stderr
        assert "3 devices: 3 set" in r.stdout
        for devid in want:
            g = avctl("get", devid, "main", "--iface", host)
            assert "bitrate: 6000" in g.stdout, (devid, g.stdout, g.stderr)
        # A list that names the decoder: its failure is reported on its own line, the others take it.
        r = avctl("set", "1,501,2", "alias", "Stage", "--iface", host)
        assert r.returncode == 1, r.stdout + r.stderr
        assert r.stdout.count("ok: alias: Stage") == 2 and re.search(r"0200dec001f5 .* failed: ", r.stdout), r.stdout

        # Refused by the devices themselves: each refusal with that device's reason, nothing written.
        unsigned = tmp_path / "unsigned.bin"
        assert avctl("image", "build", "--version", "6.6.6", "--out", unsigned).returncode == 0
        up = avctl("upgrade", "1,3", unsigned, "--force", "--iface", host, "--timeout", "60", timeout=120)
        assert up.returncode == 1 and "2 devices in" in up.stdout and "0 upgraded, 2 failed" in up.stdout, up.stdout
        refused = re.findall(r"^\S+ (\w{12})\s+FAILED: upgrade failed: the device refused the image: (.+)$", up.stdout,
                             re.M)
        ids = {id_: d for d, id_ in want.items()}
        assert sorted(d for d, _ in refused) == sorted([ids["1"], ids["3"]]), up.stdout
        assert all(why == "image is not signed" for _, why in refused), refused
        assert all((root / n / "customer" / "info" / "version").read_text() == "1.0.0" for n in encoders)

        # Upgraded in parallel: one result per device, each restarted into the new version.
        image = tmp_path / "fw.bin"
        b = avctl("image", "build", "--version", "4.2.0", "--key", upgrade_key(), "--out", image)
        assert b.returncode == 0, b.stderr
        up = avctl("upgrade", "--all", image, "--iface", host, "--timeout", "120", timeout=200)
        assert up.returncode == 0, up.stdout + up.stderr
        done = re.findall(r"^(\S+) (\w{12})\s+done: .*\(version 4\.2\.0, model", up.stdout, re.M)
        assert sorted(d for _, d in done) == sorted(want), up.stdout
        assert "3 devices in" in up.stdout and "3 upgraded" in up.stdout
        # In parallel: every device had begun before the first one was done.
        lines = up.stdout.splitlines()
        first_done = next(i for i, l in enumerate(lines) if " done: " in l)
        assert {l.split()[1] for l in lines[:first_done]} == set(want), up.stdout
        for n in encoders:
            assert (root / n / "customer" / "info" / "version").read_text() == "4.2.0"
        r = avctl("discover", "--iface", host, "--json")
        versions = {json.loads(x)["ack"]["deviceid"]: json.loads(x)["device"]["version"] for x in r.stdout.splitlines()}
        assert all(versions.get(d) == "4.2.0" for d in want), versions

        started = fleet.descendants(proc.pid)
        assert len(started) >= 3 * 2 + 1, started  # boardsim and encoderd of each board, the decoder
    finally:
        fleet.end([proc], signal.SIGINT, timeout=120)  # Ctrl-C
        out.close()
        shutil.rmtree(root, ignore_errors=True)
    # Ctrl-C stopped everything it started and removed what it made.
    assert proc.returncode == 0, text()
    assert "stopped" in text()
    assert not pathlib.Path(f"/sys/class/net/{bridge}").exists()
    left = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    tag = hashlib.sha1(str(root.resolve()).encode()).hexdigest()[:4]
    assert f"fleet-{tag}-dec1" not in left and not set(namespaces) & set(left), left
    assert not [p for p in started if pathlib.Path(f"/proc/{p}").exists()], started

