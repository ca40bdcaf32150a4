#!/usr/bin/python3
"""A blind technician's whole road, with the keyboard alone and Debian's own screen reader.

Starts, each of its own and inside a private temporary directory: a virtual X server, a D-Bus
session bus, the accessibility bus, speech-dispatcher with its dummy output module (no sound card
needed), Orca writing everything it would say to its debug log, the device simulator on
127.0.0.1 and the program against it. Then, with keys typed through the X server by xdotool
only: Tab until Orca says Connect is a push button, Space, and the device logs the login while
Orca says the connection is established; Shift+R, and Orca says Capture Image is there; Tab to
it, Space, and Orca says Save Image is there; Tab to it, Return, type a name in the save dialog,
Return, the picture is saved and Orca names the window's focused button again; Tab to Select
File, Return, type the firmware's name in the file dialog, Return, and Orca says the selected
file; Tab to Start Upgrade, Space, and Orca says the status while the device works and the
verdict; Return closes the box, Orca names a button of the window, and the next Tab is spoken.
What Orca said is read from its debug log and printed as a transcript.

By default no window manager runs on the display: where one would give the window the keyboard
back after a dialog closes, the test does it with xdotool. With --window-manager, openbox runs
as on a technician's desktop, every key goes to whatever X window has the focus (no window is
ever focused by the test), the dialogs are answered by typing, and the file dialog is opened and
closed several times: after each closing, Tab must be spoken for a button of the window. Without
openbox that road exits with status 77 (skipped).

    /usr/bin/python3 tests/accessibility/run_orca.py --program build/zelkor-upgrade --source .

Every wait is bounded, the simulator has a time limit, and every process started here is stopped
on the way out.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_atspi import (BUS_LAUNCHER, PYTHON, WINDOW_TITLE, Failure, Processes,  # noqa: E402
                       read_line, start_session, wait_for)

ORCA = "/usr/bin/orca"
# The exit status ctest reads as skipped.
SKIPPED = 77
# Qt's double-click interval, with a margin: activation keys closer than this count as a double
# press.
DOUBLE_PRESS_SECONDS = 0.6
SPEECH = re.compile(r"SPEECH OUTPUT: '(.*?)'(?=\{'established|\s+voice=|\s*$)", re.M)
WINDOW_BUTTON = (r"\b(Connect|Disconnect|Select File|Start Upgrade|Cancel Upgrade|Capture Image|"
                 r"Save Image|Capture Log|Save Log) push button")
SPEECHD_CONF = """\
AddModule "dummy" "sd_dummy" ""
DefaultModule dummy
LanguageDefaultModule "en" "dummy"
AudioOutputMethod "libao"
LogLevel 1
"""


def log(message):
    print(f"[orca] {message}", flush=True)


class Speech:
    """What Orca has said so far, read from its debug log."""

    def __init__(self, path):
        self.path = path
        self.mark = 0

    def lines(self):
        try:
            with open(self.path, errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return SPEECH.findall(text)

    def since_mark(self):
        return self.lines()[self.mark:]

    def set_mark(self):
        self.mark = len(self.lines())

    def wait_said(self, what, pattern, timeout):
        """Waits until Orca says something matching pattern after the mark; moves the mark past
        it and returns it."""
        regex = re.compile(pattern)

        def said():
            for index, line in enumerate(self.since_mark()):
                if regex.search(line):
                    return self.mark + index + 1, line
            return None

        position, line = wait_for(f"Orca to say {what}", said, timeout)
        self.mark = position
        return line


class Road:
    def __init__(self, env, speech, window, timeout, managed=False):
        self.env = env
        self.speech = speech
        self.window = window
        self.timeout = timeout
        # A window manager gives the windows the keyboard; keys go wherever it has put it.
        self.managed = managed

    def xdotool(self, *args):
        return subprocess.run(["timeout", "20", "xdotool"] + [str(a) for a in args],
                              env=self.env, check=True, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)

    def active_window(self):
        done = subprocess.run(["timeout", "10", "xdotool", "getactivewindow"], env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        text = done.stdout.decode().strip()
        return text if done.returncode == 0 and text.isdigit() else None

    def wait_active(self, window, what):
        wait_for(what, lambda: self.active_window() == str(window), self.timeout)

    def key(self, name, window=None):
        if self.managed:
            if window is not None:
                # Only looked at, never forced: the key goes where the focus is.
                self.wait_active(window, "the window meant for the key to have the keyboard")
            self.xdotool("key", name)
            return
        self.xdotool("windowfocus", "--sync", window or self.window, "key", name)

    def refocus(self):
        """Gives the window the keyboard back, as a window manager does when a dialog of the
        window closes; with one running, waits until it has."""
        if self.managed:
            self.wait_active(self.window, "the window to have the keyboard back")
            return
        self.xdotool("windowfocus", "--sync", self.window)

    def type_text(self, window, text):
        if self.managed:
            self.wait_active(window, "the dialog to have the keyboard")
            self.xdotool("type", "--delay", "80", text)
            return
        self.xdotool("windowfocus", "--sync", window, "type", "--delay", "80", text)

    def back_on_window(self, what):
        """After a dialog of the window closed and the window has the keyboard again: Orca says
        the focused button of the window, or, when it presented the window's activation after
        the focus (it does so on a loaded machine), the next Tab makes it say one. Returns what
        it said."""
        try:
            return self.speech.wait_said(what, WINDOW_BUTTON, min(self.timeout, 10))
        except Failure:
            log(f"Orca said no button of the window on its own ({what}); pressing Tab")
        self.speech.set_mark()
        self.key("Tab")
        return self.speech.wait_said(f"{what}, after Tab", WINDOW_BUTTON, self.timeout)

    def tab_until(self, caption, tries=10):
        """Tabs until the button Orca last named is caption, spoken as a push button; returns
        what it said."""
        pattern = re.compile(r"\b" + re.escape(caption) + r" push button")
        for _ in range(tries):
            buttons = [line for line in self.speech.lines() if "push button" in line]
            if buttons and pattern.search(buttons[-1]):
                self.speech.set_mark()
                return buttons[-1]
            self.speech.set_mark()
            self.key("Tab")
            self.speech.wait_said("a push button after Tab", r"push button", self.timeout)
        raise Failure(f"{tries} Tabs and Orca never said {caption} push button")

    def find_window(self, title, timeout):
        def search():
            done = subprocess.run(["timeout", "10", "xdotool", "search", "--onlyvisible",
                                   "--name", "^" + re.escape(title) + "$"], env=self.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            ids = done.stdout.decode().split()
            return ids[0] if ids else None

        return wait_for(f'a window titled "{title}"', search, timeout)


def run(args):
    tools = ["Xvfb", "dbus-daemon", "timeout", "xdotool", "speech-dispatcher"]
    missing = [t for t in tools if not shutil.which(t)]
    if not os.access(ORCA, os.X_OK):
        missing.append(ORCA)
    if missing or not os.access(BUS_LAUNCHER, os.X_OK):
        raise Failure(f"missing tools: {missing or [BUS_LAUNCHER]}")

    processes = Processes()
    work = tempfile.mkdtemp(prefix="zelkor-orca-")
    transcript = []
    speech = None
    try:
        env, cwd = start_session(processes, work)
        home = env["HOME"]
        runtime = env["XDG_RUNTIME_DIR"]
        if args.window_manager:
            with open(os.path.join(work, "openbox.log"), "wb") as out:
                processes.start("openbox", ["timeout", "-k", "5", str(int(args.timeout * 12)),
                                            "openbox", "--sm-disable"],
                                env=env, stdout=out, stderr=subprocess.STDOUT)

        # speech-dispatcher of our own, on a socket of our own, speaking through the dummy
        # module; the same settings in the user's folder should Orca's client start one itself.
        speechd_conf = os.path.join(work, "speechd")
        for folder in (speechd_conf, os.path.join(env["XDG_CONFIG_HOME"], "speech-dispatcher")):
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "speechd.conf"), "w") as f:
                f.write(SPEECHD_CONF)
        # libao's null driver: no sound card, no sound server.
        with open(os.path.join(home, ".libao"), "w") as f:
            f.write("default_driver=null\n")
        socket_path = os.path.join(runtime, "speechd.sock")
        processes.start("speech-dispatcher",
                        ["speech-dispatcher", "-s", "-t", "60", "-C", speechd_conf,
                         "-S", socket_path, "-P", os.path.join(work, "speechd.pid"),
                         "-L", work],
                        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("speech-dispatcher's socket", lambda: os.path.exists(socket_path), 20)
        env["SPEECHD_ADDRESS"] = f"unix_socket:{socket_path}"

        debug_file = os.path.join(work, "orca-debug.out")
        speech = Speech(debug_file)
        # Debian's Orca as it is, started through this script only so that its debug log is
        # written line by line (it is read while Orca runs). No --replace: that would stop every
        # Orca of this user, not only ours.
        orca_output = os.path.join(work, "orca.out")
        with open(orca_output, "wb") as out:
            processes.start("orca", ["timeout", "-k", "5", str(int(args.timeout * 12)), PYTHON,
                                     os.path.abspath(__file__), "--run-orca", ORCA,
                                     "--user-prefs", os.path.join(home, "orca"),
                                     "--debug-file", debug_file],
                            env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            speech.wait_said("that it is on", r"Screen reader on", args.timeout)
        except Failure:
            with open(orca_output, errors="replace") as out:
                sys.stderr.write(out.read()[-2000:])
            raise
        log("Orca is on")

        command_log = os.path.join(work, "simulator.log")
        simulator = processes.start(
            "simulator", [PYTHON, os.path.join(args.source, "tools", "zelkor_device_sim.py"),
                          "--port", "0", "--time-limit", str(int(args.timeout * 6)),
                          "--log", command_log, "--quiet"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        listening = read_line(simulator.stdout, 20, "simulator's listening line").split()
        if listening[:2] != ["listening", "127.0.0.1"]:
            raise Failure(f"simulator said {listening}")
        port = listening[2]

        # The files lie in the program's folder, where its dialogs open: a short name is typed,
        # as a user would, instead of a long path whose every key floods the reader with events.
        firmware = os.path.join(cwd, "fw.bin")
        with open(firmware, "wb") as f:
            f.write(os.urandom(64 * 1024))

        program_env = dict(env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                           ZELKOR_DEVICE=f"127.0.0.1:{port}")
        with open(os.path.join(work, "program.log"), "wb") as program_output:
            program = processes.start("program", [os.path.abspath(args.program)], cwd=cwd,
                                      env=program_env, stdout=program_output,
                                      stderr=subprocess.STDOUT)

        road = Road(env, speech, None, args.timeout, managed=args.window_manager)
        road.window = road.find_window(WINDOW_TITLE, args.timeout)
        if road.managed:
            road.wait_active(road.window, "the window manager to give the window the keyboard")
        else:
            # No window manager gives the new window the keyboard: the user's first click would.
            road.xdotool("windowfocus", "--sync", road.window)
        # The window opens with the focus on Connect.
        speech.wait_said("the window's first button", r"push button", args.timeout)

        def simulator_saw(word):
            try:
                with open(command_log) as f:
                    return word in f.read()
            except FileNotFoundError:
                return False

        # Connect.
        road.tab_until("Connect")
        log("Tab reached Connect, spoken as a push button")
        if simulator_saw("USER"):
            raise Failure("the device saw a login before Space")
        road.key("space")
        wait_for("the simulator to log the login", lambda: simulator_saw("USER anonymous"),
                 args.timeout)
        speech.wait_said("the connection", r"Connection is Established With Zelkor",
                         args.timeout)
        log("Space pressed Connect; Orca said the connection is established")

        # The service road: Shift+R reveals Capture Image, spoken as it appears; its capture
        # brings Save Image, spoken too, and Save Image's dialog takes a path.
        speech.set_mark()
        road.key("shift+r")
        speech.wait_said("that Capture Image is there", r"Capture Image button shown",
                         args.timeout)
        road.tab_until("Capture Image")
        road.key("space")
        speech.wait_said("that Save Image is there", r"Save Image button shown", args.timeout)
        road.tab_until("Save Image")
        road.key("Return")
        dialog = road.find_window("Save Image", args.timeout)
        saved = os.path.join(cwd, "screen.png")
        road.type_text(dialog, os.path.basename(saved))
        speech.set_mark()
        road.key("Return", dialog)
        wait_for("the picture to be saved", lambda: os.path.exists(saved), args.timeout)
        road.refocus()
        back = road.back_on_window("a button of the window once the dialog closed")
        log(f"the save dialog closed; Orca said: {back}")
        log("Shift+R, Space on Capture Image, Return on Save Image: each revealed button "
            "was spoken and the picture saved")

        # Select File: the dialog takes the path, Orca says the file.
        road.tab_until("Select File")
        road.key("Return")
        dialog = road.find_window("Choose a file to open", args.timeout)
        road.type_text(dialog, os.path.basename(firmware))
        speech.set_mark()
        road.key("Return", dialog)
        speech.wait_said("the selected file", r"Selected File : fw\.bin", args.timeout)
        speech.set_mark()
        road.refocus()
        back = road.back_on_window("a button of the window once the dialog closed")
        log("Return on Select File, a name and Return: Orca said the selected file")

        if road.managed:
            # Orca used to lose the window after some closings of this dialog: every closing
            # must leave Tab spoken for a button of the window.
            for round_ in range(1, args.dialog_rounds + 1):
                road.tab_until("Select File")
                road.key("Return")
                dialog = road.find_window("Choose a file to open", args.timeout)
                road.type_text(dialog, os.path.basename(firmware))
                road.key("Return", dialog)
                wait_for("the file dialog to close", lambda: not window_exists(env, dialog),
                         args.timeout)
                road.refocus()
                road.back_on_window(f"a button of the window after closing {round_}")
                speech.set_mark()
                road.key("Tab")
                said = speech.wait_said(f"a button after Tab, closing {round_}", WINDOW_BUTTON,
                                        args.timeout)
                log(f"closing {round_} of the file dialog; the next Tab: Orca said: {said}")

        # Start Upgrade: the status while the device works and the verdict box are spoken.
        road.tab_until("Start Upgrade")
        road.key("space")
        started = time.monotonic()
        speech.wait_said("the device at work", r"Please Do Not Unplug", args.timeout * 3)
        speech.wait_said("the verdict", r"Firmware Upgrade Successfully Done", args.timeout * 3)
        if not simulator_saw("FWSTATUS"):
            raise Failure("Orca spoke a verdict the device was never asked for")
        box = road.find_window("Notification", args.timeout)
        # An upgrade of the small image over loopback may end within the double-click interval
        # (Qt's 400 ms) of the Space that started it; a Return that soon is the second press of
        # a double press, which the window keeps from the box the first one opened.
        time.sleep(max(0.0, DOUBLE_PRESS_SECONDS - (time.monotonic() - started)))
        road.key("Return", box)
        wait_for("the verdict box to close", lambda: not window_exists(env, box), args.timeout)
        road.refocus()
        back = road.back_on_window("the button the focus came back to")
        log(f"the box closed on Return; Orca said: {back}")
        speech.set_mark()
        road.key("Tab")
        after = speech.wait_said("a button of the window after Tab", r"Disconnect",
                                 args.timeout)
        log(f"the next Tab: Orca said: {after}")

        if program.poll() is not None:
            raise Failure(f"the program ended with status {program.returncode}")
    finally:
        if speech:
            transcript = speech.lines()
        processes.stop_all()
        if args.keep:
            log(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
        if transcript:
            log("what Orca said:")
            for line in transcript:
                log(f"    {line}")


def window_exists(env, window):
    done = subprocess.run(["timeout", "10", "xdotool", "getwindowname", str(window)], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        return False
    visible = subprocess.run(["timeout", "10", "xdotool", "search", "--onlyvisible", "--name",
                              "."], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return str(window) in visible.stdout.decode().split()


def run_orca(argv):
    """Runs Orca's own launcher with its debug file line-buffered."""
    import builtins
    import runpy

    debug_file = argv[argv.index("--debug-file") + 1]
    plain_open = builtins.open

    def line_buffered_open(file, mode="r", *args, **kwargs):
        if file == debug_file and "w" in mode:
            return plain_open(file, mode, buffering=1)
        return plain_open(file, mode, *args, **kwargs)

    builtins.open = line_buffered_open
    sys.argv = argv
    runpy.run_path(argv[0], run_name="__main__")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--run-orca":
        return run_orca(sys.argv[2:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the zelkor-upgrade executable")
    parser.add_argument("--source", required=True, help="the source tree (for the simulator)")
    parser.add_argument("--timeout", type=float, default=30, help="bound of each wait, seconds")
    parser.add_argument("--keep", action="store_true", help="keep the working folder")
    parser.add_argument("--window-manager", action="store_true",
                        help="run openbox and send every key to whatever window has the focus")
    parser.add_argument("--dialog-rounds", type=int, default=6,
                        help="closings of the file dialog on the window-manager road")
    args = parser.parse_args()
    if args.window_manager and not shutil.which("openbox"):
        print("SKIP: openbox is not installed", flush=True)
        return SKIPPED
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        run(args)
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
