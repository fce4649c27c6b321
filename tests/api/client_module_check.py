#!/usr/bin/python3
"""The client module (clients/js/orvo-client.js) on a page served over https from an address the
browser is told is public, in headless Chromium or Firefox ESR, against the running agent.

The page (client-page/index.html beside the module) runs the module's steps one at a time; this
program prints a line "STEP <name>" as each begins and, at the end, "RESULT <json>" with what each
answered: the value, or the typed error's class, code and words. Whoever runs it answers the
agent's dialogs meanwhile and judges the results.

Usage: client_module_check.py <chromium|firefox> <page port> <granted|none|denied> <websocket|http>
Environment: ORVO_HTTP, ORVO_WS (the agent's addresses), ORVO_CLIENT_MODULE, ORVO_WORK (a folder of
its own), ORVO_TEST_TIME_SCALE (the tests' time factor), ORVO_SIGN (JSON: the text and the sign
options; absent: no signature), ORVO_ESCAPE_CONSENT (set: the page lists the certificates once
before, for a consent dialog the person closes with Escape: "consentEscaped"). Exit 77 when the
browser cannot run here.

With ORVO_SCENARIO=errors the browser also has the extension and its host (ORVO_EXTENSION_DIR,
ORVO_FIREFOX_EXTENSION_DIR for Firefox's copy, ORVO_HOST_PATH; the host finds the agent through the XDG folders passed on), the page is trusted,
and each transport in turn (extension, websocket, http) goes through the same failures, the login,
the signature and its check; the result holds each "<transport> <step>". ORVO_PIN and
ORVO_THUMBPRINT name the token's PIN and certificate. ORVO_STEPS=capless runs only the message over
the agent's cap, with the module's own cap lifted; ORVO_STEPS=slowstart only finds the agent through
the extension with the module's own time-outs while the host starts it ("extension slowstart", and
"extension statuses", what the client told onStatus); ORVO_STEPS=ozdst imports the O'z DSt file
ORVO_OZDST_PFX (Base64) under ORVO_OZDST_PASSWORD and signs and verifies with ORVO_OZDST_THUMBPRINT
on every transport; ORVO_STEPS=nohost has the extension without its
host, and no loopback permission, and only finds the agent ("all connect").
"""

import asyncio
import json
import os
import shutil
import subprocess
import sys

import bank_page_check

HOST_NAME = "org.orvotokenmanager.native_host"
CHROMIUM_EXTENSION = "chrome-extension://mjokpholglkkkfgoabekapbblahjkihm/"
FIREFOX_EXTENSION = "extension@orvotokenmanager.org"
MIB = 1024 * 1024


async def run(browser, page_port, permission, transport, scale):
    kind = browser.kind
    origin = "https://127.0.0.1:%d" % page_port
    results = {}
    try:
        if kind == "chromium":
            browser.session = await bank_page_check.cdp.Session.open(browser.process.browser_url)
            if permission == "granted":
                await browser.session.send("Browser.grantPermissions",
                                           {"permissions": ["loopbackNetwork"], "origin": origin})
            page = await browser.session.new_page(origin + "/index.html", ready="!!window.clientPage")
        else:
            browser.session = await bank_page_check.bidi.Session.open(browser.process.url)
            if permission != "none":
                await browser.session.set_permission("loopback-network", permission, origin)
            page = await browser.session.new_page(origin + "/index.html")
        results["permission"] = await page.evaluate("clientPage.permission()")
        # Only the transport under test; its getVersion finds the agent.
        options = {"transports": [transport], "httpURL": os.environ["ORVO_HTTP"],
                   "webSocketURLs": [os.environ["ORVO_WS"]], "findTimeoutMs": int(3000 * scale)}
        await page.evaluate("clientPage.start(%s)" % json.dumps(options))
        steps = [("getVersion", "clientPage.getVersion()")]
        if permission == "granted":
            if os.environ.get("ORVO_ESCAPE_CONSENT"):
                steps.append(("consentEscaped", "clientPage.getCertificates()"))
            steps.append(("getCertificates", "clientPage.getCertificates()"))
            if "ORVO_SIGN" in os.environ:
                signing = json.loads(os.environ["ORVO_SIGN"])
                steps.append(("sign", "clientPage.sign(%s, %s)" % (json.dumps(signing["text"]),
                                                                  json.dumps(signing["options"]))))
        for name, expression in steps:
            print("STEP " + name, flush=True)
            # Dialogs wait for a person: the answering side has its own deadlines.
            results[name] = await page.evaluate(expression, timeout=180 * scale)
            # A consent closed without an answer is the step's point; the next one asks again.
            if not results[name]["ok"] and name != "consentEscaped":
                break
    finally:
        await browser.close()
    return results


