#!/usr/bin/env python3
"""A desktop notification service for tests: owns org.freedesktop.Notifications on the session
bus named by DBUS_SESSION_BUS_ADDRESS and appends every notification it is sent, as one JSON
line, to RECORD_FILE. A notification whose title is a line of REFUSE_FILE is answered with a
D-Bus error instead. The capabilities it advertises are the lines of CAPS_FILE, read at each
call, or "body" alone while there is none.

usage: recording_server.py RECORD_FILE REFUSE_FILE [CAPS_FILE]
"""
import json
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


def main():
    record_path, refuse_path = sys.argv[1], sys.argv[2]
    caps_path = sys.argv[3] if len(sys.argv) > 3 else None
    state = {"next_id": 1}
    loop = GLib.MainLoop()

    def refused_titles():
        try:
            with open(refuse_path, encoding="utf-8") as f:
                return {line.rstrip("\n") for line in f}
        except FileNotFoundError:
            return set()

    def capabilities():
        try:
            with open(caps_path, encoding="utf-8") as f:
                return [line.rstrip("\n") for line in f if line.strip()]
        except (FileNotFoundError, TypeError):
            return ["body"]

    def on_call(_conn, _sender, _path, _iface, method, params, invocation):
        if method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            if summary in refused_titles():
                invocation.return_dbus_error("org.freedesktop.Notifications.Error.Refused",
                                             "notification refusée pour le test")
                return
            record = {"app": app, "replaces": replaces, "icon": icon, "summary": summary, "body": body,
                      "actions": list(actions), "hints": sorted(hints.keys()), "timeout": timeout}
            with open(record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")
            invocation.return_value(GLib.Variant("(u)", (state["next_id"],)))
            state["next_id"] += 1
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (capabilities(),)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("recorder", "tests", "1.0", "1.2")))
        elif method == "CloseNotification":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    conn.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)
    Gio.bus_own_name_on_connection(conn, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                                   None, lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
