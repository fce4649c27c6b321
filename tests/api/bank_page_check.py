#!/usr/bin/python3
"""The sample bank page (examples/bank-page) in headless Chromium, served over https from an
address the browser is told is public, against the running agent.

With the browser's loopback permission granted through the DevTools protocol, the page finds the
agent over HTTP and WebSocket, logs in, lists the certificates on both transports, signs the
payment order attached and detached on both (openssl judges each signature against the bytes of
the document) and has the agent verify the attached one. Without the permission it says what the
user must allow.

Usage: bank_page_check.py <page port>. Environment as api_examples.py, plus ORVO_PAGE_DIR.
Exit 77 when Chromium cannot run here.
"""

import asyncio
import base64
import functools
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import urllib.parse

from cdp import Chromium, Session

checks = {"passed": 0, "failed": 0}


def check(condition, what, detail=""):
    if condition:
        checks["passed"] += 1
        print("ok   " + what)
    else:
        checks["failed"] += 1
        print("FAIL %s %s" % (what, detail))


def serve_page(folder, port, work):
    """The page over https on 127.0.0.1:port, with a certificate of its own."""
    key, certificate = os.path.join(work, "page.key"), os.path.join(work, "page.crt")
    subprocess.run(["/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", certificate, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    handler.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def signed_content(cms_base64, work, detached_content=None):
    der = os.path.join(work, "page-sig.der")
    out = os.path.join(work, "page-sig.out")
    with open(der, "wb") as f:
        f.write(base64.b64decode(cms_base64))
    argv = ["/usr/bin/openssl", "cms", "-verify", "-inform", "DER", "-in", der, "-noverify", "-out", out]
    if detached_content is not None:
        content = os.path.join(work, "page-content")
        with open(content, "wb") as f:
            f.write(detached_content)
        argv += ["-content", content, "-binary"]
    if subprocess.run(argv, capture_output=True).returncode != 0:
        return None
    with open(out, "rb") as f:
        return f.read()


async def granted_run(chromium_arguments, origin, url, pin, work):
    with Chromium(chromium_arguments) as browser:
        session = await Session.open(browser.browser_url)
        await session.send("Browser.grantPermissions", {"permissions": ["loopbackNetwork"], "origin": origin})
        page = await session.new_page(url)
        found = await page.evaluate("bankPage.findAgent()")
        check(found["ok"] and found["http"] and found["ws"], "the page finds the agent over HTTP and WebSocket", found)
        await page.evaluate("document.getElementById('pin').value = %s" % json.dumps(pin))
        login = await page.evaluate("bankPage.logIn()")
        check(login["ok"], "the page logs in", login)
        document = (await page.evaluate("document.getElementById('document').value")).encode("utf-8")
        for transport in ("http", "ws"):
            await page.evaluate("document.getElementById('use-ws').checked = %s" % json.dumps(transport == "ws"))
            listed = await page.evaluate("bankPage.listCertificates()")
            certificates = listed.get("certificates") or []
            check(listed["ok"] and len(certificates) >= 1, transport + ": the page lists the certificates", listed)
            for c in certificates:
                check(all(c.get(k) for k in ("subject", "issuer", "serialNumber", "thumbprint", "validFrom", "validTo")),
                      transport + ": a listed certificate has its fields", c)
                if transport == "http":
                    check(c.get("hasPrivateKey") is True, "http: the certificate's key is known", c)
            rows = await page.evaluate("document.querySelectorAll('#certificates tbody tr').length")
            check(rows == len(certificates), transport + ": one row per certificate", rows)
            chosen = await page.evaluate("bankPage.state.chosen")
            check(chosen == certificates[0]["thumbprint"] if certificates else False,
                  transport + ": a certificate is chosen", chosen)
            for detached in (False, True):
                name = "%s: %s signature" % (transport, "detached" if detached else "attached")
                signed = await page.evaluate("bankPage.sign(%s)" % json.dumps(detached), timeout=120)
                if not signed["ok"]:
                    check(False, name, signed)
                    continue
                content = signed_content(signed["cms"], work, document if detached else None)
                check(content == document, name + " holds the document byte for byte (openssl)",
                      content[:80] if content else "openssl refused it")
            verdict = await page.evaluate("bankPage.verify()")
            check(verdict["ok"] and verdict.get("valid") is True, transport + ": the agent verifies the attached signature",
                  verdict)
        message = await page.evaluate("document.getElementById('message').textContent")
        check("valid" in message, "the page tells the verdict in words", message)
        await session.close()


async def refused_run(chromium_arguments, url):
    with Chromium(chromium_arguments) as browser:
        session = await Session.open(browser.browser_url)
        page = await session.new_page(url)
        found = await page.evaluate("bankPage.findAgent()")
        check(not found["ok"] and found["http"] is None and found["ws"] is None,
              "without the permission the agent is not reached", found)
        message = await page.evaluate("document.getElementById('message').textContent")
        check("Local network access" in message, "the page tells the user to allow local network access", message)
        signed = await page.evaluate("bankPage.sign(false)")
        check(not signed["ok"] and signed["message"], "signing without a certificate says why", signed)
        await session.close()


def main():
    page_port = int(sys.argv[1])
    work = os.environ["ORVO_WORK"]
    origin = "https://127.0.0.1:%d" % page_port
    query = urllib.parse.urlencode({"http": os.environ["ORVO_HTTP"], "ws": os.environ["ORVO_WS"]})
    url = "%s/index.html?%s" % (origin, query)
    server = serve_page(os.environ["ORVO_PAGE_DIR"], page_port, work)
    arguments = ["--ignore-certificate-errors", "--ip-address-space-overrides=127.0.0.1:%d=public" % page_port]
    try:
        try:
            Chromium(arguments).close()
        except RuntimeError as error:
            print("chromium cannot run here: %s" % error)
            return 77
        asyncio.run(granted_run(arguments, origin, url, os.environ["ORVO_PIN"], work))
        asyncio.run(refused_run(arguments, url))
    finally:
        server.shutdown()
    print("%d passed, %d failed" % (checks["passed"], checks["failed"]))
    return 1 if checks["failed"] or not checks["passed"] else 0


if __name__ == "__main__":
    sys.exit(main())
