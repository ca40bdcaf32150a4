#!/usr/bin/python3
# -*- coding: utf-8 -*-
# Ansible module: upgrades the Zelkor devices of one site with zelkorctl, run on the controller.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: zelkorctl
short_description: Upgrade the firmware of a site's Zelkor devices with zelkorctl
description:
  - Runs C(zelkorctl --json --no-progress ... upgrade FIRMWARE) once for the devices given and
    reads the JSON Lines receipts it writes, one per device and a closing summary.
  - The task is C(changed) when at least one device installed the image, also when the task
    fails because others did not; a device that already runs it (C(already-installed), see
    C(skip_installed)) is ok and unchanged.
  - The task fails when zelkorctl's exit status is not 0; C(msg) names every device that
    installed the image and every one that failed or was skipped, with its outcome and detail
    (C(installed), C(failed_devices)). Ansible leaves a failed task out of the recap's
    C(changed) count; the shipped rollout.yml registers the result and fails the site in a task
    of its own, so that its recap shows both.
  - In check mode the devices are only probed (C(zelkorctl --json --no-progress probe)); no
    firmware is sent and unreachable devices fail the task. With C(skip_installed) the probe
    is given the image's SHA-256 and the receipts (C(probe --sha256 HEX --skip-installed
    RECEIPTS)), so zelkorctl itself decides, as a real run would, which devices hold the image
    already; those are not contacted. It reports C(changed) when a real run would send the
    image to a device (reachable, and not C(already-installed)), with a C(diff) per such
    device.
  - Meant to run on the controller with C(connection=local); the devices are reached from where
    zelkorctl runs, and the receipts are kept there.
