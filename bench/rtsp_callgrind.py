#!/usr/bin/python3
"""Instructions per RTP packet of the packetize-and-send path, counted by callgrind.

Runs BM_UdpSendFrame of build/rtsp_bench (one 40000-byte H.264 unit per iteration, cut into
RTP packets and sent by UDP to a loopback receiver) under valgrind --tool=callgrind, then reads
from the profile the instructions spent inside the UDP source's video entry point (inclusive:
packetizer, RTP header, RTCP accounting, the user-space side of the send calls), the RTP
packets it made (calls of the packet handler) and the send system calls (sendto, sendmsg,
sendmmsg) it made for them. Kernel work is not counted by callgrind.

    bench/rtsp_callgrind.py [--build build]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ENTRY = "UdpVideoInput"


def parse(path):
    """Inclusive Ir of calls into ENTRY, the number of those calls, RTP packets and send calls."""
    events = None
    fn = ""
    cfn = ""
    inclusive = calls_entry = packets = sends = 0
    pending = None
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("fn="):
                fn = line[3:]
            elif line.startswith("cfn="):
                cfn = line[4:]
            elif line.startswith("calls="):
                pending = int(line[6:].split()[0])
            elif pending is not None and line and (line[0].isdigit() or line[0] in "+-*"):
                cost = line.split()
                ir = int(cost[1]) if len(cost) > 1 else 0
                if ENTRY in cfn and ENTRY not in fn:
                    inclusive += ir
                    calls_entry += pending
                if re.search(r"\bUdpParts\b", cfn) and "UdpParts" not in fn:
                    packets += pending
                if re.search(r"\bsend(to|msg|mmsg)\b", cfn) and ("UdpParts" in fn or "UdpFlush" in fn):
                    sends += pending
                pending = None
    assert events and events[0] == "Ir", events
    return inclusive, calls_entry, packets, sends


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    a = ap.parse_args()
    bench = os.path.join(a.build, "rtsp_bench")
    with tempfile.TemporaryDirectory(prefix="rtsp_callgrind_") as d:
        out = os.path.join(d, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--compress-strings=no", "--compress-pos=no",
                        "--callgrind-out-file=" + out, bench, "--benchmark_filter=BM_UdpSendFrame$",
                        "--benchmark_min_time=0.2"], check=True, timeout=900, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        ir, frames, packets, sends = parse(out)
    if not frames or not packets:
        print("no calls of %s found" % ENTRY)
        return 1
    print("frames=%d packets=%d send_calls=%d instructions=%d" % (frames, packets, sends, ir))
    print("instructions per frame: %.0f" % (ir / frames))
    print("instructions per RTP packet: %.0f" % (ir / packets))
    return 0


if __name__ == "__main__":
    sys.exit(main())
