#!/usr/bin/env python3
"""A media player for tests that publishes its track over MPRIS on the session bus.

It plays nothing: each JSON line on standard input is the new track ({"title", "artist" (a list),
"album", "length" (microseconds), "artUrl"}; an empty object or "{}" means no track), published as
the Player's Metadata with a PropertiesChanged signal. It prints "ready" once it owns its name,
and "set" after each track it published.

Usage: mpris_test_player.py NAME DESKTOP_ENTRY
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ROOT = "org.mpris.MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
PROPERTIES = "org.freedesktop.DBus.Properties"
PATH = "/org/mpris/MediaPlayer2"


def metadata_from(track):
    md = dbus.Dictionary({"mpris:trackid": dbus.ObjectPath("/org/zizarid/test/track/0")}, signature="sv")
    if not track:
        return dbus.Dictionary({}, signature="sv")
    if "title" in track:
        md["xesam:title"] = dbus.String(track["title"])
    if "artist" in track:
        md["xesam:artist"] = dbus.Array([dbus.String(a) for a in track["artist"]], signature="s")
    if "album" in track:
        md["xesam:album"] = dbus.String(track["album"])
    if "length" in track:
        md["mpris:length"] = dbus.Int64(track["length"])
    if "artUrl" in track:
        md["mpris:artUrl"] = dbus.String(track["artUrl"])
    return md


class Player(dbus.service.Object):
    def __init__(self, bus, desktop_entry):
        super().__init__(bus, PATH)
        self.root = {
            "CanQuit": False, "CanRaise": False, "HasTrackList": False,
            "Identity": "Zizarid test player", "DesktopEntry": desktop_entry,
            "SupportedUriSchemes": dbus.Array([], signature="s"),
            "SupportedMimeTypes": dbus.Array([], signature="s"),
        }
        self.player = {
            "PlaybackStatus": "Stopped", "Metadata": dbus.Dictionary({}, signature="sv"),
            "CanPlay": True, "CanPause": True, "CanControl": True,
        }

    def table(self, interface):
        if interface == ROOT:
            return self.root
        if interface == PLAYER:
            return self.player
        raise dbus.exceptions.DBusException("no such interface", name="org.freedesktop.DBus.Error.UnknownInterface")

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.table(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.table(interface), signature="sv")

    @dbus.service.method(PROPERTIES, in_signature="ssv")
    def Set(self, interface, name, value):
        pass

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method(PLAYER)
    def Play(self):
        pass

    def set_track(self, track):
        self.player["Metadata"] = metadata_from(track)
        self.player["PlaybackStatus"] = "Playing" if track else "Stopped"
        self.PropertiesChanged(PLAYER, {"Metadata": self.player["Metadata"],
                                        "PlaybackStatus": self.player["PlaybackStatus"]}, [])


def main():
    name, desktop_entry = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    player = Player(bus, desktop_entry)
    bus_name = dbus.service.BusName(ROOT + "." + name, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        line = line.strip()
        if line:
            player.set_track(json.loads(line))
            print("set", flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    print("ready", flush=True)
    loop.run()
    del bus_name


if __name__ == "__main__":
    main()
