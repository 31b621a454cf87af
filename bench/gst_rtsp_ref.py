#!/usr/bin/python3
"""Reference server of the streaming benchmark: GStreamer's RTSP server (Debian's
gir1.2-gst-rtsp-server-1.0) serving a Matroska H.264 recording on one address (127.0.0.1 unless
--address says otherwise), one shared media for all clients, under the same path as the device's
main stream.

    gst_rtsp_ref.py --port 8554 --file rec.mkv [--address 198.51.100.1]

Prints "ready" once listening; runs until it gets SIGTERM or SIGINT.
"""
import argparse
import signal

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--file", required=True)
    ap.add_argument("--address", default="127.0.0.1")
    a = ap.parse_args()
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(a.address)
    server.set_service(str(a.port))
    server.set_backlog(512)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( filesrc location=%s ! matroskademux ! h264parse ! rtph264pay name=pay0 pt=96 "
                       "config-interval=-1 )" % a.file)
    factory.set_shared(True)
    server.get_mount_points().add_factory("/live/main/av_stream", factory)
    server.attach(None)
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
