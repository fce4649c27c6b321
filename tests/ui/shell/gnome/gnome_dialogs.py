#!/usr/bin/python3
"""A person at GNOME 43 (headless, Debian's default desktop) meets the agent's dialogs.

usage: gnome_dialogs.py AGENT PLATFORM SCENARIO WORKDIR
  PLATFORM: wayland (Qt on native Wayland) or xcb (Qt on XWayland)
  SCENARIO: both, or consent (a consent dialog covered by a click on another window is found again through
            its notification and answered) or pin (keys typed after a click on another window go
            to that window, never into the PIN field; the dialog is then found through its
            notification and the PIN typed there logs in) or button (the covered consent dialog's
            notice has a button only where pressing it brings the dialog forward, and pressed it
            does; a second start from a terminal brings it forward or says truthfully it could not)
            or hurried (a page asks for signatures, one a round; the PIN and Return are typed at a key
            every 0.06 s from each delay of ORVO_TEST_DELAYS, in seconds after the dialog maps, and
            again only when the dialog asks; prints the rounds as JSON and leaves each CMS in
            WORKDIR/signed-<round>.der)
            or persons (the rounds of ORVO_TEST_PERSONS, "chatting:SECONDS" or "slipping:SECONDS":
            chat lines in another window as the dialog maps, then lines with pauses of 1-3 s for
            SECONDS; or the PIN's first keys SECONDS after the map, a slip, the rest; a dialog held
            after typing meant for another window gets the step it asks for, its button pressed as
            a screen reader does)
            (with ORVO_TEST_FRAME_CALLBACK_TIMEOUT, Qt on Wayland takes a frame callback later than
            that many milliseconds for the window going off screen)
            or offer (a first start from the shell's application list: the trust offer over the
            window has the keyboard, and Escape answers it "Not now")

The shell runs on a session bus of its own with a test extension that turns on its Eval method;
input goes through a virtual pointer and keyboard of the compositor, as a person's does. What the
dialogs say is read as a screen reader reads it (AT-SPI, python3-pyatspi), never from the agent's
log: the person types once a dialog looks ready and types the PIN again only when the dialog asks.
Exit 0 when the dialog behaved, 77 (with the reason) when GNOME cannot run here, 1 otherwise.
"""
import ast
import base64
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

SKIP = 77
ORIGIN = "https://shop.example"
NEIGHBOUR = "Neighbour editor"
processes = []


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def scaled(seconds):
    return seconds * float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))


def start(argv, env, log, **kwargs):
    out = open(log, "wb")
    process = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True, **kwargs)
    processes.append(process)
    return process


def stop_all():
    for process in reversed(processes):
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 5
    for process in reversed(processes):
        try:
            process.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            process.wait(2)
        except subprocess.TimeoutExpired:
            pass


def listens(path):
    # The socket's file appears at bind(), before listen(): a connection in between is refused.
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(path)
            return True
        except OSError:
            return False


def wait_for(what, check, seconds):
    deadline = time.monotonic() + scaled(seconds)
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise Failure("timed out waiting for " + what)