def write_host_manifest(folder, allowed):
    os.makedirs(folder, exist_ok=True)
    manifest = {"name": HOST_NAME, "description": "OrvoTokenManager test host", "path": os.environ["ORVO_HOST_PATH"],
                "type": "stdio"}
    manifest.update(allowed)
    with open(os.path.join(folder, HOST_NAME + ".json"), "w") as f:
        json.dump(manifest, f)


def extension_dir(kind):
    """The extension as the package installs it for the browser: Firefox's own copy when named."""
    if kind == "firefox":
        return os.environ.get("ORVO_FIREFOX_EXTENSION_DIR") or os.environ["ORVO_EXTENSION_DIR"]
    return os.environ["ORVO_EXTENSION_DIR"]


class ExtensionBrowser(bank_page_check.Browser):
    """The browser of bank_page_check with the extension, and the host's manifest where the browser
    looks for it."""

    def __init__(self, kind, page_port, work, host=True):
        self.kind = kind
        self.session = None
        extension = extension_dir(kind)
        if kind == "chromium":
            self.process = bank_page_check.cdp.Chromium(
                ["--ignore-certificate-errors", "--ip-address-space-overrides=127.0.0.1:%d=public" % page_port,
                 "--load-extension=" + extension, "--disable-features=DisableLoadExtensionCommandLineSwitch"],
                # With --user-data-dir the browser reads host manifests from the profile's own folder.
                prepare=lambda profile: host and write_host_manifest(os.path.join(profile, "NativeMessagingHosts"),
                                                                     {"allowed_origins": [CHROMIUM_EXTENSION]}))
        else:
            home = os.path.join(work, "home")
            os.makedirs(home, exist_ok=True)
            os.environ["HOME"] = home
            if host:
                write_host_manifest(os.path.join(home, ".mozilla", "native-messaging-hosts"),
                                    {"allowed_extensions": [FIREFOX_EXTENSION]})
            self.process = bank_page_check.bidi.Firefox({
                "network.lna.address_space.public.override": "127.0.0.1:%d" % page_port,
                "browser.shell.checkDefaultBrowser": False,
                "datareporting.policy.dataSubmissionEnabled": False,
            }, os.path.join(work, "page-ca.crt"))


