#!/usr/bin/python3
"""What a screen reader hears of one process's windows, over AT-SPI, as JSON lines.

    reader.py PID

Reads the window of process PID on the accessibility bus, and hears the events of every process
there (the window's page runs in a web process of its own: on the tests' private bus there is no
other application). It prints, one JSON object a line on standard output:
  {"ready": true}                                once it listens;
  {"heard": TEXT, "role": ROLE}                  what a live region or an alert brings: a node
                                                 added inside one, or text inserted into one;
  {"tree": [NODE, ...]}                          on the line "tree" on standard input: the page's
                                                 nodes in document order, each
                                                 {"role", "name", "description", "states",
                                                 "text", "value", "valuetext", "children"}.
The line "quit" (or the end of the input) ends it. This is how Orca learns of changes in a
WebKitGTK page: by these events, not by reading the page again.
"""
import json
import sys

import pyatspi
from gi.repository import GLib

LIVE_ROLES = {"status bar", "alert", "log", "timer", "notification"}
STATES = {
    pyatspi.STATE_FOCUSED: "focused",
    pyatspi.STATE_FOCUSABLE: "focusable",
    pyatspi.STATE_REQUIRED: "required",
    pyatspi.STATE_INVALID_ENTRY: "invalid",
    pyatspi.STATE_SELECTED: "selected",
    pyatspi.STATE_CHECKED: "checked",
    pyatspi.STATE_SENSITIVE: "sensitive",
    pyatspi.STATE_SHOWING: "showing",
}


def say(record):
    print(json.dumps(record), flush=True)


def role_of(node):
    try:
        return node.getRoleName()
    except Exception:
        return None


def text_of(node):
    try:
        return node.queryText().getText(0, -1).replace("\ufffc", "").strip()
    except Exception:
        return ""


def attributes_of(node):
    try:
        return dict(item.split(":", 1) for item in node.getAttributes() if ":" in item)
    except Exception:
        return {}


def live_region(node):
    """The live region or alert that `node` lies in, or None: the nearest with a live role, else
    the nearest that WebKit marks as inside a live container."""
    marked = None
    try:
        while node is not None:
            if role_of(node) in LIVE_ROLES:
                return node
            if marked is None and attributes_of(node).get("container-live"):
                marked = node
            node = node.parent
    except Exception:
        pass
    return marked


def of_process(node, pid):
    try:
        return node.get_process_id() == pid
    except Exception:
        return False


def on_added(event):
    child = event.any_data
    if not hasattr(child, "getRoleName"):
        return
    region = live_region(child)
    if region is None:
        return
    heard = text_of(child) or (child.name or "")
    if heard:
        say({"heard": heard, "role": role_of(region)})


def on_inserted(event):
    region = live_region(event.source)
    if region is not None and isinstance(event.any_data, str) and event.any_data.strip():
        say({"heard": event.any_data.strip(), "role": role_of(region)})


def node_record(node):
    # Its states as they are now, as a reader asks for them, not as earlier events left them.
    node.clear_cache()
    try:
        states = node.getState().getStates()
    except Exception:
        states = []
    record = {
        "role": role_of(node),
        "name": node.name or "",
        "description": node.description or "",
        "states": sorted(STATES[state] for state in states if state in STATES),
        "text": text_of(node),
        "children": node.childCount,
    }
    try:
        record["value"] = node.queryValue().currentValue
    except Exception:
        pass
    attributes = attributes_of(node)
    if "valuetext" in attributes:
        record["valuetext"] = attributes["valuetext"]
    return record


def document_of(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or not of_process(app, pid):
            continue
        found = pyatspi.findDescendant(app, lambda node: role_of(node) == "document web")
        if found is not None:
            return found
    return None


def tree(pid):
    nodes = []

    def walk(node):
        nodes.append(node_record(node))
        for index in range(node.childCount):
            child = node.getChildAtIndex(index)
            if child is not None:
                walk(child)

    document = document_of(pid)
    if document is not None:
        walk(document)
    return nodes


def main():
    pid = int(sys.argv[1])
    registry = pyatspi.Registry
    registry.registerEventListener(on_added, "object:children-changed:add")
    registry.registerEventListener(on_inserted, "object:text-changed:insert")

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line or line.strip() == "quit":
            registry.stop()
            return False
        if line.strip() == "tree":
            say({"tree": tree(pid)})
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    # WebKit builds the page's accessible tree only once something reads it, as a screen reader
    # does when the window comes up; until then the page sends no events.
    def begin():
        tree(pid)
        say({"ready": True})
        return False

    GLib.idle_add(begin)
    registry.start()


if __name__ == "__main__":
    main()
