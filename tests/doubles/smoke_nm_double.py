#!/usr/bin/python3
"""Checks the NetworkManager double over its private bus: the signals of each
scenario, in order, and the sysfs counters. Usage: smoke_nm_double.py ADDRESS SYSFS
with the double loaded from nm-profiles.example.json. Exit status 0 on success."""

import sys
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

NM = 'org.freedesktop.NetworkManager'
NM_PATH = '/org/freedesktop/NetworkManager'
SETTINGS = NM_PATH + '/Settings/'

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
sysfs = sys.argv[2]
seen = []
failures = []


def short(value):
    if value == NM_PATH:
        return 'NM'
    if isinstance(value, dbus.ObjectPath):
        return value.replace(NM_PATH + '/', '').replace('ActiveConnection/', 'AC/') or '/'
    if isinstance(value, (list, tuple)):
        return '(' + ','.join(short(v) for v in value) + ')'
    if isinstance(value, dict):
        return ' '.join(f'{k}={short(v)}' for k, v in sorted(value.items()))
    return str(value) if not isinstance(value, dbus.String) else repr(str(value))


def on_signal(*args, path, iface, member):
    if iface in ('org.freedesktop.DBus.Mock', 'org.freedesktop.DBus'):
        return
    where = short(dbus.ObjectPath(path)) if path != '/org/freedesktop' else 'OM'
    if member == 'PropertiesChanged':
        seen.append(f'{where} Props {short(args[1])}')
    elif member in ('InterfacesAdded', 'InterfacesRemoved'):
        seen.append(f'OM {member} {short(args[0])}')
    else:
        seen.append(f'{where} {member} ' + ' '.join(short(a) for a in args))


bus.add_signal_receiver(on_signal, path_keyword='path', dbus_interface=None,
                        interface_keyword='iface', member_keyword='member')


def pump_until(predicate, seconds=5.0):
    end = time.monotonic() + seconds
    ctx = GLib.MainContext.default()
    while not predicate() and time.monotonic() < end:
        ctx.iteration(False) or time.sleep(0.005)
    return predicate()


def settle(ms=300):
    pump_until(lambda: False, ms / 1000)


def call(path, iface, method, *args):
    return bus.call_blocking(NM, path, iface, method, None, args)


def check(name, expected):
    settle()
    got = list(seen)
    seen.clear()
    if got != expected:
        failures.append(name)
        print(f'FAIL {name}\n  expected:\n    ' + '\n    '.join(expected) + '\n  got:\n    ' + '\n    '.join(got))
    else:
        print(f'ok   {name}' + ''.join('\n    ' + g for g in got))


def expect_error(name, error, *args):
    try:
        call(NM_PATH, NM, 'ActivateConnection', *args)
        failures.append(name)
        print(f'FAIL {name}: no error')
    except dbus.exceptions.DBusException as e:
        ok = e.get_dbus_name() == error
        print(('ok  ' if ok else 'FAIL') + f' {name}: {e.get_dbus_name()}: {e.get_dbus_message()}')
        if not ok:
            failures.append(name)


def counters(iface):
    with open(f'{sysfs}/{iface}/statistics/rx_bytes', encoding='ascii') as f:
        rx = int(f.read())
    with open(f'{sysfs}/{iface}/operstate', encoding='ascii') as f:
        return f.read().strip(), rx


ROOT = dbus.ObjectPath('/')
settle(100)
seen.clear()

office = call(NM_PATH, NM, 'ActivateConnection', dbus.ObjectPath(SETTINGS + '2'), ROOT, ROOT)
pump_until(lambda: any('AC/2 StateChanged 2' in s for s in seen))
check('normal activation', [
    'OM InterfacesAdded AC/2',
    'NM Props ActiveConnections=(AC/1,AC/2)',
    'Devices/2 Props ActiveConnection=AC/2',
    'Devices/2 Props State=40', 'Devices/2 Props StateReason=(40,0)',
    'Devices/2 StateChanged 40 30 0',
    'Devices/2 Props State=50', 'Devices/2 Props StateReason=(50,0)',
    'Devices/2 StateChanged 50 40 0',
    'Devices/2 Props State=70', 'Devices/2 Props StateReason=(70,0)',
    'Devices/2 StateChanged 70 50 0',
    'Devices/2 Props State=100', 'Devices/2 Props StateReason=(100,0)',
    'Devices/2 StateChanged 100 70 0',
    'AC/2 Props State=2', 'AC/2 StateChanged 2 1'])
before = counters('ppp0')
settle(300)
after = counters('ppp0')
print(('ok  ' if after[0] == 'up' and after[1] > before[1] else 'FAIL') + f' counters ppp0 {before} -> {after}')
if not (after[0] == 'up' and after[1] > before[1]):
    failures.append('counters')

call(NM_PATH, NM, 'DeactivateConnection', office)
check('hang-up', [
    'Devices/2 Props State=110', 'Devices/2 Props StateReason=(110,39)',
    'Devices/2 StateChanged 110 100 39',
    'AC/2 Props State=3', 'AC/2 StateChanged 3 2',
    'AC/2 Props State=4', 'AC/2 StateChanged 4 2',
    'Devices/2 Props ActiveConnection=/',
    'NM Props ActiveConnections=(AC/1)',
    'OM InterfacesRemoved AC/2',
    'Devices/2 Props State=30', 'Devices/2 Props StateReason=(30,39)',
    'Devices/2 StateChanged 30 110 39'])

