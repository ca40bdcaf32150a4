#!/usr/bin/python3
"""The window as a screen reader meets it: through the desktop's AT-SPI accessibility tree.

Starts, each of its own and inside a private temporary directory: a virtual X server (Xvfb,
on a display number it picks free), a D-Bus session bus, the accessibility bus launcher, the
device simulator on 127.0.0.1 and the program against it. A client on Debian's python3-pyatspi
then finds the program's frame and buttons by role and name, checks what it reads, presses
Connect through the accessibility action, and the simulator's command log must show the login;
then types the service key through the registry, and the revealed button must join the tree;
pressing it must bring the captured picture into the tree, described.

    /usr/bin/python3 tests/accessibility/run_atspi.py --program build/zelkor-upgrade --source .

Everything is bounded: the simulator has a time limit, every wait a timeout, the client runs
under `timeout`, and every process started here is stopped on the way out. Prints the tree as
read in each state it reaches.
"""

import argparse
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3"
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
WINDOW_TITLE = "Zelkor Upgrade Utility"
START_BUTTONS = ["Connect", "Select File", "Start Upgrade", "Cancel Upgrade"]


class Failure(Exception):
    pass


def log(message):
    print(f"[atspi] {message}", flush=True)


def read_line(stream, timeout, what):
    """One line from a child's pipe, or Failure after timeout seconds."""
    end = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise Failure(f"no {what} within {timeout:.0f} s")
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            raise Failure(f"{what}: the process closed its output")
        data += chunk
    return data.decode().strip()


def wait_for(what, probe, timeout):
    end = time.monotonic() + timeout
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() >= end:
            raise Failure(f"gave up after {timeout:.0f} s waiting for {what}")
        time.sleep(0.1)


class Processes:
    """Everything started here, stopped in reverse order on exit."""

    def __init__(self):
        self.started = []

    def start(self, name, args, **kwargs):
        process = subprocess.Popen(args, start_new_session=True, **kwargs)
        self.started.append((name, process))
        return process

    def stop_all(self):
        for name, process in reversed(self.started):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait(timeout=5)
        self.started.clear()


# ---------------------------------------------------------------------------------------------
# The client: runs in its own process (so a stuck D-Bus call cannot hang the run), with the
# session's DISPLAY and bus in its environment. Prints one JSON object per state read.


def client_main(timeout):
    import pyatspi

    def states_of(acc):
        names = []
        states = acc.getState()
        for state, name in ((pyatspi.STATE_ENABLED, "enabled"),
                            (pyatspi.STATE_SENSITIVE, "sensitive"),
                            (pyatspi.STATE_SHOWING, "showing"),
                            (pyatspi.STATE_VISIBLE, "visible")):
            if states.contains(state):
                names.append(name)
        return names

    def describe(acc):
        acc.clearCache()
        entry = {"role": acc.getRoleName(), "name": acc.name, "states": states_of(acc)}
        try:
            entry["value"] = acc.queryValue().currentValue
        except NotImplementedError:
            pass
        if acc.description:
            entry["description"] = acc.description
        return entry

    def children_of(frame):
        frame.clearCache()
        return [frame.getChildAtIndex(i) for i in range(frame.childCount)]

    def find_frame():
        desktop = pyatspi.Registry.getDesktop(0)
        desktop.clearCache()
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is None or app.name != "zelkor-upgrade":
                continue
            app.clearCache()
            for j in range(app.childCount):
                frame = app.getChildAtIndex(j)
                if frame is not None and frame.getRoleName() == "frame" \
                        and frame.name == WINDOW_TITLE:
                    return frame
        return None

    def emit(state, frame):
        print(json.dumps({"state": state, "frame": describe(frame),
                          "children": [describe(c) for c in children_of(frame)]}), flush=True)

    frame = wait_for("the program's frame in the desktop's tree", find_frame, timeout)
    emit("start", frame)

    buttons = {c.name: c for c in children_of(frame) if c.getRoleName() == "push button"}
    if list(buttons) != START_BUTTONS:
        raise Failure(f"buttons read {list(buttons)}, expected {START_BUTTONS}")
    if "enabled" in states_of(buttons["Select File"]):
        raise Failure("Select File reads as available before connecting")
    if "enabled" not in states_of(buttons["Connect"]):
        raise Failure("Connect reads as unavailable")

    action = buttons["Connect"].queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if "Press" not in names:
        raise Failure(f"Connect offers the actions {names}, no Press")
    action.doAction(names.index("Press"))

    def connected():
        for child in children_of(frame):
            child.clearCache()
            if child.getRoleName() == "push button" and child.name == "Disconnect" \
                    and "enabled" in states_of(child):
                return True
        return False

    wait_for("Connect to read Disconnect", connected, timeout)
    emit("connected", frame)

    # The service key Shift+R, typed through the accessibility registry as a reader's user would
    # type it: Capture Image joins the tree only now.
    if "Capture Image" in [c.name for c in children_of(frame)]:
        raise Failure("Capture Image is in the tree before its key reveals it")
    shift, r = 50, 27  # keycodes of Shift_L and r in the X server's default map
    pyatspi.Registry.generateKeyboardEvent(shift, None, pyatspi.KEY_PRESS)
    pyatspi.Registry.generateKeyboardEvent(r, None, pyatspi.KEY_PRESSRELEASE)
    pyatspi.Registry.generateKeyboardEvent(shift, None, pyatspi.KEY_RELEASE)

    def revealed():
        return any(c.getRoleName() == "push button" and c.name == "Capture Image"
                   for c in children_of(frame))

    wait_for("Capture Image to join the tree after Shift+R", revealed, timeout)
    emit("service key", frame)

    # The capture's preview is read as a described image; Save Image lies over Capture Image.
    capture = [c for c in children_of(frame) if c.name == "Capture Image"][0]
    capture.queryAction().doAction(0)

    def preview():
        children = children_of(frame)
        images = [c for c in children if c.getRoleName() == "image" and c.description]
        names = [c.name for c in children]
        return images and "Save Image" in names and "Capture Image" not in names

    wait_for("the captured picture and Save Image in the tree", preview, timeout)
    emit("capture preview", frame)


