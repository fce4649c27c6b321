#!/usr/bin/python3
"""Which rows of the agent's error tables (x-errors in docs/api) the end-to-end tests brought about:
every answer they kept (tests/support/AnswerLog.h, ws_client.py) is matched with the rows it
answers. A row a request can bring about that no test provoked fails, unless it is listed in
not_yet_provoked.txt beside this script (a listed row that was provoked is reported, to be taken
off the list). A row marked internal that a request provoked fails: its mark is wrong.

Usage: rows_provoked.py <answers folder> <schema folder> [--recorders=a,b] [--list]. With
--recorders, a run in which one of those test binaries kept no answer (only some tests ran) is
skipped (exit 77). --list prints, for each row, how many answers provoked it.
"""

import glob
import json
import os
import re
import sys


def row_name(row):
    where = row.get("family", row["envelope"])
    status = " %s" % row["status"] if "status" in row else ""
    return "%s%s %s %s" % (where, status, row["code"], row.get("text") or "<" + row["detail"] + ">")


def text_matches(row, text):
    if not isinstance(text, str):
        return False
    pattern = row.get("text")
    if not pattern:
        return True
    parts = [re.escape(part) for part in pattern.split("...")]
    return re.fullmatch(".*".join(parts), text, re.DOTALL) is not None


def code_matches(row, code):
    if row["code"] in ("status", "check"):
        return isinstance(code, int) and code != 0
    try:
        return code == int(row["code"])
    except ValueError:
        return code == row["code"]


def family_of(path):
    for prefix, family in (("/api/v1/", "/api/v1"), ("/auth/", "/auth"), ("/crypto/", "/crypto")):
        if path.startswith(prefix):
            return family
    return None


def http_rows(rows, entry):
    try:
        body = json.loads(entry["body"])
    except (json.JSONDecodeError, TypeError):
        return []
    if not isinstance(body, dict):
        return []
    family = family_of(entry["path"].split("?")[0])
    found = []
    for row in rows:
        if row["status"] != entry["status"]:
            continue
        if row["family"] != "every" and row["family"] != family and \
                not (row["family"] == "/crypto" and family == "/auth" and row["envelope"] == "CryptoReply"):
            continue
        envelope = row["envelope"]
        if envelope == "APIError":
            ok = code_matches(row, body.get("code")) and text_matches(row, body.get("message"))
        elif envelope == "AuthReply":
            ok = body.get("status") == "error" and body.get("result") == "false" and \
                text_matches(row, body.get("comment"))
        elif "Status" in body:
            ok = code_matches(row, body.get("Status")) and text_matches(row, body.get("Message"))
        else:
            ok = body.get("status") == "error" and code_matches(row, body.get("errorCode")) and \
                text_matches(row, body.get("comments"))
        if ok:
            found.append(row)
    return found


def ws_rows(rows, entry):
    if "status" in entry:
        # A refused handshake: its status, and no body.
        return [row for row in rows if row["envelope"] == "HandshakeRefusal" and
                row["code"] == str(entry["status"]) and entry.get("reply") == ""]
    try:
        body = json.loads(entry["reply"])
    except (json.JSONDecodeError, TypeError):
        return []
    if not isinstance(body, dict):
        return []
    found = []
    for row in rows:
        if row["envelope"] == "OrvoResponse":
            ok = body.get("status") == "error" and code_matches(row, body.get("errorCode")) and \
                text_matches(row, body.get("comments"))
        else:
            data = body.get("data") if isinstance(body.get("data"), dict) else {}
            ok = body.get("type") == "error" and code_matches(row, data.get("code")) and \
                text_matches(row, data.get("message"))
        if ok:
            found.append(row)
    return found


def most_specific(found):
    # A text the row fixes says more than a detail alone: an answer credits the former when both fit.
    fixed = [row for row in found if row.get("text")]
    return fixed or found


def main():
    folder, schemas = sys.argv[1], sys.argv[2]
    listing = "--list" in sys.argv[3:]
    for option in sys.argv[3:]:
        if not option.startswith("--recorders="):
            continue
        files = [os.path.basename(name) for name in glob.glob(os.path.join(folder, "*.jsonl"))]
        for recorder in filter(None, option.split("=", 1)[1].split(",")):
            if not any(name.startswith(("http-%s-" % recorder, "ws-%s-" % recorder)) for name in files):
                print("skipped: %s kept no answers (not every end-to-end test ran)" % recorder)
                return 77
    with open(os.path.join(schemas, "openapi.json"), encoding="utf-8") as f:
        http = json.load(f)["x-errors"]
    with open(os.path.join(schemas, "websocket.schema.json"), encoding="utf-8") as f:
        ws = json.load(f)["x-errors"]
    seen = {}
    for name in sorted(glob.glob(os.path.join(folder, "*.jsonl"))):
        with open(name, encoding="utf-8") as f:
            for line in f:
                entry = json.loads(line)
                found = http_rows(http, entry) if entry["transport"] == "http" else ws_rows(ws, entry)
                for row in most_specific(found):
                    seen[row_name(row)] = seen.get(row_name(row), 0) + 1
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "not_yet_provoked.txt"),
              encoding="utf-8") as f:
        waiting = {line.rstrip("\n") for line in f if line.strip() and not line.startswith("#")}
    failed = 0
    names = set()
    for row in http + ws:
        name = row_name(row)
        names.add(name)
        if row["provoked"] == "internal":
            if name in seen:
                failed += 1
                print("MARKED INTERNAL, yet a request provoked it: %s" % name)
            continue
        if listing:
            print("%5d  %s" % (seen.get(name, 0), name))
        if name in seen and name in waiting:
            # Not a failure: another build's binaries may be the ones that provoke it.
            print("provoked here, listed as waiting: %s" % name)
        elif name not in seen and name not in waiting:
            failed += 1
            print("NOT PROVOKED by any end-to-end test: %s" % name)
    for name in sorted(waiting - names):
        failed += 1
        print("not_yet_provoked.txt names no row: %s" % name)
    print("%d rows provoked, %d failed" % (len(seen), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
