#!/usr/bin/python3
"""Starts device simulators on this (Linux) side for test programs running under wine.

A Windows program under wine cannot usefully start the Linux simulator itself, so the tests'
DeviceSimulator, given ZELKOR_SIMULATOR_LAUNCHER=127.0.0.1:<port>, asks this launcher instead:
one connection per simulator, one JSON line {"args": [...], "stderr": "<file>"} with the very
arguments it would have given tools/zelkor_device_sim.py. Windows paths among them (C:\\...,
Z:\\...) are turned into this side's paths through the wine prefix's drive links. The
simulator's stdout ("listening 127.0.0.1 <port>" lines) is passed back on the connection; when
the connection closes, the simulator is stopped.

    /usr/bin/python3 tests/windows/simulator_launcher.py --source . --prefix <WINEPREFIX> \\
        --port-file <file> --time-limit <seconds>

Listens on 127.0.0.1 only, and ends by itself (with every simulator it started) after
--time-limit seconds.
"""

import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

PYTHON = "/usr/bin/python3"
WINDOWS_PATH = re.compile(r"^([A-Za-z]):[\\/](.*)$")


def unix_path(prefix, value):
    match = WINDOWS_PATH.match(value)
    if not match:
        return value
    drive = os.path.join(prefix, "dosdevices", match.group(1).lower() + ":")
    root = os.path.realpath(drive)
    rest = match.group(2).replace("\\", "/")
    return os.path.join(root, rest) if rest else root


class Launcher:
    def __init__(self, args):
        self.script = os.path.join(os.path.abspath(args.source), "tools", "zelkor_device_sim.py")
        self.prefix = args.prefix
        self.deadline = time.monotonic() + args.time_limit
        self.children = set()
        self.lock = threading.Lock()

    def serve(self, connection):
        proc = None
        try:
            reader = connection.makefile("rb")
            request = json.loads(reader.readline() or b"{}")
            args = [unix_path(self.prefix, str(a)) for a in request.get("args", [])]
            stderr_path = unix_path(self.prefix, str(request.get("stderr", os.devnull)))
            lifetime = max(1, int(self.deadline - time.monotonic()))
            with open(stderr_path, "ab") as err:
                proc = subprocess.Popen(
                    ["timeout", "-k", "5", str(lifetime), PYTHON, self.script] + args,
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                    start_new_session=True)
            with self.lock:
                self.children.add(proc)
            # Lines out as they come; the client reads as many as it started devices.
            threading.Thread(target=self.forward, args=(proc, connection), daemon=True).start()
            # The client closes the connection to stop the simulator.
            while reader.read(4096):
                pass
        except (OSError, ValueError) as error:
            print(f"simulator_launcher: {error}", file=sys.stderr)
        finally:
            if proc is not None:
                self.stop(proc)
            connection.close()

    @staticmethod
    def forward(proc, connection):
        try:
            for line in proc.stdout:
                connection.sendall(line)
        except OSError:
            pass

    def stop(self, proc):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait(5)
        with self.lock:
            self.children.discard(proc)

    def stop_all(self):
        with self.lock:
            children = list(self.children)
        for proc in children:
            self.stop(proc)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True, help="the source tree (for the simulator)")
    parser.add_argument("--prefix", required=True, help="the wine prefix the tests run in")
    parser.add_argument("--port-file", required=True, help="where to write the port listened on")
    parser.add_argument("--time-limit", type=float, default=1800, help="seconds to live")
    args = parser.parse_args(argv)

    launcher = Launcher(args)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    server.settimeout(1.0)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.replace(args.port_file + ".tmp", args.port_file)

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    try:
        while not stopping and time.monotonic() < launcher.deadline:
            try:
                connection, _ = server.accept()
            except socket.timeout:
                continue
            threading.Thread(target=launcher.serve, args=(connection,), daemon=True).start()
    finally:
        server.close()
        launcher.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
