"""A small client of the Chrome DevTools protocol over python3-websockets: headless Chromium on a
debugging port of its own, permissions granted to an origin, and expressions evaluated in a page."""

import asyncio
import itertools
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

import profiles

# A test out of time ends its script with SIGTERM: leaving through the `with` blocks closes the
# browser and removes its profile.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))

# Every wait stretches by the suite's one time factor (a loaded or small machine starts Chromium slowly).
SCALE = float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))


class Chromium:
    def __init__(self, arguments, timeout=30 * SCALE, prepare=None):
        """`prepare`, when given, is called with the new profile's folder before the browser starts."""
        self.profile = tempfile.mkdtemp(prefix="orvo-chromium-")
        if prepare:
            prepare(self.profile)
        self.process = subprocess.Popen(
            ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-port=0", "--user-data-dir=" + self.profile] + arguments + ["about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            # What the browser keeps in the temporary folder goes with its profile.
            env=dict(os.environ, TMPDIR=self.profile))
        # Chromium writes the port it took into the profile.
        deadline = time.monotonic() + timeout
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.close()
                raise RuntimeError("chromium did not start its debugging port")
            time.sleep(0.1)
        self.port = int(open(port_file).read().split("\n")[0])
        with urllib.request.urlopen("http://127.0.0.1:%d/json/version" % self.port, timeout=10 * SCALE) as answer:
            self.browser_url = json.load(answer)["webSocketDebuggerUrl"]

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        profiles.remove_profile(self.profile)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Session:
    """One connection to the browser; commands to the browser or, flattened, to a page."""

    def __init__(self, socket):
        self.socket = socket
        self.ids = itertools.count(1)

    @staticmethod
    async def open(browser_url):
        socket = await websockets.connect(browser_url, max_size=None)
        return Session(socket)

    async def send(self, method, params=None, session_id=None, timeout=60 * SCALE):
        number = next(self.ids)
        message = {"id": number, "method": method, "params": params or {}}
        if session_id:
            message["sessionId"] = session_id
        await self.socket.send(json.dumps(message))
        while True:
            reply = json.loads(await asyncio.wait_for(self.socket.recv(), timeout))
            if reply.get("id") == number:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})

    async def new_page(self, url, ready="!!window.bankPage"):
        """The page at url, once loaded and the expression `ready` holds in it."""
        target = await self.send("Target.createTarget", {"url": "about:blank"})
        attached = await self.send("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True})
        page = Page(self, attached["sessionId"])
        await page.navigate(url, ready)
        return page

    async def close(self):
        await self.socket.close()


class Page:
    def __init__(self, session, session_id):
        self.session = session
        self.session_id = session_id

    async def navigate(self, url, ready, timeout=30 * SCALE):
        await self.session.send("Page.navigate", {"url": url}, self.session_id)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            loaded = await self.evaluate("document.readyState === 'complete' && (%s)" % ready)
            if loaded:
                return
            await asyncio.sleep(0.1)
        raise RuntimeError("the page did not load: " + url)

    async def evaluate(self, expression, timeout=60 * SCALE):
        """The value of the expression (awaited when it is a promise)."""
        result = await self.session.send("Runtime.evaluate", {
            "expression": expression, "awaitPromise": True, "returnByValue": True}, self.session_id, timeout)
        if "exceptionDetails" in result:
            raise RuntimeError("%s threw: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")
