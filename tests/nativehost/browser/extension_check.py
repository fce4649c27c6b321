#!/usr/bin/python3
"""A headless browser with the OrvoTokenManager extension and the native messaging host's manifest
in a private home, on a page served over https from an address the browser is told is public, with
no loopback permission granted. The page (page.html) asks the agent through the extension and posts
what it got back; this prints each report as one line "REPORT <json>" and ends after the last one.

Chromium loads the unpacked extension from the command line; Firefox ESR has it installed over
WebDriver BiDi (webExtension.install), as a temporary add-on. With ORVO_INSTALLED=1 neither is done
and no host manifest is written: the browsers find the extension and the host where the package
put them, started as a person starts them (Chromium through Debian's wrapper, which loads the
extensions of /usr/share/chromium/extensions; Firefox ESR with a fresh profile, its preferences
as a person has them, or with the profile ORVO_FIREFOX_PROFILE names, one made before the package).

Usage: extension_check.py <chromium|firefox> <page query>
Environment: ORVO_WORK (a private folder), ORVO_EXTENSION_DIR, ORVO_FIREFOX_EXTENSION_DIR (Firefox's
copy; ORVO_EXTENSION_DIR when unset), ORVO_HOST_PATH, ORVO_BIDI_DIR (the
folder of bidi.py); what the host needs to find the agent (XDG_RUNTIME_DIR...) is passed on.
A benchmark serves another page the same way: ORVO_PAGE (a file), ORVO_PAGE_PORT, and
ORVO_PAGE_PUBLIC=0 to leave the address loopback, which the browser lets reach the agent.
With ORVO_FIRST_TAB=1 Firefox ESR is started as a link starts it, with the page as its first tab
and no remote control (Chromium always is): the extension, unless installed, is one the profile
already has, which a first start of Firefox took in from the profile's own extensions folder.
A page reads what its driver's caller wants of it next at /command: the file "command" in ORVO_WORK.
What the host says on standard error is kept in ORVO_WORK/host.log.
Exit 0 once the page reported it was done, 1 when it did not.
"""

import asyncio
import functools
import http.server
import json
import os
import queue
import shlex
import signal
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.environ["ORVO_BIDI_DIR"])
import bidi  # noqa: E402
import profiles  # noqa: E402

SCALE = float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))
HOST_NAME = "org.orvotokenmanager.native_host"
CHROMIUM_ID = "mjokpholglkkkfgoabekapbblahjkihm"
FIREFOX_ID = "extension@orvotokenmanager.org"
PAGE = os.environ.get("ORVO_PAGE") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "page.html")
PUBLIC = os.environ.get("ORVO_PAGE_PUBLIC", "1") != "0"
INSTALLED = os.environ.get("ORVO_INSTALLED") == "1"
FIRST_TAB = os.environ.get("ORVO_FIRST_TAB") == "1"
# Firefox's own copy of the extension (Manifest V2), where the build made one.
FIREFOX_EXTENSION = os.environ.get("ORVO_FIREFOX_EXTENSION_DIR") or os.environ.get("ORVO_EXTENSION_DIR")

reports = queue.Queue()


def say(text):
    print(text, flush=True)


def make_certificates(work):
    """A test authority and the page's leaf under it (CA:FALSE, subjectAltName IP:127.0.0.1)."""
    ca_key, ca = os.path.join(work, "page-ca.key"), os.path.join(work, "page-ca.crt")
    key, request, certificate = (os.path.join(work, n) for n in ("page.key", "page.csr", "page.crt"))
    extensions = os.path.join(work, "page.ext")
    with open(extensions, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    for argv in (
            ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
             "-subj", "/CN=Orvo extension test authority"],
            ["req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1"],
            ["x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", certificate,
             "-days", "2", "-extfile", extensions]):
        subprocess.run(["/usr/bin/openssl"] + argv, check=True, capture_output=True)
    return ca, certificate, key


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        # What the driver's caller wants the page to do next: the file "command" in ORVO_WORK.
        if self.path.split("?")[0] != "/command":
            return super().do_GET()
        try:
            with open(os.path.join(os.environ["ORVO_WORK"], "command"), "rb") as f:
                body = f.read()
        except OSError:
            body = b""
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(min(length, 64 << 20))
        self.send_response(204)
        self.end_headers()
        if self.path == "/results":
            reports.put(body.decode("utf-8", "replace"))

    def log_message(self, *args):
        pass