class Session:
    def __init__(self, work, platform):
        self.work = work
        self.platform = platform
        self.requests = 0
        self.run = os.path.join(work, "run")
        for folder in ("run", "config", "data/applications", "home", "cache"):
            os.makedirs(os.path.join(work, folder), exist_ok=True)
        os.chmod(self.run, 0o700)
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith(("DBUS_", "WAYLAND_", "XDG_", "QT_")) and key not in ("DISPLAY", "XAUTHORITY")}
        self.env.update({
            "HOME": os.path.join(work, "home"),
            "XDG_RUNTIME_DIR": self.run,
            "XDG_CONFIG_HOME": os.path.join(work, "config"),
            "XDG_DATA_HOME": os.path.join(work, "data"),
            "XDG_CACHE_HOME": os.path.join(work, "cache"),
            "XDG_DATA_DIRS": os.path.join(work, "data") + ":/usr/local/share:/usr/share",
        })

    def start_buses(self):
        for name, variable in (("system-bus", "DBUS_SYSTEM_BUS_ADDRESS"), ("session-bus", "DBUS_SESSION_BUS_ADDRESS")):
            path = os.path.join(self.work, name)
            start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + path], self.env,
                  os.path.join(self.work, name + ".log"))
            wait_for(name, lambda: listens(path), 10)
            self.env[variable] = "unix:path=" + path

    def call(self, argv, timeout=20):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=scaled(timeout))

    def name_owned(self, name):
        answer = self.call(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name])
        return "true" in answer.stdout

    def start_keyring(self):
        # An unlocked Secret Service, as a logged-in session has: the agent's login keeps its key there.
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                   env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        processes.append(keyring)
        keyring.stdin.write(b"orvo-test")
        keyring.stdin.close()
        wait_for("the keyring", lambda: self.name_owned("org.freedesktop.secrets"), 10)

    def install_extension(self):
        # Turns on org.gnome.Shell.Eval, which the test drives the shell with.
        folder = os.path.join(self.work, "data/gnome-shell/extensions/orvo-test@orvo.uz")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "metadata.json"), "w") as out:
            json.dump({"uuid": "orvo-test@orvo.uz", "name": "Test driver", "description": "Eval for tests",
                       "shell-version": ["43"]}, out)
        with open(os.path.join(folder, "extension.js"), "w") as out:
            out.write("function init() {}\nfunction enable() { global.context.unsafe_mode = true; }\n"
                      "function disable() {}\n")

    def start_shell(self):
        for key, value in (("org.gnome.desktop.interface enable-hot-corners", "false"),
                           ("org.gnome.shell enabled-extensions",
                            "['ubuntu-appindicators@ubuntu.com', 'orvo-test@orvo.uz']"),
                           ("org.gnome.shell disable-user-extensions", "false")):
            self.call(["gsettings", "set"] + key.split() + [value])
        argv = ["gnome-shell", "--wayland", "--headless", "--virtual-monitor", "1366x768"]
        if self.platform == "wayland":
            argv.append("--no-x11")
        self.shell_log = os.path.join(self.work, "shell.log")
        self.shell = start(argv, self.env, self.shell_log)
        try:
            wait_for("the shell", lambda: self.shell.poll() is not None or self.name_owned("org.gnome.Shell.Screenshot"),
                     40)
        except Failure:
            raise Skip("GNOME Shell did not come up: " + self.log_tail())
        if self.shell.poll() is not None:
            raise Skip("GNOME Shell cannot run here: " + self.log_tail())
        try:
            wait_for("Eval", lambda: self.eval("1") == 1, 20)
        except Failure:
            raise Skip("the shell's test extension did not load: " + self.log_tail())
        self.close_overview()
        self.env["WAYLAND_DISPLAY"] = os.path.join(self.run, "wayland-0")
        if self.platform == "xcb":
            found = wait_for("XWayland", lambda: re.search(r"Using public X11 display (:\d+)", open(self.shell_log).read()),
                             20)
            self.env["DISPLAY"] = found.group(1)
            auth = glob.glob(os.path.join(self.run, ".mutter-Xwaylandauth.*"))
            if auth:
                self.env["XAUTHORITY"] = auth[0]

    def close_overview(self):
        # The shell starts in the overview, and shows it again while no window has the keyboard.
        wait_for("the overview to close", lambda: self.eval("Main.overview.hide(); Main.overview.visible") is False, 20)
        time.sleep(scaled(0.3))

    def log_tail(self):
        try:
            return open(self.shell_log, errors="replace").read()[-1500:]
        except OSError:
            return "(no log)"

    def eval(self, code):
        answer = self.call(["gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                            "/org/gnome/Shell", "--method", "org.gnome.Shell.Eval", code])
        # "(true, '<the result as JSON>')", in GVariant's quoting.
        text = answer.stdout.strip()
        if not text.startswith("(true, "):
            return None
        try:
            return json.loads(ast.literal_eval("(True, " + text[len("(true, "):])[1])
        except (ValueError, SyntaxError):
            return None

    def windows(self):
        # Title, focus and frame of each window, bottom to top.
        code = ("global.display.sort_windows_by_stacking(global.get_window_actors()"
                ".map(a => a.meta_window)).map(w => { const r = w.get_frame_rect(); "
                "return [w.get_title(), w.has_focus(), r.x, r.y, r.width, r.height, w.is_above(), "
                "w.get_window_type()]; })")
        return self.eval(code) or []

    def window(self, title_part):
        for entry in self.windows():
            if entry[0] and title_part in entry[0]:
                return entry
        return None

    def input(self, code):
        prelude = ("const C = imports.gi.Clutter; const G = imports.gi.GLib; "
                   "const seat = C.get_default_backend().get_default_seat(); "
                   "if (!global._orvoPointer) { global._orvoPointer = seat.create_virtual_device("
                   "C.InputDeviceType.POINTER_DEVICE); global._orvoKeys = seat.create_virtual_device("
                   "C.InputDeviceType.KEYBOARD_DEVICE); } const P = global._orvoPointer; const K = global._orvoKeys; ")
        return self.eval(prelude + code + "; true")

    def click(self, x, y):
        self.input("P.notify_absolute_motion(G.get_monotonic_time(), %d, %d)" % (x, y))
        time.sleep(0.1)
        self.input("P.notify_button(G.get_monotonic_time(), 1, C.ButtonState.PRESSED); "
                   "P.notify_button(G.get_monotonic_time(), 1, C.ButtonState.RELEASED)")

    def keys(self, names):
        for name in names:
            self.input("K.notify_keyval(G.get_monotonic_time(), C.KEY_%s, C.KeyState.PRESSED); "
                       "K.notify_keyval(G.get_monotonic_time(), C.KEY_%s, C.KeyState.RELEASED)" % (name, name))
            time.sleep(0.08)

    def type_paced(self, names, seconds):
        # One key every `seconds`, timed by the shell itself: a person's pace, not the test's.
        self.start_typing(names, seconds)
        time.sleep(len(names) * seconds)

    def start_typing(self, names, seconds):
        # The same, without waiting for the last key; a None is a tick with no key (a pause).
        self.input("const names = %s; let i = 0; global._orvoTyping = G.timeout_add(G.PRIORITY_DEFAULT, %d, () => { "
                   "if (names[i] !== null) { const k = C['KEY_' + names[i]]; "
                   "K.notify_keyval(G.get_monotonic_time(), k, C.KeyState.PRESSED); "
                   "K.notify_keyval(G.get_monotonic_time(), k, C.KeyState.RELEASED); } i += 1; "
                   "if (i >= names.length) global._orvoTyping = 0; return i < names.length; })"
                   % (json.dumps(names), int(seconds * 1000)))

    def stop_typing(self):
        # Typing begun with start_typing stops between two keys.
        self.input("if (global._orvoTyping) { G.source_remove(global._orvoTyping); global._orvoTyping = 0; }")

    def notifications(self):
        return self.eval("Main.messageTray.getSources().flatMap(s => s.notifications)"
                         ".map(n => [n.title, n.actions ? n.actions.length : 0])") or []

    def open_notification(self, title):
        # A click on the notice's banner (its text, not its button), as a person gives it.
        def settled_banner():
            first = self.banner(title)
            time.sleep(scaled(0.3))
            second = self.banner(title)
            return second if first and first == second and second[1] >= 0 else None
        # The notice is posted once the dialog has gone without the keyboard for a moment; a shell
        # on loaded cores shows its banner late. A banner shows for a few seconds only: once it has
        # gone, the person opens the list under the clock, as the agent's words say, and clicks the
        # notice there.
        try:
            x, y, width, height = wait_for("the banner of '%s'" % title, settled_banner, 8)
        except Failure:
            x, y, width, height = self.listed_notification(title)
        self.click(x + 60, y + height // 2)

    def listed_notification(self, title):
        def settled(place):
            def check():
                first = place()
                time.sleep(scaled(0.3))
                second = place()
                return second if first and first == second and second[2] > 0 and second[3] > 0 else None
            return check
        clock = wait_for("the clock", settled(lambda: self.eval(
            "const d = Main.panel.statusArea.dateMenu; d.visible ? "
            "[...d.get_transformed_position(), d.width, d.height].map(Math.round) : null")), 10)
        if not self.eval("Main.panel.statusArea.dateMenu.menu.isOpen"):
            self.click(clock[0] + clock[2] // 2, clock[1] + clock[3] // 2)
        return wait_for("the notice '%s' in the list under the clock" % title, settled(lambda: self.eval(
            "const m = Main.panel.statusArea.dateMenu._messageList._notificationSection._messages"
            ".find(m => m.notification && m.notification.title == %s); (m && m.mapped) ? "
            "[...m.get_transformed_position(), m.width, m.height].map(Math.round) : null" % json.dumps(title))), 15)

    def press_notification_button(self, title):
        # The banner's first button, pressed with the pointer once the banner has settled.
        def settled_button():
            first = self.banner_button(title)
            time.sleep(scaled(0.3))
            second = self.banner_button(title)
            return second if first and first == second and second[2] > 0 else None
        x, y, width, height = wait_for("the button of '%s'" % title, settled_button, 15)
        self.click(x + width // 2, y + height // 2)

    def banner_button(self, title):
        return self.eval("const b = Main.messageTray._banner; const box = (b && b.notification.title == %s) ? "
                         "b._buttonBox : null; const k = (box && b.expanded && box.get_n_children()) ? "
                         "box.get_child_at_index(0) : null; (k && k.visible) ? "
                         "[...k.get_transformed_position(), k.width, k.height].map(Math.round) : null"
                         % json.dumps(title))

    def banner(self, title):
        return self.eval("const b = Main.messageTray._banner; (b && b.notification.title == %s) ? "
                         "[...b.get_transformed_position(), b.width, b.height].map(Math.round) : null"
                         % json.dumps(title))


def without_keyboard(session, dialog):
    # What a person sees of a dialog keys would not reach: another window has the keyboard, or the
    # overview is drawn over it (its search takes the keys though the dialog keeps the focus).
    return dialog and (not dialog[1] or session.eval("Main.overview.visible"))


def click_into(session, title):
    # A person clicks where the dialog shows: a point of it that no window above it covers, once
    # out of the overview (which the shell shows while no window has the keyboard).
    if session.eval("Main.overview.visible"):
        session.close_overview()
    stack = session.windows()
    at = next((i for i in range(len(stack) - 1, -1, -1) if title in (stack[i][0] or "")), None)
    if at is None:
        return
    x, y, width, height = stack[at][2:6]
    covering = [entry[2:6] for entry in stack[at + 1:] if entry[7] == 0]
    for px, py in ((x + width // 2, y + height // 2), (x + width // 2, y + height - 30), (x + width - 30, y + height - 30),
                   (x + width // 2, y + 60), (x + 30, y + height - 30)):
        if not any(cx <= px < cx + cw and cy <= py < cy + ch for cx, cy, cw, ch in covering):
            session.click(px, py)
            return
    raise Failure("the dialog is covered whole: %s" % stack)


def point_outside(inner, outer):
    # A point of `outer` (a window's frame) that `inner` does not cover.
    x, y, width, height = outer[2:6]
    ix, iy, iwidth, iheight = inner[2:6]
    for px, py in ((x + 40, y + height - 40), (x + width - 40, y + height - 40), (x + 40, y + 60),
                   (x + width - 40, y + 60)):
        if not (ix <= px < ix + iwidth and iy <= py < iy + iheight):
            return px, py
    raise Failure("the dialog covers the whole neighbour window")


def start_neighbour(session):
    typed = os.path.join(session.work, "neighbour.txt")
    code = ("import gi, sys\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import Gtk\n"
            "w = Gtk.Window(title=%r)\nw.set_default_size(1200, 650)\ne = Gtk.Entry()\nw.add(e)\n"
            "e.connect('changed', lambda x: open(sys.argv[1], 'w').write(x.get_text()))\n"
            "w.connect('destroy', Gtk.main_quit)\nw.show_all()\nGtk.main()\n") % NEIGHBOUR
    env = dict(session.env, GDK_BACKEND="wayland")
    session.neighbour = start(["/usr/bin/python3", "-c", code, typed], env, os.path.join(session.work, "neighbour.log"))
    wait_for("the neighbour window", lambda: session.window(NEIGHBOUR), 20)
    return typed


def start_agent(session, agent):
    home = os.path.join(session.work, "agent")
    for folder in ("config", "data", "state", "tmp"):
        os.makedirs(os.path.join(home, folder), exist_ok=True)
    ports = {key: free_port() for key in ("httpPort", "httpsPort", "wsPort", "wsAdditionalPort")}
    settings = os.path.join(home, "settings.conf")
    with open(settings, "w") as out:
        out.write("[General]\nbrowserTrustOffered=true\n" + "".join("%s=%d\n" % item for item in ports.items()))
    env = dict(session.env, ORVO_SETTINGS_FILE=settings, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_STATE_HOME=os.path.join(home, "state"),
               TMPDIR=os.path.join(home, "tmp"), ORVO_DEBUG="stderr", QT_QPA_PLATFORM=session.platform)
    if os.environ.get("ORVO_TEST_FRAME_CALLBACK_TIMEOUT"):
        # Qt on Wayland takes a window for unexposed whenever a frame callback is later than this
        # (milliseconds): a compositor that paces frames slowly, on demand.
        env["QT_WAYLAND_FRAME_CALLBACK_TIMEOUT"] = os.environ["ORVO_TEST_FRAME_CALLBACK_TIMEOUT"]
    log = os.path.join(session.work, "agent.log")
    session.agent_env = env
    session.agent_log = log
    process = start([agent, "--background"], env, log)
    wait_for("the agent's servers", lambda: answers(ports["httpPort"]) or process.poll() is not None, 30)
    if process.poll() is not None:
        raise Failure("the agent ended: " + open(log, errors="replace").read()[-2000:])
    return ports["httpPort"], log


def answers(port):
    with socket.socket() as probe:
        try:
            probe.connect(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def page_request(session, port, path, body=None):
    # A file of its own for each request's answer: an answer that never came is not read as the
    # one before it.
    session.requests += 1
    out = os.path.join(session.work, "page-%d-%s.json" % (session.requests, path.strip("/").replace("/", "-")))
    argv = ["curl", "-s", "-o", out, "-w", "%{http_code}", "-H", "Origin: " + ORIGIN]
    if body is not None:
        argv += ["-X", "POST", "-H", "Content-Type: application/json", "-d", body]
    argv.append("http://127.0.0.1:%d%s" % (port, path))
    return start(argv, session.env, out + ".status"), out


def focused(session, title_part):
    entry = session.window(title_part)
    return entry is not None and entry[1]


def above(session, upper, lower):
    titles = [entry[0] or "" for entry in session.windows()]
    up = [i for i, t in enumerate(titles) if upper in t]
    low = [i for i, t in enumerate(titles) if lower in t]
    return up and low and up[-1] > low[-1]


QUIET_NOTE = "Keys and clicks are taken in a moment."
ASKED_AGAIN = "Type the whole PIN again"
# A held dialog takes no key until its button is pressed; this ends both its sentences (typing
# meant for another window reached it, or went on elsewhere as it opened).
HELD = "“Type the PIN now” to type your PIN"
TYPE_NOW = "Type the PIN now"
PIN_NOTICE = "A page asks for your PIN"
REFUSED = "Wrong PIN"
AGENT = "OrvoTokenManager"
atspi = None
GLib = None


def start_reader(session):
    # The screen reader's side: the accessibility bus of the session, switched on before the agent
    # starts (a Qt program that finds it off never joins), and pyatspi reading it.
    global atspi
    answer = session.call(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                           "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                           "<true>"])
    if answer.returncode != 0:
        raise Skip("the accessibility bus did not start: " + answer.stderr)
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = session.env["DBUS_SESSION_BUS_ADDRESS"]
    os.environ.pop("DISPLAY", None)
    try:
        import pyatspi
    except ImportError:
        raise Skip("needs python3-pyatspi")
    atspi = pyatspi
    global GLib
    from gi.repository import GLib


def showing(node):
    return node is not None and node.getState().contains(atspi.STATE_SHOWING)


def dialog_node(title):
    for app in atspi.Registry.getDesktop(0):
        if app is None or app.name != AGENT:
            continue
        for window in app:
            if window is not None and title in (window.name or "") and showing(window):
                return window
    return None


def words(title):
    # The labels the dialog shows now, as a screen reader reads them; none while it is not there
    # (or goes while it is read).
    try:
        window = dialog_node(title)
        if window is None:
            return []
        return [label.name or "" for label in
                atspi.findAllDescendants(window, lambda n: n.getRoleName() == "label" and showing(n))]
    except (TypeError, AttributeError, GLib.GError):
        return []


def field_length(title):
    # How many dots the PIN field shows; None when it cannot be read.
    try:
        window = dialog_node(title)
        field = window and atspi.findDescendant(window, lambda n: n.getRoleName() == "password text")
        return field.queryText().characterCount if field is not None else None
    except (TypeError, AttributeError, NotImplementedError, GLib.GError):
        return None


def says(title, part):
    return any(part in text for text in words(title))


def ready(title):
    # As a person sees it: the dialog is there, without the note of its first moments.
    shown = words(title)
    return bool(shown) and not any(QUIET_NOTE in text for text in shown)


def focused_button(title):
    window = dialog_node(title)
    if window is None:
        return None
    node = atspi.findDescendant(window, lambda n: n.getRoleName() == "push button"
                                and n.getState().contains(atspi.STATE_FOCUSED))
    return node.name if node is not None else None


def press_type_now(title):
    # The step the held dialog asks for in words, taken as a screen reader takes it: its button's
    # press action. Whether the button was there to press.
    try:
        window = dialog_node(title)
        button = window and atspi.findDescendant(window, lambda n: n.getRoleName() == "push button"
                                                 and n.name == TYPE_NOW and showing(n))
        if button is None:
            return False
        button.queryAction().doAction(0)
        return True
    except (TypeError, AttributeError, NotImplementedError, GLib.GError):
        return False


def wait_ready(title):
    wait_for("the dialog '%s' to look ready" % title, lambda: ready(title), 30)


def press_allow(session, title, request):
    # Tab from Deny to Allow, then Return, reading where the focus is: a key of a moment when the
    # dialog came back to the front is dropped, and the person sees that nothing moved.
    for attempt in range(6):
        wait_for("the dialog '%s' to look ready or go" % title,
                 lambda: request.poll() is not None or session.window(title) is None or ready(title), 30)
        if request.poll() is not None or session.window(title) is None:
            break
        session.keys(["Return"] if focused_button(title) == "Allow" else ["Tab"])
        time.sleep(scaled(0.3))
    request.wait(scaled(20))


def type_pin(session, title, pin, request, typed=False):
    # The PIN and Return once the dialog looks ready (unless `typed` already); again, whole, only
    # when the dialog asks. Answers how many times it asked.
    if not typed:
        wait_ready(title)
        session.keys(list(pin) + ["Return"])
    asked = 0
    typed_at = clicked_at = time.monotonic()
    deadline = typed_at + scaled(60)
    while request.poll() is None:
        if time.monotonic() > deadline:
            raise Failure("no answer after the PIN was typed into the dialog: %s; overview %s; it says %s; "
                          "its field shows %s" % (session.windows(), session.eval("Main.overview.visible"),
                                                  words(title), field_length(title)))
        if says(title, REFUSED):
            raise Failure("the PIN typed was refused: %s" % words(title))
        dialog = session.window(title)
        if without_keyboard(session, dialog) and time.monotonic() - clicked_at > scaled(2.0):
            # Still without the keyboard: the person clicks into it again (or finds it).
            bring_forward(session, title)
            clicked_at = time.monotonic()
        # Held, saying so: the person takes the step it asks for, then types the whole PIN.
        if says(title, HELD) and ready(title) and press_type_now(title):
            typed_at = time.monotonic()
            time.sleep(0.2)
            continue
        # What a person sees a moment after typing, the dialog ready for keys: an empty field with
        # the words asking for the whole PIN (or with nothing said: the keys reached no window) is
        # typed into again; dots and no answer mean that Return did not get there.
        asking = says(title, ASKED_AGAIN)
        settled = time.monotonic() - typed_at > scaled(0.3 if asking else 2.0) and ready(title)
        dots = field_length(title) if settled else None
        if dots == 0:
            if asking:
                asked += 1
            if asked > 3:
                raise Failure("the dialog asked for the whole PIN again and again")
            dialog = session.window(title)
            if without_keyboard(session, dialog):
                bring_forward(session, title)
                # Brought to the front, it is deaf again for a moment, whose note shows once the
                # agent sees it there: on loaded cores a while after the click.
                shown_deaf = time.monotonic() + scaled(1.0)
                while time.monotonic() < shown_deaf and not says(title, QUIET_NOTE):
                    time.sleep(0.05)
            wait_ready(title)
            session.keys(list(pin) + ["Return"])
            typed_at = time.monotonic()
        elif dots:
            session.keys(["Return"])
            typed_at = time.monotonic()
        time.sleep(0.1)
    return asked


def lose_and_find(session, dialog_title, notice, typed_file=None, keys_elsewhere=()):
    # On Wayland a window of a program started in the background gets no keyboard of its own
    # accord (GNOME's focus-stealing prevention): it may show behind the window in front already.
    wait_for("the dialog", lambda: session.window(dialog_title), 30)
    wait_ready(dialog_title)
    session.close_overview()
    dialog = session.window(dialog_title)
    neighbour = session.window(NEIGHBOUR)
    x, y = point_outside(dialog, neighbour)
    session.click(x, y)
    try:
        wait_for("the click to give the neighbour the keyboard", lambda: focused(session, NEIGHBOUR), 10)
    except Failure:
        raise Failure("the click at %d,%d did not give the neighbour the keyboard: %s; overview %s; pointer %s"
                      % (x, y, session.windows(), session.eval("Main.overview.visible"),
                         session.eval("global.get_pointer()")))
    if keys_elsewhere:
        session.keys(keys_elsewhere)
        wait_for("the keys in the neighbour window",
                 lambda: os.path.exists(typed_file) and open(typed_file).read() == "".join(k[-1] for k in keys_elsewhere),
                 10)
    time.sleep(scaled(0.5))
    if not above(session, NEIGHBOUR, dialog_title):
        raise Failure("the dialog stays drawn over the window that has the keyboard: %s" % session.windows())
    wait_for("the notice '%s'" % notice, lambda: any(n[0] == notice for n in session.notifications()), 15)
    session.open_notification(notice)
    wait_for("the dialog back in front with the keyboard after the notice",
             lambda: focused(session, dialog_title) and above(session, dialog_title, NEIGHBOUR), 15)


def consent(session, port):
    request, out = page_request(session, port, "/crypto/getTokenSN", "{}")
    lose_and_find(session, "Allow this page", "A page asks for your permission")
    press_allow(session, "Allow this page", request)
    body = open(out).read()
    # 111: refused by the user (or the dialog closed unanswered).
    if open(out + ".status").read().strip() != "200" or json.loads(body).get("errorCode") == 111:
        raise Failure("the page was not allowed: %s" % body)


def pin(session, port, user_pin):
    request, out = page_request(session, port, "/auth/request", "{}")
    typed = os.path.join(session.work, "neighbour.txt")
    lose_and_find(session, "PIN Verification", "A page asks for your PIN", typed,
                  ["1", "1", "1", "1", "1", "1"])
    if says("PIN Verification", REFUSED):
        raise Failure("keys typed elsewhere reached the PIN field: %s" % words("PIN Verification"))
    type_pin(session, "PIN Verification", user_pin, request)
    try:
        request.wait(scaled(20))
    except subprocess.TimeoutExpired:
        raise Failure("no answer after the PIN was typed into the dialog found again: %s" % session.windows())
    body = open(out).read()
    if "Authenticated" not in body:
        raise Failure("the PIN typed after finding the dialog did not log in: %s" % body)
    if open(typed).read() != "111111":
        raise Failure("the neighbour window got keys meant for the PIN: %r" % open(typed).read())


def keep_signature(session, number, request, out, title):
    # The page's answer of round `number`: its signature, kept for openssl; then the dialog goes.
    request.wait(scaled(20))
    body = open(out).read() if os.path.exists(out) else ""
    answer = json.loads(body or "{}")
    if not answer.get("signedMsg"):
        raise Failure("round %d: no signature: HTTP %s, %r" % (number, open(out + ".status").read(), body[:500]))
    with open(os.path.join(session.work, "signed-%d.der" % number), "wb") as signed:
        signed.write(base64.b64decode(answer["signedMsg"]))
    wait_for("the dialog of round %d to go" % number, lambda: session.window(title) is None, 15)


def hurried(session, port, user_pin, delays):
    title = "PIN Verification"
    rounds = []
    for number, delay in enumerate(delays):
        document = "Payment order %d: 1 250 000 UZS" % (number + 1)
        request, out = page_request(session, port, "/crypto/signMSG", json.dumps({"obj": document}))
        wait_for("the dialog of round %d" % number, lambda: session.window(title), 30)
        seen = time.monotonic()
        time.sleep(max(0.0, seen + delay - time.monotonic()))
        typed_after = time.monotonic() - seen
        dialog = session.window(title)
        if without_keyboard(session, dialog):
            # Shown without the keyboard (windows of a program in the background get none): the
            # person clicks into it and types at once.
            click_into(session, title)
        # XWayland drops the first key of the compositor's new virtual keyboard (its keymap comes
        # with it): a Shift, which writes nothing, goes first, as in the offer.
        session.type_paced((["Shift_L"] if number == 0 else []) + list(user_pin) + ["Return"], 0.06)
        asked = type_pin(session, title, user_pin, request, typed=True)
        keep_signature(session, number, request, out, title)
        rounds.append({"delay": delay, "typedAfter": round(typed_after, 3), "asked": asked, "document": document})
    print(json.dumps(rounds))


CHAT_LINES = ["ok", "see you", "soon", "thanks", "bye"]


def chat_keys(count):
    # Short lines with Return, as a person writes in a chat: `count` keys of them.
    keys = []
    while len(keys) < count:
        line = CHAT_LINES[len(keys) % len(CHAT_LINES)]
        keys += ["space" if c == " " else c for c in line] + ["Return"]
    return keys[:count]


# The pauses, in seconds, between the lines of a person who stops to think: about a second, up to three.
CHAT_PAUSES = [1.2, 2.0, 3.0, 1.5, 2.5, 1.0]


def paused_chat_keys(seconds):
    # Lines with Return at a key every 0.1 s, each followed by a pause of CHAT_PAUSES (None: a tick
    # with no key), for about `seconds`.
    keys = []
    line = 1
    while len(keys) * 0.1 < seconds:
        words = CHAT_LINES[line % len(CHAT_LINES)]
        keys += ["space" if c == " " else c for c in words] + ["Return"]
        keys += [None] * int(CHAT_PAUSES[line % len(CHAT_PAUSES)] * 10)
        line += 1
    return keys


def bring_forward(session, title):
    # The dialog to the front with the keyboard as a person does it: a click where it shows, or,
    # when another window covers it whole (the desktop kept it from coming forward over the window
    # being typed in), its notice.
    try:
        click_into(session, title)
    except Failure:
        find_through_notice(session, title, PIN_NOTICE)


def persons(session, port, user_pin, rounds):
    # A person chatting in the neighbour window (a key every 0.1 s, from before the page asks until
    # a moment after the dialog maps, then lines with pauses of 1-3 s for `seconds`), who then finds
    # the dialog and types the PIN; and a person who starts the PIN as the dialog maps, slips,
    # erases the wrong key and types the rest, not knowing that the first keys were dropped.
    # Whatever the dialog drops holds it until the person takes the step it asks for in words; then
    # it asks for the whole PIN.
    title = "PIN Verification"
    done = []
    for number, (person, seconds) in enumerate(rounds):
        document = "Payment order %d: 1 250 000 UZS" % (number + 1)
        chat_focus = None
        if person == "chatting":
            # The chat window is there for this round only: the others type as the dialog maps
            # over a desktop with nothing else in front.
            start_neighbour(session)
            session.close_overview()
            click_into(session, NEIGHBOUR)
            wait_for("the neighbour to have the keyboard", lambda: focused(session, NEIGHBOUR), 10)
            # Lines one after another until a moment after the map, however late it comes.
            keys = chat_keys(300)
            session.start_typing((["Shift_L"] if number == 0 else []) + keys, 0.1)
            chatting_until = time.monotonic() + len(keys) * 0.1
            time.sleep(1.0)
        request, out = page_request(session, port, "/crypto/signMSG", json.dumps({"obj": document}))
        wait_for("the dialog of round %d" % number, lambda: session.window(title), 30)
        seen = time.monotonic()
        if person == "chatting":
            time.sleep(0.5)
            chat_focus = focused(session, title)
            if chatting_until - seen < 1.0:
                raise Failure("round %d: the chat ended %.1f s after the map" % (number, chatting_until - seen))
            # Still not having seen the dialog, the person goes on with lines and pauses of 1-3 s
            # between them, for `seconds`.
            time.sleep(max(0.0, seen + 1.0 - time.monotonic()))
            session.stop_typing()
            paused = paused_chat_keys(seconds)
            session.start_typing(paused, 0.1)
            time.sleep(len(paused) * 0.1 + 1.5)
            # Kept behind the chat (the desktop's focus-stealing prevention), the dialog is found
            # through its notice, as the person would see it.
            if without_keyboard(session, session.window(title)):
                find_through_notice(session, title, PIN_NOTICE)
            asked = type_pin(session, title, user_pin, request)
        else:
            time.sleep(max(0.0, seen + seconds - time.monotonic()))
            if without_keyboard(session, session.window(title)):
                bring_forward(session, title)
            names = list(user_pin)
            session.type_paced((["Shift_L"] if number == 0 else []) + names[:2], 0.06)
            wait_ready(title)
            if says(title, HELD):
                pass  # the step it asks for comes below, then the whole PIN
            elif says(title, ASKED_AGAIN):
                session.type_paced(names + ["Return"], 0.06)
            else:
                session.type_paced(["9" if names[2] != "9" else "8", "BackSpace"] + names[2:] + ["Return"], 0.06)
            asked = type_pin(session, title, user_pin, request, typed=True)
        keep_signature(session, number, request, out, title)
        if person == "chatting":
            session.neighbour.terminate()
            session.neighbour.wait(scaled(10))
            wait_for("the chat window to go", lambda: session.window(NEIGHBOUR) is None, 10)
        done.append({"person": person, "asked": asked, "chatFocus": chat_focus, "document": document})
    print(json.dumps(done))


def lose(session, dialog_title):
    # The dialog, past its quiet time, covered by a click on the neighbour window.
    wait_for("the dialog", lambda: session.window(dialog_title), 30)
    wait_ready(dialog_title)
    session.close_overview()
    x, y = point_outside(session.window(dialog_title), session.window(NEIGHBOUR))
    session.click(x, y)
    wait_for("the click to give the neighbour the keyboard", lambda: focused(session, NEIGHBOUR), 10)
    time.sleep(scaled(0.5))


def in_front(session, dialog_title):
    return focused(session, dialog_title) and above(session, dialog_title, NEIGHBOUR)


def find_through_notice(session, dialog_title, notice):
    # The notice's button where it has one, else its body; either brings the dialog forward.
    wait_for("the notice '%s'" % notice, lambda: any(n[0] == notice for n in session.notifications()), 15)
    buttons = max(n[1] for n in session.notifications() if n[0] == notice)
    if buttons:
        session.press_notification_button(notice)
    else:
        session.open_notification(notice)
    what = "its button" if buttons else "its body"
    wait_for("the dialog in front with the keyboard after the notice's " + what,
             lambda: in_front(session, dialog_title), 15)
    return buttons


def button(session, port, agent):
    title, notice = "Allow this page", "A page asks for your permission"
    request, out = page_request(session, port, "/crypto/getTokenSN", "{}")
    lose(session, title)
    # GNOME 43 reports a notice's button without an activation token: on native Wayland it could
    # not bring the dialog forward, so the notice offers its body alone there.
    buttons = find_through_notice(session, title, notice)
    if bool(buttons) != (session.platform != "wayland"):
        raise Failure("the notice has %d buttons with the agent on %s" % (buttons, session.platform))

    # A second start from a terminal, which has no activation token to hand over.
    lose(session, title)
    env = {key: value for key, value in session.agent_env.items()
           if key not in ("XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID")}
    second = subprocess.run([agent], env=env, capture_output=True, text=True, timeout=scaled(40))
    said = second.stdout
    time.sleep(scaled(0.5))
    forward = in_front(session, title)
    if second.returncode != 0 or ("brought forward" in said) != forward:
        raise Failure("the second start said %r (exit %d), and the dialog is %sin front: %s"
                      % (said, second.returncode, "" if forward else "not ", session.windows()))
    if not forward:
        if "notice" not in said:
            raise Failure("the second start did not say where to find the dialog: %r" % said)
        find_through_notice(session, title, notice)
    press_allow(session, title, request)
    if open(out + ".status").read().strip() != "200" or json.loads(open(out).read()).get("errorCode") == 111:
        raise Failure("the page was not allowed: %s" % open(out).read())


def prepare_offer(session, agent):
    # A first start as from the desktop's menu: the shell launches the application's entry, with the
    # activation token a launch gives. The entry runs the agent on a home of the test's own through a
    # launcher, which must be there as the shell reads its applications.
    home = os.path.join(session.work, "agent")
    for folder in ("config", "data", "state", "tmp"):
        os.makedirs(os.path.join(home, folder), exist_ok=True)
    session.agent_settings = os.path.join(home, "settings.conf")
    with open(session.agent_settings, "w") as out:
        out.write("[General]\n" + "".join("%s=%d\n" % (key, free_port())
                                          for key in ("httpPort", "httpsPort", "wsPort", "wsAdditionalPort")))
    session.agent_log = os.path.join(session.work, "agent.log")
    session.agent_pid = os.path.join(session.work, "agent.pid")
    launcher = os.path.join(session.work, "launch-agent")
    with open(launcher, "w") as out:
        out.write("#!/bin/sh\necho $$ > %s\nexec env ORVO_SETTINGS_FILE=%s XDG_CONFIG_HOME=%s XDG_DATA_HOME=%s "
                  "XDG_STATE_HOME=%s TMPDIR=%s ORVO_DEBUG=stderr QT_QPA_PLATFORM=%s %s > %s 2>&1\n"
                  % (session.agent_pid, session.agent_settings, os.path.join(home, "config"),
                     os.path.join(home, "data"), os.path.join(home, "state"), os.path.join(home, "tmp"),
                     session.platform, agent, session.agent_log))
    os.chmod(launcher, 0o755)
    return launcher


def launch_from_menu(session):
    # The overview, which the shell shows again while no window is open, has the keyboard until it
    # closes, as it does once a person picks the application in it.
    session.close_overview()
    # At the time of a click, as a launch from the menu has: one at time 0 gets no keyboard at all.
    session.eval("imports.gi.Shell.AppSystem.get_default().lookup_app('uz.orvo.OrvoTokenManager.desktop')"
                 ".activate_full(-1, global.display.get_current_time_roundtrip()); true")


def end_launched_agent(session):
    # Started by the shell, not by this driver: ended by its process id, once, and waited for.
    try:
        pid = int(open(session.agent_pid).read())
        os.remove(session.agent_pid)
        os.kill(pid, signal.SIGTERM)
        wait_for("the agent to end", lambda: not os.path.exists("/proc/%d" % pid), 20)
    except (OSError, ValueError):
        pass


def offer(session):
    title, main = "Trust in browsers", "Orvo Token Manager"
    agent_has_keyboard = lambda: any(entry[1] for entry in session.windows() if entry[0] and main in entry[0])
    # Under load the desktop may give a new application no keyboard at all, whatever it asks: that
    # launch proves nothing, and the menu is used again.
    for attempt in range(3):
        launch_from_menu(session)
        try:
            wait_for("the offer", lambda: session.window(title), 40)
            # The window is brought forward again half a second after the start: a person looks a
            # moment longer than that before a key.
            time.sleep(scaled(2.0))
            try:
                wait_for("a window of the agent with the keyboard", agent_has_keyboard, 10)
            except Failure:
                print("launch %d: no window of the agent has the keyboard: %s, the overview %s"
                      % (attempt + 1, session.windows(), "shown" if session.eval("Main.overview.visible") else "closed"))
                continue
            # As a person looks before pressing a key: the keyboard stays where it went.
            time.sleep(scaled(1.0))
            if not focused(session, title):
                raise Failure("the offer has no keyboard: %s" % session.windows())
            # XWayland drops the first key of the compositor's new virtual keyboard (its keymap comes
            # with it): a Shift, which the offer ignores, goes first.
            session.keys(["Shift_L", "Escape"])
            wait_for("Escape to answer the offer",
                     lambda: "browserTrustOffered=true" in open(session.agent_settings).read(), 10)
            wait_for("the offer to close", lambda: not session.window(title), 10)
            return
        finally:
            end_launched_agent(session)
    raise Skip("the desktop gave the agent launched from its menu no keyboard, three times")


def write_desktop_entry(work, program):
    with open(os.path.join(work, "data/applications/uz.orvo.OrvoTokenManager.desktop"), "w") as out:
        out.write("[Desktop Entry]\nType=Application\nName=OrvoTokenManager\nExec=%s\nIcon=uz.orvo.OrvoTokenManager\n"
                  "StartupNotify=true\nStartupWMClass=OrvoTokenManager\n" % program)


def main():
    agent, platform, scenario, work = sys.argv[1:5]
    needs = ["gnome-shell", "gjs", "gnome-keyring-daemon", "gdbus", "gsettings", "dbus-daemon", "curl"] + (["Xwayland"] if platform == "xcb" else [])
    missing = [tool for tool in needs if not shutil.which(tool)]
    if platform == "wayland" and not glob.glob("/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so"):
        missing.append("qt6-wayland")
    if not os.path.isdir("/usr/share/gnome-shell/extensions/ubuntu-appindicators@ubuntu.com"):
        missing.append("gnome-shell-extension-appindicator")
    if missing:
        print("needs " + ", ".join(missing))
        return SKIP
    session = Session(work, platform)
    try:
        session.start_buses()
        session.start_keyring()
        session.install_extension()
        # The shell reads its applications as it starts.
        write_desktop_entry(work, prepare_offer(session, agent) if scenario == "offer" else agent)
        session.start_shell()
        if scenario == "offer":
            offer(session)
            print("ok")
            return 0
        start_reader(session)
        if scenario not in ("hurried", "persons"):
            start_neighbour(session)
        port, _ = start_agent(session, agent)
        if scenario in ("consent", "both"):
            consent(session, port)
        if scenario in ("pin", "both"):
            pin(session, port, os.environ["ORVO_TEST_USER_PIN"])
        if scenario == "button":
            button(session, port, agent)
        if scenario == "hurried":
            hurried(session, port, os.environ["ORVO_TEST_USER_PIN"],
                    [float(delay) for delay in os.environ["ORVO_TEST_DELAYS"].split()])
        if scenario == "persons":
            persons(session, port, os.environ["ORVO_TEST_USER_PIN"],
                    [(entry.split(":")[0], float(entry.split(":")[1])) for entry in os.environ["ORVO_TEST_PERSONS"].split()])
        print("ok")
        return 0
    except Skip as why:
        print(why)
        return SKIP
    except (Failure, subprocess.TimeoutExpired) as why:
        print("FAILED: %s" % why)
        for name in ("agent.log", "shell.log"):
            try:
                print("--- %s ---\n%s" % (name, open(os.path.join(work, name), errors="replace").read()[-3000:]))
            except OSError:
                pass
        return 1
    finally:
        stop_all()


if __name__ == "__main__":
    sys.exit(main())
