#!/usr/bin/python3
"""A device for benchmarks: FTP on 127.0.0.1 that counts the bytes of each upload and keeps none
of them, so neither the disk nor the simulator's bookkeeping is what is measured. PCFWUPGD is
answered 200, FWSTATUS 214 when the last upload was whole, else 213. One process may serve
several devices, each on its own port; each prints 'listening 127.0.0.1 PORT' and each finished
upload 'stored PORT NAME BYTES' on stdout. Stops by itself after --time-limit seconds."""

import argparse
import os
import signal
import sys
import tempfile
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import FTPServer

HOST = "127.0.0.1"


class CountingSink:
    """A write-only file that counts what it is given."""

    def __init__(self, name):
        self.name = name
        self.bytes = 0
        self.closed = False

    def write(self, data):
        self.bytes += len(data)
        return len(data)

    def close(self):
        self.closed = True


class CountingFS(AbstractedFS):
    def open(self, filename, mode):
        if "w" in mode or "a" in mode:
            return CountingSink(filename)
        return super().open(filename, mode)


class BigBufferDTP(DTPHandler):
    # Large reads: the server must not be slower than the client it measures.
    ac_in_buffer_size = 1024 * 1024
    ac_out_buffer_size = 1024 * 1024


vendor_cmds = dict(FTPHandler.proto_cmds)
vendor_cmds["PCFWUPGD"] = dict(perm=None, auth=True, arg=None, help="Syntax: PCFWUPGD")
vendor_cmds["FWSTATUS"] = dict(perm=None, auth=True, arg=None, help="Syntax: FWSTATUS")


def make_handler(root):
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root, perm="elradfmw")

    class CountingDevice(FTPHandler):
        proto_cmds = vendor_cmds
        abstracted_fs = CountingFS
        dtp_handler = BigBufferDTP
        banner = "Zelkor FTP service ready."
        upload_whole = False

        def ftp_PCFWUPGD(self, line):
            self.upload_whole = False
            self.respond("200 Ready for firmware image.")

        def ftp_FWSTATUS(self, line):
            if self.upload_whole:
                self.respond("214 Firmware upgrade done.")
            else:
                self.respond("213 No firmware image received.")

        def on_file_received(self, file):
            self.upload_whole = True
            sink = self.data_channel.file_obj if self.data_channel else None
            count = sink.bytes if isinstance(sink, CountingSink) else -1
            print(f"stored {self.server.address[1]} {os.path.basename(file)} {count}", flush=True)

        def on_incomplete_file_received(self, file):
            self.upload_whole = False

    CountingDevice.authorizer = authorizer
    return CountingDevice


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--devices", type=int, default=1)
    parser.add_argument("--time-limit", type=float, default=600)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="zelkor-counting-device.")
    ioloop = IOLoop()
    servers = []
    for _ in range(args.devices):
        server = FTPServer((HOST, 0), make_handler(root), ioloop=ioloop)
        # pyftpdlib counts every socket of the shared loop, listening ones too.
        server.max_cons = 64 * args.devices
        servers.append(server)
        print(f"listening {HOST} {server.address[1]}", flush=True)

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    deadline = time.monotonic() + args.time_limit
    try:
        while not stop and time.monotonic() < deadline:
            ioloop.loop(timeout=0.2, blocking=False)
    finally:
        for server in servers:
            server.close_all()
        os.rmdir(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
