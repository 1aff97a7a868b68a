"""NetworkManager double for Kestro's backend tests (python3-dbusmock template).

Load with:  /usr/bin/python3 -m dbusmock --system --template nm_template.py \
                -p '{"profiles": "FILE.json", "sysfs": "DIR", "tick_ms": 100}'

Parameters (all optional):
  profiles  JSON file: a list of {"id", "type", "iface", "behaviour"[, "uuid"]}
  sysfs     root of the sysfs double (see sysfs_net.py); no counters without it
  tick_ms   period of the byte-counter updates, default 100
  events    file to which each state change is appended as it is sent, one line
            "SECONDS device STATE" or "SECONDS active STATE", SECONDS of
            CLOCK_MONOTONIC (for latency measurements)

behaviour = KIND [up] [steps=MS:STATE,...] [rate=BYTES_PER_S] [reason=N] [order=ORDER]
  normal   device goes through the steps (default 100:40,100:50,100:70,100:100)
  fails    same, default steps 100:40,100:50,100:120; a step to 120 fails the
           device with `reason` (default 14, ppp-failed)
  refused  ActivateConnection answers org.freedesktop.NetworkManager.PermissionDenied
  vpn      no device of its own; steps are active-connection states
           (default 200:2); Devices names the device of the first connection up;
           a step to 4 deactivates it with `reason` as the active-connection reason
  up       (flag) the profile is active and activated when the double starts
  order    the signals of one device state change:
             props   (default, as NetworkManager 1.42 sends them) PropertiesChanged
                     with State, then PropertiesChanged with StateReason, then
                     StateChanged(new, old, reason)
             reason  StateReason, then State, then StateChanged
             signal  StateChanged, then State, then StateReason
             bare    State only: the reason never comes

iface is "NAME" (Interface = IpInterface) or "NAME:IPNAME" (a modem: IpInterface
appears from state 70); "" or "-" for none.

Control interface org.kestro.NmDouble on /org/freedesktop/NetworkManager:
  AddProfile(s id, s type, s iface, s behaviour) -> o   settings path
  RemoveProfile(s id)              deactivates it first when it is active
  DropConnection(s path_or_id)     the line drops: device 120 (reason 13), gone
  SetRate(s id, u bytes_per_s)     counter growth while activated
  Restart(u gap_ms)                the bus name vanishes for gap_ms, then the
                                   double comes back with the profiles file's state
An active connection's state change is PropertiesChanged with State, then
StateChanged(state, reason), as NetworkManager 1.42 sends it.
"""

import json
import os
import sys
import time
import uuid as uuidlib

import dbus
import dbusmock
from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sysfs_net  # noqa: E402  pylint: disable=wrong-import-position

BUS_NAME = 'org.freedesktop.NetworkManager'
MAIN_OBJ = '/org/freedesktop'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

NM = 'org.freedesktop.NetworkManager'
NM_PATH = '/org/freedesktop/NetworkManager'
SETTINGS = NM + '.Settings'
SETTINGS_PATH = NM_PATH + '/Settings'
CONNECTION = SETTINGS + '.Connection'
DEVICE = NM + '.Device'
ACTIVE = NM + '.Connection.Active'
CONTROL = 'org.kestro.NmDouble'
PROPS = 'org.freedesktop.DBus.Properties'
ROOT = dbus.ObjectPath('/')

DEVICE_TYPES = {'802-3-ethernet': 1, '802-11-wireless': 2, 'bluetooth': 5, 'gsm': 8,
                'cdma': 8, 'adsl': 12, 'pppoe': 23, 'wireguard': 29}
ORDERS = ('props', 'reason', 'signal', 'bare')
DEFAULT_STEPS = {'normal': '100:40,100:50,100:70,100:100',
                 'fails': '100:40,100:50,100:120', 'vpn': '200:2', 'refused': ''}

# Device states and reasons, active-connection states and reasons (NM's enums).
DEV_DISCONNECTED, DEV_IP_CONFIG, DEV_ACTIVATED, DEV_DEACTIVATING, DEV_FAILED = 30, 70, 100, 110, 120
R_NONE, R_PPP_DISCONNECT, R_PPP_FAILED, R_USER_REQUESTED = 0, 13, 14, 39
AC_ACTIVATING, AC_ACTIVATED, AC_DEACTIVATING, AC_DEACTIVATED = 1, 2, 3, 4
ACR_NONE, ACR_USER_DISCONNECTED, ACR_DEVICE_DISCONNECTED, ACR_CONNECTION_REMOVED = 1, 2, 3, 11


