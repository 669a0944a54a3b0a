#!/usr/bin/python3
"""A private desktop for one window test.

Starts a virtual X server on a free display, a private D-Bus session bus with
an unlocked keyring, a stub notification service and a stub
StatusNotifierWatcher (tray host) on it, and WebKitWebDriver on a free port
whose environment (and so the driven program's) points at all of them. There
is no window manager; a stub of one only minimises (unmaps) the windows that
ask for it. Prints one JSON line {"display", "bus", "driver"} when ready, then
answers one JSON request per input line with one JSON line:

  {"op": "notifications"}           -> the Notify calls received, oldest first
  {"op": "unanswered"}               -> the notification calls held without an answer (--silent-notifications)
  {"op": "tray"}                     -> the registered tray item's properties and menu labels
  {"op": "tray_click", "label": L}   -> clicks the tray menu entry labelled L
  {"op": "tray_host", "registered": B} -> the watcher says a host is (not) registered, and signals it
  {"op": "tray_watcher", "owned": B} -> the watcher takes or gives up org.kde.StatusNotifierWatcher
  {"op": "tray_watcher_replace"}     -> a new watcher takes the name from the one that has it, in one step
                                        (as a watcher started with --replace does); it knows no item and
                                        answers at once; answers the old one still owes come late
  {"op": "tray_host_reads"}          -> how many times IsStatusNotifierHostRegistered was read
  {"op": "tray_item_reads"}          -> how many times RegisteredStatusNotifierItems was read
  {"op": "tray_refuse", "count": N}  -> the watcher refuses the next N item registrations (-1: every one)
  {"op": "tray_attempts"}            -> every item registration, oldest first: {"at": seconds after the
                                        watcher last took its name, "refused": B, "answered_after_reads":
                                        the item reads before its answer, null until answered}
  {"op": "tray_statuses"}            -> every status the host heard from an item it holds, oldest first:
                                        {"item": bus name and path, "status": S}; read from the item when
                                        the watcher first takes it, then each NewStatus it announces
  {"op": "close_window", "xid": N}   -> sends WM_DELETE_WINDOW to X window N
  {"op": "minimised"}                -> the X windows that asked to be minimised, oldest first
  {"op": "restart_driver"}           -> ends WebKitWebDriver and starts a new one; its address

Everything ends when standard input closes. Needs python3-gi.
Usage: desktop_session.py --work DIR [--notification-markup] [--silent-notifications] [--no-tray-host]
                          [--no-tray-watcher] [--refuse-tray-items N] [--tray-answer-delay S]
                          [--tray-lists-when-answered]
  --notification-markup   the notification service reads markup in bodies
  --silent-notifications  the notification service takes every call and never answers
  --no-tray-host          the watcher says no host is registered (its name owned, no icon shown)
  --no-tray-watcher       nobody owns org.kde.StatusNotifierWatcher (a desktop without a tray)
  --refuse-tray-items N   the watcher answers the first N RegisterStatusNotifierItem calls with an
                          error (-1: every one) while it still reports its host
  --tray-answer-delay S   the watcher takes an item at once (its host shows it) but answers the
                          registration S seconds later, as a panel busy at login does
  --tray-lists-when-answered
                          RegisteredStatusNotifierItems lists a taken item only once its registration
                          is answered
"""
import argparse
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NOTIFICATIONS_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>
"""

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>
"""


def pdeathsig():
    # The child ends with this script, even when the script is killed.
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGTERM)


class XEvent(ctypes.Structure):
    # The ClientMessage member of Xlib's XEvent union, padded to the union's size.
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


CLIENT_MESSAGE = 33
ICONIC_STATE = 3
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19


