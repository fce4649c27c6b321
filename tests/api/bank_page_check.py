#!/usr/bin/python3
"""The sample bank page (examples/bank-page) in headless Chromium or Firefox ESR, served over https
from an address the browser is told is public, against the running agent.

With the browser's loopback permission granted (DevTools protocol, WebDriver BiDi), the page finds the
agent over HTTP and WebSocket, logs in, lists the certificates on both transports, signs the
payment order attached and detached on both (openssl judges each signature against the bytes of
the document) and has the agent verify the attached one. Without the permission it says what the
user must allow.

Usage: bank_page_check.py <chromium|firefox> <page port>. Environment as api_examples.py, plus
ORVO_PAGE_DIR. Exit 77 when the browser cannot run here.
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

import bidi
import cdp

checks = {"passed": 0, "failed": 0, "browser": ""}


def check(condition, what, detail=""):
    if condition:
        checks["passed"] += 1
        print("ok   %s: %s" % (checks["browser"], what))
    else:
        checks["failed"] += 1
        print("FAIL %s: %s %s" % (checks["browser"], what, detail))


def serve_page(folder, port, work):
    """The page over https on 127.0.0.1:port, with a leaf certificate under a test authority
    (work/page-ca.crt)."""
    ca_key, ca = os.path.join(work, "page-ca.key"), os.path.join(work, "page-ca.crt")
    key, request, certificate = (os.path.join(work, n) for n in ("page.key", "page.csr", "page.crt"))
    extensions = os.path.join(work, "page.ext")
    with open(extensions, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    for argv in (
            ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
             "-subj", "/CN=Orvo page test authority"],
            ["req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1"],
            ["x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", certificate,
             "-days", "2", "-extfile", extensions]):
        subprocess.run(["/usr/bin/openssl"] + argv, check=True, capture_output=True)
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


class Browser:
    """Chromium through the DevTools protocol, or Firefox ESR through WebDriver BiDi, both headless,
    with the page's address treated as public."""

    def __init__(self, kind, page_port, work):
        self.kind = kind
        if kind == "chromium":
            self.process = cdp.Chromium(["--ignore-certificate-errors",
                                         "--ip-address-space-overrides=127.0.0.1:%d=public" % page_port])
        else:
            self.process = bidi.Firefox({
                "network.lna.address_space.public.override": "127.0.0.1:%d" % page_port,
                "browser.shell.checkDefaultBrowser": False,
                "datareporting.policy.dataSubmissionEnabled": False,
            }, os.path.join(work, "page-ca.crt"))
        self.session = None

    async def open(self, url, origin, permission):
        """The page, with the loopback permission "granted", "denied" or left as it is (None)."""
        if self.kind == "chromium":
            self.session = await cdp.Session.open(self.process.browser_url)
            if permission == "granted":
                await self.session.send("Browser.grantPermissions", {"permissions": ["loopbackNetwork"], "origin": origin})
        else:
            self.session = await bidi.Session.open(self.process.url)
            if permission:
                await self.session.set_permission("loopback-network", permission, origin)
        return await self.session.new_page(url)

    async def close(self):
        if self.session:
            await self.session.close()
        self.process.close()


async def granted_run(browser, origin, url, pin, work):
    try:
        page = await browser.open(url, origin, "granted")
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
                signed = await page.evaluate("bankPage.sign(%s)" % json.dumps(detached), timeout=120 * bidi.SCALE)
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
    finally:
        await browser.close()


async def refused_run(kind, page_port, origin, url, work):
    # Chromium refuses at once without a grant; Firefox would wait for its prompt, so the user's
    # "Block" is set instead.
    browser = Browser(kind, page_port, work)
    try:
        page = await browser.open(url, origin, None if kind == "chromium" else "denied")
        found = await page.evaluate("bankPage.findAgent()")
        check(found["http"] is None, "without the permission HTTP does not reach the agent", found)
        if kind == "chromium":
            # Firefox ESR lets WebSocket through even when the user blocked the site.
            check(found["ws"] is None and not found["ok"], "without the permission WebSocket does not either", found)
            message = await page.evaluate("document.getElementById('message').textContent")
            check("Local network access" in message, "the page tells the user to allow local network access", message)
        login = await page.evaluate("bankPage.logIn()")
        check(not login["ok"] and "Local network access" in login["message"],
              "a step over HTTP tells the user to allow local network access", login)
        signed = await page.evaluate("bankPage.sign(false)")
        check(not signed["ok"] and signed["message"], "signing without a certificate says why", signed)
    finally:
        await browser.close()


def main():
    kind, page_port = sys.argv[1], int(sys.argv[2])
    checks["browser"] = kind
    work = os.environ["ORVO_WORK"]
    origin = "https://127.0.0.1:%d" % page_port
    query = urllib.parse.urlencode({"http": os.environ["ORVO_HTTP"], "ws": os.environ["ORVO_WS"]})
    url = "%s/index.html?%s" % (origin, query)
    server = serve_page(os.environ["ORVO_PAGE_DIR"], page_port, work)
    try:
        # The first start tells whether the browser can run here at all.
        try:
            browser = Browser(kind, page_port, work)
        except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
            print("%s cannot run here: %s" % (kind, error))
            return 77
        asyncio.run(granted_run(browser, origin, url, os.environ["ORVO_PIN"], work))
        asyncio.run(refused_run(kind, page_port, origin, url, work))
    finally:
        server.shutdown()
    print("%d passed, %d failed" % (checks["passed"], checks["failed"]))
    return 1 if checks["failed"] or not checks["passed"] else 0


if __name__ == "__main__":
    sys.exit(main())
