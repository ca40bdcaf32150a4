#!/usr/bin/python3
"""Runs the Windows build's tests under wine, as Windows programs, on this Linux machine.

    /usr/bin/python3 tests/windows/run_wine_tests.py --build build-windows/build \\
        --qt <Qt for Windows> --folder build-windows/zelkor-upgrade \\
        --installer build-windows/zelkor-upgrade-setup.exe --source . --out build-windows/tests

In a fresh wine prefix of its own (Windows 10), on a private Xvfb display:
1. every QtTest program built for Windows, on Qt's offscreen platform, against device
   simulators that tests/windows/simulator_launcher.py starts on the Linux side;
2. zelkorctl.exe from the folder against simulators: an upgrade of several devices with JSON
   receipts, a refused upgrade, and Ctrl+C in the middle of a run, with the same exit statuses
   and results as on Linux; then the paths and files of Windows users: a firmware and a capture
   in a non-ASCII folder past MAX_PATH, a firmware and a capture target that another program
   holds open, a read-only folder;
3. the installer, silently (/S): the files, the Start-menu entry, the uninstaller's registration;
   then the installed window on the windows platform through a whole upgrade (connect, choose the
   file in the file dialog, upgrade, the verdict box), driven with xdotool as a user would; then
   the silent uninstall, after which nothing of it may be left.

Everything talks to 127.0.0.1 only, and every process started is bounded in time.
"""

import argparse
import importlib.util
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"
PYTHON = "/usr/bin/python3"
MINGW_RUNTIME = ["/usr/lib/gcc/x86_64-w64-mingw32/12-posix", "/usr/x86_64-w64-mingw32/lib"]
PRODUCT = "Zelkor Upgrade Utility"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ZelkorUpgradeUtility"
TEST_TIME_LIMIT = 300


def log(message):
    print(f"[wine-tests {time.strftime('%H:%M:%S')}] {message}", flush=True)


def windows_path(path):
    """The path as a Windows program under wine names it (Z: is the Linux root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Failure(Exception):
    pass


class Wine:
    """A prefix of this run's own, and the display its windows go to."""

    def __init__(self, tmp, display, qt):
        self.prefix = os.path.join(tmp, "prefix")
        self.display = display
        self.qt = qt

    def env(self, **extra):
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("QT_", "WINE")) and key not in ("DISPLAY", "XAUTHORITY")}
        # No Mono or Gecko prompt on a fresh prefix; quiet unless asked.
        env.update(WINEPREFIX=self.prefix, WINEDEBUG=os.environ.get("WINEDEBUG", "-all"),
                   WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64",
                   DISPLAY=self.display)
        env.update(extra)
        return env

    def run(self, args, timeout, check=True, **kwargs):
        argv = ["timeout", "-k", "5", str(int(timeout)), WINE] + args
        done = subprocess.run(argv, env=kwargs.pop("env", self.env()), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, **kwargs)
        if check and done.returncode != 0:
            raise Failure(f"wine {' '.join(args)} failed ({done.returncode}): "
                          f"{done.stderr.decode(errors='replace')[-2000:]}")
        return done

    def start(self):
        started = time.monotonic()
        self.run(["wineboot", "--init"], 120)
        self.run(["winecfg", "/v", "win10"], 60)
        self.wait_idle()
        log(f"wine prefix ready in {time.monotonic() - started:.1f} s")

    def wait_idle(self):
        subprocess.run(["timeout", "60", WINESERVER, "-w"], env=self.env())

    def stop(self):
        subprocess.run(["timeout", "30", WINESERVER, "-k"], env=self.env(),
                       stderr=subprocess.DEVNULL)

    def drive_c(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)


class Display:
    def __init__(self, tmp):
        self.tmp = tmp
        self.proc = None
        self.name = None

    def start(self, lifetime):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["timeout", "-k", "5", str(int(lifetime)), "Xvfb", "-displayfd", str(write_end),
             "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        text = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not text.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise Failure("Xvfb did not start")
                text += chunk
        self.name = ":" + text.decode().strip()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)


class Launcher:
    def __init__(self, source, wine, tmp, lifetime):
        self.port_file = os.path.join(tmp, "launcher.port")
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(source, "tests", "windows", "simulator_launcher.py"),
             "--source", source, "--prefix", wine.prefix, "--port-file", self.port_file,
             "--time-limit", str(int(lifetime))],
            stdin=subprocess.DEVNULL, start_new_session=True)
        end = time.monotonic() + 30
        while not os.path.exists(self.port_file):
            if time.monotonic() > end or self.proc.poll() is not None:
                raise Failure("the simulator launcher did not start")
            time.sleep(0.1)
        with open(self.port_file) as f:
            self.port = int(f.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)


