#!/usr/bin/python3
"""A person at one of the agent's dialogs on an X display: acts once the dialog looks ready and
reads what it says as a screen reader does (AT-SPI, the windows of the application APP).

usage: dialog_person.py pin --app APP --title TITLE --pin PIN --asked WORDS --refused WORDS
                            --held WORDS --step NAME [--when WHEN] [--slip] [--quiet WORDS] [--click]
                            [--at-return FILE]
       dialog_person.py chat --app APP --title TITLE --pin PIN --asked WORDS --refused WORDS
                            --held WORDS --step NAME --after SECONDS --started FILE [--paused]
                            [--quiet WORDS]
       dialog_person.py press --app APP --title TITLE (--key KEY | --button NAME) [--quiet WORDS] [--click]
  Both wait until a window whose name holds TITLE maps (xdotool), act on that window alone and end
  when it is gone: a dialog of the same title that maps as it goes (a page's next request) is
  another one, which this person leaves alone.

  pin: WHEN is seconds after the map, for a person in a hurry who types as the dialog shows, or
  "ready" (the default): once the dialog no longer shows the words --quiet of its first moments.
  Then types PIN and Return at a key every 0.06 s into whatever has the keyboard. A moment after
  typing, with the dialog still there and ready: an empty field with a label holding --asked (the
  dialog asks for the whole PIN again), or with nothing said (the keys reached no window), is typed
  into again; as many dots as PIN has and no answer mean Return did not get there, and it is
  pressed again; other dots are erased and PIN typed again. A label holding --held (the dialog
  dropped typing meant for another window, or opened as text was typed in one, and takes no key)
  is answered with a click on the push button named --step, the step it asks for; then the PIN is
  typed as into a dialog that asks for it (or for the whole of it). A label holding
  --refused is a refusal of the PIN typed. --slip: the first time, the PIN's first two keys at WHEN, and once the dialog
  looks ready (unless it asks for the whole PIN) a wrong key erased with BackSpace at once, the
  rest and Return: a person who corrects a slip, not knowing the first keys were dropped.
  --at-return: "pressed" is written to FILE right before the first Return, for a page that gives
  its request up as the person presses OK.

  chat: before the dialog maps, writes short lines with Return into a chat window of its own, a key
  every 0.1 s (FILE is created once it does), one line after another until a moment after the map,
  then with pauses of 1-3 s between lines until SECONDS after the map, as a person who has not
  seen the dialog yet; then types the PIN as pin does once the dialog looks ready. --paused: a
  pause of 1-3 s follows every line, and FILE is created after the first, so that a page asking
  then has its dialog map in a pause of the chat, before the next line.
  "chatFocus" says whether the keyboard went to the dialog as it mapped (the window manager
  moved it there under the typing).

  press: once the dialog looks ready, presses KEY (Return, Escape), or moves the focus with Tab to
  the push button named NAME and presses space on it, reading where the focus is before each key.
  A dialog still there and ready a moment later did not take the key (it came back to the front and
  was deaf again, or never had the keyboard): the person acts again.

  --click: the dialog is given the keyboard before each round of keys when it does not have it, as
  a person clicks into a window that shows without it.

Prints one JSON object: "end" ("gone", "refused: <words>", "waiting: <words>", ...), and for pin
"typedAfter" (seconds from the map to the first key, as measured) and "asked" (how many times the
dialog asked again), for press "pressed" (the keys pressed). Exit 0 when the window went, 1
otherwise, 3 without pyatspi. Every wait is stretched by ORVO_TEST_TIME_SCALE.
"""
import argparse
import json
import os
import subprocess
import sys
import time

try:
    import pyatspi
except ImportError:
    print("python3-pyatspi is not installed", file=sys.stderr)
    sys.exit(3)

SCALE = float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))
KEY_DELAY_MS = "60"


def scaled(seconds):
    return seconds * SCALE


def xdotool(*arguments):
    return subprocess.run(["xdotool"] + list(arguments), capture_output=True, text=True)


def window_ids(title):
    # Viewable at the X server: what a person sees.
    found = xdotool("search", "--onlyvisible", "--name", title)
    return found.stdout.split() if found.returncode == 0 else []


def there(options):
    # The person's own dialog, by its window: the next one of the same title is not it.
    return options.window in window_ids(options.title)


