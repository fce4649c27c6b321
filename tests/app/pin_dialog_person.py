#!/usr/bin/python3
"""A person at the agent's PIN dialog, who types the PIN and reads what the dialog says.

usage: pin_dialog_person.py --app APP --title TITLE --pin PIN --when WHEN --asked WORDS --refused WORDS
                            [--quiet WORDS]
  Waits until a window whose name holds TITLE maps (X, xdotool). WHEN is seconds after the map, for
  a person in a hurry who types as the dialog shows, or "ready": once the dialog no longer shows
  the words --quiet of its first moments. Then types PIN and Return at a key every 0.06 s into
  whatever has the keyboard, and reads the dialog as a screen reader does (AT-SPI, the window of
  the application APP). A moment after typing, with the dialog still there and ready: an empty
  field with a label holding --asked (the dialog asks for the whole PIN again), or with nothing
  said (the keys reached no window), is typed into again; dots and no answer mean Return did not
  get there, and it is pressed again. A label holding --refused is a refusal of the PIN typed.
  Ends when the window is gone.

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


def field_length(app_name, title):
    # How many dots the PIN field shows; None when it cannot be read.
    try:
        window = dialog(app_name, title)
        field = window and pyatspi.findDescendant(window, lambda n: n.getRoleName() == "password text")
        return field.queryText().characterCount if field is not None else None
    except (TypeError, AttributeError, NotImplementedError):
        return None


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
    deadline = time.monotonic() + 60 * SCALE
    while time.monotonic() < deadline:
        if not mapped(title):
            end = "gone"
            break
        refusal = said(app_name, title, options.refused)
        if refusal:
            end = "refused: " + refusal
            break
        # What a person sees a moment after typing, the dialog ready for keys: an empty field with
        # the words asking for the whole PIN (or with nothing said: the keys reached no window) is
        # typed into again; dots and no answer mean that Return did not get there.
        since = time.monotonic() - typed_at
        asking = said(app_name, title, asked_words)
        settled = (since > (0.3 if asking else 2.0) * SCALE and words(app_name, title)
                   and not (options.quiet and said(app_name, title, options.quiet)))
        dots = field_length(app_name, title) if settled else None
        if dots == 0:
            if asking:
                asked += 1
            if asked > 3:
                end = "asked again and again"
                break
            type_pin(pin)
            typed_at = time.monotonic()
        elif dots:
            subprocess.run(["xdotool", "key", "Return"], check=True)
            typed_at = time.monotonic()
        time.sleep(0.05)
    if end is None:
        end = "waiting: " + " | ".join(words(app_name, title))
    print(json.dumps({"typedAfter": round(typed_after, 3), "asked": asked, "end": end}, ensure_ascii=False))
    return 0 if end == "gone" else 1


if __name__ == "__main__":
    sys.exit(main())