def run_test_programs(args, wine, launcher, out):
    """Every test program built for Windows; returns [(name, passed, detail)]."""
    # Qt's project set-up puts Windows programs beside each other, in the build's top folder.
    tests_dir = args.build
    programs = sorted(name for name in os.listdir(tests_dir)
                      if name.startswith("tst_") and name.endswith(".exe"))
    if not programs:
        return [("test programs", False, f"none built in {tests_dir}")]
    search = ";".join(windows_path(p) for p in [os.path.join(args.qt, "bin")] + MINGW_RUNTIME)
    env = wine.env(WINEPATH=search, WINEQT_QPA_PLATFORM="offscreen",
                   ZELKOR_SIMULATOR_LAUNCHER=f"127.0.0.1:{launcher.port}",
                   ZELKOR_SOURCE_DIR=args.source)
    results = []
    for program in programs:
        name = program[:-4]
        started = time.monotonic()
        path = os.path.join(out, f"{name}.txt")
        # QtTest's own file: what a Windows console program writes to a Linux pipe or file
        # under wine does not always arrive.
        with open(os.path.join(out, f"{name}.stdout.txt"), "wb") as output:
            done = subprocess.run(
                ["timeout", "-k", "5", str(TEST_TIME_LIMIT), WINE, program,
                 "-o", windows_path(path) + ",txt"], cwd=tests_dir,
                env=env, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
        seconds = time.monotonic() - started
        passed = done.returncode == 0
        detail = f"{seconds:.1f} s" + ("" if passed else f", exit {done.returncode}, see {path}")
        if not passed:
            with open(path, errors="replace") as f:
                failures = [line.rstrip() for line in f if line.startswith(("FAIL!", "   Loc:"))]
            detail += "".join("\n      " + line for line in failures[:12])
        log(f"{'PASS' if passed else 'FAIL'} {name} ({detail.splitlines()[0]})")
        results.append((name, passed, detail))
    return results


class Simulators:
    """Devices on the Linux side for zelkorctl.exe, one simulator process."""

    def __init__(self, source, tmp, name, devices, extra=()):
        self.dir = os.path.join(tmp, name)
        os.makedirs(os.path.join(self.dir, "root"))
        out = os.path.join(self.dir, "stdout.txt")
        with open(out, "wb") as stdout, open(os.path.join(self.dir, "stderr.txt"), "wb") as err:
            self.proc = subprocess.Popen(
                ["timeout", "-k", "5", "300", PYTHON,
                 os.path.join(source, "tools", "zelkor_device_sim.py"), "--port", "0",
                 "--root", os.path.join(self.dir, "root"), "--devices", str(devices),
                 "--log", os.path.join(self.dir, "commands.log"), "--time-limit", "280",
                 *extra],
                stdin=subprocess.DEVNULL, stdout=stdout, stderr=err, start_new_session=True)
        end = time.monotonic() + 30
        self.ports = []
        while len(self.ports) < devices:
            if time.monotonic() > end or self.proc.poll() is not None:
                raise Failure(f"simulator {name} did not start")
            time.sleep(0.1)
            with open(out) as f:
                self.ports = [int(line.split()[2]) for line in f if line.startswith("listening")]

    def commands(self):
        try:
            with open(os.path.join(self.dir, "commands.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)


def zelkorctl(wine, folder, arguments, timeout=120, interrupt_after=None):
    """Runs zelkorctl.exe; returns (exit status, stdout, stderr)."""
    argv = ["timeout", "-k", "5", str(timeout), WINE,
            os.path.join(folder, "zelkorctl.exe")] + arguments
    proc = subprocess.Popen(argv, env=wine.env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    if interrupt_after is not None:
        time.sleep(interrupt_after)
        # Ctrl+C in a terminal: SIGINT to the program, which wine passes on as CTRL_C_EVENT.
        # timeout(1) runs wine as its child; the program is that child.
        for pid in child_pids(proc.pid):
            os.kill(pid, signal.SIGINT)
    stdout, stderr = proc.communicate(timeout=timeout + 10)
    return proc.returncode, stdout.decode(errors="replace"), stderr.decode(errors="replace")


def child_pids(parent):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == parent:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


def json_results(stdout):
    results = []
    for line in stdout.splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            raise Failure(f"not a JSON line on stdout: {line!r}")
        if record.get("event") == "result" or record.get("type") == "result":
            results.append(record)
    return results


def run_zelkorctl(args, wine, tmp):
    """zelkorctl.exe's road; returns [(name, passed, detail)]."""
    results = []
    firmware = os.path.join(tmp, "firmware-33.bin")
    payload = os.urandom(256 * 1024) + bytes(range(256)) + b"\r\n\n\r"
    with open(firmware, "wb") as f:
        f.write(payload)

    def case(name, body):
        try:
            body()
            results.append((name, True, ""))
            log(f"PASS {name}")
        except (Failure, subprocess.TimeoutExpired, OSError) as failure:
            results.append((name, False, str(failure)))
            log(f"FAIL {name}: {failure}")

    def devices_args(ports):
        return [a for port in ports for a in ("--device", f"127.0.0.1:{port}")]

    def upgrade_three():
        sims = Simulators(args.source, tmp, "three", 3)
        try:
            status, stdout, stderr = zelkorctl(
                wine, args.folder,
                ["--json", "--no-progress"] + devices_args(sims.ports) +
                ["upgrade", windows_path(firmware)])
            if status != 0:
                raise Failure(f"exit status {status}, expected 0; stderr: {stderr[-1500:]}")
            records = json_results(stdout)
            if len(records) != 3:
                raise Failure(f"{len(records)} results, expected 3: {stdout[-1500:]}")
            for device in range(3):
                stored = os.path.join(sims.dir, "root", f"dev-{device:02d}",
                                      os.path.basename(firmware))
                with open(stored, "rb") as f:
                    if f.read() != payload:
                        raise Failure(f"device {device} holds other bytes than the firmware")
        finally:
            sims.stop()

    def refused_upgrade():
        sims = Simulators(args.source, tmp, "refused", 1, ["--refuse-upgrade"])
        try:
            status, stdout, stderr = zelkorctl(
                wine, args.folder, ["--json", "--no-progress"] + devices_args(sims.ports) +
                ["upgrade", windows_path(firmware)])
            # 1: a device failed (as on Linux, where --linux-zelkorctl compares it too).
            if status != 1:
                raise Failure(f"exit status {status} for a refused upgrade, expected 1; "
                              f"stderr: {stderr[-1500:]}")
            if any(c.startswith("STOR") for c in sims.commands()):
                raise Failure(f"firmware sent after the refusal: {sims.commands()}")
            if args.linux_zelkorctl:
                linux = subprocess.run(
                    ["timeout", "60", args.linux_zelkorctl, "--json", "--no-progress"] +
                    devices_args(sims.ports) + ["upgrade", firmware],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                if linux.returncode != status:
                    raise Failure(f"exit status {status} on Windows, {linux.returncode} on Linux")
        finally:
            sims.stop()

    def interrupted_run():
        sims = Simulators(args.source, tmp, "interrupted", 2, ["--no-verdict"])
        try:
            argv = ["--json", "--no-progress"] + devices_args(sims.ports) + \
                ["upgrade", windows_path(firmware)]
            # Waits until both devices have the image and the verdict is awaited.

            def verdicts_asked():
                return sum(1 for c in sims.commands() if c.endswith("FWSTATUS")) >= 2

            launched = time.monotonic()
            argv_full = ["timeout", "-k", "5", "120", WINE,
                         os.path.join(args.folder, "zelkorctl.exe")] + argv
            proc = subprocess.Popen(argv_full, env=wine.env(), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    start_new_session=True)
            while not verdicts_asked():
                if time.monotonic() - launched > 60 or proc.poll() is not None:
                    raise Failure(f"the devices were never asked for their verdict: "
                                  f"{sims.commands()}")
                time.sleep(0.2)
            for pid in child_pids(proc.pid):
                os.kill(pid, signal.SIGINT)
            stdout, stderr = proc.communicate(timeout=60)
            status = proc.returncode
            if status != 130:
                raise Failure(f"exit status {status} after Ctrl+C, expected 130; "
                              f"stderr: {stderr.decode(errors='replace')[-1500:]}")
            records = json_results(stdout.decode(errors="replace"))
            if len(records) != 2:
                raise Failure(f"{len(records)} results after Ctrl+C, expected one per device")
        finally:
            sims.stop()

    # Paths and files as Windows users have them: a folder named in their language, deep enough
    # to pass the 260 characters of MAX_PATH, a file another program holds open, a read-only
    # folder. Each gets what it gets on Linux: the job done, or a clear outcome with nothing
    # sent and nothing lost.
    deep = os.path.join(tmp, "Prüfstand Ω 固件")
    while len(windows_path(deep)) < 300:
        deep = os.path.join(deep, "Firmware-Archiv-Ä")
    os.makedirs(deep)
    deep_firmware = os.path.join(deep, os.path.basename(firmware))
    shutil.copyfile(firmware, deep_firmware)
    holder = os.path.join(tmp, "holdopen.exe")

    def one_device(name, extra, arguments):
        sims = Simulators(args.source, tmp, name, 1, extra)
        status, stdout, stderr = zelkorctl(
            wine, args.folder, ["--json", "--no-progress"] + devices_args(sims.ports) + arguments)
        records = json_results(stdout)
        if len(records) != 1:
            sims.stop()
            raise Failure(f"{len(records)} results, expected 1 (status {status}): "
                          f"{stdout[-800:]} {stderr[-800:]}")
        return sims, status, records[0]

    def expect(status, record, wanted_status, outcome):
        if status != wanted_status or record.get("outcome") != outcome:
            raise Failure(f"exit {status}, outcome {record.get('outcome')!r} "
                          f"({record.get('detail')!r}); expected exit {wanted_status}, {outcome}")

    def firmware_in_deep_folder():
        sims, status, record = one_device("deep-upgrade", [], ["upgrade",
                                                                windows_path(deep_firmware)])
        try:
            expect(status, record, 0, "installed")
            with open(os.path.join(sims.dir, "root", os.path.basename(firmware)), "rb") as f:
                if f.read() != payload:
                    raise Failure("the device holds other bytes than the firmware")
        finally:
            sims.stop()

    def capture_into_deep_folder():
        target = os.path.join(deep, "Gerätelog.txt")
        sims, status, record = one_device("deep-capture", [], ["capture-log",
                                                                windows_path(target)])
        sims.stop()
        expect(status, record, 0, "saved")
        if not os.path.isfile(target) or os.path.getsize(target) == 0:
            raise Failure(f"no log at {target}")

    def held_open(path, body):
        """Runs body while another Windows program holds path open without sharing."""
        if not os.path.exists(holder):
            built = subprocess.run(
                ["timeout", "120", "x86_64-w64-mingw32-gcc", "-municode", "-O2", "-o", holder,
                 os.path.join(args.source, "tests", "windows", "holdopen.c")],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if built.returncode != 0:
                raise Failure(f"holdopen.exe did not build: {built.stdout.decode(errors='replace')}")
        proc = subprocess.Popen(["timeout", "-k", "5", "180", WINE, holder, windows_path(path)],
                                env=wine.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            ready, _, _ = select.select([proc.stdout], [], [], 60)
            if not ready or proc.stdout.readline().strip() != b"held":
                raise Failure(f"holdopen.exe did not take {path}")
            body()
        finally:
            proc.stdin.close()
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(10)

    def firmware_held_open():
        held = os.path.join(tmp, "held-firmware.bin")
        shutil.copyfile(firmware, held)

        def body():
            # As an unreadable firmware on Linux: refused before any device is reached (status
            # 2), with the file and the reason named.
            sims = Simulators(args.source, tmp, "held-upgrade", 1)
            try:
                status, _stdout, stderr = zelkorctl(
                    wine, args.folder, ["--json", "--no-progress"] + devices_args(sims.ports) +
                    ["upgrade", windows_path(held)])
                if status != 2 or "held-firmware.bin" not in stderr or "cannot read" not in stderr:
                    raise Failure(f"exit {status}, expected 2 with the file and the reason: "
                                  f"{stderr[-800:]}")
                if sims.commands():
                    raise Failure(f"the device was reached all the same: {sims.commands()}")
            finally:
                sims.stop()
        held_open(held, body)

    def capture_onto_held_file():
        target = os.path.join(tmp, "held-log.txt")
        with open(target, "wb") as f:
            f.write(b"the log of last week\n")

        def body():
            sims, status, record = one_device("held-capture", [],
                                              ["capture-log", windows_path(target)])
            sims.stop()
            expect(status, record, 1, "save-failed")
        held_open(target, body)
        with open(target, "rb") as f:
            if f.read() != b"the log of last week\n":
                raise Failure("the file held open was changed")

    def capture_into_read_only_folder():
        folder = os.path.join(tmp, "read-only")
        os.makedirs(folder)
        # A read-only file system: refused to root as well, and to wine whoever runs it.
        mounted = subprocess.run(["timeout", "30", "mount", "-t", "tmpfs", "-o", "ro,size=1m",
                                  "zelkor-ro", folder], stderr=subprocess.PIPE)
        if mounted.returncode != 0:
            log("SKIP zelkorctl_capture_into_read_only_folder: cannot mount a read-only file "
                f"system here ({mounted.stderr.decode(errors='replace').strip()})")
            return
        try:
            sims, status, record = one_device(
                "ro-capture", [], ["capture-log", windows_path(os.path.join(folder, "log.txt"))])
            sims.stop()
            expect(status, record, 1, "save-failed")
        finally:
            subprocess.run(["timeout", "30", "umount", folder])

    case("zelkorctl_firmware_in_non_ascii_folder_past_max_path", firmware_in_deep_folder)
    case("zelkorctl_capture_into_non_ascii_folder_past_max_path", capture_into_deep_folder)
    case("zelkorctl_firmware_held_open_by_another_program", firmware_held_open)
    case("zelkorctl_capture_onto_file_held_open", capture_onto_held_file)
    case("zelkorctl_capture_into_read_only_folder", capture_into_read_only_folder)
    case("zelkorctl_upgrade_three_devices", upgrade_three)
    case("zelkorctl_refused_upgrade", refused_upgrade)
    case("zelkorctl_ctrl_c", interrupted_run)
    return results


def load_realwindow(source):
    path = os.path.join(source, "tests", "realwindow", "run_realwindow.py")
    loader_spec = importlib.util.spec_from_file_location("run_realwindow", path)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


def run_installer_road(args, wine, tmp, out):
    """Silent install, the installed window through an upgrade, silent uninstall."""
    results = []
    installed = wine.drive_c("Program Files", PRODUCT)
    shortcut = wine.drive_c("ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                            f"{PRODUCT}.lnk")

    def registered():
        done = wine.run(["reg", "query", UNINSTALL_KEY], 60, check=False)
        return done.returncode == 0

    try:
        wine.run([args.installer, "/S"], 180)
        wine.wait_idle()
        expected = sorted(os.path.relpath(os.path.join(d, f), args.folder)
                          for d, _, files in os.walk(args.folder) for f in files)
        missing = [f for f in expected if not os.path.isfile(os.path.join(installed, f))]
        if missing:
            raise Failure(f"not installed: {missing[:10]}")
        if not os.path.isfile(os.path.join(installed, "uninstall.exe")):
            raise Failure("no uninstaller installed")
        if not os.path.isfile(shortcut):
            raise Failure(f"no Start-menu entry at {shortcut}")
        if not registered():
            raise Failure("the uninstaller is not registered")
        results.append(("installer_silent_install", True, ""))
        log("PASS installer_silent_install")
    except Failure as failure:
        results.append(("installer_silent_install", False, str(failure)))
        log(f"FAIL installer_silent_install: {failure}")
        return results

    results.append(run_installed_window(args, wine, installed, out))

    try:
        wine.run([os.path.join(installed, "uninstall.exe"), "/S"], 120)
        # The uninstaller runs on from a copy of itself and returns at once.
        end = time.monotonic() + 60
        while os.path.exists(installed) and time.monotonic() < end:
            time.sleep(0.5)
        wine.wait_idle()
        left = []
        if os.path.exists(installed):
            left.append(f"{installed}: {os.listdir(installed)}")
        if os.path.exists(shortcut):
            left.append(shortcut)
        if registered():
            left.append(UNINSTALL_KEY)
        if left:
            raise Failure(f"left behind: {left}")
        results.append(("installer_silent_uninstall", True, ""))
        log("PASS installer_silent_uninstall")
    except Failure as failure:
        results.append(("installer_silent_uninstall", False, str(failure)))
        log(f"FAIL installer_silent_uninstall: {failure}")
    return results


def run_installed_window(args, wine, installed, out):
    """The real-window upgrade road, through the installed program on the windows platform."""
    rw = load_realwindow(args.source)
    rw.DEADLINE = rw.Deadline(240)
    program_path = os.path.join(installed, "zelkor-upgrade.exe")

    class WineProgram(rw.Program):
        def start(self):
            env = wine.env(ZELKOR_DEVICE=f"127.0.0.1:{self.device_port}",
                           DISPLAY=self.display.name)
            os.makedirs(self.case.workdir, exist_ok=True)
            self.stdout_path = os.path.join(self.case.tmp, "program-stdout.log")
            self.stderr_path = os.path.join(self.case.tmp, "program-stderr.log")
            with open(self.stdout_path, "wb") as o, open(self.stderr_path, "wb") as e:
                self.proc = self.case.harness.processes.start(
                    [WINE, program_path], rw.DEADLINE.remaining() + 10, cwd=self.case.workdir,
                    env=env, stdin=subprocess.DEVNULL, stdout=o, stderr=e)
            self.pid = rw.child_pid(self.proc.pid)
            title = "^" + rw.re.escape(rw.WINDOW_TITLE) + "$"
            windows = self.wait(f'the window "{rw.WINDOW_TITLE}"',
                                lambda: self.display.search(title, self.pid), 60)
            self.window = windows[0]
            self.size = self.display.geometry(self.window)[2:]
            if self.size != (rw.SCENE_WIDTH, rw.SCENE_HEIGHT):
                raise rw.Failure(f"window is {self.size[0]}x{self.size[1]}, expected "
                                 f"{rw.SCENE_WIDTH}x{rw.SCENE_HEIGHT}")
            self.wait("the window to be drawn",
                      lambda: self.button(self.grab(), "connect") != "hidden")
            self.park()

        def choose_file(self, title, path):
            # The file dialog is Windows' own: its name field takes a Windows path.
            super().choose_file(title, windows_path(path))

    rw.Program = WineProgram
    harness_args = argparse.Namespace(program=program_path, source=args.source,
                                      out=os.path.join(out, "installed-window"), keep=False)
    harness = rw.Harness(harness_args)
    # The display is this run's own, shared with wine's other windows.
    harness.display.name = wine.display
    harness.display.start = lambda: None
    try:
        harness.start()
        passed, message = harness.run_case("upgrade", rw.case_upgrade)
    except rw.Failure as failure:
        passed, message = False, str(failure)
    finally:
        harness.stop()
    log(f"{'PASS' if passed else 'FAIL'} installed_window_upgrade" +
        ("" if passed else f": {message}"))
    return ("installed_window_upgrade", passed, message)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the Windows build folder")
    parser.add_argument("--qt", required=True, help="the Qt for Windows prefix")
    parser.add_argument("--folder", required=True, help="the self-contained program folder")
    parser.add_argument("--installer", required=True, help="the installer")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--out", required=True, help="folder for the logs")
    parser.add_argument("--linux-zelkorctl", help="Linux zelkorctl to compare exit statuses with")
    parser.add_argument("--part", action="append",
                        choices=["programs", "zelkorctl", "installer"],
                        help="run only this part (repeatable)")
    parser.add_argument("--time-limit", type=float, default=1500)
    args = parser.parse_args(argv)
    for name in ("build", "qt", "folder", "installer", "source", "out"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    if args.linux_zelkorctl and not os.access(args.linux_zelkorctl, os.X_OK):
        args.linux_zelkorctl = None
    parts = args.part or ["programs", "zelkorctl", "installer"]

    os.makedirs(args.out, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="zelkor-wine-")
    display = Display(tmp)
    wine = None
    launcher = None
    results = []
    started = time.monotonic()

    def stop_now(signum, _frame):
        raise Failure(f"stopped by signal {signum}")

    signal.signal(signal.SIGTERM, stop_now)
    try:
        display.start(args.time_limit + 60)
        wine = Wine(tmp, display.name, args.qt)
        wine.start()
        if "programs" in parts:
            launcher = Launcher(args.source, wine, tmp, args.time_limit)
            results += run_test_programs(args, wine, launcher, args.out)
        if "zelkorctl" in parts:
            results += run_zelkorctl(args, wine, tmp)
        if "installer" in parts:
            results += run_installer_road(args, wine, tmp, args.out)
    except Failure as failure:
        results.append(("setup", False, str(failure)))
    finally:
        if launcher:
            launcher.stop()
        if wine:
            wine.stop()
        display.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    failed = [r for r in results if not r[1]]
    log(f"{len(results) - len(failed)} of {len(results)} passed in "
        f"{time.monotonic() - started:.0f} s; logs in {args.out}")
    for name, passed, detail in failed:
        log(f"FAIL {name}: {detail}")
    return 1 if failed or not results else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