# ---------------------------------------------------------------------------------------------
# The session


def free_display(processes, env):
    """Starts Xvfb on a display number it finds free itself (-displayfd)."""
    read_end, write_end = os.pipe()
    xvfb = processes.start(
        "Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end, "rb", buffering=0) as stream:
        number = read_line(stream, 20, "display number from Xvfb")
    if xvfb.poll() is not None:
        raise Failure("Xvfb stopped at once")
    return f":{number}"


def start_session(processes, work):
    """A desktop session of its own under `work`: folders, Xvfb, a session bus and the
    accessibility bus. Returns the environment for programs in it and their working folder."""
    runtime = os.path.join(work, "runtime")
    home = os.path.join(work, "home")
    cwd = os.path.join(work, "cwd")
    for d in (runtime, home, cwd):
        os.makedirs(d, mode=0o700)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_RUNTIME_DIR": runtime,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "GSETTINGS_BACKEND": "memory",
        "LANG": "C.UTF-8",
    }

    env["DISPLAY"] = free_display(processes, env)
    log(f"Xvfb on {env['DISPLAY']}")

    bus = processes.start("dbus-daemon", ["dbus-daemon", "--session", "--nofork",
                                          "--nopidfile", "--print-address=1"],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    env["DBUS_SESSION_BUS_ADDRESS"] = read_line(bus.stdout, 20, "session bus address")
    if not env["DBUS_SESSION_BUS_ADDRESS"].startswith("unix:"):
        raise Failure(f"session bus at {env['DBUS_SESSION_BUS_ADDRESS']}, not a local socket")

    processes.start("at-spi-bus-launcher", [BUS_LAUNCHER, "--launch-immediately"], env=env,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    a11y_address = wait_for("the accessibility bus", lambda: accessibility_bus(env), 20)
    log(f"accessibility bus at {a11y_address.split(',')[0]}")
    return env, cwd


def run(args):
    tools = ["Xvfb", "dbus-daemon", "timeout"]
    missing = [t for t in tools if not shutil.which(t)]
    if missing or not os.access(BUS_LAUNCHER, os.X_OK):
        raise Failure(f"missing tools: {missing or [BUS_LAUNCHER]}")

    processes = Processes()
    work = tempfile.mkdtemp(prefix="zelkor-atspi-")
    try:
        env, cwd = start_session(processes, work)

        command_log = os.path.join(work, "simulator.log")
        simulator = processes.start(
            "simulator", [PYTHON, os.path.join(args.source, "tools", "zelkor_device_sim.py"),
                          "--port", "0", "--time-limit", "120", "--log", command_log, "--quiet"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        listening = read_line(simulator.stdout, 20, "simulator's listening line").split()
        if listening[:2] != ["listening", "127.0.0.1"]:
            raise Failure(f"simulator said {listening}")
        port = listening[2]

        program_env = dict(env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                           ZELKOR_DEVICE=f"127.0.0.1:{port}")
        with open(os.path.join(work, "program.log"), "wb") as program_output:
            program = processes.start("program", [os.path.abspath(args.program)], cwd=cwd,
                                      env=program_env, stdout=program_output,
                                      stderr=subprocess.STDOUT)

        client = subprocess.run(
            ["timeout", "-k", "5", str(args.timeout + 10), PYTHON, os.path.abspath(__file__),
             "--client", "--timeout", str(args.timeout)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=args.timeout + 30)
        for line in client.stdout.decode().splitlines():
            print_state(json.loads(line))
        if client.returncode != 0:
            sys.stderr.write(client.stderr.decode())
            if program.poll() is not None:
                with open(os.path.join(work, "program.log"), "rb") as out:
                    sys.stderr.write(out.read().decode(errors="replace"))
            raise Failure(f"the accessibility client failed (status {client.returncode})")

        def logged_in():
            try:
                with open(command_log) as f:
                    return "USER anonymous" in f.read()
            except FileNotFoundError:
                return False

        wait_for("the simulator to log the login", logged_in, 10)
        if program.poll() is not None:
            raise Failure(f"the program ended with status {program.returncode}")
        log("Connect pressed through the accessibility action: the device saw USER anonymous")
    finally:
        processes.stop_all()
        shutil.rmtree(work, ignore_errors=True)


def accessibility_bus(env):
    """The accessibility bus's address, once the launcher has claimed org.a11y.Bus."""
    result = subprocess.run(
        ["timeout", "5", "dbus-send", "--session", "--print-reply=literal",
         "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = result.stdout.decode().strip()
    return address if result.returncode == 0 and address.startswith("unix:") else None


def print_state(state):
    frame = state["frame"]
    log(f"tree in state '{state['state']}': {frame['role']} \"{frame['name']}\"")
    for child in state["children"]:
        extra = f" value {child['value']:g}" if "value" in child else ""
        described = f" description \"{child['description']}\"" if "description" in child else ""
        log(f"    {child['role']} \"{child['name']}\" [{', '.join(child['states'])}]"
            f"{extra}{described}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", help="the zelkor-upgrade executable")
    parser.add_argument("--source", help="the source tree (for the device simulator)")
    parser.add_argument("--timeout", type=float, default=60, help="bound of each wait, seconds")
    parser.add_argument("--client", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    try:
        if args.client:
            client_main(args.timeout)
        else:
            if not args.program or not args.source:
                parser.error("--program and --source are needed")
            signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
            run(args)
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
