#!/usr/bin/python3
"""contrib/ansible's rollout playbook and zelkorctl module, run by ansible-playbook on this
machine against the device simulator on 127.0.0.1: three sites (a canary site of one device,
sites B and C of two), no ssh, nothing beyond loopback.

  1. --check probes every device and sends no firmware, writes no receipts, and reports
     changed, with a diff, for every device a real run would flash; the SHA-256 given in
     upper case with blanks around it is read alike by check mode and the real run;
  2. the first run installs on every device, canary site first, and reports changed;
  3. two reruns leave every device alone (skip_installed on the receipts) and report ok, and
     so does --check after them (zelkorctl's probe given the receipts): nothing left to flash,
     no device contacted;
  4. on a fleet where one of site B's devices rejects the image, site B fails, naming the
     device, its outcome and detail, and the device it did install (the recap counts the
     change and the failure), and site C is never started; with that device as the site's
     canary the other is skipped, and the run after that still leaves it alone;
  5. a command line zelkorctl refuses fails the site with its words, receipts untouched;
  6. a device that never answers cannot hold the run: the module's timeout stops zelkorctl;
  7. --check on devices that are gone fails the canary site, changed false.

Every ansible-playbook run is bounded by timeout(1), the simulators by --time-limit.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SITES = {'site-a': [0], 'site-b': [1, 2], 'site-c': [3, 4]}
RESULT_LINE = re.compile(r'^(\S+) \| (SUCCESS|CHANGED|FAILED!) => (\{.*\})$')
RECAP_LINE = re.compile(r'^ZELKOR-RECAP (\{.*\})$')
PLAYBOOK_SECONDS = 150
SIMULATOR_SECONDS = 420

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print('FAIL: ' + what, flush=True)
    return condition


class Simulator:
    """One simulator process playing five devices."""

    def __init__(self, source, work, name, faults=()):
        self.root = os.path.join(work, name)
        os.mkdir(self.root)
        self.log = os.path.join(work, name + '.log')
        self.proc = subprocess.Popen(
            ['/usr/bin/python3', os.path.join(source, 'tools', 'zelkor_device_sim.py'),
             '--devices', '5', '--port', '0', '--root', self.root, '--log', self.log, '--quiet',
             '--time-limit', str(SIMULATOR_SECONDS)] + list(faults),
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.ports = []
        while len(self.ports) < 5:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError('the simulator ended before listening')
            words = line.split()
            if words[:2] == ['listening', '127.0.0.1']:
                self.ports.append(int(words[2]))

    def device(self, index):
        return '127.0.0.1:%d' % self.ports[index]

    def commands(self, index):
        """The commands device INDEX received, in order."""
        port = str(self.ports[index])
        try:
            with open(self.log, encoding='utf-8', errors='replace') as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [line.split(' ', 1)[1].split(' ')[0] for line in lines
                if line.split(' ', 1)[0] == port and ' ' in line]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def write_inventory(work, sim, name, site_b=(1, 2)):
    """The three sites: A (canary) and B by a list, C by a devices file."""
    devices_file = os.path.join(work, name + '-site-c.txt')
    with open(devices_file, 'w') as f:
        f.write('# site C\n%s\n\n%s   # second device\n' % (sim.device(3), sim.device(4)))
    inventory = {
        'all': {
            'vars': {'ansible_connection': 'local',
                     'ansible_python_interpreter': '/usr/bin/python3'},
            'children': {
                'canary': {'hosts': {'site-a': {'zelkor_devices': [sim.device(0)]}}},
                'sites': {'hosts': {
                    'site-b': {'zelkor_devices': [sim.device(i) for i in site_b]},
                    'site-c': {'zelkor_devices_from': devices_file},
                }},
            },
        },
    }
    path = os.path.join(work, name + '-inventory.yml')
    with open(path, 'w') as f:
        json.dump(inventory, f)  # JSON is YAML too
    return path


def playbook(args, env, work, inventory, receipts_dir, label, *extra):
    """Runs rollout.yml; gives its exit status and each site's zelkorctl task result."""
    argv = ['timeout', '-k', '10', str(PLAYBOOK_SECONDS), args.ansible_playbook,
            '-i', inventory, os.path.join(args.source, 'contrib', 'ansible', 'rollout.yml'),
            '-e', 'zelkor_firmware=' + args.firmware,
            '-e', 'zelkor_executable=' + args.zelkorctl,
            '-e', 'zelkor_receipts_dir=' + receipts_dir,
            '-e', 'zelkor_timeout=100', '-e', 'zelkor_verdict_timeout=20',
            '-e', 'zelkor_connect_timeout=10'] + list(extra)
    started = time.monotonic()
    proc = subprocess.run(argv, env=env, cwd=work, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print('--- %s: exit %d after %.1f s' % (label, proc.returncode, time.monotonic() - started))
    print(proc.stdout, flush=True)
    tasks = {}
    order = []
    for line in proc.stdout.splitlines():
        recap = RECAP_LINE.match(line)
        if recap:
            tasks['recap'] = {host: dict(changed=counts.get('changed'),
                                         failed=counts.get('failures'))
                              for host, counts in json.loads(recap.group(1)).items()}
        m = RESULT_LINE.match(line)
        if not m:
            continue
        result = json.loads(m.group(3))
        if 'receipts' in result and 'cmd' in result:
            tasks[m.group(1)] = dict(result, state=m.group(2))
            order.append(m.group(1))
    return proc.returncode, tasks, order


def receipt_lines(path):
    with open(path, 'rb') as f:
        return [json.loads(line) for line in f.read().splitlines() if line.strip()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--zelkorctl', required=True)
    parser.add_argument('--source', required=True)
    parser.add_argument('--ansible-playbook', default='ansible-playbook')
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix='zelkor-ansible-')
    home = os.path.join(work, 'home')
    os.mkdir(home)
    config = os.path.join(work, 'ansible.cfg')
    open(config, 'w').close()
    env = {k: v for k, v in os.environ.items()
           if not k.startswith('ANSIBLE_') and not k.startswith('LC_')}
    env.update({
        # ansible-core will not start on any other encoding; C.UTF-8 is always there.
        'LC_ALL': 'C.UTF-8',
        'LANG': 'C.UTF-8',
        'HOME': home,
        'ANSIBLE_CONFIG': config,
        'ANSIBLE_LIBRARY': os.path.join(args.source, 'contrib', 'ansible', 'library'),
        'ANSIBLE_LOCAL_TEMP': os.path.join(work, 'ansible-local'),
        'ANSIBLE_REMOTE_TEMP': os.path.join(work, 'ansible-remote'),
        'ANSIBLE_STDOUT_CALLBACK': 'oneline',
        # The recap's counts, which oneline does not print.
        'ANSIBLE_CALLBACK_PLUGINS': os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                 'callback_plugins'),
        'ANSIBLE_CALLBACKS_ENABLED': 'zelkor_recap',
        'ANSIBLE_NOCOLOR': '1',
        'ANSIBLE_RETRY_FILES_ENABLED': '0',
        'ANSIBLE_LOCALHOST_WARNING': '0',
        # A device list that came out empty must never reach a device elsewhere.
        'ZELKOR_DEVICE': '127.0.0.1:9',
    })
    args.firmware = os.path.join(work, 'firmware.bin')
    with open(args.firmware, 'wb') as f:
        f.write(os.urandom(256 * 1024))

    sims = []
    try:
        healthy = Simulator(args.source, work, 'healthy')
        sims.append(healthy)
        inventory = write_inventory(work, healthy, 'healthy')
        receipts = os.path.join(work, 'receipts')

        # 1. Check mode: every device probed, no firmware sent, no receipts written; every
        # device would be flashed. The SHA-256 as people paste it: upper case, blanks around.
        with open(args.firmware, 'rb') as f:
            pasted = json.dumps({'zelkor_sha256': '  %s \t' % hashlib.sha256(f.read())
                                 .hexdigest().upper()})
        rc, tasks, order = playbook(args, env, work, inventory, receipts, 'check', '--check',
                                    '--diff', '-e', pasted)
        check(rc == 0, 'check mode: ansible-playbook exit %d' % rc)
        check(order == ['site-a', 'site-b', 'site-c'],
              'check mode: sites ran in order canary, B, C (%s)' % order)
        for site, devices in SITES.items():
            task = tasks.get(site, {})
            check(task.get('state') == 'CHANGED' and task.get('changed') is True,
                  'check mode: %s reported changed (%s)' % (site, task.get('state')))
            # The diff goes to the diff callback, not into the result line.
            check(sorted(task.get('to_install', [])) == sorted(healthy.device(i) for i in devices),
                  'check mode: %s names the devices to flash (%s)'
                  % (site, task.get('to_install')))
            check(sorted(r.get('outcome') for r in task.get('receipts', []))
                  == ['reachable'] * len(devices),
                  'check mode: %s probed every device (%s)' % (site, task.get('receipts')))
            for i in devices:
                commands = healthy.commands(i)
                check('USER' in commands and 'STOR' not in commands and 'PCFWUPGD' not in commands,
                      'check mode: device %d logged in and received no upgrade (%s)'
                      % (i, commands))
        check(all(tasks.get('recap', {}).get(site, {}).get('changed') == 1 for site in SITES),
              'check mode: the recap counts every site changed (%s)' % tasks.get('recap'))
        check(not os.path.exists(receipts), 'check mode: no receipts written')

        # 2. The first run installs everywhere and says so.
        rc, tasks, order = playbook(args, env, work, inventory, receipts, 'first run', '-e',
                                    pasted)
        check(rc == 0, 'first run: ansible-playbook exit %d' % rc)
        check(order == ['site-a', 'site-b', 'site-c'],
              'first run: sites ran in order canary, B, C (%s)' % order)
        for site, devices in SITES.items():
            task = tasks.get(site, {})
            check(task.get('state') == 'CHANGED' and task.get('changed') is True,
                  'first run: %s reported changed (%s)' % (site, task.get('state')))
            check(sorted(task.get('installed', [])) == sorted(healthy.device(i) for i in devices),
                  'first run: %s names its installed devices (%s)' % (site, task.get('installed')))
            summary = task.get('summary') or {}
            check(summary.get('devices') == len(devices) and summary.get('ok') == len(devices),
                  'first run: %s summary (%s)' % (site, summary))
            path = os.path.join(receipts, site + '.jsonl')
            lines = receipt_lines(path) if check(os.path.isfile(path), path + ' written') else []
            check(all(line.get('schema') == 1 for line in lines)
                  and [line.get('event') for line in lines] == ['result'] * len(devices)
                  + ['summary']
                  and all(line.get('outcome') == 'installed' for line in lines[:-1]),
                  'first run: %s holds the run\'s results and summary (%s)' % (path, lines))
        for i in range(5):
            check(healthy.commands(i).count('STOR') == 1,
                  'first run: device %d received one upload (%s)' % (i, healthy.commands(i)))

        # 3. Reruns on the same receipts: nothing sent, nothing changed. The third run reads
        # receipts whose last line for each device says already-installed.
        for label in ('second run', 'third run'):
            rc, tasks, order = playbook(args, env, work, inventory, receipts, label)
            check(rc == 0, '%s: ansible-playbook exit %d' % (label, rc))
            for site, devices in SITES.items():
                task = tasks.get(site, {})
                check(task.get('state') == 'SUCCESS' and task.get('changed') is False,
                      '%s: %s reported ok, unchanged (%s)' % (label, site, task.get('state')))
                check([r.get('outcome') for r in task.get('receipts', [])]
                      == ['already-installed'] * len(devices),
                      '%s: %s devices already installed (%s)'
                      % (label, site, task.get('receipts')))
            for i in range(5):
                check(healthy.commands(i).count('STOR') == 1,
                      '%s: device %d received no second upload (%s)'
                      % (label, i, healthy.commands(i)))

        # Check mode after them: zelkorctl's probe reads the receipts as upgrade does, so every
        # device is already-installed and left uncontacted, none left to flash.
        heard = [len(healthy.commands(i)) for i in range(5)]
        rc, tasks, order = playbook(args, env, work, inventory, receipts, 'check rerun',
                                    '--check', '--diff')
        check(rc == 0, 'check rerun: ansible-playbook exit %d' % rc)
        for site, devices in SITES.items():
            task = tasks.get(site, {})
            check(task.get('state') == 'SUCCESS' and task.get('changed') is False
                  and task.get('to_install') == [],
                  'check rerun: %s reported ok, nothing to flash (%s, %s)'
                  % (site, task.get('state'), task.get('to_install')))
            cmd = task.get('cmd', [])
            check('--skip-installed' in cmd and '--sha256' in cmd and cmd[-1:] == ['probe'],
                  'check rerun: %s asked zelkorctl probe with the receipts (%s)' % (site, cmd))
            check([r.get('outcome') for r in task.get('receipts', [])]
                  == ['already-installed'] * len(devices),
                  'check rerun: %s devices already installed (%s)'
                  % (site, task.get('receipts')))
        for i in range(5):
            check(len(healthy.commands(i)) == heard[i],
                  'check rerun: device %d was not contacted (%s)' % (i, healthy.commands(i)))

        # 4. Site B's second device rejects the image: site B fails, site C never starts.
        rejecting = Simulator(args.source, work, 'rejecting', ['--fault-devices', '2',
                                                               '--bad-image'])
        sims.append(rejecting)
        # Site B lists the rejecting device first, for the canary runs below.
        inventory = write_inventory(work, rejecting, 'rejecting', site_b=(2, 1))
        receipts = os.path.join(work, 'receipts-rejecting')
        rc, tasks, order = playbook(args, env, work, inventory, receipts, 'rejecting run')
        check(rc != 0, 'rejecting run: ansible-playbook failed (exit %d)' % rc)
        check(order == ['site-a', 'site-b'], 'rejecting run: site C not run (%s)' % order)
        check(tasks.get('site-a', {}).get('state') == 'CHANGED',
              'rejecting run: canary site installed')
        task = tasks.get('site-b', {})
        check(task.get('state') == 'FAILED!' and task.get('changed') is True,
              'rejecting run: site B failed, with its good device changed (%s)'
              % task.get('state'))
        check(task.get('failed_devices') == [
            {'device': rejecting.device(2), 'outcome': 'rejected',
             'detail': next((r.get('detail') for r in task.get('receipts', [])
                             if r.get('device') == rejecting.device(2)), None)}],
            'rejecting run: failed_devices names the rejecting device (%s)'
            % task.get('failed_devices'))
        msg = task.get('msg', '')
        check(rejecting.device(2) in msg and 'rejected' in msg and '213' in msg
              and ('installed the image: %s' % rejecting.device(1)) in msg,
              'rejecting run: msg names the device, its outcome and reply, and the device '
              'installed (%s)' % msg)
        check(tasks.get('recap', {}).get('site-b') == {'changed': 1, 'failed': 1},
              'rejecting run: the recap counts site B changed and failed (%s)'
              % tasks.get('recap'))
        check(task.get('rc') == 1, 'rejecting run: rc 1 (%s)' % task.get('rc'))
        lines = receipt_lines(os.path.join(receipts, 'site-b.jsonl'))
        check([line.get('outcome') for line in lines if line.get('event') == 'result'].count(
            'rejected') == 1, 'rejecting run: site B\'s receipts kept although it failed')
        for i in (3, 4):
            check(rejecting.commands(i) == [],
                  'rejecting run: site C device %d never contacted (%s)'
                  % (i, rejecting.commands(i)))
        check(not os.path.exists(os.path.join(receipts, 'site-c.jsonl')),
              'rejecting run: no receipts for site C')

        # Installing again by force with site B's first device as its canary: the canary is
        # rejected, the installed device skipped. The run after that still leaves that device
        # alone: a skipped device's receipt says nothing about its image.
        rc, tasks, order = playbook(args, env, work, inventory, receipts, 'canary run',
                                    '-e', 'zelkor_canary=1', '-e', 'zelkor_reinstall=true')
        task = tasks.get('site-b', {})
        check(rc != 0 and order == ['site-a', 'site-b'] and task.get('state') == 'FAILED!'
              and task.get('changed') is False and (task.get('summary') or {}).get('stopped')
              == 'canary' and task.get('rc') == 4
              and sorted((d.get('device'), d.get('outcome')) for d in task.get('failed_devices', []))
              == sorted([(rejecting.device(2), 'rejected'), (rejecting.device(1), 'skipped')]),
              'canary run: site B failed, its canary rejected and the other device skipped (%s)'
              % task.get('failed_devices'))
        check(rejecting.device(1) in task.get('msg', '') and 'skipped' in task.get('msg', ''),
              'canary run: msg names the skipped device (%s)' % task.get('msg'))
        rc, tasks, order = playbook(args, env, work, inventory, receipts, 'after canary run')
        task = tasks.get('site-b', {})
        check(sorted((r.get('device'), r.get('outcome')) for r in task.get('receipts', []))
              == sorted([(rejecting.device(2), 'rejected'),
                         (rejecting.device(1), 'already-installed')]),
              'after canary run: the skipped device is still known as installed (%s)'
              % task.get('receipts'))
        check(rejecting.commands(1).count('STOR') == 1,
              'after canary run: site B\'s good device received one upload in all (%s)'
              % rejecting.commands(1))

        # 5. A refused command line (a wrong SHA-256): exit 2 said with zelkorctl's words,
        # nothing sent, the receipts left as they were.
        receipts = os.path.join(work, 'receipts')
        before = open(os.path.join(receipts, 'site-a.jsonl'), 'rb').read()
        inventory = write_inventory(work, healthy, 'healthy')
        rc, tasks, order = playbook(args, env, work, inventory, receipts, 'refused run',
                                    '-e', 'zelkor_sha256=' + '0' * 64)
        task = tasks.get('site-a', {})
        check(rc != 0 and order == ['site-a'] and task.get('state') == 'FAILED!'
              and task.get('rc') == 2 and 'nothing was sent' in task.get('msg', '')
              and task.get('stderr', '').strip() in task.get('msg', '')
              and task.get('stderr', '').strip() != '',
              'refused run: site A failed with zelkorctl\'s message, exit 2 (%s)' % task)
        check(open(os.path.join(receipts, 'site-a.jsonl'), 'rb').read() == before,
              'refused run: receipts untouched')
        check(healthy.commands(0).count('STOR') == 1, 'refused run: nothing sent')

        # 6. A device that never gives its verdict: the task ends on its own timeout, zelkorctl
        # stopped, the device's receipt says interrupted, and no further site starts.
        silent = Simulator(args.source, work, 'silent', ['--fault-devices', '0', '--no-verdict'])
        sims.append(silent)
        inventory = write_inventory(work, silent, 'silent')
        receipts = os.path.join(work, 'receipts-silent')
        started = time.monotonic()
        rc, tasks, order = playbook(args, env, work, inventory, receipts, 'silent run',
                                    '-e', 'zelkor_timeout=3', '-e', 'zelkor_verdict_timeout=120')
        check(time.monotonic() - started < 60, 'silent run: ended long before the verdict timeout')
        task = tasks.get('site-a', {})
        check(rc != 0 and order == ['site-a'] and task.get('state') == 'FAILED!'
              and 'did not end within 3 s' in task.get('msg', ''),
              'silent run: site A failed on its timeout, nothing after it (%s)' % task.get('msg'))
        check([line.get('outcome') for line in receipt_lines(os.path.join(receipts, 'site-a.jsonl'))
               if line.get('event') == 'result'] == ['interrupted'],
              'silent run: the receipt says interrupted')

        # 7. --check on devices that are gone: the canary site fails naming them, changes
        # nothing, and no further site is probed.
        silent.stop()
        rc, tasks, order = playbook(args, env, work, inventory, receipts, 'gone check', '--check')
        task = tasks.get('site-a', {})
        check(rc != 0 and order == ['site-a'] and task.get('state') == 'FAILED!'
              and task.get('changed') is False
              and [d.get('outcome') for d in task.get('failed_devices', [])]
              == ['nothing-listening'] and silent.device(0) in task.get('msg', ''),
              'gone check: site A failed, naming its device nothing-listening (%s)' % task)
    finally:
        for sim in sims:
            sim.stop()

    if failures:
        print('%d check(s) failed; files kept in %s' % (len(failures), work))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print('all checks passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