def keys(options, names):
    # Into the window that has the keyboard, one key every 0.06 s, while the person's own dialog is
    # there: keys meant for it must not answer the next one, which drops those that reach it in
    # its first moments. One xdotool for all, so that Return keeps the pace: `key` with each
    # letter's own keysym (`type` takes the rest of its line as text, and types a newline as
    # Linefeed, not Return). Whether they were sent.
    if not there(options):
        return False
    subprocess.run(["xdotool", "key", "--delay", KEY_DELAY_MS] + list(names), check=True)
    return True


# The keysyms of the signs a test PIN may hold besides letters and digits, which are their own.
SIGNS = {"-": "minus", "_": "underscore", ".": "period", "@": "at", "#": "numbersign", "!": "exclam"}


def pin_keys(pin):
    if not all(c.isascii() and (c.isalnum() or c in SIGNS) for c in pin):
        raise SystemExit("a PIN of letters, digits and %s only: %s" % ("".join(SIGNS), pin))
    return [SIGNS.get(c, c) for c in pin]


def type_pin(options, emptied=False):
    # With `emptied`, what the field holds is selected and erased first.
    names = (["ctrl+a", "BackSpace"] if emptied else []) + pin_keys(options.pin)
    if not getattr(options, "at_return", None):
        keys(options, names + ["Return"])
        return
    if keys(options, names):
        with open(options.at_return, "w") as f:
            f.write("pressed")
        options.at_return = None
        keys(options, ["Return"])


def slip(options):
    # The PIN's first two keys at once; then, once the dialog looks ready, the rest with a wrong key
    # erased on the way, unless the dialog asks for the whole PIN (then all of it) or is held (then
    # the step it asks for comes first, after). Whether it asked.
    names = pin_keys(options.pin)
    keys(options, names[:2])
    wait_ready(options, False)
    shown = words(options.app, options.title)
    if said(shown, options.held):
        return True
    if said(shown, options.asked):
        type_pin(options)
        return True
    keys(options, ["9" if names[2] != "9" else "8", "BackSpace"] + names[2:] + ["Return"])
    return False


CHAT_TITLE = "Chat with a colleague"
CHAT_LINES = ["ok", "see you", "soon", "thanks", "bye"]
# The pauses, in seconds, between the lines of a person who stops to think: about a second, up to three.
CHAT_PAUSES = [1.2, 2.0, 3.0, 1.5, 2.5, 1.0]