def serve_page(certificate, key):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ.get("ORVO_PAGE_PORT", "0"))),
                                             functools.partial(Handler, directory=os.path.dirname(PAGE)))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def host_program():
    """The host as the browser starts it, with what it says on standard error added to
    ORVO_WORK/host.log: Chromium mixes it into its own output, Firefox keeps it in its console."""
    work = os.environ["ORVO_WORK"]
    program = os.path.join(work, "orvo-native-host")
    with open(program, "w") as f:
        f.write('#!/bin/sh\nexec %s "$@" 2>>%s\n'
                % (shlex.quote(os.environ["ORVO_HOST_PATH"]), shlex.quote(os.path.join(work, "host.log"))))
    os.chmod(program, 0o755)
    return program


def write_manifest(folder, allowed):
    os.makedirs(folder, exist_ok=True)
    manifest = {"name": HOST_NAME, "description": "OrvoTokenManager test host", "path": host_program(), "type": "stdio"}
    manifest.update(allowed)
    with open(os.path.join(folder, HOST_NAME + ".json"), "w") as f:
        json.dump(manifest, f)


# Set when the driver is asked to end: a wait on a worker thread ends with it, so that the browser
# and its profile can be taken away before the caller's grace runs out.
ending = threading.Event()


def wait_for_reports(deadline):
    """Prints the page's reports until it is done; whether it got there."""
    while not ending.is_set():
        left = deadline - time.monotonic()
        if left <= 0:
            say("NO REPORT: the page did not finish in time")
            return False
        try:
            text = reports.get(timeout=min(left, 1))
        except queue.Empty:
            continue
        say("REPORT " + text.replace("\n", " "))
        try:
            if json.loads(text).get("progress") == "done":
                return True
        except ValueError:
            pass
    return False


def run_chromium(home, url, page_port, deadline):
    profile = os.path.join(home, "chromium")
    extension = []
    if not INSTALLED:
        # With --user-data-dir the browser reads host manifests from the profile's own folder.
        write_manifest(os.path.join(profile, "NativeMessagingHosts"),
                       {"allowed_origins": ["chrome-extension://%s/" % CHROMIUM_ID]})
        extension = ["--load-extension=" + os.environ["ORVO_EXTENSION_DIR"],
                     "--disable-features=DisableLoadExtensionCommandLineSwitch"]
    log = open(os.path.join(home, "chromium.log"), "w")
    process = subprocess.Popen(
        ["/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--user-data-dir=" + profile] + extension + ["--enable-logging=stderr", "--v=0",
         # The page's test authority is not the machine's; its leaf is accepted as such.
         "--ignore-certificate-errors"]
        + (["--ip-address-space-overrides=127.0.0.1:%d=public" % page_port] if PUBLIC else []) + [url],
        stdout=log, stderr=subprocess.STDOUT,
        # What the browser keeps in the temporary folder goes with its profile.
        env=dict(os.environ, TMPDIR=profile))
    try:
        return wait_for_reports(deadline)
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        log.close()
        profiles.remove_profile(profile)


async def firefox_session(browser, url, deadline):
    session = await bidi.Session.open(browser.url, timeout=30 * SCALE)
    try:
        if not INSTALLED:
            installed = await session.send(
                "webExtension.install", {"extensionData": {"type": "path", "path": FIREFOX_EXTENSION}})
            say("installed " + json.dumps(installed))
        tree = await session.send("browsingContext.getTree", {})
        context = tree["contexts"][0]["context"]
        await session.send("browsingContext.navigate", {"context": context, "url": url, "wait": "none"})
        return await asyncio.get_running_loop().run_in_executor(None, wait_for_reports, deadline)
    finally:
        await session.close()


