"""Controller-side helpers shared by the control-protocol system tests: the protocol's framing,
a controller on a board's bridge, and a board whose control protocol answers.

Every datagram goes to the group 239.255.255.250 on the test's own bridge (IP_MULTICAST_IF and
TTL 1) or back to the board; nothing leaves the machine.
"""
import base64
import contextlib
import json
import random
import socket
import time

from test_boardsim import Board, wait_for

GROUP = "239.255.255.250"
IP_MULTICAST_ALL = 49


def frame(text):
    """The protocol's framing: base64 of the text and 1 to 4 zero bytes."""
    raw = text.encode() if isinstance(text, str) else text
    n = (len(raw) + 4) // 4 * 4
    return base64.b64encode(raw + b"\0" * (n - len(raw)))


def unframe(data):
    data = data + b"=" * (-len(data) % 4)
    try:
        raw = base64.b64decode(data)
    except ValueError:
        return None
    try:
        return json.loads(raw.split(b"\0", 1)[0])
    except ValueError:
        return None


def request_text(cmd, device="All", members=None, hostid="pytest", seq=1, ctrl=None, compact=False):
    req = {"cmd": cmd, "hostid": hostid, "seq": seq}
    if ctrl is not None:
        req["ctrl"] = ctrl
    req["device"] = [{"id": device}]
    body = {"request": req}
    body.update(members or {})
    if compact:
        return json.dumps(body, separators=(",", ":"))
    return json.dumps(body, indent="\t")


class Peer:
    """A controller on the bridge: sends from its own port, hears answers sent back to it and
    answers sent to the group at port 8003."""

    def __init__(self, host_ip):
        self.host_ip = host_ip
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sender.bind((host_ip, 0))
        self.sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(host_ip))
        self.sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        self.sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        self.group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.group.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        self.group.bind(("", 8003))
        mreq = socket.inet_aton(GROUP) + socket.inet_aton(host_ip)
        self.group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self.seq = random.randint(1000, 1 << 24)

    def close(self):
        self.sender.close()
        self.group.close()

    def send_raw(self, data):
        self.sender.sendto(data, (GROUP, 8002))

    def send(self, cmd, device="All", members=None, **kw):
        self.seq += 1
        self.send_raw(frame(request_text(cmd, device, members, seq=self.seq, **kw)))
        return self.seq

    def answers(self, seqs, timeout=2.0, first=False):
        """(via, answer) pairs whose seq is in `seqs`, via "sender" or "group"."""
        seqs = {seqs} if isinstance(seqs, int) else set(seqs)
        got = []
        end = time.monotonic() + timeout
        import select
        while time.monotonic() < end:
            r, _, _ = select.select([self.sender, self.group], [], [], max(0.0, end - time.monotonic()))
            for s in r:
                data, _ = s.recvfrom(65536)
                a = unframe(data)
                if not isinstance(a, dict) or not isinstance(a.get("ack"), dict):
                    continue
                if a["ack"].get("seq") in seqs and a["ack"].get("hostid") == "pytest":
                    got.append(("sender" if s is self.sender else "group", a))
            if first and got:
                break
        return got

    def ask(self, cmd, device="All", members=None, timeout=2.0, **kw):
        got = self.answers(self.send(cmd, device, members, **kw), timeout, first=True)
        return got[0][1] if got else None


def wait_protocol(board, peer, timeout=60):
    return wait_for(lambda: peer.ask("config get id", timeout=0.5) is not None, timeout, interval=0.2)


@contextlib.contextmanager
def protocol_board(ready=None, timeout=30):
    """A new board whose control protocol answers a Peer on its bridge (`board.peer`; its device
    ID is `board.devid`); `ready(board)`, when given, is awaited as well. Stopped on exit."""
    b = Board()
    peer = None
    try:
        peer = Peer(b.host_ip)
        assert wait_protocol(b, peer), "the control protocol did not answer:\n" + b.output()[-4000:]
        if ready is not None:
            assert wait_for(lambda: ready(b), timeout), b.output()[-4000:]
        b.peer = peer
        b.devid = b.mac.replace(":", "")
        yield b
    finally:
        if peer is not None:
            peer.close()
        b.stop()
