#!/usr/bin/python3
"""A small BlueZ for tests, served on the bus named by DBUS_SYSTEM_BUS_ADDRESS.

    fake_bluez.py devices.json [second-bus-address]

Serves org.bluez with the object shapes of BlueZ: the object manager at /, the agent manager
at /org/bluez, adapter hci0, and one Device1 per entry of the JSON list. A device with "nus"
has the Nordic UART service and its RX (written) and TX (notified) characteristics; with "gatt"
({"service", "rx", "tx"}: UUID texts, kept as given) a service of its own shaped alike;
"service_data" (UUID text -> hexadecimal) is advertised as ServiceData. With
"radio_port" its RX writes go to that loopback TCP port and the bytes read there come back as
TX notifications. "rssi" sets its RSSI (default -60). "passkey" makes Pair ask the registered agent and compare the answer. Test
control lives at /org/corvanta/fake (org.corvanta.FakeBluez): inject notifications, read what
was written (as bytes or per write), make a method fail or answer late, remove a device. Prints "ready" once served.

The peripheral side: each adapter is a GattManager1 and an LEAdvertisingManager1. A registered
application is read through its object manager, an advertisement through its properties.
Scripted remote centrals write to the application's characteristics (with the "device" option
naming the writer) and subscribe to them; values the application then signals as changed are
kept per central and characteristic. SetAdapters replaces the adapters by name.

The air: given a second bus, the same process serves BlueZ on both, adapters 0A:00:00:00:00:01
(first bus) and 0B:00:00:00:00:02 (second bus). What a node registers on one bus (application
and advertisement) appears on the other as a device with its adapter's address, the advertised
service UUIDs, an RSSI and the application's GATT objects: a write there reaches the node's
characteristic (with the "device" option naming the writer's adapter), a StartNotify there
subscribes to it, and the values it then signals come back as notifications. Per device on the
air: SetRssi, FailConnects (the next n Connect calls fail), Cut (the link drops, the device stays
in range), AirWritten (the values written through it, as JSON hexadecimal texts).
"""
import json
import random
import socket
import sys

import dbus
import dbus.exceptions
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NUS_SERVICE = "6e400001-b5a3-f393-e0a9-e50e24dcca9e"
NUS_RX = "6e400002-b5a3-f393-e0a9-e50e24dcca9e"
NUS_TX = "6e400003-b5a3-f393-e0a9-e50e24dcca9e"
PROPS = "org.freedesktop.DBus.Properties"
OM = "org.freedesktop.DBus.ObjectManager"


def random_frames(rng, headed):
    """Values of 0 to 4096 random bytes; with `headed`, most start with a mesh fragment header
    (kind 1 to 3, big-endian index and total) of edge or random numbers."""
    while True:
        frame = rng.randbytes(rng.randint(0, 4096))
        if headed and len(frame) >= 5 and rng.random() < 0.8:
            total = rng.choice([0, 1, 2, 3, 64, 65, rng.randint(0, 0xFFFF)])
            index = rng.choice([0, 1, max(total - 1, 0), total, rng.randint(0, 0xFFFF)])
            frame = bytes([rng.choice([1, 2, 3])]) + index.to_bytes(2, "big") + total.to_bytes(2, "big") + frame[5:]
        yield frame


class BluezError(dbus.DBusException):
    def __init__(self, name, message=""):
        super().__init__(message)
        self._dbus_error_name = name


class Faults:
    """Per method name: an error to raise and a delay in ms before answering."""

    def __init__(self):
        self.errors = {}
        self.delays = {}

    def check(self, method):
        error = self.errors.get(method)
        if error:
            raise BluezError(error, "failed on demand")

    def delay(self, method):
        return self.delays.get(method, 0)


FAULTS = Faults()


def answer_connect(ok, err, refusal, connect):
    """Answers a Connect after its scripted delay: the error on demand or of `refusal()`, else
    `connect()` and success."""
    def finish():
        try:
            FAULTS.check("Connect")
            error = refusal()
            if error:
                raise error
        except BluezError as e:
            err(e)
            return False
        connect()
        ok()
        return False
    GLib.timeout_add(FAULTS.delay("Connect"), finish)