def take_in_extension(browser):
    """The extension in the profile's own folder (a file naming Firefox's copy), taken in by a first
    start of Firefox, ended once the profile records it: the next start is one with the extension."""
    folder = os.path.join(browser.profile, "extensions")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, FIREFOX_ID), "w") as f:
        f.write(os.path.abspath(FIREFOX_EXTENSION) + "\n")
    process = browser.start(["about:blank"])
    recorded = [os.path.join(browser.profile, name) for name in ("addonStartup.json.lz4", "compatibility.ini")]
    deadline = time.monotonic() + 60 * SCALE
    try:
        while not (all(os.path.exists(f) for f in recorded) and active_in(browser.profile)):
            if time.monotonic() > deadline or process.poll() is not None:
                raise RuntimeError("Firefox did not take the extension in")
            time.sleep(0.1)
    finally:
        browser.stop(process)


def active_in(profile):
    try:
        with open(os.path.join(profile, "extensions.json")) as f:
            return any(a["id"] == FIREFOX_ID and a.get("active") for a in json.load(f)["addons"])
    except (OSError, ValueError, KeyError):
        return False


def run_firefox(home, url, page_port, ca, deadline):
    if not INSTALLED:
        write_manifest(os.path.join(home, ".mozilla", "native-messaging-hosts"), {"allowed_extensions": [FIREFOX_ID]})
    preferences = {
        "browser.shell.checkDefaultBrowser": False,
        "datareporting.policy.dataSubmissionEnabled": False,
        # No preference for the unsigned add-on: one installed over BiDi is a temporary one.
    }
    sideloaded = FIRST_TAB and not INSTALLED
    if sideloaded:
        # Firefox ESR takes an unsigned extension from the profile's folder with these, enabled.
        preferences["xpinstall.signatures.required"] = False
        preferences["extensions.autoDisableScopes"] = 0
    if INSTALLED:
        # Remote control changes preferences of its own (among them which add-on scopes load):
        # not here, where the browser must be as a person has it.
        preferences["remote.prefs.recommended"] = False
    if PUBLIC:
        preferences["network.lna.address_space.public.override"] = "127.0.0.1:%d" % page_port
    browser = bidi.Firefox(preferences, ca, timeout=60 * SCALE, profile=os.environ.get("ORVO_FIREFOX_PROFILE") or None,
                           first_tab=url if FIRST_TAB else None, prepare=take_in_extension if sideloaded else None)
    try:
        if FIRST_TAB:
            return wait_for_reports(deadline)
        return asyncio.run(firefox_session(browser, url, deadline))
    finally:
        browser.close()


def main():
    # A test that gives up ends this with SIGTERM: the browser goes with it.
    def end(*_):
        ending.set()
        sys.exit(1)

    signal.signal(signal.SIGTERM, end)
    kind, query = sys.argv[1], sys.argv[2]
    work = os.environ["ORVO_WORK"]
    # The browser's home: its profile and the host's manifest, nothing of the user's. The
    # installed extension's host finds the user's running agent by the user's own home.
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    if not INSTALLED:
        os.environ["HOME"] = home
    ca, certificate, key = make_certificates(work)
    server = serve_page(certificate, key)
    page_port = server.server_address[1]
    url = "https://127.0.0.1:%d/%s?%s" % (page_port, os.path.basename(PAGE), query)
    say("page " + url)
    deadline = time.monotonic() + 240 * SCALE
    try:
        if kind == "chromium":
            done = run_chromium(home, url, page_port, deadline)
        else:
            done = run_firefox(home, url, page_port, ca, deadline)
    except (RuntimeError, OSError, asyncio.TimeoutError) as error:
        say("%s failed: %s" % (kind, error))
        return 1
    finally:
        server.shutdown()
    return 0 if done else 1


if __name__ == "__main__":
    sys.exit(main())
