#!/usr/bin/python3
"""zelkorctl and device names that resolve late, or not at all, checked in a private user,
network and mount namespace with a hosts file and a name server of its own (never the
machine's resolver): a name whose answer comes after zelkorctl's 10 s limit is refused before
anything is sent, as is one that has no address; a name that resolves in time, from the name
server or the hosts file, is found to be the device already given by its address. Every row
must leave the device without a single command.

Run by ctest; skips (exit 77) where unprivileged namespaces are not allowed.
"""

import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading

SKIP = 77
INSIDE = 'ZELKOR_RESOLVER_NAMESPACE'
# name -> (seconds before the answer, address or None for "no such name")
NAMES = {
    'slowname.test': (12.0, '127.0.0.1'),
    'quickname.test': (1.0, '127.0.0.1'),
    'nxname.test': (0.0, None),
}
ROWS = [
    # device name, what zelkorctl must say on stderr
    ('slowname.test', 'could not be resolved within 10 s'),
    ('nxname.test', 'could not be resolved'),
    ('quickname.test', 'reach the same device'),
    ('hostsname', 'reach the same device'),
]


def answer(query, name, delay_address):
    """The reply to QUERY: one A record for an A question on a known name, none otherwise."""
    qid, = struct.unpack('!H', query[:2])
    end = 12
    while query[end] != 0:
        end += query[end] + 1
    qtype, = struct.unpack('!H', query[end + 1:end + 3])
    question = query[12:end + 5]
    delay, address = delay_address
    rcode = 3 if address is None else 0
    records = b''
    if address is not None and qtype == 1:
        records = struct.pack('!HHHIH', 0xc00c, 1, 1, 60, 4) + socket.inet_aton(address)
    header = struct.pack('!HHHHHH', qid, 0x8180 | rcode, 1, 1 if records else 0, 0, 0)
    return header + question + records


def qname(query):
    labels, at = [], 12
    while query[at] != 0:
        labels.append(query[at + 1:at + 1 + query[at]].decode('ascii', 'replace'))
        at += query[at] + 1
    return '.'.join(labels).lower()


def serve_names(stop):
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(('127.0.0.1', 53))
    server.settimeout(0.5)
    while not stop.is_set():
        try:
            query, peer = server.recvfrom(4096)
        except socket.timeout:
            continue
        name = qname(query)
        if name not in NAMES:
            NAMES[name] = (0.0, None)
        reply = answer(query, name, NAMES[name])
        timer = threading.Timer(NAMES[name][0], server.sendto, (reply, peer))
        timer.daemon = True
        timer.start()


def inside(args):
    subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True, timeout=10)
    work = tempfile.mkdtemp(prefix='zelkor-resolver-')
    files = {'/etc/hosts': '127.0.0.1 localhost\n127.0.0.1 hostsname\n',
             '/etc/resolv.conf': 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n'}
    for target, text in files.items():
        path = os.path.join(work, os.path.basename(target))
        with open(path, 'w') as f:
            f.write(text)
        subprocess.run(['mount', '--bind', path, target], check=True, timeout=10)
    stop = threading.Event()
    threading.Thread(target=serve_names, args=(stop,), daemon=True).start()

    firmware = os.path.join(work, 'fw.bin')
    with open(firmware, 'wb') as f:
        f.write(os.urandom(100000))
    log = os.path.join(work, 'commands.log')
    sim = subprocess.Popen(['/usr/bin/python3', args.simulator, '--port', '0', '--quiet',
                            '--time-limit', '120', '--log', log],
                           stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    failures = 0
    try:
        words = sim.stdout.readline().split()
        port = words[2]
        for name, says in ROWS:
            before = os.path.getsize(log) if os.path.exists(log) else 0
            env = dict(os.environ, ZELKOR_DEVICE='127.0.0.1:9')
            proc = subprocess.run(
                ['timeout', '-k', '5', '60', args.zelkorctl, '--device', '127.0.0.1:' + port,
                 '--device', '%s:%s' % (name, port), 'upgrade', firmware],
                env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
            heard = ''
            if os.path.exists(log):
                with open(log) as f:
                    heard = f.read()[before:]
            refused_unresolved = 'resolved' not in says or 'nothing was sent' in proc.stderr
            ok = proc.returncode == 2 and says in proc.stderr and refused_unresolved and not heard
            print('%s %s: exit %d, %r, device heard %r'
                  % ('PASS' if ok else 'FAIL', name, proc.returncode, proc.stderr.strip(), heard),
                  flush=True)
            failures += 0 if ok else 1
    finally:
        stop.set()
        sim.terminate()
        try:
            sim.wait(10)
        except subprocess.TimeoutExpired:
            sim.kill()
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--zelkorctl', required=True)
    parser.add_argument('--simulator', required=True)
    args = parser.parse_args()
    if os.environ.get(INSIDE):
        return inside(args)
    probe = subprocess.run(['unshare', '-Urnm', 'true'], capture_output=True, timeout=10)
    if probe.returncode != 0:
        print('SKIP: no private user, network and mount namespace here: %s'
              % probe.stderr.decode(errors='replace').strip())
        return SKIP
    env = dict(os.environ, **{INSIDE: '1'})
    return subprocess.run(['timeout', '-k', '5', '240', 'unshare', '-Urnm', '--',
                           sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                          env=env, timeout=260).returncode


if __name__ == '__main__':
    sys.exit(main())
