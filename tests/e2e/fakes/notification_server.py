#!/usr/bin/python3
"""A freedesktop notification server that advertises body markup, on the session bus it is
started on. Each Notify appends {"summary", "body"} as one JSON line to <log>.
usage: notification_server.py <log>
"""
import json
import sys

from gi.repository import Gio, GLib

LOG = sys.argv[1]
PATH = "/org/freedesktop/Notifications"
XML = """<node><interface name="org.freedesktop.Notifications">
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal></interface></node>"""
next_id = [0]


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "body-markup", "body-hyperlinks", "body-images"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "corvanta-tests", "1", "1.2")))
    elif method == "Notify":
        _app, _replaces, _icon, summary, body, _actions, _hints, _timeout = parameters.unpack()
        with open(LOG, "a") as log:
            log.write(json.dumps({"summary": summary, "body": body}) + "\n")
        next_id[0] += 1
        invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
    else:
        invocation.return_value(None)


def on_bus(connection, _name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object(PATH, info, on_call, None, None)


def on_name(_connection, _name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_bus,
                 on_name, None)
GLib.MainLoop().run()
