"""System tests of the board's network services: the service daemon behind
/customer/fifodeamon inside the virtual board, and the device's DHCP client, 802.1X, SSH and
multicast DNS against real peers (dnsmasq, hostapd, ssh, avahi) on the PC side of the board's
bridge, in namespaces these tests create, with addresses from 198.51.100.0/24.

Needs root. Binaries come from ENCODER_BUILD_DIR (default build/).
"""
import os
import pathlib
import signal
import socket
import subprocess
import time
import urllib.request

import pytest

from conftest import BOARD, LEASE_SCRIPT, WEB_PROGRAM
from test_boardsim import Board, BUILD, wait_for

# The lease script and the web program, Debian's servers inside the board and their peers on the
# bridge.
PROGRAMS = BOARD + (LEASE_SCRIPT, WEB_PROGRAM, "busybox", "lighttpd", "dnsmasq", "hostapd", "wpa_supplicant",
                    "wpa_cli", "dropbear", "dropbearkey", "ssh", "ssh-keygen", "ssh-keyscan", "avahi-daemon",
                    "avahi-resolve", "unshare", "openssl")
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

    # The device writes lighttpd's configuration and asks the daemon to start it; the daemon
    # starts and stops the server on request.
    def page():
        try:
            return NO_PROXY.open(f"http://{b.device_ip}/", timeout=2).status
        except OSError:
            return None
    assert wait_for(page, 30) == 200, b.output()
    assert len(board_procs(b, "lighttpd")) == 1

    send_daemon(b, "ss http stop!")
    assert wait_for(lambda: not board_procs(b, "lighttpd"), 10)
    assert page() is None
    send_daemon(b, "ss http start!")
    assert wait_for(page, 30) == 200, b.output()
    assert len(board_procs(b, "lighttpd")) == 1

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


def ssh_cmd(b, key, *extra):
    return ["ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", *extra, "-i", str(key), f"root@{b.device_ip}"]


