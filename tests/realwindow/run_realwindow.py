#!/usr/bin/python3
"""Drives the real zelkor-upgrade window on a virtual X server, the way a user would.

Every case starts its own program on a private Xvfb display, next to the device simulator on
loopback, and works it with xdotool: clicks at the drawn buttons' places, the Shift+R / Shift+L
chords, paths typed into Qt's own file dialogs, Return on the message boxes. Outcomes are checked
where they land: the simulator's commands and replies, the files on both sides, and pixels of the
screen. A screenshot of every step is written under --out/<case>/.

    /usr/bin/python3 tests/realwindow/run_realwindow.py --program build/zelkor-upgrade \\
        --source . --out build/realwindow [--case NAME ...] [--keep]

Needs Xvfb, xdotool, xwd and xwininfo, and Debian's python3-pyftpdlib for the simulator; the
script itself uses the standard library only. Nothing here talks to anything but 127.0.0.1.
"""

import argparse
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

PYTHON = "/usr/bin/python3"
TOOLS = ("Xvfb", "xdotool", "xwd", "xwininfo", "timeout")
SCREEN = "1024x768x24"
WINDOW_TITLE = "Zelkor Upgrade Utility"

# The scene and where the window draws it: a 1-px view frame, then fitInView's 2-px margin,
# then the 620x400 scene stretched over what is left.
SCENE_WIDTH, SCENE_HEIGHT = 620, 400
SCENE_INSET = 1 + 2
BUTTON_X, BUTTON_WIDTH, BUTTON_HEIGHT = 20, 180, 50
BUTTON_ROWS = {"connect": 33, "select": 95, "start": 157, "cancel": 219, "service": 281}
STATUS_PANEL = (266, 33, 320, 240)
PROGRESS_BAR = (266, 350, 320, 20)
PANEL_GREY = (0x49, 0x49, 0x49)
# A scene point that no control covers: the pointer rests there so no button shows its hover look.
PARK = (430, 388)

FRAME_WIDTH, FRAME_HEIGHT = 320, 240
FRAME_BYTES = FRAME_WIDTH * FRAME_HEIGHT * 2
IMAGE_NAME, LOG_NAME = "zelkor_image.raw", "zelkor_log.txt"

POLL = 0.1


class Failure(Exception):
    """A check did not hold; the message says what was expected and what was seen."""


class Skipped(Exception):
    """The case cannot run here (a tool it needs is missing); it neither passes nor fails."""


class Stopped(Exception):
    """The run was told to stop (SIGTERM, SIGINT, SIGHUP)."""


def log(message):
    print(f"[realwindow] {message}", flush=True)


# ---------------------------------------------------------------------------------------------
# Time


class Deadline:
    """The bound of the whole run; every wait also ends here."""

    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def remaining(self):
        return max(0.0, self.end - time.monotonic())


DEADLINE = Deadline(480)


def wait_for(what, probe, timeout=30.0, alive=None):
    """Polls probe() until it returns something true and returns that; fails after timeout.

    alive, if given, is called on every round so that a crashed process fails the wait at once
    instead of after the whole timeout."""
    end = time.monotonic() + min(timeout, DEADLINE.remaining())
    while True:
        if alive is not None:
            alive()
        result = probe()
        if result:
            return result
        if time.monotonic() >= end:
            raise Failure(f"gave up after {timeout:.0f} s waiting for {what}")
        time.sleep(POLL)


# ---------------------------------------------------------------------------------------------
# Images: xwd in, PNG in and out


class Image:
    """Packed 8-bit RGB, top row first."""

    def __init__(self, width, height, rgb=None):
        self.width, self.height = width, height
        self.rgb = bytearray(width * height * 3) if rgb is None else bytearray(rgb)

    def pixel(self, x, y):
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise Failure(f"pixel ({x}, {y}) lies outside a {self.width}x{self.height} image")
        o = 3 * (y * self.width + x)
        return tuple(self.rgb[o:o + 3])

    def crop(self, x, y, width, height):
        out = Image(width, height)
        for row in range(height):
            src = 3 * ((y + row) * self.width + x)
            out.rgb[3 * row * width:3 * (row + 1) * width] = self.rgb[src:src + 3 * width]
        return out

    def paste(self, other, x, y):
        """Copies other over this image with its top-left at (x, y), clipped to this image."""
        left, right = max(0, x), min(self.width, x + other.width)
        if left >= right:
            return
        for row in range(max(0, y), min(self.height, y + other.height)):
            src = 3 * ((row - y) * other.width + (left - x))
            dst = 3 * (row * self.width + left)
            self.rgb[dst:dst + 3 * (right - left)] = other.rgb[src:src + 3 * (right - left)]

    def lit_fraction(self, threshold=0x20):
        """Share of pixels with any channel above threshold."""
        lit = sum(1 for i in range(0, len(self.rgb), 3) if max(self.rgb[i:i + 3]) > threshold)
        return lit / max(1, self.width * self.height)


def _mask_shift(mask):
    shift = 0
    while mask and not (mask >> shift) & 1:
        shift += 1
    return shift


def parse_xwd(data):
    """Reads the ZPixmap dump that `xwd` writes (24 or 32 bits a pixel, TrueColor)."""
    if len(data) < 100:
        raise Failure(f"xwd gave {len(data)} bytes, too few for a header")
    fields = struct.unpack(">25I", data[:100])
    (header_size, _version, pixmap_format, depth, width, height, _xoffset, byte_order,
     _unit, _bit_order, _pad, bits_per_pixel, bytes_per_line, _visual_class,
     red_mask, green_mask, blue_mask, _bits_per_rgb, _entries, ncolors) = fields[:20]
    if pixmap_format != 2 or depth < 24 or bits_per_pixel not in (24, 32):
        raise Failure(f"xwd dump of an unexpected kind: format {pixmap_format}, depth {depth}, "
                      f"{bits_per_pixel} bits a pixel")
    start = header_size + 12 * ncolors
    if len(data) < start + bytes_per_line * height:
        raise Failure("xwd dump is cut short")
    step = bits_per_pixel // 8
    image = Image(width, height)
    rgb = image.rgb
    if byte_order == 0 and (red_mask, green_mask, blue_mask) == (0xFF0000, 0xFF00, 0xFF):
        # The usual case: each pixel is B, G, R (and a pad byte at 32 bits).
        for y in range(height):
            row = data[start + y * bytes_per_line:start + y * bytes_per_line + width * step]
            o = 3 * y * width
            rgb[o:o + 3 * width:3] = row[2::step]
            rgb[o + 1:o + 3 * width:3] = row[1::step]
            rgb[o + 2:o + 3 * width:3] = row[0::step]
        return image
    order = "little" if byte_order == 0 else "big"
    shifts = [(m, _mask_shift(m)) for m in (red_mask, green_mask, blue_mask)]
    for y in range(height):
        base = start + y * bytes_per_line
        for x in range(width):
            value = int.from_bytes(data[base + x * step:base + (x + 1) * step], order)
            for c, (mask, shift) in enumerate(shifts):
                rgb[3 * (y * width + x) + c] = ((value & mask) >> shift) & 0xFF
    return image


