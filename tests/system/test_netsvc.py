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
