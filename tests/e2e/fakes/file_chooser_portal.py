#!/usr/bin/python3
"""A desktop portal with only FileChooser.SaveFile, on the session bus it is started on.

Each request appends the offered name to <log> and the dialog's title to <log>.titles; with the mode "save" the answer is the file
<folder>/<offered name>, with "cancel" the user cancelled.
usage: file_chooser_portal.py save|cancel <folder> <log>
"""
import sys

from gi.repository import Gio, GLib

MODE, FOLDER, LOG = sys.argv[1], sys.argv[2], sys.argv[3]
PATH = "/org/freedesktop/portal/desktop"
XML = """<node><interface name="org.freedesktop.portal.FileChooser">
<method name="SaveFile"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method></interface></node>"""


def on_call(connection, sender, path, interface, method, parameters, invocation):
    _parent, title, options = parameters.unpack()
    name = options.get("current_name", "")
    with open(LOG + ".titles", "a") as log:
        log.write(title + "\n")
    with open(LOG, "a") as log:
        log.write(name + "\n")
    token = options.get("handle_token", "t")
    handle = f"{PATH}/request/{sender[1:].replace('.', '_')}/{token}"
    invocation.return_value(GLib.Variant("(o)", (handle,)))
    if MODE == "save":
        answer = (0, {"uris": GLib.Variant("as", [GLib.filename_to_uri(f"{FOLDER}/{name}", None)])})
    else:
        answer = (1, {})

    def respond():
        connection.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response",
                               GLib.Variant("(ua{sv})", answer))
        return False

    GLib.idle_add(respond)


def on_bus(connection, _name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object(PATH, info, on_call, None, None)


def on_name(_connection, _name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, on_bus,
                 on_name, None)
GLib.MainLoop().run()