def u32(value):
    return dbus.UInt32(value)


def error(name, text):
    return dbus.exceptions.DBusException(text, name=NM + '.' + name)


class Double:
    """All state of one NetworkManager lifetime."""

    def __init__(self, main, parameters):
        self.main = main
        self.parameters = parameters
        self.net = sysfs_net.SysfsNet(parameters['sysfs']) if parameters.get('sysfs') else None
        self.profiles = []      # dicts, in the order added
        self.devices = {}       # Interface -> device path
        self.actives = []       # dicts, in ActiveConnections order
        self.next_profile = 1
        self.next_device = 1
        self.next_active = 1
        self.tick_ms = int(parameters.get('tick_ms', 100))
        self.events = parameters.get('events') or None
        self.ticker = GLib.timeout_add(self.tick_ms, self.tick)

    # ---- D-Bus helpers -------------------------------------------------
    def obj(self, path):
        return dbusmock.get_object(path)

    def set_props(self, path, iface, changes):
        """Set properties and announce them in one PropertiesChanged."""
        o = self.obj(path)
        o.props[iface].update(changes)
        o.EmitSignal(PROPS, 'PropertiesChanged', 'sa{sv}as',
                     [iface, dbus.Dictionary(changes, signature='sv'), dbus.Array([], signature='s')])

    def emit(self, path, iface, name, signature, args):
        self.obj(path).EmitSignal(iface, name, signature, args)

    def add_object(self, path, iface, props, methods):
        self.main.AddObject(path, iface, props, [])
        self.obj(path).AddMethods(iface, methods)
        self.main.object_manager_emit_added(path)

    def remove_object(self, path):
        self.main.object_manager_emit_removed(path)
        self.main.RemoveObject(path)

    # ---- objects -------------------------------------------------------
    def build(self):
        self.add_object(NM_PATH, NM, {
            'ActiveConnections': dbus.Array([], signature='o'),
            'Devices': dbus.Array([], signature='o'),
            'AllDevices': dbus.Array([], signature='o'),
            'PrimaryConnection': ROOT, 'PrimaryConnectionType': '',
            'State': u32(20), 'Connectivity': u32(4), 'NetworkingEnabled': True,
            'Startup': False, 'Version': '1.42.4-kestro-double'}, [
            ('ActivateConnection', 'ooo', 'o', lambda _, c, d, s: self.activate(c, d)),
            ('DeactivateConnection', 'o', '', lambda _, a: self.deactivate(a)),
            ('GetDevices', '', 'ao', lambda _: self.nm_prop('Devices')),
            ('GetAllDevices', '', 'ao', lambda _: self.nm_prop('Devices')),
            ('GetPermissions', '', 'a{ss}', lambda _: dbus.Dictionary({}, signature='ss')),
            ('state', '', 'u', lambda _: self.nm_prop('State'))])
        self.obj(NM_PATH).AddMethods(CONTROL, [
            ('AddProfile', 'ssss', 'o', lambda _, i, t, f, b: self.add_profile(i, t, f, b)),
            ('RemoveProfile', 's', '', lambda _, i: self.remove_profile(i)),
            ('DropConnection', 's', '', lambda _, w: self.drop(w)),
            ('SetRate', 'su', '', lambda _, i, r: self.profile(i).update(rate=int(r))),
            ('Restart', 'u', '', lambda _, gap: restart(int(gap)))])
        self.add_object(SETTINGS_PATH, SETTINGS, {
            'Connections': dbus.Array([], signature='o'), 'Hostname': 'gateway',
            'CanModify': True}, [
            ('ListConnections', '', 'ao', lambda _: self.obj(SETTINGS_PATH).props[SETTINGS]['Connections']),
            ('GetConnectionByUuid', 's', 'o', lambda _, u: self.by_uuid(u))])
        path = self.parameters.get('profiles')
        if path:
            with open(path, encoding='utf-8') as f:
                for p in json.load(f):
                    self.add_profile(p['id'], p['type'], p.get('iface', ''), p.get('behaviour', 'normal'),
                                     p.get('uuid'))

    def nm_prop(self, name):
        return self.obj(NM_PATH).props[NM][name]

    def profile(self, ident):
        for p in self.profiles:
            if ident in (p['id'], p['path']):
                return p
        raise error('UnknownConnection', f"Connection '{ident}' is not known.")

    def by_uuid(self, uuid):
        for p in self.profiles:
            if p['uuid'] == uuid:
                return p['path']
        raise error('UnknownConnection', f"No connection with the UUID '{uuid}' could be found.")

    def add_profile(self, ident, ctype, iface, behaviour, uuid=None):
        words = behaviour.split()
        kind = words[0] if words else 'normal'
        if kind not in DEFAULT_STEPS:
            raise error('Failed', f'unknown behaviour {kind!r}')
        opts = dict(w.split('=', 1) for w in words[1:] if '=' in w)
        if opts.get('order', 'props') not in ORDERS:
            raise error('Failed', f"unknown order {opts['order']!r}")
        steps = [tuple(int(x) for x in s.split(':')) for s in
                 opts.get('steps', DEFAULT_STEPS[kind]).split(',') if s]
        name, _, ip_name = (iface if iface != '-' else '').partition(':')
        p = {'id': str(ident), 'type': str(ctype), 'uuid': uuid or str(uuidlib.uuid4()),
             'kind': kind, 'steps': steps, 'rate': int(opts.get('rate', 0)),
             'reason': int(opts.get('reason', R_PPP_FAILED)), 'up': 'up' in words,
             'order': opts.get('order', 'props'),
             'path': dbus.ObjectPath(f'{SETTINGS_PATH}/{self.next_profile}'),
             'device': self.device_for(name, ip_name, ctype) if name and kind != 'vpn' else None}
        self.next_profile += 1
        self.profiles.append(p)
        settings = dbus.Dictionary({
            'connection': dbus.Dictionary({'id': p['id'], 'type': p['type'], 'uuid': p['uuid']},
                                          signature='sv'),
            p['type']: dbus.Dictionary({}, signature='sv')}, signature='sa{sv}')
        self.add_object(p['path'], CONNECTION, {'Unsaved': False, 'Flags': u32(0),
                                                'Filename': f"/etc/NetworkManager/system-connections/{p['id']}"},
                        [('GetSettings', '', 'a{sa{sv}}', lambda _: settings)])
        conns = self.obj(SETTINGS_PATH).props[SETTINGS]['Connections'] + [p['path']]
        self.set_props(SETTINGS_PATH, SETTINGS, {'Connections': dbus.Array(conns, signature='o')})
        self.emit(SETTINGS_PATH, SETTINGS, 'NewConnection', 'o', [p['path']])
        if p['up']:
            self.start_up(p)
        return p['path']

    def remove_profile(self, ident):
        p = self.profile(ident)
        for ac in [a for a in self.actives if a['profile'] is p]:
            self.finish(ac, None, ACR_CONNECTION_REMOVED, DEV_DISCONNECTED, R_NONE)
        self.profiles.remove(p)
        self.emit(p['path'], CONNECTION, 'Removed', '', [])
        conns = [c for c in self.obj(SETTINGS_PATH).props[SETTINGS]['Connections'] if c != p['path']]
        self.set_props(SETTINGS_PATH, SETTINGS, {'Connections': dbus.Array(conns, signature='o')})
        self.emit(SETTINGS_PATH, SETTINGS, 'ConnectionRemoved', 'o', [p['path']])
        self.remove_object(p['path'])

    def device_for(self, name, ip_name, ctype):
        if name in self.devices:
            return self.devices[name]
        path = dbus.ObjectPath(f'{NM_PATH}/Devices/{self.next_device}')
        self.next_device += 1
        self.add_object(path, DEVICE, {
            'Interface': name, 'IpInterface': '' if ip_name else name, 'State': u32(DEV_DISCONNECTED),
            'StateReason': dbus.Struct((u32(DEV_DISCONNECTED), u32(R_NONE)), signature='uu'),
            'ActiveConnection': ROOT, 'DeviceType': u32(DEVICE_TYPES.get(ctype, 14)),
            'Managed': True, 'Driver': 'kestro-double', 'Udi': f'/sys/devices/virtual/net/{name}'}, [])
        self.obj(path).ip_name = ip_name or name
        self.devices[name] = path
        devs = dbus.Array(list(self.devices.values()), signature='o')
        self.set_props(NM_PATH, NM, {'Devices': devs, 'AllDevices': devs})
        self.emit(NM_PATH, NM, 'DeviceAdded', 'o', [path])
        if self.net and not ip_name:
            self.net.create(name)
        return path

    # ---- activation ----------------------------------------------------
    def new_active(self, p, state):
        path = dbus.ObjectPath(f'{NM_PATH}/ActiveConnection/{self.next_active}')
        self.next_active += 1
        devices = [p['device']] if p['device'] else []
        if p['kind'] == 'vpn':
            devices = [a['device'] for a in self.actives if a['device'] and a['state'] == AC_ACTIVATED][:1]
        ac = {'path': path, 'profile': p, 'state': state, 'timers': [],
              'device': p['device'], 'vpn': p['kind'] == 'vpn'}
        self.add_object(path, ACTIVE, {
            'Connection': p['path'], 'SpecificObject': ROOT, 'Id': p['id'], 'Uuid': p['uuid'],
            'Type': p['type'], 'Devices': dbus.Array(devices, signature='o'), 'State': u32(state),
            'StateFlags': u32(0), 'Default': False, 'Default6': False, 'Vpn': ac['vpn'],
            'Ip4Config': ROOT, 'Ip6Config': ROOT, 'Master': ROOT}, [])
        self.actives.append(ac)
        self.set_props(NM_PATH, NM, {'ActiveConnections': self.active_paths()})
        if ac['device']:
            self.set_props(ac['device'], DEVICE, {'ActiveConnection': path})
        return ac

    def active_paths(self):
        return dbus.Array([a['path'] for a in self.actives], signature='o')

    def start_up(self, p):
        ac = self.new_active(p, AC_ACTIVATED)
        if ac['device']:
            self.device_state(ac, DEV_ACTIVATED, R_NONE)
        self.update_global()

    def activate(self, conn, device):
        p = next((x for x in self.profiles if x['path'] == conn), None)
        if p is None:
            raise error('UnknownConnection', f"Connection '{conn}' is not known.")
        if str(device) != '/' and str(device) not in self.devices.values():
            raise error('UnknownDevice', f"Device '{device}' is not known.")
        if p['kind'] == 'refused':
            raise error('PermissionDenied', 'Not authorized to control networking.')
        for old in [a for a in self.actives if a['profile'] is p or (p['device'] and a['device'] == p['device'])]:
            self.finish(old, None, ACR_DEVICE_DISCONNECTED, DEV_DISCONNECTED, R_NONE)
        ac = self.new_active(p, AC_ACTIVATING)
        self.update_global()
        self.run_steps(ac, list(p['steps']))
        return ac['path']

    def run_steps(self, ac, steps):
        if not steps:
            return
        delay, state = steps[0]

        def step():
            ac['timers'].pop(0)
            if ac['vpn']:
                if state == AC_DEACTIVATED:
                    self.finish(ac, None, ac['profile']['reason'], None, None)
                    return False
                self.active_state(ac, state, ACR_NONE)
            elif state == DEV_FAILED:
                self.finish(ac, (DEV_FAILED, ac['profile']['reason']), ACR_DEVICE_DISCONNECTED,
                            DEV_DISCONNECTED, R_NONE)
                return False
            else:
                self.device_state(ac, state, R_NONE)
                if state == DEV_ACTIVATED:
                    self.active_state(ac, AC_ACTIVATED, ACR_NONE)
            self.update_global()
            self.run_steps(ac, steps[1:])
            return False
        ac['timers'].append(GLib.timeout_add(delay, step))

    def log_event(self, kind, state):
        if self.events:
            with open(self.events, 'a', encoding='ascii') as f:
                f.write(f'{time.monotonic():.6f} {kind} {int(state)}\n')

    def device_state(self, ac, new, reason):
        self.log_event('device', new)
        dev = ac['device']
        old = self.obj(dev).props[DEVICE]['State']
        ip_name = self.obj(dev).ip_name
        changes = {'State': u32(new)}
        if DEV_IP_CONFIG <= new <= DEV_ACTIVATED and self.obj(dev).props[DEVICE]['IpInterface'] != ip_name:
            changes['IpInterface'] = ip_name
            if self.net:
                self.net.create(ip_name)
        order = ac['profile']['order']

        def state():
            self.set_props(dev, DEVICE, changes)

        def state_reason():
            self.set_props(dev, DEVICE, {'StateReason': dbus.Struct((u32(new), u32(reason)), signature='uu')})

        def state_changed():
            self.emit(dev, DEVICE, 'StateChanged', 'uuu', [u32(new), old, u32(reason)])
        steps = {'props': (state, state_reason, state_changed),
                 'reason': (state_reason, state, state_changed),
                 'signal': (state_changed, state, state_reason),
                 'bare': (state,)}[order]
        for emit in steps:
            emit()
        if self.net:
            self.net.set_operstate(ip_name, 'up' if new == DEV_ACTIVATED else 'down')

    def active_state(self, ac, state, reason):
        self.log_event('active', state)
        ac['state'] = state
        self.set_props(ac['path'], ACTIVE, {'State': u32(state)})
        self.emit(ac['path'], ACTIVE, 'StateChanged', 'uu', [u32(state), u32(reason)])

    def finish(self, ac, failure, ac_reason, dev_end, dev_reason):
        """End an active connection now: optional device failure, state 4, gone."""
        for t in ac['timers']:
            GLib.source_remove(t)
        ac['timers'] = []
        owns_device = ac['device'] and self.obj(ac['device']).props[DEVICE]['ActiveConnection'] == ac['path']
        if failure and owns_device:
            self.device_state(ac, *failure)
        self.active_state(ac, AC_DEACTIVATED, ac_reason)
        self.actives.remove(ac)
        if owns_device:
            self.set_props(ac['device'], DEVICE, {'ActiveConnection': ROOT})
        self.set_props(NM_PATH, NM, {'ActiveConnections': self.active_paths()})
        self.update_global()
        self.remove_object(ac['path'])
        if owns_device and dev_end is not None:
            self.device_state(ac, dev_end, dev_reason)

    def deactivate(self, path):
        ac = next((a for a in self.actives if a['path'] == path), None)
        if ac is None:
            raise error('ConnectionNotActive', 'The connection was not active.')

        def begin():
            for t in ac['timers']:
                GLib.source_remove(t)
            ac['timers'] = []
            if ac['device'] and self.obj(ac['device']).props[DEVICE]['ActiveConnection'] == ac['path']:
                self.device_state(ac, DEV_DEACTIVATING, R_USER_REQUESTED)
            self.active_state(ac, AC_DEACTIVATING, ACR_USER_DISCONNECTED)
            ac['timers'].append(GLib.timeout_add(50, end))
            return False

        def end():
            ac['timers'] = []
            self.finish(ac, None, ACR_USER_DISCONNECTED, DEV_DISCONNECTED, R_USER_REQUESTED)
            return False
        ac['timers'].append(GLib.timeout_add(0, begin))

    def drop(self, which):
        ac = next((a for a in self.actives if which in (a['path'], a['profile']['id'])), None)
        if ac is None:
            raise error('ConnectionNotActive', f'{which} is not active')
        self.finish(ac, (DEV_FAILED, R_PPP_DISCONNECT), ACR_DEVICE_DISCONNECTED, DEV_DISCONNECTED, R_NONE)

    def update_global(self):
        up = [a for a in self.actives if a['state'] == AC_ACTIVATED]
        state = 70 if up else 40 if self.actives else 20
        primary = next((a for a in up if not a['vpn']), None)
        changes = {'PrimaryConnection': primary['path'] if primary else ROOT,
                   'PrimaryConnectionType': primary['profile']['type'] if primary else '',
                   'State': u32(state)}
        nm = self.obj(NM_PATH).props[NM]
        changes = {k: v for k, v in changes.items() if nm[k] != v}
        if 'State' in changes:
            self.emit(NM_PATH, NM, 'StateChanged', 'u', [u32(state)])
        if changes:
            self.set_props(NM_PATH, NM, changes)

    def tick(self):
        if self.net:
            for ac in self.actives:
                rate = ac['profile']['rate']
                if ac['device'] and ac['state'] == AC_ACTIVATED and rate:
                    n = rate * self.tick_ms // 1000
                    self.net.add(self.obj(ac['device']).ip_name, n, n)
        return True

    def tear_down(self):
        GLib.source_remove(self.ticker)
        for ac in self.actives:
            for t in ac['timers']:
                GLib.source_remove(t)
        for path in list(dbusmock.get_objects()):
            if path != MAIN_OBJ:
                self.main.RemoveObject(path)


CURRENT = {}


def restart(gap_ms):
    """Let the bus name vanish for gap_ms, then come back fresh."""
    double = CURRENT['double']
    bus = double.main.bus_name.get_bus()

    def go_away():
        double.tear_down()
        bus.release_name(BUS_NAME)
        GLib.timeout_add(gap_ms, come_back)
        return False

    def come_back():
        load(double.main, double.parameters)
        bus.request_name(BUS_NAME, dbus.bus.NAME_FLAG_REPLACE_EXISTING | dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        return False
    GLib.timeout_add(0, go_away)


def load(mock, parameters):
    CURRENT['double'] = Double(mock, dict(parameters or {}))
    CURRENT['double'].build()
