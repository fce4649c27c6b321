#!/usr/bin/python3
"""The agent's windows as a screen reader reads them over AT-SPI.

  atspi_tree.py tree APP TITLE [ROLE NAME]
      Waits for a showing window of the application APP named TITLE (and in it for a showing
      node of that role whose name holds NAME) and prints, as one JSON
      object, the window's role and name and every showing node below it: role, name,
      description, text (where it has some), states and action names.
  atspi_tree.py act APP TITLE ROLE NAME ACTION
      Waits until the window's showing node of that role and name is enabled and runs its action
      of that name, as a screen reader's "activate" does; prints {"done": true} or the reason not.
  atspi_tree.py gone APP TITLE
      Waits until no window of that name shows.

Exit code 0 with the JSON on standard output; 2 when the window or node never showed; 3 when
pyatspi is missing (the caller skips).
"""
import json
import os
import sys
import time

try:
    import pyatspi
except ImportError:
    print("python3-pyatspi is not installed", file=sys.stderr)
    sys.exit(3)

# A deadline, stretched by the tests' time factor on a loaded machine.
SECONDS = 20 * float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))

STATES = {
    pyatspi.STATE_FOCUSABLE: "focusable",
    pyatspi.STATE_FOCUSED: "focused",
    pyatspi.STATE_ENABLED: "enabled",
    pyatspi.STATE_CHECKED: "checked",
    pyatspi.STATE_EDITABLE: "editable",
    pyatspi.STATE_MODAL: "modal",
}


def showing(node):
    return node is not None and node.getState().contains(pyatspi.STATE_SHOWING)


def windows(app_name, title):
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or app.name != app_name:
            continue
        for window in app:
            if window is not None and window.name == title and showing(window):
                yield window


def wait_for(find):
    deadline = time.monotonic() + SECONDS
    while time.monotonic() < deadline:
        found = find()
        if found is not None:
            return found
        time.sleep(0.1)
    return None


def actions(node):
    try:
        action = node.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def text(node):
    """What a screen reader reads and spells character by character, where the node has text."""
    try:
        content = node.queryText()
    except NotImplementedError:
        return ""
    return content.getText(0, -1) or ""


def describe(node):
    states = node.getState()
    return {
        "role": node.getRoleName(),
        "name": node.name or "",
        "description": node.description or "",
        "text": text(node),
        "states": [word for state, word in STATES.items() if states.contains(state)],
        "actions": actions(node),
    }


def walk(node, found):
    for child in node:
        if showing(child):
            found.append(describe(child))
            walk(child, found)


def find_node(app_name, title, role, name):
    for window in windows(app_name, title):
        node = pyatspi.findDescendant(
            window, lambda n: n.getRoleName() == role and n.name == name and showing(n))
        if node is not None and node.getState().contains(pyatspi.STATE_ENABLED):
            return node
    return None


def main(argv):
    command, app_name, title = argv[1], argv[2], argv[3]
    if command == "gone":
        gone = wait_for(lambda: None if any(windows(app_name, title)) else True)
        print(json.dumps({"done": bool(gone)}))
        return 0 if gone else 2
    if command == "tree":
        role, part = (argv[4], argv[5]) if len(argv) > 5 else (None, "")
        window = wait_for(lambda: next((w for w in windows(app_name, title) if role is None or pyatspi.findDescendant(
            w, lambda n: n.getRoleName() == role and part in (n.name or "") and showing(n))), None))
        if window is None:
            print(json.dumps({"why": "no showing window named " + title + " with " + part}, ensure_ascii=False))
            return 2
        nodes = []
        walk(window, nodes)
        print(json.dumps({"window": describe(window), "nodes": nodes}, ensure_ascii=False))
        return 0
    role, name, wanted = argv[4], argv[5], argv[6]
    node = wait_for(lambda: find_node(app_name, title, role, name))
    if node is None:
        print(json.dumps({"done": False, "why": "no enabled %s %s" % (role, name)}, ensure_ascii=False))
        return 2
    names = actions(node)
    if wanted not in names:
        print(json.dumps({"done": False, "why": "actions: " + ", ".join(names)}))
        return 0
    node.queryAction().doAction(names.index(wanted))
    print(json.dumps({"done": True}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
