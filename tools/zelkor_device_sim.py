#!/usr/bin/python3
"""Plays the Zelkor device's FTP service on loopback, for tests and for trying the utility out.

Serves the device's two service files (the raw screen frame "zelkor_image.raw" and the log
"zelkor_log.txt"), accepts firmware uploads, and answers the device's own commands PCFWUPGD and
FWSTATUS. Fault options make it misbehave in the ways the utility has to survive.

Run it with Debian's interpreter (/usr/bin/python3), which has python3-pyftpdlib:

    /usr/bin/python3 tools/zelkor_device_sim.py --port 2100

It listens on 127.0.0.1 only, prints "listening 127.0.0.1 <port>" once it accepts connections,
and stops by itself after --time-limit seconds, or on SIGINT/SIGTERM.

With --devices N one process plays N devices in one event loop, each on its own port and with
its own folder (ROOT/dev-00, ROOT/dev-01, ...); it prints one listening line per device, in
device order. The fault options then apply to the devices named by --fault-devices (all when it
is not given), and each line of the command log starts with the port of the device that
received the command.
"""

import argparse
import logging
import os
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time
import warnings

FRAME_WIDTH = 320
FRAME_HEIGHT = 240
FRAME_SIZE = FRAME_WIDTH * FRAME_HEIGHT * 2
SHORT_FRAME_SIZE = 1000
FRAME_NAME = "zelkor_image.raw"
LOG_NAME = "zelkor_log.txt"
HOST = "127.0.0.1"

# The classic test card order, as (red 0-31, green 0-63, blue 0-31).
BARS = [
    ("white", (31, 63, 31)),
    ("yellow", (31, 63, 0)),
    ("cyan", (0, 63, 31)),
    ("green", (0, 63, 0)),
    ("magenta", (31, 0, 31)),
    ("red", (31, 0, 0)),
    ("blue", (0, 0, 31)),
    ("black", (0, 0, 0)),
]
BAR_WIDTH = FRAME_WIDTH // len(BARS)
BAR_ROWS = 160  # rows 0-159 hold the bars, rows 160-239 the grey ramp


def device_word(red, green, blue):
    """One pixel as the device stores it: red in bits 0-4, green 5-10, blue 11-15."""
    return (red & 0x1F) | ((green & 0x3F) << 5) | ((blue & 0x1F) << 11)


def grey_at(x):
    """Grey level of the ramp at column x, black on the left to white on the right."""
    level6 = x * 63 // (FRAME_WIDTH - 1)
    return level6 >> 1, level6, level6 >> 1