class PropertyObject(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path
        self.props = {}  # interface -> {name: value}

    def set_prop(self, iface, name, value):
        self.props[iface][name] = value
        self.PropertiesChanged(iface, {name: value}, [])

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        FAULTS.check("Get")
        try:
            return self.props[iface][name]
        except KeyError:
            raise BluezError("org.freedesktop.DBus.Error.InvalidArgs", "no such property " + name)

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, iface, name, value):
        FAULTS.check("Set")
        if iface not in self.props or name not in self.props[iface]:
            raise BluezError("org.freedesktop.DBus.Error.InvalidArgs", "no such property " + name)
        self.set_prop(iface, name, value)

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props.get(iface, {})

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


class Root(dbus.service.Object):
    def __init__(self, bus, world):
        super().__init__(bus, "/")
        self.world = world

    @dbus.service.method(OM, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        FAULTS.check("GetManagedObjects")
        return {obj.path: obj.props for obj in self.world.objects()}


class AgentManager(dbus.service.Object):
    def __init__(self, bus, world):
        super().__init__(bus, "/org/bluez")
        self.world = world

    @dbus.service.method("org.bluez.AgentManager1", in_signature="os", sender_keyword="sender")
    def RegisterAgent(self, path, capability, sender=None):
        FAULTS.check("RegisterAgent")
        self.world.agent = (sender, path, capability)


class Adapter(PropertyObject):
    def __init__(self, bus, world, name="hci0"):
        super().__init__(bus, "/org/bluez/" + name)
        self.world = world
        self.props = {"org.bluez.Adapter1": {"Address": world.address, "Powered": True,
                                             "Discovering": False}}

    def read_registration(self, method, sender, path, read, store, ok, err):
        """Refuses on demand, else reads the caller's object with `read` and keeps what it got."""
        try:
            FAULTS.check(method)
        except BluezError as e:
            err(e)
            return
        name = self.path.rsplit("/", 1)[1]

        def keep(value):
            store(name, value)
            ok()

        read(self.world.bus.get_object(sender, path), keep,
             lambda e: err(BluezError("org.bluez.Error.Failed", str(e))))

    @dbus.service.method("org.bluez.GattManager1", in_signature="oa{sv}", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def RegisterApplication(self, path, _options, sender=None, ok=None, err=None):
        self.read_registration(
            "RegisterApplication", sender, path,
            lambda remote, done, fail: remote.GetManagedObjects(dbus_interface=OM, reply_handler=done,
                                                                error_handler=fail),
            lambda adapter, objects: self.world.store_app((sender, str(path)), (adapter, objects)), ok, err)

    @dbus.service.method("org.bluez.GattManager1", in_signature="o", sender_keyword="sender")
    def UnregisterApplication(self, path, sender=None):
        if self.world.apps.pop((sender, str(path)), None) is None:
            raise BluezError("org.bluez.Error.DoesNotExist", "no such application")
        self.world.withdrawn()

    @dbus.service.method("org.bluez.LEAdvertisingManager1", in_signature="oa{sv}", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def RegisterAdvertisement(self, path, _options, sender=None, ok=None, err=None):
        self.read_registration(
            "RegisterAdvertisement", sender, path,
            lambda remote, done, fail: remote.GetAll("org.bluez.LEAdvertisement1", dbus_interface=PROPS,
                                                     reply_handler=done, error_handler=fail),
            lambda adapter, props: self.world.store_advert((sender, str(path)), dict(props, Adapter=adapter)),
            ok, err)

    @dbus.service.method("org.bluez.LEAdvertisingManager1", in_signature="o", sender_keyword="sender")
    def UnregisterAdvertisement(self, path, sender=None):
        if self.world.adverts.pop((sender, str(path)), None) is None:
            raise BluezError("org.bluez.Error.DoesNotExist", "no such advertisement")
        self.world.withdrawn()

    @dbus.service.method("org.bluez.Adapter1", in_signature="a{sv}")
    def SetDiscoveryFilter(self, _):
        FAULTS.check("SetDiscoveryFilter")

    @dbus.service.method("org.bluez.Adapter1")
    def StartDiscovery(self):
        FAULTS.check("StartDiscovery")
        self.set_prop("org.bluez.Adapter1", "Discovering", True)

    @dbus.service.method("org.bluez.Adapter1")
    def StopDiscovery(self):
        self.set_prop("org.bluez.Adapter1", "Discovering", False)


class Characteristic(PropertyObject):
    def __init__(self, bus, device, path, uuid, flags):
        super().__init__(bus, path)
        self.device = device
        self.uuid = uuid
        self.written = []
        self.props = {"org.bluez.GattCharacteristic1": {
            "UUID": uuid, "Service": dbus.ObjectPath(device.path + "/service0001"),
            "Flags": dbus.Array(flags, signature="s"), "Value": dbus.Array([], signature="y")}}

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="aya{sv}")
    def WriteValue(self, value, options):
        FAULTS.check("WriteValue")
        if options.get("type", "") != "command":
            raise BluezError("org.bluez.Error.NotSupported", "expected a write without response")
        data = bytes(value)
        self.written.append(data)
        self.device.relay(data)

    @dbus.service.method("org.bluez.GattCharacteristic1")
    def StartNotify(self):
        FAULTS.check("StartNotify")

    @dbus.service.method("org.bluez.GattCharacteristic1")
    def StopNotify(self):
        pass

    def notify(self, data):
        self.set_prop("org.bluez.GattCharacteristic1", "Value", dbus.Array(list(data), signature="y"))


class Service(PropertyObject):
    def __init__(self, bus, device, uuid=NUS_SERVICE):
        super().__init__(bus, device.path + "/service0001")
        self.props = {"org.bluez.GattService1": {"UUID": uuid, "Primary": True,
                                                 "Device": dbus.ObjectPath(device.path)}}


class Device(PropertyObject):
    def __init__(self, bus, world, spec):
        address = spec["address"]
        super().__init__(bus, "/org/bluez/hci0/dev_" + address.replace(":", "_"))
        self.world = world
        self.spec = spec
        props = {"Address": address, "Adapter": dbus.ObjectPath("/org/bluez/hci0"),
                 "Paired": spec.get("paired", False), "Connected": False, "ServicesResolved": False,
                 "UUIDs": dbus.Array(spec.get("uuids", []), signature="s"), "RSSI": dbus.Int16(spec.get("rssi", -60))}
        if "name" in spec:
            props["Name"] = spec["name"]
        if "service_data" in spec:
            props["ServiceData"] = dbus.Dictionary(
                {uuid: dbus.Array(list(bytes.fromhex(value)), signature="y")
                 for uuid, value in spec["service_data"].items()}, signature="sv")
        self.props = {"org.bluez.Device1": props}
        self.gatt = []
        self.radio = None
        self.pending_pair = None
        if spec.get("nus"):
            self.gatt = [Service(bus, self),
                         Characteristic(bus, self, self.path + "/service0001/char0002", NUS_RX,
                                        ["write-without-response", "write"]),
                         Characteristic(bus, self, self.path + "/service0001/char0003", NUS_TX, ["notify"])]
        elif "gatt" in spec:
            gatt = spec["gatt"]
            self.gatt = [Service(bus, self, gatt["service"]),
                         Characteristic(bus, self, self.path + "/service0001/char0002", gatt["rx"],
                                        ["write-without-response", "write"]),
                         Characteristic(bus, self, self.path + "/service0001/char0003", gatt["tx"], ["notify"])]

    def tx(self):
        return self.gatt[2] if self.gatt else None

    def rx(self):
        return self.gatt[1] if self.gatt else None

    def relay(self, data):
        if self.radio:
            try:
                self.radio.sendall(data)
            except OSError:
                pass

    def open_radio(self):
        port = self.spec.get("radio_port")
        if not port or self.radio:
            return
        self.radio = socket.create_connection(("127.0.0.1", port))
        GLib.io_add_watch(self.radio.fileno(), GLib.IO_IN | GLib.IO_HUP, self.radio_readable)

    def radio_readable(self, _fd, _condition):
        data = self.radio.recv(4096)
        if not data:
            self.radio.close()
            self.radio = None
            return False
        if self.props["org.bluez.Device1"]["Connected"]:
            self.tx().notify(data)
        return True

    @dbus.service.method("org.bluez.Device1", async_callbacks=("ok", "err"))
    def Connect(self, ok, err):
        def refusal():
            if self.path not in self.world.devices:
                return BluezError("org.freedesktop.DBus.Error.UnknownObject", "device removed")
            return None

        def connect():
            self.set_prop("org.bluez.Device1", "Connected", True)
            self.set_prop("org.bluez.Device1", "ServicesResolved", bool(self.gatt))
            self.open_radio()
        answer_connect(ok, err, refusal, connect)

    @dbus.service.method("org.bluez.Device1")
    def Disconnect(self):
        FAULTS.check("Disconnect")
        self.set_prop("org.bluez.Device1", "ServicesResolved", False)
        self.set_prop("org.bluez.Device1", "Connected", False)

    @dbus.service.method("org.bluez.Device1", async_callbacks=("ok", "err"))
    def Pair(self, ok, err):
        FAULTS.check("Pair")
        self.pending_pair = (ok, err)
        passkey = self.spec.get("passkey")
        if passkey is None:
            self.bonded()
            return
        if not self.world.agent:
            self.fail_pair("org.bluez.Error.AuthenticationRejected", "no agent")
            return
        sender, path, _ = self.world.agent
        agent = self.world.bus.get_object(sender, path)
        agent.RequestPasskey(dbus.ObjectPath(self.path), dbus_interface="org.bluez.Agent1",
                             reply_handler=lambda value: self.passkey_answer(int(value), passkey),
                             error_handler=lambda e: self.fail_pair("org.bluez.Error.AuthenticationCanceled",
                                                                    str(e)),
                             timeout=120)

    def passkey_answer(self, value, expected):
        if value != expected:
            self.fail_pair("org.bluez.Error.AuthenticationFailed", "wrong passkey")
        else:
            self.bonded()

    def bonded(self):
        if not self.pending_pair:
            return
        ok, _ = self.pending_pair
        self.pending_pair = None
        self.set_prop("org.bluez.Device1", "Paired", True)
        # An RNode drops the link after a new bond.
        self.set_prop("org.bluez.Device1", "Connected", False)
        ok()

    def fail_pair(self, name, message):
        if not self.pending_pair:
            return
        _, err = self.pending_pair
        self.pending_pair = None
        err(BluezError(name, message))

    @dbus.service.method("org.bluez.Device1")
    def CancelPairing(self):
        self.world.cancelled.append(self.path)
        self.fail_pair("org.bluez.Error.AuthenticationCanceled", "cancelled")


GATT_CHR = "org.bluez.GattCharacteristic1"


def device_path(address):
    return "/org/bluez/hci0/dev_" + address.replace(":", "_")


class AirCharacteristic(PropertyObject):
    """A characteristic of a node on the other bus, reached through the air."""

    def __init__(self, bus, device, path, service_path, remote_path, props):
        super().__init__(bus, path)
        self.device = device
        self.remote_path = remote_path
        self.watch = None
        self.notifying = False
        self.written = []
        self.props = {GATT_CHR: {"UUID": str(props["UUID"]), "Service": dbus.ObjectPath(service_path),
                                 "Flags": dbus.Array([str(f) for f in props["Flags"]], signature="s"),
                                 "Value": dbus.Array([], signature="y")}}

    def remote(self):
        return self.device.source.bus.get_object(self.device.owner, self.remote_path)

    @dbus.service.method(GATT_CHR, in_signature="aya{sv}")
    def WriteValue(self, value, options):
        FAULTS.check("WriteValue")
        if not self.device.connected():
            raise BluezError("org.bluez.Error.NotConnected", "Not connected")
        data = bytes(value)
        self.written.append(data)
        writer = dbus.ObjectPath(device_path(self.device.world.address))
        self.remote().WriteValue(dbus.Array(list(data), signature="y"), {"device": writer}, dbus_interface=GATT_CHR,
                                 reply_handler=lambda: None, error_handler=lambda _e: None)

    @dbus.service.method(GATT_CHR)
    def StartNotify(self):
        FAULTS.check("StartNotify")
        if not self.device.connected():
            raise BluezError("org.bluez.Error.NotConnected", "Not connected")
        if self.watch is None:
            self.watch = self.device.source.bus.add_signal_receiver(
                self.changed, signal_name="PropertiesChanged", dbus_interface=PROPS, bus_name=self.device.owner,
                path=self.remote_path)
        self.notifying = True
        self.remote().StartNotify(dbus_interface=GATT_CHR, reply_handler=lambda: None, error_handler=lambda _e: None)

    @dbus.service.method(GATT_CHR)
    def StopNotify(self):
        self.stop()

    def stop(self):
        if not self.notifying:
            return
        self.notifying = False
        self.remote().StopNotify(dbus_interface=GATT_CHR, reply_handler=lambda: None, error_handler=lambda _e: None)

    def changed(self, iface, props, _invalidated):
        if iface == GATT_CHR and "Value" in props and self.notifying and self.device.connected():
            self.set_prop(GATT_CHR, "Value", dbus.Array(list(bytes(props["Value"])), signature="y"))

    def forget(self):
        if self.watch is not None:
            self.watch.remove()
            self.watch = None
        self.remove_from_connection()


class AirService(PropertyObject):
    def __init__(self, bus, path, device_path_, uuid):
        super().__init__(bus, path)
        self.props = {"org.bluez.GattService1": {"UUID": str(uuid), "Primary": True,
                                                 "Device": dbus.ObjectPath(device_path_)}}


class AirDevice(PropertyObject):
    """The node of the other bus as this bus's adapter sees it."""

    def __init__(self, world, source):
        super().__init__(world.bus, device_path(source.address))
        self.world = world
        self.source = source
        self.owner = None
        self.gatt = []
        self.connect_failures = 0
        self.props = {"org.bluez.Device1": {
            "Address": source.address, "Adapter": dbus.ObjectPath("/org/bluez/hci0"), "Paired": False,
            "Connected": False, "ServicesResolved": False, "UUIDs": dbus.Array([], signature="s"),
            "RSSI": dbus.Int16(-55)}}

    def connected(self):
        return bool(self.props["org.bluez.Device1"]["Connected"])

    def publish(self, owner, objects, uuids):
        """Mirrors the node's application (its owner and managed objects) and advertised UUIDs."""
        if uuids is not None:
            self.set_prop("org.bluez.Device1", "UUIDs", dbus.Array(uuids, signature="s"))
        if objects is None:
            return
        self.forget_gatt()
        self.owner = owner
        services = {}
        for path in sorted(objects):
            service = objects[path].get("org.bluez.GattService1")
            if service is not None:
                local = self.path + "/service%04x" % (len(services) + 1)
                services[str(path)] = local
                self.gatt.append(AirService(self.world.bus, local, self.path, service["UUID"]))
        count = 0
        for path in sorted(objects):
            props = objects[path].get(GATT_CHR)
            if props is None or str(props["Service"]) not in services:
                continue
            count += 1
            service_path = services[str(props["Service"])]
            self.gatt.append(AirCharacteristic(self.world.bus, self, service_path + "/char%04x" % count, service_path,
                                               str(path), props))

    def forget_gatt(self):
        for obj in self.gatt:
            if isinstance(obj, AirCharacteristic):
                obj.forget()
            else:
                obj.remove_from_connection()
        self.gatt = []

    def drop(self):
        for obj in self.gatt:
            if isinstance(obj, AirCharacteristic):
                obj.stop()
        if self.connected():
            self.set_prop("org.bluez.Device1", "ServicesResolved", False)
            self.set_prop("org.bluez.Device1", "Connected", False)

    @dbus.service.method("org.bluez.Device1", async_callbacks=("ok", "err"))
    def Connect(self, ok, err):
        def refusal():
            if self.connect_failures > 0:
                self.connect_failures -= 1
                return BluezError("org.bluez.Error.Failed", "le-connection-abort-by-local")
            if self.owner is None:
                return BluezError("org.bluez.Error.Failed", "nothing served")
            return None

        def connect():
            self.set_prop("org.bluez.Device1", "Connected", True)
            self.set_prop("org.bluez.Device1", "ServicesResolved", True)
        answer_connect(ok, err, refusal, connect)

    @dbus.service.method("org.bluez.Device1")
    def Disconnect(self):
        FAULTS.check("Disconnect")
        self.drop()


class Control(dbus.service.Object):
    def __init__(self, bus, world):
        super().__init__(bus, "/org/corvanta/fake")
        self.world = world

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="say")
    def Notify(self, address, data):
        self.world.device(address).tx().notify(bytes(data))

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="sv")
    def NotifyRaw(self, address, value):
        # Any value, of any type, as the TX characteristic's Value.
        self.world.device(address).tx().set_prop("org.bluez.GattCharacteristic1", "Value", value)

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="s", out_signature="ay")
    def Written(self, address):
        return dbus.ByteArray(b"".join(self.world.device(address).rx().written))

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="s", out_signature="s")
    def WrittenValues(self, address):
        """The values written to the device's RX, as JSON hexadecimal texts."""
        return json.dumps([v.hex() for v in self.world.device(address).rx().written])

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="ss")
    def Fail(self, method, error):
        if error:
            FAULTS.errors[method] = error
        else:
            FAULTS.errors.pop(method, None)

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="si")
    def Delay(self, method, ms):
        FAULTS.delays[method] = ms

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="s")
    def Drop(self, address):
        device = self.world.device(address)
        device.set_prop("org.bluez.Device1", "Connected", False)

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="s")
    def Remove(self, address):
        device = self.world.device(address)
        del self.world.devices[device.path]

    @dbus.service.method("org.corvanta.FakeBluez", out_signature="as")
    def Cancelled(self):
        return self.world.cancelled

    @dbus.service.method("org.corvanta.FakeBluez", out_signature="s")
    def AgentCapability(self):
        return self.world.agent[2] if self.world.agent else ""

    # ---- the peripheral side ----

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="as")
    def SetAdapters(self, names):
        self.world.set_adapters([str(n) for n in names])

    @dbus.service.method("org.corvanta.FakeBluez", out_signature="s")
    def Applications(self):
        """The registered applications as JSON: the adapter, and the services in path order, each
        with its characteristics."""
        apps = []
        for adapter, objects in self.world.apps.values():
            services = []
            for path in sorted(objects):
                service = objects[path].get("org.bluez.GattService1")
                if service is None:
                    continue
                chars = [{"uuid": str(props["org.bluez.GattCharacteristic1"]["UUID"]),
                          "flags": [str(f) for f in props["org.bluez.GattCharacteristic1"]["Flags"]]}
                         for cpath, props in sorted(objects.items())
                         if "org.bluez.GattCharacteristic1" in props
                         and str(props["org.bluez.GattCharacteristic1"]["Service"]) == str(path)]
                services.append({"uuid": str(service["UUID"]), "primary": bool(service["Primary"]),
                                 "characteristics": chars})
            apps.append({"adapter": adapter, "services": services})
        return json.dumps(apps)

    @dbus.service.method("org.corvanta.FakeBluez", out_signature="s")
    def Advertisements(self):
        adverts = []
        for props in self.world.adverts.values():
            adverts.append({str(k): (bool(v) if isinstance(v, dbus.Boolean) else
                                     [str(x) for x in v] if isinstance(v, dbus.Array) else str(v))
                            for k, v in props.items()})
        return json.dumps(adverts)

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="ssaay")
    def CentralWrite(self, address, uuid, frames):
        """A remote central writes each frame to the characteristic, in order, each answered."""
        sender, path = self.world.app_characteristic(uuid)
        remote = self.world.bus.get_object(sender, path)
        device = dbus.ObjectPath("/org/bluez/hci0/dev_" + address.replace(":", "_"))
        for frame in frames:
            remote.WriteValue(dbus.Array(list(bytes(frame)), signature="y"), {"device": device},
                              dbus_interface="org.bluez.GattCharacteristic1", timeout=30)

    def flood(self, addresses, uuid, count, frames):
        """`count` writes of the next values of `frames`, the centrals taking turns."""
        sender, path = self.world.app_characteristic(uuid)
        remote = self.world.bus.get_object(sender, path)
        for i in range(count):
            address = addresses[i % len(addresses)]
            device = dbus.ObjectPath("/org/bluez/hci0/dev_" + address.replace(":", "_"))
            remote.WriteValue(dbus.Array(list(next(frames)), signature="y"), {"device": device},
                              dbus_interface="org.bluez.GattCharacteristic1", timeout=30)

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="assii")
    def CentralFlood(self, addresses, uuid, count, seed):
        """`count` writes of 0 to 4096 random bytes, the centrals taking turns."""
        self.flood(addresses, uuid, count, random_frames(random.Random(seed), False))

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="assii")
    def CentralFloodFragments(self, addresses, uuid, count, seed):
        """As CentralFlood, most writes under a mesh fragment header of any kind, index and total."""
        self.flood(addresses, uuid, count, random_frames(random.Random(seed), True))

    def notify_call(self, sender, path, method):
        """StartNotify or StopNotify on the application's characteristic; the serial of its answer."""
        call = dbus.lowlevel.MethodCallMessage(sender, path, "org.bluez.GattCharacteristic1", method)
        answer = self.world.bus.send_message_with_reply_and_block(call, 30)
        if isinstance(answer, dbus.lowlevel.ErrorMessage):
            raise dbus.exceptions.DBusException(name=answer.get_error_name())
        return answer.get_serial()

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="ss")
    def CentralSubscribe(self, address, uuid):
        sender, path = self.world.app_characteristic(uuid)
        key = str(uuid)
        if key not in self.world.watches:
            def changed(iface, props, _invalidated, message=None):
                if iface == "org.bluez.GattCharacteristic1" and "Value" in props:
                    central = self.world.subscriber_at(key, message.get_serial())
                    if central:
                        self.world.notified.setdefault((central, key), []).append(bytes(props["Value"]))
            self.world.watches[key] = self.world.bus.add_signal_receiver(
                changed, signal_name="PropertiesChanged", dbus_interface=PROPS, bus_name=sender, path=path,
                message_keyword="message")
        self.world.subscribers[key] = str(address)
        serial = self.notify_call(sender, path, "StartNotify")
        self.world.subscriptions.setdefault(key, []).append((serial, str(address)))

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="ss")
    def CentralUnsubscribe(self, address, uuid):
        sender, path = self.world.app_characteristic(uuid)
        key = str(uuid)
        subscribed = self.world.subscribers.get(key) == str(address)
        if subscribed:
            del self.world.subscribers[key]
        serial = self.notify_call(sender, path, "StopNotify")
        if subscribed:
            self.world.subscriptions.setdefault(key, []).append((serial, None))

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="ss", out_signature="s")
    def Notified(self, address, uuid):
        """The values `address` received on the characteristic, as JSON hexadecimal texts."""
        return json.dumps([v.hex() for v in self.world.notified.get((str(address), str(uuid)), [])])

    # ---- the air ----

    def air_device(self, address):
        device = self.world.devices.get(device_path(str(address)))
        if not isinstance(device, AirDevice):
            raise BluezError("org.bluez.Error.DoesNotExist", "no node on the air at " + address)
        return device

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="sn")
    def SetRssi(self, address, rssi):
        self.air_device(address).set_prop("org.bluez.Device1", "RSSI", dbus.Int16(rssi))

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="si")
    def FailConnects(self, address, count):
        self.air_device(address).connect_failures = int(count)

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="s")
    def Cut(self, address):
        """Drops the link both ways: this bus's link to the node and the node's link to this bus."""
        self.air_device(address).drop()
        peer = self.world.peer
        mine = peer.devices.get(device_path(self.world.address)) if peer else None
        if isinstance(mine, AirDevice):
            mine.drop()

    @dbus.service.method("org.corvanta.FakeBluez", in_signature="s", out_signature="s")
    def AirWritten(self, address):
        device = self.air_device(address)
        values = [v.hex() for obj in device.gatt if isinstance(obj, AirCharacteristic) for v in obj.written]
        return json.dumps(values)


