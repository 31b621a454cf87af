"""avctl as an installer meets it: `discover` without --iface on a PC of its own (a network
namespace of the test's, plugged into the virtual board's bridge by a veth pair), every
command's --help, and the bash completion against what avctl itself says it takes.

The commands that could send run inside namespaces the test made; nothing leaves the machine.
Needs root (namespaces).
"""
import json
import os
import re
import subprocess
import uuid

import pytest

from conftest import BOARD
from protocol_peer import protocol_board
from test_boardsim import BUILD, REPO

AVCTL = BUILD / "tools" / "avctl" / "avctl"
COMPLETION = REPO / "tools" / "avctl" / "avctl-completion.bash"

PROGRAMS = BOARD + ("build:tools/avctl/avctl", "bash", "unshare")
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)")


def sh(*args, check=True):
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=60)
    assert not check or r.returncode == 0, (args, r.stderr)
    return r


class Pc:
    """A network namespace with a veth into `bridge` (and more links on demand): another PC."""

    def __init__(self, bridge):
        self.ns = "avi" + uuid.uuid4().hex[:6]
        self.links = []
        sh("ip", "netns", "add", self.ns)
        sh("ip", "-n", self.ns, "link", "set", "lo", "up")
        if bridge:
            outside, inside = self.veth()
            sh("ip", "link", "set", outside, "master", bridge, "up")
            self.lan = inside

    def veth(self):
        """A veth pair; both ends come up, the second one inside the namespace."""
        a, b = f"{self.ns}{len(self.links)}a", f"{self.ns}{len(self.links)}b"
        sh("ip", "link", "add", a, "type", "veth", "peer", "name", b)
        sh("ip", "link", "set", b, "netns", self.ns)
        sh("ip", "-n", self.ns, "link", "set", b, "up")
        sh("ip", "link", "set", a, "up")
        self.links.append(a)
        return a, b

    def ip(self, *args):
        return sh("ip", "-n", self.ns, *args)

    def avctl(self, *args):
        return sh("ip", "netns", "exec", self.ns, AVCTL, *args, check=False)

    def close(self):
        for link in self.links:
            sh("ip", "link", "del", link, check=False)
        sh("ip", "netns", "del", self.ns, check=False)


def test_discover_without_iface_follows_the_route_or_names_the_choices():
    with protocol_board() as board:
        pc = Pc(board.bridge)
        try:
            mine = board.host_ip.rsplit(".", 1)[0] + ".60"
            pc.ip("addr", "add", mine + "/24", "dev", pc.lan)
            # No route to the group: nothing is sent; the error names what --iface may be.
            r = pc.avctl("discover", "--timeout", "1")
            assert r.returncode == 1 and r.stdout == "", r.stdout + r.stderr
            assert "no route to 239.255.255.250" in r.stderr and f"--iface with the address of the one that does: " \
                   f"{mine} ({pc.lan})" in r.stderr, r.stderr
            assert "No such device" not in r.stderr
            r = pc.avctl("decoder-sim", "--id", "5", "--duration", "1")
            assert r.returncode == 1 and f"{mine} ({pc.lan})" in r.stderr, r.stderr
            # The same address given by hand finds the board.
            r = pc.avctl("discover", "--iface", mine, "--json")
            assert r.returncode == 0 and [json.loads(x)["ack"]["deviceid"] for x in r.stdout.splitlines()] == \
                [board.devid], r.stderr
            # With a multicast route, the interface it names is taken.
            pc.ip("route", "add", "224.0.0.0/4", "dev", pc.lan)
            r = pc.avctl("discover", "--json")
            assert r.returncode == 0, r.stderr
            assert [json.loads(x)["ack"]["deviceid"] for x in r.stdout.splitlines()] == [board.devid]
            r = pc.avctl("get", board.devid, "id")
            assert r.returncode == 0 and "id: 0" in r.stdout, r.stdout + r.stderr
            # The route leads to a link without devices: nothing found, and the other interface named.
            _, empty = pc.veth()
            pc.ip("addr", "add", "198.51.100.1/24", "dev", empty)
            pc.ip("route", "replace", "224.0.0.0/4", "dev", empty)
            r = pc.avctl("discover", "--timeout", "1")
            assert r.returncode == 0 and "0 devices" in r.stdout, r.stdout + r.stderr
            assert f"no device answered on {empty} (198.51.100.1" in r.stderr, r.stderr
            assert f"other interfaces: --iface {mine} ({pc.lan})" in r.stderr, r.stderr
            # An --iface that is not an address of this PC: the values that are.
            r = pc.avctl("discover", "--iface", "198.51.100.77")
            assert r.returncode == 1 and "--iface takes an address of this PC" in r.stderr, r.stderr
            assert mine in r.stderr and "198.51.100.1" in r.stderr
        finally:
            pc.close()