def make_frame():
    """The 153,600-byte frame: colour bars on top, a grey ramp below, little-endian words."""
    bar_row = b"".join(struct.pack("<H", device_word(*BARS[x // BAR_WIDTH][1]))
                       for x in range(FRAME_WIDTH))
    ramp_row = b"".join(struct.pack("<H", device_word(*grey_at(x))) for x in range(FRAME_WIDTH))
    frame = bar_row * BAR_ROWS + ramp_row * (FRAME_HEIGHT - BAR_ROWS)
    assert len(frame) == FRAME_SIZE
    return frame


def make_log():
    """A device log whose lines end in CRLF or LF, as the device's parts write them."""
    lines = [
        ("[    0.000] boot: Zelkor bootloader 2.4.1, board rev C", "\r\n"),
        ("[    0.012] boot: DRAM 64 MiB ok", "\r\n"),
        ("[    0.140] boot: loading firmware slot A", "\r\n"),
        ("[    1.003] kernel: display 320x240 16bpp up", "\n"),
        ("[    1.047] kernel: eth0 link up, 100 Mbit/s full duplex", "\n"),
        ("[    1.220] ftpd: service on port 2100", "\n"),
        ("[    2.518] app: sensor calibration loaded (table 7)", "\r\n"),
        ("[    2.519] app: battery 87 %, charging", "\r\n"),
        ("[   64.900] app: screen capture requested", "\n"),
        ("[  120.331] upgrade: slot B erased", "\r\n"),
        ("[  121.876] upgrade: image check failed at block 12, keeping slot A", "\n"),
        ("[  300.000] app: idle", "\r\n"),
    ]
    return "".join(text + end for text, end in lines).encode("ascii")


def write_frame(path):
    with open(path, "wb") as out:
        out.write(make_frame())


MAX_DEVICES = 512
# Options that shape every device alike; every other option is a fault, which --fault-devices
# confines to the devices it names.
SHARED_OPTIONS = {"port", "root", "write_frame", "time_limit", "log", "quiet", "devices",
                  "fault_devices", "rate"}


def parse_device_list(text, count):
    """The device numbers in "0,3,5", all of them when text is None."""
    if text is None:
        return set(range(count))
    numbers = set()
    for word in text.split(","):
        number = int(word.strip())
        if not 0 <= number < count:
            raise ValueError(f"device {number} does not exist (0-{count - 1})")
        numbers.add(number)
    return numbers


def device_args(args, defaults, index):
    """The options one device runs with: the faults only where --fault-devices names it."""
    if index in args.fault_devices:
        return args
    own = argparse.Namespace(**vars(args))
    for name, value in vars(defaults).items():
        if name not in SHARED_OPTIONS:
            setattr(own, name, value)
    return own


def non_negative(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must not be negative")
    return value


def reply_code(text):
    value = int(text)
    if not 100 <= value <= 599:
        raise argparse.ArgumentTypeError("must be a reply code 100-599")
    return value


def add_reply_fault_options(parser):
    """Replies out of context, slow or stray replies, sizes that lie, answers too long to store."""
    group = parser.add_argument_group("reply faults")
    group.add_argument("--upgrade-reply", type=reply_code, metavar="CODE",
                       help="answer PCFWUPGD with CODE (e.g. 214) and arm nothing")
    group.add_argument("--status-reply", type=reply_code, metavar="CODE",
                       help="answer FWSTATUS with CODE (e.g. 200) instead of a verdict")
    group.add_argument("--stale-226", action="store_true",
                       help="follow the answer to ALLO with a stray '226 Transfer complete.'")
    group.add_argument("--store-reply-delay", type=float, metavar="SECS",
                       help="send an upload's 226 only SECS seconds after its last byte "
                            "(a device writing its flash)")
    group.add_argument("--size-reply", type=non_negative, metavar="N",
                       help="answer every SIZE with N, whatever the file holds")
    group.add_argument("--huge-frame", type=non_negative, metavar="BYTES",
                       help=f"serve {FRAME_NAME} as a generated stream of BYTES bytes (the "
                            "frame, then filler), stored nowhere")
    group.add_argument("--huge-log", type=non_negative, metavar="BYTES",
                       help=f"serve {LOG_NAME} as a generated stream of BYTES bytes of log "
                            "lines, stored nowhere")
    group.add_argument("--verdict-with-226", action="store_true",
                       help="send an unasked '214 Firmware upgrade done.' in one packet with "
                            "the upload's 226, then answer FWSTATUS with 213")
    group.add_argument("--cut-log", choices=("close", "reset"),
                       help=f"announce {LOG_NAME}'s true SIZE but send only its first half, "
                            "then close or reset the data connection and say 226")
    group.add_argument("--reset-after-log", action="store_true",
                       help=f"send {LOG_NAME} whole, then reset the data connection and say 226")
    group.add_argument("--upgrade-delay", type=float, metavar="SECS",
                       help="answer PCFWUPGD only after SECS seconds")
    group.add_argument("--silent-data-port", action="store_true",
                       help="answer PASV with a port whose listener never completes a handshake "
                            "(its queue is full)")
    group.add_argument("--allo-delay", type=float, metavar="SECS",
                       help="answer ALLO only after SECS seconds (a device erasing its flash)")
    group.add_argument("--preliminary-every", type=float, metavar="SECS",
                       help="after an upload's last byte, send '150' every SECS seconds "
                            "instead of its 226")
    group.add_argument("--stop-reading-after", type=non_negative, metavar="BYTES",
                       help="stop reading an upload after BYTES bytes, keeping its connection "
                            "open")
    group.add_argument("--read-trickle", type=float, metavar="SECS",
                       help="read an upload 1 KiB every SECS seconds")
    group.add_argument("--send-trickle", type=float, metavar="SECS",
                       help="send every download one byte every SECS seconds")
    group.add_argument("--busy-greeting", action="store_true",
                       help="greet with '120' every half second and never with 220")
    group.add_argument("--flood-after-verdict", type=non_negative, metavar="BYTES",
                       help="after answering FWSTATUS, keep writing reply lines on the control "
                            "connection, BYTES in all")


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Zelkor device FTP simulator (loopback only)")
    add_reply_fault_options(parser)
    parser.add_argument("--port", type=int, default=2100, help="port on 127.0.0.1; 0 = any free port")
    parser.add_argument("--root", help="directory served (default: a fresh temporary one)")
    parser.add_argument("--write-frame", metavar="FILE", help="write the frame to FILE and exit")
    parser.add_argument("--refuse-login", action="store_true", help="answer every login with 530")
    parser.add_argument("--refuse-upgrade", action="store_true", help="answer PCFWUPGD with 550")
    parser.add_argument("--bad-image", action="store_true",
                        help="FWSTATUS says 213 (failed) even after a complete upload")
    parser.add_argument("--no-verdict", action="store_true", help="never answer FWSTATUS")
    parser.add_argument("--drop-after", type=int, metavar="N",
                        help="drop the control and data connections after N bytes of an upload")
    parser.add_argument("--rate", type=int, metavar="BPS", help="throttle transfers to BPS bytes/s")
    parser.add_argument("--no-frame", action="store_true", help=f"serve no {FRAME_NAME}")
    parser.add_argument("--short-frame", action="store_true",
                        help=f"serve a {FRAME_NAME} of {SHORT_FRAME_SIZE} bytes")
    parser.add_argument("--refuse-log", action="store_true", help=f"answer RETR {LOG_NAME} with 550")
    parser.add_argument("--time-limit", type=float, default=600, metavar="SECS",
                        help="stop after SECS seconds (default 600)")
    parser.add_argument("--log", metavar="FILE", help="append every command received to FILE")
    parser.add_argument("--quiet", action="store_true", help="no server log on stderr")
    parser.add_argument("--devices", type=int, default=1, metavar="N",
                        help="play N devices, each on its own port (from --port upwards, or any "
                             "free ports with --port 0) and in its own folder ROOT/dev-NN")
    parser.add_argument("--fault-devices", metavar="LIST",
                        help="comma-separated device numbers, from 0, that the fault options "
                             "apply to (default: every device); --rate applies to all")
    args = parser.parse_args(argv)
    if not 1 <= args.devices <= MAX_DEVICES:
        parser.error(f"--devices must be 1-{MAX_DEVICES}")
    if args.port and args.port + args.devices - 1 > 65535:
        parser.error("--port leaves no room for that many devices")
    try:
        args.fault_devices = parse_device_list(args.fault_devices, args.devices)
    except ValueError as error:
        parser.error(f"--fault-devices: {error}")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be 0-65535")
    if args.drop_after is not None and args.drop_after < 0:
        parser.error("--drop-after must not be negative")
    if args.rate is not None and args.rate <= 0:
        parser.error("--rate must be positive")
    if args.time_limit <= 0:
        parser.error("--time-limit must be positive")
    return args


def prepare_root(root, args):
    os.makedirs(root, exist_ok=True)
    frame_path = os.path.join(root, FRAME_NAME)
    if args.no_frame:
        if os.path.exists(frame_path):
            os.remove(frame_path)
    else:
        frame = make_frame()
        with open(frame_path, "wb") as out:
            out.write(frame[:SHORT_FRAME_SIZE] if args.short_frame else frame)
    with open(os.path.join(root, LOG_NAME), "wb") as out:
        out.write(make_log())


class GeneratedStream:
    """A producer of `size` bytes made on the fly: `head`, then `filler` over and over."""

    CHUNK = 256 * 1024

    def __init__(self, size, head, filler):
        self.left = size
        self.head = head[:size]
        block = filler * (self.CHUNK // len(filler) + 1)
        self.block = block[:self.CHUNK]

    def more(self):
        if self.left <= 0:
            return b""
        if self.head:
            data, self.head = self.head, b""
        else:
            data = self.block[:self.left]
        self.left -= len(data)
        return data


def with_reply_faults(handler_class, args):
    """The device handler with the reply fault options of add_reply_fault_options."""
    generated = {}
    if args.huge_frame is not None:
        generated[FRAME_NAME] = (args.huge_frame, make_frame(), b"\xAA\x55")
    if args.huge_log is not None:
        generated[LOG_NAME] = (args.huge_log, make_log(), b"[  999.999] app: still talking\r\n")

    class SlowStoreReplyDTP(handler_class.dtp_handler):
        def close(self):
            reset = args.cut_log == "reset" or getattr(self.cmd_channel, "reset_download", False)
            if reset and not self.receive and not self._closed:
                # A zero linger time turns the close into a reset.
                try:
                    self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                except OSError:
                    pass
            delay = args.store_reply_delay
            uploaded = not self._closed and self.receive and self._resp
            if uploaded and args.verdict_with_226:
                resp, self._resp = self._resp, ()
                channel = self.cmd_channel
                super().close()
                if not channel._closed:
                    channel.push(f"{resp[0]}\r\n214 Firmware upgrade done.\r\n")
                return
            if uploaded and args.preliminary_every:
                self._resp = ()
                channel = self.cmd_channel
                super().close()
                handle = []

                def still_busy():
                    if channel._closed:
                        handle[0].cancel()
                        return
                    channel.push("150 Still writing the flash.\r\n")

                handle.append(channel.ioloop.call_every(args.preliminary_every, still_busy,
                                                        _errback=channel.handle_error))
                return
            if not delay or self._closed or not self.receive or not self._resp:
                super().close()
                return
            # The data connection closes now; the 226 follows when the "flash" is written.
            resp, self._resp = self._resp, ()
            channel = self.cmd_channel
            super().close()

            def answer():
                if not channel._closed:
                    channel.respond(resp[0], logfun=resp[1])

            channel.ioloop.call_later(delay, answer, _errback=channel.handle_error)

    class FaultyDeviceHandler(handler_class):
        dtp_handler = SlowStoreReplyDTP
        _greeter = None

        def handle(self):
            if not args.busy_greeting:
                super().handle()
                return
            self.on_connect()

            def busy():
                if not self._closed:
                    self.push("120 Device busy, ready in a minute.\r\n")

            busy()
            self._greeter = self.ioloop.call_every(0.5, busy, _errback=self.handle_error)

        def close(self):
            if self._greeter is not None and not self._greeter.cancelled:
                self._greeter.cancel()
            for silent in getattr(self, "silent_sockets", []):
                silent.close()
            self.silent_sockets = []
            super().close()

        def ftp_PCFWUPGD(self, line):
            if args.upgrade_delay:
                answer = self._answer_upgrade

                def late():
                    if not self._closed:
                        answer(line)

                self.ioloop.call_later(args.upgrade_delay, late, _errback=self.handle_error)
                return
            self._answer_upgrade(line)

        def _answer_upgrade(self, line):
            if args.upgrade_reply is None:
                super().ftp_PCFWUPGD(line)
                return
            self.respond(f"{args.upgrade_reply} Upgrade answer set by --upgrade-reply.")

        def ftp_PASV(self, line):
            if not args.silent_data_port:
                return super().ftp_PASV(line)
            # A listener with no room in its accept queue, filled by a connection of our own:
            # the client's handshake is never answered. Kept until the session ends.
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind((HOST, 0))
            listener.listen(0)
            port = listener.getsockname()[1]
            fillers = []
            for _ in range(4):
                filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                filler.setblocking(False)
                filler.connect_ex((HOST, port))
                fillers.append(filler)
            self.silent_sockets = getattr(self, "silent_sockets", []) + [listener] + fillers
            self.respond("227 Entering passive mode (%s,%d,%d)."
                         % (HOST.replace(".", ","), port >> 8, port & 0xFF))

        def ftp_FWSTATUS(self, line):
            if args.verdict_with_226:
                self.respond("213 Firmware image rejected.")
            elif args.status_reply is not None:
                self.respond(f"{args.status_reply} Status answer set by --status-reply.")
            else:
                super().ftp_FWSTATUS(line)
            if args.flood_after_verdict:
                line = b"211 The device keeps talking about nothing in particular.\r\n"
                self.push_with_producer(GeneratedStream(args.flood_after_verdict, b"", line))

        def ftp_ALLO(self, line):
            if args.allo_delay:
                answer = super().ftp_ALLO

                def late():
                    if not self._closed:
                        answer(line)

                self.ioloop.call_later(args.allo_delay, late, _errback=self.handle_error)
                return
            super().ftp_ALLO(line)
            if args.stale_226:
                self.respond("226 Transfer complete.")

        def ftp_SIZE(self, path):
            name = os.path.basename(path)
            if args.size_reply is not None:
                self.respond(f"213 {args.size_reply}")
            elif name in generated:
                self.respond(f"213 {generated[name][0]}")
            else:
                super().ftp_SIZE(path)

        def ftp_RETR(self, file):
            name = os.path.basename(file)
            self.reset_download = args.reset_after_log and name == LOG_NAME
            if args.cut_log and name == LOG_NAME:
                half = make_log()[:len(make_log()) // 2]
                self.push_dtp_data(GeneratedStream(len(half), half, b" "), isproducer=True,
                                   cmd="RETR")
                return file
            if name not in generated:
                return super().ftp_RETR(file)
            size, head, filler = generated[name]
            self.push_dtp_data(GeneratedStream(size, head, filler), isproducer=True, cmd="RETR")
            return file

    return FaultyDeviceHandler


def build_server(root, args, command_log, ioloop=None, log_tag=None):
    # Imported here so that --write-frame and --help work without pyftpdlib.
    from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
    from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
    from pyftpdlib.servers import FTPServer

    class DeviceAuthorizer(DummyAuthorizer):
        refuse = args.refuse_login

        def validate_authentication(self, username, password, handler):
            if self.refuse:
                raise AuthenticationFailed("Login refused by device.")
            super().validate_authentication(username, password, handler)

    device_authorizer = DeviceAuthorizer()
    with warnings.catch_warnings():
        # pyftpdlib warns about anonymous write access; here it is the point.
        warnings.simplefilter("ignore", RuntimeWarning)
        device_authorizer.add_anonymous(root, perm="elradfmw")

    dtp_base = ThrottledDTPHandler if args.rate else DTPHandler

    class DeviceDTPHandler(dtp_base):
        drop_after = args.drop_after
        if args.rate:
            read_limit = args.rate
            write_limit = args.rate
            # Chunks of about 20 ms keep the pace even; the base class would let a whole second's
            # worth through at once.
            auto_sized_buffers = False
            ac_in_buffer_size = ac_out_buffer_size = max(512, min(65536, args.rate // 50))
            _pace_start = None
            _pace_bytes = 0

        def _throttle_bandwidth(self, len_chunk, max_speed):
            # Pause the channel whenever it runs ahead of the average rate since the first byte.
            now = time.monotonic()
            if self._pace_start is None:
                self._pace_start = now
            self._pace_bytes += len_chunk
            ahead = self._pace_start + self._pace_bytes / max_speed - now
            if ahead <= 0.001:
                return

            def resume():
                self.add_channel(events=self.ioloop.READ if self.receive else self.ioloop.WRITE)

            self.del_channel()
            self._cancel_throttler()
            self._throttler = self.ioloop.call_later(ahead, resume, _errback=self.handle_error)

        def use_sendfile(self):
            return not args.send_trickle and super().use_sendfile()

        def send(self, data):
            if not args.send_trickle:
                return super().send(data)
            sent = super().send(data[:1])
            self._pause(args.send_trickle, self.ioloop.WRITE)
            return sent

        def _pause(self, secs, events):
            def resume():
                if not self._closed:
                    self.add_channel(events=events)

            self.del_channel()
            self.ioloop.call_later(secs, resume, _errback=self.handle_error)

        def recv(self, buffer_size):
            if args.read_trickle:
                buffer_size = min(buffer_size, 1024)
            if self.drop_after is not None:
                # Read no further than the limit, so the partial file is exactly N bytes long.
                buffer_size = max(1, min(buffer_size, self.drop_after - self.tot_bytes_received))
            return super().recv(buffer_size)

        def handle_read(self):
            if self.drop_after is not None and self.tot_bytes_received >= self.drop_after:
                self._drop_link()
                return
            super().handle_read()
            if self.drop_after is not None and self.tot_bytes_received >= self.drop_after:
                self._drop_link()
            elif self._closed:
                return
            elif (args.stop_reading_after is not None and
                  self.tot_bytes_received >= args.stop_reading_after):
                self.del_channel()  # the connection stays, and nothing is read ever again
            elif args.read_trickle:
                self._pause(args.read_trickle, self.ioloop.READ)

        # The base class binds this alias to its own handle_read; without repeating it here the
        # override above would never run.
        handle_read_event = handle_read

        def _drop_link(self):
            # Like a device that reboots mid-transfer: both sockets go, no reply is sent.
            self.transfer_finished = False
            self._resp = ()
            self.cmd_channel.close()

    vendor_cmds = dict(FTPHandler.proto_cmds)
    vendor_cmds["PCFWUPGD"] = dict(perm=None, auth=True, arg=None,
                                   help="Syntax: PCFWUPGD (prepare for a firmware image).")
    vendor_cmds["FWSTATUS"] = dict(perm=None, auth=True, arg=None,
                                   help="Syntax: FWSTATUS (verdict on the last firmware image).")

    class DeviceHandler(FTPHandler):
        proto_cmds = vendor_cmds
        authorizer = device_authorizer
        banner = "Zelkor FTP service ready."
        auth_failed_timeout = 0
        dtp_handler = DeviceDTPHandler
        # Upgrade state belongs to the control connection: PCFWUPGD arms it, a complete upload
        # after that fills it.
        upgrade_requested = False
        image_received = False
        log_tag = None

        def pre_process_command(self, line, cmd, arg):
            if command_log is not None:
                shown = "******" if cmd == "PASS" else arg
                tag = "" if self.log_tag is None else f"{self.log_tag} "
                command_log.write(tag + (cmd + " " + shown).rstrip() + "\n")
                command_log.flush()
            super().pre_process_command(line, cmd, arg)

        def ftp_PCFWUPGD(self, line):
            if args.refuse_upgrade:
                self.respond("550 Upgrade not possible now.")
                return
            self.upgrade_requested = True
            self.image_received = False
            self.respond("200 Ready for firmware image.")

        def ftp_FWSTATUS(self, line):
            if args.no_verdict:
                return  # the device is still busy, for ever
            if self.upgrade_requested and self.image_received and not args.bad_image:
                self.respond("214 Firmware upgrade done.")
            elif self.upgrade_requested and self.image_received:
                self.respond("213 Firmware image rejected.")
            else:
                self.respond("213 No firmware image received.")

        def ftp_RETR(self, file):
            if args.refuse_log and os.path.basename(file) == LOG_NAME:
                self.respond("550 Log not available.")
                return None
            return super().ftp_RETR(file)

        def on_file_received(self, file):
            if self.upgrade_requested:
                self.image_received = True

    DeviceHandler = with_reply_faults(DeviceHandler, args)
    server = FTPServer((HOST, args.port), DeviceHandler, ioloop=ioloop)
    # The command log names the device by its port once there is more than one.
    if log_tag is not None:
        DeviceHandler.log_tag = server.address[1]
    return server


def serve(servers, time_limit):
    stop = []

    def request_stop(signum, frame):
        stop.append(signum)

    signal.signal(signal.SIGTERM, request_stop)
    signal.signal(signal.SIGINT, request_stop)
    deadline = time.monotonic() + time_limit
    wait = 0.2
    # Every device shares one loop: one process stays cheap for dozens of devices.
    ioloop = servers[0].ioloop
    try:
        while not stop and time.monotonic() < deadline:
            # One poll at a time so the stop flag and the deadline are seen; the scheduler's next
            # due call (throttled transfers) shortens the wait.
            next_due = ioloop.loop(wait, blocking=False)
            wait = 0.2 if next_due is None else max(0.0, min(0.2, next_due))
    finally:
        ioloop.close()


def main(argv):
    args = parse_args(argv)
    if args.write_frame:
        write_frame(args.write_frame)
        return 0

    logging.basicConfig(level=logging.WARNING if args.quiet else logging.INFO,
                        format="[zelkor-sim] %(message)s", stream=sys.stderr)
    if args.quiet:
        logging.getLogger("pyftpdlib").setLevel(logging.ERROR)

    own_root = args.root is None
    root = tempfile.mkdtemp(prefix="zelkor-sim-") if own_root else os.path.abspath(args.root)
    command_log = open(args.log, "a", encoding="utf-8") if args.log else None
    try:
        servers = []
        if args.devices == 1:
            prepare_root(root, args)
            servers.append(build_server(root, args, command_log))
            roots = [root]
        else:
            from pyftpdlib.ioloop import IOLoop

            ioloop = IOLoop()
            defaults = parse_args([])
            width = max(2, len(str(args.devices - 1)))
            roots = [os.path.join(root, f"dev-{i:0{width}d}") for i in range(args.devices)]
            for index, device_root in enumerate(roots):
                own = device_args(args, defaults, index)
                own.port = args.port + index if args.port else 0
                prepare_root(device_root, own)
                servers.append(build_server(device_root, own, command_log, ioloop, log_tag=True))
        for server, device_root in zip(servers, roots):
            host, port = server.address[:2]
            logging.getLogger("pyftpdlib").info("Zelkor device on %s:%s, root %s", host, port,
                                                device_root)
            print(f"listening {host} {port}", flush=True)
        serve(servers, args.time_limit)
    finally:
        if command_log is not None:
            command_log.close()
        if own_root:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