class World:
    def __init__(self, bus, specs, address="00:11:22:33:44:55"):
        self.bus = bus
        self.address = address
        self.peer = None  # the world on the other bus, when the air joins two
        self.agent = None
        self.cancelled = []
        self.adapters = {"hci0": Adapter(bus, self)}
        self.apps = {}  # (owner, path) -> its managed objects
        self.adverts = {}  # (owner, path) -> its properties
        self.subscribers = {}  # characteristic UUID -> the central subscribed last
        # characteristic UUID -> (serial of the application's answer, the central subscribed from
        # then on, or None): a notification the application sent before it answered a subscribe
        # belongs to the central subscribed before, whenever its signal is read here.
        self.subscriptions = {}
        self.notified = {}  # (central, UUID) -> values received
        self.watches = {}
        self.devices = {}
        for spec in specs:
            device = Device(bus, self, spec)
            self.devices[device.path] = device

    def device(self, address):
        return self.devices["/org/bluez/hci0/dev_" + address.replace(":", "_")]

    def store_app(self, key, value):
        self.apps[key] = value
        self.publish()

    def store_advert(self, key, value):
        self.adverts[key] = value
        self.publish()

    def publish(self):
        """Shows this world's node on the peer's bus: the latest application and advertisement."""
        if not self.peer:
            return
        mirror = self.peer.devices.get(device_path(self.address))
        if mirror is None:
            mirror = AirDevice(self.peer, self)
            self.peer.devices[mirror.path] = mirror
        owner, objects = None, None
        if self.apps:
            (owner, _), (_, objects) = list(self.apps.items())[-1]
        uuids = None
        if self.adverts:
            uuids = [str(u) for u in list(self.adverts.values())[-1].get("ServiceUUIDs", [])]
        mirror.publish(owner, objects, uuids)

    def withdrawn(self):
        """The node stopped serving: the peer loses its link and the device leaves its range."""
        if not self.peer or (self.apps and self.adverts):
            return
        mirror = self.peer.devices.pop(device_path(self.address), None)
        if mirror is not None:
            mirror.drop()
            mirror.forget_gatt()
            mirror.remove_from_connection()

    def set_adapters(self, names):
        for adapter in self.adapters.values():
            adapter.remove_from_connection()
        self.adapters = {name: Adapter(self.bus, self, name) for name in names}

    def subscriber_at(self, uuid, serial):
        """The central subscribed to `uuid` when the application sent its message `serial`."""
        central = None
        for answered, subscriber in self.subscriptions.get(uuid, []):
            if answered < serial:
                central = subscriber
        return central

    def app_characteristic(self, uuid):
        """(owner, path) of the characteristic with this UUID in the latest registered application."""
        for (sender, _), (_, objects) in reversed(list(self.apps.items())):
            for path, props in objects.items():
                chr = props.get("org.bluez.GattCharacteristic1")
                if chr is not None and str(chr["UUID"]) == str(uuid):
                    return sender, str(path)
        raise BluezError("org.bluez.Error.DoesNotExist", "no characteristic " + uuid)

    def objects(self):
        yield from self.adapters.values()
        for device in self.devices.values():
            yield device
            yield from device.gatt


def serve(bus, world):
    keep = [Root(bus, world), AgentManager(bus, world), Control(bus, world)]
    bus.request_name("org.bluez")
    return keep


def main():
    with open(sys.argv[1]) as f:
        specs = json.load(f)
    DBusGMainLoop(set_as_default=True)
    import os
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    if len(sys.argv) > 2:
        world = World(bus, specs, "0A:00:00:00:00:01")
        other = World(dbus.bus.BusConnection(sys.argv[2]), [], "0B:00:00:00:00:02")
        world.peer, other.peer = other, world
        keep = serve(bus, world) + serve(other.bus, other)
    else:
        world = World(bus, specs)
        keep = serve(bus, world)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del keep


if __name__ == "__main__":
    main()
