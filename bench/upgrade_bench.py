#!/usr/bin/env python3
"""Full-size firmware upgrade on the virtual board: time from the start of the transfer to the
device running the new version, split into transfer, verification, flash write and restart,
and the peak RSS of encoderd during the upgrade.

Run as root: ENCODER_BUILD_DIR=build /usr/bin/python3 bench/upgrade_bench.py
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "system"))
from test_boardsim import BUILD, Board, upgrade_key, wait_for  # noqa: E402
from test_upgrade import AVCTL, port_open, starts, version_of  # noqa: E402


def hwm_kib(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def encoderd_pid(board):
    """The board's encoderd: the process of that name whose board root is this board."""
    want = f"ENCODER_ROOT={board.dir}".encode()
    for d in pathlib.Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            if (d / "comm").read_text().strip() == "encoderd" and want in (d / "environ").read_bytes().split(b"\0"):
                return int(d.name)
        except OSError:
            continue
    return None


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="upgbench-"))
    parts = {"KERNEL": 0x4a0000, "rootfs": 0xa00000, "appconfigs": 0x8e0000}
    args = []
    for name, size in parts.items():
        p = work / f"{name}.bin"
        p.write_bytes(os.urandom(size))
        args += ["--part", f"{name}={p}"]
    tar = work / "customer.bin"
    subprocess.run([str(AVCTL), "image", "build", "--version", "7.7.7", "--out", str(work / "c.bin")], check=True,
                   capture_output=True)
    # The customer partition: the archive avctl makes by default, taken out of a small image.
    info = work / "info"
    info.mkdir()
    (info / "version").write_text("7.7.7")
    subprocess.run(["tar", "--format=ustar", "-C", str(work), "-cf", str(tar), "info/version"], check=True)
    args += ["--part", f"customer={tar}"]
    image = work / "full.bin"
    subprocess.run([str(AVCTL), "image", "build", "--version", "7.7.7", *args, "--key", str(upgrade_key()),
                    "--out", str(image)], check=True,
                   capture_output=True)
    size = image.stat().st_size
    board = Board(board_type=1)
    try:
        assert wait_for(lambda: port_open(board.device_ip, 5888), 60)
        assert wait_for(lambda: encoderd_pid(board), 30)
        pid = encoderd_pid(board)
        marker = board.dir / "root" / "update"
        base_rss = hwm_kib(pid)
        t0 = time.monotonic()
        sender = subprocess.Popen([str(AVCTL), "upgrade", board.device_ip, str(image)], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        t_write = None
        peak = base_rss
        while sender.poll() is None:
            peak = max(peak, hwm_kib(pid))
            if t_write is None and marker.exists():
                t_write = time.monotonic()
            time.sleep(0.005)
        t_done = time.monotonic()
        out = sender.stdout.read()
        assert sender.returncode == 0, out
        sent = [l for l in out.splitlines() if l.startswith("sent ")]
        transfer = float(sent[0].split(" in ")[1].split(" s")[0]) if sent else float("nan")
        wait_for(lambda: starts(board) >= 2 and version_of(board) == "7.7.7" and port_open(board.device_ip, 5888), 60,
                 interval=0.02)
        t_up = time.monotonic()
        t_write = t_write or t_done
        print(f"image {size / 1048576:.1f} MiB, 4 partitions")
        print(f"transfer      {transfer:6.2f} s  ({size / 1048576 / transfer:.1f} MiB/s)")
        print(f"verification  {t_write - t0 - transfer:6.2f} s")
        print(f"flash write   {t_done - t_write:6.2f} s")
        print(f"restart       {t_up - t_done:6.2f} s  (until the new version serves 5888)")
        print(f"total         {t_up - t0:6.2f} s")
        print(f"encoderd peak RSS {peak / 1024:.1f} MiB (before the upgrade {base_rss / 1024:.1f} MiB; "
              f"image {size / 1048576:.1f} MiB)")
    finally:
        board.stop()
        subprocess.run(["rm", "-rf", str(work)])


if __name__ == "__main__":
    main()
