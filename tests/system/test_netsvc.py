"""System tests of the board's network services: the service daemon behind
/customer/fifodeamon inside the virtual board, and the device's DHCP client, 802.1X, SSH and
multicast DNS against real peers (dnsmasq, hostapd, ssh, avahi) on the PC side of the board's
bridge, in namespaces these tests create, with addresses from 198.51.100.0/24.

Needs root. Binaries come from ENCODER_BUILD_DIR (default build/).
"""
import os
import pathlib
import socket
import subprocess
import time
import urllib.request

import pytest

from test_boardsim import Board, BUILD, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="boardsim needs root for its namespaces")

NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))
DAEMON = BUILD / "tools" / "firmware" / "servicedaemon" / "servicedaemon"


@pytest.fixture
def board(request):
    boards = []

    def make(**kw):
        b = Board(**kw)
        boards.append(b)
        return b

    yield make
    for b in reversed(boards):
        b.stop()


def ns_of(pid, kind):
    return os.readlink(f"/proc/{pid}/ns/{kind}")


def board_procs(board, comm):
    """Pids (as seen here) of the processes named `comm` inside the board's PID namespace."""
    try:
        enc = board.pid()
    except AssertionError:
        return []
    pidns = ns_of(enc, "pid")
    found = []
    for p in pathlib.Path("/proc").iterdir():
        if not p.name.isdigit():
            continue
        try:
            if (p / "comm").read_text().strip() == comm and ns_of(int(p.name), "pid") == pidns:
                found.append(int(p.name))
        except OSError:
            pass
    return found