options:
  firmware:
    description:
      - The firmware image to send.
    type: path
    required: true
  devices:
    description:
      - Devices as C(HOST[:PORT]) (port 2100 when none is given; IPv6 in brackets).
      - With C(devices_from) these come first, then the file's.
    type: list
    elements: str
    default: []
  devices_from:
    description:
      - A file of devices, one C(HOST[:PORT]) a line; blank lines and C(#) comments allowed.
    type: path
  sha256:
    description:
      - The SHA-256 the firmware must have (64 hex digits, either case; blanks around it are
        ignored). Nothing is sent otherwise. Check mode and a real run read it the same way.
    type: str
  skip_installed:
    description:
      - Receipts of earlier runs (JSON Lines). A device whose last receipt there says it
        installed this same image is not touched and ends C(already-installed).
      - Receipts of devices that were C(skipped) (never started) say nothing of their image,
        so the same file can be given run after run together with C(receipts).
      - Devices are matched by address and port only; a unit swapped in at an address is
        taken for the one the receipt names. Bound that with C(skip_installed_max_age).
      - Must exist and be readable when given.
    type: path
  skip_installed_max_age:
    description:
      - With C(skip_installed), only receipts younger than this count (C(90s), C(30m), C(12h),
        C(7d), or plain seconds).
    type: str
  canary:
    description:
      - The first N devices run first; the rest start only if every one of them installed the
        image, otherwise they are C(skipped).
    type: int
  max_failures:
    description:
      - Once N devices have failed no further device starts; those are C(skipped).
    type: int
  retries:
    description:
      - Retries, with back-off, of failures while the device provably lacks the image (before
        the last byte of it left); never after that, nor after a refused login.
    type: int
  retry_delay:
    description:
      - Seconds before the first retry (zelkorctl's default is 2); each further one doubles.
    type: float
  jobs:
    description:
      - At most this many devices at once (zelkorctl's default is 16).
    type: int
  verdict_timeout:
    description:
      - Seconds to wait for a device's verdict after its upload (zelkorctl's default is 900).
    type: float
  connect_timeout:
    description:
      - Seconds for connecting, greeting and login (zelkorctl's default is 60).
    type: float
  timeout:
    description:
      - Seconds the whole run may take. Then zelkorctl is stopped (every device not yet
        answered is reported C(interrupted)) and the task fails.
      - Raise it for sites with many devices or slow links.
    type: float
    default: 7200
  receipts:
    description:
      - A file on the controller to which this run's JSON Lines (its results and summary) are
        appended, as zelkorctl wrote them. The file is replaced as a whole (written beside it,
        then renamed), so it is never left half written; a failure to write it fails the task.
      - Not written in check mode.
    type: path
  executable:
    description:
      - The zelkorctl program, a name looked up in C(PATH) or a path.
    type: str
    default: zelkorctl
notes:
  - Supports check mode (the devices are probed, nothing is sent) and diff mode.
  - Installed with the zelkor-upgrade package in /usr/share/ansible/plugins/modules, where
    Ansible finds modules without any configuration.
  - Device words (reply texts, details) are returned as the devices sent them; they are data.
requirements:
  - zelkorctl with C(--no-progress), C(probe) and receipts of schema 1.
author:
  - Zelkor Upgrade Utility developers
'''

EXAMPLES = r'''
- name: Upgrade the site's devices, at most one failure
  zelkorctl:
    firmware: /srv/zelkor/firmware-33.bin
    sha256: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08
    devices:
      - 10.20.0.11
      - 10.20.0.12:2101
    canary: 1
    max_failures: 1
    retries: 2
    receipts: "{{ playbook_dir }}/receipts/{{ inventory_hostname }}.jsonl"
    skip_installed: "{{ playbook_dir }}/receipts/{{ inventory_hostname }}.jsonl"
  register: upgrade

- name: Only check that every device answers
  zelkorctl:
    firmware: /srv/zelkor/firmware-33.bin
    devices_from: /srv/zelkor/north.txt
  check_mode: true
'''

RETURN = r'''
rc:
  description: zelkorctl's exit status (0 every device ok, 1 some failed, 2 usage error and
    nothing sent, 3 receipts lost, 4 a canary failed and the rest were skipped, 5 the failure
    budget was spent and the rest were skipped, 130 interrupted).
  returned: when zelkorctl ran
  type: int
receipts:
  description: The result line of every device, as zelkorctl wrote it (C(device), C(outcome),
    C(ok), C(detail), C(reply), C(text), C(sha256), ...).
  returned: always
  type: list
  elements: dict
summary:
  description: zelkorctl's summary line (C(devices), C(ok), C(failed), C(skipped), C(stopped)),
    or null when it wrote none.
  returned: always
  type: dict
failed_devices:
  description: Every device that did not end ok, with its outcome and detail.
  returned: always
  type: list
  elements: dict
  sample: [{"device": "10.20.0.12:2101", "outcome": "rejected",
            "detail": "FWSTATUS answered 213 Firmware upgrade failed."}]
installed:
  description: The devices that installed the image in this run.
  returned: always
  type: list
  elements: str
to_install:
  description: In check mode, the devices a real run would send the image to.
  returned: in check mode
  type: list
  elements: str
cmd:
  description: The command that was run.
  returned: always
  type: list
  elements: str
stderr:
  description: What zelkorctl wrote on stderr.
  returned: when zelkorctl ran
  type: str
receipts_file:
  description: The file this run's lines were appended to.
  returned: when C(receipts) is given and the file was written
  type: str
'''

import errno
import hashlib
import json
import os
import re
import signal
import subprocess
import tempfile

from ansible.module_utils.basic import AnsibleModule

# The receipts this module reads; another schema may mean other things by the same words.
SCHEMA = 1
# After the timeout zelkorctl gets this long to report its devices interrupted.
STOP_GRACE_SECONDS = 30
EXIT_MEANING = {
    2: 'zelkorctl refused the command line; nothing was sent',
    3: 'receipts lost: zelkorctl could not write all of its output',
    130: 'zelkorctl was interrupted',
}
# Exit statuses whose receipts say which devices failed: some failed, a canary failed, the
# failure budget was spent.
DEVICE_FAILURE_EXITS = (1, 4, 5)
DURATION_UNITS = {'s': 1, 'm': 60, 'h': 3600, 'd': 86400}


def normalise_sha256(value):
    """The one reading of a SHA-256 given by a user, for check mode and real runs alike: blanks
    around it dropped, lower case; None when it is not 64 hex digits."""
    text = value.strip().lower()
    return text if re.match(r'^[0-9a-f]{64}$', text) else None


def duration_seconds(text):
    """'90', '90s', '30m', '12h', '7d' as seconds, as zelkorctl reads them; None otherwise."""
    m = re.match(r'^([0-9]+)([smhdSMHD]?)$', text.strip())
    if not m:
        return None
    seconds = int(m.group(1)) * DURATION_UNITS.get(m.group(2).lower(), 1)
    return seconds if seconds > 0 else None


class Run:
    """One zelkorctl process, bounded in time; a TERM or INT to the module stops it too."""

    def __init__(self, argv, timeout):
        self.argv = argv
        self.timeout = timeout
        self.timed_out = False
        self.signalled = None
        self.proc = None

    def _signal(self, signum):
        # The whole group: whatever zelkorctl started must not hold its output open.
        try:
            os.killpg(self.proc.pid, signum)
        except OSError:
            pass

    def _forward(self, signum, _frame):
        self.signalled = signum
        if self.proc is not None:
            self._signal(signal.SIGTERM)

    def run(self):
        previous = {s: signal.signal(s, self._forward) for s in (signal.SIGTERM, signal.SIGINT)}
        try:
            # No shell; stdin closed so that nothing waits on the controller's terminal; a
            # process group of its own, so that it can be stopped whole.
            self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         start_new_session=True)
            if self.signalled is not None:
                self._signal(signal.SIGTERM)
            try:
                out, err = self.proc.communicate(timeout=self.timeout)
            except subprocess.TimeoutExpired:
                self.timed_out = True
                self._signal(signal.SIGTERM)
                try:
                    out, err = self.proc.communicate(timeout=STOP_GRACE_SECONDS)
                except subprocess.TimeoutExpired:
                    self._signal(signal.SIGKILL)
                    out, err = self.proc.communicate(timeout=STOP_GRACE_SECONDS)
            return self.proc.returncode, out, err
        finally:
            for s, handler in previous.items():
                signal.signal(s, handler)


def read_lines(data):
    """zelkorctl's stdout as (raw line, object) pairs and the lines that are not JSON objects."""
    lines, bad = [], []
    for raw in data.split(b'\n'):
        if not raw.strip():
            continue
        try:
            obj = json.loads(raw.decode('utf-8'))
        except ValueError:
            bad.append(raw)
            continue
        if not isinstance(obj, dict):
            bad.append(raw)
            continue
        lines.append((raw, obj))
    return lines, bad


def devices_in_file(path):
    """How many devices a devices file names (its blank lines and comments left out)."""
    count = 0
    with open(path, 'rb') as f:
        for line in f:
            text = line.strip()
            if not text or text.startswith(b'#'):
                continue
            count += 1
    return count


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, 'rb') as f:
        for chunk in iter(lambda: f.read(1 << 20), b''):
            digest.update(chunk)
    return digest.hexdigest()


def append_atomically(path, lines):
    """Appends LINES to PATH by writing the whole new file beside it and renaming it over."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        with open(path, 'rb') as f:
            old = f.read()
        mode = os.stat(path).st_mode & 0o7777
    except OSError as e:
        if e.errno != errno.ENOENT:
            raise
        old = b''
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    if old and not old.endswith(b'\n'):
        old += b'\n'
    fd, tmp = tempfile.mkstemp(prefix='.' + os.path.basename(path) + '.', dir=directory)
    try:
        with os.fdopen(fd, 'wb') as f:
            f.write(old)
            for raw in lines:
                f.write(raw + b'\n')
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    dir_fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def describe(entry):
    return '%s %s (%s)' % (entry['device'], entry['outcome'], entry['detail'])


def main():
    module = AnsibleModule(
        argument_spec=dict(
            firmware=dict(type='path', required=True),
            devices=dict(type='list', elements='str', default=[]),
            devices_from=dict(type='path'),
            sha256=dict(type='str'),
            skip_installed=dict(type='path'),
            canary=dict(type='int'),
            max_failures=dict(type='int'),
            retries=dict(type='int'),
            retry_delay=dict(type='float'),
            skip_installed_max_age=dict(type='str'),
            jobs=dict(type='int'),
            verdict_timeout=dict(type='float'),
            connect_timeout=dict(type='float'),
            timeout=dict(type='float', default=7200),
            receipts=dict(type='path'),
            executable=dict(type='str', default='zelkorctl'),
        ),
        supports_check_mode=True,
    )
    p = module.params
    result = dict(changed=False, receipts=[], summary=None, failed_devices=[], installed=[],
                  cmd=[])

    if p['timeout'] <= 0:
        module.fail_json(msg='timeout must be above 0 seconds', **result)
    sha256 = None
    if p['sha256'] is not None:
        sha256 = normalise_sha256(p['sha256'])
        if sha256 is None:
            module.fail_json(msg='sha256 wants 64 hexadecimal digits, not %r' % p['sha256'],
                             **result)
    max_age = None
    if p['skip_installed_max_age'] is not None:
        max_age = duration_seconds(p['skip_installed_max_age'])
        if max_age is None or not p['skip_installed']:
            module.fail_json(msg='skip_installed_max_age wants a duration such as 30m, 12h or '
                             '7d, with skip_installed (not %r)' % p['skip_installed_max_age'],
                             **result)
    for name in ('devices_from', 'skip_installed', 'receipts'):
        if p[name] == '-':
            module.fail_json(msg='%s wants a file, not "-"' % name, **result)
    # Without a device zelkorctl would fall back to ZELKOR_DEVICE or the built-in address.
    named = len(p['devices'])
    if p['devices_from']:
        try:
            named += devices_in_file(p['devices_from'])
        except (IOError, OSError) as e:
            module.fail_json(msg='devices_from %s: %s' % (p['devices_from'], e), **result)
    if named == 0:
        module.fail_json(msg='no device given (devices or devices_from)', **result)

    # Receipts that cannot be kept are found out before any device is touched.
    if p['receipts'] and not module.check_mode:
        receipts_dir = os.path.dirname(os.path.abspath(p['receipts']))
        if os.path.islink(p['receipts']):
            module.fail_json(msg='receipts %s is a symbolic link; give the file itself'
                             % p['receipts'], **result)
        if os.path.isdir(p['receipts']):
            module.fail_json(msg='receipts %s is a directory' % p['receipts'], **result)
        if not os.path.isdir(receipts_dir) or not os.access(receipts_dir, os.W_OK | os.X_OK):
            module.fail_json(msg='receipts %s: cannot write in %s' % (p['receipts'], receipts_dir),
                             **result)

    firmware = os.path.abspath(p['firmware'])
    if module.check_mode:
        # probe sends no image, so what upgrade would check first is checked here.
        try:
            if not os.path.isfile(firmware):
                raise IOError(errno.ENOENT, 'no such regular file')
            with open(firmware, 'rb'):
                pass
            actual = sha256_of(firmware)
        except (IOError, OSError) as e:
            module.fail_json(msg='firmware %s: %s' % (firmware, e), **result)
        if sha256 is not None and actual != sha256:
            module.fail_json(msg='firmware %s has SHA-256 %s, not %s'
                             % (firmware, actual, sha256), **result)

    executable = p['executable']
    if os.sep not in executable:
        executable = module.get_bin_path(executable, required=True)

    argv = [executable, '--json', '--no-progress']
    for device in p['devices']:
        argv += ['--device', device]
    if p['devices_from']:
        argv += ['--devices-from', os.path.abspath(p['devices_from'])]
    if p['jobs'] is not None:
        argv += ['--jobs', str(p['jobs'])]
    if p['connect_timeout'] is not None:
        argv += ['--connect-timeout', repr(p['connect_timeout'])]

    if module.check_mode:
        # zelkorctl reads the receipts as upgrade would; the digest stands in for the image,
        # which probe does not read.
        if p['skip_installed']:
            argv += ['--sha256', actual, '--skip-installed', p['skip_installed']]
            if p['skip_installed_max_age'] is not None:
                argv += ['--skip-installed-max-age', p['skip_installed_max_age'].strip()]
        argv += ['probe']
    else:
        if sha256 is not None:
            argv += ['--sha256', sha256]
        if p['canary'] is not None:
            argv += ['--canary', str(p['canary'])]
        if p['max_failures'] is not None:
            argv += ['--max-failures', str(p['max_failures'])]
        if p['retries'] is not None:
            argv += ['--retries', str(p['retries'])]
        if p['retry_delay'] is not None:
            argv += ['--retry-delay', repr(p['retry_delay'])]
        if p['verdict_timeout'] is not None:
            argv += ['--verdict-timeout', repr(p['verdict_timeout'])]
        if p['skip_installed']:
            argv += ['--skip-installed', p['skip_installed']]
        if p['skip_installed_max_age'] is not None:
            argv += ['--skip-installed-max-age', p['skip_installed_max_age'].strip()]
        argv += ['upgrade', firmware]
    result['cmd'] = argv

    run = Run(argv, p['timeout'])
    try:
        rc, out, err = run.run()
    except (IOError, OSError) as e:
        module.fail_json(msg='cannot run %s: %s' % (executable, e), **result)
    stderr = err.decode('utf-8', errors='replace')
    result.update(rc=rc, stderr=stderr)

    lines, bad = read_lines(out)
    problems = []
    for raw, obj in lines:
        if obj.get('schema') != SCHEMA:
            problems.append('a line of receipt schema %s, not %d' % (obj.get('schema'), SCHEMA))
            break
    for raw, obj in lines:
        if obj.get('event') == 'result':
            result['receipts'].append(obj)
        elif obj.get('event') == 'summary':
            result['summary'] = obj
    for r in result['receipts']:
        if r.get('outcome') == 'installed' and r.get('ok') is True:
            result['installed'].append(r.get('device'))
        if r.get('ok') is not True:
            result['failed_devices'].append(dict(device=r.get('device'), outcome=r.get('outcome'),
                                                 detail=r.get('detail')))
    # An installed device is a change that counts even when the run fails.
    result['changed'] = bool(result['installed']) and not module.check_mode
    if module.check_mode:
        # What a real run would flash: every device that answered the probe. The devices the
        # receipts show holding the image zelkorctl reported already-installed, untouched.
        result['to_install'] = []
        diff = []
        for r in result['receipts']:
            if r.get('ok') is not True or r.get('outcome') != 'reachable' \
                    or not isinstance(r.get('device'), str):
                continue
            result['to_install'].append(r['device'])
            diff.append(dict(
                before_header='%s (as the receipts leave it)' % r['device'],
                after_header='%s (the image to send)' % r['device'],
                before=('not shown holding this image by %s\n' % p['skip_installed']
                        if p['skip_installed'] else 'no receipts given\n'),
                after='firmware %s\nsha256 %s\n' % (firmware, actual)))
        result['changed'] = bool(result['to_install'])
        if diff:
            result['diff'] = diff

    if p['receipts'] and not module.check_mode and lines:
        try:
            append_atomically(p['receipts'], [raw for raw, obj in lines])
            result['receipts_file'] = p['receipts']
        except (IOError, OSError) as e:
            problems.append('receipts not written to %s: %s' % (p['receipts'], e))

    if bad:
        problems.append('%d line(s) of zelkorctl\'s output are not JSON objects' % len(bad))
    if rc == 0 and result['summary'] is None:
        problems.append('zelkorctl wrote no summary line')
    elif rc == 0 and result['summary'].get('devices') != len(result['receipts']):
        problems.append('zelkorctl wrote %d results for %s devices'
                        % (len(result['receipts']), result['summary'].get('devices')))

    if run.timed_out:
        reason = 'zelkorctl did not end within %g s and was stopped' % p['timeout']
    elif run.signalled is not None:
        reason = 'the task was stopped by signal %d' % run.signalled
    elif rc == 0 or rc in DEVICE_FAILURE_EXITS:
        # The receipts say which devices; a failure status without one is a problem of its own.
        reason = None
        if rc != 0 and not result['failed_devices']:
            problems.append('zelkorctl ended with exit status %d but no receipt says why' % rc)
        summary = result['summary'] or {}
        if rc in (4, 5) and summary.get('status'):
            reason = 'the site stopped early (%s)' % summary.get('status')
    elif rc in EXIT_MEANING:
        reason = EXIT_MEANING[rc]
    elif rc < 0:
        reason = 'zelkorctl ended on signal %d' % -rc
    else:
        reason = 'zelkorctl ended with exit status %d' % rc

    if reason is None and not problems and not result['failed_devices']:
        module.exit_json(**result)

    parts = [reason] if reason else []
    if result['installed']:
        parts.append('%d device(s) installed the image: %s'
                     % (len(result['installed']), ', '.join(result['installed'])))
    if result['failed_devices']:
        parts.append('%d of %d device(s) failed or were skipped: %s'
                     % (len(result['failed_devices']), len(result['receipts']),
                        '; '.join(describe(d) for d in result['failed_devices'])))
    parts += problems
    if rc != 0 and rc not in DEVICE_FAILURE_EXITS and stderr.strip():
        parts.append('zelkorctl said: %s' % stderr.strip())
    module.fail_json(msg='. '.join(parts), **result)

if __name__ == '__main__':
    main()
