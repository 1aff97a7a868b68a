#!/usr/bin/python3
"""A stand-in for /sys/class/net: <root>/<iface>/operstate and
<root>/<iface>/statistics/{tx,rx}_bytes, as plain files.

Every file is replaced by a rename, so a reader never sees a half-written
number. Counters are decimal byte counts followed by a newline, as the kernel
writes them.

Command line, for shell tests:
    sysfs_net.py ROOT IFACE up|down|unknown     set operstate (creates the files)
    sysfs_net.py ROOT IFACE add TX RX           add to the counters
    sysfs_net.py ROOT IFACE show                print "operstate tx rx"
"""

import os
import sys


class SysfsNet:
    def __init__(self, root):
        self.root = root

    def _write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + '.tmp'
        with open(tmp, 'w', encoding='ascii') as f:
            f.write(text + '\n')
        os.replace(tmp, path)

    def _read(self, path, default):
        try:
            with open(path, encoding='ascii') as f:
                return f.read().strip()
        except FileNotFoundError:
            return default

    def _stat(self, iface, name):
        return os.path.join(self.root, iface, 'statistics', name)

    def create(self, iface, operstate='down'):
        """Make the interface exist with zero counters (a fresh interface)."""
        self._write(self._stat(iface, 'tx_bytes'), '0')
        self._write(self._stat(iface, 'rx_bytes'), '0')
        self.set_operstate(iface, operstate)

    def set_operstate(self, iface, operstate):
        self._write(os.path.join(self.root, iface, 'operstate'), operstate)

    def counters(self, iface):
        return (int(self._read(self._stat(iface, 'tx_bytes'), '0')),
                int(self._read(self._stat(iface, 'rx_bytes'), '0')))

    def add(self, iface, tx, rx):
        old_tx, old_rx = self.counters(iface)
        self._write(self._stat(iface, 'tx_bytes'), str(old_tx + int(tx)))
        self._write(self._stat(iface, 'rx_bytes'), str(old_rx + int(rx)))

    def operstate(self, iface):
        return self._read(os.path.join(self.root, iface, 'operstate'), '')


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    net = SysfsNet(argv[1])
    iface, verb = argv[2], argv[3]
    if verb in ('up', 'down', 'unknown'):
        if not os.path.isdir(os.path.join(net.root, iface)):
            net.create(iface, verb)
        net.set_operstate(iface, verb)
    elif verb == 'add' and len(argv) == 6:
        net.add(iface, argv[4], argv[5])
    elif verb == 'show':
        tx, rx = net.counters(iface)
        print(net.operstate(iface), tx, rx)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