def start_chat(options):
    # A window with a text box that takes lines and Return, as a chat's does; the keyboard in it.
    code = ("import gi\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import Gtk\n"
            "w = Gtk.Window(title=%r)\nw.set_default_size(500, 300)\nw.add(Gtk.TextView())\n"
            "w.connect('destroy', Gtk.main_quit)\nw.show_all()\nGtk.main()\n") % CHAT_TITLE
    chat = subprocess.Popen(["/usr/bin/python3", "-c", code], env=dict(os.environ, GDK_BACKEND="x11"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_until(lambda: window_ids(CHAT_TITLE), 20, every=0.05):
        chat.kill()
        raise SystemExit("the chat window did not map")
    xdotool("windowactivate", "--sync", window_ids(CHAT_TITLE)[0])
    return chat


def answer_chat(options, appeared):
    # Lines typed from before the map until `after` seconds past it, into whatever has the keyboard;
    # then the PIN once the dialog looks ready. With `paused`, every line is followed by a pause, and
    # the page is let ask after the first: the dialog maps in a pause, before the next line.
    import threading
    chat = start_chat(options)
    stop = threading.Event()
    first_line = threading.Event()

    mapped_at = []

    def write():
        # Lines one after another until a moment after the map (with `paused`, from the first on);
        # then lines with pauses of 1-3 s.
        line = 0
        while not stop.is_set():
            word = CHAT_LINES[line % len(CHAT_LINES)]
            subprocess.run(["xdotool", "key", "--delay", "100"] + [c if c != " " else "space" for c in word]
                           + ["Return"], check=True)
            line += 1
            first_line.set()
            if options.paused or (mapped_at and time.monotonic() > mapped_at[0] + 1.0):
                stop.wait(CHAT_PAUSES[line % len(CHAT_PAUSES)])

    writer = threading.Thread(target=write)
    writer.start()
    try:
        if options.paused:
            first_line.wait(scaled(20))
        open(options.started, "w").close()
        if not wait_until(appeared, 30, every=0.02):
            return {"end": "never mapped"}
        mapped = time.monotonic()
        mapped_at.append(mapped)
        time.sleep(scaled(0.5))
        chat_focus = xdotool("getwindowfocus").stdout.strip() == options.window
        time.sleep(max(0.0, mapped + float(options.after) - time.monotonic()))
    finally:
        stop.set()
        writer.join()
    try:
        options.when = "ready"
        options.click = True
        outcome = answer_pin(options, mapped)
        outcome["chatFocus"] = chat_focus
        return outcome
    finally:
        chat.kill()
        chat.wait()


def click_into(options):
    # The dialog to the front with the keyboard, as a click brings it, when the keyboard is
    # elsewhere; whether it moved.
    focused = xdotool("getwindowfocus").stdout.strip()
    if focused == options.window or not there(options):
        return False
    xdotool("windowraise", options.window)
    xdotool("windowfocus", "--sync", options.window)
    return True


def showing(node):
    return node is not None and node.getState().contains(pyatspi.STATE_SHOWING)


def dialog(app_name, title):
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or app.name != app_name:
            continue
        for window in app:
            if window is not None and title in (window.name or "") and showing(window):
                return window
    return None


def descendant(app_name, title, check):
    # The dialog's first showing node that passes the check; None while it is not there (or goes
    # while it is read).
    try:
        window = dialog(app_name, title)
        return window and pyatspi.findDescendant(window, lambda n: showing(n) and check(n))
    except (TypeError, AttributeError, NotImplementedError):
        return None


def words(app_name, title):
    # The texts of the labels the dialog shows now, as a screen reader reads them.
    try:
        window = dialog(app_name, title)
        if window is None:
            return []
        labels = pyatspi.findAllDescendants(window, lambda n: n.getRoleName() == "label" and showing(n))
        return [label.name or "" for label in labels]
    except (TypeError, AttributeError):
        return []


def field_length(app_name, title):
    # How many dots the PIN field shows while it takes keys; None when it cannot be read or is
    # greyed out (the dialog is checking the PIN).
    field = descendant(app_name, title, lambda n: n.getRoleName() == "password text"
                       and n.getState().contains(pyatspi.STATE_ENABLED))
    try:
        return field.queryText().characterCount if field is not None else None
    except (TypeError, AttributeError, NotImplementedError):
        return None


def press_step(options):
    # A click on the button the held dialog names (--step), where it shows: the person's own act,
    # which typing never is. Whether it was there.
    button = descendant(options.app, options.title, lambda n: n.getRoleName() == "push button"
                        and n.name == options.step)
    try:
        x, y, width, height = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS) if button else (0, 0, 0, 0)
    except (TypeError, AttributeError, NotImplementedError):
        return False
    if width <= 0 or height <= 0 or not there(options):
        return False
    xdotool("mousemove", str(x + width // 2), str(y + height // 2), "click", "1")
    return True


def focused_button(app_name, title):
    button = descendant(app_name, title, lambda n: n.getRoleName() == "push button"
                        and n.getState().contains(pyatspi.STATE_FOCUSED))
    return button.name if button is not None else None


def said(shown, part):
    return next((text for text in shown if part in text), None)


def looks_ready(shown, quiet):
    # As a person sees it: the dialog is there, without the note of its first moments.
    return bool(shown) and not (quiet and said(shown, quiet))


def ready(app_name, title, quiet):
    return looks_ready(words(app_name, title), quiet)


def wait_until(check, seconds, every=0.2):
    # A look at the dialog's words walks its tree over the agent's main thread: five a second.
    deadline = time.monotonic() + scaled(seconds)
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(every)
    return True


def wait_ready(options, click):
    # Given the keyboard first when `click`: a dialog that comes to the front is deaf again for a
    # moment, whose note shows once the agent sees it there, a while after the desktop moved the
    # keyboard on a loaded machine.
    app_name, title, quiet = options.app, options.title, options.quiet
    if click and click_into(options) and quiet:
        wait_until(lambda: not there(options) or said(words(app_name, title), quiet), 1.0)
    return wait_until(lambda: not there(options) or ready(app_name, title, quiet), 30)


def answer_pin(options, seen=None):
    # `seen`: when the dialog mapped, if before now.
    app_name, title, quiet = options.app, options.title, options.quiet
    seen = seen if seen is not None else time.monotonic()
    if options.when == "ready":
        wait_ready(options, options.click)
    else:
        time.sleep(max(0.0, seen + float(options.when) - time.monotonic()))
    typed_after = time.monotonic() - seen
    asked = 0
    if options.slip:
        asked += 1 if slip(options) else 0
    else:
        type_pin(options)
    typed_at = time.monotonic()
    deadline = time.monotonic() + scaled(60)
    while time.monotonic() < deadline:
        if not there(options):
            return {"typedAfter": round(typed_after, 3), "asked": asked, "end": "gone"}
        shown = words(app_name, title)
        refusal = said(shown, options.refused)
        if refusal:
            return {"typedAfter": round(typed_after, 3), "asked": asked, "end": "refused: " + refusal}
        # What a person sees a moment after typing, the dialog ready for keys: an empty field with
        # the words asking for the whole PIN (or with nothing said: the keys reached no window) is
        # typed into again; as many dots as the PIN has and no answer mean that Return did not get
        # there; fewer or more dots, that keys went to another window: the field is emptied and
        # the PIN typed again.
        since = time.monotonic() - typed_at
        # Held, saying so: the person takes the step it asks for, then types the whole PIN.
        if said(shown, options.held) and looks_ready(shown, quiet) and press_step(options):
            typed_at = time.monotonic()
            time.sleep(0.2)
            continue
        asking = said(shown, options.asked)
        settled = since > scaled(0.3 if asking else 2.0) and looks_ready(shown, quiet)
        dots = field_length(app_name, title) if settled else None
        if dots is None or not wait_ready(options, options.click) or not there(options):
            time.sleep(0.2)
            continue
        if dots == len(options.pin):
            keys(options, ["Return"])
        else:
            if asking:
                asked += 1
            if asked > 3:
                return {"typedAfter": round(typed_after, 3), "asked": asked, "end": "asked again and again"}
            type_pin(options, emptied=dots > 0)
        typed_at = time.monotonic()
        time.sleep(0.2)
    return {"typedAfter": round(typed_after, 3), "asked": asked,
            "end": "waiting: " + " | ".join(words(app_name, title))}


def answer_press(options):
    app_name, title = options.app, options.title
    pressed = []
    for _ in range(12):
        if not wait_ready(options, options.click):
            break
        if not there(options):
            return {"pressed": pressed, "end": "gone"}
        key = options.key
        if options.button:
            key = "space" if focused_button(app_name, title) == options.button else "Tab"
        keys(options, [key])
        pressed.append(key)
        # A person looks again a moment later: longer after a key that should end the dialog than
        # after Tab, which only moves the focus.
        wait_until(lambda: not there(options), 0.5 if key == "Tab" else 2.0)
    if not there(options):
        return {"pressed": pressed, "end": "gone"}
    return {"pressed": pressed, "end": "waiting: " + " | ".join(words(app_name, title))}


def main():
    parser = argparse.ArgumentParser()
    modes = parser.add_subparsers(dest="mode", required=True)
    pin = modes.add_parser("pin")
    for option in ("--pin", "--asked", "--refused"):
        pin.add_argument(option, required=True)
    pin.add_argument("--when", default="ready")
    pin.add_argument("--slip", action="store_true")
    pin.add_argument("--at-return")
    chat = modes.add_parser("chat")
    for option in ("--pin", "--asked", "--refused", "--after", "--started"):
        chat.add_argument(option, required=True)
    chat.add_argument("--paused", action="store_true")
    press = modes.add_parser("press")
    what = press.add_mutually_exclusive_group(required=True)
    what.add_argument("--key")
    what.add_argument("--button")
    for mode in (pin, chat):
        # Words of a dialog held for typing meant for another window, and its button's name.
        mode.add_argument("--held", required=True)
        mode.add_argument("--step", required=True)
    for mode in (pin, press, chat):
        mode.add_argument("--app", required=True)
        mode.add_argument("--title", required=True)
        mode.add_argument("--quiet", default="")
    for mode in (pin, press):
        mode.add_argument("--click", action="store_true")
    options = parser.parse_args()
    # The map is asked of the X server, often: a hurried person types from that moment. The window
    # that mapped is the one this person answers.
    options.window = None

    def appeared():
        options.window = next(iter(window_ids(options.title)), None)
        return options.window is not None

    if options.mode == "chat":
        options.slip = False
        outcome = answer_chat(options, appeared)
    elif not wait_until(appeared, 30, every=0.02):
        outcome = {"end": "never mapped"}
    else:
        outcome = answer_pin(options) if options.mode == "pin" else answer_press(options)
    print(json.dumps(outcome, ensure_ascii=False))
    return 0 if outcome["end"] == "gone" else 1


if __name__ == "__main__":
    sys.exit(main())