def write_png(path, image):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    stride = 3 * image.width
    raw = b"".join(b"\0" + bytes(image.rgb[y * stride:(y + 1) * stride])
                   for y in range(image.height))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", image.width, image.height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        out.write(chunk(b"IEND", b""))


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(data):
    """Decodes an 8-bit, non-interlaced PNG (grey, RGB, palette, with or without alpha)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failure("not a PNG file (signature differs)")
    pos, header, palette, idat = 8, None, None, []
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if zlib.crc32(kind + body) & 0xFFFFFFFF != struct.unpack(">I", data[pos + 8 + length:
                                                                             pos + 12 + length])[0]:
            raise Failure(f"PNG chunk {kind!r} fails its CRC")
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = body
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    if header is None:
        raise Failure("PNG without IHDR")
    width, height, depth, colour, _compression, _filter, interlace = header
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise Failure(f"PNG of a kind this reader does not take: depth {depth}, colour type "
                      f"{colour}, interlace {interlace}")
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    if len(raw) != height * (stride + 1):
        raise Failure(f"PNG data holds {len(raw)} bytes, expected {height * (stride + 1)}")
    image = Image(width, height)
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                upper_left = previous[i - channels] if i >= channels else 0
                line[i] = (line[i] + _paeth(left, up, upper_left)) & 0xFF
            elif kind != 0:
                raise Failure(f"PNG row {y} has unknown filter {kind}")
        previous = line
        for x in range(width):
            px = line[x * channels:(x + 1) * channels]
            if colour in (0, 4):
                rgb = (px[0], px[0], px[0])
            elif colour == 3:
                rgb = tuple(palette[3 * px[0]:3 * px[0] + 3])
            else:
                rgb = tuple(px[:3])
            image.rgb[3 * (y * width + x):3 * (y * width + x) + 3] = bytes(rgb)
    return image


def frame_colour(frame, x, y):
    """The 8-bit colour a device frame pixel must show: red in bits 0-4, green 5-10, blue 11-15,
    each widened by repeating its top bits, as Qt widens 5-6-5."""
    word = frame[640 * y + 2 * x] | frame[640 * y + 2 * x + 1] << 8
    red, green, blue = word & 0x1F, (word >> 5) & 0x3F, word >> 11
    return (red << 3 | red >> 2, green << 2 | green >> 4, blue << 3 | blue >> 2)


def close_to(seen, expected, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(seen, expected))


def hexcolour(rgb):
    return "#%02x%02x%02x" % tuple(rgb)


# ---------------------------------------------------------------------------------------------
# Processes


class Processes:
    """Everything this run starts, each in its own session so that it can be ended by its id."""

    def __init__(self):
        self.started = []

    def start(self, argv, lifetime, **kwargs):
        # timeout(1) bounds every process by itself even if this script is killed outright.
        bounded = ["timeout", "-k", "5", str(int(lifetime))] + argv
        proc = subprocess.Popen(bounded, start_new_session=True, **kwargs)
        self.started.append(proc)
        return proc

    @staticmethod
    def stop(proc, grace=5.0):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait(grace)

    def stop_all(self):
        for proc in reversed(self.started):
            try:
                self.stop(proc)
            except Exception as error:  # keep ending the others
                log(f"could not stop process {proc.pid}: {error}")


def child_pid(parent, timeout=10.0):
    """The pid of the one child of parent (the program under timeout(1)), read from /proc."""

    def probe():
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == parent:
                return int(entry)
        return None

    return wait_for(f"the child of process {parent}", probe, timeout)


# ---------------------------------------------------------------------------------------------
# The X server and the tools that talk to it


class Display:
    def __init__(self, processes, workdir):
        self.processes = processes
        self.workdir = workdir
        self.name = None
        self.server = None

    def start(self):
        read_end, write_end = os.pipe()
        with open(os.path.join(self.workdir, "xvfb.log"), "wb") as err:
            self.server = self.processes.start(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN,
                 "-nolisten", "tcp", "-noreset"],
                DEADLINE.remaining() + 30, pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=err)
        os.close(write_end)
        text = b""
        end = time.monotonic() + 30
        try:
            while not text.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], max(0.0, end - time.monotonic()))
                chunk = os.read(read_end, 64) if ready else b""
                if not chunk:
                    raise Failure("Xvfb did not report a display: " + self.server_log())
                text += chunk
        finally:
            os.close(read_end)
        self.name = ":" + text.decode().strip()
        log(f"Xvfb on display {self.name}")

    def server_log(self):
        try:
            with open(os.path.join(self.workdir, "xvfb.log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return "(no log)"

    def env(self):
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY")}
        env["DISPLAY"] = self.name
        return env

    def run(self, argv, check=True, timeout=20):
        try:
            done = subprocess.run(argv, env=self.env(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"{' '.join(argv)} did not finish in {timeout} s")
        if check and done.returncode != 0:
            raise Failure(f"{' '.join(argv)} failed ({done.returncode}): "
                          f"{done.stderr.decode(errors='replace').strip()}")
        return done

    def xdotool(self, *args):
        return self.run(["xdotool"] + [str(a) for a in args]).stdout.decode()

    def search(self, title_pattern, pid):
        """Visible windows of process pid whose title matches the regular expression."""
        done = self.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                         "--name", title_pattern], check=False)
        return [int(line) for line in done.stdout.decode().split()]

    def grab(self, window):
        return parse_xwd(self.run(["xwd", "-silent", "-id", str(window)]).stdout)

    def geometry(self, window):
        text = self.run(["xwininfo", "-id", str(window)]).stdout.decode()
        values = {}
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            match = re.search(re.escape(key) + r":\s+(-?\d+)", text)
            if not match:
                raise Failure(f"xwininfo gave no '{key}' for window {window}")
            values[key] = int(match.group(1))
        return (values["Absolute upper-left X"], values["Absolute upper-left Y"],
                values["Width"], values["Height"])

    def screenshot(self):
        """The screen as a user sees it.

        The root window alone is not enough: under Xvfb a modal box reads back black from the
        root, though the box's own window holds its picture. So every top-level window is read
        on its own and laid over the root, bottom to top."""
        screen = parse_xwd(self.run(["xwd", "-silent", "-root"]).stdout)
        listing = self.run(["xwininfo", "-root", "-children"]).stdout.decode()
        windows = []
        for line in listing.splitlines():
            match = re.match(r"\s+(0x[0-9a-f]+)\s.*\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+"
                             r"\+(-?\d+)\+(-?\d+)\s*$", line)
            if match and int(match.group(2)) >= 16 and int(match.group(3)) >= 16:
                windows.append((match.group(1), int(match.group(6)), int(match.group(7))))
        # xwininfo lists the top of the stack first.
        for window, x, y in reversed(windows):
            done = self.run(["xwd", "-silent", "-id", window], check=False)
            if done.returncode == 0:  # unmapped windows cannot be read, and are not seen
                screen.paste(parse_xwd(done.stdout), x, y)
        return screen


# ---------------------------------------------------------------------------------------------
# The device simulator

# The simulator logs the replies it sends only at debug level; this runs it unchanged with its
# library's logger turned up, so that FWSTATUS's answer can be read from its stderr.
SIM_LAUNCHER = (
    "import logging, runpy, sys\n"
    "logging.getLogger('pyftpdlib').setLevel(logging.DEBUG)\n"
    "sys.argv = sys.argv[1:]\n"
    "runpy.run_path(sys.argv[0], run_name='__main__')\n"
)


class Simulator:
    def __init__(self, processes, source, workdir):
        self.processes = processes
        self.script = os.path.join(source, "tools", "zelkor_device_sim.py")
        self.root = os.path.join(workdir, "device")
        self.command_log = os.path.join(workdir, "device-commands.log")
        self.stderr_path = os.path.join(workdir, "device-stderr.log")
        self.frame_path = os.path.join(workdir, "expected-frame.raw")
        self.port = None
        self.proc = None

    def start(self):
        # The frame the device will serve, written by the simulator itself.
        done = subprocess.run([PYTHON, self.script, "--write-frame", self.frame_path],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if done.returncode != 0:
            raise Failure("simulator --write-frame failed: " + done.stderr.decode())
        lifetime = DEADLINE.remaining() + 20
        out_path = os.path.join(os.path.dirname(self.stderr_path), "device-stdout.log")
        with open(out_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = self.processes.start(
                [PYTHON, "-c", SIM_LAUNCHER, self.script, "--port", "0", "--root", self.root,
                 "--log", self.command_log, "--time-limit", str(int(lifetime))],
                lifetime + 5, stdin=subprocess.DEVNULL, stdout=out, stderr=err)

        def listening():
            if self.proc.poll() is not None:
                raise Failure(f"simulator exited ({self.proc.returncode}): {self.stderr()}")
            with open(out_path) as f:
                match = re.search(r"^listening 127\.0\.0\.1 (\d+)$", f.read(), re.M)
            return match and int(match.group(1))

        self.port = wait_for("the simulator to listen", listening, 30)
        log(f"simulator on 127.0.0.1:{self.port}, serving {self.root}")

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def commands(self):
        try:
            with open(self.command_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def replies_to(self, command, since=0):
        """Reply codes the device sent to command, in order, from stderr offset since."""
        last_command, codes = {}, []
        for line in self.stderr()[since:].splitlines():
            match = re.search(r"(\S+:\d+-\[[^\]]*\]) (<-|->) (.*)$", line)
            if not match:
                continue
            session, direction, text = match.groups()
            if direction == "<-":
                last_command[session] = text.split(" ")[0].upper()
            elif last_command.pop(session, None) == command:
                codes.append(text[:3])
        return codes


# ---------------------------------------------------------------------------------------------
# The program under test


def to_window(x, y, width, height):
    """Window pixel of scene point (x, y) for a window of the given size."""
    scale_x = (width - 2 * SCENE_INSET) / SCENE_WIDTH
    scale_y = (height - 2 * SCENE_INSET) / SCENE_HEIGHT
    return int(SCENE_INSET + x * scale_x), int(SCENE_INSET + y * scale_y)


class Program:
    def __init__(self, case, device_port):
        self.case = case
        self.display = case.harness.display
        self.device_port = device_port
        self.proc = None
        self.pid = None
        self.window = None
        self.size = (SCENE_WIDTH, SCENE_HEIGHT)

    def start(self):
        home = os.path.join(self.case.tmp, "home")
        work = self.case.workdir
        xdg = os.path.join(self.case.tmp, "xdg-runtime")
        for folder in (home, work, xdg):
            os.makedirs(folder, exist_ok=True)
        os.chmod(xdg, 0o700)
        env = self.display.env()
        for key in ("QT_QPA_PLATFORMTHEME", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
                    "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI",
                    "QT_STYLE_OVERRIDE", "QT_DEVICE_PIXEL_RATIO"):
            env.pop(key, None)
        # Never the built-in device address: the program must only ever reach loopback.
        env["ZELKOR_DEVICE"] = f"127.0.0.1:{self.device_port}"
        env.update(QT_QPA_PLATFORM="xcb", HOME=home, XDG_RUNTIME_DIR=xdg,
                   XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"))
        self.stdout_path = os.path.join(self.case.tmp, "program-stdout.log")
        self.stderr_path = os.path.join(self.case.tmp, "program-stderr.log")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = self.case.harness.processes.start(
                [self.case.harness.program], DEADLINE.remaining() + 10, cwd=work, env=env,
                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.pid = child_pid(self.proc.pid)
        windows = self.wait(f'the window "{WINDOW_TITLE}"',
                            lambda: self.display.search("^" + re.escape(WINDOW_TITLE) + "$",
                                                        self.pid))
        if len(windows) != 1:
            raise Failure(f"expected one main window, found {len(windows)}")
        self.window = windows[0]
        self.size = self.display.geometry(self.window)[2:]
        if self.size != (SCENE_WIDTH, SCENE_HEIGHT):
            raise Failure(f"window is {self.size[0]}x{self.size[1]}, expected "
                          f"{SCENE_WIDTH}x{SCENE_HEIGHT}")
        # Drawn once the first button shows; the layout itself is idle_layout's business.
        self.wait("the window to be drawn",
                  lambda: self.button(self.grab(), "connect") != "hidden")
        self.park()

    def stderr(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def check_alive(self):
        if self.proc.poll() is not None:
            raise Failure(f"the program exited with status {self.proc.returncode}; "
                          f"stderr: {self.stderr().strip() or '(empty)'}")

    def wait(self, what, probe, timeout=30.0, alone=False):
        """Waits as wait_for does, failing at once if the program dies, and, with alone, as
        soon as any window of it besides the main window shows (a box nobody expected)."""

        def alive():
            self.check_alive()
            if alone:
                others = self.other_windows()
                if others:
                    raise Failure(f"while waiting for {what}, unexpected windows: {others}")

        return wait_for(what, probe, timeout, alive=alive)

    def stop(self):
        if self.proc is not None:
            Processes.stop(self.proc)

    # Geometry

    def at(self, x, y):
        return to_window(x, y, *self.size)

    def line_pixel_vertical(self, scene_x, scene_y):
        """The window pixel wholly covered by a 2-unit line at scene_x, on row scene_y."""
        low = SCENE_INSET + (scene_x - 1) * (self.size[0] - 2 * SCENE_INSET) / SCENE_WIDTH
        return int(low) + (0 if low == int(low) else 1), self.at(scene_x, scene_y)[1]

    def line_pixel_horizontal(self, scene_x, scene_y):
        low = SCENE_INSET + (scene_y - 1) * (self.size[1] - 2 * SCENE_INSET) / SCENE_HEIGHT
        return self.at(scene_x, scene_y)[0], int(low) + (0 if low == int(low) else 1)

    def button_inside(self, row):
        """Window rectangle well inside a button's outline (x, y, width, height)."""
        top = BUTTON_ROWS[row]
        x0, y0 = self.at(BUTTON_X + 5, top + 5)
        x1, y1 = self.at(BUTTON_X + BUTTON_WIDTH - 5, top + BUTTON_HEIGHT - 5)
        return x0, y0, x1 - x0, y1 - y0

    # Reading the window

    def grab(self):
        return self.display.grab(self.window)

    def button(self, image, row):
        """'hidden', 'active' or 'inactive', read from the drawn button: a hidden button leaves
        the black field, an active one writes its caption in white, an inactive one in light
        grey over a gradient that never gets near white."""
        x, y, w, h = self.button_inside(row)
        crop = image.crop(x, y, w, h)
        if crop.lit_fraction() < 0.5:
            return "hidden"
        whites = sum(1 for i in range(0, len(crop.rgb), 3) if min(crop.rgb[i:i + 3]) >= 0xF0)
        return "active" if whites >= 5 else "inactive"

    def buttons(self, image=None):
        image = image or self.grab()
        return {row: self.button(image, row) for row in BUTTON_ROWS}

    def caption(self, image, row):
        """Where a button's caption is written in white: which caption an active button shows.

        Only the white core of the glyphs counts, so the lighter gradient of a hovered button
        does not make the same caption look different."""
        crop = image.crop(*self.button_inside(row))
        return frozenset(i // 3 for i in range(0, len(crop.rgb), 3)
                         if min(crop.rgb[i:i + 3]) >= 0xF0)

    def wait_buttons(self, what, expected, timeout=30.0):
        """Waits until the buttons named in expected show those states; returns the grab."""
        seen = {}

        def probe():
            image = self.grab()
            seen.update(self.buttons(image))
            return image if all(seen[row] == state for row, state in expected.items()) else None

        try:
            return self.wait(what, probe, timeout, alone=True)
        except Failure as failure:
            raise Failure(f"{failure}; buttons last seen: {seen}") from None

    # Acting

    def park(self):
        """Rests the pointer where no control lies.

        It moves twice so that the window always sees motion: after a modal dialog the view
        still believes the pointer is where the last click was, and replays that position to
        the items, so a button there would keep its hover look."""
        x, y = self.at(*PARK)
        self.display.xdotool("mousemove", "--window", self.window, x + 3, y,
                             "mousemove", "--window", self.window, x, y)

    def click(self, row):
        x, y = self.at(BUTTON_X + BUTTON_WIDTH // 2, BUTTON_ROWS[row] + BUTTON_HEIGHT // 2)
        self.display.xdotool("mousemove", "--window", self.window, x, y, "click", "1")
        self.park()

    def chord(self, keys):
        self.display.xdotool("windowfocus", "--sync", self.window, "key", keys)

    def dialog(self, title, timeout=30.0):
        """Waits for a visible top-level window of the program titled exactly title, painted."""
        pattern = "^" + re.escape(title) + "$"
        windows = self.wait(f'a window titled "{title}"',
                            lambda: self.display.search(pattern, self.pid), timeout)
        if len(windows) != 1:
            raise Failure(f'expected one window titled "{title}", found {len(windows)}')
        window = windows[0]
        # A box is mapped before it is drawn; Qt's dialogs are mostly light grey once drawn.
        self.wait(f'"{title}" to be drawn', lambda: self.display.grab(window).lit_fraction() > 0.5)
        return window

    def press_return(self, window):
        self.display.xdotool("windowfocus", "--sync", window, "key", "Return")

    def close_box(self, title, window):
        self.press_return(window)
        self.wait_closed(title)
        self.park()

    def type_into(self, window, text):
        self.display.xdotool("windowfocus", "--sync", window, "type", "--delay", "15", text)

    def wait_closed(self, title, timeout=30.0):
        pattern = "^" + re.escape(title) + "$"
        self.wait(f'"{title}" to close', lambda: not self.display.search(pattern, self.pid),
                  timeout)

    def other_windows(self):
        """Titles of visible windows of the program besides the main window."""
        titles = []
        for window in self.display.search(".*", self.pid):
            if window != self.window:
                name = self.display.run(["xdotool", "getwindowname", str(window)], check=False)
                titles.append(name.stdout.decode().strip())
        return titles

    def choose_file(self, title, path):
        """Types path into Qt's file dialog titled title and accepts it with Return."""
        window = self.dialog(title)
        self.case.snap(f"{slug(title)}-open")
        self.type_into(window, path)
        self.case.snap(f"{slug(title)}-typed")
        self.press_return(window)
        self.wait_closed(title)
        # The name field's completion list is a window of its own that goes a moment after the
        # dialog, when the dialog is destroyed; nothing else may be left over.
        self.wait(f'the rest of "{title}" to close', lambda: not self.other_windows())
        self.park()


def same_caption(a, b):
    # Antialiased edges may tip a few pixels either way; another caption moves hundreds.
    return len(a ^ b) <= 0.1 * max(len(a), len(b), 1)


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")


# ---------------------------------------------------------------------------------------------
# Cases


class Case:
    def __init__(self, harness, name):
        self.harness = harness
        self.name = name
        self.tmp = os.path.join(harness.tmp, name)
        self.workdir = os.path.join(self.tmp, "work")
        self.outdir = os.path.join(harness.out, name)
        self.step = 0
        self.programs = []
        shutil.rmtree(self.outdir, ignore_errors=True)
        os.makedirs(self.outdir)
        os.makedirs(self.workdir)

    def start_program(self, device_port):
        program = Program(self, device_port)
        self.programs.append(program)
        program.start()
        return program

    def snap(self, label):
        self.step += 1
        path = os.path.join(self.outdir, f"{self.step:02d}-{label}.png")
        write_png(path, self.harness.display.screenshot())
        return path

    def note(self, message):
        log(f"{self.name}: {message}")

    def close(self):
        for program in self.programs:
            program.stop()


def expect(condition, message):
    if not condition:
        raise Failure(message)


def service_shows_other(program, capture_caption):
    """The service place shows an active button with another caption than the capture's."""
    image = program.grab()
    return (program.button(image, "service") == "active"
            and not same_caption(program.caption(image, "service"), capture_caption))


def connect(case, program):
    program.click("connect")
    program.wait_buttons("the login (Select File active)",
                         {"connect": "active", "select": "active"})
    case.note("logged in")
    case.snap("connected")


def case_idle_layout(case):
    """The idle window: its size, the panels' lines and fields, and which buttons react."""
    program = case.start_program(case.harness.refused_port)
    image = program.grab()
    case.snap("idle")
    problems = []

    def check(what, point, expected, tolerance):
        seen = image.pixel(*point)
        if not close_to(seen, expected, tolerance):
            problems.append(f"{what} at window {point}: {hexcolour(seen)}, expected about "
                            f"{hexcolour(expected)}")

    for y in (15, 150, 250, 330, 385):
        check(f"vertical divider (scene x 232, y {y})", program.line_pixel_vertical(232, y),
              PANEL_GREY, 12)
    for x in (260, 430, 600):
        check(f"right divider (scene y 300, x {x})", program.line_pixel_horizontal(x, 300),
              PANEL_GREY, 12)
    for x in (15, 120, 215):
        check(f"left divider (scene y 350, x {x})", program.line_pixel_horizontal(x, 350),
              PANEL_GREY, 12)
    sx, sy, sw, sh = STATUS_PANEL
    for corner in ((sx + 1.5, sy + 1.5), (sx + sw - 1.5, sy + 1.5), (sx + 1.5, sy + sh - 1.5),
                   (sx + sw - 1.5, sy + sh - 1.5)):
        check(f"status panel corner outside its rounded outline (scene {corner})",
              program.at(*corner), (0, 0, 0), 8)
    for point in ((216, 200), (110, 340), (400, 287), (600, 385), (30, 20)):
        check(f"black field (scene {point})", program.at(*point), (0, 0, 0), 0)
    body = image.pixel(*program.at(sx + sw // 2, sy + 150))
    if not (0x30 <= body[0] <= 0xB0 and max(body) - min(body) <= 4):
        problems.append(f"status panel body: {hexcolour(body)}, expected a mid grey")
    px, py, pw, _ = PROGRESS_BAR
    check("empty progress trough", program.at(px + pw // 2, py + 5), (255, 255, 255), 4)

    states = program.buttons(image)
    expected = {"connect": "active", "select": "inactive", "start": "inactive",
                "cancel": "inactive", "service": "hidden"}
    if states != expected:
        problems.append(f"buttons {states}, expected {expected}")
    expect(not problems, "; ".join(problems))


def case_no_device(case):
    """Connect with nothing listening: the "Device Connection" box, then Disconnected again."""
    program = case.start_program(case.harness.refused_port)
    idle = program.grab()
    connect_caption = program.caption(idle, "connect")
    case.snap("idle")

    program.click("connect")
    box = program.dialog("Device Connection")
    case.note('"Device Connection" box shown')
    case.snap("device-connection-box")
    program.close_box("Device Connection", box)

    # Back to the idle look: "Connect" active again, the rest inactive.
    program.wait_buttons("the window to return to Disconnected", {
        "connect": "active", "select": "inactive", "start": "inactive", "cancel": "inactive",
        "service": "hidden"})
    program.wait('the "Connect" caption back on the first button',
                 lambda: same_caption(program.caption(program.grab(), "connect"), connect_caption),
                 alone=True)
    case.snap("disconnected")
    expect(not program.other_windows(), f"unexpected windows: {program.other_windows()}")


def case_upgrade(case):
    """The whole road: connect, choose a file, upgrade, and the device's verdict 214."""
    harness = case.harness
    device = harness.simulator
    firmware = os.path.join(case.tmp, "zelkor-firmware-33.bin")
    # Every byte value, CR and LF among them, so that any text-mode mangling shows.
    payload = random.Random(33).randbytes(300 * 1024) + bytes(range(256)) + b"\r\n\n\r"
    with open(firmware, "wb") as f:
        f.write(payload)
    remote = os.path.join(device.root, os.path.basename(firmware))
    since = len(device.stderr())

    program = case.start_program(device.port)
    case.snap("idle")
    connect(case, program)

    program.click("select")
    program.choose_file("Choose a file to open", firmware)
    program.wait_buttons("Start Upgrade to become active", {"start": "active"})
    case.note("firmware chosen")
    case.snap("file-chosen")

    program.click("start")
    box = program.dialog("Notification", timeout=60)
    case.note('"Notification" box shown')
    case.snap("notification-box")
    codes = program.wait("the device's reply to FWSTATUS",
                         lambda: device.replies_to("FWSTATUS", since))
    expect(codes == ["214"], f"FWSTATUS was answered {codes}, expected ['214']")
    commands = device.commands()
    name = os.path.basename(firmware)
    for wanted in ("PCFWUPGD", f"STOR {name}", "FWSTATUS"):
        expect(wanted in commands, f"the device never received {wanted!r}; it got {commands}")
    expect(commands.index("PCFWUPGD") < commands.index(f"STOR {name}")
           < commands.index("FWSTATUS"), f"commands out of order: {commands}")
    with open(remote, "rb") as f:
        received = f.read()
    expect(received == payload, f"the device holds {len(received)} bytes that differ from the "
                                f"{len(payload)}-byte firmware file")

    program.close_box("Notification", box)
    # After the verdict only Disconnect reacts, and the bar stands full.
    image = program.wait_buttons("only Disconnect to stay active", {
        "connect": "active", "select": "inactive", "start": "inactive", "cancel": "inactive"})
    # Near its top the fill's gradient is still mid grey, far from the white trough.
    px, py, pw, _ = PROGRESS_BAR
    fill = image.pixel(*program.at(px + pw - 6, py + 5))
    expect(max(fill) < 0xF0, f"progress bar end is {hexcolour(fill)}: not filled after upload")
    expect(not program.other_windows(), f"unexpected windows: {program.other_windows()}")
    case.snap("done")


def case_image(case):
    """Shift+R, Capture Image, the preview, and Save Image as PNG through the real dialog."""
    harness = case.harness
    with open(harness.simulator.frame_path, "rb") as f:
        frame = f.read()
    expect(len(frame) == FRAME_BYTES, f"the simulator's frame has {len(frame)} bytes")
    program = case.start_program(harness.simulator.port)
    connect(case, program)

    program.chord("shift+r")
    image = program.wait_buttons("Shift+R to show Capture Image", {"service": "active"})
    capture_caption = program.caption(image, "service")
    case.snap("capture-image-shown")

    program.click("service")
    # The preview covers the status panel with the frame, unscaled in the scene.
    sx, sy = STATUS_PANEL[:2]
    samples = [(20 + 40 * i, 80) for i in range(8)] + [(40, 200), (160, 200), (300, 200)]

    def preview_shown():
        grab = program.grab()
        for fx, fy in samples:
            if not close_to(grab.pixel(*program.at(sx + fx, sy + fy)),
                            frame_colour(frame, fx, fy), 10):
                return None
        return grab

    try:
        program.wait("the captured frame over the status panel", preview_shown, alone=True)
    except Failure:
        grab = program.grab()
        seen = [(p, hexcolour(grab.pixel(*program.at(sx + p[0], sy + p[1]))),
                 hexcolour(frame_colour(frame, *p))) for p in samples]
        raise Failure(f"preview never matched the frame; (point, seen, expected): {seen}")
    case.note("frame shown")
    program.wait('"Save Image" over "Capture Image"',
                 lambda: service_shows_other(program, capture_caption), alone=True)
    case.snap("preview")
    with open(os.path.join(case.workdir, IMAGE_NAME), "rb") as f:
        expect(f.read() == frame, f"the local {IMAGE_NAME} differs from the device's frame")

    target = os.path.join(case.tmp, "saved", "zelkor-screen.png")
    os.makedirs(os.path.dirname(target))
    program.click("service")
    program.choose_file("Save Image", target)

    # The slot writes the file before it hides "Save Image", which uncovers "Capture Image".
    program.wait('"Capture Image" back in place', lambda: same_caption(
        program.caption(program.grab(), "service"), capture_caption), alone=True)
    case.note("image saved")
    expect(os.path.exists(target), f"no file at {target} after saving")
    with open(target, "rb") as f:
        try:
            saved = read_png(f.read())
        except zlib.error as error:
            raise Failure(f"{target} does not decode: {error}")
    expect((saved.width, saved.height) == (FRAME_WIDTH, FRAME_HEIGHT),
           f"saved image is {saved.width}x{saved.height}")
    wrong = []
    for y in range(FRAME_HEIGHT):
        for x in range(FRAME_WIDTH):
            want = frame_colour(frame, x, y)
            if saved.pixel(x, y) != want:
                wrong.append(f"({x}, {y}) {hexcolour(saved.pixel(x, y))} != {hexcolour(want)}")
    expect(not wrong, f"{len(wrong)} saved pixels differ from the frame, first: {wrong[:5]}")

    # Saving hid the preview as well.
    panel = program.grab().pixel(*program.at(sx + 160, sy + 150))
    expect(max(panel) - min(panel) <= 4, f"status panel still shows a colour: {hexcolour(panel)}")
    expect(not program.other_windows(), f"unexpected windows: {program.other_windows()}")
    case.snap("saved")


def case_log(case):
    """Shift+L, Capture Log, and Save Log through the real dialog: the device's very bytes."""
    harness = case.harness
    with open(os.path.join(harness.simulator.root, LOG_NAME), "rb") as f:
        device_log = f.read()
    expect(b"\r\n" in device_log and b"\n" in device_log.replace(b"\r\n", b""),
           "the device's log lacks the mixed line ends this case is about")
    program = case.start_program(harness.simulator.port)
    connect(case, program)

    program.chord("shift+l")
    image = program.wait_buttons("Shift+L to show Capture Log", {"service": "active"})
    capture_caption = program.caption(image, "service")
    case.snap("capture-log-shown")

    program.click("service")
    program.wait('"Save Log" over "Capture Log"',
                 lambda: service_shows_other(program, capture_caption), alone=True)
    case.note("log captured")
    case.snap("log-captured")

    target = os.path.join(case.tmp, "saved", "zelkor-device.log")
    os.makedirs(os.path.dirname(target))
    program.click("service")
    program.choose_file("Save Log", target)

    # The slot writes the copy before it hides "Save Log", which uncovers "Capture Log".
    program.wait('"Capture Log" back in place', lambda: same_caption(
        program.caption(program.grab(), "service"), capture_caption), alone=True)
    case.note("log saved")
    expect(os.path.exists(target), f"no file at {target} after saving")
    with open(target, "rb") as f:
        saved = f.read()
    expect(saved == device_log, f"saved log ({len(saved)} bytes) differs from the device's "
                                f"({len(device_log)} bytes)")
    with open(os.path.join(case.workdir, LOG_NAME), "rb") as f:
        expect(f.read() == device_log, f"the local {LOG_NAME} differs from the device's log")
    expect(not program.other_windows(), f"unexpected windows: {program.other_windows()}")
    case.snap("saved")



# ---------------------------------------------------------------------------------------------
# One press, one action: a window manager runs, keys go to whatever window has the focus


class WindowManager:
    """openbox on the run's display for one case, as on a user's desktop: it gives a new window
    the keyboard and gives it back when a dialog closes."""

    def __init__(self, case):
        self.case = case
        self.proc = None

    def start(self):
        display = self.case.harness.display
        home = os.path.join(self.case.tmp, "wm-home")
        os.makedirs(home, exist_ok=True)
        env = dict(display.env(), HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        with open(os.path.join(self.case.tmp, "openbox.log"), "wb") as out:
            self.proc = self.case.harness.processes.start(
                ["openbox", "--sm-disable"], DEADLINE.remaining() + 10, env=env,
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        # It needs a moment to take the screen over; the cases then wait until it has given
        # the program's window the keyboard, which only a window manager does here.
        time.sleep(1.0)
        if self.proc.poll() is not None:
            raise Failure(f"openbox exited ({self.proc.returncode})")

    def stop(self):
        if self.proc is not None:
            Processes.stop(self.proc)


def with_window_manager(body):
    def case_body(case):
        if shutil.which("openbox") is None:
            raise Skipped("openbox is not installed")
        manager = WindowManager(case)
        manager.start()
        try:
            body(case)
        finally:
            manager.stop()

    case_body.__doc__ = body.__doc__
    return case_body


def active_window(program):
    done = program.display.run(["xdotool", "getactivewindow"], check=False)
    text = done.stdout.decode().strip()
    return int(text) if done.returncode == 0 and text.isdigit() else None


def wait_active(program, window, what):
    program.wait(what, lambda: active_window(program) == window, 15)


def user_keys(program, *keys, delay=100):
    """Keys typed at whatever window has the keyboard, delay ms apart."""
    program.display.xdotool("key", "--delay", delay, *keys)


def choose_file_typing(program, title, path):
    """The user's own road through Qt's file dialog: it takes the keyboard, the path is typed
    and Return accepts it; then the window has the keyboard again."""
    window = program.dialog(title)
    wait_active(program, window, f'"{title}" to have the keyboard')
    program.display.xdotool("type", "--delay", "15", path)
    user_keys(program, "Return")
    program.wait_closed(title)
    program.wait(f'the rest of "{title}" to close', lambda: not program.other_windows())
    wait_active(program, program.window, "the window to have the keyboard back")
    program.park()


def upgrade_ready(case):
    """A connected window with a firmware file chosen; returns the program and the file's name."""
    firmware = os.path.join(case.tmp, "zelkor-firmware-34.bin")
    with open(firmware, "wb") as f:
        f.write(random.Random(34).randbytes(200 * 1024))
    program = case.start_program(case.harness.simulator.port)
    wait_active(program, program.window, "the new window to have the keyboard")
    connect(case, program)
    program.click("select")
    choose_file_typing(program, "Choose a file to open", firmware)
    program.wait_buttons("Start Upgrade to become active", {"start": "active"})
    return program, os.path.basename(firmware)


def expect_one_upgrade(case, program, name, since):
    """Exactly one PCFWUPGD, one upload, one FWSTATUS and one verdict box; still connected."""
    device = case.harness.simulator
    box = program.dialog("Notification", timeout=60)
    # Room for anything a second press might still have started.
    time.sleep(1.5)
    commands = device.commands()[since:]
    counts = {word: sum(1 for c in commands if c == word)
              for word in ("PCFWUPGD", f"STOR {name}", "FWSTATUS")}
    expect(counts == {"PCFWUPGD": 1, f"STOR {name}": 1, "FWSTATUS": 1},
           f"one press must be one upgrade; the device received {commands}")
    expect("ABOR" not in commands, f"the upload was cut: {commands}")
    titles = program.other_windows()
    expect(titles == ["Notification"], f"expected one verdict box, windows: {titles}")
    case.snap("one-verdict")
    program.close_box("Notification", box)
    program.wait_buttons("the window still connected", {"connect": "active"})


def case_double_click_start(case):
    """A double click on Start Upgrade starts one upgrade, with a device that answers at once."""
    program, name = upgrade_ready(case)
    since = len(case.harness.simulator.commands())
    x, y = program.at(BUTTON_X + BUTTON_WIDTH // 2, BUTTON_ROWS["start"] + BUTTON_HEIGHT // 2)
    program.display.xdotool("mousemove", "--window", program.window, x, y,
                            "click", "--repeat", "2", "--delay", "100", "1")
    program.park()
    expect_one_upgrade(case, program, name, since)


def case_two_returns_start(case):
    """Tab to Start Upgrade and Return twice, 100 ms apart: one upgrade, the upload not cut by
    a press on Cancel Upgrade, where the focus has moved."""
    program, name = upgrade_ready(case)
    since = len(case.harness.simulator.commands())
    # From Select File, where the dialog left the focus, Tab goes to Start Upgrade.
    user_keys(program, "Tab")
    case.snap("tab-on-start")
    user_keys(program, "Return", "Return", delay=100)
    expect_one_upgrade(case, program, name, since)


def case_return_without_tab(case):
    """Return, Enter and Space in a window whose focus nobody moved press nothing: not Connect
    in a fresh window, not Disconnect once connected by a click."""
    device = case.harness.simulator
    program = case.start_program(device.port)
    wait_active(program, program.window, "the new window to have the keyboard")
    since = len(device.commands())
    user_keys(program, "Return", "KP_Enter", "space", delay=300)
    time.sleep(1.0)
    expect(not any(c.startswith("USER") for c in device.commands()[since:]),
           f"a key connected the window: {device.commands()[since:]}")
    program.wait_buttons("the window still idle", {"connect": "active", "select": "inactive"})
    case.snap("keys-did-nothing")

    connect(case, program)
    since = len(device.commands())
    user_keys(program, "Return", "space", delay=300)
    time.sleep(1.0)
    expect("QUIT" not in device.commands()[since:], "a key disconnected the window")
    program.wait_buttons("the window still connected", {"connect": "active", "select": "active"})
    case.snap("still-connected")

    # Once Tab has moved the focus, the keys act: Tab from Disconnect goes to Select File, and
    # Shift+Tab back to Disconnect; Return then disconnects.
    user_keys(program, "Tab", "shift+Tab")
    user_keys(program, "Return")
    program.wait_buttons("Return to disconnect after Tab", {"select": "inactive"})

CASES = [
    ("idle_layout", case_idle_layout),
    ("no_device", case_no_device),
    ("upgrade", case_upgrade),
    ("image", case_image),
    ("log", case_log),
    ("double_click_start", with_window_manager(case_double_click_start)),
    ("two_returns_start", with_window_manager(case_two_returns_start)),
    ("return_without_tab", with_window_manager(case_return_without_tab)),
]


# ---------------------------------------------------------------------------------------------
# The run


class Harness:
    def __init__(self, args):
        self.program = os.path.abspath(args.program)
        self.source = os.path.abspath(args.source)
        self.out = os.path.abspath(args.out)
        self.keep = args.keep
        self.tmp = tempfile.mkdtemp(prefix="zelkor-realwindow-")
        self.processes = Processes()
        self.display = Display(self.processes, self.tmp)
        self.simulator = Simulator(self.processes, self.source, self.tmp)
        self.refused = None
        self.refused_port = None

    def start(self):
        os.makedirs(self.out, exist_ok=True)
        # Bound but never listening: connections to this port are refused, and no other
        # process can take it while the run holds it.
        self.refused = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.refused.bind(("127.0.0.1", 0))
        self.refused_port = self.refused.getsockname()[1]
        self.display.start()
        self.simulator.start()

    def run_case(self, name, body):
        log(f"{name}: start")
        case = None
        try:
            case = Case(self, name)
            body(case)
            # A crash after the last check would otherwise pass unseen.
            for program in case.programs:
                program.check_alive()
            log(f"{name}: PASS")
            return True, ""
        except Skipped as skipped:
            log(f"{name}: SKIP: {skipped}")
            return True, f"skipped: {skipped}"
        except Failure as failure:
            message = str(failure)
            if case is not None:
                for program in case.programs:
                    if program.proc is not None and program.stderr().strip():
                        message += f"\n    program stderr: {program.stderr().strip()}"
                try:
                    message += f"\n    screenshot: {case.snap('failure')}"
                except Exception as error:
                    message += f"\n    (no screenshot: {error})"
            log(f"{name}: FAIL: {message}")
            return False, message
        finally:
            if case is not None:
                case.close()

    def stop(self):
        self.processes.stop_all()
        if self.refused is not None:
            self.refused.close()
        for name in ("device-commands.log", "device-stderr.log", "xvfb.log"):
            path = os.path.join(self.tmp, name)
            if os.path.exists(path) and os.path.isdir(self.out):
                shutil.copy(path, os.path.join(self.out, name))
        if self.keep:
            log(f"kept {self.tmp}")
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)


def missing_tools():
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if not os.access(PYTHON, os.X_OK):
        missing.append(PYTHON)
    elif subprocess.run([PYTHON, "-c", "import pyftpdlib"], stderr=subprocess.DEVNULL).returncode:
        missing.append("python3-pyftpdlib")
    return missing


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True, help="the zelkor-upgrade executable")
    parser.add_argument("--source", required=True, help="the source tree (for the simulator)")
    parser.add_argument("--out", required=True, help="folder for screenshots and logs")
    parser.add_argument("--case", action="append", choices=[name for name, _ in CASES],
                        help="run only this case (repeatable)")
    parser.add_argument("--time-limit", type=float, default=480,
                        help="bound of the whole run in seconds (default 480)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args(argv)

    global DEADLINE
    DEADLINE = Deadline(args.time_limit)
    missing = missing_tools()
    if missing:
        print(f"realwindow: missing {', '.join(missing)}", file=sys.stderr)
        return 2
    if not os.access(args.program, os.X_OK):
        print(f"realwindow: {args.program} is not an executable", file=sys.stderr)
        return 2

    def stop_now(signum, _frame):
        raise Stopped(f"signal {signum}")

    signal.signal(signal.SIGTERM, stop_now)
    signal.signal(signal.SIGINT, stop_now)
    signal.signal(signal.SIGHUP, stop_now)

    harness = Harness(args)
    results = []
    started = time.monotonic()
    try:
        harness.start()
        for name, body in CASES:
            if args.case and name not in args.case:
                continue
            if DEADLINE.remaining() <= 0:
                results.append((name, False, "not run: the run's time limit was reached"))
                continue
            passed, message = harness.run_case(name, body)
            results.append((name, passed, message))
    except Failure as failure:
        results.append(("setup", False, str(failure)))
    except Stopped as stop:
        results.append(("run", False, f"stopped by {stop}"))
    finally:
        harness.stop()

    log(f"screenshots and logs in {harness.out} ({time.monotonic() - started:.1f} s)")
    failed = [r for r in results if not r[1]]
    for name, passed, message in results:
        log(f"{'PASS' if passed else 'FAIL'} {name}" + ("" if passed else f": {message}"))
    return 1 if failed or not results else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