def xlib():
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    x11.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Desktop:
    def __init__(self, work, notification_markup=False, silent_notifications=False, tray_host=True,
                 tray_watcher=True, refuse_items=0, answer_delay=0.0, lists_when_answered=False):
        self.work = work
        self.notification_markup = notification_markup
        self.silent_notifications = silent_notifications
        self.tray_host = tray_host
        self.tray_watcher = tray_watcher
        self.host_reads = 0
        self.item_reads = 0
        self.refuse_items = refuse_items  # registrations still to refuse; negative: all
        self.answer_delay = answer_delay
        self.lists_when_answered = lists_when_answered
        self.unlisted = set()  # taken items whose registration is not answered yet
        self.statuses = []
        self.attempts = []
        self.watcher_since = None  # when the watcher last took its name (monotonic seconds)
        self.children = []
        self.notifications = []
        self.unanswered = []  # held invocations: never answered, never dropped
        self.minimised = []
        self.driver_process = None
        self.items = []  # (bus name, object path)
        self.bus = None
        self.watcher_bus = None  # the connection that owns (or last owned) the watcher's name
        self.next_id = 1

    def spawn(self, argv, env=None, **kw):
        p = subprocess.Popen(argv, env=env, preexec_fn=pdeathsig, stdin=subprocess.DEVNULL, **kw)
        self.children.append(p)
        return p

    def log(self, name):
        return open(os.path.join(self.work, name), "ab")

    def start_x(self):
        r, w = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                   pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=self.log("xvfb.log"))
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def start_bus(self):
        r, w = os.pipe()
        self.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=%d" % w],
                   pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=self.log("dbus.log"))
        os.close(w)
        with os.fdopen(r) as f:
            self.address = f.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")
        self.bus = self.connect()
        self.watcher_bus = self.bus

    def own(self, name, bus=None, flags=4):
        reply = (bus or self.bus).call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "RequestName", GLib.Variant("(su)", (name, flags)), GLib.VariantType("(u)"),
                                   Gio.DBusCallFlags.NONE, -1, None)
        if reply.unpack()[0] != 1:
            raise RuntimeError("cannot own " + name)

    def release(self, name, bus=None):
        reply = (bus or self.bus).call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "ReleaseName", GLib.Variant("(s)", (name,)), GLib.VariantType("(u)"),
                                   Gio.DBusCallFlags.NONE, -1, None)
        if reply.unpack()[0] != 1:
            raise RuntimeError("did not own " + name)

    def export(self, xml, path, on_call, on_get=None, bus=None):
        info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        (bus or self.bus).register_object(path, info, on_call, on_get, None)

    def connect(self):
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        return Gio.DBusConnection.new_for_address_sync(self.address, flags, None, None)

    # -- the stub services ----------------------------------------------------

    def on_notifications(self, conn, sender, path, iface, method, params, invocation):
        if self.silent_notifications:
            self.unanswered.append(invocation)
        elif method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            self.notifications.append({"app": app, "summary": summary, "body": body,
                                       "hints": sorted(hints.keys())})
            invocation.return_value(GLib.Variant("(u)", (self.next_id,)))
            self.next_id += 1
        elif method == "GetCapabilities":
            caps = ["body", "body-markup"] if self.notification_markup else ["body"]
            invocation.return_value(GLib.Variant("(as)", (caps,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stub", "nimbrel-tests", "1", "1.2")))
        else:
            invocation.return_value(None)

    def on_watcher(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            refused = self.refuse_items != 0
            attempt = {"at": time.monotonic() - self.watcher_since, "refused": refused,
                       "answered_after_reads": None}
            self.attempts.append(attempt)
            if refused:
                self.refuse_items -= 1 if self.refuse_items > 0 else 0
                attempt["answered_after_reads"] = self.item_reads
                invocation.return_dbus_error("org.kde.StatusNotifierWatcher.Error.Refused", "item refused")
                return
            service = params.unpack()[0]
            if service.startswith("/"):
                item = (sender, service)
            else:
                item = (service, "/StatusNotifierItem")
            self.take_item(conn, item)
            if self.answer_delay > 0:
                GLib.timeout_add(int(self.answer_delay * 1000), self.answer_registration, invocation, item,
                                 attempt)
                return
            self.answer_registration(invocation, item, attempt)
            return
        invocation.return_value(None)

    def take_item(self, conn, item):
        # An item already held at the same name and path is taken as the one
        # held: no new signal, so the host keeps the last status it heard.
        held = item in self.items
        self.items = [i for i in self.items if i != item] + [item]
        if held:
            return
        if self.lists_when_answered:
            self.unlisted.add(item)
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (item[0] + item[1],)))
        self.read_status(item)

    def answer_registration(self, invocation, item, attempt):
        self.unlisted.discard(item)
        attempt["answered_after_reads"] = self.item_reads
        invocation.return_value(None)
        return False

    # -- the host's view of the items' status --------------------------------

    def read_status(self, item):
        # What a host does when an item appears: reads its status.
        def on_reply(bus, result):
            try:
                status = bus.call_finish(result).unpack()[0]
            except GLib.Error:
                return
            if item in self.items:
                self.statuses.append({"item": item[0] + item[1], "status": status})
        self.bus.call(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Status")), GLib.VariantType("(v)"),
                      Gio.DBusCallFlags.NONE, 10000, None, on_reply)

    def on_new_status(self, conn, sender, path, iface, signal, params):
        if (sender, path) in self.items:
            self.statuses.append({"item": sender + path, "status": params.unpack()[0]})

    def on_watcher_get(self, conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            self.item_reads += 1
            return GLib.Variant("as", [n + p for n, p in self.items if (n, p) not in self.unlisted])
        if prop == "IsStatusNotifierHostRegistered":
            self.host_reads += 1
            return GLib.Variant("b", self.tray_host)
        return GLib.Variant("i", 0)

    def start_stubs(self):
        self.export(NOTIFICATIONS_XML, "/org/freedesktop/Notifications", self.on_notifications)
        self.own("org.freedesktop.Notifications")
        self.export(WATCHER_XML, "/StatusNotifierWatcher", self.on_watcher, self.on_watcher_get)
        self.bus.signal_subscribe(None, "org.kde.StatusNotifierItem", "NewStatus", None, None,
                                  Gio.DBusSignalFlags.NONE, self.on_new_status)
        if self.tray_watcher:
            self.own_watcher()

    def set_tray_host(self, registered):
        self.tray_host = registered
        signal = "StatusNotifierHostRegistered" if registered else "StatusNotifierHostUnregistered"
        self.watcher_bus.emit_signal(None, "/StatusNotifierWatcher", WATCHER_NAME, signal, None)
        return True

    def own_watcher(self):
        # Another watcher may take the name over (ALLOW_REPLACEMENT | DO_NOT_QUEUE).
        self.watcher_since = time.monotonic()
        self.own(WATCHER_NAME, self.watcher_bus, 1 | 4)

    def forget_items(self):
        # A new watcher, or one that comes back, knows no item until it registers again.
        self.items = []
        self.unlisted = set()

    def set_tray_watcher(self, owned):
        if owned == self.tray_watcher:
            return False
        if owned:
            self.own_watcher()
        else:
            self.release(WATCHER_NAME, self.watcher_bus)
            self.forget_items()
        self.tray_watcher = owned
        return True

    def replace_tray_watcher(self):
        # A connection of its own takes the name with REPLACE_EXISTING: the
        # name passes from one owner to the next with no moment unowned. The
        # items are reached through it from then on, so a click on the menu
        # follows the watcher's answers in order.
        if not self.tray_watcher:
            return False
        bus = self.connect()
        self.export(WATCHER_XML, "/StatusNotifierWatcher", self.on_watcher, self.on_watcher_get, bus)
        self.forget_items()
        self.answer_delay = 0
        self.lists_when_answered = False
        self.watcher_bus = bus
        self.watcher_since = time.monotonic()
        self.own(WATCHER_NAME, bus, 1 | 2 | 4)
        return True

    def start_window_manager(self):
        # Only what a window manager does with a request to minimise
        # (WM_CHANGE_STATE to IconicState): the window is unmapped. Its own
        # connection, on a thread that waits in Xlib without the interpreter lock.
        x11 = xlib()
        dpy = x11.XOpenDisplay(self.display.encode())
        if not dpy:
            raise RuntimeError("cannot open " + self.display)
        root = x11.XDefaultRootWindow(dpy)
        change_state = x11.XInternAtom(dpy, b"WM_CHANGE_STATE", 0)
        x11.XSelectInput(dpy, root, SUBSTRUCTURE_NOTIFY_MASK)
        x11.XFlush(dpy)

        def run():
            ev = XEvent()
            while True:
                x11.XNextEvent(dpy, ctypes.byref(ev))
                if ev.type == CLIENT_MESSAGE and ev.message_type == change_state and ev.data[0] == ICONIC_STATE:
                    self.minimised.append(ev.window)
                    x11.XUnmapWindow(dpy, ev.window)
                    x11.XFlush(dpy)
        threading.Thread(target=run, daemon=True).start()

    def start_keyring(self):
        # In the foreground, so it is this script's child and ends with it.
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        p = self.spawn_with_input(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                  b"nimbrel-test", env, self.log("keyring.log"))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and p.poll() is None:
            owned = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "NameHasOwner", GLib.Variant("(s)", ("org.freedesktop.secrets",)),
                                       GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
            if owned:
                return
            time.sleep(0.05)
        raise RuntimeError("gnome-keyring-daemon did not start")

    def spawn_with_input(self, argv, data, env, log):
        p = subprocess.Popen(argv, env=env, preexec_fn=pdeathsig, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=log)
        p.stdin.write(data)
        p.stdin.close()
        self.children.append(p)
        return p

    def start_driver(self):
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.address,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "NIMBREL_AUTOMATION": "1",
        })
        env.pop("WAYLAND_DISPLAY", None)
        for _ in range(5):
            port = free_port()
            p = self.spawn(["WebKitWebDriver", "--port=%d" % port], env=env,
                           stdout=self.log("driver.log"), stderr=subprocess.STDOUT)
            url = "http://127.0.0.1:%d" % port
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and p.poll() is None:
                try:
                    with urllib.request.urlopen(url + "/status", timeout=2) as r:
                        if r.status == 200:
                            self.driver = url
                            self.driver_process = p
                            return
                except OSError:
                    time.sleep(0.05)
            p.kill()
        raise RuntimeError("WebKitWebDriver did not start")

    def restart_driver(self):
        # A session request the old driver still waits on fails at once.
        p = self.driver_process
        p.kill()
        p.wait()
        self.children.remove(p)
        self.start_driver()
        return self.driver

    # -- requests -------------------------------------------------------------

    def item_call(self, method, params, reply_type, dest, path, iface):
        return self.watcher_bus.call_sync(dest, path, iface, method, params, reply_type,
                                  Gio.DBusCallFlags.NONE, 10000, None).unpack()

    def menu_entries(self, dest, menu_path):
        layout = self.item_call("GetLayout", GLib.Variant("(iias)", (0, -1, [])), None, dest, menu_path,
                                "com.canonical.dbusmenu")[1]
        entries = []

        def walk(node):
            ident, props, children = node
            if "label" in props:
                entries.append({"id": ident, "label": props["label"].replace("_", ""),
                                "enabled": props.get("enabled", True)})
            for child in children:
                walk(child)
        walk(layout)
        return entries

    def tray(self):
        if not self.items:
            return None
        dest, path = self.items[-1]
        props = self.item_call("GetAll", GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None, dest, path,
                               "org.freedesktop.DBus.Properties")[0]
        out = {k: v for k, v in props.items() if isinstance(v, (str, int, bool))}
        if "Menu" in props:
            out["menu"] = self.menu_entries(dest, props["Menu"])
        return out

    def tray_click(self, label):
        dest, path = self.items[-1]
        menu = self.item_call("Get", GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None, dest, path,
                              "org.freedesktop.DBus.Properties")[0]
        for entry in self.menu_entries(dest, menu):
            if entry["label"] == label:
                self.item_call("Event", GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)),
                               None, dest, menu, "com.canonical.dbusmenu")
                return True
        return False

    def close_window(self, xid):
        x11 = xlib()
        dpy = x11.XOpenDisplay(self.display.encode())
        if not dpy:
            return False
        ev = XEvent()
        ev.type = CLIENT_MESSAGE
        ev.window = xid
        ev.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, xid, 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
        x11.XCloseDisplay(dpy)
        return True

    def answer(self, line):
        try:
            req = json.loads(line)
            op = req.get("op")
            if op == "notifications":
                result = self.notifications
            elif op == "tray":
                result = self.tray()
            elif op == "tray_click":
                result = self.tray_click(req["label"])
            elif op == "tray_host":
                result = self.set_tray_host(bool(req["registered"]))
            elif op == "tray_watcher":
                result = self.set_tray_watcher(bool(req["owned"]))
            elif op == "tray_watcher_replace":
                result = self.replace_tray_watcher()
            elif op == "tray_statuses":
                result = self.statuses
            elif op == "tray_host_reads":
                result = self.host_reads
            elif op == "tray_item_reads":
                result = self.item_reads
            elif op == "tray_refuse":
                self.refuse_items = int(req["count"])
                result = True
            elif op == "tray_attempts":
                result = self.attempts
            elif op == "close_window":
                result = self.close_window(int(req["xid"]))
            elif op == "unanswered":
                result = [i.get_method_name() for i in self.unanswered]
            elif op == "minimised":
                result = list(self.minimised)
            elif op == "restart_driver":
                result = self.restart_driver()
            else:
                raise ValueError("unknown op %r" % op)
            return {"ok": True, "result": result}
        except Exception as e:  # the test sees the reason
            return {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}

    def stop(self):
        for p in reversed(self.children):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.children):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--notification-markup", action="store_true")
    ap.add_argument("--silent-notifications", action="store_true")
    ap.add_argument("--no-tray-host", action="store_true")
    ap.add_argument("--no-tray-watcher", action="store_true")
    ap.add_argument("--refuse-tray-items", type=int, default=0)
    ap.add_argument("--tray-answer-delay", type=float, default=0.0)
    ap.add_argument("--tray-lists-when-answered", action="store_true")
    args = ap.parse_args()
    desktop = Desktop(args.work, notification_markup=args.notification_markup,
                      silent_notifications=args.silent_notifications, tray_host=not args.no_tray_host,
                      tray_watcher=not args.no_tray_watcher, refuse_items=args.refuse_tray_items,
                      answer_delay=args.tray_answer_delay, lists_when_answered=args.tray_lists_when_answered)
    loop = GLib.MainLoop()
    try:
        desktop.start_x()
        desktop.start_window_manager()
        desktop.start_bus()
        desktop.start_stubs()
        desktop.start_keyring()
        desktop.start_driver()
    except Exception as e:
        print(json.dumps({"error": str(e)}), flush=True)
        desktop.stop()
        return 1
    print(json.dumps({"display": desktop.display, "bus": desktop.address, "driver": desktop.driver}), flush=True)

    def on_input(channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        sys.stdout.write(json.dumps(desktop.answer(line)) + "\n")
        sys.stdout.flush()
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
    signal.signal(signal.SIGTERM, lambda *a: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda *a: loop.quit() or False)
    loop.run()
    desktop.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