def test_ssh_with_a_key_no_password_and_a_host_key_per_device(board):
    b = board()
    key = b.root / "id_ed25519"
    run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)])
    ssh_dir = b.dir / "root/.ssh"
    ssh_dir.mkdir(mode=0o700, exist_ok=True)
    (ssh_dir / "authorized_keys").write_text((b.root / "id_ed25519.pub").read_text())
    (ssh_dir / "authorized_keys").chmod(0o600)

    def login():
        r = subprocess.run(ssh_cmd(b, key) + ["echo", "on-board", "$(hostname)"], capture_output=True, text=True,
                           timeout=30)
        return r.stdout.strip() if r.returncode == 0 else None
    out = wait_for(login, 40, interval=1)
    host = f"HEVC4700MS-ENC{b.mac.replace(':', '').upper()}"
    assert out == f"on-board {host}", b.output()

    # No password set on the device: the server offers keys only.
    r = subprocess.run(ssh_cmd(b, key, "-o", "PubkeyAuthentication=no",
                               "-o", "PreferredAuthentications=password,keyboard-interactive") + ["true"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode != 0 and "Permission denied (publickey)" in r.stderr, r.stderr

    # The host key is this device's own, made at its first start and kept across power cycles.
    def scan():
        r = subprocess.run(["ssh-keyscan", "-T", "5", "-t", "rsa", b.device_ip], capture_output=True, text=True,
                           timeout=30)
        keys = [l.split()[2] for l in r.stdout.splitlines() if l and not l.startswith("#")]
        return keys[0] if keys else None
    first = scan()
    assert first
    keyfile = b.dir / "customer/ssh/key/dropbear_rsa_host_key"
    pub = run(["dropbearkey", "-y", "-f", str(keyfile)])
    assert first in pub
    assert b.ctl("power-cycle").returncode == 0
    assert wait_for(scan, 40, interval=1) == first


def test_device_found_by_its_mdns_name(board, peers):
    b = board()
    peer = peers(b.bridge, addr=f"169.254.{b.subnet}.2/24")
    name = f"HEVC4700MS-ENC{b.mac.replace(':', '').upper()}.local"
    # A resolver of our own in the peer namespace: its own /run, dbus and avahi-daemon, all in a
    # PID namespace that ends with the script.
    script = f"""set -e
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
hostname peer-{peer.ns}
dbus-daemon --system --fork
avahi-daemon -D --no-chroot
for i in $(seq 1 30); do
  if out=$(timeout 5 avahi-resolve -4 -n {name} 2>/dev/null) && [ -n "$out" ]; then echo "$out"; exit 0; fi
  sleep 1
done
exit 1
"""
    r = peer.run("unshare", "-m", "-u", "-p", "-f", "--mount-proc", "sh", "-c", script, timeout=120)
    assert r.returncode == 0, r.stderr + b.output()
    assert r.stdout.split() == [name, b.device_ip]


def set_ini(b, **values):
    """Changes keys of the device's settings file (the device is power-cycled afterwards)."""
    ini = b.dir / "etc/app.ini"
    assert wait_for(ini.exists, 20)
    lines = ini.read_text().splitlines()
    for k, v in values.items():
        hits = [i for i, l in enumerate(lines) if l.split("=")[0].strip().lower() == k]
        assert hits, k
        lines[hits[0]] = f'{k} = "{v}"' if isinstance(v, str) else f"{k} = {v}"
    ini.write_text("\n".join(lines) + "\n")


def supplicant_status(b):
    r = subprocess.run(["wpa_cli", "-p", str(b.dir / "var/run/wpa_supplicant"), "-i", "eth0", "status"],
                       capture_output=True, text=True, timeout=10)
    return dict(l.split("=", 1) for l in r.stdout.splitlines() if "=" in l)


PASSWORD = "p@ss w0rd;$(true)`x`"


def authenticate(b, users, extra_conf="", password=PASSWORD):
    """Runs hostapd's own EAP server (wired driver) on the board's bridge port with the user file
    `users`, switches 802.1X on in the device, and returns the supplicant's final status."""
    port = next(l.split(":")[1].strip().split("@")[0] for l in run(["ip", "-o", "link", "show", "master", b.bridge]).splitlines()
                if l.split(":")[1].strip().startswith("bsv"))
    (b.root / "eap_users").write_text(users)
    conf = b.root / "hostapd.conf"
    conf.write_text(f"interface={port}\ndriver=wired\nieee8021x=1\neapol_version=2\nuse_pae_group_addr=1\n"
                    f"eap_server=1\neap_user_file={b.root / 'eap_users'}\neap_reauth_period=0\nlogger_stdout=-1\n"
                    "logger_stdout_level=1\n" + extra_conf)
    log = open(b.root / "hostapd.log", "w")
    hostapd = subprocess.Popen(["hostapd", str(conf)], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        set_ini(b, dot1x=1, dot1xuser="encoder", dot1xpwd=password)
        assert b.ctl("power-cycle").returncode == 0
        conf_file = b.dir / "tmp/wpa_supplicant.conf"
        assert wait_for(conf_file.exists, 30), b.output()
        assert conf_file.stat().st_mode & 0o077 == 0
        assert password not in conf_file.read_text()
        assert password not in b.output()
        st = wait_for(lambda: (s := supplicant_status(b)).get("EAP state") in ("SUCCESS", "FAILURE") and s, 40)
        assert st, (supplicant_status(b), (b.root / "hostapd.log").read_text())
        return st
    finally:
        hostapd.terminate()
        hostapd.wait(timeout=10)
        log.close()


@pytest.mark.parametrize("password,authorized", [(PASSWORD, True), ("wrong", False)])
def test_8021x_against_hostapd(board, password, authorized):
    b = board()
    # The authenticator's own user file takes hex values: any byte of the password can be tested.
    st = authenticate(b, f'"encoder" MD5 {PASSWORD.encode().hex()}\n', password=password)
    want = "Authorized" if authorized else "Unauthorized"
    assert st["suppPortStatus"] == want and st["EAP state"] == ("SUCCESS" if authorized else "FAILURE"), st


def server_certificate(root):
    """A throwaway CA-less server certificate for hostapd's TLS-based methods."""
    key, cert = root / "server.key", root / "server.pem"
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
         "-days", "1", "-subj", "/CN=radius.test"])
    return f"server_cert={cert}\nprivate_key={key}\nca_cert={cert}\n"


@pytest.mark.parametrize("offered,authorized", [("PEAP", False), ("PEAP,MD5", True)])
def test_8021x_against_an_authenticator_that_prefers_peap(board, offered, authorized):
    # The device's supplicant speaks EAP-MD5 only: it has no certificate to check a PEAP
    # server by, and PEAP without that check hands the password's MSCHAPv2 response to any
    # authenticator on the wire. An authenticator that offers PEAP first and still allows MD5
    # lets it in by MD5; one that insists on PEAP refuses it, and the port stays closed.
    b = board()
    users = (f'"encoder" {offered} {PASSWORD.encode().hex()}\n'
             f'"encoder" MSCHAPV2 {PASSWORD.encode().hex()} [2]\n')
    st = authenticate(b, users, server_certificate(b.root))
    want = "Authorized" if authorized else "Unauthorized"
    assert st["suppPortStatus"] == want and st["EAP state"] == ("SUCCESS" if authorized else "FAILURE"), st
    if authorized:
        assert st.get("selectedMethod", "").startswith("4 "), st  # EAP-MD5
    # PEAP (type 25) was offered and the supplicant declined it with a NAK (type 3).
    log = (b.root / "hostapd.log").read_text()
    assert "PROPOSED-METHOD vendor=0 method=25" in log and "Response-unknown (3)" in log, log
    assert "PEAP" not in st.get("selectedMethod", ""), st


def board_udhcpc(b):
    """Pids (as seen here) of udhcpc inside the board (busybox runs it under its own name)."""
    pidns = ns_of(b.pid(), "pid")
    found = []
    for p in pathlib.Path("/proc").iterdir():
        if not p.name.isdigit():
            continue
        try:
            argv = (p / "cmdline").read_bytes().split(b"\0")
            if b"udhcpc" in argv[:2] and ns_of(int(p.name), "pid") == pidns:
                found.append(int(p.name))
        except OSError:
            pass
    return found


def test_lease_name_servers_and_an_address_moved_at_renewal(board, peers):
    b = board()
    peer = peers(b.bridge)

    def serve(addr, dns):
        # The board's address is fixed per MAC; authoritative, so a renewal of another address
        # is refused (NAK) and the client takes the new one.
        log = open(b.root / "dnsmasq.log", "a")
        return peer.start("dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--no-resolv", "--no-hosts",
                          f"--interface={peer.dev}", "--bind-interfaces", "--dhcp-authoritative",
                          "--dhcp-range=198.51.100.50,198.51.100.99,255.255.255.0,2m", f"--dhcp-host={b.mac},{addr}",
                          "--dhcp-option=3,198.51.100.1", f"--dhcp-option=6,{dns}",
                          f"--dhcp-leasefile={b.root / 'dnsmasq.leases'}", "--log-dhcp", stdout=log,
                          stderr=subprocess.STDOUT)

    def stop(p):
        p.terminate()
        p.wait(timeout=10)

    resolv = b.dir / "etc/resolv.conf"

    def resolvers():
        try:
            return resolv.read_text()
        except OSError:
            return None

    dnsmasq = serve("198.51.100.60", "198.51.100.2,198.51.100.3")
    assert wait_for(lambda: "198.51.100.60" in device_addrs(b), 60), b.output() + (b.root / "dnsmasq.log").read_text()
    assert wait_for(lambda: resolvers() == "nameserver 198.51.100.2\nnameserver 198.51.100.3\n", 10), resolvers()
    exchanges = b.output().count("servicedaemon: udhcpc started")

    # The server now gives the board another address and another name server; udhcpc renews
    # at once (SIGUSR1) instead of half-way through the lease.
    stop(dnsmasq)
    serve("198.51.100.70", "198.51.100.4")
    udhcpc = board_udhcpc(b)
    assert len(udhcpc) == 1, b.output()
    os.kill(udhcpc[0], signal.SIGUSR1)
    assert wait_for(lambda: device_addrs(b) == ["198.51.100.70"], 40), (device_addrs(b), b.output())
    assert wait_for(lambda: resolvers() == "nameserver 198.51.100.4\n", 10), resolvers()
    assert "lease 198.51.100.70 255.255.255.0 198.51.100.1 applied" in b.output()
    # Taken from the running client: no new exchange was needed.
    assert b.output().count("servicedaemon: udhcpc started") == exchanges
    assert wait_for(lambda: tcp_reachable(peer, "198.51.100.70", 554), 20)