async def run_errors(browser, page_port, scale):
    """Each transport through the same failures and successes; {"<transport> <step>": result}."""
    origin = "https://127.0.0.1:%d" % page_port
    pin = os.environ["ORVO_PIN"]
    thumbprint = os.environ["ORVO_THUMBPRINT"]
    # Without the host the loopback stays closed too: the page has nothing but the extension.
    granted = os.environ.get("ORVO_STEPS") != "nohost"
    results = {}
    try:
        if browser.kind == "chromium":
            browser.session = await bank_page_check.cdp.Session.open(browser.process.browser_url)
            if granted:
                await browser.session.send("Browser.grantPermissions",
                                           {"permissions": ["loopbackNetwork"], "origin": origin})
            page = await browser.session.new_page(origin + "/index.html", ready="!!window.clientPage")
        else:
            browser.session = await bank_page_check.bidi.Session.open(browser.process.url)
            await browser.session.send("webExtension.install", {"extensionData": {
                "type": "path", "path": extension_dir("firefox")}})
            await browser.session.set_permission("loopback-network", "granted" if granted else "denied", origin)
            page = await browser.session.new_page(origin + "/index.html")
        # The content script marks the document once it runs.
        for _ in range(int(100 * scale)):
            if await page.evaluate("document.documentElement.hasAttribute('data-orvo-extension')"):
                break
            await asyncio.sleep(0.1)
        silent = {"silent": True, "pin": pin}
        text = "Payment order No 67\nto: Tashkent Trade LLC\n"
        steps = [
            # [name, expression]; "start" makes the client of the transport, "capless" one whose own
            # cap is lifted, so that the agent's answer to a message over its cap shows.
            ("connect", "clientPage.connect()"),
            ("login", "clientPage.login(%s)" % json.dumps({"pin": pin})),
            ("certificates", "clientPage.getCertificates()"),
            ("unknownCertificate", "clientPage.sign('x', %s)" % json.dumps(dict(silent, certificateThumbprint="00" * 20))),
            ("wrongType", "clientPage.sign('x', %s)" % json.dumps(dict(silent, detached=1))),
            ("sign", "clientPage.signKept(%s, %s)" % (json.dumps(text), json.dumps(dict(silent, certificateThumbprint=thumbprint)))),
            ("verify", "clientPage.verifyLast()"),
            ("verifyMalformed", "clientPage.verify('bm90IGEgQ01T')"),
            # A detached signature of a document over the agent's cap: made over its digest.
            ("signDigest", "clientPage.signSized(%d, %s)" % (17 * MIB, json.dumps(
                dict(silent, detached=True, certificateThumbprint=thumbprint)))),
            # An attached one too, its key's hash known once listed: the document goes into the CMS
            # in the page, past what a message may carry.
            ("signAttachedLarge", "clientPage.signSized(%d, %s)" % (17 * MIB, json.dumps(
                dict(silent, certificateThumbprint=thumbprint)))),
            # Over its digest by a hash the RSA key does not sign: refused before the key signs.
            ("hashMismatch", "clientPage.signSized(%d, %s)" % (MIB + MIB // 2, json.dumps(
                dict(silent, detached=True, hash="GOST R 34.11-94", certificateThumbprint=thumbprint)))),
            ("tooLarge", "clientPage.callSized(%d, %s)" % (17 * MIB, json.dumps(silent))),
            ("capless", None),
            ("tooLargeForTheAgent", "clientPage.callSized(%d, %s)" % (17 * MIB, json.dumps(silent))),
        ]
        # Then, logged out: the agent's "log in first" on every transport; then three wrong PINs,
        # one per transport, and the pause they bring on every transport.
        later = [
            ("logout", "clientPage.logout()"),
            ("certificatesLoggedOut", "clientPage.getCertificates()"),
            ("silentWithoutPIN", "clientPage.sign('x', {silent: true})"),
            # 20 MiB detached while nobody is logged in: the key cannot be seen, its digest is sent all
            # the same (SHA-256, which the CMS confirms). Its PIN logs in: logged out again after.
            ("signDigestLoggedOut", "clientPage.signSized(%d, %s)" % (20 * MIB, json.dumps(
                dict(silent, detached=True, certificateThumbprint=thumbprint)))),
            ("logoutAgain", "clientPage.logout()"),
        ]
        wrong = [("wrongPIN", "clientPage.sign('x', %s)" % json.dumps({"silent": True, "pin": "Not-the-pin-1"}))]
        paused = [("paused", "clientPage.sign('x', %s)" % json.dumps(silent))]
        transports = ["extension", "websocket", "http"]

        async def start(transport, cap=None):
            options = {"transports": [transport], "httpURL": os.environ["ORVO_HTTP"],
                       "webSocketURLs": [os.environ["ORVO_WS"]], "findTimeoutMs": int(3000 * scale),
                       "timeoutMs": int(30000 * scale), "userTimeoutMs": int(120000 * scale)}
            if cap:
                options["maxMessageBytes"] = cap
            await page.evaluate("clientPage.start(%s)" % json.dumps(options))

        groups = [(steps, ["websocket", "http", "extension"]), (later, ["websocket", "http", "extension"]),
                  (wrong, transports), (paused, transports)]
        if os.environ.get("ORVO_STEPS") == "ozdst":
            # An O'z DSt file imported onto the token once, then on each transport its signatures
            # (small, and large enough to be checked over its digest) verified, and one changed.
            ozdst = dict(silent, certificateThumbprint=os.environ["ORVO_OZDST_THUMBPRINT"])
            imported = [("connect", "clientPage.connect()"),
                        ("login", "clientPage.login(%s)" % json.dumps({"pin": pin})),
                        ("import", "clientPage.call(%s)" % json.dumps(dict(silent, function="importCert",
                obj=os.environ["ORVO_OZDST_PFX"], password=os.environ["ORVO_OZDST_PASSWORD"])))]
            checks = [
                ("connect", "clientPage.connect()"),
                ("login", "clientPage.login(%s)" % json.dumps({"pin": pin})),
                ("certificates", "clientPage.getCertificates()"),
                ("sign", "clientPage.signKept(%s, %s)" % (json.dumps(text), json.dumps(ozdst))),
                ("verify", "clientPage.verifyLast()"),
                ("verifyChanged", "clientPage.verifyChanged()"),
                ("signLarge", "clientPage.signSizedKept(%d, %s)" % (3 * MIB, json.dumps(ozdst))),
                ("verifyLarge", "clientPage.verifyLast()"),
            ]
            groups = [(imported, ["websocket"]), (checks, transports)]
        if os.environ.get("ORVO_STEPS") == "capless":
            groups = [([("capless", None), steps[-1]], transports)]
        if os.environ.get("ORVO_STEPS") == "slowstart":
            # The module's own time-outs: the host starts the agent meanwhile.
            await page.evaluate("clientPage.start(%s)" % json.dumps({"transports": ["extension"]}))
            print("STEP extension slowstart", flush=True)
            results["extension slowstart"] = await page.evaluate("clientPage.getVersion()", timeout=180 * scale)
            results["extension statuses"] = await page.evaluate("clientPage.statuses")
            groups = []
        if not granted:
            # Every transport allowed: the extension's cause must win over the loopback's.
            await page.evaluate("clientPage.start(%s)" % json.dumps({
                "httpURL": os.environ["ORVO_HTTP"], "webSocketURLs": [os.environ["ORVO_WS"]],
                "findTimeoutMs": int(3000 * scale)}))
            print("STEP all connect", flush=True)
            results["all connect"] = await page.evaluate("clientPage.connect()", timeout=180 * scale)
            groups = []
        for group, order in groups:
            for transport in order:
                await start(transport)
                for name, expression in group:
                    if expression is None:
                        await start(transport, cap=64 * MIB)
                        continue
                    print("STEP %s %s" % (transport, name), flush=True)
                    results["%s %s" % (transport, name)] = await page.evaluate(expression, timeout=180 * scale)
    finally:
        await browser.close()
    return results


def main():
    kind, page_port, permission, transport = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    work = os.environ["ORVO_WORK"]
    scale = float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))
    site = os.path.join(work, "site")
    os.makedirs(site, exist_ok=True)
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "client-page", "index.html"), site)
    shutil.copy(os.environ["ORVO_CLIENT_MODULE"], os.path.join(site, "orvo-client.js"))
    server = bank_page_check.serve_page(site, page_port, work)
    try:
        errors = os.environ.get("ORVO_SCENARIO") == "errors"
        # Started once: a browser that cannot start here skips the check.
        try:
            if errors:
                browser = ExtensionBrowser(kind, page_port, work, host=os.environ.get("ORVO_STEPS") != "nohost")
            else:
                browser = bank_page_check.Browser(kind, page_port, work)
        except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
            print("%s cannot run here: %s" % (kind, error), flush=True)
            return 77
        if errors:
            results = asyncio.run(run_errors(browser, page_port, scale))
        else:
            results = asyncio.run(run(browser, page_port, permission, transport, scale))
    finally:
        server.shutdown()
    print("RESULT " + json.dumps(results), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
