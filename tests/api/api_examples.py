#!/usr/bin/python3
"""Runs every example of docs/API.md against the running agent, in the document's order.

Each answer must match the documented one (the same keys and JSON types, and the same values
where the document writes a value rather than a placeholder) and be valid under the generated
schemas (docs/api/openapi.json, docs/api/websocket.schema.json). Signatures are judged by openssl.

Environment: ORVO_HTTP, ORVO_WS (the agent's addresses), ORVO_PIN, ORVO_TOKEN_LABEL, ORVO_DOCS,
ORVO_SCHEMAS, ORVO_WORK (a private folder). Prints "N passed, M failed"; exits 1 on a failure.
"""

import base64
import json
import os
import re
import subprocess
import sys

from api_support import Agent, SchemaBook, matches

PLACEHOLDER = re.compile(r'"<([A-Z]+)>"')


def read_examples(path):
    """(kind, request text, answer status, answer state, answer kind, answer text), in order."""
    lines = open(path, encoding="utf-8").read().split("\n")
    examples = []
    i = 0
    while i < len(lines):
        fence = lines[i].strip()
        if fence in ("```http", "```ws"):
            kind = fence[3:]
            j = i + 1
            while lines[j].strip() != "```":
                j += 1
            request = "\n".join(lines[i + 1:j])
            k = j + 1
            while not lines[k].startswith("Answer"):
                k += 1
            heading = lines[k]
            status_match = re.match(r"Answer \((\d+)\)", heading)
            status = int(status_match.group(1)) if status_match else None
            if "nobody logged in" in heading:
                state = "out"
            elif "logged in" in heading:
                state = "in"
            else:
                state = None
            m = k + 1
            while not lines[m].startswith("```"):
                m += 1
            answer_kind = lines[m].strip()[3:]
            n = m + 1
            while lines[n].strip() != "```":
                n += 1
            examples.append((kind, request, status, state, answer_kind, "\n".join(lines[m + 1:n]), i + 1))
            i = n + 1
            continue
        i += 1
    return examples


def fill(text, values):
    def value(match):
        name = match.group(1)
        if name not in values:
            raise KeyError("no value for <%s>" % name)
        return json.dumps(values[name])
    return PLACEHOLDER.sub(value, text)


def parse_http(text):
    head, _, body = text.partition("\n\n")
    request_line = head.split("\n")[0].split(" ")
    headers = {}
    for line in head.split("\n")[1:]:
        name, _, value = line.partition(":")
        headers[name.strip()] = value.strip()
    return request_line[0], request_line[1], headers, (body.strip() or None)


def openssl_content(cms_base64, work, content=None):
    """The content an openssl check of the CMS gives (the detached content when given); None when it fails."""
    der = os.path.join(work, "check.der")
    out = os.path.join(work, "check.out")
    with open(der, "wb") as f:
        f.write(base64.b64decode(cms_base64))
    argv = ["/usr/bin/openssl", "cms", "-verify", "-inform", "DER", "-in", der, "-noverify", "-out", out]
    if content is not None:
        with open(os.path.join(work, "check.content"), "wb") as f:
            f.write(content)
        argv += ["-content", os.path.join(work, "check.content"), "-binary"]
    if subprocess.run(argv, capture_output=True).returncode != 0:
        return None
    with open(out, "rb") as f:
        return f.read()


def openssl_message_digest(cms_base64, work):
    """The messageDigest attribute of a detached CMS as openssl reads it; None when it has content or none."""
    der = os.path.join(work, "check.der")
    with open(der, "wb") as f:
        f.write(base64.b64decode(cms_base64))
    printed = subprocess.run(["/usr/bin/openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", der],
                             capture_output=True, text=True)
    if printed.returncode != 0 or "eContent: <ABSENT>" not in printed.stdout:
        return None
    text = printed.stdout
    at = text.find("messageDigest")
    if at < 0:
        return None
    # The attribute's value follows as a hex dump: "0000 - 7e e0 1a ...   text".
    digest = bytearray()
    for line in text[at:].splitlines()[1:]:
        line = line.strip()
        if " - " not in line or not line.split(" - ")[0].strip().isalnum():
            if digest:
                break
            continue
        for part in line.split(" - ", 1)[1].split("   ")[0].replace("-", " ").split():
            if len(part) == 2:
                digest.append(int(part, 16))
    return bytes(digest)


def main():
    agent = Agent.from_environment()
    book = SchemaBook(os.environ["ORVO_SCHEMAS"])
    work = os.environ["ORVO_WORK"]
    values = agent.learn_token()
    passed = failed = 0
    for kind, request_text, status, state, answer_kind, answer_text, line in read_examples(
            os.path.join(os.environ["ORVO_DOCS"], "API.md")):
        problems = []
        if state == "out":
            agent.log_out()
        elif state == "in":
            agent.log_in(values)
        request_text = fill(request_text, values)
        if kind == "http":
            method, path, headers, body = parse_http(request_text)
            got_status, got_text = agent.http(method, path, body)
            if status is not None and got_status != status:
                problems.append("HTTP status %d, documented %d" % (got_status, status))
            problems += book.check_http(method, path, got_status, got_text)
            request = json.loads(body) if body else {}
        else:
            request = json.loads(request_text)
            got_text = agent.ws([request_text])[0]
            refused = answer_kind == "json" and json.loads(answer_text).get("errorCode") == 108
            problems += book.check_ws(request, got_text, request_valid=not refused)
        if answer_kind == "text":
            if got_text.strip() != answer_text.strip():
                problems.append("answered %r, documented %r" % (got_text, answer_text.strip()))
        else:
            try:
                got = json.loads(got_text)
                problems += matches(json.loads(answer_text), got, "answer")
            except json.JSONDecodeError as error:
                problems.append("answer is not JSON (%s): %r" % (error, got_text[:200]))
                got = None
            # Signatures made by an example must hold what the example signed.
            if isinstance(got, dict) and isinstance(got.get("signedMsg"), str) and "digest" in request:
                # A CMS over a digest the page computed carries it as its messageDigest, and no content.
                if openssl_message_digest(got["signedMsg"], work) != base64.b64decode(request["digest"]):
                    problems.append("the CMS does not carry the digest the example gave")
            elif isinstance(got, dict) and isinstance(got.get("signedMsg"), str):
                data = request.get("obj", "")
                signed = base64.b64decode(data) if request.get("cms") is True else data.encode("utf-8")
                detached = request.get("detached") is True
                content = openssl_content(got["signedMsg"], work, signed if detached else None)
                if content != signed:
                    problems.append("openssl does not find the signed bytes in the CMS")
                if not detached:
                    values["CMS"] = got["signedMsg"]
        name = "API.md:%d %s" % (line, request_text.split("\n")[0][:70])
        if problems:
            failed += 1
            print("FAIL %s\n  %s\n  got: %s" % (name, "\n  ".join(problems), got_text[:600]))
        else:
            passed += 1
            print("ok   %s" % name)
    agent.log_out()
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