call(NM_PATH, NM, 'ActivateConnection', dbus.ObjectPath(SETTINGS + '5'), ROOT, ROOT)
pump_until(lambda: any('InterfacesRemoved' in s for s in seen))
check('failing device', [
    'OM InterfacesAdded AC/3',
    'NM Props ActiveConnections=(AC/1,AC/3)',
    'Devices/5 Props ActiveConnection=AC/3',
    'Devices/5 Props State=40', 'Devices/5 Props StateReason=(40,0)',
    'Devices/5 StateChanged 40 30 0',
    'Devices/5 Props State=50', 'Devices/5 Props StateReason=(50,0)',
    'Devices/5 StateChanged 50 40 0',
    'Devices/5 Props State=120', 'Devices/5 Props StateReason=(120,14)',
    'Devices/5 StateChanged 120 50 14',
    'AC/3 Props State=4', 'AC/3 StateChanged 4 3',
    'Devices/5 Props ActiveConnection=/',
    'NM Props ActiveConnections=(AC/1)',
    'OM InterfacesRemoved AC/3',
    'Devices/5 Props State=30', 'Devices/5 Props StateReason=(30,0)',
    'Devices/5 StateChanged 30 120 0'])

expect_error('refused profile', NM + '.PermissionDenied', dbus.ObjectPath(SETTINGS + '4'), ROOT, ROOT)
expect_error('unknown profile', NM + '.UnknownConnection', dbus.ObjectPath(SETTINGS + '99'), ROOT, ROOT)
check('no signals for refused dials', [])

mobile = call(NM_PATH, NM, 'ActivateConnection', dbus.ObjectPath(SETTINGS + '3'), ROOT, ROOT)
pump_until(lambda: any('AC/4 StateChanged 2' in s for s in seen))
props = call(str(mobile), 'org.freedesktop.DBus.Properties', 'GetAll', NM + '.Connection.Active')
dev = call(str(props['Devices'][0]), 'org.freedesktop.DBus.Properties', 'GetAll', NM + '.Device')
ok = (dev['Interface'], dev['IpInterface'], counters('wwan0')[0]) == ('cdc-wdm0', 'wwan0', 'up')
print(('ok  ' if ok else 'FAIL') + f" modem interfaces {dev['Interface']} / {dev['IpInterface']}")
if not ok:
    failures.append('modem')
settle()
seen.clear()
call(NM_PATH, 'org.kestro.NmDouble', 'DropConnection', 'Mobile')
check('line drops by itself', [
    'Devices/3 Props State=120', 'Devices/3 Props StateReason=(120,13)',
    'Devices/3 StateChanged 120 100 13',
    'AC/4 Props State=4', 'AC/4 StateChanged 4 3',
    'Devices/3 Props ActiveConnection=/',
    'NM Props ActiveConnections=(AC/1)',
    'OM InterfacesRemoved AC/4',
    'Devices/3 Props State=30', 'Devices/3 Props StateReason=(30,0)',
    'Devices/3 StateChanged 30 120 0'])

call(NM_PATH, NM, 'ActivateConnection', dbus.ObjectPath(SETTINGS + '6'), ROOT, ROOT)
pump_until(lambda: any('AC/5 StateChanged 2' in s for s in seen))
check('vpn', [
    'OM InterfacesAdded AC/5',
    'NM Props ActiveConnections=(AC/1,AC/5)',
    'AC/5 Props State=2', 'AC/5 StateChanged 2 1'])
vpn = call(NM_PATH + '/ActiveConnection/5', 'org.freedesktop.DBus.Properties', 'GetAll', NM + '.Connection.Active')
print(f"     vpn Devices={short(vpn['Devices'])} Vpn={vpn['Vpn']}")
call(NM_PATH, NM, 'DeactivateConnection', dbus.ObjectPath(NM_PATH + '/ActiveConnection/5'))
check('vpn hang-up leaves the LAN alone', [
    'AC/5 Props State=3', 'AC/5 StateChanged 3 2',
    'AC/5 Props State=4', 'AC/5 StateChanged 4 2',
    'NM Props ActiveConnections=(AC/1)',
    'OM InterfacesRemoved AC/5'])

path = call(NM_PATH, 'org.kestro.NmDouble', 'AddProfile', 'Büro', 'pppoe', 'ppp9', 'normal')
call(NM_PATH, 'org.kestro.NmDouble', 'RemoveProfile', 'Büro')
check('profiles come and go', [
    'OM InterfacesAdded Devices/6',
    'NM Props AllDevices=(Devices/1,Devices/2,Devices/3,Devices/4,Devices/5,Devices/6) '
    'Devices=(Devices/1,Devices/2,Devices/3,Devices/4,Devices/5,Devices/6)',
    'NM DeviceAdded Devices/6',
    'OM InterfacesAdded Settings/7',
    'Settings Props Connections=(Settings/1,Settings/2,Settings/3,Settings/4,Settings/5,Settings/6,Settings/7)',
    'Settings NewConnection Settings/7',
    'Settings/7 Removed ',
    'Settings Props Connections=(Settings/1,Settings/2,Settings/3,Settings/4,Settings/5,Settings/6)',
    'Settings ConnectionRemoved Settings/7',
    'OM InterfacesRemoved Settings/7'])

owners = []
bus.add_signal_receiver(lambda name, old, new: owners.append(bool(new)), 'NameOwnerChanged',
                        'org.freedesktop.DBus', arg0=NM)
call(NM_PATH, 'org.kestro.NmDouble', 'Restart', dbus.UInt32(200))
pump_until(lambda: owners == [False, True])
seen.clear()
active = call(NM_PATH, 'org.freedesktop.DBus.Properties', 'Get', NM, 'ActiveConnections')
ok = owners == [False, True] and [short(a) for a in active] == ['AC/1']
print(('ok  ' if ok else 'FAIL') + f' restart: owner changes {owners}, active {short(active)}')
if not ok:
    failures.append('restart')

print('FAILED: ' + ', '.join(failures) if failures else 'all passed')
sys.exit(1 if failures else 0)
