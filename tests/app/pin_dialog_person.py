#!/usr/bin/python3
"""A person at the agent's PIN dialog, who types the PIN and reads what the dialog says.

usage: pin_dialog_person.py --app APP --title TITLE --pin PIN --when WHEN --asked WORDS --refused WORDS
                            [--quiet WORDS]
  Waits until a window whose name holds TITLE maps (X, xdotool). WHEN is seconds after the map, for
  a person in a hurry who types as the dialog shows, or "ready": once the dialog no longer shows
  the words --quiet of its first moments. Then types PIN and Return at a key every 0.06 s into
  whatever has the keyboard, and reads the dialog as a screen reader does (AT-SPI, the window of
  the application APP): while a label holding --asked shows, the dialog asks for the whole PIN
  again, and the person types it again, as after a moment in which the field stays empty and
  nothing is said (the keys reached no window); a label holding --refused is a refusal of the PIN
  typed. Ends when the window is gone.

Prints one JSON object: "typedAfter" (seconds from the map to the first key, as measured),
"asked" (how many times the dialog asked again) and "end" ("gone", "refused: <words>" or
"waiting: <words>"). Exit 0 when the window went, 1 otherwise, 3 without pyatspi.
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


def mapped(title):
    # Viewable at the X server: what a person sees.
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], capture_output=True, text=True)
    return found.returncode == 0 and found.stdout.strip() != ""


def type_pin(pin):
    # Into the window that has the keyboard, Return last, at one key every 0.06 s.
    # One xdotool for all, so that Return keeps the pace: `key` with each letter's own keysym
    # (`type` takes the rest of its line as text, and types a newline as Linefeed, not Return).
    if not pin.isalnum():
        raise SystemExit("a PIN of letters and digits only: " + pin)
    subprocess.run(["xdotool", "key", "--delay", KEY_DELAY_MS] + list(pin) + ["Return"], check=True)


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


def words(app_name, title):
    # The texts of the labels the dialog shows now, as a screen reader reads them; none while it
    # is not there (or goes while it is read).
    try:
        window = dialog(app_name, title)
        if window is None:
            return []
        labels = pyatspi.findAllDescendants(window, lambda n: n.getRoleName() == "label" and showing(n))
        return [label.name or "" for label in labels]
    except (TypeError, AttributeError):
        return []


def field_empty(app_name, title):
    # The PIN field shows no dots.
    try:
        window = dialog(app_name, title)
        field = window and pyatspi.findDescendant(window, lambda n: n.getRoleName() == "password text")
        return field is not None and field.queryText().characterCount == 0
    except (TypeError, AttributeError, NotImplementedError):
        return False


def said(app_name, title, part):
    return next((text for text in words(app_name, title) if part in text), None)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--app", "--title", "--pin", "--when", "--asked", "--refused"):
        parser.add_argument(option, required=True)
    parser.add_argument("--quiet", default="")
    options = parser.parse_args()
    app_name, title, pin, asked_words = options.app, options.title, options.pin, options.asked
    deadline = time.monotonic() + 30 * SCALE
    while not mapped(title):
        if time.monotonic() > deadline:
            print(json.dumps({"end": "never mapped"}))
            return 1
    seen = time.monotonic()
    if options.when == "ready":
        # Ready as a person sees it: the dialog is in the tree, without the note of its first moments.
        while time.monotonic() < deadline and (not words(app_name, title)
                                               or (options.quiet and said(app_name, title, options.quiet))):
            time.sleep(0.05)
    else:
        time.sleep(max(0.0, seen + float(options.when) - time.monotonic()))
    typed_after = time.monotonic() - seen
    type_pin(pin)
    typed_at = time.monotonic()
    asked = 0
    end = None
    deadline = time.monotonic() + 30 * SCALE
    while time.monotonic() < deadline:
        if not mapped(title):
            end = "gone"
            break
        refusal = said(app_name, title, options.refused)
        if refusal:
            end = "refused: " + refusal
            break
        asking = said(app_name, title, asked_words)
        # Nothing reached it: an empty field with nothing said, a while after the person typed.
        unheard = (not asking and time.monotonic() - typed_at > 1.5 * SCALE and field_empty(app_name, title)
                   and not (options.quiet and said(app_name, title, options.quiet)))
        if asking or unheard:
            asked += 1 if asking else 0
            if asked > 3:
                end = "asked again and again"
                break
            # The dialog listens once it asks: the person types the whole PIN again, then waits
            # until the words go (the PIN is being checked) or the window does.
            type_pin(pin)
            typed_at = time.monotonic()
            while time.monotonic() < deadline and mapped(title) and said(app_name, title, asked_words):
                time.sleep(0.05)
            continue
        time.sleep(0.05)
    if end is None:
        end = "waiting: " + " | ".join(words(app_name, title))
    print(json.dumps({"typedAfter": round(typed_after, 3), "asked": asked, "end": end}, ensure_ascii=False))
    return 0 if end == "gone" else 1


if __name__ == "__main__":
    sys.exit(main())
