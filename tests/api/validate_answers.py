#!/usr/bin/python3
"""Checks every answer the end-to-end tests kept (tests/support/AnswerLog.h, ws_client.py)
against the schemas of its route or command (docs/api). An answer of a route or command without
a schema fails, like an answer its schema does not allow.

Usage: validate_answers.py <answers folder> <schema folder>. Prints "N passed, M failed".
"""

import glob
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from api_support import SchemaBook  # noqa: E402


def ws_problems(book, request_text, reply):
    try:
        request = json.loads(request_text)
    except json.JSONDecodeError:
        request = None
    if isinstance(request, dict) and isinstance(request.get("function"), str):
        if request["function"] not in book.websocket["commands"]:
            # An unknown name is answered as getVersion.
            request = dict(request, function="getVersion")
        problems = book.check_ws(request, reply, request_valid=None)
        return [p for p in problems if not p.startswith("request: ")]
    if isinstance(request, dict) and isinstance(request.get("action"), str) and \
            request["action"] in book.websocket["actions"]:
        problems = book.check_ws(request, reply, request_valid=None)
        return [p for p in problems if not p.startswith("request: ")]
    # Not a request the agent can read: its refusal in either protocol.
    try:
        value = json.loads(reply)
    except json.JSONDecodeError:
        return ["answered no JSON: %r" % reply[:200]]
    schema = {"oneOf": [{"$ref": "#/$defs/OrvoResponse"}, {"$ref": "#/$defs/NativeReply"}]}
    return book._errors(schema, book.websocket, value)


def result_is_code(text):
    """The replies that carry both: a failure's `result` is its `errorCode` (a schema cannot say
    that two keys are equal). getCertificate's success alone answers `result` 1 with code 0."""
    try:
        value = json.loads(text)
    except (json.JSONDecodeError, TypeError):
        return []
    if not isinstance(value, dict) or value.get("status") != "error":
        return []
    result, code = value.get("result"), value.get("errorCode")
    if isinstance(result, int) and isinstance(code, int) and result != code:
        return ["result %d differs from errorCode %d" % (result, code)]
    return []


def main():
    folder, schemas = sys.argv[1], sys.argv[2]
    book = SchemaBook(schemas)
    passed = failed = 0
    for name in sorted(glob.glob(os.path.join(folder, "*.jsonl"))):
        with open(name, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                entry = json.loads(line)
                if entry["transport"] == "http":
                    where = "%s %s (%s)" % (entry["method"], entry["path"], entry["status"])
                    problems = book.check_http(entry["method"], entry["path"], entry["status"], entry["body"])
                    shown = entry["body"]
                elif "status" in entry:
                    # A refused handshake: a status of the table's with nothing after the head.
                    where = "ws handshake (%s)" % entry["status"]
                    codes = {int(row["code"]) for row in book.websocket["x-errors"]
                             if row["envelope"] == "HandshakeRefusal"}
                    problems = [] if entry["status"] in codes and entry["reply"] == "" else \
                        ["a handshake refused otherwise than the table says"]
                    shown = entry["reply"]
                else:
                    where = "ws " + entry["request"][:80]
                    problems = ws_problems(book, entry["request"], entry["reply"])
                    shown = entry["reply"]
                problems = problems + result_is_code(shown)
                if problems:
                    failed += 1
                    print("FAIL %s:%d %s\n  %s\n  answer: %s" % (os.path.basename(name), number, where,
                                                                 "\n  ".join(problems), shown[:400]))
                else:
                    passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