def send_daemon(board, text):
    """Writes one request to the board's daemon pipe, as the device does (no terminator)."""
    fd = os.open(board.dir / "customer/fifodeamon", os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


def test_service_daemon_runs_in_the_board_and_serves_http(board):
    b = board()
    daemons = wait_for(lambda: board_procs(b, "servicedaemon"), 20)
    assert len(daemons) == 1, b.output()
    enc = b.pid()
    for kind in ("net", "pid", "uts", "mnt"):
        assert ns_of(daemons[0], kind) == ns_of(enc, kind), kind
    assert (b.dir / "customer/fifodeamon").is_fifo()
    assert (b.dir / "customer/fifodeamonwr").is_fifo()

    # Whatever configuration the device wrote is what lighttpd serves; here a minimal one.
    www = b.dir / "tmp/www"
    www.mkdir()
    (www / "index.html").write_text("board page\n")
    conf = b.dir / "customer/config/lighttpd.conf"
    conf.parent.mkdir(parents=True, exist_ok=True)
    if conf.exists():
        conf.unlink()
    # Requests before the configuration exists are refused (and logged), never crash the daemon.
    send_daemon(b, "ss http start!")
    assert wait_for(lambda: "lighttpd not started" in b.output(), 20), b.output()
    conf.write_text(f'server.document-root = "{www}"\nserver.port = 8080\n'
                    'index-file.names = ( "index.html" )\n')
    send_daemon(b, "ss http start!")

    def page():
        try:
            return NO_PROXY.open(f"http://{b.device_ip}:8080/", timeout=2).read()
        except OSError:
            return None
    assert wait_for(page, 30) == b"board page\n", b.output()
    assert len(board_procs(b, "lighttpd")) == 1

    send_daemon(b, "ss http stop!")
    assert wait_for(lambda: not board_procs(b, "lighttpd"), 10)
    assert page() is None

    # A power cycle ends the daemon with the board; the next power-on starts it again.
    assert b.ctl("power-cycle").returncode == 0
    again = wait_for(lambda: board_procs(b, "servicedaemon"), 20)
    assert again and again != daemons, b.output()


class Peer:
    """A namespace of the test on the board's bridge, at 198.51.100.1/24 by default."""

    def __init__(self, bridge, addr="198.51.100.1/24"):
        tag = os.urandom(3).hex()
        self.ns = "nsv" + tag
        self.host_end = "nvh" + tag
        self.dev = "nvp" + tag
        self.addr = addr
        self.procs = []
        run(["ip", "netns", "add", self.ns])
        run(["ip", "link", "add", self.host_end, "type", "veth", "peer", "name", self.dev])
        run(["ip", "link", "set", self.dev, "netns", self.ns])
        run(["ip", "link", "set", self.host_end, "master", bridge])
        run(["ip", "link", "set", self.host_end, "up"])
        run(["ip", "-n", self.ns, "addr", "add", addr, "dev", self.dev])
        run(["ip", "-n", self.ns, "link", "set", self.dev, "up"])
        run(["ip", "-n", self.ns, "link", "set", "lo", "up"])

    def start(self, *cmd, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", self.ns, *cmd], stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def run(self, *cmd, timeout=30):
        return subprocess.run(["ip", "netns", "exec", self.ns, *cmd], capture_output=True, text=True, timeout=timeout)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(timeout=10)
        subprocess.run(["ip", "link", "del", self.host_end], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, f"{cmd}: {r.stderr}"
    return r.stdout


@pytest.fixture
def peers():
    made = []

    def make(bridge, **kw):
        p = Peer(bridge, **kw)
        made.append(p)
        return p

    yield make
    for p in reversed(made):
        p.close()


def blinking_1hz(led):
    return isinstance(led, int) and 900 <= led <= 1100


def device_addrs(b):
    return [a.split("/")[0] for a in b.status()["ip"]["eth0"]]


def tcp_reachable(peer, ip, port):
    code = f"import socket; socket.create_connection(('{ip}', {port}), 2).close()"
    return peer.run("/usr/bin/python3", "-c", code).returncode == 0


def start_dnsmasq(peer, root):
    leases = root / "dnsmasq.leases"
    log = open(root / "dnsmasq.log", "w")
    peer.start("dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--no-resolv", "--no-hosts",
               f"--interface={peer.dev}", "--bind-interfaces", "--dhcp-range=198.51.100.50,198.51.100.99,255.255.255.0,2m",
               "--dhcp-option=3,198.51.100.1", f"--dhcp-leasefile={leases}", "--log-dhcp",
               f"--pid-file={root / 'dnsmasq.pid'}", stdout=log, stderr=subprocess.STDOUT)
    return leases, root / "dnsmasq.log"


def test_factory_board_takes_a_lease_and_renews_after_a_cable_pull(board, peers):
    b = board()
    peer = peers(b.bridge)
    leases, log = start_dnsmasq(peer, b.root)

    def leased():
        addrs = [a for a in device_addrs(b) if a.startswith("198.51.100.")]
        return addrs[0] if addrs else None
    ip = wait_for(leased, 60)
    assert ip, b.output() + log.read_text()
    # dnsmasq recorded the lease for the board's MAC with the device's host name.
    line = next(l for l in leases.read_text().splitlines() if b.mac in l)
    host = f"HEVC4700MS-ENC{b.mac.replace(':', '').upper()}"
    assert line.split()[2] == ip and line.split()[3] == host, line
    lease_file = (b.dir / "etc/network.conf").read_text()
    assert f"IP:{ip}\n" in lease_file and "GATEWAY:198.51.100.1\n" in lease_file
    # Reachable at the leased address (the RTSP port of the device).
    assert wait_for(lambda: tcp_reachable(peer, ip, 554), 20)
    # The status LED follows the link: blinking (link up, no stream), off without the cable.
    assert wait_for(lambda: blinking_1hz(b.status()["leds"]["status"]), 15), b.status()["leds"]

    acks = log.read_text().count("DHCPACK")
    assert b.ctl("link", "down").returncode == 0
    assert b.status()["ip"]["link"] == "down"
    assert wait_for(lambda: b.status()["leds"]["status"] == "off", 15), b.status()["leds"]
    assert b.ctl("link", "up").returncode == 0
    # A new exchange once the link is back: another acknowledgement for the same address.
    assert wait_for(lambda: log.read_text().count("DHCPACK") > acks, 40), log.read_text()
    assert wait_for(lambda: blinking_1hz(b.status()["leds"]["status"]), 15)
    assert leased() == ip
    out = b.output()
    assert out.count("servicedaemon: udhcpc started") >= 2