def complete(*words, netns=None):
    """What the completion offers for the command line `words` (the last one being completed)."""
    script = (f'. {COMPLETION}; COMP_WORDS=("$@"); COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1)); _avctl; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    cmd = ["bash", "-c", script, "_", *words]
    if netns:
        cmd = ["ip", "netns", "exec", netns, *cmd]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return [w for w in r.stdout.splitlines() if w]


def test_every_command_prints_its_usage_for_help_and_sends_nothing():
    # In a namespace without any interface: a command that took "--help" for a device would fail.
    usage = sh("unshare", "--net", AVCTL, "help").stdout
    commands = re.findall(r"^  (\S+)\t", usage, re.M)
    assert len(commands) >= 12 and "discover" in commands
    assert "0-762" in usage and "factory ID 0" in usage and "avctl-completion.bash" in usage
    for c in commands:
        for flag in ("--help", "-h"):
            r = sh("unshare", "--net", AVCTL, c, flag, check=False)
            assert r.returncode == 0 and r.stdout.startswith("usage: avctl " + c), (c, flag, r.stdout, r.stderr)
    assert "id 1-762" in sh("unshare", "--net", AVCTL, "set", "--help").stdout


def test_set_help_and_the_docs_give_the_devices_stream_limits():
    help_text = sh("unshare", "--net", AVCTL, "set", "--help").stdout
    main = re.search(r"^  main KEY=VALUE:(.*?)^  sub", help_text, re.M | re.S).group(1)
    sub = re.search(r"^  sub KEY=VALUE:(.*)", help_text, re.M | re.S).group(1)
    limits = {name: dict(re.findall(r"(\w+)=(\d+-\d+)", text)) for name, text in (("main", main), ("sub", sub))}
    # What the device refuses over the control protocol is what avctl refuses before sending.
    assert limits["main"]["bitrate"] == "1024-20480" and limits["sub"]["bitrate"] == "256-2048", limits
    docs = (REPO / "docs" / "avctl.md").read_text()
    rows = {m.group(1): (m.group(2).strip(), m.group(3).strip())
            for m in re.finditer(r"^\| `(\w+)`[^|]*\| ([^|]+)\| ([^|]+)\|$", docs, re.M)}
    for field in ("bitrate", "fps", "audiobitrate"):
        assert rows[field] == (limits["main"][field], limits["sub"][field]), (field, rows.get(field), limits)
    assert rows["width"][1].startswith(f"{limits['sub']['width']} x {limits['sub']['height']}"), rows["width"]


def test_bash_completion_offers_what_avctl_takes():
    usage = sh(AVCTL, "help").stdout
    commands = re.findall(r"^  (\S+)\t", usage, re.M)
    assert sorted(complete("avctl", "")) == sorted(commands + ["help"])
    assert complete("avctl", "dis") == ["discover"]

    get_usage = sh(AVCTL, "get", "--help").stdout
    whats = get_usage.split("WHAT:", 1)[1].split()
    offered = complete("avctl", "get", "7", "")
    assert set(whats) <= set(offered) and set(offered) - set(whats) <= {"tx"}, (whats, offered)
    # Options and their values do not count as positional words.
    assert complete("avctl", "get", "--iface", "198.51.100.1", "7", "ma") == ["main"]

    set_usage = sh(AVCTL, "set", "--help").stdout
    what_lines = set_usage.split("main KEY=VALUE:", 1)[0].splitlines()[1:]  # the stream keys' limits follow
    set_whats = {alt.split()[0] for line in what_lines for alt in line.split(" | ") if alt.strip()}
    assert set(complete("avctl", "set", "All", "")) == set_whats, set_usage

    cases = [
        (("avctl", "set", "7", "main", "fps=30", "ratecontrol="), ["ratecontrol=CBR", "ratecontrol=VBR"]),
        # --all stands where the device would.
        (("avctl", "set", "--all", "main", "ratecontrol="), ["ratecontrol=CBR", "ratecontrol=VBR"]),
        (("avctl", "set", "--a"), ["--all"]),
        (("avctl", "upgrade", "--all", "fw.bin", "--par"), ["--parallel"]),
        (("avctl", "set", "7", "sub", "wi"), ["width="]),
        (("avctl", "set", "7", "edid", ""), ["index", "user", "copy", "set"]),
        (("avctl", "set", "7", "serial", "9600", "8", ""), ["none", "odd", "even"]),
        (("avctl", "set", "7", "net", ""), ["static", "dhcp"]),
        (("avctl", "upgrade", "198.51.100.5", "fw.bin", "--via", ""), ["tcp", "control", "web"]),
        (("avctl", "image", "build", "--model", "A4700C"), ["A4700C", "A4700CS"]),
        (("avctl", "image", ""), ["build", "check", "show", "keygen", "sign"]),
        (("avctl", "reboot", ""), ["All", "All_TX"]),
        (("avctl", "snapshot", "198.51.100.5", "out.jpg", "--key", ""), []),
    ]
    for words, want in cases:
        assert complete(*words) == want, words
    # File names where a command takes a file.
    assert "avctl-completion.bash" in [os.path.basename(p) for p in
                                       complete("avctl", "image", "show", str(COMPLETION.parent) + "/avctl-c")]


def test_bash_completion_offers_this_pcs_primary_addresses_for_iface():
    pc = Pc(None)
    try:
        _, inside = pc.veth()
        pc.ip("addr", "add", "198.51.100.1/24", "dev", inside)
        pc.ip("addr", "add", "198.51.100.2/24", "dev", inside)  # a secondary address
        assert complete("avctl", "discover", "--iface", "", netns=pc.ns) == ["198.51.100.1"]
    finally:
        pc.close()
